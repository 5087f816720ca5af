#pragma once

// A VM as the inventory takes it from the cluster manager: the protected VMs of a datastore whose
// lock this host took.

#include <cstdint>
#include <string>

#include "tamsk/lib/brask/main/object.h"

namespace Vask {
namespace Inventory {

class Vm : public Brask::ObjectImpl {
public:
   std::string id;  // the configuration path
   uint32_t type = 0;
   uint32_t powerState = 0;
   bool actualProtected = false;
   bool desiredProtected = false;
   uint64_t memReservation = 0;
   uint64_t memOverhead = 0;
   uint64_t cpuReservation = 0;
   std::string faultDomainId;
   bool hasFaultDomainId = false;
};

}  // namespace Inventory
}  // namespace Vask
