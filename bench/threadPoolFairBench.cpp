// The fair pool against boost::asio::thread_pool with the same number of worker threads, in the same
// run: one million small items posted from 1 and from 4 producers and run to completion, and the
// latency of one post-to-run hop.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "bench/benchSupport.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/public/asioInt/threadPoolFair.h"
#include "tamsk/lib/brask/system/posix/threadPosix.h"

namespace {

using Brask::Ref;
using Brask::System::ThreadPoolFair;
using Brask::System::ThreadPoolFairSettings;
using Brask::System::WorkQueue;

// Used for both pools, so a change keeps the comparison even.
constexpr int kWorkers = 8;
constexpr int64_t kItems = 1000000;

using RavikBench::Completion;

Ref<ThreadPoolFair> MakeOurs() {
   // This sets the process's default logger, so the level stays in force after the pool is gone.
   Brask::Service::GetDefaultLogger()->level = Brask::Service::kLogError;
   ThreadPoolFairSettings settings;
   // Equal minimum and maximum settings ask for a fixed number of threads, to match the Asio pool.
   settings.minThreads = kWorkers;
   settings.maxThreads = kWorkers;
   Ref<ThreadPoolFair> pool =
      Brask::MakeRef<ThreadPoolFair>(settings, Brask::MakeRef<Brask::System::ThreadControlPosix>());
   pool->Init();
   return pool;
}

// Returns once everything is posted, not once it has run; the caller waits for that separately.
// The joins also keep the post object, which the threads hold by reference, alive long enough.
template <class Post>
void Produce(int producers, const Post &post) {
   std::vector<std::thread> threads;
   // Integer division drops a remainder: 4 producers post 250000 each, while 3 would post 333333
   // each, 999999 in all.
   const int64_t each = kItems / producers;
   for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&post, each] {
         for (int64_t i = 0; i < each; ++i) {
            post();
         }
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
}

void BM_OursMillionItems(benchmark::State &state) {
   const int producers = static_cast<int>(state.range(0));
   // The pool is made before the loop and shut down after it, so starting and stopping threads is
   // not timed.
   Ref<ThreadPoolFair> pool = MakeOurs();
   WorkQueue *queue = pool->GetLongTaskQueue();
   for (auto _ : state) {
      // Repeats the rounding of Produce, so that the wait expects exactly the number of items
      // posted. The items hold this local by reference, so Wait must return before the iteration
      // ends.
      Completion completion(kItems / producers * producers);
      Produce(producers, [&] { queue->Enqueue([&completion] { completion.Done(); }); });
      completion.Wait();
   }
   state.SetItemsProcessed(state.iterations() * kItems);
   pool->Shutdown();
}

void BM_AsioMillionItems(benchmark::State &state) {
   const int producers = static_cast<int>(state.range(0));
   boost::asio::thread_pool pool(kWorkers);
   for (auto _ : state) {
      Completion completion(kItems / producers * producers);
      Produce(producers, [&] { boost::asio::post(pool, [&completion] { completion.Done(); }); });
      completion.Wait();
   }
   state.SetItemsProcessed(state.iterations() * kItems);
   pool.join();
}

// One item at a time: post, and spin until it has run.
template <class Post>
void Hop(benchmark::State &state, const Post &post) {
   std::atomic<bool> ran{false};
   for (auto _ : state) {
      ran.store(false, std::memory_order_relaxed);
      post([&ran] { ran.store(true, std::memory_order_release); });
      // The acquire load pairs with the release store in the item. Spinning spares the caller a
      // sleep and wake-up that would add to the hop, and no item is still pending when the flag is
      // reset or goes out of scope.
      while (!ran.load(std::memory_order_acquire)) {
      }
   }
}

void BM_OursHop(benchmark::State &state) {
   Ref<ThreadPoolFair> pool = MakeOurs();
   WorkQueue *queue = pool->GetLongTaskQueue();
   // The parameter type makes the lambda a Functor inside the timed loop; the Asio side pays
   // likewise for a std::function.
   Hop(state, [queue](const Brask::Functor<void> &f) { queue->Enqueue(f); });
   pool->Shutdown();
}

void BM_AsioHop(benchmark::State &state) {
   boost::asio::thread_pool pool(kWorkers);
   Hop(state, [&pool](const std::function<void()> &f) { boost::asio::post(pool, f); });
   pool.join();
}

}  // namespace

// The argument is the number of producers. Real time is used because the work runs on other
// threads, which the main thread's CPU time would leave out.
BENCHMARK(BM_OursMillionItems)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_AsioMillionItems)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OursHop)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AsioHop)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
