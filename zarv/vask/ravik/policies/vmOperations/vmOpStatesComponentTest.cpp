// The component monitoring and terminate states: scripted storage states, clock steps,
// reservation answers and terminate and reset outcomes on a simulated clock, with the state the
// VM is in after each step and the events posted.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/misc/featureState.h"
#include "zarv/vask/ravik/policies/vmOperations/vmOpStatesTestSupport.h"

namespace {

using namespace VmOpStatesTesting;
using testing::ElementsAre;

// An expected event is one text: the id, the severity and, where there are any, the arguments as
// name=value. The two refusals below share an id and differ only in the reason, so a test has to
// match the whole string to tell them apart.
const std::string kTerminating = "com.velmor.dovc.HA.VmcpTerminatingVm warning";
const std::string kNotEnabled =
   "com.velmor.dovc.HA.VmcpNotTerminateVmWithInaccessibleDatastore warning reason=terminateNotEnabled";
const std::string kNoResources =
   "com.velmor.dovc.HA.VmcpNotTerminateVmWithInaccessibleDatastore warning reason=notEnoughResources";

// --- Steps -------------------------------------------------------------------------------------

Step Comp(ComponentState state, std::string expect = "") {
   // The state is copied into the action because the action runs later, when the script is played.
   // An empty expect leaves the state after the step unchecked; this holds for the other step
   // builders too.
   return {[state](Driver &d) { d.Component(state); }, std::move(expect)};
}

// The pending-work pass on a terminate: a reservation request, or the terminate itself.
Step Pass(std::string expect = "") {
   // The printed p is the progress: 0 not started, 1 reservation requested, 2 ready, 3 in
   // progress, 4 over. A pass moves 0 to 1 and 2 to 3. At 1, 3 and 4 neither branch applies and
   // nothing changes, because the terminate then waits for an answer or an evaluation.
   return {[](Driver &d) {
              TerminateState &terminate = As<TerminateState>(d);
              if (terminate.GetProgress() == TerminateState::TerminateNotStarted) {
                 terminate.SetReservationRequested();
              } else if (terminate.GetProgress() == TerminateState::TerminateReady) {
                 // Progress 2 comes from a granted reservation, or at once where none is needed,
                 // as after a permanent device loss.
                 terminate.SetTerminateIssued();
              }
           },
           std::move(expect)};
}

Step Granted(std::string expect = "") {
   // The answer carries the state it is meant for. Passing the VM's current state makes it match;
   // an answer that carries another state is dropped, see AnswersForAnotherStateAreDropped.
   return {[](Driver &d) { As<TerminateState>(d).ReservationGranted(d.state.GetPtr()); }, std::move(expect)};
}

// With invalidRequest false the refusal is for lack of resources: the terminate count stays as it
// is and the next try comes once more than 180 seconds have passed. With true it counts like a
// failed terminate, so the count goes from 0 to 1 and the next try comes after more than 30
// seconds.
Step Refused(bool invalidRequest, std::string expect = "") {
   return {[invalidRequest](Driver &d) { As<TerminateState>(d).ReservationFailed(d.state.GetPtr(), invalidRequest); },
           std::move(expect)};
}

// The action shares ownership of the exception, so the raw pointer it hands over is still valid
// when the script runs. Without a failure that pointer is null.
Step Terminated(bool success, std::string expect = "", std::shared_ptr<Brask::Exception> failure = nullptr) {
   return {[success, failure](Driver &d) {
              As<TerminateState>(d).TerminateCompleted(success, d.state.GetPtr(), failure.get());
           },
           std::move(expect)};
}

// A plain exception and not a fault, so the terminate is counted as failed and tried again. The
// faults for a VM that is gone or off end the monitoring instead.
std::shared_ptr<Brask::Exception> Lost() { return std::make_shared<Brask::Exception>("connection lost"); }

// Points one entry of the global feature list at the enabled or disabled flag for the lifetime of
// the object and puts the old pointer back at the end, also when a test returns early. The flags
// themselves are not written to.
class FeatureSwitch {
public:
   // The old pointer has to be read in the initializer list, before the body overwrites the entry.
   FeatureSwitch(int index, bool on) : _index(index), _saved(FeatureList[index]) {
      FeatureList[index] = on ? &gFeatureEnabled : &gFeatureDisabled;
   }
   ~FeatureSwitch() { FeatureList[_index] = _saved; }

private:
   int _index;
   const uint8_t *_saved;
};

// Adds nothing to the shared fixture; it gives these tests a suite of their own.
class ComponentStatesTest : public HealthStatesTest {};

// --- Terminates ----------------------------------------------------------------------------------

TEST_F(ComponentStatesTest, APermanentDeviceLossTerminatesAtOnceAndRetriesWithDoublingIntervals) {
   Driver driver;
   // A device loss skips the reservation: the first evaluation goes straight to p=2. The retry
   // timer starts at the failed answer, not at the issue, so it reads 0 although 5 seconds passed
   // before. The wait must be exceeded: nothing happens at 30 seconds, a new terminate at 31.
   // After the second failure the limit is 60, so it comes at 61. The third failure reaches the
   // maximum, and two evaluations take the VM through Component 0 to the initial state.
   Run("pdl", driver,
       {Comp(PermanentDeviceLoss, "Component 6 terminates=0 resets=0 timer=0"),
        Eval("Terminate p=2 terminates=0"),
        Pass("Terminate p=3 terminates=0"),
        After(5),
        Terminated(false, "Terminate p=4 terminates=1", Lost()),
        Eval("Component 6 terminates=1 resets=0 timer=0"),
        After(30),
        Eval("Component 6 terminates=1 resets=0 timer=30"),
        After(1),
        Eval("Terminate p=2 terminates=1"),
        Pass(),
        Terminated(false, "Terminate p=4 terminates=2", Lost()),
        After(60),
        Eval("Component 6 terminates=2 resets=0 timer=60"),
        After(1),
        Eval("Terminate p=2 terminates=2"),
        Pass(),
        Terminated(false, "Terminate p=4 terminates=3", Lost()),
        Eval("Component 0 terminates=3 resets=0 timer=0"),
        Eval("Initial reap")});
   // Three terminates were issued, yet the terminating event appears once; the aborted event
   // follows when the count reaches 3.
   EXPECT_THAT(TakeEvents(),
               ElementsAre(kTerminating, "com.velmor.dovc.HA.VmcpTerminateVmAborted error retryTimes=3i"));
   EXPECT_THAT(Lines(Brask::Service::kLogVerbose),
               testing::Contains("Terminating VM has reached maximum count (3). Stop component monitoring for " + kVm));
}

TEST_F(ComponentStatesTest, ARetryIntervalOfTenSecondsDoubles) {
   Driver driver;
   driver.vmcp->terminateRetryIntervalSec = 10;
   // The script makes four failed terminates, one before the loop and three in it. With the
   // maximum of 3 used above, the monitoring would end before the 40 second wait could be checked.
   driver.vmcp->maxTerminates = 5;
   std::vector<Step> steps = {Comp(PermanentDeviceLoss), Eval(), Pass(), Terminated(false, "", Lost())};
   for (int seconds : {10, 20, 40}) {
      // The count is the number of failures before this round: 1 for 10 seconds, 2 for 20 and 3
      // for 40.
      std::string count = std::to_string(seconds == 10 ? 1 : seconds == 20 ? 2 : 3);
      steps.push_back(After(seconds));
      steps.push_back(Eval("Component 6 terminates=" + count + " resets=0 timer=" + std::to_string(seconds)));
      // At exactly the interval the VM still waits; one more second starts the terminate. For the
      // first round that is 10 and 11 seconds.
      steps.push_back(After(1));
      steps.push_back(Eval("Terminate p=2 terminates=" + count));
      steps.push_back(Pass());
      steps.push_back(Terminated(false, "", Lost()));
   }
   Run("interval 10", driver, steps);
}

// One combination of settings and VM path. The text pointers are not owned, so the strings behind
// them have to outlive the cases.
struct ApdCase {
   const char *name;
   bool withoutResourceChecks;
   bool pelvoFeature;
   const char *vm;
   const char *terminate;  // right after the delay
};

// Both kinds of terminate start 181 seconds after the timeout. The progress at the start shows
// whether a reservation is needed: p=0 has to ask for one, p=2 can be issued at once.
TEST_F(ComponentStatesTest, AnApdTimeoutTerminatesAfterTheDelayWithOrWithoutAReservation) {
   // Declared before the cases because they keep a pointer into it. This path skips the
   // reservation only while the feature is on as well; neither the path nor the feature is enough
   // alone.
   const std::string pelvoVm = "/dunmar/volumes/pelvo:5234/vm-42/vm-42.cfg";
   const std::vector<ApdCase> cases = {
      {"capacity first", false, false, kVm.c_str(), "Terminate p=0 terminates=0"},
      {"restart without resource checks", true, false, kVm.c_str(), "Terminate p=2 terminates=0"},
      {"distributed storage with the switch on", false, true, pelvoVm.c_str(), "Terminate p=2 terminates=0"},
      {"distributed storage with the switch off", false, false, pelvoVm.c_str(), "Terminate p=0 terminates=0"},
      {"another path with the switch on", false, true, kVm.c_str(), "Terminate p=0 terminates=0"},
   };
   for (const ApdCase &c : cases) {
      // Declared before the driver, so it is destroyed after it and the feature keeps its value
      // for as long as the driver lives.
      FeatureSwitch feature(FEATURE_DS_COMPONENT_PROTECTION, c.pelvoFeature);
      Driver driver;
      driver.vm = c.vm;
      driver.vmcp->restartVmsWithoutResourceChecks = c.withoutResourceChecks;
      Run(c.name, driver,
          {Comp(ApdTimeout, "Component 4 terminates=0 resets=0 timer=0"), After(180),
           Eval("Component 4 terminates=0 resets=0 timer=180"), After(1), Eval(c.terminate)});
   }
}

TEST_F(ComponentStatesTest, ReservationAnswers) {
   // The timer shows what each answer restarts. A refusal starts it again at 0, while storage that
   // comes back leaves it running, hence timer=181. When storage comes back also depends on the
   // progress: at p=1 the terminate is left at once for Component 5, while at p=0 it stays until
   // the next evaluation, which goes straight to Component 2.
   const std::vector<ScriptCase> cases = {
      {"granted, terminated, the VM gone",
       {Comp(ApdTimeout), After(181), Eval("Terminate p=0 terminates=0"), Pass("Terminate p=1 terminates=0"),
        Granted("Terminate p=2 terminates=0"), Pass("Terminate p=3 terminates=0"),
        Terminated(true, "Terminate p=4 terminates=1"), Comp(ComponentNone), Eval("Initial reap")}},
      {"refused for resources: not counted, retried after the reservation interval",
       {Comp(ApdTimeout), After(181), Eval(), Pass(), Refused(false, "Terminate p=4 terminates=0"),
        Eval("Component 4 terminates=0 resets=0 timer=0"), After(180),
        Eval("Component 4 terminates=0 resets=0 timer=180"), After(1), Eval("Terminate p=0 terminates=0")}},
      {"an invalid request counts and is retried after the terminate interval",
       {Comp(ApdTimeout), After(181), Eval(), Pass(), Refused(true, "Terminate p=4 terminates=1"), After(30),
        Eval("Component 4 terminates=1 resets=0 timer=30"), After(1), Eval("Terminate p=0 terminates=1")}},
      {"storage back while the reservation is awaited abandons the terminate",
       {Comp(ApdTimeout), After(181), Eval(), Pass("Terminate p=1 terminates=0"),
        Comp(ComponentOk, "Component 5 terminates=0 resets=0 timer=181"),
        Eval("Component 2 terminates=0 resets=0 timer=-"), Eval("Initial reap")}},
      {"storage back before the request keeps the terminate until it is evaluated",
       {Comp(ApdTimeout), After(181), Eval(), Comp(ComponentOk, "Terminate p=0 terminates=0"),
        Eval("Component 2 terminates=0 resets=0 timer=-")}},
      {"an APD again while the reservation is awaited keeps the terminate",
       {Comp(ApdTimeout), After(181), Eval(), Pass(), Comp(ApdTimeout, "Terminate p=1 terminates=0")}},
   };
   for (const ScriptCase &c : cases) {
      // A new driver for each case, so that no count or timer carries over.
      Driver driver;
      Run(c.name, driver, c.steps);
   }
}

TEST_F(ComponentStatesTest, EachRefusalForResourcesPostsOneEvent) {
   Driver driver;
   // The two evaluations after the first refusal post nothing more, and the second event comes
   // from the second refusal. No terminating event is expected, since neither attempt gets past
   // the reservation.
   Run("refusals", driver,
       {Comp(ApdTimeout), After(181), Eval(), Pass(), Refused(false), Eval(), Eval(), After(181), Eval(), Pass(),
        Refused(false, "Terminate p=4 terminates=0")});
   EXPECT_THAT(TakeEvents(), ElementsAre(kNoResources, kNoResources));
}

TEST_F(ComponentStatesTest, ADisabledApdTerminatePostsItsEventOncePerFailure) {
   Driver driver;
   // With this setting the timer still runs out, but the VM stays in Component 4 and is not
   // terminated.
   driver.vmcp->settings->vmStorageProtectionForAPD = std::string("warning");
   std::vector<Step> steps = {Comp(ApdTimeout), After(181)};
   // Evaluates at 181, 191, 201, 211 and 221 seconds. Each of these is past the delay and finds
   // the terminate disabled, but only one event may come out of the five.
   for (int i = 0; i < 5; ++i) {
      steps.push_back(Eval("Component 4 terminates=0 resets=0 timer=" + std::to_string(181 + i * 10)));
      steps.push_back(After(10));
   }
   Run("disabled", driver, steps);
   EXPECT_THAT(TakeEvents(), ElementsAre(kNotEnabled));
   EXPECT_THAT(Lines(Brask::Service::kLogVerbose),
               testing::Contains("Don't go to terminate state for VM " + kVm + " because APD terminate is disabled"));
}

// The failure is what the terminate ends with; afterEvaluation is the state that the next
// evaluation has to lead to.
struct TerminateFailureCase {
   const char *name;
   std::shared_ptr<Brask::Exception> failure;
   const char *afterEvaluation;
};

TEST_F(ComponentStatesTest, ATerminateOfAVmThatIsGoneOrOffStopsTheMonitoring) {
   const std::vector<TerminateFailureCase> cases = {
      {"object not found", Fails<Pektra::Fault::ManagedObjectNotFound>(), "Initial reap"},
      {"invalid power state", Fails<Tamsk::Fault::InvalidPowerState>(), "Initial reap"},
      {"busy task: retried", Fails<Tamsk::Fault::TaskInProgress>(), "Component 6 terminates=1 resets=0 timer=0"},
   };
   // The failed terminate is counted in all three cases, so the count does not decide what
   // follows; the kind of fault does. A missing object or a wrong power state leaves nothing to
   // terminate, while a busy task goes back to monitoring with the timer at 0.
   for (const TerminateFailureCase &c : cases) {
      Driver driver;
      Run(c.name, driver,
          {Comp(PermanentDeviceLoss), Eval(), Pass(), Terminated(false, "Terminate p=4 terminates=1", c.failure),
           Eval(c.afterEvaluation)});
   }
   EXPECT_THAT(Lines(Brask::Service::kLogInfo),
               testing::Contains(testing::StartsWith("Terminate for VM " + kVm + " failed with ")));
}

TEST_F(ComponentStatesTest, AnswersForAnotherStateAreDropped) {
   // The reference is shared with the terminate below, so the count can be read here after the
   // answers.
   Ref<MonitorComponentState> component(new MonitorComponentState(kVm));
   component->Component(kVm, StorageComponent, ApdTimeout, nullptr);
   // With true the terminate starts at progress 0 and needs a reservation.
   TerminateState terminate(kVm, true, component);
   // Stands for the state that a late answer was meant for when the VM has since moved to another
   // one.
   InitialState other(kVm);
   terminate.SetReservationRequested();
   terminate.ReservationGranted(&other);
   terminate.ReservationFailed(&other, true);
   EXPECT_EQ(terminate.GetProgress(), TerminateState::TerminateReservationRequested);
   // Issued straight after the request, without a grant, to reach the progress in which a
   // completion would count if it were not for the other state.
   terminate.SetTerminateIssued();
   terminate.TerminateCompleted(true, &other, nullptr);
   EXPECT_EQ(terminate.GetProgress(), TerminateState::TerminateInProgress);
   EXPECT_EQ(component->GetTerminateCount(), 0u);
   EXPECT_THAT(TakeEvents(), testing::IsEmpty());
}

// --- Recovery and resets -------------------------------------------------------------------------

TEST_F(ComponentStatesTest, StorageBackAfterTheTimeout) {
   // After a timeout, storage that is back shows as Component 5 and keeps the timer, and a
   // repeated report changes nothing. An ApdStart after the timeout drops the timer, so the report
   // that storage is back then leads to the initial state at the first evaluation, without the
   // step through Component 2. A device loss is not replaced by a later timeout: the state stays 6
   // and its timer goes on from 3.
   const std::vector<ScriptCase> cases = {
      {"no reaction: back to the initial state",
       {Comp(ApdTimeout), After(10), Comp(ComponentOk, "Component 5 terminates=0 resets=0 timer=10"),
        Comp(ComponentOk, "Component 5 terminates=0 resets=0 timer=10"),
        Eval("Component 2 terminates=0 resets=0 timer=-"), Eval("Initial reap")}},
      {"storage back before the timeout is no failure",
       {Comp(ApdTimeout), Comp(ApdStart, "Component 3 terminates=0 resets=0 timer=-"), Comp(ComponentOk),
        Eval("Initial reap")}},
      {"an APD timeout after a PDL is ignored",
       {Comp(PermanentDeviceLoss), After(3), Comp(ApdTimeout, "Component 6 terminates=0 resets=0 timer=3")}},
   };
   for (const ScriptCase &c : cases) {
      Driver driver;
      Run(c.name, driver, c.steps);
   }
   EXPECT_THAT(Lines(Brask::Service::kLogInfo),
               testing::Contains("Ignore APD_TIMEOUT since the VM " + kVm + " is already evaluated with PDL"));
}

TEST_F(ComponentStatesTest, AResetAfterRecoveryIsRetriedThreeTimesThenAborted) {
   Driver driver;
   // Without this setting the evaluation after recovery ends in Component 2; with it a reset
   // follows.
   driver.vmcp->settings->vmReactionOnAPDCleared = std::string("reset");
   std::vector<Step> steps = {Comp(ApdTimeout),
                              After(10),
                              Comp(ComponentOk),
                              Eval("Reset 3 p=0 resets=0"),
                              Issue("Reset 3 p=3 resets=0"),
                              Completed(false, "Reset 3 p=5 resets=1", Lost())};
   // The first attempt is written out above, so the loop adds the second and third. Each failure
   // needs two evaluations, one back to Component 5 with the new count and one into the next
   // reset, and no time has to pass between them.
   for (int retry = 1; retry < 3; ++retry) {
      std::string count = std::to_string(retry);
      steps.push_back(Eval("Component 5 terminates=0 resets=" + count + " timer=0"));
      steps.push_back(Eval("Reset 3 p=0 resets=" + count));
      steps.push_back(Issue());
      steps.push_back(Completed(false, "Reset 3 p=5 resets=" + std::to_string(retry + 1), Lost()));
   }
   // The third failure uses up the attempts: the count is cleared and the monitoring ends instead
   // of starting a fourth reset.
   steps.push_back(Eval("Component 2 terminates=0 resets=0 timer=-"));
   steps.push_back(Eval("Initial reap"));
   Run("three resets", driver, steps);
   EXPECT_THAT(TakeEvents(), ElementsAre("com.velmor.dovc.HA.VmTeskResetAbortedEvent error retryTimes=3i"));
}

TEST_F(ComponentStatesTest, ASuccessfulResetAfterRecoveryEndsTheMonitoring) {
   Driver driver;
   driver.vmcp->settings->vmReactionOnAPDCleared = std::string("reset");
   // The busy task counts as the first failed attempt. The success then clears the count to 0, and
   // one evaluation leads to the initial state, with no aborted event.
   Run("reset", driver,
       {Comp(ApdTimeout), Comp(ComponentOk), Eval(), Issue(),
        Completed(false, "", Fails<Tamsk::Fault::TaskInProgress>()), Eval("Component 5 terminates=0 resets=1 timer=0"),
        Eval(), Issue(), Completed(true, "Reset 3 p=5 resets=0"), Eval("Initial reap")});
   EXPECT_THAT(TakeEvents(), testing::IsEmpty());
}

// --- Queries and printed forms ---------------------------------------------------------------------

TEST_F(ComponentStatesTest, PendingFailuresAndTheRestartReaction) {
   Ref<FakeVmcpProvider> provider(new FakeVmcpProvider());
   Ref<MonitorComponentState> state(new MonitorComponentState(kVm));
   EXPECT_FALSE(state->HasPendingFailure());
   EXPECT_FALSE(state->IsRestartAggressive(kVm));  // no provider yet
   // The provider reaches the state with the component report; until then the state has none to
   // ask.
   state->Component(kVm, StorageComponent, ApdTimeout, provider.GetPtr());
   EXPECT_TRUE(state->HasPendingFailure());
   EXPECT_TRUE(state->HasPendingFailure(true));
   EXPECT_FALSE(state->IsRestartAggressive(kVm));
   state->Component(kVm, StorageComponent, ComponentOk, provider.GetPtr());
   EXPECT_TRUE(state->HasPendingFailure());
   // With true, a failure whose storage is back no longer counts as pending, although the plain
   // query still reports it until an evaluation.
   EXPECT_FALSE(state->HasPendingFailure(true));
   // Changed without a new report and seen by the next query, so the state has to ask the provider
   // each time and not keep a copy.
   provider->settings->vmStorageProtectionForAPD = std::string("restartAggressive");
   EXPECT_TRUE(state->IsRestartAggressive(kVm));
   // An unset reaction is valid input and means not aggressive.
   provider->settings->vmStorageProtectionForAPD = Pektra::Optional<std::string>();
   EXPECT_FALSE(state->IsRestartAggressive(kVm));
}

TEST_F(ComponentStatesTest, PrintedForms) {
   Ref<MonitorComponentState> component(new MonitorComponentState("vm-7"));
   std::ostringstream none;
   // The text for a null pointer depends on the standard library, so it is produced here and not
   // written out.
   none << static_cast<const void *>(nullptr);
   EXPECT_EQ(component->ToString(),
             "VmOperationState(MonitorComponent, vm-7, reap=false, _configProvider=" + none.str() + ")");
   Ref<FakeVmcpProvider> provider(new FakeVmcpProvider());
   component->Component("vm-7", StorageComponent, ApdTimeout, provider.GetPtr());
   std::ostringstream address;
   // The cast to the base comes first because a base part can have another address than the whole
   // object, and the state prints the pointer to the base.
   address << static_cast<const void *>(static_cast<VmcpConfigProvider *>(provider.GetPtr()));
   const std::string printed = "VmOperationState(MonitorComponent, vm-7, reap=false, _configProvider=" + address.str() +
                               ", compType=1, compState=4, time=" + std::to_string(Now()) + ")";
   EXPECT_EQ(component->ToString(), printed);
   EXPECT_EQ(TerminateState("vm-7", true, component).ToString(),
             "VmOperationState(Terminate, vm-7, reap=false, compState=" + printed + ", progress=0, result=0)");
   // The qualified name calls the base version directly, past the override.
   EXPECT_EQ(MonitorComponentState("vm-7").MonitorHealthState::ToString(), "VmOperationState(MonitorHealth)");
}

TEST_F(ComponentStatesTest, EventsTheTableNeverDeliversEndTheProcess) {
   // In this style the child process runs the test binary again from the start, which holds up
   // better when the process has several threads.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   Ref<MonitorComponentState> component(new MonitorComponentState(kVm));
   EXPECT_DEATH(
      {
         ZarvTesting::CopyLogToStandardError();
         component->Heartbeat(kVm, GuestHeartbeat, HeartbeatRed, false, nullptr);
      },
      "NOT_REACHED policies/vmOperations/vmOpStates:[0-9]+");
   EXPECT_DEATH(
      {
         ZarvTesting::CopyLogToStandardError();
         TerminateState(kVm, false, component).Monitor(kVm, 10);
      },
      "NOT_REACHED policies/vmOperations/vmOpStates:[0-9]+");
}

}  // namespace
