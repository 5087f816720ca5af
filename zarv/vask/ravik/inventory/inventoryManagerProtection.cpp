// What the cluster manager and placement tell the inventory about protection: VM changes that carry
// only protection attributes, applied and announced on the update queue like any other VM change.

#include <string>
#include <vector>

#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/vm.h"

namespace Vask {
namespace Inventory {

using Brask::Ref;
using Brask::Service::kLogVerbose;
using Notifications::VmStateChange;

namespace {

using Batch = std::vector<Ref<VmStateChange>>;

template <class Ids, class Fill>
Batch OnePerId(const Ids &vmIds, const Fill &fill) {
   Batch batch;
   batch.reserve(vmIds.size());
   for (const std::string &id : vmIds) {
      Ref<VmStateChange> change(new VmStateChange(id));
      fill(*change);
      batch.push_back(change);
   }
   return batch;
}

// The record as its datastore's protected-VM list holds it: the apply takes over the partner and
// reservations of the list, so a record without partner clears the one the inventory had.
Ref<VmStateChange> InitialProtectionChange(const Vm &vm) {
   Ref<VmStateChange> change(new VmStateChange(vm.GetId()));
   change->_pwrState = VmStateChange::kPowerUnknown;
   change->_memRes.SetValue(static_cast<int64_t>(vm.memReservation));
   change->_cpuRes.SetValue(static_cast<int64_t>(vm.cpuReservation));
   change->_overhead = static_cast<int64_t>(vm.memOverhead);
   if (vm.hasFaultDomainId) {
      change->_vmFaultDomainId = vm.faultDomainId;
   }
   if (vm.ftPairCfg.isSet) {
      change->_ftPaircfg.SetValue(vm.ftPairCfg.value);
   } else {
      change->_ftPaircfg.SetNull();
   }
   change->_isCptFt = vm.isCptFt;
   change->_protected = vm.actualProtected;
   change->_desireProtected = vm.actualProtected;
   return change;
}

}  // namespace

void InventoryManagerImpl::QueueProtectionChanges(const Batch &changes) {
   if (_queueProtectionChanges) {
      _queueProtectionChanges(changes);
   } else {
      QueueVmChanges(changes);
   }
}

void InventoryManagerImpl::QueueInitialProtectedList(const std::string &datastore, const std::vector<Ref<Vm>> &vms) {
   Brask::Service::Logger *logger = InvtLogger();
   if (logger->level >= kLogVerbose) {
      Brask::Service::Log(logger, kLogVerbose, "Adding %1 vms for datastore %2", vms.size(), datastore);
   }
   if (vms.empty()) {
      return;
   }
   Batch batch;
   std::vector<std::string> ids;
   batch.reserve(vms.size());
   ids.reserve(vms.size());
   for (const Ref<Vm> &vm : vms) {
      ids.push_back(vm->GetId());
      batch.push_back(InitialProtectionChange(*vm));
   }
   // Posted before the changes, so that listeners know the list before its VMs change.
   Ref<Notifications::Notification<Notifications::InitialProtectedList>> announcement(
      new Notifications::Notification<Notifications::InitialProtectedList>(
         Ref<Notifications::InitialProtectedList>(new Notifications::InitialProtectedList(datastore, ids))));
   _updateQueue->Enqueue([announcement] { Notifications::Notify(announcement.GetPtr()); });
   QueueProtectionChanges(batch);
}

void InventoryManagerImpl::QueueDesiredProtectionChanges(const std::set<std::string> &vmIds, bool desireProtected) {
   QueueProtectionChanges(
      OnePerId(vmIds, [desireProtected](VmStateChange &c) { c._desireProtected = desireProtected; }));
}

void InventoryManagerImpl::QueueProtectedVms(const std::set<std::string> &vmIds) {
   QueueProtectionChanges(OnePerId(vmIds, [](VmStateChange &c) {
      c._protected = true;
      c._desireProtected = true;
      c._pwrState = VmStateChange::kPowerUnknown;
   }));
}

void InventoryManagerImpl::QueueUnprotectedVms(const std::set<std::string> &vmIds) {
   QueueProtectionChanges(OnePerId(vmIds, [](VmStateChange &c) { c._protected = false; }));
}

void InventoryManagerImpl::QueueUnprotectRequests(const std::vector<std::string> &vmIds) {
   QueueProtectionChanges(OnePerId(vmIds, [](VmStateChange &c) { c._unProtectReq = true; }));
}

}  // namespace Inventory
}  // namespace Vask
