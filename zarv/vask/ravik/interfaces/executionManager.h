#pragma once

// Failover execution as the other rooms see it: placement hands it the recommendations to run.
// The execution module start makes the implementation and publishes it here.

#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Tamsk::Vm {
class QuestionInfo;
}  // namespace Tamsk::Vm

namespace Vask {
class SimpleHostRecommendation;

namespace Execution {

class CommandAction;
class ExecutionCommand;

class ExecutionManager : public virtual Brask::Object {
public:
   // Master only: false, logged, when this agent is no master or the recommendation is null.
   virtual bool ExecuteRecommendations(const Brask::Ref<Vask::SimpleHostRecommendation> &recommendation) = 0;
   // An action ended, ran or refused; may be called from any thread, never under the execution lock.
   virtual void CompleteAction(const Brask::Ref<CommandAction> &action) = 0;
   // A command's actions go to this host's scheduler.
   virtual void StartActions(const Brask::Ref<ExecutionCommand> &command) = 0;
   // Answers the question when it is one the agent answers by itself.
   virtual void AnswerVmQuestion(const std::string &vmId, const Brask::Ref<Tamsk::Vm::QuestionInfo> &question) = 0;
   // The VMs (by host-management id) whose unregistration an action wants to learn of.
   virtual void MonitorVm(const std::string &calydVmId, bool monitor) = 0;
   virtual bool IsVmMonitored(const std::string &calydVmId) = 0;

   // The module start: the "Execution" logger, a new manager published in place of any earlier
   // one, and its start. True.
   static bool Init();
   // The published instance; null before the module start.
   static Brask::Ref<ExecutionManager> Get();
   // Tests publish their doubles; null withdraws the instance.
   static void Publish(const Brask::Ref<ExecutionManager> &manager);

protected:
   virtual ~ExecutionManager() = default;
};

}  // namespace Execution
}  // namespace Vask
