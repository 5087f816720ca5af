#pragma once

// The funnel between the policies and the per-VM operation states. A policy reports an event for a
// VM (place it, cancel a placement, watch its power, heartbeat or component health, reset it at
// once); the manager applies it to its table under its lock. A pending-work pass then evaluates the
// table, collects what the states ask for and issues it without the lock: placements and their
// removals, resets, immediate resets, terminations and IO-statistics checks. The host's answers
// come back on other threads and reach the VM's state through a completion visitor, under the lock
// again, after which the manager re-runs its pass a little later.
//
// The policy manager makes three of these (global, local VM monitoring, component protection); what
// one of them issues depends only on the states its table holds.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/weakLink.h"
#include "tamsk/lib/brask/main/writer.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/common/zarvScheduledSingleCallback.h"
#include "zarv/vask/ravik/policies/vmOperations/vmOpConfigProviders.h"
#include "zarv/vask/ravik/policies/vmOperations/vmOpStates.h"
#include "zarv/vask/ravik/policies/vmOperations/vmOpTableVisit.h"
#include "zarv/vask/ravik/policies/vmOperations/vmReservationResult.h"
#include "zarv/common/vaskWorkQueue.h"

// The message layer's connection is a global class.
class MsgConnection;
namespace MsgLib {
class Msg;
}  // namespace MsgLib

namespace Vask {
namespace Inventory {
class InventoryOperationProvider;
class StatsProvider;
}  // namespace Inventory

namespace Policies {
namespace VmOperations {

// Weakly linkable so that its pending-work callback never keeps it alive nor outlives it.
class VmOperationsManager : public Brask::WeakLinkableImpl<Brask::ObjectImpl> {
public:
   // The operations towards the host, in vmOperations.h.
   class VmResetOperation;
   class VmImmediateResetOperation;
   class VmTerminateOperation;
   class RequestVmReservationOperation;

   // (VM id, success, failure or null)
   using ResetCompletion = std::function<void(const std::string &, bool, Brask::Exception *)>;
   // (VM id, the state the termination was collected for, success, failure or null)
   using TerminateCompletion =
      std::function<void(const std::string &, const Brask::Ref<State> &, bool, Brask::Exception *)>;

   // A null queue is allowed; the manager only keeps it.
   explicit VmOperationsManager(const Brask::Ref<Vask::WorkQueue> &workQueue);
   ~VmOperationsManager() override;

   static Brask::Ref<VmOperationsManager> Create(const Brask::Ref<Vask::WorkQueue> &workQueue);

   // --- Events of one VM: false when the table refused the event. ---
   bool Place(const std::string &vmId, Vask::PlacementType type);
   bool Cancel(const std::string &vmId, Vask::PlacementType type);
   bool Monitor(const std::string &vmId, int64_t seconds);
   bool MonitorHeartbeat(const std::string &vmId, HeartbeatType type, HeartbeatValue value, bool guestKernelCrashed);
   bool ImmediateReset(const std::string &vmId);
   bool CancelImmediateReset(const std::string &vmId);
   // ComponentNone also forgets the VM's reservation request that waits for the master.
   bool MonitorComponent(const std::string &vmId, ComponentType type, ComponentState state);

   // --- Events of every VM in the table. ---
   void MonitorHeartbeatList(HeartbeatType type, HeartbeatValue value, bool guestKernelCrashed);
   // ComponentNone also forgets every reservation request that waits for the master.
   void MonitorComponentList(ComponentType type, ComponentState state);

   // The manager and its table hold the provider; null clears it.
   void SetVmMonitoringConfigProvider(VmMonitoringConfigProvider *provider);
   void SetVmcpConfigProvider(VmcpConfigProvider *provider);

   // --- Reservation requests to the master (vmOperationsManagerReservations.cpp) ---
   // (VM id, the state the reservation was asked for, the master's answer)
   using ReservationCompletion =
      std::function<void(const std::string &, const Brask::Ref<State> &, VmReservationResult::ResultValue)>;

   // One request per VM to the master, replacing any earlier one of the VM; an isolated host asks
   // nobody and answers UNKNOWN_RESOURCE itself.
   void PerformVmReservationRequest(const std::map<std::string, Brask::Ref<TerminateState>> &vms);
   // On Slave or Master every open request goes out again, with a new time; on Uninitialized they
   // are forgotten; other states change nothing.
   void ResendPendingReservationRequests(uint32_t clusterState);
   // Cluster message type 29. Only the connection to the current master may answer: anything else
   // is logged and dropped, as is a frame that does not read.
   void HandleVmReservationResultMsg(MsgConnection *connection, MsgLib::Msg *msg);
   // Each entry answers the VM's open request; an entry without one is logged and ignored.
   void ApplyReservationResults(const Brask::Ref<VmReservationResult> &result);
   // The VMs whose requests wait for an answer.
   std::vector<std::string> GetPendingReservationVms() const;

   // The pending-work pass: evaluates the table and issues the work its states ask for. Two passes
   // may overlap; each issues what it collected.
   void ProcessPendingWork();

   virtual void Dump(Brask::Writer &writer, uint32_t indent);

   // --- Steps of the pass, issued without the lock (vmOperations.cpp). ---
   void PerformResets(const std::map<std::string, VmHealth::FailureType> &vms);
   void PerformImmediateResets(const std::vector<std::string> &vms);
   void PerformTerminations(const std::map<std::string, Brask::Ref<TerminateState>> &vms);
   // The IO-statistics check of every VM whose heartbeat reset waits for it.
   void CheckIoStats(const std::map<std::string, HeartbeatType> &vms);
   // One check over the last intervalSec seconds; the heartbeat type takes no part in it. An
   // interval of 0 or less goes on with the reset without asking.
   void StartCheckVmMetrics(const std::string &vmId, HeartbeatType type, int32_t intervalSec);

   // --- Answers of the host: each reaches the VM's state when it still waits for it, and re-arms
   // the pass. ---
   void ResetCompleted(const std::string &vmId, bool success, Brask::Exception *failure);
   void ImmediateResetCompleted(const std::string &vmId, bool success, Brask::Exception *failure);
   void TerminateCompleted(const std::string &vmId, const Brask::Ref<State> &state, bool success,
                           Brask::Exception *failure);
   // ioSeen: some IO counter moved in the interval, so the VM is not reset.
   void IoStatsChecked(const std::string &vmId, bool ioSeen);

   // Microseconds; 20 times this after an immediate reset.
   int64_t GetRescanDelayMicros() const { return static_cast<int64_t>(_rescanDelaySec) * 1000000; }
   bool IsRescanPending() const;
   VmOpTable *GetTable() const { return _vmOpTable.GetPtr(); }
   // The lock the table is used under; tests take it to look at the table.
   ZarvMutex *GetLock() const { return _lock.GetPtr(); }

   // Where the operations and statistics queries go: the process-wide inventory's, unless a test
   // put its own (null: the inventory's again).
   void SetHostOperations(Inventory::InventoryOperationProvider *operations,
                          const Brask::Ref<Inventory::StatsProvider> &stats);
   Brask::Ref<Inventory::InventoryOperationProvider> GetOperationProvider();
   Brask::Ref<Inventory::StatsProvider> GetStatsProvider();

private:
   // Arms the pending-work callback; nothing when it is armed already or cancelled.
   void ArmPendingWork(int64_t delayMicros);
   // Under the lock: the VM's current state accepts the visitor; nothing for a VM without an entry.
   void DeliverToState(const std::string &vmId, VisitorBase &visitor);
   // Under the lock: the answer reaches the VM's state, the request goes and the pass is re-armed.
   void ReservationCompleted(const std::string &vmId, const Brask::Ref<State> &state,
                             VmReservationResult::ResultValue result);

   Brask::Ref<ZarvScheduledSingleCallback> _pendingWorkCallback;
   uint64_t _rescanDelaySec = 3;
   Brask::Ref<VmOpTable> _vmOpTable;
   Brask::Ref<Vask::WorkQueue> _workQueue;
   Brask::Ref<ZarvMutex> _lock;
   // Guarded by _lock, as is the table.
   Brask::Ref<VmMonitoringConfigProvider> _vmMonitoringConfigProvider;
   Brask::Ref<VmcpConfigProvider> _vmcpConfigProvider;
   Brask::Ref<Inventory::InventoryOperationProvider> _operations;
   Brask::Ref<Inventory::StatsProvider> _stats;
   // The reservation requests of this host that wait for the master's answer, by VM id.
   std::unordered_map<std::string, Brask::Ref<RequestVmReservationOperation>> _vmcpReservationRequests;
};

// A reservation request of one VM: what the master is asked, and what its answer is handed to.
class VmOperationsManager::RequestVmReservationOperation : public Brask::ObjectImpl {
public:
   RequestVmReservationOperation(const std::string &vmId, const Brask::Ref<State> &state,
                                 const ReservationCompletion &completion);
   ~RequestVmReservationOperation() override;

   // Sends (again) a request for the VM, stamped now, to the master through the inventory's update
   // queue, which also announces it on this host.
   virtual void Start(const std::string &hostId);
   void Complete(VmReservationResult::ResultValue result) { _completion(_vmId, _state, result); }

   const std::string &GetVmId() const { return _vmId; }
   const Brask::Ref<State> &GetState() const { return _state; }
   std::string ToString() const override;

private:
   std::string _vmId;
   Brask::Ref<State> _state;
   ReservationCompletion _completion;
};

// The master's answer for one VM, for the TerminateState that asked for it.
class RequestVmReservationCompletionVisitor : public Visitor<TerminateState> {
public:
   RequestVmReservationCompletionVisitor(const std::string &vmId, const Brask::Ref<State> &state,
                                         VmReservationResult::ResultValue result)
       : _vmId(vmId), _state(state), _result(result) {}
   ~RequestVmReservationCompletionVisitor() override;

   // Only a state of the VM that still awaits the answer takes it.
   void Visit(TerminateState &state) override;

private:
   std::string _vmId;
   Brask::Ref<State> _state;
   VmReservationResult::ResultValue _result;
};

}  // namespace VmOperations
}  // namespace Policies
}  // namespace Vask
