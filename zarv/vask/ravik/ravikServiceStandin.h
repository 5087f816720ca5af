#pragma once

// The agent's API service object until it lands, reduced to what placement needs of it: the
// published `vmPlacementRequest` property, which the management server watches, and the three
// methods through which it answers ("setPlacementUpdate", "setHeartBeat",
// "setClusterViewMismatch"). The property is kept in-process; no client is notified yet.

#include "tamsk/lib/brask/main/ref.h"

namespace Vask {
class PlacementRequest;
class PlacementUpdate;

namespace Standins {

class RavikServiceStandin {
public:
   // Replaces the published request; true unless a test made publication fail.
   static bool SetVmPlacementRequest(PlacementRequest *request);
   // The request published last, or null.
   static Brask::Ref<PlacementRequest> GetVmPlacementRequest();

   // On the master, "Receiving the placement update - %1" and the placement service's answer;
   // false elsewhere or without a placement service.
   static bool SetPlacementUpdate(PlacementUpdate *update);
   // On the master, the placement service's heartbeat.
   static void SetHeartBeat();
   // On the master, "Set the cluster view mismatch flag " and the placement service's mismatch.
   static void SetClusterViewMismatch();

   // Tests: publication fails while set; Reset forgets the published request and the failure.
   static void SetPublicationFailsForTest(bool fails);
   static void ResetForTest();
};

}  // namespace Standins
}  // namespace Vask
