// The heartbeat monitoring, reset and immediate-reset states: scripted heartbeats, clock steps and
// reset outcomes on a simulated clock, with the state the VM is in after each step.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "zarv/vask/ravik/policies/vmOperations/vmOpStatesTestSupport.h"

namespace {

using namespace VmOpStatesTesting;

// --- Steps -------------------------------------------------------------------------------------

Step Hb(HeartbeatType type, HeartbeatValue value, std::string expect = "") {
   // Leaves the crash flag at its default. A red GuestCrash value sent this way starts no timer
   // and causes no reset; that takes the flag which Crashed sets.
   return {[type, value](Driver &d) { d.Heartbeat(type, value); }, std::move(expect)};
}

Step Crashed(std::string expect = "") {
   // The flag, not the red value, is what makes the next evaluation reset the VM without waiting
   // for a timer.
   return {[](Driver &d) { d.Heartbeat(GuestCrash, HeartbeatRed, true); }, std::move(expect)};
}

void Append(std::vector<Step> &steps, const std::vector<Step> &more) {
   // The list to append must not be the target itself, since insert may not read from the vector
   // it is growing.
   steps.insert(steps.end(), more.begin(), more.end());
}

// Adds a full reset cycle to the shared fixture, for the tests that need several counted resets
// before the part they check.
class HeartbeatStatesTest : public HealthStatesTest {
protected:
   // A red application heartbeat that runs out, a successful reset and the heartbeat back: the
   // reset count goes from before to before + 1 in 31 seconds.
   std::vector<Step> Cycle(int before) {
      // Needs a VM without running timers and with a reset still allowed. Timers are printed as
      // [type:seconds], with 0 for the application and 1 for the guest. A success stops at p=4,
      // the green heartbeat takes it to p=5, and the evaluation returns to monitoring with no
      // timer left. All the time passes before the reset, so cycles played in a row are counted at
      // 31, 62 and 93 seconds.
      std::string was = std::to_string(before);
      std::string now = std::to_string(before + 1);
      return {
         Hb(AppHeartbeat, HeartbeatRed, "Heartbeat resets=" + was + " timers=[0:0]"),
         After(31),
         Eval("Reset 0 p=0 resets=" + was),
         Issue("Reset 0 p=3 resets=" + was),
         Completed(true, "Reset 0 p=4 resets=" + now),
         Hb(AppHeartbeat, HeartbeatGreen, "Reset 0 p=5 resets=" + now),
         Eval("Heartbeat resets=" + now + " timers=[]"),
      };
   }
};

// --- Heartbeat monitoring ------------------------------------------------------------------------

TEST_F(HeartbeatStatesTest, HeartbeatsClockStepsAndResets) {
   // The interval has to be exceeded: 30 seconds are not enough, 31 are. A repeated red keeps the
   // start of the timer, while a green in between removes it. A finished reset starts the timers
   // that had run out again at 0, even the guest timer after a reset for the application. The
   // crash reset leaves the guest timer running, as it had not run out: 10 seconds before and 5
   // during the reset make 15, and 16 more reach 31. Without timers the VM returns to the initial
   // state if no reset is recorded; with one recorded, green is not enough and it takes none.
   const std::vector<ScriptCase> cases = {
      {"a red guest heartbeat resets one second after the interval",
       {Hb(GuestHeartbeat, HeartbeatRed, "Heartbeat resets=0 timers=[1:0]"), After(30),
        Eval("Heartbeat resets=0 timers=[1:30]"), After(1), Eval("Reset 1 p=0 resets=0")}},
      {"red then green before the interval: no timer, no reset",
       {Hb(AppHeartbeat, HeartbeatRed), After(10), Hb(AppHeartbeat, HeartbeatGreen, "Heartbeat resets=0 timers=[]"),
        After(30), Eval("Initial reap")}},
      {"a running timer keeps its start",
       {Hb(GuestHeartbeat, HeartbeatRed), After(20),
        Hb(GuestHeartbeat, HeartbeatRed, "Heartbeat resets=0 timers=[1:20]"), After(11), Eval("Reset 1 p=0 resets=0")}},
      {"flapping red, green, red restarts the timer each time",
       {Hb(GuestHeartbeat, HeartbeatRed), After(20), Hb(GuestHeartbeat, HeartbeatGreen),
        Hb(GuestHeartbeat, HeartbeatRed), After(20), Hb(GuestHeartbeat, HeartbeatGreen),
        Hb(GuestHeartbeat, HeartbeatRed), After(30), Eval("Heartbeat resets=0 timers=[1:30]"), After(1),
        Eval("Reset 1 p=0 resets=0")}},
      {"a red GuestCrash value starts no timer",
       {Hb(GuestCrash, HeartbeatRed, "Heartbeat resets=0 timers=[]"), After(100), Eval("Initial reap")}},
      {"the crash flag resets at once and leaves the running timers as they are",
       {Hb(GuestHeartbeat, HeartbeatRed), After(10), Crashed("Heartbeat resets=0 timers=[1:10]"),
        Eval("Reset 2 p=0 resets=0"), Issue("Reset 2 p=3 resets=0"), After(5), Completed(true, "Reset 2 p=4 resets=1"),
        Hb(GuestCrash, HeartbeatGreen, "Reset 2 p=5 resets=1"), Eval("Heartbeat resets=1 timers=[1:15]"), After(16),
        Eval("Reset 1 p=0 resets=1")}},
      {"a crashed guest is reset for the crash even when its guest timer ran out",
       {Hb(GuestHeartbeat, HeartbeatRed), After(40), Crashed(), Eval("Reset 2 p=0 resets=0")}},
      {"app and guest running out together reset once, for the application",
       {Hb(AppHeartbeat, HeartbeatRed), Hb(GuestHeartbeat, HeartbeatRed), After(31), Eval("Reset 0 p=0 resets=0"),
        Issue(), Completed(true, "Reset 0 p=4 resets=1"), Hb(AppHeartbeat, HeartbeatGreen, "Reset 0 p=5 resets=1"),
        Eval("Heartbeat resets=1 timers=[1:0]"), After(30), Eval("Heartbeat resets=1 timers=[1:30]"), After(1),
        Eval("Reset 1 p=0 resets=1")}},
      {"after a success the VM waits at progress 4 until a heartbeat that is not red",
       {Hb(GuestHeartbeat, HeartbeatRed), After(31), Eval(), Issue(), Completed(true, "Reset 1 p=4 resets=1"),
        After(100), Eval("Reset 1 p=4 resets=1"), Eval("Reset 1 p=4 resets=1"),
        Hb(GuestHeartbeat, HeartbeatRed, "Reset 1 p=4 resets=1"), Eval("Reset 1 p=4 resets=1"),
        Hb(GuestHeartbeat, HeartbeatGreen, "Reset 1 p=5 resets=1"), Eval("Heartbeat resets=1 timers=[]")}},
      {"a failed reset is over after one attempt and the timer measures again",
       {Hb(AppHeartbeat, HeartbeatRed), After(31), Eval(), Issue(), After(2), Completed(false, "Reset 0 p=5 resets=0"),
        Eval("Heartbeat resets=0 timers=[0:0]"), After(31), Eval("Reset 0 p=0 resets=0")}},
      {"heartbeats reach the health state while the reset runs",
       {Hb(AppHeartbeat, HeartbeatRed), After(31), Eval(), Issue(),
        Hb(AppHeartbeat, HeartbeatNone, "Reset 0 p=3 resets=0"), Completed(false, "Reset 0 p=5 resets=0"),
        Eval("Initial reap")}},
      {"every heartbeat none returns to the initial state even with resets recorded",
       {Hb(GuestHeartbeat, HeartbeatRed), After(31), Eval(), Issue(), Completed(true),
        Hb(GuestHeartbeat, HeartbeatGreen), Eval("Heartbeat resets=1 timers=[]"),
        Hb(GuestHeartbeat, HeartbeatNone, "Heartbeat resets=1 timers=[]"), Eval("Initial reap")}},
   };
   for (const ScriptCase &c : cases) {
      // Each case starts from a new driver, so resets and timers of one script can't reach the
      // next.
      Driver driver;
      Run(c.name, driver, c.steps);
   }
}

TEST_F(HeartbeatStatesTest, WithoutAWindowThreeResetsAreTheLast) {
   Driver driver;
   std::vector<Step> steps;
   // Three cycles use up the resets that are allowed.
   for (int i = 0; i < 3; ++i) {
      Append(steps, Cycle(i));
   }
   // Without a window a recorded reset does not age out. Even 100000 seconds later the timer only
   // grows, from 31 to 100031, and no fourth reset starts.
   Append(steps, {Hb(AppHeartbeat, HeartbeatRed), After(31), Eval("Heartbeat resets=3 timers=[0:31]"), After(100000),
                  Eval("Heartbeat resets=3 timers=[0:100031]")});
   Run("window -1", driver, steps);
   auto *monitor = dynamic_cast<MonitorHeartbeatState *>(driver.state.GetPtr());
   // The cast gives null if the VM is in another state; the assertion stops the test before the
   // pointer is used.
   ASSERT_NE(monitor, nullptr);
   // Both hold at the same time: a timer has run out, but no reset is left to act on it.
   EXPECT_TRUE(monitor->HasFailureTimers());
   EXPECT_FALSE(monitor->CanReset());
}

TEST_F(HeartbeatStatesTest, WithAWindowTheFourthResetWaitsUntilTheOldestAgesOut) {
   Driver driver;
   // Set before the script runs, so that it applies to all three cycles.
   driver.monitoring->settings.maxFailureWindow = 3600;
   std::vector<Step> steps;
   for (int i = 0; i < 3; ++i) {
      Append(steps, Cycle(i));
   }
   // The oldest reset was at 31 s; the heartbeat turns red again at 93 s.
   Append(steps,
          {Hb(AppHeartbeat, HeartbeatRed), After(31), Eval("Heartbeat resets=3 timers=[0:31]"), After(31 + 3600 - 124),
           Eval("Heartbeat resets=3 timers=[0:3538]"), After(1), Eval("Reset 0 p=0 resets=2")});
   Run("window 3600", driver, steps);
   EXPECT_THAT(Lines(Brask::Service::kLogVerbose),
               testing::Contains("For VM " + kVm +
                                 ", expiring failure that falls outside failure window 3600. Current reset count "
                                 "becomes: 2 and Max allowed reset count: 3"));
}

TEST_F(HeartbeatStatesTest, WithoutAProviderTheDefaultsHold) {
   Driver driver;
   // Monitoring has to work without a provider as well; the script then shows an interval of 30
   // seconds, as in the cases above.
   driver.monitoring = nullptr;
   Run("no provider", driver,
       {Hb(GuestHeartbeat, HeartbeatRed), After(30), Eval("Heartbeat resets=0 timers=[1:30]"), After(1),
        Eval("Reset 1 p=0 resets=0")});
   // The VM is in the reset state by now. That state keeps the monitoring state it came from, so
   // the settings are read through it.
   auto *reset = dynamic_cast<ResetState *>(driver.state.GetPtr());
   ASSERT_NE(reset, nullptr);
   auto *monitor = dynamic_cast<MonitorHeartbeatState *>(reset->GetHealthState().GetPtr());
   ASSERT_NE(monitor, nullptr);
   EXPECT_EQ(monitor->GetSettings()->maxFailures, 3u);
   EXPECT_EQ(monitor->GetSettings()->minUptime, 120);
   // A window of -1 stands for no window: resets stay counted.
   EXPECT_EQ(monitor->GetSettings()->maxFailureWindow, -1);
   EXPECT_TRUE(monitor->CanReset());
}

// --- Reset ----------------------------------------------------------------------------------------

TEST_F(HeartbeatStatesTest, AnIoCheckThatDoesNotConfirmEndsTheResetAsFailed) {
   Driver driver;
   // The check puts the reset at p=1, before it is issued. A failed completion from there ends it
   // at p=5 without a count, and the guest timer starts again at 0.
   Run("io check", driver,
       {Hb(GuestHeartbeat, HeartbeatRed),
        After(31),
        Eval("Reset 1 p=0 resets=0"),
        {[](Driver &d) { As<ResetState>(d).SetCheckingIoStats(); }, "Reset 1 p=1 resets=0"},
        Completed(false, "Reset 1 p=5 resets=0"),
        Eval("Heartbeat resets=0 timers=[1:0]")});
   // The number in the message is the count after the attempt. A failed heartbeat reset adds
   // nothing, so the first one is logged as number 0.
   EXPECT_THAT(Lines(Brask::Service::kLogInfo), testing::Contains("Reset no 0 failed for VM " + kVm));
   EXPECT_THAT(Lines(Brask::Service::kLogInfo), testing::Not(testing::Contains(testing::HasSubstr("succeeded"))));
}

TEST_F(HeartbeatStatesTest, ASuccessfulResetIsCountedAndLogged) {
   Driver driver;
   Run("success", driver, {Hb(AppHeartbeat, HeartbeatRed), After(31), Eval(), Issue(), Completed(true)});
   // The result can be read while the reset still waits at p=4 for a heartbeat that is not red.
   EXPECT_TRUE(As<ResetState>(driver).GetResult());
   // Logged after the count went up, so the first success is number 1.
   EXPECT_THAT(Lines(Brask::Service::kLogInfo), testing::Contains("Reset no 1 succeeded for VM " + kVm));
}

// One completion with the reset count of the component state before and after it.
struct ComponentResetCase {
   const char *name;
   bool success;
   std::shared_ptr<Brask::Exception> failure;
   uint32_t before;
   uint32_t after;
};

TEST_F(HeartbeatStatesTest, AComponentResetCountsABusyHostOnlyAsTheFirstRetry) {
   // A busy fault raises the count only from 0 to 1; at 1 or 2 it leaves it alone. Busy faults
   // alone therefore can't use up the three attempts. Other failures, also one without an
   // exception, add one, as from 2 to 3, and a success clears the count.
   const std::vector<ComponentResetCase> cases = {
      {"busy task, first", false, Fails<Tamsk::Fault::TaskInProgress>(), 0, 1},
      {"busy task, later", false, Fails<Tamsk::Fault::TaskInProgress>(), 2, 2},
      {"power state, first", false, Fails<Tamsk::Fault::InvalidPowerState>(), 0, 1},
      {"power state, later", false, Fails<Tamsk::Fault::InvalidPowerState>(), 1, 1},
      {"another fault", false, Fails<Pektra::Fault::ManagedObjectNotFound>(), 2, 3},
      {"not a fault", false, std::make_shared<Brask::Exception>("lost"), 0, 1},
      {"no failure given", false, nullptr, 1, 2},
      {"success clears", true, nullptr, 2, 0},
   };
   for (const ComponentResetCase &c : cases) {
      Ref<MonitorComponentState> health(new MonitorComponentState(kVm));
      // Brings the count to its starting value without playing the earlier resets.
      for (uint32_t i = 0; i < c.before; ++i) {
         health->IncrementResetCount();
      }
      // Built directly on the component state. Both share it, so the count is read from health
      // afterwards.
      ResetState reset(kVm, VmHealth::ComponentFailure, health);
      // The reset has to be issued before its completion is reported.
      reset.SetResetIssued();
      reset.ResetCompleted(c.success, c.failure.get());
      EXPECT_EQ(health->GetResetCount(), c.after) << c.name;
      // A component reset is over at once, also on success. A heartbeat reset would wait at p=4
      // for the guest to come back.
      EXPECT_EQ(reset.GetProgress(), ResetState::ResetDone) << c.name;
      EXPECT_EQ(reset.GetResult(), c.success) << c.name;
   }
}

TEST_F(HeartbeatStatesTest, BusyFaults) {
   // Used in this test only. The failure may be null, which must not be taken for busy.
   struct Case {
      const char *name;
      std::shared_ptr<Brask::Exception> failure;
      bool busy;
   };
   // An invalid power state is busy for a reset, although the same fault ends the monitoring when
   // a terminate fails with it. An object that is gone is not busy.
   const std::vector<Case> cases = {
      {"none", nullptr, false},
      {"not a fault", std::make_shared<Brask::InvalidStateException>(), false},
      {"task in progress", Fails<Tamsk::Fault::TaskInProgress>(), true},
      {"invalid power state", Fails<Tamsk::Fault::InvalidPowerState>(), true},
      {"object gone", Fails<Pektra::Fault::ManagedObjectNotFound>(), false},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(ResetState::IsBusyFault(c.failure.get()), c.busy) << c.name;
   }
}

// --- Immediate reset ------------------------------------------------------------------------------

Step IssueImmediate(std::string expect) {
   // The expected state has no default here, so each use has to give one. The progress has three
   // values: 0 not started, 1 issued and 2 done.
   return {[](Driver &d) { As<ImmediateResetState>(d).SetResetIssued(); }, std::move(expect)};
}

Step ImmediateCompleted(bool success, std::string expect) {
   // Takes only the outcome and no exception, so each failure is handled alike: back to p=0.
   return {[success](Driver &d) { As<ImmediateResetState>(d).ResetCompleted(success); }, std::move(expect)};
}

TEST_F(HeartbeatStatesTest, ImmediateResets) {
   // After a failure the reset can be issued again, even without an evaluation in between, and no
   // count is kept. Only a success or a cancel ends the state. Until then heartbeats change
   // nothing, not even the crash flag, and neither does time.
   const std::vector<ScriptCase> cases = {
      {"a failed reset goes back to not started, without limit",
       {Eval("Immediate p=0 result=0"), IssueImmediate("Immediate p=1 result=0"),
        ImmediateCompleted(false, "Immediate p=0 result=0"), Eval("Immediate p=0 result=0"),
        IssueImmediate("Immediate p=1 result=0"), ImmediateCompleted(false, "Immediate p=0 result=0"),
        IssueImmediate("Immediate p=1 result=0"), ImmediateCompleted(true, "Immediate p=2 result=1"),
        Eval("Initial reap")}},
      {"heartbeats are ignored while it is pending",
       {Hb(GuestHeartbeat, HeartbeatRed, "Immediate p=0 result=0"), Crashed("Immediate p=0 result=0"), After(1000),
        Eval("Immediate p=0 result=0")}},
      {"a cancel ends it at once, also while the reset runs",
       {IssueImmediate("Immediate p=1 result=0"),
        {[](Driver &d) { d.state = d.state->Cancel(kVm, Vask::PlacementType::VmFailover); }, "Initial reap"}}},
   };
   for (const ScriptCase &c : cases) {
      Driver driver;
      // Replaces the state the driver starts with, since this state is not reached by heartbeats
      // in these scripts.
      driver.state = Ref<State>(new ImmediateResetState(kVm));
      Run(c.name, driver, c.steps);
   }
}

// --- Printed forms and invariants ---------------------------------------------------------------------

TEST_F(HeartbeatStatesTest, PrintedForms) {
   Driver driver;
   Run("print", driver,
       {Hb(AppHeartbeat, HeartbeatRed), Hb(GuestHeartbeat, HeartbeatGreen), After(31), Eval(), Issue(),
        Completed(true)});
   // The clock does not move after the completion, so the running timer and the recorded reset
   // both print this time.
   int64_t resetAt = Now();
   // Called directly and not through Run. The heartbeat is red, so the reset stays at p=4, which
   // the expected text below relies on.
   Hb(AppHeartbeat, HeartbeatRed).action(driver);
   std::ostringstream provider;
   // Cast to the base first, because that is the pointer the state prints and its address can
   // differ from that of the whole object.
   provider << static_cast<const void *>(static_cast<VmMonitoringConfigProvider *>(driver.monitoring.GetPtr()));
   // The red application heartbeat prints a start time, the green guest heartbeat has none. The
   // crash flag follows the last heartbeat without a comma, and the recorded resets come at the
   // end.
   const std::string health = "VmOperationState(MonitorHeartbeat, " + kVm +
                              ", reap=false, _configProvider=" + provider.str() +
                              ", hbType=0, hbValue=2, time=" + std::to_string(resetAt) +
                              ", hbType=1, hbValue=1_guestKernelCrashed=false, reset@" + std::to_string(resetAt) + ")";
   EXPECT_EQ(driver.state->ToString(),
             "VmOperationState(Reset, " + kVm + ", reap=false, healthState=" + health + ", progress=4, result=1)");
   EXPECT_EQ(ImmediateResetState("vm-7").ToString(),
             "VmOperationState(Immediate Reset, vm-7, reap=false, progress=0, result=0)");
   // A state that has seen no heartbeat prints neither heartbeats nor resets, only the null
   // provider and the crash flag.
   EXPECT_EQ(MonitorHeartbeatState("vm-7").ToString(),
             "VmOperationState(MonitorHeartbeat, vm-7, reap=false, _configProvider=" +
                (std::ostringstream() << static_cast<const void *>(nullptr)).str() + "_guestKernelCrashed=false)");
}

TEST_F(HeartbeatStatesTest, EventsTheTableNeverDeliversEndTheProcess) {
   // The child process starts the test binary again for each block below instead of going on from
   // a copy of this process.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   Ref<MonitorHeartbeatState> monitor(new MonitorHeartbeatState(kVm));
   // A heartbeat state takes no storage reports; those belong to the component state.
   EXPECT_DEATH(
      {
         ZarvTesting::CopyLogToStandardError();
         monitor->Component(kVm, StorageComponent, ApdTimeout, nullptr);
      },
      "NOT_REACHED policies/vmOperations/vmOpStates:[0-9]+");
   // Clearing is for component resets, where a success starts the count again at 0. Heartbeat
   // resets leave the count only by falling out of the window.
   EXPECT_DEATH(
      {
         ZarvTesting::CopyLogToStandardError();
         monitor->ClearResetCount();
      },
      "NOT_REACHED policies/vmOperations/vmOpStates:[0-9]+");
   // A placement may not arrive while a reset is pending; the reset state ends the process and
   // does not ignore it.
   EXPECT_DEATH(
      {
         ZarvTesting::CopyLogToStandardError();
         ResetState(kVm, VmHealth::AppHeartbeatFailure, monitor).Place(kVm, Vask::PlacementType::VmFailover);
      },
      "NOT_REACHED policies/vmOperations/vmOpStates:[0-9]+");
}

}  // namespace
