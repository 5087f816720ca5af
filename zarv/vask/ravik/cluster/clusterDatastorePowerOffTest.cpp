// The power-off files of a datastore over a temporary directory: the file's path and bytes, the
// check's answers, the worker's failure and time-out handling (a write held by the host file
// system), cancels, removals, and a callback that runs once however the worker and the time-out
// race.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "platform/hostfs/hostfs.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/clock.h"
#include "testing/mocks/cluster/fakeClusterManager.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/cluster/clusterDatastore.h"

namespace {

using namespace Vask::Cluster;
using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Status = ClusterManager::PowerOffFileOpStatus;

using ZarvCommon::kSecond;

// Every answer a callback got, by VM path.
class Answers {
public:
   // The returned callback keeps a pointer to this object, so the object has to outlive every
   // request it is handed to. The lock lets an answer arrive on a worker's thread while the test
   // reads.
   ClusterDatastore::PowerOffFileCallback Callback() {
      return [this](const std::string &vmPath, Status status) {
         std::lock_guard<std::mutex> hold(lock_);
         answers_[vmPath].push_back(status);
      };
   }
   // The copy is taken under the lock, and a path without an answer gives an empty list. The tests
   // compare plain numbers: a create answers 0 when the file is written, 2 on failure and 3 on a
   // time-out; a check answers 0 for a current file, 1 for a missing or stale one and 2 on an
   // error.
   std::vector<uint32_t> Of(const std::string &vmPath) {
      std::lock_guard<std::mutex> hold(lock_);
      auto it = answers_.find(vmPath);
      return it == answers_.end() ? std::vector<uint32_t>()
                                  : std::vector<uint32_t>(it->second.begin(), it->second.end());
   }
   // More answers than asked for also end the wait, so a test that must rule out a second answer
   // compares the whole list afterwards.
   bool WaitFor(const std::string &vmPath, size_t count) {
      return ZarvTesting::Eventually([&] { return Of(vmPath).size() >= count; });
   }

private:
   std::mutex lock_;
   std::map<std::string, std::vector<uint32_t>> answers_;
};

class PowerOffFileTest : public ZarvTesting::AppTest {
protected:
   // This body runs before the members below are destroyed, so an I/O item that still runs can
   // reach answers_ and the directory until WaitIdle returns. Injected errors are cleared first so
   // that none outlives its test.
   ~PowerOffFileTest() override {
      HostFs_ClearErrors();
      EXPECT_TRUE(manager_->WaitIdle());
   }

   // The time-out is in the clock's units, so a plain 1 is far less than a second. Both mount
   // flags are set because a false second flag makes the datastore count as not accessible, which
   // the removal test uses.
   Ref<ClusterDatastore> Make(uint32_t type = ClusterDatastore::kNfs, int64_t timeout = 30 * kSecond) {
      ClusterDatastore::Settings settings;
      settings.powerOffFileCreateTimeout = timeout;
      Ref<ClusterDatastore> ds = Brask::MakeRef<ClusterDatastore>(*manager_, dir_.path(), type, "", settings);
      ds->SetMountedLocally(true, true);
      return ds;
   }
   // A VM in its own directory below the datastore.
   std::string Vm(const std::string &name) {
      ::mkdir((dir_ / name).c_str(), 0700);
      // For "vm-1" this gives <dir>/vm-1/vm-1.cfg. The separate directory matters: the power-off
      // file has a fixed name, so two VMs in one directory would share one file.
      return dir_ / name + "/" + name + ".cfg";
   }
   static std::string FileOf(const std::string &vmPath) {
      std::string path;
      EXPECT_EQ(ClusterDatastore::GetPowerOffPath(vmPath, path), 0);
      return path;
   }
   // A file that can't be opened reads as an empty string, the same as an empty file.
   static std::string Contents(const std::string &path) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      return bytes.str();
   }
   static bool Exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }
   // Makes the check synchronous. It collects into its own Answers, so the counts in answers_ stay
   // those of the creates. The value 99 means that no answer came, a number no status in these
   // tests uses; EXPECT is used since ASSERT can't stand in a function that returns a value.
   uint32_t Check(ClusterDatastore &ds, const std::string &vmPath) {
      Answers answers;
      ds.CheckIfPowerOffFileExists(vmPath, answers.Callback());
      EXPECT_TRUE(answers.WaitFor(vmPath, 1));
      std::vector<uint32_t> got = answers.Of(vmPath);
      return got.empty() ? 99 : got.front();
   }
   // Tests advance the clock first and then call this, so the age of a request is judged at a time
   // the test has chosen.
   void CheckTimeout(ClusterDatastore &ds) {
      ZarvMutexHold hold(ds.GetLock());
      ds.CheckPowerOffFileTimeout();
   }
   // Matches the whole line at exactly this level, so a change to a message's wording or level
   // fails the test.
   bool Logged(int level, const std::string &text) {
      std::vector<std::string> lines = ZarvTesting::Texts(capture_, level, "Cluster");
      return std::find(lines.begin(), lines.end(), text) != lines.end();
   }
   size_t Count(int level, const std::string &text) {
      std::vector<std::string> lines = ZarvTesting::Texts(capture_, level, "Cluster");
      return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
   }

   // The order of these members matters: the clock is installed before the manager is made and
   // stays until the manager is gone, while answers_, declared last, is destroyed first.
   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   Brask::System::ScopedClock useClock_{clock_};
   TempDir dir_;
   Ref<ClusterMocks::FakeClusterManager> manager_{Brask::MakeRef<ClusterMocks::FakeClusterManager>()};
   Brask::Service::LogCapture capture_{{"Cluster"}};
   Answers answers_;
};

// The file's path is the VM path with everything after the last slash replaced, so "/vm1.cfg"
// gives a file in the root, and a path without a slash has no directory to use.
TEST_F(PowerOffFileTest, PathIsTheVmsDirectoryAndAPathWithoutSlashFailsEveryPendingRequest) {
   std::string path;
   EXPECT_EQ(ClusterDatastore::GetPowerOffPath("/dunmar/volumes/ds1/vm1/vm1.cfg", path), 0);
   EXPECT_EQ(path, "/dunmar/volumes/ds1/vm1/.TolvarHA-poweroff");
   EXPECT_EQ(ClusterDatastore::GetPowerOffPath("/vm1.cfg", path), 0);
   EXPECT_EQ(path, "/.TolvarHA-poweroff");
   EXPECT_NE(ClusterDatastore::GetPowerOffPath("vm1.cfg", path), 0);
   EXPECT_TRUE(Logged(kLogError, "Could not determine directory for vm1.cfg"));

   Ref<ClusterDatastore> ds = Make();
   const std::string second = Vm("vm-2");
   // Holding the I/O queues both requests before the worker looks at the first. Otherwise the
   // first could fail alone and the second, whose path is good, would succeed.
   manager_->Hold(true);
   ds->CreatePowerOffFile("vm1.cfg", answers_.Callback());
   ds->CreatePowerOffFile(second, answers_.Callback());
   manager_->RunHeld();
   manager_->Hold(false);
   EXPECT_EQ(answers_.Of("vm1.cfg"), std::vector<uint32_t>{2});
   EXPECT_EQ(answers_.Of(second), std::vector<uint32_t>{2});
   EXPECT_TRUE(Logged(kLogError, "Error getting power off path for vm1.cfg"));
   EXPECT_FALSE(Exists(FileOf(second)));
   EXPECT_EQ(ds->PendingPowerOffFileCount(), 0u);
   // A path that can't be worked out is an error for the check too, not a missing file.
   EXPECT_EQ(Check(*ds, "vm1.cfg"), 2u);
}

TEST_F(PowerOffFileTest, FileHoldsTheFaultDomainIdAndTheCheckTellsCurrentStaleAndMissing) {
   manager_->SetFaultDomainId("dom7");
   Ref<ClusterDatastore> ds = Make();
   const std::string vm = Vm("vm-1");
   const std::string file = FileOf(vm);

   EXPECT_EQ(Check(*ds, vm), 1u);
   EXPECT_TRUE(Logged(kLogVerbose, "Power off file " + file + " not found"));

   ds->CreatePowerOffFile(vm, answers_.Callback());
   ASSERT_TRUE(answers_.WaitFor(vm, 1));
   EXPECT_EQ(answers_.Of(vm), std::vector<uint32_t>{0});
   EXPECT_EQ(Contents(file), "dom7");
   struct stat record {};
   ASSERT_EQ(::stat(file.c_str(), &record), 0);
   EXPECT_EQ(record.st_mode & 0777, 0600u);
   EXPECT_EQ(Check(*ds, vm), 0u);
   EXPECT_TRUE(Logged(kLogVerbose, "Power off file " + file + " exists"));

   // The file still holds "dom7". Only the manager's id has changed, which is enough to turn the
   // answer from 0 to 1 while the file stays on disk.
   manager_->SetFaultDomainId("dom8");
   EXPECT_EQ(Check(*ds, vm), 1u);
   EXPECT_TRUE(
      Logged(kLogInfo, "Found stale power off file for " + file + " with faultDomainId=dom7 - treating as not found"));

   // Each error is injected for one call, so the read error is used up before the open error is
   // tried. A file that can't be read must answer 2: taking it for missing would hide the failure.
   HostFs_InjectError(file.c_str(), HOSTFS_CALL_READ, EIO, 1);
   EXPECT_EQ(Check(*ds, vm), 2u);
   HostFs_InjectError(file.c_str(), HOSTFS_CALL_OPEN, EACCES, 1);
   EXPECT_EQ(Check(*ds, vm), 2u);
   EXPECT_TRUE(
      Logged(kLogError, "Error opening power off file at " + file + " error " + Brask::SystemErrorText(EACCES)));

   ds->RemovePowerOffFile(vm);
   // A removal has no callback, so the test waits for the manager to go idle before it looks at
   // the disk.
   EXPECT_TRUE(manager_->WaitIdle());
   EXPECT_FALSE(Exists(file));
   EXPECT_TRUE(Logged(kLogVerbose, "Removed power off file " + file));
}

TEST_F(PowerOffFileTest, PelvoKeepsNoFileAndItsCheckAnswersAtOnce) {
   Ref<ClusterDatastore> ds = Make(ClusterDatastore::kPelvo);
   const std::string vm = Vm("vm-1");
   manager_->Hold(true);
   ds->CheckIfPowerOffFileExists(vm, answers_.Callback());
   // Answered on the caller's thread, before any I/O item could run.
   EXPECT_EQ(answers_.Of(vm), std::vector<uint32_t>{1});
   ds->CreatePowerOffFile(vm, answers_.Callback());
   ds->RemovePowerOffFile(vm);
   EXPECT_EQ(ds->CancelPowerOffFile(vm), 0u);
   // With the I/O held, a queued item would be counted here; zero shows that none of the four
   // calls queued one.
   EXPECT_EQ(manager_->HeldCount(), 0u);
   manager_->Hold(false);
   EXPECT_FALSE(Exists(FileOf(vm)));
   // The single answer is the check's. The create on this type returns without ever calling its
   // callback.
   EXPECT_EQ(answers_.Of(vm).size(), 1u);
}

TEST_F(PowerOffFileTest, AFailedOpenFailsTheQueuedRequestsOnceEach) {
   Ref<ClusterDatastore> ds = Make();
   const std::vector<std::string> vms = {Vm("vm-1"), Vm("vm-2"), Vm("vm-3")};
   // Only the first VM's file refuses the open, and it does so until the errors are cleared. The
   // other two could have been written, so their 2 comes from sharing the queue with the failed
   // request.
   HostFs_InjectError(FileOf(vms[0]).c_str(), HOSTFS_CALL_OPEN, EACCES, -1);
   manager_->Hold(true);
   for (const auto &vm : vms) {
      ds->CreatePowerOffFile(vm, answers_.Callback());
   }
   manager_->RunHeld();
   for (const auto &vm : vms) {
      EXPECT_EQ(answers_.Of(vm), std::vector<uint32_t>{2}) << vm;
      EXPECT_FALSE(Exists(FileOf(vm))) << vm;
   }
   EXPECT_EQ(ds->PendingPowerOffFileCount(), 0u);
   EXPECT_TRUE(Logged(kLogVerbose, "Failing 3 pending power offs because of error " + Brask::SystemErrorText(EACCES)));

   // A failed write fails the same way, and the VM can be asked again afterwards.
   HostFs_ClearErrors();
   // The error lasts for one sync: the first create adds a 2, the next one a 0. The second is
   // accepted only because the failed request has left the queue.
   HostFs_InjectError(FileOf(vms[1]).c_str(), HOSTFS_CALL_FSYNC, EIO, 1);
   ds->CreatePowerOffFile(vms[1], answers_.Callback());
   manager_->RunHeld();
   EXPECT_EQ(answers_.Of(vms[1]), (std::vector<uint32_t>{2, 2}));
   ds->CreatePowerOffFile(vms[1], answers_.Callback());
   manager_->RunHeld();
   EXPECT_EQ(answers_.Of(vms[1]), (std::vector<uint32_t>{2, 2, 0}));
   manager_->Hold(false);
}

TEST_F(PowerOffFileTest, AStalledWriteTimesOutEveryQueuedRequestAndTheVmCanBeAskedAgain) {
   Ref<ClusterDatastore> ds = Make();
   const std::string first = Vm("vm-1");
   const std::string second = Vm("vm-2");
   const std::string third = Vm("vm-3");
   HostFs_HoldWrites(FileOf(first).c_str(), 1);
   ds->CreatePowerOffFile(first, answers_.Callback());
   ds->CreatePowerOffFile(second, answers_.Callback());
   ds->CreatePowerOffFile(third, answers_.Callback());
   // The worker must be stuck in the first VM's write before the cancels below, or that request
   // might still count as queued.
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return HostFs_HeldWrites(FileOf(first).c_str()) == 1; }));

   // Before the time-out, cancels tell in progress from queued, and a duplicate is refused.
   EXPECT_EQ(ds->CancelPowerOffFile(Vm("vm-9")), 1u);
   // Cancel answers 2 for the request being written, 1 for a VM with no request and 0 for one
   // taken out of the queue. A cancelled request gets no callback, so the third VM's answers stay
   // empty to the end.
   EXPECT_EQ(ds->CancelPowerOffFile(first), 2u);
   EXPECT_EQ(ds->CancelPowerOffFile(third), 0u);
   ds->CreatePowerOffFile(second, answers_.Callback());
   EXPECT_TRUE(Logged(kLogError, second + " already pending for power off file"));

   // The limit itself is not yet a time-out: at exactly 30 seconds nothing is reported, and one
   // clock unit more reports both the request being written and the one queued behind it.
   clock_.Advance(30 * kSecond);
   CheckTimeout(*ds);
   ZarvTesting::Briefly();
   EXPECT_TRUE(answers_.Of(first).empty());
   clock_.Advance(1);
   CheckTimeout(*ds);
   ASSERT_TRUE(answers_.WaitFor(first, 1));
   ASSERT_TRUE(answers_.WaitFor(second, 1));
   EXPECT_EQ(answers_.Of(first), std::vector<uint32_t>{3});
   EXPECT_EQ(answers_.Of(second), std::vector<uint32_t>{3});
   EXPECT_TRUE(Logged(kLogVerbose, "Power-off file creation timeout for " + first));

   // The stalled write now ends, long after its request was answered with 3. The worker finds that
   // request no longer first in the list and must neither answer it again nor remove another.
   HostFs_HoldWrites(FileOf(first).c_str(), 0);
   EXPECT_TRUE(manager_->WaitIdle());
   EXPECT_EQ(answers_.Of(first), std::vector<uint32_t>{3});
   EXPECT_TRUE(answers_.Of(third).empty());
   EXPECT_TRUE(Logged(kLogVerbose, "Don't remove vm " + first +
                                      " from _createPowerOffFileList as it's different from the first element"));

   // The timed-out requests were answered: asking again queues new ones.
   ds->CreatePowerOffFile(first, answers_.Callback());
   ds->CreatePowerOffFile(second, answers_.Callback());
   // The second VM already has its time-out answer, so two are awaited. Requests are served in
   // order, so the first VM's new answer is there by then as well.
   ASSERT_TRUE(answers_.WaitFor(second, 2));
   EXPECT_EQ(answers_.Of(first), (std::vector<uint32_t>{3, 0}));
   EXPECT_EQ(answers_.Of(second), (std::vector<uint32_t>{3, 0}));
   // The one line is from the duplicate refused earlier, so asking again after the time-out was
   // not taken for a duplicate.
   EXPECT_EQ(Count(kLogError, second + " already pending for power off file"), 1u);
   EXPECT_TRUE(Exists(FileOf(second)));
   EXPECT_FALSE(Exists(FileOf(third)));
}

TEST_F(PowerOffFileTest, ATimeOutOfZeroNeverReports) {
   Ref<ClusterDatastore> ds = Make(ClusterDatastore::kNfs, 0);
   const std::string vm = Vm("vm-1");
   // The held write keeps the request pending while an hour passes on the clock; once let go, it
   // still ends normally with 0.
   HostFs_HoldWrites(FileOf(vm).c_str(), 1);
   ds->CreatePowerOffFile(vm, answers_.Callback());
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return HostFs_HeldWrites(FileOf(vm).c_str()) == 1; }));
   clock_.Advance(3600 * kSecond);
   CheckTimeout(*ds);
   ZarvTesting::Briefly();
   EXPECT_TRUE(answers_.Of(vm).empty());
   HostFs_HoldWrites(FileOf(vm).c_str(), 0);
   ASSERT_TRUE(answers_.WaitFor(vm, 1));
   EXPECT_EQ(answers_.Of(vm), std::vector<uint32_t>{0});
}

TEST_F(PowerOffFileTest, WorkerAndTimeOutRacingCallEachCallbackOnce) {
   Ref<ClusterDatastore> ds = Make(ClusterDatastore::kNfs, 1);
   // The VMs share a directory, so the worker writes one file over and over; in memory, so that a
   // thousand syncs stay cheap.
   char pattern[] = "/dev/shm/ravikPowerOffXXXXXX";
   ASSERT_NE(::mkdtemp(pattern), nullptr);
   const std::string dir = pattern;
   std::vector<std::string> vms;
   for (int i = 0; i < 1000; ++i) {
      // The VM paths differ, so each has its own answers, but all lead to the same file in the
      // shared directory.
      vms.push_back(dir + "/vm-" + std::to_string(i) + ".cfg");
      ds->CreatePowerOffFile(vms.back(), answers_.Callback());
      while (answers_.Of(vms.back()).empty()) {
         // Each step of 2 exceeds the time-out of 1, so a request still pending is overdue at
         // every check, and either side may answer first.
         clock_.Advance(2);
         CheckTimeout(*ds);
         std::this_thread::yield();
      }
   }
   // The loop above stops at the first answer. A second one from the losing side could come later,
   // so the worker is left to finish before the answers are counted.
   EXPECT_TRUE(manager_->WaitIdle());
   ZarvTesting::Briefly();
   size_t timedOut = 0;
   for (const auto &vm : vms) {
      std::vector<uint32_t> got = answers_.Of(vm);
      ASSERT_EQ(got.size(), 1u) << vm;
      ASSERT_TRUE(got[0] == 0 || got[0] == 3) << vm << " " << got[0];
      timedOut += got[0] == 3;
   }
   // How many requests time out depends on thread scheduling, so the number is recorded and not
   // checked.
   RecordProperty("timedOut", static_cast<int>(timedOut));
   ::unlink((dir + "/.TolvarHA-poweroff").c_str());
   ::rmdir(dir.c_str());
}

TEST_F(PowerOffFileTest, RemovalsSkipMissingFilesAndAFailureAbortsTheRest) {
   Ref<ClusterDatastore> ds = Make();
   const std::vector<std::string> vms = {Vm("vm-1"), Vm("vm-2"), Vm("vm-3"), Vm("vm-4"), Vm("vm-5")};
   // Starts at 1, which leaves vm-1 without a file: its removal must pass without a warning and
   // without stopping the others.
   for (size_t i = 1; i < vms.size(); ++i) {
      std::ofstream(FileOf(vms[i])) << "fd-1";
   }
   // The error hits only vm-3, and only once. The removals of vm-4 and vm-5 would have worked, so
   // the file of vm-4 that remains shows that they were not tried.
   HostFs_InjectError(FileOf(vms[2]).c_str(), HOSTFS_CALL_UNLINK, EACCES, 1);
   // The removals are held so that all five are queued when the third one fails.
   manager_->Hold(true);
   for (const auto &vm : vms) {
      ds->RemovePowerOffFile(vm);
   }
   manager_->RunHeld();
   manager_->Hold(false);
   EXPECT_FALSE(Exists(FileOf(vms[1])));
   EXPECT_TRUE(Exists(FileOf(vms[2])));
   EXPECT_TRUE(Exists(FileOf(vms[3])));
   EXPECT_TRUE(
      Logged(kLogWarning, "Removal of " + FileOf(vms[2]) + " failed with error " + Brask::SystemErrorText(EACCES)));
   EXPECT_TRUE(Logged(kLogWarning, "Aborting remove of power off " + vms[3]));
   EXPECT_TRUE(Logged(kLogWarning, "Aborting remove of power off " + vms[4]));
   std::vector<std::string> warnings = ZarvTesting::Texts(capture_, kLogWarning, "Cluster");
   // Looks for both the VM's path and its file's path, since the warnings name one or the other.
   EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                           [&](const std::string &line) {
                              return line.find(vms[0]) != std::string::npos ||
                                     line.find(FileOf(vms[0])) != std::string::npos;
                           }),
             0);

   // A datastore this host does not reach drops the removal.
   ds->SetMountedLocally(true, false);
   ds->RemovePowerOffFile(vms[3]);
   EXPECT_TRUE(manager_->WaitIdle());
   EXPECT_TRUE(Exists(FileOf(vms[3])));
   EXPECT_TRUE(
      Logged(kLogWarning, "Can't remove power off file for " + vms[3] + " because datastore is not accessible"));
}

}  // namespace
