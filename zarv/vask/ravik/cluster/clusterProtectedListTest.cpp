// The protected-list file on a real directory through the real lock: its bytes, the reader's
// verdicts and its repair of damaged slots (also against random and mutated files), the header
// that keeps up with appended slots, the slave's reply; and the reconciliation of the management
// server's lists with the held list.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <endian.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "platform/hostfs/hostfs.h"
#include "tamsk/lib/brask/main/exception.h"
#include "testing/mocks/cluster/fakeClusterManager.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/clusterBytes.h"
#include "zarv/vask/ravik/cluster/clusterDatastore.h"
#include "zarv/vask/ravik/cluster/clusterMainLoopTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterSettings.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"
#include "vask/vaskTypes.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/msg/msgLib.h"

namespace {

using namespace Vask::Cluster;
using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;

// The unit of the whole file layout: the header fills block 0 and slot n fills block n + 1. A list
// of 2 slots is therefore 3 * 1024 = 3072 bytes, and every offset below is built as (slot + 1) *
// kBlock plus a position inside the block.
constexpr uint32_t kBlock = 1024;
const std::string kVmA = "/d/a.cfg";
const std::string kVmB = "/d/b.cfg";
const std::string kVmC = "/d/c.cfg";

// These helpers turn an offset into a bare pointer, so nothing checks it against the string's
// length. The caller must make sure that four bytes (eight for U64) lie at that offset; the tests
// meet this by checking the size first or by working on whole blocks.
uint32_t U32(const std::string &bytes, size_t at) { return GetU32(bytes.data() + at); }
uint64_t U64(const std::string &bytes, size_t at) { return GetU64(bytes.data() + at); }
void SetU32(std::string &bytes, size_t at, uint32_t value) { PutU32(&bytes[at], value); }

// A file that cannot be opened reads as an empty string rather than failing, so a comparison with
// expected bytes also reports a file that is not there.
std::string ReadFile(const std::string &path) {
   std::ifstream in(path, std::ios::binary);
   std::stringstream all;
   all << in.rdbuf();
   return all.str();
}
// Truncation matters because the tests put shorter lists over longer ones in the same directory.
// The stream is a temporary, so it is flushed and closed at the end of the statement and the next
// open sees all the bytes.
void WriteFile(const std::string &path, const std::string &bytes) {
   std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Values and their "set" marks are separate, so a test can state a number that counts as unset.
// The vmFdId has no mark of its own here: an empty one means not set. The cpu fields and the path
// stay as constructed, and tests that need them fill them in afterwards.
Ref<VmProtectionState> State(uint64_t mem = 0, bool memSet = false, uint64_t overhead = 0, bool overheadSet = false,
                             const std::string &fdId = "") {
   Ref<VmProtectionState> state(new VmProtectionState());
   state->mem = mem;
   state->memSet = memSet ? 1 : 0;
   state->overhead = overhead;
   state->overheadSet = overheadSet ? 1 : 0;
   state->vmFdId = fdId;
   state->vmFdIdSet = fdId.empty() ? 0 : 1;
   return state;
}

// A list file: the header, then a free slot for every empty path.
std::string ListBytes(int64_t version, const std::vector<std::string> &vms) {
   // One block per slot plus the header, all zero first, so that bytes the builders leave alone
   // are known. Lists from this helper can then be compared byte for byte with what the datastore
   // wrote.
   std::string bytes((vms.size() + 1) * kBlock, '\0');
   ClusterDatastore::BuildProtectedListHeader(&bytes[0], version, static_cast<uint32_t>(vms.size()));
   for (size_t i = 0; i < vms.size(); ++i) {
      Ref<VmProtectionState> state = State(1024, true);
      // A null path makes the builder write a free slot, whatever state comes with it. Each used
      // slot gets a memory value of 1024 that is set and nothing else, which is where the 1024 in
      // later expectations comes from.
      ClusterDatastore::BuildSlotRecord(&bytes[(i + 1) * kBlock], vms[i].empty() ? nullptr : &vms[i], state.GetPtr());
   }
   return bytes;
}

// One datastore object over a temporary directory, driven by a fake manager and a clock that the
// test moves. Tests put a list file in place, acquire, feed management-server lists and then look
// at three things: the pending changes, the log and the bytes on disk. Work is queued on the
// manager, so results are looked at after WaitIdle or with the update pass held at a write.
class ProtectedListTest : public ZarvTesting::AppTest {
protected:
   // The datastore is made in the body, after all members with initializers, so the test clock and
   // the setting in anyList_ are already in force when it is constructed.
   ProtectedListTest() { ds_ = Brask::MakeRef<ClusterDatastore>(*manager_, dir_.path(), ClusterDatastore::kNfs, ""); }
   // Injected errors go first, because one armed without an end would otherwise still be there for
   // the release. The last wait lets queued work finish while the datastore, the manager and the
   // directory it may use still exist.
   ~ProtectedListTest() override {
      HostFs_ClearErrors();
      if (ds_->IsLocked()) {
         Release();
      }
      EXPECT_TRUE(manager_->WaitIdle());
   }

   std::string AgentDirectory() { return dir_.path() + "/.Tolvar-HA/RAVIK-fd-1"; }
   std::string ListPath() { return AgentDirectory() + "/protectedlist"; }
   // The results of both mkdir calls are ignored because tests call this repeatedly and the
   // directories exist from the second call on. The file is replaced as a whole, so a test that
   // wants a new state on disk releases the datastore first.
   void PutList(const std::string &bytes) {
      ::mkdir((dir_.path() + "/.Tolvar-HA").c_str(), 0700);
      ::mkdir(AgentDirectory().c_str(), 0700);
      WriteFile(ListPath(), bytes);
   }
   // Reads the file as an acquire does, with its own open.
   int32_t Read(Ref<ProtectedListInfo> &list) {
      // The reader is called directly, without lock or acquire, so a test sees the bare verdict: 0
      // for a list that was read, 1 for a bad checksum or size, 2 for another format and 3 for a
      // short read or a failed repair. An acquire would go on to salvage the file and hide it.
      Ref<ClusterFileIO::File> file;
      EXPECT_EQ(0, ClusterFileIO::OpenFile(ListPath(), ClusterDatastore::kLockOpenFlags, 0, file));
      list = Ref<ProtectedListInfo>(new ProtectedListInfo(ListPath(), file));
      // Both outputs start at -1, which is not a verdict, so a reader that returns without setting
      // one is noticed.
      int32_t verdict = -1;
      int error = -1;
      ds_->ReadProtectedList(*list, verdict, error);
      file->Close();
      return verdict;
   }
   // An attempt is due again once the retry time has passed.
   void Acquire() {
      // The step of 31,000,000 clock units lies past the 30,000,000 after which the proxy test
      // near the end sees a new attempt. A failed ASSERT in here leaves just this helper and not
      // the test, which is why callers check IsLocked themselves before they go on.
      clock_.Advance(31 * 1000000LL);
      ds_->SetMountedLocally(true, true);
      std::set<std::string> a, b, c, d;
      ds_->CheckMasterDatastore(a, b, c, d);
      ASSERT_TRUE(manager_->WaitIdle());
   }
   // Acquires, and holds the acquire's update pass at its first write so that the changes it
   // applies can be seen still pending; Resume lets it go on.
   void AcquireHeld() {
      // The hold must be in place before the check below starts the acquire, or the pass could get
      // its write through first. The acquire must also lead to at least one write, since a pass
      // that has nothing to write is never held and the wait below fails.
      HostFs_HoldWrites(ListPath().c_str(), 1);
      clock_.Advance(31 * 1000000LL);
      ds_->SetMountedLocally(true, true);
      std::set<std::string> a, b, c, d;
      ds_->CheckMasterDatastore(a, b, c, d);
      // WaitIdle cannot be used here: the held pass is itself unfinished work, so the manager
      // would not become idle. The test polls for the held write instead, and has to call Resume
      // before anything waits for idle again, the destructor included.
      ASSERT_TRUE(ZarvTesting::Eventually([this] { return HostFs_HeldWrites(ListPath().c_str()) > 0; }));
   }
   void Resume() {
      HostFs_HoldWrites(ListPath().c_str(), 0);
      ASSERT_TRUE(manager_->WaitIdle());
   }
   void Release() {
      {
         // The release is called with the datastore's lock held, and the inner scope drops that
         // lock before the wait. Waiting with it held could block for good on a work item that
         // needs the same lock.
         ZarvMutexHold hold(ds_->GetLock());
         ds_->ReleaseDatastoreLocked(false);
      }
      ASSERT_TRUE(manager_->WaitIdle());
   }
   // In the map, true asks for a VM to be protected and false for it to be unprotected. With full
   // set, the VMs that are left out count too: they are to be unprotected. Without it they are
   // left as they are.
   Ref<DovcProtectList> List(int64_t version, bool full, const std::map<std::string, bool> &vms) {
      return ClusterTesting::MakeDovcProtectList(version, full, vms);
   }
   void Recapture() {
      // The old capture is destroyed before the new one is built. A single reset(new ...) would
      // construct the new one first, and for a moment both would be capturing. Lines logged before
      // this call are gone, so later checks see just the lines of the current case.
      capture_.reset();
      capture_.reset(new Brask::Service::LogCapture({"Cluster"}));
   }
   // Drops the kept management-server list, so that the next acquire starts from the disk alone.
   void Forget() {
      Ref<DovcProtectList> dropped;
      ds_->TakePendingDovcProtectList(dropped);
   }
   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(*capture_, level, "Cluster"); }
   // The whole line must match, at this level and in the "Cluster" capture. A prefix or a part of
   // a line is not enough; tests that know just the beginning of a line search Lines themselves.
   bool Logged(int level, const std::string &text) {
      std::vector<std::string> lines = Lines(level);
      return std::find(lines.begin(), lines.end(), text) != lines.end();
   }
   bool LoggedAnywhere(const std::string &text) {
      // For tables whose rows log at different levels: the text is what is tested there, not its
      // level.
      for (int level : {kLogError, kLogInfo, kLogVerbose, Brask::Service::kLogWarning, Brask::Service::kLogTrivia}) {
         if (Logged(level, text)) {
            return true;
         }
      }
      return false;
   }
   // "flags@version" of every pending change.
   std::map<std::string, std::string> Pending() {
      // Flattening each change to text lets a test compare the complete set of pending changes in
      // one expectation, so an unexpected extra change fails it as surely as a missing one.
      std::map<std::string, std::string> out;
      for (const auto &[path, change] : ds_->GetPendingProtectionChanges()) {
         out[path] = std::to_string(change->flags) + "@" + std::to_string(change->version);
      }
      return out;
   }

   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   // Bound to clock_ and therefore declared after it, since members are initialized in the order
   // of their declaration. It is also destroyed before the members above it.
   Brask::System::ScopedClock useClock_{clock_};
   TempDir dir_;
   Ref<ClusterMocks::FakeClusterManager> manager_{Brask::MakeRef<ClusterMocks::FakeClusterManager>()};
   Ref<ClusterDatastore> ds_;
   std::unique_ptr<Brask::Service::LogCapture> capture_{new Brask::Service::LogCapture({"Cluster"})};
   // With this set to false an acquire also takes a datastore that has no list file yet. The
   // golden record test depends on it: it acquires an empty directory and then writes its records
   // into the list made there.
   ZarvTesting::ScopedSetting anyList_{"ravik.acquireOnlyIfProtectedList", "false"};
};

constexpr uint32_t kProtect = VmProtectionChange::kProtect;
constexpr uint32_t kUnprotect = VmProtectionChange::kUnprotect;
// The three flags that a protect gets when it comes from reconciling a management-server list. A
// protect from a plain value update carries kProtect alone, and an unprotect carries kUnprotect
// alone, so the flags in Pending show where a change came from.
constexpr uint32_t kReconciled = kProtect | VmProtectionChange::kVerify | VmProtectionChange::kFromReconcile;
// Builds the same text as Pending does, so that expected and actual values can be compared
// directly. The two forms must change together.
std::string At(uint32_t flags, int64_t version) { return std::to_string(flags) + "@" + std::to_string(version); }

// --- Bytes ------------------------------------------------------------------------------------------

TEST_F(ProtectedListTest, ANewFileIsOneGoldenHeaderBlockPutInPlaceByRename) {
   ::mkdir((dir_.path() + "/.Tolvar-HA").c_str(), 0700);
   ::mkdir(AgentDirectory().c_str(), 0700);
   ASSERT_EQ(0, ds_->CreateProtectedListFile(ListPath()));
   const std::string bytes = ReadFile(ListPath());
   ASSERT_EQ(bytes.size(), kBlock);
   // Little-endian fields: the magic 0xBAFD1949 at 0, the format 20 (0x14) at 4, the 64-bit list
   // version at 8, the checksum at 16 and the slot count at 20. The checksum adds up: 0xBAFD1949 +
   // 0x14 = 0xBAFD195D, with version and count both 0.
   const unsigned char golden[24] = {0x49, 0x19, 0xFD, 0xBA, 0x14, 0,    0,    0,    0, 0, 0, 0,
                                     0,    0,    0,    0,    0x5D, 0x19, 0xFD, 0xBA, 0, 0, 0, 0};
   EXPECT_EQ(bytes.substr(0, 24), std::string(reinterpret_cast<const char *>(golden), 24));
   EXPECT_EQ(bytes.substr(24), std::string(kBlock - 24, '\0'));
   struct stat record;
   EXPECT_NE(0, ::stat((ListPath() + "_").c_str(), &record)) << "the temporary name is gone";
   EXPECT_TRUE(Logged(kLogVerbose, "Creating protected list file " + ListPath()));

   // A failed rename leaves neither name behind a half-made list.
   const std::string other = AgentDirectory() + "/other";
   // The error is tied to the temporary name, the source of the rename, and fires once. By then
   // the new file has been written under that name, so the checks below show that the failure path
   // also removes it.
   HostFs_InjectError((other + "_").c_str(), HOSTFS_CALL_RENAME, EIO, 1);
   EXPECT_EQ(EIO, ds_->CreateProtectedListFile(other));
   EXPECT_NE(0, ::stat((other + "_").c_str(), &record));
   EXPECT_NE(0, ::stat(other.c_str(), &record));
   EXPECT_TRUE(
      Logged(kLogError, "Rename of file " + other + "_ to " + other + " failed: " + Brask::SystemErrorText(EIO)));
}

// Pins the layout of a slot on disk and then reads the same bytes back. The layout is shared with
// every host that opens the file, so a changed expectation here means that existing lists no
// longer read.
TEST_F(ProtectedListTest, ARecordIsAGoldenBlockAtItsSlotAndAFreeSlotReadsEmptyWithoutARewrite) {
   Acquire();
   ASSERT_TRUE(ds_->IsLocked());
   Ref<VmProtectionState> state = State(2048, true, 300, true, "fdA");
   // Slot 1 is written while slot 0 has not been, which puts the record in the third block of the
   // file. Clearing slot 0 next fills the block in between. The cpu was never set and shows as -1
   // in the log line below, not as 0.
   ASSERT_EQ(0, ds_->WriteProtectedRecord(kVmA, *state, 1));
   {
      Ref<ProtectedListInfo> list = ds_->GetProtectedListInfo();
      ASSERT_EQ(0, ds_->ClearProtectedRecord(*list->file, 0));
   }
   EXPECT_TRUE(Logged(kLogVerbose, "VM /d/a.cfg protected; index 1 mem=2048 cpu=-1 overhead=300 vmFdId=fdA"));
   const std::string bytes = ReadFile(ListPath());
   ASSERT_EQ(bytes.size(), 3 * kBlock);

   // Offsets in a record: magic 0, length 4, used mark 8, checksum 12, then from 16 the 696-byte
   // body. In the body lie the memory mark 16 and value 24, overhead mark 48 and value 56, path
   // length 64 and path 68, id length 580 and id 584. The path has 580 - 68 = 512 bytes.
   std::string golden(kBlock, '\0');
   SetU32(golden, 0, 0xBAFD1949);
   SetU32(golden, 4, 712);
   golden[8] = 1;
   // The checksum is the wrapping 32-bit sum of the record's little-endian words, itself counted
   // as 0. Magic, 712, the three marks, 2048, 300 and the lengths 8 and 3 give 0xBAFD254B; adding
   // "/d/a" (0x612F642F), ".cfg" (0x6766632E) and "fdA" (0x00416466) gives 0x83D4510E after the
   // overflow is dropped.
   SetU32(golden, 12, 0x83D4510E);
   golden[16] = 1;
   SetU32(golden, 24, 2048);
   golden[48] = 1;
   SetU32(golden, 56, 300);
   SetU32(golden, 64, 8);
   golden.replace(68, 8, kVmA);
   SetU32(golden, 580, 3);
   golden.replace(584, 3, "fdA");
   EXPECT_EQ(bytes.substr(2 * kBlock, kBlock), golden);

   std::string freeSlot(kBlock, '\0');
   SetU32(freeSlot, 0, 0xBAFD1949);
   SetU32(freeSlot, 4, 712);
   // In a free slot just the magic and the length are not zero, so the sum is 0xBAFD1949 + 712
   // (0x2C8) = 0xBAFD1C11. A free slot is thus a valid record and not a block of zeros, which
   // would fail the magic check.
   SetU32(freeSlot, 12, 0xBAFD1C11);
   EXPECT_EQ(bytes.substr(kBlock, kBlock), freeSlot);
   Release();

   // Slot 0 free, slot 1 the VM. A rewrite of the free slot would meet the refused write.
   std::string file = bytes;
   // The two slots were written by direct calls, without the header update that a pass makes at
   // its end. A header that counts both, at version 4, is put in so that the reader looks at them.
   ClusterDatastore::BuildProtectedListHeader(&file[0], 4, 2);
   PutList(file);
   // Seeks are refused as well as writes, so a repair would fail and turn the verdict into 3. The
   // verdict 0 below shows that reading a sound list needs neither of them.
   HostFs_InjectError(ListPath().c_str(), HOSTFS_CALL_WRITE | HOSTFS_CALL_SEEK, EIO, -1);
   Ref<ProtectedListInfo> list;
   ASSERT_EQ(0, Read(list));
   // A free slot is the normal state of a list that lost a VM: nothing for an operator.
   EXPECT_TRUE(Logged(kLogVerbose, "recordValid false for index 0"));
   EXPECT_FALSE(Logged(kLogError, "recordValid false for index 0"));
   ASSERT_EQ(list->entries.size(), 2u);
   EXPECT_FALSE(list->entries[0]);
   ASSERT_TRUE(list->entries[1]);
   // A slot record has no field for a version. The entry takes the header's, here the 4 that was
   // chosen after the record had been written.
   EXPECT_EQ(list->entries[1]->version, 4);
   EXPECT_EQ(list->entries[1]->overhead, 300u);
   EXPECT_EQ(list->entries[1]->vmFdId, "fdA");
   EXPECT_FALSE(list->entries[1]->cpuSet);
   EXPECT_EQ(list->pathToIndex.at(kVmA), 1);
   EXPECT_EQ(ReadFile(ListPath()), file);
}

// --- The reader's verdicts ----------------------------------------------------------------------

TEST_F(ProtectedListTest, DamagedHeadersAndLengthsGetTheirVerdicts) {
   // Each case damages one thing and states the verdict and the one log line for it. An empty line
   // means that nothing is expected in the log.
   struct Case {
      const char *name;
      std::function<std::string()> bytes;
      int32_t verdict;
      std::string line;
   };
   const std::string path = ListPath();
   const std::vector<Case> cases = {
      {"bad checksum and magic",
       [] {
          std::string b = ListBytes(0, {});
          SetU32(b, 0, 0x12345678);
          return b;
       },
       1, "Check sum mismatch for protected list file header for file " + path},
      {"format 19",
       [] {
          std::string b = ListBytes(0, {});
          SetU32(b, 4, 19);
          // The checksum is lowered by the same 1 as the format (20 to 19), so it still fits.
          // Without this the reader would stop at the checksum with verdict 1 and never get to the
          // format.
          SetU32(b, 16, U32(b, 16) - 1);
          return b;
       },
       2, "Bad version number (19 != 20) in protected list file " + path},
      {"three blocks, count 1",
       [] {
          std::string b = ListBytes(3, {kVmA});
          // A whole extra block is accepted and not looked at, even though it holds no record: the
          // header's count decides how many slots there are. The next case differs in that its 100
          // extra bytes do not fill a block, so 2148 bytes stand against the expected (1 + 1) *
          // 1024 = 2048.
          return b + std::string(kBlock, '\x5A');
       },
       0, ""},
      {"two blocks and 100 bytes", [] { return ListBytes(3, {kVmA}) + std::string(100, '\0'); }, 1,
       "protected list file has wrong size: actual=2148, expected=2048)"},
      {"short header", [] { return ListBytes(0, {}).substr(0, 600); }, 3,
       "Short read of header from protected list file " + path},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Recapture();
      PutList(c.bytes());
      Ref<ProtectedListInfo> list;
      EXPECT_EQ(c.verdict, Read(list));
      if (!c.line.empty()) {
         EXPECT_TRUE(Logged(kLogError, c.line));
      }
      // The first case has both a wrong magic and a checksum that no longer fits. The checksum is
      // tested first and ends the reading, so the magic gets no line of its own.
      EXPECT_FALSE(Logged(kLogError, "Bad magic number in protected list file " + path)) << "one line per header";
      if (c.verdict == 0) {
         EXPECT_EQ(list->pathToIndex.size(), 1u);
         EXPECT_EQ(list->version, 3);
      }
   }
}

// A slot that cannot be believed is rewritten as a free one during the read, so it is reported
// once and can be used again. A duplicate is a sound record, so its block is left alone and is
// dropped from the in-memory list alone.
TEST_F(ProtectedListTest, DamagedSlotsAreClearedOnDiskAndDuplicatesOnlyInMemory) {
   struct Case {
      const char *name;
      std::function<void(std::string &)> damage;
      std::vector<std::string> lines;
      bool cleared;
      bool loaded;
   };
   const std::vector<Case> cases = {
      {"byte 700 flipped",
       [](std::string &b) { b[kBlock + 700] ^= 0x01; },
       {"Corrupted protected list entry 0 - checksum mismatch", "badEntry true for index 0"},
       true,
       false},
      {"byte 800 flipped", [](std::string &b) { b[kBlock + 800] ^= 0x01; }, {}, false, true},
      {"path length 513",
       [](std::string &b) {
          // The length field of slot 0: 16 bytes of record head plus 48 into the body. The
          // checksum is moved from the old length 8 to 513, so the record passes it and is refused
          // for the length itself, one more than the 512 bytes a path has room for.
          SetU32(b, kBlock + 16 + 48, 513);
          SetU32(b, kBlock + 12, U32(b, kBlock + 12) - 8 + 513);
       },
       {"Invalid path length in protected list record", "badEntry true for index 0"},
       true,
       false},
      {"bad magic, free",
       [](std::string &b) {
          // The checksum is wrong here too, but the magic is tested before it and gives the line.
          // The slot is marked free and is repaired all the same: a free mark in a damaged record
          // does not count as a sound free slot, and its line is logged as an error.
          SetU32(b, kBlock, 7);
          b[kBlock + 8] = 0;
       },
       {"Bad magic number in protected list entry 0", "recordValid false for index 0", "badEntry true for index 0"},
       true,
       false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Recapture();
      std::string bytes = ListBytes(2, {kVmA});
      c.damage(bytes);
      PutList(bytes);
      Ref<ProtectedListInfo> list;
      ASSERT_EQ(0, Read(list));
      for (const std::string &line : c.lines) {
         EXPECT_TRUE(Logged(kLogError, line)) << line;
      }
      EXPECT_EQ(c.loaded, list->pathToIndex.count(kVmA) == 1);
      EXPECT_EQ(c.loaded, static_cast<bool>(list->entries[0]));
      const std::string after = ReadFile(ListPath());
      if (c.cleared) {
         // The comparison begins after the header, which the repair leaves at version 2 while the
         // list built for comparison has version 0.
         EXPECT_EQ(after.substr(kBlock), ListBytes(0, {""}).substr(kBlock)) << "a free slot now";
      } else {
         EXPECT_EQ(after, bytes);
      }
   }

   Recapture();
   const std::string twice = ListBytes(2, {kVmA, kVmA});
   PutList(twice);
   Ref<ProtectedListInfo> list;
   ASSERT_EQ(0, Read(list));
   EXPECT_TRUE(Logged(kLogError, "Duplicate VM /d/a.cfg in protected list file"));
   // The first slot that names a VM keeps it. The second becomes an empty entry, so path and index
   // stay one to one and a later change to the VM goes to slot 0.
   EXPECT_EQ(list->pathToIndex.at(kVmA), 0);
   EXPECT_FALSE(list->entries[1]) << "the duplicate's slot is free in memory";
   EXPECT_EQ(ReadFile(ListPath()), twice) << "and stays on disk";

   // A slot that cannot be repaired makes the file unreadable.
   std::string bad = ListBytes(2, {kVmA});
   bad[kBlock + 700] ^= 0x01;
   PutList(bad);
   HostFs_InjectError(ListPath().c_str(), HOSTFS_CALL_WRITE, EIO, -1);
   EXPECT_EQ(3, Read(list));
}

// The promise under test: whatever the bytes, the reader ends with one of its four verdicts, and a
// VM it does load comes from a slot with a fitting checksum. The generator has a fixed seed and
// mt19937 is fully specified, so a failing round number can be run again as it was.
TEST_F(ProtectedListTest, RandomAndMutatedFilesNeverYieldAVmFromABadSlot) {
   std::mt19937 random(20261227);
   const std::vector<std::string> vms = {kVmA, "", kVmB, kVmC};
   const std::string valid = ListBytes(6, vms);
   auto byteOf = [&] { return static_cast<char>(random() & 0xFF); };
   for (int round = 0; round < 300; ++round) {
      std::string bytes;
      if (round % 3 == 0) {
         // A third of the rounds are pure noise of up to 5119 bytes, one less than the valid
         // file's five blocks. They are mostly stopped at the header; the mutated files in the
         // other branch are what gets past it and into the slots.
         bytes.resize(random() % (5 * kBlock));
         for (char &b : bytes) {
            b = byteOf();
         }
      } else {
         bytes = valid;
         const int flips = 1 + static_cast<int>(random() % 4);
         for (int i = 0; i < flips; ++i) {
            // Mostly inside the slots' checksummed bytes, sometimes in the header.
            size_t at = (random() % 8 == 0) ? random() % 24 : kBlock + random() % (4 * kBlock);
            bytes[at] = byteOf();
         }
         // Some of the mutated files are also cut at a random length, which need not be a block
         // boundary. This brings in the short header and the wrong size together with the damaged
         // bytes.
         if (round % 7 == 0) {
            bytes.resize(random() % bytes.size());
         }
      }
      SCOPED_TRACE(round);
      PutList(bytes);
      Ref<ProtectedListInfo> list;
      const int32_t verdict = Read(list);
      ASSERT_GE(verdict, 0);
      ASSERT_LE(verdict, 3);
      if (verdict != 0) {
         continue;
      }
      const std::string after = ReadFile(ListPath());
      for (size_t slot = 0; slot < list->entries.size(); ++slot) {
         const std::string before = bytes.substr((slot + 1) * kBlock, kBlock);
         const std::string now = after.substr((slot + 1) * kBlock, kBlock);
         std::string rebuilt(kBlock, '\0');
         if (list->entries[slot]) {
            // A loaded VM comes from a slot whose checksummed bytes are exactly a valid record.
            ClusterDatastore::BuildSlotRecord(&rebuilt[0], &list->entries[slot]->cfgPath, list->entries[slot].GetPtr());
            // The body in the expected string is replaced by the one from the file, so this
            // compares the 16 bytes of head: magic, length, used mark and checksum. The body is
            // covered through the checksum, which was computed again from the loaded entry and
            // must equal the one in the file.
            EXPECT_EQ(before.substr(0, 712), rebuilt.substr(0, 712).replace(16, 696, before.substr(16, 696)))
               << "slot " << slot;
            EXPECT_EQ(U32(before, 12), U32(rebuilt, 12));
            EXPECT_EQ(now, before);
         } else if (now != before) {
            // An entry that was not loaded has two allowed outcomes. Its block is unchanged,
            // because it was free or a duplicate, or it has become exactly the free-slot record.
            // Any other difference would mean that the reader wrote something of its own into the
            // file.
            ClusterDatastore::BuildSlotRecord(&rebuilt[0], nullptr, nullptr);
            EXPECT_EQ(now, rebuilt) << "only a repair to a free slot changes the disk";
         }
      }
   }
}

// --- Through acquires ---------------------------------------------------------------------------

// The names in the agent directory that start with the list's own name and a dot.
std::vector<std::string> KeptAside(const std::string &directory) {
   std::vector<std::string> names;
   for (const auto &entry : std::filesystem::directory_iterator(directory)) {
      const std::string name = entry.path().filename().string();
      // The test rfind(text, 0) == 0 means "begins with". The dot in the prefix keeps out the list
      // itself and the temporary name, which ends in an underscore, and leaves just the copies put
      // aside.
      if (name.rfind("protectedlist.", 0) == 0) {
         names.push_back(entry.path().string());
      }
   }
   return names;
}

// An acquire does not give up on a header it cannot use. It looks at each slot by itself, carries
// the sound ones into a new file at the same index, and keeps the old file under another name. The
// four cases show that the reason for the bad header makes no difference to the result.
TEST_F(ProtectedListTest, ADamagedHeaderIsKeptAsideAndEveryGoodSlotCarriedIntoTheNewList) {
   struct Case {
      const char *name;
      std::function<void(std::string &)> damage;
   };
   // Apart from the checksum case and the magic case, each row corrects the checksum along with
   // the field, so that the acquire meets that fault and not a bad sum. For the count, 5 becomes 9
   // and the checksum rises by the same 4.
   const std::vector<Case> cases = {
      {"magic", [](std::string &b) { SetU32(b, 0, 0); }},
      {"checksum", [](std::string &b) { SetU32(b, 16, U32(b, 16) + 1); }},
      {"another format", [](std::string &b) { SetU32(b, 4, 19), SetU32(b, 16, U32(b, 16) - 1); }},
      {"count past the length", [](std::string &b) { SetU32(b, 20, 9), SetU32(b, 16, U32(b, 16) + 4); }},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // A and B hold, the free slot stays free, C's slot is torn and D's lies past a torn tail.
      std::string bytes = ListBytes(6, {kVmA, "", kVmB, kVmC, "/d/d.cfg"});
      // The blocks are one past the slot: block 4 is slot 3 (C) and block 5 is slot 4 (D). Both
      // bytes, 700 and 100, lie within the first 712, so either flip breaks the slot's checksum.
      bytes[4 * kBlock + 700] ^= 1;
      bytes[5 * kBlock + 100] ^= 1;
      c.damage(bytes);
      PutList(bytes);
      Recapture();
      Acquire();
      ASSERT_TRUE(ds_->IsLocked());
      // B keeps index 2 although slot 1 is free: salvaged VMs are not moved together. The index is
      // how later changes find the record on disk, so it has to agree with the new file.
      EXPECT_EQ(ds_->GetProtectedListInfo()->pathToIndex, (std::map<std::string, int32_t>{{kVmA, 0}, {kVmB, 2}}));
      std::vector<std::string> aside = KeptAside(AgentDirectory());
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(ReadFile(aside[0]), bytes) << "the damaged file is kept as it was";
      EXPECT_TRUE(Logged(kLogError, "Protected list file " + ListPath() + " kept as " + aside[0] +
                                       ": 2 protected VMs carried into a new list, 2 slots lost"));
      // The new list starts again at version 0, since the old header's version cannot be relied
      // on. It ends after B: the two lost slots were last and are not kept as free ones, so the
      // file has 4 blocks instead of 6.
      EXPECT_EQ(ReadFile(ListPath()), ListBytes(0, {kVmA, "", kVmB}));
      Release();
      // The next case runs in the same directory and expects exactly one file put aside.
      std::filesystem::remove(aside[0]);
   }
}

// A list file on a shared datastore may be of any length, a sparse one too: the reader and the
// salvage look at no more slots than a list may have (ravik.maxProtectedListSlots, 16384), so a
// huge file costs neither its size in memory nor a read of every block.
TEST_F(ProtectedListTest, NoMoreSlotsThanAListMayHaveAreReadOrSalvaged) {
   const std::string warning = " more than the 16384 a list may have: only the first 16384 are looked at";
   {
      SCOPED_TRACE("a damaged header over a sparse file of 20002 blocks");
      std::string bytes = ListBytes(6, {kVmA});
      SetU32(bytes, 0, 0);
      PutList(bytes);
      // The header block is cut off, which leaves a single sound record for B to be placed far out
      // in the file.
      std::string far = ListBytes(6, {kVmB}).substr(kBlock);
      {
         // Opened for both reading and writing, so the existing blocks are kept; an output stream
         // alone would truncate them. Writing at block 20001 gives 20002 blocks, which is 20001
         // slots, and the gap before it reads as zeros.
         std::fstream file(ListPath(), std::ios::binary | std::ios::in | std::ios::out);
         file.seekp(static_cast<std::streamoff>(20001) * kBlock);
         file.write(far.data(), static_cast<std::streamsize>(far.size()));
      }
      Recapture();
      Acquire();
      ASSERT_TRUE(ds_->IsLocked());
      // B's record is sound but lies in slot 20000, past the 16384 that are looked at, so it is
      // not carried over. It survives in the file that was put aside.
      EXPECT_EQ(ds_->GetProtectedListInfo()->pathToIndex, (std::map<std::string, int32_t>{{kVmA, 0}}));
      EXPECT_TRUE(
         Logged(Brask::Service::kLogWarning, "Protected list file " + ListPath() + " has 20001 slots," + warning));
      EXPECT_EQ(ReadFile(ListPath()), ListBytes(0, {kVmA}));
      std::vector<std::string> aside = KeptAside(AgentDirectory());
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(std::filesystem::file_size(aside[0]), 20002u * kBlock) << "the file itself is kept as it was";
      Release();
      std::filesystem::remove(aside[0]);
   }
   {
      SCOPED_TRACE("a sound header that counts past the setting");
      // The limit of 4 has to reach just one object. It is installed, a datastore is made under
      // it, and the saved settings are put back at once. The results below still show the 4, so
      // the datastore keeps the settings it was made with.
      const ClusterSettings saved = GetClusterSettings();
      {
         ZarvTesting::ScopedSetting cap("ravik.maxProtectedListSlots", "4");
         SetClusterSettings(ClusterSettings::Read(nullptr));
      }
      ds_ = Brask::MakeRef<ClusterDatastore>(*manager_, dir_.path(), ClusterDatastore::kNfs, "");
      SetClusterSettings(saved);
      PutList(ListBytes(3, {kVmA, "", kVmB, "", kVmC}));
      Recapture();
      Ref<ProtectedListInfo> list;
      // The header is sound and the length fits, yet the count of 5 is refused with verdict 1
      // because it passes the limit. That verdict sends the acquire below into the salvage, as a
      // damaged header would.
      EXPECT_EQ(Read(list), 1);
      EXPECT_TRUE(
         Logged(kLogError, "Protected list file " + ListPath() + " counts 5 slots, more than the 4 a list may have"));
      Acquire();
      ASSERT_TRUE(ds_->IsLocked());
      // C sits in slot 4, the fifth, and is left behind. A and B in slots 0 and 2 are within the
      // first four and keep their places.
      EXPECT_EQ(ds_->GetProtectedListInfo()->pathToIndex, (std::map<std::string, int32_t>{{kVmA, 0}, {kVmB, 2}}));
      EXPECT_TRUE(Logged(Brask::Service::kLogWarning,
                         "Protected list file " + ListPath() +
                            " has 5 slots, more than the 4 a list may have: only the first 4 are looked at"));
   }
}

// The count in the header decides what the next reader sees, so an appended slot exists for other
// hosts only after the header has been written. The version in it may rise but not fall, or a host
// could mistake older requests for newer ones.
TEST_F(ProtectedListTest, TheHeaderFollowsAppendedSlotsAndItsVersionNeverGoesDown) {
   PutList(ListBytes(5, {kVmA}));
   Acquire();
   ASSERT_TRUE(ds_->IsLocked());
   Ref<VmProtectionState> state = State();
   state->cfgPath = kVmB;
   state->isProtected = true;
   {
      // The entry vector and the path index describe the same slots and are changed together under
      // the datastore's lock. The new entry lands at position 1, the index given to the map and to
      // the record written below.
      Ref<ProtectedListInfo> list = ds_->GetProtectedListInfo();
      ZarvMutexHold hold(ds_->GetLock());
      list->entries.push_back(state);
      list->pathToIndex[kVmB] = 1;
   }
   ASSERT_EQ(0, ds_->WriteProtectedRecord(kVmB, *state, 1));
   // Under the stored version: the count alone changed.
   ASSERT_EQ(0, ds_->UpdateHeaderVersion(5));
   // Asking for version 5 when the header already has 5 still led to a write, because the list in
   // memory had grown from one slot to two. Had the equal version alone decided, the record in
   // slot 1 would be invisible after a release.
   std::string bytes = ReadFile(ListPath());
   EXPECT_EQ(U32(bytes, 20), 2u);
   EXPECT_EQ(U64(bytes, 8), 5u);
   // A pass of value updates hands a lower version.
   ASSERT_EQ(0, ds_->UpdateHeaderVersion(9));
   // A lower version is accepted without an error and without effect: the header and the list in
   // memory both stay at 9.
   ASSERT_EQ(0, ds_->UpdateHeaderVersion(4));
   bytes = ReadFile(ListPath());
   EXPECT_EQ(U64(bytes, 8), 9u);
   EXPECT_EQ(ds_->GetProtectedListInfo()->version, 9);
   Release();

   Acquire();
   Ref<ProtectedListInfo> list = ds_->GetProtectedListInfo();
   ASSERT_TRUE(list);
   EXPECT_EQ(list->pathToIndex.count(kVmB), 1u) << "the appended VM survives the re-read";
   EXPECT_EQ(list->version, 9);

   // A failed header write gives the datastore up.
   HostFs_InjectError(ListPath().c_str(), HOSTFS_CALL_WRITE, EIO, -1);
   // The write error comes back to the caller and the datastore is marked for release, not
   // released on the spot. The changes on disk are uncertain at this point, so the next holder has
   // to start from a fresh read.
   EXPECT_EQ(EIO, ds_->UpdateHeaderVersion(10));
   EXPECT_TRUE(ds_->IsReleasePending());
   EXPECT_TRUE(Logged(Brask::Service::kLogWarning,
                      "Failed to write header for datastore " + dir_.path() + " - releasing datastore"));
   HostFs_ClearErrors();
}

// Follows a list from the slave's file to the master's memory. Slots travel by position, so free
// ones must be sent too; leaving one out would shift the later VMs to other indexes, and the
// master's next change would hit the wrong record.
TEST_F(ProtectedListTest, ASlaveSendsEverySlotWithFreeOnesAllZero) {
   PutList(ListBytes(8, {kVmA, "", kVmB}));
   Ref<ClusterTesting::RecordingConnection> master(new ClusterTesting::RecordingConnection());
   std::string path;
   ASSERT_EQ(kAcquired, ds_->BeginRemoteAcquire(1, false, false, master.GetPtr(), path));
   ASSERT_TRUE(manager_->WaitIdle());
   std::vector<ClusterTesting::RecordingConnection::Sent> sent = master->SentMessages();
   ASSERT_EQ(sent.size(), 1u);
   EXPECT_EQ(sent[0].type, kAcquireDatastoreReply);
   // The whole message, its 8-byte header in front.
   const std::string reply = std::string(8, '\0') + sent[0].payload;
   // The reply has a fixed part of 544 bytes and 696 for each slot: 544 + 3 * 696 = 2632. The 696
   // are the body of a slot on disk without its 16 bytes of magic, length, mark and checksum.
   ASSERT_EQ(reply.size(), 544u + 3 * 696u);
   EXPECT_EQ(U32(reply, 8), 0u);
   EXPECT_EQ(U64(reply, 16), 8u);
   EXPECT_EQ(U32(reply, 540), 3u);
   // On the wire a free slot is zero throughout, while on disk it is a record with magic and
   // checksum. The receiver recognises it by its path length of 0.
   EXPECT_EQ(reply.substr(544 + 696, 696), std::string(696, '\0'));
   // The offsets follow from the disk layout less the 16-byte head: the path length at 64 - 16 =
   // 48 and the path at 68 - 16 = 52.
   EXPECT_EQ(U32(reply, 544 + 48), kVmA.size());
   EXPECT_EQ(reply.substr(544 + 52, kVmA.size()), kVmA);
   EXPECT_EQ(reply.substr(544 + 2 * 696 + 52, kVmB.size()), kVmB);
   EXPECT_TRUE(Logged(kLogVerbose, "pathToIndex.size() is 2, vector.size() is 3"));

   // The master reads it back into the same slots.
   Ref<ProtectedListInfo> list(new ProtectedListInfo(path, Ref<ClusterFileIO::File>()));
   list->version = 8;
   for (uint32_t slot = 0; slot < 3; ++slot) {
      const char *record = reply.data() + 544 + 696 * slot;
      // Free slots must be skipped here, but their numbers still count. B therefore arrives at
      // index 2, as on the slave's disk.
      if (ProtectedListEntry::CfgPathLength(record) != 0) {
         ASSERT_TRUE(ClusterManagerImpl::AddProtectedListEntry(*list, static_cast<int32_t>(slot), record));
      }
   }
   EXPECT_EQ(list->pathToIndex, (std::map<std::string, int32_t>{{kVmA, 0}, {kVmB, 2}}));
   EXPECT_EQ(list->entries[0]->mem, 1024u);
   Release();

   // A list that does not reach the master fails the acquire: the master hears of it.
   master->failSends = true;
   // The call itself still reports kAcquired, because the list is sent later from the queued work.
   // The failure to send shows afterwards, as a failed acquire with status 1 and a lock that is no
   // longer held.
   ASSERT_EQ(kAcquired, ds_->BeginRemoteAcquire(2, false, false, master.GetPtr(), path));
   ASSERT_TRUE(manager_->WaitIdle());
   std::vector<std::string> lines = Lines(kLogVerbose);
   EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [](const std::string &line) {
                return line.rfind("Failed sending protectedList to master ", 0) == 0;
             }));
   std::vector<ClusterMocks::FakeClusterManager::FailedAcquire> failed = manager_->Copy(manager_->failedAcquires);
   ASSERT_EQ(failed.size(), 1u);
   EXPECT_EQ(failed[0].status, 1u);
   EXPECT_FALSE(ds_->IsLocked());
}

// --- Reconciliation -----------------------------------------------------------------------------

TEST_F(ProtectedListTest, AListPastTheFrameLimitGoesWithoutItsFreeTailOrNotAtAll) {
   // 2,873 slots make a reply of 2,000,152 bytes, past what the master's framing takes.
   constexpr size_t kSlots = 2873;
   struct Case {
      // The rows cover the edges: many free slots at the end of which just one is dropped, a
      // single free slot that is dropped, and no free slot at all.
      size_t used;  // the first slots hold VMs, the rest are free
      size_t sentSlots;  // 0: nothing is sent and the acquire fails
   };
   // Free slots go from the end only as far as the frame needs; 2,872 is the most it carries.
   for (const Case &c : std::vector<Case>{{2, 2872}, {2872, 2872}, {kSlots, 0}}) {
      SCOPED_TRACE(c.used);
      std::vector<std::string> vms(kSlots);
      for (size_t i = 0; i < c.used; ++i) {
         vms[i] = "/d/vm-" + std::to_string(i) + ".cfg";
      }
      PutList(ListBytes(4, vms));
      Ref<ClusterTesting::RecordingConnection> master(new ClusterTesting::RecordingConnection());
      std::string path;
      clock_.Advance(31 * 1000000LL);
      ASSERT_EQ(kAcquired, ds_->BeginRemoteAcquire(1, false, false, master.GetPtr(), path));
      ASSERT_TRUE(manager_->WaitIdle());
      std::vector<ClusterTesting::RecordingConnection::Sent> sent = master->SentMessages();
      // Nothing partial is sent. A cut list would make the master believe that the last VM is not
      // protected, so the acquire fails and the lock is already gone, which is why this branch has
      // no Release.
      if (c.sentSlots == 0) {
         EXPECT_TRUE(sent.empty());
         EXPECT_FALSE(ds_->IsLocked());
         continue;
      }
      ASSERT_EQ(sent.size(), 1u);
      const std::string reply = std::string(8, '\0') + sent[0].payload;
      EXPECT_LE(reply.size(), MsgLib::kMaxMsgLength);
      EXPECT_EQ(reply.size(), 544u + c.sentSlots * 696u);
      EXPECT_EQ(U32(reply, 540), c.sentSlots);
      // Looks at the last slot in use, the one that would be lost first if too much were cut from
      // the end.
      EXPECT_EQ(reply.substr(544 + (c.used - 1) * 696 + 52, vms[c.used - 1].size()), vms[c.used - 1]);
      Release();
   }
}

// The difference between the two kinds of list: in a full one, a VM that is missing is an order to
// unprotect it, in a partial one it says nothing. Mixing them up would take protection away from
// running VMs.
TEST_F(ProtectedListTest, AFullListProtectsWhatItNamesAndUnprotectsTheRestAPartialOneOnlyWhatItNames) {
   PutList(ListBytes(5, {kVmA, kVmB}));
   Acquire();
   ASSERT_TRUE(ds_->IsLocked());
   EXPECT_TRUE(Pending().empty());

   // The datastore is locked, so the list is weighed against the file at once, but no pass runs
   // until the next check. A is already protected and is queued all the same, with the verify
   // flag, so that its stored values get compared with the inventory.
   ds_->NewDovcProtectList(List(7, true, {{kVmA, true}}).GetPtr());
   EXPECT_EQ(Pending(), (std::map<std::string, std::string>{{kVmA, At(kReconciled, 7)}, {kVmB, At(kUnprotect, 7)}}));
   EXPECT_TRUE(Logged(kLogVerbose, "vm /d/b.cfg doesn't appear in latest DovcProtectList - unprotecting"));
   EXPECT_TRUE(
      Logged(kLogVerbose, "The version on disk (5) for VM /d/a.cfg is less than or equal to version from Dovc (7)"));
   // The pending changes go with the release. After the kept list has been dropped as well, the
   // second half starts from the unchanged file at version 5, and C is the only change it shows.
   Release();
   Forget();

   Acquire();
   ds_->NewDovcProtectList(List(8, false, {{kVmC, true}}).GetPtr());
   EXPECT_EQ(Pending(), (std::map<std::string, std::string>{{kVmC, At(kReconciled, 8)}}));
   EXPECT_TRUE(Logged(kLogVerbose, "VM /d/c.cfg is new or being re-protected"));
}

// The versions decide whether a request is out of date: a disk that is newer wins, and with equal
// versions the request is carried out. Equal must pass, because the same list may have been
// written just in part before.
TEST_F(ProtectedListTest, EachRequestIsWeighedAgainstTheVersionOnDisk) {
   struct Case {
      const char *name;
      int64_t disk;
      int64_t version;
      bool protect;
      std::string pending;  // empty: nothing queued
      std::string line;
   };
   const std::vector<Case> cases = {
      {"protect over a newer disk", 9, 7, true, "",
       "The version on disk (9) for VM /d/a.cfg is greater than version from Dovc (7).Out of order protect request!!"},
      {"protect over an equal disk", 7, 7, true, At(kReconciled, 7),
       "Processing protect request for protected vm /d/a.cfg"},
      {"unprotect over an equal disk", 7, 7, false, At(kUnprotect, 7),
       "Both on-datastore and Dovc protection list version identical for /d/a.cfg: 7"},
      {"unprotect over an older disk", 5, 7, false, At(kUnprotect, 7), "Unprotect existing vm /d/a.cfg"},
      {"unprotect over a newer disk", 9, 7, false, "", ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Recapture();
      PutList(ListBytes(c.disk, {kVmA}));
      Acquire();
      ASSERT_TRUE(ds_->IsLocked());
      ds_->NewDovcProtectList(List(c.version, false, {{kVmA, c.protect}}).GetPtr());
      std::map<std::string, std::string> pending = Pending();
      // The map operator is used only after count has found the VM, so a case that expects nothing
      // compares with an empty text and not with a freshly added entry's.
      EXPECT_EQ(c.pending, pending.count(kVmA) ? pending[kVmA] : "");
      if (!c.line.empty()) {
         EXPECT_TRUE(LoggedAnywhere(c.line)) << c.line;
      }
      Release();
      Forget();
   }

   // A VM not on disk: an unprotect replaces a queued protect, and without one is dropped.
   Recapture();
   PutList(ListBytes(5, {kVmA}));
   Acquire();
   // B is now pending but not in the file. The next list orders it unprotected, and the queued
   // protect must be replaced, or the pass would still write B into a slot after the server had
   // withdrawn it. C has neither a slot nor a pending change, so there is nothing to undo.
   ds_->NewDovcProtectList(List(6, false, {{kVmB, true}}).GetPtr());
   ds_->NewDovcProtectList(List(7, false, {{kVmB, false}, {kVmC, false}}).GetPtr());
   EXPECT_EQ(Pending(), (std::map<std::string, std::string>{{kVmB, At(kUnprotect, 7)}}));
   EXPECT_TRUE(Logged(kLogVerbose, "Replacing pending protect for vm /d/b.cfg with unprotect"));
   EXPECT_TRUE(Logged(kLogVerbose, "New unprotected vm /d/c.cfg isn't protected - dropping"));
}

// A list that arrives while the datastore is not locked is kept and weighed at the next acquire. A
// newer file means that another master has gone further in the meantime, and then the kept list is
// not applied at all.
TEST_F(ProtectedListTest, AnAcquireAppliesTheKeptListUnlessTheDiskIsNewer) {
   ds_->NewDovcProtectList(List(5, true, {{kVmA, true}}).GetPtr());
   PutList(ListBytes(6, {kVmA, kVmB}));
   Acquire();
   ASSERT_TRUE(ds_->IsLocked());
   EXPECT_TRUE(Logged(kLogInfo, "On-disk version 6 > Dovc version 5 - using on-disk version"));
   EXPECT_TRUE(Pending().empty());
   // The kept list is deliberately not dropped here. The second half needs it again, this time
   // against a file with the same version 5.
   Release();

   // With 5 against 5 the kept list applies: it is full and does not name B, so B is to go.
   // Holding the pass is the only way to see this state, since the acquire runs its own pass
   // straight away.
   PutList(ListBytes(5, {kVmA, kVmB}));
   AcquireHeld();
   EXPECT_EQ(Pending(), (std::map<std::string, std::string>{{kVmA, At(kReconciled, 5)}, {kVmB, At(kUnprotect, 5)}}));
   Ref<ProtectedListInfo> list = ds_->GetProtectedListInfo();
   {
      ZarvMutexHold hold(ds_->GetLock());
      EXPECT_TRUE(list->entries[0]->isProtected);
      EXPECT_FALSE(list->entries[1]->isProtected) << "marked not protected";
   }
   // Before this, B is marked as not protected but still has its slot and its index. Both go when
   // the pass has written the free slot.
   Resume();
   EXPECT_TRUE(Pending().empty());
   EXPECT_EQ(list->pathToIndex.count(kVmB), 0u) << "and unprotected by the acquire's pass";
}

// Merging must not lift old statements to the newest version. If the merged list counted as full
// at 7, b would be protected again and d unprotected, both against what the file at 6 already
// records.
TEST_F(ProtectedListTest, AKeptListMergedFromOlderOnesLeavesWhatTheFileChangedSinceThem) {
   // Kept while another master held the file: a full list at 5 (a, b), then a partial one at 7.
   // Meanwhile that master, at 6, unprotected b and protected d.
   const std::string vmD = "/d/d.cfg";
   struct Case {
      const char *name;
      std::map<std::string, bool> partial;
      std::map<std::string, std::string> pending;
   };
   const std::vector<Case> cases = {
      {"a protect at 7", {{kVmC, true}}, {{kVmC, At(kReconciled, 7)}}},
      {"and an unprotect at 7", {{kVmC, true}, {kVmA, false}}, {{kVmA, At(kUnprotect, 7)}, {kVmC, At(kReconciled, 7)}}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      ds_->NewDovcProtectList(List(5, true, {{kVmA, true}, {kVmB, true}}).GetPtr());
      ds_->NewDovcProtectList(List(7, false, c.partial).GetPtr());
      PutList(ListBytes(6, {kVmA, vmD}));
      AcquireHeld();
      ASSERT_TRUE(ds_->IsLocked());
      // Each statement is weighed with its own version against the file's 6. The ones from the
      // full list at 5 are too old, so nothing happens to a, b or d; c at 7 is newer and is
      // queued, and in the second case so is the unprotect of a.
      EXPECT_EQ(Pending(), c.pending) << "b stays unprotected, d protected, a as the newest list left it";
      Resume();
      Ref<ProtectedListInfo> list = ds_->GetProtectedListInfo();
      EXPECT_EQ(list->pathToIndex.count(kVmB), 0u);
      EXPECT_EQ(list->pathToIndex.count(vmD), 1u);
      EXPECT_EQ(list->pathToIndex.count(kVmC), 1u);
      Release();
      Forget();
   }
}

// A kept list has to remember whether a full list was ever part of it. One built from partial
// lists knows nothing about the VMs it lacks, and treating it as full would unprotect A and B at
// the acquire.
TEST_F(ProtectedListTest, AListBegunFromAPartialOneNeverUnprotectsTheVmsItDoesNotName) {
   ds_->NewDovcProtectList(List(5, false, {{kVmC, true}}).GetPtr());
   Ref<DovcProtectList> kept = ds_->GetStoredDovcProtectList();
   ASSERT_TRUE(kept);
   EXPECT_FALSE(kept->full);
   EXPECT_EQ(kept->version, 5);

   PutList(ListBytes(5, {kVmA, kVmB}));
   AcquireHeld();
   ASSERT_TRUE(ds_->IsLocked());
   EXPECT_EQ(Pending(), (std::map<std::string, std::string>{{kVmC, At(kReconciled, 5)}}));
   Ref<ProtectedListInfo> list = ds_->GetProtectedListInfo();
   {
      ZarvMutexHold hold(ds_->GetLock());
      EXPECT_TRUE(list->entries[0]->isProtected && list->entries[1]->isProtected);
   }
   Resume();

   // Merged with more partial lists it stays partial; only a full list unprotects.
   ds_->NewDovcProtectList(List(6, false, {{kVmA, true}}).GetPtr());
   EXPECT_FALSE(ds_->GetStoredDovcProtectList()->full);
   EXPECT_EQ(Pending().count(kVmB), 0u);
   Release();
   Acquire();
   EXPECT_EQ(ds_->GetProtectedListInfo()->pathToIndex.count(kVmB), 1u) << "nor at the next acquire";
   // The first full list changes the kind of the kept one, and now B's absence counts.
   ds_->NewDovcProtectList(List(7, true, {{kVmA, true}}).GetPtr());
   EXPECT_EQ(Pending()[kVmB], At(kUnprotect, 7));
   EXPECT_TRUE(ds_->GetStoredDovcProtectList()->full);

   // A partial list merged into a full one: protects added, unprotects removed, its version taken.
   ds_->NewDovcProtectList(List(8, false, {{kVmB, true}, {kVmA, false}}).GetPtr());
   kept = ds_->GetStoredDovcProtectList();
   EXPECT_TRUE(kept->full);
   EXPECT_EQ(kept->version, 8);
   // In a full list an unprotected VM is simply left out, since being absent already means
   // unprotected. That is why A disappears from the map instead of staying in it with false.
   EXPECT_EQ(kept->vms, (std::map<std::string, bool>{{kVmB, true}}));
}

// A value update changes reservations, not the decision to protect, so it must not invent a
// version. It takes the version of the pending protect or, without one, that of the stored entry.
// Updates for an unlocked datastore or an unknown VM are dropped.
TEST_F(ProtectedListTest, ValueUpdatesKeepTheVersionOfThePendingOrStoredProtection) {
   ds_->UpdateVmProtection(kVmA, Vask::TriState<uint64_t>(1), {}, std::nullopt, std::nullopt);
   EXPECT_TRUE(Logged(kLogVerbose, "Dropping change for vm /d/a.cfg for unlocked datastore " + dir_.path()));

   PutList(ListBytes(5, {kVmA, kVmB}));
   Acquire();
   ds_->NewDovcProtectList(List(7, false, {{kVmB, false}, {kVmC, true}}).GetPtr());
   const Vask::TriState<uint64_t> mem(4096);
   // B is waiting to be unprotected. Letting the update in would replace that with a protect and
   // bring the VM back, so the unprotect at 7 stays in the result below.
   ds_->UpdateVmProtection(kVmB, mem, {}, 12, std::string("fd9"));
   EXPECT_TRUE(Logged(kLogVerbose, "There is a pending unprotect change for vm /d/b.cfg datastore " + dir_.path()));
   ds_->UpdateVmProtection(kVmC, mem, {}, 12, std::string("fd9"));
   ds_->UpdateVmProtection(kVmA, mem, {}, std::nullopt, std::nullopt);
   ds_->UpdateVmProtection("/d/unknown.cfg", mem, {}, std::nullopt, std::nullopt);
   EXPECT_TRUE(Logged(kLogVerbose, "Dropping change for not found vm /d/unknown.cfg"));
   EXPECT_EQ(Pending(), (std::map<std::string, std::string>{
                           {kVmA, At(kProtect, 5)}, {kVmB, At(kUnprotect, 7)}, {kVmC, At(kProtect, 7)}}));
   // C's new change keeps version 7 from the pending protect but carries kProtect alone: the
   // values are now given, so there is nothing left to look up in the inventory. The cpu was
   // passed as unset and stays unset, which leaves the stored value as it is.
   Ref<VmProtectionChange> c = ds_->GetPendingProtectionChanges()[kVmC];
   EXPECT_EQ(c->mem.GetValue(), 4096u);
   EXPECT_FALSE(c->cpu.IsSet());
   EXPECT_EQ(c->overhead, std::optional<uint64_t>(12));
   EXPECT_EQ(c->vmFdId, std::optional<std::string>("fd9"));
}

// The file may have been written by another master with older values, so the first pass after an
// acquire compares each stored VM with the inventory and queues what differs. A change that is
// already pending takes precedence.
TEST_F(ProtectedListTest, VerificationQueuesTheInventorysValuesUnlessAChangeIsPending) {
   std::string bytes((3) * kBlock, '\0');
   ClusterDatastore::BuildProtectedListHeader(&bytes[0], 5, 2);
   Ref<VmProtectionState> recorded = State(100, true, 30, true);
   recorded->cpu = 200;
   recorded->cpuSet = 1;
   ClusterDatastore::BuildSlotRecord(&bytes[kBlock], &kVmA, recorded.GetPtr());
   ClusterDatastore::BuildSlotRecord(&bytes[2 * kBlock], &kVmB, recorded.GetPtr());
   PutList(bytes);
   const std::string fd = "fd-7";
   // A differs from its record in two ways, an overhead of 31 against 30 and an id where the
   // record has none. B matches its record in full, so verification has no reason to touch it.
   manager_->SetInventoryVm(kVmA, 100, 200, 31, &fd);
   manager_->SetInventoryVm(kVmB, 100, 200, 30);
   ds_->NewDovcProtectList(List(5, false, {{kVmB, true}}).GetPtr());
   // The acquire's pass verifies the list once.
   AcquireHeld();
   ASSERT_TRUE(ds_->GetProtectedListInfo()->verified);
   EXPECT_TRUE(Logged(kLogVerbose, "vm /d/a.cfg has out-of-date info"));
   EXPECT_FALSE(Logged(kLogVerbose, "vm /d/b.cfg has out-of-date info"));
   std::map<std::string, Ref<VmProtectionChange>> changes = ds_->GetPendingProtectionChanges();
   ASSERT_EQ(changes.count(kVmA), 1u);
   const VmProtectionChange &a = *changes[kVmA];
   EXPECT_EQ(a.flags, kProtect);
   // The queued correction keeps the version 5 from the file, because no new decision was made
   // about the VM. Writing it will not raise the header's version.
   EXPECT_EQ(a.version, 5);
   EXPECT_EQ(a.mem.GetValue(), 100u);
   EXPECT_EQ(a.cpu.GetValue(), 200u);
   EXPECT_EQ(a.overhead, std::optional<uint64_t>(31));
   EXPECT_EQ(a.vmFdId, std::optional<std::string>(fd));
   EXPECT_EQ(changes[kVmB]->flags, kReconciled) << "the reconciled protect stays";

   // The inventory's values differ for B now, but its change is pending.
   manager_->SetInventoryVm(kVmB, 1, 2, 3);
   ds_->VerifyProtectedVms();
   EXPECT_TRUE(Logged(kLogVerbose, "vm /d/b.cfg has change already pending"));
   EXPECT_EQ(ds_->GetPendingProtectionChanges()[kVmB]->flags, kReconciled);
   Resume();
}

// --- The update pass on the local file ------------------------------------------------------------

using ProtectionUpdateTest = ProtectedListTest;

// Slots count from 0 and the header's block is skipped: slot 1 is the bytes from 2048 to 3071.
std::string Slot(const std::string &bytes, size_t slot) { return bytes.substr((slot + 1) * kBlock, kBlock); }

TEST(ProtectionMergeTest, RequestsMergeIntoStoredValues) {
   struct Case {
      std::optional<uint64_t> current;
      Vask::TriState<uint64_t> request;
      std::optional<uint64_t> result;
      bool changed;
   };
   // The three kinds of request: unset keeps the current value, null clears it and a value
   // replaces it. The result counts as changed only when it differs from the current one, so
   // asking for 100 over 100, or null over nothing, does not cause a write.
   const std::vector<Case> cases = {
      {100, {}, 100, false},
      {100, Vask::TriState<uint64_t>::Null(), std::nullopt, true},
      {100, Vask::TriState<uint64_t>(100), 100, false},
      {100, Vask::TriState<uint64_t>(7), 7, true},
      {std::nullopt, Vask::TriState<uint64_t>(7), 7, true},
      {std::nullopt, Vask::TriState<uint64_t>::Null(), std::nullopt, false},
      {std::nullopt, {}, std::nullopt, false},
   };
   for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(i);
      std::optional<uint64_t> out = 12345;
      // The output starts at 12345, a value in none of the rows, so a merge that reports "not
      // changed" without filling in the result would be caught.
      EXPECT_EQ(cases[i].changed, ClusterDatastore::MergeTriState(cases[i].current, cases[i].request, out));
      EXPECT_EQ(cases[i].result, out);
   }
   std::optional<std::string> id;
   // For strings an absent request keeps the current id; there is no way to clear it through this
   // call. An equal id is not a change, and "fd12" after "fd1" is one, so the comparison covers
   // the whole text and not just a common beginning.
   EXPECT_FALSE(ClusterDatastore::MergeOptionalString(std::string("fd1"), std::nullopt, id));
   EXPECT_EQ(id, std::optional<std::string>("fd1"));
   EXPECT_TRUE(ClusterDatastore::MergeOptionalString(std::string("fd1"), std::string("fd12"), id));
   EXPECT_FALSE(ClusterDatastore::MergeOptionalString(std::string("fd1"), std::string("fd1"), id));
   EXPECT_TRUE(ClusterDatastore::MergeOptionalString(std::nullopt, std::string(""), id));
}

// Most lists from the management server repeat what is already stored. Such a request has to be
// completed without touching the shared file. The kept list has the file's own version 5, so the
// header needs no update either.
TEST_F(ProtectionUpdateTest, AVerifiedProtectOfUnchangedValuesWritesNothing) {
   std::string bytes(2 * kBlock, '\0');
   ClusterDatastore::BuildProtectedListHeader(&bytes[0], 5, 1);
   Ref<VmProtectionState> recorded = State(100, true, 30, true);
   recorded->cpu = 200;
   recorded->cpuSet = 1;
   ClusterDatastore::BuildSlotRecord(&bytes[kBlock], &kVmA, recorded.GetPtr());
   PutList(bytes);
   manager_->SetInventoryVm(kVmA, 100, 200, 30);
   ds_->NewDovcProtectList(List(5, true, {{kVmA, true}}).GetPtr());
   // Any write would fail and give the datastore up.
   HostFs_InjectError(ListPath().c_str(), HOSTFS_CALL_WRITE, EIO, -1);
   Acquire();
   ASSERT_TRUE(ds_->IsLocked());
   EXPECT_TRUE(Logged(kLogVerbose, "Verified vm /d/a.cfg changed false"));
   EXPECT_TRUE(Pending().empty()) << "completed";
   EXPECT_FALSE(ds_->IsReleasePending());
   EXPECT_EQ(ReadFile(ListPath()), bytes);
}

// Free slots are filled before the file grows: slot 1 is free between A and B, and the next one is
// 3, at the end. One pass may carry changes of different versions, and the header gets the highest
// of them, here 9 and not the 4 that was queued last.
TEST_F(ProtectionUpdateTest, NewVmsTakeTheLowestFreeSlotsAndTheHeaderTheHighestVersion) {
   PutList(ListBytes(3, {kVmA, "", kVmB}));
   Acquire();
   ASSERT_TRUE(ds_->IsLocked());
   const std::string vmD = "/d/d.cfg";
   ds_->NewDovcProtectList(List(9, false, {{kVmC, true}}).GetPtr());
   ds_->NewDovcProtectList(List(4, false, {{vmD, true}}).GetPtr());
   manager_->SetInventoryVm(kVmC, 512, 0, 64);
   std::set<std::string> a, b, c, d;
   ds_->CheckMasterDatastore(a, b, c, d);
   ASSERT_TRUE(manager_->WaitIdle());
   EXPECT_TRUE(Pending().empty());
   Ref<ProtectedListInfo> list = ds_->GetProtectedListInfo();
   std::set<int32_t> slots = {list->pathToIndex.at(kVmC), list->pathToIndex.at(vmD)};
   // Compared as a set, because which of the two VMs gets slot 1 depends on the order in which the
   // pass takes them.
   EXPECT_EQ(slots, (std::set<int32_t>{1, 3}));
   EXPECT_TRUE(Logged(Brask::Service::kLogWarning,
                      "vm /d/d.cfg isn't in inventory - protecting with unset reservation and overhead values"));
   const std::string bytes = ReadFile(ListPath());
   EXPECT_EQ(U64(bytes, 8), 9u);
   EXPECT_EQ(U32(bytes, 20), 4u);
   // C's values come from the inventory, since the list from the server names only VMs. The block
   // on disk is then compared with one built from the state in memory, which shows that the two
   // agree.
   const VmProtectionState &stateC = *list->entries[static_cast<size_t>(list->pathToIndex.at(kVmC))];
   EXPECT_EQ(stateC.version, 9);
   EXPECT_TRUE(stateC.memSet && stateC.mem == 512u && stateC.overhead == 64u);
   std::string expected(kBlock, '\0');
   ClusterDatastore::BuildSlotRecord(&expected[0], &kVmC, &stateC);
   EXPECT_EQ(Slot(bytes, static_cast<size_t>(list->pathToIndex.at(kVmC))), expected);
   Release();

   Acquire();
   EXPECT_EQ(ds_->GetProtectedListInfo()->pathToIndex.size(), 4u) << "all four read back";
}

// The four sets of a check are, in order, completed protects, completed unprotects, protect
// requests and unprotect requests. A request is reported at the first check after it arrives, its
// completion at the first check after the pass has written it.
TEST_F(ProtectionUpdateTest, AnUnprotectClearsTheSlotAndTheInventoryHearsOfTheChanges) {
   PutList(ListBytes(5, {kVmA, kVmB}));
   Acquire();
   std::vector<Ref<Vask::Inventory::Vm>> vms;
   std::set<std::string> protecting, unprotecting;
   ds_->GetProtectionState(vms, protecting, unprotecting);
   ASSERT_EQ(vms.size(), 2u);
   EXPECT_EQ(vms[0]->id, kVmA);
   EXPECT_EQ(vms[0]->memReservation, 1024u);
   EXPECT_TRUE(vms[0]->actualProtected);
   EXPECT_FALSE(vms[0]->desiredProtected);

   ds_->NewDovcProtectList(List(7, true, {{kVmA, true}, {kVmC, true}}).GetPtr());
   vms.clear();
   ds_->GetProtectionState(vms, protecting, unprotecting);
   // The stored list and the pending changes are reported apart: B is still among the VMs because
   // its slot is still written, and at the same time it is in the set to be unprotected. C has no
   // slot yet and shows only in the other set.
   EXPECT_EQ(vms.size(), 2u) << "B stays protected until the pass";
   EXPECT_EQ(protecting, (std::set<std::string>{kVmA, kVmC}));
   EXPECT_EQ(unprotecting, (std::set<std::string>{kVmB}));

   std::set<std::string> a, b, c, d;
   // This call both hands over the requests and starts the pass in the background, so completions
   // cannot be in its answer.
   ds_->CheckMasterDatastore(a, b, c, d);
   EXPECT_TRUE(a.empty() && b.empty()) << "nothing completed yet";
   EXPECT_EQ(c, (std::set<std::string>{kVmA, kVmC})) << "protect requests";
   EXPECT_EQ(d, (std::set<std::string>{kVmB}));
   ASSERT_TRUE(manager_->WaitIdle());
   EXPECT_TRUE(Pending().empty());
   EXPECT_TRUE(Logged(kLogVerbose, "Unprotecting vm /d/b.cfg @ 1"));
   const std::string bytes = ReadFile(ListPath());
   EXPECT_EQ(Slot(bytes, 1), Slot(ListBytes(0, {""}), 0)) << "B's slot is free";
   EXPECT_EQ(U64(bytes, 8), 7u);
   ds_->CheckMasterDatastore(a, b, c, d);
   // A is missing here although it was in the requests: it was protected before and after, so
   // nothing new was completed for it. The same four sets are passed in again, and the emptiness
   // of c and d shows that the call replaces what they held.
   EXPECT_EQ(a, (std::set<std::string>{kVmC})) << "protected since the inventory asked";
   EXPECT_EQ(b, (std::set<std::string>{kVmB}));
   EXPECT_TRUE(c.empty() && d.empty()) << "the requests were handed over once";
}

// An unprotect, then a protect of the same VM again, for one VM and then another, as the management
// server sends them (full lists). The master's periodic checks hand the sets over, and its main
// loop applies them to the inventory in this order: completed changes as the desired protection,
// then the protect and unprotect requests as the actual one. The VM protected again must end
// protected there, its slot in the file, and a check after the changes have settled hands nothing
// over again.
TEST_F(ProtectionUpdateTest, AVmProtectedAgainAfterAnUnprotectStaysProtected) {
   PutList(ListBytes(5, {kVmA, kVmB, kVmC}));
   Acquire();
   ASSERT_TRUE(ds_->IsLocked());
   std::vector<Ref<Vask::Inventory::Vm>> vms;
   std::set<std::string> protecting, unprotecting;
   ds_->GetProtectionState(vms, protecting, unprotecting);
   std::map<std::string, bool> actual, desired;
   for (const Ref<Vask::Inventory::Vm> &vm : vms) {
      // Every VM starts as protected in both maps, which is the state after an acquire of this
      // file. The first unprotect then has something to change.
      actual[vm->id] = desired[vm->id] = true;
   }
   size_t handed = 0;
   // Stands in for one round of the master's main loop. Fresh sets are used in each round and
   // their sizes are added up, so that the test can later tell a quiet check from one that handed
   // something over.
   auto check = [&] {
      std::set<std::string> a, b, c, d;
      ds_->CheckMasterDatastore(a, b, c, d);
      ASSERT_TRUE(manager_->WaitIdle());
      for (const std::string &vm : a) desired[vm] = true;
      for (const std::string &vm : b) desired[vm] = false;
      for (const std::string &vm : c) actual[vm] = true;
      for (const std::string &vm : d) actual[vm] = false;
      handed += a.size() + b.size() + c.size() + d.size();
   };
   int64_t version = 6;
   // Running it for a second VM matters because the first round has already moved the versions on
   // and reused a slot. The versions go 6 and 7 for B, then 8 and 9 for A.
   for (const std::string &vm : {kVmB, kVmA}) {
      SCOPED_TRACE(vm);
      std::map<std::string, bool> others = {{kVmA, true}, {kVmB, true}, {kVmC, true}};
      others.erase(vm);
      ds_->NewDovcProtectList(List(version++, true, others).GetPtr());
      check();  // the update pass
      check();  // its completions
      EXPECT_FALSE(actual[vm]) << "unprotected";
      EXPECT_FALSE(desired[vm]);
      EXPECT_EQ(ds_->GetProtectedListInfo()->pathToIndex.count(vm), 0u);

      ds_->NewDovcProtectList(List(version++, true, {{kVmA, true}, {kVmB, true}, {kVmC, true}}).GetPtr());
      check();
      check();
      EXPECT_TRUE(Pending().empty());
      EXPECT_TRUE(actual[vm]) << "protected again";
      EXPECT_TRUE(desired[vm]);
      EXPECT_TRUE(actual[kVmC] && desired[kVmC]) << "the VM left alone stays protected";
      Ref<ProtectedListInfo> list = ds_->GetProtectedListInfo();
      ASSERT_EQ(list->pathToIndex.count(vm), 1u);
      const size_t slot = static_cast<size_t>(list->pathToIndex.at(vm));
      std::string expected(kBlock, '\0');
      ClusterDatastore::BuildSlotRecord(&expected[0], &vm, list->entries[slot].GetPtr());
      EXPECT_EQ(Slot(ReadFile(ListPath()), slot), expected) << "its slot in the file";

      // The counter is reset once the changes have settled. Two further checks must add nothing:
      // an old unprotect handed over late would turn the VM's state back to unprotected while its
      // slot says otherwise.
      handed = 0;
      check();
      check();
      EXPECT_EQ(handed, 0u) << "nothing handed over twice";
      EXPECT_TRUE(actual[vm]);
   }
}

// 3 + 597 = 600 characters do not fit the record's 512 bytes. The change is dropped for good and
// not left pending, since no later attempt could succeed, and C in the same list is written as
// usual.
TEST_F(ProtectionUpdateTest, AnOverlongPathIsDroppedAndTheNextChangeApplied) {
   PutList(ListBytes(5, {kVmA}));
   Acquire();
   const std::string longPath = "/d/" + std::string(597, 'x');
   ds_->NewDovcProtectList(List(6, false, {{longPath, true}, {kVmC, true}}).GetPtr());
   std::set<std::string> a, b, c, d;
   ds_->CheckMasterDatastore(a, b, c, d);
   ASSERT_TRUE(manager_->WaitIdle());
   EXPECT_TRUE(Logged(kLogError, "cfgpath too long (600 > 512)"));
   EXPECT_TRUE(Pending().empty()) << "the long one dropped, C completed";
   EXPECT_EQ(ds_->GetProtectedListInfo()->pathToIndex.count(kVmC), 1u);
}

// A record counts as stored only after the sync. The writes themselves succeed here, but without
// the sync nobody can say what is on the disk, so C is not completed and the datastore is
// released.
TEST_F(ProtectionUpdateTest, ASyncFailureDropsTheCompletionsAndGivesTheDatastoreUp) {
   PutList(ListBytes(5, {kVmA}));
   Acquire();
   ds_->NewDovcProtectList(List(6, false, {{kVmC, true}}).GetPtr());
   HostFs_InjectError(ListPath().c_str(), HOSTFS_CALL_FSYNC, EIO, -1);
   std::set<std::string> a, b, c, d;
   ds_->CheckMasterDatastore(a, b, c, d);
   ASSERT_TRUE(manager_->WaitIdle());
   EXPECT_TRUE(Logged(Brask::Service::kLogWarning,
                      "Failed to sync protected list for datastore " + dir_.path() + " - releasing datastore"));
   EXPECT_FALSE(ds_->IsLocked()) << "released once the pass ended";
   std::vector<ClusterMocks::FakeClusterManager::LockChange> changes = manager_->Copy(manager_->lockChanges);
   ASSERT_FALSE(changes.empty());
   EXPECT_EQ(changes.back().state, ClusterManager::kUnlocked);
   // The release hands the unfinished requests to the manager, so the inventory can still show
   // that C is waiting for protection.
   EXPECT_EQ(changes.back().protectingVms, (std::set<std::string>{kVmC})) << "its change was still pending";
}

// The order inside a pass: records first, then the header that counts them, then one sync for all.
// A crash before the header leaves records that no reader looks at, whereas a header written first
// would count slots that do not hold a record yet.
TEST_F(ProtectionUpdateTest, APassWritesItsSlotsThenOneHeaderAndSyncsOnce) {
   PutList(ListBytes(5, {kVmA}));
   Acquire();
   ds_->NewDovcProtectList(List(6, false, {{kVmB, true}, {kVmC, true}}).GetPtr());
   // Counting starts after the acquire, so its own writes and syncs are not included. Two VMs give
   // two records, and with the header that makes three writes.
   HostFs_CountCalls(ListPath().c_str(), 1);
   std::set<std::string> a, b, c, d;
   ds_->CheckMasterDatastore(a, b, c, d);
   ASSERT_TRUE(manager_->WaitIdle());
   EXPECT_TRUE(Pending().empty());
   EXPECT_EQ(HostFs_CallCount(ListPath().c_str(), HOSTFS_CALL_WRITE), 3) << "two slots and the header";
   EXPECT_EQ(HostFs_CallCount(ListPath().c_str(), HOSTFS_CALL_FSYNC), 1);
   EXPECT_EQ(U64(ReadFile(ListPath()), 8), 6u);
}

// A change can be replaced while the pass is still writing the older one. Completing the older
// must then leave the newer in the queue, or the memory value of 8 would be lost without ever
// being written.
TEST_F(ProtectionUpdateTest, ACompletionLeavesANewerChangeInPlace) {
   PutList(ListBytes(5, {kVmA}));
   Acquire();
   ds_->NewDovcProtectList(List(6, false, {{kVmC, true}}).GetPtr());
   Ref<VmProtectionChange> older = ds_->GetPendingProtectionChanges()[kVmC];
   ds_->UpdateVmProtection(kVmC, Vask::TriState<uint64_t>(8), {}, std::nullopt, std::nullopt);
   ds_->CompleteProtectLocked(older, Ref<VmProtectionState>(), -1, false);
   EXPECT_TRUE(Logged(kLogVerbose, "vm protection was updated for /d/c.cfg"));
   ASSERT_EQ(Pending().count(kVmC), 1u);
   EXPECT_EQ(ds_->GetPendingProtectionChanges()[kVmC]->mem.GetValue(), 8u);
}

// --- Protection changes through a proxy slave -----------------------------------------------------

TEST(ProtectionProxyTextTest, TheRequestTextHasItsExactForm) {
   Ref<ProtectionCompletion> protect(new ProtectionCompletion());
   protect->change = Ref<VmProtectionChange>(new VmProtectionChange());
   protect->change->cfgPath = kVmA;
   protect->change->version = 17;
   protect->change->flags = VmProtectionChange::kProtect;
   protect->state = State(1024, true);
   protect->index = 3;
   Ref<ProtectionCompletion> unprotect(new ProtectionCompletion());
   unprotect->change = Ref<VmProtectionChange>(new VmProtectionChange());
   unprotect->change->cfgPath = kVmB;
   unprotect->change->version = 17;
   unprotect->change->flags = VmProtectionChange::kUnprotect;
   unprotect->index = 5;
   // Strings are sent as length, space, text. After the path come the retry flag 0, the slot count
   // 4 and the record count 2. The first record reads: path, index 3, protect 1, version 17,
   // memory set 1 with 1024, cpu unset 0, overhead unset 0, and an id of length 0, whose empty
   // text causes the double space.
   EXPECT_EQ(ClusterDatastore::BuildProtectionChangeText("/d/ds1", false, 4, {protect, unprotect}),
             "6 /d/ds1 0 4 2 8 /d/a.cfg 3 1 17 1 1024 0 0 0  8 /d/b.cfg 5 0 17");
   protect->state->vmFdId = "fdA";
   protect->state->vmFdIdSet = 1;
   // An unset value sends its 0 mark and no number, while a set one sends 1 and the number. An
   // unprotect, as in the text above, ends after its version, because the slave needs no values to
   // clear a slot.
   EXPECT_EQ(ClusterDatastore::BuildProtectionChangeText("/d/ds1", true, 4, {protect}),
             "6 /d/ds1 1 4 1 8 /d/a.cfg 3 1 17 1 1024 0 0 3 fdA");
}

// The master (ds_, which does not mount the datastore) holds its lock through a slave datastore
// object over the same directory that has its own manager; the test carries the messages.
class ProtectionProxyTest : public ProtectedListTest {
protected:
   // The names are given as each side sees its peer: toSlave_ leads to host-2 and toMaster_ to
   // host-1. The base fixture is complete by now, so ds_, manager_ and the directory can be used
   // here.
   ProtectionProxyTest() {
      toSlave_->SetPeerId("host-2");
      toMaster_->SetPeerId("host-1");
      Ref<Vask::HostInfo> info(new Vask::HostInfo());
      info->hostId = "host-2";
      slave_ = Ref<ClusterSlave>(
         new ClusterSlave(manager_.GetPtr(), 1, toSlave_, Ref<ClusterHostInfo>(new ClusterHostInfo(info)), 1, 0));
      slaveDs_ = Brask::MakeRef<ClusterDatastore>(*slaveManager_, dir_.path(), ClusterDatastore::kNfs, "");
      slaveManager_->SetLocalHostId("host-2");
   }
   // Runs before the base destructor, so the slave's datastore is let go first and the master's
   // after it. The lock is held just for the release, and the second wait comes after its scope
   // has ended.
   ~ProtectionProxyTest() override {
      EXPECT_TRUE(slaveManager_->WaitIdle());
      if (slaveDs_->IsLocked()) {
         ZarvMutexHold hold(slaveDs_->GetLock());
         slaveDs_->ReleaseDatastoreLocked(false);
      }
      EXPECT_TRUE(slaveManager_->WaitIdle());
   }
   // The slave opens the file for the master, whose datastore takes the list from the reply.
   void LockThroughSlave() {
      // The master is told that host-2 mounts the datastore, which is what lets it ask there. Its
      // own object is never marked as mounted, so it cannot open the file itself.
      ds_->AddRemoteMountHost(slave_.GetPtr(), true);
      slaveDs_->SetMountedLocally(true, true);
      std::string path;
      ASSERT_EQ(kAcquired, slaveDs_->BeginRemoteAcquire(1, false, false, toMaster_.GetPtr(), path));
      ASSERT_TRUE(slaveManager_->WaitIdle());
      std::vector<ClusterTesting::RecordingConnection::Sent> sent = toMaster_->SentMessages();
      ASSERT_EQ(sent.size(), 1u);
      const std::string reply = std::string(8, '\0') + sent[0].payload;
      Ref<ProtectedListInfo> list(new ProtectedListInfo(path, Ref<ClusterFileIO::File>()));
      list->version = static_cast<int64_t>(U64(reply, 16));
      const uint32_t count = U32(reply, 540);
      // Makes room for every slot at once and leaves empty entries. Those of free slots stay
      // empty, because the loop below skips them, and the used ones land at the index they have on
      // the slave's disk.
      list->entries.resize(count);
      for (uint32_t slot = 0; slot < count; ++slot) {
         const char *record = reply.data() + 544 + 696 * slot;
         if (ProtectedListEntry::CfgPathLength(record) != 0) {
            ClusterManagerImpl::AddProtectedListEntry(*list, static_cast<int32_t>(slot), record);
         }
      }
      // This has to come before the completion: the master accepts an acquired datastore from a
      // slave only as the answer to a request of its own. Here the slave has in fact acquired
      // already, as the test passes its reply on by hand.
      std::set<std::string> a, b, c, d;
      ds_->CheckMasterDatastore(a, b, c, d);  // sends 19
      ASSERT_EQ(0u, ds_->SlaveDatastoreAcquireComplete(toSlave_.GetPtr(), 0, 0, path, list.GetPtr()));
      ASSERT_TRUE(manager_->WaitIdle());
      ASSERT_TRUE(ds_->IsLocked());
   }
   // The last message 21 the master sent, handed to the slave; true when the slave took it.
   bool DeliverRequest(MsgConnection *from = nullptr) {
      std::vector<ClusterTesting::RecordingConnection::Sent> sent = toSlave_->SentMessages();
      EXPECT_FALSE(sent.empty());
      EXPECT_EQ(sent.back().type, kProtectionChangeMsg);
      return DeliverText(sent.back().payload, from);
   }
   bool DeliverText(const std::string &text, MsgConnection *from = nullptr) {
      // A request without a named sender comes from the connection that acquired the datastore.
      // The path is read off first, and the datastore is given the stream from the retry flag on.
      // A return of true means that the request was taken on, not that it succeeded; that is in
      // the reply.
      ClusterDatastore::ProtectMsgStream stream(from ? from : toMaster_.GetPtr(), text);
      std::string path;
      EXPECT_TRUE(Vask::ReadString(stream, path));
      bool taken = slaveDs_->BeginRemoteProtectionChange(stream.connection, stream);
      EXPECT_TRUE(slaveManager_->WaitIdle());
      return taken;
   }
   // The slave's answer, in full, handed to the master.
   std::string DeliverReply() {
      std::vector<ClusterMocks::FakeClusterManager::ChangeProtectReply> replies =
         slaveManager_->Copy(slaveManager_->changeProtectReplies);
      EXPECT_FALSE(replies.empty());
      if (replies.empty()) {
         return "";
      }
      const auto &last = replies.back();
      // The form of an answer after the path: "1" for success, or "0", the error number and the
      // count of records that were written before it. The master needs the count to know which of
      // its changes to complete.
      std::string text =
         last.text + (last.success ? " 1" : " 0 " + std::to_string(last.error) + " " + std::to_string(last.second));
      HandReply(text);
      return text;
   }
   void HandReply(const std::string &text) {
      ClusterDatastore::ProtectMsgStream stream(toSlave_.GetPtr(), text);
      std::string path;
      EXPECT_TRUE(Vask::ReadString(stream, path));
      ds_->HandleProtectionChangeReply(toSlave_.GetPtr(), stream);
   }
   // One round of the master's work: it hands over requests and starts an update pass. The four
   // sets are not looked at, since these tests follow the messages.
   void Pass() {
      std::set<std::string> a, b, c, d;
      ds_->CheckMasterDatastore(a, b, c, d);
      ASSERT_TRUE(manager_->WaitIdle());
   }

   Ref<ClusterMocks::FakeClusterManager> slaveManager_{Brask::MakeRef<ClusterMocks::FakeClusterManager>()};
   Ref<ClusterTesting::RecordingConnection> toSlave_{Brask::MakeRef<ClusterTesting::RecordingConnection>()};
   Ref<ClusterTesting::RecordingConnection> toMaster_{Brask::MakeRef<ClusterTesting::RecordingConnection>()};
   Ref<ClusterSlave> slave_;
   Ref<ClusterDatastore> slaveDs_;
};

// The full round trip of one update pass when the master has no access of its own: the master
// chooses slots and values, the slave writes and syncs, and the master changes its list in memory
// when the answer has arrived.
TEST_F(ProtectionProxyTest, TheSlaveWritesTheChangesAndTheMasterCompletesThem) {
   PutList(ListBytes(5, {kVmA, kVmB}));
   LockThroughSlave();
   manager_->SetInventoryVm(kVmC, 2048, 0, 300);
   ds_->NewDovcProtectList(List(7, true, {{kVmA, true}, {kVmC, true}}).GetPtr());
   Pass();
   // A needed no write and completed at once; B and C went to the slave.
   EXPECT_EQ(Pending().count(kVmA), 0u);
   // B and C stay pending while the request is on its way. If the slave never answered, they could
   // be sent again.
   EXPECT_EQ(Pending().size(), 2u);
   ASSERT_TRUE(DeliverRequest());
   const std::string path = std::to_string(dir_.path().size()) + " " + dir_.path();
   EXPECT_EQ(DeliverReply(), path + " 1");
   EXPECT_TRUE(Pending().empty());
   Ref<ProtectedListInfo> list = ds_->GetProtectedListInfo();
   // C is appended at slot 2 although B's slot 1 is cleared in the same request: a slot is free
   // for use only after the unprotect has been completed. Both sides must come to the same index
   // map, because later requests address slots by number.
   EXPECT_EQ(list->pathToIndex, (std::map<std::string, int32_t>{{kVmA, 0}, {kVmC, 2}}));
   EXPECT_EQ(slaveDs_->GetProtectedListInfo()->pathToIndex, list->pathToIndex);
   const std::string bytes = ReadFile(ListPath());
   EXPECT_EQ(U64(bytes, 8), 7u);
   EXPECT_EQ(U32(bytes, 20), 3u);
   EXPECT_EQ(Slot(bytes, 1), Slot(ListBytes(0, {""}), 0));
   // The cpu is marked as set because the inventory supplied one, even though it is 0.
   Ref<VmProtectionState> c = State(2048, true, 300, true);
   c->cpuSet = 1;
   c->vmFdIdSet = 1;  // the slave stores the empty id it read as set
   std::string expected(kBlock, '\0');
   ClusterDatastore::BuildSlotRecord(&expected[0], &kVmC, c.GetPtr());
   EXPECT_EQ(Slot(bytes, 2), expected);
   {
      // The counters are read under the lock that guards them. One that stayed above zero would
      // count as I/O still running, and a marked release waits for that to end.
      ZarvMutexHold hold(ds_->GetLock());
      EXPECT_EQ(list->ioCount, 0u);
      EXPECT_EQ(list->remoteIoCount, 0u);
   }

   // A request of the master of an earlier election is refused.
   Ref<ClusterTesting::RecordingConnection> old(new ClusterTesting::RecordingConnection());
   // The text is well formed and the path is right; just the connection is not the one the lock
   // was taken for. A master that has lost an election could otherwise overwrite the file of its
   // successor.
   EXPECT_FALSE(DeliverText(path + " 0 3 0", old.GetPtr()));
   EXPECT_TRUE(Logged(kLogVerbose, "Remote protection failed - msg from non-master or unlocked datastore"));
}

// Records are written in order, so a count of good ones splits the request: those before it are on
// disk and are completed, the rest are not. The list is full and empty, so all three VMs are to be
// unprotected.
TEST_F(ProtectionProxyTest, AFailureReplyCompletesOnlyTheGoodChangesAndGivesTheLockUp) {
   PutList(ListBytes(5, {kVmA, kVmB, kVmC}));
   LockThroughSlave();
   ds_->NewDovcProtectList(List(7, true, {}).GetPtr());
   Pass();
   ASSERT_EQ(Pending().size(), 3u);
   const std::string path = std::to_string(dir_.path().size()) + " " + dir_.path();
   // Reads as failure, error 5, one good record. One unprotect is therefore completed and two are
   // reported as failed.
   HandReply(path + " 0 5 1");
   EXPECT_TRUE(Logged(kLogVerbose, "Slave host-2 returned error 5"));
   EXPECT_FALSE(ds_->IsLocked()) << "the release was marked and the reply ended the I/O";
   // The release tells the inventory what was still to be protected or unprotected.
   std::vector<ClusterMocks::FakeClusterManager::LockChange> changes = manager_->Copy(manager_->lockChanges);
   ASSERT_FALSE(changes.empty());
   EXPECT_EQ(changes.back().state, ClusterManager::kUnlocked);
   const std::vector<std::string> lines = Lines(kLogVerbose);
   EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [](const std::string &line) {
                return line.rfind("Protection change complete for ", 0) == 0;
             }));
   EXPECT_EQ(2, std::count_if(lines.begin(), lines.end(), [](const std::string &line) {
                return line.rfind("Protection change failed for ", 0) == 0;
             }));
}

// All records are good and still the answer is a failure, which happens when the step after them
// goes wrong. The changes are completed as told, but the datastore is given up, since the header
// may not be written.
TEST_F(ProtectionProxyTest, AGoodCountEqualToTheRecordsCompletesThemAllButIsAFailure) {
   PutList(ListBytes(5, {kVmA, kVmB}));
   LockThroughSlave();
   ds_->NewDovcProtectList(List(8, true, {}).GetPtr());
   Pass();
   ASSERT_EQ(Pending().size(), 2u);
   const std::string path = std::to_string(dir_.path().size()) + " " + dir_.path();
   // Fetched before the reply is handed in, because that reply gives up the lock and the datastore
   // may then let go of its list. The reference keeps it alive for the check.
   Ref<ProtectedListInfo> list = ds_->GetProtectedListInfo();
   HandReply(path + " 0 0 2");
   EXPECT_TRUE(Logged(Brask::Service::kLogWarning, "Bad good count (2, 2) from protection change reply"));
   EXPECT_TRUE(list->pathToIndex.empty()) << "both unprotects completed";
   EXPECT_FALSE(ds_->IsLocked());
}

TEST_F(ProtectionProxyTest, AWriteFailureOnTheThirdOfFiveRecordsAnswersTwoGoodAndCommitsNothing) {
   const std::string vmD = "/d/d.cfg";
   const std::string vmE = "/d/e.cfg";
   PutList(ListBytes(5, {kVmA, kVmB, kVmC, vmD, vmE}));
   LockThroughSlave();
   ds_->NewDovcProtectList(List(7, true, {}).GetPtr());
   Pass();
   ASSERT_EQ(Pending().size(), 5u);
   HostFs_CountCalls(ListPath().c_str(), 1);
   // Two writes go through, the next one fails, and the ones after it succeed again. The lock can
   // thus still be proved, which makes this an ordinary write failure with a reply and not a lost
   // lock.
   HostFs_InjectErrorAfter(ListPath().c_str(), HOSTFS_CALL_WRITE, EIO, 1, 2);
   ASSERT_TRUE(DeliverRequest());
   // The error is first proved against the lock, whose proof writes a byte back and syncs it.
   EXPECT_EQ(HostFs_CallCount(ListPath().c_str(), HOSTFS_CALL_WRITE), 4) << "two records, the failing third, the proof";
   EXPECT_EQ(HostFs_CallCount(ListPath().c_str(), HOSTFS_CALL_FSYNC), 1) << "no header, only the proof's sync";
   const std::string path = std::to_string(dir_.path().size()) + " " + dir_.path();
   Ref<ProtectedListInfo> list = ds_->GetProtectedListInfo();
   EXPECT_EQ(DeliverReply(), path + " 0 " + std::to_string(EIO) + " 2");
   const std::vector<std::string> lines = Lines(kLogVerbose);
   auto starting = [&lines](const std::string &start) {
      return std::count_if(lines.begin(), lines.end(),
                           [&start](const std::string &line) { return line.rfind(start, 0) == 0; });
   };
   EXPECT_EQ(starting("Protection change complete for "), 2) << "the two good ones completed";
   EXPECT_EQ(starting("Protection change failed for "), 3);
   EXPECT_EQ(list->pathToIndex.size(), 3u);
   EXPECT_FALSE(ds_->IsLocked()) << "the failure gave the lock up";
   // The two cleared slots are on disk but the header still says 5. With no higher version
   // recorded, the same list at 7 is still newer than the file at the next acquire and the three
   // that failed are tried again.
   EXPECT_EQ(U64(ReadFile(ListPath()), 8), 5u) << "the header kept its version";
}

// The proxy slave's write meets the lock lost (every later call on the file fails): it tells the
// master with message 23 instead of a reply, and the master tries again on the acquire period.
TEST_F(ProtectionProxyTest, ALostLockMetByTheSlavesWriteIsToldAndRestsTheAcquirePeriod) {
   PutList(ListBytes(5, {kVmA, kVmB, kVmC}));
   LockThroughSlave();
   ds_->NewDovcProtectList(List(7, true, {}).GetPtr());
   Pass();
   ASSERT_EQ(Pending().size(), 3u);
   const size_t replies = slaveManager_->Copy(slaveManager_->changeProtectReplies).size();
   // Unlike the failure above, every call on the file now fails once two have passed, so the proof
   // of the lock fails as well. The slave must then assume that another host may hold the file.
   HostFs_InjectErrorAfter(ListPath().c_str(), HOSTFS_CALL_IO, EIO, -1, 2);
   ASSERT_TRUE(DeliverRequest());
   HostFs_ClearErrors();
   EXPECT_EQ(slaveManager_->Copy(slaveManager_->changeProtectReplies).size(), replies) << "no reply";
   std::vector<ClusterTesting::RecordingConnection::Sent> sent = toMaster_->SentMessages();
   ASSERT_GE(sent.size(), 2u);
   EXPECT_EQ(sent[1].type, kLostLockMsg);
   EXPECT_FALSE(slaveDs_->IsLocked());

   // The test carries message 23 to the master by hand, as it does with the replies.
   ds_->SlaveLostLock(toSlave_.GetPtr(), EIO);
   ASSERT_TRUE(manager_->WaitIdle());
   EXPECT_FALSE(ds_->IsLocked());
   EXPECT_TRUE(Logged(Brask::Service::kLogWarning, "No lock of datastore " + dir_.path() +
                                                      " is held: its VMs stay unprotected until it is acquired"));
   // The number of messages is noted after the loss has been handled, so the check below counts
   // just what the new period brings: one further request to acquire.
   const size_t asked = toSlave_->SentMessages().size();
   clock_.Advance(30 * 1000000LL);
   Pass();
   sent = toSlave_->SentMessages();
   ASSERT_EQ(sent.size(), asked + 1) << "asked again after the acquire period";
   EXPECT_EQ(sent.back().type, kAcquireDatastoreMsg);
}

// A retried request goes to a separate queue, so it does not hold up first attempts. The second
// half sends a text that breaks off inside a record; with no trustworthy content there is nothing
// to answer, and the connection is closed.
TEST_F(ProtectionProxyTest, TheSlaveRunsARetriedRequestOnTheRetryQueueAndEndsAMalformedOne) {
   PutList(ListBytes(5, {kVmA}));
   LockThroughSlave();
   const std::string path = std::to_string(dir_.path().size()) + " " + dir_.path();
   const int retried = slaveManager_->retryItems.load();
   // The fields after the path: retry 1, one slot, one record, then the path, index 0, unprotect 0
   // and version 6.
   ASSERT_TRUE(DeliverText(path + " 1 1 1 8 /d/a.cfg 0 0 6"));
   EXPECT_EQ(slaveManager_->retryItems.load(), retried + 1);
   EXPECT_TRUE(Logged(kLogVerbose, "unprotected vm /d/a.cfg at index 0"));
   EXPECT_EQ(slaveManager_->Copy(slaveManager_->changeProtectReplies).back().success, true);

   // A version that does not read: no reply, the connection closed, and the lock can go.
   const size_t replies = slaveManager_->Copy(slaveManager_->changeProtectReplies).size();
   // The call still returns true, because the request has been taken on before its records are
   // read. The bad version is met later in the queued work, which has to end the request there, or
   // the lock would wait for it without end.
   ASSERT_TRUE(DeliverText(path + " 0 1 1 8 /d/a.cfg 0 1 x"));
   EXPECT_TRUE(Logged(kLogError, "Invalid input stream: version"));
   EXPECT_EQ(toMaster_->asyncCloses.load(), 1);
   EXPECT_EQ(slaveManager_->Copy(slaveManager_->changeProtectReplies).size(), replies);
   EXPECT_FALSE(slaveDs_->IsLocked()) << "the request ended, and with it the lock";
}

// The slave checks a request as a whole before its first write. A master whose picture of the list
// is wrong could otherwise cut off slots or leave half of its changes in the file, and protected
// VMs would be missing at the next acquire.
TEST_F(ProtectionProxyTest, ARequestThatDoesNotFitTheListIsRefusedWholeAndTheNextAcquireKeepsEveryVm) {
   PutList(ListBytes(5, {kVmA, kVmB}));
   const std::string before = ReadFile(ListPath());
   const std::string path = std::to_string(dir_.path().size()) + " " + dir_.path();
   // Each text goes on after the path with retry 0, the slot count the list is to have and the
   // number of records. In the third, index 4194303 is the last of the 4194304 slots announced, so
   // the index fits and it is the count that must be refused.
   const std::vector<std::string> requests = {
      " 0 0 0",  // cuts both VMs' slots
      " 0 1 0",  // cuts B's slot
      " 0 4194304 1 8 /d/c.cfg 4194303 1 9 1 1024 0 0 0 ",  // slots the list cannot have
      " 0 3 4 8 /d/c.cfg 2 1 9 0 0 0 0 ",  // more records than slots
      " 0 3 2 8 /d/c.cfg 2 1 9 1 1024 0 0 0  8 /d/a.cfg 4194303 0 9",  // a bad index after a good one
      " 0 3 1 8 /d/c.cfg -1 0 9",
   };
   for (const std::string &request : requests) {
      SCOPED_TRACE(request);
      // A refused request costs the slave its lock, so each round has to acquire again, after the
      // retry time. The index map checked below then also shows that the request before left the
      // file readable and complete.
      clock_.Advance(31 * 1000000LL);
      slaveDs_->SetMountedLocally(true, true);
      std::string acquired;
      ASSERT_EQ(kAcquired, slaveDs_->BeginRemoteAcquire(1, false, false, toMaster_.GetPtr(), acquired));
      ASSERT_TRUE(slaveManager_->WaitIdle());
      ASSERT_EQ(slaveDs_->GetProtectedListInfo()->pathToIndex, (std::map<std::string, int32_t>{{kVmA, 0}, {kVmB, 1}}))
         << "the acquire before this request kept every VM";
      Recapture();
      ASSERT_TRUE(DeliverText(path + request));
      EXPECT_EQ(ReadFile(ListPath()), before);
      const auto replies = slaveManager_->Copy(slaveManager_->changeProtectReplies);
      ASSERT_FALSE(replies.empty());
      EXPECT_FALSE(replies.back().success);
      EXPECT_EQ(replies.back().error, 0);
      // A count of 0 tells the master that none of its changes was written. In the fifth request
      // this includes the first record, which would have been fine by itself.
      EXPECT_EQ(replies.back().second, 0u);
      const std::vector<std::string> errors = Lines(kLogError);
      EXPECT_EQ(1, std::count_if(errors.begin(), errors.end(), [this](const std::string &line) {
                   return line.rfind("Refusing protection change from host-1 for datastore " + dir_.path() + ": ", 0) ==
                          0;
                }));
      EXPECT_FALSE(slaveDs_->IsLocked()) << "a refused request gives the lock up as a failed one does";
   }
}

// There is nothing to compare here apart from the path being read: the aim is that odd texts end
// in an orderly way on both sides. The fixed seed makes a failing round repeatable.
TEST_F(ProtectionProxyTest, RandomAndCutTextsNeverCrashEitherSide) {
   PutList(ListBytes(5, {kVmA, kVmB}));
   LockThroughSlave();
   const std::string path = std::to_string(dir_.path().size()) + " " + dir_.path();
   const std::string good = path + " 0 2 2 8 /d/a.cfg 0 1 9 1 1024 0 1 5 3 fdA 8 /d/b.cfg 1 0 9";
   std::mt19937 random(91);
   for (int round = 0; round < 300; ++round) {
      // The cut never goes into the path, which the helpers expect to be readable. It may fall
      // anywhere after it, from nothing left at all up to the complete request, and every second
      // round also replaces one of the remaining characters.
      std::string text = good.substr(0, path.size() + random() % (good.size() - path.size() + 1));
      if (round % 2 == 1 && text.size() > path.size() + 1) {
         text[path.size() + 1 + random() % (text.size() - path.size() - 1)] = static_cast<char>(random() & 0x7F);
      }
      // A text that fails to read or is refused gives up the slave's lock, and without it the
      // entry point turns requests away before reading the records. From then on the reader is
      // called directly, so the later rounds still test something.
      if (slaveDs_->IsLocked()) {
         DeliverText(text);
         continue;
      }
      // Once a malformed request gave the lock up, the reader still meets every text.
      std::istringstream in(text);
      std::string read;
      Vask::ReadString(in, read);
      bool retry = false;
      in >> retry;
      // Takes everything that is left, blanks included, which formatted reading would skip. The
      // retry flag has been taken off before, since the function called below starts at the slot
      // count.
      std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      Ref<ClusterDatastore::MsgStream> stream(new ClusterDatastore::MsgStream(toMaster_, rest));
      slaveDs_->DoRemoteProtectionChange(*stream);
   }
   for (int round = 0; round < 200; ++round) {
      // Replies with a success flag from -1 to 1 and a number from -2 to 4, then cut at random. No
      // request is waiting for them, so the master has to cope with answers it did not ask for, as
      // well as with broken ones.
      std::string text = path + " " + std::to_string(static_cast<int>(random() % 3) - 1) + " " +
                         std::to_string(static_cast<int>(random() % 7) - 2) + std::string(random() % 3, ' ');
      HandReply(text.substr(0, path.size() + random() % (text.size() - path.size() + 1)));
   }
}

// Unset means that the caller says nothing about a value, null that it is to have none. Asking an
// unset one for its value or comparing it is a mistake in the calling code and throws. Null can be
// compared, and equals an empty optional, but it has no value to give.
TEST(TriStateTest, TellsUnsetFromNullFromAValue) {
   Vask::TriState<uint64_t> unset;
   EXPECT_THROW(unset.GetValue(), Brask::NotInitializedException);
   EXPECT_THROW(unset.Equals(std::nullopt), Brask::NotInitializedException);
   Vask::TriState<uint64_t> null = Vask::TriState<uint64_t>::Null();
   EXPECT_TRUE(null.IsSet() && null.IsNull());
   EXPECT_THROW(null.GetValue(), Brask::NotInitializedException);
   EXPECT_TRUE(null.Equals(std::nullopt));
   EXPECT_EQ(null.ToOptional(), std::nullopt);
   Vask::TriState<uint64_t> value(7);
   EXPECT_EQ(value.GetValue(), 7u);
   EXPECT_TRUE(value.Equals(7u));
   EXPECT_FALSE(value.Equals(std::nullopt));
}

}  // namespace
