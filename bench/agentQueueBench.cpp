// The agent's work queues against the runtime's own serial and concurrent work queues on the same
// process pool, in the same run: one million small items through each, run to completion. And one
// announcement to three listeners through the notification registry against a mutex-guarded vector
// of callables.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/benchSupport.h"
#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/system/threadContext.h"
#include "tamsk/lib/brask/system/threadPool.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/common/vaskWorkQueue.h"

namespace {

using Brask::MakeRef;
using Brask::Ref;

constexpr int64_t kItems = 1000000;

using RavikBench::Completion;

// The agent's application, with the notification registry started once.
Brask::System::ThreadPool *Pool() {
   // The static's initialiser runs on the first call only, and later calls return the same pool.
   // The application and its pool exist before the notifications module starts.
   static Brask::System::ThreadPool *pool = [] {
      Brask::System::ThreadPool *agentPool = RavikBench::AgentPool();
      Vask::Notifications::StartNotificationsModule();
      return agentPool;
   }();
   return pool;
}

// Shared by all three queue benchmarks, so they differ only in the enqueue callable. The timed
// part covers both handing in the items from this one thread and waiting for the last to finish.
template <class Enqueue>
void MillionItems(benchmark::State &state, const Enqueue &enqueue) {
   for (auto _ : state) {
      // A Completion counts up to its target once and has no reset, so each iteration needs a new
      // one.
      Completion completion(kItems);
      for (int64_t i = 0; i < kItems; ++i) {
         // The item refers to a local of this iteration, so the Wait below has to come before the
         // scope ends.
         enqueue([&completion] { completion.Done(); });
      }
      completion.Wait();
   }
   // With the 3 iterations registered below this reports 3,000,000 items.
   state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_AgentQueue(benchmark::State &state) {
   Pool();
   auto queue = MakeRef<Vask::WorkQueue>("benchAgentQueue", static_cast<uint32_t>(state.range(0)));
   queue->Start(true);
   MillionItems(state, [&](const Brask::Functor<void> &f) { queue->Enqueue(f); });
}

// A queue of the runtime's, made by create on the process pool and removed again afterwards.
void RuntimeQueue(benchmark::State &state, const char *name,
                  void (Brask::System::ThreadPool::*create)(const Brask::System::WorkQueueSpec &,
                                                            Ref<Brask::System::WorkQueue> &)) {
   // The queue is created once outside the timed loop, so its set-up is not measured.
   Ref<Brask::System::WorkQueue> queue;
   Brask::System::WorkQueueSpec spec;
   spec.name = name;
   (Pool()->*create)(spec, queue);
   MillionItems(state, [&](const Brask::Functor<void> &f) { queue->Enqueue(f); });
   Ref<Brask::System::WorkQueue> removed;
   // The pool outlives this function, so the queue is taken out by the name it was created under.
   // By then every iteration has waited for its items.
   Pool()->RemoveWorkQueue(spec.name, removed);
}

void BM_RuntimeSerialQueue(benchmark::State &state) {
   RuntimeQueue(state, "benchSerialQueue", &Brask::System::ThreadPool::CreateSerialWorkQueue);
}

void BM_RuntimeConcurrentQueue(benchmark::State &state) {
   RuntimeQueue(state, "benchConcurrentQueue", &Brask::System::ThreadPool::CreateFairWorkQueue);
}

// A change type of the bench's own, so its listeners are just the counters added here.
class BenchChange : public Vask::Notifications::Change {};

class Counter : public Vask::Notifications::NotificationHandler<BenchChange>, public Brask::ObjectImpl {
public:
   void Handle(const Vask::Notifications::Notification<BenchChange> *) override {
      // Relaxed order is enough because the count guards no other data. The callables of the
      // guarded vector do the same addition, which leaves the dispatch as the difference.
      calls.fetch_add(1, std::memory_order_relaxed);
   }
   std::atomic<int64_t> calls{0};
};

void BM_NotifyThreeListeners(benchmark::State &state) {
   Pool();
   Vask::Notifications::CreateListLock<BenchChange>();
   // These references keep the counters alive until they are removed after the loop.
   std::vector<Ref<Counter>> listeners;
   for (int i = 0; i < 3; ++i) {
      listeners.push_back(MakeRef<Counter>());
      Vask::Notifications::AddListener<BenchChange>(listeners.back().GetPtr());
   }
   // One notification serves every iteration, so its allocation stays out of the timing.
   auto notification = MakeRef<Vask::Notifications::Notification<BenchChange>>(MakeRef<BenchChange>());
   for (auto _ : state) {
      Vask::Notifications::Notify<BenchChange>(notification.GetPtr());
   }
   // The library may call this function several times while it settles on an iteration count.
   // Without the removal a second call would announce to six listeners, not three.
   for (const Ref<Counter> &listener : listeners) {
      Vask::Notifications::RemoveListener<BenchChange>(listener.GetPtr());
   }
}

void BM_GuardedVectorThreeCallables(benchmark::State &state) {
   std::mutex mutex;
   std::atomic<int64_t> calls{0};
   std::vector<std::function<void(int)>> callables;
   for (int i = 0; i < 3; ++i) {
      callables.emplace_back([&calls](int) { calls.fetch_add(1, std::memory_order_relaxed); });
   }
   int change = 0;
   for (auto _ : state) {
      // The lock is taken once per announcement and held across all three calls, with no other
      // thread contending for it.
      std::lock_guard<std::mutex> hold(mutex);
      for (const auto &callable : callables) {
         callable(change);
      }
   }
   // Using the total keeps the additions observable to the optimiser.
   benchmark::DoNotOptimize(calls.load());
}

}  // namespace

// Real time is used because the items run on pool threads, which the calling thread's CPU time
// would leave out. The iteration count is fixed at 3 since each one already runs a million items.
BENCHMARK(BM_AgentQueue)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RuntimeSerialQueue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RuntimeConcurrentQueue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_NotifyThreeListeners);
BENCHMARK(BM_GuardedVectorThreeCallables);

BENCHMARK_MAIN();
