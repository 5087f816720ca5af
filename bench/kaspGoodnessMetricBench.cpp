// The gain of one move under the standard-deviation metric: ours answers from the running sums,
// against recomputing the deviation of all host loads with the move applied, in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "zarv/lodun/algo/kaspGoodnessMetric.h"

namespace {

std::vector<float> Loads(int64_t hosts) {
   std::vector<float> loads;
   for (int64_t i = 0; i < hosts; ++i) {
      // 37 and 100 share no factor, so the first 100 hosts get distinct loads from 0.00 to 0.99 in
      // scattered order (host 3 gets 0.11), and then the pattern repeats.
      loads.push_back(static_cast<float>((i * 37) % 100) / 100.0f);
   }
   return loads;
}

// Candidate moves between host pairs, each shifting 0.05 of load.
std::vector<KaspMetricMove> Moves(const std::vector<float> &loads) {
   std::vector<KaspMetricMove> moves;
   size_t n = loads.size();
   for (size_t i = 0; i < 64; ++i) {
      size_t s = (i * 7) % n, t = (i * 13 + 1) % n;
      // With an even host count the two indices differ by an odd number and never meet. An odd
      // count can make them equal: for 7 hosts and i = 1 both are 0, and the target becomes 1. At
      // least two hosts are needed.
      if (s == t) {
         t = (t + 1) % n;
      }
      moves.push_back({loads[s], loads[s] - 0.05f, loads[t], loads[t] + 0.05f, s, t});
   }
   return moves;
}

void BM_StandardDeviationGain(benchmark::State &state) {
   auto loads = Loads(state.range(0));
   auto moves = Moves(loads);
   StandardDeviation metric;
   // Done once, outside the timing: the moves are only evaluated, never applied, so the loads stay
   // as computed here.
   metric.Compute(loads);
   size_t i = 0;
   for (auto _ : state) {
      benchmark::DoNotOptimize(metric.GetMoveGain(moves[i++ % moves.size()]));
   }
}
BENCHMARK(BM_StandardDeviationGain)->Arg(64)->Arg(512);

float Deviation(const std::vector<float> &values) {
   double sum = 0, squares = 0;
   for (float v : values) {
      sum += v;
      squares += static_cast<double>(v) * v;
   }
   double mean = sum / values.size();
   double variance = squares / values.size() - mean * mean;
   // Loads 0.2 and 0.6 give a variance of 0.2 - 0.16 = 0.04 and a deviation of 0.2. Rounding can
   // push the variance of nearly equal loads below zero, where sqrt would return NaN.
   return variance > 0 ? static_cast<float>(std::sqrt(variance)) : 0.0f;
}

void BM_RecomputedDeviationGain(benchmark::State &state) {
   auto loads = Loads(state.range(0));
   auto moves = Moves(loads);
   float before = Deviation(loads);
   std::vector<float> scratch = loads;
   size_t i = 0;
   for (auto _ : state) {
      const KaspMetricMove &m = moves[i++ % moves.size()];
      scratch[m.sourceId] = m.sourceAfter;
      scratch[m.targetId] = m.targetAfter;
      benchmark::DoNotOptimize(before - Deviation(scratch));
      // Undoes the move, so the next one starts from the original loads without copying the whole
      // vector.
      scratch[m.sourceId] = loads[m.sourceId];
      scratch[m.targetId] = loads[m.targetId];
   }
}
BENCHMARK(BM_RecomputedDeviationGain)->Arg(64)->Arg(512);

}  // namespace

BENCHMARK_MAIN();
