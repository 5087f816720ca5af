#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tamsk/lib/brask/main/lwAccumulator.h"
#include "tamsk/lib/brask/main/lwStatsBuilder.h"
#include "tamsk/lib/brask/main/perfCounterRegistry.h"

namespace {

using namespace Brask;
using namespace Brask::PerfCounter;

// Recorders, query readers and a clearer run against one registry and its maps at once. A broken
// lock order shows as a deadlock, caught by the deadline; data races show under the sanitizers.
TEST(PerfCounterStress, MapRegistryAndAccumulatorLocksNeverDeadlock) {
   Ref<RegistryImpl> registry = MakeRef<RegistryImpl>();
   Ref<PublishedAccumulatorMap> churned = MakeRef<PublishedAccumulatorMap>(registry.GetPtr());
   Ref<PublishedAccumulatorMap> kept = MakeRef<PublishedAccumulatorMap>(registry.GetPtr());
   constexpr int kRecorders = 4;
   constexpr int kIterations = 300;

   std::mutex doneMutex;
   std::condition_variable doneCondition;
   int running = 0;
   std::vector<std::thread> threads;
   auto start = [&](std::function<void()> body) {
      {
         std::lock_guard<std::mutex> hold(doneMutex);
         ++running;
      }
      threads.emplace_back([&, body] {
         body();
         std::lock_guard<std::mutex> hold(doneMutex);
         --running;
         doneCondition.notify_all();
      });
   };

   for (int r = 0; r < kRecorders; ++r) {
      start([&, r] {
         Factory<LwMeterAccumulator> meters;
         for (int i = 0; i < kIterations; ++i) {
            ThreadCounterScope scope;
            LwStatsBuilder *builder = GetThreadCounter(churned.GetPtr());
            builder->PushName("stress");
            builder->AddCounter(std::string("n").append(std::to_string(i % 8)), i, meters);
            builder->PopName();
            GetThreadCounter(kept.GetPtr())->AddCounter("kept", 1);
            churned->GetAccumulator("/direct/" + std::to_string((i + r) % 4), meters)->Add(i);
         }
      });
   }
   for (int q = 0; q < 2; ++q) {
      start([&] {
         Ref<Query> all;
         registry->CreateRegexQuery(".*", false, all);
         for (int i = 0; i < kIterations; ++i) {
            QueryResults results;
            all->Execute(results);
            std::vector<std::string> names;
            registry->EnumeratePath("/stress/", names);
            Ref<Query> named;
            registry->CreateNamesQuery({"/kept/total", "/direct/1/max"}, named);
            named->Execute(results);
            (void)registry->ToString();
         }
      });
   }
   start([&] {
      for (int i = 0; i < kIterations / 3; ++i) {
         churned->ClearAll();
         churned->Unpublish("/direct/2");
      }
   });

   {
      std::unique_lock<std::mutex> hold(doneMutex);
      if (!doneCondition.wait_for(hold, std::chrono::seconds(120), [&] { return running == 0; })) {
         std::fprintf(stderr, "counter threads still running after 120 s: lock order broken\n");
         std::abort();
      }
   }
   for (std::thread &t : threads) {
      t.join();
   }

   Factory<LwCounter> counters;
   AccumulatorStats stats;
   kept->GetAccumulator("/kept", counters)->GetStats(stats);
   EXPECT_EQ(stats.front().second.value, kRecorders * kIterations);
   churned->ClearAll();
   kept->ClearAll();
   EXPECT_EQ(registry->GetCounterCount(), 0u);
}

}  // namespace
