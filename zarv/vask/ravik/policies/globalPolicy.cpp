/*
 * Turns batches of VM state changes into Cancel, Monitor and Place calls on the VM operations
 * manager. HandleQueued takes each record in turn: a VM no longer desired protected only loses its
 * placements, while the others go through the power rules and then the FT rules. Both rule sets
 * look up the FT pair in the inventory, since a change to one VM may call for action on its
 * partner. Records arrive once OnEnable has registered the listener. Cancels and monitor requests
 * are made under _lock, which Dump takes too.
 */
#include "zarv/vask/ravik/policies/globalPolicy.h"

#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/policies/clusterConfigCache.h"
#include "zarv/vask/ravik/policies/vmOperations/vmOperationsManager.h"

namespace Vask {
namespace Policies {

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Inventory::Vm;
using Notifications::VmStateChange;

namespace {

// Compared as raw numbers with the record's _ftState and the inventory's ftState, so these values
// cannot be renumbered on their own. Zero is a real state here, which is why an absent state is
// told by isSet and not by a zero value.
enum FtState : uint32_t {
   kFtNotConfigured = 0,
   kFtDisabled = 1,
   kFtEnabled = 2,
   kFtNeedSecondary = 3,
   kFtStarting = 4,
   kFtRunning = 5,
};

// Shares its name with the namespace. Before "::" the language looks up only namespaces and types,
// so Inventory::PowerStateText still reaches the namespace while Inventory() calls this function.
Brask::Ref<Inventory::InventoryManagerImpl> Inventory() { return Inventory::InventoryManagerImpl::GetInstance(); }

// Set and false; unset is not false.
bool IsFalse(const TriBool &value) { return value.Raw() == TriBool::kFalse; }

}  // namespace

// Construction does not subscribe to anything; that waits for OnEnable. The queue goes to the
// listener base and is also kept in a member, which Dump prints.
GlobalPolicy::GlobalPolicy(const Brask::Ref<Vask::WorkQueue> &workQueue,
                           const Brask::Ref<VmOperations::VmOperationsManager> &vmOpManager,
                           const Brask::Ref<ClusterConfigCache> &clusterConfigCache)
    : Listener(workQueue),
      _workQueue(workQueue),
      _vmOpManager(vmOpManager),
      _clusterConfigCache(clusterConfigCache),
      _lock(Brask::MakeRef<ZarvMutex>("GlobalPolicy", 3)) {}

GlobalPolicy::~GlobalPolicy() = default;

bool GlobalPolicy::OnEnable() {
   LogPolicy(kLogVerbose, "Enabling global failure processing policy.");
   Notifications::AddListener<VmStateChange>(this);
   return true;
}

// Must name the same record type and listener as OnEnable, or the registration made there would
// stay in place.
bool GlobalPolicy::OnDisable() {
   LogPolicy(kLogVerbose, "Disabling global failure processing policy.");
   Notifications::RemoveListener<VmStateChange>(this);
   return true;
}

void GlobalPolicy::HandleQueued(const std::vector<Brask::Ref<VmStateChange>> &batch) {
   for (const Brask::Ref<VmStateChange> &held : batch) {
      const VmStateChange &record = *held;
      // Only an explicit false ends the handling here. A record that leaves _desireProtected unset
      // says nothing about protection and goes on to the power and FT rules.
      if (IsFalse(record._desireProtected)) {
         CancelPlacements(record._id);
         continue;
      }
      // Power comes before FT on purpose. For a record with both powered on and needSecondary, the
      // power step cancels the queued placements and the FT step then requests a secondary
      // restart; in the reverse order the cancel would drop that new request.
      HandlePowerState(record);
      HandleFtState(record);
   }
}

// Takes _lock itself, so callers enter without holding it. Both kinds are cancelled under one
// hold.
void GlobalPolicy::CancelPlacements(const std::string &vmId) {
   ZarvMutexHold hold(_lock.GetPtr());
   _vmOpManager->Cancel(vmId, Vask::PlacementType::VmFailover);
   _vmOpManager->Cancel(vmId, Vask::PlacementType::FtRestartSecondary);
}

void GlobalPolicy::MonitorVmAndPair(const std::string &vmId, int64_t seconds) {
   Brask::Ref<Vm> ftVm;
   Brask::Ref<Vm> pair;
   // The pair is looked up before _lock is taken, so the lock covers just the manager calls.
   FtPairStatus status = GetFtPair(vmId, ftVm, pair);
   ZarvMutexHold hold(_lock.GetPtr());
   _vmOpManager->Monitor(vmId, seconds);
   if (status == kFtPairFound) {
      _vmOpManager->Monitor(pair->id, seconds);
   }
}

void GlobalPolicy::HandlePowerState(const VmStateChange &record) {
   if (!record._pwrState.isSet) {
      return;
   }
   switch (record._pwrState.value) {
   case VmStateChange::kPoweredOn:
      CancelPlacements(record._id);
      break;
   // Applies whatever the record says about protection. Queued placements stay, and the length of
   // the watch depends on the VM's datastore.
   case VmStateChange::kPowerUnknown: {
      int64_t seconds = Inventory()->IsPelvoDatastore(record._id)
                           ? _clusterConfigCache->GetUnknownStateMonitorPeriodForPelvoVm()
                           : _clusterConfigCache->GetUnknownStateMonitorPeriod();
      MonitorVmAndPair(record._id, seconds);
      break;
   }
   case VmStateChange::kPoweredOff:
      HandlePowerOff(record);
      break;
   default:
      LogPolicy(kLogError, "Received unknown VM power state value: %1", record._pwrState.value);
      break;
   }
}

void GlobalPolicy::HandlePowerOff(const VmStateChange &record) {
   const std::string &vmId = record._id;
   int64_t period = _clusterConfigCache->GetUncleanPowerOffMonitorPeriod();
   // Unclean means reported and false. An unreported value takes the same path as a clean
   // power-off, where the VM is watched only if the record itself says protected.
   bool unclean = record._cleanPwrOff.HasValue() && !record._cleanPwrOff.value;
   if (!unclean) {
      if (record._protected.IsTrue()) {
         MonitorVmAndPair(vmId, period);
      }
      return;
   }
   Brask::Ref<Vm> vm;
   bool found = Inventory()->GetVm(vmId, vm);
   bool secondary = found && vm->type == Vm::kFtSecondary;
   if (secondary) {
      Brask::Ref<Vm> ftVm;
      Brask::Ref<Vm> pair;
      GetFtPair(vmId, ftVm, pair);
      // An unclean secondary leads to a watch on its primary only if the primary is down uncleanly
      // as well. A primary that is powered on, or whose cleanPowerOff is unset, leaves the
      // secondary ignored at this step; the check below may still watch it.
      if (pair.GetPtr() != nullptr && pair->powerState != Vm::kPoweredOn && IsFalse(pair->cleanPowerOff)) {
         LogPolicy(kLogInfo,
                   "Requesting primary VM %1 power monitoring as its secondary VM %2 was also uncleanly powered off",
                   pair->id, vmId);
         MonitorVmAndPair(pair->id, period);
      } else {
         LogPolicy(kLogInfo, "Ignoring uncleanly powered off FT secondary VM %1", vmId);
      }
   }
   // A VM's own crash report carries no protection, so the inventory's record tells; an FT
   // secondary is restarted only through its primary unless the record itself says protected.
   bool monitor = record._protected.IsTrue() || !found ||
                  (!record._protected.IsSet() && vm->actualProtected && !secondary);
   // Example: with _protected unset and actualProtected true, an ordinary VM is watched but an FT
   // secondary is not. With _protected explicitly false, a VM found in the inventory is not
   // watched, while one missing there is. Testing found first also keeps vm from being read when
   // the lookup failed.
   if (monitor) {
      MonitorVmAndPair(vmId, period);
   }
}

void GlobalPolicy::HandleFtState(const VmStateChange &record) {
   const std::string &vmId = record._id;
   Brask::Ref<Vm> ftVm;
   Brask::Ref<Vm> pair;
   FtPairStatus status = GetFtPair(vmId, ftVm, pair);
   // One VM of the pair is known not to use checkpoint-based FT: a legacy pair.
   bool notCpt = false;
   if (status != kNotFtVm) {
      notCpt = IsFalse(ftVm->isCptFt) || (pair.GetPtr() != nullptr && IsFalse(pair->isCptFt));
   }

   // Every path in this branch returns, so an FT state carried by the same record is not evaluated
   // for a VM that has just become a secondary.
   if (record._type.isSet && record._type.value == Vm::kFtSecondary) {
      LogPolicy(kLogVerbose,
                "VM %1 has changed to a FT secondary. Cancelling any outstanding placement requests for this vm.",
                vmId);
      CancelPlacements(vmId);
      if (status != kFtPairFound || notCpt) {
         return;
      }
      if (Inventory()->IsMarkedFT(pair->id)) {
         return;
      }
      // The manager's own lock serialises these placements.
      if (pair->ftState == kFtNeedSecondary && pair->powerState == Vm::kPoweredOn) {
         LogPolicy(kLogVerbose,
                   "VM %1 has changed to a FT secondary but is not powered on. Request a secondary restart on "
                   "the primary again",
                   vmId);
         _vmOpManager->Place(pair->id, Vask::PlacementType::FtRestartSecondary);
         return;
      }
      // Failover of the primary needs it to be not powered on and its cleanPowerOff set to false;
      // an unset value is not enough.
      if (pair->powerState == Vm::kPoweredOn || !IsFalse(pair->cleanPowerOff)) {
         return;
      }
      LogPolicy(kLogInfo,
                "Requesting restart of FT primary %1 for FT secondary %2 as its power state is unknown and it was "
                "uncleanly powered-off",
                pair->id, vmId);
      _vmOpManager->Place(pair->id, Vask::PlacementType::VmFailover);
      return;
   }

   if (!record._ftState.isSet) {
      return;
   }
   // Held for the whole switch, so the cases call the manager directly instead of going through
   // CancelPlacements, which takes the lock itself.
   ZarvMutexHold hold(_lock.GetPtr());
   switch (record._ftState.value) {
   case kFtNotConfigured:
   case kFtDisabled:
      _vmOpManager->Cancel(vmId, Vask::PlacementType::FtRestartSecondary);
      break;
   case kFtEnabled:
      LogPolicy(kLogVerbose,
                "VM %1 has changed its FT state to enabled. This implies that one of the VMs in the FT pair is "
                "powered off. Policy does not react to this state.",
                vmId);
      break;
   case kFtNeedSecondary:
      // A record without a power state counts as no objection: needSecondary alone requests the
      // restart, while needSecondary with powered off or unknown cancels it. A legacy pair gets no
      // request here.
      if (record._pwrState.isSet && record._pwrState.value != VmStateChange::kPoweredOn) {
         LogPolicy(kLogVerbose,
                   "primary VM %1 power state is %2. Cancelling any outstanding restarts of its secondary vm.", vmId,
                   Inventory::PowerStateText(record._pwrState.value));
         _vmOpManager->Cancel(vmId, Vask::PlacementType::FtRestartSecondary);
      } else if (!notCpt) {
         LogPolicy(kLogVerbose, "VM %1 has changed its FT state to needSecondary. Requesting a secondary restart.",
                   vmId);
         _vmOpManager->Place(vmId, Vask::PlacementType::FtRestartSecondary);
      }
      break;
   case kFtStarting:
      LogPolicy(kLogVerbose,
                "VM %1 is synchronizing its state with the other VM in the FT pair. Policy does not react to "
                "this state.",
                vmId);
      break;
   case kFtRunning:
      LogPolicy(kLogVerbose,
                "VM %1 has changed its FT state to running. Cancelling any outstanding placement requests for "
                "this vm.",
                vmId);
      _vmOpManager->Cancel(vmId, Vask::PlacementType::VmFailover);
      _vmOpManager->Cancel(vmId, Vask::PlacementType::FtRestartSecondary);
      break;
   default:
      // The host reports no other FT state; no FT rule fits one.
      LogPolicy(kLogError, "Received unknown VM FT state value: %1", record._ftState.value);
      break;
   }
}

void GlobalPolicy::Dump(const Notifications::DumpStateChange &request, uint32_t indent) {
   Brask::Writer &writer = *request.writer;
   ZarvMutexHold hold(_lock.GetPtr());
   DumpField("GlobalPolicy", "(object)", writer, indent);
   DumpField("_vmOpManager", _vmOpManager, writer, indent + 4);
   // Any other reason gets just the manager's part. Nesting is by indent: from 0, fields print at
   // 4 and the bases' contents at 8.
   if (request.reason != Notifications::DumpStateChange::kUser) {
      return;
   }
   DumpField("_workQueue", _workQueue, writer, indent + 4);
   DumpField("base class", "QueueingListener<VmStateChange>", writer, indent + 4);
   Listener::DumpState(writer, indent + 8);
   DumpField("base class", "Policy", writer, indent + 4);
   Policy::Dump(request, indent + 8);
}

}  // namespace Policies
}  // namespace Vask
