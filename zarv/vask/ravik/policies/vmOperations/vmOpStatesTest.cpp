// The initial, placement and monitor states: their transitions, printed forms, the monitoring
// periods on a simulated clock, and the visitor dispatch.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/system/clock.h"
#include "testing/mocks/cluster/mockClusterManager.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/cluster/clusterSettings.h"
#include "zarv/vask/ravik/policies/vmOperations/vmOpStates.h"

namespace {

using Brask::Ref;
using testing::NiceMock;
using testing::Return;
using Vask::PlacementType;
using namespace Vask::Policies::VmOperations;

using ZarvCommon::kSecond;
// The lock change expectations take their argument from GetDatastorePath of this path, and
// Placement() prints it, so one constant keeps events, mocks and texts in agreement.
const std::string kVm = "/dunmar/volumes/ds-1/vm-42/vm-42.cfg";

// Names the most specific of the four kinds.
class KindVisitor : public Visitor<InitialState>,
                    public Visitor<PlaceState>,
                    public Visitor<MonitorState>,
                    public Visitor<ExtendedMonitorState> {
public:
   void Visit(InitialState &) override { kind = "Initial"; }
   void Visit(PlaceState &) override { kind = "Place"; }
   void Visit(MonitorState &) override { kind = "Monitor"; }
   void Visit(ExtendedMonitorState &) override { kind = "ExtendedMonitor"; }
   // Stays "none" when Accept reaches none of the four overloads, so a missed dispatch fails a
   // comparison with a readable value.
   std::string kind = "none";
};

// Uses a new visitor for each call, so a kind recorded for an earlier state cannot hide a missed
// dispatch.
std::string Kind(State &state) {
   KindVisitor visitor;
   state.Accept(&visitor);
   return visitor.kind;
}

class VmOpStatesTest : public ZarvTesting::AppTest {
protected:
   // Members are initialised before this body runs, so cluster_ already exists when it is
   // published. The settings are forgotten first so that the first monitor state of a test reads
   // them anew.
   VmOpStatesTest() {
      MonitorState::ForgetSettingsForTest();
      Vask::Cluster::ClusterManager::PublishForTest(Ref<Vask::Cluster::ClusterManager>(cluster_.GetPtr()));
   }
   // The body runs before the members are destroyed, so the mock is withdrawn while cluster_ still
   // holds it. Forgetting the settings keeps a maximum period read under one test from reaching
   // the next.
   ~VmOpStatesTest() override {
      Vask::Cluster::ClusterManager::PublishForTest({});
      MonitorState::ForgetSettingsForTest();
   }

   // Microseconds on the simulated clock. Exact comparisons of expiry times work because time
   // stands still between calls of Advance.
   int64_t Now() { return clock_.MonotonicMicros(); }
   std::vector<std::string> Verbose() { return ZarvTesting::Texts(capture_, Brask::Service::kLogVerbose, "Policy"); }

   // The order of these members matters: scoped_ is initialised from clock_, and members are
   // initialised in the order of their declaration.
   Brask::System::SimulatedClock &clock_ = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped_{clock_};
   Brask::Service::LogCapture capture_{{"Policy"}};
   // A NiceMock answers calls without a set behaviour with the default value, so AllSlavesLive,
   // HasRecentLockChange and HasPartitionedSlaves are false unless a test says otherwise.
   Ref<NiceMock<ClusterMocks::MockClusterManager>> cluster_{new NiceMock<ClusterMocks::MockClusterManager>()};
};

// --- Transitions -------------------------------------------------------------------------------

struct TransitionCase {
   const char *name;
   // A factory rather than a finished state, so the state is built inside the loop, when its case
   // runs.
   std::function<Ref<State>()> make;
   std::function<Ref<State>(State &)> event;
   // Compares identity, not kind: placing a second type on a placement keeps the object, while
   // placing during monitoring returns a different one.
   bool self;  // the state stays
   const char *kind;  // of the result
   // Empty skips the comparison. The monitor rows leave it empty because their printed form
   // contains clock times.
   std::string text;  // of the result, for the initial and placement states
   bool reap;
};

Ref<State> Initial() { return Ref<State>(new InitialState(kVm)); }
Ref<State> Placed(PlacementType type) { return Ref<State>(new PlaceState(kVm, type, PlaceState::kPlace)); }
// Ten seconds of monitoring. The inner placement starts with the single entry (VmFailover,PLACE),
// which is why later rows print a failover that no event asked for.
Ref<State> Monitoring() { return Ref<State>(new MonitorState(kVm, 10)); }
Ref<State> Extended() { return Ref<State>(new ExtendedMonitorState(kVm, 10)); }

// The lambda copies the type, so it remains valid after this function has returned; the table
// stores it in a std::function.
auto Place(PlacementType type) {
   return [type](State &s) { return s.Place(kVm, type); };
}
auto Cancel(PlacementType type) {
   return [type](State &s) { return s.Cancel(kVm, type); };
}
auto Monitor(int64_t seconds) {
   return [seconds](State &s) { return s.Monitor(kVm, seconds); };
}
auto Evaluate() {
   return [](State &s) { return s.Evaluate(kVm); };
}

// Each entry carries its own trailing space, since the closing bracket follows directly:
// "(VmFailover,PLACE) " becomes "[ (VmFailover,PLACE) ] " before the path.
std::string Placement(const std::string &entries, bool reap = false) {
   return "VmOperationState(Placement, [ " + entries + "] " + kVm + ", reap=" + (reap ? "true" : "false") + ")";
}

// Placing another type turns a pending failover entry into CANCEL, whereas cancelling another type
// leaves it at PLACE. A monitor state ends on any placement shown here but on a cancel only if it
// names the failover. The clock never advances, so the Evaluate rows see periods that are still
// running.
TEST_F(VmOpStatesTest, TransitionTable) {
   // These two must stay const with constant initialisers: the lambdas in the table read failover
   // and ftRestart without capturing them, which the language allows only for such constants.
   const PlacementType failover = PlacementType::VmFailover;
   const PlacementType ftRestart = PlacementType::FtRestartSecondary;
   const std::vector<TransitionCase> cases = {
      {"initial place", Initial, Place(ftRestart), false, "Place", Placement("(FtRestartSecondary,PLACE) "), false},
      {"initial cancel", Initial, Cancel(failover), false, "Place", Placement("(VmFailover,CANCEL) "), false},
      {"initial monitor", Initial, Monitor(10), false, "Monitor", "", false},
      {"initial evaluate", Initial, Evaluate(), true, "Initial", "VmOperationState(Initial)", true},
      {"place a second type", [] { return Placed(failover); }, Place(ftRestart), true, "Place",
       Placement("(VmFailover,CANCEL) (FtRestartSecondary,PLACE) "), false},
      {"place the same type again", [] { return Placed(failover); }, Place(failover), true, "Place",
       Placement("(VmFailover,PLACE) "), false},
      {"cancel another type", [] { return Placed(failover); }, Cancel(ftRestart), true, "Place",
       Placement("(VmFailover,PLACE) (FtRestartSecondary,CANCEL) "), false},
      {"place then monitor", [] { return Placed(ftRestart); }, Monitor(10), false, "Monitor", "", false},
      {"place evaluate", [] { return Placed(failover); }, Evaluate(), true, "Place", Placement("(VmFailover,PLACE) "),
       false},
      {"monitor place ends it", Monitoring, Place(ftRestart), false, "Place",
       Placement("(VmFailover,CANCEL) (FtRestartSecondary,PLACE) "), false},
      {"monitor cancel of the failover ends it", Monitoring, Cancel(failover), false, "Place",
       Placement("(VmFailover,CANCEL) "), false},
      {"monitor cancel of another type", Monitoring, Cancel(ftRestart), true, "Monitor", "", false},
      {"monitor monitor", Monitoring, Monitor(5), true, "Monitor", "", false},
      {"monitor evaluate before expiry", Monitoring, Evaluate(), true, "Monitor", "", false},
      {"extended place", Extended, Place(failover), false, "Place", Placement("(VmFailover,PLACE) "), false},
      {"extended cancel of the failover", Extended, Cancel(failover), false, "Place", Placement("(VmFailover,CANCEL) "),
       false},
      {"extended cancel of another type", Extended, Cancel(ftRestart), true, "ExtendedMonitor", "", false},
      {"extended monitor", Extended, Monitor(20), true, "ExtendedMonitor", "", false},
      {"extended evaluate before expiry", Extended, Evaluate(), true, "ExtendedMonitor", "", false},
   };
   for (const TransitionCase &c : cases) {
      SCOPED_TRACE(c.name);
      // Held until the end of the iteration, so the old state is still alive when its identity is
      // compared with that of the result.
      Ref<State> state = c.make();
      Ref<State> next = c.event(*state);
      // Stops the test before a null result is dereferenced below; the remaining rows are then not
      // run.
      ASSERT_TRUE(next);
      EXPECT_EQ(next == state, c.self);
      EXPECT_EQ(Kind(*next), c.kind);
      if (!c.text.empty()) {
         EXPECT_EQ(next->ToString(), c.text);
      }
      EXPECT_EQ(next->reap, c.reap);
   }
}

TEST_F(VmOpStatesTest, CancelDuringMonitoringReachesTheInnerPlacement) {
   Ref<State> monitor = Monitoring();
   // The monitor state returns itself although its inner placement has changed, so the returned
   // reference alone does not show that the cancel was recorded.
   EXPECT_EQ(monitor->Cancel(kVm, PlacementType::FtRestartSecondary), monitor);
   auto *state = dynamic_cast<MonitorState *>(monitor.GetPtr());
   EXPECT_EQ(state->GetInnerState()->ToString(), Placement("(VmFailover,PLACE) (FtRestartSecondary,CANCEL) "));
   // Cancelling the failover afterwards hands over the state that holds both entries.
   EXPECT_EQ(monitor->Cancel(kVm, PlacementType::VmFailover)->ToString(),
             Placement("(VmFailover,CANCEL) (FtRestartSecondary,CANCEL) "));
}

// Monitor on a placement starts from a fresh inner state holding only (VmFailover,PLACE); neither
// of the two types placed before is carried over.
TEST_F(VmOpStatesTest, MonitorOfAPlacementDropsItsEntries) {
   Ref<State> placed = Placed(PlacementType::FtRestartSecondary);
   placed = placed->Place(kVm, PlacementType::FtReserveSecondary);
   Ref<State> monitor = placed->Monitor(kVm, 10);
   auto *state = dynamic_cast<MonitorState *>(monitor.GetPtr());
   ASSERT_NE(state, nullptr);
   EXPECT_EQ(state->GetInnerState()->ToString(), Placement("(VmFailover,PLACE) "));
}

TEST_F(VmOpStatesTest, PrintedForms) {
   EXPECT_EQ(InitialState(kVm).ToString(), "VmOperationState(Initial)");
   Ref<State> placed(new PlaceState("vm1", PlacementType::VmFailover, PlaceState::kPlace));
   placed->Place("vm1", PlacementType::FtRestartSecondary);
   EXPECT_EQ(placed->ToString(),
             "VmOperationState(Placement, [ (VmFailover,CANCEL) (FtRestartSecondary,PLACE) ] vm1, reap=false)");
   // Set by hand to show that the flag is printed and that the following Cancel, which adds an
   // entry, does not clear it.
   placed->reap = true;
   placed->Cancel("vm1", PlacementType::FtReserveFailover);
   EXPECT_EQ(placed->ToString(),
             "VmOperationState(Placement, [ (VmFailover,CANCEL) (FtRestartSecondary,PLACE) "
             "(FtReserveFailover,CANCEL) ] vm1, reap=true)");
   // Taken once for both states: with the clock at rest, the expirations are exactly 10 and 15
   // seconds later. The cap is 60 seconds after creation in both, whatever the period.
   int64_t now = Now();
   MonitorState monitor("vm1", 10);
   EXPECT_EQ(monitor.ToString(), "VmOperationState(Monitor, vmid=vm1, _creationTime=" + std::to_string(now) +
                                    ", _expirationTime=" + std::to_string(now + 10 * kSecond) +
                                    ", _expirationCap=" + std::to_string(now + 60 * kSecond) + ", reapable=false)");
   // Prints under the same name, Monitor, as the plain monitor state, so the text cannot tell the
   // two apart; tests that need the difference use Kind().
   ExtendedMonitorState extended("vm1", 15);
   EXPECT_EQ(extended.ToString(), "VmOperationState(Monitor, vmid=vm1, _creationTime=" + std::to_string(now) +
                                     ", _expirationTime=" + std::to_string(now + 15 * kSecond) +
                                     ", _expirationCap=" + std::to_string(now + 60 * kSecond) + ", reapable=false)");
}

TEST_F(VmOpStatesTest, HealthEventsWithoutAFailureLeaveAReapableInitialState) {
   Ref<State> initial = Initial();
   EXPECT_EQ(initial->Heartbeat(kVm, GuestHeartbeat, HeartbeatGreen, false, nullptr), initial);
   EXPECT_TRUE(initial->reap);
   // A second state, because the reap flag set by the heartbeat would otherwise satisfy the check
   // after the component event.
   Ref<State> other = Initial();
   EXPECT_EQ(other->Component(kVm, StorageComponent, ApdStart, nullptr), other);
   EXPECT_TRUE(other->reap);
}

TEST_F(VmOpStatesTest, AnEventTheTableNeverDeliversEndsTheProcess) {
   // The threadsafe style starts the test program again for the child instead of continuing a
   // forked copy, which matters if other threads are running.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // The pattern is matched against the child's standard error, so the log has to be copied there
   // first. The digits stand for any source line, which lets the implementation move without
   // breaking the test.
   EXPECT_DEATH(
      {
         ZarvTesting::CopyLogToStandardError();
         Ref<State> placed = Placed(PlacementType::VmFailover);
         placed->Heartbeat(kVm, GuestHeartbeat, HeartbeatRed, false, nullptr);
      },
      "NOT_REACHED policies/vmOperations/vmOpStates:[0-9]+");
}

// --- Monitoring periods ------------------------------------------------------------------------

TEST_F(VmOpStatesTest, ExpiryWithAllSlavesLivePlacesEvenAfterALockChange) {
   ON_CALL(*cluster_, AllSlavesLive()).WillByDefault(Return(true));
   ON_CALL(*cluster_, HasRecentLockChange(testing::_)).WillByDefault(Return(true));
   Ref<State> monitor = Initial()->Monitor(kVm, 10);
   // Stops one microsecond short of the end, where Evaluate keeps the state. The next microsecond
   // reaches the expiration exactly, and that already counts as expired.
   clock_.Advance(10 * kSecond - 1);
   EXPECT_EQ(monitor->Evaluate(kVm), monitor);
   clock_.Advance(1);
   Ref<State> next = monitor->Evaluate(kVm);
   EXPECT_EQ(Kind(*next), "Place");
   EXPECT_EQ(next->ToString(), Placement("(VmFailover,PLACE) "));
}

TEST_F(VmOpStatesTest, ExpiryWithoutARecentLockChangePlaces) {
   // Requires exactly one query, made with the datastore path and not with the path of the vm.
   // AllSlavesLive keeps its default of false, so the lock change decides.
   EXPECT_CALL(*cluster_, HasRecentLockChange(Vask::GetDatastorePath(kVm))).WillOnce(Return(false));
   Ref<State> monitor = Initial()->Monitor(kVm, 10);
   clock_.Advance(10 * kSecond);
   EXPECT_EQ(Kind(*monitor->Evaluate(kVm)), "Place");
}

TEST_F(VmOpStatesTest, ALockChangeExtendsUntilThePartitionEnds) {
   ON_CALL(*cluster_, HasRecentLockChange(Vask::GetDatastorePath(kVm))).WillByDefault(Return(true));
   ON_CALL(*cluster_, HasPartitionedSlaves()).WillByDefault(Return(true));
   int64_t start = Now();
   Ref<State> monitor = Initial()->Monitor(kVm, 10);
   clock_.Advance(10 * kSecond);
   Ref<State> extended = monitor->Evaluate(kVm);
   ASSERT_EQ(Kind(*extended), "ExtendedMonitor");
   auto *state = dynamic_cast<MonitorState *>(extended.GetPtr());
   // Evaluated at second 10, the extension counts from there: creation 10, expiration 10 + 15 =
   // 25, cap 10 + 60 = 70.
   EXPECT_EQ(state->GetCreationTime(), start + 10 * kSecond);
   EXPECT_EQ(state->GetExpirationTime(), start + 25 * kSecond);
   EXPECT_EQ(state->GetExpirationCap(), start + 70 * kSecond);
   EXPECT_THAT(Verbose(), testing::Contains("Extending the request to monitor vm " + kVm + " by 15 seconds"));

   // Renewed by the heartbeat check interval, never beyond 60 s after the extension began.
   std::vector<int64_t> expirations;
   // Each round evaluates exactly at expiry and adds 10 seconds: 25 gives 35, then 45, 55 and 65.
   // The next would be 75 and is cut to 70. The last two rounds advance the clock by zero, and the
   // state still stays: the cap limits the expiration but does not end the extension while the
   // partition lasts.
   for (int i = 0; i < 8; ++i) {
      clock_.Advance(state->GetExpirationTime() - Now());
      ASSERT_EQ(extended->Evaluate(kVm), extended);
      expirations.push_back((state->GetExpirationTime() - start) / kSecond);
   }
   EXPECT_EQ(expirations, (std::vector<int64_t>{35, 45, 55, 65, 70, 70, 70, 70}));
   // The logged amount is the time actually gained, here the step from 65 to the cap at 70.
   EXPECT_THAT(Verbose(), testing::Contains("Lengthening the request to monitor vm " + kVm + " by 5 seconds"));

   // The lock change still counts as recent, so the end of the partition alone brings the
   // placement.
   ON_CALL(*cluster_, HasPartitionedSlaves()).WillByDefault(Return(false));
   clock_.Advance(kSecond);
   EXPECT_EQ(extended->Evaluate(kVm)->ToString(), Placement("(VmFailover,PLACE) "));
}

TEST_F(VmOpStatesTest, AnExtensionEndsWhenTheLockChangeIsNoLongerRecent) {
   ON_CALL(*cluster_, HasRecentLockChange(testing::_)).WillByDefault(Return(true));
   ON_CALL(*cluster_, HasPartitionedSlaves()).WillByDefault(Return(true));
   Vask::Cluster::ClusterSettings settings = Vask::Cluster::GetClusterSettings();
   Vask::Cluster::ClusterSettings changed = settings;
   // Differs from the 10 seconds seen in the previous test, so the renewal below can be traced to
   // this setting.
   changed.datastoreHeartbeatCheckInterval = 4 * kSecond;
   Vask::Cluster::SetClusterSettings(changed);
   Ref<State> monitor = Initial()->Monitor(kVm, 20);
   clock_.Advance(20 * kSecond);
   Ref<State> extended = monitor->Evaluate(kVm);
   auto *state = dynamic_cast<MonitorState *>(extended.GetPtr());
   ASSERT_EQ(Kind(*extended), "ExtendedMonitor");
   // The first extension does not use the check interval. A period of 20 seconds gains 5 and one
   // of 10 gains 15, both reaching 25 in total; the 4 second interval applies from the first
   // renewal on.
   EXPECT_EQ(state->GetExpirationTime() - Now(), 5 * kSecond);
   clock_.Advance(5 * kSecond);
   EXPECT_EQ(extended->Evaluate(kVm), extended);
   EXPECT_EQ(state->GetExpirationTime() - Now(), 4 * kSecond);
   Vask::Cluster::SetClusterSettings(settings);
   // The partition continues here, so it is the lock change alone that ends the extension.
   ON_CALL(*cluster_, HasRecentLockChange(testing::_)).WillByDefault(Return(false));
   clock_.Advance(4 * kSecond);
   EXPECT_EQ(Kind(*extended->Evaluate(kVm)), "Place");
}

TEST_F(VmOpStatesTest, TwentyFiveSecondsOrMoreGrantNoExtension) {
   ON_CALL(*cluster_, HasRecentLockChange(testing::_)).WillByDefault(Return(true));
   Ref<State> monitor = Initial()->Monitor(kVm, 25);
   clock_.Advance(25 * kSecond);
   EXPECT_EQ(Kind(*monitor->Evaluate(kVm)), "Place");
   // Lengthened to 25 s counts the same.
   Ref<State> lengthened = Initial()->Monitor(kVm, 10);
   // Both calls happen at the same instant, so the period becomes 25 seconds from creation, not 10
   // + 25.
   lengthened->Monitor(kVm, 25);
   clock_.Advance(25 * kSecond);
   EXPECT_EQ(Kind(*lengthened->Evaluate(kVm)), "Place");
}

TEST_F(VmOpStatesTest, MonitorOnlyLengthensUpToTheCap) {
   int64_t start = Now();
   Ref<State> monitor = Initial()->Monitor(kVm, 300);
   auto *state = dynamic_cast<MonitorState *>(monitor.GetPtr());
   // A period above the 60 second default raises the cap to its own end, so the full 300 seconds
   // are granted. The later request for 400 is then held to that cap and changes nothing.
   EXPECT_EQ(state->GetExpirationCap(), state->GetExpirationTime());
   EXPECT_EQ(monitor->Monitor(kVm, 400), monitor);
   EXPECT_EQ(state->GetExpirationTime(), start + 300 * kSecond);

   Ref<State> shorter = Initial()->Monitor(kVm, 10);
   auto *other = dynamic_cast<MonitorState *>(shorter.GetPtr());
   clock_.Advance(2 * kSecond);
   shorter->Monitor(kVm, 8);  // ends at the same moment: nothing changes, nothing is logged
   EXPECT_EQ(other->GetExpirationTime(), start + 10 * kSecond);
   // Also covers the request for 400 seconds above, since the captured lines of the whole test are
   // searched.
   EXPECT_THAT(Verbose(), testing::Not(testing::Contains(testing::HasSubstr("Lengthening"))));
   // Requests count from now, not from creation: 2 + 20 = 22 seconds after the start, a gain of 12
   // over the earlier end at 10, and the gain is what is logged.
   shorter->Monitor(kVm, 20);
   EXPECT_EQ(other->GetExpirationTime(), start + 22 * kSecond);
   EXPECT_THAT(Verbose(), testing::Contains("Lengthening the request to monitor vm " + kVm + " by 12 seconds"));
   // Would end at 2 + 100 = 102 seconds and is cut to the cap, which stays 60 seconds after
   // creation.
   shorter->Monitor(kVm, 100);
   EXPECT_EQ(other->GetExpirationTime(), other->GetExpirationCap());
   EXPECT_EQ(other->GetExpirationCap(), start + 60 * kSecond);
}

TEST_F(VmOpStatesTest, MaxMonitorPeriodSettings) {
   struct Case {
      const char *value;
      int64_t period;
      const char *line;
   };
   const std::vector<Case> cases = {
      {"0", 60, "Ignoring negative or zero value for ravik.policy.maxMonitorPeriod. Setting to default value of 60"},
      {"-5", 60, "Ignoring negative or zero value for ravik.policy.maxMonitorPeriod. Setting to default value of 60"},
      {"90", 90, "Setting ravik.policy.maxMonitorPeriod to value of 90"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.value);
      // The maximum period is remembered once read; without this the second and third case would
      // still see the first value.
      MonitorState::ForgetSettingsForTest();
      auto count = [&] {
         std::vector<std::string> lines = Verbose();
         return std::count(lines.begin(), lines.end(), std::string(c.line));
      };
      // Counted beforehand because "0" and "-5" log the same line and the capture still holds
      // those of earlier cases.
      auto before = count();
      ZarvTesting::ScopedSetting setting("ravik.policy.maxMonitorPeriod", c.value);
      int64_t now = Now();
      // The first state reads the setting, so the setting must already be in place. The second
      // finds it remembered: both get the same cap, yet the line is logged once.
      MonitorState first(kVm, 10);
      MonitorState second(kVm, 10);
      EXPECT_EQ(first.GetExpirationCap(), now + c.period * kSecond);
      EXPECT_EQ(second.GetExpirationCap(), now + c.period * kSecond);
      EXPECT_EQ(count() - before, 1);
   }
}

// --- Visitors ----------------------------------------------------------------------------------

class MonitorOnly : public Visitor<MonitorState> {
public:
   void Visit(MonitorState &state) override { seen.push_back(state.ToString()); }
   std::vector<std::string> seen;
};

// Registers for the base type, so it receives states of every kind.
class AllStates : public Visitor<State> {
public:
   void Visit(State &) override { ++count; }
   int count = 0;
};

// Implements no Visit at all, so Accept finds nothing to call and has to return quietly.
class NoKinds : public VisitorBase {};

TEST_F(VmOpStatesTest, VisitorsSeeEachStateUnderTheirMostSpecificKind) {
   std::vector<Ref<State>> states = {Initial(), Placed(PlacementType::VmFailover), Monitoring(), Extended()};
   MonitorOnly monitors;
   AllStates all;
   NoKinds none;
   std::vector<std::string> kinds;
   for (const Ref<State> &state : states) {
      state->Accept(&monitors);
      state->Accept(&all);
      state->Accept(&none);
      // Accept takes a null visitor as well and does nothing visible with it.
      state->Accept(nullptr);
      kinds.push_back(Kind(*state));
   }
   EXPECT_EQ(monitors.seen.size(), 2u);  // the extended state as a monitor state
   // One call for each of the four states: the extended state, which also fits the monitor kind,
   // is not reported twice.
   EXPECT_EQ(all.count, 4);
   EXPECT_EQ(kinds, (std::vector<std::string>{"Initial", "Place", "Monitor", "ExtendedMonitor"}));
}

}  // namespace
