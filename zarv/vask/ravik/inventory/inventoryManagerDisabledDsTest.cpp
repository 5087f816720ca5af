/*
 * Tests how the inventory takes a datastore out of use and gives it back, on a simulated clock so
 * that waits of minutes pass at once. The fixture mounts one datastore and publishes a mock
 * cluster manager whose heartbeat answers each test scripts. A disabling call blocks until it is
 * notified, so the tests start it on a second thread, wait for its "disable" record, then notify,
 * clear or move the clock and read the outcome from the future. The last tests cover lock states,
 * the power-off retry set and the FT marks, which need no second thread.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <utility>

#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/tamskTypes.h"
#include "testing/mocks/cluster/mockClusterManager.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/inventory/inventoryTestSupport.h"
#include "zarv/common/workItems.h"

namespace {

using namespace InventoryTesting;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using testing::_;
using testing::NiceMock;
using QuiesceFailed = Tamsk::Fault::QuiesceDatastoreIOForHAFailed::Exception;

using ZarvCommon::kSecond;
const std::string kDs = "/a/b";

class DisabledDatastoreTest : public InventoryTest {
protected:
   DisabledDatastoreTest() {
      // The id ends up in the fault of a failed disable, where ExpectFault looks for it.
      ON_CALL(*manager_, GetHostId(_)).WillByDefault([](std::string &id) { id = "host-17"; });
      ON_CALL(*manager_, IsHeartbeatDatastore(_)).WillByDefault([this](const std::string &) {
         heartbeatAsks_.push_back(clock_.MonotonicMicros());
         // The time of the question is recorded before the clock moves, and the exchange resets
         // the step to 0, so that one question alone uses up the time.
         clock_.Advance(std::exchange(advanceOnAsk_, 0));
         // The first comparison keeps the counter from falling below 0. With 3 it answers true
         // three times and false from then on.
         return heartbeatAnswers_ > 0 && heartbeatAnswers_-- > 0;
      });
      Vask::Cluster::ClusterManager::PublishForTest(manager_);
      // The sleeps of a disabling call move the clock at once.
      Neighbours().sleep = [this](int64_t micros) {
         sleeps_.push_back(micros);
         clock_.Advance(micros);
      };
      // Mounts kDs under the id "ds-7". The ADD makes the first recorded batch, which is why
      // Announced skips one batch by default.
      Apply({Change(kDs, DsStateChange::ADD, "", "ds-7")});
   }
   ~DisabledDatastoreTest() override {
      // Once the system clock is back, re-enables still pending would run at once, in a later test.
      for (const std::string &id : [this] {
              std::vector<std::string> ids;
              for (const auto &entry : DisabledDatastores()) {
                 ids.push_back(entry.first);
              }
              return ids;
           }()) {
         inventory_->ClearDatastoreDisabled(id);
      }
      Vask::Cluster::ClusterManager::PublishForTest({});
   }

   // The types of the announced records of kDs after the first n batches.
   std::vector<uint32_t> Announced(size_t skip = 1) {
      // Joins the batches into one list, so a test checks the order of the records without
      // depending on how they were grouped into batches.
      std::vector<uint32_t> types;
      auto batches = recorder_->Batches();
      for (size_t i = skip; i < batches.size(); ++i) {
         for (const auto &change : batches[i]) {
            types.push_back(change->changeType);
         }
      }
      return types;
   }

   // Runs the disabling call on a thread of its own; watching_ counts the calls started.
   std::future<void> DisableAsync() {
      // The async policy forces a real thread; a deferred call would not start before get(). The
      // future's destructor waits for the thread, so a test has to bring the call to its end by a
      // release or by the timeout.
      return std::async(std::launch::async, [this] {
         ++watching_;
         inventory_->SetDatastoreDisabled(kDs);
      });
   }

   // Waits until the last announced record is the disabling call's "disable" and the call waits for
   // the release on the clock.
   void WaitForDisableRecord() {
      // The last record is compared, not just any, because a test that disables in a loop still
      // has the "disable" of the earlier round in the list.
      ASSERT_TRUE(ZarvTesting::Eventually([&] {
         std::vector<uint32_t> types = Announced();
         return !types.empty() && types.back() == DsStateChange::DISABLED;
      }));
      ASSERT_TRUE(clock_.WaitIdle()) << Brask::System::SimulatedClock::LastBusyThreads();
   }

   // Moves the clock, once all is idle at each step, until the call has ended.
   void RunOut(std::future<void> &call) {
      for (;;) {
         // Idle comes first: a thread that is still running could otherwise start its wait only
         // after the clock was moved, and its deadline would shift.
         ASSERT_TRUE(clock_.WaitIdle()) << Brask::System::SimulatedClock::LastBusyThreads();
         if (call.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
            return;
         }
         // Steps of 10 s reach the end of the 300 s wait in about 30 rounds, and overshoot it by
         // less than one step.
         clock_.Advance(10 * kSecond);
      }
   }

   // get() blocks until the call has ended and rethrows its exception here. Beyond the fault's
   // fields, this checks that a failed disable leaves nothing behind: no mark, no map entry and no
   // timer.
   void ExpectFault(std::future<void> &call) {
      try {
         call.get();
         ADD_FAILURE() << "the disable succeeded";
      } catch (const QuiesceFailed &e) {
         Tamsk::Fault::QuiesceDatastoreIOForHAFailed *fault = e.GetFault();
         EXPECT_EQ(fault->name.value, kDs);
         EXPECT_EQ(fault->dsName, kDs);
         EXPECT_EQ(fault->hostName, "host-17");
         // Fatal, because the next line dereferences the pointer.
         ASSERT_TRUE(fault->host);
         EXPECT_EQ(fault->host->GetId(), "host-17");
         ASSERT_TRUE(fault->ds);
         EXPECT_EQ(fault->ds->GetId(), "ds-7");
         EXPECT_EQ(fault->type.value, Pektra::GetManagedType<Tamsk::Datastore>()->GetName());
      }
      EXPECT_FALSE(inventory_->IsDatastoreDisabled(kDs));
      EXPECT_TRUE(DisabledDatastores().empty());
      EXPECT_TRUE(DisabledDsTimers().empty());
   }

   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   // Installs clock_ as the clock in use, so it has to be declared after it. It is destroyed only
   // after the destructor's body has run, which lets that body clear the marks while simulated
   // time still holds.
   Brask::System::ScopedClock scoped_{clock_};
   // NiceMock keeps gmock quiet about calls for which a test sets no expectation.
   Ref<NiceMock<ClusterMocks::MockClusterManager>> manager_{new NiceMock<ClusterMocks::MockClusterManager>()};
   // The clock's time at each heartbeat question. It is filled on the disabling call's thread
   // without a lock, so a test reads it after the future has been collected.
   std::vector<int64_t> heartbeatAsks_;
   // The length of each sleep in microseconds, in order; the same rule for reading applies as for
   // heartbeatAsks_.
   std::vector<int64_t> sleeps_;
   // How many times IsHeartbeatDatastore still answers true.
   int heartbeatAnswers_ = 0;
   // The clock moves by this much when the heartbeat use is asked next.
   int64_t advanceOnAsk_ = 0;
   // Calls whose thread took the clock's watch.
   std::atomic<int> watching_{0};
};

TEST_F(DisabledDatastoreTest, ReleasedDatastoreSettlesForASecond) {
   std::future<void> call = DisableAsync();
   WaitForDisableRecord();
   // Checked before the lookup below, since operator[] would add an empty entry for a missing key
   // and the dereference would then fail.
   ASSERT_EQ(DisabledDatastores().count(kDs), 1u);
   // The slashes of the path become dashes in the lock's name: "/a/b" gives "-a-b".
   EXPECT_EQ(DisabledDatastores()[kDs]->release->GetName(), "DisabledDsLock#-a-b");
   const int64_t notified = clock_.MonotonicMicros();
   inventory_->NotifyDatastoreLock(kDs);
   call.get();
   // Nothing but the sleep hook moves the clock here, so the difference is exactly the time the
   // call slept. The heartbeat question is answered false at once, which leaves the one second of
   // settling and no polls.
   EXPECT_EQ(clock_.MonotonicMicros() - notified, kSecond);
   EXPECT_EQ(sleeps_, std::vector<int64_t>{kSecond});
   EXPECT_TRUE(inventory_->IsDatastoreDisabled(kDs)) << "the mark stays";
   // The timer that will end the mark by itself if nobody clears it; the next test lets it run
   // out.
   EXPECT_EQ(DisabledDsTimers().size(), 1u);
   EXPECT_TRUE(Logged(kLogInfo, "Mark datastore (/a/b) disabled"));
   EXPECT_TRUE(Logged(kLogInfo, "Notify lock on the disabled datastore (/a/b)"));

   // A settled disable: the second call does nothing.
   inventory_->SetDatastoreDisabled(kDs);
   EXPECT_TRUE(Logged(kLogInfo, "Datastore (/a/b) is already disabled. Do nothing"));
   EXPECT_EQ(Count(kLogInfo, "Mark datastore (/a/b) disabled"), 1);
   Drain();
   EXPECT_EQ(Announced(), std::vector<uint32_t>{DsStateChange::DISABLED});

   inventory_->ClearDatastoreDisabled(kDs);
   // The second clear finds no mark: it logs that and generates no further "enable", hence the
   // count of 1 below.
   inventory_->ClearDatastoreDisabled(kDs);
   Drain();
   EXPECT_FALSE(inventory_->IsDatastoreDisabled(kDs));
   EXPECT_TRUE(Logged(kLogInfo, "Unmark datastore (/a/b) as disabled"));
   EXPECT_EQ(Count(kLogInfo, "Generate DsStateChange for datastore (/a/b) as ENABLED"), 1);
   EXPECT_TRUE(Logged(kLogInfo, "Datastore (/a/b) not disabled. Do nothing"));
   // The local host mounts it: "enable" comes back as an ADD.
   EXPECT_EQ(Announced(), (std::vector<uint32_t>{DsStateChange::DISABLED, DsStateChange::ADD}));
}

TEST_F(DisabledDatastoreTest, NotMountedHereSucceedsAtOnceAndExpires) {
   // Called on the test's own thread. Nobody could notify it or move the clock meanwhile, so the
   // call has to return without waiting for a release.
   inventory_->SetDatastoreDisabled("/mnt/elsewhere");
   EXPECT_TRUE(Logged(kLogInfo, "Datastore (/mnt/elsewhere) does not exist or is not mounted to the local host"));
   EXPECT_TRUE(inventory_->IsDatastoreDisabled("/mnt/elsewhere"));
   Drain();
   EXPECT_TRUE(Announced().empty());
   EXPECT_TRUE(heartbeatAsks_.empty());

   // The mark lasts 900 s: it is still there after 899 s and goes with the one second more.
   clock_.Advance(899 * kSecond);
   Drain();
   EXPECT_TRUE(inventory_->IsDatastoreDisabled("/mnt/elsewhere"));
   clock_.Advance(kSecond);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return !inventory_->IsDatastoreDisabled("/mnt/elsewhere"); }));
   ASSERT_TRUE(ZarvTesting::Eventually(
      [&] { return Logged(kLogInfo, "Generate DsStateChange for datastore (/mnt/elsewhere) as ENABLED"); }));
   Drain();
   // The "enable" of a datastore that is not mounted here is dropped, where that of a mounted one
   // turns into an ADD.
   EXPECT_TRUE(Logged(kLogInfo, "DsStateChange (/mnt/elsewhere) with type (6) is suppressed"));
}

TEST_F(DisabledDatastoreTest, NoWakeUpTimesOut) {
   std::future<void> call = DisableAsync();
   WaitForDisableRecord();
   RunOut(call);
   ExpectFault(call);
   EXPECT_TRUE(Logged(kLogInfo, "Timeout waiting for datastore (/a/b) to be released"));
   // The heartbeat use is asked only after a release, and none came.
   EXPECT_TRUE(heartbeatAsks_.empty());
   Drain();
   // The failed call takes its own "disable" back, so listeners see the datastore return.
   EXPECT_EQ(Announced(), (std::vector<uint32_t>{DsStateChange::DISABLED, DsStateChange::ADD}));
}

// Woken at t0 + 100 s while still heartbeating: five polls r/31 apart, doubling, with r the 200 s
// left; no sixth poll.
TEST_F(DisabledDatastoreTest, StillHeartbeatingPollsFiveTimes) {
   heartbeatAnswers_ = 100;
   std::future<void> call = DisableAsync();
   WaitForDisableRecord();
   // The clock has not moved since the call took its start.
   const int64_t t0 = clock_.MonotonicMicros();
   // Uses up 100 of the 300 s before the release, so that the polls have to share what is left and
   // not the full time.
   clock_.Advance(100 * kSecond);
   inventory_->NotifyDatastoreLock(kDs);
   ExpectFault(call);
   // The sleeps add up to 1 + 2 + 4 + 8 + 16 = 31 parts. 200,000,000 us / 31 is 6,451,612 us, and
   // 31 of those make 199,999,972 us, so rounding down keeps the polls within the budget.
   const int64_t s = 200 * kSecond / 31;
   EXPECT_EQ(sleeps_, (std::vector<int64_t>{s, 2 * s, 4 * s, 8 * s, 16 * s}));
   ASSERT_EQ(heartbeatAsks_.size(), 6u);
   EXPECT_EQ(heartbeatAsks_[0], t0 + 100 * kSecond);
   // Each poll asks before it sleeps. The first two questions both fall on the wake-up, the others
   // after 1, 3, 7 and 15 parts; the last sleep of 16 parts is followed by no question.
   EXPECT_EQ(heartbeatAsks_[5], t0 + 100 * kSecond + 15 * s);
   EXPECT_LE(clock_.MonotonicMicros() - t0, 300 * kSecond);
   EXPECT_TRUE(Logged(kLogInfo, "Need to wait for datastore (/a/b) freed from heartbeating"));
   EXPECT_TRUE(Logged(kLogInfo, "Datastore (/a/b) still used for HB"));
}

TEST_F(DisabledDatastoreTest, HeartbeatEndsDuringThePolls) {
   heartbeatAnswers_ = 3;
   std::future<void> call = DisableAsync();
   WaitForDisableRecord();
   inventory_->NotifyDatastoreLock(kDs);
   call.get();
   const int64_t s = 300 * kSecond / 31;
   // The three true answers go to the question on waking and to the first two polls, which sleep s
   // and 2s. The third poll hears false, and the usual second of settling follows.
   EXPECT_EQ(sleeps_, (std::vector<int64_t>{s, 2 * s, kSecond}));
   EXPECT_TRUE(inventory_->IsDatastoreDisabled(kDs));
}

// Under 31 us of budget left, or none (the release came at the end of the wait): no poll.
TEST_F(DisabledDatastoreTest, NoBudgetLeftFailsAtOnce) {
   for (int64_t left : {int64_t{30}, int64_t{0}}) {
      SCOPED_TRACE(left);
      heartbeatAnswers_ = 100;
      heartbeatAsks_.clear();
      sleeps_.clear();
      std::future<void> call = DisableAsync();
      WaitForDisableRecord();
      // The time goes by during the first question, so the budget is worked out after it: with 30
      // us left, 30 / 31 is 0 and there is nothing to sleep.
      advanceOnAsk_ = 300 * kSecond - left;
      inventory_->NotifyDatastoreLock(kDs);
      ExpectFault(call);
      EXPECT_EQ(heartbeatAsks_.size(), 1u);
      EXPECT_TRUE(sleeps_.empty());
      capture_.Clear();
      // Lets the "enable" of this failed round be recorded. Otherwise the next round's wait could
      // take this round's "disable" for its own.
      Drain();
   }
}

TEST_F(DisabledDatastoreTest, ClearWhileWaitingEndsInTheTimeout) {
   std::future<void> call = DisableAsync();
   WaitForDisableRecord();
   // Removes the entry that a notification looks up. The notification below therefore finds
   // nothing to release, and the waiting call runs on to its timeout.
   inventory_->ClearDatastoreDisabled(kDs);
   inventory_->NotifyDatastoreLock(kDs);
   EXPECT_FALSE(Logged(kLogInfo, "Notify lock on the disabled datastore (/a/b)"));
   RunOut(call);
   ExpectFault(call);
   EXPECT_TRUE(Logged(kLogInfo, "Timeout waiting for datastore (/a/b) to be released"));
   EXPECT_TRUE(Logged(kLogInfo, "Datastore (/a/b) not disabled. Do nothing"));
}

// A second call while the first waits shares the first's outcome: its failure, or its success.
TEST_F(DisabledDatastoreTest, ConcurrentSecondCallSharesTheOutcome) {
   for (bool release : {false, true}) {
      SCOPED_TRACE(release);
      capture_.Clear();
      std::future<void> first = DisableAsync();
      WaitForDisableRecord();
      // Read before the second thread starts. Its increase proves that the thread is running;
      // without that, the idle check could pass before the second call had even begun.
      const int before = watching_.load();
      std::future<void> second = DisableAsync();
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return watching_.load() > before; }));
      ASSERT_TRUE(clock_.WaitIdle()) << "the second call waits\n" << Brask::System::SimulatedClock::LastBusyThreads();
      EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
      if (release) {
         inventory_->NotifyDatastoreLock(kDs);
         first.get();
         second.get();
      } else {
         RunOut(first);
         ExpectFault(first);
         ExpectFault(second);
      }
      // The log was cleared at the start of the round, so this counts one round: two calls, one
      // mark.
      EXPECT_EQ(Count(kLogInfo, "Mark datastore (/a/b) disabled"), 1);
      EXPECT_FALSE(Logged(kLogInfo, "Datastore (/a/b) is already disabled. Do nothing"));
   }
}

TEST_F(DisabledDatastoreTest, LockStatesBecomeOneList) {
   // State 0 is dropped with a log line; 1, 2, 3 and 4 are announced as types 3, 7, 4 and 8, in
   // the order given and in a single batch.
   inventory_->SetDatastoreLockState({{"/mnt/a", 0}, {"/mnt/b", 1}, {"/mnt/c", 2}, {"/mnt/d", 3}, {"/mnt/e", 4}});
   inventory_->SetDatastoreLockState({});
   Drain();
   EXPECT_TRUE(Logged(kLogVerbose, "Ignoring lockstate change(0) on datastore(/mnt/a)"));
   EXPECT_TRUE(Logged(kLogVerbose, "Lock state change to 2 for datastore /mnt/c"));
   auto batches = recorder_->Batches();
   // The first batch is the fixture's ADD, the second holds the four changes.
   ASSERT_EQ(batches.size(), 2u) << "the empty list announces nothing";
   std::vector<std::string> announced;
   for (const auto &change : batches[1]) {
      announced.push_back(change->path + ":" + std::to_string(change->changeType));
      EXPECT_EQ(change->dsType, std::optional<uint32_t>(0));
      EXPECT_FALSE(change->headPartitionPath);
   }
   EXPECT_EQ(announced, (std::vector<std::string>{"/mnt/b:3", "/mnt/c:7", "/mnt/d:4", "/mnt/e:8"}));
}

TEST_F(DisabledDatastoreTest, LockStateAboveFourPanics) {
   // This style runs the test afresh in a child process instead of only forking, which matters
   // because the fixture's process has threads.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_DEATH(
      {
         ZarvTesting::CopyLogToStandardError();
         inventory_->SetDatastoreLockState({{"/mnt/a", 5}});
      },
      "NOT_REACHED .*inventoryManagerDisabledDs\\.cpp:[0-9]+");
}

TEST_F(DisabledDatastoreTest, RetrySetAndFtMarksAskForSnapshots) {
   std::vector<std::string> snapshots;
   std::mutex mutex;
   // The hook and the final check share the list, hence the mutex. It is taken for the check only
   // after the drain, when the requests have come through.
   Neighbours().processVmSnapshotRequest = [&](const Ref<Vask::Notifications::VmSnapshotRequest> &request) {
      std::lock_guard<std::mutex> hold(mutex);
      snapshots.push_back(request->_id);
   };
   inventory_->AddRetryCreatePowerOff("vm-1");
   inventory_->AddRetryCreatePowerOff("vm-1");
   EXPECT_TRUE(Logged(kLogVerbose, "Adding vm vm-1 to retryCreatePowerOff set"));
   EXPECT_TRUE(Logged(kLogError, "Vm vm-1 already in retryCreatePowerOff set"));
   EXPECT_EQ(RetryCreatePowerOffVms().size(), 1u);
   // Never added, so its removal asks for no snapshot.
   inventory_->RemoveRetryCreatePowerOff("vm-2");
   inventory_->RemoveRetryCreatePowerOff("vm-1");
   {
      ZarvMutexHold hold(inventory_->GetLock());
      // Made with the inventory's lock already held by the caller, which the method has to bear.
      // The VM has left the set by now, so no second request follows.
      inventory_->RemoveRetryCreatePowerOff("vm-1");
   }
   EXPECT_TRUE(Logged(kLogVerbose, "Removing vm vm-1 from retryCreatePowerOff set"));

   Ref<Brask::System::ScheduledItem> cleanup;
   ZarvUtil_ScheduleTimerWrapper([] {}, 900 * kSecond, cleanup, true);
   FtMarks()["vm-3"] = cleanup;
   EXPECT_TRUE(inventory_->IsMarkedFT("vm-3"));
   {
      ZarvMutexHold hold(inventory_->GetLock());
      EXPECT_TRUE(inventory_->IsMarkedFT("vm-3"));
   }
   inventory_->MarkFTDone("vm-3");
   EXPECT_FALSE(inventory_->IsMarkedFT("vm-3"));
   // Cancel() returns false because MarkFTDone has already cancelled the timer it found in the
   // mark.
   EXPECT_FALSE(cleanup->Cancel()) << "cancelled already";
   inventory_->MarkFTDone("vm-4");
   Drain();
   std::lock_guard<std::mutex> hold(mutex);
   // vm-4 had no mark and still gets a request: MarkFTDone asks in either case, while removal from
   // the retry set asks only for a VM that was in it.
   EXPECT_EQ(snapshots, (std::vector<std::string>{"vm-1", "vm-3", "vm-4"}));
}

}  // namespace
