/*
 * Tests the queues in two settings. The fixture tests run on one thread: queues post into a list,
 * and Batch routes it through the scheduler while the test plays the workers, so the counts can be
 * checked step by step. The WorkQueuePool tests use real threads and check order, overlap, timers
 * and operation ids. They wait on the pool's counters before reading what the items wrote, and
 * because the items hold references to the test's locals.
 */
#include "tamsk/lib/brask/system/workQueueImpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/mockTracerTestSupport.h"
#include "tamsk/lib/brask/system/tracing.h"
#include "tamsk/lib/brask/system/workPoolTestSupport.h"

namespace {

using namespace Brask;
using namespace Brask::System;
using Brask::System::Testing::LogCapture;
using Brask::System::Testing::TestPool;

// Records what a provider reports, by full name.
class RecordingStats : public PerfCounter::LwStatsBuilderImpl {
public:
   PerfCounter::LwAccumulator *AddCounter(const std::string &name, int64_t sample) override {
      order.push_back(GetPath() + name);
      // Keyed by the bare name, so a second queue's counters would overwrite the first's; order
      // keeps the full paths.
      values[name] = sample;
      return LwStatsBuilderImpl::AddCounter(name, sample);
   }

   std::map<std::string, int64_t> values;
   std::vector<std::string> order;  // full names
};

// Queues whose submitted items the test drives through the scheduler by hand.
class QueueFixture : public testing::Test {
protected:
   Ref<WorkQueueImpl> MakeQueue(const std::string &name, bool serial, int32_t level, uint32_t weight = 1,
                                WorkQueue *completion = nullptr) {
      return scripted_.MakeQueue(name, serial, level, weight, completion);
   }
   WorkItemList Batch(const CompletedItemList &completed = {}) { return scripted_.Batch(completed); }

   std::map<std::string, int64_t> Stats(WorkQueueImpl &queue) {
      RecordingStats stats;
      queue.CollectStats(stats);
      return stats.values;
   }

   Testing::ScriptedScheduler scripted_;
   // Refers into scripted_, so it must be declared after it. Batch empties the list.
   std::vector<WorkInfo *> &submitted_ = scripted_.Submitted();
};

TEST_F(QueueFixture, TextNamesKindLevelAndWeight) {
   EXPECT_EQ(MakeQueue("braskDefaultIOQueue", false, 8)->ToString(),
             "WorkQueue.braskDefaultIOQueue, type = fair, priority = 8, itemWeight = 1");
   EXPECT_EQ(MakeQueue("vmOps", true, 16, 3)->ToString(),
             "WorkQueue.vmOps, type = serial, priority = 16, itemWeight = 3");
}

TEST_F(QueueFixture, CreationAndDestructionAreLogged) {
   LogCapture log;
   // The returned reference is a temporary, so the queue is created and destroyed within this
   // statement.
   MakeQueue("inventory", true, 12);
   EXPECT_TRUE(log.Has(Service::kLogInfo, "WorkQueue.inventory",
                       "Created: WorkQueue.inventory, type = serial, priority = 12, itemWeight = 1"));
   EXPECT_TRUE(log.Has(Service::kLogInfo, "WorkQueue.inventory", "Destructed"));
}

TEST_F(QueueFixture, CompletionQueueIsTheGivenOneOrTheQueueItself) {
   Ref<WorkQueueImpl> completion = MakeQueue("completion", false, 4);
   uint32_t before = completion->GetRefCount();
   Ref<WorkQueueImpl> withOther = MakeQueue("withOther", false, 8, 1, completion.GetPtr());
   // One more reference shows that the queue keeps its completion queue alive.
   EXPECT_EQ(completion->GetRefCount(), before + 1);
   Ref<WorkQueue> out;
   withOther->GetCompletionQueue(out);
   EXPECT_EQ(out.GetPtr(), static_cast<WorkQueue *>(completion.GetPtr()));

   Ref<WorkQueueImpl> own = MakeQueue("own", false, 8);
   EXPECT_EQ(own->GetRefCount(), 1u);  // no reference to itself
   own->GetCompletionQueue(out);
   EXPECT_EQ(out.GetPtr(), static_cast<WorkQueue *>(own.GetPtr()));
}

TEST_F(QueueFixture, SerialQueueWithoutItemWeightIsRefused) {
   EXPECT_THROW(MakeQueue("weightless", true, 8, 0), InvalidArgumentException);
   // A fair queue may weigh nothing, as it has no one-at-a-time rule that depends on the load.
   EXPECT_NO_THROW(MakeQueue("weightlessFair", false, 8, 0));
}

TEST_F(QueueFixture, StatisticsFollowRunningAndCompletedItems) {
   Ref<WorkQueueImpl> queue = MakeQueue("stats", false, 8, 3);
   for (int i = 0; i < 3; ++i) {
      queue->Enqueue([] {});
   }
   // Two slots: two items run, each counting 3, and the third waits.
   scripted_.Scheduler().SetThreadLimit(2);
   WorkItemList running = Batch();
   ASSERT_EQ(running.size(), 2u);

   RecordingStats recorded;
   queue->CollectStats(recorded);
   EXPECT_EQ(recorded.order, (std::vector<std::string>{"/ThreadPool/Brask/WorkQueue/stats/QueueSize",
                                                       "/ThreadPool/Brask/WorkQueue/stats/CurrentConcurrency",
                                                       "/ThreadPool/Brask/WorkQueue/stats/ExecutionCount",
                                                       "/ThreadPool/Brask/WorkQueue/stats/TotalExecutionCount"}));
   EXPECT_EQ(recorded.GetPath(), "/");  // the group is closed again
   EXPECT_EQ(Stats(*queue),
             (std::map<std::string, int64_t>{
                {"QueueSize", 1}, {"CurrentConcurrency", 6}, {"ExecutionCount", 0}, {"TotalExecutionCount", 0}}));

   // Completing one frees a slot for the last pending item: the queue drains with two running.
   WorkItemList next = Batch({running.front()});
   ASSERT_EQ(next.size(), 1u);
   // The completion is booked before the last item is taken, so the total is 1 at the drain and 1
   // - 1 leaves 0.
   EXPECT_EQ(Stats(*queue)["ExecutionCount"], 0);

   Batch({running.back(), next.front()});
   // Three completed less the 1 recorded at the drain gives 2.
   EXPECT_EQ(Stats(*queue),
             (std::map<std::string, int64_t>{
                {"QueueSize", 0}, {"CurrentConcurrency", 0}, {"ExecutionCount", 2}, {"TotalExecutionCount", 3}}));
}

TEST_F(QueueFixture, NegativeDelayIsLoggedAndRefused) {
   LogCapture log;
   Ref<WorkQueueImpl> queue = MakeQueue("delays", false, 8);
   Ref<ScheduledItem> out;
   // The refusal comes before a timer is asked for, which matters here because the scripted queues
   // have none to give.
   EXPECT_THROW(queue->Schedule([](ScheduledItem *) {}, -1, out), InvalidArgumentException);
   EXPECT_TRUE(log.Has(Service::kLogError, "WorkQueue.delays", "Received a negative scheduler interval: -1"));
   EXPECT_FALSE(out);
   EXPECT_TRUE(submitted_.empty());
}

using TraceFixture = Testing::WithMockTracer<QueueFixture>;

TEST_F(TraceFixture, ItemsCarryTheirPostersTraceAndOperationId) {
   Ref<WorkQueueImpl> queue = MakeQueue("traced", true, 8);
   WorkInfo *item = nullptr;

   EXPECT_EQ(queue->CreateWorkItem(item), kWorkTraceNone);
   EXPECT_FALSE(item->trace);
   EXPECT_EQ(item->opId, "");
   // This item was not posted, so the fixture does not own it and the test frees it.
   delete item;
   item = nullptr;

   // An active span but no tracer: only a copy of the context travels.
   auto parent = tracer_->StartSpan("login");
   parent->SetBaggageItem("tenant", "blue");
   Oprel::SetActiveSpan(parent.get());
   std::string previous = Service::SetLogContext("opId", "op-17");
   EXPECT_EQ(queue->CreateWorkItem(item), kWorkTraceContext);
   // Restored before the check, so op-17 can only come from the item's own copy.
   Service::SetLogContext("opId", previous);
   ASSERT_TRUE(item->trace);
   // Different addresses: the item holds a clone and not the poster's own context.
   EXPECT_NE(&item->trace->context(), &parent->context());
   std::string tenant;
   item->trace->context().ForeachBaggageItem([&](const std::string &key, const std::string &value) {
      if (key == "tenant") {
         tenant = value;
      }
      return true;
   });
   EXPECT_EQ(tenant, "blue");
   EXPECT_EQ(item->opId, "op-17");
   item->FinishTrace();
   EXPECT_TRUE(item->trace);  // a transparent span goes with the item
   delete item;

   // With a tracer: an "async" child span, tagged with the queue when the item finishes.
   Oprel::Tracer::_ptrs[0].store(tracer_.get());
   // Enqueue submits through the fixture, which frees this item; no worker runs it, so the test
   // calls FinishTrace itself.
   queue->Enqueue([] {});
   ASSERT_EQ(submitted_.size(), 1u);
   WorkInfo *posted = submitted_.front();
   EXPECT_EQ(posted->traceKind, kWorkTraceSpan);
   posted->FinishTrace();
   EXPECT_FALSE(posted->trace);
   // Finished after the child, so the recorder lists the child first and the parent second.
   parent->Finish();

   std::vector<opentracing::mocktracer::SpanData> spans = recorder_->spans();
   // The context-only item added no span of its own.
   ASSERT_EQ(spans.size(), 2u);
   const opentracing::mocktracer::SpanData &async = spans[0];
   EXPECT_EQ(async.operation_name, "async");
   ASSERT_EQ(async.references.size(), 1u);
   EXPECT_EQ(async.references[0].span_id, spans[1].span_context.span_id);
   EXPECT_EQ(async.tags.at("queue.id").get<std::string>(), "traced");
   EXPECT_EQ(async.tags.at("queue.priority").get<int64_t>(), 8);
   EXPECT_EQ(async.tags.at("queue.type").get<std::string>(), "serial");
}

// Pool-driven behaviour: real workers, the fair thread and the timer thread.

TEST(WorkQueuePool, SerialQueueRunsItemsOneAtATimeInPostingOrderWhileAFairOneRunsSeveral) {
   // Eight workers are started up front, so a serial queue that let two items out could be caught
   // overlapping.
   TestPool pool(16, 9, 8);
   Ref<WorkQueueImpl> serial = pool.CreateQueue("serial", true, 8);
   std::atomic<int> inside{0};
   std::atomic<int> overlaps{0};
   std::mutex mutex;
   std::map<int, std::vector<int>> seenPerPoster;  // the order each posting thread's items ran in
   std::vector<std::thread> posters;
   for (int poster = 0; poster < 4; ++poster) {
      posters.emplace_back([&, poster] {
         for (int i = 0; i < 25; ++i) {
            serial->Enqueue([&, poster, i] {
               // fetch_add returns the count before this item entered; anything but 0 means
               // another is still inside.
               if (inside.fetch_add(1) != 0) {
                  overlaps.fetch_add(1);
               }
               {
                  // With the lock, a queue that broke its rule would show up as overlaps and not
                  // as a data race on the map.
                  std::lock_guard<std::mutex> lock(mutex);
                  seenPerPoster[poster].push_back(i);
               }
               std::this_thread::yield();
               inside.fetch_sub(1);
            });
         }
      });
   }
   for (std::thread &t : posters) {
      t.join();
   }
   // The posters have been joined, so the submitted count is final before it is compared.
   ASSERT_TRUE(pool.WaitUntilQuiet());
   EXPECT_EQ(overlaps.load(), 0);
   std::vector<int> inOrder;
   for (int i = 0; i < 25; ++i) {
      inOrder.push_back(i);
   }
   ASSERT_EQ(seenPerPoster.size(), 4u);
   // The four posters race, so order is fixed only within one poster's items: 0 to 24 for each.
   for (const auto &[poster, seen] : seenPerPoster) {
      EXPECT_EQ(seen, inOrder) << "poster " << poster;
   }

   // Items of a fair queue of the same level meet: each waits until all three are inside.
   Ref<WorkQueueImpl> fair = pool.CreateQueue("fair", false, 8);
   std::atomic<int> arrived{0};
   std::atomic<bool> release{false};
   // The items block their workers, so arrived reaches 3 only if three run at once; a queue that
   // ran one at a time would stay at 1 until the 30-second waits ran out.
   for (int i = 0; i < 3; ++i) {
      fair->Enqueue([&] {
         arrived.fetch_add(1);
         pool.Notify();
         // The predicate runs with the pool's mutex held, so it must not call Notify or WaitFor.
         pool.WaitFor([&] { return release.load(); });
      });
   }
   EXPECT_TRUE(pool.WaitFor([&] { return arrived.load() == 3; }));
   release.store(true);
   // Without this call after the store, the blocked items could sleep until their deadline.
   pool.Notify();
   ASSERT_TRUE(pool.WaitUntilQuiet());
}

TEST(WorkQueuePool, ScheduledItemsRunOnTheirQueueAndCancelledOnesStillPassThrough) {
   TestPool pool(4);
   Ref<WorkQueueImpl> queue = pool.CreateQueue("timers", false, 8);

   std::atomic<int> ran{0};
   ScheduledItem *given = nullptr;
   Ref<ScheduledItem> now;
   queue->Schedule(
      [&](ScheduledItem *item) {
         given = item;
         ran.fetch_add(1);
      },
      0, now);
   // WaitUntilQuiet would not do here: until the timer posts the item, both counters are 0 and
   // compare equal.
   ASSERT_TRUE(pool.WaitFor([&] { return pool.Accounted() == 1; }));
   EXPECT_EQ(ran.load(), 1);
   // The plain pointer can be read now, since the item was accounted for only after its functor
   // had run.
   EXPECT_EQ(given, now.GetPtr());

   // The functor copy is destroyed although it never runs.
   auto alive = std::make_shared<int>(0);
   std::weak_ptr<int> watch = alive;
   Ref<ScheduledItem> later;
   // An hour in microseconds is 3600000000, more than a 32-bit int holds, hence the LL.
   queue->Schedule([&ran, alive](ScheduledItem *) { ran.fetch_add(1); }, 3600LL * 1000000, later);
   // From here only the queue's copy of the functor keeps the int alive.
   alive.reset();
   EXPECT_TRUE(later->Cancel());
   // The cancelled item is submitted and accounted for like the first, so the count reaches 2
   // while ran stays at 1.
   ASSERT_TRUE(pool.WaitFor([&] { return pool.Accounted() == 2; }));
   EXPECT_EQ(pool.Submitted(), 2u);
   EXPECT_EQ(ran.load(), 1);
   EXPECT_TRUE(pool.WaitFor([&] { return watch.expired(); }));
}

TEST(WorkQueuePool, TwoPhasePostingKeepsTheCreatorsOperationId) {
   TestPool pool(4);
   Ref<WorkQueueImpl> queue = pool.CreateQueue("twoPhase", false, 8);
   WorkInfo *item = nullptr;
   std::string previous = Service::SetLogContext("opId", "creator-op");
   queue->CreateWorkItem(item);
   // Restored before posting, so creator-op can reach the worker only through the item.
   Service::SetLogContext("opId", previous);

   std::string seenOpId;
   std::thread completer([&] {
      item->functor = [&] { seenOpId = Service::GetLogContext("opId"); };
      queue->EnqueueItem(item);
      EXPECT_EQ(item, nullptr);
   });
   // Joined first, so the item is already counted as submitted; otherwise 0 equal to 0 could pass
   // as quiet.
   completer.join();
   ASSERT_TRUE(pool.WaitUntilQuiet());
   EXPECT_EQ(seenOpId, "creator-op");
}

}  // namespace
