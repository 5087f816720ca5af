#include "zarv/common/zarvScheduledSingleCallback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"

namespace {

using namespace Brask;
using ZarvTesting::Briefly;
using ZarvTesting::Eventually;

using ZarvCommon::kSecond;

// Holds a running target until the test opens it.
class Gate {
public:
   void Pass() {
      std::unique_lock<std::mutex> lock(_mutex);
      ++_entered;
      _changed.notify_all();
      _changed.wait(lock, [&] { return _open; });
   }
   void Open() {
      std::lock_guard<std::mutex> lock(_mutex);
      _open = true;
      _changed.notify_all();
   }
   int Entered() {
      std::lock_guard<std::mutex> lock(_mutex);
      return _entered;
   }

private:
   std::mutex _mutex;
   std::condition_variable _changed;
   bool _open = false;
   int _entered = 0;
};

class ScheduledSingleCallbackTest : public ZarvTesting::AppTest {
protected:
   ~ScheduledSingleCallbackTest() override {
      // Nothing may run into the next test, or after the simulated clock is gone.
      gate_.Open();
      for (Ref<ZarvScheduledSingleCallback> &callback : callbacks_) {
         callback->Cancel();
         EXPECT_TRUE(Eventually([&] { return !callback->IsRunning(); }));
      }
   }

   Ref<ZarvScheduledSingleCallback> Make(ZarvScheduledSingleCallback::Target target) {
      callbacks_.push_back(MakeRef<ZarvScheduledSingleCallback>(target));
      return callbacks_.back();
   }
   // A callback whose target counts its runs and, with gated, waits at the gate.
   Ref<ZarvScheduledSingleCallback> MakeCounting(bool gated = false) {
      return Make([this, gated] {
         ++runs_;
         if (gated) {
            gate_.Pass();
         }
      });
   }
   // Armed first: a run starts by leaving armed for running under one hold of the lock, so a look at
   // running first could miss a run that starts between the two looks and call it idle.
   bool Idle(ZarvScheduledSingleCallback &callback) { return !callback.IsArmed() && !callback.IsRunning(); }

   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   System::ScopedClock useClock_{clock_};
   std::atomic<int> runs_{0};
   Gate gate_;
   std::vector<Ref<ZarvScheduledSingleCallback>> callbacks_;
};

TEST_F(ScheduledSingleCallbackTest, SecondScheduleIsRefusedAndTheFirstDelayStands) {
   Ref<ZarvScheduledSingleCallback> callback = MakeCounting();
   EXPECT_TRUE(callback->Schedule(10 * kSecond));
   EXPECT_FALSE(callback->Schedule(1 * kSecond));
   EXPECT_TRUE(callback->IsArmed());
   clock_.Advance(10 * kSecond - 1);
   Briefly();
   EXPECT_EQ(runs_, 0);
   clock_.Advance(1);
   ASSERT_TRUE(Eventually([&] { return runs_ == 1 && Idle(*callback); }));
   Briefly();
   EXPECT_EQ(runs_, 1);
   // Idle again: the next Schedule arms.
   EXPECT_TRUE(callback->Schedule(0));
   ASSERT_TRUE(Eventually([&] { return runs_ == 2; }));
}

TEST_F(ScheduledSingleCallbackTest, ScheduleDuringARunRearmsFromTheCall) {
   Ref<ZarvScheduledSingleCallback> callback = MakeCounting(true);
   ASSERT_TRUE(callback->Schedule(0));
   ASSERT_TRUE(Eventually([&] { return gate_.Entered() == 1; }));
   EXPECT_TRUE(callback->IsRunning());
   clock_.Advance(2 * kSecond);
   EXPECT_TRUE(callback->Schedule(5 * kSecond));
   EXPECT_FALSE(callback->Schedule(0));
   clock_.Advance(1 * kSecond);
   gate_.Open();
   ASSERT_TRUE(Eventually([&] { return !callback->IsRunning(); }));
   EXPECT_TRUE(callback->IsArmed());
   clock_.Advance(4 * kSecond - 1);  // 5 s after the Schedule call, less a microsecond
   Briefly();
   EXPECT_EQ(runs_, 1);
   clock_.Advance(1);
   ASSERT_TRUE(Eventually([&] { return runs_ == 2 && Idle(*callback); }));
}

TEST_F(ScheduledSingleCallbackTest, ARearmDuringARunIsDueFromTheCallHoweverLongTheRunTakesToEnd) {
   // The thread that ends the run loses the whole delay right after its next read of the clock.
   // The next run is due when the delay has passed since the Schedule call, not a delay later.
   ZarvScheduledSingleCallback *self = nullptr;
   Ref<ZarvScheduledSingleCallback> callback = Make([&] {
      if (++runs_ == 1) {
         EXPECT_TRUE(self->Schedule(20 * kSecond));
         clock_.StallAfterMyNextRead(20 * kSecond);
      }
   });
   self = callback.GetPtr();
   const int64_t start = clock_.MonotonicMicros();
   ASSERT_TRUE(callback->Schedule(0));
   // A later read of that thread may take the stall and the next run follow at once.
   ASSERT_TRUE(Eventually([&] { return runs_ >= 1 && !callback->IsRunning(); }));
   clock_.TakeStall();  // when no read took it
   ASSERT_EQ(clock_.MonotonicMicros(), start + 20 * kSecond);
   ASSERT_TRUE(Eventually([&] { return runs_ == 2 && Idle(*callback); }));
}

TEST_F(ScheduledSingleCallbackTest, ADueTimeIsKeptAsGivenAndAPassedOneRunsAtOnce) {
   Ref<ZarvScheduledSingleCallback> callback = MakeCounting();
   const int64_t due = clock_.MonotonicMicros() + 10 * kSecond;
   clock_.Advance(4 * kSecond);  // the time between computing the due time and handing it over
   EXPECT_TRUE(callback->ScheduleAt(due));
   EXPECT_FALSE(callback->ScheduleAt(due - 5 * kSecond));
   clock_.Advance(6 * kSecond - 1);
   Briefly();
   EXPECT_EQ(runs_, 0);
   clock_.Advance(1);
   ASSERT_TRUE(Eventually([&] { return runs_ == 1 && Idle(*callback); }));

   EXPECT_TRUE(callback->ScheduleAt(due - 1));
   ASSERT_TRUE(Eventually([&] { return runs_ == 2 && Idle(*callback); }));
}

TEST_F(ScheduledSingleCallbackTest, RunLongerThanTheDelayIsFollowedAtOnce) {
   Gate gate;
   Ref<ZarvScheduledSingleCallback> callback = Make([&] {
      if (++runs_ == 1) {
         gate.Pass();
      }
   });
   ASSERT_TRUE(callback->Schedule(0));
   ASSERT_TRUE(Eventually([&] { return gate.Entered() == 1; }));
   EXPECT_TRUE(callback->Schedule(5 * kSecond));
   clock_.Advance(6 * kSecond);
   gate.Open();
   ASSERT_TRUE(Eventually([&] { return runs_ == 2 && Idle(*callback); }));  // no further time needed
}

TEST_F(ScheduledSingleCallbackTest, MinimumIntervalIsKeptOnlyWhenAskedFor) {
   using ZarvCommon::kHour;
   Ref<ZarvScheduledSingleCallback> callback = MakeCounting();
   callback->SetMinInterval(kHour);
   // Before the first run nothing holds it back, though the clock reads only 1 s.
   EXPECT_TRUE(callback->Schedule(0, true));
   ASSERT_TRUE(Eventually([&] { return runs_ == 1 && Idle(*callback); }));

   clock_.Advance(600 * kSecond);
   EXPECT_FALSE(callback->Schedule(0, true));
   EXPECT_FALSE(callback->IsArmed());
   EXPECT_TRUE(callback->Schedule(0, false));
   ASSERT_TRUE(Eventually([&] { return runs_ == 2 && Idle(*callback); }));

   clock_.Advance(kHour - 1);  // counted from the second run's start
   EXPECT_FALSE(callback->Schedule(0, true));
   clock_.Advance(1);
   EXPECT_TRUE(callback->Schedule(0, true));
   ASSERT_TRUE(Eventually([&] { return runs_ == 3; }));
}

TEST_F(ScheduledSingleCallbackTest, ThrowingTargetStillClearsRunningAndKeepsItsReschedule) {
   Service::LogCapture capture;
   ZarvScheduledSingleCallback *self = nullptr;
   Ref<ZarvScheduledSingleCallback> callback = Make([&] {
      if (++runs_ == 1) {
         EXPECT_TRUE(self->Schedule(1 * kSecond));
         throw InvalidStateException("vm-42 went away");
      }
   });
   self = callback.GetPtr();
   ASSERT_TRUE(callback->Schedule(0));
   ASSERT_TRUE(Eventually([&] { return runs_ == 1 && !callback->IsRunning(); }));
   EXPECT_TRUE(callback->IsArmed());
   ASSERT_TRUE(Eventually([&] { return capture.HasPrefix(Service::kLogError, "Workitem '': ignoring exception "); }));
   clock_.Advance(1 * kSecond);
   ASSERT_TRUE(Eventually([&] { return runs_ == 2 && Idle(*callback); }));
}

TEST_F(ScheduledSingleCallbackTest, NegativeDelayIsRefusedAndLeavesTheCallbackIdle) {
   Ref<ZarvScheduledSingleCallback> callback = MakeCounting();
   EXPECT_THROW(callback->Schedule(-1), InvalidArgumentException);
   EXPECT_TRUE(Idle(*callback));
   EXPECT_TRUE(callback->Schedule(0));
   ASSERT_TRUE(Eventually([&] { return runs_ == 1 && Idle(*callback); }));

   // Also while a run is in progress.
   Ref<ZarvScheduledSingleCallback> gated = MakeCounting(true);
   ASSERT_TRUE(gated->Schedule(0));
   ASSERT_TRUE(Eventually([&] { return gate_.Entered() == 1; }));
   EXPECT_THROW(gated->Schedule(-5), InvalidArgumentException);
   EXPECT_FALSE(gated->IsArmed());
}

TEST_F(ScheduledSingleCallbackTest, ConcurrentSchedulesNeverOverlapRunsAndEachArmingRunsOnce) {
   std::atomic<int> active{0};
   std::atomic<int> most{0};
   Ref<ZarvScheduledSingleCallback> callback = Make([&] {
      int now = ++active;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      for (int i = 0; i < 50; ++i) {
         std::this_thread::yield();
      }
      --active;
      ++runs_;
   });
   std::atomic<int> armed{0};
   std::vector<std::thread> schedulers;
   for (int t = 0; t < 8; ++t) {
      schedulers.emplace_back([&] {
         // Until many runs were armed, whatever pace the pool keeps.
         auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         while (armed < 64 && std::chrono::steady_clock::now() < deadline) {
            armed += callback->Schedule(0) ? 1 : 0;
            std::this_thread::yield();
         }
      });
   }
   for (std::thread &t : schedulers) {
      t.join();
   }
   ASSERT_TRUE(Eventually([&] { return Idle(*callback); }));
   EXPECT_GE(armed, 64);
   EXPECT_EQ(runs_, armed);
   EXPECT_EQ(most, 1);
}

TEST_F(ScheduledSingleCallbackTest, AfterCancelNothingRuns) {
   Ref<ZarvScheduledSingleCallback> pending = MakeCounting();
   ASSERT_TRUE(pending->Schedule(10 * kSecond));
   pending->Cancel();
   EXPECT_FALSE(pending->IsArmed());
   EXPECT_FALSE(pending->Schedule(0));
   clock_.Advance(20 * kSecond);
   Briefly();
   EXPECT_EQ(runs_, 0);

   // Cancelled during a run: the run ends, the re-arm it was given does not happen.
   Ref<ZarvScheduledSingleCallback> running = MakeCounting(true);
   ASSERT_TRUE(running->Schedule(0));
   ASSERT_TRUE(Eventually([&] { return gate_.Entered() == 1; }));
   EXPECT_TRUE(running->Schedule(0));
   running->Cancel();
   gate_.Open();
   ASSERT_TRUE(Eventually([&] { return !running->IsRunning(); }));
   EXPECT_FALSE(running->IsArmed());
   clock_.Advance(20 * kSecond);
   Briefly();
   EXPECT_EQ(runs_, 1);
}

TEST_F(ScheduledSingleCallbackTest, NewTargetServesTheNextRun) {
   std::atomic<int> second{0};
   Ref<ZarvScheduledSingleCallback> callback = MakeCounting();
   callback->SetTarget([&] { ++second; });
   ASSERT_TRUE(callback->Schedule(0));
   ASSERT_TRUE(Eventually([&] { return second == 1 && Idle(*callback); }));
   EXPECT_EQ(runs_, 0);
}

}  // namespace
