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

void MakeNotPlacedVmInfo(const std::string &vmId, Vask::NotPlacedVmInfo::VmStatus status,
                         const std::string &placementType, Pektra::MethodFault *fault,
                         Pektra::DataArray<Vask::NotPlacedVmInfo> &out) {
   Brask::Ref<Vask::NotPlacedVmInfo> info(new Vask::NotPlacedVmInfo());
   info->vm = vmId;
   info->vmStatus =
      Pektra::GetEnumType<Vask::NotPlacedVmInfo::VmStatus>()->GetValueName(static_cast<int32_t>(status));
   info->placementType = placementType;
   info->fault = fault;
   out.Append(info.GetPtr());
}

}  // namespace Placement
}  // namespace Vask
