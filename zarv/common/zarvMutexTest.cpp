/*
 * Exercises ZarvMutex with real threads and a simulated clock: the statistics name taken from a
 * mutex name, waiting and signalling, and the reporting of long holds and long acquisitions. The
 * base fixture installs the clock, captures the log and makes the mutex under test; the profiled
 * fixture adds the setting and runs ZarvMutex::Init so that it takes effect. Tests advance the
 * clock while a lock is held or awaited, then compare exact warning texts, counter totals and the
 * thread context's list of held locks.
 */
#include "zarv/common/zarvMutex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "tamsk/lib/brask/main/lwAccumulator.h"
#include "tamsk/lib/brask/system/mutex.h"
#include "zarv/common/zarvProfiler.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"

namespace {

using namespace Brask;
using Service::kLogVerbose;
using Service::kLogWarning;
using ZarvTesting::Eventually;
using ZarvTesting::ScopedSetting;
using ZarvTesting::Texts;
using Hold = System::LockHolder<ZarvMutex>;

using ZarvCommon::kMillisecond;

TEST(ZarvMutexStatsName, SuffixesThatShareStatistics) {
   struct Case {
      const char *name;
      const char *stats;
   };
   // One suffix at most is cut: whatever follows the last '#', or otherwise a '-' followed by
   // digits alone. "a-1#b" loses "#b" and keeps "-1", "a-1-2" loses just "-2", and "Queue-" shows
   // that the digits may be missing altogether.
   const Case cases[] = {
      {"HalDsMonitor", "HalDsMonitor"},
      {"Queue-17", "Queue"},
      {"Queue-x1", "Queue-x1"},
      {"a#b#c", "a#b"},
      {"Queue-", "Queue"},
      {"a-1-2", "a-1"},
      {"a-1#b", "a-1"},
      {"#", ""},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(MakeRef<ZarvMutex>(c.name, 6)->GetStatsName(), c.stats) << c.name;
   }
}

// The counter's total under a statistic name of the calling thread's builder, or -1 without one.
int64_t Total(const std::string &name) {
   // Looking the name up with find leaves the accumulators as they are. The -1 keeps a missing
   // counter apart from one that exists with a total of 0, which the Contention check below
   // depends on.
   const auto &accumulators = ZarvProfiler::GetThreadStatsBuilder().GetAccumulators();
   auto it = accumulators.find(name);
   if (it == accumulators.end()) {
      return -1;
   }
   auto *counter = dynamic_cast<PerfCounter::LwCounter *>(it->second.GetPtr());
   return counter != nullptr ? counter->GetTotal() : -1;
}

class ZarvMutexTest : public ZarvTesting::AppTest {
protected:
   // The builder belongs to the thread and outlives the fixture, so totals would otherwise run on
   // from one test into the next. This body runs after the members are built, so whatever making
   // the mutex recorded is dropped too.
   ZarvMutexTest() { ZarvProfiler::GetThreadStatsBuilder().Reset(); }
   ~ZarvMutexTest() override { ZarvProfiler::GetThreadStatsBuilder().Reset(); }

   std::vector<std::string> Warnings() const { return Texts(capture_, kLogWarning, "ZarvMutex"); }

   // Declaration order matters: the clock must exist before useClock_ installs it, and the mutex,
   // declared last, is destroyed first, while the clock and the capture are still in place.
   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   System::ScopedClock useClock_{clock_};
   Service::LogCapture capture_{{"Default", "ZarvMutex"}};
   // The "-3" tells the two names apart in the checks: log lines carry the full name, statistics
   // only "HalDsMonitor".
   Ref<ZarvMutex> mutex_ = MakeRef<ZarvMutex>("HalDsMonitor-3", 12);
};

TEST_F(ZarvMutexTest, WaitWithoutTimeoutReturnsWhenSignalled) {
   std::atomic<bool> waiting{false};
   std::atomic<bool> woken{false};
   std::thread waiter([&] {
      Hold hold(*mutex_);
      waiting = true;
      woken = mutex_->Wait(0);
      // Wait returns with the lock held again, so the waiter must own it here and Hold can release
      // it as usual.
      EXPECT_TRUE(mutex_->IsLockedByCurrentThread());
   });
   // Seen under the lock, the flag means the waiter gave the lock up inside its wait.
   ASSERT_TRUE(Eventually([&] {
      Hold hold(*mutex_);
      if (waiting) {
         mutex_->Signal();
      }
      return waiting.load();
   }));
   waiter.join();
   EXPECT_TRUE(woken);
   EXPECT_FALSE(mutex_->IsLockedByCurrentThread());
}

TEST_F(ZarvMutexTest, BroadcastWakesEveryWaiter) {
   std::atomic<int> waiting{0};
   std::atomic<int> woken{0};
   std::vector<std::thread> waiters;
   for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&] {
         Hold hold(*mutex_);
         ++waiting;
         woken += mutex_->Wait(0) ? 1 : 0;
      });
   }
   ASSERT_TRUE(Eventually([&] {
      Hold hold(*mutex_);
      // Each waiter counts itself under the lock and gives the lock up only inside Wait. A count
      // of 3 seen under the lock therefore means that all three are waiting, and one Broadcast has
      // to reach them all or the joins below never return.
      if (waiting == 3) {
         mutex_->Broadcast();
      }
      return waiting == 3;
   }));
   for (std::thread &t : waiters) {
      t.join();
   }
   EXPECT_EQ(woken, 3);
}

TEST_F(ZarvMutexTest, TimedWaitEndsAtItsTimeoutOnTheSimulatedClock) {
   std::atomic<bool> done{false};
   // Starts as true so that the final false can only have come from Wait.
   std::atomic<bool> result{true};
   std::thread waiter([&] {
      clock_.WatchMe();
      Hold hold(*mutex_);
      result = mutex_->Wait(50);
      done = true;
   });
   ASSERT_TRUE(clock_.WaitForReads(1));  // the wait's deadline is taken
   // The deadline is 50 ms after the read awaited above. At 49 ms the wait must go on, and one
   // more millisecond reaches the deadline exactly. Advancing before that read would move the
   // deadline along with the clock.
   clock_.Advance(49 * kMillisecond);
   ZarvTesting::Briefly();
   EXPECT_FALSE(done);
   clock_.Advance(1 * kMillisecond);
   ASSERT_TRUE(Eventually([&] { return done.load(); }));
   waiter.join();
   EXPECT_FALSE(result);
}

TEST_F(ZarvMutexTest, ProfilingOffMeasuresNothing) {
   {
      Hold hold(*mutex_);
      // Far beyond the 1000 ms at which the profiled tests begin to expect a warning, so silence
      // here is due to profiling being off.
      clock_.Advance(5000 * kMillisecond);
   }
   for (const Service::LogCapture::Record &record : capture_.Records()) {
      EXPECT_NE(record.logger, "ZarvMutex") << record.text;
   }
   EXPECT_TRUE(ZarvProfiler::GetThreadStatsBuilder().GetAccumulators().empty());
   ZarvThreadContext *context = ZarvThreadContext::Get();
   ASSERT_NE(context, nullptr);  // the main thread enlisted in the pool
   EXPECT_TRUE(context->heldLocks.empty());
}

// Profiling switched on through the setting for one test.
class ProfiledZarvMutexTest : public ZarvMutexTest {
protected:
   // The profile_ member is set before this body runs, so Init already finds the setting.
   ProfiledZarvMutexTest() { ZarvMutex::Init(); }
   // This body runs before profile_ is destroyed, so the setting is removed by hand first;
   // otherwise Init would still find it and leave profiling on for later tests.
   ~ProfiledZarvMutexTest() override {
      ZarvTesting::Settings().Remove("config/trace/mutex/profile");
      ZarvMutex::Init();
   }

   ScopedSetting profile_{"config.trace.mutex.profile", "true"};
};

TEST_F(ProfiledZarvMutexTest, HoldsBeyondTheThresholdAreLoggedAndCounted) {
   {
      Hold hold(*mutex_);
      clock_.Advance(1000 * kMillisecond);
   }
   // The limit is exclusive: 1000 ms is counted but not logged, while 1001 ms is both. The total
   // then stands at 1000 + 1001 = 2001.
   EXPECT_TRUE(Warnings().empty());
   EXPECT_EQ(Total("/OpZarvMutex/Name='HalDsMonitor'/Locked/TotalTime"), 1000);
   {
      Hold hold(*mutex_);
      clock_.Advance(1001 * kMillisecond);
   }
   EXPECT_EQ(Warnings(), std::vector<std::string>{"Mutex HalDsMonitor-3 locked for 1001 ms"});
   EXPECT_TRUE(capture_.HasPrefix(kLogVerbose, "Backtrace: ***WARNING***\n"));
   EXPECT_EQ(Total("/OpZarvMutex/Name='HalDsMonitor'/Locked/TotalTime"), 2001);
   EXPECT_EQ(Total("/ZarvMutex/Name='HalDsMonitor'/Locked/TotalTime"), 2001);
   EXPECT_EQ(Total("/OpZarvMutex/Name='HalDsMonitor'/Contention/TotalTime"), 0);
   EXPECT_TRUE(ZarvThreadContext::Get()->heldLocks.empty());
}

TEST_F(ProfiledZarvMutexTest, ThresholdComesFromTheSetting) {
   ScopedSetting threshold("trace.mutex.toleranceThresholdMS", "10");
   // The fixture's constructor has already run Init with the earlier threshold, so it must run
   // again for the 10 ms to count.
   ZarvMutex::Init();
   {
      Hold hold(*mutex_);
      clock_.Advance(11 * kMillisecond);
   }
   EXPECT_EQ(Warnings(), std::vector<std::string>{"Mutex HalDsMonitor-3 locked for 11 ms"});
   ZarvTesting::Settings().SetString("trace/mutex/toleranceThresholdMS", "1000");
   ZarvMutex::Init();
}

TEST_F(ProfiledZarvMutexTest, LongWaitsForTheLockAreLoggedAndCounted) {
   std::atomic<bool> locked{false};
   mutex_->Lock();
   std::thread contender([&] {
      clock_.WatchMe();
      Hold hold(*mutex_);
      locked = true;
   });
   // Without this wait the clock could move before the contender starts timing, and its
   // acquisition would seem to take no time.
   ASSERT_TRUE(clock_.WaitForReads(1));  // the contender took its start time
   clock_.Advance(1500 * kMillisecond);
   mutex_->Unlock();
   contender.join();
   EXPECT_TRUE(locked);
   std::vector<std::string> warnings = Warnings();
   // Two threads write these warnings in no fixed order, so each text is counted on its own
   // instead of comparing the whole list.
   EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "Mutex acquisition for HalDsMonitor-3 took 1500 ms"), 1);
   EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "Mutex HalDsMonitor-3 locked for 1500 ms"), 1);
}

TEST_F(ProfiledZarvMutexTest, WaitEndsTheHoldAndBeginsANewOne) {
   Hold hold(*mutex_);
   clock_.Advance(1200 * kMillisecond);
   EXPECT_FALSE(mutex_->Wait(-1));  // a negative timeout returns at once
   EXPECT_EQ(Warnings(), std::vector<std::string>{"Mutex HalDsMonitor-3 locked for 1200 ms"});
   // The hold before the wait has been reported and its record replaced by one for the lock taken
   // again, so there is one entry, not two or none.
   ASSERT_EQ(ZarvThreadContext::Get()->heldLocks.size(), 1u);
   EXPECT_EQ(ZarvThreadContext::Get()->heldLocks.back().mutex, mutex_.GetPtr());
}

TEST_F(ProfiledZarvMutexTest, OutOfOrderReleaseDropsItsRecordUnreported) {
   Ref<ZarvMutex> other = MakeRef<ZarvMutex>("Queue-1", 6);
   mutex_->Lock();
   other->Lock();
   clock_.Advance(2000 * kMillisecond);
   // The list now holds mutex_ and then other. Releasing mutex_ removes its record from the middle
   // without a warning, although it was held for 2000 ms; other, the last record, is reported as
   // usual.
   mutex_->Unlock();  // not the last record
   EXPECT_TRUE(Warnings().empty());
   ASSERT_EQ(ZarvThreadContext::Get()->heldLocks.size(), 1u);
   EXPECT_EQ(ZarvThreadContext::Get()->heldLocks.back().mutex, other.GetPtr());
   other->Unlock();
   EXPECT_EQ(Warnings(), std::vector<std::string>{"Mutex Queue-1 locked for 2000 ms"});
   EXPECT_TRUE(ZarvThreadContext::Get()->heldLocks.empty());

   // Many such releases leave nothing behind.
   for (int i = 0; i < 100; ++i) {
      mutex_->Lock();
      other->Lock();
      mutex_->Unlock();
      other->Unlock();
   }
   EXPECT_TRUE(ZarvThreadContext::Get()->heldLocks.empty());
}

TEST_F(ProfiledZarvMutexTest, ThreadOutsideThePoolGetsAContextOfItsOwn) {
   std::atomic<bool> ok{false};
   std::thread plain([&] {
      // A plain thread has no context until its first profiled lock, which creates one.
      EXPECT_EQ(ZarvThreadContext::Get(), nullptr);
      Hold hold(*mutex_);
      ASSERT_NE(ZarvThreadContext::Get(), nullptr);
      EXPECT_EQ(ZarvThreadContext::Get()->heldLocks.size(), 1u);
      clock_.Advance(1001 * kMillisecond);
      EXPECT_FALSE(mutex_->Wait(-1));
      // A failed ASSERT returns from the lambda, so this flag proves that the thread got to the
      // end.
      ok = true;
   });  // its context is freed as it ends (the sanitizers check)
   plain.join();
   EXPECT_TRUE(ok);
   EXPECT_EQ(Warnings(), std::vector<std::string>{"Mutex HalDsMonitor-3 locked for 1001 ms"});
}

TEST_F(ZarvMutexTest, ThreadOutsideThePoolLocksAndWaitsWithoutAContext) {
   std::thread plain([&] {
      Hold hold(*mutex_);
      EXPECT_FALSE(mutex_->Wait(-1));
      // With profiling off, neither locking nor waiting creates a context for the thread.
      EXPECT_EQ(ZarvThreadContext::Get(), nullptr);
   });
   plain.join();
}

TEST(ZarvThreadContext, CreateKeepsAnExistingContextAndDestroyClearsIt) {
   // A thread of its own keeps Create and Destroy away from the main thread's context, which other
   // tests use.
   std::thread plain([] {
      ZarvThreadContext::Create();
      ZarvThreadContext *first = ZarvThreadContext::Get();
      ASSERT_NE(first, nullptr);
      EXPECT_NE(first->randomState, 0u);
      EXPECT_EQ(first->currentOperation, nullptr);
      ZarvThreadContext::Create();
      EXPECT_EQ(ZarvThreadContext::Get(), first);
      ZarvThreadContext::Destroy();
      EXPECT_EQ(ZarvThreadContext::Get(), nullptr);
      // A second Destroy, with no context left, must do no harm.
      ZarvThreadContext::Destroy();
   });
   plain.join();
}

}  // namespace
