#pragma once

// The operation table of one VM operations manager: the current state of every VM that a policy is
// acting on, and the visitor with which the manager's pending-work pass collects what the states
// ask for. The table decides nothing itself: it hands each event to the VM's state and installs the
// state that comes back.
//
// Neither has a lock: both are used only under the owning manager's lock, which the pending-work
// pass holds across EvaluateTable, VisitAll and RemoveFinishedEntries.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/writer.h"
#include "vask/vaskTypes.h"
#include "zarv/vask/ravik/policies/vmOperations/vmOpConfigProviders.h"
#include "zarv/vask/ravik/policies/vmOperations/vmOpStates.h"

namespace Vask {
namespace Policies {
namespace VmOperations {

// What a single-VM event did to the VM's entry; also the index into the counts of a whole-table
// event.
enum TransitionResult : uint32_t {
   Entered = 0,  // the entry had no state; the returned state is now its state
   Transitioned = 1,  // another state object replaced the entry's state
   Unchanged = 2,  // the event returned the entry's own state object
   Failed = 3,  // nothing was installed
};

class VmOpTable : public Brask::ObjectImpl {
public:
   // Indexed by TransitionResult.
   using Counts = std::vector<uint32_t>;
   // Runs one event on the state that the caller chose and returns the next state (never null).
   using Event = std::function<Brask::Ref<State>()>;
   // A VM's entry holds its current state; empty only while the event that created it runs.
   using Entry = Brask::Ref<State>;

   VmOpTable() = default;
   ~VmOpTable() override;

   VmOpTable(const VmOpTable &) = delete;
   VmOpTable &operator=(const VmOpTable &) = delete;

   // --- Single-VM events: a VM without a live entry starts from a fresh InitialState -----------
   TransitionResult Place(const std::string &vmId, Vask::PlacementType type);
   TransitionResult Cancel(const std::string &vmId, Vask::PlacementType type);
   TransitionResult Monitor(const std::string &vmId, long seconds);
   TransitionResult MonitorHeartbeat(const std::string &vmId, HeartbeatType type, HeartbeatValue value,
                                     bool guestKernelCrashed);
   TransitionResult MonitorComponent(const std::string &vmId, ComponentType type, ComponentState state);
   // Whatever the VM is doing, a fresh immediate reset takes over.
   TransitionResult ImmediateReset(const std::string &vmId);
   // Failed, with the entry untouched, unless the VM is in an immediate reset or has no entry.
   TransitionResult CancelImmediateReset(const std::string &vmId);

   // --- Whole-table events: every entry, finished ones included, receives the event -----------
   // On return counts holds exactly four numbers, indexed by TransitionResult.
   void MonitorHeartbeat(HeartbeatType type, HeartbeatValue value, bool guestKernelCrashed, Counts &counts);
   void MonitorComponent(ComponentType type, ComponentState state, Counts &counts);

   // --- The pending-work pass ------------------------------------------------------------------
   // Delivers Evaluate to every entry; adds and removes none.
   void EvaluateTable();
   void VisitAll(VisitorBase &visitor);
   // Drops every entry whose state carries the reap mark.
   void RemoveFinishedEntries();

   void Dump(Brask::Writer &writer, uint32_t indent);

   // The settings passed to heartbeat and component events; an empty reference is allowed.
   void SetVmMonitoringConfigProvider(const Brask::Ref<VmMonitoringConfigProvider> &provider) {
      _vmMonitoringConfigProvider = provider;
   }
   void SetVmcpConfigProvider(const Brask::Ref<VmcpConfigProvider> &provider) { _vmcpConfigProvider = provider; }
   const Brask::Ref<VmMonitoringConfigProvider> &GetVmMonitoringConfigProvider() const {
      return _vmMonitoringConfigProvider;
   }
   const Brask::Ref<VmcpConfigProvider> &GetVmcpConfigProvider() const { return _vmcpConfigProvider; }

   size_t Size() const { return _table.size(); }
   // The VM's current state, or null when the table has no entry for it.
   Brask::Ref<State> Find(const std::string &vmId) const;

   // Finds the VM's live entry, or makes an empty one in place of none or of a finished one.
   Entry &GetEntry(const std::string &vmId);
   // Runs the event and installs its result in the entry.
   static TransitionResult ApplyEvent(Entry &entry, const Event &event);
   // ApplyEvent on the entry that GetEntry gave for vmId. An entry made for the event goes again
   // when the event throws, so that no entry is left without a state.
   TransitionResult ApplyToEntry(const std::string &vmId, Entry &entry, const Event &event);

private:
   // The single-VM event path: the entry's state, or a fresh InitialState, receives the event.
   TransitionResult ApplyToVm(const std::string &vmId, bool logState,
                              const std::function<Brask::Ref<State>(State &)> &event);
   void ApplyToAll(const std::function<Brask::Ref<State>(const std::string &, State &)> &event, Counts &counts);

   std::unordered_map<std::string, Entry> _table;
   Brask::Ref<VmMonitoringConfigProvider> _vmMonitoringConfigProvider;
   Brask::Ref<VmcpConfigProvider> _vmcpConfigProvider;
};

// The pending-work record of one pass: the VMs whose states are ready for an action, one list per
// kind of action. Each collected state moves on to the progress that says its action was issued,
// so a state that still waits for its action is collected exactly once. The manager reads the
// lists after it has released its lock.
class VmPendingWorkVisitor : public Visitor<PlaceState>,
                             public Visitor<MonitorState>,
                             public Visitor<ResetState>,
                             public Visitor<MonitorHeartbeatState>,
                             public Visitor<MonitorComponentState>,
                             public Visitor<ImmediateResetState>,
                             public Visitor<TerminateState> {
public:
   VmPendingWorkVisitor() = default;
   ~VmPendingWorkVisitor() override;

   void Visit(PlaceState &state) override;
   void Visit(MonitorState &state) override;
   void Visit(ResetState &state) override;
   void Visit(ImmediateResetState &state) override;
   void Visit(MonitorHeartbeatState &state) override;
   void Visit(MonitorComponentState &state) override;
   void Visit(TerminateState &state) override;

   std::map<std::string, Vask::PlacementType> _vmsToPlace;
   std::multimap<std::string, Vask::PlacementType> _vmsToCancel;
   std::map<std::string, VmHealth::FailureType> _vmsToReset;
   // In table order.
   std::vector<std::string> _vmsToImmediatelyReset;
   std::map<std::string, HeartbeatType> _vmsToCheckIoStats;
   // The manager's terminate and reservation operations work on these very states, even once the
   // table has moved on.
   std::map<std::string, Brask::Ref<TerminateState>> _vmsToTerminate;
   std::map<std::string, Brask::Ref<TerminateState>> _vmsToRequestReservation;
   // The manager runs its next pass soon.
   bool _recheckNeeded = false;
};

}  // namespace VmOperations
}  // namespace Policies
}  // namespace Vask
