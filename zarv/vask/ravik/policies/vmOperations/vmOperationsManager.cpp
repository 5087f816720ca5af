#include "zarv/vask/ravik/policies/vmOperations/vmOperationsManager.h"

#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/hal/statsProviderImpl.h"
#include "zarv/vask/ravik/interfaces/placementManager.h"
#include "zarv/vask/ravik/policies/clusterConfigCache.h"
#include "zarv/vask/ravik/policies/policy.h"

namespace Vask {
namespace Policies {
namespace VmOperations {

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace {

constexpr int32_t kLockRank = 2;

}  // namespace

VmOperationsManager::VmOperationsManager(const Brask::Ref<Vask::WorkQueue> &workQueue)
    : _vmOpTable(Brask::MakeRef<VmOpTable>()),
      _workQueue(workQueue),
      _lock(Brask::MakeRef<ZarvMutex>("VmOperationsManager", kLockRank)) {
   // The target holds only a weak link: the callback neither keeps the manager alive nor runs a
   // pass on one that is going away.
   Brask::Ref<Brask::WeakLink> link;
   GetWeakLink(link);
   _pendingWorkCallback = Brask::MakeRef<ZarvScheduledSingleCallback>([link] {
      Brask::Ref<VmOperationsManager> manager;
      if (link->GetAs(manager)) {
         manager->ProcessPendingWork();
      }
   });
}

VmOperationsManager::~VmOperationsManager() { _pendingWorkCallback->Cancel(); }

Brask::Ref<VmOperationsManager> VmOperationsManager::Create(const Brask::Ref<Vask::WorkQueue> &workQueue) {
   return Brask::MakeRef<VmOperationsManager>(workQueue);
}

namespace {

const std::string &PlacementTypeName(Vask::PlacementType type) {
   return Pektra::GetEnumType<Vask::PlacementType>()->GetValueName(static_cast<int32_t>(type));
}

const char *Outcome(TransitionResult result) { return result == Failed ? "Could not transition" : "Transitioned"; }

// The manager's answer to the policy, and whether the outcome is worth a line: a refusal always,
// at error level; a change at verbose level; an unchanged state never.
bool Succeeded(TransitionResult result) { return result != Failed; }

int32_t LevelOf(TransitionResult result) { return result == Failed ? kLogError : kLogVerbose; }

// Writes the line of a single-VM event unless the result is Unchanged (or, for the events that ask,
// Entered); the line is written while the caller holds the manager lock.
template <class... A>
void LogTransition(TransitionResult result, bool logEntered, const char *format, const std::string &vmId,
                   const A &...args) {
   if (result == Unchanged || (result == Entered && !logEntered)) {
      return;
   }
   LogPolicy(LevelOf(result), format, vmId, Outcome(result), args...);
}

}  // namespace

bool VmOperationsManager::Place(const std::string &vmId, Vask::PlacementType type) {
   ZarvMutexHold hold(_lock.GetPtr());
   TransitionResult result = _vmOpTable->Place(vmId, type);
   LogTransition(result, true, "VM ID %1: %2 to 'Placement' state for '%3'", vmId, PlacementTypeName(type));
   return Succeeded(result);
}

bool VmOperationsManager::Cancel(const std::string &vmId, Vask::PlacementType type) {
   ZarvMutexHold hold(_lock.GetPtr());
   TransitionResult result = _vmOpTable->Cancel(vmId, type);
   LogTransition(result, false, "VM ID %1: %2 to 'Cancel' state for '%3'", vmId, PlacementTypeName(type));
   return Succeeded(result);
}

bool VmOperationsManager::Monitor(const std::string &vmId, int64_t seconds) {
   ZarvMutexHold hold(_lock.GetPtr());
   TransitionResult result = _vmOpTable->Monitor(vmId, seconds);
   LogTransition(result, true, "VM ID %1: %2 to 'MonitorPower' state", vmId);
   return Succeeded(result);
}

bool VmOperationsManager::MonitorHeartbeat(const std::string &vmId, HeartbeatType type, HeartbeatValue value,
                                           bool guestKernelCrashed) {
   ZarvMutexHold hold(_lock.GetPtr());
   TransitionResult result = _vmOpTable->MonitorHeartbeat(vmId, type, value, guestKernelCrashed);
   LogTransition(result, true, "VM ID %1: %2 to a heartbeat monitoring state. type=%3, value=%4 guestKernelCrashed=%5",
                 vmId, static_cast<uint32_t>(type), static_cast<uint32_t>(value), guestKernelCrashed);
   return Succeeded(result);
}

bool VmOperationsManager::ImmediateReset(const std::string &vmId) {
   ZarvMutexHold hold(_lock.GetPtr());
   TransitionResult result = _vmOpTable->ImmediateReset(vmId);
   LogTransition(result, true, "VM ID %1: %2 to 'Reset' state", vmId);
   return Succeeded(result);
}

bool VmOperationsManager::CancelImmediateReset(const std::string &vmId) {
   ZarvMutexHold hold(_lock.GetPtr());
   TransitionResult result = _vmOpTable->CancelImmediateReset(vmId);
   LogTransition(result, true, "VM ID %1: %2 to 'Cancel Immediate Reset' state", vmId);
   return Succeeded(result);
}

bool VmOperationsManager::MonitorComponent(const std::string &vmId, ComponentType type, ComponentState state) {
   ZarvMutexHold hold(_lock.GetPtr());
   TransitionResult result = _vmOpTable->MonitorComponent(vmId, type, state);
   LogTransition(result, true, "VM ID %1: %2 to a component monitoring state. type=%3, value=%4", vmId,
                 static_cast<uint32_t>(type), static_cast<uint32_t>(state));
   // A healthy component needs no capacity any more; an unchanged state keeps what it asked for.
   if (result != Unchanged && state == ComponentNone) {
      _vmcpReservationRequests.erase(vmId);
   }
   return Succeeded(result);
}

namespace {

void LogCounts(const VmOpTable::Counts &counts, const char *entered, const char *transitioned, uint32_t type,
               uint32_t value) {
   if (counts.size() > Entered && counts[Entered] != 0) {
      LogPolicy(kLogVerbose, entered, counts[Entered], type, value);
   }
   if (counts.size() > Transitioned && counts[Transitioned] != 0) {
      LogPolicy(kLogVerbose, transitioned, counts[Transitioned], type, value);
   }
}

}  // namespace

void VmOperationsManager::MonitorHeartbeatList(HeartbeatType type, HeartbeatValue value, bool guestKernelCrashed) {
   ZarvMutexHold hold(_lock.GetPtr());
   VmOpTable::Counts counts;
   _vmOpTable->MonitorHeartbeat(type, value, guestKernelCrashed, counts);
   LogCounts(counts, "%1 VMs entered into a heartbeat monitoring state. type=%2, value=%3",
             "%1 VMs transitioned to a heartbeat monitoring state. type=%2, value=%3", type, value);
}

void VmOperationsManager::MonitorComponentList(ComponentType type, ComponentState state) {
   ZarvMutexHold hold(_lock.GetPtr());
   VmOpTable::Counts counts;
   _vmOpTable->MonitorComponent(type, state, counts);
   LogCounts(counts, "%1 VMs entered into a component monitoring state. type=%2, value=%3",
             "%1 VMs transitioned to a component monitoring state. type=%2, value=%3", type, state);
   if (state == ComponentNone) {
      _vmcpReservationRequests.clear();
   }
}

void VmOperationsManager::SetVmMonitoringConfigProvider(VmMonitoringConfigProvider *provider) {
   ZarvMutexHold hold(_lock.GetPtr());
   _vmMonitoringConfigProvider = provider;
   _vmOpTable->SetVmMonitoringConfigProvider(_vmMonitoringConfigProvider);
}

void VmOperationsManager::SetVmcpConfigProvider(VmcpConfigProvider *provider) {
   ZarvMutexHold hold(_lock.GetPtr());
   _vmcpConfigProvider = provider;
   _vmOpTable->SetVmcpConfigProvider(_vmcpConfigProvider);
}

void VmOperationsManager::ProcessPendingWork() {
   VmPendingWorkVisitor visitor;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      _vmOpTable->EvaluateTable();
      _vmOpTable->VisitAll(visitor);
      _vmOpTable->RemoveFinishedEntries();
   }
   // Everything below talks to other modules and must not hold the lock.
   Placement::PlacementManager::RemovalList removals(visitor._vmsToCancel.begin(), visitor._vmsToCancel.end());
   Placement::PlacementManager::PlacementMap placements;
   for (const auto &entry : visitor._vmsToPlace) {
      const std::string &vmId = entry.first;
      std::vector<std::string> vmIds;
      Vask::PlacementType type = Vask::PlacementType::VmFailover;
      if (!ClusterConfigCache::GetPlacementRequests(vmId, vmIds, type)) {
         LogPolicy(kLogVerbose, "No placement information returned for VM %1, skipping processing", vmId);
         continue;
      }
      // A VM placed for failover drops its queued secondary restart, and the other way round.
      Vask::PlacementType dropped = type != Vask::PlacementType::FtRestartSecondary
                                       ? Vask::PlacementType::FtRestartSecondary
                                       : Vask::PlacementType::VmFailover;
      for (const std::string &id : vmIds) {
         placements[id] = type;
         removals.emplace(id, dropped);
      }
   }
   Brask::Ref<Placement::PlacementManager> placement = Placement::PlacementManager::GetInstance();
   if (placement) {
      placement->RemoveVms(removals);
   }
   Placement::PlacementManager::PlacementMap placeable;
   Inventory::InventoryManagerImpl::GetInstance()->FilterPlaceableVms(placements, placeable);
   if (!placeable.empty()) {
      LogPolicy(kLogInfo, "Sending a list of %1 VMs to the placement manager for placement",
                static_cast<uint64_t>(placeable.size()));
      if (placement) {
         placement->PlaceVms(placeable);
      }
   }
   CheckIoStats(visitor._vmsToCheckIoStats);
   PerformResets(visitor._vmsToReset);
   PerformVmReservationRequest(visitor._vmsToRequestReservation);
   PerformTerminations(visitor._vmsToTerminate);
   PerformImmediateResets(visitor._vmsToImmediatelyReset);
   if (visitor._recheckNeeded) {
      ArmPendingWork(GetRescanDelayMicros());
   }
}

void VmOperationsManager::Dump(Brask::Writer &writer, uint32_t indent) {
   ZarvMutexHold hold(_lock.GetPtr());
   DumpField("VmOperationsManager", "(object)", writer, indent);
   DumpField("_vmOpTable", _vmOpTable, writer, indent + 4);
   if (_vmOpTable) {
      _vmOpTable->Dump(writer, indent + 8);
   }
   DumpField("_vmOpTable rescan pending", _pendingWorkCallback->IsArmed(), writer, indent + 4);
}

bool VmOperationsManager::IsRescanPending() const { return _pendingWorkCallback->IsArmed(); }

void VmOperationsManager::SetHostOperations(Inventory::InventoryOperationProvider *operations,
                                            const Brask::Ref<Inventory::StatsProvider> &stats) {
   ZarvMutexHold hold(_lock.GetPtr());
   _operations = operations;
   _stats = stats;
}

Brask::Ref<Inventory::InventoryOperationProvider> VmOperationsManager::GetOperationProvider() {
   {
      ZarvMutexHold hold(_lock.GetPtr());
      if (_operations) {
         return _operations;
      }
   }
   return Brask::Ref<Inventory::InventoryOperationProvider>(
      Inventory::InventoryManagerImpl::GetInstance()->GetOperationProvider());
}

Brask::Ref<Inventory::StatsProvider> VmOperationsManager::GetStatsProvider() {
   {
      ZarvMutexHold hold(_lock.GetPtr());
      if (_stats) {
         return _stats;
      }
   }
   return Brask::Ref<Inventory::StatsProvider>(Inventory::InventoryManagerImpl::GetInstance()->GetStatsProvider());
}

void VmOperationsManager::ArmPendingWork(int64_t delayMicros) { _pendingWorkCallback->Schedule(delayMicros); }

}  // namespace VmOperations
}  // namespace Policies
}  // namespace Vask
