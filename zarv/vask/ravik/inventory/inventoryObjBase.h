#pragma once

// The base of the inventory's shared records (hosts, datastores): each is known by its id.

#include <string>

#include "tamsk/lib/brask/main/object.h"

namespace Vask {
namespace Inventory {

class InventoryObjBase : public Brask::ObjectImpl {
public:
   virtual const std::string &GetId() const = 0;
   virtual void SetId(const std::string &id) = 0;
};

}  // namespace Inventory
}  // namespace Vask
