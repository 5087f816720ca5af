// Host changes on the inventory's update queue, and the statistics provider that feeds the local
// host's load into them.

#include "zarv/vask/ravik/inventory/inventoryManager.h"

#include "zarv/vask/ravik/inventory/hal/statsProviderImpl.h"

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

Brask::Ref<StatsProviderImpl> InventoryManagerImpl::GetStatsProvider() {
   ZarvMutexHold hold(_lock.GetPtr());
   if (!_statsProvider) {
      _statsProvider = new StatsProviderImpl();
   }
   return _statsProvider;
}

}  // namespace Inventory
}  // namespace Vask
