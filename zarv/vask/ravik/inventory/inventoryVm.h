#pragma once

// A VM of the inventory: as the cluster manager hands the protected VMs of a datastore whose lock
// this host took, and as the host-agent layer knows the VMs of this host.

#include <cstdint>
#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/vask/ravik/inventory/hal/zephanSupport.h"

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

   // The VM's managed-object id at the host-management service; empty when not known.
   std::string moId;
   // The VM's component-health connection while the host-management service does not answer.
   Brask::Ref<ZephanSupport> zephanSupport;

   const std::string &GetId() const { return id; }
   // A record with the same fields and no connection.
   Brask::Ref<Vm> Copy() const;
   // False when the record has a connection already; otherwise whether the new one connected.
   // The caller holds the component-health support's lock.
   bool InitZephanConnection();
   void ResetZephanConnection();
};

}  // namespace Inventory
}  // namespace Vask
