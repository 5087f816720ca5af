// The VM operation table: the result of each event, the reaping of finished entries, the counts of
// the whole-table events, a failing event, the pending-work pass's evaluation on a simulated clock,
// and the dump. The pending-work visitor: what it collects from each kind of state, the progress it
// moves on, and that a state waiting for its action is collected only once.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/system/clock.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/policies/vmOperations/vmOpStatesTestSupport.h"
#include "zarv/vask/ravik/policies/vmOperations/vmOpTableVisit.h"

namespace {

using Brask::Ref;
using Vask::PlacementType;
using namespace Vask::Policies::VmOperations;

using VmOpStatesTesting::kSecond;
using VmOpStatesTesting::kVm;

// Builds a distinct path per number: Vm(7) ends in vm-7/vm-7.cfg. Vm(42) equals kVm, so a test
// that uses both helpers has to avoid 42, or the two names would share one table entry.
std::string Vm(int n) { return "/dunmar/volumes/ds-1/vm-" + std::to_string(n) + "/vm-" + std::to_string(n) + ".cfg"; }

using VmOpStatesTesting::FakeVmcpProvider;
using FakeVmMonitoringProvider = VmOpStatesTesting::FakeMonitoringProvider;

// A state whose heartbeat, component and evaluate answers the test chooses; it records what it
// was handed.
class ScriptedState : public InitialState {
public:
   using Answer = std::function<Ref<State>(ScriptedState &)>;

   // Deriving from InitialState gives the script a vmId and lets it sit in the table like a real
   // state. Events that are not overridden here, such as Place and Monitor, keep the InitialState
   // behaviour.
   ScriptedState(const std::string &vmId, Answer answer) : InitialState(vmId), _answer(std::move(answer)) {}

   Ref<State> Evaluate(const std::string &id) override { return Record(id); }
   Ref<State> Heartbeat(const std::string &id, HeartbeatType, HeartbeatValue, bool,
                        VmMonitoringConfigProvider *provider) override {
      heartbeatProvider = provider;
      return Record(id);
   }
   Ref<State> Component(const std::string &id, ComponentType, ComponentState, VmcpConfigProvider *provider) override {
      componentProvider = provider;
      return Record(id);
   }
   std::string ToString() const override { return "Scripted(" + vmId + ")"; }

   std::vector<std::string> seen;
   // These pointers are borrowed and are compared for identity with the provider that the test
   // gave to the table. Null means that no event has arrived yet or that the table held no
   // provider.
   VmMonitoringConfigProvider *heartbeatProvider = nullptr;
   VmcpConfigProvider *componentProvider = nullptr;

private:
   // The id is noted before the answer runs, so a call is on record whatever the answer does. The
   // test needs its own reference to read the record once the answer has replaced this state.
   Ref<State> Record(const std::string &id) {
      seen.push_back(id);
      return _answer(*this);
   }
   Answer _answer;
};

// Answers with the same object, which the table reports as Unchanged. Making a reference from the
// raw pointer works because the count lives in the object; the table already holds the state at
// that moment.
ScriptedState::Answer Stay() {
   return [](ScriptedState &self) { return Ref<State>(&self); };
}
// Answers with a new, unmarked InitialState for the same VM. The table sees a different object and
// reports Transitioned, and a reap mark on the old state is gone with it.
ScriptedState::Answer BecomeInitial() {
   return [](ScriptedState &self) { return Ref<State>(new InitialState(self.vmId)); };
}

// The most specific kind of the global table's states.
std::string Kind(const Ref<State> &state) {
   // The order of the casts matters. ExtendedMonitorState is tried before MonitorState, and
   // InitialState comes last because placements and scripted states pass as one too; an earlier
   // check for it would hide the narrower kinds. A ScriptedState is therefore reported as
   // "Initial".
   State *p = state.GetPtr();
   if (p == nullptr) {
      return "no entry";
   }
   if (dynamic_cast<ExtendedMonitorState *>(p)) {
      return "ExtendedMonitor";
   }
   if (dynamic_cast<MonitorState *>(p)) {
      return "Monitor";
   }
   if (dynamic_cast<PlaceState *>(p)) {
      return "Place";
   }
   if (dynamic_cast<ImmediateResetState *>(p)) {
      return "ImmediateReset";
   }
   if (dynamic_cast<MonitorHeartbeatState *>(p)) {
      return "MonitorHeartbeat";
   }
   return dynamic_cast<InitialState *>(p) ? "Initial" : "other";
}

class VmOpTableTest : public ZarvTesting::AppTest {
protected:
   // The settings are dropped through a static call, not through an object of this fixture, so
   // they can outlast one test. Forgetting them before and after keeps each test independent of
   // the order in which the tests run.
   VmOpTableTest() { MonitorState::ForgetSettingsForTest(); }
   ~VmOpTableTest() override { MonitorState::ForgetSettingsForTest(); }

   // Installs a state as the VM's entry, as an event would.
   template <class T>
   Ref<T> Install(const std::string &vmId, T *state) {
      // Takes over the raw pointer and bypasses the event path, so no TransitionResult is produced
      // and a live state is simply overwritten. While the state is installed it has two holders,
      // the table and the returned reference; several tests watch that count drop to one.
      Ref<T> held(state);
      table_->GetEntry(vmId) = Ref<State>(held);
      return held;
   }
   std::vector<std::string> Verbose() { return ZarvTesting::Texts(capture_, Brask::Service::kLogVerbose, "Policy"); }

   Brask::System::SimulatedClock &clock_ = ZarvTesting::NewClock();
   // Members are built in the order of their declaration, so the simulated clock is in place
   // before the log capture and the table exist. They are destroyed in reverse, which releases the
   // table while the clock is still installed.
   Brask::System::ScopedClock scoped_{clock_};
   Brask::Service::LogCapture capture_{{"Policy"}};
   Ref<VmOpTable> table_{new VmOpTable()};
};

// --- Single-VM events --------------------------------------------------------------------------

struct SingleCase {
   const char *name;
   // Prepares the table; whatever its events return is ignored, and only the result of the event
   // below is compared.
   std::function<void(VmOpTable &)> before;
   std::function<TransitionResult(VmOpTable &)> event;
   TransitionResult result;
   const char *kind;  // of the VM's state afterwards
   bool reap;
};

// Each case gets its own table, runs the preparation and then one event, and checks the returned
// result together with the state left behind. The single Size check at the end covers replaced
// entries as well as events that installed nothing.
TEST_F(VmOpTableTest, SingleVmEventResults) {
   const PlacementType failover = PlacementType::VmFailover;
   const PlacementType ftRestart = PlacementType::FtRestartSecondary;
   auto nothing = [](VmOpTable &) {};
   // Returns an event rather than running one. The type is captured by value because the outer
   // parameter is gone by the time the case runs.
   auto place = [](PlacementType type) { return [type](VmOpTable &t) { return t.Place(kVm, type); }; };
   auto placed = [failover](VmOpTable &t) { t.Place(kVm, failover); };
   auto monitored = [](VmOpTable &t) { t.Monitor(kVm, 10); };
   // A green heartbeat leaves a finished entry behind.
   auto finished = [](VmOpTable &t) { t.MonitorHeartbeat(kVm, GuestHeartbeat, HeartbeatGreen, false); };
   auto resetting = [](VmOpTable &t) { t.ImmediateReset(kVm); };
   auto watched = [](VmOpTable &t) { t.MonitorHeartbeat(kVm, GuestHeartbeat, HeartbeatRed, false); };
   // Entered and Transitioned differ by what the entry held, not by what was installed. An
   // immediate reset over a finished entry is Entered, since GetEntry has emptied it, while one
   // over a running immediate reset is Transitioned, because a second object replaces the first
   // although the kind stays the same.
   const std::vector<SingleCase> cases = {
      {"first place", nothing, place(failover), Entered, "Place", false},
      {"first cancel", nothing, [ftRestart](VmOpTable &t) { return t.Cancel(kVm, ftRestart); }, Entered, "Place",
       false},
      {"first monitor", nothing, [](VmOpTable &t) { return t.Monitor(kVm, 10); }, Entered, "Monitor", false},
      {"a placement takes another type in place", placed, place(ftRestart), Unchanged, "Place", false},
      {"monitor after a placement", placed, [](VmOpTable &t) { return t.Monitor(kVm, 10); }, Transitioned, "Monitor",
       false},
      {"cancel of the failover ends the monitoring", monitored,
       [failover](VmOpTable &t) { return t.Cancel(kVm, failover); }, Transitioned, "Place", false},
      {"monitor lengthens the monitoring", monitored, [](VmOpTable &t) { return t.Monitor(kVm, 20); }, Unchanged,
       "Monitor", false},
      {"green heartbeat without an entry", nothing,
       [](VmOpTable &t) { return t.MonitorHeartbeat(kVm, GuestHeartbeat, HeartbeatGreen, false); }, Entered, "Initial",
       true},
      {"component below a failure without an entry", nothing,
       [](VmOpTable &t) { return t.MonitorComponent(kVm, StorageComponent, ApdStart); }, Entered, "Initial", true},
      {"a finished entry starts afresh", finished, place(ftRestart), Entered, "Place", false},
      {"a finished entry starts afresh on a heartbeat too", finished,
       [](VmOpTable &t) { return t.MonitorHeartbeat(kVm, AppHeartbeat, HeartbeatNone, false); }, Entered, "Initial",
       true},
      {"cancel of an immediate reset of a placement", placed, [](VmOpTable &t) { return t.CancelImmediateReset(kVm); },
       Failed, "Place", false},
      {"immediate reset without an entry", nothing, [](VmOpTable &t) { return t.ImmediateReset(kVm); }, Entered,
       "ImmediateReset", false},
      {"immediate reset over a monitoring", monitored, [](VmOpTable &t) { return t.ImmediateReset(kVm); }, Transitioned,
       "ImmediateReset", false},
      {"immediate reset over a finished entry", finished, [](VmOpTable &t) { return t.ImmediateReset(kVm); }, Entered,
       "ImmediateReset", false},
      {"immediate reset over an immediate reset", resetting, [](VmOpTable &t) { return t.ImmediateReset(kVm); },
       Transitioned, "ImmediateReset", false},
      {"cancel of an immediate reset without an entry", nothing,
       [](VmOpTable &t) { return t.CancelImmediateReset(kVm); }, Entered, "Initial", true},
      {"cancel of a pending immediate reset", resetting, [](VmOpTable &t) { return t.CancelImmediateReset(kVm); },
       Transitioned, "Initial", true},
      {"red heartbeat starts the monitoring", nothing,
       [](VmOpTable &t) { return t.MonitorHeartbeat(kVm, GuestHeartbeat, HeartbeatRed, false); }, Entered,
       "MonitorHeartbeat", false},
      {"cancel of an immediate reset of a heartbeat monitoring", watched,
       [](VmOpTable &t) { return t.CancelImmediateReset(kVm); }, Failed, "MonitorHeartbeat", false},
   };
   for (const SingleCase &c : cases) {
      SCOPED_TRACE(c.name);
      Ref<VmOpTable> table(new VmOpTable());
      c.before(*table);
      EXPECT_EQ(c.event(*table), c.result);
      Ref<State> state = table->Find(kVm);
      EXPECT_EQ(Kind(state), c.kind);
      // The check comes after Kind, which copes with null and reports "no entry", so a missing
      // state is named before the test stops. Dereferencing state below depends on this assertion,
      // which ends the whole test and not just the case.
      ASSERT_TRUE(state);
      EXPECT_EQ(state->reap, c.reap);
      EXPECT_EQ(table->Size(), 1u);
   }
}

TEST_F(VmOpTableTest, AFinishedEntryIsReplacedNotReused) {
   table_->MonitorHeartbeat(kVm, GuestHeartbeat, HeartbeatGreen, false);
   Ref<State> finished = table_->Find(kVm);
   ASSERT_TRUE(finished && finished->reap);
   EXPECT_EQ(table_->Place(kVm, PlacementType::VmFailover), Entered);
   Ref<State> fresh = table_->Find(kVm);
   // The test still holds the finished state, so its address cannot be reused by the new one and
   // the inequality really shows a different object.
   EXPECT_NE(fresh, finished);
   EXPECT_EQ(fresh->ToString(), "VmOperationState(Placement, [ (VmFailover,PLACE) ] " + kVm + ", reap=false)");
   // The finished state was dropped by the table: only this test still holds it.
   EXPECT_EQ(finished->GetRefCount(), 1u);
}

TEST_F(VmOpTableTest, CancelOfAnImmediateResetNeedsOne) {
   table_->Place(kVm, PlacementType::VmFailover);
   Ref<State> before = table_->Find(kVm);
   EXPECT_EQ(table_->CancelImmediateReset(kVm), Failed);
   // Failed means that nothing was installed: the same object is still there, and its text shows
   // the placement still marked PLACE and not reaped.
   EXPECT_EQ(table_->Find(kVm), before);
   EXPECT_EQ(before->ToString(), "VmOperationState(Placement, [ (VmFailover,PLACE) ] " + kVm + ", reap=false)");
   // Placements do not log the state they find, so the cancel's message is the one verbose line
   // expected here.
   EXPECT_EQ(Verbose(), std::vector<std::string>{"No immediate reset state to cancel"});
}

TEST_F(VmOpTableTest, AnImmediateResetTakesOverWithoutAskingTheOldState) {
   Ref<ScriptedState> old = Install(kVm, new ScriptedState(kVm, Stay()));
   EXPECT_EQ(table_->ImmediateReset(kVm), Transitioned);
   // An empty record shows that neither Evaluate, Heartbeat nor Component was called on the
   // replaced state. The count of one below shows that the table has also let go of it.
   EXPECT_TRUE(old->seen.empty());
   EXPECT_EQ(old->GetRefCount(), 1u);
   EXPECT_EQ(Kind(table_->Find(kVm)), "ImmediateReset");

   // A cancel ends it; the entry goes with the next clean-up.
   EXPECT_EQ(table_->CancelImmediateReset(kVm), Transitioned);
   // The cancel leaves an InitialState marked reap in the table, so the entry still exists at this
   // point and disappears with this call.
   table_->RemoveFinishedEntries();
   EXPECT_EQ(table_->Size(), 0u);
}

TEST_F(VmOpTableTest, ComponentEventsLogTheStateTheyFind) {
   Ref<ScriptedState> state = Install(kVm, new ScriptedState(kVm, Stay()));
   Ref<FakeVmcpProvider> provider(new FakeVmcpProvider());
   // Wraps the same object in a second reference of the interface type; no other provider is
   // created. The identity check further down compares against this object.
   table_->SetVmcpConfigProvider(Ref<VmcpConfigProvider>(provider.GetPtr()));
   EXPECT_EQ(table_->MonitorComponent(kVm, StorageComponent, ApdTimeout), Unchanged);
   EXPECT_EQ(state->componentProvider, provider.GetPtr());
   // A VM without an entry has no state to show.
   table_->MonitorComponent(Vm(7), StorageComponent, ComponentOk);
   // One line for two events: the first VM had a state to show, while Vm(7) got its fresh
   // InitialState after the point where the log line is written.
   EXPECT_EQ(Verbose(), std::vector<std::string>{"VM " + kVm + " has state: Scripted(" + kVm + ")"});
}

TEST_F(VmOpTableTest, HeartbeatEventsCarryTheProviderTheTableHolds) {
   Ref<ScriptedState> state = Install(kVm, new ScriptedState(kVm, Stay()));
   table_->MonitorHeartbeat(kVm, GuestHeartbeat, HeartbeatRed, false);
   // Without a provider the table passes a null pointer on to the state. The provider is read from
   // the table on each event, so the one set below reaches the very next heartbeat although the
   // entry is older.
   EXPECT_EQ(state->heartbeatProvider, nullptr);
   Ref<FakeVmMonitoringProvider> provider(new FakeVmMonitoringProvider());
   table_->SetVmMonitoringConfigProvider(Ref<VmMonitoringConfigProvider>(provider.GetPtr()));
   table_->MonitorHeartbeat(kVm, GuestHeartbeat, HeartbeatRed, false);
   EXPECT_EQ(state->heartbeatProvider, provider.GetPtr());
   // Heartbeat events go through the same path as component events but with state logging switched
   // off, so neither of the two heartbeats leaves a line.
   EXPECT_TRUE(Verbose().empty());
}

TEST_F(VmOpTableTest, AFailingEventLeavesNoEntryWithoutAState) {
   // The return type is spelled out because the body only throws; otherwise it would be deduced as
   // void and would not fit an event that returns a state.
   auto fail = []() -> Ref<State> { throw std::runtime_error("event failed"); };
   // GetEntry inserts an empty entry, so the size is one before the event runs. The failing event
   // erases it again, and this reference must not be used after the next line.
   VmOpTable::Entry &fresh = table_->GetEntry(kVm);
   EXPECT_THROW(table_->ApplyToEntry(kVm, fresh, fail), std::runtime_error);
   EXPECT_EQ(table_->Size(), 0u);

   // A VM that already has a state keeps it.
   table_->Place(kVm, PlacementType::VmFailover);
   Ref<State> before = table_->Find(kVm);
   // Here GetEntry returns an entry that has a state. The exception leaves ApplyEvent before
   // anything is assigned, and the entry is not erased because it was not made for this event.
   EXPECT_THROW(table_->ApplyToEntry(kVm, table_->GetEntry(kVm), fail), std::runtime_error);
   EXPECT_EQ(table_->Find(kVm), before);
   EXPECT_EQ(table_->Size(), 1u);
}

// --- Whole-table events ------------------------------------------------------------------------

TEST_F(VmOpTableTest, WholeTableEventsOnAnEmptyTableCountFourZeros) {
   // The counts start with six numbers here and with one further down, so both calls show that the
   // vector is resized to four and that old values do not add up with new ones.
   VmOpTable::Counts counts = {5, 6, 7, 8, 9, 10};
   table_->MonitorHeartbeat(GuestHeartbeat, HeartbeatRed, false, counts);
   EXPECT_EQ(counts, (VmOpTable::Counts{0, 0, 0, 0}));
   counts = {1};
   table_->MonitorComponent(StorageComponent, ApdTimeout, counts);
   EXPECT_EQ(counts, (VmOpTable::Counts{0, 0, 0, 0}));
}

TEST_F(VmOpTableTest, WholeTableEventsReachEveryEntryAndCountTheResults) {
   Ref<FakeVmMonitoringProvider> hbProvider(new FakeVmMonitoringProvider());
   Ref<FakeVmcpProvider> vmcpProvider(new FakeVmcpProvider());
   table_->SetVmMonitoringConfigProvider(Ref<VmMonitoringConfigProvider>(hbProvider.GetPtr()));
   table_->SetVmcpConfigProvider(Ref<VmcpConfigProvider>(vmcpProvider.GetPtr()));
   std::vector<Ref<ScriptedState>> states = {
      Install(Vm(1), new ScriptedState(Vm(1), Stay())),
      Install(Vm(2), new ScriptedState(Vm(2), Stay())),
      Install(Vm(3), new ScriptedState(Vm(3), BecomeInitial())),
   };
   // A finished entry receives the event like the others; its unmarked answer makes it live again.
   Ref<ScriptedState> finished = Install(Vm(4), new ScriptedState(Vm(4), BecomeInitial()));
   // The mark is set after the installation. A single-VM event would now discard this entry
   // through GetEntry, but a whole-table event walks the entries directly and still delivers to
   // it.
   finished->reap = true;

   VmOpTable::Counts counts;
   table_->MonitorHeartbeat(GuestHeartbeat, HeartbeatRed, false, counts);
   // The first two scripts stay, which gives two Unchanged; Vm(3) and the finished Vm(4) answer
   // with a new state, which gives two Transitioned. Entered is zero because each entry already
   // held a state.
   EXPECT_EQ(counts, (VmOpTable::Counts{0, 2, 2, 0}));
   for (int n = 1; n <= 3; ++n) {
      const Ref<ScriptedState> &state = states[n - 1];
      EXPECT_EQ(state->seen, std::vector<std::string>{Vm(n)});
      EXPECT_EQ(state->heartbeatProvider, hbProvider.GetPtr());
   }
   EXPECT_EQ(finished->seen, std::vector<std::string>{Vm(4)});
   EXPECT_EQ(Kind(table_->Find(Vm(4))), "Initial");
   table_->RemoveFinishedEntries();
   // All four remain: the mark sat on the old state of Vm(4), and its replacement carries none.
   EXPECT_EQ(table_->Size(), 4u);

   // The two fresh initial states answer a component event below a failure by staying, marked.
   table_->MonitorComponent(StorageComponent, ComponentOk, counts);
   // Unchanged says that the object stayed the same, not that its contents did. The two scripts
   // stay unmarked, while the two InitialStates return themselves with the mark set, so four
   // Unchanged are followed by two removals.
   EXPECT_EQ(counts, (VmOpTable::Counts{0, 0, 4, 0}));
   EXPECT_EQ(states[0]->componentProvider, vmcpProvider.GetPtr());
   table_->RemoveFinishedEntries();
   EXPECT_EQ(table_->Size(), 2u);
   EXPECT_FALSE(table_->Find(Vm(3)));
   EXPECT_FALSE(table_->Find(Vm(4)));
}

// --- The pending-work pass ---------------------------------------------------------------------

TEST_F(VmOpTableTest, EvaluationFinishesInitialStatesAndRemovalTakesThemAll) {
   // Many finished entries side by side, whatever the hash order.
   for (int n = 0; n < 40; ++n) {
      // The numbers 0, 10, 20 and 30 become placements and the other 36 become initial states.
      // Removal therefore often has to erase one entry right after another, which depends on
      // taking the next iterator before the erase.
      if (n % 10 == 0) {
         table_->Place(Vm(n), PlacementType::VmFailover);
      } else {
         Install(Vm(n), new InitialState(Vm(n)));
      }
   }
   table_->EvaluateTable();
   // Evaluation marks the 36 initial states but takes none of them out; the size changes with the
   // removal that follows.
   EXPECT_EQ(table_->Size(), 40u);
   table_->RemoveFinishedEntries();
   EXPECT_EQ(table_->Size(), 4u);
   for (int n = 0; n < 40; n += 10) {
      EXPECT_EQ(Kind(table_->Find(Vm(n))), "Place");
   }
}

TEST_F(VmOpTableTest, EvaluationInstallsWhatAnExpiredMonitoringHandsOver) {
   // No cluster manager: the monitoring ends into its placement when it runs out.
   EXPECT_EQ(table_->Monitor(kVm, 10), Entered);
   // Stops one clock tick before the ten seconds are over, where the monitoring must still stand.
   // The single tick added below reaches the limit exactly, so the test fixes that the end itself
   // counts as expired.
   clock_.Advance(10 * kSecond - 1);
   table_->EvaluateTable();
   EXPECT_EQ(Kind(table_->Find(kVm)), "Monitor");
   clock_.Advance(1);
   table_->EvaluateTable();
   EXPECT_EQ(table_->Find(kVm)->ToString(),
             "VmOperationState(Placement, [ (VmFailover,PLACE) ] " + kVm + ", reap=false)");
}

// Counts the visits per VM.
class CountingVisitor : public Visitor<State> {
public:
   // A first visit starts from the zero that the map creates. The cast to a reference throws if a
   // state is not an InitialState, so an unexpected kind fails the test instead of being skipped.
   void Visit(State &state) override { ++visits[dynamic_cast<InitialState &>(state).vmId]; }
   std::map<std::string, int> visits;
};

TEST_F(VmOpTableTest, VisitAllShowsEveryEntryOnce) {
   for (int n = 0; n < 5; ++n) {
      table_->Place(Vm(n), PlacementType::VmFailover);
   }
   table_->MonitorHeartbeat(Vm(5), GuestHeartbeat, HeartbeatGreen, false);
   CountingVisitor visitor;
   table_->VisitAll(visitor);
   // Five placements and one finished entry make six. The finished one is visited too, because
   // VisitAll does not look at the reap mark.
   EXPECT_EQ(visitor.visits.size(), 6u);
   for (const auto &[vmId, visits] : visitor.visits) {
      EXPECT_EQ(visits, 1) << vmId;
   }
}

// --- Dump --------------------------------------------------------------------------------------

TEST_F(VmOpTableTest, DumpOfAnEmptyTable) {
   Ref<Brask::StringWriter> writer = Brask::CreateStringWriter();
   // With an indent of 2 the heading starts at column 2 and the members at 2 + 4 = 6. An empty
   // table adds no line after its own heading.
   table_->Dump(*writer, 2);
   EXPECT_EQ(writer->GetString(),
             "  VmOpTable = (object)\n"
             "      _vmMonitoringConfigProvider = NULL\n"
             "      _vmcpConfigProvider = NULL\n"
             "      _table = (hash table)\n");
}

TEST_F(VmOpTableTest, DumpShowsTheProvidersAndEveryState) {
   Ref<FakeVmcpProvider> provider(new FakeVmcpProvider());
   table_->SetVmcpConfigProvider(Ref<VmcpConfigProvider>(provider.GetPtr()));
   table_->Place(kVm, PlacementType::VmFailover);
   Ref<Brask::StringWriter> writer = Brask::CreateStringWriter();
   table_->Dump(*writer, 0);
   std::ostringstream address;
   // The cast to a void pointer yields the address of the complete object. The fake has two base
   // classes, so a pointer to its provider part need not have the same value as the address that
   // the dump prints.
   address << dynamic_cast<const void *>(provider.GetPtr());
   EXPECT_EQ(writer->GetString(),
             "VmOpTable = (object)\n"
             "    _vmMonitoringConfigProvider = NULL\n"
             "    _vmcpConfigProvider = " +
                address.str() +
                "\n"
                "    _table = (hash table)\n"
                "        State = VmOperationState(Placement, [ (VmFailover,PLACE) ] " +
                kVm + ", reap=false)\n");
}

// --- The pending-work visitor ------------------------------------------------------------------

class PendingWorkTest : public VmOpTableTest {
protected:
   // One pending-work pass as the manager runs it, after the evaluation.
   void Pass(VmPendingWorkVisitor &visitor) {
      // The visit comes first because it sets the reap mark on collected placements, which the
      // removal then acts on. EvaluateTable is left out, so unmarked initial states stay and
      // expired timers are not acted upon.
      table_->VisitAll(visitor);
      table_->RemoveFinishedEntries();
   }
   // A ResetState needs a health state to be built with; this makes an empty heartbeat state of
   // the wider type that its constructor is given.
   Ref<MonitorHealthState> Heartbeats(const std::string &vmId) {
      return Ref<MonitorHealthState>(new MonitorHeartbeatState(vmId));
   }
};

TEST_F(PendingWorkTest, InitialStatesYieldNothing) {
   for (int n = 0; n < 3; ++n) {
      Install(Vm(n), new InitialState(Vm(n)));
   }
   VmPendingWorkVisitor visitor;
   // The visitor has no Visit for InitialState, so these states leave each list empty and the
   // recheck flag off.
   Pass(visitor);
   EXPECT_TRUE(visitor._vmsToPlace.empty());
   EXPECT_TRUE(visitor._vmsToCancel.empty());
   EXPECT_TRUE(visitor._vmsToReset.empty());
   EXPECT_TRUE(visitor._vmsToImmediatelyReset.empty());
   EXPECT_TRUE(visitor._vmsToCheckIoStats.empty());
   EXPECT_TRUE(visitor._vmsToTerminate.empty());
   EXPECT_TRUE(visitor._vmsToRequestReservation.empty());
   EXPECT_FALSE(visitor._recheckNeeded);
   // Unmarked initial states stay until they are evaluated.
   EXPECT_EQ(table_->Size(), 3u);
}

TEST_F(PendingWorkTest, PlacementsAreCollectedAndTheirEntriesReaped) {
   table_->Place(Vm(1), PlacementType::VmFailover);
   table_->Cancel(Vm(1), PlacementType::FtRestartSecondary);
   table_->Cancel(Vm(2), PlacementType::VmFailover);
   table_->Cancel(Vm(2), PlacementType::FtReserveSecondary);
   table_->Place(Vm(3), PlacementType::FtRestartSecondary);
   table_->Place(Vm(3), PlacementType::VmReservation);
   VmPendingWorkVisitor visitor;
   Pass(visitor);
   // Placing VmReservation on Vm(3) turned its earlier FtRestartSecondary placement into a cancel.
   // That VM therefore appears in both collections, and each VM has at most one type to place.
   EXPECT_EQ(visitor._vmsToPlace, (std::map<std::string, PlacementType>{{Vm(1), PlacementType::VmFailover},
                                                                        {Vm(3), PlacementType::VmReservation}}));
   // A multimap keeps equal keys in the order of insertion, so this comparison also fixes the
   // order in which the two cancels of Vm(2) are collected.
   EXPECT_EQ(visitor._vmsToCancel,
             (std::multimap<std::string, PlacementType>{{Vm(1), PlacementType::FtRestartSecondary},
                                                        {Vm(2), PlacementType::VmFailover},
                                                        {Vm(2), PlacementType::FtReserveSecondary},
                                                        {Vm(3), PlacementType::FtRestartSecondary}}));
   EXPECT_FALSE(visitor._recheckNeeded);
   // Collected placements leave the table; the next placement starts a new entry.
   EXPECT_EQ(table_->Size(), 0u);
   EXPECT_EQ(table_->Place(Vm(1), PlacementType::VmFailover), Entered);
}

TEST_F(PendingWorkTest, MonitoringAsksForARecheck) {
   for (bool extended : {false, true}) {
      SCOPED_TRACE(extended ? "extended" : "plain");
      Ref<VmOpTable> table(new VmOpTable());
      // The state is written straight into the entry, so the test controls its exact kind. Both
      // kinds arrive at the visitor's MonitorState overload.
      table->GetEntry(kVm) = extended ? Ref<State>(new ExtendedMonitorState(kVm, 10))
                                      : Ref<State>(new MonitorState(kVm, 10));
      VmPendingWorkVisitor visitor;
      table->VisitAll(visitor);
      EXPECT_TRUE(visitor._recheckNeeded);
      // The inner placement waits for the monitoring's end.
      EXPECT_TRUE(visitor._vmsToPlace.empty());
      table->RemoveFinishedEntries();
      EXPECT_EQ(table->Size(), 1u);
   }
}

struct ResetCase {
   const char *name;
   VmHealth::FailureType failure;
   ResetState::ResetProgressType progress;
   ResetState::ResetProgressType after;
   bool reset;  // collected into _vmsToReset
   // An int rather than a HeartbeatType, so that -1 can stand for no check at all; it is cast back
   // only when it is zero or more.
   int checkIoStats;  // the heartbeat type collected into _vmsToCheckIoStats, or -1
};

// Covers each progress of a reset that the visitor can meet. A collected state must move on and an
// uncollected one must keep its progress, so progress and after are equal in the rows that collect
// nothing.
TEST_F(PendingWorkTest, ResetsByFailureAndProgress) {
   const std::vector<ResetCase> cases = {
      {"missing heartbeat: IO check first", VmHealth::GuestHeartbeatFailure, ResetState::ResetNotStarted,
       ResetState::ResetCheckingIoStats, false, GuestHeartbeat},
      {"crash: IO check first", VmHealth::GuestCrashFailure, ResetState::ResetNotStarted,
       ResetState::ResetCheckingIoStats, false, GuestCrash},
      {"application heartbeat: reset at once", VmHealth::AppHeartbeatFailure, ResetState::ResetNotStarted,
       ResetState::ResetInProgress, true, -1},
      {"component: reset at once", VmHealth::ComponentFailure, ResetState::ResetNotStarted, ResetState::ResetInProgress,
       true, -1},
      {"IO check confirmed", VmHealth::GuestHeartbeatFailure, ResetState::ResetIoStatsChecked,
       ResetState::ResetInProgress, true, -1},
      {"IO check running", VmHealth::GuestHeartbeatFailure, ResetState::ResetCheckingIoStats,
       ResetState::ResetCheckingIoStats, false, -1},
      {"reset running", VmHealth::AppHeartbeatFailure, ResetState::ResetInProgress, ResetState::ResetInProgress, false,
       -1},
      {"waiting for a heartbeat", VmHealth::GuestHeartbeatFailure, ResetState::ResetSucceeded,
       ResetState::ResetSucceeded, false, -1},
      {"reset over", VmHealth::AppHeartbeatFailure, ResetState::ResetDone, ResetState::ResetDone, false, -1},
   };
   for (const ResetCase &c : cases) {
      SCOPED_TRACE(c.name);
      Ref<ResetState> state(new ResetState(kVm, c.failure, Heartbeats(kVm)));
      // Brings the new state to the progress the case starts from through its own setters.
      // ResetNotStarted needs no step, since a new ResetState begins there, and falls to the
      // default.
      switch (c.progress) {
      case ResetState::ResetCheckingIoStats:
         state->SetCheckingIoStats();
         break;
      case ResetState::ResetIoStatsChecked:
         state->SetIoStatsChecked();
         break;
      case ResetState::ResetInProgress:
         state->SetResetIssued();
         break;
      case ResetState::ResetSucceeded:
      case ResetState::ResetDone:
         // Only the reset's completion leads here.
         state->SetResetIssued();
         // The success flag selects the outcome: true leads to ResetSucceeded, false to ResetDone.
         // The assertion below makes sure of that, because otherwise the visit would be tested
         // from the wrong starting point.
         state->ResetCompleted(c.progress == ResetState::ResetSucceeded, nullptr);
         ASSERT_EQ(state->GetProgress(), c.progress);
         break;
      default:
         break;
      }
      VmPendingWorkVisitor visitor;
      // The state is visited directly, without a table, so nothing but the visit itself can have
      // changed its progress.
      state->Accept(&visitor);
      EXPECT_EQ(state->GetProgress(), c.after);
      if (c.reset) {
         EXPECT_EQ(visitor._vmsToReset, (std::map<std::string, VmHealth::FailureType>{{kVm, c.failure}}));
      } else {
         EXPECT_TRUE(visitor._vmsToReset.empty());
      }
      if (c.checkIoStats >= 0) {
         EXPECT_EQ(visitor._vmsToCheckIoStats,
                   (std::map<std::string, HeartbeatType>{{kVm, static_cast<HeartbeatType>(c.checkIoStats)}}));
      } else {
         EXPECT_TRUE(visitor._vmsToCheckIoStats.empty());
      }
      EXPECT_FALSE(visitor._recheckNeeded);
   }
}

TEST_F(PendingWorkTest, AWaitingResetIsCollectedOnceOverManyPasses) {
   Ref<ResetState> state = Install(kVm, new ResetState(kVm, VmHealth::GuestHeartbeatFailure, Heartbeats(kVm)));
   // Five passes: how often the VM went into the IO checks and into the resets.
   auto passes = [this] {
      // The pair starts as zero and zero. Each pass uses a new visitor, so a state collected twice
      // would raise the sums above one instead of being merged under the same map key.
      std::pair<size_t, size_t> collected;
      for (int pass = 0; pass < 5; ++pass) {
         VmPendingWorkVisitor visitor;
         Pass(visitor);
         collected.first += visitor._vmsToCheckIoStats.size();
         collected.second += visitor._vmsToReset.size();
      }
      return collected;
   };
   // The first of the five passes collects the IO check and moves the state to
   // ResetCheckingIoStats; the other four find nothing to do. The explicit size_t values give the
   // expected pair the same type as the result.
   EXPECT_EQ(passes(), std::make_pair(size_t{1}, size_t{0}));
   EXPECT_EQ(state->GetProgress(), ResetState::ResetCheckingIoStats);

   // The check asked for the reset: the next pass issues it, and only that one.
   state->SetIoStatsChecked();
   EXPECT_EQ(passes(), std::make_pair(size_t{0}, size_t{1}));
   EXPECT_EQ(state->GetProgress(), ResetState::ResetInProgress);
   // Visiting changes the progress inside the state and neither replaces nor reaps it, so the
   // entry is still the same object after ten passes.
   EXPECT_EQ(table_->Find(kVm), Ref<State>(state));
}

TEST_F(PendingWorkTest, ImmediateResetsAreIssuedOnceAndRecheck) {
   Ref<ImmediateResetState> first = Install(Vm(1), new ImmediateResetState(Vm(1)));
   Ref<ImmediateResetState> second = Install(Vm(2), new ImmediateResetState(Vm(2)));
   VmPendingWorkVisitor visitor;
   Pass(visitor);
   std::vector<std::string> collected = visitor._vmsToImmediatelyReset;
   // The list follows the order of the hash table, which is not fixed, so it is sorted before the
   // comparison.
   std::sort(collected.begin(), collected.end());
   EXPECT_EQ(collected, (std::vector<std::string>{Vm(1), Vm(2)}));
   EXPECT_TRUE(visitor._recheckNeeded);
   EXPECT_EQ(first->GetProgress(), ImmediateResetState::ImmediateResetInProgress);
   EXPECT_EQ(second->GetProgress(), ImmediateResetState::ImmediateResetInProgress);

   // In progress: neither collected nor a reason for a recheck.
   VmPendingWorkVisitor again;
   Pass(again);
   // The states are still in the table but no longer in ImmediateResetNotStarted, so the visitor
   // returns before it touches the list or the recheck flag.
   EXPECT_TRUE(again._vmsToImmediatelyReset.empty());
   EXPECT_FALSE(again._recheckNeeded);
}

TEST_F(PendingWorkTest, TerminatesRequestTheirReservationThenTerminateOnce) {
   Ref<MonitorComponentState> component(new MonitorComponentState(Vm(1)));
   // The flag given as true makes this state start by asking for a reservation; the one for Vm(2),
   // built with false, is ready to terminate from the start. One pass thus covers both steps
   // without carrying a single state through two.
   Ref<TerminateState> reserving = Install(Vm(1), new TerminateState(Vm(1), true, component));
   Ref<TerminateState> ready =
      Install(Vm(2), new TerminateState(Vm(2), false, Ref<MonitorComponentState>(new MonitorComponentState(Vm(2)))));
   VmPendingWorkVisitor visitor;
   Pass(visitor);
   EXPECT_EQ(reserving->GetProgress(), TerminateState::TerminateReservationRequested);
   EXPECT_EQ(ready->GetProgress(), TerminateState::TerminateInProgress);
   ASSERT_EQ(visitor._vmsToRequestReservation.size(), 1u);
   // The collected reference must be the installed object itself and not a copy, because the
   // manager's later work on it has to be seen by everyone who holds it.
   EXPECT_EQ(visitor._vmsToRequestReservation.at(Vm(1)), reserving);
   ASSERT_EQ(visitor._vmsToTerminate.size(), 1u);
   EXPECT_EQ(visitor._vmsToTerminate.at(Vm(2)), ready);
   EXPECT_FALSE(visitor._recheckNeeded);

   // The visitor keeps the states it collected even when the table lets go of them.
   table_->GetEntry(Vm(1)) = Ref<State>(new InitialState(Vm(1)));
   // The two holders are this test's variable and the visitor's map; the table's share went with
   // the assignment above.
   EXPECT_EQ(reserving->GetRefCount(), 2u);

   VmPendingWorkVisitor again;
   // Vm(1) now holds an InitialState and Vm(2) is already in progress, so neither is collected by
   // this second visitor.
   Pass(again);
   EXPECT_TRUE(again._vmsToRequestReservation.empty());
   EXPECT_TRUE(again._vmsToTerminate.empty());
}

TEST_F(PendingWorkTest, ARedHeartbeatAsksForARecheckWhileAResetIsLeft) {
   EXPECT_EQ(table_->MonitorHeartbeat(kVm, GuestHeartbeat, HeartbeatRed, false), Entered);
   // The temporary reference ends with this statement, and the raw pointer stays usable because
   // the table still holds the state. This relies on no pass below reaping the entry, which the
   // size check at the end confirms.
   auto *state = dynamic_cast<MonitorHeartbeatState *>(table_->Find(kVm).GetPtr());
   ASSERT_NE(state, nullptr);
   ASSERT_TRUE(state->HasFailureTimers());
   // Without a provider the defaults hold: three resets, no window.
   for (uint32_t resets = 0; resets <= 3; ++resets) {
      SCOPED_TRACE(resets);
      // Each pass writes one line, so the capture is emptied to compare only the line of this
      // round.
      capture_.Clear();
      VmPendingWorkVisitor visitor;
      Pass(visitor);
      EXPECT_EQ(visitor._recheckNeeded, resets < 3);
      EXPECT_EQ(Verbose(), std::vector<std::string>{resets < 3 ? "Red heartbeat detected. Need to recheck"
                                                               : "No need to recheck MonitorHeartbeatState"});
      state->IncrementResetCount();
   }
   EXPECT_EQ(table_->Size(), 1u);
}

TEST_F(PendingWorkTest, AComponentFailureTimerAsksForARecheck) {
   Ref<FakeVmcpProvider> provider(new FakeVmcpProvider());
   table_->SetVmcpConfigProvider(Ref<VmcpConfigProvider>(provider.GetPtr()));
   // The fake's settings let this storage failure start a timer. The clock is not advanced, so the
   // failure is still pending when the visitor arrives.
   table_->MonitorComponent(kVm, StorageComponent, ApdTimeout);
   auto *state = dynamic_cast<MonitorComponentState *>(table_->Find(kVm).GetPtr());
   ASSERT_NE(state, nullptr);
   ASSERT_TRUE(state->HasPendingFailure(false));
   VmPendingWorkVisitor visitor;
   Pass(visitor);
   EXPECT_TRUE(visitor._recheckNeeded);

   Ref<MonitorComponentState> quiet(new MonitorComponentState(Vm(1)));
   VmPendingWorkVisitor idle;
   // A component state that has received no event has no pending failure, and the recheck flag
   // keeps its initial false.
   quiet->Accept(&idle);
   EXPECT_FALSE(idle._recheckNeeded);
}

TEST_F(PendingWorkTest, AHeartbeatStateWithoutRunningTimersNeedsNoRecheck) {
   // A new heartbeat state has resets left but no timer, the counterpart of the exhausted state
   // tested above. Both conditions have to hold for a recheck, so this one also logs that none is
   // needed.
   Install(kVm, new MonitorHeartbeatState(kVm));
   VmPendingWorkVisitor visitor;
   Pass(visitor);
   EXPECT_FALSE(visitor._recheckNeeded);
   EXPECT_EQ(Verbose(), std::vector<std::string>{"No need to recheck MonitorHeartbeatState"});
}

}  // namespace
