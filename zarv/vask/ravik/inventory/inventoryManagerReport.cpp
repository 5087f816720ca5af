// The inventory's whole-state reads: the placement snapshot, the local host's full state as change
// records, private copies of hosts and datastores, and whether a host can reach a VM's storage.

#include "zarv/common/zarvConfig.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"
#include "zarv/vask/ravik/inventory/vm.h"

namespace Vask {
namespace Inventory {

using Brask::Ref;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Brask::Service::Log;

// Replaces the contents of out with clones made under the lock, so the caller can read and change
// them later without locking.
void InventoryManagerImpl::GetHosts(std::vector<Ref<Host>> &out) {
   ZarvMutexHold hold(_lock.GetPtr());
   out.clear();
   out.reserve(_hosts.size());
   for (const auto &entry : _hosts) {
      out.push_back(entry.second->Clone());
   }
}

// For an unknown id, out keeps what it held before. A caller that reuses a reference has to clear
// it first to recognise a miss.
void InventoryManagerImpl::GetHost(const std::string &hostId, Ref<Host> &out) {
   ZarvMutexHold hold(_lock.GetPtr());
   Ref<Host> host = FindHost(hostId);
   if (host) {
      out = host->Clone();
   }
}

// Adds to out without clearing it, so results of several calls can be collected. A VM whose
// datastore is unknown is left out.
void InventoryManagerImpl::GetVmsOnPelvoDatastores(const std::unordered_set<std::string> &vmIds,
                                                   std::unordered_set<std::string> &out) {
   ZarvMutexHold hold(_lock.GetPtr());
   Ref<Datastore> datastore;
   for (const std::string &vmId : vmIds) {
      // The type is read only after a successful lookup, so a failed one cannot lead to using an
      // empty or earlier reference.
      if (FindDatastore(Vask::GetDatastorePath(vmId), datastore) && datastore->dsType == kDsTypePelvo) {
         out.insert(vmId);
      }
   }
}

// Fills the three maps during a single hold of the lock, so that they describe the same moment;
// earlier contents are discarded. The local host's VMs are filtered by power state, those of other
// hosts are not.
void InventoryManagerImpl::GetAllState(std::unordered_map<std::string, Ref<Host>> &hosts,
                                       std::unordered_map<std::string, std::vector<Ref<Vm>>> &vmsByHost,
                                       std::unordered_map<std::string, std::string> &agentVms) {
   hosts.clear();
   vmsByHost.clear();
   agentVms.clear();
   Brask::Service::Logger *logger = InvtLogger();
   ZarvMutexHold hold(_lock.GetPtr());
   const std::string &localHostId = GetLocalHostId();
   for (const auto &[hostId, host] : _hosts) {
      hosts[hostId] = host->Clone();
      auto hostVms = _hostToVmMap.find(hostId);
      if (hostVms == _hostToVmMap.end()) {
         continue;
      }
      // Creates the entry even if no VM is selected below. A host with a VM list thus gets at
      // least an empty vector, while one without a list has no key in the result.
      std::vector<Ref<Vm>> &selected = vmsByHost[hostId];
      const bool local = hostId == localHostId;
      for (const auto &entry : hostVms->second) {
         const Vm &vm = *entry.second;
         // This host knows from its host agent which of its VMs run here; the others' lists
         // hold only what runs there.
         if (local && !(vm.localPowerState.isSet && vm.localPowerState.value != Vm::kPoweredOff)) {
            // An unset power state counts as not running and is skipped. Only kPoweredOff is
            // excluded among the set ones, so kPowerUnknown passes.
            continue;
         }
         if (vm.connectionState.isSet && vm.connectionState.value != 0 && logger->level >= kLogWarning) {
            // The connection state leads only to this warning; the VM is still part of the
            // snapshot.
            Log(logger, kLogWarning, "Including invalid powered on vm: %1", vm.id);
         }
         selected.push_back(PrivateVmCopy(vm));
      }
   }
   agentVms.insert(_agentVms.begin(), _agentVms.end());
}

// Takes no lock and appends to the three vectors without clearing them, so the caller must hold
// the inventory's lock and pass the vectors as it wants them extended. VMs and datastores are
// those of the local host, while the host records cover all known hosts.
void InventoryManagerImpl::GetAllState(std::vector<Ref<Notifications::VmStateChange>> &vms,
                                       std::vector<Ref<Notifications::DsStateChange>> &datastores,
                                       std::vector<Ref<Notifications::HostStateChange>> &hosts) {
   Brask::Service::Logger *logger = InvtLogger();
   const std::string &localHostId = GetLocalHostId();
   auto localVms = _hostToVmMap.find(localHostId);
   if (localVms != _hostToVmMap.end()) {
      for (const auto &entry : localVms->second) {
         const Vm &vm = *entry.second;
         // A VM the host agent cannot read is reported only with what it last read of a running one.
         if (vm.connectionState.isSet && vm.connectionState.value != 0) {
            // Stays null if the VM may be reported despite its connection state. For instance,
            // state 2 with kPoweredOn and a set numCpu passes, while the same VM without numCpu is
            // skipped.
            const char *reason = nullptr;
            if (!(vm.localPowerState.isSet && vm.localPowerState.value == Vm::kPoweredOn)) {
               reason = "is not powered on";
            } else if (!vm.numCpu.isSet) {
               reason = "the cached numCpu property is invalid";
            }
            if (reason != nullptr) {
               if (logger->level >= kLogVerbose) {
                  Log(logger, kLogVerbose,
                      "[InventoryManagerImpl::GetAllState] skipping VM %1 since it is invalid and %2", vm.id, reason);
               }
               continue;
            }
         }
         vms.emplace_back(new Notifications::VmStateChange(vm));
      }
   }
   auto localDatastores = _hostToDsMap.find(localHostId);
   if (localDatastores != _hostToDsMap.end()) {
      for (const auto &entry : localDatastores->second) {
         const Datastore &ds = *entry.second;
         Ref<Notifications::DsStateChange> change(new Notifications::DsStateChange(
            ds.id, Notifications::DsStateChange::ADD, ds.dsType, ds.headPartitionPath));
         change->calydMoId = ds.hostMoId;
         // A datastore can be listed for the local host without being reachable from it, so
         // accessibility is looked up separately and sent as 1 or 0.
         change->_accessible = ds.accessibleHosts.count(localHostId) != 0 ? 1 : 0;
         datastores.push_back(change);
      }
   }
   for (const auto &[hostId, host] : _hosts) {
      Ref<Notifications::HostStateChange> change(new Notifications::HostStateChange(hostId));
      change->state.SetValue(static_cast<int32_t>(host->state));
      change->reservedMem.SetValue(host->reservedMem);
      change->reservedCpu.SetValue(host->reservedCpu);
      change->unreservedMem.SetValue(host->unreservedMem);
      change->unreservedCpu.SetValue(host->unreservedCpu);
      change->cpuLoadMHz.SetValue(host->cpuLoadMHz);
      change->memLoadMB.SetValue(host->memLoadMB);
      change->calydHttpPort.SetValue(host->calydHttpPort);
      // The maps are marked as set even when they are empty, so an empty map is reported as a
      // value and not as missing.
      change->dvsSwitchInfoMap.isSet = true;
      change->dvsSwitchInfoMap.map = host->dvsSwitchInfoMap;
      change->ombrixNetworkInfoMap.isSet = true;
      change->ombrixNetworkInfoMap.map = host->ombrixNetworkInfoMap;
      change->physicalNicInfoMap.isSet = true;
      change->physicalNicInfoMap.map = host->physicalNicInfoMap;
      change->version.SetValue(host->version);
      // A limit the host has not given is sent as an explicit null; sending the bare number would
      // make it look like a real limit.
      change->maxVCpu = host->maxVCpuHasValue ? TriState<int32_t>(host->maxVCpu) : TriState<int32_t>::Null();
      change->maxVm = host->maxVmHasValue ? TriState<int32_t>(host->maxVm) : TriState<int32_t>::Null();
      change->cpuFrequencyHz.SetValue(host->cpuFrequencyHz);
      change->numCpuCores.SetValue(host->numCpuCores);
      change->totalMemoryBytes.SetValue(host->totalMemoryBytes);
      change->inMaintenanceMode = host->inMaintenanceMode ? 1 : 0;
      hosts.push_back(change);
   }
}

// Counts the datastores listed for the local host, reachable or not, and gives 0 if the host has
// no list.
uint32_t InventoryManagerImpl::GetDatastoreCountOfLocalHost() {
   ZarvMutexHold hold(_lock.GetPtr());
   auto found = _hostToDsMap.find(GetLocalHostId());
   return found == _hostToDsMap.end() ? 0 : static_cast<uint32_t>(found->second.size());
}

// Hands out a copy, so changes by the caller do not reach the inventory. On a miss out is left
// unchanged and the return value tells.
bool InventoryManagerImpl::GetDatastore(const std::string &path, Ref<Datastore> &out) {
   ZarvMutexHold hold(_lock.GetPtr());
   Ref<Datastore> datastore;
   if (!FindDatastore(path, datastore)) {
      return false;
   }
   out = new Datastore(*datastore);
   return true;
}

// Returns the id by value, so it stays valid after the lock is released. The inner block ends the
// hold before an unknown path is reported as an invalid key.
std::string InventoryManagerImpl::GetDatastoreId(const std::string &path) {
   {
      ZarvMutexHold hold(_lock.GetPtr());
      auto found = _datastores.find(path);
      if (found != _datastores.end()) {
         return found->second->id;
      }
   }
   ThrowInvalidKey(path);
}

// Takes no lock and returns the inventory's own record, not a copy, so the caller must hold the
// lock while using it. On a miss out is reset, unlike in GetDatastore.
bool InventoryManagerImpl::FindDatastoreByMoId(const std::string &moId, Ref<Datastore> &out) {
   auto found = _datastoresByMoId.find(moId);
   out = found == _datastoresByMoId.end() ? Ref<Datastore>() : found->second;
   return static_cast<bool>(out);
}

bool InventoryManagerImpl::CanHostAccessVmHomeDatastore(const std::string &hostId, const std::string &vmId,
                                                        bool checkFtPeer) {
   // Policies ask without the lock; the inventory's own callers hold it already.
   std::optional<ZarvMutexHold> hold;
   if (!_lock->IsLockedByCurrentThread()) {
      hold.emplace(_lock.GetPtr());
   }
   Brask::Service::Logger *logger = InvtLogger();
   Ref<Host> host = FindHost(hostId);
   if (!host) {
      if (logger->level >= kLogWarning) {
         Log(logger, kLogWarning, "Host (%1) doesn't exist. Return false", hostId);
      }
      return false;
   }
   // Only a live host's view of its storage is current; the master decides on the others.
   if (host->state != 0) {
      // Decided before the VM is looked up, so the answer for such a host is true even if the VM
      // is unknown.
      return true;
   }
   Ref<Vm> vm;
   FindVm(vmId, vm);
   if (!vm) {
      if (logger->level >= kLogWarning) {
         Log(logger, kLogWarning, "VM (%1) doesn't exist. Return false", vmId);
      }
      return false;
   }
   const bool swapOnlyCheck = ZarvConfig::GetBool(true, "ravik.enableSwapOnlyCheck");
   const std::shared_ptr<const Vm::DatastoresInUse> inUse = vm->datastoresInUse;
   // A missing map and an empty one mean the same here. In both cases the home datastore alone
   // decides.
   const bool noneInUse = !inUse || inUse->empty();
   Ref<Datastore> datastore;
   // The home datastore is tested if the setting is on or if there is nothing else to test. With
   // the setting off and datastores in use, only the list below counts.
   if (swapOnlyCheck || noneInUse) {
      const std::string home = Vask::GetDatastorePath(vmId);
      const bool known = FindDatastore(home, datastore);
      // The order matters: datastore may be empty when the lookup failed, so it is read only if
      // known is true.
      if (!known || datastore->accessibleHosts.count(hostId) == 0) {
         if (logger->level >= kLogVerbose) {
            Log(logger, kLogVerbose, "Host %1 cannot access VM's home datastore: %2 %3 ", hostId, home,
                known ? "" : "as the datastore isn't in inventory");
         }
         return false;
      }
      if (noneInUse) {
         // This return also keeps the loop below from dereferencing a null map. It comes before
         // the peer check, so checkFtPeer has no effect for a VM without datastores in use.
         return true;
      }
   }
   for (const auto &[key, swapOnly] : *inUse) {
      if (swapOnlyCheck && swapOnly) {
         // With the setting on, a datastore used only for swap does not block the host. With
         // {ds-u: swap only} and ds-u unreachable, the result is true if the home datastore is
         // reachable; with the setting off it is false.
         continue;
      }
      // A null key becomes an empty id and goes through the same lookup as the others.
      const std::string moId = key ? key->GetString() : std::string();
      if (!FindDatastoreByMoId(moId, datastore)) {
         if (logger->level >= kLogVerbose) {
            Log(logger, kLogVerbose, "Can't find datastore with moId %1 on host %2 for VM %3", moId, hostId, vmId);
         }
         return false;
      }
      if (datastore->accessibleHosts.count(hostId) == 0) {
         if (logger->level >= kLogVerbose) {
            Log(logger, kLogVerbose, "Datastore %1 inaccessible for host %2", datastore->id, hostId);
         }
         return false;
      }
   }
   // The peer matters only if the caller asks, the VM is flagged as isCptFt and a partner is set.
   // An unset flag counts as no.
   if (!checkFtPeer || !vm->isCptFt.IsTrue() || !vm->ftPairCfg.isSet) {
      return true;
   }
   const std::string &peerCfg = vm->ftPairCfg.value;
   // The peer's datastore is derived from its config path, and an unknown datastore is treated
   // like an unreachable one.
   if (!FindDatastore(Vask::GetDatastorePath(peerCfg), datastore) || datastore->accessibleHosts.count(hostId) == 0) {
      if (logger->level >= kLogVerbose) {
         Log(logger, kLogVerbose, "Unable to access FT peer VM's config %1 on host %2 for VM %3", peerCfg, hostId,
             vmId);
      }
      return false;
   }
   return true;
}

}  // namespace Inventory
}  // namespace Vask
