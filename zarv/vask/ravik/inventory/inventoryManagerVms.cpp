// The inventory's VMs: the records of each host's VMs and the VM changes applied to them.

#include <exception>
#include <map>
#include <sstream>
#include <utility>

#include "lib/misc/featureState.h"
#include "tamsk/lib/brask/main/conversions.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/inventory/hostStateChange.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"
#include "zarv/vask/ravik/inventory/vm.h"

namespace Vask {
namespace Inventory {

using Brask::Ref;
using Brask::StartsWith;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Notifications::HostStateChange;
using Notifications::VmStateChange;

namespace {

bool RemotePlacementEnabled() { return FEATURE_ENABLED(FEATURE_REMOTE_PLACEMENT); }

// An FT VM in the middle of a live migration runs on two hosts for a while, or is already off on
// this host with the other one taking over.
bool UnderGlimov(const Vm &vm) {
   if (vm.powerState != Vm::kPoweredOn) {
      return false;
   }
   // With hosts {local, host-9} and the local power state on, the count is 2 and the VM is under
   // way. Once it is cleanly off here the count drops to 1, and the second half still answers
   // true. An unclean local power-off does not qualify, since that may be a failure.
   const int32_t count = vm.GetPowerOnCount();
   return count == 2 || (count == 1 && vm.localPowerState.isSet && vm.localPowerState.value == Vm::kPoweredOff &&
                         vm.cleanPowerOff.IsTrue());
}

// The datastores in use are the same only when held by the same key objects in the same order.
bool SameDatastores(const Vm::DatastoresInUse *a, const Vm::DatastoresInUse &b) {
   if (a == nullptr || a->size() != b.size()) {
      // With no recorded map the answer is false even for an empty incoming one, so the first
      // report of datastores counts as news.
      return false;
   }
   for (auto left = a->begin(), right = b.begin(); left != a->end(); ++left, ++right) {
      // Keys are compared as held, not by what they point to, so equal contents under different
      // key objects count as a difference.
      if (left->first != right->first || left->second != right->second) {
         return false;
      }
   }
   return true;
}

// Adds up the reservations per backing, so that two vnics of 100 and 200 on one backing are judged
// as 300. A null map gives an empty result, and null entries are skipped.
std::map<std::string, int64_t> ReservationByBacking(const Vm::VnicReservationMap *map) {
   std::map<std::string, int64_t> sums;
   if (map != nullptr) {
      for (const auto &entry : *map) {
         if (entry.second) {
            sums[entry.second->_backingId] += entry.second->_reservation;
         }
      }
   }
   return sums;
}

}  // namespace

// Counts the hosts the VM is associated with, less the local one when its own power state is known
// and not on. A VM stays associated with the local host while registered there, even when off:
// hosts {local, host-9} with the local state off give 1, and {local} alone gives 0. Other hosts
// need no such correction, because their power-off removes the association.
int32_t Vm::GetPowerOnCount() const {
   int32_t count = static_cast<int32_t>(hostMoIds.size());
   if (localPowerState.isSet && localPowerState.value != kPoweredOn) {
      --count;
   }
   return count;
}

// Some backing's reserved bandwidth goes down; backings only the record has do not count.
static bool IsVnicReservationDecreased(const VmStateChange &change, const Vm &vm) {
   // A recorded sum of 300 on a backing against 200 in the change is a decrease. The same 300
   // split differently between two vnics is not, and neither is a backing the record has never
   // seen. A change whose map is null gives no sums and so answers false.
   const auto next = ReservationByBacking(change._vnicResInfo.isSet ? change._vnicResInfo.value.get() : nullptr);
   const auto current = ReservationByBacking(vm.vnicReservations.get());
   for (const auto &[backing, sum] : next) {
      auto found = current.find(backing);
      if (found != current.end() && found->second > sum) {
         return true;
      }
   }
   return false;
}

// Fills only the two inventory maps and replaces an existing record of the same id. The
// association list inside each Vm is left as the caller built it, so it must already name hostId:
// GetPowerOnCount and RemoveVmFromHost go by that list, not by these maps.
void InventoryManagerImpl::AddVmsToHost(const std::vector<Brask::Ref<Vm>> &vms, const std::string &hostId) {
   ZarvMutexHold hold(_lock.GetPtr());
   for (const Brask::Ref<Vm> &vm : vms) {
      if (!vm || vm->id.empty()) {
         continue;
      }
      _vms[vm->id] = vm;
      _hostToVmMap[hostId][vm->id] = vm;
   }
}

// Applies a batch in order under the lock, then tells the listeners once, after the lock is
// released, so that they do not run under this hold. ApplyVmChange edits each change in place:
// what goes to the master and the listeners is the change with unneeded fields dropped and missing
// ones filled in, not the one that came in.
void InventoryManagerImpl::ApplyVmStateChanges(const std::vector<Ref<VmStateChange>> &changes) {
   std::vector<Ref<VmStateChange>> announced;
   bool vnicReservationDecreased = false;
   std::exception_ptr failure;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      // A change applied before a failure stays applied (and may have reached the master): its
      // listeners are told of it all the same, so that they and the inventory agree.
      try {
         for (const Ref<VmStateChange> &change : changes) {
            auto before = _vms.find(change->_id);
            // Held from before the change is applied, because applying it may erase the record
            // from the map. For a VM first seen in this change it stays null.
            Ref<Vm> oldVm = before == _vms.end() ? Ref<Vm>() : before->second;
            // Read before applying, since ApplyVmChange may drop the type when it suppresses it,
            // or fill it in from the record. If it was filled in, newType still says kFtUnknown
            // and the FT list below is left as it is.
            const uint32_t newType = change->_type.isSet ? change->_type.value : static_cast<uint32_t>(Vm::kFtUnknown);
            bool decreased = false;
            const bool announce = ApplyVmChange(*change, decreased);
            // The host's own word on the VM, whatever it is, replaces what it was last known to run.
            if (_clusterState == kMaster && !change->_host.empty() && change->_host != GetLocalHostId()) {
               if (Ref<Host> host = FindHost(change->_host)) {
                  host->vmsAwaitingReport.erase(change->_id);
               }
            }
            vnicReservationDecreased = vnicReservationDecreased || decreased;
            // Looked up only after the change is applied: a newly recorded clean power-off calls
            // RemoveRetryCreatePowerOff, and the announcement has to go by the state after that.
            const bool inRetry = _retryCreatePowerOffVms.count(change->_id) > 0;
            if (RemotePlacementEnabled()) {
               if (oldVm) {
                  UpdateComponentHealthStatus(*oldVm);
               }
               if (change->_type.isSet) {
                  const bool remove = newType == Vm::kNonFt;
                  InvtLog(kLogVerbose, "%1 VM %2 (%3) %4 FT VMs list. changeVmType: %5", remove ? "Remove" : "Add",
                          change->_id, oldVm ? oldVm->id : std::string("null"), remove ? "from" : "to", newType);
                  if (remove) {
                     _ftVms.erase(change->_id);
                  } else if (oldVm && (newType == Vm::kFtPrimary || newType == Vm::kFtSecondary)) {
                     _ftVms[change->_id] = oldVm;
                  }
               }
            }
            // A set unprotect request goes out even if ApplyVmChange found no news or a retry is
            // pending. Set to false counts too: a local power-on sets it to false and is therefore
            // announced.
            if ((announce && !inRetry) || change->_unProtectReq.IsSet()) {
               announced.push_back(change);
               if (_clusterState == kSlave) {
                  if (_vmApply.sendToMaster) {
                     // Sent while the lock is still held, in the order the changes were applied
                     // and ahead of the local listeners. The hook, when present, replaces the
                     // change's own sending.
                     _vmApply.sendToMaster(*change);
                  } else {
                     change->SendToMaster();
                  }
               }
            } else if (_logVmStateChange || inRetry) {
               InvtLog(kLogVerbose, "Not notifying vm change for %1 %2", change->_id,
                       inRetry ? "since PM needs to retry creating power-off file" : "");
            }
         }
      } catch (...) {
         failure = std::current_exception();
      }
   }
   // Built and sent even when nothing was announced, so each batch gives one notification,
   // possibly an empty one.
   Notifications::Notification<VmStateChange> notification(announced.begin(), announced.end());
   Notifications::Notify(&notification);
   // Rethrown only now, after the listeners have heard of the changes that were applied before the
   // failure.
   if (failure) {
      std::rethrow_exception(failure);
   }
   // Less reserved bandwidth means more room for placing VMs, so the master passes this on as a
   // capacity increase. One notice covers the whole batch, however many of its changes lowered a
   // reservation.
   if (vnicReservationDecreased && _clusterState == kMaster) {
      Ref<HostStateChange> capacity(new HostStateChange(GetLocalHostId()));
      capacity->capacityIncreased = true;
      InvtLog(kLogVerbose, "Notify placement manager that unreserved pnic bandwidth has increased");
      Notifications::Notification<HostStateChange> hostNotification(capacity);
      Notifications::Notify(&hostNotification);
   }
}

// Applies one change to the record and returns whether it should be announced. Protection comes
// first, then the fields kept without notice, then the power state, which may settle the outcome
// early, then the remaining fields, and last the checks that can still hold the announcement back.
// Runs under the inventory lock taken by ApplyVmStateChanges, and changes both the record and the
// change itself.
bool InventoryManagerImpl::ApplyVmChange(VmStateChange &change, bool &vnicReservationDecreased) {
   const std::string &localHostId = GetLocalHostId();
   // An empty host in a change means the local host reported it. Later steps test change._host
   // itself to tell a local report from one that names its host.
   const std::string hostId = change._host.empty() ? localHostId : change._host;
   const std::string vmId = change._id;
   vnicReservationDecreased = false;
   auto found = _vms.find(vmId);
   Ref<Vm> vm = found == _vms.end() ? Ref<Vm>() : found->second;
   const bool vmExisted = static_cast<bool>(vm);

   if (_logVmStateChange && InvtLogger()->level >= kLogInfo) {
      if (vmExisted) {
         InvtLog(kLogInfo, "Processing update from host %1 for existing vm (moId=%2): %3", hostId, vm->moId,
                 change.ToString());
      } else {
         InvtLog(kLogInfo, "Processing update from host %1 for new vm: %2", hostId, change.ToString());
      }
   }
   // Fixed before the record is touched. It later decides whether a protection change is completed
   // from what was already known of the VM.
   const bool protectedKnownVm = change._protected.IsTrue() && vmExisted;
   if (!vm) {
      // Taking protection away from an unknown VM creates no record, yet it is announced.
      if (change._protected.IsSet() && !change._protected.IsTrue()) {
         return true;
      }
      // The new record is held only by this reference until AddVmToHost stores it. If no step
      // below does so it vanishes on return: an unclean flag alone, for a VM the inventory has
      // dropped, is announced but leaves nothing behind, so the same frame again is announced
      // again.
      vm = new Vm();
      vm->id = vmId;
      InvtLog(kLogVerbose, "New vm for InvMgr: %1", vmId);
   }

   if (change._removed.IsSet()) {
      // True means the VM is on no host any more, or was not known. If a local removal leaves it
      // on another host, the change is rewritten from "removed" to "not powered on here", since
      // listeners must not take the VM for gone. From another host, such a partial removal is not
      // announced.
      const bool removed = RemoveVmFromHost(vmId, hostId, false);
      if (!removed && change._host.empty()) {
         InvtLog(kLogVerbose, "Vm %1 gone from local host but still present in cluster", vmId);
         change._pwrLocalHost.Set(false);
         change._removed.Unset();
         return true;
      }
      InvtLog(kLogVerbose, "Vm %1 removed from %2", vmId, hostId);
      return removed;
   }

   std::ostringstream text;
   bool changed = false;
   bool anyChange = false;
   bool protectionChanged = false;
   if (change._protected.IsSet()) {
      const bool value = change._protected.IsTrue();
      const bool old = vm->actualProtected;
      vm->actualProtected = value;
      // A newly protected VM is stored without a host, so that later host reports find its record
      // and its protection.
      if (value && !vmExisted) {
         AddVmToHost(vm, "", "");
      }
      // A VM that loses protection while on no host has nothing left to keep it. RemoveVmFromHost
      // still looks at desiredProtected: when that is set, the record stays in unknown power state
      // instead of being erased.
      if (!value && vm->hostMoIds.empty()) {
         InvtLog(kLogVerbose, "Removing unprotected vm %1 (not on any host)", vmId);
         RemoveVmFromHost(vmId, "", false);
         return true;
      }
      // Only a real flip counts. Repeating the same value leaves protectionChanged false, though
      // protectionPresent below is still true.
      if (old != value) {
         text << " actualProtected=" << value;
         protectionChanged = true;
         changed = true;
      }
   }
   const bool protectionPresent = change._protected.IsSet();

   // The desired protection, the connection state and the local MoId are kept without counting as
   // news for the listeners.
   if (change._desireProtected.IsSet() && change._desireProtected.IsTrue() != vm->desiredProtected) {
      const bool value = change._desireProtected.IsTrue();
      text << " desireProtected=" << value;
      vm->desiredProtected = value;
      if (!value) {
         RemovePowerOffFile(vmId);
      } else if (!vmExisted) {
         // Does nothing if the protection step above has already stored the VM, as AddVmToHost
         // without a host never replaces a record.
         AddVmToHost(vm, "", "");
      }
   }
   if (change._cnxState.isSet && (!vm->connectionState.isSet || vm->connectionState.value != change._cnxState.value)) {
      text << " cnxState=" << ConnectionStateText(change._cnxState.value);
      vm->connectionState = change._cnxState.value;
   }
   // Only a local report sets vm->moId; the id on another host goes into hostMoIds instead. This
   // must come before the power step, which copies vm->moId into the local association and, on
   // power-on, into the change.
   if (change._host.empty() && !change._moId.empty() && change._moId != vm->moId) {
      text << " localCalydMoId=" << change._moId;
      vm->moId = change._moId;
   }
   if (change._datastoresInUse) {
      if (SameDatastores(vm->datastoresInUse.get(), *change._datastoresInUse)) {
         // Dropped from the change so that an unchanged map is not passed on as news.
         change._datastoresInUse.reset();
      } else {
         text << " datastoresInUse changed";
         vm->datastoresInUse = change._datastoresInUse;
         anyChange = true;
      }
   }

   bool forceNotify = false;
   bool result = false;
   // When this returns true the outcome is final: the VM was removed, or the report does not
   // count, and the remaining fields of the change are not recorded. On false the steps below
   // carry on.
   if (ApplyVmPowerState(change, vm, hostId, vmExisted, protectionChanged, protectionPresent, changed, forceNotify,
                         result)) {
      if (text.tellp() > 0) {
         InvtLog(kLogVerbose, "Vm %1 from %2 inventory changes %3", vmId, hostId, text.str());
      }
      return result;
   }

   // Must follow the power step, which may have filled in or overridden the flag. Null clears a
   // recorded flag and is news only if there was one. For example, false over an unset record is
   // news, and false over false is not.
   if (change._cleanPwrOff.IsSet()) {
      const bool isNull = change._cleanPwrOff.IsNull();
      const bool differs = isNull
                              ? vm->cleanPowerOff.IsSet()
                              : !vm->cleanPowerOff.IsSet() || vm->cleanPowerOff.IsTrue() != change._cleanPwrOff.value;
      if (differs) {
         text << " cleanPwrOff=";
         if (isNull) {
            text << "(null)";
            vm->cleanPowerOff.Unset();
         } else {
            text << change._cleanPwrOff.value;
            vm->cleanPowerOff.Set(change._cleanPwrOff.value);
         }
         anyChange = true;
         // A VM recorded as cleanly off no longer needs the retry of its power-off file.
         if (!isNull && change._cleanPwrOff.value) {
            RemoveRetryCreatePowerOff(vmId);
         }
      }
   }

   const bool markedFt = IsMarkedFT(vmId);
   if (change._ftState.isSet && change._ftState.value != vm->ftState) {
      const uint32_t value = change._ftState.value;
      const bool notRunningHere = vm->hostMoIds.count(hostId) == 0 ||
                                  (vm->localPowerState.isSet && vm->localPowerState.value != Vm::kPoweredOn);
      // A VM that runs only on host-8 is not marked enabled on the word of host-9. The record
      // keeps its old state and the field leaves the change, so neither the listeners nor the
      // master see it.
      if (vm->powerState == Vm::kPoweredOn && vm->GetPowerOnCount() == 1 && value == 2 && notRunningHere) {
         InvtLog(kLogInfo, "Suppress enabled state from host %1, since the FT VM %2 is running somewhere else", hostId,
                 vmId);
         change._ftState.Reset();
      } else if (UnderGlimov(*vm) && value == 0) {
         InvtLog(kLogInfo, "Suppress nonConfigured state from host %1, since the FT VM %2 is under Glimov", hostId,
                 vmId);
         change._ftState.Reset();
      } else {
         text << " ftState=" << value;
         vm->ftState = value;
         // Unlike the two suppressed cases above, the state is recorded here and only the
         // announcement is held back, while the VM is marked as FT.
         if (markedFt && value == 3) {
            InvtLog(kLogInfo, "Suppress needSecondary state since Dovc is starting secondary for vm %1", vmId);
            change._ftState.Reset();
         } else {
            anyChange = true;
         }
      }
   }
   if (change._ftPaircfg.IsSet()) {
      const bool isNull = change._ftPaircfg.IsNull();
      const bool same = isNull ? !vm->ftPairCfg.isSet
                               : vm->ftPairCfg.isSet && vm->ftPairCfg.value == change._ftPaircfg.value;
      if (!same) {
         // When protection has just flipped and a pair config is already recorded, the recorded
         // one stands and the incoming one is dropped.
         if (protectionChanged && vm->ftPairCfg.isSet) {
            change._ftPaircfg.Unset();
         } else if (isNull && UnderGlimov(*vm)) {
            InvtLog(kLogInfo, "Suppress (null) ftPaircfg state from host %1, since the FT VM %2 is under Glimov",
                    hostId, vmId);
            change._ftPaircfg.Unset();
         } else {
            text << " ftPaircfg=" << (isNull ? std::string("(null)") : change._ftPaircfg.value);
            if (isNull) {
               vm->ftPairCfg.Reset();
            } else {
               vm->ftPairCfg = change._ftPaircfg.value;
            }
            anyChange = true;
         }
      }
   }
   if (change._isCptFt.IsSet() && !(change._isCptFt == vm->isCptFt)) {
      text << " isCptFt=" << change._isCptFt.IsTrue();
      vm->isCptFt = change._isCptFt;
      anyChange = true;
   }
   if (change._type.isSet && change._type.value != vm->type) {
      // While the VM is on two hosts, or is handing over, one host's non-FT report must not wipe
      // the FT details of the VM that still runs.
      if (UnderGlimov(*vm) && change._type.value == Vm::kNonFt) {
         InvtLog(kLogInfo, "Suppress non-ft vmType change from host %1, since the FT VM %2 is under Glimov", hostId,
                 vmId);
         change._type.Reset();
      } else {
         text << " vmType=" << VmTypeText(change._type.value);
         vm->type = change._type.value;
         anyChange = true;
         // Comes after the pair config and isCptFt steps, so a non-FT type clears those details in
         // the record even when the same change brought new ones.
         if (vm->type == Vm::kNonFt) {
            text << " noLongerFtVm";
            vm->ftPairCfg.Reset();
            vm->isCptFt.Unset();
         }
      }
   }
   // A null reservation counts as news each time: the record's value is never null.
   auto applyReservation = [&](const TriState<int64_t> &field, uint64_t &record, const char *label) {
      if (!field.IsSet()) {
         return;
      }
      if (field.IsNull()) {
         text << label << "(null)";
         record = 0;
         anyChange = true;
      } else if (static_cast<uint64_t>(field.value) != record) {
         text << label << field.value;
         record = static_cast<uint64_t>(field.value);
         anyChange = true;
      }
   };
   applyReservation(change._memRes, vm->memReservation, " memRes=");
   applyReservation(change._cpuRes, vm->cpuReservation, " cpuRes=");
   if (change._overhead.isSet && static_cast<uint64_t>(change._overhead.value) != vm->memOverhead) {
      text << " overhead=" << change._overhead.value;
      vm->memOverhead = static_cast<uint64_t>(change._overhead.value);
      anyChange = true;
   }
   // The maps are shared and never changed in place: another object means news, whatever it holds.
   if (change._dvsSwitchMap.isSet && change._dvsSwitchMap.value != vm->dvsSwitchMap) {
      if (change._dvsSwitchMap.value) {
         text << " dvsSwitchMap=";
         for (const auto &[key, value] : *change._dvsSwitchMap.value) {
            text << " [" << key << " : " << value.first << " : " << value.second << "]";
         }
      }
      // The same frame read twice yields two map objects. For a powered-on VM the second is
      // therefore announced again, although its content is the same.
      vm->dvsSwitchMap = change._dvsSwitchMap.value;
      anyChange = true;
   }
   if (change._vnicResInfo.isSet && change._vnicResInfo.value != vm->vnicReservations) {
      // Compared before the record takes the new map a few lines below; afterwards both sides
      // would be equal and no decrease could be seen.
      vnicReservationDecreased = IsVnicReservationDecreased(change, *vm);
      text << " vnicResvDec=" << vnicReservationDecreased << " vnicResInfo=";
      if (change._vnicResInfo.value) {
         for (const auto &[key, reservation] : *change._vnicResInfo.value) {
            if (reservation) {
               text << " [" << key << " : " << reservation->_backingId << " : " << reservation->_reservation << " : "
                    << SwitchTypeText(reservation->_switchType) << "]";
            }
         }
      }
      vm->vnicReservations = change._vnicResInfo.value;
      anyChange = true;
   }
   if (change._numCpu.isSet && !(vm->numCpu.isSet && vm->numCpu.value == change._numCpu.value)) {
      text << " numCpu=" << change._numCpu.value;
      vm->numCpu = change._numCpu.value;
      anyChange = true;
   }
   if (RemotePlacementEnabled() && change._configuredMemoryMB.isSet &&
       static_cast<uint32_t>(change._configuredMemoryMB.value) != vm->configuredMemoryMB) {
      text << " configuredMemoryMB=" << change._configuredMemoryMB.value;
      vm->configuredMemoryMB = static_cast<uint32_t>(change._configuredMemoryMB.value);
      anyChange = true;
   }
   // The separate flag tells "never set" from an actual id, so the first id counts as news
   // whatever its value. The power step may have put this field into the change, which is another
   // reason it has to run earlier.
   if (change._vmFaultDomainId.isSet && !(vm->hasFaultDomainId && vm->faultDomainId == change._vmFaultDomainId.value)) {
      text << " vmFdId=" << change._vmFaultDomainId.value;
      vm->faultDomainId = change._vmFaultDomainId.value;
      vm->hasFaultDomainId = true;
      anyChange = true;
   }

   if (text.tellp() > 0) {
      InvtLog(kLogVerbose, "vm %1 from %2 changed inventory %3", vmId, hostId, text.str());
   }
   // A change that only touched the quietly kept fields, such as the connection state or desired
   // protection, ends here. ApplyVmStateChanges still announces it if it carries an unprotect
   // request.
   if (!(anyChange || changed)) {
      return false;
   }

   // Here the VM has just become powered on. The change is completed from the record, so that a
   // listener or master that knows little of the VM gets all of these fields rather than just the
   // power state. The host is not copied and stays that of the reporter.
   if (vmExisted && changed && change._pwrState.isSet && change._pwrState.value == Vm::kPoweredOn) {
      InvtLog(kLogVerbose, "Initialize VmStateChange from inventory for poweredOn vm %1", vmId);
      VmStateChange snapshot(*vm);
      change._moId = snapshot._moId;
      change._pwrState = snapshot._pwrState;
      change._ftState = snapshot._ftState;
      change._ftPaircfg = snapshot._ftPaircfg;
      change._type = snapshot._type;
      change._isCptFt = snapshot._isCptFt;
      change._cleanPwrOff = snapshot._cleanPwrOff;
      change._memRes = snapshot._memRes;
      change._cpuRes = snapshot._cpuRes;
      change._overhead = snapshot._overhead;
      change._removed.Unset();
      change._protected = snapshot._protected;
      change._desireProtected = snapshot._desireProtected;
      change._dvsSwitchMap = snapshot._dvsSwitchMap;
      change._vnicResInfo = snapshot._vnicResInfo;
      change._numCpu = snapshot._numCpu;
      change._vmFaultDomainId = snapshot._vmFaultDomainId;
      change._configuredMemoryMB = snapshot._configuredMemoryMB;
      // Copied only if the record can tell; otherwise what the power step put there would be lost.
      if (snapshot._pwrLocalHost.IsSet()) {
         change._pwrLocalHost = snapshot._pwrLocalHost;
      }
      change._datastoresInUse = snapshot._datastoresInUse;
   }
   // Whoever learns that a known VM is protected also needs its present state. Only gaps are
   // filled, so values carried by the change itself win.
   if (protectedKnownVm) {
      VmStateChange snapshot(*vm);
      if (!change._pwrState.isSet) {
         change._pwrState = snapshot._pwrState;
      }
      if (!change._cleanPwrOff.IsSet()) {
         change._cleanPwrOff = snapshot._cleanPwrOff;
      }
      if (!change._ftState.isSet) {
         change._ftState = snapshot._ftState;
      }
      if (!change._type.isSet) {
         change._type = snapshot._type;
      }
      if (!change._datastoresInUse) {
         change._datastoresInUse = snapshot._datastoresInUse;
      }
   }
   // Repeated because the snapshots above may have put the recorded state 3 back into the change
   // after it was dropped earlier.
   if (markedFt && change._ftState.isSet && change._ftState.value == 3) {
      InvtLog(kLogInfo, "Suppress needSecondary state since Dovc is starting secondary for vm %1", vmId);
      change._ftState.Reset();
   }

   const bool reported = protectionChanged || !change._host.empty();
   if (vm->connectionState.isSet) {
      bool sendInaccessible = false;
      if (vm->connectionState.value == 3) {
         sendInaccessible = _maskCleanShutdownForInaccessibleVms;
         InvtLog(kLogVerbose, "%1 send notifications for inaccessible vm %2", sendInaccessible ? "Will" : "Will not",
                 vmId);
      }
      // Only the announcement is withheld; the record is already updated. With a recorded
      // connection state of 1, a local memory change is not announced, while a report naming its
      // host, a flip of protection or a forced power-off notice is. State 3 also passes when
      // _maskCleanShutdownForInaccessibleVms is set.
      if (vm->connectionState.value != 0 && !reported && !sendInaccessible && !forceNotify) {
         InvtLog(kLogInfo, "Not sending notifications for invalid vm %1", vmId);
         return false;
      }
   }
   const bool sGlimov = IsMarkedSGlimov(vmId);
   // Only a flip of protection gets through for such a VM; even forceNotify does not override
   // this.
   if (sGlimov && !protectionChanged) {
      InvtLog(kLogInfo, "Not sending notifications for storage Glimoving vm %1", vmId);
      return false;
   }
   // For a VM that is not on and whose power state and protection did not change, only a recorded
   // unclean power-off is worth announcing. A new reservation on a cleanly stopped VM is recorded
   // without notice.
   if (changed || vm->powerState == Vm::kPoweredOn) {
      return true;
   }
   return vm->cleanPowerOff.IsSet() && !vm->cleanPowerOff.IsTrue();
}

// Applies the reported power state. A true return means result is the final answer for the whole
// change; false lets ApplyVmChange go on with the other fields. changed is set when the VM's
// global power state moved, which is kept apart from the local one: a VM may be off here and on
// elsewhere.
bool InventoryManagerImpl::ApplyVmPowerState(VmStateChange &change, const Ref<Vm> &vm, const std::string &hostId,
                                             bool vmExisted, bool protectionChanged, bool protectionPresent,
                                             bool &changed, bool &forceNotify, bool &result) {
   if (!change._pwrState.isSet) {
      return false;
   }
   const std::string &localHostId = GetLocalHostId();
   const std::string &vmId = vm->id;
   const uint32_t newPS = change._pwrState.value;
   bool clean = false;
   auto finish = [&] {
      // The listeners are not told of a power state the record already had.
      if (!changed) {
         change._pwrState.Reset();
      }
      return false;
   };

   if (newPS == Vm::kPoweredOff) {
      // A power-off with a missing or null flag is taken as clean, so a possible failure has to be
      // reported as unclean explicitly.
      if (!change._cleanPwrOff.HasValue()) {
         InvtLog(kLogInfo, "Treating power off as clean for vm %1", vmId);
         change._cleanPwrOff.SetValue(true);
      }
      if (_maskCleanShutdownForInaccessibleVms && change._host.empty()) {
         const bool inaccessible = vm->connectionState.isSet && vm->connectionState.value == 3;
         if (inaccessible || !CanHostReachVmHomeDatastore(localHostId, vmId, false)) {
            if (Ref<Host> local = FindHost(localHostId)) {
               // The override replaces even an explicit clean flag, but only for local reports.
               // Hosts whose version starts with "3." or "4." keep the flag they sent.
               if (!StartsWith(local->version, "3.") && !StartsWith(local->version, "4.")) {
                  InvtLog(kLogInfo, "Treating power off as unclean for inaccessible vm %1", vmId);
                  change._cleanPwrOff.SetValue(false);
               }
            } else {
               InvtLog(kLogError, "Can't find host for inaccessible vm %1. Leave cleanPowerOff as is", vmId);
            }
         }
      }
      // Read after the default and the override, because the branches below must go by the final
      // value.
      clean = change._cleanPwrOff.value;
   }

   if (protectionChanged) {
      // The power state that comes with a flip of protection must not overwrite what is known of
      // an existing VM. A new VM has nothing better yet and takes it.
      if (vmExisted) {
         change._pwrState.Reset();
      } else {
         vm->powerState = newPS;
      }
      return finish();
   }
   // A change that carries the protection is the cluster's word on it, with a placeholder power
   // state and no host: it is no host's report, so nothing of the VM's power changes and nothing
   // is logged as if its own host had reported it.
   if (protectionPresent) {
      result = false;
      return true;
   }
   if (newPS != vm->powerState) {
      InvtLog(kLogInfo, "Vm %1 curPwrState=%2 curPowerOnCount=%3 newPwrState=%4 clnPwrOff=%5 hostReporting=%6", vmId,
              PowerStateText(vm->powerState), vm->powerState == Vm::kPoweredOn ? vm->GetPowerOnCount() : 0,
              PowerStateText(newPS), clean, hostId);
   }

   if (newPS == Vm::kPoweredOn) {
      // Stamped on repeated power-on reports too, before the local and remote paths part.
      vm->poweredOnIn = _mastership;
   }
   if (change._host.empty()) {
      std::ostringstream text;
      if (!vm->localPowerState.isSet || vm->localPowerState.value != newPS) {
         text << "local power state=" << PowerStateText(newPS);
         const bool wasOnHere = vm->localPowerState.isSet && vm->localPowerState.value == Vm::kPoweredOn;
         if (newPS == Vm::kPoweredOn) {
            RemovePowerOffFile(vmId);
            change._unProtectReq.Set(false);
            change._moId = vm->moId;
         } else if (newPS == Vm::kPoweredOff) {
            // The VM is in the powering-off set, so this power-off was expected. It must be
            // announced even when the connection state would hold it back, and it is not taken for
            // a user's wish to give up protection.
            if (IsPoweringOff(vmId)) {
               forceNotify = true;
               RemoveFromPoweringOffSet(vmId);
               if (clean && wasOnHere) {
                  change._pwrStateReason = static_cast<uint32_t>(VmStateChange::kRavikPowerOff);
               }
            } else if (clean && wasOnHere && vm->powerState == Vm::kPoweredOn && vm->GetPowerOnCount() == 1) {
               text << "; assuming user power off";
               change._pwrStateReason = static_cast<uint32_t>(VmStateChange::kUserAction);
               RemovePowerOffFile(vmId);
               if (vm->desiredProtected && vm->type != Vm::kFtSecondary) {
                  change._unProtectReq.Set(true);
               }
            }
         }
         // Must come after the checks above: with the local state already off, GetPowerOnCount
         // would give 0 instead of 1 and a user's power-off would not be recognised.
         vm->localPowerState = newPS;
         change._pwrLocalHost.Set(newPS == Vm::kPoweredOn);
         // The association is kept for any local power state, also off; GetPowerOnCount allows for
         // that.
         AddVmToHost(vm, hostId, vm->moId);
         FillVmFaultDomainId(change, hostId);
      }
      // Power-on here makes the VM on globally. Any other state does so only if no other host has
      // the VM: with hosts {local, host-9}, a local power-off leaves the global state on.
      if ((newPS == Vm::kPoweredOn || vm->hostMoIds.size() <= 1) && newPS != vm->powerState) {
         text << "; global power state=" << PowerStateText(newPS);
         vm->powerState = newPS;
         changed = true;
      }
      if (text.tellp() > 0) {
         InvtLog(kLogVerbose, "Vm %1 localhost: %2", vmId, text.str());
      }
      return finish();
   }

   const bool poweredOn = vm->powerState == Vm::kPoweredOn;
   const bool onReportingHost = vm->hostMoIds.count(hostId) > 0;
   if (newPS == Vm::kPoweredOn) {
      // A VM already on may gain a second host this way. The global state does not move then, so
      // finish drops the power state from the change.
      AddVmToHost(vm, hostId, change._moId);
      FillVmFaultDomainId(change, hostId);
      if (!poweredOn) {
         vm->powerState = Vm::kPoweredOn;
         changed = true;
         change._unProtectReq.Set(false);
      }
      return finish();
   }
   if (newPS == Vm::kPoweredOff) {
      const int32_t count = vm->GetPowerOnCount();
      // Decided before the VM is taken off the host, since both the count and the association
      // change with the removal.
      if (change._pwrStateReason.isSet && change._pwrStateReason.value == VmStateChange::kUserAction && poweredOn &&
          count == 1 && onReportingHost && vm->desiredProtected && vm->type != Vm::kFtSecondary) {
         InvtLog(kLogVerbose, "Requesting unprotect for vm %1 powered off by user on %2", vmId, hostId);
         change._unProtectReq.Set(true);
      }
      // If the VM is still on elsewhere, even an unclean stop is no failure: with a count of 2 it
      // only loses this host, and the false from RemoveVmFromHost keeps it unannounced. A clean
      // stop ends the association in any case, and is announced once no host is left.
      if (clean || (poweredOn && count > 1)) {
         if (!vmExisted) {
            result = false;
            return true;
         }
         InvtLog(kLogVerbose, "Removing vm %1 from host %2: cleanPowerOff=%3, powerOnCount=%4", vmId, hostId, clean,
                 poweredOn ? count : 0);
         result = RemoveVmFromHost(vmId, hostId, false);
         // A protected VM that has left its last host is recorded as unknown, and the change is
         // made to say the same.
         if (change._pwrStateReason.isSet && change._pwrStateReason.value == VmStateChange::kRavikPowerOff &&
             vm->powerState == Vm::kPowerUnknown) {
            change._pwrState = static_cast<uint32_t>(Vm::kPowerUnknown);
         }
         return true;
      }
      // Nothing to move, but returning false through finish still lets a changed clean flag be
      // recorded.
      if (vm->powerState == Vm::kPoweredOff) {
         return finish();
      }
      if (poweredOn && count == 1 && onReportingHost) {
         InvtLog(kLogVerbose, "Vm %1 uncleanly powered off; alreadyCreated=%2", vmId, vmExisted);
         RemoveVmFromHost(vmId, hostId, false);
      } else if ((poweredOn && count == 0) || vm->powerState == Vm::kPowerUnknown) {
         InvtLog(kLogVerbose, "Vm %1 uncleanly powered off; alreadyCreated=%2", vmId, vmExisted);
      } else {
         // The VM runs on one host that is not the reporter. Example: host-9 has been dropped,
         // host-8 reports the VM on, and a late unclean report from host-9 arrives with a count of
         // 1.
         InvtLog(kLogVerbose, "Ignoring unclean power off change for vm %1: powerOnCount=%2", vmId, count);
         return finish();
      }
      if (!vmExisted) {
         result = false;
         return true;
      }
      // The VM may have failed: the master decides what becomes of it.
      vm->powerState = Vm::kPowerUnknown;
      changed = true;
      return false;
   }
   if (newPS == Vm::kPowerUnknown) {
      const int32_t count = vm->GetPowerOnCount();
      // With the VM on host-8 and host-9, an unknown state from host-9 only takes it off host-9.
      // It remains on at host-8 and nothing is announced about its power.
      if (poweredOn && count > 1) {
         InvtLog(kLogVerbose, "Vm %1 is on %2 other host(s). Removing vm association with %3", vmId, count, hostId);
         RemoveVmFromHost(vmId, hostId, false);
         return finish();
      }
      if (vm->powerState == Vm::kPowerUnknown) {
         return finish();
      }
      InvtLog(kLogVerbose, "Vm %1 power state changed to %2", vmId, PowerStateText(Vm::kPowerUnknown));
      // Set before the loop on purpose of order: when only the local host remains,
      // RemoveVmFromHost puts its known power state back, and that must not be overwritten.
      vm->powerState = Vm::kPowerUnknown;
      // A copy, because RemoveVmFromHost erases from vm->hostMoIds while the loop runs.
      const std::map<std::string, std::string> hosts = vm->hostMoIds;
      for (const auto &entry : hosts) {
         if (entry.first != localHostId) {
            RemoveVmFromHost(vmId, entry.first, false);
         }
      }
      changed = true;
   }
   return finish();
}

// Records that a VM is on a host. An association lives in vm->hostMoIds and _hostToVmMap, with the
// record itself in _vms, and all three must be changed together, as here and in RemoveVmFromHost.
// An empty host only stores the record, and only if the id is new.
void InventoryManagerImpl::AddVmToHost(const Ref<Vm> &vm, const std::string &hostId, const std::string &moId) {
   if (vm->id.empty()) {
      return;
   }
   const std::string vmId = vm->id;
   if (hostId.empty()) {
      if (_vms.count(vmId) > 0) {
         return;
      }
      InvtLog(kLogVerbose, "Adding vm %1 (no host association)", vmId);
      SetVm(vm, vmId);
      return;
   }
   auto known = vm->hostMoIds.find(hostId);
   if (known != vm->hostMoIds.end()) {
      // A repeated report refreshes only the id on that host. No other association is
      // reconsidered.
      known->second = moId;
      return;
   }
   InvtLog(kLogInfo, "Adding vm %1 to host %2 (moId on host=%3)", vmId, hostId, moId);
   vm->hostMoIds[hostId] = moId;
   _hostToVmMap[hostId][vmId] = vm;
   SetVm(vm, vmId);
   // A VM keeps no association with a host whose agent is unreachable or dead once another host
   // reports it.
   const std::map<std::string, std::string> hosts = vm->hostMoIds;
   // Runs after the new host is entered, so hostMoIds cannot become empty and the removals below
   // cannot erase the VM. It walks a copy because they shrink the original.
   for (const auto &entry : hosts) {
      if (entry.first == hostId) {
         continue;
      }
      Ref<Host> host = FindHost(entry.first);
      if (!host) {
         InvtLog(kLogError, "Could not find host %1", entry.first);
         continue;
      }
      // Example: if host-9 is in state 2 when host-8 reports the VM, host-9 loses it and the count
      // is 1. In state 0, 3 or 4 host-9 keeps it, and the VM counts as on both.
      if (host->state != 0 && host->state != 3 && host->state != 4) {
         RemoveVmFromHost(vmId, entry.first, false);
      }
   }
}

// Ends one association and settles what is left of the VM. Returns true if the VM is on no host
// afterwards or was not known, which for a desired-protected VM still leaves a record. Returns
// false if a host still has it or there was nothing to remove. With an empty host it only does the
// settling.
bool InventoryManagerImpl::RemoveVmFromHost(const std::string &vmId, const std::string &hostId, bool force) {
   auto found = _vms.find(vmId);
   if (found == _vms.end()) {
      return true;
   }
   // Held here: erasing the entry below may drop the inventory's last reference.
   Ref<Vm> vm = found->second;
   const std::string &localHostId = GetLocalHostId();
   if (!hostId.empty()) {
      auto entry = _hostToVmMap.find(hostId);
      if (entry == _hostToVmMap.end()) {
         InvtLog(kLogVerbose, "Host %1 not in inventory, so no need to remove %2 from it", hostId, vmId);
         return false;
      }
      auto held = entry->second.find(vmId);
      // Only an entry for this same record object is erased; one that holds a different object
      // under the id is left alone.
      if (held != entry->second.end() && held->second.GetPtr() == vm.GetPtr()) {
         entry->second.erase(held);
      }
      if (vm->hostMoIds.erase(hostId) == 0) {
         return false;
      }
      if (_clusterState == kMaster) {
         vm->leftHostIn = _mastership;
      }
      const char *protection = vm->actualProtected ? "protected" : "not protected";
      if (hostId == localHostId) {
         InvtLog(kLogInfo, "Vm %1 (%2) removed from local host; on %3 hosts", vmId, protection, vm->hostMoIds.size());
         // These fields describe the VM on this host only. A leftover local power state of off
         // would make GetPowerOnCount subtract a host no longer in the list: with only host-9 left
         // it would give 0 instead of 1.
         vm->moId.clear();
         vm->localPowerState.Reset();
         vm->connectionState.Reset();
         vm->componentHealthStatus = false;
         vm->toolsStatus = 0u;
         vm->guestHeartbeatStatus = 0u;
         vm->appHeartbeatStatus = 0u;
         vm->appState = 0u;
      } else {
         InvtLog(kLogInfo, "Vm %1 (%2) removed from host %3; on %4 hosts", vmId, protection, hostId,
                 vm->hostMoIds.size());
      }
   }
   if (vm->hostMoIds.empty()) {
      if (force) {
         EraseVm(vmId);
         return true;
      }
      // The desired protection decides here, not the actual one, so a VM whose protection is still
      // pending also keeps its record.
      if (!vm->desiredProtected) {
         InvtLog(kLogVerbose, "Unprotected vm %1 gone from the cluster", vmId);
         EraseVm(vmId);
         return true;
      }
      InvtLog(kLogVerbose, "Marking protected vm %1 as in unknown power state", vmId);
      vm->powerState = Vm::kPowerUnknown;
      return true;
   }
   if (vm->hostMoIds.size() == 1 && vm->hostMoIds.begin()->first == localHostId) {
      // Without a local power state the global one is left alone rather than read as "powered on".
      if (vm->localPowerState.isSet) {
         InvtLog(kLogVerbose, "Vm %1 still on local host. Updating power state from %2 to %3", vmId,
                 PowerStateText(vm->powerState), PowerStateText(vm->localPowerState.value));
         // The only remaining word on the VM is the local one. Off here and on at host-9, it goes
         // off globally when host-9 is removed.
         vm->powerState = vm->localPowerState.value;
      }
      return false;
   }
   return false;
}

void InventoryManagerImpl::SetVm(const Ref<Vm> &vm, const std::string &vmId) {
   _vms[vmId] = vm;
   if (RemotePlacementEnabled() && (vm->type == Vm::kFtPrimary || vm->type == Vm::kFtSecondary)) {
      InvtLog(kLogVerbose, "Adding vm %1 to list of FT VMs", vmId);
      _ftVms[vmId] = vm;
   }
}

void InventoryManagerImpl::EraseVm(const std::string &vmId) {
   // Copied because the argument may refer to a string inside the record or map entry that the
   // erasures destroy.
   const std::string id = vmId;
   if (RemotePlacementEnabled() && _ftVms.erase(id) > 0) {
      InvtLog(kLogVerbose, "Removed vm %1 from list of FT VMs", id);
   }
   _vms.erase(id);
}

// Compares the VMs recorded on a host with a list of those powered on there, and appends the
// needed changes to out without altering any record; the caller has to apply them. With vm-p, vm-q
// and vm-u recorded and only vm-p listed, vm-p matches and the other two get an unknown power
// state, if they were on. addOnly leaves out such failures.
void InventoryManagerImpl::ReconcileHostVms(const std::string &hostId,
                                            const std::unordered_set<std::string> &poweredOnVmIds,
                                            std::vector<Ref<VmStateChange>> &out, bool addOnly) {
   std::unordered_map<std::string, Ref<Vm>> left;
   auto entry = _hostToVmMap.find(hostId);
   if (entry != _hostToVmMap.end()) {
      // A copy to tick off from: what remains after the list is processed are the VMs the host no
      // longer runs.
      left = entry->second;
   }
   uint32_t matched = 0;
   uint32_t failed = 0;
   for (const std::string &vmId : poweredOnVmIds) {
      auto found = _vms.find(vmId);
      if (found != _vms.end() && found->second->hostMoIds.count(hostId) > 0) {
         if (left.empty()) {
            continue;
         }
         auto held = left.find(vmId);
         if (held != left.end() && held->second.GetPtr() == found->second.GetPtr()) {
            left.erase(held);
            ++matched;
         } else {
            InvtLog(kLogError, "VM %1 missing from host %2 set in the inventory", vmId, hostId);
         }
         continue;
      }
      InvtLog(kLogVerbose, "Inventory update for VM %1 (registered host = %2)", vmId, hostId);
      // The VM is listed but not recorded on this host, so it is reported as powered on there,
      // also when the inventory has no record of it.
      Ref<VmStateChange> change(new VmStateChange(vmId));
      change->_host = hostId;
      change->_pwrState = static_cast<uint32_t>(Vm::kPoweredOn);
      out.push_back(change);
   }
   for (const auto &[vmId, vm] : left) {
      // VMs already off or unknown are passed over, so reconciling the same list again after its
      // changes are applied does not report them twice.
      if (vm->powerState == Vm::kPoweredOn && !addOnly) {
         InvtLog(kLogVerbose, "VM %1 may have failed", vmId);
         Ref<VmStateChange> change(new VmStateChange(vmId));
         change->_host = hostId;
         change->_pwrState = static_cast<uint32_t>(Vm::kPowerUnknown);
         out.push_back(change);
         ++failed;
      }
   }
   if (failed > 0 || matched >= 1) {
      InvtLog(kLogVerbose, "Host %1 has %2 powered on VMs and %3 may have failed", hostId, matched, failed);
   }
}

// For the local host the id comes from the cluster manager instead of GetLocalHostId. If no id can
// be had, the change keeps whatever fault domain it carried.
void InventoryManagerImpl::FillVmFaultDomainId(VmStateChange &change, const std::string &hostId) {
   std::string id = hostId;
   if (hostId == GetLocalHostId()) {
      id.clear();
      if (Ref<Cluster::ClusterManager> manager = Cluster::ClusterManager::Get()) {
         manager->GetHostId(id);
      }
   }
   if (!id.empty()) {
      change._vmFaultDomainId = GetHostFaultDomainId(id);
   }
}

// The hook, when set, takes the place of the cluster manager. With neither present the call does
// nothing.
void InventoryManagerImpl::RemovePowerOffFile(const std::string &vmId) {
   if (_vmApply.removePowerOffFile) {
      _vmApply.removePowerOffFile(vmId);
   } else if (Ref<Cluster::ClusterManager> manager = Cluster::ClusterManager::Get()) {
      manager->RemovePowerOffFile(vmId);
   }
}
}  // namespace Inventory
}  // namespace Vask
