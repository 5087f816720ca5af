/*
 * Answers the placement engines' questions by forwarding them to the inventory or by reading the
 * placement manager's settings and attempt records. Settings are read under the manager's config
 * lock and attempt records under its request lock, each hold ending with the read it covers.
 * Readiness settings are layered: a built-in fallback, then the cluster's value, then the VM's own
 * value unless it asks for the cluster default. The ready check builds on the readiness condition
 * looked up that way and compares it with the VM's state in the inventory.
 */
#include "zarv/vask/ravik/placement/placementDataSource.h"

#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"
#include "zarv/vask/ravik/placement/placementPolicySettings.h"
#include "zarv/vask/ravik/placement/recordRepository.h"
#include "zarv/vask/ravik/vmcp/vmcpVmReservationManager.h"

namespace Vask {
namespace Placement {

using Brask::Ref;

namespace {

constexpr uint32_t kStatusGreen = 1;
// As a VM's own timeout or delay, -1 means "take the cluster's value". 0 is a real override and
// must not be treated as unset.
constexpr int32_t kUseClusterDefault = -1;

// An unset status is not green, so a VM that never reported a heartbeat does not pass a heartbeat
// condition.
bool IsGreen(const Pektra::Optional<uint32_t> &status) { return status.isSet && status.value == kStatusGreen; }

}  // namespace

PlacementManagerImpl::PlacementDataSourceImpl::PlacementDataSourceImpl(
   const Ref<PlacementManagerImpl> &owner, const Ref<Inventory::InventoryManagerImpl> &inventory)
    : _owner(owner), _inventory(inventory) {}

PlacementManagerImpl::PlacementDataSourceImpl::~PlacementDataSourceImpl() = default;

// Must come after the last question about settings or records, because those methods go through
// _owner without checking it. The inventory reference is kept.
void PlacementManagerImpl::PlacementDataSourceImpl::ReleaseOwner() { _owner = Ref<PlacementManagerImpl>(); }

void PlacementManagerImpl::PlacementDataSourceImpl::GetAllState(Hosts &hosts, VmsByHost &vmsByHost,
                                                                AgentVms &agentVms) {
   _inventory->GetAllState(hosts, vmsByHost, agentVms);
}

bool PlacementManagerImpl::PlacementDataSourceImpl::GetVm(const std::string &vmId, Ref<Inventory::Vm> &vm,
                                                          bool &isAgentVm) {
   if (!_inventory->GetVmById(vmId, vm)) {
      return false;
   }
   // Only the return value of the agent lookup matters here; the name is a required out parameter
   // that is dropped.
   std::string name;
   isAgentVm = _inventory->GetAgentVmName(vm->id, name);
   return true;
}

int32_t PlacementManagerImpl::PlacementDataSourceImpl::GetRequiredAgentVmCount() {
   return static_cast<int32_t>(_inventory->GetNumRequiredAgentVms());
}

void PlacementManagerImpl::PlacementDataSourceImpl::GetCompatibleHosts(const VmSet &vmIds, bool restart,
                                                                       CompatHostSets &out) {
   if (restart) {
      _inventory->GetVmRestartCompatHosts(vmIds, out);
   } else {
      _inventory->GetVmGlimovCompatHosts(vmIds, out);
   }
}

// The settings decide whether restart is enabled; being an agent VM only raises the priority of an
// enabled one. An agent VM set to low (2) gets 7, while a disabled agent VM stays disabled and
// keeps 0.
void PlacementManagerImpl::PlacementDataSourceImpl::GetRestartPriority(const std::string &vmId, bool &restartEnabled,
                                                                       uint32_t &priority) {
   std::string name;
   bool isAgentVm = _inventory->GetAgentVmName(vmId, name);
   uint32_t settingsPriority;
   {
      // The agent lookup is done before this hold, so the config lock is not kept across a call
      // into the inventory.
      ZarvMutexHold hold(_owner->_configLock.GetPtr());
      settingsPriority = _owner->_settings->GetRestartPriority(vmId);
   }
   restartEnabled = settingsPriority != PlacementPolicySettings::kPriorityDisabled;
   priority = isAgentVm && restartEnabled ? kAgentVmRestartPriority : settingsPriority;
}

// Both arguments are ignored: a caller passing a default of 1 still gets 6, above the settings'
// range and below agent VMs.
uint32_t PlacementManagerImpl::PlacementDataSourceImpl::GetFtRestartPriority(const std::string &, uint32_t) {
   return kFtRestartPriority;
}

void PlacementManagerImpl::PlacementDataSourceImpl::GetRestartPriorities(
   const VmSet &vmIds, std::unordered_map<std::string, bool> &restartEnabled,
   std::unordered_map<std::string, uint32_t> &priorities) {
   // One hold covers the whole set, so no change made under this lock can fall between two VMs of
   // the same answer.
   ZarvMutexHold hold(_owner->_configLock.GetPtr());
   for (const std::string &vmId : vmIds) {
      uint32_t priority = _owner->_settings->GetRestartPriority(vmId);
      priorities[vmId] = priority;
      restartEnabled[vmId] = priority != PlacementPolicySettings::kPriorityDisabled;
   }
}

uint32_t PlacementManagerImpl::PlacementDataSourceImpl::GetReadinessCondition(const std::string &vmId) {
   std::string condition;
   {
      ZarvMutexHold hold(_owner->_configLock.GetPtr());
      const PlacementPolicySettings &settings = *_owner->_settings;
      // The cluster's condition goes in first and the VM's own may replace it below. With
      // "poweredOn" here, a VM set to "useClusterDefault" yields 1 and one set to
      // "appHbStatusGreen" yields 3. A VM's own "none" also overrides the cluster and yields 0.
      if (settings._clusterReadiness && settings._clusterReadiness->readyCondition.isSet) {
         condition = settings._clusterReadiness->readyCondition.value;
      }
      auto found = settings._vmReadiness.find(vmId);
      // An entry can exist with a null reference or with the condition unset; both leave the
      // cluster's value in place.
      if (found != settings._vmReadiness.end() && found->second && found->second->readyCondition.isSet &&
          found->second->readyCondition.value != "useClusterDefault") {
         condition = found->second->readyCondition.value;
      }
   }
   return ParseReadinessCondition(condition);
}

bool PlacementManagerImpl::PlacementDataSourceImpl::IsVmReady(const std::string &vmId) {
   uint32_t condition = GetReadinessCondition(vmId);
   // No condition means ready whatever the power state, so the inventory is not asked.
   if (condition == 0) {
      return true;
   }
   Ref<Inventory::Vm> vm;
   // A VM the inventory does not know counts as ready, so it cannot hold back the VMs that depend
   // on it.
   if (!_inventory->GetVm(vmId, vm)) {
      return true;
   }
   // A VM shut down cleanly and no longer protected will not become ready: waiting on it would hold
   // its dependants back for good.
   if (vm->cleanPowerOff.IsTrue() && !vm->desiredProtected) {
      return true;
   }
   bool poweredOn = vm->powerState == Inventory::Vm::kPoweredOn;
   // The heartbeat conditions also demand power on, so a green status still recorded for a
   // powered-off VM does not make it ready.
   switch (condition) {
   case 1:
      return poweredOn;
   case 2:
      return poweredOn && IsGreen(vm->guestHeartbeatStatus);
   case 3:
      return poweredOn && IsGreen(vm->appHeartbeatStatus);
   default:
      return true;
   }
}

uint32_t PlacementManagerImpl::PlacementDataSourceImpl::GetReadinessTimeout(const std::string &vmId) {
   ZarvMutexHold hold(_owner->_configLock.GetPtr());
   const PlacementPolicySettings &settings = *_owner->_settings;
   int32_t timeout = 0;
   // Starts from 0, takes the cluster's value if set, then the VM's own unless that is -1. With
   // 600 for the cluster, a VM holding -1 gets 600 and a VM holding 0 gets 0.
   if (settings._clusterVmDefaults && settings._clusterVmDefaults->restartPriorityTimeout.isSet) {
      timeout = settings._clusterVmDefaults->restartPriorityTimeout.value;
   }
   auto found = settings._teskVmSettings.find(vmId);
   if (found != settings._teskVmSettings.end() && found->second && found->second->restartPriorityTimeout.isSet &&
       found->second->restartPriorityTimeout.value != kUseClusterDefault) {
      timeout = found->second->restartPriorityTimeout.value;
   }
   return static_cast<uint32_t>(timeout);
}

uint32_t PlacementManagerImpl::PlacementDataSourceImpl::GetReadinessPostDelay(const std::string &vmId) {
   ZarvMutexHold hold(_owner->_configLock.GetPtr());
   const PlacementPolicySettings &settings = *_owner->_settings;
   int32_t delay = 0;
   // Same layering as the timeout, but read from the readiness settings, not from the general VM
   // settings. With a cluster delay of 30, a VM holding -1 gets 30 and a VM holding 0 gets 0.
   if (settings._clusterReadiness && settings._clusterReadiness->postReadyDelay.isSet) {
      delay = settings._clusterReadiness->postReadyDelay.value;
   }
   auto found = settings._vmReadiness.find(vmId);
   if (found != settings._vmReadiness.end() && found->second && found->second->postReadyDelay.isSet &&
       found->second->postReadyDelay.value != kUseClusterDefault) {
      delay = found->second->postReadyDelay.value;
   }
   return static_cast<uint32_t>(delay);
}

void PlacementManagerImpl::PlacementDataSourceImpl::GetVmDependencies(const std::string &vmId,
                                                                      std::vector<std::string> &out) {
   ZarvMutexHold hold(_owner->_configLock.GetPtr());
   const auto &dependencies = _owner->_settings->_vmDependencies;
   auto found = dependencies.find(vmId);
   if (found != dependencies.end()) {
      // Replaces the caller's list with a copy made under the lock, in the stored order and with
      // duplicates kept.
      out = found->second;
   }
}

void PlacementManagerImpl::PlacementDataSourceImpl::SetReadinessOrderingEnabled(bool enabled) {
   _readinessOrderingEnabled.store(enabled);
}

bool PlacementManagerImpl::PlacementDataSourceImpl::IsReadinessOrderingEnabled() {
   return _readinessOrderingEnabled.load();
}

void PlacementManagerImpl::PlacementDataSourceImpl::GetFailoverHosts(HostSet &out) {
   std::string ownHostId;
   // Asked before the config lock is taken. Without a cluster manager the id stays empty and the
   // hosts below pass through unchanged.
   if (Ref<Cluster::ClusterManager> cluster = Cluster::ClusterManager::Get()) {
      cluster->GetHostId(ownHostId);
   }
   out.clear();
   ZarvMutexHold hold(_owner->_configLock.GetPtr());
   for (const std::string &host : _owner->_settings->_failoverHosts) {
      // The inventory lists this host under its local key, not under its cluster id.
      out.insert(!ownHostId.empty() && host == ownHostId ? Inventory::InventoryManagerImpl::GetLocalHostId() : host);
   }
}

void PlacementManagerImpl::PlacementDataSourceImpl::GetPendingPlacements(ExecutingVms &out) {
   _owner->GetVmsBeingPlaced(out);
}

void PlacementManagerImpl::PlacementDataSourceImpl::GetNotPreferredHosts(
   const VmSet &vmIds, const std::unordered_map<std::string, std::string> &typeNames,
   std::unordered_map<std::string, HostSet> &out) {
   // Attempt records are guarded by the request lock, not by the config lock used for settings.
   ZarvMutexHold hold(_owner->_requestLock.GetPtr());
   for (const std::string &vmId : vmIds) {
      auto typeName = typeNames.find(vmId);
      // A VM without a type name is skipped, not treated as an error.
      if (typeName == typeNames.end()) {
         continue;
      }
      // An unknown type name throws from here. Entries already written for earlier VMs stay in
      // out, and the hold releases the lock as the exception leaves.
      Vask::PlacementType type = Vmcp::VmcpVmReservationManagerImpl::GetPlacementTypeValue(typeName->second);
      HostSet hosts;
      _owner->_repository->GetFinishedAttemptHosts(vmId, type, hosts);
      // VMs without such hosts get no entry, so callers must read a missing key as "no host to
      // avoid".
      if (!hosts.empty()) {
         out[vmId] = hosts;
      }
   }
}

void PlacementManagerImpl::PlacementDataSourceImpl::SetCallback(const Brask::Functor<void> &callback) {
   _callback = callback;
}

void PlacementManagerImpl::PlacementDataSourceImpl::GetClusterOptions(Vask::ClusterOptions &out) {
   ZarvMutexHold hold(_owner->_configLock.GetPtr());
   out = _owner->_settings->_teskOptions;
}

}  // namespace Placement
}  // namespace Vask
