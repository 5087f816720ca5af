// What placement asks of the reservation manager while it takes in and works on its requests:
// which reservation entries it may place at all, which reservations an incoming placement ends,
// whether an FT primary's secondary can stand in for its failover, and room in the placement
// domain for the VM placed for a reservation. None of these keeps state or looks at mastership;
// the reservation data is reached only through GetReservedVms and CancelVmReservation.

#include "pektl/pektlTypes.h"
#include "tamsk/tamskTypes.h"
#include "vask/vaskTypes.h"
#include "zarv/lodun/algo/kaspDomain.h"
#include "zarv/lodun/algo/kaspNetwork.h"
#include "zarv/lodun/algo/kaspVm.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/vm.h"
#include "zarv/vask/ravik/interfaces/placementManager.h"
#include "zarv/vask/ravik/vmcp/vmcpLog.h"
#include "zarv/vask/ravik/vmcp/vmcpVmReservationManager.h"

namespace Vask {
namespace Vmcp {

using Brask::Ref;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Inventory::InventoryManagerImpl;
using Status = Vask::NotPlacedVmInfo::VmStatus;

namespace {

const char kCheckPrefix[] = "VmcpVmRM::CheckOneReservationRequest";
const char kFailoverPrefix[] = "VmcpVmRM::ProcessFtReserveFailover";
// These two are compared with the type names that request entries carry, so they have to match the
// enum's names letter for letter.
const char kFtReserveSecondary[] = "FtReserveSecondary";
const char kFtReserveFailover[] = "FtReserveFailover";

// True promises a non-null VM, so callers may use it without another check.
bool FindVm(const std::string &vmId, Ref<Inventory::Vm> &out) {
   return InventoryManagerImpl::GetInstance()->GetVmById(vmId, out) && out;
}

}  // namespace

// Refusals from all the requests gather in the one notPlaced collection.
void VmcpVmReservationManagerImpl::CheckReservationRequestList(const PlacementRequests &requests,
                                                               NotPlacedVms &notPlaced) {
   for (const Ref<Vask::PlacementRequest> &request : requests) {
      CheckReservationRequests(request.GetPtr(), notPlaced);
   }
}

// Changes the request in place. Entries of other types, and null ones, are passed on unchecked.
// Given A as VmFailover, B as an FtReserveSecondary that fails its check and C as a valid
// VmReservation, the request ends up with A and C, and B is reported as InvalidRequest with the
// fault found.
void VmcpVmReservationManagerImpl::CheckReservationRequests(Vask::PlacementRequest *request, NotPlacedVms &notPlaced) {
   if (request == nullptr || !request->entries) {
      return;
   }
   // The array is rebuilt without the refused entries, the rest keeping their order.
   Ref<Pektra::DataArray<Vask::PlacementRequestEntry>> kept(new Pektra::DataArray<Vask::PlacementRequestEntry>());
   bool refused = false;
   Ref<Pektra::DataArray<Vask::PlacementRequestEntry>> entries = request->entries;
   for (uint32_t i = 0; i < entries->GetLength(); ++i) {
      Vask::PlacementRequestEntry *entry = entries->Get(i);
      if (entry != nullptr && IsReservationType(entry->type)) {
         // Fresh for each entry, so a refusal cannot carry the fault of an earlier one.
         Ref<Pektra::MethodFault> fault;
         Ref<Inventory::Vm> vm;
         if (!CheckOneReservationRequest(entry->vmCfgPath, entry->type, fault, vm)) {
            Placement::MakeNotPlacedVmInfo(entry->vmCfgPath, Status::InvalidRequest, entry->type, fault.GetPtr(),
                                           notPlaced);
            refused = true;
            continue;
         }
      }
      kept->Append(entry);
   }
   // With nothing refused the request keeps its original array. With everything refused it is left
   // with an empty array, not a null one.
   if (refused) {
      request->entries = kept;
   }
}

// On false, fault holds the reason; on true it is left as it came. The VM is handed out as soon as
// it is found, so it may be set even when a later check refuses the entry. The order matters: the
// power state and the pair can be read only once the VM is known.
bool VmcpVmReservationManagerImpl::CheckOneReservationRequest(const std::string &vmId, const std::string &typeName,
                                                              Ref<Pektra::MethodFault> &fault, Ref<Inventory::Vm> &vm) {
   if (!FindVm(vmId, vm)) {
      LogVmcp(kLogVerbose, "[%1] Vm %2 is not in inventory.", kCheckPrefix, vmId);
      fault = new Pektra::Fault::ManagedObjectNotFound();
      return false;
   }
   if (vm->powerState != Inventory::Vm::kPoweredOn) {
      LogVmcp(kLogWarning, "[%1] VM %2 is not powered on. Ignore the reservation request.", kCheckPrefix, vmId);
      fault = new Tamsk::Fault::InvalidPowerState();
      return false;
   }
   // Both FT types name the primary, also when it is the secondary that needs the reservation.
   // Other types need no pair and pass at this point.
   const bool secondary = typeName == kFtReserveSecondary;
   if (!secondary && typeName != kFtReserveFailover) {
      return true;
   }
   const char *action = secondary ? "reserve secondary" : "reserve failover";
   if (vm->type != Inventory::Vm::kFtPrimary) {
      LogVmcp(kLogWarning, "[%1] Vm %2 is to %3 but it is not a primary. Ignore the reservation request.", kCheckPrefix,
              vmId, action);
      fault = new Tamsk::Fault::InvalidState();
      return false;
   }
   // One format for both pair faults: no pair config at all, and one that names the VM itself,
   // which would make it its own secondary.
   const char *badPair = "[%1] Vm %2 is to %3 but its pair config %4 is not correct. Ignore the reservation request.";
   if (!vm->ftPairCfg.isSet) {
      LogVmcp(kLogWarning, badPair, kCheckPrefix, vmId, action, "<unset>");
      fault = new Tamsk::Fault::InvalidState();
      return false;
   }
   if (vm->ftPairCfg.value == vm->id) {
      LogVmcp(kLogWarning, badPair, kCheckPrefix, vmId, action, vm->ftPairCfg.value);
      fault = new Tamsk::Fault::InvalidState();
      return false;
   }
   return true;
}

// True means the secondary was found and handed out to stand in. On false the primary, not the
// secondary, is reported as not placed.
bool VmcpVmReservationManagerImpl::ProcessFtReserveFailover(const std::unordered_set<std::string> &requestedVms,
                                                            const Inventory::Vm &primary, NotPlacedVms &notPlaced,
                                                            Ref<Inventory::Vm> &secondary) {
   const std::string pairId = primary.ftPairCfg.isSet ? primary.ftPairCfg.value : std::string();
   const char *why = nullptr;
   // A secondary with a request of its own rules out the failover even if it is in the inventory.
   // For a primary P paired with S, a requestedVms holding S leads to a refusal without a lookup,
   // and the secondary argument is left untouched.
   if (requestedVms.count(pairId) != 0) {
      why = "[%1] Invalid %2 request for %3 because its secondary has placement request";
   } else if (FindVm(pairId, secondary)) {
      return true;
   } else {
      why = "[%1] Invalid %2 request for %3 because its secondary isn't in inventory";
   }
   // Both branches that get here have set why; the third has returned.
   LogVmcp(kLogWarning, why, kFailoverPrefix, kFtReserveFailover, primary.id);
   Ref<Pektra::MethodFault> fault(new Tamsk::Fault::InvalidState());
   Placement::MakeNotPlacedVmInfo(primary.id, Status::InvalidRequest, kFtReserveFailover, fault.GetPtr(), notPlaced);
   return false;
}

// Tells whether a cancelled reservation is to be reported to placement as ended by the incoming
// request; it does not decide the cancelling itself, which the caller has done by then. For
// example, an incoming FtRestartSecondary matches a FtReserveSecondary when the pair holds no
// reservation, but a VmReservation or FtReserveFailover when it does. A VmFailover whose pair is
// reserved matches nothing.
bool VmcpVmReservationManagerImpl::IsCancelledByPlacement(Vask::PlacementType reservedType,
                                                          Vask::PlacementType incomingType, bool pairReserved) {
   using T = Vask::PlacementType;
   if (!pairReserved && incomingType == T::VmFailover) {
      return reservedType == T::VmReservation;
   }
   if (!pairReserved && incomingType == T::FtRestartSecondary) {
      return reservedType == T::FtReserveSecondary;
   }
   if (pairReserved && incomingType == T::FtRestartSecondary) {
      return reservedType == T::VmReservation || reservedType == T::FtReserveFailover;
   }
   return false;
}

// The reserved map is a snapshot that is not updated as reservations are cancelled here;
// CancelVmReservation works on the current data.
void VmcpVmReservationManagerImpl::CancelReservation(Vask::PlacementRequest *request, const ReservedVms &reserved,
                                                     std::unordered_set<std::string> &canceledReservation) {
   if (reserved.empty() || request == nullptr || !request->entries || request->entries->GetLength() == 0) {
      return;
   }
   Ref<Pektra::DataArray<Vask::PlacementRequestEntry>> entries = request->entries;
   for (uint32_t i = 0; i < entries->GetLength(); ++i) {
      const Vask::PlacementRequestEntry *entry = entries->Get(i);
      if (entry == nullptr) {
         continue;
      }
      const std::string &vmId = entry->vmCfgPath;
      Ref<Inventory::Vm> vm;
      if (!FindVm(vmId, vm)) {
         // Cancelled without looking in the snapshot, and not added to canceledReservation,
         // whether or not there was anything to cancel.
         CancelVmReservation(vmId);
         LogVmcp(kLogInfo, "Cancel the reservation of VM %1 since the VM doesn't exist in the inventory.", vmId);
         continue;
      }
      auto own = reserved.find(vmId);
      // Since this reads the snapshot, the order of entries makes no difference: if P and S name
      // each other, both are reserved and P's reservation is cancelled first, S still counts its
      // pair as reserved.
      const bool pairReserved = vm->ftPairCfg.isSet && reserved.count(vm->ftPairCfg.value) != 0;
      // A reservation held by the pair alone is left as it is; the line is logged only when
      // neither of the two has one.
      if (own == reserved.end()) {
         if (!pairReserved) {
            LogVmcp(kLogVerbose, "NO reservation for VM %1", vmId);
         }
         continue;
      }
      const int32_t reservedType = own->second.ReservationType;
      // The snapshot may still list a reservation that is already gone, as when the same VM comes
      // twice in the requests. A false here keeps it from being logged or reported again.
      if (!CancelVmReservation(vmId)) {
         continue;
      }
      LogVmcp(kLogInfo, "Cancelled the reservation of type %1 for VM %2 due to incoming placement request of type %3.",
              reservedType, vmId, entry->type);
      // An incoming reservation request also ends the old reservation, but such a VM is left out
      // of the set; only a real placement can put it there.
      if (!IsReservationType(entry->type) && IsCancelledByPlacement(static_cast<Vask::PlacementType>(reservedType),
                                                                    GetPlacementTypeValue(entry->type), pairReserved)) {
         LogVmcp(kLogVerbose, "Add VM %1 with reservation of type %2 to the canceledReservation set.", vmId,
                 reservedType);
         canceledReservation.insert(vmId);
      }
   }
}

void VmcpVmReservationManagerImpl::CancelReservationsForPlacement(
   const PlacementRequests &requests, std::unordered_set<std::string> &canceledReservation) {
   // Cleared ahead of the early return, so that the caller does not see VMs from a previous call.
   canceledReservation.clear();
   ReservedVms reserved;
   // One snapshot serves all the requests. If it is empty nothing is cancelled, not even for VMs
   // missing from the inventory.
   GetReservedVms(reserved);
   if (reserved.empty()) {
      return;
   }
   for (const Ref<Vask::PlacementRequest> &request : requests) {
      CancelReservation(request.GetPtr(), reserved, canceledReservation);
   }
}

// Makes room for a VM placed for a reservation when the domain already holds one with the same id.
// If the domain has "vm-a" and "vm-a-1", the one called "vm-a" is renamed "vm-a-2". The domain is
// changed here, but the incoming VM is not added.
void VmcpVmReservationManagerImpl::ResolveDuplicateVmNameForReservation(const std::string &typeName, KaspVm &vm,
                                                                        KaspDomainConfig &domain) {
   if (!IsReservationType(typeName)) {
      return;
   }
   // With no VM of that name there is nothing to move: a warning is logged and the domain stays as
   // it was.
   KaspVm *found = domain.FindVmByName(vm._agentVmId);
   if (found == nullptr) {
      LogVmcp(kLogWarning, "%1 No duplicate Vm for %2", "VmcpVmRM::ResolveDuplicateVmNameForReservation",
              vm._agentVmId);
      return;
   }
   std::string newName;
   // Counts up from 1 and stops at the first name the domain does not have, so the suffix depends
   // on the names already taken.
   for (uint32_t n = 1;; ++n) {
      newName = found->_agentVmId + "-" + std::to_string(n);
      if (domain.FindVmByName(newName) == nullptr) {
         break;
      }
   }
   // The VM already in the domain moves aside under the new name with all its other data; the VM
   // to be placed takes the plain name.
   Ref<KaspVm> moved(new KaspVm(*found));
   // Id and name change together, since the lookup above goes by name with an id as its key.
   moved->_agentVmId = newName;
   moved->_name = newName;
   // The copy and the new name are both made before this, because found may no longer be valid
   // once it is removed. Removing it first also keeps the domain from holding the VM twice.
   domain.RemoveVm(found);
   domain.AddVm(moved);
   domain.FindGroup(moved.GetPtr());
}

}  // namespace Vmcp
}  // namespace Vask
