#include "tamsk/lib/brask/system/posix/conditionPosix.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/lockableObject.h"
#include "tamsk/lib/brask/system/systemFactory.h"

// The wall clock as this process sees it, shifted while a test asks for it: a step of the system
// time without changing the machine's clock. Every other clock, and the unshifted wall clock, pass
// through to the C library.
namespace {

std::atomic<int64_t> g_wallShiftMicros{0};

template <typename Fn>
Fn NextDefinition(const char *name) {
   return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void Shift(timespec &ts, int64_t micros) {
   int64_t nanos = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec + micros * 1000;
   ts.tv_sec = static_cast<time_t>(nanos / 1000000000);
   ts.tv_nsec = static_cast<long>(nanos % 1000000000);
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec *ts) noexcept {
   using Fn = int (*)(clockid_t, timespec *);
   static const Fn next = NextDefinition<Fn>("clock_gettime");
   const int rc = next(id, ts);
   const int64_t shift = g_wallShiftMicros.load(std::memory_order_relaxed);
   if (rc == 0 && shift != 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) {
      Shift(*ts, shift);
   }
   return rc;
}

extern "C" int gettimeofday(timeval *__restrict tv, void *__restrict) noexcept {
   timespec ts;
   const int rc = clock_gettime(CLOCK_REALTIME, &ts);
   if (rc == 0) {
      tv->tv_sec = ts.tv_sec;
      tv->tv_usec = ts.tv_nsec / 1000;
   }
   return rc;
}

namespace Brask::System {
namespace {

class WallShift {
public:
   explicit WallShift(int64_t micros) { g_wallShiftMicros.store(micros); }
   ~WallShift() { g_wallShiftMicros.store(0); }
   WallShift(const WallShift &) = delete;
   WallShift &operator=(const WallShift &) = delete;
};

// A caller's lock that counts how often the condition releases and retakes it.
class CountingLock : public Lockable {
public:
   void Lock() override {
      _m.Lock();
      ++locks;
   }
   void Unlock() override {
      ++unlocks;
      _m.Unlock();
   }
   bool IsLockedByCurrentThread() const override { return _m.IsLockedByCurrentThread(); }
   int locks = 0;
   int unlocks = 0;

private:
   Mutex _m;
};

Ref<ConditionPosix> MakeCondition() {
   Ref<Condition> c;
   GetSystemFactory()->CreateCondition(&c);
   return Ref<ConditionPosix>(dynamic_cast<ConditionPosix *>(c.GetPtr()));
}

// Blocks until n threads are inside a wait of the condition.
void AwaitWaiters(ConditionPosix &c, int64_t n) {
   while (c.GetWaiterCount() < n) {
      std::this_thread::yield();
   }
}

TEST(ConditionPosix, SignalWithoutWaiterIsLost) {
   auto c = MakeCondition();
   CountingLock lock;
   lock.Lock();
   c->Signal();
   c->Broadcast();
   EXPECT_FALSE(c->TimedWait(&lock, 0));
   EXPECT_TRUE(lock.IsLockedByCurrentThread());
   lock.Unlock();
}

TEST(ConditionPosix, NegativeTimeoutReturnsAtOnceWithoutTouchingTheLock) {
   auto c = MakeCondition();
   CountingLock lock;
   lock.Lock();
   EXPECT_FALSE(c->TimedWait(&lock, -5));
   EXPECT_EQ(lock.unlocks, 0);
   EXPECT_EQ(lock.locks, 1);
   lock.Unlock();
}

TEST(ConditionPosix, OneSignalReleasesExactlyOneWaiter) {
   auto c = MakeCondition();
   CountingLock lock;
   std::atomic<int> released{0};
   std::vector<std::thread> waiters;
   for (int i = 0; i < 2; ++i) {
      waiters.emplace_back([&] {
         lock.Lock();
         c->Wait(&lock);
         ++released;
         lock.Unlock();
      });
   }
   AwaitWaiters(*c, 2);
   c->Signal();
   while (released.load() < 1) {
      std::this_thread::yield();
   }
   AwaitWaiters(*c, 1);  // the other one is still inside its wait
   EXPECT_EQ(c->GetWaiterCount(), 1);
   EXPECT_EQ(released.load(), 1);
   c->Signal();
   for (auto &t : waiters) {
      t.join();
   }
   EXPECT_EQ(released.load(), 2);
}

TEST(ConditionPosix, BroadcastReleasesTheCurrentWaitersOnly) {
   auto c = MakeCondition();
   CountingLock lock;
   std::vector<std::thread> waiters;
   for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&] {
         lock.Lock();
         EXPECT_TRUE(c->Wait(&lock));
         EXPECT_TRUE(lock.IsLockedByCurrentThread());
         lock.Unlock();
      });
   }
   AwaitWaiters(*c, 3);
   c->Broadcast();
   for (auto &t : waiters) {
      t.join();
   }
   lock.Lock();
   EXPECT_FALSE(c->TimedWait(&lock, 0));
   lock.Unlock();
}

// A thread that starts waiting right after a broadcast or signal (here the sender itself, which
// still holds the caller's lock, so the released waiter cannot have returned yet) must not take
// the wake-up meant for the one that was already waiting: that waiter would sleep on for good.
TEST(ConditionPosix, ALaterWaiterCannotTakeTheWakeUpOfAnEarlierOne) {
   for (const bool broadcast : {true, false}) {
      auto c = MakeCondition();
      CountingLock lock;
      std::atomic<bool> released{false};
      // The earlier waiter shares this thread's CPU at idle priority, so once woken it runs only
      // after this thread blocks: the later wait below always comes first.
      cpu_set_t saved;
      pthread_getaffinity_np(pthread_self(), sizeof saved, &saved);
      cpu_set_t one;
      CPU_ZERO(&one);
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
         if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &one);
            break;
         }
      }
      pthread_setaffinity_np(pthread_self(), sizeof one, &one);
      std::thread earlier([&] {
         sched_param idle{};
         pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
         lock.Lock();
         c->Wait(&lock);
         released = true;
         lock.Unlock();
      });
      AwaitWaiters(*c, 1);
      std::atomic<bool> releasedInTime{false};
      lock.Lock();
      if (broadcast) {
         c->Broadcast();
      } else {
         c->Signal();
      }
      // Ends the later wait below once the earlier waiter is out, or after a generous deadline
      // (then it frees the earlier one instead, so the test reports rather than hangs).
      std::thread rescuer([&] {
         bool ok = false;
         for (int i = 0; i < 5000 && !(ok = released.load()); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
         }
         releasedInTime = ok;
         lock.Lock();  // only once the later waiter is inside its wait (or gone)
         c->Broadcast();
         lock.Unlock();
      });
      EXPECT_TRUE(c->Wait(&lock));
      lock.Unlock();
      rescuer.join();
      earlier.join();
      pthread_setaffinity_np(pthread_self(), sizeof saved, &saved);
      EXPECT_TRUE(releasedInTime.load()) << (broadcast ? "broadcast" : "signal")
                                         << ": the later waiter took the earlier one's wake-up";
   }
}

// A thread in TimedWait; result turns from -1 to 1 (signalled) or 0 (timed out).
std::thread StartTimedWaiter(ConditionPosix &c, Lockable &lock, int64_t timeout, std::atomic<int> &result) {
   std::thread waiter([&c, &lock, timeout, &result] {
      lock.Lock();
      result = c.TimedWait(&lock, timeout) ? 1 : 0;
      lock.Unlock();
   });
   AwaitWaiters(c, 1);
   return waiter;
}

TEST(ConditionPosix, TimedWaitEndsOnTheInstalledClock) {
   SimulatedClock clock;
   ScopedClock installed(clock);
   auto c = MakeCondition();
   CountingLock lock;
   std::atomic<int> result{-1};
   std::thread waiter = StartTimedWaiter(*c, lock, 300 * 1000000LL, result);
   clock.Advance(299 * 1000000LL);
   EXPECT_EQ(result.load(), -1);  // the deadline has not come on the installed clock
   clock.Advance(1000001);
   waiter.join();
   EXPECT_EQ(result.load(), 0);
}

TEST(ConditionPosix, WallClockStepsNeitherShortenNorLengthenATimedWait) {
   auto c = MakeCondition();
   CountingLock lock;
   std::atomic<int> result{-1};
   // The process sees the system time a day ahead, as after a step of the clock.
   WallShift forward(86400LL * 1000000);
   const auto started = std::chrono::steady_clock::now();
   std::thread waiter = StartTimedWaiter(*c, lock, 100 * 1000, result);
   // Generous: a wait timed against the wall clock would run for a day.
   for (int i = 0; i < 20000 && result.load() == -1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   const bool endedByTimeout = result.load() == 0;
   if (!endedByTimeout) {
      c->Signal();  // frees a waiter stuck on the stepped clock
   }
   waiter.join();
   EXPECT_TRUE(endedByTimeout) << "result " << result.load();
   EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
}

TEST(ConditionPosix, WallClockStepsDoNotMoveADeadlineOnTheInstalledClock) {
   SimulatedClock clock;
   ScopedClock installed(clock);
   auto c = MakeCondition();
   CountingLock lock;
   std::atomic<int> result{-1};
   std::thread waiter = StartTimedWaiter(*c, lock, 2 * 1000000LL, result);
   // A day forward, then a day back, on the installed clock and on the process's own.
   clock.SetWall(clock.WallMicros() + 86400LL * 1000000);
   {
      WallShift forward(86400LL * 1000000);
      clock.Advance(1000000);
   }
   clock.SetWall(clock.WallMicros() - 2 * 86400LL * 1000000);
   WallShift back(-86400LL * 1000000);
   // The waiter has read the clock since the steps and waits on: a wrongly chosen time base would
   // have ended the wait.
   ASSERT_TRUE(clock.WaitIdle()) << SimulatedClock::LastBusyThreads();
   EXPECT_EQ(result.load(), -1);
   clock.Advance(1000000);
   waiter.join();
   EXPECT_EQ(result.load(), 0);
}

TEST(ConditionPosix, TimedWaitReturnsTrueWhenSignalled) {
   SimulatedClock clock;  // frozen: only the signal can end the wait
   ScopedClock installed(clock);
   auto c = MakeCondition();
   CountingLock lock;
   std::atomic<int> result{-1};
   std::thread waiter = StartTimedWaiter(*c, lock, 1000000, result);
   c->Signal();
   waiter.join();
   EXPECT_EQ(result.load(), 1);
}

class Waitable : public WaitableObjectImpl {};

TEST(WaitableObject, WaitsWithItsOwnLock) {
   Ref<Waitable> w(new Waitable);
   bool ready = false;
   std::thread t([&] {
      w->Lock();
      ready = true;
      w->Signal();
      w->Unlock();
   });
   w->Lock();
   while (!ready) {
      w->Wait();
   }
   EXPECT_TRUE(w->IsLockedByCurrentThread());
   w->Unlock();
   t.join();
}

}  // namespace
}  // namespace Brask::System
