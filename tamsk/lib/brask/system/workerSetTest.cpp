/*
 * Checks how the worker set counts workers, hands out items and decides to spawn, without running
 * a pool. The spawn callback only raises a counter, so a test registers workers itself and then
 * calls WaitForItem in their place, mostly on the test's own thread. A test first raises the
 * maximum, which starts at 0, then registers workers, and only then posts and takes items.
 * Expected numbers follow from the spawn rule, so changing that rule's shifts changes them too.
 */
#include "tamsk/lib/brask/system/workerSet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/allocationFailureTestSupport.h"
#include "tamsk/lib/brask/system/workPoolTestSupport.h"
#include "tamsk/lib/brask/system/workQueueImpl.h"

namespace {

using namespace Brask;
using namespace Brask::System;
using Testing::LogCapture;

// Spawns are only counted: the test plays the workers on threads of its own.
class Workers : public testing::Test {
protected:
   Workers() {
      for (auto &item : storage_) {
         item = std::make_unique<WorkInfo>(nullptr);
      }
   }
   // Stopping marks the set as not running and wakes a waiter, so a blocked WaitForItem returns.
   ~Workers() override { set_.Stop(); }

   // The pointers stay owned by storage_, and from + count must not exceed its 16 entries. Asking
   // for the same index again yields the same pointer, which lets tests compare identities.
   WorkItemList Items(size_t from, size_t count) {
      WorkItemList items;
      for (size_t i = from; i < from + count; ++i) {
         items.push_back(storage_[i].get());
      }
      return items;
   }
   // Registers n workers whose loops have started, all busy.
   void StartBusyWorkers(uint32_t n) {
      // Registering also marks the set as running; before that, WaitForItem would return false.
      // LeaveIdle takes back the idle count that registration added, so n workers end up with idle
      // 0.
      for (uint32_t i = 0; i < n; ++i) {
         ASSERT_TRUE(set_.RegisterForeignWorker());
         set_.LeaveIdle();
      }
   }
   template <class Pred>
   bool Eventually(Pred pred) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!pred() && std::chrono::steady_clock::now() < deadline) {
         std::this_thread::yield();
      }
      // Asks once more after the loop, so a condition that came true right at the deadline still
      // counts.
      return pred();
   }

   // Declared before set_, whose callback uses it, so the counter is built earlier and destroyed
   // later than the set.
   std::atomic<int> spawned_{0};
   WorkerSet set_{Service::CreateLogger("TestPool"), [this] { spawned_.fetch_add(1); }};
   std::unique_ptr<WorkInfo> storage_[16];
};

TEST_F(Workers, MaximumOnlyGrows) {
   set_.SetMaxWorkers(13);
   EXPECT_NO_THROW(set_.SetMaxWorkers(13));
   try {
      set_.SetMaxWorkers(12);
      FAIL() << "shrinking accepted";
   } catch (const InvalidArgumentException &e) {
      EXPECT_STREQ(e.what(), "Thread pool shrinking not supported: requested max threads 12; current: 13");
   }
   // Thirteen registrations succeed only if the rejected call left the limit at 13 rather than 12.
   StartBusyWorkers(13);
   EXPECT_FALSE(set_.RegisterForeignWorker());  // the maximum is still 13
}

TEST_F(Workers, RegisteringAndAddingCountWorkersIdleUntilTheirLoopStarts) {
   LogCapture log;
   set_.SetMaxWorkers(2);
   set_.AddWorker();
   EXPECT_EQ(spawned_.load(), 1);
   EXPECT_TRUE(log.Has(Service::kLogInfo, "TestPool", "Registered foreign worker - allocated: 1, idle: 1"));
   ASSERT_TRUE(set_.RegisterForeignWorker());
   EXPECT_EQ(spawned_.load(), 1);
   set_.AddWorker();  // beyond the maximum: neither registered nor started
   EXPECT_EQ(spawned_.load(), 1);
   WorkerSet::Stats stats = set_.GetStats();
   EXPECT_EQ(stats.allocated, 2u);
   EXPECT_EQ(stats.idle, 2u);
   set_.LeaveIdle();
   EXPECT_EQ(set_.GetStats().idle, 1u);
}

TEST_F(Workers, TakingAnItemWithNearlyAllWorkersBusySpawnsOneMore) {
   LogCapture log;
   set_.SetMaxWorkers(13);
   StartBusyWorkers(8);
   // The ninth spawn decision sees 8 allocated and this worker idle; taking the item leaves
   // 8 busy, more than 2 + 4 + 1.
   WorkItemList items = Items(0, 1);
   set_.PostItems(items);
   EXPECT_TRUE(items.empty());
   WorkInfo *item = nullptr;
   ASSERT_TRUE(set_.WaitForItem(item));
   EXPECT_EQ(item, storage_[0].get());
   EXPECT_EQ(spawned_.load(), 1);
   EXPECT_TRUE(log.Has(Service::kLogInfo, "TestPool", "Spawning additional worker - allocated: 9, idle: 1"));
   WorkerSet::Stats stats = set_.GetStats();
   EXPECT_EQ(stats.allocated, 9u);
   EXPECT_EQ(stats.spawnChecks, 1u);

   // A worker that already holds its next item only takes the spawn decision.
   set_.LeaveIdle();  // the new worker started: 9 busy of 9
   // With 9 allocated and 9 busy, the shifts give 2 + 4 + 1 = 7, below 9, so a second spawn
   // follows. The ready list is not touched on this path.
   ASSERT_TRUE(set_.WaitForItem(item));
   EXPECT_EQ(spawned_.load(), 2);
   EXPECT_EQ(set_.GetStats().spawnChecks, 2u);
}

TEST_F(Workers, NoWorkerIsSpawnedBeyondTheMaximum) {
   set_.SetMaxWorkers(13);
   StartBusyWorkers(13);
   WorkItemList items = Items(0, 3);
   set_.PostItems(items);
   // Each call raises idle to 1 and drops it back to 0 on taking the item. All 13 are then busy,
   // which would ask for another worker, but the limit is tested before the spare rule.
   for (int i = 0; i < 3; ++i) {
      WorkInfo *item = nullptr;
      ASSERT_TRUE(set_.WaitForItem(item));
   }
   EXPECT_EQ(spawned_.load(), 0);
   EXPECT_EQ(set_.GetStats().allocated, 13u);
}

TEST_F(Workers, ItemsKeepTheirOrderAcrossBatches) {
   set_.SetMaxWorkers(4);
   StartBusyWorkers(1);
   WorkItemList first = Items(0, 2);
   WorkItemList second = Items(2, 2);
   // The first batch is swapped into the empty ready list and the second is appended element by
   // element, so both branches of PostItems run.
   set_.PostItems(first);
   set_.PostItems(second);
   EXPECT_TRUE(second.empty());
   EXPECT_EQ(set_.GetStats().ready, 4u);
   for (size_t i = 0; i < 4; ++i) {
      WorkInfo *item = nullptr;
      ASSERT_TRUE(set_.WaitForItem(item));
      EXPECT_EQ(item, storage_[i].get());
   }
}

TEST_F(Workers, OnePostedItemWakesExactlyOneOfSeveralIdleWorkersAndStopReleasesTheRest) {
   set_.SetMaxWorkers(8);
   StartBusyWorkers(4);
   std::atomic<int> took{0};
   std::vector<std::future<bool>> workers;
   for (int i = 0; i < 4; ++i) {
      workers.push_back(std::async(std::launch::async, [&] {
         WorkInfo *item = nullptr;
         bool got = set_.WaitForItem(item);
         if (got) {
            took.fetch_add(1);
         }
         return got;
      }));
   }
   // A worker counts itself idle before it asks for the consumer lock, so 4 means all have entered
   // WaitForItem, not that all are asleep. The post is seen either way, because the ready list is
   // checked under the lock.
   ASSERT_TRUE(Eventually([&] { return set_.GetStats().idle == 4; }));
   WorkItemList items = Items(0, 1);
   set_.PostItems(items);
   ASSERT_TRUE(Eventually([&] { return took.load() == 1; }));
   // The others are still blocked: once stopped, they leave without an item.
   EXPECT_EQ(set_.GetStats().idle, 3u);
   // The set must stop before the futures are read: get() on a worker that is still waiting would
   // block.
   set_.Stop();
   int returnedTrue = 0;
   for (auto &w : workers) {
      returnedTrue += w.get();
   }
   EXPECT_EQ(returnedTrue, 1);
   EXPECT_EQ(took.load(), 1);
}

TEST_F(Workers, StoppedSetHandsOutNothing) {
   set_.SetMaxWorkers(2);
   StartBusyWorkers(1);
   WorkItemList items = Items(0, 1);
   set_.PostItems(items);
   set_.Stop();
   WorkInfo *item = nullptr;
   // The posted item is still in the ready list here; the running flag is checked again before
   // anything is popped.
   EXPECT_FALSE(set_.WaitForItem(item));
   EXPECT_EQ(item, nullptr);
   item = storage_[1].get();
   EXPECT_FALSE(set_.WaitForItem(item));
   EXPECT_EQ(item, storage_[1].get());  // an item already held stays with the worker
}

TEST_F(Workers, AFailedPostLeavesTheSetUsable) {
   // The ready list grows in blocks: one of these posts has to allocate.
   bool failed = false;
   for (int i = 0; i < 200 && !failed; ++i) {
      // The batch is built before the failure is armed, so its own allocation is not the one that
      // fails.
      WorkItemList items = Items(0, 1);
      Testing::FailNextAllocation failure;
      try {
         set_.PostItems(items);
      } catch (const std::bad_alloc &) {
         failed = true;
      }
   }
   ASSERT_TRUE(failed);
   // GetStats takes the same lock as PostItems. Calling it from another thread shows that the
   // exception released the lock.
   EXPECT_TRUE(Testing::ReturnsOnAnotherThread([this] { set_.GetStats(); }));
   WorkItemList taken;
   set_.TakeReady(taken);
}

}  // namespace
