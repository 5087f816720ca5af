#include "tamsk/lib/brask/system/fairScheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/workPoolTestSupport.h"
#include "tamsk/lib/brask/system/workQueueImpl.h"

namespace {

using namespace Brask;
using namespace Brask::System;
using Testing::LogCapture;
using Testing::ScriptedScheduler;
using Testing::TestPool;

std::string Names(const WorkItemList &items) {
   std::string out;
   for (WorkInfo *item : items) {
      out += item->queue->GetName();
   }
   return out;
}

int CountOf(const WorkItemList &items, const WorkQueueImpl &queue) {
   int n = 0;
   for (WorkInfo *item : items) {
      n += item->queue.GetPtr() == &queue;
   }
   return n;
}

struct ReserveCase {
   std::vector<int32_t> levels;  // created in this order; the last one gets the work
   uint32_t limit;
   int expectedRunning;
};

class LevelReserve : public testing::TestWithParam<ReserveCase> {};

// Ratio 9: each less urgent level leaves a slot per created level above it and a slot per nine
// items running at itself and the levels in between, whatever the limit. So with the pool's own
// levels (4, 8, 16) the priority-16 level gets limit - 2 slots at small limits, and none at 2.
TEST_P(LevelReserve, BusyLevelLeavesItsReserveFree) {
   ScriptedScheduler s;
   s.Scheduler().SetThreadLimit(GetParam().limit);
   std::vector<Ref<WorkQueueImpl>> queues;
   for (int32_t level : GetParam().levels) {
      queues.push_back(s.MakeQueue(std::string("q").append(std::to_string(level)), false, level));
   }
   WorkQueueImpl &busy = *queues.back();
   s.Post(busy, 30);
   EXPECT_EQ(static_cast<int>(s.Batch().size()), GetParam().expectedRunning);
   EXPECT_TRUE(s.Batch().empty());
}

INSTANTIATE_TEST_SUITE_P(FairScheduler, LevelReserve,
                         testing::Values(ReserveCase{{4, 8}, 13, 11}, ReserveCase{{4, 8, 16}, 13, 10},
                                         ReserveCase{{8}, 13, 13}, ReserveCase{{16, 8, 4}, 13, 13},
                                         ReserveCase{{4, 8, 16}, 2, 0}, ReserveCase{{4, 8, 16}, 3, 1},
                                         ReserveCase{{4, 8, 16}, 4, 2}, ReserveCase{{4, 8}, 2, 1}));

// Three slots, the fewest with which the pool's priority-16 level gets one: that level waits while
// anything more urgent runs, then runs, and a busy queue of the level does not shut out another.
TEST(FairScheduler, AtThreeSlotsThePriority16LevelRunsOnceTheUrgentLevelsAreIdle) {
   ScriptedScheduler s;
   s.Scheduler().SetThreadLimit(3);
   Ref<WorkQueueImpl> urgent = s.MakeQueue("U", false, 4);
   Ref<WorkQueueImpl> io = s.MakeQueue("I", false, 8);
   Ref<WorkQueueImpl> busy = s.MakeQueue("A", false, 16);
   Ref<WorkQueueImpl> other = s.MakeQueue("B", true, 16);
   s.Post(*io, 2);
   s.Post(*busy, 5);
   s.Post(*other, 2);
   WorkItemList running = s.Batch();
   ASSERT_EQ(Names(running), "II");
   WorkItemList next = s.Batch({running[0]});
   EXPECT_EQ(Names(next), "");
   next = s.Batch({running[1]});
   ASSERT_EQ(Names(next), "A");

   // More urgent items still get in beside it, and hold the level back while they run.
   WorkInfo *slot = next.front();
   s.Post(*io);
   s.Post(*urgent);
   WorkItemList urgentRunning = s.Batch();
   ASSERT_EQ(Names(urgentRunning), "IU");
   EXPECT_EQ(Names(s.Batch({slot})), "");
   EXPECT_EQ(Names(s.Batch({urgentRunning[0]})), "");
   next = s.Batch({urgentRunning[1]});

   // The slot goes round the level's queues by load: the busy queue does not shut out the other.
   std::string order = Names(next);
   while (!next.empty()) {
      next = s.Batch({next.front()});
      order += Names(next);
   }
   EXPECT_EQ(order, "BABAAA");
}

TEST(FairScheduler, MoreUrgentLevelGetsTheSlotsTheBusyLevelLeftFree) {
   ScriptedScheduler s;
   s.Scheduler().SetThreadLimit(13);
   Ref<WorkQueueImpl> urgent = s.MakeQueue("urgent", false, 4);
   Ref<WorkQueueImpl> busy = s.MakeQueue("busy", false, 8);
   s.Post(*busy, 30);
   WorkItemList running = s.Batch();
   ASSERT_EQ(running.size(), 11u);

   // Dispatched by Submit itself: it never enters the queue's pending list.
   s.Post(*urgent, 3);
   WorkItemList next = s.Batch();
   EXPECT_EQ(Names(next), "urgenturgent");
   EXPECT_EQ(urgent->GetPriorityInfo()->GetActiveCount(), 1u);

   // Freed slots go to the urgent level first.
   next = s.Batch({running[0], running[1], running[2], running[3]});
   EXPECT_EQ(Names(next), "urgentbusybusy");
}

TEST(FairScheduler, QueuesOfALevelShareItsSlotsByLoad) {
   ScriptedScheduler s;
   Ref<WorkQueueImpl> a = s.MakeQueue("A", false, 8);
   Ref<WorkQueueImpl> b = s.MakeQueue("B", false, 8);
   // Without a limit nothing is dispatched, so both queues are activated while idle, A first.
   s.Post(*a, 20);
   s.Post(*b, 20);
   EXPECT_TRUE(s.Batch().empty());
   s.Scheduler().SetThreadLimit(4);
   WorkItemList running = s.Batch();
   EXPECT_EQ(Names(running), "ABBA");

   // Completing the oldest item, again and again, never lets the two drift apart.
   for (int step = 0; step < 30; ++step) {
      WorkInfo *done = running.front();
      running.pop_front();
      for (WorkInfo *item : s.Batch({done})) {
         running.push_back(item);
      }
      ASSERT_LE(std::abs(CountOf(running, *a) - CountOf(running, *b)), 1) << "step " << step;
   }
}

TEST(FairScheduler, HeavierItemsGetFewerSlots) {
   ScriptedScheduler s;
   Ref<WorkQueueImpl> heavy = s.MakeQueue("H", false, 8, 2);
   Ref<WorkQueueImpl> light = s.MakeQueue("L", false, 8, 1);
   s.Post(*heavy, 50);
   s.Post(*light, 50);
   s.Batch();
   s.Scheduler().SetThreadLimit(12);
   WorkItemList running = s.Batch();
   EXPECT_EQ(CountOf(running, *heavy), 4);
   EXPECT_EQ(CountOf(running, *light), 8);

   for (int step = 0; step < 20; ++step) {
      WorkInfo *done = running.front();
      running.pop_front();
      for (WorkInfo *item : s.Batch({done})) {
         running.push_back(item);
      }
      int load = 2 * CountOf(running, *heavy) - CountOf(running, *light);
      ASSERT_LE(std::abs(load), 2) << "step " << step;
   }
}

TEST(FairScheduler, NewItemAtTheBestActiveLevelWaitsForTheDispatchLoop) {
   ScriptedScheduler s;
   Ref<WorkQueueImpl> waiting = s.MakeQueue("W", false, 8);
   Ref<WorkQueueImpl> idle = s.MakeQueue("I", false, 8);
   Ref<WorkQueueImpl> later = s.MakeQueue("Z", false, 12);
   s.Post(*waiting, 2);
   s.Batch();
   s.Scheduler().SetThreadLimit(5);

   s.Post(*idle);
   s.Post(*later);
   WorkInfo *item = s.Submitted()[0];
   s.Scheduler().RunLocked([&] {
      s.Scheduler().Submit(item);
      EXPECT_EQ(item, nullptr);  // appended, although slots are free
   });
   s.Submitted().erase(s.Submitted().begin());
   // W was activated first; I's item, appended behind it, and the less urgent Z come after.
   EXPECT_EQ(Names(s.Batch()), "WIWZ");
}

TEST(FairScheduler, SerialQueueHasOneItemDispatchedAtATime) {
   ScriptedScheduler s;
   s.Scheduler().SetThreadLimit(8);
   Ref<WorkQueueImpl> serial = s.MakeQueue("S", true, 8);
   s.Post(*serial, 3);
   std::vector<WorkInfo *> posted = s.Submitted();
   WorkItemList running = s.Batch();
   ASSERT_EQ(running.size(), 1u);
   std::vector<WorkInfo *> order = {running.front()};
   for (int i = 0; i < 2; ++i) {
      running = s.Batch({running.front()});
      ASSERT_EQ(running.size(), 1u);
      order.push_back(running.front());
   }
   EXPECT_TRUE(s.Batch({running.front()}).empty());
   EXPECT_EQ(order, posted);
}

TEST(FairScheduler, WorkerShortcutAccountsAndHandsOutTheNextItem) {
   ScriptedScheduler s;
   s.Scheduler().SetThreadLimit(1);
   Ref<WorkQueueImpl> queue = s.MakeQueue("Q", false, 8);
   s.Post(*queue, 2);
   WorkItemList running = s.Batch();
   ASSERT_EQ(running.size(), 1u);
   WorkInfo *next = s.Scheduler().CompleteAndGetNext(running.front());
   ASSERT_NE(next, nullptr);
   EXPECT_EQ(s.Scheduler().CompleteAndGetNext(next), nullptr);
}

TEST(FairScheduler, LevelsAreChainedByNumberWhateverTheCreationOrder) {
   LogCapture log({"FairScheduler", "PriorityInfo.16"});
   ScriptedScheduler s;
   EXPECT_TRUE(log.Has(Service::kLogTrivia, "FairScheduler", "Created"));
   PriorityInfo *p8 = s.Scheduler().GetPriorityInfo(8);
   PriorityInfo *p16 = s.Scheduler().GetPriorityInfo(16);
   PriorityInfo *p4 = s.Scheduler().GetPriorityInfo(4);
   EXPECT_EQ(s.Scheduler().GetPriorityInfo(8), p8);
   PriorityInfo *p12 = s.Scheduler().GetPriorityInfo(12);

   EXPECT_EQ(p4->GetLower(), nullptr);
   EXPECT_EQ(p4->GetUpper(), p8);
   EXPECT_EQ(p8->GetLower(), p4);
   EXPECT_EQ(p8->GetUpper(), p12);
   EXPECT_EQ(p12->GetLower(), p8);
   EXPECT_EQ(p12->GetUpper(), p16);
   EXPECT_EQ(p16->GetLower(), p12);
   EXPECT_EQ(p16->GetUpper(), nullptr);
   EXPECT_EQ(s.Scheduler().GetPriorityCount(), 4u);
   for (int level : {4, 8, 12, 16}) {
      std::string text = "Priority level " + std::to_string(level) + " is now active.";
      EXPECT_TRUE(log.Has(Service::kLogInfo, "FairScheduler", text)) << text;
      EXPECT_EQ(log.Count(text), 1);
   }
   EXPECT_TRUE(log.Has(Service::kLogTrivia, "PriorityInfo.16", "PriorityInfo created."));
}

TEST(FairScheduler, ANewMostUrgentLevelInvalidatesTheCachedReserves) {
   ScriptedScheduler s;
   s.Scheduler().SetThreadLimit(13);
   Ref<WorkQueueImpl> busy = s.MakeQueue("busy", false, 8);
   s.Post(*busy, 30);
   WorkItemList running = s.Batch();
   ASSERT_EQ(running.size(), 13u);  // alone, the level may fill every slot
   PriorityInfo *level8 = busy->GetPriorityInfo();
   s.Scheduler().RunLocked([&] { EXPECT_EQ(level8->GetReserve(), 0u); });

   Ref<WorkQueueImpl> urgent = s.MakeQueue("urgent", false, 2);
   s.Scheduler().RunLocked([&] { EXPECT_EQ(level8->GetReserve(), 2u); });  // one level above, one block
   // Of three freed slots level 8 takes back one: 11 run, 2 stay free for the new level.
   CompletedItemList done(running.begin(), running.begin() + 3);
   EXPECT_EQ(s.Batch(done).size(), 1u);
}

TEST(FairScheduler, WithoutAThreadLimitEverythingWaits) {
   ScriptedScheduler s;
   Ref<WorkQueueImpl> queue = s.MakeQueue("Q", false, 0);
   s.Post(*queue, 3);
   EXPECT_TRUE(s.Batch().empty());
   s.Scheduler().RunLocked([&] { EXPECT_FALSE(queue->GetPriorityInfo()->TryAcquireThread()); });
   s.Scheduler().SetThreadLimit(2);
   EXPECT_EQ(s.Batch().size(), 2u);
}

TEST(FairScheduler, RunLockedHoldsTheLockAndReleasesItWhenTheFunctorThrows) {
   ScriptedScheduler s;
   EXPECT_THROW(s.Scheduler().RunLocked([&] {
      EXPECT_TRUE(s.Scheduler().IsLockedByCurrentThread());
      throw std::runtime_error("stats failed");
   }),
                std::runtime_error);
   EXPECT_FALSE(s.Scheduler().IsLockedByCurrentThread());
}

// With real workers: 13 workers, levels 4 and 8, level 8 flooded with items that wait to be released.
TEST(FairSchedulerPool, BusyLevelRunsAtMostElevenOfThirteenAndAnUrgentItemStillRuns) {
   TestPool pool(13, 9, 13);
   Ref<WorkQueueImpl> urgent = pool.CreateQueue("urgent", false, 4);
   Ref<WorkQueueImpl> busy = pool.CreateQueue("busy", false, 8);
   std::atomic<int> inside{0};
   std::atomic<int> most{0};
   std::atomic<bool> release{false};
   for (int i = 0; i < 30; ++i) {
      busy->Enqueue([&] {
         int now = inside.fetch_add(1) + 1;
         int seen = most.load();
         while (now > seen && !most.compare_exchange_weak(seen, now)) {
         }
         pool.Notify();
         pool.WaitFor([&] { return release.load(); });
         inside.fetch_sub(1);
      });
   }
   ASSERT_TRUE(pool.WaitFor([&] { return inside.load() == 11; }));

   std::atomic<bool> urgentRan{false};
   urgent->Enqueue([&] {
      urgentRan.store(true);
      pool.Notify();
   });
   ASSERT_TRUE(pool.WaitFor([&] { return urgentRan.load(); }));
   EXPECT_EQ(most.load(), 11);

   release.store(true);
   pool.Notify();
   ASSERT_TRUE(pool.WaitUntilQuiet());
   EXPECT_EQ(most.load(), 11);
}

}  // namespace
