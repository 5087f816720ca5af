#include "zarv/vask/ravik/inventory/datastore.h"

namespace Vask {
namespace Inventory {

// The reference count is the copy's own.
Datastore::Datastore(const Datastore &other)
    : InventoryObjBase(),
      id(other.id),
      hostMoId(other.hostMoId),
      locked(other.locked),
      hosts(other.hosts),
      dsType(other.dsType),
      headPartitionPath(other.headPartitionPath),
      accessibleHosts(other.accessibleHosts),
      localAddNotified(other.localAddNotified),
      inaccessibleReason(other.inaccessibleReason) {}

Datastore::~Datastore() = default;

}  // namespace Inventory
}  // namespace Vask
