// Entitlement distribution over a three-level pool tree: ours, all eleven allocation kinds with
// reservations, limits, shares and the stepwise heap passes, against one plain pass that splits
// every pool's entitlement among its children in proportion to their shares, in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>

#include "zarv/lodun/algo/kaspDomain.h"
#include "zarv/lodun/algo/kaspDomainStats.h"
#include "zarv/lodun/algo/kaspModule.h"
#include "zarv/lodun/algo/kaspRebalanceAlgorithm.h"

namespace {

constexpr int kHosts = 512;
constexpr int kVms = 10000;
constexpr int kPools = 8;   // under the root, each with kPools sub-pools

struct Cluster {
   Cluster() {
      KaspResourceConfigSpec plain;
      root = Brask::MakeRef<KaspGroup>(kKaspNoId, nullptr, "root-pool", nullptr, plain);
      std::map<uint64_t, Brask::Ref<KaspGroup>> groups{{kKaspNoId, root}};
      std::vector<KaspGroup *> leaves;
      uint64_t nextId = 1000000;
      for (int p = 0; p < kPools; ++p) {
         KaspResourceConfigSpec config;
         config.cpuAllocation.limit = 400000 + p * 10000;
         config.cpuAllocation.shares = KaspSharesSpec{1000 * (p + 1), kKaspSharesCustom};
         config.memoryAllocation.expandableReservation = true;
         auto pool = Brask::MakeRef<KaspGroup>(nextId, nullptr, "pool", root.GetPtr(), config);
         root->AddChild(pool.GetPtr());
         groups[nextId++] = pool;
         for (int s = 0; s < kPools; ++s) {
            KaspResourceConfigSpec subConfig;
            subConfig.memoryAllocation.reservation = 1024 * s;
            subConfig.memoryAllocation.expandableReservation = true;
            auto sub = Brask::MakeRef<KaspGroup>(nextId, nullptr, "sub-pool", pool.GetPtr(), subConfig);
            pool->AddChild(sub.GetPtr());
            groups[nextId++] = sub;
            leaves.push_back(sub.GetPtr());
         }
      }
      std::map<uint64_t, Brask::Ref<KaspHost>> hosts;
      for (uint64_t h = 0; h < kHosts; ++h) {
         hosts[h] = Brask::MakeRef<KaspHost>(nullptr, h, "host", 0x70000, 1, 16, 32, 2400, 38400, 262144, 38400,
                                             262144, false, 1, true, false, 0, false);
      }
      std::map<uint64_t, Brask::Ref<KaspVm>> vms;
      for (uint64_t v = 0; v < kVms; ++v) {
         KaspResourceConfigSpec config;
         if (v % 3 == 0) {
            config.cpuAllocation.reservation = 100 * (v % 7);
         }
         if (v % 5 == 0) {
            config.memoryAllocation.limit = 2048;
         }
         KaspGroup *parent = leaves[v % leaves.size()];
         auto vm = Brask::MakeRef<KaspVm>(v, nullptr, "vm", parent, config, "vm", 1, v % kHosts);
         vm->_numVcpus = 1 + v % 4;
         vm->_memSizeMb = 1024 * (1 + v % 8);
         parent->AddChild(vm.GetPtr());
         vms[v] = vm;
      }
      domain = Brask::MakeRef<KaspDomainConfig>(600000000, hosts, vms, groups, 3, 3);
      domain->_rootGroup = root;
      options = Brask::MakeRef<KaspOptions>(std::string());
      module = Brask::MakeRef<KaspRebalanceModule>(nullptr);
      module->SetOptions(Brask::MakeRef<ClusterConfigInternal>(options));
      spi = Brask::MakeRef<KaspSpi>(Brask::Ref<Brask::Object>(module.GetPtr()), domain,
                                    Brask::MakeRef<KaspDomainStats>());
      module->spi = spi.GetPtr();
      algo = Brask::MakeRef<KaspRebalanceAlgorithm>(module.GetPtr(), domain.GetPtr(),
                                                    Brask::MakeRef<ClusterConfigInternal>(options));
   }
   ~Cluster() { module->spi = nullptr; }

   Brask::Ref<KaspGroup> root;
   Brask::Ref<KaspDomainConfig> domain;
   Brask::Ref<KaspOptions> options;
   Brask::Ref<KaspRebalanceModule> module;
   Brask::Ref<KaspSpi> spi;
   Brask::Ref<KaspRebalanceAlgorithm> algo;
};

Cluster &TheCluster() {
   static Cluster cluster;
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
