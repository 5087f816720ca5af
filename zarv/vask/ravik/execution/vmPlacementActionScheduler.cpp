#include "zarv/vask/ravik/execution/vmPlacementActionScheduler.h"

#include <exception>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/tamskTypes.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvLro.h"
#include "zarv/vask/ravik/execution/actionFaults.h"
#include "zarv/vask/ravik/execution/commandAction.h"
#include "zarv/vask/ravik/execution/executionCommand.h"
#include "zarv/vask/ravik/execution/executionLog.h"
#include "zarv/vask/ravik/execution/executionManager.h"
#include "zarv/vask/ravik/interfaces/placementManager.h"

namespace Vask {
namespace Execution {

using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace {

std::string TypeName(int32_t placementType) {
   return Pektra::GetEnumType<Vask::PlacementType>()->GetValueName(placementType);
}

// Without a manager (before the module start) nobody would be told of the outcome anyway.
void CompleteThroughManager(const Brask::Ref<CommandAction> &action) {
   if (Brask::Ref<ExecutionManager> manager = ExecutionManager::Get()) {
      manager->CompleteAction(action);
   }
}

}  // namespace

VmPlacementActionScheduler::VmPlacementActionScheduler(const Brask::Ref<ZarvMutex> &lock) : _lock(lock) {
   _vmActions.max_load_factor(1.0);
}

VmPlacementActionScheduler::~VmPlacementActionScheduler() = default;

void VmPlacementActionScheduler::SetMaxConcurrency(int32_t placementType, int32_t limit) {
   ActionList selected;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      _maxConcurrency[placementType] = limit;
      LogExecution(kLogVerbose, "[ActionScheduler] Max concurrency for type %1 is %2", placementType, limit);
      // Actions that arrived before the type had a limit (failovers before the first cluster
      // configuration) would otherwise wait for an unrelated arrival or completion.
      SelectActionsToRun(selected);
   }
   StartSelected(selected);
}

void VmPlacementActionScheduler::StartActions(const Brask::Ref<ExecutionCommand> &command) {
   ActionList actions;
   command->GetActions(actions);
   LogExecution(kLogVerbose, "Start a command with %1 actions on local host", static_cast<uint64_t>(actions.size()));
   AssignPriorities(actions);
   ActionList refused;
   ActionList selected;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      for (const Brask::Ref<CommandAction> &action : actions) {
         if (!AddPendingAction(action)) {
            LogExecution(kLogVerbose, "Action %1 is aborted", action->cfgPath);
            refused.push_back(action);
         }
      }
      SelectActionsToRun(selected);
   }
   for (const Brask::Ref<CommandAction> &action : refused) {
      AbortAction(action);
   }
   StartSelected(selected);
}

void VmPlacementActionScheduler::AssignPriorities(const ActionList &actions) {
   Brask::Ref<Placement::PlacementManager> placement = Placement::PlacementManager::GetInstance();
   for (const Brask::Ref<CommandAction> &action : actions) {
      if (action->status > CommandAction::kFailed) {
         continue;
      }
      bool enabled = false;
      uint32_t priority = 0;
      if (placement) {
         placement->GetRestartPriorityByKind(static_cast<int32_t>(action->placementType), action->cfgPath, enabled,
                                             priority);
      }
      if (enabled) {
         action->priority = static_cast<int32_t>(priority);
      } else {
         LogExecution(kLogWarning, "VM %1 is disabled in local configuration, fail %2 action", action->cfgPath,
                      action->GetTypeName());
         action->Abort(CommandAction::kDisabled);
      }
   }
}

bool VmPlacementActionScheduler::AddPendingAction(const Brask::Ref<CommandAction> &action) {
   if (action->status > CommandAction::kFailed) {
      return false;
   }
   auto existing = _vmActions.find(action->cfgPath);
   if (existing != _vmActions.end()) {
      LogExecution(kLogVerbose, "An action of Vm %1 exists", action->cfgPath);
      action->Abort(existing->second->GetTypeName() == action->GetTypeName() ? CommandAction::kSameTypeExists
                                                                             : CommandAction::kOtherTypeExists);
      return false;
   }
   _vmActions.emplace(action->cfgPath, action);
   GetBucket(action->priority).pending.push_back(action);
   LogExecution(kLogVerbose, "Added pending action opId = %1, cfgPath = %2, type = %3, priority = %4", action->opId,
                action->cfgPath, action->GetTypeName(), action->priority);
   return true;
}

VmPlacementActionScheduler::PriorityBucket &VmPlacementActionScheduler::GetBucket(int32_t priority) {
   Brask::Ref<PriorityBucket> &bucket = _buckets[priority];
   if (!bucket) {
      bucket = new PriorityBucket();
   }
   return *bucket;
}

void VmPlacementActionScheduler::SelectActionsToRun(ActionList &out) {
   out.clear();
   for (auto it = _buckets.rbegin(); it != _buckets.rend(); ++it) {
      PriorityBucket &bucket = *it->second;
      if (bucket.running.empty() && bucket.pending.empty()) {
         continue;
      }
      // Only the highest bucket with work is looked at: lower priorities wait for it to empty.
      while (!bucket.pending.empty()) {
         const Brask::Ref<CommandAction> &next = bucket.pending.front();
         int32_t type = static_cast<int32_t>(next->placementType);
         int32_t limit = _maxConcurrency[type];
         int32_t &running = _runningCount[type];
         if (limit < 1 || running >= limit) {
            LogExecution(kLogVerbose, "%1 actions are still pending because type %2 reaches max concurrency %3",
                         static_cast<uint64_t>(bucket.pending.size()), TypeName(type), limit);
            return;
         }
         bucket.running.insert(next);
         out.push_back(next);
         ++running;
         bucket.pending.pop_front();
      }
      return;
   }
}

void VmPlacementActionScheduler::StartSelected(const ActionList &actions) {
   for (const Brask::Ref<CommandAction> &action : actions) {
      LogExecution(kLogVerbose, "Execute action opId = %1 for %2", action->opId, action->cfgPath);
      try {
         ZarvLroList::QueueOrThrow(Brask::Ref<CommandActionLRO>(new CommandActionLRO(action)).GetPtr());
      } catch (const Brask::Exception &e) {
         // The action holds a running slot and its VM's entry; completing it as failed frees both
         // and reports the VM, so that it can be placed again.
         LogExecution(kLogError, "Cannot start action opId = %1: %2", action->opId, e.GetMessage());
         action->fault = SystemErrorWithReason("Too many outstanding operations");
         action->status = CommandAction::kFailed;
         CompleteThroughManager(action);
      }
   }
}

void VmPlacementActionScheduler::AbortAction(const Brask::Ref<CommandAction> &action) {
   LogExecution(kLogVerbose, "Abort action %1, reason = %2", action->opId, action->status);
   CompleteThroughManager(action);
}

void VmPlacementActionScheduler::RemoveAction(const Brask::Ref<CommandAction> &action) {
   if (action->status > CommandAction::kFailed) {
      return;
   }
   ActionList selected;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      auto entry = _vmActions.find(action->cfgPath);
      if (entry == _vmActions.end()) {
         return;
      }
      _vmActions.erase(entry);
      GetBucket(action->priority).running.erase(action);
      --_runningCount[static_cast<int32_t>(action->placementType)];
      LogExecution(kLogVerbose, "Action is removed: opId = %1", action->opId);
      SelectActionsToRun(selected);
   }
   StartSelected(selected);
}

void VmPlacementActionScheduler::RetryAction(const Brask::Ref<CommandAction> &action) {
   ActionList selected;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      if (!AddPendingAction(action)) {
         LogExecution(kLogVerbose, "Action %1 is aborted", action->cfgPath);
      }
      SelectActionsToRun(selected);
   }
   StartSelected(selected);
   if (action->status > CommandAction::kFailed) {
      AbortAction(action);
   }
}

bool VmPlacementActionScheduler::IsVmActionRunning(uint32_t, const std::string &vmId) {
   ZarvMutexHold hold(_lock.GetPtr());
   if (_vmActions.find(vmId) == _vmActions.end()) {
      return false;
   }
   for (const auto &[priority, bucket] : _buckets) {
      for (const Brask::Ref<CommandAction> &action : bucket->running) {
         if (action->cfgPath == vmId) {
            return true;
         }
      }
   }
   return false;
}

bool VmPlacementActionScheduler::HasActionOfType(const std::string &cfgPath, uint32_t placementType) const {
   auto found = _vmActions.find(cfgPath);
   return found != _vmActions.end() && found->second->placementType == placementType;
}

void VmPlacementActionScheduler::Dump(Brask::Writer &writer) {
   ZarvMutexHold hold(_lock.GetPtr());
   Brask::Format(writer, "\t %1 Vms are being scheduled\n", static_cast<uint64_t>(_vmActions.size()));
   for (const auto &[cfgPath, action] : _vmActions) {
      Brask::Format(writer, "\t\t %1, opId = %2\n", cfgPath, action->opId);
   }
   const char *indent = "\t\t";
   for (const auto &[priority, bucket] : _buckets) {
      Brask::Format(writer, "\t Priority Bucket %1\n", priority);
      Brask::Format(writer, "%1 %2 Running Actions\n", indent, static_cast<uint64_t>(bucket->running.size()));
      for (const Brask::Ref<CommandAction> &action : bucket->running) {
         Brask::Format(writer, "%1\t %2\n", indent, action->ToString());
      }
      Brask::Format(writer, "%1 %2 Pending Actions\n", indent, static_cast<uint64_t>(bucket->pending.size()));
      for (const Brask::Ref<CommandAction> &action : bucket->pending) {
         Brask::Format(writer, "%1\t %2\n", indent, action->ToString());
      }
   }
}

}  // namespace Execution
}  // namespace Vask
