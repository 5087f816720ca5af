// What the cache does with the inventory's VMs: tracking the FT primaries that run with their
// secondary, the placement decision of an FT pair, the local VMs on datastores and the event that a
// datastore's access failure cleared.

#include <algorithm>

#include "lib/misc/featureState.h"
#include "tamsk/lib/brask/system/dateTime.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvLro.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/vask/ravik/core/eventManager.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/policies/clusterConfigCache.h"
#include "zarv/vask/ravik/policies/policy.h"

namespace Vask {
namespace Policies {

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;
using Inventory::Vm;

namespace {

// Works from the inventory's view of VMs and FT pairs. A batch of VM state changes is turned,
// through the pair lookup, into additions to and removals from the provider's set of FT primaries,
// with the cache's lock held only around reads and writes of the cache's own fields. The placement
// decision and the datastore query are static and use no cache state. The placement decision
// compares the power and FT states of both halves, and the cleared-failure event is built on the
// datastore query's result.
const char *IdOrNull(const Brask::Ref<Vm> &vm) { return vm ? vm->id.c_str() : "Null"; }

// Values above running have no name to look up, so they are returned as digits before the cast to
// the enum. With running as 5, a state of 5 gives "running" and 6 gives "6".
std::string FtStateName(uint32_t state) {
   if (state > static_cast<uint32_t>(Tamsk::VirtualMachine::FaultToleranceState::running)) {
      return std::to_string(state);
   }
   return Pektra::GetEnumType<Tamsk::VirtualMachine::FaultToleranceState>()->GetValueName(static_cast<int32_t>(state));
}

constexpr uint32_t kNeedSecondary = static_cast<uint32_t>(Tamsk::VirtualMachine::FaultToleranceState::needSecondary);
constexpr uint32_t kFtEnabled = static_cast<uint32_t>(Tamsk::VirtualMachine::FaultToleranceState::enabled);

}  // namespace

// --- Running FT primaries ----------------------------------------------------------------------

void ClusterConfigCache::ProcessChanges(const std::vector<Brask::Ref<Notifications::VmStateChange>> &batch) {
   // The switch is tested before the first log line, so with remote placement off a batch leaves
   // no trace.
   if (!FEATURE_ENABLED(FEATURE_REMOTE_PLACEMENT)) {
      return;
   }
   LogPolicy(kLogTrivia, "Received a list of %1 changes", static_cast<uint64_t>(batch.size()));
   bool vmcpEnabled;
   {
      // The hold ends with this block, because the loop below calls into the inventory. A batch
      // that arrives before a provider exists is dropped, not kept for later.
      ZarvMutexHold hold(_lock.GetPtr());
      if (!_vmcpConfigProviderImpl) {
         LogPolicy(kLogInfo, "VMCP not fully initialized. Ignore FT VM changes");
         return;
      }
      // Copied out under the lock so that the loop can log it without holding the lock; it does
      // not influence which primaries are tracked.
      vmcpEnabled = _vmcpEnabledSetting;
   }
   for (const Brask::Ref<Notifications::VmStateChange> &change : batch) {
      if (!change) {
         continue;
      }
      // The inventory's lock ranks above the cache's: the lookup runs without it.
      Brask::Ref<Vm> ftVm;
      Brask::Ref<Vm> pairVm;
      FtPairStatus status = GetFtPair(change->_id, ftVm, pairVm);
      if (status == kNotFtVm) {
         LogPolicy(kLogTrivia, "Ignoring non-FT VM(%1) change (isVmcpEnabled:%2) ftVm %3 ftPairVm %4.", change->_id,
                   vmcpEnabled, IdOrNull(ftVm), IdOrNull(pairVm));
         continue;
      }
      // From here on ftVm is the VM the change names, which may be either half of the pair. The
      // pair VM can still be null, when its id is known but the inventory does not hold it.
      bool isPrimary = ftVm->type == Vm::kFtPrimary;
      if (PolicyLogs(kLogTrivia)) {
         LogPolicy(kLogTrivia, "Processing FT VM (%1) change (isVmcpEnabled:%2) ftVm %3 ftPairVm %4 isPrimary:%5",
                   change->_id, vmcpEnabled, IdOrNull(ftVm), IdOrNull(pairVm), isPrimary);
      } else if (PolicyLogs(kLogVerbose)) {
         LogPolicy(kLogVerbose, "Processing FT VM change %1", change->ToString());
      }
      // Power of the other half as the inventory has it, whereas the change carries the power of
      // the VM it names. The two are combined below.
      bool pairOn = pairVm && pairVm->powerState == Vm::kPoweredOn;
      bool add;
      // A change without a power state does not count as a power-off; only a set value other than
      // powered on removes the primary. An unknown pair also removes it, whatever the power.
      if (status == kFtPairUnknown ||
          (change->_pwrState.isSet && change->_pwrState.value != Notifications::VmStateChange::kPoweredOn)) {
         add = false;
      } else {
         add = isPrimary || !pairVm || pairOn;
      }
      // Taken anew for each change, after its inventory lookups and logging are done.
      ZarvMutexHold hold(_lock.GetPtr());
      if (isPrimary) {
         // The set holds primaries only. A primary's change updates its own id; a secondary's
         // change updates the id of its pair, and only while that primary is powered on. Example:
         // a secondary reporting powered off gives add = false, so its running primary leaves the
         // set.
         UpdateFtPrimary(*_vmcpConfigProviderImpl, change->_id, add);
      } else if (pairOn) {
         UpdateFtPrimary(*_vmcpConfigProviderImpl, pairVm->id, add);
      }
   }
}

// --- Placement of an FT pair -------------------------------------------------------------------

bool ClusterConfigCache::GetPlacementRequests(const std::string &vmId, std::vector<std::string> &vmIds,
                                              Vask::PlacementType &type) {
   Brask::Ref<Vm> vm;
   Brask::Ref<Vm> pair;
   // Past this test both references are set, so the code below uses them unchecked.
   if (GetFtPair(vmId, vm, pair) != kFtPairFound) {
      vmIds.push_back(vmId);
      type = Vask::PlacementType::VmFailover;
      return true;
   }
   const std::string &pairId = pair->id;
   // Unknown power counts as not powered on, so a pair that is off and unknown is handled as both
   // off.
   bool on1 = vm->powerState == Vm::kPoweredOn;
   bool on2 = pair->powerState == Vm::kPoweredOn;
   uint32_t s1 = vm->ftState;
   uint32_t s2 = pair->ftState;
   // Every format passed here must use the same eight placeholders in this order: %1 to %4 for the
   // VM asked about, %5 to %8 for its pair.
   auto log = [&](const char *format) {
      LogPolicy(kLogInfo, format, vmId, Inventory::PowerStateText(vm->powerState), Inventory::VmTypeText(vm->type),
                FtStateName(s1), pairId, Inventory::PowerStateText(pair->powerState), Inventory::VmTypeText(pair->type),
                FtStateName(s2));
   };
   if (on1 && on2) {
      if (s1 != kNeedSecondary && s2 != kNeedSecondary) {
         log(
            "VM %1 (power state='%2', type='%3', ft state='%4') and its pair VM %5 (power state='%6', type='%7', "
            "ft state='%8') are powered on and not in need secondary state. Not returning any placement requests");
         return false;
      }
      log(
         "VM %1 (power state='%2', type='%3', ft state='%4') or its pair VM %5 (power state='%6', type='%7', "
         "ft state='%8') is in need secondary state. Returning a placement request for the one that is in need "
         "secondary state");
      if (s1 == kNeedSecondary && s2 == kNeedSecondary) {
         LogPolicy(kLogInfo,
                   "Both the VMs are in needSecondary state here and hence the primary VM's placement "
                   "request is aborted");
      }
      // If both halves need a secondary, the VM asked about is named and its pair is not.
      vmIds.push_back(s1 == kNeedSecondary ? vmId : pairId);
      type = Vask::PlacementType::FtRestartSecondary;
      return true;
   }
   // Neither half runs, so there is no running VM to restart a secondary for: both are placed as
   // an ordinary failover, the VM asked about first.
   if (!on1 && !on2) {
      log(
         "VM %1 (power state='%2', type='%3', ft state='%4') and its pair VM %5 (power state='%6', type='%7', "
         "ft state='%8') are both off/unknown. Returning placement requests for both halves of the pair");
      vmIds.push_back(vmId);
      vmIds.push_back(pairId);
      type = Vask::PlacementType::VmFailover;
      return true;
   }
   // Exactly one half is on from here. The state of either half is enough to ask for a secondary,
   // because the test does not look at which one is running.
   auto wantsSecondary = [](uint32_t state) { return state == kFtEnabled || state == kNeedSecondary; };
   if (wantsSecondary(s1) || wantsSecondary(s2)) {
      log(
         "VM %1 (power state='%2', type='%3', ft state='%4') or its pair VM %5 (power state='%6', type='%7', "
         "ft state='%8') differ in power state. Returning a placement request to restart the one that is not "
         "powered on as a FT secondary");
      // The request names the running VM, whose secondary is restarted.
      vmIds.push_back(on1 ? vmId : pairId);
      type = Vask::PlacementType::FtRestartSecondary;
      return true;
   }
   log(
      "VM %1 (power state='%2', type='%3', ft state='%4') and its pair VM %5 (power state='%6', type='%7', "
      "ft state='%8') differ in power state. However neither needs a secondary or is enabled, so not returning any "
      "placement requests");
   // Neither vmIds nor type was written, so the caller's values stand.
   return false;
}

// --- Local VMs on datastores -------------------------------------------------------------------

void ClusterConfigCache::GetLocalVmsOnDatastores(const std::set<std::string> &datastoreMoIds,
                                                 std::vector<Brask::Ref<Vm>> &out) {
   // Returns before the inventory is asked, so an empty set also logs none of the errors below.
   if (datastoreMoIds.empty()) {
      return;
   }
   Brask::Ref<Inventory::InventoryManagerImpl> inventory = Inventory::InventoryManagerImpl::GetInstance();
   const std::string &localHost = Inventory::InventoryManagerImpl::GetLocalHostId();
   std::vector<Brask::Ref<Vm>> vms;
   inventory->GetVmsOnHost(localHost, vms);
   for (const Brask::Ref<Vm> &vm : vms) {
      // Only a local state that is set and powered off excludes a VM; an unset one keeps it in.
      if (vm->localPowerState.isSet && vm->localPowerState.value == Vm::kPoweredOff) {
         continue;
      }
      // Checked before the match, so a VM without datastore information is logged whichever
      // datastores were asked for.
      if (!vm->datastoresInUse || vm->datastoresInUse->empty()) {
         LogPolicy(kLogError, "Empty datastoresInUse for VM %1", vm->id);
         continue;
      }
      // Keys are pointers to the MoId text, hence the null check before the text is compared.
      bool uses = std::any_of(vm->datastoresInUse->begin(), vm->datastoresInUse->end(), [&](const auto &entry) {
         return entry.first && datastoreMoIds.count(entry.first->GetString()) != 0;
      });
      // The home datastore is queried only for VMs that matched.
      if (uses && inventory->CanHostAccessVmHomeDatastore(localHost, vm->id, false)) {
         out.push_back(vm);
      }
   }
}

// The MoId selects the VMs, while the path is what the event and the log line show.
void ClusterConfigCache::BuildStorageFailureClearedEvent(const std::string &datastoreMoId,
                                                         const std::string &datastorePath) {
   std::vector<Brask::Ref<Vm>> vms;
   GetLocalVmsOnDatastores({datastoreMoId}, vms);
   Brask::Ref<Pektra::Array<std::string>> vmList(new Pektra::Array<std::string>());
   for (const Brask::Ref<Vm> &vm : vms) {
      vmList->Append(vm->id);
   }
   Brask::Ref<Pektra::KeyAnyValue> argument(new Pektra::KeyAnyValue());
   argument->key = "vmList";
   argument->value = Brask::Ref<Pektra::Any>(vmList.GetPtr());
   Brask::Ref<Tamsk::Event::EventEx> event(new Tamsk::Event::EventEx());
   event->key = 0;
   event->chainId = 0;
   event->createdTime = Brask::DateTime::Now();
   event->userName = "";
   ZarvThreadContext *context = ZarvThreadContext::Get();
   // Ties the event to the task of the operation running on this thread; without a context or an
   // operation the tag is empty.
   event->changeTag = context != nullptr && context->currentOperation != nullptr
                         ? context->currentOperation->GetTaskIdRef()
                         : std::string();
   event->eventTypeId = "com.velmor.dovc.HA.VmcpStorageFailureCleared";
   event->severity = "info";
   event->arguments = new Pektra::DataArray<Pektra::KeyAnyValue>();
   event->arguments->Append(argument.GetPtr());
   Tamsk::Event::Event::SetDatastoreArgument(event.GetPtr(), datastorePath);
   LogPolicy(kLogVerbose,
             "Datastore %1 access failure cleared, and it is accessible now. Due to this accessibility change, %2 VMs "
             "recovered from datastore access failure",
             datastorePath, static_cast<uint64_t>(vms.size()));
   // Posted even when no VM was found; vmList is then an empty array.
   EventManagerImpl::Post(event);
}

}  // namespace Policies
}  // namespace Vask
