#include "zarv/vask/ravik/policies/vmOperations/vmOperations.h"

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/system/dateTime.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvLro.h"
#include "zarv/vask/ravik/inventory/statsProvider.h"
#include "zarv/vask/ravik/core/eventManager.h"
#include "zarv/vask/ravik/policies/policy.h"
#include "zarv/vask/ravik/core/postEventEx.h"
#include "zarv/common/workItems.h"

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
   StampVmEvent(event.GetPtr(), vmId);
   event->isTemplate = false;
   return event;
}

void PostVmEvent(const Brask::Ref<Tamsk::Event::Event> &event) { EventManagerImpl::Post(event); }

template <class F>
bool IsFault(const Pektra::MethodFault *fault) {
   return fault != nullptr && fault->GetType() == Pektra::GetType<F>();
}

const char *MessageOf(const Brask::Exception *failure) { return failure != nullptr ? failure->what() : ""; }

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

void VmOperationsManager::VmResetOperation::Start() { CreateScreenshot(); }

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
   if (IsFault<Tamsk::Fault::InvalidOperationOnSecondaryVm>(fault) ||
       IsFault<Pektra::Fault::ManagedObjectNotFound>(fault)) {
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

void VmOperationsManager::VmImmediateResetOperation::Start() { ResetVm(); }

void VmOperationsManager::VmImmediateResetOperation::ResetVm() { VmResetOperation::ResetVm(); }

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

void VmOperationsManager::VmTerminateOperation::Start() { TerminateVm(); }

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

// --- The manager's steps ---------------------------------------------------------------------------

void VmOperationsManager::PerformResets(const std::map<std::string, VmHealth::FailureType> &vms) {
   if (vms.empty()) {
      return;
   }
   LogPolicy(kLogInfo, "Resetting a list of %1 VMs", static_cast<uint64_t>(vms.size()));
   Brask::Ref<VmOperationsManager> self(this);
   ResetCompletion completion = [self](const std::string &vmId, bool success, Brask::Exception *failure) {
      self->ResetCompleted(vmId, success, failure);
   };
   Brask::Ref<Inventory::InventoryOperationProvider> operations = GetOperationProvider();
   for (const auto &[vmId, failureType] : vms) {
      Brask::MakeRef<VmResetOperation>(vmId, std::string(), failureType, completion, operations)->Start();
   }
}

void VmOperationsManager::PerformImmediateResets(const std::vector<std::string> &vms) {
   if (vms.empty()) {
      return;
   }
   LogPolicy(kLogInfo, "Immediately resetting a list of %1 VMs", static_cast<uint64_t>(vms.size()));
   Brask::Ref<VmOperationsManager> self(this);
   ResetCompletion completion = [self](const std::string &vmId, bool success, Brask::Exception *failure) {
      self->ImmediateResetCompleted(vmId, success, failure);
   };
   Brask::Ref<Inventory::InventoryOperationProvider> operations = GetOperationProvider();
   for (const std::string &vmId : vms) {
      Brask::MakeRef<VmImmediateResetOperation>(vmId, completion, operations)->Start();
   }
}

void VmOperationsManager::PerformTerminations(const std::map<std::string, Brask::Ref<TerminateState>> &vms) {
   if (vms.empty()) {
      return;
   }
   LogPolicy(kLogInfo, "Terminating a list of %1 VMs", static_cast<uint64_t>(vms.size()));
   Brask::Ref<VmOperationsManager> self(this);
   TerminateCompletion completion = [self](const std::string &vmId, const Brask::Ref<State> &state, bool success,
                                           Brask::Exception *failure) {
      self->TerminateCompleted(vmId, state, success, failure);
   };
   Brask::Ref<Inventory::InventoryOperationProvider> operations = GetOperationProvider();
   for (const auto &[vmId, state] : vms) {
      Brask::MakeRef<VmTerminateOperation>(vmId, Brask::Ref<State>(state), completion, operations)->Start();
   }
}

void VmOperationsManager::CheckIoStats(const std::map<std::string, HeartbeatType> &vms) {
   if (vms.empty()) {
      return;
   }
   LogPolicy(kLogInfo, "Checking io stats on a list of %1 VMs", static_cast<uint64_t>(vms.size()));
   Brask::Ref<VmMonitoringConfigProvider> settings;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      settings = _vmMonitoringConfigProvider;
   }
   // Without the VM-monitoring settings there is no interval to look at: the reset goes ahead.
   int32_t interval = settings ? settings->GetIoStatsInterval() : 0;
   for (const auto &[vmId, type] : vms) {
      StartCheckVmMetrics(vmId, type, interval);
   }
}

namespace {

constexpr int32_t kVmDiskReads = 0x90002;
constexpr int32_t kVmDiskWrites = 0x90003;
constexpr int32_t kVmNetworkUsage = 0x30000;
constexpr int32_t kVmDiskUsage = 0x20000;
constexpr uint32_t kDefaultIoStatsSamples = 10;

Brask::Ref<Tamsk::PerformanceManager::MetricId> Metric(int32_t counterId, const char *instance) {
   Brask::Ref<Tamsk::PerformanceManager::MetricId> metric(new Tamsk::PerformanceManager::MetricId());
   metric->counterId = counterId;
   metric->instance = instance;
   return metric;
}

bool IsIoCounter(int32_t counterId) {
   return counterId == kVmDiskUsage || counterId == kVmNetworkUsage || counterId == kVmDiskReads ||
          counterId == kVmDiskWrites;
}

// Every failure to learn the VM's IO counts as no IO, so that the reset goes ahead.
bool IoSeenIn(const std::string &vmId, Tamsk::PerformanceManager::EntityMetricBase *answer, Brask::Exception *error) {
   if (error != nullptr) {
      LogPolicy(kLogError, "Received unexpected exception for %1: %2", vmId, error->what());
      return false;
   }
   if (answer == nullptr) {
      LogPolicy(kLogError, "Could not retrieve VM IO stats for vm %1", vmId);
      return false;
   }
   auto *metric = dynamic_cast<Tamsk::PerformanceManager::EntityMetric *>(answer);
   if (metric == nullptr || !metric->value) {
      LogPolicy(kLogError, "Could not retrieve VM IO stats for vm %1 metric series is null", vmId);
      return false;
   }
   bool ioSeen = false;
   for (uint32_t i = 0; i < metric->value->GetLength(); ++i) {
      Tamsk::PerformanceManager::MetricSeries *series = metric->value->Get(i);
      int32_t counterId = series != nullptr && series->id ? series->id->counterId : 0;
      auto *ints = dynamic_cast<Tamsk::PerformanceManager::IntSeries *>(series);
      // An accepted counter whose series is not one of integers is passed over like an unknown one.
      if (!IsIoCounter(counterId) || ints == nullptr) {
         LogPolicy(kLogWarning, "Invalid counter id %1", counterId);
         continue;
      }
      if (!ints->value) {
         continue;
      }
      const std::vector<int64_t> &values = ints->value->GetValues();
      for (size_t index = 0; index < values.size(); ++index) {
         LogPolicy(kLogVerbose, "IO metrics value is %1 at %2 for metric %3", values[index],
                   static_cast<uint64_t>(index), counterId);
         ioSeen = ioSeen || values[index] > 0;
      }
   }
   return ioSeen;
}

}  // namespace

void VmOperationsManager::StartCheckVmMetrics(const std::string &vmId, HeartbeatType, int32_t intervalSec) {
   Brask::Ref<VmOperationsManager> self(this);
   if (intervalSec <= 0) {
      LogPolicy(kLogWarning, "Interval <= 0, so won't check for IO stats");
      ZarvUtil_ScheduleWorkItem([self, vmId] { self->IoStatsChecked(vmId, false); });
      return;
   }
   Brask::Ref<Inventory::StatsProvider> stats = GetStatsProvider();
   int64_t now = Brask::DateTime::NowUtc().ToMicros();
   Brask::DateTime endTime = Brask::DateTime::FromMicros(now, false);
   Brask::DateTime startTime = Brask::DateTime::FromMicros(now - static_cast<int64_t>(intervalSec) * 1000000, false);
   Brask::Ref<Pektra::DataArray<Tamsk::PerformanceManager::MetricId>> metrics(
      new Pektra::DataArray<Tamsk::PerformanceManager::MetricId>());
   metrics->Append(Metric(kVmDiskReads, "*").GetPtr());
   metrics->Append(Metric(kVmDiskWrites, "*").GetPtr());
   metrics->Append(Metric(kVmNetworkUsage, "").GetPtr());
   Brask::Ref<VmMonitoringConfigProvider> settings;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      settings = _vmMonitoringConfigProvider;
   }
   Pektra::Optional<int32_t> maxSamples(
      static_cast<int32_t>(settings ? settings->GetMaxIoStatsSamples() : kDefaultIoStatsSamples));
   stats->QueryStats(
      vmId, startTime, endTime, maxSamples, metrics.GetPtr(),
      [self](const std::string &queried, Tamsk::PerformanceManager::EntityMetricBase *metric, Brask::Exception *error) {
         self->IoStatsChecked(queried, IoSeenIn(queried, metric, error));
      });
}

// --- Answers delivered to the VM's state ---------------------------------------------------------

namespace {

std::shared_ptr<Brask::Exception> CopyOf(const Brask::Exception *failure) {
   return std::shared_ptr<Brask::Exception>(failure != nullptr ? failure->Clone() : nullptr);
}

// Each visitor acts only on a state of its kind for the same VM at the step that waits for its
// answer; anything else has moved on and the answer is dropped.
class VmResetCompletionVisitor : public Visitor<ResetState> {
public:
   VmResetCompletionVisitor(const std::string &vmId, bool success, const Brask::Exception *failure)
       : _vmId(vmId), _success(success), _failure(CopyOf(failure)) {}
   void Visit(ResetState &state) override {
      if (state.vmId == _vmId && state.GetProgress() == ResetState::ResetInProgress) {
         state.ResetCompleted(_success, _failure.get());
      }
   }

private:
   std::string _vmId;
   bool _success;
   std::shared_ptr<Brask::Exception> _failure;
};

class VmImmediateResetCompletionVisitor : public Visitor<ImmediateResetState> {
public:
   VmImmediateResetCompletionVisitor(const std::string &vmId, bool success) : _vmId(vmId), _success(success) {}
   void Visit(ImmediateResetState &state) override {
      if (state.vmId == _vmId && state.GetProgress() == ImmediateResetState::ImmediateResetInProgress) {
         state.ResetCompleted(_success);
      }
   }

private:
   std::string _vmId;
   bool _success;
};

class VmCheckIoStatsCompletionVisitor : public Visitor<ResetState> {
public:
   VmCheckIoStatsCompletionVisitor(const std::string &vmId, bool reset) : _vmId(vmId), _reset(reset) {}
   void Visit(ResetState &state) override {
      if (state.vmId != _vmId || state.GetProgress() != ResetState::ResetCheckingIoStats) {
         return;
      }
      if (_reset) {
         state.SetIoStatsChecked();
      } else {
         state.ResetCompleted(false, nullptr);
      }
   }

private:
   std::string _vmId;
   bool _reset;
};

class VmTerminateCompletionVisitor : public Visitor<TerminateState> {
public:
   VmTerminateCompletionVisitor(const std::string &vmId, const Brask::Ref<State> &state, bool success,
                                const Brask::Exception *failure)
       : _vmId(vmId), _state(state), _success(success), _failure(CopyOf(failure)) {}
   void Visit(TerminateState &state) override {
      if (state.vmId == _vmId && state.GetProgress() == TerminateState::TerminateInProgress) {
         state.TerminateCompleted(_success, _state.GetPtr(), _failure.get());
      }
   }

private:
   std::string _vmId;
   Brask::Ref<State> _state;
   bool _success;
   std::shared_ptr<Brask::Exception> _failure;
};

}  // namespace

void VmOperationsManager::DeliverToState(const std::string &vmId, VisitorBase &visitor) {
   ZarvMutexHold hold(_lock.GetPtr());
   Brask::Ref<State> state = _vmOpTable->Find(vmId);
   if (state) {
      state->Accept(&visitor);
   }
}

void VmOperationsManager::ResetCompleted(const std::string &vmId, bool success, Brask::Exception *failure) {
   VmResetCompletionVisitor visitor(vmId, success, failure);
   DeliverToState(vmId, visitor);
   ArmPendingWork(GetRescanDelayMicros());
}

void VmOperationsManager::ImmediateResetCompleted(const std::string &vmId, bool success, Brask::Exception *) {
   VmImmediateResetCompletionVisitor visitor(vmId, success);
   DeliverToState(vmId, visitor);
   // The VM needs time to boot before its heartbeats mean anything again.
   ArmPendingWork(20 * GetRescanDelayMicros());
}

void VmOperationsManager::TerminateCompleted(const std::string &vmId, const Brask::Ref<State> &state, bool success,
                                             Brask::Exception *failure) {
   VmTerminateCompletionVisitor visitor(vmId, state, success, failure);
   DeliverToState(vmId, visitor);
   ArmPendingWork(GetRescanDelayMicros());
}

void VmOperationsManager::IoStatsChecked(const std::string &vmId, bool ioSeen) {
   LogPolicy(kLogVerbose, "Reset vm %1: %2", vmId, !ioSeen);
   VmCheckIoStatsCompletionVisitor visitor(vmId, !ioSeen);
   DeliverToState(vmId, visitor);
   ArmPendingWork(GetRescanDelayMicros());
}

}  // namespace VmOperations
}  // namespace Policies
}  // namespace Vask
