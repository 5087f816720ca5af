#include "zarv/vask/ravik/interfaces/placementRequests.h"

#include "zarv/common/zarvPublished.h"

namespace Vask {
namespace Placement {

namespace {

ZarvPublished<PlacementRequests> gInstance;

}  // namespace

Brask::Ref<PlacementRequests> PlacementRequests::GetInstance() { return gInstance.Get(); }

void PlacementRequests::Publish(const Brask::Ref<PlacementRequests> &requests) { gInstance.Set(requests); }

}  // namespace Placement
}  // namespace Vask
