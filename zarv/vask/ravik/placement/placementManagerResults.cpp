// An engine's answer on the master: placed VMs become running attempts handed to execution,
// reservation VMs go to component protection, and VMs that were not placed are classified, wait,
// or leave placement, with at most one event per VM and kind.

#include <unordered_set>

#include "tamsk/lib/brask/system/dateTime.h"
#include "tamsk/tamskTypes.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvLro.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/core/eventManager.h"
#include "zarv/vask/ravik/interfaces/executionManager.h"
#include "zarv/vask/ravik/inventory/host.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"
#include "zarv/vask/ravik/placement/placementEngine.h"
#include "zarv/vask/ravik/placement/placementManager.h"
#include "zarv/vask/ravik/placement/recordRepository.h"
#include "zarv/vask/ravik/policies/vmOperations/vmReservationResult.h"
#include "zarv/vask/ravik/vmcp/vmcpVmReservationManager.h"
#include "zarv/common/workItems.h"

namespace Vask {
namespace Placement {

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace {

// Compared directly with Host::state, so it has to stay equal to the value the inventory stores
// for a partitioned host.
constexpr uint32_t kHostPartitioned = 3;

// A null fault gives a static empty string. The result is a reference, so callers may keep it in a
// const reference without a null check and without it dangling.
const std::string &FaultTypeName(const Pektra::MethodFault *fault) {
   static const std::string kNone;
   return fault != nullptr ? fault->GetType()->GetName() : kNone;
}

// Matches subclasses of T as well as T itself, and a null fault matches nothing. Callers that tell
// a subclass from its base must therefore order or combine their checks.
template <class T>
bool IsFaultOf(const Pektra::MethodFault *fault) {
   return dynamic_cast<const T *>(fault) != nullptr;
}

// The reservation manager's view of whether the master sees the whole cluster.
bool IsAnyHostPartitioned() {
   std::vector<Brask::Ref<Inventory::Host>> hosts;
   Inventory::InventoryManagerImpl::GetInstance()->GetHosts(hosts);
   for (const Brask::Ref<Inventory::Host> &host : hosts) {
      // One partitioned host is enough to make the view incomplete. Null entries are skipped, and
      // an empty inventory counts as a complete view.
      if (host && host->state == kHostPartitioned) {
         return true;
      }
   }
   return false;
}

// Both event makers call this before LogEvent. The change tag ties the event to the task running
// on this thread; outside a task it is an empty string.
template <class E>
void FillEventHeader(E &event) {
   event.key = 0;
   event.chainId = 0;
   event.createdTime = Brask::DateTime::Now();
   event.userName.clear();
   ZarvLRO *task = ZarvLRO::GetCurrent();
   event.changeTag = task != nullptr ? task->GetTaskIdRef() : std::string();
   event.isTemplate = false;
}

// The order matters: the VM and host arguments are set after LogEvent, so a host named by the
// fault is the one the event keeps. With an empty host the event retains the local host it got
// from LogEvent.
Brask::Ref<Tamsk::Event::Event> MakeResourceEvent(const std::string &vmId, const std::string &reason,
                                                  const std::string &host) {
   Brask::Ref<Tamsk::Event::NotEnoughResourcesToStartVmEvent> event(
      new Tamsk::Event::NotEnoughResourcesToStartVmEvent());
   FillEventHeader(*event);
   event->reason = reason;
   EventManagerImpl::Get()->LogEvent(event.GetPtr());
   Tamsk::Event::Event::SetVmArgument(event.GetPtr(), vmId);
   if (!host.empty()) {
      Tamsk::Event::Event::SetHostArgument(event.GetPtr(), host);
   }
   return event;
}

Brask::Ref<Tamsk::Event::Event> MakeNoCompatibleHostEvent(const std::string &vmId) {
   Brask::Ref<Tamsk::Event::VmNoCompatibleHostForSecondaryEvent> event(
      new Tamsk::Event::VmNoCompatibleHostForSecondaryEvent());
   FillEventHeader(*event);
   EventManagerImpl::Get()->LogEvent(event.GetPtr());
   Tamsk::Event::Event::SetVmArgument(event.GetPtr(), vmId);
   return event;
}

// Element i leaves each of the recommendation's parallel arrays that still has one.
template <class T>
void EraseAt(std::vector<T> &values, size_t i) {
   // One array may be shorter than the others when an answer is malformed, so an index past the
   // end is ignored here instead of being an error.
   if (i < values.size()) {
      values.erase(values.begin() + static_cast<std::ptrdiff_t>(i));
   }
}

}  // namespace

// Returns false only if the engine id is not registered; a null update still returns true and
// touches no record. Otherwise the states of the VMs are settled first, slow or foreign work is
// scheduled, and the request record is removed last.
bool PlacementManagerImpl::PlacementUpdateCb(int32_t engineId, Vask::PlacementUpdate *update) {
   Brask::Ref<PlacementEngine> engine;
   {
      // The engine lock covers just the lookup, so it is not held while the request lock is taken
      // further down.
      ZarvMutexHold hold(_engineLock.GetPtr());
      auto it = _engines.find(engineId);
      if (it != _engines.end()) {
         engine = it->second;
      }
   }
   if (!engine) {
      LogPlacement(kLogInfo, "Placement engine %1 is no longer registered", engineId);
      return false;
   }

   if (update == nullptr) {
      return true;
   }
   ReservationResults results;
   // Stays true for a request that did not complete: its VMs were given no new state here, so
   // removing the record has to put them back to TO_BE_PLACED.
   bool release = true;
   // Any other status means that neither the recommendation nor the not-placed list of the update
   // is read.
   if (update->requestStatus != "RequestCompleted") {
      LogPlacement(kLogInfo, "Removing failed Request %1 .", update->requestId);
   } else {
      if (!update->recommendation) {
         LogPlacement(kLogVerbose, "No recommendation is generated");
      } else {
         // The engine keeps its update: execution gets a copy that only loses the VMs it must not see.
         Brask::Ref<Vask::SimpleHostRecommendation> recommendation(
            static_cast<Vask::SimpleHostRecommendation *>(update->recommendation->Clone()));
         // False means that no entry is left to execute, for example when all of them were
         // reservations, and then no work item is scheduled.
         if (ApplyRecommendation(*recommendation, results)) {
            // The captured reference keeps the trimmed copy alive until the work item runs. By
            // then the request lock is free and the callback may have returned.
            ZarvUtil_ScheduleWorkItem([recommendation] {
               if (Brask::Ref<Execution::ExecutionManager> execution = Execution::ExecutionManager::Get()) {
                  execution->ExecuteRecommendations(recommendation);
               }
            });
         }
      }
      if (update->notPlacedVms) {
         HandleNotPlacedVms(*update->notPlacedVms, results);
      } else {
         HandleNotPlacedVms(NotPlacedVms(), results);
      }
      // Each VM named in the answer has been handled by the two steps above, so removing the
      // request must not reset those states.
      release = false;
   }
   if (!results.empty()) {
      // Results from placed and not-placed reservations are gathered in one map and sent together;
      // the lambda owns a copy because the local map ends with this call.
      ZarvUtil_ScheduleWorkItem([results] {
         Brask::Ref<Vmcp::VmcpVmReservationManagerImpl> reservations =
            Vmcp::VmcpVmReservationManagerImpl::GetInstance();
         if (reservations) {
            reservations->SendReservationResults(results);
         }
      });
   }
   RemoveRequestRecord(update->requestId, release);
   return true;
}

// Walks the parallel arrays of VMs, types and host indexes under the request lock and leaves in
// them just the entries that execution may see. Reservation outcomes are added to results. Returns
// whether at least one entry remains.
bool PlacementManagerImpl::ApplyRecommendation(Vask::SimpleHostRecommendation &recommendation,
                                               ReservationResults &results) {
   std::string thisHostId;
   if (Brask::Ref<Cluster::ClusterManager> cluster = Cluster::ClusterManager::Get()) {
      cluster->GetHostId(thisHostId);
   }
   Brask::Ref<Vmcp::VmcpVmReservationManagerImpl> reservations = Vmcp::VmcpVmReservationManagerImpl::GetInstance();

   std::vector<std::string> &vms = recommendation.GetVms()->GetValues();
   std::vector<std::string> &types = recommendation.GetTypes()->GetValues();
   std::vector<int32_t> &hostIndexes = recommendation.GetRecommendedHosts()->GetValues();
   const std::vector<std::string> &hosts = recommendation.GetHostIndex()->GetValues();

   ZarvMutexHold hold(_requestLock.GetPtr());
   size_t i = 0;
   // The index moves on only when an entry stays. After an erase the next entry has slid into
   // position i, so advancing there would skip it.
   while (i < vms.size()) {
      // A copy, because the erases below shift or destroy the string inside the array while the id
      // is still in use.
      const std::string vmId = vms[i];
      // An answer from outside (or an engine's slip) may name no host for a VM: it is not
      // executed and waits for the next pass instead.
      if (i >= types.size() || i >= hostIndexes.size() || hostIndexes[i] < 0 ||
          static_cast<size_t>(hostIndexes[i]) >= hosts.size()) {
         LogPlacement(kLogError, "Recommendation for Vm %1 names no host (index %2 of %3 hosts); placing it again",
                      vmId, i < hostIndexes.size() ? hostIndexes[i] : -1, static_cast<int32_t>(hosts.size()));
         // With one host in the table, index 3 or -1 ends here, and so does a VM whose type entry
         // does not exist. The check comes first because the array reads below rely on it.
         _repository->SetVmState(vmId, TO_BE_PLACED);
         // All three arrays lose the same position, so the entries behind it keep their own type
         // and host.
         EraseAt(vms, i);
         EraseAt(types, i);
         EraseAt(hostIndexes, i);
         continue;
      }
      std::string hostId = hosts[static_cast<size_t>(hostIndexes[i])];
      // The engine names this host by its cluster id, while the records use the local host id.
      // Only the record's host is translated; the recommendation keeps its host table unchanged.
      if (!thisHostId.empty() && hostId == thisHostId) {
         hostId = Inventory::InventoryManagerImpl::GetLocalHostId();
      }
      const std::string typeName = types[i];
      const Vask::PlacementType type = Vmcp::VmcpVmReservationManagerImpl::GetPlacementTypeValue(typeName);
      // Without a reservation manager each entry is treated as an ordinary start, whatever its
      // type.
      if (!reservations || !reservations->IsValidReservationType(type)) {
         if (!_repository->StartExecution(vmId, hostId, typeName)) {
            LogPlacement(kLogWarning, "Cannot set pending action for %1, VM might have been removed", vmId);
         }
         ++i;
         continue;
      }
      reservations->ProcessRecommendation(vmId, hostId, typeName, results);
      // A reservation is not a start attempt: its record leaves placement, and erasing the entry
      // keeps execution from powering the VM on.
      _repository->RemoveVmIfType(type, vmId);
      EraseAt(vms, i);
      EraseAt(types, i);
      EraseAt(hostIndexes, i);
   }
   LogPlacement(kLogInfo, "%1 Vms have been updated", static_cast<int32_t>(vms.size()));
   return !vms.empty();
}

// Gathers mode, partition state and fault-tolerant pairs before taking the request lock, then
// decides the fate of each VM in one locked pass. Events are left to a work item, because
// ProcessPlacementFaults takes the same lock itself.
void PlacementManagerImpl::HandleNotPlacedVms(const NotPlacedVms &notPlaced, ReservationResults &results) {
   const bool remote = IsRemoteMode();
   Brask::Ref<Inventory::InventoryManagerImpl> inventory = Inventory::InventoryManagerImpl::GetInstance();
   const bool incompleteView = IsAnyHostPartitioned();
   Inventory::InventoryManagerImpl::FtVmPairs ftPairs;
   // Pairs are looked up in remote mode only. Locally the map stays empty and the reservation
   // manager gets null for both VMs.
   if (remote) {
      inventory->GetFtVmPairs(ftPairs);
   }
   Brask::Ref<Vmcp::VmcpVmReservationManagerImpl> reservations = Vmcp::VmcpVmReservationManagerImpl::GetInstance();

   PlacementFaultMap faults;
   std::unordered_set<std::string> toRemove;
   {
      ZarvMutexHold hold(_requestLock.GetPtr());
      for (uint32_t n = 0; n < notPlaced.GetLength(); ++n) {
         Vask::NotPlacedVmInfo *info = notPlaced.Get(n);
         if (info == nullptr) {
            continue;
         }
         const std::string &vmId = info->vm;
         // Carries eventFault, not fault: the latter decides the state of the VM, the former
         // becomes the reason in the event.
         Brask::Ref<FaultWithHostInfo> faultInfo(
            new FaultWithHostInfo(info->eventFault, info->host.isSet ? info->host.value : std::string()));
         LogPlacement(kLogVerbose, "Vm %1 failed placement with fault %2", vmId,
                      Pektra::ValueArg(info->fault.GetPtr()));

         const Vask::PlacementType type =
            Vmcp::VmcpVmReservationManagerImpl::GetPlacementTypeValue(info->placementType);
         if (reservations && reservations->IsValidReservationType(type)) {
            Brask::Ref<Inventory::Vm> first;
            Brask::Ref<Inventory::Vm> second;
            auto pair = ftPairs.find(vmId);
            if (pair != ftPairs.end()) {
               first = pair->second.first;
               second = pair->second.second;
            }
            reservations->ProcessNotPlacedReservation(vmId, type, info->fault.GetPtr(), incompleteView, remote, first,
                                                      second, toRemove, results);
            continue;
         }
         // Compares the exact type, so a subclass of InvalidPowerState does not count as already
         // running and goes on to classification.
         if (info->fault && info->fault->GetType() == Pektra::GetType<Tamsk::Fault::InvalidPowerState>()) {
            LogPlacement(kLogVerbose, "Vm %1 is already running", vmId);
            toRemove.insert(vmId);
            continue;
         }
         // A running attempt outranks a late refusal, so the record is left as it is. The
         // exception is a VM waiting for its dependencies, which is classified even while it
         // executes.
         if (_repository->IsVmBeingExecuted(vmId) && info->vmStatus != "WaitingForDependencies") {
            LogPlacement(kLogVerbose, "Vm %1 has pending execution", vmId);
            continue;
         }
         VmState newState = TO_BE_PLACED;
         // False means the VM has no record; nothing is set, so an unknown id cannot create one.
         if (!ClassifyPlacementFault(vmId, info->fault.GetPtr(), newState)) {
            continue;
         }
         if (_repository->SetVmState(vmId, newState)) {
            LogPlacement(kLogVerbose, "Reset Vm %1, %2 (%3)", vmId, FaultTypeName(info->fault.GetPtr()),
                         FaultTypeName(info->eventFault.GetPtr()));
         }
         // Only a VM that waits for resources is reported. The flag is set under the same lock
         // that tests it, so a second answer with the same fault moves the state but queues no
         // further event.
         if (newState == AWAITING_RRC && !_repository->IsFaultReported(vmId)) {
            faults[vmId] = faultInfo;
            _repository->SetFaultReported(vmId);
         }
      }
      // Done after the loop but under the same lock, so no other thread holding it sees a VM that
      // is decided but not yet removed.
      _repository->RemoveVms(toRemove);
   }
   if (!faults.empty()) {
      // The reference keeps the manager alive until the work item has run.
      Brask::Ref<PlacementManager> self(this);
      ZarvUtil_ScheduleWorkItem([self, faults] { self->ProcessPlacementFaults(faults); });
   }
}

// Picks the state a refused VM waits in. Returns false, leaving newState untouched, if there is no
// record. Only a record still in BEING_PLACED can move to a waiting state; any other goes back to
// TO_BE_PLACED.
bool PlacementManagerImpl::ClassifyPlacementFault(const std::string &vmId, const Pektra::MethodFault *fault,
                                                  VmState &newState) {
   VmState state = TO_BE_PLACED;
   Vask::PlacementType type = Vask::PlacementType::VmFailover;
   if (!_repository->GetVmStateAndType(vmId, state, type)) {
      return false;
   }
   if (IsRemoteMode()) {
      if (state != BEING_PLACED) {
         newState = TO_BE_PLACED;
      } else if (IsFaultOf<Tamsk::Fault::InvalidState>(fault) &&
                 !IsFaultOf<Tamsk::Fault::NoActiveHostInCluster>(fault)) {
         newState = TO_BE_PLACED;
      } else if (IsFaultOf<Tamsk::Fault::CannotAccessVmConfig>(fault)) {
         newState = AWAITING_PELVO_VM_CHG;
      } else {
         // Remote answers are treated broadly: any remaining fault, and even no fault at all,
         // waits for resources. NoActiveHostInCluster lands here because the InvalidState test
         // above excludes it. Locally a null fault gives TO_BE_PLACED instead.
         newState = AWAITING_RRC;
         if (fault != nullptr) {
            LogPlacement(kLogVerbose, "Treating fault %1 as insufficient resource fault for RPE+SPE",
                         FaultTypeName(fault));
         }
      }
      return true;
   }
   if (state == BEING_PLACED && IsFaultOf<Tamsk::Fault::InsufficientResourcesFault>(fault)) {
      newState = AWAITING_RRC;
   } else if (state == BEING_PLACED && IsFaultOf<Tamsk::Fault::CannotAccessVmConfig>(fault)) {
      newState = AWAITING_PELVO_VM_CHG;
   } else {
      newState = TO_BE_PLACED;
   }
   return true;
}

// Runs with the request lock free and takes it briefly to read the record and later to store the
// event. A repeat is suppressed only if the last event of the VM is of the same kind, so a
// different event in between lets it be posted again.
void PlacementManagerImpl::ProcessPlacementFaults(const PlacementFaultMap &faults) {
   const bool remote = IsRemoteMode();
   Brask::Ref<Inventory::InventoryManagerImpl> inventory = Inventory::InventoryManagerImpl::GetInstance();
   for (const auto &[vmId, faultInfo] : faults) {
      const Pektra::MethodFault *fault = faultInfo ? faultInfo->fault.GetPtr() : nullptr;
      const std::string &faultName = FaultTypeName(fault);
      std::string reason = faultName;
      Brask::Ref<Inventory::Vm> vm;
      if (!inventory->GetVm(vmId, vm) || !vm) {
         LogPlacement(kLogVerbose, "Vm %1 is no longer in the inventory", vmId);
         continue;
      }
      // Only local answers are held to the list of expected names. An unlisted fault is still
      // reported, with "other" as its reason, while the log keeps the real name.
      if (!remote && _expectedFaultNames.count(reason) == 0) {
         LogPlacement(kLogWarning, "Unexpected placement fault for %1: %2", vmId, faultName);
         reason = "other";
      }
      // Tests faultName and not reason, which may have become "other" just above.
      if (faultName == "tamsk.fault.NotFound") {
         LogPlacement(kLogWarning, "Skipping Vm %1 (%2)", vmId, faultName);
         continue;
      }
      if (vm->type == Inventory::Vm::kFtSecondary) {
         continue;
      }
      const std::string host = faultInfo ? faultInfo->host : std::string();
      Brask::Ref<Tamsk::Event::Event> event;
      if (vm->type == Inventory::Vm::kFtPrimary) {
         VmState state = TO_BE_PLACED;
         Vask::PlacementType type = Vask::PlacementType::VmFailover;
         bool pairBusy = false;
         Brask::Ref<Tamsk::Event::Event> last;
         {
            ZarvMutexHold hold(_requestLock.GetPtr());
            // State, type, pair and last event are read under one lock so that they belong
            // together. A primary whose record is gone gets no event.
            if (!_repository->GetVmStateAndType(vmId, state, type)) {
               continue;
            }
            pairBusy = vm->ftPairCfg.isSet && _repository->IsVmBeingExecuted(vm->ftPairCfg.value);
            last = _repository->GetLastEvent(vmId);
         }
         // A record of this type on a primary is about restarting its secondary, so the event
         // speaks of a compatible host and gives no reason.
         if (type == Vask::PlacementType::FtRestartSecondary) {
            if (dynamic_cast<Tamsk::Event::VmNoCompatibleHostForSecondaryEvent *>(last.GetPtr()) == nullptr) {
               event = MakeNoCompatibleHostEvent(vmId);
               LogPlacement(kLogVerbose, "Post no compatible host event to DOVC for primary Vm %1", vmId);
            }
         } else if (!pairBusy &&
                    dynamic_cast<Tamsk::Event::NotEnoughResourcesToStartVmEvent *>(last.GetPtr()) == nullptr) {
            event = MakeResourceEvent(vmId, reason, host);
            LogPlacement(kLogVerbose, "Post resource request event to DOVC for Vm %1 (%2)", vmId, faultName);
         }
      } else {
         Brask::Ref<Tamsk::Event::Event> last;
         {
            ZarvMutexHold hold(_requestLock.GetPtr());
            last = _repository->GetLastEvent(vmId);
         }
         if (dynamic_cast<Tamsk::Event::NotEnoughResourcesToStartVmEvent *>(last.GetPtr()) != nullptr) {
            continue;
         }
         event = MakeResourceEvent(vmId, reason, host);
         LogPlacement(kLogVerbose, "Post resource request event to DOVC for Vm %1 (reason=%2)", vmId, faultName);
      }
      if (event) {
         // Stamped already; queued as it stands so that the fault's host stays its host argument.
         EventManagerImpl::Get()->LogEventAsync(event);
         // Taken after posting, so the event manager is not called under the request lock. Storing
         // the event is what lets the next report of the same kind be suppressed.
         ZarvMutexHold hold(_requestLock.GetPtr());
         _repository->SetLastEvent(vmId, event);
      }
   }
}

// With release true the VMs of the request return to TO_BE_PLACED; with false they keep the states
// already set from the answer.
void PlacementManagerImpl::RemoveRequestRecord(int32_t requestId, bool release) {
   ZarvMutexHold hold(_requestLock.GetPtr());
   _repository->RemoveRequest(requestId, release);
}

}  // namespace Placement
}  // namespace Vask
