// The datastore's heartbeat reads of slaves over real heartbeat and power-on files (modification
// times set in whole seconds, as NFS keeps them) and over the stand-in library's image of a
// volume's heartbeat region, a real slave object judged through them on the simulated clock, the
// texts of messages 24 and 25 between a master's and a mount host's datastore objects, the lock
// verification with an injected EIO, the I/O time-out, and the mount-host, accessibility and
// host-state bookkeeping.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "platform/hostfs/hostfs.h"
#include "platform/skarnuser/skarnuser.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/thread.h"
#include "testing/mocks/cluster/fakeClusterManager.h"
#include "testing/mocks/cluster/nullMsgConnection.h"
#include "testing/mocks/hal/fakeVmMetadataManager.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"
#include "zarv/common/agentUtil.h"
#include "zarv/common/clusterBytes.h"
#include "zarv/vask/ravik/cluster/clusterDatastore.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"
#include "zarv/vask/ravik/cluster/dunmarUtils.h"
#include "zarv/vask/ravik/msg/msgLib.h"
#include "zarv/vask/ravik/inventory/hostStateChange.h"

namespace {

using namespace Vask::Cluster;
using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

using ZarvCommon::kSecond;

// The read is not checked against the string's size, so bytes must hold at least at + 4 bytes. In
// a recorded message offset 0 is the total size and offset 4 the message number; the body starts
// at 8.
uint32_t U32(const std::string &bytes, size_t at) { return GetU32(bytes.data() + at); }

// Expected texts are built with Vask::WriteString, the counterpart of the Vask::ReadString that
// takes a path off a message, so a path with blanks is framed the same way on both sides of a
// comparison.
std::string Framed(const std::string &text) {
   std::ostringstream out;
   Vask::WriteString(text, out);
   return out.str();
}

// Plays the peer of a message connection. The peer id given here is the name under which the
// datastore looks up the mount host when an answer comes in, so it has to match the id of the
// slave the connection belongs to.
class RecordingConnection : public ClusterMocks::NullMsgConnection {
public:
   explicit RecordingConnection(const std::string &peer) { SetPeerId(peer); }
   void SendMsg(MsgLib::Msg *msg) override {
      std::lock_guard<std::mutex> hold(lock);
      // The bytes are copied at once, so the record does not depend on how long msg lives. The
      // mutex is there because queued work can send while the test reads.
      sent.emplace_back(msg->GetBuffer(), msg->GetLength());
   }
   void CloseAsync() override { closed = true; }
   // Returns a copy taken under the lock. Messages are only appended, so a size noted before a
   // step is the index of the first message that step sends; the lock tests rely on this with
   // sent[before].
   std::vector<std::string> Sent() {
      std::lock_guard<std::mutex> hold(lock);
      return sent;
   }
   std::mutex lock;
   std::vector<std::string> sent;
   std::atomic<bool> closed{false};
};

// Counts the announcements that the set of compatible datastores changed. The count is atomic, and
// the test that adds the listener removes it again before it ends, so notifications from later
// tests do not reach it.
class CompatListener : public Vask::Notifications::NotificationHandler<Vask::Notifications::CompatListChange>,
                       public Brask::ObjectImpl {
public:
   void Handle(const Vask::Notifications::Notification<Vask::Notifications::CompatListChange> *) override {
      count.fetch_add(1);
   }
   std::atomic<int> count{0};
};

// Common ground of the tests: a datastore object over a temporary directory, a fake manager that
// runs its queued I/O, and a clock that moves only when a test advances it. A test changes files,
// triggers a check, waits for the manager to be idle and then judges by the object's records and
// by the captured log lines.
class HeartbeatTest : public ZarvTesting::AppTest {
protected:
   HeartbeatTest() {
      Vask::Notifications::StartNotificationsModule();
      // The local host id has to be set before a datastore is made. It is also the key of the
      // local mount record, which later tests fetch as GetMountHost("host-1").
      manager_->SetLocalHostId("host-1");
      manager_->SetProduct("7.0.3", "1234");
      const uint8_t uuid[16] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
      ::setenv(SKARNUSER_HOST_UUID_FILE_VARIABLE,
               uuidDir_.Write("uuid", std::string(reinterpret_cast<const char *>(uuid), 16)).c_str(), 1);
      ::setenv(SKARNUSER_DUNMAR_REGION_DIR_VARIABLE, uuidDir_.path().c_str(), 1);
      // Both environment variables are in place before any test loads the file-system library.
      // Region images are then found in uuidDir_ under the last component of the datastore's path.
      DunmarUtils::Init();
      ds_ = Make(ClusterDatastore::kNfs);
   }
   ~HeartbeatTest() override {
      // Queued work has to end first: it may still use the datastore, the injected errors and the
      // library that the next lines take away. Injected errors are kept outside the fixture, so
      // without the clearing they would reach into the next test.
      EXPECT_TRUE(manager_->WaitIdle());
      HostFs_ClearErrors();
      DunmarUtils::UnloadForTest();
   }

   // A Pelvo datastore reads its (empty) protection metadata when it is acquired.
   Ref<ClusterDatastore> Make(uint32_t type) {
      if (type == ClusterDatastore::kPelvo) {
         manager_->SetDatastoreMoId(dir_.path(), "datastore-1");
         manager_->SetVmMetadata(Brask::MakeRef<HalMocks::FakeVmMetadataManager>());
      }
      // The path is dir_ for each type, so a second object made here sees the same files as the
      // first. The message tests use this to let one object be the master's and the other the
      // mount host's.
      return Brask::MakeRef<ClusterDatastore>(*manager_, dir_.path(), type, "");
   }
   // Makes a slave that is known to the fixture's manager but not yet to any datastore. The serial
   // is the instance id that message 24 carries for a power-on list read, by which the master
   // later tells a recreated slave from the old one. Without a connection given, the slave gets a
   // recording one with its own host id as the peer.
   Ref<ClusterSlave> Slave(const std::string &hostId, uint64_t serial = 1, const std::vector<std::string> &macs = {},
                           int64_t creationTime = 0, const Ref<MsgConnection> &connection = Ref<MsgConnection>()) {
      Ref<Vask::HostInfo> info(new Vask::HostInfo());
      info->hostId = hostId;
      info->mac = Ref<Pektra::Array<std::string>>(new Pektra::Array<std::string>(macs));
      Ref<MsgConnection> c = connection ? connection : Ref<MsgConnection>(new RecordingConnection(hostId));
      return Ref<ClusterSlave>(new ClusterSlave(manager_.GetPtr(), serial, c,
                                                Ref<ClusterHostInfo>(new ClusterHostInfo(info)), 1, creationTime));
   }
   std::string AgentDirectory() { return dir_.path() + "/.Tolvar-HA/RAVIK-fd-1"; }
   // Runs before each Touch, so the directories usually exist already; the failure of mkdir is
   // then of no interest. The parent has to be made before the child.
   void MakeAgentDirectory() {
      ::mkdir((dir_.path() + "/.Tolvar-HA").c_str(), 0700);
      ::mkdir(AgentDirectory().c_str(), 0700);
   }
   // The file with its modification time at seconds (plus a fraction the reader never sees).
   void Touch(const std::string &name, time_t seconds, long nanos = 0, const std::string &content = "") {
      MakeAgentDirectory();
      const std::string path = AgentDirectory() + "/" + name;
      // The temporary stream is closed at the end of this statement. That has to happen before
      // utimensat below, because a later write would stamp the file with the real time again.
      std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
      struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
      // An ASSERT in a helper ends the helper only. The calling test goes on, with the failure
      // recorded.
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
   }
   // The file form of a power-on list: version, isolated flag and number of paths on a line each,
   // then one framed path per line. PowerOnList(3, 0, {}) gives "3\n0\n0\n". The count comes from
   // the vector, so lists with a wrong count are written by hand in the tests.
   std::string PowerOnList(uint64_t version, int isolated, const std::vector<std::string> &paths) {
      std::ostringstream text;
      text << version << "\n" << isolated << "\n" << paths.size() << "\n";
      for (const std::string &path : paths) {
         Vask::WriteString(path, text);
         text << "\n";
      }
      return text.str();
   }
   // One local check, the clock then moved past the check interval.
   void LocalCheck() {
      ds_->CheckSlaveHeartbeats(static_cast<uint64_t>(Brask::System::GetMonotonicMicros()));
      // The read runs as queued work. Its values must be applied before the clock moves, or they
      // would count for a later time than the check that asked for them. The 10 s afterwards make
      // the next check due.
      ASSERT_TRUE(manager_->WaitIdle());
      clock_.Advance(10 * kSecond);
   }
   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(capture_, level, "Cluster"); }
   // Compares whole messages, not parts of them: a text that is only a piece of a line counts as
   // 0. Tests that expect no line therefore need the exact wording, which is why they share the
   // string with the check that expects one.
   size_t Count(int level, const std::string &text) {
      std::vector<std::string> lines = Lines(level);
      return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
   }
   bool Logged(int level, const std::string &text) { return Count(level, text) > 0; }
   void LockLocally() {
      // With this setting at false the lock can be taken in a directory that holds no protected
      // list yet. The setting has to last until WaitIdle has returned, since the acquire runs as
      // queued work.
      ZarvTesting::ScopedSetting create("ravik.acquireOnlyIfProtectedList", "false");
      ds_->SetMountedLocally(true, true);
      std::set<std::string> a, b, c, d;
      // The first master check on a mounted, accessible datastore starts the local acquire. What
      // it puts into the four sets is of no interest here.
      ds_->CheckMasterDatastore(a, b, c, d);
      ASSERT_TRUE(manager_->WaitIdle());
      ASSERT_TRUE(ds_->IsLocked());
   }

   // This agent takes the lock for a master, as its proxy slave; the master's connection.
   Ref<RecordingConnection> HoldForMaster() {
      ZarvTesting::ScopedSetting create("ravik.acquireOnlyIfProtectedList", "false");
      // The acquire may itself send to the master over this connection, so callers note
      // Sent().size() before the step they want to look at.
      Ref<RecordingConnection> master(Brask::MakeRef<RecordingConnection>("host-9"));
      std::string path;
      // EXPECT instead of ASSERT, because gtest's fatal assertions cannot be used in a function
      // that returns a value. Callers assert IsLocked themselves.
      EXPECT_EQ(ds_->BeginRemoteAcquire(5, false, false, master.GetPtr(), path), 0u);
      EXPECT_TRUE(manager_->WaitIdle());
      return master;
   }

   // The order of these members matters. The clock is installed before the manager and the
   // datastore exist, so no time they take comes from the real clock. Destruction runs backwards:
   // ds_ goes before the manager it was made with, and the directories and the clock go after
   // both.
   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   Brask::System::ScopedClock useClock_{clock_};
   TempDir dir_;
   TempDir uuidDir_;
   Ref<ClusterMocks::FakeClusterManager> manager_{Brask::MakeRef<ClusterMocks::FakeClusterManager>()};
   Ref<ClusterDatastore> ds_;
   Brask::Service::LogCapture capture_{{"Cluster"}};
};

// --- Local reads ---------------------------------------------------------------------------------------

TEST_F(HeartbeatTest, AChangingFileIsAliveAtTheSecondReadingAMissingOrVanishedOneNever) {
   ds_->SetMountedLocally(true, true);
   Ref<ClusterSlave> a = Slave("host-a"), b = Slave("host-b"), c = Slave("host-c");
   // The return value is the number of slaves now checked on this datastore, which is why it
   // climbs from 1 to 3; stopping returns the number that is left. 0 stands for a refusal.
   EXPECT_EQ(ds_->StartHBDatastoreChecking(a.GetPtr()), 1u);
   EXPECT_EQ(ds_->StartHBDatastoreChecking(b.GetPtr()), 2u);
   EXPECT_EQ(ds_->StartHBDatastoreChecking(c.GetPtr()), 3u);
   const std::string aliveA = "(NFS) host-a @ host-a is ALIVE";
   const std::string aliveC = "(NFS) host-c @ host-c is ALIVE";

   Touch("host-a-hb", 100);
   Touch("host-c-hb", 200);
   LocalCheck();
   // The second argument selects the key: false looks the entry up by host id, true by MAC
   // address. Here 100 is stored as the value to compare with; there was nothing before it that
   // could have changed.
   EXPECT_EQ(ds_->GetHeartbeatSlave("host-a", false)->lastTimestamp, 100u);
   EXPECT_EQ(Count(kLogVerbose, aliveA), 0u) << "the first value only restarts the wait";

   Touch("host-a-hb", 101);
   Touch("host-c-hb", 201);
   LocalCheck();
   EXPECT_EQ(Count(kLogVerbose, aliveA), 1u);
   EXPECT_EQ(Count(kLogVerbose, aliveC), 1u);

   // The modification time becomes 101.5 s, which is read as 101, the value already stored.
   Touch("host-a-hb", 101, 500000000);  // a second write within the same second
   ASSERT_EQ(::unlink((AgentDirectory() + "/host-c-hb").c_str()), 0);
   LocalCheck();
   EXPECT_EQ(Count(kLogVerbose, aliveA), 1u) << "two writes in one second are no change";
   EXPECT_EQ(Count(kLogVerbose, aliveC), 1u) << "a vanished file is no sign of life";
   // A missing file is stored as 0 and not skipped. The next value then follows a 0 and cannot
   // pass for a change: host-c reads 200, 201 (alive), 0, 300 (not alive), 301 (alive), which
   // makes the two lines counted below.
   EXPECT_EQ(ds_->GetHeartbeatSlave("host-c", false)->lastTimestamp, 0u);

   Touch("host-c-hb", 300);
   LocalCheck();
   EXPECT_EQ(Count(kLogVerbose, aliveC), 1u) << "back from 0 only restarts the wait";
   Touch("host-c-hb", 301);
   LocalCheck();
   EXPECT_EQ(Count(kLogVerbose, aliveC), 2u);
   EXPECT_EQ(Count(kLogVerbose, "(NFS) host-b @ host-b is ALIVE"), 0u);
   EXPECT_TRUE(Logged(kLogVerbose, "Checking heartbeat datastore " + dir_.path() + " on localhost"));

   // Within the interval nothing is read.
   const int before = manager_->ioItems.load();
   // LocalCheck has left the clock 10 s after the last read, so this call is due and queues one
   // item. The next call, 1 s later in its argument, falls inside the new interval, hence before +
   // 1.
   ds_->CheckSlaveHeartbeats(static_cast<uint64_t>(Brask::System::GetMonotonicMicros()));
   ds_->CheckSlaveHeartbeats(static_cast<uint64_t>(Brask::System::GetMonotonicMicros()) + kSecond);
   ASSERT_TRUE(manager_->WaitIdle());
   EXPECT_EQ(manager_->ioItems.load(), before + 1);

   EXPECT_EQ(ds_->StopHBDatastoreChecking(b.GetPtr()), 2u);
   // Drops host-a and host-c, the two that are still registered, in one go.
   ds_->DropHeartbeatChecks();
   EXPECT_EQ(ds_->GetHeartbeatSlaveCount(), 0u);
}

// Whatever the slave object's age, and whatever the cadence of the reads for the slaves already
// checked there, a slave that starts to be checked is read at once.
TEST_F(HeartbeatTest, RegistrationForcesACheckForEverySlaveAndRefusesPelvo) {
   clock_.Advance(100 * kSecond);
   ds_->SetMountedLocally(true, true);
   // A check without any slave, to start from a defined point before the item count is noted.
   ds_->CheckSlaveHeartbeats(static_cast<uint64_t>(Brask::System::GetMonotonicMicros()));
   ASSERT_TRUE(manager_->WaitIdle());
   int before = manager_->ioItems.load();
   // The clock stands still through this loop, so no interval can run out between the two rounds.
   // Each further I/O item can come only from the registration that forced it, for a young slave
   // object and for an old one alike.
   for (int64_t created : {99 * kSecond, 40 * kSecond}) {
      SCOPED_TRACE(created);
      const std::string hostId = "host-" + std::to_string(created / kSecond);
      Ref<ClusterSlave> slave = Slave(hostId, 1, {}, created);
      ds_->StartHBDatastoreChecking(slave.GetPtr());
      EXPECT_TRUE(Logged(kLogVerbose, "Forcing heartbeat check on datastore " + dir_.path() + " for slave " + hostId));
      ds_->CheckSlaveHeartbeats(static_cast<uint64_t>(Brask::System::GetMonotonicMicros()));
      ASSERT_TRUE(manager_->WaitIdle());
      EXPECT_EQ(manager_->ioItems.load(), ++before);
   }
   // One that comes while a read (which took its slaves already) still runs is read once it ended.
   clock_.Advance(20 * kSecond);
   // While held, the manager collects queued items and does not run them. This keeps the read for
   // host-f open while host-l registers.
   manager_->Hold(true);
   Ref<ClusterSlave> first = Slave("host-f", 1, {}, 0);
   ds_->StartHBDatastoreChecking(first.GetPtr());
   ds_->CheckSlaveHeartbeats(static_cast<uint64_t>(Brask::System::GetMonotonicMicros()));
   ASSERT_EQ(manager_->HeldCount(), 1u);
   Ref<ClusterSlave> late = Slave("host-l", 1, {}, 0);
   ds_->StartHBDatastoreChecking(late.GetPtr());
   clock_.Advance(kSecond);
   ds_->CheckSlaveHeartbeats(static_cast<uint64_t>(Brask::System::GetMonotonicMicros()));
   EXPECT_EQ(manager_->HeldCount(), 1u) << "one local read at a time";
   // Now the open read ends. The request to read host-l at once has to survive it, because that
   // read had collected its slaves before host-l came; otherwise host-l would wait for the rest of
   // the 10 s interval.
   EXPECT_EQ(manager_->RunHeld(), 1);
   clock_.Advance(kSecond);
   ds_->CheckSlaveHeartbeats(static_cast<uint64_t>(Brask::System::GetMonotonicMicros()));
   EXPECT_EQ(manager_->HeldCount(), 1u) << "the late slave's read, 8 s before the interval ends";
   manager_->Hold(false);
   EXPECT_EQ(manager_->RunHeld(), 1);
   Ref<ClusterSlave> old = Slave("host-o", 1, {}, 40 * kSecond);

   Ref<ClusterDatastore> pelvo = Make(ClusterDatastore::kPelvo);
   // Both calls return 0, the same value that stands for "no slave left", so the two logged errors
   // are what shows the refusal.
   EXPECT_EQ(pelvo->StartHBDatastoreChecking(old.GetPtr()), 0u);
   EXPECT_EQ(pelvo->StopHBDatastoreChecking(old.GetPtr()), 0u);
   EXPECT_EQ(Count(kLogError, "No HB Datastore Checking for Pelvo datastore " + dir_.path()), 2u);
}

// A Dunmar volume knows hosts by MAC address, so a slave with two MACs has two entries that change
// independently. One moving entry is enough for a sign of life.
TEST_F(HeartbeatTest, DunmarKeysByEveryMacAndByTheUuidsMac) {
   ds_ = Make(ClusterDatastore::kDunmar);
   Ref<ClusterSlave> slave = Slave("host-d", 1, {"0a:00:00:00:00:01", "0a:00:00:00:00:02"});
   ds_->StartHBDatastoreChecking(slave.GetPtr());
   Ref<ClusterDatastore::HeartbeatSlave> first = ds_->GetHeartbeatSlave("0a:00:00:00:00:01", true);
   Ref<ClusterDatastore::HeartbeatSlave> second = ds_->GetHeartbeatSlave("0a:00:00:00:00:02", true);
   ASSERT_TRUE(first && second);
   // The lookup by host id gives the entry of the first MAC.
   EXPECT_EQ(first.GetPtr(), ds_->GetHeartbeatSlave("host-d", false).GetPtr());
   EXPECT_NE(second.GetPtr(), first.GetPtr()) << "every further MAC keeps its own value";
   // First values, 7 and 9, for the two MACs. In the next call only the second one moves, 9 to 10,
   // and gives the ALIVE line with that MAC. The value offered under "host-d" finds no entry,
   // although the slave is registered.
   ds_->ApplyTimestamps({{"0a:00:00:00:00:01", 7}, {"0a:00:00:00:00:02", 9}});
   ds_->ApplyTimestamps({{"0a:00:00:00:00:02", 10}, {"host-d", 3}});
   EXPECT_TRUE(Logged(kLogVerbose, "(DUNMAR) host-d @ 0a:00:00:00:00:02 is ALIVE"));
   EXPECT_TRUE(Logged(kLogVerbose, "Didn't find host-d")) << "Dunmar values are keyed by MAC only";
   EXPECT_EQ(ds_->StopHBDatastoreChecking(slave.GetPtr()), 0u);
   // Stopping by slave must also remove the entries of its further MACs, not just the first.
   EXPECT_FALSE(ds_->GetHeartbeatSlave("0a:00:00:00:00:02", true));

   // With a host UUID the MAC comes from the file system's library.
   DunmarUtils::LoadLibrary(*manager_, RAVIK_TEST_SKARNUSER);
   ASSERT_TRUE(DunmarUtils::IsLoaded());
   // The same UUID as in the fixture's file. Its last six bytes, 0a 1b 2c 3d 4e 5f, are the MAC
   // expected below; the slave's HostInfo is given no MAC list, so the entry can only come from
   // the UUID.
   const uint8_t uuid[16] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
   Ref<Vask::HostInfo> info(new Vask::HostInfo());
   info->hostId = "host-u";
   Ref<ClusterSlave> withUuid(new ClusterSlave(manager_.GetPtr(), 1,
                                               Ref<MsgConnection>(new RecordingConnection("host-u")),
                                               Ref<ClusterHostInfo>(new ClusterHostInfo(info)), 1, 0, uuid));
   ds_->StartHBDatastoreChecking(withUuid.GetPtr());
   EXPECT_TRUE(Logged(kLogVerbose, "slave host-u uuid.mac 0a:1b:2c:3d:4e:5f"));
   EXPECT_TRUE(ds_->GetHeartbeatSlave("0a:1b:2c:3d:4e:5f", true));
}

// The stand-in library's image of the volume's heartbeat region: slots of 512 bytes, each with its
// magic, heartbeat counter and the writing host's UUID (whose last six bytes are its MAC).
class RegionImage {
public:
   struct Slot {
      uint32_t magic;
      uint64_t counter;
      uint8_t macLast;
   };
   static std::string Bytes(const std::vector<Slot> &slots) {
      // Whatever is not written below stays zero. The image has no header, so slot i starts at i *
      // 512 and its position says nothing about which host wrote it.
      std::string region(slots.size() * 512, '\0');
      for (size_t i = 0; i < slots.size(); ++i) {
         char *at = &region[i * 512];
         const uint32_t magic = htole32(slots[i].magic);
         const uint64_t counter = htole64(slots[i].counter);
         // The fields are stored little-endian whatever the test machine uses, and with memcpy
         // because offset 20 is not aligned for a 64-bit value.
         std::memcpy(at, &magic, 4);
         std::memcpy(at + 20, &counter, 8);
         const uint8_t mac[6] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, slots[i].macLast};
         // A 16-byte UUID that starts at offset 28 has its last six bytes at 38 to 43. Just these
         // six are written, since the MAC alone names the host.
         std::memcpy(at + 38, mac, 6);
      }
      return region;
   }
};

TEST_F(HeartbeatTest, DunmarHeartbeatsAreReadFromTheVolumesRegionLocallyAndForAMaster) {
   DunmarUtils::LoadLibrary(*manager_, RAVIK_TEST_SKARNUSER);
   ASSERT_TRUE(DunmarUtils::IsLoaded());
   // The region image carries the last component of the datastore's path as its file name, so it
   // must be cut from the same path the datastore was made with.
   const std::string name = dir_.path().substr(dir_.path().rfind('/') + 1);
   // Replaces the image as a whole. With trunc a shorter image leaves nothing of a longer one
   // behind, which the two-slot and the cut images further down need.
   auto writeRegion = [&](const std::string &bytes) {
      std::ofstream(uuidDir_.path() + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
   };
   ds_ = Make(ClusterDatastore::kDunmar);
   ds_->SetMountedLocally(true, true);
   Ref<ClusterSlave> byMac = Slave("host-d", 1, {"0a:1b:2c:3d:4e:01"});
   Ref<ClusterSlave> unused = Slave("host-e", 1, {"0a:1b:2c:3d:4e:03"});
   const uint8_t uuid[16] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x02};
   Ref<Vask::HostInfo> info(new Vask::HostInfo());
   info->hostId = "host-u";
   Ref<ClusterSlave> byUuid(new ClusterSlave(manager_.GetPtr(), 1,
                                             Ref<MsgConnection>(new RecordingConnection("host-u")),
                                             Ref<ClusterHostInfo>(new ClusterHostInfo(info)), 1, 0, uuid));
   // Two slaves are keyed by their listed MAC, one by the MAC in its UUID; all three are looked
   // for in the same region.
   for (ClusterSlave *slave : {byMac.GetPtr(), unused.GetPtr(), byUuid.GetPtr()}) {
      ds_->StartHBDatastoreChecking(slave);
   }
   const std::string aliveD = "(DUNMAR) host-d @ 0a:1b:2c:3d:4e:01 is ALIVE";
   const std::string aliveU = "(DUNMAR) host-u @ 0a:1b:2c:3d:4e:02 is ALIVE";
   const std::string aliveE = "(DUNMAR) host-e @ 0a:1b:2c:3d:4e:03 is ALIVE";

   // A slot whose magic is not in use never counts, however its counter moves.
   writeRegion(RegionImage::Bytes({{0xABCDEF02, 5, 1}, {0xABCDEF04, 9, 2}, {0x12345678, 70, 3}}));
   LocalCheck();
   EXPECT_EQ(ds_->GetHeartbeatSlave("0a:1b:2c:3d:4e:01", true)->lastTimestamp, 5u);
   EXPECT_EQ(Count(kLogVerbose, aliveD), 0u) << "the first value only restarts the wait";
   writeRegion(RegionImage::Bytes({{0xABCDEF02, 6, 1}, {0xABCDEF04, 10, 2}, {0x12345678, 71, 3}}));
   LocalCheck();
   EXPECT_EQ(Count(kLogVerbose, aliveD), 1u);
   EXPECT_EQ(Count(kLogVerbose, aliveU), 1u);
   // The image is the same as for the check before, so the counters stay at 6 and 10 and the
   // counts of ALIVE lines must not move.
   LocalCheck();
   EXPECT_EQ(Count(kLogVerbose, aliveD), 1u) << "an unchanged counter is no sign of life";
   EXPECT_EQ(Count(kLogVerbose, aliveE), 0u);

   // The mount host reads the same region for a master and answers with the counters that moved.
   Ref<ClusterDatastore> mountHost = Make(ClusterDatastore::kDunmar);
   auto read = [&](const std::string &text) {
      Ref<RecordingConnection> toMaster(Brask::MakeRef<RecordingConnection>("host-1"));
      // The request text starts at the count of ids. The path and the retry number in front of it
      // are taken off the stream before this call, as the golden test below does step by step.
      mountHost->ProcessReadHbRequest(
         Ref<ClusterDatastore::MsgStream>(new ClusterDatastore::MsgStream(toMaster, text)));
      std::vector<std::string> replies = toMaster->Sent();
      // No reply and more than one reply both become an empty string, so the ASSERT_FALSE on
      // empty() covers either case.
      return replies.size() == 1 ? replies[0] : std::string();
   };
   writeRegion(RegionImage::Bytes({{0xABCDEF02, 6, 1}, {0xABCDEF04, 11, 2}}));
   // Two pairs of MAC and last known counter, then 0 power-on lists. The region holds 6 and 11
   // against the known 6 and 10, so only the second pair comes back.
   std::string reply = read("2 0a:1b:2c:3d:4e:01 6 0a:1b:2c:3d:4e:02 10 0");
   ASSERT_FALSE(reply.empty());
   EXPECT_EQ(reply[8], 1) << "ok";
   // Layout of message 25: size at 0, number at 4, the ok byte at 8, the error code at 12, the
   // length of the text at 16 and the text itself from 20 on.
   EXPECT_EQ(reply.substr(20), Framed(dir_.path()) + " 1 0a:1b:2c:3d:4e:02 11 0");

   // A region that cannot be read whole is a failure with its error, never an empty answer.
   writeRegion(RegionImage::Bytes({{0xABCDEF02, 7, 1}}) + std::string(100, '\0'));
   reply = read("1 0a:1b:2c:3d:4e:01 6 0");
   ASSERT_FALSE(reply.empty());
   EXPECT_EQ(reply[8], 0);
   EXPECT_EQ(U32(reply, 12), static_cast<uint32_t>(EIO));
   EXPECT_EQ(mountHost->ioError.load(), static_cast<uint32_t>(EIO));
}

// --- The whole road: a silent slave judged through its heartbeat file -------------------------------

// The cluster manager's part of the road: the slave's datastore checks reach the one datastore, a
// failed send marks the slave, and state changes are recorded with the second they came at.
class RoadManager : public ClusterMocks::FakeClusterManager {
public:
   // Turns the count of registered slaves into success or failure; 0 means the datastore refused.
   // The datastore name is ignored, as there is just one, and it has to be set before the first
   // slave is checked.
   bool StartHBDatastoreChecking(const std::string &, ClusterSlave *slave) override {
      return datastore->StartHBDatastoreChecking(slave) != 0;
   }
   void StopHBDatastoreChecking(const std::string &, ClusterSlave *slave) override {
      datastore->StopHBDatastoreChecking(slave);
   }
   void MarkSlaveUnreachable(ClusterSlave *slave) override { slave->MarkUnreachableOrDead(); }
   // Keeps each change twice: with the loop's second for the runs that step by whole seconds, and
   // with the monotonic time per host for the run that steps by tenths.
   void QueueSlaveStateChange(ClusterSlave *slave, uint32_t state) override {
      std::lock_guard<std::mutex> hold(lock);
      states.emplace_back(state, second);
      timed[slave->GetHostId()].emplace_back(state, Brask::System::GetMonotonicMicros());
   }
   // A host's states with the monotonic time each came at.
   std::vector<std::pair<uint32_t, int64_t>> Timed(const std::string &hostId) {
      std::lock_guard<std::mutex> hold(lock);
      return timed[hostId];
   }
   std::vector<std::pair<uint32_t, int>> States() {
      std::lock_guard<std::mutex> hold(lock);
      return states;
   }
   Ref<ClusterDatastore> datastore;
   // Set by the test loop before it calls Check, so that a state recorded during that call carries
   // the right second.
   std::atomic<int> second{0};

private:
   std::mutex lock;
   std::vector<std::pair<uint32_t, int>> states;
   std::map<std::string, std::vector<std::pair<uint32_t, int64_t>>> timed;
};

// Works with road_ and the datastore inside it, not with manager_ and ds_ of the base class.
// Slaves for these tests have to come from RoadSlave; those made by Slave() belong to the other
// manager and their checks would not reach this datastore.
class FullRoadTest : public HeartbeatTest {
protected:
   FullRoadTest() {
      road_->SetLocalHostId("host-1");
      road_->datastore = Brask::MakeRef<ClusterDatastore>(*road_, dir_.path(), ClusterDatastore::kNfs, "");
      road_->datastore->SetMountedLocally(true, true);
   }
   ~FullRoadTest() override {
      EXPECT_TRUE(road_->WaitIdle());
      // The datastore was made with the manager that holds it. It is let go here, after the queue
      // has run empty, while the manager is still whole.
      road_->datastore.Reset();
   }
   // The master's main loop, once a second, for a slave that stops answering at 0 s: its Check,
   // then the heartbeat check of the datastore once the slave is watched there. The slave's own
   // writes, when it writes, land every second. Ends at the first verdict past Unreachable.
   // A slave of the one datastore, made now.
   Ref<ClusterSlave> RoadSlave(const std::string &hostId) {
      Ref<Vask::HostInfo> info(new Vask::HostInfo());
      info->hostId = hostId;
      // The slave names the datastores it writes heartbeats to. With this list its own checks lead
      // to StartHBDatastoreChecking on the manager once it stops answering.
      info->heartbeatDatastore =
         Ref<Pektra::Array<std::string>>(new Pektra::Array<std::string>(std::vector<std::string>{dir_.path()}));
      return Ref<ClusterSlave>(new ClusterSlave(road_.GetPtr(), 1, Ref<MsgConnection>(new RecordingConnection(hostId)),
                                                Ref<ClusterHostInfo>(new ClusterHostInfo(info)), 1,
                                                Brask::System::GetMonotonicMicros()));
   }
   // Plays one lost slave to its end. The order within a second matters: the file is written, the
   // slave's Check may start or end the datastore checks, the read follows, and the state is
   // looked at last, so a value read in this second can count no earlier than the next Check.
   void Run(bool writing) {
      Ref<ClusterSlave> slave = RoadSlave("host-s");
      Touch("host-s-hb", 1000);
      // The limit of 40 s lies well past the latest verdict expected, 20 s. If none comes, the
      // loop ends and the caller's count of states fails, so the test cannot hang.
      for (int second = 0; second <= 40; ++second) {
         road_->second = second;
         if (writing) {
            Touch("host-s-hb", 1000 + second);
         }
         slave->Check();
         if (road_->datastore->GetHeartbeatSlaveCount() > 0) {
            road_->datastore->CheckSlaveHeartbeats(static_cast<uint64_t>(Brask::System::GetMonotonicMicros()));
            ASSERT_TRUE(road_->WaitIdle());
         }
         const uint32_t state = slave->GetState();
         if (state == kSlaveDead || state == kSlavePartitioned) {
            break;
         }
         clock_.Advance(kSecond);
      }
      // The value has to be fetched before StopHeartbeatChecks below takes the entry away. If the
      // entry is gone already, lastRead_ keeps what it had. The datastore's lock guards the field.
      if (Ref<ClusterDatastore::HeartbeatSlave> entry = road_->datastore->GetHeartbeatSlave("host-s", false)) {
         ZarvMutexHold hold(road_->datastore->GetLock());
         lastRead_ = entry->lastTimestamp;
      }
      slave->StopHeartbeatChecks();
   }
   uint64_t lastRead_ = 0;
   Ref<RoadManager> road_{Brask::MakeRef<RoadManager>()};
};

// An unchanging file (written once, read at registration) leaves the slave dead 15 s after its
// checks began at 4 s; one that keeps changing is a partition, found as the ICMP phase ends.
TEST_F(FullRoadTest, AnUnchangingFileMeansDeadAtAboutNineteenSecondsAChangingOnePartitioned) {
   struct Case {
      bool writing;
      uint32_t verdict;
      int earliest;
      int latest;
      size_t declared;
      bool alive;
   };
   const std::string declared = "Waited 15 seconds for disk heartbeat for host host-s - declaring dead";
   const std::string alive = "(NFS) host-s @ host-s is ALIVE";
   // The latest second is one past the earliest, so a verdict may fall on either side of a step of
   // the one-second loop.
   for (const Case &c : {Case{false, kSlaveDead, 19, 20, 1, false}, Case{true, kSlavePartitioned, 17, 18, 0, true}}) {
      SCOPED_TRACE(c.writing ? "changing" : "unchanging");
      // Both runs share the manager, the log capture and the host id, so what the first run left
      // is noted here and taken off again below.
      const size_t statesBefore = road_->States().size();
      const size_t declaredBefore = Count(kLogVerbose, declared);
      const size_t aliveBefore = Count(kLogVerbose, alive);
      Run(c.writing);
      const std::vector<std::pair<uint32_t, int>> all = road_->States();
      const std::vector<std::pair<uint32_t, int>> states(all.begin() + static_cast<long>(statesBefore), all.end());
      ASSERT_EQ(states.size(), 2u);
      EXPECT_EQ(states[0], std::make_pair(uint32_t(kSlaveUnreachable), 11));
      EXPECT_EQ(states[1].first, c.verdict);
      EXPECT_GE(states[1].second, c.earliest);
      EXPECT_LE(states[1].second, c.latest);
      EXPECT_EQ(Count(kLogVerbose, declared) - declaredBefore, c.declared);
      // Only whether an ALIVE line came is compared, not how many: a file that changes every
      // second can give one at each read. The "declaring dead" line is counted exactly.
      EXPECT_EQ(Count(kLogVerbose, alive) > aliveBefore, c.alive);
      // The last value is checked for the unchanging file alone, since the other one depends on
      // the second in which the last read happened.
      if (!c.writing) {
         EXPECT_EQ(lastRead_, 1000u) << "the file was read, and did not change";
      }
   }
}

// A second slave lost while the datastore is read every interval for a first one, dead by then,
// starts to be checked just after one of those reads: it is read at once all the same, so it is
// dead as long after it became unreachable as the first was. The main loop here runs every 0.1 s.
TEST_F(FullRoadTest, ASlaveLostDuringAnotherSlavesReadsIsDeadAsFastAsTheFirst) {
   Ref<ClusterSlave> first = RoadSlave("host-a");
   Ref<ClusterSlave> second = RoadSlave("host-b");
   Touch("host-a-hb", 1000);
   Touch("host-b-hb", 2000);
   const int64_t start = Brask::System::GetMonotonicMicros();
   // host-a's reads come at 3.1 s and every 10 s after; host-b's checks begin at 23.5 s.
   const int64_t secondLoss = 20500000;
   const int64_t step = 100000;
   // Runs until host-b is dead, at most 80 s of simulated time. Host-a has died long before and
   // stays registered, which keeps its reads going.
   for (int64_t t = 0; t <= 80 * kSecond && second->GetState() != kSlaveDead; t += step) {
      if (t < secondLoss) {
         // Host-b answers in each step up to 20.4 s. Host-a gets no reply at all and is therefore
         // lost from the start.
         second->HeartbeatReplied();
      }
      first->Check();
      second->Check();
      if (road_->datastore->GetHeartbeatSlaveCount() > 0) {
         road_->datastore->CheckSlaveHeartbeats(static_cast<uint64_t>(Brask::System::GetMonotonicMicros()));
         ASSERT_TRUE(road_->WaitIdle());
      }
      clock_.Advance(step);
   }
   // Time between the two recorded states of a host, in microseconds. Any other sequence is
   // recorded as a failure and gives 0, because ASSERT cannot be used in a lambda that returns a
   // value.
   auto unreachableToDead = [this, start](const std::string &hostId) {
      const std::vector<std::pair<uint32_t, int64_t>> states = road_->Timed(hostId);
      EXPECT_EQ(states.size(), 2u) << hostId;
      if (states.size() != 2u || states[0].first != kSlaveUnreachable || states[1].first != kSlaveDead) {
         ADD_FAILURE() << hostId << " did not go Unreachable, then Dead";
         return int64_t(0);
      }
      EXPECT_GE(states[0].second - start, 0);
      return states[1].second - states[0].second;
   };
   const int64_t firstDelay = unreachableToDead("host-a");
   const int64_t secondDelay = unreachableToDead("host-b");
   // Needed beside the comparison below: if both hosts went wrong, the two delays would be 0 and
   // equal.
   EXPECT_GT(firstDelay, 0);
   // The tolerance of 500,000 us is five steps of the loop, far less than a 10 s read interval.
   EXPECT_NEAR(static_cast<double>(secondDelay), static_cast<double>(firstDelay), 500000.0)
      << "Unreachable to Dead: " << firstDelay << " us for the first loss, " << secondDelay << " us for the second";
   EXPECT_EQ(first->GetState(), uint32_t(kSlaveDead));
   // The slaves outlive the loop with their checks registered, so they are stopped before the
   // fixture lets the datastore go.
   first->StopHeartbeatChecks();
   second->StopHeartbeatChecks();
}

// --- Power-on lists ------------------------------------------------------------------------------------

TEST_F(HeartbeatTest, DamagedOrCutPowerOnListsAreNotRead) {
   struct Case {
      const char *name;
      std::string bytes;
      bool parses;
      size_t paths;
   };
   // The blank in "my vm" is intended: a reader that split at white space would lose the rest of
   // the path, while the frame tells its length.
   const std::string good = PowerOnList(7, 1, {"/vmfs/volumes/ds1/my vm/vm-42.cfg", "/vmfs/volumes/ds1/b/b.cfg"});
   // A list that fails to parse must leave no paths at all, even where some were complete: the one
   // that counts 3 holds two whole paths and still yields 0. The last case drops six bytes, the
   // final newline and five bytes of the second path.
   const std::vector<Case> cases = {
      {"good", good, true, 2},
      {"empty list", PowerOnList(3, 0, {}), true, 0},
      {"empty file", "", false, 0},
      {"garbled header", "x\n0\n1\n", false, 0},
      {"isolated out of range", "7\n5\n0\n", false, 0},
      {"negative count", "7\n0\n-1\n", false, 0},
      {"header only", "7\n0\n", false, 0},
      {"fewer paths than counted", "7\n0\n3\n" + Framed("/a") + "\n" + Framed("/b") + "\n", false, 0},
      {"cut inside a path", good.substr(0, good.size() - 6), false, 0},
   };
   for (const Case &c : cases) {
      ClusterDatastore::PowerOnListRead read;
      EXPECT_EQ(ClusterDatastore::ParsePowerOnListBytes(c.bytes, read), c.parses) << c.name;
      EXPECT_EQ(read.paths.size(), c.paths) << c.name;
   }

   // The fourth argument is reused from call to call. Its status is 0 for a list that was read, 1
   // for an unchanged one and 2 for one that could not be read; error tells a failed call (EIO)
   // from a file that is missing or damaged (0).
   ClusterDatastore::PowerOnListRead read;
   ClusterDatastore::ReadPowerOnListFile(AgentDirectory(), "host-a", 0, read);
   EXPECT_EQ(read.status, 2u) << "missing";
   EXPECT_EQ(read.error, 0);
   Touch("host-a-poweron", 500, 0, good);
   ClusterDatastore::ReadPowerOnListFile(AgentDirectory(), "host-a", 0, read);
   EXPECT_EQ(read.status, 0u);
   EXPECT_EQ(read.modTime, 500u);
   EXPECT_EQ(read.version, 7u);
   EXPECT_TRUE(read.isolated);
   EXPECT_EQ(read.paths.count("/vmfs/volumes/ds1/my vm/vm-42.cfg"), 1u);
   // The third argument is the modification time already known. 500 equals the file's, so the
   // contents are not taken again; with 0, as above, the file is read.
   ClusterDatastore::ReadPowerOnListFile(AgentDirectory(), "host-a", 500, read);
   EXPECT_EQ(read.status, 1u) << "unchanged";
   // The time moves to 501 along with the cut, otherwise the file would pass as unchanged and its
   // contents would not be looked at.
   Touch("host-a-poweron", 501, 0, good.substr(0, good.size() / 2));
   ClusterDatastore::ReadPowerOnListFile(AgentDirectory(), "host-a", 500, read);
   EXPECT_EQ(read.status, 2u) << "half-written";
   HostFs_InjectError((AgentDirectory() + "/host-a-poweron").c_str(), HOSTFS_CALL_OPEN, EIO, -1);
   ClusterDatastore::ReadPowerOnListFile(AgentDirectory(), "host-a", 0, read);
   EXPECT_EQ(read.status, 2u);
   EXPECT_EQ(read.error, EIO);
}

TEST_F(HeartbeatTest, APowerOnListPastTheLargestAListCanBeIsLeftUnread) {
   // A well-formed list of exactly size bytes: distinct paths of 1,000 bytes, and a last one of
   // 1,000 to 2,048 that takes up the rest.
   auto listOfSize = [this](size_t size) {
      // Bytes one 1,000-byte path takes in the file: four digits of its length, a separator, the
      // path and a newline, 1,006 in all.
      const size_t full = 4 + 1 + 1000 + 1;
      for (size_t count = 1;; ++count) {
         // The header is "7\n0\n", four bytes, then the digits of the count and a newline.
         const size_t header = 4 + std::to_string(count).size() + 1;
         if (header + full * count > size + full) {
            ADD_FAILURE() << "no list of " << size << " bytes";
            return std::string();
         }
         // What is left for the last path with its frame. The test above has made sure that header
         // + full * (count - 1) does not exceed size, so the unsigned subtraction cannot wrap.
         const size_t last = size - header - full * (count - 1);
         // Too much is left for a single path of 2,048 bytes, so one more full path is needed.
         // Adding one takes 1,006 bytes off, or 1,007 when the count gains a digit. The first
         // remainder that fits is thus at least 1,048, and the last path's length still has four
         // digits, as the 6 subtracted below assumes.
         if (last > 4 + 1 + 2048 + 1) {
            continue;
         }
         std::vector<std::string> paths;
         for (size_t i = 0; i < count; ++i) {
            std::string path = "/vmfs/volumes/ds1/vm-" + std::to_string(i) + "/";
            // The number in the prefix keeps the paths distinct, which matters because the reader
            // collects them in a set. The padding leaves that prefix alone.
            path.resize(i + 1 == count ? last - 6 : 1000, 'x');
            paths.push_back(path);
         }
         std::string text = PowerOnList(7, 0, paths);
         EXPECT_EQ(text.size(), size);
         return text;
      }
   };
   const uint64_t cap = ClusterDatastore::kMaxPowerOnListBytes;
   // Both lists are well formed and differ by a single byte, so the size alone decides. The
   // refused one has status 2 and error 0, like a damaged list and unlike an I/O error.
   for (uint64_t size : {cap, cap + 1}) {
      Touch("host-a-poweron", 500, 0, listOfSize(size));
      ClusterDatastore::PowerOnListRead read;
      ClusterDatastore::ReadPowerOnListFile(AgentDirectory(), "host-a", 0, read);
      EXPECT_EQ(read.status, size <= cap ? 0u : 2u) << size;
      EXPECT_EQ(read.error, 0) << size;
      EXPECT_EQ(read.paths.empty(), size > cap) << size;
   }
   EXPECT_EQ(
      Count(kLogWarning, "Power-on list file " + AgentDirectory() + "/host-a-poweron of " + std::to_string(cap + 1) +
                            " bytes is larger than a list can be (" + std::to_string(cap) + " bytes)"),
      1u);
}

TEST_F(HeartbeatTest, APartitionedSlavesChangedListGivesOneChangeAnUnchangedOneNone) {
   ds_->SetMountedLocally(true, true);
   Ref<ClusterSlave> slave = Slave("host-p");
   // The state decides whether the list is read at all, so it is set before the check.
   slave->SetStateForTest(kSlavePartitioned);
   ds_->StartHBDatastoreChecking(slave.GetPtr());
   Touch("host-p-poweron", 600, 0, PowerOnList(4, 0, {"/vmfs/volumes/ds1/vm 1/vm-1.cfg"}));
   LocalCheck();
   // No heartbeat file exists for host-p, so the change comes from the list alone and does not
   // wait for a sign of life.
   ASSERT_EQ(manager_->powerOnListChanges.size(), 1u);
   EXPECT_EQ(manager_->powerOnListChanges[0]->slave.GetPtr(), slave.GetPtr());
   EXPECT_EQ(manager_->powerOnListChanges[0]->version, 4u);
   EXPECT_EQ(manager_->powerOnListChanges[0]->cfgPaths.count("/vmfs/volumes/ds1/vm 1/vm-1.cfg"), 1u);
   clock_.Advance(10 * kSecond);
   // The file still carries time 600, the one remembered from the first read, so the check comes
   // back with "unchanged" and the manager is not told again.
   LocalCheck();
   EXPECT_EQ(manager_->powerOnListChanges.size(), 1u) << "unchanged";
}

// The master reads the list of a slave it cannot hear from, partitioned or only unreachable (its
// agent down, or out of the election, while its host answers pings): the VMs there are the ones
// that host may still run. A live slave tells them itself.
TEST_F(HeartbeatTest, ThePowerOnListsOfPartitionedAndUnreachableSlavesAreReadALiveOnesNot) {
   ds_->SetMountedLocally(true, true);
   const std::vector<std::pair<std::string, uint32_t>> slaves = {
      {"host-p", kSlavePartitioned}, {"host-u", kSlaveUnreachable}, {"host-l", kSlaveLive}};
   // The datastore is handed bare pointers, so the vector keeps the slaves alive until the check
   // has run and its results have been compared.
   std::vector<Ref<ClusterSlave>> held;
   for (const auto &[id, state] : slaves) {
      held.push_back(Slave(id));
      held.back()->SetStateForTest(state);
      ds_->StartHBDatastoreChecking(held.back().GetPtr());
      Touch(id + "-poweron", 600, 0, PowerOnList(4, 0, {"/vmfs/volumes/ds1/" + id + "/vm.cfg"}));
   }
   LocalCheck();
   std::set<std::string> read;
   for (const auto &change : manager_->powerOnListChanges) {
      read.insert(change->slave->GetHostId());
      EXPECT_EQ(change->cfgPaths.count("/vmfs/volumes/ds1/" + change->slave->GetHostId() + "/vm.cfg"), 1u);
   }
   // All three lists exist and are well formed. Host-l is absent for its state alone.
   EXPECT_EQ(read, (std::set<std::string>{"host-p", "host-u"}));
}

// --- Messages 24 and 25 ----------------------------------------------------------------------------------

class RemoteHeartbeatTest : public HeartbeatTest {
protected:
   // The datastore is not mounted locally here, so a check has to go out as message 24 to one of
   // the two mount hosts. Their connections are initialised as members and exist before this body
   // uses them.
   RemoteHeartbeatTest() {
      a_ = Slave("host-a", 1, {}, 0, connA_);
      b_ = Slave("host-b", 1, {}, 0, connB_);
      ds_->AddRemoteMountHost(a_.GetPtr(), true);
      ds_->AddRemoteMountHost(b_.GetPtr(), true);
   }
   // The host a check went through, from the messages each connection got.
   std::string Request(RecordingConnection &connection, size_t index) {
      std::vector<std::string> sent = connection.Sent();
      return index < sent.size() ? sent[index] : std::string();
   }
   // Unlike LocalCheck it does not wait for an answer. A read stays outstanding on the chosen host
   // until the test itself passes a reply to HandleReadHbReply.
   void Check() {
      ds_->CheckSlaveHeartbeats(static_cast<uint64_t>(Brask::System::GetMonotonicMicros()));
      clock_.Advance(10 * kSecond);
   }

   Ref<RecordingConnection> connA_{Brask::MakeRef<RecordingConnection>("host-a")};
   Ref<RecordingConnection> connB_{Brask::MakeRef<RecordingConnection>("host-b")};
   Ref<ClusterSlave> a_, b_;
};

TEST_F(RemoteHeartbeatTest, GoldenRequestAndReplyAndAPathWithBlanksSurvives) {
   Ref<ClusterSlave> s1 = Slave("host-s1", 11), s2 = Slave("host-s2", 12);
   s2->SetStateForTest(kSlavePartitioned);
   ds_->StartHBDatastoreChecking(s1.GetPtr());
   ds_->StartHBDatastoreChecking(s2.GetPtr());
   // With host-b gone the request can only go to host-a, whose connection is read below.
   ds_->RemoveMountHost(b_.GetPtr());
   Check();
   const std::string request = Request(*connA_, 0);
   ASSERT_FALSE(request.empty());
   EXPECT_EQ(U32(request, 0), request.size());
   EXPECT_EQ(U32(request, 4), 24u);
   // After the path and the retry number come two ids with their last known value, 0 for both,
   // then one power-on list. That list is host-s2's because it is partitioned; 12 is its serial
   // and 0 the modification time known so far.
   const std::string text = Framed(dir_.path()) + " 0 2 host-s1 0 host-s2 0 1 host-s2 12 0";
   EXPECT_EQ(request.substr(8), text);
   EXPECT_EQ(ds_->GetMountHost("host-a")->hbCheckInProgress, 1);

   // The mount host's datastore object reads the same directory.
   const std::string blank = "/vmfs/volumes/ds1/my vm/vm-42.cfg";
   Touch("host-s1-hb", 100);
   Touch("host-s2-poweron", 700, 0, PowerOnList(9, 1, {blank}));
   Ref<ClusterDatastore> mountHost = Make(ClusterDatastore::kNfs);
   Ref<RecordingConnection> toMaster(Brask::MakeRef<RecordingConnection>("host-1"));
   Ref<ClusterDatastore::MsgStream> stream(new ClusterDatastore::MsgStream(toMaster, request.substr(8)));
   std::string path;
   // The path and the retry number have to be read off in this order before the call, because
   // ProcessReadHbRequest expects the stream to stand at the count of ids.
   ASSERT_TRUE(Vask::ReadString(stream->in, path));
   int retry = -1;
   stream->in >> retry;
   mountHost->ProcessReadHbRequest(stream);
   std::vector<std::string> replies = toMaster->Sent();
   ASSERT_EQ(replies.size(), 1u);
   const std::string &reply = replies[0];
   EXPECT_EQ(U32(reply, 4), 25u);
   EXPECT_EQ(reply[8], 1) << "ok";
   EXPECT_EQ(U32(reply, 12), 0u);
   EXPECT_EQ(U32(reply, 16) + 20, reply.size());
   const std::string replyText = reply.substr(20);
   // Host-s2 has no heartbeat file, which equals the 0 asked with, so one value comes back. In the
   // list record 12 repeats the serial, 1 is the isolated flag, 700 the modification time, 9 the
   // version and the last 1 the number of paths.
   EXPECT_EQ(replyText, Framed(dir_.path()) + " 1 host-s1 100 1 host-s2 12 1 700 9 1 " + Framed(blank));

   std::istringstream in(replyText);
   ASSERT_TRUE(Vask::ReadString(in, path));
   // As with the request, the path is read off before the call. The reply clears the mark of the
   // outstanding read, so host-a can be asked again.
   ds_->HandleReadHbReply(connA_.GetPtr(), true, 0, in);
   EXPECT_EQ(ds_->GetMountHost("host-a")->hbCheckInProgress, 0);
   EXPECT_EQ(ds_->GetHeartbeatSlave("host-s1", false)->lastTimestamp, 100u);
   ASSERT_EQ(manager_->powerOnListChanges.size(), 1u);
   EXPECT_EQ(manager_->powerOnListChanges[0]->slave.GetPtr(), s2.GetPtr());
   EXPECT_EQ(manager_->powerOnListChanges[0]->cfgPaths.count(blank), 1u);
   EXPECT_EQ(ds_->GetHeartbeatSlave("host-s2", false)->powerOnListModTime, 700u);

   // A second reply without a read outstanding is dropped.
   std::istringstream again(replyText);
   ds_->HandleReadHbReply(connA_.GetPtr(), true, 0, again);
   EXPECT_TRUE(Logged(kLogVerbose, "No heartbeat read in progress for host-a"));

   // The master has recreated the slave object since: the record is dropped and offered again.
   Ref<ClusterSlave> recreated = Slave("host-s2", 13);
   ds_->StartHBDatastoreChecking(recreated.GetPtr());
   ds_->AddRemoteMountHost(a_.GetPtr(), true);
   // Puts a read outstanding, without which the reply would be dropped for that reason and the
   // instance id would not be compared.
   Check();
   std::istringstream old(Framed(dir_.path()) + " 0 1 host-s2 12 0 701 9 1 " + Framed(blank));
   ASSERT_TRUE(Vask::ReadString(old, path));
   ds_->HandleReadHbReply(connA_.GetPtr(), true, 0, old);
   EXPECT_TRUE(Logged(kLogVerbose, "Slave host-s2 has old instance id for " + dir_.path()));
   EXPECT_EQ(manager_->powerOnListChanges.size(), 1u);
   // The remembered time stays 0 and not 701, so the next request asks with 0 and the mount host
   // sends the list once more.
   EXPECT_EQ(ds_->GetHeartbeatSlave("host-s2", false)->powerOnListModTime, 0u);
}

TEST_F(RemoteHeartbeatTest, AnOutstandingReadSendsTheNextCheckElsewhereAndAFailureIsRecorded) {
   Ref<ClusterSlave> s1 = Slave("host-s1");
   ds_->StartHBDatastoreChecking(s1.GetPtr());
   // The first check goes to host-a and gets no answer. Ten seconds later the second takes host-b,
   // and the third finds both busy. A host with an open read is passed over, so it cannot pile up
   // requests.
   Check();
   Check();
   ASSERT_EQ(connA_->Sent().size(), 1u);
   ASSERT_EQ(connB_->Sent().size(), 1u);
   Check();
   EXPECT_TRUE(Logged(kLogVerbose, "No mount host found"));
   // The local mount is no message partner: it can be used although both remote reads are still
   // open, and the number of sent messages stays at 2.
   ds_->SetMountedLocally(true, true);
   Check();
   ASSERT_TRUE(manager_->WaitIdle());
   EXPECT_TRUE(Logged(kLogVerbose, "Checking heartbeat datastore " + dir_.path() + " on localhost"));
   EXPECT_EQ(connA_->Sent().size() + connB_->Sent().size(), 2u);

   std::istringstream text("");
   // A failed reply ends the outstanding read just as a good one does and leaves its error in the
   // mount host's record. The empty text shows that nothing is parsed in this case.
   ds_->HandleReadHbReply(connA_.GetPtr(), false, EIO, text);
   EXPECT_TRUE(Logged(kLogWarning, "Failure for " + dir_.path() + " from slave host-a. Retry later."));
   EXPECT_EQ(ds_->GetMountHost("host-a")->ioErr, static_cast<uint32_t>(EIO));
   EXPECT_EQ(ds_->GetMountHost("host-a")->hbCheckInProgress, 0);
   Ref<RecordingConnection> stranger(Brask::MakeRef<RecordingConnection>("host-z"));
   ds_->HandleReadHbReply(stranger.GetPtr(), true, 0, text);
   EXPECT_TRUE(Logged(kLogVerbose, "Host host-z not found in mountHosts"));
}

TEST_F(RemoteHeartbeatTest, BadRequestsCloseOrAnswerWithFailure) {
   struct Case {
      const char *name;
      std::string text;
      bool closes;
      bool replies;
      const char *line;
   };
   // Two rules show in the table. Text that cannot be read closes the connection, while a number
   // that can be read but is out of range does not. Trouble among the ids gives no reply; from the
   // power-on count on, a failure reply is sent.
   const std::vector<Case> cases = {
      {"no count", "", true, false, "Invalid input stream: idTsCount"},
      {"negative count", "-1", false, false, "Invalid value for idTsCount: -1"},
      {"cut pair", "2 host-a 5", true, false, "Invalid input stream: id"},
      {"bad timestamp", "1 host-a x", true, false, "Invalid input stream: timestamp"},
      {"no power-on count", "0", true, true, "Invalid input stream: powerOnListHostCount"},
      {"negative power-on count", "0 -3", false, true, "Invalid value for powerOnListHostCount: -3"},
      {"cut triple", "0 1 host-a", true, true, "Invalid input stream: instanceId"},
   };
   for (const Case &c : cases) {
      Ref<RecordingConnection> master(Brask::MakeRef<RecordingConnection>("host-1"));
      ds_->ProcessReadHbRequest(Ref<ClusterDatastore::MsgStream>(new ClusterDatastore::MsgStream(master, c.text)));
      EXPECT_EQ(master->closed.load(), c.closes) << c.name;
      EXPECT_EQ(master->Sent().size(), c.replies ? 1u : 0u) << c.name;
      EXPECT_TRUE(Logged(kLogError, c.line)) << c.name;
   }
   // Ids name files: one that would leave the agent directory is refused.
   for (const std::string text : {"1 ../../etc/x 0 0", "0 1 ../../etc/y 1 0"}) {
      Ref<RecordingConnection> master(Brask::MakeRef<RecordingConnection>("host-1"));
      ds_->ProcessReadHbRequest(Ref<ClusterDatastore::MsgStream>(new ClusterDatastore::MsgStream(master, text)));
      // The refused id still gets an answer, with the ok byte at 0, so the master's read does not
      // stay open.
      ASSERT_EQ(master->Sent().size(), 1u) << text;
      EXPECT_EQ(master->Sent()[0][8], 0) << text;
   }
   EXPECT_TRUE(Logged(kLogWarning, "Invalid id ../../etc/x in heartbeat request"));
   EXPECT_TRUE(Logged(kLogWarning, "Invalid id ../../etc/y in heartbeat request"));
   // A missing power-on list makes the reply a failure, with no error code.
   Ref<RecordingConnection> master(Brask::MakeRef<RecordingConnection>("host-1"));
   ds_->ProcessReadHbRequest(
      Ref<ClusterDatastore::MsgStream>(new ClusterDatastore::MsgStream(master, "0 1 host-q 1 0")));
   // The request holds no ids and asks for one list, that of host-q with instance 1 and known time
   // 0. The answer fails with code 0, so it does not look like an I/O error of the datastore.
   ASSERT_EQ(master->Sent().size(), 1u);
   EXPECT_EQ(master->Sent()[0][8], 0);
   EXPECT_EQ(U32(master->Sent()[0], 12), 0u);
}

TEST_F(RemoteHeartbeatTest, RandomAndCutTextsEndInErrorsNeverInNonsense) {
   Ref<ClusterSlave> s1 = Slave("host-s1");
   ds_->StartHBDatastoreChecking(s1.GetPtr());
   ds_->RemoveMountHost(b_.GetPtr());
   // A fixed seed gives the same 300 texts in each run, so a failure can be repeated.
   std::mt19937 random(42);
   const std::string good = "1 host-s1 100 1 host-s1 1 0 700 9 2 " + Framed("/a b/c.cfg") + " " + Framed("/d.cfg");
   const std::string alphabet = "0123456789 -abhost";
   for (int round = 0; round < 300; ++round) {
      std::string text;
      if (round % 2 == 0) {
         // The remainder is smaller than the size, so the whole text never comes up: each even
         // round is cut somewhere, also right between the two paths of the list.
         text = good.substr(0, random() % good.size());
      } else {
         for (size_t i = random() % 40; i > 0; --i) {
            text += alphabet[random() % alphabet.size()];
         }
      }
      ds_->AddRemoteMountHost(a_.GetPtr(), true);
      // Leaves a read outstanding on host-a; otherwise the reply would be dropped and its text not
      // tried.
      Check();
      std::istringstream in(text);
      ds_->HandleReadHbReply(connA_.GetPtr(), true, 0, in);
      Ref<RecordingConnection> master(Brask::MakeRef<RecordingConnection>("host-1"));
      ds_->ProcessReadHbRequest(Ref<ClusterDatastore::MsgStream>(new ClusterDatastore::MsgStream(master, text)));
      ClusterDatastore::PowerOnListRead read;
      ClusterDatastore::ParsePowerOnListBytes(text, read);
   }
   for (const auto &change : manager_->powerOnListChanges) {
      // The list in the good text has two paths. A change with one path would mean that a record
      // cut after the first had been passed on.
      EXPECT_EQ(change->cfgPaths.size(), 2u) << "only whole records reach the manager";
   }
}

// --- Lock verification -----------------------------------------------------------------------------------

TEST_F(HeartbeatTest, ALostLockOnTheSlaveSendsMessage23AndReleases) {
   DunmarUtils::LoadLibrary(*manager_, RAVIK_TEST_SKARNUSER);
   Ref<RecordingConnection> master = HoldForMaster();
   ASSERT_TRUE(ds_->IsLocked());
   const size_t before = master->Sent().size();

   // Verification is due after 30 s. The first round shows that a lock in order is kept and
   // nothing is sent, so that the message further down can be put down to the injected error.
   clock_.Advance(30 * kSecond);
   ds_->CheckNonMasterDatastore();
   ASSERT_TRUE(manager_->WaitIdle());
   EXPECT_TRUE(ds_->IsLocked()) << "the lock verifies";
   EXPECT_EQ(master->Sent().size(), before);

   HostFs_InjectError((AgentDirectory() + "/protectedlist").c_str(), HOSTFS_CALL_IO, EIO, -1);
   clock_.Advance(30 * kSecond);
   ds_->CheckNonMasterDatastore();
   ASSERT_TRUE(manager_->WaitIdle());
   EXPECT_TRUE(Logged(kLogVerbose, "Couldn't verify lock for " + dir_.path()));
   EXPECT_FALSE(ds_->IsLocked());
   std::vector<std::string> sent = master->Sent();
   ASSERT_GT(sent.size(), before);
   const std::string &lost = sent[before];
   // 8 bytes of message header and a body of 520: the error code at 8, a path field of 512 bytes
   // from 12 to 523 and the length of the path at 524. Parse below is given the body alone.
   ASSERT_EQ(lost.size(), 528u);
   EXPECT_EQ(U32(lost, 4), 23u);
   EXPECT_EQ(U32(lost, 8), static_cast<uint32_t>(EIO));
   EXPECT_EQ(lost.substr(12, dir_.path().size()), dir_.path());
   EXPECT_EQ(U32(lost, 524), dir_.path().size());
   LostLockMsg parsed;
   ASSERT_TRUE(parsed.Parse(lost.data() + 8, 520));
   EXPECT_EQ(parsed.path, dir_.path());
   EXPECT_EQ(ds_->ioError.load(), static_cast<uint32_t>(EIO));
}

// Without the cluster file-system library (not loaded, or not on this host) the lock is proved by
// the same I/O: an agent must not give up every lock at its first verification.
TEST_F(HeartbeatTest, WithoutTheFileSystemLibraryTheLockIsStillProvedByIo) {
   // The fixture initialises DunmarUtils but does not load the library, and its destructor unloads
   // it after tests that did.
   ASSERT_FALSE(DunmarUtils::IsLoaded());
   for (uint32_t type : {ClusterDatastore::kNfs, ClusterDatastore::kDunmar}) {
      SCOPED_TRACE(type);
      // The second type uses the same directory, so the EIO put on the protected list in the first
      // round would still be in force.
      HostFs_ClearErrors();
      ds_ = Make(type);
      Ref<RecordingConnection> master = HoldForMaster();
      ASSERT_TRUE(ds_->IsLocked());
      const size_t before = master->Sent().size();
      // Two verifications in a row, so that the first must also leave the state in which the next
      // one is due and can succeed.
      for (int round = 0; round < 2; ++round) {
         clock_.Advance(30 * kSecond);
         ds_->CheckNonMasterDatastore();
         ASSERT_TRUE(manager_->WaitIdle());
      }
      EXPECT_TRUE(ds_->IsLocked());
      EXPECT_EQ(master->Sent().size(), before) << "no lost-lock message";
      EXPECT_EQ(ds_->ioError.load(), 0u);

      HostFs_InjectError((AgentDirectory() + "/protectedlist").c_str(), HOSTFS_CALL_IO, EIO, -1);
      clock_.Advance(30 * kSecond);
      ds_->CheckNonMasterDatastore();
      ASSERT_TRUE(manager_->WaitIdle());
      EXPECT_FALSE(ds_->IsLocked()) << "a lost lock still fails the proof";
      std::vector<std::string> sent = master->Sent();
      ASSERT_GT(sent.size(), before);
      EXPECT_EQ(U32(sent[before], 4), 23u);
      EXPECT_EQ(U32(sent[before], 8), static_cast<uint32_t>(EIO));
   }
}

// An update pass is still counted when the verification fails: the release waits for its EndIo.
TEST_F(HeartbeatTest, AVerificationThatFailsDuringAnUpdatePassReleasesAtItsEndIo) {
   Ref<RecordingConnection> master = HoldForMaster();
   ASSERT_TRUE(ds_->IsLocked());
   Ref<ProtectedListInfo> list = ds_->GetProtectedListInfo();

   manager_->Hold(true);
   clock_.Advance(30 * kSecond);
   ds_->CheckNonMasterDatastore();
   ASSERT_EQ(manager_->HeldCount(), 1u) << "the verification is queued";
   {
      ZarvMutexHold hold(ds_->GetLock());
      // The queued verification counts as one operation. With the update pass added there are two;
      // the failed verification takes one off, and the last EndIo brings the count to 0 and lets
      // the release through. The count belongs to the datastore's lock, which EndIo below is
      // called under as well.
      ASSERT_EQ(list->ioCount, 1u);
      ++list->ioCount;  // an update pass starts beside it
   }
   ds_->CheckNonMasterDatastore();
   EXPECT_EQ(manager_->HeldCount(), 1u) << "no second verification while operations are outstanding";

   HostFs_InjectError((AgentDirectory() + "/protectedlist").c_str(), HOSTFS_CALL_IO, EIO, -1);
   ASSERT_EQ(manager_->RunHeld(), 1);
   EXPECT_TRUE(Logged(kLogVerbose, "Couldn't verify lock for " + dir_.path()));
   EXPECT_TRUE(ds_->IsLocked()) << "the update pass still runs";
   // The release is remembered while the datastore still counts as locked, so the file is not
   // given up under an operation that uses it.
   EXPECT_TRUE(ds_->IsReleasePending());
   {
      ZarvMutexHold hold(ds_->GetLock());
      EXPECT_EQ(list->ioCount, 1u);
      ds_->EndIo();  // the update pass ends
   }
   EXPECT_FALSE(ds_->IsLocked());
   manager_->Hold(false);
   // Runs whatever the release queued while items were still being held, so the queue is empty for
   // the fixture's destructor.
   manager_->RunHeld();
}

TEST_F(HeartbeatTest, TheMasterReleasesOnItsProxysLostLockOnly) {
   Ref<RecordingConnection> connA(Brask::MakeRef<RecordingConnection>("host-a"));
   Ref<ClusterSlave> a = Slave("host-a", 1, {}, 0, connA);
   ds_->AddRemoteMountHost(a.GetPtr(), true);
   std::set<std::string> s1, s2, s3, s4;
   ds_->CheckMasterDatastore(s1, s2, s3, s4);
   Ref<ProtectedListInfo> list(new ProtectedListInfo(dir_.path(), Ref<ClusterFileIO::File>()));
   // The lock is held by host-a, not by this agent: its completion for this path makes it the
   // proxy. Lost-lock messages are from then on judged by the connection they come from.
   ASSERT_EQ(ds_->SlaveDatastoreAcquireComplete(connA.GetPtr(), 0, 0, dir_.path(), list.GetPtr()), 0u);
   ASSERT_TRUE(manager_->WaitIdle());
   ASSERT_TRUE(ds_->IsLocked());

   Ref<RecordingConnection> other(Brask::MakeRef<RecordingConnection>("host-b"));
   // Host-b is not the proxy, so its message must not cost the master the lock.
   ds_->SlaveLostLock(other.GetPtr(), EIO);
   EXPECT_TRUE(Logged(kLogVerbose, "Slave mismatch"));
   EXPECT_TRUE(ds_->IsLocked());

   const size_t sentBefore = connA->Sent().size();
   ds_->SlaveLostLock(connA.GetPtr(), EIO);
   EXPECT_TRUE(Logged(kLogVerbose, "Datastore " + dir_.path() + " ioError 5"));
   EXPECT_FALSE(ds_->IsLocked());
   EXPECT_EQ(ds_->GetMountHost("host-a")->ioErr, static_cast<uint32_t>(EIO));
   EXPECT_EQ(connA->Sent().size(), sentBefore) << "nothing goes back to the slave";
   // After the release there is no proxy any more, and a repeated message is only logged.
   ds_->SlaveLostLock(connA.GetPtr(), EIO);
   EXPECT_TRUE(Logged(kLogVerbose, "No slave"));
}

TEST_F(HeartbeatTest, AHangingOperationReleasesAtItsEndIoAndOnPelvoOnlyWarns) {
   MakeAgentDirectory();
   LockLocally();
   Ref<ProtectedListInfo> list = ds_->GetProtectedListInfo();
   {
      ZarvMutexHold hold(ds_->GetLock());
      // An operation that began now and does not end, set up by hand so that no thread has to
      // hang. Both fields are written under the datastore's lock.
      list->ioCount = 1;
      list->lastIoTime = static_cast<uint64_t>(Brask::System::GetMonotonicMicros());
   }
   clock_.Advance(30 * kSecond);
   std::set<std::string> a, b, c, d;
   ds_->CheckMasterDatastore(a, b, c, d);
   EXPECT_TRUE(Logged(kLogWarning,
                      "io to datastore " + dir_.path() + " still pending after 30 seconds - releasing the datastore"));
   EXPECT_TRUE(ds_->IsLocked()) << "deferred until the operation ends";
   EXPECT_TRUE(ds_->IsReleasePending());
   {
      ZarvMutexHold hold(ds_->GetLock());
      // Ends the operation by hand: the count goes from 1 to 0 and the pending release is carried
      // out within this call.
      ds_->EndIo();
   }
   EXPECT_FALSE(ds_->IsLocked());
   ASSERT_TRUE(manager_->WaitIdle());

   ds_ = Make(ClusterDatastore::kPelvo);
   LockLocally();
   list = ds_->GetProtectedListInfo();
   {
      ZarvMutexHold hold(ds_->GetLock());
      list->ioCount = 1;
      list->lastIoTime = static_cast<uint64_t>(Brask::System::GetMonotonicMicros());
   }
   // The Pelvo limit is 40 s, not 30. The check at 39 s says nothing, and the two at 40 s each
   // warn, which gives the 2 counted below. No release is marked, however long it takes.
   clock_.Advance(39 * kSecond);
   ds_->CheckMasterDatastore(a, b, c, d);
   clock_.Advance(1 * kSecond);
   ds_->CheckMasterDatastore(a, b, c, d);
   ds_->CheckMasterDatastore(a, b, c, d);
   EXPECT_EQ(Count(kLogWarning, "IO to Pelvo datastore " + dir_.path() +
                                   " taking longer than expected, still active after 40 seconds"),
             2u);
   EXPECT_TRUE(ds_->IsLocked());
   EXPECT_FALSE(ds_->IsReleasePending());
   {
      ZarvMutexHold hold(ds_->GetLock());
      // Balances the count set by hand, so that nothing stays outstanding when the datastore goes.
      ds_->EndIo();
   }
}

TEST_F(HeartbeatTest, PelvoVerificationNeedsTheLocalMount) {
   ds_ = Make(ClusterDatastore::kPelvo);
   LockLocally();
   clock_.Advance(30 * kSecond);
   ds_->CheckNonMasterDatastore();
   ASSERT_TRUE(manager_->WaitIdle());
   EXPECT_EQ(ds_->ioError.load(), 0u);
   ds_->AccessibilityChanged("", false);
   EXPECT_FALSE(ds_->IsLocked()) << "losing access without a proxy releases";
}

// --- Mount hosts and accessibility ---------------------------------------------------------------------------

TEST_F(HeartbeatTest, ResetKeepsOnlyTheLocalRecordAndForgetsErrors) {
   MakeAgentDirectory();
   LockLocally();
   Ref<ClusterSlave> a = Slave("host-a");
   ds_->AddRemoteMountHost(a.GetPtr(), true);
   Ref<ClusterDatastore::RemoteMountHost> local = ds_->GetMountHost("host-1");
   ASSERT_TRUE(local);
   {
      ZarvMutexHold hold(ds_->GetLock());
      // Notes the failure both in the local host's record and in the datastore's ioError, which is
      // why the reset has to clear the two. It is called under the datastore's lock.
      ds_->RecordMountHostIoResult(EIO, local.GetPtr());
   }
   ASSERT_NE(ds_->ioError.load(), 0u);
   ds_->ResetMountHosts();
   ASSERT_TRUE(manager_->WaitIdle());
   EXPECT_FALSE(ds_->IsLocked());
   // Host-a's record is gone and the local one stays, with its error and time of failure back at
   // 0.
   EXPECT_EQ(ds_->GetMountHostCount(), 1u);
   ASSERT_TRUE(ds_->GetMountHost("host-1"));
   EXPECT_EQ(ds_->GetMountHost("host-1")->ioErr, 0u);
   EXPECT_EQ(ds_->GetMountHost("host-1")->ioFailTime, 0u);
   EXPECT_EQ(ds_->ioError.load(), 0u);

   EXPECT_FALSE(ds_->RemoveMountHost(a.GetPtr())) << "already gone";
   ds_->AddRemoteMountHost(a.GetPtr(), true);
   EXPECT_TRUE(ds_->RemoveMountHost(a.GetPtr()));
   EXPECT_FALSE(ds_->IsLocked()) << "a host that was no proxy is only forgotten";
}

TEST_F(HeartbeatTest, BecomingAccessibleAnnouncesLosingAccessReleases) {
   Ref<CompatListener> listener(Brask::MakeRef<CompatListener>());
   Vask::Notifications::AddListener<Vask::Notifications::CompatListChange>(listener.GetPtr());
   MakeAgentDirectory();
   // Mounted but not accessible, so that the next call is a real change from 0 to 1; the log line
   // shows both values.
   ds_->SetMountedLocally(true, false);
   ds_->AccessibilityChanged("", true);
   EXPECT_EQ(listener->count.load(), 1);
   EXPECT_TRUE(Logged(kLogVerbose, "Local datastore " + dir_.path() + " accessibility change: 0 => 1"));
   EXPECT_EQ(ds_->GetMountHost("host-1")->isAccessible, 1);
   // Calls SetMountedLocally(true, true) again for a datastore that is accessible already. That
   // must not announce anything, as the count of 1 below confirms.
   LockLocally();
   ds_->AccessibilityChanged("", false);
   EXPECT_FALSE(ds_->IsLocked());
   EXPECT_EQ(listener->count.load(), 1) << "losing access announces nothing";

   Ref<ClusterSlave> a = Slave("host-a");
   ds_->AddRemoteMountHost(a.GetPtr(), false);
   ds_->AccessibilityChanged("host-a", true);
   EXPECT_EQ(listener->count.load(), 2);
   EXPECT_TRUE(Logged(kLogVerbose, "Datastore " + dir_.path() + " accessibility on host host-a change: 0 => 1"));
   // There is no mount record for this host, so there is nothing to change and nothing to
   // announce.
   ds_->AccessibilityChanged("host-unknown", true);
   EXPECT_EQ(listener->count.load(), 2);
   Vask::Notifications::RemoveListener<Vask::Notifications::CompatListChange>(listener.GetPtr());
}

TEST_F(HeartbeatTest, HostStatesDecideThePelvoRecheck) {
   struct Step {
      const char *name;
      bool removed;
      int32_t state;  // -1: none
      int8_t pelvo;
      bool recheck;
   };
   // The steps build on each other, as the datastore remembers host-a's last state. By their names
   // 0 is live, 1 unreachable, 2 dead and 3 partitioned. Going from live to unreachable asks for
   // no recheck, but the same state 1 does after the removal, because it is then a first state.
   const std::vector<Step> steps = {
      {"first state", false, 0, -1, true},         {"same state", false, 0, -1, false},
      {"live to partitioned", false, 3, -1, true}, {"partitioned to unreachable", false, 1, -1, true},
      {"unreachable to live", false, 0, -1, true}, {"live to unreachable", false, 1, -1, false},
      {"unreachable to dead", false, 2, -1, true}, {"no state, Pelvo change", false, -1, 1, true},
      {"no state, nothing", false, -1, -1, false}, {"removed", true, -1, -1, true},
      {"back after removal", false, 1, -1, true},
   };
   for (const Step &step : steps) {
      // Clears the mark of the step before but not the remembered state, so each result belongs to
      // its own step.
      ds_->ClearPelvoRecheckForTest();
      Ref<Vask::Notifications::HostStateChange> change(new Vask::Notifications::HostStateChange("host-a"));
      change->removed = step.removed;
      // A change can come without a state. The value is then -1 and isSet is false, and the Pelvo
      // accessibility alone decides.
      change->state.isSet = step.state >= 0;
      change->state.value = step.state;
      change->pelvoVmAccessibility = step.pelvo;
      Vask::Notifications::Notification<Vask::Notifications::HostStateChange> notification(change);
      ds_->Handle(&notification);
      EXPECT_EQ(ds_->IsPelvoRecheckSet(), step.recheck) << step.name;
   }
}

}  // namespace
