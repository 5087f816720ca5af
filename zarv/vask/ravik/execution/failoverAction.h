#pragma once

// The restart of one failed-over VM on this host: register it (or reload it when it is registered
// already), wait until the inventory knows it, refuse an FT secondary, finish at once when it runs,
// give up when a cleanly powered-off VM was powered off by its user, reconfigure it with the
// cluster's flattened shares, check and load its distributed-switch ports and power it on.
//
// Register, reconfigure and power-on are host tasks: a step only starts one and returns, the
// action's long-running operation tracks it, and the next step runs as the operation's
// continuation when the task succeeds. The steps of one action never overlap, so the action's
// fields need no lock; every object that outlives a step holds a reference to the action.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tamsk/lib/brask/main/ref.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/execution/commandAction.h"

class RavikTaskInfoListener;
class ZarvLRO;

namespace Brask::System {
class ScheduledItem;
}  // namespace Brask::System

namespace Pektra {
class Any;
class MoRef;
}  // namespace Pektra

namespace Vask {
namespace Execution {

class FailoverAction : public CommandAction {
public:
   enum State : uint32_t {
      Init = 0,
      Registering = 1,
      CheckingForUserPowerOff = 2,
      Reconfiguring = 3,
      PoweringOn = 4,
      Done = 5,
      Unregistering = 6,
   };
   // "init" ... "un-registering"; empty for a value past the last state.
   static const char *GetStateName(uint32_t state);

   FailoverAction(const std::string &cfgPath, const std::string &opId, double sharesPerVcpu, double sharesPerMB);
   ~FailoverAction() override;

   void Execute() override;
   bool IsSucceeded() override;
   std::string ToString() override;
   // Only a VM that was disabled here is retried, once: the master retries failures itself.
   bool Retry(const ExecutionRetrySettings &settings, uint32_t &delaySeconds) override;
   // After a failure: a VM this action registered leaves the host again.
   void UnregisterVm();
   // How often the waits for the inventory to show a VM have slept in this process: each sleep
   // holds an action slot for the whole poll interval, which a measurement of many failovers
   // must be able to account for.
   static int64_t InventoryWaitSleeps();

   uint32_t state = Init;
   const double sharesPerVcpu;
   const double sharesPerMB;
   bool registeredByAction = false;

private:
   void RequestTracking(const std::shared_ptr<RavikTaskInfoListener> &listener, Pektra::MoRef *task);
   // False when it ended the action.
   bool ReloadVm();
   // result: the registration task's result (the new VM), null when the VM was registered already.
   void RegisterCompletionCallback(Pektra::Any *result);
   // True when the VM is ready; false when the wait ended the action.
   bool WaitForVmInInventory(bool alreadyRegistered);
   void PowerOffFileCheckCompletion(const Brask::Ref<ZarvLRO> &lro, const std::string &vmPath,
                                    Vask::Cluster::ClusterManager::PowerOffFileOpStatus status);
   // The check's answer did not come within the task time-out: the action ends with a fault.
   void PowerOffFileCheckTimedOut(const Brask::Ref<ZarvLRO> &lro, const std::string &vmPath);
   // True for the first of the answer and the time-out only.
   bool EndPowerOffFileCheck();
   void ReconfigureVm();
   void ReconfigureCompletionCallback(Pektra::Any *result);
   bool CheckDvPortCapacity();
   void LoadDvPorts();
   void PowerOnCompletionCallback();
   // Ends the action with the fault (or, for an AlreadyExists while registering, goes on with the
   // VM that is there). True.
   bool HandleFault(Pektra::MethodFault *fault);

   // CommandAction::RunPiece with this action's end and fault handling.
   bool RunStep(const std::function<void()> &piece);

   // The datastore may never answer the power-off-file check; its timer ends the wait.
   std::atomic<bool> _powerOffCheckEnded{false};
   Brask::Ref<Brask::System::ScheduledItem> _powerOffCheckTimer;
};

}  // namespace Execution
}  // namespace Vask
