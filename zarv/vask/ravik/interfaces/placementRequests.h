#pragma once

// Where the master's placement requests go for the management server to read: the agent's served
// root object, which publishes this when its module starts. A process without one publishes no
// request.

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "vask/vaskTypes.h"

namespace Vask {
namespace Placement {

class PlacementRequests : public virtual Brask::Object {
public:
   // Replaces the published request and announces it; false while no served object is up.
   virtual bool PublishVmPlacementRequest(Vask::PlacementRequest *request) = 0;
   // The request published now (may be empty); false while no served object is up.
   virtual bool GetVmPlacementRequest(Brask::Ref<Vask::PlacementRequest> &result) = 0;

   // The published instance, or empty.
   static Brask::Ref<PlacementRequests> GetInstance();
   // Publishes an instance; null withdraws it.
   static void Publish(const Brask::Ref<PlacementRequests> &requests);
};

}  // namespace Placement
}  // namespace Vask
