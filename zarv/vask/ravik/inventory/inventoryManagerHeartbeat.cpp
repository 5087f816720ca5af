// Guest heartbeats, tools status and application health of the VMs: their change records applied
// to the inventory's VM records, the application-monitoring events they raise, and the batches of
// them on the update queue.

#include <sstream>

#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/tamskTypes.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/vm.h"
#include "zarv/vask/ravik/core/postEventEx.h"

namespace Vask {
namespace Notifications {

using Brask::Ref;
using Brask::Service::kLogVerbose;
using Brask::Service::Log;
using Inventory::EnumText;
using Inventory::InventoryManagerImpl;
using Inventory::Vm;

namespace {

template <class E>
std::string TextOf(uint32_t ordinal) {
   return EnumText(Pektra::GetEnumType<E>(), ordinal);
}

void LogVerbose(const char *format, const std::string &vmId, const std::string &detail) {
   Brask::Service::Logger *logger = Inventory::InvtLogger();
   if (logger->level >= kLogVerbose) {
      Log(logger, kLogVerbose, format, vmId, detail);
   }
}

// The VM's record; the caller holds the inventory lock.
Ref<Vm> FindVm(const std::string &vmId) {
   Ref<Vm> vm;
   InventoryManagerImpl::GetInstance()->FindVm(vmId, vm);
   return vm;
}

constexpr uint32_t kGray = static_cast<uint32_t>(Tamsk::ManagedEntity::Status::gray);
constexpr uint32_t kAppStatusRed = static_cast<uint32_t>(Tamsk::VirtualMachine::AppHeartbeatStatusType::appStatusRed);

}  // namespace

bool VmHeartbeatStateChange::Apply() {
   Ref<Vm> vm = FindVm(_id);
   if (!vm) {
      return false;
   }
   std::ostringstream description;
   const uint32_t guestHbBefore = vm->guestHeartbeatStatus.isSet ? vm->guestHeartbeatStatus.value : kGray;
   // Tools and online standby are kept for the record; only the heartbeats and a crashed guest
   // are news to the policies.
   if (_toolsStatus.isSet && !(vm->toolsStatus.isSet && vm->toolsStatus.value == _toolsStatus.value)) {
      vm->toolsStatus = _toolsStatus.value;
      description << "toolsStatus=" << TextOf<Tamsk::Vm::GuestInfo::ToolsStatus>(_toolsStatus.value);
   }
   if (_guestHeartbeatStatus.isSet &&
       !(vm->guestHeartbeatStatus.isSet && vm->guestHeartbeatStatus.value == _guestHeartbeatStatus.value)) {
      description << " guestHB=" << TextOf<Tamsk::ManagedEntity::Status>(_guestHeartbeatStatus.value);
      vm->guestHeartbeatStatus = _guestHeartbeatStatus.value;
   }
   // The master learns the whole status from every record, not only from those that carry one.
   _guestHeartbeatStatus = vm->guestHeartbeatStatus.isSet ? vm->guestHeartbeatStatus.value : kGray;
   bool changed = _guestHeartbeatStatus.value != guestHbBefore;

   if (_appHeartbeatStatus.isSet &&
       !(vm->appHeartbeatStatus.isSet && vm->appHeartbeatStatus.value == _appHeartbeatStatus.value)) {
      const bool hadStatus = vm->appHeartbeatStatus.isSet;
      vm->appHeartbeatStatus = _appHeartbeatStatus.value;
      const std::string status = TextOf<Tamsk::VirtualMachine::AppHeartbeatStatusType>(_appHeartbeatStatus.value);
      description << " appHB=" << status;
      changed = true;
      // The first status a VM reports is where monitoring starts, not a change of health.
      if (hadStatus) {
         Vask::PostEventEx(_id, "com.velmor.dovc.tellum.VmAppHealthMonitoringStateChangedEvent", "info",
                           Vask::StringArgument("status", status), Ref<Pektra::MethodFault>());
         if (_appHeartbeatStatus.value == kAppStatusRed) {
            Vask::PostEventEx(_id, "com.velmor.dovc.tellum.VmTeskAppHeartbeatFailedEvent", "warning",
                              Ref<EventArguments>(), Ref<Pektra::MethodFault>());
         }
      }
   }
   if (_guestKernelCrashed.IsSet() && !(vm->guestKernelCrashed == _guestKernelCrashed)) {
      const char *flag = _guestKernelCrashed.IsTrue() ? "1" : "0";
      LogVerbose("Vm %1 Updating inventory with new GuestKernelCrashed value %2", _id, flag);
      description << " guestKernelCrashed=" << flag;
      vm->guestKernelCrashed = _guestKernelCrashed;
      changed = true;
   }
   if (_onlineStandby.IsSet() && !(vm->onlineStandby == _onlineStandby)) {
      description << " onlineStandby=" << (_onlineStandby.IsTrue() ? "1" : "0");
      vm->onlineStandby = _onlineStandby;
   }
   const std::string text = description.str();
   if (!text.empty()) {
      LogVerbose("Vm %1 changed %2", _id, text);
   }
   return changed;
}

bool VmAppStateChange::Apply() {
   Ref<Vm> vm = FindVm(_id);
   if (!vm || !_appState.isSet || (vm->appState.isSet && vm->appState.value == _appState.value)) {
      return false;
   }
   const bool hadState = vm->appState.isSet;
   vm->appState = _appState.value;
   const std::string state = TextOf<Tamsk::Vm::GuestInfo::AppStateType>(_appState.value);
   if (hadState) {
      Vask::PostEventEx(_id, "com.velmor.dovc.tellum.VmAppHealthStateChangedEvent", "info",
                        Vask::StringArgument("state", state), Ref<Pektra::MethodFault>());
   }
   LogVerbose("Vm %1 changed %2", _id, " appState =" + state);
   return true;
}

}  // namespace Notifications

namespace Inventory {

using Brask::Ref;
using Notifications::VmAppStateChange;
using Notifications::VmHeartbeatStateChange;

namespace {

// Applies each record under the lock, forwards those that changed something on a slave (in batch
// order, still under the lock) and announces them together afterwards.
template <class T>
void ApplyAndAnnounce(InventoryManagerImpl &inventory, const std::vector<Ref<T>> &changes) {
   std::vector<Ref<T>> kept;
   {
      ZarvMutexHold hold(inventory.GetLock());
      const bool slave = inventory.GetClusterState() == InventoryManagerImpl::kSlave;
      for (const Ref<T> &change : changes) {
         if (change->Apply()) {
            kept.push_back(change);
            if (slave) {
               change->SendToMaster();
            }
         }
      }
   }
   if (!kept.empty()) {
      Notifications::Notification<T> notification(kept.cbegin(), kept.cend());
      Notifications::Notify(&notification);
   }
}

}  // namespace

void InventoryManagerImpl::QueueVmHeartbeatChanges(const std::vector<Ref<VmHeartbeatStateChange>> &changes) {
   Ref<InventoryManagerImpl> self(this);
   _updateQueue->Enqueue([self, changes] { self->ApplyVmHeartbeatChanges(changes); });
}

void InventoryManagerImpl::QueueVmAppStateChanges(const std::vector<Ref<VmAppStateChange>> &changes) {
   Ref<InventoryManagerImpl> self(this);
   _updateQueue->Enqueue([self, changes] { self->ApplyVmAppStateChanges(changes); });
}

void InventoryManagerImpl::ApplyVmHeartbeatChanges(const std::vector<Ref<VmHeartbeatStateChange>> &changes) {
   ApplyAndAnnounce(*this, changes);
}

void InventoryManagerImpl::ApplyVmAppStateChanges(const std::vector<Ref<VmAppStateChange>> &changes) {
   ApplyAndAnnounce(*this, changes);
}

}  // namespace Inventory
}  // namespace Vask
