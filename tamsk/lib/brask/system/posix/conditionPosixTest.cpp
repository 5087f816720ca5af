#include "tamsk/lib/brask/system/posix/conditionPosix.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/lockableObject.h"
#include "tamsk/lib/brask/system/systemFactory.h"

namespace Brask::System {
namespace {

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
   SimulatedClock clock;
   ScopedClock installed(clock);
   auto c = MakeCondition();
   CountingLock lock;
   std::atomic<int> result{-1};
   std::thread waiter = StartTimedWaiter(*c, lock, 2 * 1000000LL, result);
   // A jump of the system time a day forward, then a day back: the wait runs on the monotonic clock.
   clock.SetWall(clock.WallMicros() + 86400LL * 1000000);
   clock.Advance(1000000);
   clock.SetWall(clock.WallMicros() - 2 * 86400LL * 1000000);
   // Give the waiter many of its re-read slices to notice a wrongly chosen time base.
   for (int i = 0; i < 50 && result.load() == -1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
   }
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
