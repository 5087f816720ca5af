#pragma once

// Failover execution as placement and the host's actions see it: the master hands it each
// recommendation that placement made, commands bring their actions to the host's scheduler, and an
// action that ended hands itself back. The process-wide instance runs the actions of local commands
// through its scheduler and, so far, logs what it would send per target host; tests publish a
// recording one in its place.

#include <cstdint>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Vask {
class SimpleHostRecommendation;

namespace Execution {

class CommandAction;
class ExecutionCommand;
class VmPlacementActionScheduler;

class ExecutionManager : public virtual Brask::Object {
public:
   // Master only: starts the recommended VMs, grouped by target host.
   virtual void ExecuteRecommendations(Vask::SimpleHostRecommendation *recommendation) = 0;
   // An action ended, ran or refused; may be called from any thread, never under the execution lock.
   virtual void CompleteAction(const Brask::Ref<CommandAction> &action) = 0;
   // A command's actions go to this host's scheduler.
   virtual void StartActions(const Brask::Ref<ExecutionCommand> &command) = 0;

   // The published instance; the process-wide stand-in until something else is published.
   static Brask::Ref<ExecutionManager> Get();
   // Null brings the stand-in back.
   static void Publish(const Brask::Ref<ExecutionManager> &manager);

protected:
   virtual ~ExecutionManager() = default;
};

class ExecutionManagerImpl : public ExecutionManager, public Brask::ObjectImpl {
public:
   ExecutionManagerImpl();
   ~ExecutionManagerImpl() override;

   void ExecuteRecommendations(Vask::SimpleHostRecommendation *recommendation) override;
   void CompleteAction(const Brask::Ref<CommandAction> &action) override;
   void StartActions(const Brask::Ref<ExecutionCommand> &command) override;

   VmPlacementActionScheduler *GetScheduler() const { return _scheduler.GetPtr(); }

private:
   Brask::Ref<VmPlacementActionScheduler> _scheduler;
};

}  // namespace Execution
}  // namespace Vask
