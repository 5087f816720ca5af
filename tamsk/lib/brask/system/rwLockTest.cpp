#include "tamsk/lib/brask/system/rwLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace Brask::System {
namespace {

using namespace std::chrono_literals;

template <class Pred>
void AwaitTrue(Pred pred) {
   while (!pred()) {
      std::this_thread::yield();
   }
}

// Runs fn on its own thread; the future tells whether it came back.
std::future<void> Start(std::function<void()> fn) { return std::async(std::launch::async, std::move(fn)); }

TEST(FairRWLock, WaitingWriterHoldsBackLaterReaders) {
   FairRWLockImpl lock;
   std::atomic<int> step{0};
   std::atomic<bool> stop{false};
   // Two threads hold shared holds until told to let go.
   auto reader = [&] {
      lock.ReadLock();
      ++step;
      AwaitTrue([&] { return stop.load(); });
      lock.Unlock();
   };
   auto r1 = Start(reader), r2 = Start(reader);
   AwaitTrue([&] { return step.load() == 2; });

   std::atomic<int> order{0};
   int writerTurn = 0, lateReaderTurn = 0;
   auto writer = Start([&] {
      lock.WriteLock();
      writerTurn = ++order;
      lock.Unlock();
   });
   AwaitTrue([&] { return lock.GetWaitingWriters() == 1; });
   auto lateReader = Start([&] {
      lock.ReadLock();
      lateReaderTurn = ++order;
      lock.Unlock();
   });
   EXPECT_EQ(lateReader.wait_for(50ms), std::future_status::timeout) << "reader passed a waiting writer";
   stop = true;
   r1.get();
   r2.get();
   writer.get();
   lateReader.get();
   EXPECT_EQ(writerTurn, 1);
   EXPECT_EQ(lateReaderTurn, 2);
   EXPECT_EQ(lock.GetState(), 0);
}

TEST(UnfairRWLock, WaitingWriterDoesNotHoldBackReaders) {
   RWLockWithTls<UnfairRWLockImpl> lock;
   lock.ReadLock();
   std::atomic<bool> written{false};
   auto writer = Start([&] {
      lock.WriteLock();
      written = true;
      lock.Unlock();
   });
   AwaitTrue([&] { return lock.GetPolicy().GetSleepers() == 1; });
   auto lateReader = Start([&] {
      lock.ReadLock();
      lock.Unlock();
   });
   ASSERT_EQ(lateReader.wait_for(30s), std::future_status::ready) << "reader queued behind a writer";
   EXPECT_FALSE(written.load());
   lock.Unlock();
   writer.get();
   EXPECT_TRUE(written.load());
   EXPECT_EQ(lock.GetPolicy().GetState(), 0);
}

TEST(CountedFairRWLock, RecursiveReadPassesAWaitingWriter) {
   RWLockWithTls<FairRWLockImpl> lock;
   lock.ReadLock();
   std::atomic<bool> written{false};
   auto writer = Start([&] {
      lock.WriteLock();
      written = true;
      EXPECT_TRUE(lock.IsWriteLockedByCurrentThread());
      lock.Unlock();
   });
   AwaitTrue([&] { return lock.GetPolicy().GetWaitingWriters() == 1; });
   // A nested hold on this thread must not queue behind the writer that waits for it.
   lock.ReadLock();
   EXPECT_TRUE(lock.IsReadLockedByCurrentThread());
   lock.Unlock();
   EXPECT_FALSE(written.load()) << "writer got in while a shared hold remained";
   EXPECT_TRUE(lock.IsReadLockedByCurrentThread());
   lock.Unlock();
   EXPECT_TRUE(lock.IsNotLockedByCurrentThread());
   writer.get();
   EXPECT_TRUE(written.load());
}

template <class Policy>
class UpgradeTest : public ::testing::Test {};
using Policies = ::testing::Types<FairRWLockImpl, UnfairRWLockImpl>;
TYPED_TEST_SUITE(UpgradeTest, Policies);

TYPED_TEST(UpgradeTest, OnlyOneOfTwoReadersUpgrades) {
   RWLockWithTls<TypeParam> lock;
   std::atomic<bool> firstHolds{false};
   lock.ReadLock();
   auto first = Start([&] {
      lock.ReadLock();
      firstHolds = true;
      EXPECT_TRUE(lock.TryUpgrade());
      EXPECT_TRUE(lock.IsWriteLockedByCurrentThread());
      EXPECT_FALSE(lock.IsReadLockedByCurrentThread());
      lock.Unlock();
   });
   AwaitTrue([&] { return lock.GetPolicy().IsUpgradePending(); });
   EXPECT_FALSE(lock.TryUpgrade());
   EXPECT_TRUE(lock.IsReadLockedByCurrentThread());  // the failed upgrade kept the shared hold
   EXPECT_EQ(first.wait_for(20ms), std::future_status::timeout);
   lock.Unlock();
   first.get();
   EXPECT_EQ(lock.GetPolicy().GetState(), 0);
}

bool WriterWaits(FairRWLockImpl &p) { return p.GetWaitingWriters() == 1; }
bool WriterWaits(UnfairRWLockImpl &p) { return p.GetSleepers() == 1; }

TYPED_TEST(UpgradeTest, WaitingWriterStepsAsideForTheUpgrader) {
   RWLockWithTls<TypeParam> lock;
   std::atomic<int> order{0};
   std::atomic<bool> upgraderHolds{false}, goUpgrade{false};
   int upgraderTurn = 0, writerTurn = 0;
   lock.ReadLock();  // keeps both waiting until everything is in place
   auto upgrader = Start([&] {
      lock.ReadLock();
      upgraderHolds = true;
      AwaitTrue([&] { return goUpgrade.load(); });
      EXPECT_TRUE(lock.TryUpgrade());
      upgraderTurn = ++order;
      lock.Unlock();
   });
   AwaitTrue([&] { return upgraderHolds.load(); });
   auto writer = Start([&] {
      lock.WriteLock();
      writerTurn = ++order;
      lock.Unlock();
   });
   AwaitTrue([&] { return WriterWaits(lock.GetPolicy()); });
   goUpgrade = true;
   AwaitTrue([&] { return lock.GetPolicy().IsUpgradePending(); });
   lock.Unlock();
   upgrader.get();
   writer.get();
   EXPECT_EQ(upgraderTurn, 1);
   EXPECT_EQ(writerTurn, 2);
   EXPECT_EQ(lock.GetPolicy().GetState(), 0);
}

template <class Lock>
class AnyRWLock : public ::testing::Test {};
using Locks = ::testing::Types<RWLockWithTls<FairRWLockImpl>, RWLockWithTls<UnfairRWLockImpl>, FairRWLockImpl>;
TYPED_TEST_SUITE(AnyRWLock, Locks);

int32_t StateOf(RWLockWithTls<FairRWLockImpl> &l) { return l.GetPolicy().GetState(); }
int32_t StateOf(RWLockWithTls<UnfairRWLockImpl> &l) { return l.GetPolicy().GetState(); }
int32_t StateOf(FairRWLockImpl &l) { return l.GetState(); }

TYPED_TEST(AnyRWLock, DowngradeThenUnlockLeavesTheLockFree) {
   TypeParam lock;
   lock.WriteLock();
   EXPECT_TRUE(lock.IsWriteLockedByCurrentThread());
   EXPECT_EQ(StateOf(lock), kRWLockExclusive);
   lock.Downgrade();
   EXPECT_FALSE(lock.IsWriteLockedByCurrentThread());
   EXPECT_EQ(StateOf(lock), 1);
   lock.Unlock();
   EXPECT_EQ(StateOf(lock), 0);
   // Free for a writer on another thread.
   Start([&] {
      lock.WriteLock();
      lock.Unlock();
   }).get();
}

TEST(CountedRWLock, DowngradeLeavesOneCountedHold) {
   RWLockWithTls<FairRWLockImpl> lock;
   lock.WriteLock();
   lock.Downgrade();
   EXPECT_TRUE(lock.IsReadLockedByCurrentThread());
   lock.Unlock();
   EXPECT_TRUE(lock.IsNotLockedByCurrentThread());
}

TEST(CountedRWLock, HoldersAreKnownPerThread) {
   RWLockWithTls<FairRWLockImpl> lock;
   lock.WriteLock();
   EXPECT_TRUE(lock.IsWriteLockedByCurrentThread());
   EXPECT_FALSE(lock.IsNotLockedByCurrentThread());
   Start([&] {
      EXPECT_FALSE(lock.IsWriteLockedByCurrentThread());
      EXPECT_TRUE(lock.IsNotLockedByCurrentThread());
   }).get();
   lock.Unlock();
}

TEST(CountedRWLock, ManyLocksHeldAtOnceGrowTheTable) {
   // More locks than the table's first capacity, released out of order.
   std::vector<std::unique_ptr<RWLockWithTls<FairRWLockImpl>>> locks(25);
   for (auto &l : locks) {
      l = std::make_unique<RWLockWithTls<FairRWLockImpl>>();
      l->ReadLock();
      l->ReadLock();
   }
   for (size_t i = 0; i < locks.size(); i += 2) {
      locks[i]->Unlock();
      locks[i]->Unlock();
   }
   for (size_t i = 0; i < locks.size(); ++i) {
      EXPECT_EQ(locks[i]->IsReadLockedByCurrentThread(), i % 2 == 1) << i;
      EXPECT_EQ(locks[i]->GetPolicy().GetState(), i % 2 == 1 ? 1 : 0) << i;
   }
   for (size_t i = 1; i < locks.size(); i += 2) {
      locks[i]->Unlock();
      locks[i]->Unlock();
   }
}

TEST(CountedRWLock, HoldsTakenWhileTheThreadEndsAreCounted) {
   // Reached from a thread-local destructor, which has no way to receive a reference.
   static RWLockWithTls<FairRWLockImpl> lock;
   static bool heldAtTeardown = false;
   struct LocksWhenDestroyed {
      ~LocksWhenDestroyed() {
         lock.ReadLock();
         lock.ReadLock();
         heldAtTeardown = lock.IsReadLockedByCurrentThread();
         lock.Unlock();
         lock.Unlock();
      }
   };
   std::thread([] {
      // Made before the thread's first hold, so it is destroyed after the thread's hold table.
      thread_local LocksWhenDestroyed atTeardown;
      (void)&atTeardown;
      lock.ReadLock();
      lock.Unlock();
   }).join();
   EXPECT_TRUE(heldAtTeardown);
   EXPECT_EQ(lock.GetPolicy().GetState(), 0);
}

TEST(PlainRWLockDeathTest, ReadHoldQueryIsNotAvailable) {
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   FairRWLockImpl lock;
   EXPECT_DEATH(lock.IsReadLockedByCurrentThread(), "NOT_IMPLEMENTED .*rwLock.cpp:[0-9]+");
}

template <class Lock>
void Hammer(Lock &lock) {
   // A value written only under the exclusive hold and read under shared holds.
   std::atomic<int> writersInside{0};
   std::atomic<int> value{0};
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
         for (int i = 0; i < 2000; ++i) {
            if ((i + t) % 4 == 0) {
               lock.WriteLock();
               EXPECT_EQ(writersInside.fetch_add(1), 0);
               value.store(value.load() + 1);
               writersInside.fetch_sub(1);
               lock.Unlock();
            } else {
               lock.ReadLock();
               EXPECT_EQ(writersInside.load(), 0);
               lock.Unlock();
            }
         }
      });
   }
   for (auto &th : threads) {
      th.join();
   }
   EXPECT_EQ(value.load(), 2000);
}

TYPED_TEST(AnyRWLock, ReadersAndWritersExcludeEachOther) {
   TypeParam lock;
   Hammer(lock);
   EXPECT_EQ(StateOf(lock), 0);
}

}  // namespace
}  // namespace Brask::System
