#include "zarv/vask/ravik/policies/vmOperations/vmOperations.h"

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/system/dateTime.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvLro.h"
#include "zarv/vask/ravik/eventManagerStandin.h"
#include "zarv/vask/ravik/policies/policy.h"
#include "zarv/vask/ravik/postEventEx.h"

namespace Vask {
namespace Policies {
namespace VmOperations {

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace {

const char *ResetReason(uint32_t failureType) {
   // Any other value counts as an application heartbeat failure.
   switch (failureType) {
   case VmHealth::GuestHeartbeatFailure:
      return "ventixHeartbeatFailure";
   case VmHealth::GuestCrashFailure:
      return "guestOsCrashFailure";
   case VmHealth::ComponentFailure:
      return "vmcpResetApdCleared";
   default:
      return "appHeartbeatFailure";
   }
}

// A VM event as the event manager expects it: now, the calling thread's task, the VM; the event
// manager adds this host.
template <class E>
Brask::Ref<E> NewVmEvent(const std::string &vmId) {
   Brask::Ref<E> event(new E());
   event->key = 0;
   event->chainId = 0;
   event->createdTime = Brask::DateTime::Now();
   event->userName = std::string();
   ZarvLRO *task = ZarvLRO::GetCurrent();
   event->changeTag = task != nullptr ? task->GetTaskIdRef() : std::string();
   event->isTemplate = false;
   Tamsk::Event::Event::SetVmArgument(event.GetPtr(), vmId);
   return event;
}

void PostVmEvent(const Brask::Ref<Tamsk::Event::Event> &event) {
   Standins::EventManagerStandin::LogEventAsync(event);
}

template <class F>
bool IsFault(const Pektra::MethodFault *fault) {
   return fault != nullptr && fault->GetType() == Pektra::GetType<F>();
}

const char *MessageOf(const Brask::Exception *failure) {
   return failure != nullptr ? failure->what() : "";
}

}  // namespace

// --- Reset ---------------------------------------------------------------------------------------

VmOperationsManager::VmResetOperation::VmResetOperation(
   const std::string &vmId, const std::string &screenshotPath, uint32_t failureType, const ResetCompletion &completion,
   const Brask::Ref<Inventory::InventoryOperationProvider> &operations)
   : _vmId(vmId),
     _screenshotPath(screenshotPath),
     _failureType(failureType),
     _completion(completion),
     _operations(operations) {}

void VmOperationsManager::VmResetOperation::Start() {
   CreateScreenshot();
}

void VmOperationsManager::VmResetOperation::CreateScreenshot() {
   _screenshotPath.clear();
   Brask::Ref<VmResetOperation> self(this);
   try {
      _operations->CreateScreenshotAsync(
         _vmId, [self](Pektra::Primitive<std::string> *path) { self->ScreenshotTaken(path); },
         [self](Brask::Exception *failure) {
            LogPolicy(kLogWarning, "Error while getting screenshot for VM %1: %2", self->_vmId, MessageOf(failure));
            self->ResetVm();
         });
   } catch (const Brask::Exception &e) {
      LogPolicy(kLogError, "Failed to issue CreateScreenshotAsync operation for %1: %2, aborting reset", _vmId,
                e.what());
      ResetFailed(const_cast<Brask::Exception *>(&e));
   }
}

void VmOperationsManager::VmResetOperation::ScreenshotTaken(Pektra::Primitive<std::string> *path) {
   if (path != nullptr) {
      _screenshotPath = path->GetValue();
      LogPolicy(kLogVerbose, "The screenshot path returned is %1", _screenshotPath);
   } else {
      LogPolicy(kLogWarning, "Got a null screenshot result for %1", _vmId);
   }
   ResetVm();
}

void VmOperationsManager::VmResetOperation::ResetVm() {
   Brask::Ref<VmResetOperation> self(this);
   try {
      _operations->ResetAsync(
         _vmId, [self] { self->ReportReset(); }, [self](Brask::Exception *failure) { self->ResetFailed(failure); });
   } catch (const Brask::Exception &e) {
      LogPolicy(kLogError, "Failed to issue ResetAsync operation for %1: %2", _vmId, e.what());
      ResetFailed(const_cast<Brask::Exception *>(&e));
   }
}

void VmOperationsManager::VmResetOperation::ReportReset() {
   LogPolicy(kLogInfo, "VM %1 has been reset", _vmId);
   PostBeingReset(ResetReason(_failureType));
   _completion(_vmId, true, nullptr);
}

void VmOperationsManager::VmResetOperation::PostBeingReset(const char *reason) {
   if (_screenshotPath.empty()) {
      Brask::Ref<Tamsk::Event::VmTeskBeingResetEvent> event = NewVmEvent<Tamsk::Event::VmTeskBeingResetEvent>(_vmId);
      event->reason = std::string(reason);
      PostVmEvent(event);
      return;
   }
   Brask::Ref<Tamsk::Event::VmTeskBeingResetWithScreenshotEvent> event =
      NewVmEvent<Tamsk::Event::VmTeskBeingResetWithScreenshotEvent>(_vmId);
   event->reason = std::string(reason);
   event->screenshotFilePath = _screenshotPath;
   PostVmEvent(event);
}

void VmOperationsManager::VmResetOperation::ResetFailed(Brask::Exception *failure) {
   // Only the host's faults tell why; anything else (or nothing) is an ordinary failure.
   auto *faultException = dynamic_cast<Pektra::MethodFault::Exception *>(failure);
   const Pektra::MethodFault *fault = faultException != nullptr ? faultException->GetFault() : nullptr;
   if (IsFault<Tamsk::Fault::InvalidOperationOnSecondaryVm>(fault) || IsFault<Pektra::Fault::ManagedObjectNotFound>(fault)) {
      LogPolicy(kLogWarning, "Reset operation for VM %1 failed with %2. Stopped retrying!", _vmId, MessageOf(failure));
      _completion(_vmId, true, nullptr);
      return;
   }
   if (IsFault<Tamsk::Fault::CannotAccessVmComponent>(fault)) {
      LogPolicy(kLogWarning, "VM has component failure. Reset operation cannot be performed on VM %1", _vmId);
      _completion(_vmId, true, nullptr);
      PostEventEx(_vmId, "com.velmor.dovc.HA.CannotResetVmWithInaccessibleDatastore", "warning",
                  Brask::MakeRef<EventArguments>(), nullptr);
      return;
   }
   LogPolicy(kLogWarning, "Error while resetting VM %1: %2", _vmId, MessageOf(failure));
   PostVmEvent(NewVmEvent<Tamsk::Event::VmTeskResetFailedEvent>(_vmId));
   _completion(_vmId, false, failure);
}

// --- Immediate reset -----------------------------------------------------------------------------

VmOperationsManager::VmImmediateResetOperation::VmImmediateResetOperation(
   const std::string &vmId, const ResetCompletion &completion,
   const Brask::Ref<Inventory::InventoryOperationProvider> &operations)
   : VmResetOperation(vmId, std::string(), 0, completion, operations) {}

void VmOperationsManager::VmImmediateResetOperation::Start() {
   ResetVm();
}

void VmOperationsManager::VmImmediateResetOperation::ResetVm() {
   VmResetOperation::ResetVm();
}

void VmOperationsManager::VmImmediateResetOperation::ReportReset() {
   LogPolicy(kLogInfo, "VM %1 has been reset", _vmId);
   PostBeingReset("appImmediateResetRequest");
   _completion(_vmId, true, nullptr);
}

// --- Termination ---------------------------------------------------------------------------------

VmOperationsManager::VmTerminateOperation::VmTerminateOperation(
   const std::string &vmId, const Brask::Ref<State> &state, const TerminateCompletion &completion,
   const Brask::Ref<Inventory::InventoryOperationProvider> &operations)
   : _vmId(vmId), _state(state), _completion(completion), _operations(operations) {}

void VmOperationsManager::VmTerminateOperation::Start() {
   TerminateVm();
}

void VmOperationsManager::VmTerminateOperation::TerminateVm() {
   Brask::Ref<VmTerminateOperation> self(this);
   try {
      _operations->TerminateAsync(
         _vmId, [self] { self->_completion(self->_vmId, self->_state, true, nullptr); },
         [self](Brask::Exception *failure) { self->TerminateFailed(failure); });
   } catch (const Brask::Exception &e) {
      LogPolicy(kLogError, "Failed to issue TerminateAsync operation for %1: %2", _vmId, e.what());
      TerminateFailed(const_cast<Brask::Exception *>(&e));
   }
}

void VmOperationsManager::VmTerminateOperation::TerminateFailed(Brask::Exception *failure) {
   LogPolicy(kLogWarning, "Error while terminating VM %1: %2", _vmId, MessageOf(failure));
   _completion(_vmId, _state, false, failure);
}

}  // namespace VmOperations
}  // namespace Policies
}  // namespace Vask
