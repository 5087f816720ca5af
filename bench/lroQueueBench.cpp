// Long-running operations from queueing to completion against the same items on a fair work queue
// of the same process pool, in the same run: 100,000 trivial short-running operations without task
// from one and from four producer threads, spread over one and over 64 schedule keys, with at most
// 8 LRO workers (internal operations would never run there: the reservations of the short- and
// long-running kinds take all 8).

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/benchSupport.h"
#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/system/threadPool.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/common/zarvLro.h"

namespace {

using Brask::MakeRef;
using Brask::Ref;
using RavikBench::Completion;

constexpr int64_t kItems = 100000;

// The agent's pool, the module loggers ("zarvLro" at warning, so no BEGIN and FINISH lines) and
// the LRO limits: no queued limit, 8 workers.
Brask::System::ThreadPool *Pool() {
   static Brask::System::ThreadPool *pool = [] {
      Brask::System::ThreadPool *agentPool = RavikBench::AgentPool();
      ZarvCommon::InitLogging("");
      Brask::Service::GetDefaultLogger()->level = Brask::Service::kLogError;
      ZarvCommon::GetModuleLogger("zarvLro")->level = Brask::Service::kLogWarning;
      Ref<Brask::Service::Config::View> root;
      Brask::Service::GetApp()->GetConfig()->GetRootView(root);
      root->SetString(ZarvConfig::KeyToPath("task.limit.short"), "0");
      root->SetString(ZarvConfig::KeyToPath("task.maxThreads"), "8");
      ZarvLRO::InitSettings();
      ZarvLRO::InitTaskLimits(LroThreadLimitsSpec(), false);
      return agentPool;
   }();
   return pool;
}

class TrivialLro : public ZarvLRO {
public:
   TrivialLro(const ScheduleKey &key, Completion &completion)
       : ZarvLRO("", true, "BenchLRO", "", key, 2, false, nullptr, LroQueueKind::ShortRunning),
         _completion(completion) {}
   void Run() override {}
   void OnFinished() override { _completion.Done(); }

private:
   Completion &_completion;
};

// Runs produce(first, count) on each producer thread over its share of the items.
template <class Produce>
void FromProducers(int producers, const Produce &produce) {
   std::vector<std::thread> threads;
   int64_t share = kItems / producers;
   for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&, p] { produce(p * share, p + 1 == producers ? kItems - p * share : share); });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
}

void BM_LroQueuedToCompleted(benchmark::State &state) {
   Pool();
   int producers = static_cast<int>(state.range(0));
   int64_t keys = state.range(1);
   std::vector<ZarvLRO::ScheduleKey> scheduleKeys;
   for (int64_t k = 0; k < keys; ++k) {
      scheduleKeys.emplace_back("internal", "bench-" + std::to_string(k));
   }
   for (auto _ : state) {
      Completion completion(kItems);
      FromProducers(producers, [&](int64_t first, int64_t count) {
         for (int64_t i = first; i < first + count; ++i) {
            Ref<TrivialLro> lro = MakeRef<TrivialLro>(scheduleKeys[static_cast<size_t>(i % keys)], completion);
            ZarvLroList::QueueOrThrow(lro.GetPtr());
         }
      });
      completion.Wait();
      // Completed means out of the list too: the last workers leave once the queues are empty.
      while (ZarvLroList::GetWorkerCount() != 0) {
         std::this_thread::yield();
      }
   }
   state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_FairQueue(benchmark::State &state) {
   Pool();
   int producers = static_cast<int>(state.range(0));
   Ref<Brask::System::WorkQueue> queue;
   Brask::System::WorkQueueSpec spec;
   spec.name = "benchLroPeerQueue";
   Pool()->CreateFairWorkQueue(spec, queue);
   for (auto _ : state) {
      Completion completion(kItems);
      FromProducers(producers, [&](int64_t, int64_t count) {
         for (int64_t i = 0; i < count; ++i) {
            queue->Enqueue([&completion] { completion.Done(); });
         }
      });
      completion.Wait();
   }
   state.SetItemsProcessed(state.iterations() * kItems);
   Ref<Brask::System::WorkQueue> removed;
   Pool()->RemoveWorkQueue(spec.name, removed);
}

}  // namespace

BENCHMARK(BM_LroQueuedToCompleted)
   ->Args({1, 1})
   ->Args({1, 64})
   ->Args({4, 1})
   ->Args({4, 64})
   ->Unit(benchmark::kMillisecond)
   ->UseRealTime()
   ->Iterations(3);
BENCHMARK(BM_FairQueue)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
