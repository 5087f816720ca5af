/*
 * Keeps the published placement manager in one process-wide slot and builds the records of VMs
 * that were not placed. MakeNotPlacedVmInfo is the short form and passes its work on to
 * AddNotPlacedVmInfo, which fills a new record and appends it to the caller's array.
 */
#include "zarv/vask/ravik/interfaces/placementManager.h"

#include "zarv/common/zarvPublished.h"

namespace Vask {
namespace Placement {

using Brask::Ref;

namespace {

ZarvPublished<PlacementManager> gInstance;

}  // namespace

Ref<PlacementManager> PlacementManager::GetInstance() { return gInstance.Get(); }

void PlacementManager::Publish(const Ref<PlacementManager> &manager) { gInstance.Set(manager); }

// --- Not-placed records ------------------------------------------------------------------------

void AddNotPlacedVmInfo(const std::string &vmId, Vask::NotPlacedVmInfo::VmStatus status,
                        const std::string &placementType, Pektra::MethodFault *fault, Pektra::MethodFault *eventFault,
                        const std::string &host, Pektra::DataArray<Vask::NotPlacedVmInfo> &out) {
   Ref<Vask::NotPlacedVmInfo> info(new Vask::NotPlacedVmInfo());
   info->vm = vmId;
   // The record carries the status as the enum value's name, not its number.
   info->vmStatus = Pektra::GetEnumType<Vask::NotPlacedVmInfo::VmStatus>()->GetValueName(static_cast<int32_t>(status));
   info->placementType = placementType;
   info->fault = fault;
   info->eventFault = eventFault;
   // Leaves the host unset when none is known, rather than setting it to an empty text.
   if (!host.empty()) {
      info->host = host;
   }
   out.Append(info.GetPtr());
}

void MakeNotPlacedVmInfo(const std::string &vmId, Vask::NotPlacedVmInfo::VmStatus status,
                         const std::string &placementType, Pektra::MethodFault *fault,
                         Pektra::DataArray<Vask::NotPlacedVmInfo> &out) {
   // One fault serves both roles, and the empty host keeps that field unset.
   AddNotPlacedVmInfo(vmId, status, placementType, fault, fault, std::string(), out);
}

}  // namespace Placement
}  // namespace Vask
