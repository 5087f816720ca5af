// The best-host search for one VM to place over every host of a cluster: ours, with the capacity
// and placement checks and the goodness of each candidate move, against a scan that takes the
// least-loaded host, for 64 and 512 hosts in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>

#include "bench/kaspBenchSupport.h"

namespace {

// Eight running VMs per host and one VM being placed, compatible with every host.
struct SearchCluster {
   explicit SearchCluster(int hosts) : cluster(hosts, hosts * 8, false) {
      auto model = Brask::MakeRef<KaspVm>(kKaspNoId - 1, nullptr, "vm-placed", nullptr, KaspResourceConfigSpec(),
                                          "vm-placed", kKaspVmPoweringOn, kKaspNoId);
      model->_numVcpus = 2;
      model->_memSizeMb = 4096;
      for (uint64_t h = 0; h < static_cast<uint64_t>(hosts); ++h) {
         model->_compatibleHosts.insert(h);
         candidates.insert(h);
      }
      KaspRebalVmSetup setup;
      setup.options = cluster.options.GetPtr();
      setup.perCoreMhz = 2400;
      vm = Brask::MakeRef<KaspRebalVm>(model, nullptr, setup);
      GetAllocationRecord(vm->allocation, 2).entitled = 4800;
      GetAllocationRecord(vm->allocation, 8).entitled = 4096;
   }

   KaspBenchCluster cluster;
   Brask::Ref<KaspRebalVm> vm;
   KaspIdSet candidates;
};

SearchCluster &Cluster(int hosts) {
   static std::map<int, std::unique_ptr<SearchCluster>> clusters;
   auto &slot = clusters[hosts];
   if (!slot) {
      slot = std::make_unique<SearchCluster>(hosts);
   }
   return *slot;
}

void BM_SearchBestHost(benchmark::State &state) {
   SearchCluster &c = Cluster(static_cast<int>(state.range(0)));
   for (auto _ : state) {
      KaspMove best;
      KaspFaultMap faults;
      c.cluster.algo->SearchBestHost(11, *c.vm, c.candidates, best, faults);
      benchmark::DoNotOptimize(best.targetHost);
   }
}
BENCHMARK(BM_SearchBestHost)->Arg(64)->Arg(512)->Unit(benchmark::kMicrosecond);

void BM_LeastLoadedScan(benchmark::State &state) {
   SearchCluster &c = Cluster(static_cast<int>(state.range(0)));
   const KaspRebalanceAlgorithm &algo = *c.cluster.algo;
   for (auto _ : state) {
      uint64_t best = kKaspNoId;
      float bestLoad = 0.0f;
      for (uint64_t h : c.candidates) {
         const KaspRebalHost *host = algo.FindHost(h);
         float load = host->GetNormalizedLoad(kKaspCpu, true, 0) + host->GetNormalizedLoad(kKaspMem, true, 0);
         if (best == kKaspNoId || load < bestLoad) {
            best = h;
            bestLoad = load;
         }
      }
      benchmark::DoNotOptimize(best);
   }
}
BENCHMARK(BM_LeastLoadedScan)->Arg(64)->Arg(512)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
