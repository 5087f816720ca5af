// Fuzz harness: the text of a protection change (message 21) as the master's connection hands it
// to a slave that holds a datastore's lock for it. Each input is the text after the datastore path;
// the slave holds a fresh lock on a list of two protected VMs for every input. A change the slave
// refuses, or drops for a field that does not read, must leave the list file byte for byte as it
// was (a change cut short by a missing path commits what it applied); whatever it did, the slots
// of VMs that no record of the message names keep their bytes, and the next acquire must read the
// list as valid.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/system/clock.h"
#include "testing/fuzz/fuzzHarness.h"
#include "testing/mocks/cluster/fakeClusterManager.h"
#include "testing/mocks/cluster/nullMsgConnection.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/cluster/clusterDatastore.h"
#include "zarv/vask/ravik/cluster/clusterProtectionText.h"

namespace {

using Vask::Cluster::ClusterDatastore;

constexpr uint32_t kBlock = 1024;

struct Slave {
   ZarvTesting::ScopedSetting anyList{"ravik.acquireOnlyIfProtectedList", "false"};
   ZarvTesting::WatchedClock *clock = nullptr;
   TempDir dir;
   Brask::Ref<ClusterMocks::FakeClusterManager> manager{Brask::MakeRef<ClusterMocks::FakeClusterManager>()};
   Brask::Ref<ClusterMocks::NullMsgConnection> master{Brask::MakeRef<ClusterMocks::NullMsgConnection>()};
   Brask::Ref<ClusterDatastore> datastore;
   std::string listFile;
   std::string list;
};
Slave *gSlave = nullptr;

std::string ReadAll(const std::string &path) {
   std::ifstream in(path, std::ios::binary);
   std::stringstream all;
   all << in.rdbuf();
   return all.str();
}

// A list of two protected VMs and a free slot between them.
std::string TwoVms() {
   const std::vector<std::string> vms = {"/d/a.cfg", "", "/d/b.cfg"};
   std::string bytes((vms.size() + 1) * kBlock, '\0');
   ClusterDatastore::BuildProtectedListHeader(&bytes[0], 5, static_cast<uint32_t>(vms.size()));
   Brask::Ref<Vask::Cluster::VmProtectionState> state(new Vask::Cluster::VmProtectionState());
   state->mem = 1024;
   state->memSet = 1;
   for (size_t i = 0; i < vms.size(); ++i) {
      ClusterDatastore::BuildSlotRecord(&bytes[(i + 1) * kBlock], vms[i].empty() ? nullptr : &vms[i], state.GetPtr());
   }
   return bytes;
}

// The slots of TwoVms that hold a VM.
constexpr size_t kVmSlots[] = {0, 2};

// The slot indexes the records of a change name, read as the slave reads them, as far as they read:
// every index that a record got to, whether or not the rest of its record reads.
std::set<int64_t> NamedSlots(const std::string &change) {
   std::istringstream in(change);
   std::set<int64_t> named;
   bool retry = false;
   int32_t numRecords = 0;
   int32_t count = 0;
   if (!(in >> retry >> numRecords >> count)) {
      return named;
   }
   for (int32_t record = 0; record < count; ++record) {
      std::string cfgPath;
      int32_t index = 0;
      bool protect = false;
      int64_t version = 0;
      if (!Vask::ReadString(in, cfgPath) || !(in >> index)) {
         break;
      }
      named.insert(index);
      if (!(in >> protect >> version)) {
         break;
      }
      if (protect) {
         uint8_t set = 0;
         uint64_t value = 0;
         std::string vmFdId;
         if (!Vask::Cluster::ReadProtectionValue(in, set, value) ||
             !Vask::Cluster::ReadProtectionValue(in, set, value) ||
             !Vask::Cluster::ReadProtectionValue(in, set, value) || !Vask::ReadString(in, vmFdId)) {
            break;
         }
      }
   }
   return named;
}

bool AcquireForMaster() {
   gSlave->clock->Advance(31 * 1000000LL);
   gSlave->datastore->SetMountedLocally(true, true);
   std::string path;
   uint32_t status = gSlave->datastore->BeginRemoteAcquire(1, false, false, gSlave->master.GetPtr(), path);
   // As the cluster manager does for an acquire it took: a new lock answers its master again.
   gSlave->datastore->ClearReleaseSentToMaster();
   return gSlave->manager->WaitIdle() && status == Vask::Cluster::kAcquired && gSlave->datastore->IsLocked();
}

void Release() {
   if (gSlave->datastore->IsLocked()) {
      ZarvMutexHold hold(gSlave->datastore->GetLock());
      gSlave->datastore->ReleaseDatastoreLocked(false);
   }
   if (!gSlave->manager->WaitIdle()) {
      RavikFuzz::Fail("the release never ended");
   }
}

}  // namespace

namespace RavikFuzz {

void Initialize() {
   ZarvTesting::Settings();
   gSlave = new Slave();
   gSlave->clock = &ZarvTesting::NewClock();
   Brask::System::SetClockForTest(gSlave->clock);
   gSlave->master->SetPeerId("host-1");
   gSlave->manager->SetLocalHostId("host-2");
   gSlave->datastore =
      Brask::MakeRef<ClusterDatastore>(*gSlave->manager, gSlave->dir.path(), ClusterDatastore::kNfs, "");
   const std::string agentDirectory = gSlave->dir.path() + "/.Tolvar-HA/RAVIK-fd-1";
   ::mkdir((gSlave->dir.path() + "/.Tolvar-HA").c_str(), 0700);
   ::mkdir(agentDirectory.c_str(), 0700);
   gSlave->listFile = agentDirectory + "/protectedlist";
   gSlave->list = TwoVms();
   // The slave's objects live as long as the process; its directory does not outlive it.
   std::atexit([] { std::filesystem::remove_all(gSlave->dir.path()); });
}

std::vector<std::string> Seeds() {
   return {
      " 0 4 2 8 /d/c.cfg 1 1 9 1 1024 0 1 5 3 fdC 8 /d/b.cfg 2 0 9",
      " 0 3 1 8 /d/a.cfg 0 0 7",
      // The free slot between the two VMs: a write one slot off lands on a VM's.
      " 0 3 1 8 /d/x.cfg 1 0 7",
      " 1 5 2 8 /d/d.cfg 3 1 8 0 0 0 0 0 0 0 8 /d/e.cfg 4 1 8 1 1 1 2 1 3 2 fd",
      " 0 3 0",
      " 0 4194304 1 8 /d/c.cfg 4194303 1 9 1 1024 0 0 0 ",
   };
}

}  // namespace RavikFuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
   {
      std::ofstream(gSlave->listFile, std::ios::binary | std::ios::trunc) << gSlave->list;
   }
   if (!AcquireForMaster()) {
      RavikFuzz::Fail("the slave cannot take the lock on a good list");
   }
   std::ostringstream text;
   Vask::WriteString(gSlave->dir.path(), text);
   text.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
   ClusterDatastore::ProtectMsgStream stream(gSlave->master.GetPtr(), text.str());
   std::string path;
   Vask::ReadString(stream, path);
   Brask::Service::LogCapture capture({"Cluster"});
   gSlave->datastore->BeginRemoteProtectionChange(gSlave->master.GetPtr(), stream);
   if (!gSlave->manager->WaitIdle()) {
      RavikFuzz::Fail("the change never ended");
   }
   bool refused = false;
   for (const std::string &line : ZarvTesting::Texts(capture, Brask::Service::kLogError, "Cluster")) {
      refused = refused || line.rfind("Refusing protection change from ", 0) == 0 ||
                line.rfind("Invalid input stream: ", 0) == 0 || line.rfind("Invalid value for numRecords", 0) == 0;
   }
   const std::string after = ReadAll(gSlave->listFile);
   if (refused && after != gSlave->list) {
      size_t at = 0;
      while (at < after.size() && at < gSlave->list.size() && after[at] == gSlave->list[at]) {
         ++at;
      }
      RavikFuzz::Fail("a change the slave refused changed the list file at byte " + std::to_string(at) + " (" +
                      std::to_string(gSlave->list.size()) + " bytes before, " + std::to_string(after.size()) +
                      " after)");
   }
   const std::set<int64_t> named = NamedSlots(std::string(reinterpret_cast<const char *>(data), size));
   for (size_t slot : kVmSlots) {
      const size_t at = (slot + 1) * kBlock;
      if (named.count(static_cast<int64_t>(slot)) == 0 &&
          (after.size() < at + kBlock || after.compare(at, kBlock, gSlave->list, at, kBlock) != 0)) {
         RavikFuzz::Fail("a change that names no record of slot " + std::to_string(slot) +
                         " changed that slot's bytes");
      }
   }
   Release();
   if (!AcquireForMaster()) {
      RavikFuzz::Fail("the list a change left does not read back");
   }
   Release();
   return 0;
}
