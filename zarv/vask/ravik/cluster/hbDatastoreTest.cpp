// The heartbeat datastore: the heartbeat and power-on list files, their timing on a simulated
// clock, failures and back-off, disabling, a changed fault domain, and the stale-file cleanup.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "platform/hostfs/hostfs.h"
#include "testing/mocks/cluster/fakeClusterManager.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/cluster/dunmarUtils.h"
#include "zarv/vask/ravik/cluster/hbDatastore.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Vask::Cluster::DunmarUtils;
using Vask::Cluster::HBDatastore;

using ZarvCommon::kSecond;
const std::set<std::string> kTwoVms = {"/vol/a/a.cfg", "/vol/b/b.cfg"};

bool Exists(const std::string &path) {
   struct stat record {};
   return ::stat(path.c_str(), &record) == 0;
}

bool Contains(const std::vector<std::string> &lines, const std::string &text) {
   return std::find(lines.begin(), lines.end(), text) != lines.end();
}

uint64_t HeartbeatValue(const std::string &path) {
   std::string bytes = ReadFileText(path);
   uint64_t value = 0;
   if (bytes.size() == 8) {
      std::memcpy(&value, bytes.data(), 8);
   }
   return value;
}

class HBDatastoreTest : public ZarvTesting::AppTest {
protected:
   HBDatastoreTest() {
      // Well past the retry back-off, which is measured from a fail time of 0 too.
      clock_.Advance(1000 * kSecond);
      hb_ = Brask::MakeRef<HBDatastore>(*manager_, "host-17", dir_.path(), Vask::Cluster::HBDatastoreSettings());
   }
   ~HBDatastoreTest() override {
      manager_->WaitIdle();
      HostFs_ClearErrors();
      DunmarUtils::UnloadForTest();
   }
   std::string AgentDir(const std::string &fd = "fd-1") { return dir_.path() + "/.Tolvar-HA/RAVIK-" + fd; }
   std::string HbPath(const std::string &fd = "fd-1") { return AgentDir(fd) + "/host-17-hb"; }
   std::string PowerOnPath(const std::string &fd = "fd-1") { return AgentDir(fd) + "/host-17-poweron"; }
   // One tick, and the work it queued; isolatedListVersion as the main loop passes it.
   void Tick(uint64_t isolatedListVersion = 0) {
      hb_->Heartbeat(isolatedListVersion);
      ASSERT_TRUE(manager_->WaitIdle());
   }
   int Queued() { return manager_->ioItems.load() + manager_->retryItems.load(); }
   int64_t Now() { return clock_.MonotonicMicros(); }

   Brask::System::SimulatedClock &clock_{ZarvTesting::NewClock()};
   Brask::System::ScopedClock scoped_{clock_};
   TempDir dir_;
   Ref<ClusterMocks::FakeClusterManager> manager_{Brask::MakeRef<ClusterMocks::FakeClusterManager>()};
   Ref<HBDatastore> hb_;
   Brask::Service::LogCapture capture_{{"Cluster"}};
};

TEST_F(HBDatastoreTest, TheHeartbeatIsRewrittenEveryIntervalAndThePowerOnListOnlyOnChange) {
   Tick();
   EXPECT_EQ(Queued(), 0) << "disabled ticks do nothing";
   hb_->Enable(1, "/dev/none", dir_.path());
   manager_->SetPoweredOn(17, kTwoVms);
   Tick();
   ASSERT_TRUE(hb_->IsHeartbeating());
   EXPECT_EQ(HeartbeatValue(HbPath()), static_cast<uint64_t>(Now()));
   struct stat record {};
   ASSERT_EQ(::stat(AgentDir().c_str(), &record), 0);
   EXPECT_EQ(record.st_mode & 0777, 0700u);
   EXPECT_FALSE(Exists(PowerOnPath())) << "the list waits for the first write cycle";

   int before = Queued();
   clock_.Advance(4 * kSecond);
   Tick();
   EXPECT_EQ(Queued(), before) << "not due yet";
   clock_.Advance(1 * kSecond);
   Tick();
   EXPECT_EQ(HeartbeatValue(HbPath()), static_cast<uint64_t>(Now()));
   EXPECT_EQ(ReadFileText(PowerOnPath()), "17\n0\n2\n12 /vol/a/a.cfg\n12 /vol/b/b.cfg\n");
   EXPECT_TRUE(Contains(ZarvTesting::Texts(capture_, kLogVerbose, "Cluster"),
                        "Writing power-on-list @ " + PowerOnPath() + " with 2 vms isolated=false"));

   // An unchanged list is not written again, however long it waits.
   ::unlink(PowerOnPath().c_str());
   clock_.Advance(40 * kSecond);
   Tick();
   EXPECT_FALSE(Exists(PowerOnPath()));
}

TEST_F(HBDatastoreTest, AChangeIsWrittenOnceTheIntervalPassedAndARecreatedFileWritesAtOnce) {
   hb_->Enable(1, "", dir_.path());
   manager_->SetPoweredOn(17, kTwoVms);
   Tick();
   clock_.Advance(5 * kSecond);
   Tick();
   ASSERT_TRUE(Exists(PowerOnPath()));
   manager_->SetPoweredOn(18, {}, true);
   for (int i = 0; i < 5; ++i) {
      clock_.Advance(5 * kSecond);
      Tick();
      EXPECT_EQ(ReadFileText(PowerOnPath()).substr(0, 3), "17\n") << i;
   }
   clock_.Advance(6 * kSecond);
   Tick();
   EXPECT_EQ(ReadFileText(PowerOnPath()), "18\n1\n0\n");

   // A failed heartbeat write closes the file; ticks wait out the back-off, then the file is made
   // again on the retry queue and the list written at the next cycle though it did not change.
   HostFs_InjectError(HbPath().c_str(), HOSTFS_CALL_WRITE, EIO, 1);
   clock_.Advance(5 * kSecond);
   Tick();
   EXPECT_FALSE(hb_->IsHeartbeating());
   EXPECT_EQ(hb_->ioError.load(), static_cast<uint32_t>(EIO));
   EXPECT_TRUE(Contains(ZarvTesting::Texts(capture_, kLogError, "Cluster"),
                        "DS heartbeat writes to file " + HbPath() + " failed: " + Brask::SystemErrorText(EIO)));
   int before = Queued();
   clock_.Advance(59 * kSecond);
   Tick();
   EXPECT_EQ(Queued(), before);
   clock_.Advance(1 * kSecond);
   int retried = manager_->retryItems.load();
   Tick();
   EXPECT_EQ(manager_->retryItems.load(), retried + 1);
   EXPECT_TRUE(hb_->IsHeartbeating());
   EXPECT_EQ(hb_->ioError.load(), 0u);
   EXPECT_EQ(hb_->lastIOError.load(), static_cast<uint32_t>(EIO));
   EXPECT_FALSE(Exists(PowerOnPath())) << "creation removes the old list";
   clock_.Advance(5 * kSecond);
   Tick();
   EXPECT_EQ(ReadFileText(PowerOnPath()), "18\n1\n0\n");
}

// An isolated host's list goes out at the tick after each change, between heartbeats and within
// the write interval, so that the master reads its isolation response's power-offs together: here
// the response's ten power-offs come in three batches, the first 2 s after the last write.
TEST_F(HBDatastoreTest, AnIsolatedHostsListIsWrittenAtOnceWhateverTheInterval) {
   std::set<std::string> vms;
   for (int i = 0; i < 10; ++i) {
      vms.insert("/vol/a/vm-" + std::to_string(i) + ".cfg");
   }
   auto without = [&vms](size_t count) {
      std::set<std::string> left(std::next(vms.begin(), static_cast<long>(count)), vms.end());
      return left;
   };
   auto listed = [this] {
      std::string text = ReadFileText(PowerOnPath());
      return text.substr(0, text.find('\n', text.find('\n', text.find('\n') + 1) + 1));
   };
   hb_->Enable(1, "", dir_.path());
   manager_->SetPoweredOn(17, vms);
   Tick();
   clock_.Advance(5 * kSecond);
   Tick();
   ASSERT_EQ(listed(), "17\n0\n10");

   // The isolation itself, then the power-offs: 2, 7 and 1 of them, within a second.
   struct Step {
      int64_t after;  // microseconds since the step before
      uint64_t version;
      size_t off;
      const char *expected;
   };
   for (const Step &step : {Step{2 * kSecond, 18, 0, "18\n1\n10"}, Step{kSecond, 19, 2, "19\n1\n8"},
                            Step{10000, 20, 9, "20\n1\n1"}, Step{500000, 21, 10, "21\n1\n0"}}) {
      SCOPED_TRACE(step.version);
      clock_.Advance(step.after);
      manager_->SetPoweredOn(step.version, without(step.off), true);
      Tick(step.version);
      EXPECT_EQ(listed(), step.expected);
   }
   // Unchanged, an isolated list waits for the heartbeat's own interval like any other tick.
   const int before = Queued();
   clock_.Advance(kSecond);
   Tick(21);
   EXPECT_EQ(Queued(), before);

   // The end of the isolation is written at the next cycle too; later changes wait the interval again.
   manager_->SetPoweredOn(22, {});
   clock_.Advance(5 * kSecond);
   Tick();
   EXPECT_EQ(listed(), "22\n0\n0");
   manager_->SetPoweredOn(23, vms);
   clock_.Advance(5 * kSecond);
   Tick();
   EXPECT_EQ(listed(), "22\n0\n0");
}

TEST_F(HBDatastoreTest, OnTheClusterFileSystemTheFileStaysEmptyAndItsLockIsVerified) {
   manager_->SetProduct("7.0", "1");
   DunmarUtils::LoadLibrary(*manager_, RAVIK_TEST_SKARNUSER, true);
   hb_->Enable(HBDatastore::kDunmar, "/dev/sdz", dir_.path());
   Tick();
   ASSERT_TRUE(hb_->IsHeartbeating());
   int before = Queued();
   clock_.Advance(29 * kSecond);
   Tick();
   EXPECT_EQ(Queued(), before);
   clock_.Advance(1 * kSecond);
   Tick();
   EXPECT_EQ(Queued(), before + 1);
   EXPECT_EQ(ReadFileText(HbPath()), "");
   EXPECT_TRUE(hb_->IsHeartbeating());

   HostFs_InjectError(HbPath().c_str(), HOSTFS_CALL_IO, EIO, -1);
   clock_.Advance(30 * kSecond);
   Tick();
   EXPECT_FALSE(hb_->IsHeartbeating());
   EXPECT_TRUE(Contains(ZarvTesting::Texts(capture_, kLogError, "Cluster"),
                        "Lock verify for file " + HbPath() + " failed: " + Brask::SystemErrorText(EIO)));
   HostFs_ClearErrors();
   clock_.Advance(60 * kSecond);
   int retried = manager_->retryItems.load();
   Tick();
   EXPECT_EQ(manager_->retryItems.load(), retried + 1);
   EXPECT_TRUE(hb_->IsHeartbeating());
}

// A host stopped past its lease finds its heartbeat file's lock gone at its first write (every
// call on the file fails): the file is made again at the next tick, not after the I/O back-off of
// a failing disk, which a write that fails once still waits out (above). A make that fails too
// waits the back-off.
TEST_F(HBDatastoreTest, AWriteThatFindsTheLockLostMakesTheFileAgainAtTheNextTick) {
   for (const bool makeFails : {false, true}) {
      SCOPED_TRACE(makeFails);
      hb_ = Brask::MakeRef<HBDatastore>(*manager_, "host-17", dir_.path(), Vask::Cluster::HBDatastoreSettings());
      capture_.Clear();
      hb_->Enable(1, "", dir_.path());
      Tick();
      ASSERT_TRUE(hb_->IsHeartbeating());
      HostFs_InjectError(HbPath().c_str(), HOSTFS_CALL_IO, EIO, -1);
      clock_.Advance(5 * kSecond);
      Tick();
      EXPECT_FALSE(hb_->IsHeartbeating());
      EXPECT_TRUE(Contains(ZarvTesting::Texts(capture_, kLogInfo, "Cluster"),
                           "The lock of heartbeat file " + HbPath() + " is lost - making it again"));
      HostFs_ClearErrors();
      if (makeFails) {
         HostFs_InjectError(HbPath().c_str(), HOSTFS_CALL_OPEN, EIO, -1);
      }
      clock_.Advance(1 * kSecond);
      Tick();
      EXPECT_EQ(hb_->IsHeartbeating(), !makeFails);
      HostFs_ClearErrors();
      clock_.Advance(5 * kSecond);
      Tick();
      EXPECT_EQ(hb_->IsHeartbeating(), !makeFails) << "a failed make rests";
      clock_.Advance(60 * kSecond);
      Tick();
      EXPECT_TRUE(hb_->IsHeartbeating());
      hb_->Disable(false);
      ASSERT_TRUE(manager_->WaitIdle());
      clock_.Advance(100 * kSecond);
   }
}

TEST_F(HBDatastoreTest, ABusyHeartbeatFileIsTriedAgainAtTheNextTick) {
   hb_->Enable(1, "", dir_.path());
   std::string made;
   ASSERT_EQ(manager_->GetAgentDirectory(dir_.path(), true, made), 0);
   int holder = HostFs_Open(HbPath().c_str(), O_RDWR | O_CREAT | HOSTFS_O_EXCLUSIVE_LOCK, 0666);
   ASSERT_GE(holder, 0);
   Tick();
   EXPECT_FALSE(hb_->IsHeartbeating());
   EXPECT_EQ(hb_->ioError.load(), 0u);
   HostFs_Close(holder);
   Tick();
   EXPECT_TRUE(hb_->IsHeartbeating());
}

TEST_F(HBDatastoreTest, DisablingWithRemovalMidWriteRemovesBothFilesAfterIt) {
   hb_->Enable(1, "", dir_.path());
   manager_->SetPoweredOn(3, {"/vol/c.cfg"});
   Tick();
   manager_->Hold(true);
   clock_.Advance(5 * kSecond);
   hb_->Heartbeat();
   ASSERT_EQ(manager_->HeldCount(), 1u);
   hb_->Disable(true);
   EXPECT_TRUE(Exists(HbPath()));
   EXPECT_EQ(manager_->RunHeld(), 2) << "the write cycle, then the removal";
   EXPECT_FALSE(Exists(HbPath()));
   EXPECT_FALSE(Exists(PowerOnPath()));
   Tick();
   EXPECT_EQ(manager_->HeldCount(), 0u) << "disabled";
}

TEST_F(HBDatastoreTest, AFailedWriteCancelsThePendingRemoval) {
   hb_->Enable(1, "", dir_.path());
   Tick();
   manager_->Hold(true);
   clock_.Advance(5 * kSecond);
   hb_->Heartbeat();
   hb_->Disable(true);
   HostFs_InjectError(HbPath().c_str(), HOSTFS_CALL_SEEK, EIO, 1);
   EXPECT_EQ(manager_->RunHeld(), 1);
   EXPECT_TRUE(Exists(HbPath()));
   EXPECT_FALSE(hb_->IsHeartbeating());
}

TEST_F(HBDatastoreTest, ANewFaultDomainMovesTheFilesToItsDirectory) {
   hb_->Enable(1, "", dir_.path());
   Tick();
   manager_->SetFaultDomainId("fd-2");
   clock_.Advance(5 * kSecond);
   Tick();
   EXPECT_TRUE(
      Contains(ZarvTesting::Texts(capture_, kLogInfo, "Cluster"),
               "Ravik path for datastore " + dir_.path() + " changed from " + AgentDir() + " to " + AgentDir("fd-2")));
   EXPECT_FALSE(hb_->IsHeartbeating());
   EXPECT_EQ(hb_->ioError.load(), 0u);
   Tick();
   EXPECT_TRUE(hb_->IsHeartbeating());
   EXPECT_TRUE(Exists(HbPath("fd-2")));
   EXPECT_TRUE(Exists(HbPath())) << "the old files stay";
}

Ref<Vask::HostInfo> Host(const std::string &id, const std::vector<std::string> &datastores) {
   Ref<Vask::HostInfo> host(new Vask::HostInfo());
   host->hostId = id;
   for (const std::string &ds : datastores) {
      host->GetHeartbeatDatastore()->Append(ds);
   }
   return host;
}

TEST_F(HBDatastoreTest, CleanupRemovesTheFilesOfUnlistedHostsOnly) {
   TempDir other;
   std::string made;
   ASSERT_EQ(manager_->GetAgentDirectory(dir_.path(), true, made), 0);
   std::string agentDir = AgentDir();
   for (const char *name : {"host-1-hb", "host-1-poweron", "host-2-hb", "host-2-poweron", "host-3-poweron", "host-4-hb",
                            "-hb", "-poweron", "notes"}) {
      dir_.Write(std::string(".Tolvar-HA/RAVIK-fd-1/") + name, "x");
   }
   ASSERT_EQ(::mkdir((dir_.path() + "/.Tolvar-HA/RAVIK-fd-9").c_str(), 0700), 0);
   dir_.Write(".Tolvar-HA/RAVIK-fd-9/host-2-hb", "x");
   // Another holder keeps host 4's heartbeat file.
   int holder = HostFs_Open((agentDir + "/host-4-hb").c_str(), O_RDWR | HOSTFS_O_EXCLUSIVE_LOCK, 0);
   ASSERT_GE(holder, 0);

   Ref<Vask::HostList> list(new Vask::HostList());
   list->GetHost()->Append(Host("host-1", {dir_.path()}).GetPtr());
   list->GetHost()->Append(Host("host-9", {other.path()}).GetPtr());
   HBDatastore::CleanupStaleFiles(*manager_, list.GetPtr());
   HostFs_Close(holder);

   EXPECT_EQ(manager_->cleanupsDone.load(), 1);
   for (const char *kept : {"host-1-hb", "host-1-poweron", "host-4-hb", "-hb", "-poweron", "notes"}) {
      EXPECT_TRUE(Exists(agentDir + "/" + kept)) << kept;
   }
   for (const char *removed : {"host-2-hb", "host-2-poweron", "host-3-poweron", "host-3-hb"}) {
      EXPECT_FALSE(Exists(agentDir + "/" + removed)) << removed;
   }
   EXPECT_TRUE(Exists(dir_.path() + "/.Tolvar-HA/RAVIK-fd-9/host-2-hb"));
   std::vector<std::string> verbose = ZarvTesting::Texts(capture_, kLogVerbose, "Cluster");
   EXPECT_TRUE(
      Contains(verbose, "Open of " + agentDir + "/host-4-hb failed with error " + Brask::SystemErrorText(EBUSY)));
   // The other datastore has no agent directory yet.
   EXPECT_TRUE(Contains(verbose, "Access of " + other.path() + "/.Tolvar-HA/RAVIK-fd-1 failed with error " +
                                    Brask::SystemErrorText(ENOENT) + " - will retry later"));
}

}  // namespace
