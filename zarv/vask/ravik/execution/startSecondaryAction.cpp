#include "zarv/vask/ravik/execution/startSecondaryAction.h"

#include <memory>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/tamskTypes.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvLro.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/execution/actionFaults.h"
#include "zarv/vask/ravik/execution/executionLog.h"
#include "zarv/vask/ravik/inventory/hal/ravikTaskInfo.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/vm.h"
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

const char kSucceededEvent[] = "com.velmor.dovc.HA.StartFTSecondarySucceededEvent";
const char kFailedEvent[] = "com.velmor.dovc.HA.StartFTSecondaryFailedEvent";

Ref<Pektra::MethodFault> NewInvalidState() { return Ref<Pektra::MethodFault>(new Tamsk::Fault::InvalidState()); }

}  // namespace

StartSecondaryAction::StartSecondaryAction(const std::string &cfgPath, const std::string &opId,
                                           const std::string &secondaryHost, uint32_t secondaryHostPort)
    : CommandAction(static_cast<uint32_t>(Vask::PlacementType::FtRestartSecondary), cfgPath, opId),
      secondaryHost(secondaryHost),
      secondaryHostPort(secondaryHostPort) {}

StartSecondaryAction::~StartSecondaryAction() = default;

bool StartSecondaryAction::IsSucceeded() { return successful; }

std::string StartSecondaryAction::ToString() {
   return "cfgPath = " + cfgPath + ", successful = " + (successful ? "true," : "false, ") + "opId = " + opId +
          ", secondaryCfgPath = " + secondaryCfgPath + ", secondaryHost = " + secondaryHost +
          ", Fault = " + (fault ? fault->GetType()->GetName() : std::string("N/A")) +
          "Reason = " + std::to_string(status);
}

bool StartSecondaryAction::RunStep(const std::function<void()> &piece) {
   // An action that has ended already (done, or failed and completed) is not ended twice.
   return RunPiece(
      piece, [this] { return successful || status == kFailed; },
      [this](Pektra::MethodFault *thrown) { HandleFault(thrown); });
}

void StartSecondaryAction::Execute() {
   RunStep([this] {
      LogExecution(kLogInfo, "Starting secondary for primary vm %1", cfgPath);
      if (!InventoryManagerImpl::GetInstance()->GetLocalVm(cfgPath, vm)) {
         LogExecution(kLogError, "Failed to execute starting FT secondary command: primary vm %1 is not in inventory",
                      cfgPath);
         HandleFault(NewInvalidState().GetPtr());
         return;
      }
      if (!vm->ftPairCfg.isSet) {
         LogExecution(kLogError,
                      "Failed to execute starting FT secondary command: primary vm %1 does not have secondary config "
                      "file path",
                      cfgPath);
         HandleFault(NewInvalidState().GetPtr());
         return;
      }
      secondaryCfgPath = vm->ftPairCfg.value;
      Ref<Vask::HostInfo> info;
      Ref<Cluster::ClusterManager> cluster = Cluster::ClusterManager::Get();
      if (!cluster || !cluster->GetHostInfo(secondaryHost, info) || !info) {
         LogExecution(kLogError,
                      "Failed to execute starting FT secondary command: can not find information for secondary host %1",
                      secondaryHost);
         HandleFault(NewInvalidState().GetPtr());
         return;
      }
      hostAddresses = info->ipAddress;
      if (!hostAddresses || hostAddresses->GetValues().empty()) {
         LogExecution(kLogError,
                      "Failed to execute starting FT secondary command: secondary host %1 has no management network "
                      "addresses",
                      secondaryHost);
         HandleFault(NewInvalidState().GetPtr());
         return;
      }
      nextAddress = 0;
      sslThumbprint = info->sslThumbprint;
      StartSecondaryAndTrack();
   });
}

void StartSecondaryAction::StartSecondaryAndTrack() {
   const std::string address = hostAddresses->GetValues().at(nextAddress);
   ++nextAddress;
   LogExecution(kLogVerbose, "StartSecondary  for vm %1, secondary cfg %2, secondary host %3, secondary host port %4",
                vm->GetId(), secondaryCfgPath, address, secondaryHostPort);
   Ref<Pektra::MethodFault> failed;
   try {
      ZarvLRO *lro = ZarvLRO::GetCurrent();
      if (lro == nullptr) {
         throw Brask::InvalidStateException("No operation to track the task on");
      }
      auto listener = std::make_shared<RavikTaskInfoListener>();
      Ref<Pektra::MoRef> task;
      InventoryManagerImpl::GetInstance()->GetOperationProvider()->StartSecondaryVm(
         vm.GetPtr(), secondaryCfgPath, address, static_cast<int32_t>(secondaryHostPort), sslThumbprint, task);
      if (!task) {
         throw Brask::InvalidStateException("The host answered no task");
      }
      Ref<StartSecondaryAction> self(this);
      lro->TrackTaskAsync(
         listener, task.GetPtr(),
         [self](Tamsk::TaskInfo *) { return self->RunStep([&] { self->StartSecondaryCompletionCallback(); }); },
         [self](Pektra::MethodFault *taskFault) {
            Ref<Pektra::MethodFault> held(taskFault);
            return self->RunStep([&] { self->HandleFault(held.GetPtr()); });
         },
         100, -2, ZarvLRO::ProgressFn(), ZarvLRO::kPollAsUpdate, -2);
      waiting = true;
      return;
   } catch (const Brask::Exception &e) {
      LogExecution(kLogVerbose,
                   "StartSecondary failed for vm %1, secondary cfg %2, secondary host %3, secondary host port %4: %5",
                   vm->GetId(), secondaryCfgPath, address, secondaryHostPort, &e);
      failed = FaultOfCurrentException();
   }
   HandleFault(failed.GetPtr());
}

void StartSecondaryAction::StartSecondaryCompletionCallback() {
   LogExecution(kLogVerbose, "StartSecondary succeeded for vm %1, secondary cfg %2, secondary host %3 using port %4",
                vm->GetId(), secondaryCfgPath, secondaryHost, secondaryHostPort);
   PostOutcome(kSucceededEvent, "info", nullptr);
   fault = nullptr;
   successful = true;
   Complete();
}

bool StartSecondaryAction::HandleFault(Pektra::MethodFault *taskFault) {
   Ref<Pektra::MethodFault> held(taskFault);
   LogExecution(kLogError, "StartSecondary failed for vm %1, secondary cfg %2, secondary host %3 using port %4: %5",
                cfgPath, secondaryCfgPath, secondaryHost, secondaryHostPort, taskFault);
   if (taskFault != nullptr && taskFault->GetType() == Pektra::GetType<Tamsk::Fault::HostConnectFault>()) {
      if (hostAddresses && nextAddress < hostAddresses->GetValues().size()) {
         LogExecution(kLogError, "Retrying restart secondary vm %1 on host %2 using ip %3 and port %4", cfgPath,
                      secondaryHost, hostAddresses->GetValues()[nextAddress], secondaryHostPort);
         StartSecondaryAndTrack();
         return false;
      }
      LogExecution(kLogError,
                   "Fail to restart secondary vm %1 on host %2: could not find ip address to connect to successfully",
                   secondaryCfgPath, secondaryHost);
      held = NewInvalidState();
   } else {
      LogExecution(kLogError, "Fail to restart secondary vm %1 on host %2: %3", secondaryCfgPath, secondaryHost,
                   taskFault);
   }
   fault = held;
   PostOutcome(kFailedEvent, "error", held.GetPtr());
   successful = false;
   status = kFailed;
   Complete();
   return true;
}

void StartSecondaryAction::PostOutcome(const char *eventTypeId, const char *severity, Pektra::MethodFault *outcome) {
   Ref<EventArguments> arguments = StringArgument("secondaryCfgPath", secondaryCfgPath);
   Ref<EventArguments> host = StringArgument("secondaryHost", secondaryHost);
   arguments->Append(host->Get(0));
   Vask::PostEventEx(cfgPath, eventTypeId, severity, arguments, Ref<Pektra::MethodFault>(outcome));
}

bool StartSecondaryAction::Retry(const ExecutionRetrySettings &settings, uint32_t &delaySeconds) {
   if (successful) {
      LogExecution(kLogVerbose, "StartSecondary task %1 succeeded after #%2 retries", opId, retryCount);
      return false;
   }
   delaySeconds = 0;
   const bool refused = status == kDisabled || status == kOtherTypeExists;
   const bool busy = status == kFailed && fault && fault->GetType() == Pektra::GetType<Tamsk::Fault::TaskInProgress>();
   if (!refused && !busy) {
      return false;
   }
   if (retryCount >= settings.startSecondaryMaxRetries) {
      LogExecution(kLogWarning, "Action (%1) reaches max retry count (%2 >= %3)", opId, retryCount,
                   settings.startSecondaryMaxRetries);
      return false;
   }
   ++retryCount;
   delaySeconds = settings.startSecondaryRetryDelaySecs;
   LogExecution(kLogInfo, "Retry action %1 for the #%2 time after %3 secs", opId, retryCount, delaySeconds);
   ClearFault();
   return true;
}

}  // namespace Execution
}  // namespace Vask
