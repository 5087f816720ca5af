/*
 * Keeps one current state per VM in a hash table, hands each event to that state and installs the
 * state it returns. Single-VM events look up the entry with GetEntry and run through ApplyToEntry,
 * which drops a newly made entry again when the event throws; whole-table events and EvaluateTable
 * walk the existing entries and call ApplyEvent directly. A pending-work pass evaluates the table,
 * visits the states with VmPendingWorkVisitor and then removes the entries marked reap. Placements
 * get their mark during the visit, so the removal has to follow it.
 */
#include "zarv/vask/ravik/policies/vmOperations/vmOpTableVisit.h"

#include <iterator>

#include "zarv/vask/ravik/policies/policy.h"

namespace Vask {
namespace Policies {
namespace VmOperations {

namespace {

// One dump line per entry, whatever kind of state it holds.
class PrintingVisitor : public Visitor<State> {
public:
   PrintingVisitor(Brask::Writer &writer, uint32_t indent) : _writer(writer), _indent(indent) {}
   void Visit(State &state) override { DumpField("State", state.ToString(), _writer, _indent); }

private:
   Brask::Writer &_writer;
   uint32_t _indent;
};

}  // namespace

// The providers go before the entries.
VmOpTable::~VmOpTable() = default;

// Looks up without inserting. A finished state that still waits for removal is returned too, so a
// caller that needs a live one has to look at reap. The returned reference keeps the state alive
// after the table has replaced it.
Brask::Ref<State> VmOpTable::Find(const std::string &vmId) const {
   auto found = _table.find(vmId);
   return found == _table.end() ? Brask::Ref<State>() : found->second;
}

// Erasing a finished entry makes the next event report Entered and start from a fresh state. The
// returned reference survives a rehash but not the erasure of its entry. The caller must fill an
// empty entry, since the walks over the table dereference every state.
VmOpTable::Entry &VmOpTable::GetEntry(const std::string &vmId) {
   auto found = _table.find(vmId);
   if (found != _table.end()) {
      if (found->second && !found->second->reap) {
         return found->second;
      }
      _table.erase(found);
   }
   return _table[vmId];
}

TransitionResult VmOpTable::ApplyEvent(Entry &entry, const Event &event) {
   // The event runs before the entry is touched, so an exception leaves the old state installed.
   // The comparison below is by object, not by kind: a new state of the same kind counts as
   // Transitioned.
   Brask::Ref<State> next = event();
   if (!entry) {
      entry = std::move(next);
      return Entered;
   }
   if (next.GetPtr() == entry.GetPtr()) {
      return Unchanged;
   }
   entry = std::move(next);
   return Transitioned;
}

TransitionResult VmOpTable::ApplyToEntry(const std::string &vmId, Entry &entry, const Event &event) {
   if (entry) {
      return ApplyEvent(entry, event);
   }
   // An empty entry here is one that GetEntry has just put into the map. After the erase the entry
   // reference dangles, so nothing may use it on the way out.
   try {
      return ApplyEvent(entry, event);
   } catch (...) {
      // The event's exception reaches the manager; the entry made for it must not stay behind
      // without a state.
      _table.erase(vmId);
      throw;
   }
}

TransitionResult VmOpTable::ApplyToVm(const std::string &vmId, bool logState,
                                      const std::function<Brask::Ref<State>(State &)> &event) {
   Entry &entry = GetEntry(vmId);
   // This extra reference keeps the old state alive while its own method runs and until its
   // replacement is installed. For an empty entry it later holds the fresh InitialState instead.
   Brask::Ref<State> current = entry;
   if (current && logState && PolicyLogs(Brask::Service::kLogVerbose)) {
      LogPolicy(Brask::Service::kLogVerbose, "VM %1 has state: %2", vmId, current->ToString());
   }
   // The fresh state is made inside the event, so that a failure to make it also drops the entry.
   return ApplyToEntry(vmId, entry, [&] {
      if (!current) {
         current = Brask::Ref<State>(new InitialState(vmId));
      }
      return event(*current);
   });
}

TransitionResult VmOpTable::Place(const std::string &vmId, Vask::PlacementType type) {
   return ApplyToVm(vmId, false, [&](State &state) { return state.Place(vmId, type); });
}

TransitionResult VmOpTable::Cancel(const std::string &vmId, Vask::PlacementType type) {
   return ApplyToVm(vmId, false, [&](State &state) { return state.Cancel(vmId, type); });
}

TransitionResult VmOpTable::Monitor(const std::string &vmId, long seconds) {
   return ApplyToVm(vmId, false, [&](State &state) { return state.Monitor(vmId, seconds); });
}

TransitionResult VmOpTable::MonitorHeartbeat(const std::string &vmId, HeartbeatType type, HeartbeatValue value,
                                             bool guestKernelCrashed) {
   VmMonitoringConfigProvider *provider = _vmMonitoringConfigProvider.GetPtr();
   return ApplyToVm(vmId, false,
                    [&](State &state) { return state.Heartbeat(vmId, type, value, guestKernelCrashed, provider); });
}

TransitionResult VmOpTable::MonitorComponent(const std::string &vmId, ComponentType type, ComponentState state) {
   VmcpConfigProvider *provider = _vmcpConfigProvider.GetPtr();
   return ApplyToVm(vmId, true, [&](State &current) { return current.Component(vmId, type, state, provider); });
}

TransitionResult VmOpTable::ImmediateReset(const std::string &vmId) {
   Entry &entry = GetEntry(vmId);
   return ApplyToEntry(vmId, entry, [&] {
      Brask::Ref<State> fresh(new ImmediateResetState(vmId));
      return fresh->Evaluate(vmId);
   });
}

TransitionResult VmOpTable::CancelImmediateReset(const std::string &vmId) {
   Entry &entry = GetEntry(vmId);
   Brask::Ref<State> current = entry;
   // A finished entry has already been emptied by GetEntry, so it passes this check like a VM
   // without an entry and gets a fresh reset state to cancel. That yields Entered, not Failed.
   if (current && dynamic_cast<ImmediateResetState *>(current.GetPtr()) == nullptr) {
      LogPolicy(Brask::Service::kLogVerbose, "No immediate reset state to cancel");
      return Failed;
   }
   return ApplyToEntry(vmId, entry, [&] {
      if (!current) {
         current = Brask::Ref<State>(new ImmediateResetState(vmId));
      }
      return current->Cancel(vmId, Vask::PlacementType::VmFailover);
   });
}

void VmOpTable::ApplyToAll(const std::function<Brask::Ref<State>(const std::string &, State &)> &event,
                           Counts &counts) {
   counts.assign(4, 0);
   // Named members rather than a structured binding: the lambda refers to the id.
   for (auto &item : _table) {
      const std::string &vmId = item.first;
      Entry &entry = item.second;
      Brask::Ref<State> current = entry;
      // ApplyEvent replaces the value in place and neither adds nor removes entries, so the loop's
      // iterator stays valid. It does not return Failed, so the fourth count stays zero.
      TransitionResult result = ApplyEvent(entry, [&] { return event(vmId, *current); });
      ++counts[result];
   }
}

void VmOpTable::MonitorHeartbeat(HeartbeatType type, HeartbeatValue value, bool guestKernelCrashed, Counts &counts) {
   VmMonitoringConfigProvider *provider = _vmMonitoringConfigProvider.GetPtr();
   ApplyToAll([&](const std::string &vmId,
                  State &state) { return state.Heartbeat(vmId, type, value, guestKernelCrashed, provider); },
              counts);
}

void VmOpTable::MonitorComponent(ComponentType type, ComponentState state, Counts &counts) {
   VmcpConfigProvider *provider = _vmcpConfigProvider.GetPtr();
   ApplyToAll([&](const std::string &vmId, State &current) { return current.Component(vmId, type, state, provider); },
              counts);
}

void VmOpTable::EvaluateTable() {
   for (auto &item : _table) {
      const std::string &vmId = item.first;
      Entry &entry = item.second;
      Brask::Ref<State> current = entry;
      ApplyEvent(entry, [&] { return current->Evaluate(vmId); });
   }
}

void VmOpTable::VisitAll(VisitorBase &visitor) {
   for (auto &[vmId, entry] : _table) {
      // Holds the state while the visitor works on it.
      Brask::Ref<State> current = entry;
      current->Accept(&visitor);
   }
}

void VmOpTable::RemoveFinishedEntries() {
   for (auto it = _table.begin(); it != _table.end();) {
      // Erasing invalidates the erased iterator, so its successor is taken first; the map's other
      // iterators stay valid.
      auto next = std::next(it);
      if (it->second->reap) {
         _table.erase(it);
      }
      it = next;
   }
}

void VmOpTable::Dump(Brask::Writer &writer, uint32_t indent) {
   DumpField("VmOpTable", "(object)", writer, indent);
   DumpField("_vmMonitoringConfigProvider", _vmMonitoringConfigProvider, writer, indent + 4);
   DumpField("_vmcpConfigProvider", _vmcpConfigProvider, writer, indent + 4);
   DumpField("_table", "(hash table)", writer, indent + 4);
   PrintingVisitor printer(writer, indent + 8);
   VisitAll(printer);
}

// --- VmPendingWorkVisitor --------------------------------------------------------------------

VmPendingWorkVisitor::~VmPendingWorkVisitor() = default;

void VmPendingWorkVisitor::Visit(PlaceState &state) {
   // One VM can feed both lists: a kPlace mark for VmFailover and a cancel mark for
   // FtRestartSecondary give one placement and one cancel. The cancels need a multimap because a
   // VM may withdraw several types at once, while a second kPlace mark would overwrite the first.
   for (const auto &[type, mark] : state.GetEntries()) {
      if (mark == PlaceState::kPlace) {
         _vmsToPlace[state.vmId] = type;
      } else {
         _vmsToCancel.emplace(state.vmId, type);
      }
   }
   // Collected: a later placement event for the VM starts a new entry.
   state.reap = true;
}

// A monitored VM is decided on by time, so the next pass must come soon.
void VmPendingWorkVisitor::Visit(MonitorState &) { _recheckNeeded = true; }

void VmPendingWorkVisitor::Visit(ResetState &state) {
   VmHealth::FailureType failureType = state.GetFailureType();
   // A guest failure takes two visits: the first asks for the IO check, and once SetIoStatsChecked
   // has been called a later visit issues the reset. States in any other progress are left alone.
   switch (state.GetProgress()) {
   case ResetState::ResetNotStarted:
      // A missing heartbeat or a crash may be a VM that is merely slow: its disk activity decides.
      if (failureType == VmHealth::GuestHeartbeatFailure || failureType == VmHealth::GuestCrashFailure) {
         state.SetCheckingIoStats();
         _vmsToCheckIoStats[state.vmId] = failureType == VmHealth::GuestHeartbeatFailure ? GuestHeartbeat : GuestCrash;
      } else {
         state.SetResetIssued();
         _vmsToReset[state.vmId] = failureType;
      }
      break;
   case ResetState::ResetIoStatsChecked:
      state.SetResetIssued();
      _vmsToReset[state.vmId] = failureType;
      break;
   default:
      break;
   }
}

void VmPendingWorkVisitor::Visit(ImmediateResetState &state) {
   if (state.GetProgress() != ImmediateResetState::ImmediateResetNotStarted) {
      return;
   }
   _vmsToImmediatelyReset.push_back(state.vmId);
   state.SetResetIssued();
   _recheckNeeded = true;
}

void VmPendingWorkVisitor::Visit(MonitorHeartbeatState &state) {
   if (state.HasFailureTimers() && state.CanReset()) {
      LogPolicy(Brask::Service::kLogVerbose, "Red heartbeat detected. Need to recheck");
      _recheckNeeded = true;
   } else {
      LogPolicy(Brask::Service::kLogVerbose, "No need to recheck MonitorHeartbeatState");
   }
}

void VmPendingWorkVisitor::Visit(MonitorComponentState &state) {
   if (state.HasPendingFailure(false)) {
      _recheckNeeded = true;
   }
}

void VmPendingWorkVisitor::Visit(TerminateState &state) {
   switch (state.GetProgress()) {
   case TerminateState::TerminateNotStarted:
      state.SetReservationRequested();
      // The reference shares the count kept in the state object, so the collected state outlives
      // its table entry. Its progress has moved on first, so the next pass does not request a
      // second reservation.
      _vmsToRequestReservation[state.vmId] = Brask::Ref<TerminateState>(&state);
      break;
   case TerminateState::TerminateReady:
      state.SetTerminateIssued();
      _vmsToTerminate[state.vmId] = Brask::Ref<TerminateState>(&state);
      break;
   default:
      break;
   }
}

}  // namespace VmOperations
}  // namespace Policies
}  // namespace Vask
