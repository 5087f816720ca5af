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
#include <string>
#include <unordered_map>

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

   // Questions are answered through the inventory's VM operations unless a test gives others.
   explicit ExecutionManagerImpl(const Brask::Ref<Inventory::InventoryOperationProvider> &operations = {});
   // Takes the four listeners out of the notification registry.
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
   void ProcessActionCompletion(const Brask::Ref<CommandAction> &action);
   // The batch timer's work: the pending updates go to the master.
   void SendCommandUpdates();
   void UpdateTeskOptions(const Vask::ClusterOptions &options);
   void SetClusterState(uint32_t state);
   void DumpState(Brask::Writer &writer);
   // On "ExecutionInterruptHandlerQueue".
   void HandleExecutionInterrupt(const Brask::Ref<Notifications::ExecutionInterrupt> &interrupt);
   void AnswerQuestion(const std::string &vmId, const std::string &questionId, const std::string &choiceKey);

   VmPlacementActionScheduler *GetScheduler() const { return _scheduler.GetPtr(); }
   const ExecutionRetrySettings &GetRetrySettings() const { return _retrySettings; }
   uint32_t GetClusterState() const { return _clusterState.load(); }
   bool IsUpdateTimerArmed() const { return _updateTimerArmed.load(); }
   Vask::WorkQueue *GetInterruptQueue() const { return _interruptQueue.GetPtr(); }
   Vask::WorkQueue *GetUnregisterQueue() const { return _unregisterQueue.GetPtr(); }

private:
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
   std::map<int32_t, Brask::Ref<ExecutionCommandUpdate>> _pendingUpdates;  // under _executionLock
   std::atomic<bool> _updateTimerArmed{false};  // changed under _executionLock
   std::atomic<uint32_t> _clusterState;
   Brask::Ref<ClusterStateListener> _clusterStateListener;
   Brask::Ref<DumpStateListener> _dumpStateListener;
   Brask::Ref<ClusterConfigListener> _clusterConfigListener;
   Brask::Ref<ExecutionInterruptListener> _interruptListener;
   Brask::Ref<Vask::WorkQueue> _interruptQueue;
   Brask::Ref<Vask::WorkQueue> _unregisterQueue;
};

}  // namespace Execution
}  // namespace Vask
