#pragma once

// The inventory's record of one datastore: which hosts mount it, to which it is accessible, its
// kind and head partition, whether the master saw it locked and why it is inaccessible.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "zarv/vask/ravik/inventory/inventoryObjBase.h"

namespace Vask {
namespace Inventory {

// The datastore kinds.
enum DatastoreType : uint32_t {
   kDsTypeNone = 0,
   kDsTypeNfs = 1,
   kDsTypeMarro = 2,
   kDsTypeDunmar = 3,
   kDsTypePelvo = 4,
   kDsTypePmem = 5,
};

class Datastore : public InventoryObjBase {
public:
   Datastore() = default;
   explicit Datastore(const std::string &id_) : id(id_) {}
   // A private copy for callers that use it without the inventory's lock.
   Datastore(const Datastore &other);
   ~Datastore() override;

   const std::string &GetId() const override { return id; }
   void SetId(const std::string &newId) override { id = newId; }

   std::string id;  // the datastore's path
   std::string hostMoId;
   bool locked = false;
   std::unordered_set<std::string> hosts;
   uint32_t dsType = kDsTypeNone;
   std::optional<std::string> headPartitionPath;
   std::unordered_set<std::string> accessibleHosts;
   // The local ADD of this datastore was announced.
   bool localAddNotified = false;
   std::optional<std::string> inaccessibleReason;
};

}  // namespace Inventory
}  // namespace Vask
