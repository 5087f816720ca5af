// The failover and start-secondary actions: their retry rules and descriptions on their own, and
// their steps against the host-management service double over TLS, each action queued through
// the host's action scheduler by a real failover or start-secondary command, as the execution
// manager queues the commands for its own host, with a simulated clock for every wait.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tamsk/lib/brask/system/clock.h"
#include "testing/mocks/cluster/fakeClusterManager.h"
#include "testing/mocks/cluster/mockClusterManager.h"
#include "testing/mocks/execution/mockShareSource.h"
#include "testing/mocks/execution/recordingExecutionManager.h"
#include "testing/mocks/placement/mockPlacementManager.h"
#include "zarv/common/zarvLro.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/cluster/clusterDatastore.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/core/eventManagerTestSupport.h"
#include "zarv/vask/ravik/execution/executionCommand.h"
#include "zarv/vask/ravik/execution/executionManager.h"
#include "zarv/vask/ravik/execution/failoverAction.h"
#include "zarv/vask/ravik/execution/startSecondaryAction.h"
#include "zarv/vask/ravik/execution/vmPlacementActionScheduler.h"
#include "zarv/vask/ravik/inventory/hal/halHost.h"
#include "zarv/vask/ravik/inventory/halVmMonitorTestSupport.h"
#include "zarv/vask/ravik/inventory/host.h"
#include "zarv/vask/ravik/inventory/vm.h"
#include "zarv/vask/ravik/core/postEventEx.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using testing::_;
using Vask::Execution::CommandAction;
using Vask::Execution::ExecutionRetrySettings;
using Vask::Execution::FailoverAction;
using Vask::Execution::StartSecondaryAction;
using Vask::Inventory::InventoryManagerImpl;
using ZarvTesting::Eventually;

using ZarvCommon::kSecond;

// --- The rules of the actions on their own ---------------------------------------------------

TEST(FailoverActionRulesTest, OnlyADisabledVmIsRetriedAndOnlyOnce) {
   Brask::Service::LogCapture log{{"Execution"}};
   // Default settings are part of what is tested: they give the 10-second delay that the cases and
   // the log line below expect.
   const ExecutionRetrySettings settings;
   // The first four fields describe how an action ended and how often it was retried. The last two
   // say what Retry must answer and what it must leave in its output argument. In "disabled again"
   // the single retry is already used up, so the same status that was accepted at count 0 is
   // refused at count 1.
   struct Case {
      const char *name;
      uint32_t status;
      uint32_t state;
      uint32_t retryCount;
      bool retried;
      uint32_t delay;
   } cases[] = {
      {"disabled here", CommandAction::kDisabled, FailoverAction::Init, 0, true, 10},
      {"disabled again", CommandAction::kDisabled, FailoverAction::Init, 1, false, 0},
      {"failed", CommandAction::kFailed, FailoverAction::Unregistering, 0, false, 0},
      {"shares unknown", CommandAction::kSharesUnavailable, FailoverAction::Init, 0, false, 0},
      {"other type", CommandAction::kOtherTypeExists, FailoverAction::Init, 0, false, 0},
      {"done", CommandAction::kNoFailure, FailoverAction::Done, 0, false, 77},
   };
   for (const Case &c : cases) {
      Ref<FailoverAction> action(new FailoverAction("/ds1/vm-42/vm-42.cfg", "cmd-1-0", 0, 0));
      // The action is never executed here. Abort gives it an outcome directly, so Retry judges
      // only the status, state and count set on these lines.
      action->Abort(c.status);
      action->state = c.state;
      action->retryCount = c.retryCount;
      // 77 is a marker that Retry would not produce itself. It tells a refusal that writes 0 from
      // a return that leaves the argument alone: the finished action must still show 77, while the
      // failed ones must show 0.
      uint32_t delay = 77;
      EXPECT_EQ(action->Retry(settings, delay), c.retried) << c.name;
      EXPECT_EQ(delay, c.delay) << c.name;
      // A granted retry has to wipe the outcome of the last run, or the next run would start out
      // as already failed. It also counts itself, which takes retryCount from 0 to 1 and makes the
      // next disabled outcome final.
      if (c.retried) {
         EXPECT_EQ(action->status, 0u) << c.name;
         EXPECT_FALSE(action->fault) << c.name;
         EXPECT_EQ(action->retryCount, 1u) << c.name;
      }
   }
   std::vector<std::string> info = ZarvTesting::Texts(log, kLogInfo, "Execution");
   EXPECT_THAT(info, testing::Contains("Action cmd-1-0 will be retried for the #1 time after 10 secs"));
   // The match covers the whole list of warnings: one line, from "disabled again". The other
   // refusals never reach the retry limit, so they must not log that they did.
   EXPECT_THAT(ZarvTesting::Texts(log, kLogWarning, "Execution"),
               testing::ElementsAre("Failover action (cmd-1-0) reaches max retry count"));
}

TEST(FailoverActionRulesTest, DescriptionsOfFreshAndEndedActions) {
   Ref<FailoverAction> failover(new FailoverAction("/ds1/vm-42/vm-42.cfg", "cmd-1-0", 0, 0));
   EXPECT_EQ(failover->ToString(),
             "State = init, cfgPath = /ds1/vm-42/vm-42.cfg, opId = cmd-1-0, Fault = N/AReason = 0");
   // Abort with kFailed also supplies an InvalidState fault. The description then shows that
   // fault's type and the numeric status, 1, where the fresh action showed N/A and 0.
   failover->Abort(CommandAction::kFailed);
   failover->state = FailoverAction::Unregistering;
   EXPECT_EQ(failover->ToString(),
             "State = un-registering, cfgPath = /ds1/vm-42/vm-42.cfg, opId = cmd-1-0, "
             "Fault = tamsk.fault.InvalidStateReason = 1");
   // 7 is one past Unregistering, the last state. GetStateName answers with empty text there, and
   // the description must still be built around it; the search anchored at position 0 checks only
   // the beginning of the string.
   failover->state = 7;
   EXPECT_EQ(failover->ToString().rfind("State = , ", 0), 0u);
   EXPECT_FALSE(failover->IsSucceeded());

   Ref<StartSecondaryAction> secondary(new StartSecondaryAction("/ds1/vm-42/vm-42.cfg", "cmd-2", "host-2", 902));
   EXPECT_EQ(secondary->ToString(),
             "cfgPath = /ds1/vm-42/vm-42.cfg, successful = false, opId = cmd-2, "
             "secondaryCfgPath = , secondaryHost = host-2, Fault = N/AReason = 0");
   // The flag is set directly, without a run, because only the wording of the description is of
   // interest here.
   secondary->successful = true;
   EXPECT_NE(secondary->ToString().find(", successful = true,opId = cmd-2, "), std::string::npos)
      << secondary->ToString();
}

TEST(StartSecondaryActionRulesTest, RefusalsAndABusyTaskAreRetriedFiveTimes) {
   Brask::Service::LogCapture log{{"Execution"}};
   const ExecutionRetrySettings settings;
   struct Case {
      const char *name;
      uint32_t status;
      const char *fault;  // type of the fault with status 1
      bool retried;
   } cases[] = {
      {"disabled here", CommandAction::kDisabled, nullptr, true},
      {"a failover runs", CommandAction::kOtherTypeExists, nullptr, true},
      {"task in progress", CommandAction::kFailed, "TaskInProgress", true},
      {"another fault", CommandAction::kFailed, "InvalidState", false},
      {"same type", CommandAction::kSameTypeExists, nullptr, false},
   };
   for (const Case &c : cases) {
      Ref<StartSecondaryAction> action(new StartSecondaryAction("/ds1/vm-42/vm-42.cfg", "cmd-2", "host-2", 902));
      action->Abort(c.status);
      // Abort alone does not produce the fault of the row, so the fault is replaced afterwards.
      // With status kFailed it is the fault's type that decides: TaskInProgress is worth another
      // try, InvalidState is not.
      if (c.fault != nullptr) {
         action->fault = std::string(c.fault) == "TaskInProgress"
                            ? Ref<Pektra::MethodFault>(new Tamsk::Fault::TaskInProgress())
                            : Ref<Pektra::MethodFault>(new Tamsk::Fault::InvalidState());
      }
      uint32_t delay = 77;
      EXPECT_EQ(action->Retry(settings, delay), c.retried) << c.name;
      // Unlike a finished failover, which leaves the argument untouched, every refusal in this
      // table must overwrite the 77 with 0.
      EXPECT_EQ(delay, c.retried ? 10u : 0u) << c.name;
      if (c.retried) {
         EXPECT_EQ(action->status, 0u) << c.name;
         // Four more, then the limit.
         for (int i = 0; i < 4; ++i) {
            // Each granted retry has cleared status and fault, so the failure is put back before
            // asking again. The first retry above made the count 1 and these four take it to 5.
            action->Abort(c.status);
            if (c.fault != nullptr) {
               action->fault = new Tamsk::Fault::TaskInProgress();
            }
            EXPECT_TRUE(action->Retry(settings, delay)) << c.name << " " << i;
         }
         action->Abort(c.status);
         if (c.fault != nullptr) {
            action->fault = new Tamsk::Fault::TaskInProgress();
         }
         // The sixth request meets a count of 5 against a limit of 5 and is refused. The refusal
         // must not count itself, so retryCount stays at 5.
         EXPECT_FALSE(action->Retry(settings, delay)) << c.name;
         EXPECT_EQ(action->retryCount, 5u) << c.name;
      }
   }
   std::vector<std::string> warnings = ZarvTesting::Texts(log, kLogWarning, "Execution");
   // Three rows are retried up to the limit and each logs the line once. The two rows refused at
   // their first request must not add to the number.
   EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "Action (cmd-2) reaches max retry count (5 >= 5)"), 3);

   Ref<StartSecondaryAction> done(new StartSecondaryAction("/ds1/vm-42/vm-42.cfg", "cmd-3", "host-2", 902));
   // No Abort is needed: a successful action is refused a retry on the strength of this flag, and
   // the log names the number of retries it took, here 0.
   done->successful = true;
   uint32_t delay = 77;
   EXPECT_FALSE(done->Retry(settings, delay));
   EXPECT_THAT(ZarvTesting::Texts(log, kLogVerbose, "Execution"),
               testing::Contains("StartSecondary task cmd-3 succeeded after #0 retries"));
}

// --- The steps against the host-management service double -----------------------------------

class ActionRoadTest : public VmMonitorTesting::VmMonitorFixture {
protected:
   // Installs the surroundings an action looks up through process-wide access points: the host,
   // the scheduler, placement and the cluster manager. Whatever is published here has to be
   // withdrawn in TearDown, because the objects belong to this fixture and die with it.
   void SetUp() override {
      VmMonitorFixture::SetUp();
      HalHost::Set(host_);
      Brask::Service::SetLoggerLevel("Execution", "trivia", false);
      // Taking the events throws away what earlier tests left behind, so the event counts of a
      // test begin at zero.
      EventTesting::TakeEvents();
      EventTesting::TakePlainEvents();
      ResetLroSettingsForTest();
      // Up to 32 failovers may run side by side, but only one restart of a secondary. The limits
      // are set per placement type, before a command can queue anything.
      scheduler_->SetMaxConcurrency(static_cast<int32_t>(Vask::PlacementType::VmFailover), 32);
      scheduler_->SetMaxConcurrency(static_cast<int32_t>(Vask::PlacementType::FtRestartSecondary), 1);
      execution_.manager->SetScheduler(scheduler_);
      // Every VM counts as enabled for restart with priority 0, so no action is turned away
      // because of its cluster settings unless a test changes this.
      ON_CALL(*placement_, GetRestartPriorityByKind(_, _, _, _))
         .WillByDefault([](int32_t, const std::string &, bool &enabled, uint32_t &priority) {
            enabled = true;
            priority = 0;
         });
      Vask::Placement::PlacementManager::Publish(placement_);
      ON_CALL(*cluster_, CheckPowerOffFile(_, _))
         .WillByDefault(
            [this](const std::string &vmPath, const Vask::Cluster::ClusterManager::PowerOffFileCallback &callback) {
               // The question goes to a real datastore object over the test directory, so the
               // power-off files that tests write there decide the answer. The member is read when
               // the call arrives, which is why it may be assigned further down in this method.
               powerOffFiles_->CheckIfPowerOffFileExists(vmPath, callback);
               return true;
            });
      ON_CALL(*cluster_, GetHostInfo(_, _)).WillByDefault([this](const std::string &hostId, Ref<Vask::HostInfo> &info) {
         // Only host-2 is known, the host that the start-secondary tests name as the home of the
         // secondary. For any other id the lookup fails and info stays as it was.
         if (hostId != "host-2") {
            return false;
         }
         info = new Vask::HostInfo();
         info->hostId = hostId;
         info->sslThumbprint = "AA:BB";
         // The list is built anew from the member at each lookup, so a test can change addresses_
         // before it starts an action and the action sees the new list.
         info->ipAddress = new Pektra::Array<std::string>(addresses_);
         return true;
      });
      Vask::Cluster::ClusterManager::PublishForTest(cluster_);
      Vask::Cluster::ClusterDatastore::Settings settings;
      powerOffFiles_ = Brask::MakeRef<Vask::Cluster::ClusterDatastore>(
         *services_, dir_ / "ds1", Vask::Cluster::ClusterDatastore::kNfs, "", settings);
      powerOffFiles_->SetMountedLocally(true, true);
   }

   // The order matters. Workers and cluster services must have come to rest before the managers
   // are withdrawn, since a step still running could call a mock whose default action uses this
   // fixture. The settings go back to their defaults only after that, when no worker reads them.
   void TearDown() override {
      EXPECT_TRUE(Eventually([] { return ZarvLroList::GetWorkerCount() == 0; }));
      EXPECT_TRUE(services_->WaitIdle());
      Vask::Cluster::ClusterManager::PublishForTest(nullptr);
      Vask::Placement::PlacementManager::Publish(nullptr);
      execution_.manager->SetScheduler(nullptr);
      VmMonitorFixture::TearDown();
      HalHost::Set(Ref<HalHost>());
      ZarvLroList::ResetForTest();
      ResetLroSettingsForTest();
      Brask::Service::SetLoggerLevel("Execution", "info", false);
   }

   // The inventory holds the VM as registered here, powered off and connected, as the VM monitor
   // would record it, for tests that shape the record themselves (the monitor is not listening).
   Ref<Vask::Inventory::Vm> Record(const std::string &name, const std::string &moId) {
      Ref<Vask::Inventory::Vm> record(new Vask::Inventory::Vm());
      record->id = PathOf(name);
      record->moId = moId;
      record->powerState = Vask::Inventory::Vm::kPoweredOff;
      record->connectionState = 0u;
      // The record's id is its configuration path, which is also how actions name a VM. A test
      // that changes the returned record afterwards passes it to AddVmsToHost again, so that the
      // inventory holds the changed form.
      inventory_->AddVmsToHost({record}, InventoryManagerImpl::GetLocalHostId());
      return record;
   }
   // The monitor's news of a VM arrives at its own pace. A failover started before the inventory
   // knows the VM would try to register it instead of reloading it, so tests that expect a reload
   // wait here first.
   bool KnownHere(const std::string &vm) {
      return Eventually([&] {
         Ref<Vask::Inventory::Vm> record;
         return inventory_->GetLocalVm(vm, record);
      });
   }

   // The name is used for both the directory and the file: "vm-7" becomes <test
   // directory>/ds1/vm-7/vm-7.vmx.
   std::string PathOf(const std::string &name) { return (dir_ / "ds1") + "/" + name + "/" + name + ".vmx"; }

   // A VM file on ds1 that the host does not have registered.
   std::string UnregisteredVm(const std::string &name) {
      // Adding the VM is what creates its file; removing it takes back only the registration. A
      // path that was never added, like vm-none further down, has no file, and its registration
      // fails with NotFound.
      Command("vm add " + name);
      Command("vm remove " + name);
      return PathOf(name);
   }

   // The command of the local host for these VMs, queued as the execution manager queues it.
   std::vector<Ref<CommandAction>> Fail(const std::vector<std::string> &vms) {
      Ref<Vask::Execution::VmFailoverCommand> command(new Vask::Execution::VmFailoverCommand("host-1", 1));
      command->vms = vms;
      std::vector<Ref<CommandAction>> actions;
      // These are the very objects that Execute queues, not descriptions of them. The references
      // keep them alive after the scheduler has let them go, so a test can read their state,
      // status and fault once they have ended.
      command->GetActions(actions);
      command->Execute();
      return actions;
   }

   // Moves the simulated clock on, a second at a time and only once the process has nothing left to
   // do at the present time, until pred holds: an action's own waits
   // (the inventory poll after a registration, task polls) sleep on that clock, and which of them
   // an action meets depends on how the host's answers and updates interleave.
   template <class Pred>
   bool Advancing(Pred pred, int64_t maxSeconds = 120) {
      // The condition is checked at the start and after each second, so a limit of 120 gives 121
      // looks at it. A condition that holds at once costs no simulated time.
      for (int64_t i = 0; i <= maxSeconds; ++i) {
         // Waiting for idle comes before the check and before the clock moves. Otherwise a thread
         // still at work in the current second would read a later time, and time-outs and poll
         // counts would depend on how threads happen to be scheduled.
         if (!clock_.WaitIdle()) {
            // A process that never settles is a different failure from a condition that never
            // holds, so it is reported here with the threads that were busy. The plain false at
            // the end means only that the time ran out.
            ADD_FAILURE() << "never idle at second " << i << ":\n" << Brask::System::SimulatedClock::LastBusyThreads();
            return false;
         }
         if (pred()) {
            return true;
         }
         clock_.Advance(kSecond);
      }
      return false;
   }
   // Until the action has been completed and has left the scheduler.
   bool Completes(const Ref<CommandAction> &action, int64_t maxSeconds = 120) {
      return Advancing(
         [&] {
            // Being reported as completed and leaving the scheduler are two separate events, so
            // both are awaited. A test that went on after the first alone could find its next
            // command for the same VM refused as a duplicate.
            return CompletedCount(action) > 0 && !scheduler_->IsVmActionRunning(action->placementType, action->cfgPath);
         },
         maxSeconds);
   }
   // Counts by identity, not by VM. The same action shows up once for each run that ended, which
   // lets a test prove that an action completed exactly once, or follow a retried action from run
   // to run.
   size_t CompletedCount(const Ref<CommandAction> &action) {
      size_t n = 0;
      for (const auto &done : execution_.manager->Completed()) {
         n += done.GetPtr() == action.GetPtr() ? 1 : 0;
      }
      return n;
   }
   static std::string FaultName(const Ref<CommandAction> &action) {
      return action->fault ? action->fault->GetType()->GetName() : std::string("none");
   }
   // The agent's calls to the service, without the update loop and the reads of its caches.
   std::vector<std::string> Sent() {
      static const std::vector<std::string> reads = {"WaitForUpdatesEx", "RetrieveProperties", "RetrievePropertiesEx",
                                                     "CreateFilter",     "DestroyFilter",      "CurrentTime"};
      std::vector<std::string> methods = Methods();
      // Only the reads are dropped; the order of the remaining calls is kept, and the tests
      // compare it as the order of the action's steps.
      std::erase_if(methods,
                    [](const std::string &m) { return std::find(reads.begin(), reads.end(), m) != reads.end(); });
      return methods;
   }
   // The action's own calls: the tracking's polls of a task for its state (GetInfo, every 10 s of
   // a task that is slow to end) are no step of the action.
   std::vector<std::string> ActionCalls() {
      std::vector<std::string> sent = Sent();
      std::erase(sent, std::string("GetInfo"));
      return sent;
   }
   std::vector<std::string> Execution(int level) { return ZarvTesting::Texts(capture_, level, "Execution"); }
   bool Logged(int level, const std::string &text) {
      std::vector<std::string> lines = Execution(level);
      // The whole line has to match, not a part of it. Tests that know only the beginning of a
      // message search the lines themselves.
      return std::find(lines.begin(), lines.end(), text) != lines.end();
   }
   // The extended events announced so far in the test.
   const std::vector<Ref<Tamsk::Event::EventEx>> &Events() {
      // TakeEvents hands each event out only once. Collecting them in events_ lets several
      // questions about one test, such as the number of started and of failed secondaries, see the
      // same events.
      for (const auto &event : EventTesting::TakeEvents()) {
         events_.push_back(event);
      }
      return events_;
   }
   std::vector<std::string> RestartEvents() {
      std::vector<std::string> vms;
      for (const auto &event : Events()) {
         if (event->eventTypeId == "com.velmor.dovc.ha.VmRestartedByHAEvent") {
            // An event without its VM appears as "?" in the list, so the comparison fails visibly
            // instead of the helper following a null reference.
            vms.push_back(event->vm && event->vm->vm ? event->vm->vm->GetId() : std::string("?"));
         }
      }
      return vms;
   }
   size_t FailedEvents() {
      size_t n = 0;
      // These events are not collected: each call takes what has arrived since the last one. The
      // result therefore covers one case of a loop, and a second call right after the first would
      // find nothing.
      for (const auto &event : EventTesting::TakePlainEvents()) {
         n += dynamic_cast<Tamsk::Event::VmFailoverFailed *>(event.GetPtr()) != nullptr ? 1 : 0;
      }
      return n;
   }

   Ref<HalHost> host_{new HalHost()};
   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   // Declared after the clock and before the scheduler, and members are built in this order. The
   // scheduler and everything below it are thus created under the simulated clock and destroyed
   // before the scope ends.
   Brask::System::ScopedClock useClock_{clock_};
   Ref<Vask::Execution::VmPlacementActionScheduler> scheduler_ =
      Brask::MakeRef<Vask::Execution::VmPlacementActionScheduler>(Brask::MakeRef<ZarvMutex>("RavikExecution", 6));
   ExecutionMocks::ScopedRecordingExecution execution_;
   ExecutionMocks::ScopedShareSource shares_;
   Ref<testing::NiceMock<PlacementMocks::MockPlacementManager>> placement_ =
      Brask::MakeRef<testing::NiceMock<PlacementMocks::MockPlacementManager>>();
   Ref<testing::NiceMock<ClusterMocks::MockClusterManager>> cluster_ =
      Brask::MakeRef<testing::NiceMock<ClusterMocks::MockClusterManager>>();
   Ref<ClusterMocks::FakeClusterManager> services_{Brask::MakeRef<ClusterMocks::FakeClusterManager>()};
   Ref<Vask::Cluster::ClusterDatastore> powerOffFiles_;
   std::vector<std::string> addresses_ = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
   std::vector<Ref<Tamsk::Event::EventEx>> events_;
};

TEST_F(ActionRoadTest, ANewVmIsRegisteredReconfiguredAndPoweredOn) {
   // With true the VM monitor listens to the host, so a VM that the host registers reaches the
   // inventory without help. After a plain Connect() nothing does that, and the test decides
   // through Record when, or whether, the VM appears.
   Connect(true);
   const std::string vm = UnregisteredVm("vm-7");
   // Clearing also starts the list of service calls afresh, so the preparation above, and earlier
   // rounds in tests with a loop, do not show up in the exact lists compared below.
   capture_.Clear();
   std::vector<Ref<CommandAction>> actions = Fail({vm});
   ASSERT_EQ(actions.size(), 1u);
   ASSERT_TRUE(Completes(actions[0]));
   auto *failover = static_cast<FailoverAction *>(actions[0].GetPtr());
   EXPECT_TRUE(failover->IsSucceeded()) << failover->ToString();
   EXPECT_TRUE(failover->registeredByAction);
   // The id comes from the result of the registration task. It stays empty when the action found
   // the VM registered already, as the next test shows.
   EXPECT_FALSE(failover->calydVmId.empty());
   EXPECT_EQ(ActionCalls(), (std::vector<std::string>{"RegisterVM_Task", "ReconfigVM_Task", "PowerOnVM_Task"}));
   EXPECT_EQ(RestartEvents(), std::vector<std::string>{vm});
   EXPECT_EQ(service_->GetInventory().FindVm("vm-7")->PowerState(), Tamsk::VirtualMachine::PowerState::poweredOn);
   EXPECT_TRUE(Logged(kLogVerbose, "Power on vm " + vm + " done"));
   // Completes is content with at least one completion; here it must be exactly one, since a
   // second report would count the same restart twice.
   EXPECT_EQ(CompletedCount(actions[0]), 1u);
   // The slot is free again: a second command for the VM runs.
   EXPECT_FALSE(scheduler_->IsVmActionRunning(0, vm));
}

TEST_F(ActionRoadTest, ARegisteredRunningVmIsOnlyReloaded) {
   Connect(true);
   Command("vm power vm-42 on");
   const std::string vm = PathOf("vm-42");
   // The action decides by what the inventory says. Without this wait it could still see the VM as
   // powered off and go on to reconfigure and power on a running VM.
   ASSERT_TRUE(Eventually([&] {
      Ref<Vask::Inventory::Vm> record;
      return inventory_->GetLocalVm(vm, record) && record->powerState == Vask::Inventory::Vm::kPoweredOn;
   }));
   capture_.Clear();
   std::vector<Ref<CommandAction>> actions = Fail({vm});
   ASSERT_TRUE(Completes(actions[0]));
   auto *failover = static_cast<FailoverAction *>(actions[0].GetPtr());
   EXPECT_TRUE(failover->IsSucceeded());
   EXPECT_FALSE(failover->registeredByAction);
   EXPECT_TRUE(failover->calydVmId.empty());
   // Success without a power-on call: the action did not start the VM, so there is no restart
   // event either.
   EXPECT_EQ(Sent(), std::vector<std::string>{"Reload"});
   EXPECT_TRUE(RestartEvents().empty());
   EXPECT_TRUE(Logged(kLogVerbose, "vm already powered on"));
}

TEST_F(ActionRoadTest, AFailedPowerOnEndsTheActionAndItsVmIsUnregistered) {
   Connect(true);
   // The event is announced only when the option is on and the fault is not InvalidPowerState. The
   // first two rows differ in the option alone, the last two in the fault alone.
   struct Case {
      const char *fault;
      const char *option;
      size_t failedEvents;
   } cases[] = {
      {"HostConnectFault", "0", 0},
      {"HostConnectFault", "1", 1},
      {"InvalidPowerState", "1", 0},
   };
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.fault) + " option " + c.option);
      ZarvTesting::ScopedSetting option("ravik.reportFailoverFailEvent", c.option);
      // Each case has its own VM, vm-f1 to vm-f3, so no case depends on what the previous one left
      // on the host.
      const std::string name = "vm-f" + std::to_string(++n);
      const std::string vm = UnregisteredVm(name);
      Command(std::string("fail task:VirtualMachine.powerOn fault=") + c.fault);
      capture_.Clear();
      std::vector<Ref<CommandAction>> actions = Fail({vm});
      ASSERT_TRUE(Completes(actions[0]));
      auto *failover = static_cast<FailoverAction *>(actions[0].GetPtr());
      EXPECT_EQ(failover->state, FailoverAction::Unregistering);
      EXPECT_EQ(failover->status, CommandAction::kFailed);
      EXPECT_EQ(FaultName(actions[0]), std::string("tamsk.fault.") + c.fault);
      EXPECT_FALSE(scheduler_->IsVmActionRunning(0, vm));
      std::vector<std::string> verbose = Execution(kLogVerbose);
      EXPECT_TRUE(std::any_of(verbose.begin(), verbose.end(), [&](const std::string &line) {
         // The line names the state in which the fault struck, powering on, although the action
         // itself has moved to Unregistering by now. The text in between belongs to the fault and
         // is left open.
         return line.rfind("Got fault while failing over vm. " + vm + ": ", 0) == 0 &&
                line.find("(state = powering on)") != std::string::npos;
      })) << testing::PrintToString(verbose);
      EXPECT_EQ(FailedEvents(), c.failedEvents);
      // What the execution manager runs after a failure: the VM this action registered goes.
      failover->UnregisterVm();
      EXPECT_TRUE(Logged(kLogVerbose, "Unregistering VM (cfgPath=" + vm + ", calydVmId=" + failover->calydVmId +
                                         ") after VM failover action failure"));
      // The list is read right after UnregisterVm returns, so the call has to have reached the
      // host by then. It comes last: the action's own steps end with the failed power-on.
      EXPECT_EQ(ActionCalls(),
                (std::vector<std::string>{"RegisterVM_Task", "ReconfigVM_Task", "PowerOnVM_Task", "UnregisterVM"}));
      EXPECT_FALSE(service_->GetInventory().FindVm(name));
   }
}

TEST_F(ActionRoadTest, ACallThrowingPastAStepEndsTheActionAndFreesItsSlot) {
   // The host's answer to the clean-power-off question is a fault that the step does not expect
   // (it reaches the agent as a SystemError).
   Connect();
   // The VM is recorded beforehand, so the action reloads it instead of registering it and comes
   // straight to the question about a clean power-off.
   const std::string vm = Record("vm-42", vmMoId_)->id;
   // Two faults are set up because two commands run below, and each of them uses up one.
   Command("fail retrieveProperties times=2 fault=InvalidKey");
   capture_.Clear();
   std::vector<Ref<CommandAction>> actions = Fail({vm});
   ASSERT_TRUE(Completes(actions[0]));
   auto *failover = static_cast<FailoverAction *>(actions[0].GetPtr());
   EXPECT_EQ(failover->status, CommandAction::kFailed) << failover->ToString();
   EXPECT_EQ(failover->state, FailoverAction::Unregistering);
   EXPECT_EQ(FaultName(actions[0]), "pektl.fault.SystemError");
   std::vector<std::string> verbose = Execution(kLogVerbose);
   EXPECT_TRUE(std::any_of(verbose.begin(), verbose.end(), [&](const std::string &line) {
      // The reload path still counts as registering: the question is asked before the state moves
      // on, so that is the state in the message.
      return line.rfind("Got fault while failing over vm. " + vm + ": ", 0) == 0 &&
             line.find("(state = registering)") != std::string::npos;
   })) << testing::PrintToString(verbose);
   EXPECT_FALSE(scheduler_->IsVmActionRunning(0, vm));
   // The VM's next command is not refused as a duplicate: it runs, and ends the same way.
   std::vector<Ref<CommandAction>> again = Fail({vm});
   ASSERT_TRUE(Completes(again[0]));
   EXPECT_EQ(again[0]->status, CommandAction::kFailed);
   EXPECT_EQ(FaultName(again[0]), "pektl.fault.SystemError");
}

TEST_F(ActionRoadTest, ARegistrationThatNeverEndsOrNeverShowsFailsInTime) {
   Connect();
   {
      // The host holds the registration task: the tracking gives up after the task time-out.
      ZarvTesting::ScopedSetting timeout("task.timeout", "30");
      // Makes the long-running operations take up the changed time-out. With it, the polls at 10,
      // 20 and 30 seconds give the three GetInfo calls expected below.
      ZarvLRO::InitSettings();
      const std::string vm = UnregisteredVm("vm-h1");
      Command("task hold");
      capture_.Clear();
      std::vector<Ref<CommandAction>> actions = Fail({vm});
      ASSERT_TRUE(Completes(actions[0]));
      EXPECT_EQ(FaultName(actions[0]), "tamsk.fault.Timedout");
      // Silent, the task is asked for its state every 10 seconds until the time-out.
      EXPECT_EQ(Sent(), (std::vector<std::string>{"RegisterVM_Task", "GetInfo", "GetInfo", "GetInfo"}));
      // Both leftovers must go before the next part: the held task, and the 30-second time-out,
      // which would otherwise also apply to the registration of vm-h2.
      Command("task finish");
      ResetLroSettingsForTest();
   }
   {
      // The host registers the VM, but it never reaches the inventory (nothing listens to the
      // host's VMs here): the wait ends after about a minute.
      const std::string vm = UnregisteredVm("vm-h2");
      capture_.Clear();
      // The counter belongs to the process and keeps growing across tests, so only the difference
      // counts. Roughly two short sleeps in the first two seconds and 60 / 5 = 12 long ones make
      // about 14, inside the allowed 12 to 15.
      const int64_t slept = FailoverAction::InventoryWaitSleeps();
      std::vector<Ref<CommandAction>> actions = Fail({vm});
      ASSERT_TRUE(Completes(actions[0]));
      EXPECT_EQ(FaultName(actions[0]), "tamsk.fault.Timedout");
      // A close look for the first two seconds (here the clock moves a second at a time), then a
      // 5-second poll over about a minute; a slow thread that reads the clock late sleeps less often.
      EXPECT_THAT(FailoverAction::InventoryWaitSleeps() - slept, testing::AllOf(testing::Ge(12), testing::Le(15)));
      std::vector<std::string> errors = Execution(kLogError);
      ASSERT_EQ(errors.size(), 1u) << testing::PrintToString(errors);
      EXPECT_THAT(errors[0], testing::MatchesRegex("Register VM " + vm +
                                                   " took too long \\(6[0-9] secs\\) - "
                                                   "failing failover"));
      auto *failover = static_cast<FailoverAction *>(actions[0].GetPtr());
      // The registration itself succeeded, so the action knows the VM's id and had it watched.
      // Only the inventory's side was missing.
      EXPECT_FALSE(failover->calydVmId.empty());
      EXPECT_TRUE(execution_.manager->IsVmMonitored(failover->calydVmId)) << "watched while it registered";
   }
}

// The host's news of the VM it has just registered reaches the inventory a moment after the
// registration's answer: the power-on follows within that moment, not a whole poll later.
TEST_F(ActionRoadTest, AVmThatReachesTheInventoryJustAfterItsRegistrationIsPoweredOnAtOnce) {
   Connect();
   const std::string vm = UnregisteredVm("vm-h3");
   capture_.Clear();
   const int64_t slept = FailoverAction::InventoryWaitSleeps();
   std::vector<Ref<CommandAction>> actions = Fail({vm});
   // One sleep proves that the action has looked for the VM and not found it. Recording the VM
   // earlier would let the first look succeed and leave the wait untested.
   ASSERT_TRUE(Eventually([&] { return FailoverAction::InventoryWaitSleeps() > slept; }));
   ASSERT_TRUE(clock_.WaitIdle()) << Brask::System::SimulatedClock::LastBusyThreads();
   // The record carries the id that the host gave the VM at its registration, so the calls that
   // follow reach the right object.
   Record("vm-h3", service_->GetInventory().FindVm("vm-h3")->GetMoId());
   const auto poweredOn = [&] {
      const std::vector<std::string> calls = ActionCalls();
      return std::find(calls.begin(), calls.end(), "PowerOnVM_Task") != calls.end();
   };
   int64_t waited = 0;
   // Steps of a tenth of a second, at most 100 of them, show how soon the power-on follows. Whole
   // seconds, as in Advancing, would be too coarse for the limit below.
   for (; waited < 10 * kSecond && !poweredOn(); waited += kSecond / 10) {
      clock_.Advance(kSecond / 10);
      ASSERT_TRUE(clock_.WaitIdle()) << Brask::System::SimulatedClock::LastBusyThreads();
   }
   EXPECT_TRUE(poweredOn());
   // waited is simulated time in the clock's own units. An action already in its 5-second polls
   // would usually exceed this one second, so the limit holds only while the wait still looks
   // closely.
   EXPECT_LE(waited, kSecond);
   ASSERT_TRUE(Completes(actions[0]));
   EXPECT_EQ(actions[0]->status, CommandAction::kNoFailure) << actions[0]->ToString();
   EXPECT_EQ(static_cast<FailoverAction *>(actions[0].GetPtr())->state, FailoverAction::Done);
}

TEST_F(ActionRoadTest, AVmRegisteredMeanwhileIsReloadedAndStillUnregisteredAfterAFailure) {
   // vm-42 is registered at the host, but the inventory learns so only while the action's
   // registration is under way: the registration task fails with AlreadyExists.
   Connect();
   const std::string vm = PathOf("vm-42");
   // Holding the call itself fixes the order: once it is held, the action has already decided that
   // the VM is unknown and must be registered. The record added next can no longer change that
   // decision.
   Command("hang registerVM");
   Command("fail task:VirtualMachine.powerOn fault=HostConnectFault");
   capture_.Clear();
   std::vector<Ref<CommandAction>> actions = Fail({vm});
   ASSERT_TRUE(Eventually([&] { return service_->GetInventory().HeldCalls() == 1; }));
   Record("vm-42", vmMoId_);
   Command("release registerVM");
   ASSERT_TRUE(Completes(actions[0]));
   auto *failover = static_cast<FailoverAction *>(actions[0].GetPtr());
   EXPECT_EQ(FaultName(actions[0]), "tamsk.fault.HostConnectFault");
   // AlreadyExists while registering still counts as a registration by this action, but no task
   // result came with it, so there is no id. UnregisterVm must therefore manage with the empty id
   // and remove the VM all the same.
   EXPECT_TRUE(failover->registeredByAction);
   EXPECT_TRUE(failover->calydVmId.empty());
   failover->UnregisterVm();
   EXPECT_EQ(Sent(), (std::vector<std::string>{"RegisterVM_Task", "Reload", "ReconfigVM_Task", "PowerOnVM_Task",
                                               "UnregisterVM"}));
   EXPECT_FALSE(service_->GetInventory().FindVm("vm-42"));
}

TEST_F(ActionRoadTest, AVmFoundRegisteredStaysRegisteredAfterAFailure) {
   Connect();
   const std::string vm = Record("vm-42", vmMoId_)->id;
   Command("fail task:VirtualMachine.reconfigure fault=HostConnectFault");
   capture_.Clear();
   std::vector<Ref<CommandAction>> actions = Fail({vm});
   ASSERT_TRUE(Completes(actions[0]));
   auto *failover = static_cast<FailoverAction *>(actions[0].GetPtr());
   EXPECT_EQ(failover->state, FailoverAction::Unregistering);
   // Here the VM was known before the action began, so registeredByAction stayed false.
   // UnregisterVm only logs and makes no call: a failed failover must not take away a registration
   // that it did not create.
   failover->UnregisterVm();
   EXPECT_TRUE(
      Logged(kLogVerbose, "NOT Unregistering VM (cfgPath=" + vm + ", calydVmId=) after VM failover action failure"));
   EXPECT_EQ(Sent(), (std::vector<std::string>{"Reload", "ReconfigVM_Task"}));
   EXPECT_TRUE(service_->GetInventory().FindVm("vm-42"));
}

TEST_F(ActionRoadTest, ACleanlyPoweredOffVmNeedsThisClustersPowerOffFile) {
   services_->SetFaultDomainId("cluster-7");
   // The option is on so that the absence of a failure event further down says something: it is
   // the kind of fault that suppresses the event, not the setting.
   ZarvTesting::ScopedSetting option("ravik.reportFailoverFailEvent", "1");
   struct Case {
      const char *name;
      const char *file;  // the power-off file's content; null: none
      bool poweredOn;
   } cases[] = {
      {"vm-c1", "cluster-7", true},
      {"vm-c2", nullptr, false},
      {"vm-c3", "cluster-9", false},
   };
   // The service runs before the agent connects, so the VMs carry their clean power-off flag from
   // the first moment the agent sees them.
   StartService();
   for (const Case &c : cases) {
      Command(std::string("vm add ") + c.name);
      Command(std::string("vm set ") + c.name + " runtime.cleanPowerOff=true");
   }
   Connect(true);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const std::string vm = PathOf(c.name);
      ASSERT_TRUE(KnownHere(vm));
      if (c.file != nullptr) {
         std::string file;
         ASSERT_EQ(Vask::Cluster::ClusterDatastore::GetPowerOffPath(vm, file), 0);
         // The unnamed stream is closed at the end of the statement, so the content is in the file
         // before the action asks for it. It must equal the fault domain id set above: cluster-7
         // leads to a restart, while cluster-9 is treated as if there were no file.
         std::ofstream(file) << c.file;
      }
      capture_.Clear();
      std::vector<Ref<CommandAction>> actions = Fail({vm});
      ASSERT_TRUE(Completes(actions[0]));
      EXPECT_EQ(actions[0]->IsSucceeded(), c.poweredOn) << actions[0]->ToString();
      if (c.poweredOn) {
         EXPECT_EQ(Sent(), (std::vector<std::string>{"Reload", "ReconfigVM_Task", "PowerOnVM_Task"}));
      } else {
         EXPECT_EQ(FaultName(actions[0]), "vask.fault.FailoverAbort");
         // The decision falls before the reconfiguration, so a VM left off on purpose keeps its
         // settings.
         EXPECT_EQ(Sent(), std::vector<std::string>{"Reload"});
         EXPECT_TRUE(Logged(kLogInfo, "Aborting failover. vm " + vm +
                                         " cleanly powered off and no power-off file. Assuming user power off"));
         EXPECT_EQ(FailedEvents(), 0u) << "a user's power-off is no failure";
      }
   }
}

// A datastore that never answers the power-off-file check must not hold the VM's slot for ever:
// every later command for the VM would be refused as a duplicate of the hung action.
TEST_F(ActionRoadTest, APowerOffFileCheckThatNeverAnswersEndsAtTheTaskTimeOut) {
   services_->SetFaultDomainId("cluster-7");
   ZarvTesting::ScopedSetting timeout("task.timeout", "30");
   ZarvLRO::InitSettings();
   StartService();
   Command("vm add vm-c1");
   Command("vm set vm-c1 runtime.cleanPowerOff=true");
   Connect(true);
   const std::string vm = PathOf("vm-c1");
   ASSERT_TRUE(KnownHere(vm));
   std::string file;
   ASSERT_EQ(Vask::Cluster::ClusterDatastore::GetPowerOffPath(vm, file), 0);
   // The file names this cluster, so an answered check would let the restart go on. The missing
   // answer is thus the only reason for the first action to fail, and the later command can
   // succeed without further preparation.
   std::ofstream(file) << "cluster-7";

   std::mutex mutex;
   Vask::Cluster::ClusterManager::PowerOffFileCallback unanswered;
   ON_CALL(*cluster_, CheckPowerOffFile(_, _))
      .WillByDefault([&](const std::string &, const Vask::Cluster::ClusterManager::PowerOffFileCallback &callback) {
         // The callback is stored on one of the agent's threads and read by the test, hence the
         // lock. This default uses local variables of the test by reference, so it must not
         // outlive the body; the ON_CALL further down takes its place.
         std::lock_guard<std::mutex> hold(mutex);
         unanswered = callback;
         return true;
      });
   capture_.Clear();
   std::vector<Ref<CommandAction>> hung = Fail({vm});
   // 40 simulated seconds leave a small margin over the 30-second time-out, so an action that
   // waits on some longer interval fails here.
   ASSERT_TRUE(Completes(hung[0], 40));
   EXPECT_EQ(FaultName(hung[0]), "tamsk.fault.Timedout");
   EXPECT_TRUE(
      Logged(kLogError, "Aborting failover of " + vm + " since the power-off file check did not end within 30 secs"));

   // The answer that comes after all changes nothing.
   Vask::Cluster::ClusterManager::PowerOffFileCallback late;
   {
      std::lock_guard<std::mutex> hold(mutex);
      // The callback is copied under the lock and called after its release, so the action's code
      // never runs while the test holds the mutex.
      late = unanswered;
   }
   ASSERT_TRUE(late);
   // The time-out has already ended the check, and EndPowerOffFileCheck is true only for the first
   // of the two. Without that rule this positive answer would go on to reconfigure and power on a
   // VM whose action is over.
   late(vm, Vask::Cluster::ClusterManager::kPowerOffFileDone);
   EXPECT_TRUE(clock_.WaitIdle());
   // One completion and a lone Reload show that the late answer neither ended the action a second
   // time nor started another step.
   EXPECT_EQ(CompletedCount(hung[0]), 1u);
   EXPECT_EQ(Sent(), std::vector<std::string>{"Reload"});

   // The next command for the VM runs, and with an answering datastore restarts it.
   ON_CALL(*cluster_, CheckPowerOffFile(_, _))
      .WillByDefault(
         [this](const std::string &vmPath, const Vask::Cluster::ClusterManager::PowerOffFileCallback &callback) {
            powerOffFiles_->CheckIfPowerOffFileExists(vmPath, callback);
            return true;
         });
   std::vector<Ref<CommandAction>> later = Fail({vm});
   ASSERT_TRUE(Completes(later[0]));
   EXPECT_TRUE(later[0]->IsSucceeded()) << later[0]->ToString();
   // The settings go back to their defaults in TearDown, once no worker reads them.
}

TEST_F(ActionRoadTest, AnFtSecondaryIsNotFailedOver) {
   StartService();
   Command("vm add vm-s");
   Command("vm set vm-s config.ftInfo=<role>2</role>");
   Connect(true);
   const std::string vm = PathOf("vm-s");
   ASSERT_TRUE(KnownHere(vm));
   capture_.Clear();
   std::vector<Ref<CommandAction>> actions = Fail({vm});
   ASSERT_TRUE(Completes(actions[0]));
   EXPECT_EQ(FaultName(actions[0]), "tamsk.fault.InvalidOperationOnSecondaryVm");
   EXPECT_TRUE(Logged(kLogError, "Ignoring FT secondary vm " + vm));
   // The refusal comes after the reload but before any step that would change the VM.
   EXPECT_EQ(Sent(), std::vector<std::string>{"Reload"});
}

TEST_F(ActionRoadTest, SwitchPortsAreCheckedAndLoadedBeforeThePowerOn) {
   Connect();
   {
      // The map belongs to a host object shared with the agent's threads, so it is changed under
      // the inventory's lock. The inner scope gives the lock back before the actions run.
      ZarvMutexHold hold(inventory_->GetLock());
      inventory_->FindHost(InventoryManagerImpl::GetLocalHostId())->dvsSwitchInfoMap["proxy-1"] =
         new Vask::Inventory::Host::ProxySwitchInfo("dvs-1", 2, {});
   }
   struct Case {
      const char *name;
      std::vector<std::string> ports;  // on dvs-1, plus one on a switch the host does not have
      bool poweredOn;
   } cases[] = {
      {"two ports of two", {"p-1", "p-2"}, true},
      {"three ports of two", {"p-3", "p-4", "p-5"}, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Ref<Vask::Inventory::Vm> record = Record("vm-42", vmMoId_);
      auto ports = std::make_shared<Vask::Inventory::Vm::DvsSwitchMap>();
      // Device keys count up from 4000 and must differ, since they are the keys of the map. The
      // first case gives 4000 for p-1, 4001 for p-2 and 4002 for p-9 on the other switch.
      int32_t key = 4000;
      for (const std::string &port : c.ports) {
         (*ports)[key++] = {port, "dvs-1"};
      }
      (*ports)[key++] = {"p-9", "dvs-elsewhere"};
      const std::string base = Vask::GetDatastorePath(record->id) + "/.dvsData/";
      // Every port gets a data file at .dvsData/<switch>/<port> on the VM's datastore, for example
      // .dvsData/dvs-1/p-1.
      for (const auto &[device, port] : *ports) {
         std::filesystem::create_directories(base + port.second);
         std::ofstream(base + port.second + "/" + port.first) << "port data";
      }
      record->dvsSwitchMap = ports;
      inventory_->AddVmsToHost({record}, InventoryManagerImpl::GetLocalHostId());
      // The first case leaves the VM running. Without this the second action would end at once as
      // already powered on and never reach the port check.
      Command("vm power vm-42 off");
      capture_.Clear();
      std::vector<Ref<CommandAction>> actions = Fail({record->id});
      ASSERT_TRUE(Completes(actions[0]));
      EXPECT_EQ(actions[0]->IsSucceeded(), c.poweredOn) << actions[0]->ToString();
      if (c.poweredOn) {
         // Three loads for three ports: the one on dvs-elsewhere is loaded as well. The capacity
         // check counts per switch and does not refuse a VM for a switch that this host does not
         // have.
         EXPECT_EQ(Sent(), (std::vector<std::string>{"Reload", "ReconfigVM_Task", "LoadDVPort", "LoadDVPort",
                                                     "LoadDVPort", "PowerOnVM_Task"}));
      } else {
         // Three ports are wanted where dvs-1 has two. The check stands between the
         // reconfiguration and the first load, so no port is loaded for a VM that cannot start.
         EXPECT_EQ(FaultName(actions[0]), "tamsk.fault.InsufficientResourcesFault");
         EXPECT_TRUE(Logged(kLogError, "Switch dvs-1 only has 2 ports while the Vm " + record->id + " requires 3"));
         EXPECT_EQ(Sent(), (std::vector<std::string>{"Reload", "ReconfigVM_Task"}));
      }
   }
}

// --- The start-secondary action against the double ---

class SecondaryRoadTest : public ActionRoadTest {
protected:
   // vm-42 is an FT primary here whose secondary lives at vm-42-sec.
   std::string Primary() {
      Ref<Vask::Inventory::Vm> record = Record("vm-42", vmMoId_);
      record->ftPairCfg = PathOf("vm-42") + "-sec";
      record->type = Vask::Inventory::Vm::kFtPrimary;
      inventory_->AddVmsToHost({record}, InventoryManagerImpl::GetLocalHostId());
      return record->id;
   }
   Ref<StartSecondaryAction> Start(const std::string &vm) {
      Ref<Vask::Execution::VmStartSecondaryCommand> command(new Vask::Execution::VmStartSecondaryCommand("host-1", 2));
      command->primaryVmId = vm;
      // The command is carried out by host-1, which runs the primary. host-2 is only the place
      // where the secondary is to start, and its addresses come from the cluster mock.
      command->secondaryHostId = "host-2";
      command->secondaryHostPort = 902;
      std::vector<Ref<CommandAction>> actions;
      command->GetActions(actions);
      command->Execute();
      // at(0) throws when the command yields no action, so a test stops here instead of reading
      // past the end of the vector.
      return Ref<StartSecondaryAction>(static_cast<StartSecondaryAction *>(actions.at(0).GetPtr()));
   }
   size_t SecondaryEvents(const std::string &type) {
      size_t n = 0;
      for (const auto &event : Events()) {
         n += event->eventTypeId == type ? 1 : 0;
      }
      return n;
   }
   size_t Count(int level, const std::string &prefix) {
      size_t n = 0;
      for (const std::string &line : Execution(level)) {
         n += line.rfind(prefix, 0) == 0 ? 1 : 0;
      }
      return n;
   }
};

TEST_F(SecondaryRoadTest, AddressesAreTriedInTurnWhileTheyRefuse) {
   Connect();
   const std::string vm = Primary();
   struct Case {
      const char *name;
      std::vector<std::string> addresses;
      int refusing;
      size_t retries;
      bool started;
   } cases[] = {
      {"the third of three serves", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 2, 2, true},
      {"the only one refuses", {"10.0.0.1"}, 1, 0, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      addresses_ = c.addresses;
      // Events still waiting are fetched first and then dropped together with the collected ones.
      // Clearing events_ alone would let events of the previous case turn up in this one's counts.
      Events();
      events_.clear();
      Command("fail task:FaultToleranceManager.startSecondary times=" + std::to_string(c.refusing) +
              " fault=HostConnectFault");
      capture_.Clear();
      Ref<StartSecondaryAction> action = Start(vm);
      ASSERT_TRUE(Completes(action));
      EXPECT_EQ(action->IsSucceeded(), c.started) << action->ToString();
      EXPECT_EQ(action->secondaryCfgPath, vm + "-sec");
      EXPECT_EQ(Count(kLogError, "Retrying restart secondary vm " + vm + " on host host-2 using ip "), c.retries);
      EXPECT_EQ(Count(kLogError, "StartSecondary failed for vm " + vm + ", "), static_cast<size_t>(c.refusing));
      if (c.started) {
         EXPECT_TRUE(Logged(kLogError, "Retrying restart secondary vm " + vm +
                                          " on host host-2 using ip 10.0.0.3 and "
                                          "port 902"));
         EXPECT_EQ(SecondaryEvents("com.velmor.dovc.HA.StartFTSecondarySucceededEvent"), 1u);
      } else {
         // When the addresses are used up, the action ends with InvalidState, not with the fault
         // of the last call. That type is not worth a retry, so Retry refuses at once.
         EXPECT_EQ(FaultName(Ref<CommandAction>(action.GetPtr())), "tamsk.fault.InvalidState");
         EXPECT_EQ(SecondaryEvents("com.velmor.dovc.HA.StartFTSecondaryFailedEvent"), 1u);
         uint32_t delay = 0;
         EXPECT_FALSE(action->Retry(ExecutionRetrySettings(), delay));
      }
   }
}

TEST_F(SecondaryRoadTest, ABusyTaskIsRetriedFiveTimesThenGivenUp) {
   Connect();
   const std::string vm = Primary();
   addresses_ = {"10.0.0.1"};
   // Six failures cover the first run and its five retries. With a single address each run makes
   // one call, so no run is left over that could succeed.
   Command("fail task:FaultToleranceManager.startSecondary times=6 fault=TaskInProgress");
   capture_.Clear();
   Ref<StartSecondaryAction> action = Start(vm);
   const ExecutionRetrySettings settings;
   size_t runs = 0;
   for (;;) {
      // Each run ends, and leaves the scheduler, before the execution manager asks for a retry.
      ++runs;
      // The same object is queued again each time, so its completions add up: after run n the
      // count must be n. Asking for a retry earlier would reset an action that is still at work.
      ASSERT_TRUE(Eventually([&] { return CompletedCount(action) == runs && !scheduler_->IsVmActionRunning(1, vm); }));
      uint32_t delay = 0;
      if (!action->Retry(settings, delay)) {
         break;
      }
      EXPECT_EQ(delay, 10u);
      // What the execution manager's retry timer does once the delay has passed.
      scheduler_->RetryAction(Ref<CommandAction>(action.GetPtr()));
   }
   EXPECT_EQ(runs, 6u);
   EXPECT_FALSE(action->IsSucceeded());
   EXPECT_TRUE(Logged(kLogWarning, "Action (" + action->opId + ") reaches max retry count (5 >= 5)"));
   // Each of the six runs announces its own failure, including the five that are tried again.
   EXPECT_EQ(SecondaryEvents("com.velmor.dovc.HA.StartFTSecondaryFailedEvent"), 6u);
}

TEST_F(SecondaryRoadTest, APrimaryWithoutASecondaryPathFailsWithoutACall) {
   Connect();
   // The record is left as Record makes it, without ftPairCfg. The action has to notice that
   // before it calls the host, so the list of calls is empty.
   const std::string vm = Record("vm-42", vmMoId_)->id;
   capture_.Clear();
   Ref<StartSecondaryAction> action = Start(vm);
   ASSERT_TRUE(Completes(action));
   EXPECT_EQ(FaultName(Ref<CommandAction>(action.GetPtr())), "tamsk.fault.InvalidState");
   EXPECT_TRUE(Logged(kLogError, "Failed to execute starting FT secondary command: primary vm " + vm +
                                    " does not have secondary config file path"));
   EXPECT_EQ(SecondaryEvents("com.velmor.dovc.HA.StartFTSecondaryFailedEvent"), 1u);
   EXPECT_TRUE(Sent().empty());
}

// --- A recommendation of the master for its own host, through the execution manager ---------

class RecommendationRoadTest : public ActionRoadTest {
protected:
   void SetUp() override {
      ActionRoadTest::SetUp();
      // The id matches the host in Recommend, so the manager sees the recommendation as meant for
      // itself and runs it locally.
      ON_CALL(*cluster_, GetHostId(_)).WillByDefault([](std::string &id) { id = "host-1"; });
      ON_CALL(*placement_, SetExecutionHost(_, _)).WillByDefault(testing::Return(true));
      ON_CALL(*placement_, ProcessExecutionUpdates(_, _, _, _))
         .WillByDefault([this](Vask::PlacementType, const std::string &,
                               const Vask::Placement::PlacementManager::FailedVms &failed, const std::string &) {
            // The updates arrive on the manager's threads while the test reads the map, so both
            // sides take the mutex. insert keeps the first fault reported for a VM if another
            // should follow.
            std::lock_guard<std::mutex> hold(mutex_);
            failed_.insert(failed.begin(), failed.end());
         });
      manager_ = new Vask::Execution::ExecutionManagerImpl();
      // Takes the place of the recording manager that the base fixture installed, so retries,
      // failure reports and unregistrations now happen by themselves and the tests do not call
      // them.
      Vask::Execution::ExecutionManager::Publish(manager_);
      manager_->Start();
      Notify(Ref<Vask::Notifications::ClusterStateChange>(new Vask::Notifications::ClusterStateChange(3)));
      Vask::ClusterOptions options;
      options.perHostConcurrentFailoversLimit = 8;
      Notify(Ref<Vask::Notifications::ClusterConfigChange>(
         new Vask::Notifications::ClusterConfigChange(Brask::MakeRef<Vask::ConfigInfoEx>(), options)));
   }
   void TearDown() override {
      // The queue works on the simulated clock, so time has to move for it to empty. Only then may
      // the manager go, and it goes before the base class withdraws the scheduler, placement and
      // cluster objects it uses.
      EXPECT_TRUE(Advancing([this] { return manager_->GetUnregisterQueue()->GetQueueSize() == 0; }));
      Vask::Execution::ExecutionManager::Publish(nullptr);
      manager_ = nullptr;
      ActionRoadTest::TearDown();
   }

   template <class Change>
   static void Notify(const Ref<Change> &change) {
      Vask::Notifications::Notification<Change> notification(change);
      Vask::Notifications::Notify(&notification);
   }
   // Every VM to this host, as placement hands the recommendation over.
   bool Recommend(const std::vector<std::string> &vms) {
      Ref<Vask::SimpleHostRecommendation> recommendation(new Vask::SimpleHostRecommendation());
      recommendation->vms = new Pektra::Array<std::string>(vms);
      recommendation->types = new Pektra::Array<std::string>(std::vector<std::string>(vms.size(), "VmFailover"));
      recommendation->hostIndex = new Pektra::Array<std::string>(std::vector<std::string>{"host-1"});
      // The lists run in parallel: entry i of types and recommendedHosts belongs to VM i, and the
      // latter is an index into hostIndex. For two VMs this gives types {VmFailover, VmFailover}
      // and hosts {0, 0}, both meaning "host-1".
      recommendation->recommendedHosts = new Pektra::Array<int32_t>(std::vector<int32_t>(vms.size(), 0));
      return manager_->ExecuteRecommendations(recommendation);
   }
   std::map<std::string, std::string> Failed() {
      // Returns a copy made under the lock, so a caller can look through it while further updates
      // arrive.
      std::lock_guard<std::mutex> hold(mutex_);
      return failed_;
   }

   Ref<Vask::Execution::ExecutionManagerImpl> manager_;
   std::mutex mutex_;
   std::map<std::string, std::string> failed_;
};

TEST_F(RecommendationRoadTest, TheMastersOwnVmsAreRestartedAndAQuestionOnTheWayIsAnswered) {
   Connect(true);
   const std::string vm = UnregisteredVm("vm-r1");
   const std::string missing = PathOf("vm-none");
   // The power-on stays under way until the test lets it end.
   Command("hang task:VirtualMachine.powerOn");
   capture_.Clear();
   ASSERT_TRUE(Recommend({vm, missing}));
   // One held call means that the power-on has reached the host and the action is waiting for it.
   // Asked any earlier, the question would not be sure to fall into that wait.
   ASSERT_TRUE(Advancing([&] { return service_->GetInventory().HeldCalls() == 1; }));
   // The moved VM's question is answered with "2" while its action runs.
   Command("vm question vm-r1 id=q-7 message=msg.uuid.moved choices=3");
   ASSERT_TRUE(Advancing(
      [&] { return Logged(kLogVerbose, "Answered question msg.uuid.moved on VM " + vm + " with choice 2"); }));
   Command("release task:VirtualMachine.powerOn");
   ASSERT_TRUE(Advancing([&] { return Logged(kLogInfo, "Placement completed for " + vm); }));
   EXPECT_EQ(service_->GetInventory().FindVm("vm-r1")->PowerState(), Tamsk::VirtualMachine::PowerState::poweredOn);
   EXPECT_EQ(RestartEvents(), std::vector<std::string>{vm});
   std::vector<std::string> sent = Sent();
   // The question must be answered once only, although the VM keeps running through further
   // updates while its power-on is held.
   EXPECT_EQ(std::count(sent.begin(), sent.end(), "AnswerVM"), 1);
   EXPECT_EQ(std::count(sent.begin(), sent.end(), "PowerOnVM_Task"), 1);
   // The VM whose file is missing goes back to placement with its fault's type, the one the host
   // reports in the registration's task.
   ASSERT_TRUE(Advancing([&] { return Failed().count(missing) == 1; }));
   EXPECT_EQ(Failed().at(missing), "tamsk.fault.NotFound");
   // A failure of one VM in a recommendation must not be reported for the other.
   EXPECT_EQ(Failed().count(vm), 0u);
}

// A VM the action registered and could not power on is unregistered again by the manager's
// unregistration queue, and goes back to placement with the power-on's fault.
TEST_F(RecommendationRoadTest, AVmRegisteredAndNotPoweredOnIsUnregisteredAgain) {
   Connect(true);
   const std::string vm = UnregisteredVm("vm-r2");
   Command("fail task:VirtualMachine.powerOn fault=HostConnectFault");
   capture_.Clear();
   ASSERT_TRUE(Recommend({vm}));
   // The fault reaches placement and the unregistration reaches the host independently of each
   // other, so each has its own wait and the test relies on no order between them.
   ASSERT_TRUE(Advancing([&] { return Failed().count(vm) == 1; }));
   EXPECT_EQ(Failed().at(vm), "tamsk.fault.HostConnectFault");
   ASSERT_TRUE(Advancing([&] {
      std::vector<std::string> sent = Sent();
      // Nothing in this test calls UnregisterVm, so the one call seen here can only come from the
      // manager's own handling of the failure.
      return std::count(sent.begin(), sent.end(), "UnregisterVM") == 1;
   }));
   EXPECT_FALSE(service_->GetInventory().FindVm("vm-r2"));
   EXPECT_TRUE(RestartEvents().empty());
}

}  // namespace
