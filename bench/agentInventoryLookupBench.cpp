// The inventory's VM lookups on a cluster of 64 hosts holding 1,000 VMs against the same cluster
// holding 8,000, in the same run: one private copy of a VM by id (GetVm), and the copies of one
// host's VMs (GetVmsOnHost). A lookup costs one hash find and the copies it hands out, so the time
// per copy stays flat as the cluster grows.

#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/benchSupport.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"

namespace {

using Brask::Ref;
using Vask::Inventory::InventoryManagerImpl;
using Vask::Inventory::Vm;

constexpr int kHosts = 64;

std::string VmId(int i) {
   return "/dunmar/volumes/ds" + std::to_string(i % 16) + "/vm-" + std::to_string(i) + "/vm.cfg";
}

// A fresh inventory with the VMs spread evenly over the hosts.
Ref<InventoryManagerImpl> Filled(int vms) {
   RavikBench::AgentPool();
   Vask::Notifications::StartNotificationsModule();
   Ref<InventoryManagerImpl> inventory = InventoryManagerImpl::Init();
   inventory->GetUpdateQueue()->Start(true);
   std::vector<std::vector<Ref<Vm>>> byHost(kHosts);
   for (int i = 0; i < vms; ++i) {
      Ref<Vm> vm(new Vm());
      vm->id = VmId(i);
      vm->moId = "vm-" + std::to_string(i);
      vm->hostMoIds["host-" + std::to_string(i % kHosts)] = vm->moId;
      byHost[static_cast<size_t>(i % kHosts)].push_back(vm);
   }
   for (int h = 0; h < kHosts; ++h) {
      inventory->AddVmsToHost(byHost[static_cast<size_t>(h)], "host-" + std::to_string(h));
   }
   return inventory;
}

void BM_GetVm(benchmark::State &state) {
   const int vms = static_cast<int>(state.range(0));
   Ref<InventoryManagerImpl> inventory = Filled(vms);
   int i = 0;
   for (auto _ : state) {
      Ref<Vm> out;
      benchmark::DoNotOptimize(inventory->GetVm(VmId(i), out));
      i = (i + 7919) % vms;
   }
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetVm)->Arg(1000)->Arg(8000);

void BM_GetVmsOnHost(benchmark::State &state) {
   const int vms = static_cast<int>(state.range(0));
   Ref<InventoryManagerImpl> inventory = Filled(vms);
   int host = 0;
   int64_t copies = 0;
   for (auto _ : state) {
      std::vector<Ref<Vm>> out;
      inventory->GetVmsOnHost("host-" + std::to_string(host), out);
      copies += static_cast<int64_t>(out.size());
      host = (host + 1) % kHosts;
   }
   // Per VM copied: flat when the walk touches only the one host's set.
   state.SetItemsProcessed(copies);
}
BENCHMARK(BM_GetVmsOnHost)->Arg(1000)->Arg(8000);

}  // namespace

BENCHMARK_MAIN();
