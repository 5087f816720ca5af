// What the inventory passes on of a cluster configuration to the host-agent layer.

#include "zarv/vask/ravik/cluster/clusterNotifications.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"
#include "zarv/vask/ravik/inventory/hal/zephanSupport.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"

namespace Vask {
namespace Inventory {

void InventoryManagerImpl::Handle(const Notifications::Notification<Notifications::ClusterConfigChange> *notification) {
   for (const Brask::Ref<Notifications::ClusterConfigChange> &change : notification->changes) {
      const ClusterOptions &options = change->options;
      HalCnx::SetMaxObjectUpdates(options.maxWfuObjectUpdates);
      HalCnx::CalydMonitor::SetComponentHealthEnabled(options.zephanSupportEnabled != 0);
      ZephanSupport::CheckInterval().store(int64_t{options.zephanPollTimeout} * 1000000);
   }
}

}  // namespace Inventory
}  // namespace Vask
