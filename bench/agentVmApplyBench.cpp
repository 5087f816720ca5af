// The inventory's VM change apply: 5,000 power changes of other hosts in one batch on 64 hosts, with
// 1,000 and with 8,000 VMs (the cost of a change must not grow with the inventory), against a plain
// hash find-and-assign of the same VM records.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/benchSupport.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/vm.h"

namespace {

using Brask::Ref;
using Vask::Inventory::InventoryManagerImpl;
using Vask::Inventory::Vm;
using Vask::Notifications::VmStateChange;

constexpr int kHosts = 64;
constexpr int kChanges = 5000;

std::string HostId(int i) { return "host-" + std::to_string(i % kHosts); }
std::string VmId(int i) { return "vm-" + std::to_string(i); }

void StartOnce() {
   static bool started = [] {
      RavikBench::AgentPool();
      Vask::Notifications::StartNotificationsModule();
      Vask::Inventory::InvtLogger()->level = Brask::Service::kLogError;
      return true;
   }();
   (void)started;
}

// Every VM powered on at one host.
Ref<InventoryManagerImpl> MakeInventory(int vms) {
   Ref<InventoryManagerImpl> inventory = InventoryManagerImpl::Init();
   ZarvMutexHold hold(inventory->GetLock());
   std::vector<Ref<Vask::Inventory::Host>> hosts;
   for (int h = 0; h < kHosts; ++h) {
      hosts.emplace_back(new Vask::Inventory::Host(HostId(h)));
   }
   inventory->AddHosts(hosts);
   for (int v = 0; v < vms; ++v) {
      Ref<Vm> vm(new Vm());
      vm->id = VmId(v);
      vm->desiredProtected = true;
      vm->powerState = Vm::kPoweredOn;
      inventory->AddVmToHost(vm, HostId(v), "moid-" + std::to_string(v));
   }
   return inventory;
}

// Pairs that leave the inventory as it was: the VM reported on at a second host, then unknown there.
std::vector<Ref<VmStateChange>> MakeChanges(int vms) {
   std::vector<Ref<VmStateChange>> changes;
   changes.reserve(kChanges);
   for (int i = 0; i < kChanges / 2; ++i) {
      const int v = static_cast<int>((static_cast<int64_t>(i) * 7919) % vms);
      const std::string other = HostId(v + 1);
      Ref<VmStateChange> on(new VmStateChange(VmId(v)));
      on->_host = other;
      on->_pwrState = static_cast<uint32_t>(Vm::kPoweredOn);
      on->_moId = "moid-b";
      Ref<VmStateChange> unknown(new VmStateChange(VmId(v)));
      unknown->_host = other;
      unknown->_pwrState = static_cast<uint32_t>(Vm::kPowerUnknown);
      changes.push_back(on);
      changes.push_back(unknown);
   }
   return changes;
}

void BM_ApplyVmStateChanges(benchmark::State &state) {
   StartOnce();
   const int vms = static_cast<int>(state.range(0));
   Ref<InventoryManagerImpl> inventory = MakeInventory(vms);
   for (auto _ : state) {
      state.PauseTiming();
      // The apply rewrites the changes for their listeners: each run gets its own.
      std::vector<Ref<VmStateChange>> changes = MakeChanges(vms);
      state.ResumeTiming();
      inventory->ApplyVmStateChanges(changes);
   }
   state.SetItemsProcessed(state.iterations() * kChanges);
}
BENCHMARK(BM_ApplyVmStateChanges)->Arg(1000)->Arg(8000)->Unit(benchmark::kMicrosecond);

void BM_PlainFindAndAssign(benchmark::State &state) {
   StartOnce();
   const int vms = static_cast<int>(state.range(0));
   std::unordered_map<std::string, Ref<Vm>> records;
   for (int v = 0; v < vms; ++v) {
      Ref<Vm> vm(new Vm());
      vm->id = VmId(v);
      records[vm->id] = vm;
   }
   for (auto _ : state) {
      state.PauseTiming();
      std::vector<Ref<VmStateChange>> changes = MakeChanges(vms);
      state.ResumeTiming();
      for (const Ref<VmStateChange> &change : changes) {
         auto found = records.find(change->_id);
         if (found != records.end()) {
            found->second->powerState = change->_pwrState.value;
         }
      }
      benchmark::ClobberMemory();
   }
   state.SetItemsProcessed(state.iterations() * kChanges);
}
BENCHMARK(BM_PlainFindAndAssign)->Arg(1000)->Arg(8000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
