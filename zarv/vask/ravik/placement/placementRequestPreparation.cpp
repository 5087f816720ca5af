// Turning a placement request into an engine's input: which VMs may be placed, in which order and
// on which live hosts, and why the others may not.

#include <algorithm>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/clock.h"
#include "zarv/vask/ravik/cluster/clusterManager.h"
#include "zarv/vask/ravik/inventory/hal/halDatastoreSystem.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/placement/placementDataSource.h"
#include "zarv/vask/ravik/placement/placementEngine.h"
#include "zarv/vask/ravik/placement/placementManager.h"
#include "zarv/vask/ravik/placement/placementService.h"
#include "zarv/vask/ravik/vmcp/vmcpVmReservationManager.h"

namespace Vask {
namespace Placement {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using VmStatus = Vask::NotPlacedVmInfo::VmStatus;

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int32_t kLowestPriority = 1;
constexpr int32_t kHighestPriority = 5;

int64_t MonotonicNow() { return Brask::System::GetClock().MonotonicMicros(); }

bool IsFtType(const std::string &type) {
   return type == "FtRestartSecondary" || type == "FtReserveSecondary" || type == "FtReserveFailover";
}

template <class F>
void Refuse(const std::string &vmId, VmStatus status, const std::string &type, PlacementServiceImpl::NotPlacedVms &out) {
   Ref<Pektra::MethodFault> fault(new F());
   MakeNotPlacedVmInfo(vmId, status, type, fault.GetPtr(), out);
}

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
      std::unordered_set<std::string> &set = out[vmId];
      auto it = compat.find(vmId);
      if (it == compat.end() || !it->second) {
         continue;
      }
      for (const std::string &host : it->second->GetValues()) {
         if (hosts.count(host) != 0) {
            set.insert(host);
         }
      }
   }
}

}  // namespace

bool PlacementServiceImpl::PrepareRequest(Vask::PlacementRequest *request, NotPlacedVms &notPlaced) {
   if (!_dataSource) {
      // The request loop answers the request as failed, so its VMs are placed again later.
      throw Brask::InvalidStateException("The placement service has no data source");
   }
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
      if (entry.second && entry.second->state == 0 && !entry.second->inMaintenanceMode) {
         hosts.emplace(entry.first, entry.second);
      }
   }

   Vms vms;
   PlacementTypes types;
   CollectVmsToPlace(request, !hosts.empty(), cancelled, notPlaced, vms, types);
   LogPlacement(kLogVerbose, "%1 Vms are to be powered on", vms.size());
   if (vms.empty()) {
      LogPlacement(kLogTrivia, "No Vms to place");
      return false;
   }

   Ref<PlacementRequestInfo> info(new PlacementRequestInfo());
   PrepareFtVms(vms, types, hosts, notPlaced, info->compatibleHosts, info->vms);
   LogPlacement(kLogVerbose, "%1 final vms sent to placement engine", info->vms.size());
   info->placementTypes = types;
   info->hosts = hosts;
   for (uint32_t i = 0; i < notPlaced.GetLength(); ++i) {
      info->notPlacedVms->Append(notPlaced.Get(i));
   }
   info->requestId = request->requestId;
   Ref<PlacementEngine> engine = GetActiveEngine();
   return engine && engine->ProcessRequest(info.GetPtr());
}

void PlacementServiceImpl::CollectVmsToPlace(Vask::PlacementRequest *request, bool anyLiveHost,
                                             const VmIds &cancelledReservations, NotPlacedVms &notPlaced, Vms &vms,
                                             PlacementTypes &types) {
   vms.clear();
   std::unordered_map<std::string, bool> accessible;
   std::unordered_map<std::string, std::string> files;
   CheckVmFileAccess(request, accessible, files);
   Ref<Cluster::ClusterManager> cluster = Cluster::ClusterManager::Get();
   const bool pelvo = cluster && cluster->IsPelvoEnabled();

   VmIds seen;
   Entries *entries = request->GetEntries();
   for (uint32_t i = 0; i < entries->GetLength(); ++i) {
      const std::string vmId = entries->Get(i)->vmCfgPath;
      const std::string type = entries->Get(i)->type;
      if (!seen.insert(vmId).second) {
         continue;
      }
      auto access = accessible.find(vmId);
      if (pelvo && access != accessible.end() && !access->second) {
         LogPlacement(kLogVerbose, "VM %1 is not currently accessible", vmId);
         Refuse<Tamsk::Fault::CannotAccessVmConfig>(vmId, VmStatus::VmInaccessible, type, notPlaced);
         continue;
      }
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
   OrderByRestartPriority(types, cancelledReservations, vms, notPlaced);
}

void PlacementServiceImpl::CheckVmFileAccess(Vask::PlacementRequest *request,
                                             std::unordered_map<std::string, bool> &accessible,
                                             std::unordered_map<std::string, std::string> &files) {
   Ref<Cluster::ClusterManager> cluster = Cluster::ClusterManager::Get();
   if (!cluster || !cluster->IsPelvoEnabled()) {
      return;
   }
   Ref<Inventory::InventoryManagerImpl> inventory = Inventory::InventoryManagerImpl::GetInstance();
   Ref<Pektra::Array<std::string>> names(new Pektra::Array<std::string>());
   Entries *entries = request->GetEntries();
   for (uint32_t i = 0; inventory && i < entries->GetLength(); ++i) {
      const std::string &vmId = entries->Get(i)->vmCfgPath;
      if (inventory->IsPelvoDatastore(vmId)) {
         const std::string name = "[]" + vmId;
         files[name] = vmId;
         names->Append(name);
      }
   }
   if (names->GetValues().empty()) {
      return;
   }

   PlacementFaultMap faults;
   try {
      Ref<HalDatastoreSystem> system = HalDatastoreSystem::Get();
      if (!system) {
         Ref<Pektra::Fault::HostCommunication> fault(new Pektra::Fault::HostCommunication());
         fault->ThrowFault();
      }
      Ref<HalDatastoreSystem::VmFileAccessibilityResults> results;
      system->CheckVmFileAccessibility(names.GetPtr(), results);
      for (uint32_t i = 0; results && i < results->GetLength(); ++i) {
         const Tamsk::Host::DatastoreSystem::VmFileAccessibilityResult *result = results->Get(i);
         auto file = files.find(result->vmId);
         if (file == files.end()) {
            // Not a name that was asked about.
            continue;
         }
         const std::string &vmId = file->second;
         bool isAccessible = result->accessible;
         if (result->error) {
            LogPlacement(kLogWarning, "Fault checking Vm %1 File Access: %2, assume VM inaccessible", vmId,
                         result->error->GetType()->GetName());
            isAccessible = false;
         }
         accessible[vmId] = isAccessible;
         if (!isAccessible) {
            faults[vmId] = new FaultWithHostInfo(new Tamsk::Fault::CannotAccessVmComponent(), "");
         }
      }
   } catch (const Brask::Exception &e) {
      LogPlacement(kLogError, "Error checking Vm File Access: %1, operation will be retried", e.what());
   }
   if (!faults.empty()) {
      _resultTargets->ProcessPlacementFaults(faults);
   }
}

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
   if (typeName == "FtRestartSecondary") {
      constexpr uint32_t kNeedSecondary = 3;
      if (vm->type != Inventory::Vm::kFtPrimary || vm->ftState != kNeedSecondary) {
         LogPlacement(kLogVerbose, "Vm %1 is to restart secondary but it is not a needSecondary primary: ftState = %2",
                      vmId, vm->ftState);
         fault = new Tamsk::Fault::InvalidState();
         return false;
      }
      if (!vm->ftPairCfg.isSet || vm->ftPairCfg.value == vmId) {
         LogPlacement(kLogVerbose, "Vm %1 is to restart secondary but its pair config %2 is not correct", vmId,
                      vm->ftPairCfg.isSet ? vm->ftPairCfg.value : std::string("<unset>"));
         fault = new Tamsk::Fault::InvalidState();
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

void PlacementServiceImpl::OrderByRestartPriority(const PlacementTypes &types, const VmIds &cancelledReservations,
                                                  Vms &vms, NotPlacedVms &notPlaced) {
   VmIds ids;
   for (const Ref<Inventory::Vm> &vm : vms) {
      ids.insert(vm->id);
   }
   std::unordered_map<std::string, bool> enabled;
   std::unordered_map<std::string, uint32_t> priorities;
   _dataSource->GetRestartPriorities(ids, enabled, priorities);
   for (const Ref<Inventory::Vm> &vm : vms) {
      auto type = types.find(vm->id);
      if (type != types.end() && IsFtType(type->second)) {
         // Fault-tolerance placements restore protection of a VM that runs; they always go first.
         priorities[vm->id] = _dataSource->GetFtRestartPriority(vm->id, kFtPriority);
         enabled[vm->id] = true;
      }
   }

   PriorityTiers tiers;
   std::map<std::string, Ref<Inventory::Vm>> setAside;
   for (const Ref<Inventory::Vm> &vm : vms) {
      auto on = enabled.find(vm->id);
      const std::string type = types.count(vm->id) != 0 ? types.at(vm->id) : std::string();
      if (on == enabled.end() || !on->second) {
         LogPlacement(kLogVerbose, "Vm %1 is restart disabled", vm->id);
         Refuse<Tamsk::Fault::InvalidState>(vm->id, VmStatus::VmCannotPlace, type, notPlaced);
         continue;
      }
      if (cancelledReservations.count(vm->id) != 0 && _reservationManager &&
          !_reservationManager->IsReservationType(type)) {
         setAside.emplace(vm->id, vm);
         continue;
      }
      tiers[static_cast<int32_t>(priorities[vm->id])].push_back(vm);
   }
   for (const auto &entry : setAside) {
      tiers[static_cast<int32_t>(priorities[entry.first])].push_back(entry.second);
   }
   if (_dataSource->IsReadinessOrderingEnabled()) {
      ApplyReadiness(tiers, notPlaced);
   }
   vms.clear();
   for (auto tier = tiers.rbegin(); tier != tiers.rend(); ++tier) {
      LogPlacement(kLogVerbose, "%1 Vms have priority %2", tier->second.size(), tier->first);
      vms.insert(vms.end(), tier->second.begin(), tier->second.end());
   }
}

void PlacementServiceImpl::ApplyReadiness(PriorityTiers &tiers, NotPlacedVms &notPlaced) {
   UpdateReadiness(tiers);
   bool higherReady = true;
   for (int32_t p = kHighestPriority; p >= kLowestPriority; --p) {
      auto tier = tiers.find(p);
      const bool evaluated = higherReady;
      bool ready;
      if (tier == tiers.end()) {
         ready = _notReadyCount[p] == 0;
      } else if (higherReady) {
         Vms kept;
         for (const Ref<Inventory::Vm> &vm : tier->second) {
            NoteReadinessStart(vm->id);
            if (HasNoWaitingDependencies(*vm)) {
               kept.push_back(vm);
            } else {
               Refuse<Tamsk::Fault::InvalidState>(vm->id, VmStatus::WaitingForDependencies, "VmFailover", notPlaced);
            }
         }
         tier->second.swap(kept);
         ready = _notReadyCount[p] == 0;
      } else {
         for (const Ref<Inventory::Vm> &vm : tier->second) {
            Refuse<Tamsk::Fault::InvalidState>(vm->id, VmStatus::WaitingForDependencies, "VmFailover", notPlaced);
         }
         tier->second.clear();
         ready = false;
      }
      if (evaluated) {
         LogPlacement(kLogVerbose, "Priority tier %1 is %2", p, ready ? "ready" : "not ready");
      }
      higherReady = higherReady && ready;
   }
}

void PlacementServiceImpl::UpdateReadiness(const PriorityTiers &tiers) {
   for (int32_t p = kLowestPriority; p <= kHighestPriority; ++p) {
      _notReadyCount[p] = 0;
   }
   const int64_t now = MonotonicNow();
   for (auto it = _readiness.begin(); it != _readiness.end();) {
      ReadinessInfo &info = it->second;
      const bool wasReady = info.ready;
      info.ready = _dataSource->IsVmReady(it->first);
      bool done = false;
      if (info.ready) {
         if (!wasReady) {
            info.readySince = now;
         }
         done = now >= info.readySince + info.postReadyDelaySec * kMicrosPerSecond;
      }
      if (!done && (info.startTime == 0 || now < info.startTime + info.readinessTimeoutSec * kMicrosPerSecond) &&
          info.priority >= kLowestPriority && info.priority <= kHighestPriority) {
         ++_notReadyCount[info.priority];
      }
      LogPlacement(kLogTrivia,
                   "Readiness Info for vm %1 - Priority %2, StartTime %3, IsReady %4, PostDelay %5, "
                   "PostDelayStartTime %6, CurrentTime %7,",
                   it->first, info.priority, info.startTime / kMicrosPerSecond, info.ready, info.postReadyDelaySec,
                   info.readySince / kMicrosPerSecond, now / kMicrosPerSecond);
      it = done ? _readiness.erase(it) : std::next(it);
   }
   // Fault-tolerance placements are never held back, so only the restart tiers get records.
   for (const auto &tier : tiers) {
      if (tier.first < kLowestPriority || tier.first > kHighestPriority) {
         continue;
      }
      for (const Ref<Inventory::Vm> &vm : tier.second) {
         if (_readiness.count(vm->id) == 0) {
            AddReadinessEntry(tier.first, vm->id);
         }
      }
   }
}

void PlacementServiceImpl::AddReadinessEntry(int32_t priority, const std::string &vmId) {
   const bool ready = _dataSource->IsVmReady(vmId);
   const int32_t delay = static_cast<int32_t>(_dataSource->GetReadinessPostDelay(vmId));
   if (ready && delay == 0) {
      return;
   }
   ReadinessInfo &info = _readiness[vmId];
   info.priority = priority;
   info.ready = ready;
   info.postReadyDelaySec = delay;
   info.readinessTimeoutSec = static_cast<int32_t>(_dataSource->GetReadinessTimeout(vmId));
   info.startTime = 0;
   info.readySince = ready ? MonotonicNow() : 0;
   if (priority >= kLowestPriority && priority <= kHighestPriority) {
      ++_notReadyCount[priority];
   }
}

bool PlacementServiceImpl::HasNoWaitingDependencies(const Inventory::Vm &vm) {
   std::vector<std::string> dependencies;
   _dataSource->GetVmDependencies(vm.id, dependencies);
   return std::none_of(dependencies.begin(), dependencies.end(),
                       [this](const std::string &id) { return _readiness.count(id) != 0; });
}

void PlacementServiceImpl::NoteReadinessStart(const std::string &vmId) {
   auto it = _readiness.find(vmId);
   if (it != _readiness.end() && it->second.startTime == 0) {
      it->second.startTime = MonotonicNow();
   }
}

void PlacementServiceImpl::PrepareFtVms(const Vms &vms, const PlacementTypes &types, const Hosts &hosts,
                                        NotPlacedVms &notPlaced, CompatibleHosts &compatible, Vms &finalVms) {
   ComputeCompatibleHosts(vms, hosts, true, compatible);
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
         CompatibleAmong(*_dataSource, {secondary->id}, hosts, false, migration);
         std::unordered_set<std::string> &set = migration[secondary->id];
         std::unordered_set<std::string> registered;
         secondary->GetHostIds(registered);
         for (const std::string &host : registered) {
            set.erase(host);
         }
         compatible[vm->id] = set;
      }
      if ((type == "VmReservation" || type == "FtReserveFailover") &&
          toAdd->powerState == Inventory::Vm::kPoweredOn) {
         toAdd->powerState = Inventory::Vm::kPoweredOff;
         LogPlacement(kLogTrivia, "Set power state to OFF for  VMtoAdd %1 vm:%2", toAdd->id, vm->id);
      }
      finalVms.push_back(toAdd);
   }
}

bool PlacementServiceImpl::BuildFtSecondaryRecord(const std::string &typeName, const PlacementTypes &types,
                                                  const Hosts &hosts, const Inventory::Vm &primary,
                                                  NotPlacedVms &notPlaced, CompatibleHosts &compatible,
                                                  Ref<Inventory::Vm> &out) {
   if (primary.ftPairCfg.isSet && types.count(primary.ftPairCfg.value) != 0) {
      LogPlacement(kLogWarning, "Invalid %1 request for %2 because its secondary has VmFailover request", typeName,
                   primary.id);
      Refuse<Tamsk::Fault::InvalidState>(primary.id, VmStatus::InvalidRequest, typeName, notPlaced);
      return false;
   }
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
   for (const std::string &host : registered) {
      set.erase(host);
   }
   LogPlacement(kLogVerbose, "Use secondary Vm %1 to create inventory VM to be placed. SecondaryVm CompatMap is: %2",
                secondary->id, JoinSorted(set));
   compatible[secondary->id] = std::move(set);
   out = secondary;
   return true;
}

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
