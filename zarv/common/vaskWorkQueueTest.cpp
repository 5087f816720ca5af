/*
 * Exercises Vask::WorkQueue through its public calls and a probing subclass: starting, the limit
 * on workers, batches and their hook, profiling, and items that throw. Most tests queue callables
 * that write to the fixture's Journal and then poll it with Eventually, because the items run on
 * worker threads. Where something must not happen, Briefly gives it time to show up before the
 * check. The callables point back to the fixture or to a test's locals, so tests that run items
 * wait for the last one before they end.
 */
#include "zarv/common/vaskWorkQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/lwAccumulator.h"
#include "tamsk/lib/brask/main/writer.h"
#include "zarv/common/zarvTestSupport.h"

namespace {

using namespace Brask;
using ZarvTesting::Eventually;

// Sees and sets what the queue keeps to itself.
class ProbeQueue : public Vask::WorkQueue {
public:
   using Vask::WorkQueue::WorkQueue;
   bool Profiling() const { return _profile.load(); }
   // Assigns without a lock, so call it before Start, while no worker can be reading the hook.
   void SetHook(const Functor<void> &hook) { _postHook = hook; }
};

// Records what ran, in order, across threads.
class Journal {
public:
   void Add(const std::string &entry) {
      std::lock_guard<std::mutex> hold(_mutex);
      _entries.push_back(entry);
   }
   std::vector<std::string> Entries() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _entries;
   }
   // Takes no lock itself: Entries locks the mutex, and one thread must not lock a std::mutex
   // twice.
   size_t Size() { return Entries().size(); }

private:
   std::mutex _mutex;
   std::vector<std::string> _entries;
};

class WorkQueueTest : public ZarvTesting::AppTest {
protected:
   // The functor owns a copy of the entry but holds a bare pointer to the fixture, so it must not
   // run once the fixture is gone.
   Functor<void> Record(const std::string &entry) {
      return [this, entry] { journal_.Add(entry); };
   }
   Journal journal_;
};

TEST_F(WorkQueueTest, StartRunsOrDropsWhatWaited) {
   // With one worker the Journal's order is the order of the Enqueue calls; more workers could
   // swap entries.
   auto kept = MakeRef<ProbeQueue>("kept", 1);
   for (const char *name : {"a", "b", "c"}) {
      kept->Enqueue(Record(name));
   }
   ZarvTesting::Briefly();
   EXPECT_EQ(journal_.Size(), 0u);
   EXPECT_TRUE(kept->Start(true));
   ASSERT_TRUE(Eventually([&] { return journal_.Size() == 3; }));
   EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"a", "b", "c"}));

   auto dropped = MakeRef<ProbeQueue>("dropped", 3);
   auto probe = std::make_shared<int>(0);
   // The callable's copy of probe is a second owner while the item waits. The count falls back to
   // 1 only when the queue destroys the callable; merely skipping the item would leave it higher.
   dropped->Enqueue([this, probe] { journal_.Add("never"); });
   EXPECT_TRUE(dropped->Start(false));
   EXPECT_EQ(probe.use_count(), 1) << "the dropped item's callable is destroyed";
   dropped->Enqueue(Record("after"));
   // Three entries from the first queue plus "after" make 4.
   ASSERT_TRUE(Eventually([&] { return journal_.Size() == 4; }));
   EXPECT_EQ(journal_.Entries().back(), "after");
}

TEST_F(WorkQueueTest, ASecondStartDoesNothingButRereadsProfiling) {
   auto queue = MakeRef<ProbeQueue>("restart", 1);
   EXPECT_TRUE(queue->Start(true));
   EXPECT_FALSE(queue->Profiling());
   {
      ZarvTesting::ScopedSetting on("ravik.profile.enabled", "true");
      // False means that the queue was started before, yet the call still reads the setting again.
      EXPECT_FALSE(queue->Start(true));
      EXPECT_TRUE(queue->Profiling());
   }
   // Unset now: the current value is the default.
   EXPECT_FALSE(queue->Start(true));
   // A fixed default of false would have switched profiling off here.
   EXPECT_TRUE(queue->Profiling());
}

TEST_F(WorkQueueTest, NoMoreThanItsWorkersRunAtOnce) {
   auto queue = MakeRef<ProbeQueue>("three", 3);
   std::atomic<int> active{0};
   std::atomic<int> most{0};
   std::atomic<int> done{0};
   std::atomic<bool> release{false};
   for (int i = 0; i < 100; ++i) {
      queue->Enqueue([&] {
         int now = active.fetch_add(1) + 1;
         // Raises most to now without losing a higher value from another worker. A failed exchange
         // reloads seen: with now 2 and seen 1, if another worker has just stored 3, seen becomes
         // 3 and the loop ends.
         for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
         }
         // The first items wait until all three workers are in, which shows that they run at once.
         Eventually([&] { return release.load(); });
         active.fetch_sub(1);
         // Comes last, because an item touches none of the test's locals after it; a count of 100
         // therefore means that they can go out of scope.
         done.fetch_add(1);
      });
   }
   queue->Start(true);
   ASSERT_TRUE(Eventually([&] { return active.load() == 3; }));
   // Time for a fourth item to get in if the queue allowed it; 97 are still waiting.
   ZarvTesting::Briefly();
   EXPECT_EQ(active.load(), 3);
   release = true;
   ASSERT_TRUE(Eventually([&] { return done.load() == 100; }));
   EXPECT_EQ(most.load(), 3);
}

TEST_F(WorkQueueTest, OneWorkerRunsBatchesEachFollowedByTheHook) {
   Ref<ProbeQueue> queue;
   queue = MakeRef<ProbeQueue>("hooked", Record("hook"));
   // "a" and "b" are queued before Start and form the first batch. "c" and "d" arrive while that
   // batch runs, so they wait for the next one, and the hook runs between the two.
   queue->Enqueue([&] {
      journal_.Add("a");
      queue->Enqueue(Record("c"));
      queue->Enqueue(Record("d"));
   });
   queue->Enqueue(Record("b"));
   queue->Start(true);
   // Four items and two runs of the hook make 6.
   ASSERT_TRUE(Eventually([&] { return journal_.Size() == 6; }));
   ZarvTesting::Briefly();
   EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"a", "b", "hook", "c", "d", "hook"}));
   queue = nullptr;
}

TEST_F(WorkQueueTest, QueuesOfSeveralWorkersRunNoHook) {
   auto queue = MakeRef<ProbeQueue>("two", 2);
   // A run of this hook would add a third entry to the two from the items.
   queue->SetHook(Record("hook"));
   queue->Start(true);
   queue->Enqueue(Record("a"));
   queue->Enqueue(Record("b"));
   ASSERT_TRUE(Eventually([&] { return journal_.Size() == 2; }));
   ZarvTesting::Briefly();
   EXPECT_EQ(journal_.Size(), 2u);
}

TEST_F(WorkQueueTest, DumpOfAFreshQueue) {
   auto queue = MakeRef<ProbeQueue>("fresh", 1);
   Ref<StringWriter> out = CreateStringWriter();
   // The 3 matches the three spaces that open the expected lines. The thread count is 0 although
   // the queue was made for one worker, because it has not been started.
   queue->DumpState(*out, 3);
   EXPECT_EQ(out->GetString(),
             "   _numThreads = 0\n"
             "   _started       = false\n"
             "   _postHook      = empty functor\n"
             "   _items.size()  = 0\n");
}

TEST_F(WorkQueueTest, ZeroWorkersNeverRun) {
   auto queue = MakeRef<ProbeQueue>("none", 0);
   queue->Enqueue(Record("never"));
   queue->Start(true);
   queue->Enqueue(Record("never"));
   ZarvTesting::Briefly();
   EXPECT_EQ(journal_.Size(), 0u);
   // The item queued before Start and the one queued after it both stay in the queue.
   EXPECT_EQ(queue->GetQueueSize(), 2u);
}

// Reads the published total of one counter by its full path, looking for the statistic called name
// plus "/total".
int64_t PublishedTotal(const std::string &name) {
   PerfCounter::Factory<PerfCounter::LwCounter> factory;
   Ref<PerfCounter::PublishedAccumulator> accumulator =
      PerfCounter::GetPublishedAccumulatorMap()->GetAccumulator(name, factory);
   PerfCounter::AccumulatorStats stats;
   accumulator->GetStats(stats);
   for (const auto &stat : stats) {
      if (stat.first->name == name + "/total") {
         return stat.second.value;
      }
   }
   // Tells a missing statistic from a real total of 0, so a caller can go on polling.
   return -1;
}

TEST_F(WorkQueueTest, ProfiledQueuesReportWholeMilliseconds) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   System::ScopedClock useClock(clock);
   ZarvTesting::ScopedSetting on("ravik.profile.enabled", "true");
   // Published figures outlive the test: a name of its own for every run.
   static int run = 0;
   std::string name = "timedQueue" + std::to_string(++run);
   auto queue = MakeRef<ProbeQueue>(name, 1);
   queue->Enqueue(Record("a"));
   // The item waits 1500 microseconds, which is reported as 1: the time is cut to whole
   // milliseconds, while rounding would give 2.
   clock.Advance(1500);
   queue->Start(true);
   ASSERT_TRUE(Eventually([&] { return journal_.Size() == 1; }));
   EXPECT_TRUE(Eventually([&] { return PublishedTotal("/ZarvWorkQueue/" + name + "/QueueTime") == 1; }));
   EXPECT_EQ(PublishedTotal("/ZarvWorkQueue/" + name + "/QueueSize"), 1);
}

TEST_F(WorkQueueTest, AQueueDrainsPastThrowingItems) {
   auto queue = MakeRef<ProbeQueue>("throwing", 1);
   queue->Enqueue(Record("a"));
   // One framework exception and, below, one ManagedObjectNotFound fault: neither may end the only
   // worker or hold up the items behind it.
   queue->Enqueue([] { throw NotFoundException("vm-42"); });
   queue->Enqueue(Record("b"));
   queue->Enqueue([] { ZarvTesting::ThrowManagedObjectNotFound("vm-43"); });
   queue->Enqueue(Record("c"));
   queue->Start(true);
   ASSERT_TRUE(Eventually([&] { return journal_.Size() == 3; }));
   EXPECT_EQ(journal_.Entries(), (std::vector<std::string>{"a", "b", "c"}));
   // Later work still finds a worker.
   queue->Enqueue(Record("d"));
   EXPECT_TRUE(Eventually([&] { return journal_.Size() == 4; }));
}

}  // namespace
