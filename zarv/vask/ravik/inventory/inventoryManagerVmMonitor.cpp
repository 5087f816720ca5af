// What the VM monitor posts onto the inventory's update queue besides the change batches.

#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/vm.h"

namespace Vask {
namespace Inventory {

void InventoryManagerImpl::QueueExecutionInterrupt(
   const Brask::Ref<Notifications::Notification<Notifications::ExecutionInterrupt>> &interrupt) {
   Brask::Ref<Notifications::Notification<Notifications::ExecutionInterrupt>> held(interrupt);
   _updateQueue->Enqueue([held] { Notifications::Notify(held.GetPtr()); });
}

}  // namespace Inventory
}  // namespace Vask
