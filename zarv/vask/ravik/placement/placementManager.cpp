#include "zarv/vask/ravik/placement/placementManager.h"

#include <mutex>

namespace Vask {
namespace Placement {

namespace {

std::mutex gMutex;
Brask::Ref<PlacementManager> gInstance;  // under gMutex

}  // namespace

Brask::Ref<PlacementManager> PlacementManager::Get() {
   std::lock_guard<std::mutex> hold(gMutex);
   return gInstance;
}

void PlacementManager::Publish(const Brask::Ref<PlacementManager> &manager) {
   Brask::Ref<PlacementManager> old;
   {
      std::lock_guard<std::mutex> hold(gMutex);
      old = gInstance;
      gInstance = manager;
   }
}

}  // namespace Placement
}  // namespace Vask
