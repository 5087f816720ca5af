#include "zarv/vask/ravik/execution/commandAction.h"

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/tamskTypes.h"
#include "vask/vaskTypes.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"

namespace Vask {
namespace Execution {

CommandAction::CommandAction(uint32_t placementType, const std::string &cfgPath, const std::string &opId)
   : cfgPath(cfgPath), opId(opId), vmName(cfgPath), placementType(placementType) {}

CommandAction::~CommandAction() = default;

bool CommandAction::Retry(const ExecutionRetrySettings &, uint32_t &) { return false; }

void CommandAction::Abort(uint32_t newStatus) {
   status = newStatus;
   fault = Brask::MakeRef<Tamsk::Fault::InvalidState>();
}

void CommandAction::ClearFault() {
   fault = nullptr;
   status = kNoFailure;
}

std::string CommandAction::GetTypeName() const {
   if (!placementTypeSet) {
      return std::string();
   }
   return Pektra::GetEnumType<Vask::PlacementType>()->GetValueName(static_cast<int32_t>(placementType));
}

const char *FailoverAction::GetStateName(uint32_t state) {
   static const char *const kNames[] = {"init",          "registering", "checking for user power off",
                                        "reconfiguring", "powering on", "done",
                                        "un-registering"};
   return state < sizeof(kNames) / sizeof(kNames[0]) ? kNames[state] : "unknown";
}

FailoverAction::FailoverAction(const std::string &cfgPath, const std::string &opId, double sharesPerVcpu,
                               double sharesPerMB)
   : CommandAction(static_cast<uint32_t>(Vask::PlacementType::VmFailover), cfgPath, opId),
     sharesPerVcpu(sharesPerVcpu),
     sharesPerMB(sharesPerMB) {}

// The restart steps come with the failover action's own work; until then a started failover
// refuses to run rather than pretend it restarted the VM.
void FailoverAction::Execute() { throw Brask::NotSupportedException("FailoverAction::Execute"); }

bool FailoverAction::IsSucceeded() { return state == Done && !fault; }

std::string FailoverAction::ToString() {
   return "FailoverAction opId = " + opId + ", vm = " + cfgPath + ", state = " + GetStateName(state);
}

StartSecondaryAction::StartSecondaryAction(const std::string &cfgPath, const std::string &opId,
                                           const std::string &secondaryHost, uint32_t secondaryHostPort)
   : CommandAction(static_cast<uint32_t>(Vask::PlacementType::FtRestartSecondary), cfgPath, opId),
     secondaryHost(secondaryHost),
     secondaryHostPort(secondaryHostPort) {}

void StartSecondaryAction::Execute() { throw Brask::NotSupportedException("StartSecondaryAction::Execute"); }

bool StartSecondaryAction::IsSucceeded() { return successful; }

std::string StartSecondaryAction::ToString() {
   return "StartSecondaryAction opId = " + opId + ", primary = " + cfgPath + ", target = " + secondaryHost;
}

CommandActionLRO::CommandActionLRO(const Brask::Ref<CommandAction> &action)
   : ZarvLRO(std::string(), false, std::string(), action->opId, ScheduleKey("internal", "CommandActionLRO"), 2,
             false, nullptr, LroQueueKind::LongRunning),
     action(action) {}

CommandActionLRO::~CommandActionLRO() = default;

std::string CommandActionLRO::GetStatsName() { return "CommandActionLRO"; }

void CommandActionLRO::Run() { action->Execute(); }

}  // namespace Execution
}  // namespace Vask
