/*
 * Brings a VM up on this host by registering it, checking whether a user had powered it off,
 * setting its shares and powering it on. Execute starts the chain. RequestTracking hangs each host
 * task on the current ZarvLRO, whose callbacks enter the next step through RunStep, and state
 * records which step is running. The power-off file check is resumed by DispatchCallback instead,
 * with an atomic flag deciding between its answer and its timer. Failures end in HandleFault, and
 * both HandleFault and the steps that reach Done finish with Complete.
 */
#include "zarv/vask/ravik/execution/failoverAction.h"

#include <atomic>
#include <map>
#include <utility>

#include "lib/misc/verify.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/tamskTypes.h"
#include "vask/vaskTypes.h"
#include "tamsk/lib/brask/system/scheduledItem.h"
#include "zarv/common/zarvLro.h"
#include "zarv/common/agentUtil.h"
#include "zarv/common/workItems.h"
#include "zarv/vask/ravik/core/eventManager.h"
#include "zarv/vask/ravik/execution/actionFaults.h"
#include "zarv/vask/ravik/execution/executionLog.h"
#include "zarv/vask/ravik/execution/executionManager.h"
#include "zarv/vask/ravik/inventory/hal/ravikTaskInfo.h"
#include "zarv/vask/ravik/inventory/host.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/vm.h"
#include "zarv/vask/ravik/core/kelmarkLink.h"
#include "zarv/vask/ravik/core/postEventEx.h"

namespace Vask {
namespace Execution {

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Inventory::InventoryManagerImpl;
using PowerOffStatus = Cluster::ClusterManager::PowerOffFileOpStatus;

// Progress given to TrackTaskAsync with the task of each step; the values rise in the order in
// which the steps run.
constexpr int32_t kRegisterProgress = 20;
constexpr int32_t kReconfigureProgress = 30;
constexpr int32_t kPowerOnProgress = 55;
constexpr int32_t kRegisterPollMillis = 10000;
constexpr int32_t kReconfigurePollMillis = 10000;
// Compared with whole seconds and by "greater than", so a wait measured at 59.9 seconds counts as
// 59 and still goes on.
constexpr int64_t kInventoryWaitLimitSecs = 59;
constexpr int64_t kInventoryPollMicros = 5000000;
// The host's news of a VM it has just registered reaches the inventory on another thread than the
// registration's answer, most often a few milliseconds after it: the first moments of the wait are
// looked at closely, so that such a VM is not left behind the rest of its batch for a whole poll.
constexpr int64_t kInventoryQuickPollMicros = 100000;
constexpr int64_t kInventoryQuickWindowMicros = 2000000;

const char kRestartedEvent[] = "com.velmor.dovc.ha.VmRestartedByHAEvent";

// Shared by the actions of the whole process and only a tally: no other data is ordered by it, so
// relaxed access is enough.
std::atomic<int64_t> gInventoryWaitSleeps{0};

// The execution manager answers the questions of the VMs it watches; without one nothing watches,
// and the wait for the inventory then ends only at its time limit.
void MonitorVmQuestions(const std::string &calydVmId, bool monitor) {
   if (Ref<ExecutionManager> manager = ExecutionManager::Get()) {
      manager->MonitorVm(calydVmId, monitor);
   }
}
// Without a manager the answer has to be true, because WaitForVmInInventory reads false as proof
// that the VM was unregistered again.
bool IsVmQuestionMonitored(const std::string &calydVmId) {
   Ref<ExecutionManager> manager = ExecutionManager::Get();
   return !manager || manager->IsVmMonitored(calydVmId);
}

}  // namespace

// The names are indexed by the numeric state, so their order must follow the state values; a value
// past the table gives an empty string.
const char *FailoverAction::GetStateName(uint32_t state) {
   static const char *const kNames[] = {
      "init", "registering", "checking for user power off", "reconfiguring", "powering on", "done", "un-registering"};
   return state < sizeof(kNames) / sizeof(kNames[0]) ? kNames[state] : "";
}

FailoverAction::FailoverAction(const std::string &cfgPath, const std::string &opId, double sharesPerVcpu,
                               double sharesPerMB)
    : CommandAction(static_cast<uint32_t>(Vask::PlacementType::VmFailover), cfgPath, opId),
      sharesPerVcpu(sharesPerVcpu),
      sharesPerMB(sharesPerMB) {}

FailoverAction::~FailoverAction() = default;

// Done is reached after a power-on and also when the VM turns out to be running already. A failed
// action rests in Unregistering and one reset by Retry in Init, so neither counts as a success.
bool FailoverAction::IsSucceeded() { return state == Done; }

std::string FailoverAction::ToString() {
   return "State = " + std::string(GetStateName(state)) + ", cfgPath = " + cfgPath + ", opId = " + opId +
          ", Fault = " + (fault ? fault->GetType()->GetName() : std::string("N/A")) +
          "Reason = " + std::to_string(status);
}

// Gives RunPiece the step, a test for an action that is not under way, and the handler for a
// thrown fault. The test is true in Init, Done and Unregistering, which are the states HandleFault
// must not be entered in.
bool FailoverAction::RunStep(const std::function<void()> &piece) {
   // An action that has ended already (done, or failed and completed) is not ended twice.
   return RunPiece(
      piece, [this] { return state < Registering || state > PoweringOn; },
      [this](Pektra::MethodFault *thrown) { HandleFault(thrown); });
}

// Takes one of two ways: a VM the local inventory already knows is reloaded and goes straight on
// to RegisterCompletionCallback, while an unknown one is registered by a host task that leads to
// the same callback later. An action whose status is already beyond kFailed is left as it is, with
// only a log line.
void FailoverAction::Execute() {
   if (status > kFailed) {
      LogExecution(kLogVerbose, "Failing over vm %1 -- aborted", cfgPath);
      return;
   }
   RunStep([this] {
      // Must come before anything that can fail, since HandleFault does not accept a fault in
      // state Init.
      state = Registering;
      Ref<InventoryManagerImpl> inventory = InventoryManagerImpl::GetInstance();
      bool registered = inventory->GetLocalVm(cfgPath, vm);
      LogExecution(kLogVerbose, "Failing over vm %1 (isRegistered=%2)", cfgPath, registered);
      if (registered) {
         // Makes UnregisterVm leave the VM alone after a failure, as its registration was there
         // before this action.
         registeredByAction = false;
         // ReloadVm has already passed its fault to HandleFault when it returns false, so nothing
         // more is to be done here.
         if (!ReloadVm()) {
            return;
         }
         if (vm->powerState == Inventory::Vm::kPoweredOn) {
            LogExecution(kLogVerbose, "vm already powered on");
            state = Done;
            Complete();
            return;
         }
         // The null result says that no registration task ran: there is no new id to watch, and
         // the wait for the inventory uses its stricter test.
         RegisterCompletionCallback(nullptr);
         return;
      }
      // UnregisterVm acts only when this is set.
      registeredByAction = true;
      LogExecution(kLogVerbose, "Registering vm");
      auto listener = std::make_shared<RavikTaskInfoListener>();
      Ref<Pektra::MoRef> task;
      try {
         inventory->GetOperationProvider()->RegisterVm(cfgPath, Pektra::Optional<std::string>(), task);
      } catch (const Pektra::MethodFault::Exception &e) {
         LogExecution(kLogVerbose, "Failed to initiate a register vm, %1", &e);
         // AlreadyExists is not the end here: in state Registering, HandleFault answers it by
         // reloading the VM and carrying on.
         HandleFault(e.GetFault());
         return;
      } catch (const Brask::Exception &e) {
         LogExecution(kLogError, "Failed to initiate a register vm, %1", &e);
         HandleFault(SystemErrorWithReason(e.GetMessage()).GetPtr());
         return;
      }
      RequestTracking(listener, task.GetPtr());
   });
}

// The current state picks the continuation, so a caller sets state before it starts the task. Only
// Registering, Reconfiguring and PoweringOn have one. A missing operation or task is thrown to the
// caller and not handed to HandleFault here.
void FailoverAction::RequestTracking(const std::shared_ptr<RavikTaskInfoListener> &listener, Pektra::MoRef *task) {
   ZarvLRO *lro = ZarvLRO::GetCurrent();
   if (lro == nullptr || task == nullptr) {
      throw Brask::InvalidStateException(lro == nullptr ? "No operation to track the task on"
                                                        : "The host answered no task");
   }
   // The callbacks hold this reference, which keeps the action alive until the task has been
   // answered.
   Ref<FailoverAction> self(this);
   ZarvLRO::TaskSuccessFn onSuccess;
   int32_t progress = 0;
   int32_t pollMillis = -2;
   switch (state) {
   case Registering:
      onSuccess = [self](Tamsk::TaskInfo *info) {
         // The step below borrows this local by reference, which is sound only because RunStep
         // runs the step before it returns.
         Ref<Pektra::Any> result(info != nullptr ? info->result : Ref<Pektra::Any>());
         return self->RunStep([&] { self->RegisterCompletionCallback(result.GetPtr()); });
      };
      progress = kRegisterProgress;
      pollMillis = kRegisterPollMillis;
      break;
   case Reconfiguring:
      onSuccess = [self](Tamsk::TaskInfo *info) {
         Ref<Pektra::Any> result(info != nullptr ? info->result : Ref<Pektra::Any>());
         return self->RunStep([&] { self->ReconfigureCompletionCallback(result.GetPtr()); });
      };
      progress = kReconfigureProgress;
      pollMillis = kReconfigurePollMillis;
      break;
   case PoweringOn:
      onSuccess = [self](Tamsk::TaskInfo *) { return self->RunStep([&] { self->PowerOnCompletionCallback(); }); };
      progress = kPowerOnProgress;
      break;
   default:
      NOT_REACHED();
   }
   ZarvLRO::TaskErrorFn onError = [self](Pektra::MethodFault *taskFault) {
      Ref<Pektra::MethodFault> held(taskFault);
      return self->RunStep([&] { self->HandleFault(held.GetPtr()); });
   };
   lro->TrackTaskAsync(listener, task, onSuccess, onError, progress, -2, ZarvLRO::ProgressFn(), ZarvLRO::kPollAsUpdate,
                       pollMillis);
   // Set last, so that an exception from TrackTaskAsync does not leave the action marked as
   // waiting for a task that nobody tracks.
   waiting = true;
}

// False means that the fault has already gone to HandleFault, so callers just return. A method
// fault is passed on as it came; another Brask exception is wrapped in a system error that carries
// its message, a pattern the other host calls here follow too.
bool FailoverAction::ReloadVm() {
   try {
      InventoryManagerImpl::GetInstance()->GetOperationProvider()->ReloadVm(cfgPath);
      return true;
   } catch (const Pektra::MethodFault::Exception &e) {
      LogExecution(kLogError, "Failed to reload vm %1: %2 - aborting failover", cfgPath, &e);
      HandleFault(e.GetFault());
   } catch (const Brask::Exception &e) {
      LogExecution(kLogError, "Failed to reload vm %1: %2 - aborting failover", cfgPath, &e);
      HandleFault(SystemErrorWithReason(e.GetMessage()).GetPtr());
   }
   return false;
}

// Decides what becomes of a registered VM. A secondary fails, a running VM is Done, and one that
// was not cleanly powered off goes on to ReconfigureVm. A cleanly powered off VM is aborted on a
// Pelvo datastore; elsewhere the power-off file decides. A null result stands for a VM that was
// registered before, or a task that returned nothing.
void FailoverAction::RegisterCompletionCallback(Pektra::Any *result) {
   if (result != nullptr) {
      if (auto *registered = dynamic_cast<Pektra::MoRef *>(result)) {
         calydVmId = registered->GetId();
      }
      // Has to start before the wait below, which takes a VM that is no longer monitored for one
      // that was unregistered.
      MonitorVmQuestions(calydVmId, true);
   }
   // Also sets vm, which the steps from here on dereference. On false the action has already been
   // failed.
   if (!WaitForVmInInventory(result == nullptr)) {
      return;
   }
   LogExecution(kLogVerbose, "Registering vm done (vmid=%1, calydVmId=%2)", vm->GetId(), calydVmId);
   Ref<InventoryManagerImpl> inventory = InventoryManagerImpl::GetInstance();
   Ref<Tamsk::Vm::ConfigInfo> config;
   try {
      inventory->GetOperationProvider()->GetVmConfig(vm->GetId(), config);
   } catch (const Pektra::MethodFault::Exception &e) {
      LogExecution(kLogVerbose, "Failed to retrieve configuration for vm %1: %2", vm->GetId(), &e);
      HandleFault(e.GetFault());
      return;
   } catch (const Brask::Exception &e) {
      LogExecution(kLogVerbose, "Failed to retrieve configuration for vm %1: %2", vm->GetId(), &e);
      HandleFault(SystemErrorWithReason(e.GetMessage()).GetPtr());
      return;
   }
   // Tested before the power state, so that a running secondary is failed and not reported as
   // Done.
   if (config && config->ftInfo && config->ftInfo->role == 2) {
      LogExecution(kLogError, "Ignoring FT secondary vm %1", vm->GetId());
      Ref<Tamsk::Fault::InvalidOperationOnSecondaryVm> secondary(new Tamsk::Fault::InvalidOperationOnSecondaryVm());
      secondary->instanceUuid = std::string();
      HandleFault(secondary.GetPtr());
      return;
   }
   // The VM may have been powered on here while the action waited for the inventory. An unset
   // power state counts as not powered on.
   if (vm->localPowerState.isSet && vm->localPowerState.value == Inventory::Vm::kPoweredOn) {
      LogExecution(kLogVerbose, "Vm already powered on locally");
      state = Done;
      Complete();
      return;
   }
   bool cleanlyOff = false;
   // Only InvalidState is turned into a fault here; other exceptions leave this method.
   try {
      cleanlyOff = inventory->GetOperationProvider()->IsVmCleanlyPoweredOff(vm->GetId());
   } catch (const Tamsk::Fault::InvalidState::Exception &e) {
      LogExecution(kLogError, "Vm %1 is invalid - failing failover", vm->GetId());
      HandleFault(e.GetFault());
      return;
   }
   // A VM that did not shut down cleanly needs no look at the power-off file, since nobody can
   // have powered it off on purpose.
   if (!cleanlyOff) {
      ReconfigureVm();
      return;
   }
   if (inventory->IsPelvoDatastore(vm->GetId())) {
      LogExecution(kLogInfo, "Pelvo VM %1 was cleanly powered off", vm->GetId());
      HandleFault(Ref<Vask::Fault::FailoverAbort>(new Vask::Fault::FailoverAbort()).GetPtr());
      return;
   }
   state = CheckingForUserPowerOff;
   // Kept for the answer and the timer, which resume the failover through this operation from
   // outside the current step.
   Ref<ZarvLRO> lro(ZarvLRO::GetCurrent());
   if (!lro) {
      throw Brask::InvalidStateException("No operation to resume after the power-off file check");
   }
   Ref<FailoverAction> self(this);
   const std::string vmPath = vm->GetId();
   // Cleared for each check, because an action reset by Retry can come through here again with the
   // flag still set from its last run.
   _powerOffCheckEnded.store(false);
   // Armed before the check starts: its answer may come at once and cancels the timer.
   ZarvUtil_ScheduleTimerWrapper([self, lro, vmPath] { self->PowerOffFileCheckTimedOut(lro, vmPath); },
                                 static_cast<int64_t>(GetLroSettings().taskTimeoutMillis) * 1000, _powerOffCheckTimer,
                                 false);
   bool started = Cluster::ClusterManager::Get()->CheckPowerOffFile(
      vmPath, [self, lro](const std::string &answeredPath, PowerOffStatus status) {
         self->PowerOffFileCheckCompletion(lro, answeredPath, status);
      });
   if (!started) {
      // Closes the check and cancels the timer, so that a timeout does not fail the action a
      // second time.
      EndPowerOffFileCheck();
      HandleFault(SystemErrorWithReason("Could not initiate power off file check for " + vm->GetId()).GetPtr());
      return;
   }
   // Only the thread that runs this piece reads the flag, after the piece: the answer may already
   // have dispatched its continuation, which waits until the piece has returned.
   lro->SetAsynchronous();
   waiting = true;
}

// The exchange returns the old value, so just the first caller gets true and may continue the
// failover. If the answer arrives first, a timer that fires despite the cancel finds the flag set
// and returns.
bool FailoverAction::EndPowerOffFileCheck() {
   if (_powerOffCheckEnded.exchange(true)) {
      return false;
   }
   if (_powerOffCheckTimer) {
      _powerOffCheckTimer->Cancel();
   }
   return true;
}

void FailoverAction::PowerOffFileCheckTimedOut(const Ref<ZarvLRO> &lro, const std::string &vmPath) {
   // Does the exchange itself instead of calling EndPowerOffFileCheck, as the timer that method
   // would cancel is the one running now.
   if (_powerOffCheckEnded.exchange(true)) {
      return;
   }
   LogExecution(kLogError, "Aborting failover of %1 since the power-off file check did not end within %2 secs", vmPath,
                GetLroSettings().taskTimeoutMillis / 1000);
   Ref<FailoverAction> self(this);
   // Held by a reference that the callback copies, because the callback may run after this method
   // has returned.
   Ref<Pektra::MethodFault> timedOut(new Tamsk::Fault::Timedout());
   try {
      lro->DispatchCallback([self, timedOut] { return self->RunStep([&] { self->HandleFault(timedOut.GetPtr()); }); });
   } catch (const Brask::Exception &e) {
      LogExecution(kLogError, "Cannot resume the failover of %1 after its power-off file check: %2", cfgPath, &e);
   }
}

// Turns the answer into the next step but does not run it: the step that started the check may
// still be running, so state and vm are left to the dispatched callback. A finished file operation
// leads to ReconfigureVm, a missing file to FailoverAbort, and another status to a system error.
void FailoverAction::PowerOffFileCheckCompletion(const Ref<ZarvLRO> &lro, const std::string &vmPath,
                                                 PowerOffStatus status) {
   if (!EndPowerOffFileCheck()) {
      LogExecution(kLogVerbose, "Ignoring the late power-off file check of %1", vmPath);
      return;
   }
   Ref<FailoverAction> self(this);
   std::function<bool()> next;
   if (status == Cluster::ClusterManager::kPowerOffFileDone) {
      // Keeps the fault beyond the catch block, so that the dispatched step can still hand it to
      // HandleFault.
      Ref<Pektra::MethodFault> failed;
      try {
         InventoryManagerImpl::GetInstance()->ReportRavikPowerOff(vmPath);
      } catch (const Pektra::MethodFault::Exception &e) {
         failed = e.GetFault();
      } catch (const Brask::Exception &e) {
         failed = SystemErrorWithReason(e.GetMessage());
      }
      if (failed) {
         next = [self, failed] { return self->RunStep([&] { self->HandleFault(failed.GetPtr()); }); };
      } else {
         next = [self] { return self->RunStep([&] { self->ReconfigureVm(); }); };
      }
   } else if (status == Cluster::ClusterManager::kNoPowerOffFile) {
      LogExecution(kLogInfo,
                   "Aborting failover. vm %1 cleanly powered off and no power-off file. Assuming user power off",
                   vmPath);
      Ref<Pektra::MethodFault> abort(new Vask::Fault::FailoverAbort());
      next = [self, abort] { return self->RunStep([&] { self->HandleFault(abort.GetPtr()); }); };
   } else {
      LogExecution(kLogError, "Aborting failover of %1 since failed to check if there is a power-off file", vmPath);
      Ref<Pektra::MethodFault> error = SystemErrorWithReason("Failed to check for power-off file for " + vmPath);
      next = [self, error] { return self->RunStep([&] { self->HandleFault(error.GetPtr()); }); };
   }
   try {
      lro->DispatchCallback(next);
   } catch (const Brask::Exception &e) {
      LogExecution(kLogError, "Cannot resume the failover of %1 after its power-off file check: %2", cfgPath, &e);
   }
}

// The state is set first because RequestTracking chooses the callback by it and a fault is logged
// under its name.
void FailoverAction::ReconfigureVm() {
   state = Reconfiguring;
   Ref<InventoryManagerImpl> inventory = InventoryManagerImpl::GetInstance();
   Ref<Tamsk::Vm::ConfigSpec> spec(new Tamsk::Vm::ConfigSpec());
   inventory->UpdateVmShares(vmName, sharesPerVcpu, sharesPerMB, *spec);
   spec->locationId = std::string();
   LogExecution(kLogVerbose, "Reconfiguring vm");
   auto listener = std::make_shared<RavikTaskInfoListener>();
   Ref<Pektra::MoRef> task;
   try {
      inventory->GetOperationProvider()->ReconfigureVm(vm->GetId(), spec.GetPtr(), task);
   } catch (const Pektra::MethodFault::Exception &e) {
      LogExecution(kLogError, "Failed to initiate a reconfigure vm for %1: %2", vm->GetId(), &e);
      HandleFault(e.GetFault());
      return;
   } catch (const Brask::Exception &e) {
      LogExecution(kLogError, "Failed to initiate a reconfigure vm for %1: %2", vm->GetId(), &e);
      HandleFault(SystemErrorWithReason(e.GetMessage()).GetPtr());
      return;
   }
   RequestTracking(listener, task.GetPtr());
}

// Checks and loads the switch ports, then starts the power-on. The state stays Reconfiguring until
// the ports are loaded, so a fault from either port step is logged under that name. The result
// itself only decides whether a line is logged.
void FailoverAction::ReconfigureCompletionCallback(Pektra::Any *result) {
   if (result != nullptr) {
      LogExecution(kLogVerbose, "Reconfiguring vm %1 is done", vm->GetId());
   }
   if (!CheckDvPortCapacity()) {
      HandleFault(
         Ref<Tamsk::Fault::InsufficientResourcesFault>(new Tamsk::Fault::InsufficientResourcesFault()).GetPtr());
      return;
   }
   try {
      LoadDvPorts();
   } catch (const Pektra::MethodFault::Exception &e) {
      LogExecution(kLogError, "Failed to load Dv ports for %1: %2", vm->GetId(), &e);
      HandleFault(e.GetFault());
      return;
   } catch (const Brask::Exception &e) {
      LogExecution(kLogError, "Failed to load Dv ports for %1: %2", vm->GetId(), &e);
      HandleFault(SystemErrorWithReason(e.GetMessage()).GetPtr());
      return;
   }
   state = PoweringOn;
   LogExecution(kLogVerbose, "Powering on vm");
   auto listener = std::make_shared<RavikTaskInfoListener>();
   Ref<Pektra::MoRef> task;
   try {
      InventoryManagerImpl::GetInstance()->GetOperationProvider()->PowerOnVm(vm->GetId(), task);
   } catch (const Pektra::MethodFault::Exception &e) {
      LogExecution(kLogError, "Failed to initiate a power on for %1: %2", vm->GetId(), &e);
      HandleFault(e.GetFault());
      return;
   } catch (const Brask::Exception &e) {
      LogExecution(kLogError, "Failed to initiate a power on for %1: %2", vm->GetId(), &e);
      HandleFault(SystemErrorWithReason(e.GetMessage()).GetPtr());
      return;
   }
   RequestTracking(listener, task.GetPtr());
}

// Counts the VM's ports per switch and compares them with what this host has free. With two
// connections to switch A and one to B the need is A 2 and B 1, so a single free port on A gives
// false. An unknown host, a VM without a switch map, or a switch the host does not list does not
// block the power-on.
bool FailoverAction::CheckDvPortCapacity() {
   Ref<InventoryManagerImpl> inventory = InventoryManagerImpl::GetInstance();
   Ref<Inventory::Host> host = inventory->GetHost(InventoryManagerImpl::GetLocalHostId());
   if (!host || !vm->dvsSwitchMap) {
      return true;
   }
   std::map<std::string, int32_t> needed;
   for (const auto &[port, connection] : *vm->dvsSwitchMap) {
      ++needed[connection.second];
   }
   for (const auto &[key, info] : host->dvsSwitchInfoMap) {
      auto wanted = needed.find(info->dvsUuid);
      if (wanted != needed.end() && wanted->second > info->numPortsAvailable) {
         LogExecution(kLogError, "Switch %1 only has %2 ports while the Vm %3 requires %4", info->dvsUuid,
                      info->numPortsAvailable, vm->GetId(), wanted->second);
         return false;
      }
   }
   return true;
}

// Loads each port from a file below the VM's base path. On a Pelvo or Marro datastore
// "/a/b/vm.vmx" gives the base "/a/b", and port 12 of switch S is read from "/a/b/.dvsData/S/12".
// Failures are thrown, and ReconfigureCompletionCallback turns them into the action's fault.
void FailoverAction::LoadDvPorts() {
   Ref<InventoryManagerImpl> inventory = InventoryManagerImpl::GetInstance();
   const bool pelvo = inventory->IsPelvoDatastore(cfgPath);
   std::string base;
   if (pelvo || inventory->IsMarroDatastore(cfgPath)) {
      size_t slash = cfgPath.rfind('/');
      base = slash == std::string::npos ? std::string() : cfgPath.substr(0, slash);
   } else {
      base = Vask::GetDatastorePath(cfgPath);
   }
   // Comes before the test of the switch map, so a path without a base fails even a VM that has no
   // ports to load. A path without a slash, or with its only slash in front, gives such an empty
   // base.
   if (base.empty()) {
      LogExecution(kLogError, "%1 path was not found for Vm %2", pelvo ? "folder" : "directory", cfgPath);
      Ref<Tamsk::Fault::InvalidDatastore> missing(new Tamsk::Fault::InvalidDatastore());
      missing->name = cfgPath;
      missing->ThrowFault();
   }
   if (!vm->dvsSwitchMap) {
      return;
   }
   Inventory::InventoryOperationProvider *operations = inventory->GetOperationProvider();
   for (const auto &[port, connection] : *vm->dvsSwitchMap) {
      const std::string &portKey = connection.first;
      const std::string &switchUuid = connection.second;
      operations->LoadDvsPorts(switchUuid, portKey, base + "/.dvsData/" + switchUuid + "/" + portKey);
   }
}

// The one place that posts the restart event; a VM found already running becomes Done without it.
void FailoverAction::PowerOnCompletionCallback() {
   LogExecution(kLogVerbose, "Power on vm %1 done", vm->GetId());
   Vask::PostEventEx(cfgPath, kRestartedEvent, "warning", Ref<EventArguments>(), Ref<Pektra::MethodFault>());
   state = Done;
   Complete();
}

bool FailoverAction::HandleFault(Pektra::MethodFault *taskFault) {
   // Keeps the fault alive for the rest of this method, whoever owned it before.
   Ref<Pektra::MethodFault> held(taskFault);
   // Someone else registered the VM first, which serves the failover just as well: it is reloaded
   // and treated as already registered. If the reload fails, ReloadVm has dealt with that fault
   // itself.
   if (state == Registering && dynamic_cast<Tamsk::Fault::AlreadyExists *>(taskFault) != nullptr) {
      if (ReloadVm()) {
         RegisterCompletionCallback(nullptr);
      }
      return true;
   }
   if (state == Init || state > PoweringOn) {
      NOT_REACHED();
   }
   LogExecution(kLogVerbose, "Got fault while failing over vm. %1: %2 (state = %3)", cfgPath, taskFault,
                GetStateName(state));
   // The types are compared exactly, so a fault derived from one of these three still posts the
   // event, and so does a null fault. The three cover a VM that is gone, one in the wrong power
   // state and a failover given up on purpose.
   const Pektra::Type *type = taskFault != nullptr ? taskFault->GetType() : nullptr;
   if (type != Pektra::GetType<Pektra::Fault::ManagedObjectNotFound>() &&
       type != Pektra::GetType<Tamsk::Fault::InvalidPowerState>() &&
       type != Pektra::GetType<Vask::Fault::FailoverAbort>() &&
       Vask::KelmarkLink::Get().GetLong(0, "ravik.reportFailoverFailEvent") != 0) {
      Ref<Tamsk::Event::VmFailoverFailed> event(new Tamsk::Event::VmFailoverFailed());
      Vask::StampVmEvent(event.GetPtr(), cfgPath);
      event->reason = held;
      Vask::EventManagerImpl::Post(event);
   }
   // Fault, state and status are all in place before Complete runs. Unregistering is only a mark
   // here; the host is asked to drop the VM in UnregisterVm.
   fault = held;
   state = Unregistering;
   status = kFailed;
   Complete();
   return true;
}

// Only an action in status kDisabled is tried again; the kFailed left by HandleFault is not
// enough. With failoverMaxRetries at 3, the calls that find retryCount at 0, 1 and 2 are granted
// and the fourth is refused. The delay is 0 on a refusal, but is left untouched for an action that
// succeeded.
bool FailoverAction::Retry(const ExecutionRetrySettings &settings, uint32_t &delaySeconds) {
   if (IsSucceeded()) {
      return false;
   }
   delaySeconds = 0;
   if (status != kDisabled) {
      return false;
   }
   if (retryCount >= settings.failoverMaxRetries) {
      LogExecution(kLogWarning, "Failover action (%1) reaches max retry count", opId);
      return false;
   }
   ++retryCount;
   delaySeconds = settings.failoverRetryDelaySecs;
   LogExecution(kLogInfo, "Action %1 will be retried for the #%2 time after %3 secs", opId, retryCount, delaySeconds);
   ClearFault();
   // Back to the start, so that the next Execute looks the VM up afresh; retryCount is kept, as it
   // carries the limit across runs.
   state = Init;
   return true;
}

// Takes back the registration after a failed failover. Brask exceptions are only logged, so the
// fault recorded for the action stays the one that made it fail.
void FailoverAction::UnregisterVm() {
   LogExecution(kLogVerbose, "%1Unregistering VM (cfgPath=%2, calydVmId=%3) after VM failover action failure",
                registeredByAction ? "" : "NOT ", cfgPath, calydVmId);
   if (!registeredByAction) {
      return;
   }
   try {
      InventoryManagerImpl::GetInstance()->GetOperationProvider()->UnregisterVm(cfgPath);
   } catch (const Tamsk::Fault::InvalidKey::Exception &e) {
      LogExecution(kLogVerbose, "Failed to unregister VM having invalid cfgPath=%1, %2", cfgPath, &e);
   } catch (const Brask::Exception &e) {
      LogExecution(kLogError, "Failed to unregister VM cfgPath=%1, %2", cfgPath, &e);
   }
}

int64_t FailoverAction::InventoryWaitSleeps() { return gInventoryWaitSleeps.load(std::memory_order_relaxed); }

// Blocks its thread until the inventory shows the VM and then sets vm. On false it has already
// called HandleFault, with ManagedObjectNotFound for a VM that vanished or Timedout at the limit.
bool FailoverAction::WaitForVmInInventory(bool alreadyRegistered) {
   Brask::System::Clock &clock = Brask::System::GetClock();
   const int64_t start = clock.MonotonicMicros();
   int64_t elapsed = 0;
   Ref<InventoryManagerImpl> inventory = InventoryManagerImpl::GetInstance();
   for (;;) {
      Ref<Inventory::Vm> found;
      if (inventory->GetLocalVm(cfgPath, found)) {
         vm = found;
         // After a fresh registration, being listed is enough. A VM that was registered before is
         // listed anyway, so there a connection state that is set and equal to 0 is required as
         // well.
         if (!alreadyRegistered) {
            return true;
         }
         if (vm->connectionState.isSet && vm->connectionState.value == 0) {
            return true;
         }
      } else if (!calydVmId.empty() && !IsVmQuestionMonitored(calydVmId)) {
         LogExecution(kLogWarning, "Vm %1 is unregistered before added to the inventory - failing failover", cfgPath);
         Ref<Pektra::Fault::ManagedObjectNotFound> missing(new Pektra::Fault::ManagedObjectNotFound());
         Pektra::MoRef::Get(missing->obj, Pektra::GetManagedType<Tamsk::VirtualMachine>(), cfgPath);
         HandleFault(missing.GetPtr());
         return false;
      }
      // Looks at the time taken before the last sleep, so the VM gets one more lookup after the
      // limit has passed. Apart from the time the lookups take, the polls fall at 2, 7, 12 and so
      // on to 57 and 62 seconds; 62 is the first value above 59, and the wait fails at the poll
      // after it, at about 67 seconds.
      if (elapsed > kInventoryWaitLimitSecs) {
         LogExecution(kLogError, "Register VM %1 took too long (%2 secs) - failing failover", cfgPath, elapsed);
         HandleFault(Ref<Tamsk::Fault::Timedout>(new Tamsk::Fault::Timedout()).GetPtr());
         return false;
      }
      // The microseconds choose the length of the sleep, the whole seconds feed the limit. The
      // first 2 seconds allow about twenty looks 100 ms apart, after which they come every 5
      // seconds.
      const int64_t spent = clock.MonotonicMicros() - start;
      elapsed = spent / 1000000;
      gInventoryWaitSleeps.fetch_add(1, std::memory_order_relaxed);
      Brask::System::SleepOnClock(spent < kInventoryQuickWindowMicros ? kInventoryQuickPollMicros
                                                                      : kInventoryPollMicros);
   }
}

}  // namespace Execution
}  // namespace Vask
