#include "zarv/vask/ravik/placement/placementService.h"

#include <mutex>

namespace Vask {
namespace Placement {

namespace {

std::mutex gServiceMutex;
Brask::Ref<PlacementService> gService;  // under gServiceMutex

}  // namespace

PlacementRequestInfo::PlacementRequestInfo() : notPlacedVms(new NotPlacedVms()) {}
PlacementRequestInfo::~PlacementRequestInfo() = default;

Brask::Ref<PlacementService> PlacementService::GetInstance() {
   std::lock_guard<std::mutex> hold(gServiceMutex);
   return gService;
}

void SetPlacementServiceForTest(const Brask::Ref<PlacementService> &service) {
   Brask::Ref<PlacementService> old;
   {
      std::lock_guard<std::mutex> hold(gServiceMutex);
      old = gService;
      gService = service;
   }
}

}  // namespace Placement
}  // namespace Vask
