/*
 * Turns the VMs of a placement request into the order they are placed in, and holds two admission
 * checks that stand apart from that ordering. Order sorts the VMs into priority tiers, lets
 * ApplyReadiness hold back the tiers below one that is not ready yet, then flattens the tiers into
 * the caller's list. The readiness records and per-tier counters live in RestartOrdering between
 * requests, and UpdateReadiness has to refresh them before a tier is judged. Refused VMs are
 * reported through the not-placed output, while the file check returns its faults per VM.
 */
#include "zarv/vask/ravik/placement/placementPreparationSteps.h"

#include <algorithm>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/thread.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/inventory/hal/halDatastoreSystem.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/placement/placementDataSource.h"
#include "zarv/vask/ravik/placement/placementManager.h"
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

using ZarvCommon::kSecond;
constexpr int32_t kLowestPriority = 1;
constexpr int32_t kHighestPriority = 5;
constexpr uint32_t kFtStateNeedSecondary = 3;

bool IsRestartTier(int32_t priority) { return priority >= kLowestPriority && priority <= kHighestPriority; }

bool IsFtType(const std::string &type) {
   return type == "FtRestartSecondary" || type == "FtReserveSecondary" || type == "FtReserveFailover";
}

// F is the fault type to create and has to be named by the caller, since no argument lets it be
// deduced. The Ref owns the new fault while MakeNotPlacedVmInfo gets the raw pointer.
template <class F>
void Refuse(const std::string &vmId, VmStatus status, const std::string &type, PreparedNotPlaced &out) {
   Ref<Pektra::MethodFault> fault(new F());
   MakeNotPlacedVmInfo(vmId, status, type, fault.GetPtr(), out);
}

}  // namespace

RestartOrdering::RestartOrdering(const std::string &logPrefix, bool logRecords)
    : _logPrefix(logPrefix), _logRecords(logRecords) {}

// The range check also keeps the index inside the six-element array, whose slot 0 is unused. The
// value is as of the last UpdateReadiness, plus records added since.
int32_t RestartOrdering::GetNotReadyCount(int32_t priority) const {
   return IsRestartTier(priority) ? _notReadyCount[priority] : 0;
}

void RestartOrdering::CountNotReady(int32_t priority) {
   if (IsRestartTier(priority)) {
      ++_notReadyCount[priority];
   }
}

void RestartOrdering::Order(PlacementDataSource &dataSource, Vmcp::VmcpVmReservationManager *reservations,
                            const PreparedTypes &types, const PreparedVmIds &cancelledReservations, PreparedVms &vms,
                            PreparedNotPlaced &notPlaced) {
   PreparedVmIds ids;
   for (const Ref<Inventory::Vm> &vm : vms) {
      ids.insert(vm->id);
   }
   std::unordered_map<std::string, bool> enabled;
   std::unordered_map<std::string, uint32_t> priorities;
   dataSource.GetRestartPriorities(ids, enabled, priorities);
   for (const Ref<Inventory::Vm> &vm : vms) {
      auto type = types.find(vm->id);
      // This has to follow GetRestartPriorities, because it overrides what that call reported: a
      // fault-tolerance placement goes ahead even when restart is disabled for its VM.
      if (type != types.end() && IsFtType(type->second)) {
         // Fault-tolerance placements restore protection of a VM that runs; they always go first.
         priorities[vm->id] = dataSource.GetFtRestartPriority(vm->id, kFtPlacementPriority);
         enabled[vm->id] = true;
      }
   }

   PriorityTiers tiers;
   std::map<std::string, Ref<Inventory::Vm>> setAside;
   for (const Ref<Inventory::Vm> &vm : vms) {
      auto on = enabled.find(vm->id);
      auto found = types.find(vm->id);
      const std::string type = found != types.end() ? found->second : std::string();
      if (on == enabled.end() || !on->second) {
         if (_logPrefix.empty()) {
            LogPlacement(kLogVerbose, "Vm %1 is restart disabled", vm->id);
         } else {
            LogPlacement(kLogVerbose, "[%1] Vm %2 is restart disabled", _logPrefix, vm->id);
         }
         Refuse<Tamsk::Fault::InvalidState>(vm->id, VmStatus::VmCannotPlace, type, notPlaced);
         continue;
      }
      // A VM whose own placement type is a reservation type keeps its place, and without a
      // reservation manager nothing is set aside.
      if (cancelledReservations.count(vm->id) != 0 && reservations != nullptr &&
          !reservations->IsReservationType(type)) {
         setAside.emplace(vm->id, vm);
         continue;
      }
      // A VM that is enabled but has no priority gets 0 from the map's operator[]. Tier 0 lies
      // below the restart tiers, so the VM comes last and readiness does not hold it back.
      tiers[static_cast<int32_t>(priorities[vm->id])].push_back(vm);
   }
   // Appending after the main loop puts these VMs behind the rest of their tier. Among themselves
   // they follow VM id order, not request order, because setAside is a sorted map.
   for (const auto &entry : setAside) {
      tiers[static_cast<int32_t>(priorities[entry.first])].push_back(entry.second);
   }
   if (dataSource.IsReadinessOrderingEnabled()) {
      ApplyReadiness(dataSource, tiers, notPlaced);
   }
   vms.clear();
   // The map sorts ascending, so the reverse walk yields tier 6 first, then 5 down to 1. Tiers
   // emptied by ApplyReadiness are still in the map and are logged with 0 VMs.
   for (auto tier = tiers.rbegin(); tier != tiers.rend(); ++tier) {
      if (_logPrefix.empty()) {
         LogPlacement(kLogVerbose, "%1 Vms have priority %2", tier->second.size(), tier->first);
      } else {
         LogPlacement(kLogVerbose, "[%1] %2 Vms have priority %3", _logPrefix, tier->second.size(), tier->first);
      }
      vms.insert(vms.end(), tier->second.begin(), tier->second.end());
   }
}

// Walks from tier 5 down to 1, releasing tiers until one is not ready. Say vm-1 in tier 5 is new
// and not ready, and vm-2 is in tier 3: vm-1 is kept, but the count for tier 5 is 1, so vm-2 is
// refused in this same request. Tiers outside 1 to 5 are left untouched.
void RestartOrdering::ApplyReadiness(PlacementDataSource &dataSource, PriorityTiers &tiers,
                                     PreparedNotPlaced &notPlaced) {
   // Must come first: it gives this request's VMs their records, and both the tier counts and the
   // dependency check below rely on them.
   UpdateReadiness(dataSource, tiers);
   bool higherReady = true;
   for (int32_t p = kHighestPriority; p >= kLowestPriority; --p) {
      auto tier = tiers.find(p);
      const bool evaluated = higherReady;
      bool ready;
      if (tier == tiers.end()) {
         // A tier with no VMs in this request can still block the lower ones, through records left
         // by earlier requests.
         ready = _notReadyCount[p] == 0;
      } else if (higherReady) {
         PreparedVms kept;
         for (const Ref<Inventory::Vm> &vm : tier->second) {
            // The wait starts once the tier is released, even if the VM is then refused for a
            // dependency.
            NoteReadinessStart(vm->id);
            if (HasNoWaitingDependencies(dataSource, vm->id)) {
               kept.push_back(vm);
            } else {
               // The refused VM's record still counts against its tier, so the lower tiers go on
               // waiting for it too.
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

// Recounts from zero, so the counters match the table afterwards. Existing records are refreshed
// before new ones are added, and a new record counts itself in AddReadinessEntry, so none is
// counted twice in one pass.
void RestartOrdering::UpdateReadiness(PlacementDataSource &dataSource, const PriorityTiers &tiers) {
   for (int32_t p = kLowestPriority; p <= kHighestPriority; ++p) {
      _notReadyCount[p] = 0;
   }
   const int64_t now = Brask::System::GetMonotonicMicros();
   for (auto it = _table.begin(); it != _table.end();) {
      ReadinessInfo &info = it->second;
      const bool wasReady = info.ready;
      info.ready = dataSource.IsVmReady(it->first);
      bool done = false;
      if (info.ready) {
         // The delay runs from the first update that sees the VM ready, and a VM that drops out of
         // readiness starts it afresh. With a delay of 30 s and readiness first seen at 100 s, the
         // record is done at 130 s. With a delay of 0 it is done in this same pass.
         if (!wasReady) {
            info.readySince = now;
         }
         done = now >= info.readySince + info.postReadyDelaySec * kSecond;
      }
      // A record whose wait has not started counts without limit. Once started at 50 s with a
      // timeout of 600 s, it stops counting at 650 s, so one VM that fails to come up does not
      // block lower tiers for good. The timed-out record itself stays in the table.
      if (!done && (info.startTime == 0 || now < info.startTime + info.readinessTimeoutSec * kSecond)) {
         CountNotReady(info.priority);
      }
      if (_logRecords) {
         LogPlacement(kLogTrivia,
                      "Readiness Info for vm %1 - Priority %2, StartTime %3, IsReady %4, PostDelay %5, "
                      "PostDelayStartTime %6, CurrentTime %7,",
                      it->first, info.priority, info.startTime / kSecond, info.ready, info.postReadyDelaySec,
                      info.readySince / kSecond, now / kSecond);
      }
      // Erasing comes last because info refers into the record, and erase hands back the next
      // iterator to continue from.
      it = done ? _table.erase(it) : std::next(it);
   }
   // Fault-tolerance placements are never held back, so only the restart tiers get records.
   for (const auto &tier : tiers) {
      if (!IsRestartTier(tier.first)) {
         continue;
      }
      for (const Ref<Inventory::Vm> &vm : tier.second) {
         // An existing record is left alone, so a repeated request does not reset its start time.
         if (_table.count(vm->id) == 0) {
            AddReadinessEntry(dataSource, tier.first, vm->id);
         }
      }
   }
}

// Expects a VM without a record. Calling it for one that has a record would reset the start time
// and count the VM a second time.
void RestartOrdering::AddReadinessEntry(PlacementDataSource &dataSource, int32_t priority, const std::string &vmId) {
   const bool ready = dataSource.IsVmReady(vmId);
   const int32_t delay = static_cast<int32_t>(dataSource.GetReadinessPostDelay(vmId));
   // Nothing to wait for, so no record is made and the VM blocks neither lower tiers nor its
   // dependents.
   if (ready && delay == 0) {
      return;
   }
   ReadinessInfo &info = _table[vmId];
   info.priority = priority;
   info.ready = ready;
   info.postReadyDelaySec = delay;
   info.readinessTimeoutSec = static_cast<int32_t>(dataSource.GetReadinessTimeout(vmId));
   info.startTime = 0;
   info.readySince = ready ? Brask::System::GetMonotonicMicros() : 0;
   CountNotReady(priority);
}

// Having a record is what marks a dependency as waiting, so a ready one still blocks during its
// post-ready delay. If vm-2 depends on vm-1 and both are in tier 3, vm-2 is refused until vm-1's
// record is erased. A VM with no dependencies passes.
bool RestartOrdering::HasNoWaitingDependencies(PlacementDataSource &dataSource, const std::string &vmId) const {
   std::vector<std::string> dependencies;
   dataSource.GetVmDependencies(vmId, dependencies);
   return std::none_of(dependencies.begin(), dependencies.end(),
                       [this](const std::string &id) { return _table.count(id) != 0; });
}

void RestartOrdering::NoteReadinessStart(const std::string &vmId) {
   auto it = _table.find(vmId);
   if (it != _table.end() && it->second.startTime == 0) {
      it->second.startTime = Brask::System::GetMonotonicMicros();
   }
}

PreparedFaults CheckVmFileAccess(const std::vector<std::string> &vmIds,
                                 std::unordered_map<std::string, bool> &accessible) {
   PreparedFaults faults;
   Ref<Cluster::ClusterManager> cluster = Cluster::ClusterManager::Get();
   if (!cluster || !cluster->IsPelvoEnabled()) {
      return faults;
   }
   Ref<Inventory::InventoryManagerImpl> inventory = Inventory::InventoryManagerImpl::GetInstance();
   // File name asked about -> its VM.
   std::unordered_map<std::string, std::string> files;
   Ref<Pektra::Array<std::string>> names(new Pektra::Array<std::string>());
   for (const std::string &vmId : vmIds) {
      if (!inventory || !inventory->IsPelvoDatastore(vmId)) {
         continue;
      }
      // The host's results are matched by this same name, so vm-1 is asked about as "[]vm-1" and
      // the map leads back to its id.
      const std::string name = "[]" + vmId;
      // A VM named twice is asked about once.
      if (files.emplace(name, vmId).second) {
         names->Append(name);
      }
   }
   if (names->GetValues().empty()) {
      return faults;
   }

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
         // A reported error outweighs the accessible flag of the same result.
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
      // When the call fails before results are read, accessible stays as the caller passed it and
      // no faults are returned, so no VM is held inaccessible because of the failed check.
      LogPlacement(kLogError, "Error checking Vm File Access: %1, operation will be retried", e.what());
   }
   return faults;
}

// On success fault is left untouched, so the caller should go by the return value.
bool CanRestartFtSecondary(const Inventory::Vm &vm, Ref<Pektra::MethodFault> &fault) {
   if (vm.type != Inventory::Vm::kFtPrimary || vm.ftState != kFtStateNeedSecondary) {
      LogPlacement(kLogVerbose, "Vm %1 is to restart secondary but it is not a needSecondary primary: ftState = %2",
                   vm.id, vm.ftState);
      fault = new Tamsk::Fault::InvalidState();
      return false;
   }
   // The isSet test comes first so that value is read only when there is one. A VM paired with
   // itself has no other VM to restart as its secondary.
   if (!vm.ftPairCfg.isSet || vm.ftPairCfg.value == vm.id) {
      LogPlacement(kLogVerbose, "Vm %1 is to restart secondary but its pair config %2 is not correct", vm.id,
                   vm.ftPairCfg.isSet ? vm.ftPairCfg.value : std::string("<unset>"));
      fault = new Tamsk::Fault::InvalidState();
      return false;
   }
   return true;
}

}  // namespace Placement
}  // namespace Vask
