#pragma once

// The host's action scheduler: every action of the execution commands that reach this host gets a
// restart priority, one action per VM at a time, waits in its priority's bucket and starts, in its
// own long-running operation, under a concurrency limit per placement type. Higher priorities go
// first; a lower bucket waits until every higher one is empty.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/common/zarvMutex.h"

namespace Brask {
class Writer;
}  // namespace Brask

namespace Vask {
namespace Execution {

class CommandAction;
class ExecutionCommand;

class VmPlacementActionScheduler : public Brask::ObjectImpl {
public:
   using ActionList = std::vector<Brask::Ref<CommandAction>>;

   // Running actions are told apart by their identity.
   struct ActionHash {
      size_t operator()(const Brask::Ref<CommandAction> &action) const noexcept {
         return std::hash<const void *>()(action.GetPtr());
      }
   };

   class PriorityBucket : public Brask::ObjectImpl {
   public:
      PriorityBucket() { running.max_load_factor(1.0); }
      std::unordered_set<Brask::Ref<CommandAction>, ActionHash> running;
      std::list<Brask::Ref<CommandAction>> pending;
   };

   // The lock is the execution manager's "RavikExecution"; the scheduler guards its tables with it.
   explicit VmPlacementActionScheduler(const Brask::Ref<ZarvMutex> &lock);
   ~VmPlacementActionScheduler() override;

   // Sets the type's limit and starts what it lets run.
   void SetMaxConcurrency(int32_t placementType, int32_t limit);
   void StartActions(const Brask::Ref<ExecutionCommand> &command);
   // An ended action leaves the tables and makes room for the next ones.
   void RemoveAction(const Brask::Ref<CommandAction> &action);
   // An action given back for a retry, with the priority it had.
   void RetryAction(const Brask::Ref<CommandAction> &action);
   // True only while an action of the VM runs (not while it waits); the type is not looked at.
   bool IsVmActionRunning(uint32_t placementType, const std::string &vmId);
   // Under the lock: whether the VM has a pending or running action of the type.
   bool HasActionOfType(const std::string &cfgPath, uint32_t placementType) const;
   void Dump(Brask::Writer &writer);

private:
   void AssignPriorities(const ActionList &actions);
   // Under the lock: false for a refused action, which then carries its status.
   bool AddPendingAction(const Brask::Ref<CommandAction> &action);
   // Under the lock.
   void SelectActionsToRun(ActionList &out);
   // Without the lock.
   void StartSelected(const ActionList &actions);
   void AbortAction(const Brask::Ref<CommandAction> &action);
   // Under the lock: the bucket of the priority, made on first use.
   PriorityBucket &GetBucket(int32_t priority);

   Brask::Ref<ZarvMutex> _lock;
   std::map<int32_t, int32_t> _maxConcurrency;  // under _lock
   std::map<int32_t, int32_t> _runningCount;  // under _lock
   std::unordered_map<std::string, Brask::Ref<CommandAction>> _vmActions;  // under _lock
   std::map<int32_t, Brask::Ref<PriorityBucket>> _buckets;  // under _lock
};

}  // namespace Execution
}  // namespace Vask
