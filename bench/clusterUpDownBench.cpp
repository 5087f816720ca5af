// How long the multi-host test harness takes to bring a cluster of 8, 32 and 64 hosts up and to
// take it down again. There is no peer: the numbers say what a cluster test pays before and after
// its own work. Needs root, like the harness.

#include <benchmark/benchmark.h>

#include <chrono>

#include "testing/harness/testCluster.h"

namespace {

using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_ClusterUpDown(benchmark::State &state) {
   const std::string reason = Testing::Harness::SkipReason();
   if (!reason.empty()) {
      state.SkipWithError(reason.c_str());
      return;
   }
   double up = 0, down = 0;
   for (auto _ : state) {
      const auto start = Clock::now();
      Testing::Harness::TestCluster cluster(static_cast<int>(state.range(0)));
      const auto isUp = Clock::now();
      cluster.Down();
      const auto isDown = Clock::now();
      up += Millis(isUp - start);
      down += Millis(isDown - isUp);
      state.SetIterationTime(std::chrono::duration<double>(isDown - start).count());
   }
   state.counters["up_ms"] = benchmark::Counter(up, benchmark::Counter::kAvgIterations);
   state.counters["down_ms"] = benchmark::Counter(down, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_ClusterUpDown)->Arg(8)->Arg(32)->Arg(64)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
