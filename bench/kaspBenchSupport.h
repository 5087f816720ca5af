/*
 * Builds a synthetic cluster in one constructor, top down: the groups first, then the hosts, then
 * the VMs hung under the leaf groups, and last the domain, module and algorithm that work on them.
 * Sizes, reservations and parents follow from the loop indices, so equal arguments describe the
 * same cluster in every run. Benchmarks reach the parts through the public members, which hold the
 * references.
 */
#pragma once

// A cluster of the balancing library built in code for its benchmarks: hosts, running VMs spread
// over them and, when asked, a three-level pool tree (the root, 8 pools with limits and custom
// shares, 8 sub-pools each); the algorithm is built and initialised.

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zarv/lodun/algo/kaspDomain.h"
#include "zarv/lodun/algo/kaspDomainStats.h"
#include "zarv/lodun/algo/kaspModule.h"
#include "zarv/lodun/algo/kaspRebalanceAlgorithm.h"

struct KaspBenchCluster {
   static constexpr int kPools = 8;  // under the root, each with kPools sub-pools

   // With placing, the VMs are to be placed (no host yet) instead of running.
   KaspBenchCluster(int hostCount, int vmCount, bool poolTree, bool placing = false) {
      // The root pool reserves the cluster's capacity, as the placement engine's snapshot does.
      KaspResourceConfigSpec rootConfig;
      // Both reservations are capped at 99999999: 512 hosts give 19660800 for CPU, which stays,
      // but 134217728 for memory, which is cut. The 64-bit factor keeps the product from
      // overflowing int before the cap applies.
      rootConfig.cpuAllocation.reservation = std::min<int64_t>(int64_t{38400} * hostCount, 99999999);
      rootConfig.memoryAllocation.reservation = std::min<int64_t>(int64_t{262144} * hostCount, 99999999);
      root = Brask::MakeRef<KaspGroup>(kKaspNoId, nullptr, "root-pool", nullptr, rootConfig);
      std::map<uint64_t, Brask::Ref<KaspGroup>> groups{{kKaspNoId, root}};
      std::vector<KaspGroup *> leaves;
      // VM ids count up from 0, so pool ids start far above them and stay distinct for up to a
      // million VMs.
      uint64_t nextId = 1000000;
      for (int p = 0; poolTree && p < kPools; ++p) {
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
      // Without the pool tree the root is the sole leaf and takes every VM.
      if (leaves.empty()) {
         leaves.push_back(root.GetPtr());
      }
      std::map<uint64_t, Brask::Ref<KaspHost>> hosts;
      for (uint64_t h = 0; h < static_cast<uint64_t>(hostCount); ++h) {
         hosts[h] = Brask::MakeRef<KaspHost>(nullptr, h, "host", 0x70000, 1, 16, 32, 2400, 38400, 262144, 38400, 262144,
                                             false, 1, true, false, 0, false);
      }
      std::map<uint64_t, Brask::Ref<KaspVm>> vms;
      for (uint64_t v = 0; v < static_cast<uint64_t>(vmCount); ++v) {
         KaspResourceConfigSpec config;
         if (v % 3 == 0) {
            // VM 3 reserves 300 and VM 9 reserves 200, while VM 21 passes the test above and still
            // reserves 0.
            config.cpuAllocation.reservation = 100 * (v % 7);
         }
         if (v % 5 == 0) {
            config.memoryAllocation.limit = 2048;
         }
         KaspGroup *parent = leaves[v % leaves.size()];
         // Running VMs go round the hosts in turn, so hostCount must not be 0 when there are VMs
         // and placing is off.
         uint64_t host = placing ? kKaspNoId : v % hostCount;
         auto vm = Brask::MakeRef<KaspVm>(v, nullptr, "vm", parent, config, "vm", placing ? 5 : 1, host);
         vm->_numVcpus = 1 + v % 4;
         vm->_memSizeMb = 1024 * (1 + v % 8);
         // Each VM may run on every host, so setup grows with VMs times hosts: 10000 VMs on 512
         // hosts take 5120000 rounds of three insertions. Keep construction out of timed loops.
         for (uint64_t h = 0; h < static_cast<uint64_t>(hostCount); ++h) {
            vm->_compatibleHosts.insert(h);
            vm->_compatibleHostsNoHardRules.insert(h);
            vm->_preferredHosts.insert(h);
         }
         parent->AddChild(vm.GetPtr());
         vms[v] = vm;
      }
      domain = Brask::MakeRef<KaspDomainConfig>(600000000, hosts, vms, groups, 3, 3);
      domain->_rootGroup = root;
      options = Brask::MakeRef<KaspOptions>(std::string());
      module = Brask::MakeRef<KaspRebalanceModule>(nullptr);
      module->SetOptions(Brask::MakeRef<ClusterConfigInternal>(options));
      spi = Brask::MakeRef<KaspSpi>(module, domain, Brask::MakeRef<KaspDomainStats>());
      module->spi = spi.GetPtr();
      algo = Brask::MakeRef<KaspRebalanceAlgorithm>(module.GetPtr(), domain.GetPtr(),
                                                    Brask::MakeRef<ClusterConfigInternal>(options));
      algo->Initialize(false);
   }
   // The spi is built with the module and the module points back at it. Members are destroyed in
   // reverse order, the spi before the module, so the link is cut first.
   ~KaspBenchCluster() { module->spi = nullptr; }

   Brask::Ref<KaspGroup> root;
   Brask::Ref<KaspDomainConfig> domain;
   Brask::Ref<KaspOptions> options;
   Brask::Ref<KaspRebalanceModule> module;
   Brask::Ref<KaspSpi> spi;
   Brask::Ref<KaspRebalanceAlgorithm> algo;
};
