#pragma once

// The engine through which the central management server decides where VMs restart. The agent
// makes no call for this: it publishes the request as its service object's `vmPlacementRequest`
// property, which the management server watches, and the management server answers through the
// agent's "setPlacementUpdate" method. The answer is mapped back to the ids the request named and
// handed to the placement service. A request that cannot be published, gets no answer within the
// placement timeout or meets a cluster-view mismatch goes to the simple engine instead.

#include <cstdint>

#include "tamsk/lib/brask/main/ref.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/vask/ravik/placement/placementEngine.h"

namespace Vask {
namespace Placement {

class RemotePlacementEngineStub : public PlacementEngineImpl {
public:
   RemotePlacementEngineStub();
   ~RemotePlacementEngineStub() override;

   // Builds the published request from the info and publishes it; always true.
   bool ProcessRequest(PlacementRequestInfo *info) override;
   // Publishes the request; after a successful publication the request fails over once the
   // placement timeout has passed unless an answer came first.
   bool SendPlacementRequest(Vask::PlacementRequest *request) override;
   // The management server's answer.
   void ProcessPlacementUpdate(Vask::PlacementUpdate *update) override;
   // Hands the outstanding request to the simple engine when it has this id; otherwise nothing.
   void FailRequest(int32_t requestId);

   // The request waiting for an answer, or null.
   Brask::Ref<PlacementRequestInfo> GetOutstandingRequest();

private:
   Brask::Ref<ZarvMutex> _requestLock;
   Brask::Ref<PlacementRequestInfo> _outstanding;  // under _requestLock
};

}  // namespace Placement
}  // namespace Vask
