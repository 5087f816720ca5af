// Entitlement distribution over a three-level pool tree: ours, all eleven allocation kinds with
// reservations, limits, shares and the stepwise heap passes, against one plain pass that splits
// every pool's entitlement among its children in proportion to their shares, in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/kaspBenchSupport.h"

namespace {

KaspBenchCluster &TheCluster() {
   static KaspBenchCluster cluster(512, 10000, true);
   return cluster;
}

void BM_DistributeEntitlements(benchmark::State &state) {
   KaspRebalanceAlgorithm &algo = *TheCluster().algo;
   for (auto _ : state) {
      for (uint32_t kind = 0; kind < kKaspAllocKinds; ++kind) {
         algo.DistributeEntitlements(kind);
      }
      benchmark::ClobberMemory();
   }
}
BENCHMARK(BM_DistributeEntitlements)->Unit(benchmark::kMillisecond);

// One kind, every pool's entitlement split by shares alone.
void Proportional(KaspRebalGroup &group, int64_t entitled) {
   int64_t totalShares = 0;
   for (const auto &child : group.children) {
      totalShares += GetAllocationRecord(*KaspAllocationOf(*child), 1).shares;
   }
   for (const auto &child : group.children) {
      KaspAllocRecord &rec = GetAllocationRecord(*KaspAllocationOf(*child), 1);
      rec.entitled = static_cast<int32_t>(totalShares ? entitled * rec.shares / totalShares : 0);
      if (auto *sub = dynamic_cast<KaspRebalGroup *>(child.GetPtr())) {
         Proportional(*sub, rec.entitled);
      }
   }
}

void BM_ProportionalByShares(benchmark::State &state) {
   KaspRebalanceAlgorithm &algo = *TheCluster().algo;
   for (auto _ : state) {
      Proportional(*algo.rootGroup, algo.totalCapacity[0]);
      benchmark::ClobberMemory();
   }
}
BENCHMARK(BM_ProportionalByShares)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
