/*
 * Turns the master's placement recommendations into commands, has them run on their hosts and
 * brings failures back to placement. The master groups VMs by target host; a command for itself
 * runs at once, one for a slave is sent and stays in _awaitedCommands until its VMs are answered
 * or the connection is lost. Finished actions are retried, held as duplicates or reported, and a
 * slave gathers its outcomes in _pendingUpdates and sends them on a timer. _clusterState picks the
 * path, and _executionLock guards those maps. VM questions take a separate path, with
 * _interruptQueue and _interruptLock.
 */
#include "zarv/vask/ravik/execution/executionManager.h"

#include <cstring>
#include <exception>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/tamskTypes.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/common/zarvPublished.h"
#include "zarv/common/zarvTime.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/interfaces/clusterSlaveState.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"
#include "zarv/vask/ravik/msg/msgLib.h"
#include "zarv/vask/ravik/interfaces/dumpStateChange.h"
#include "zarv/vask/ravik/execution/executionCommand.h"
#include "zarv/vask/ravik/execution/executionLog.h"
#include "zarv/vask/ravik/execution/failoverAction.h"
#include "zarv/vask/ravik/execution/vmPlacementActionScheduler.h"
#include "zarv/vask/ravik/inventory/host.h"
#include "zarv/vask/ravik/inventory/hostStateChange.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/vm.h"
#include "zarv/vask/ravik/interfaces/placementManager.h"
#include "zarv/vask/ravik/core/postEventEx.h"
#include "zarv/common/vaskWorkQueue.h"
#include "zarv/common/workItems.h"

namespace Vask {
namespace Execution {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Notifications::ClusterConfigChange;
using Notifications::ClusterStateChange;
using Notifications::DumpStateChange;
using Notifications::ExecutionInterrupt;
using Notifications::HostStateChange;
using Notifications::Notification;

namespace {

// These are compared with the raw state that a ClusterStateChange carries. DispatchMsg takes a
// value other than slave or master as an election in progress.
constexpr uint32_t kStateStartup = 1;
constexpr uint32_t kStateSlave = 2;
constexpr uint32_t kStateMaster = 3;
// Used when the cluster options give a limit below 1.
constexpr int32_t kDefaultFailoverLimit = 32;
using ZarvCommon::kSecond;

// These two messages are answered whether or not an action of the VM runs, and each answer is
// followed by its event.
const char *const kLockLostMsg = "msg.norlith.locklost";
const char *const kPdlMsg = "msg.norlith.paniconpermanentdeviceloss";
const char *const kLockLostEvent = "com.velmor.dovc.HA.AnsweredVmLockLostQuestionEvent";
const char *const kPdlEvent = "com.velmor.dovc.HA.AnsweredVmTerminatePDLEvent";

// The questions answered only while an action of the VM runs, with the key of their answer.
const std::unordered_map<std::string, std::string> &KeyedAnswers() {
   // A key is used only if the question really offers a choice with that key; see the end of
   // AnswerVmQuestion.
   static const std::unordered_map<std::string, std::string> answers = {
      {"msg.uuid.altered", "1"},
      {"msg.uuid.moved", "2"},
      {"msg.krdnaiomgr.retrycontabort.rudeunplug", "1"},
      {"msg.krdnaiomgr.retryabort.rudeunplug", "1"},
   };
   return answers;
}

void WriteText(Brask::Writer &writer, const char *text) { writer.Write(text, static_cast<int32_t>(strlen(text))); }

// Returns a reference, so the result for a null fault has to be a static: a temporary would be
// gone before the caller reads it.
const std::string &FaultName(const Pektra::MethodFault *fault) {
   static const std::string kNone;
   return fault != nullptr ? fault->GetType()->GetName() : kNone;
}

// The name can only be asked of an object, so one instance of F is made on the first call and the
// name is kept, separately for each F.
template <class F>
const std::string &FaultTypeName() {
   static const std::string name = Brask::MakeRef<F>()->GetType()->GetName();
   return name;
}

// The cluster manager's id for this host, or an empty string while there is no cluster manager.
// The master puts it into its commands; ReportOutcome calls it on a slave too, for the host id of
// an update.
std::string MasterHostId() {
   std::string hostId;
   if (Ref<Cluster::ClusterManager> cluster = Cluster::ClusterManager::Get()) {
      cluster->GetHostId(hostId);
   }
   return hostId;
}

// Exceptions of the framework carry their text in GetMessage; the others are read through what().
std::string ExceptionText(const std::exception &e) {
   const auto *framework = dynamic_cast<const Brask::Exception *>(&e);
   return framework != nullptr ? framework->GetMessage() : std::string(e.what());
}

// Gives an empty Ref both when nothing is published and when the published manager is of another
// class, so callers test the result before use. The Ref that is returned keeps the manager alive
// for the whole call, even if another one is published meanwhile.
Ref<ExecutionManagerImpl> PublishedImpl() {
   Ref<ExecutionManager> instance = ExecutionManager::Get();
   return Ref<ExecutionManagerImpl>(dynamic_cast<ExecutionManagerImpl *>(instance.GetPtr()));
}

}  // namespace

Brask::Service::Logger *ExecutionLogger() {
   // Detach takes the pointer out of its Ref, so that no destructor at exit releases a logger that
   // other threads may still write to.
   static Brask::Service::Logger *logger = Vask::GetLogger("Execution").Detach();
   return logger;
}

// --- Process-wide ------------------------------------------------------------------------------

bool ExecutionManager::Init() {
   ExecutionLogger();
   Ref<ExecutionManagerImpl> manager(new ExecutionManagerImpl());
   // Published before Start, because the handlers that Start registers look the manager up through
   // PublishedImpl and drop a message when they find none.
   Publish(Ref<ExecutionManager>(manager.GetPtr()));
   return manager->Start();
}

// --- Life --------------------------------------------------------------------------------------

ExecutionManagerImpl::ExecutionManagerImpl(const Ref<Inventory::InventoryOperationProvider> &operations)
    : _executionLock(Brask::MakeRef<ZarvMutex>("RavikExecution", 6)),
      _inventory(Inventory::InventoryManagerImpl::GetInstance()),
      _placementManager(Placement::PlacementManager::GetInstance()),
      _operations(operations),
      _interruptLock(Brask::MakeRef<ZarvMutex>("RavikExecutionInterrupt", 6)),
      _scheduler(new VmPlacementActionScheduler(_executionLock)),
      _clusterState(kStateStartup),
      _clusterStateListener(new ClusterStateListener()),
      _dumpStateListener(new DumpStateListener()),
      _clusterConfigListener(new ClusterConfigListener()),
      _interruptListener(new ExecutionInterruptListener()),
      _hostStateListener(new HostStateListener()),
      _interruptQueue(Brask::MakeRef<Vask::WorkQueue>("ExecutionInterruptHandlerQueue", 1)),
      _unregisterQueue(Brask::MakeRef<Vask::WorkQueue>("RavikExecUnregisterVmQ", 2)) {
   _monitoredVms.max_load_factor(1.0);
   // Secondary starts run one at a time. The failover limit is not set here: it comes with the
   // cluster options, in UpdateTeskOptions.
   _scheduler->SetMaxConcurrency(static_cast<int32_t>(Vask::PlacementType::FtRestartSecondary), 1);
   // The listeners hold no pointer to this manager but look up the published one when they are
   // called. A change announced before Init has published this manager therefore goes to the
   // former one, or to none.
   Notifications::AddListener<ClusterStateChange>(_clusterStateListener.GetPtr());
   Notifications::AddListener<DumpStateChange>(_dumpStateListener.GetPtr());
   Notifications::AddListener<ClusterConfigChange>(_clusterConfigListener.GetPtr());
   Notifications::AddListener<ExecutionInterrupt>(_interruptListener.GetPtr());
   Notifications::AddListener<HostStateChange>(_hostStateListener.GetPtr());
}

ExecutionManagerImpl::~ExecutionManagerImpl() {
   // Undoes the constructor's registrations with the same pointers, while the members that hold
   // the listeners still exist. The message handlers need no such step, since they look up the
   // published manager for each message.
   Notifications::RemoveListener<ClusterStateChange>(_clusterStateListener.GetPtr());
   Notifications::RemoveListener<DumpStateChange>(_dumpStateListener.GetPtr());
   Notifications::RemoveListener<ClusterConfigChange>(_clusterConfigListener.GetPtr());
   Notifications::RemoveListener<ExecutionInterrupt>(_interruptListener.GetPtr());
   Notifications::RemoveListener<HostStateChange>(_hostStateListener.GetPtr());
}

bool ExecutionManagerImpl::Start() {
   // The settings are filled before the message handlers are registered, because completions and
   // outcomes read them without a lock. Of these only the batch interval comes from the
   // configuration; the retry counts and delays are fixed here.
   _retrySettings._updateBatchIntervalSeconds =
      static_cast<uint32_t>(ZarvConfig::GetLong(10, "ravik.executionUpdateBatchIntervalSeconds"));
   _retrySettings.startSecondaryMaxRetries = 5;
   _retrySettings.startSecondaryRetryDelaySecs = 10;
   _retrySettings.failoverMaxRetries = 1;
   _retrySettings.failoverRetryDelaySecs = 10;
   RegisterMsgHandlers();
   _interruptQueue->Start(true);
   _unregisterQueue->Start(true);
   return true;
}

void ExecutionManagerImpl::RegisterMsgHandlers() {
   // Through the published instance: a later module start replaces this manager.
   MsgLib::Listener dispatch = [](MsgConnection *connection, MsgLib::Msg *msg) {
      // The local Ref keeps the manager alive until the message is handled. Without a published
      // manager the message is dropped.
      if (Ref<ExecutionManagerImpl> manager = PublishedImpl()) {
         manager->DispatchMsg(connection, msg);
      }
   };
   // Both types share one handler, and DispatchMsg tells them apart by GetType.
   MsgLib::RegisterMsgTypeListener(kExecutionMsgType, dispatch);
   MsgLib::RegisterMsgTypeListener(kExecutionUpdateMsgType, dispatch);
}

// --- Messages ----------------------------------------------------------------------------------

void ExecutionManagerImpl::DispatchMsg(MsgConnection *connection, MsgLib::Msg *msg) {
   // Read once, so that both comparisons see the same state even if it changes meanwhile. A
   // message that comes during an election is dropped, but its connection stays open.
   uint32_t state = _clusterState.load();
   if (state != kStateSlave && state != kStateMaster) {
      LogExecution(kLogInfo, "Message is ignored because cluster is in election");
      return;
   }
   // Taken from the connection and passed on as the sender of an update, so that AcceptUpdate can
   // compare it with the host the command went to.
   const std::string peerId = connection->GetPeerId();
   bool handled;
   if (msg->GetType() == kExecutionMsgType) {
      handled = HandleExecutionMsg(msg);
   } else if (msg->GetType() == kExecutionUpdateMsgType) {
      handled = HandleExecutionUpdateMsg(peerId, msg);
   } else {
      std::string address;
      uint32_t port = 0;
      connection->GetPeerAddress(address, port);
      LogExecution(kLogError, "Received an unknown message of type %1 from %2", msg->GetType(), address);
      return;
   }
   // False means that the frame or its text could not be read, and a peer that sends such a
   // message loses its connection. An update that is merely too late counts as handled and leaves
   // the connection open.
   if (!handled) {
      connection->CloseAsync();
   }
}

// True says that the command was read and started, not that its VMs were placed. Those outcomes
// come later, through ReportOutcome.
bool ExecutionManagerImpl::HandleExecutionMsg(MsgLib::Msg *msg) {
   std::string text;
   if (!ReadExecutionMsg(msg, text)) {
      return false;
   }
   Ref<ExecutionCommand> command;
   if (!ExecutionCommand::Create(text, command)) {
      return false;
   }
   command->Execute();
   return true;
}

bool ExecutionManagerImpl::HandleExecutionUpdateMsg(const std::string &senderId, MsgLib::Msg *msg) {
   std::string text;
   if (!ReadExecutionMsg(msg, text)) {
      return false;
   }
   Ref<ExecutionCommandUpdate> update;
   if (!ExecutionCommandUpdate::Parse(text, update)) {
      return false;
   }
   LogExecution(kLogVerbose, "Placement completed for %1 vms", static_cast<uint64_t>(update->completedVms.size()));
   // AcceptUpdate is asked only on the master, where commands are awaited. It also has an effect:
   // it strikes the update's VMs off the awaited command, so it must be called once per update.
   if (_clusterState.load() == kStateMaster && !AcceptUpdate(senderId, *update)) {
      // Its command was failed when the connection it went out on was lost, and its VMs were
      // placed again: this outcome no longer decides anything.
      LogExecution(kLogInfo, "Ignoring update %1 from %2: its command is no longer awaited", update->opId, senderId);
      return true;
   }
   // Completed VMs need nothing more, since AcceptUpdate has struck them off; only failures go to
   // placement, which decides on another attempt.
   if (!update->failedVms.empty() && _placementManager) {
      // The connection says who sent it; the host id inside the text is the sender's own claim.
      Placement::PlacementManager::FailedVms failed(update->failedVms.begin(), update->failedVms.end());
      _placementManager->ProcessExecutionUpdates(static_cast<Vask::PlacementType>(update->placementType), senderId,
                                                 failed, update->opId);
   }
   return true;
}

// --- Master: recommendations into commands ------------------------------------------------------

bool ExecutionManagerImpl::ExecuteRecommendations(const Ref<Vask::SimpleHostRecommendation> &recommendation) {
   // The result says whether the recommendation was taken up. A VM that cannot be placed does not
   // make it false: that VM is reported to placement by itself.
   if (_clusterState.load() != kStateMaster) {
      LogExecution(kLogError, "Recommendations can only be exectued on RAVIK master");
      return false;
   }
   if (!recommendation) {
      LogExecution(kLogError, "Empty recommendation recieved by RAVIK master");
      return false;
   }
   PlaceVmsOnHosts(*recommendation);
   return true;
}

// Reads parallel lists: entry k of vms has its type in types[k] and its host in hosts[indexes[k]].
// With failovers of VMs a, b, c, hosts {h1, h2} and indexes {1, 0, 1}, the command for h2 gets a
// and c, the one for h1 gets b, and targets is {h2, h1}. Commands go out after the loop, when
// their VM lists are complete.
void ExecutionManagerImpl::PlaceVmsOnHosts(const Vask::SimpleHostRecommendation &recommendation) {
   const std::string masterId = MasterHostId();
   const std::string &localId = Inventory::InventoryManagerImpl::GetLocalHostId();
   std::unordered_map<std::string, Ref<VmFailoverCommand>> commands;
   // The order the commands were made in, so that they go out in it.
   std::vector<std::string> targets;
   if (!recommendation.vms) {
      return;
   }
   // A missing list reads as an empty one. These are static so that the references bound below
   // stay valid and no list is copied.
   static const std::vector<std::string> kNoStrings;
   static const std::vector<int32_t> kNoIndexes;
   const std::vector<std::string> &vms = recommendation.vms->GetValues();
   const std::vector<std::string> &types = recommendation.types ? recommendation.types->GetValues() : kNoStrings;
   const std::vector<std::string> &hosts = recommendation.hostIndex ? recommendation.hostIndex->GetValues()
                                                                    : kNoStrings;
   const std::vector<int32_t> &indexes = recommendation.recommendedHosts ? recommendation.recommendedHosts->GetValues()
                                                                         : kNoIndexes;

   for (size_t k = 0; k < vms.size(); ++k) {
      const std::string &vm = vms[k];
      // An entry past the end of types gets an empty type, which the check below turns into a
      // failure of the VM.
      const std::string type = k < types.size() ? types[k] : std::string();
      const bool failover = type == "VmFailover";
      const bool secondary = type == "FtRestartSecondary";
      // A type that is given but is neither of the two is passed over, without a command and
      // without a report to placement.
      if (!type.empty() && !failover && !secondary) {
         continue;
      }
      // The lists may come from the management server: an entry without a type or a host is the
      // one VM that cannot go anywhere.
      if (type.empty() || k >= indexes.size() || indexes[k] < 0 || static_cast<size_t>(indexes[k]) >= hosts.size()) {
         LogExecution(kLogError, "Recommendation for VM %1 has no valid type or host (entry %2), fail the VM", vm,
                      static_cast<uint64_t>(k));
         // No command exists yet, so the operation id is empty and this host is named as the
         // reporter. An entry without a type is reported as a failover.
         if (_placementManager) {
            _placementManager->ProcessExecutionUpdates(
               secondary ? Vask::PlacementType::FtRestartSecondary : Vask::PlacementType::VmFailover, localId,
               {{vm, FaultTypeName<Tamsk::Fault::InvalidState>()}}, std::string());
         }
         continue;
      }
      std::string target = hosts[static_cast<size_t>(indexes[k])];
      // Recommendations may name this host by its cluster id, while DispatchCommand compares with
      // the local id. Without this step the master would look for itself among its slaves and fail
      // the command.
      if (target == masterId) {
         target = localId;
      }
      // A secondary gets a command of its own, which goes out at once and so ahead of the failover
      // commands gathered in this loop.
      if (secondary) {
         PlaceSecondaryOnHost(target, vm);
         continue;
      }
      // The lookup inserts an empty Ref for a new target. The reference stays valid within the
      // pass, and the command made below is stored through it.
      Ref<VmFailoverCommand> &command = commands[target];
      if (!command) {
         // fetch_add returns the old value, so a counter at 7 gives id 8 and stands at 8
         // afterwards. Being atomic, it gives different ids to calls that run at the same time.
         command = new VmFailoverCommand(masterId, _commandCounter.fetch_add(1) + 1);
         targets.push_back(target);
      }
      // Placement has to record the host before the VM joins the command. A VM it refuses is left
      // out without being failed, so a command can end up with no VMs; SendCommandToSlave and
      // FailVms allow for that.
      if (_placementManager && _placementManager->SetExecutionHost(vm, target)) {
         command->vms.push_back(vm);
         LogExecution(kLogVerbose, "Place %1 on %2 (cmd ID %3)", vm, target, command->GetCommandId());
      } else {
         LogExecution(kLogWarning,
                      "Skip VM %1 when pending execution cannot be updated. The VM is either removed or a new "
                      "placement will be generated for it",
                      vm);
      }
   }
   for (const std::string &target : targets) {
      // Goes by targets, because the map has no order of its own.
      DispatchCommand(target, Ref<ExecutionCommand>(commands[target].GetPtr()));
   }
}

// The command goes to the host where the primary runs and names the target inside. False means
// that the attempt was reported to placement as failed; true means that the command was handed on
// or that placement no longer wanted it.
bool ExecutionManagerImpl::PlaceSecondaryOnHost(const std::string &target, const std::string &vmId) {
   const std::string &localId = Inventory::InventoryManagerImpl::GetLocalHostId();
   // Reports the failure and returns false, so that each check below can leave with one statement.
   // The operation id is empty, since no command has been made at that point.
   auto fail = [&] {
      if (_placementManager) {
         _placementManager->ProcessExecutionUpdates(Vask::PlacementType::FtRestartSecondary, localId,
                                                    {{vmId, FaultTypeName<Tamsk::Fault::InvalidState>()}},
                                                    std::string());
      }
      return false;
   };
   Ref<Inventory::Vm> vm;
   if (!_inventory || !_inventory->GetVm(vmId, vm)) {
      LogExecution(kLogWarning, "Can not restart secondary for primary vm %1: vm is not in inventory", vmId);
      return fail();
   }
   std::unordered_set<std::string> hostIds;
   vm->GetHostIds(hostIds);
   std::string primaryHost;
   // Takes the first live host it meets. The set has no order, so with several live hosts any of
   // them may be picked.
   for (const std::string &hostId : hostIds) {
      Ref<Inventory::Host> host = _inventory->GetHost(hostId);
      if (host && host->state == Cluster::kSlaveLive) {
         primaryHost = hostId;
         break;
      }
   }
   if (!primaryHost.empty()) {
      LogExecution(kLogInfo, "Primary running on %1 hosts. Trying host %2", static_cast<uint64_t>(hostIds.size()),
                   primaryHost);
   } else if (!hostIds.empty()) {
      LogExecution(kLogWarning, "Primary running on %1 hosts. None of the hosts is live",
                   static_cast<uint64_t>(hostIds.size()));
   } else {
      LogExecution(kLogWarning, "Primary's host is not known");
   }
   if (primaryHost.empty()) {
      LogExecution(kLogWarning,
                   "Can not restart secondary for primary vm %1: the primary's host is not known or not live. Fail "
                   "the attempt. PM will decide whether to retry.",
                   vmId);
      return fail();
   }
   // Primary and secondary have to be on different hosts, or the loss of one host would take both.
   if (target == primaryHost) {
      LogExecution(kLogWarning,
                   "Can not restart secondary for primary vm %1: the target host is the same as primary's host %2",
                   vmId, primaryHost);
      return fail();
   }
   Ref<Inventory::Host> targetHost = _inventory->GetHost(target);
   if (!targetHost) {
      LogExecution(kLogWarning,
                   "Can not restart secondary for primary vm %1: the target host %2 is not in the inventory", vmId,
                   target);
      return fail();
   }
   // The port goes into the command, so a target whose port is not known, which is a value below
   // 1, cannot be used.
   if (targetHost->calydHttpPort < 1) {
      LogExecution(kLogWarning,
                   "Can not restart secondary for primary vm %1: don't know the http port for the target host %2", vmId,
                   target);
      return fail();
   }
   const std::string masterId = MasterHostId();
   Ref<VmStartSecondaryCommand> command(new VmStartSecondaryCommand(masterId, _commandCounter.fetch_add(1) + 1));
   command->primaryVmId = vmId;
   // Undoes the translation made in PlaceVmsOnHosts: the command is read on the primary's host,
   // which needs the cluster id of this host and not its local one.
   command->secondaryHostId = target == localId ? masterId : target;
   command->secondaryHostPort = targetHost->calydHttpPort;
   // Placement is given the primary's host, not the target, because the primary's host executes
   // the command and will answer for it.
   if (_placementManager && _placementManager->SetExecutionHost(vmId, primaryHost)) {
      LogExecution(kLogVerbose, "Place secondary %1 on %2 (cmd ID %3)", vmId, target, command->GetCommandId());
      DispatchCommand(primaryHost, Ref<ExecutionCommand>(command.GetPtr()));
   } else {
      LogExecution(kLogWarning,
                   "Skip VM %1 when pending execution cannot be updated. Either the VM is removed or a new placement "
                   "will be generated",
                   vmId);
   }
   // Also returned when placement refused the host: nothing is reported as failed then, since the
   // VM is gone or will get a new placement.
   return true;
}

void ExecutionManagerImpl::DispatchCommand(const std::string &hostId, const Ref<ExecutionCommand> &command) {
   // A local command is not entered in _awaitedCommands. Its outcomes reach placement straight
   // from ReportOutcome, so there is no connection whose loss could leave it unanswered.
   if (hostId == Inventory::InventoryManagerImpl::GetLocalHostId()) {
      command->Execute();
   } else {
      SendCommandToSlave(command, hostId);
   }
}

// Whichever way the send fails, the command's VMs are reported to placement with HostConnectFault,
// so the caller gets no result and need not check for one.
void ExecutionManagerImpl::SendCommandToSlave(const Ref<ExecutionCommand> &command, const std::string &hostId) {
   Cluster::ClusterManager::SlaveMap slaves;
   if (Ref<Cluster::ClusterManager> cluster = Cluster::ClusterManager::Get()) {
      cluster->GetSlaves(slaves);
   }
   auto slave = slaves.find(hostId);
   // The list of slaves is fetched anew for each command, so a slave that left after the
   // recommendation was made is noticed here.
   if (slave == slaves.end() || !slave->second) {
      LogExecution(kLogWarning, "Slave %1 is no longer present - PM will attempt another placement", hostId);
      FailCommand(command, hostId, FaultTypeName<Tamsk::Fault::HostConnectFault>());
      return;
   }
   // A send on a connection that has died or timed out does not fail: it would only be noticed
   // when placement gives up on the VMs.
   const Ref<Cluster::ClusterSlave> &record = slave->second;
   if (record->GetState() != Cluster::kSlaveLive || record->IsConnectionDead() || record->GetConnection() == nullptr) {
      LogExecution(kLogWarning, "Slave %1 has no live connection - PM will attempt another placement", hostId);
      FailCommand(command, hostId, FaultTypeName<Tamsk::Fault::HostConnectFault>());
      return;
   }
   std::vector<std::string> vms;
   command->GetVms(vms);
   const std::string commandId = command->GetCommandId();
   // A command without VMs is sent but not awaited: AcceptUpdate removes an entry when its last VM
   // is answered, and here no answer would come.
   if (!vms.empty()) {
      // Awaited before the send: the answer may come before the send returns.
      ZarvMutexHold hold(_executionLock.GetPtr());
      // The slave record is kept so that FailCommandsOnLostConnections can tell this connection
      // from a later one of the same host. Holding a reference also means that no new record can
      // get the same address while the entry exists.
      _awaitedCommands[commandId] = AwaitedCommand{hostId, record, command, {vms.begin(), vms.end()}};
   }
   // Covers serializing and building the message as well as sending it, so a command that cannot
   // be written is failed in the same way as one that cannot be sent.
   try {
      std::string text;
      command->Serialize(text);
      Ref<MsgLib::Msg> msg = MakeExecutionMsg(kExecutionMsgType, text);
      record->SendMsg(msg.GetPtr());
   } catch (const std::exception &e) {
      LogExecution(kLogError, "Failed to send execution command to slave %1, %2 - PM will attempt another placement",
                   hostId, ExceptionText(e));
      {
         // Removed before it is failed, so that a later check of lost connections does not find it
         // and fail it again. The inner block ends the hold before placement is called.
         ZarvMutexHold hold(_executionLock.GetPtr());
         _awaitedCommands.erase(commandId);
      }
      FailCommand(command, hostId, FaultTypeName<Tamsk::Fault::HostConnectFault>());
      return;
   }
   // The record may have lost its connection while the command was being sent.
   FailCommandsOnLostConnections(hostId);
}

// Fails what a host still owes on a connection that is no longer its live one. It is called after
// a send and when a host's state changes, and does nothing on a host that is not the master.
void ExecutionManagerImpl::FailCommandsOnLostConnections(const std::string &hostId) {
   if (_clusterState.load() != kStateMaster) {
      return;
   }
   Cluster::ClusterManager::SlaveMap slaves;
   if (Ref<Cluster::ClusterManager> cluster = Cluster::ClusterManager::Get()) {
      cluster->GetSlaves(slaves);
   }
   auto current = slaves.find(hostId);
   // Stays null when the host is gone, not live or its connection is dead; then none of its
   // entries matches and all of them are lost. If the host has reconnected, live is the new
   // record: a command sent on the old one is lost although the host is up. The slaves map keeps
   // the record alive for the comparison.
   const Cluster::ClusterSlave *live = nullptr;
   if (current != slaves.end() && current->second && current->second->GetState() == Cluster::kSlaveLive &&
       !current->second->IsConnectionDead()) {
      live = current->second.GetPtr();
   }
   std::vector<AwaitedCommand> lost;
   {
      // Entries are moved out under the lock and failed after it. Two calls at the same time
      // cannot take the same entry, and placement is not called with the lock held.
      ZarvMutexHold hold(_executionLock.GetPtr());
      for (auto it = _awaitedCommands.begin(); it != _awaitedCommands.end();) {
         if (it->second.hostId == hostId && it->second.slave.GetPtr() != live) {
            lost.push_back(std::move(it->second));
            it = _awaitedCommands.erase(it);
         } else {
            ++it;
         }
      }
   }
   for (const AwaitedCommand &awaited : lost) {
      LogExecution(kLogWarning,
                   "Connection to slave %1 was lost before it answered command %2 - PM will attempt another placement",
                   hostId, awaited.command->GetCommandId());
      // Only the VMs still unanswered are failed. If a command for three VMs had one answered
      // before the connection broke, two are reported here.
      FailVms(awaited.command, hostId, {awaited.vms.begin(), awaited.vms.end()},
              FaultTypeName<Tamsk::Fault::HostConnectFault>());
   }
}

// Tells whether the update belongs to a command still awaited from this very sender, and strikes
// its VMs off. An update from another host is refused and leaves the entry as it was.
bool ExecutionManagerImpl::AcceptUpdate(const std::string &senderId, const ExecutionCommandUpdate &update) {
   // The update carries the operation id of the first outcome put into it, so the command's id has
   // to be derived from that.
   const std::string commandId = CommandIdOf(update.placementType, update.opId);
   ZarvMutexHold hold(_executionLock.GetPtr());
   auto awaited = _awaitedCommands.find(commandId);
   if (awaited == _awaitedCommands.end() || awaited->second.hostId != senderId) {
      return false;
   }
   for (const std::string &vm : update.completedVms) {
      awaited->second.vms.erase(vm);
   }
   for (const auto &[vm, fault] : update.failedVms) {
      awaited->second.vms.erase(vm);
   }
   // One command may be answered by several updates. With VMs a and b awaited, an update for a
   // leaves the entry with b, and one for b removes it; a repeat after that is refused.
   if (awaited->second.vms.empty()) {
      _awaitedCommands.erase(awaited);
   }
   return true;
}

size_t ExecutionManagerImpl::GetAwaitedCommandCount() {
   ZarvMutexHold hold(_executionLock.GetPtr());
   return _awaitedCommands.size();
}

std::string ExecutionManagerImpl::CommandIdOf(uint32_t placementType, const std::string &opId) {
   // A failover's operation id is its command's id and the VM's index.
   if (placementType != static_cast<uint32_t>(Vask::PlacementType::VmFailover)) {
      return opId;
   }
   // Searched from the end, since a host id may hold a dash too: "host-12:7:3fa9c21-0" gives
   // "host-12:7:3fa9c21".
   const size_t dash = opId.rfind('-');
   // The id is cut only if digits alone follow the last dash. "host-12:8" has "12:8" there, so it
   // is a command id already and is returned whole, as is an id that has no dash or ends in one.
   if (dash == std::string::npos || dash + 1 == opId.size() ||
       opId.find_first_not_of("0123456789", dash + 1) != std::string::npos) {
      return opId;
   }
   return opId.substr(0, dash);
}

// For a command that did not go out: all its VMs fail. Where some have been answered, FailVms is
// called with the rest.
void ExecutionManagerImpl::FailCommand(const Ref<ExecutionCommand> &command, const std::string &hostId,
                                       const std::string &faultTypeName) {
   std::vector<std::string> vms;
   command->GetVms(vms);
   FailVms(command, hostId, vms, faultTypeName);
}

void ExecutionManagerImpl::FailVms(const Ref<ExecutionCommand> &command, const std::string &hostId,
                                   const std::vector<std::string> &vms, const std::string &faultTypeName) {
   // A command whose VMs were all left out has nothing placement could retry.
   if (vms.empty() || !_placementManager) {
      return;
   }
   Placement::PlacementManager::FailedVms failed;
   for (const std::string &vm : vms) {
      failed[vm] = faultTypeName;
   }
   // The operation id is the command's own, without a VM index, because one call covers several
   // VMs.
   _placementManager->ProcessExecutionUpdates(static_cast<Vask::PlacementType>(command->GetType()), hostId, failed,
                                              command->GetCommandId());
}

// --- Every host: commands and their actions ------------------------------------------------------

void ExecutionManagerImpl::StartActions(const Ref<ExecutionCommand> &command) { _scheduler->StartActions(command); }

void ExecutionManagerImpl::CompleteAction(const Ref<CommandAction> &action) {
   // Monitoring ends first, because processing the completion may hand the action back to the
   // scheduler for another run, and MonitorVm refuses an id that is still entered. An empty id
   // means there is nothing to release.
   if (!action->calydVmId.empty()) {
      MonitorVm(action->calydVmId, false);
   }
   ProcessActionCompletion(action);
}

// Takes a finished action one of four ways: held as a duplicate until the running action ends, run
// at once because that one has ended, scheduled for a retry, or reported. Only the last produces
// an outcome, for the action and for the duplicates held for it.
void ExecutionManagerImpl::ProcessActionCompletion(const Ref<CommandAction> &action) {
   if (action->status == CommandAction::kSameTypeExists) {
      // Its command is answered with the outcome of the action that runs the VM already.
      bool held = false;
      {
         // Check and insertion share one hold. The running action is removed from the scheduler
         // before its duplicates are collected under this lock, so a duplicate that still finds it
         // listed is entered in time to be collected.
         ZarvMutexHold hold(_executionLock.GetPtr());
         if (_scheduler->HasActionOfType(action->cfgPath, action->placementType)) {
            _duplicates[action->cfgPath].push_back(action);
            held = true;
         }
      }
      if (!held) {
         // That action has ended meanwhile: this one runs in its place.
         LogExecution(kLogVerbose, "Action %1 runs after the action it was refused for", action->opId);
         // The fault stems from the refusal and must not be taken for the result of the run that
         // follows.
         action->ClearFault();
         _scheduler->RetryAction(action);
      }
      return;
   }
   // Removed before a retry is considered, so during the delay the VM has no listed action and a
   // duplicate that arrives then runs in its place.
   _scheduler->RemoveAction(action);

   if (action->fault) {
      // The cast gives null for actions of other kinds, which have nothing to unregister.
      auto *failover = dynamic_cast<FailoverAction *>(action.GetPtr());
      if (failover != nullptr && failover->state == FailoverAction::Unregistering) {
         LogExecution(kLogVerbose, "Unregister VM async task for failure post registration scheduled for %1",
                      action->cfgPath);
         Ref<FailoverAction> unregistered(failover);
         // Runs on its own queue instead of the completing thread. The captured Ref keeps the
         // action alive until the work is done.
         _unregisterQueue->Enqueue([unregistered] { unregistered->UnregisterVm(); });
      }
   }

   uint32_t delaySeconds = 0;
   // Retry decides and also sets the delay. While a retry is due nothing is reported, and
   // duplicates already held stay held for the final outcome. The lambda owns its references
   // because it runs after this method has returned.
   if (action->Retry(_retrySettings, delaySeconds)) {
      Ref<VmPlacementActionScheduler> scheduler = _scheduler;
      Ref<CommandAction> retried = action;
      Ref<Brask::System::ScheduledItem> item;
      ZarvUtil_ScheduleTimerWrapper([scheduler, retried] { scheduler->RetryAction(retried); },
                                    static_cast<int64_t>(delaySeconds) * kSecond, item, false);
      return;
   }

   const bool succeeded = action->IsSucceeded();
   const std::string faultName = FaultName(action->fault.GetPtr());
   ReportOutcome(action->placementType, action->cfgPath, action->opId, succeeded, faultName);
   // Relies on the refusal statuses being numbered above kFailed. The action that is running still
   // answers for the held duplicates, so a refused one must not take them.
   if (action->status > CommandAction::kFailed) {
      return;  // refused: it never ran, so it answers for no other command
   }
   // Collected under the lock and reported after it, since ReportOutcome takes the lock itself and
   // may call placement.
   std::vector<Ref<CommandAction>> duplicates;
   {
      ZarvMutexHold hold(_executionLock.GetPtr());
      auto found = _duplicates.find(action->cfgPath);
      if (found != _duplicates.end()) {
         std::vector<Ref<CommandAction>> &held = found->second;
         for (auto it = held.begin(); it != held.end();) {
            // One path can have held actions of several types. Those of another type wait for the
            // end of an action of their own type.
            if ((*it)->placementType == action->placementType) {
               duplicates.push_back(*it);
               it = held.erase(it);
            } else {
               ++it;
            }
         }
         if (held.empty()) {
            _duplicates.erase(found);
         }
      }
   }
   for (const Ref<CommandAction> &duplicate : duplicates) {
      // A duplicate is reported with its own operation id, so the command it came from is answered
      // as well, with the result of the action that ran.
      ReportOutcome(duplicate->placementType, duplicate->cfgPath, duplicate->opId, succeeded, faultName);
   }
}

// On the master a failure goes straight to placement and a success is only logged. On a slave both
// are gathered for the master, which needs the successes too, to strike the VMs off. In other
// states the outcome is dropped.
void ExecutionManagerImpl::ReportOutcome(uint32_t placementType, const std::string &cfgPath, const std::string &opId,
                                         bool succeeded, const std::string &faultName) {
   const uint32_t state = _clusterState.load();
   if (state == kStateMaster) {
      if (succeeded) {
         LogExecution(kLogInfo, "Placement completed for %1", cfgPath);
      } else if (_placementManager) {
         _placementManager->ProcessExecutionUpdates(static_cast<Vask::PlacementType>(placementType),
                                                    Inventory::InventoryManagerImpl::GetLocalHostId(),
                                                    {{cfgPath, faultName}}, opId);
      }
      return;
   }
   if (state != kStateSlave) {
      return;
   }
   // Asked before the lock is taken, so that the cluster manager is not called with it held.
   const std::string hostId = MasterHostId();
   bool arm = false;
   {
      ZarvMutexHold hold(_executionLock.GetPtr());
      // Outcomes of one command and type share an update: the operation ids "host-12:7:3fa9c21-0"
      // and "host-12:7:3fa9c21-1" have the same key. The update keeps the id of whichever came
      // first, from which AcceptUpdate gets the command id.
      Ref<ExecutionCommandUpdate> &update =
         _pendingUpdates[{static_cast<int32_t>(placementType), CommandIdOf(placementType, opId)}];
      if (!update) {
         update = new ExecutionCommandUpdate(placementType, hostId, opId);
      }
      if (succeeded) {
         update->completedVms.insert(cfgPath);
      } else {
         update->failedVms[cfgPath] = faultName;
      }
      // Checked and set within the lock, so that of several outcomes arriving together one arms
      // the timer and the others join its batch.
      if (!_updateTimerArmed.load()) {
         _updateTimerArmed.store(true);
         arm = true;
      }
   }
   if (arm) {
      // The timer is armed after the lock: its run takes the lock too, and may come at once.
      Ref<ExecutionManagerImpl> self(this);
      Ref<Brask::System::ScheduledItem> item;
      // With an interval of 10 the batch goes out 10 seconds after its first outcome, and later
      // outcomes do not put it off. The captured Ref keeps this manager alive until then.
      ZarvUtil_ScheduleTimerWrapper([self] { self->SendCommandUpdates(); },
                                    static_cast<int64_t>(_retrySettings._updateBatchIntervalSeconds) * kSecond, item,
                                    false);
   }
}

void ExecutionManagerImpl::SendCommandUpdates() {
   // This return and the one for a missing master leave the pending updates and the armed flag as
   // they are. SetClusterState clears the flag when the host next becomes a slave.
   if (_clusterState.load() != kStateSlave) {
      LogExecution(kLogWarning, "Not a slave, give up");
      return;
   }
   Ref<Cluster::ClusterMaster> master;
   if (Ref<Cluster::ClusterManager> cluster = Cluster::ClusterManager::Get()) {
      cluster->GetMaster(master);
   }
   if (!master) {
      LogExecution(kLogWarning, "Error retrieving master");
      return;
   }
   std::vector<std::string> texts;
   {
      // The flag is cleared and the map emptied in one hold: an outcome that comes before it is in
      // this batch, and one that comes after it arms a new timer. Texts are written here, and sent
      // once the lock is free.
      ZarvMutexHold hold(_executionLock.GetPtr());
      _updateTimerArmed.store(false);
      for (const auto &[type, update] : _pendingUpdates) {
         texts.emplace_back();
         update->Serialize(texts.back());
      }
      _pendingUpdates.clear();
   }
   for (const std::string &text : texts) {
      // The try is inside the loop so that an update that cannot be sent does not hold back those
      // after it.
      try {
         Ref<MsgLib::Msg> msg = MakeExecutionMsg(kExecutionUpdateMsgType, text);
         master->SendMsg(msg.GetPtr());
         LogExecution(kLogVerbose, "Sent command update to master");
      } catch (const std::exception &e) {
         LogExecution(kLogError, "Failed to send command update to master: %1", ExceptionText(e));
      }
   }
}

// --- Notifications -------------------------------------------------------------------------------

void ExecutionManagerImpl::UpdateTeskOptions(const Vask::ClusterOptions &options) {
   {
      ZarvMutexHold hold(_executionLock.GetPtr());
      LogExecution(kLogInfo, "Update _teskOptions");
      _teskOptions = options;
   }
   // A limit of 0 or less becomes 32, while 4 stays 4. The scheduler is told after the hold above
   // has ended, as it was built with the same lock.
   int32_t limit = options.perHostConcurrentFailoversLimit;
   _scheduler->SetMaxConcurrency(static_cast<int32_t>(Vask::PlacementType::VmFailover),
                                 limit < 1 ? kDefaultFailoverLimit : limit);
   LogExecution(kLogVerbose, "Finish processing new config");
}

void ExecutionManagerImpl::SetClusterState(uint32_t state) {
   // Stored before the awaited commands are cleared, so that a check of lost connections starting
   // from now on sees the new state and leaves them alone.
   _clusterState.store(state);
   if (state != kStateMaster) {
      // The next master places the VMs again; what this one sent is answered to it.
      ZarvMutexHold hold(_executionLock.GetPtr());
      _awaitedCommands.clear();
   }
   if (state == kStateSlave) {
      // Updates kept from before go with the next batch, which the next outcome arms.
      _updateTimerArmed.store(false);
   }
}

void ExecutionManagerImpl::DumpState(Brask::Writer &writer) {
   WriteText(writer, "\n MODULE = ExecutionManagerImpl\n");
   Brask::Format(writer, "\t _updateBatchIntervalSeconds = %1\n", _retrySettings._updateBatchIntervalSeconds);
   WriteText(writer, "\n VmPlacement Actions:\n");
   _scheduler->Dump(writer);
   // Taken only for the walk over _pendingUpdates, after the scheduler has written its part.
   ZarvMutexHold hold(_executionLock.GetPtr());
   WriteText(writer, "\t Pending Updates to Master\n");
   for (const auto &[type, update] : _pendingUpdates) {
      std::string text;
      update->Serialize(text);
      Brask::Format(writer, "\t\t %1\n", text);
   }
}

void ExecutionManagerImpl::ClusterStateListener::Handle(const Notification<ClusterStateChange> *notification) {
   Ref<ExecutionManagerImpl> manager = PublishedImpl();
   // Changes are applied in the order given, so the last one in a notification decides the state.
   // Empty entries are skipped.
   for (const Ref<ClusterStateChange> &change : notification->changes) {
      if (manager && change) {
         manager->SetClusterState(change->state);
      }
   }
}

void ExecutionManagerImpl::DumpStateListener::Handle(const Notification<DumpStateChange> *notification) {
   Ref<ExecutionManagerImpl> manager = PublishedImpl();
   for (const Ref<DumpStateChange> &change : notification->changes) {
      // A change without a writer has nowhere to write to and is skipped.
      if (manager && change && change->writer) {
         manager->DumpState(*change->writer);
      }
   }
}

void ExecutionManagerImpl::ClusterConfigListener::Handle(const Notification<ClusterConfigChange> *notification) {
   Ref<ExecutionManagerImpl> manager = PublishedImpl();
   for (const Ref<ClusterConfigChange> &change : notification->changes) {
      if (manager && change) {
         LogExecution(kLogVerbose, "Get a new cluster config");
         // The options are replaced as a whole, so the last change in a notification is the one
         // that stays.
         manager->UpdateTeskOptions(change->options);
      }
   }
}

void ExecutionManagerImpl::HostStateListener::Handle(const Notification<HostStateChange> *notification) {
   Ref<ExecutionManagerImpl> manager = PublishedImpl();
   // Only a master awaits commands. FailCommandsOnLostConnections tests the state again, because
   // it runs later and the role may have changed by then.
   if (!manager || manager->GetClusterState() != kStateMaster) {
      return;
   }
   for (const Ref<HostStateChange> &change : notification->changes) {
      // A change of state or a removal only prompts the check; whether the connection is really
      // lost is decided there, from the current list of slaves. Other changes to a host are passed
      // over.
      if (change && (change->state.isSet || change->removed)) {
         // Off the announcing thread: failing a command calls into placement, which asks the
         // inventory.
         const std::string hostId = change->hostId;
         ZarvUtilScheduleWorkItem(
            "ExecutionLostConnection", [manager, hostId] { manager->FailCommandsOnLostConnections(hostId); }, false);
      }
   }
}

void ExecutionManagerImpl::ExecutionInterruptListener::Handle(const Notification<ExecutionInterrupt> *notification) {
   Ref<ExecutionManagerImpl> manager = PublishedImpl();
   if (!manager) {
      return;
   }
   for (const Ref<ExecutionInterrupt> &change : notification->changes) {
      if (change) {
         // Queued so that answering a question, which calls an inventory operation, does not hold
         // up the announcing thread. Manager and change are captured by reference count and
         // outlive this call.
         manager->GetInterruptQueue()->Enqueue([manager, change] { manager->HandleExecutionInterrupt(change); });
      }
   }
}

// --- VM questions --------------------------------------------------------------------------------

void ExecutionManagerImpl::HandleExecutionInterrupt(const Ref<ExecutionInterrupt> &interrupt) {
   // A question comes first: an interrupt that carries one is not looked at for a removal.
   if (interrupt->_question) {
      AnswerVmQuestion(interrupt->_id, interrupt->_question);
      return;
   }
   if (!interrupt->_removed.IsTrue()) {
      return;
   }
   LogExecution(kLogVerbose, "Vm with calydId %1 is unregistered", interrupt->_moId);
   ZarvMutexHold hold(_interruptLock.GetPtr());
   auto entry = _monitoredVms.find(interrupt->_moId);
   if (entry != _monitoredVms.end()) {
      // Marked and not erased: IsVmMonitored turns false at once, while the entry stays until
      // MonitorVm releases it. A VM that nobody monitors gets no entry.
      entry->second = false;
   }
}

void ExecutionManagerImpl::AnswerVmQuestion(const std::string &vmId, const Ref<Tamsk::Vm::QuestionInfo> &question) {
   if (!question) {
      return;
   }
   // The answer is chosen by message id, so a question without messages is only logged.
   if (!question->message) {
      LogExecution(kLogError, "Cannot programatically answer question on VM %1. Ignoring question: %2 \"%3\"", vmId,
                   question->id, question->text);
      return;
   }
   // Empty entries are left out, so the counts below are of real choices and choices[0] can be
   // used without a null check.
   std::vector<Ref<Tamsk::Vm::QuestionInfo::Choice>> choices;
   if (question->choice) {
      for (uint32_t i = 0; i < question->choice->GetLength(); ++i) {
         if (Tamsk::Vm::QuestionInfo::Choice *choice = question->choice->Get(i)) {
            choices.emplace_back(choice);
         }
      }
   }
   // The two answers that are reported as events, framed by their log lines.
   auto answerAndPost = [&](const std::string &messageId, const std::string &key, const char *eventTypeId) {
      LogExecution(kLogVerbose, "Answering question %1 on VM %2", messageId, vmId);
      AnswerQuestion(vmId, question->id, key);
      LogExecution(kLogVerbose, "Answered question %1 on VM %2 with choice %3", messageId, vmId, key);
      Vask::PostEventEx(vmId, eventTypeId, "warning", nullptr, nullptr);
   };
   // Messages are tried in order, and the first that leads to an answer ends the method, since a
   // question takes one answer. If none does, the question stays open.
   for (uint32_t i = 0; i < question->message->GetLength(); ++i) {
      const Tamsk::Vm::QuestionInfo::Message *message = question->message->Get(i);
      if (message == nullptr) {
         continue;
      }
      const std::string &messageId = message->id;
      if (messageId == kLockLostMsg) {
         // Answered only if there is nothing to choose between. With more choices the loop goes on
         // to the next message.
         if (choices.size() == 1) {
            answerAndPost(messageId, choices[0]->key, kLockLostEvent);
            return;
         }
         continue;
      }
      if (messageId == kPdlMsg) {
         // Here the first choice is taken even if there are several.
         if (!choices.empty()) {
            answerAndPost(messageId, choices[0]->key, kPdlEvent);
            return;
         }
         continue;
      }
      // From here on a question is answered only during a failover of this VM. An action that
      // restarts a secondary does not count.
      if (!_scheduler->IsVmActionRunning(static_cast<uint32_t>(Vask::PlacementType::VmFailover), vmId)) {
         continue;
      }
      LogExecution(kLogVerbose, "Answering question %1 while failing over VM %2", messageId, vmId);
      // With a single choice the message need not be a known one.
      if (choices.size() == 1) {
         AnswerQuestion(vmId, question->id, choices[0]->key);
         LogExecution(kLogVerbose, "Answered single choice question %1 on VM %2 with choice %3", messageId, vmId,
                      choices[0]->key);
         return;
      }
      auto keyed = KeyedAnswers().find(messageId);
      if (keyed == KeyedAnswers().end()) {
         continue;
      }
      // The expected key must be among the choices. For "msg.uuid.altered" the key is "1": choices
      // "0", "1", "2" get "1", while "0" and "2" alone get no answer from this message.
      for (const auto &choice : choices) {
         if (choice->key == keyed->second) {
            AnswerQuestion(vmId, question->id, choice->key);
            LogExecution(kLogVerbose, "Answered question %1 on VM %2 with choice %3", messageId, vmId, choice->key);
            return;
         }
      }
   }
}

void ExecutionManagerImpl::AnswerQuestion(const std::string &vmId, const std::string &questionId,
                                          const std::string &choiceKey) {
   Ref<Inventory::Vm> vm;
   // The VM itself is not used further; the lookup keeps questions of VMs unknown to the inventory
   // from reaching the operation.
   if (!_inventory || !_inventory->GetVmById(vmId, vm)) {
      LogExecution(kLogError, "Cannot find vm %1 in inventory", vmId);
      return;
   }
   // A provider given to the constructor takes precedence over the inventory's own.
   Ref<Inventory::InventoryOperationProvider> operations =
      _operations ? _operations : Ref<Inventory::InventoryOperationProvider>(_inventory->GetOperationProvider());
   try {
      // The inventory's operation finds the VM's host-management id itself.
      operations->AnswerVmQuestion(vmId, questionId, choiceKey);
   } catch (const std::exception &e) {
      // The exception ends here, so the work item on the interrupt queue finishes normally.
      LogExecution(kLogError, "Error answering question: %1", ExceptionText(e));
   }
}

void ExecutionManagerImpl::MonitorVm(const std::string &calydVmId, bool monitor) {
   ZarvMutexHold hold(_interruptLock.GetPtr());
   if (!monitor) {
      // Erasing an id that is not entered does nothing, so a release may be repeated.
      _monitoredVms.erase(calydVmId);
      return;
   }
   // The existing entry is left as it is, even if it is marked as unregistered. To monitor the VM
   // afresh, release it first.
   if (_monitoredVms.count(calydVmId) != 0) {
      LogExecution(kLogWarning, "Vm is already monitored calydVmId = %1", calydVmId);
      return;
   }
   _monitoredVms.emplace(calydVmId, true);
}

bool ExecutionManagerImpl::IsVmMonitored(const std::string &calydVmId) {
   ZarvMutexHold hold(_interruptLock.GetPtr());
   auto entry = _monitoredVms.find(calydVmId);
   // False both for a VM that was not entered and for one that was unregistered while monitored.
   return entry != _monitoredVms.end() && entry->second;
}

}  // namespace Execution
}  // namespace Vask
