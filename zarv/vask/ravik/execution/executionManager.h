#pragma once

// Failover execution. On the master it turns each placement recommendation into one execution
// command per target host, runs the command of its own host itself and sends the others to their
// slaves as message 12; a command that cannot be delivered goes back to placement at once. On
// every host it runs the actions of the commands that reach it through the action scheduler,
// retries them by their own rules and reports their outcomes: a slave batches them into command
// updates for its master (message 13), the master hands its own straight to placement. It also
// answers the VM questions that would block a restart.

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/interfaces/clusterOptions.h"
#include "zarv/vask/ravik/execution/commandAction.h"
#include "zarv/vask/ravik/interfaces/executionManager.h"

class MsgConnection;

namespace Brask {
class Writer;
}  // namespace Brask

namespace MsgLib {
class Msg;
}  // namespace MsgLib

namespace Tamsk::Vm {
class QuestionInfo;
}  // namespace Tamsk::Vm

namespace Vask {
class SimpleHostRecommendation;
class WorkQueue;

namespace Cluster {
class ClusterSlave;
}  // namespace Cluster

namespace Inventory {
class InventoryManagerImpl;
class InventoryOperationProvider;
}  // namespace Inventory

namespace Placement {
class PlacementManager;
}  // namespace Placement

namespace Execution {

class ExecutionCommand;
class ExecutionCommandUpdate;
class VmPlacementActionScheduler;

class ExecutionManagerImpl : public ExecutionManager, public Brask::ObjectImpl {
public:
   // The listeners hold nothing: they reach the manager through the published instance.
   class ClusterStateListener : public Notifications::NotificationHandler<Notifications::ClusterStateChange>,
                                public Brask::ObjectImpl {
   public:
      void Handle(const Notifications::Notification<Notifications::ClusterStateChange> *notification) override;
   };
   class DumpStateListener : public Notifications::NotificationHandler<Notifications::DumpStateChange>,
                             public Brask::ObjectImpl {
   public:
      void Handle(const Notifications::Notification<Notifications::DumpStateChange> *notification) override;
   };
   class ClusterConfigListener : public Notifications::NotificationHandler<Notifications::ClusterConfigChange>,
                                 public Brask::ObjectImpl {
   public:
      void Handle(const Notifications::Notification<Notifications::ClusterConfigChange> *notification) override;
   };
   class ExecutionInterruptListener : public Notifications::NotificationHandler<Notifications::ExecutionInterrupt>,
                                      public Brask::ObjectImpl {
   public:
      void Handle(const Notifications::Notification<Notifications::ExecutionInterrupt> *notification) override;
   };
   // A slave's change of state may mean that the connection a command went out on is gone.
   class HostStateListener : public Notifications::NotificationHandler<Notifications::HostStateChange>,
                             public Brask::ObjectImpl {
   public:
      void Handle(const Notifications::Notification<Notifications::HostStateChange> *notification) override;
   };

   // Questions are answered through the inventory's VM operations unless a test gives others.
   explicit ExecutionManagerImpl(const Brask::Ref<Inventory::InventoryOperationProvider> &operations = {});
   // Takes the listeners out of the notification registry.
   ~ExecutionManagerImpl() override;

   // Reads the batch interval, registers the handlers of messages 12 and 13 and starts both work
   // queues. True.
   bool Start();

   bool ExecuteRecommendations(const Brask::Ref<Vask::SimpleHostRecommendation> &recommendation) override;
   void CompleteAction(const Brask::Ref<CommandAction> &action) override;
   void StartActions(const Brask::Ref<ExecutionCommand> &command) override;
   void AnswerVmQuestion(const std::string &vmId, const Brask::Ref<Tamsk::Vm::QuestionInfo> &question) override;
   void MonitorVm(const std::string &calydVmId, bool monitor) override;
   bool IsVmMonitored(const std::string &calydVmId) override;

   void RegisterMsgHandlers();
   // Messages 12 and 13, on the cluster layer's delivery thread.
   void DispatchMsg(MsgConnection *connection, MsgLib::Msg *msg);
   // False closes the sender's connection.
   bool HandleExecutionMsg(MsgLib::Msg *msg);
   bool HandleExecutionUpdateMsg(const std::string &senderId, MsgLib::Msg *msg);
   void PlaceVmsOnHosts(const Vask::SimpleHostRecommendation &recommendation);
   // False when the secondary cannot be placed; placement has been told then.
   bool PlaceSecondaryOnHost(const std::string &target, const std::string &vmId);
   void DispatchCommand(const std::string &hostId, const Brask::Ref<ExecutionCommand> &command);
   void SendCommandToSlave(const Brask::Ref<ExecutionCommand> &command, const std::string &hostId);
   void FailCommand(const Brask::Ref<ExecutionCommand> &command, const std::string &hostId,
                    const std::string &faultTypeName);
   void FailVms(const Brask::Ref<ExecutionCommand> &command, const std::string &hostId,
                const std::vector<std::string> &vms, const std::string &faultTypeName);
   // Master: fails every command sent to the host whose slave has not answered it and whose
   // connection has since died, timed out or been replaced by a new one.
   void FailCommandsOnLostConnections(const std::string &hostId);
   // Master: whether an update answers a command still awaited from the sender; the VMs it
   // answers are no longer awaited then.
   bool AcceptUpdate(const std::string &senderId, const ExecutionCommandUpdate &update);
   // The commands sent and not yet fully answered.
   size_t GetAwaitedCommandCount();
   void ProcessActionCompletion(const Brask::Ref<CommandAction> &action);
   // The batch timer's work: the pending updates go to the master.
   void SendCommandUpdates();
   void UpdateTeskOptions(const Vask::ClusterOptions &options);
   void SetClusterState(uint32_t state);
   void DumpState(Brask::Writer &writer);
   // On "ExecutionInterruptHandlerQueue".
   void HandleExecutionInterrupt(const Brask::Ref<Notifications::ExecutionInterrupt> &interrupt);
   void AnswerQuestion(const std::string &vmId, const std::string &questionId, const std::string &choiceKey);

   // The id of the command an action or update belongs to.
   static std::string CommandIdOf(uint32_t placementType, const std::string &opId);

   VmPlacementActionScheduler *GetScheduler() const { return _scheduler.GetPtr(); }
   const ExecutionRetrySettings &GetRetrySettings() const { return _retrySettings; }
   uint32_t GetClusterState() const { return _clusterState.load(); }
   bool IsUpdateTimerArmed() const { return _updateTimerArmed.load(); }
   Vask::WorkQueue *GetInterruptQueue() const { return _interruptQueue.GetPtr(); }
   Vask::WorkQueue *GetUnregisterQueue() const { return _unregisterQueue.GetPtr(); }

private:
   // A command on its way to a slave: the record of the slave it was sent to and the VMs whose
   // outcome has not come back.
   struct AwaitedCommand {
      std::string hostId;
      Brask::Ref<Cluster::ClusterSlave> slave;
      Brask::Ref<ExecutionCommand> command;
      std::set<std::string> vms;
   };

   // The outcome of an ended action, reported for it or for a command refused while it ran.
   void ReportOutcome(uint32_t placementType, const std::string &cfgPath, const std::string &opId, bool succeeded,
                      const std::string &faultName);

   Brask::Ref<ZarvMutex> _executionLock;
   Brask::Ref<Inventory::InventoryManagerImpl> _inventory;
   Brask::Ref<Placement::PlacementManager> _placementManager;
   Brask::Ref<Inventory::InventoryOperationProvider> _operations;
   ExecutionRetrySettings _retrySettings;
   Vask::ClusterOptions _teskOptions;  // under _executionLock
   Brask::Ref<ZarvMutex> _interruptLock;
   std::unordered_map<std::string, bool> _monitoredVms;  // under _interruptLock
   std::atomic<uint32_t> _commandCounter{0};
   Brask::Ref<VmPlacementActionScheduler> _scheduler;
   // One update per placement type and command, so that the master can tell which command each
   // answers.
   std::map<std::pair<int32_t, std::string>, Brask::Ref<ExecutionCommandUpdate>>
      _pendingUpdates;  // under _executionLock
   // Master: sent commands by command id.
   std::map<std::string, AwaitedCommand> _awaitedCommands;  // under _executionLock
   // Actions refused because the VM had one of the same type already; they are answered with that
   // action's outcome.
   std::unordered_map<std::string, std::vector<Brask::Ref<CommandAction>>> _duplicates;  // under _executionLock
   std::atomic<bool> _updateTimerArmed{false};  // changed under _executionLock
   std::atomic<uint32_t> _clusterState;
   Brask::Ref<ClusterStateListener> _clusterStateListener;
   Brask::Ref<DumpStateListener> _dumpStateListener;
   Brask::Ref<ClusterConfigListener> _clusterConfigListener;
   Brask::Ref<ExecutionInterruptListener> _interruptListener;
   Brask::Ref<HostStateListener> _hostStateListener;
   Brask::Ref<Vask::WorkQueue> _interruptQueue;
   Brask::Ref<Vask::WorkQueue> _unregisterQueue;
};

}  // namespace Execution
}  // namespace Vask
