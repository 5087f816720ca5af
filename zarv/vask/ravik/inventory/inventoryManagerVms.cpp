// The inventory's VMs: the records of each host's VMs and the VM changes applied to them.

#include <utility>

#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"
#include "zarv/vask/ravik/inventory/vm.h"

namespace Vask {
namespace Inventory {


void InventoryManagerImpl::AddVmsToHost(const std::vector<Brask::Ref<Vm>> &vms, const std::string &hostId) {
   ZarvMutexHold hold(_lock.GetPtr());
   for (const Brask::Ref<Vm> &vm : vms) {
      if (!vm || vm->id.empty()) {
         continue;
      }
      _vms[vm->id] = vm;
      _hostToVmMap[hostId][vm->id] = vm;
   }
}

void InventoryManagerImpl::ApplyVmStateChanges(const std::vector<Brask::Ref<Notifications::VmStateChange>> &changes) {
   {
      ZarvMutexHold hold(_lock.GetPtr());
      for (const Brask::Ref<Notifications::VmStateChange> &change : changes) {
         auto found = _vms.find(change->_id);
         if (found != _vms.end() && change->_pwrState.isSet) {
            found->second->powerState = change->_pwrState.value;
         }
      }
   }
   if (!changes.empty()) {
      Notifications::Notification<Notifications::VmStateChange> notification(changes.begin(), changes.end());
      Notifications::Notify(&notification);
   }
}

}  // namespace Inventory
}  // namespace Vask
