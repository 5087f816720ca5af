#pragma once

// What the rest of the agent asks of placement: place VMs on the master's hosts and withdraw
// placement requests that no longer hold. The placement module's start publishes the instance;
// until then there is none.

#include <map>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "vask/vaskTypes.h"

namespace Vask {
namespace Notifications {
class HostStateChange;
}  // namespace Notifications

namespace Placement {

class PlacementManager : public virtual Brask::Object {
public:
   using PlacementMap = std::map<std::string, Vask::PlacementType>;
   // A VM may drop requests of several types at once.
   using RemovalList = std::multimap<std::string, Vask::PlacementType>;

   // Queues the requests and starts placing; only the master places.
   virtual void PlaceVms(const PlacementMap &vms) = 0;
   // Withdraws each VM's queued request of exactly that type.
   virtual void RemoveVms(const RemovalList &vms) = 0;
   // Tries the VMs that wait for capacity again when a record reports that a host gained some.
   virtual void Reevaluate(const std::vector<Brask::Ref<Notifications::HostStateChange>> &changes) = 0;

   // The published instance, or null.
   static Brask::Ref<PlacementManager> Get();
   // The module start publishes its instance; null withdraws it.
   static void Publish(const Brask::Ref<PlacementManager> &manager);

protected:
   virtual ~PlacementManager() = default;
};

// Appends a record of a VM that is not placed, with these fields, to out.
void MakeNotPlacedVmInfo(const std::string &vmId, Vask::NotPlacedVmInfo::VmStatus status,
                         const std::string &placementType, Pektra::MethodFault *fault,
                         Pektra::DataArray<Vask::NotPlacedVmInfo> &out);

}  // namespace Placement
}  // namespace Vask
