#include "zarv/vask/ravik/execution/executionManager.h"

#include <map>
#include <mutex>
#include <string>

#include "tamsk/lib/brask/main/logger.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/vask/ravik/agentUtil.h"
#include "zarv/vask/ravik/execution/commandAction.h"
#include "zarv/vask/ravik/execution/executionLog.h"
#include "zarv/vask/ravik/execution/vmPlacementActionScheduler.h"

namespace Vask {
namespace Execution {

namespace {

std::mutex gMutex;
Brask::Ref<ExecutionManager> gInstance;  // under gMutex; null: the stand-in

}  // namespace

Brask::Service::Logger *ExecutionLogger() {
   static Brask::Service::Logger *logger = Vask::GetLogger("Execution").Detach();
   return logger;
}

Brask::Ref<ExecutionManager> ExecutionManager::Get() {
   std::lock_guard<std::mutex> hold(gMutex);
   if (!gInstance) {
      gInstance = new ExecutionManagerImpl();
   }
   return gInstance;
}

void ExecutionManager::Publish(const Brask::Ref<ExecutionManager> &manager) {
   Brask::Ref<ExecutionManager> old;
   std::lock_guard<std::mutex> hold(gMutex);
   old = gInstance;
   gInstance = manager;
}

ExecutionManagerImpl::ExecutionManagerImpl()
   : _scheduler(new VmPlacementActionScheduler(Brask::MakeRef<ZarvMutex>("RavikExecution", 6))) {
   _scheduler->SetMaxConcurrency(static_cast<int32_t>(Vask::PlacementType::FtRestartSecondary), 1);
}

ExecutionManagerImpl::~ExecutionManagerImpl() = default;

void ExecutionManagerImpl::CompleteAction(const Brask::Ref<CommandAction> &action) {
   // Outcomes are not reported yet; an ended action only gives its VM and its slot back.
   if (action->status != CommandAction::kSameTypeExists) {
      _scheduler->RemoveAction(action);
   }
}

void ExecutionManagerImpl::StartActions(const Brask::Ref<ExecutionCommand> &command) {
   _scheduler->StartActions(command);
}

void ExecutionManagerImpl::ExecuteRecommendations(Vask::SimpleHostRecommendation *recommendation) {
   if (recommendation == nullptr || !recommendation->vms) {
      return;
   }
   // Group the VMs per target host as the commands would be; an index outside the host table has
   // no host to go to.
   std::map<std::string, int32_t> perHost;
   const auto &vms = recommendation->vms->GetValues();
   for (size_t i = 0; i < vms.size(); ++i) {
      if (!recommendation->recommendedHosts || !recommendation->hostIndex ||
          i >= recommendation->recommendedHosts->GetValues().size()) {
         continue;
      }
      int32_t index = recommendation->recommendedHosts->GetValues()[i];
      const auto &hosts = recommendation->hostIndex->GetValues();
      if (index < 0 || static_cast<size_t>(index) >= hosts.size()) {
         continue;
      }
      ++perHost[hosts[index]];
   }
   Brask::Service::Logger *logger = ExecutionLogger();
   for (const auto &[host, count] : perHost) {
      if (logger->level >= Brask::Service::kLogInfo) {
         Brask::Service::Log(logger, Brask::Service::kLogInfo, "No execution commands yet: %1 vms for host %2",
                             count, host);
      }
   }
}

}  // namespace Execution
}  // namespace Vask
