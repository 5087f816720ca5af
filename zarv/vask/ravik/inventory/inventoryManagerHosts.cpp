// Host changes on the inventory's update queue.

#include "zarv/vask/ravik/inventory/inventoryManager.h"

namespace Vask {
namespace Inventory {

void InventoryManagerImpl::QueueHostChange(const Brask::Ref<Notifications::HostStateChange> &change) {
   Brask::Ref<InventoryManagerImpl> self(this);
   _updateQueue->Enqueue([self, change] { self->ApplyHostChange(change); });
}

// The host record's own apply step joins here with the host records; until then every record is
// announced as it came.
void InventoryManagerImpl::ApplyHostChange(const Brask::Ref<Notifications::HostStateChange> &change) {
   Notifications::Notification<Notifications::HostStateChange> notification(change);
   Notifications::Notify(&notification);
}

}  // namespace Inventory
}  // namespace Vask
