#include "zarv/vask/ravik/policies/vmOperations/vmOperationsManager.h"

#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/hal/statsProviderImpl.h"
#include "zarv/vask/ravik/policies/policy.h"

namespace Vask {
namespace Policies {
namespace VmOperations {

namespace {

constexpr int32_t kLockRank = 2;

}  // namespace

VmOperationsManager::VmOperationsManager(const Brask::Ref<Vask::WorkQueue> &workQueue)
   : _workQueue(workQueue), _lock(Brask::MakeRef<ZarvMutex>("VmOperationsManager", kLockRank)) {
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

VmOperationsManager::~VmOperationsManager() {
   _pendingWorkCallback->Cancel();
}

Brask::Ref<VmOperationsManager> VmOperationsManager::Create(const Brask::Ref<Vask::WorkQueue> &workQueue) {
   return Brask::MakeRef<VmOperationsManager>(workQueue);
}

bool VmOperationsManager::Place(const std::string &, Vask::PlacementType) {
   ZarvMutexHold hold(_lock.GetPtr());
   return true;
}

bool VmOperationsManager::Cancel(const std::string &, Vask::PlacementType) {
   ZarvMutexHold hold(_lock.GetPtr());
   return true;
}

bool VmOperationsManager::Monitor(const std::string &, int64_t) {
   ZarvMutexHold hold(_lock.GetPtr());
   return true;
}

bool VmOperationsManager::MonitorHeartbeat(const std::string &, HeartbeatType, HeartbeatValue, bool) {
   ZarvMutexHold hold(_lock.GetPtr());
   return true;
}

bool VmOperationsManager::ImmediateReset(const std::string &) {
   ZarvMutexHold hold(_lock.GetPtr());
   return true;
}

bool VmOperationsManager::CancelImmediateReset(const std::string &) {
   ZarvMutexHold hold(_lock.GetPtr());
   return true;
}

bool VmOperationsManager::MonitorComponent(const std::string &vmId, ComponentType, ComponentState state) {
   ZarvMutexHold hold(_lock.GetPtr());
   if (state == ComponentNone) {
      _vmcpReservationRequests.erase(vmId);
   }
   return true;
}

void VmOperationsManager::MonitorHeartbeatList(HeartbeatType, HeartbeatValue, bool) {
   ZarvMutexHold hold(_lock.GetPtr());
}

void VmOperationsManager::MonitorComponentList(ComponentType, ComponentState state) {
   ZarvMutexHold hold(_lock.GetPtr());
   if (state == ComponentNone) {
      _vmcpReservationRequests.clear();
   }
}

void VmOperationsManager::SetVmMonitoringConfigProvider(VmMonitoringConfigProvider *provider) {
   ZarvMutexHold hold(_lock.GetPtr());
   _vmMonitoringConfigProvider = provider;
}

void VmOperationsManager::SetVmcpConfigProvider(VmcpConfigProvider *provider) {
   ZarvMutexHold hold(_lock.GetPtr());
   _vmcpConfigProvider = provider;
}

void VmOperationsManager::HandleVmReservationResultMsg(MsgConnection *, MsgLib::Msg *) {}

void VmOperationsManager::ResendPendingReservationRequests(uint32_t) {}

void VmOperationsManager::ProcessPendingWork() {
   ZarvMutexHold hold(_lock.GetPtr());
}

void VmOperationsManager::Dump(Brask::Writer &writer, uint32_t indent) {
   ZarvMutexHold hold(_lock.GetPtr());
   DumpField("VmOperationsManager", "(object)", writer, indent);
   DumpAddress("_vmOpTable", nullptr, writer, indent + 4);
   DumpField("_vmOpTable rescan pending", _pendingWorkCallback->IsArmed(), writer, indent + 4);
}

bool VmOperationsManager::IsRescanPending() const {
   return _pendingWorkCallback->IsArmed();
}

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

void VmOperationsManager::ArmPendingWork(int64_t delayMicros) {
   _pendingWorkCallback->Schedule(delayMicros);
}

}  // namespace VmOperations
}  // namespace Policies
}  // namespace Vask
