#pragma once

// The base of the actions of execution commands (one VM's restart, in failoverAction.h, or the
// start of a fault-tolerance secondary, in startSecondaryAction.h) as the action scheduler keeps,
// starts and refuses them, and the long-running operation each started action runs in.

#include <cstdint>
#include <functional>
#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/common/zarvLro.h"

namespace Pektra {
class MethodFault;
}  // namespace Pektra

namespace Vask {
enum class PlacementType : int32_t;

namespace Inventory {
class Vm;
}  // namespace Inventory

namespace Execution {

// The fixed retry rules of the execution manager, handed to every action's Retry.
struct ExecutionRetrySettings {
   uint32_t _updateBatchIntervalSeconds = 10;
   uint32_t startSecondaryMaxRetries = 5;
   uint32_t startSecondaryRetryDelaySecs = 10;
   uint32_t failoverMaxRetries = 1;
   uint32_t failoverRetryDelaySecs = 10;
};

class CommandAction : public Brask::ObjectImpl {
public:
   // Why an action did not run or failed; 0 while it runs, succeeded or was cleared for a retry.
   enum Status : uint32_t {
      kNoFailure = 0,
      kFailed = 1,
      kDisabled = 2,  // the VM is disabled for this placement type here
      kSameTypeExists = 3,  // the VM has an action of this type already
      kOtherTypeExists = 4,  // the VM has an action of another type
      kSharesUnavailable = 5  // its command could not compute the shares
   };

   CommandAction(uint32_t placementType, const std::string &cfgPath, const std::string &opId);
   ~CommandAction() override;

   // Starts the work; it ends, maybe on another thread, with ExecutionManager::CompleteAction.
   virtual void Execute() = 0;
   virtual bool IsSucceeded() = 0;
   // One line for logs and dumps.
   virtual std::string ToString() = 0;
   // The object's own, for a const action.
   using Brask::ObjectImpl::ToString;
   // True with a delay: the action goes back to the scheduler after that many seconds.
   virtual bool Retry(const ExecutionRetrySettings &settings, uint32_t &delaySeconds);
   // Refused or aborted: the status and a new InvalidState fault.
   virtual void Abort(uint32_t status);
   virtual void ClearFault();

   // "VmFailover", "FtRestartSecondary"; empty when no type was set.
   std::string GetTypeName() const;

   // The action's fields are set by its command, by the scheduler under the execution lock and by
   // the action itself while it runs; only one of them touches an action at a time.
   const std::string cfgPath;
   const std::string opId;
   Brask::Ref<Vask::Inventory::Vm> vm;
   std::string vmName;
   std::string calydVmId;
   Brask::Ref<Pektra::MethodFault> fault;
   uint32_t status = kNoFailure;
   int32_t priority = 0;
   uint32_t placementType;
   bool placementTypeSet = true;
   uint32_t retryCount = 0;

protected:
   // Runs one piece of the action's work on its operation's thread. A call that throws past the
   // piece ends the action through endWithFault (unless hasEnded says it has ended already), so
   // that its slot and its VM are always given back. True when the operation may finish: the
   // piece left no task or asynchronous check behind, which it marks by setting waiting.
   bool RunPiece(const std::function<void()> &piece, const std::function<bool()> &hasEnded,
                 const std::function<void(Pektra::MethodFault *)> &endWithFault);
   // Hands the ended action to the execution manager.
   void Complete();

   bool waiting = false;
};

// The long-running operation of one started action.
class CommandActionLRO : public ZarvLRO {
public:
   explicit CommandActionLRO(const Brask::Ref<CommandAction> &action);
   ~CommandActionLRO() override;

   void Run() override;
   std::string GetStatsName() override;

   Brask::Ref<CommandAction> action;
};

}  // namespace Execution
}  // namespace Vask
