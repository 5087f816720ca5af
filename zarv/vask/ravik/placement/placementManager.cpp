#include "zarv/vask/ravik/placement/placementManager.h"

#include <mutex>

namespace Vask {
namespace Placement {

namespace {

std::mutex gMutex;
Brask::Ref<PlacementManager> gInstance;  // under gMutex

}  // namespace

Brask::Ref<PlacementManager> PlacementManager::GetInstance() {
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

void AddNotPlacedVmInfo(const std::string &vmId, Vask::NotPlacedVmInfo::VmStatus status,
                        const std::string &placementType, Pektra::MethodFault *fault, Pektra::MethodFault *eventFault,
                        const std::string &host, Pektra::DataArray<Vask::NotPlacedVmInfo> &out) {
   Brask::Ref<Vask::NotPlacedVmInfo> info(new Vask::NotPlacedVmInfo());
   info->vm = vmId;
   info->vmStatus =
      Pektra::GetEnumType<Vask::NotPlacedVmInfo::VmStatus>()->GetValueName(static_cast<int32_t>(status));
   info->placementType = placementType;
   info->fault = fault;
   info->eventFault = eventFault;
   if (!host.empty()) {
      info->host = host;
   }
   out.Append(info.GetPtr());
}

void MakeNotPlacedVmInfo(const std::string &vmId, Vask::NotPlacedVmInfo::VmStatus status,
                         const std::string &placementType, Pektra::MethodFault *fault,
                         Pektra::DataArray<Vask::NotPlacedVmInfo> &out) {
   AddNotPlacedVmInfo(vmId, status, placementType, fault, fault, std::string(), out);
}

}  // namespace Placement
}  // namespace Vask
