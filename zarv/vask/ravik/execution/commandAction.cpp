/*
 * Holds what the execution actions share: their failure state, the guard around each piece of
 * their work, and the operation that runs them. CommandActionLRO calls Execute, whose work can run
 * in pieces through RunPiece, and Complete passes the ended action to the execution manager.
 */
#include "zarv/vask/ravik/execution/commandAction.h"

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/tamskTypes.h"
#include "vask/vaskTypes.h"
#include "zarv/vask/ravik/execution/actionFaults.h"
#include "zarv/vask/ravik/execution/executionLog.h"
#include "zarv/vask/ravik/execution/executionManager.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"

namespace Vask {
namespace Execution {

// The VM's name starts out as its configuration path, so logs have something to show until a real
// name is set.
CommandAction::CommandAction(uint32_t placementType, const std::string &cfgPath, const std::string &opId)
    : cfgPath(cfgPath), opId(opId), vmName(cfgPath), placementType(placementType) {}

CommandAction::~CommandAction() = default;

// By default an action is not retried, and the delay is left untouched.
bool CommandAction::Retry(const ExecutionRetrySettings &, uint32_t &) { return false; }

void CommandAction::Abort(uint32_t newStatus) {
   status = newStatus;
   fault = Brask::MakeRef<Tamsk::Fault::InvalidState>();
}

void CommandAction::ClearFault() {
   fault = nullptr;
   status = kNoFailure;
}

// The exception is turned into a fault inside the handler, but endWithFault runs after it, outside
// the try; what endWithFault itself throws goes on to the caller.
bool CommandAction::RunPiece(const std::function<void()> &piece, const std::function<bool()> &hasEnded,
                             const std::function<void(Pektra::MethodFault *)> &endWithFault) {
   waiting = false;
   Brask::Ref<Pektra::MethodFault> thrown;
   try {
      piece();
      return !waiting;
   } catch (...) {
      thrown = FaultOfCurrentException();
   }
   // An action that has ended already must not end twice, so the late exception is only logged,
   // and waiting stays as the piece left it.
   if (hasEnded()) {
      LogExecution(Brask::Service::kLogError, "Action %1 for %2 threw after its end: %3", opId, cfgPath,
                   thrown.GetPtr());
      return !waiting;
   }
   // The piece may have set waiting before it threw. It is reset so that only what endWithFault
   // starts can keep the operation open.
   waiting = false;
   endWithFault(thrown.GetPtr());
   return !waiting;
}

void CommandAction::Complete() {
   if (Brask::Ref<ExecutionManager> manager = ExecutionManager::Get()) {
      manager->CompleteAction(Brask::Ref<CommandAction>(this));
   }
}

std::string CommandAction::GetTypeName() const {
   if (!placementTypeSet) {
      return std::string();
   }
   return Pektra::GetEnumType<Vask::PlacementType>()->GetValueName(static_cast<int32_t>(placementType));
}

CommandActionLRO::CommandActionLRO(const Brask::Ref<CommandAction> &action)
    : ZarvLRO(std::string(), false, std::string(), action->opId, ScheduleKey("internal", "CommandActionLRO"), 2, false,
              nullptr, LroQueueKind::LongRunning),
      action(action) {}

CommandActionLRO::~CommandActionLRO() = default;

std::string CommandActionLRO::GetStatsName() { return "CommandActionLRO"; }

void CommandActionLRO::Run() { action->Execute(); }

}  // namespace Execution
}  // namespace Vask
