// Turning a placement request into an engine's input: which VMs may be placed, in which order and
// on which live hosts, and why the others may not.

#include <algorithm>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/placement/placementDataSource.h"
#include "zarv/vask/ravik/placement/placementEngine.h"
#include "zarv/vask/ravik/placement/placementManager.h"
#include "zarv/vask/ravik/placement/placementPreparationSteps.h"
#include "zarv/vask/ravik/placement/placementService.h"
#include "zarv/vask/ravik/vmcp/vmcpVmReservationManager.h"

namespace Vask {
namespace Placement {

using Brask::Ref;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using VmStatus = Vask::NotPlacedVmInfo::VmStatus;

namespace {

// Builds a fault of type F and files it as the refusal of one VM, so a caller picks the fault by
// template argument and the reason by status.
template <class F>
void Refuse(const std::string &vmId, VmStatus status, const std::string &type,
            PlacementServiceImpl::NotPlacedVms &out) {
   Ref<Pektra::MethodFault> fault(new F());
   MakeNotPlacedVmInfo(vmId, status, type, fault.GetPtr(), out);
}

// Sorting a copy makes the text independent of the set's hash order, so the log line is stable:
// {host-3, host-1} gives "host-1, host-3" and an empty set gives "".
std::string JoinSorted(const std::unordered_set<std::string> &ids) {
   std::vector<std::string> sorted(ids.begin(), ids.end());
   std::sort(sorted.begin(), sorted.end());
   std::string text;
   for (const std::string &id : sorted) {
      text += text.empty() ? id : ", " + id;
   }
   return text;
}

// For each VM, its compatible hosts among the live ones (an empty set without compatibility data).
void CompatibleAmong(PlacementDataSource &dataSource, const std::unordered_set<std::string> &vmIds,
                     const PlacementServiceImpl::Hosts &hosts, bool forRestart,
                     PlacementServiceImpl::CompatibleHosts &out) {
   PlacementDataSource::CompatHostSets compat;
   dataSource.GetCompatibleHosts(vmIds, forRestart, compat);
   for (const std::string &vmId : vmIds) {
      // Indexing creates the entry before compatibility data is looked up, so a VM without data
      // ends with an empty set rather than a missing key.
      std::unordered_set<std::string> &set = out[vmId];
      auto it = compat.find(vmId);
      if (it == compat.end() || !it->second) {
         continue;
      }
      for (const std::string &host : it->second->GetValues()) {
         // Compatibility data may name hosts that are down or in maintenance; an engine must not
         // be offered those.
         if (hosts.count(host) != 0) {
            set.insert(host);
         }
      }
   }
}

}  // namespace

// Returns true when an engine has taken the request and will answer it later. On false, RunRequest
// answers at once with what has gathered in notPlaced, so refusals must be appended there before
// any early return.
bool PlacementServiceImpl::PrepareRequest(Vask::PlacementRequest *request, NotPlacedVms &notPlaced,
                                          bool toSimpleEngine) {
   if (!_dataSource) {
      // The request loop answers the request as failed, so its VMs are placed again later.
      throw Brask::InvalidStateException("The placement service has no data source");
   }
   // Stays empty without a reservation manager; the ordering step receives it in either case.
   VmIds cancelled;
   if (_reservationManager) {
      _reservationManager->CheckReservationRequests(request, notPlaced);
      Vmcp::VmcpVmReservationManagerImpl::ReservedVms reserved;
      _reservationManager->GetReservedVms(reserved);
      _reservationManager->CancelReservation(request, reserved, cancelled);
   }

   PlacementDataSource::Hosts allHosts;
   PlacementDataSource::VmsByHost vmsByHost;
   PlacementDataSource::AgentVms agentVms;
   _dataSource->GetAllState(allHosts, vmsByHost, agentVms);
   Hosts hosts;
   for (const auto &entry : allHosts) {
      // A host counts as live with state 0 and outside maintenance mode. Hosts dropped here vanish
      // from the compatible sets too, because those are filtered against this map.
      if (entry.second && entry.second->state == 0 && !entry.second->inMaintenanceMode) {
         hosts.emplace(entry.first, entry.second);
      }
   }

   Vms vms;
   PlacementTypes types;
   // A cluster without live hosts is passed on as a flag instead of ending the request here, so
   // that the VMs still get individual refusals.
   CollectVmsToPlace(request, !hosts.empty(), cancelled, notPlaced, vms, types);
   LogPlacement(kLogVerbose, "%1 Vms are to be powered on", vms.size());
   if (vms.empty()) {
      LogPlacement(kLogTrivia, "No Vms to place");
      return false;
   }

   Ref<PlacementRequestInfo> info(new PlacementRequestInfo());
   // Further VMs can be refused here, so info->vms may be shorter than vms. It may also hold ids
   // that nobody requested, since a secondary restart replaces the primary's record with one for
   // its secondary.
   PrepareFtVms(vms, types, hosts, notPlaced, info->compatibleHosts, info->vms);
   LogPlacement(kLogVerbose, "%1 final vms sent to placement engine", info->vms.size());
   info->placementTypes = types;
   info->hosts = hosts;
   // Once an engine accepts, RunRequest returns without sending its own list, so the refusals made
   // so far have to travel with the engine's input to be reported.
   for (uint32_t i = 0; i < notPlaced.GetLength(); ++i) {
      info->notPlacedVms->Append(notPlaced.Get(i));
   }
   info->requestId = request->requestId;
   Ref<PlacementEngine> engine;
   // A request marked for the simple engine skips the heartbeat test in GetActiveEngine, which
   // could otherwise choose the remote engine again.
   if (toSimpleEngine) {
      LogPlacement(kLogVerbose, "Failing placement request %1 over to SPE", info->requestId);
      engine = GetSimpleEngine();
   } else {
      engine = GetActiveEngine();
   }
   return engine && engine->ProcessRequest(info.GetPtr());
}

// Runs the entries through the checks in order, and the first one that fails decides the refusal.
// VMs that pass go into vms and types together; the ordering step may then take VMs out of vms,
// while types keeps them.
void PlacementServiceImpl::CollectVmsToPlace(Vask::PlacementRequest *request, bool anyLiveHost,
                                             const VmIds &cancelledReservations, NotPlacedVms &notPlaced, Vms &vms,
                                             PlacementTypes &types) {
   vms.clear();
   std::unordered_map<std::string, bool> accessible;
   CheckVmFileAccess(request, accessible);
   Ref<Cluster::ClusterManager> cluster = Cluster::ClusterManager::Get();
   const bool pelvo = cluster && cluster->IsPelvoEnabled();

   VmIds seen;
   Entries *entries = request->GetEntries();
   for (uint32_t i = 0; i < entries->GetLength(); ++i) {
      const std::string vmId = entries->Get(i)->vmCfgPath;
      const std::string type = entries->Get(i)->type;
      // The first entry for a VM wins along with its type. The id is recorded before the checks,
      // so a repeat adds no second refusal even when the first entry was refused.
      if (!seen.insert(vmId).second) {
         continue;
      }
      auto access = accessible.find(vmId);
      // A VM the file check has no answer for is treated as accessible; an explicit negative
      // answer is needed to refuse it, and then just while Pelvo is enabled.
      if (pelvo && access != accessible.end() && !access->second) {
         LogPlacement(kLogVerbose, "VM %1 is not currently accessible", vmId);
         Refuse<Tamsk::Fault::CannotAccessVmConfig>(vmId, VmStatus::VmInaccessible, type, notPlaced);
         continue;
      }
      // Tested before the inventory lookup, so without a live host even an unknown VM is refused
      // as VmCannotPlace with InvalidState, not as missing from inventory.
      if (!anyLiveHost) {
         Refuse<Tamsk::Fault::InvalidState>(vmId, VmStatus::VmCannotPlace, type, notPlaced);
         continue;
      }
      Ref<Pektra::MethodFault> fault;
      Ref<Inventory::Vm> vm;
      if (!ValidateRequest(vmId, type, fault, vm)) {
         MakeNotPlacedVmInfo(vmId, VmStatus::InvalidRequest, type, fault.GetPtr(), notPlaced);
         continue;
      }
      vms.push_back(vm);
      types[vmId] = type;
   }
   // Has to wait until the loop is done, because tiers are formed over the whole request.
   OrderByRestartPriority(types, cancelledReservations, vms, notPlaced);
}

void PlacementServiceImpl::CheckVmFileAccess(Vask::PlacementRequest *request,
                                             std::unordered_map<std::string, bool> &accessible) {
   std::vector<std::string> vmIds;
   Entries *entries = request->GetEntries();
   for (uint32_t i = 0; i < entries->GetLength(); ++i) {
      vmIds.push_back(entries->Get(i)->vmCfgPath);
   }
   // The namespace qualifier is required: inside the class the member of the same name hides the
   // free function.
   const PlacementFaultMap faults = Placement::CheckVmFileAccess(vmIds, accessible);
   if (!faults.empty()) {
      _resultTargets->ProcessPlacementFaults(faults);
   }
}

// Checks one request against the inventory and sets fault whenever it refuses. It dereferences the
// data source, which PrepareRequest has tested. Types other than the two named below pass once the
// VM is found, so a reservation for a running VM is valid.
bool PlacementServiceImpl::ValidateRequest(const std::string &vmId, const std::string &typeName,
                                           Ref<Pektra::MethodFault> &fault, Ref<Inventory::Vm> &vm) {
   bool isAgentVm = false;
   if (!_dataSource->GetVm(vmId, vm, isAgentVm) || !vm) {
      LogPlacement(kLogVerbose, "Vm %1 is not in inventory", vmId);
      fault = new Pektra::Fault::ManagedObjectNotFound();
      return false;
   }
   if (typeName == "VmFailover" && vm->powerState == Inventory::Vm::kPoweredOn) {
      LogPlacement(kLogVerbose, "Vm %1 to be failed over but is already on or has a pending execution - won't place",
                   vmId);
      fault = new Tamsk::Fault::InvalidPowerState();
      return false;
   }
   // The power rule is the reverse of the failover one: the primary must be running for its
   // secondary to be restarted. The pair's state is tested first, so its fault takes precedence
   // over the power fault.
   if (typeName == "FtRestartSecondary") {
      if (!CanRestartFtSecondary(*vm, fault)) {
         return false;
      }
      if (vm->powerState != Inventory::Vm::kPoweredOn) {
         LogPlacement(kLogVerbose, "Vm %1 is to restart secondary but it is not powered on", vmId);
         fault = new Tamsk::Fault::InvalidPowerState();
         return false;
      }
   }
   LogPlacement(kLogTrivia, "Request type %1 is valid for Vm %2", typeName, vmId);
   return true;
}

// Reorders vms in place and may move VMs from it to notPlaced, for example those of a lower tier
// that has to wait for a higher one.
void PlacementServiceImpl::OrderByRestartPriority(const PlacementTypes &types, const VmIds &cancelledReservations,
                                                  Vms &vms, NotPlacedVms &notPlaced) {
   _ordering.Order(*_dataSource, _reservationManager.GetPtr(), types, cancelledReservations, vms, notPlaced);
}

void PlacementServiceImpl::ApplyReadiness(PriorityTiers &tiers, NotPlacedVms &notPlaced) {
   _ordering.ApplyReadiness(*_dataSource, tiers, notPlaced);
}

void PlacementServiceImpl::UpdateReadiness(const PriorityTiers &tiers) {
   _ordering.UpdateReadiness(*_dataSource, tiers);
}

void PlacementServiceImpl::AddReadinessEntry(int32_t priority, const std::string &vmId) {
   _ordering.AddReadinessEntry(*_dataSource, priority, vmId);
}

bool PlacementServiceImpl::HasNoWaitingDependencies(const Inventory::Vm &vm) {
   return _ordering.HasNoWaitingDependencies(*_dataSource, vm.id);
}

void PlacementServiceImpl::NoteReadinessStart(const std::string &vmId) { _ordering.NoteReadinessStart(vmId); }

void PlacementServiceImpl::PrepareFtVms(const Vms &vms, const PlacementTypes &types, const Hosts &hosts,
                                        NotPlacedVms &notPlaced, CompatibleHosts &compatible, Vms &finalVms) {
   // Clears the map before filling it, so it must come before the loop, which adds or replaces
   // entries for fault-tolerance placements.
   ComputeCompatibleHosts(vms, hosts, true, compatible);
   // Taken from types rather than vms, so it also covers VMs that the ordering step has held back.
   VmIds requested;
   for (const auto &entry : types) {
      requested.insert(entry.first);
   }
   for (const Ref<Inventory::Vm> &vm : vms) {
      auto found = types.find(vm->id);
      const std::string type = found != types.end() ? found->second : std::string();
      Ref<Inventory::Vm> toAdd = vm;
      if (type == "FtRestartSecondary" || type == "FtReserveSecondary") {
         LogPlacement(kLogTrivia, "Handling FT placement type :%1 for VM %2 vmtoAdd:%3",
                      type == "FtRestartSecondary" ? "FTRESTARTSECONDARY" : "FTRESERVESECONDARY", vm->id, toAdd->id);
         Ref<Inventory::Vm> secondary;
         // On false the refusal is already in notPlaced, so the VM is just skipped.
         if (!BuildFtSecondaryRecord(type, types, hosts, *vm, notPlaced, compatible, secondary)) {
            continue;
         }
         toAdd = secondary;
      } else if (type == "FtReserveFailover") {
         LogPlacement(kLogTrivia, "FTRESERVEFAILOVER VM %1", vm->id);
         Ref<Inventory::Vm> secondary;
         if (!_reservationManager ||
             !_reservationManager->ProcessFtReserveFailover(requested, *vm, notPlaced, secondary) || !secondary) {
            continue;
         }
         CompatibleHosts migration;
         // Looks up live migration targets of the secondary, not restart hosts, and then removes
         // the hosts where that secondary is registered.
         CompatibleAmong(*_dataSource, {secondary->id}, hosts, false, migration);
         std::unordered_set<std::string> &set = migration[secondary->id];
         std::unordered_set<std::string> registered;
         secondary->GetHostIds(registered);
         for (const std::string &host : registered) {
            set.erase(host);
         }
         // Filed under the requested VM's id, because for this type the requested VM itself stays
         // the record handed to the engine.
         compatible[vm->id] = set;
      }
      // ValidateRequest lets reservations for running VMs through; they are presented to the
      // engine as powered off. Secondary restarts need no such step, as their record is built
      // powered off.
      if ((type == "VmReservation" || type == "FtReserveFailover") && toAdd->powerState == Inventory::Vm::kPoweredOn) {
         toAdd->powerState = Inventory::Vm::kPoweredOff;
         LogPlacement(kLogTrivia, "Set power state to OFF for  VMtoAdd %1 vm:%2", toAdd->id, vm->id);
      }
      finalVms.push_back(toAdd);
   }
}

// Derives a placeable record for the secondary from its running primary, because the request names
// the primary while the engine must place the other half of the pair.
bool PlacementServiceImpl::BuildFtSecondaryRecord(const std::string &typeName, const PlacementTypes &types,
                                                  const Hosts &hosts, const Inventory::Vm &primary,
                                                  NotPlacedVms &notPlaced, CompatibleHosts &compatible,
                                                  Ref<Inventory::Vm> &out) {
   // A request of any type for the secondary counts as a conflict, even if that VM was held back
   // by ordering. A primary paired with itself is caught as well, since its own id is in types.
   if (primary.ftPairCfg.isSet && types.count(primary.ftPairCfg.value) != 0) {
      LogPlacement(kLogWarning, "Invalid %1 request for %2 because its secondary has VmFailover request", typeName,
                   primary.id);
      Refuse<Tamsk::Fault::InvalidState>(primary.id, VmStatus::InvalidRequest, typeName, notPlaced);
      return false;
   }
   // Working on a copy leaves the primary's record powered on. Id and pair are swapped: vm-p
   // paired with vm-s becomes vm-s paired with vm-p, and GetRequestedVmId relies on that back link
   // to find the request again.
   Ref<Inventory::Vm> secondary = primary.Copy();
   secondary->powerState = Inventory::Vm::kPoweredOff;
   secondary->ftPairCfg = primary.id;
   secondary->id = primary.ftPairCfg.isSet ? primary.ftPairCfg.value : std::string();
   secondary->type = Inventory::Vm::kFtSecondary;

   CompatibleHosts migration;
   CompatibleAmong(*_dataSource, {primary.id}, hosts, false, migration);
   std::unordered_set<std::string> set = migration[primary.id];
   std::unordered_set<std::string> registered;
   primary.GetHostIds(registered);
   // The secondary must not share a host with its primary. With live hosts 1 to 3, migration
   // targets {host-1, host-2, host-9} and the primary on host-1, host-9 is filtered out as not
   // live, host-1 is erased here, and {host-2} remains.
   for (const std::string &host : registered) {
      set.erase(host);
   }
   // Logged before the set is moved into the map, after which its contents could no longer be
   // relied on.
   LogPlacement(kLogVerbose, "Use secondary Vm %1 to create inventory VM to be placed. SecondaryVm CompatMap is: %2",
                secondary->id, JoinSorted(set));
   compatible[secondary->id] = std::move(set);
   out = secondary;
   return true;
}

// Replaces the contents of out with an entry for each VM, empty where no live host is compatible.
void PlacementServiceImpl::ComputeCompatibleHosts(const Vms &vms, const Hosts &hosts, bool forRestart,
                                                  CompatibleHosts &out) {
   out.clear();
   VmIds ids;
   for (const Ref<Inventory::Vm> &vm : vms) {
      ids.insert(vm->id);
   }
   CompatibleAmong(*_dataSource, ids, hosts, forRestart, out);
}

}  // namespace Placement
}  // namespace Vask
