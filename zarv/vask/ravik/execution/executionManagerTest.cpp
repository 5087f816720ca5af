// The execution manager between a mocked cluster manager and placement, over the real inventory,
// action scheduler, long-running-operation queues and the simulated clock.

#include "zarv/vask/ravik/execution/executionManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/tamskTypes.h"
#include "testing/mocks/cluster/mockClusterManager.h"
#include "testing/mocks/cluster/nullMsgConnection.h"
#include "testing/mocks/execution/mockShareSource.h"
#include "testing/mocks/inventory/mockInventoryOperationProvider.h"
#include "testing/mocks/placement/mockPlacementManager.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvLro.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"
#include "zarv/vask/ravik/msg/msgLib.h"
#include "zarv/vask/ravik/interfaces/dumpStateChange.h"
#include "zarv/vask/ravik/core/eventManagerTestSupport.h"
#include "zarv/vask/ravik/execution/executionCommand.h"
#include "zarv/vask/ravik/execution/executionTestSupport.h"
#include "zarv/vask/ravik/execution/vmPlacementActionScheduler.h"
#include "zarv/vask/ravik/inventory/host.h"
#include "zarv/vask/ravik/inventory/hostStateChange.h"
#include "zarv/vask/ravik/inventory/inventoryTestSupport.h"
#include "zarv/vask/ravik/inventory/vm.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using ExecutionTesting::ScriptedAction;
using ExecutionTesting::ScriptedCommand;
using testing::_;
using testing::NiceMock;
using Vask::Execution::CommandAction;
using Vask::Execution::ExecutionCommand;
using Vask::Execution::ExecutionCommandUpdate;
using Vask::Execution::ExecutionManager;
using Vask::Execution::ExecutionManagerImpl;
using Vask::Execution::VmFailoverCommand;
using Vask::Execution::VmStartSecondaryCommand;
using Vask::Inventory::InventoryManagerImpl;
using ZarvTesting::Eventually;

// Action types as the raw numbers that actions and updates carry. Placement gets the same values
// as its own enum: 0 reaches it as VmFailover and 1 as FtRestartSecondary.
constexpr uint32_t kFailover = 0;
constexpr uint32_t kSecondary = 1;
// Cluster states, passed to SetState. kStartup shares its value with kSecondary but belongs to
// another scale, so the two must not be swapped even though the compiler would accept it.
constexpr uint32_t kStartup = 1;
constexpr uint32_t kSlave = 2;
constexpr uint32_t kMaster = 3;
using ZarvCommon::kSecond;

// kInvalidState is the fault expected when an action failed or an entry could not be carried out
// at all; kHostConnectFault marks VMs whose command did not reach its slave or lost its connection
// afterwards.
const std::string kInvalidState = "tamsk.fault.InvalidState";
const std::string kHostConnectFault = "tamsk.fault.HostConnectFault";

// Keeps every frame it is given; a send throws while told to.
class RecordingConnection : public ClusterMocks::NullMsgConnection {
public:
   // The failure check comes first, so a send that throws leaves no frame behind and Sent() shows
   // delivered frames only. The text is decoded here, while the message is certainly alive, and
   // the lock is taken just for the append because batches are sent from timer work while the test
   // thread reads.
   void SendMsg(MsgLib::Msg *msg) override {
      if (fail.load()) {
         throw Brask::Exception("connection reset");
      }
      std::string text;
      EXPECT_TRUE(Vask::Execution::ReadExecutionMsg(msg, text));
      std::lock_guard<std::mutex> hold(_mutex);
      _sent.push_back({msg->GetType(), text});
   }
   // Closing is counted, not carried out, so a test can go on using the same peer after a bad
   // frame and compare the running total.
   void CloseAsync() override { closed.fetch_add(1); }

   struct Frame {
      uint32_t type;
      std::string text;
   };
   // Returns a copy made under the lock, so a caller can index it or loop over it while further
   // frames arrive.
   std::vector<Frame> Sent() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _sent;
   }

   // Both are atomic because the test thread sets or reads them while the manager may be using the
   // connection from another thread.
   std::atomic<bool> fail{false};
   std::atomic<int> closed{0};

private:
   std::mutex _mutex;
   std::vector<Frame> _sent;
};

// One call of the placement manager's outcome entry point.
struct Outcome {
   // The outcome as placement would receive it; an empty opId means that no command had been built
   // for the failed VMs.
   Vask::PlacementType type;
   std::string host;
   // An ordered map, so that a mismatch prints its VMs in the same order each time.
   std::map<std::string, std::string> failed;
   std::string opId;
   bool operator==(const Outcome &o) const {
      return type == o.type && host == o.host && failed == o.failed && opId == o.opId;
   }
};

// Used by the test framework to print an Outcome when a comparison fails. It has to stay in the
// namespace of Outcome, or argument-dependent lookup will not find it and the values print as raw
// bytes.
std::ostream &operator<<(std::ostream &out, const Outcome &o) {
   out << "{type " << static_cast<int>(o.type) << ", host " << o.host << ", opId " << o.opId << ", failed {";
   for (const auto &[vm, fault] : o.failed) {
      out << vm << ": " << fault << " ";
   }
   return out << "}}";
}

// Runs a real ExecutionManagerImpl between mocks. The tests drive it from outside through
// notifications, message frames and recommendations, and look at what comes out: frames on
// recording connections, calls to placement, and log lines. Time moves only when a test advances
// the clock, so a check after a timed step usually waits with Eventually for the worker threads to
// catch up.
class ExecutionManagerTest : public InventoryTesting::InventoryFixture {
protected:
   // By the time this body runs the members are built, so the simulated clock and the execution
   // log level are already in force when the manager is created and started.
   ExecutionManagerTest() {
      Pektra::InitTypeSystem();
      ResetLroSettingsForTest();
      // The cluster's name for this host. Outcomes of local work carry
      // InventoryManagerImpl::GetLocalHostId() instead, and the tests check which of the two is
      // used where.
      ON_CALL(*cluster_, GetHostId(_)).WillByDefault([](std::string &id) { id = "h-master"; });
      // The slave and master getters hand out copies under the lock, since the manager may ask
      // from a worker thread while a test replaces a record.
      ON_CALL(*cluster_, GetSlaves(_)).WillByDefault([this](Vask::Cluster::ClusterManager::SlaveMap &out) {
         std::lock_guard<std::mutex> hold(mutex_);
         out = slaves_;
      });
      ON_CALL(*cluster_, GetMaster(_)).WillByDefault([this](Ref<Vask::Cluster::ClusterMaster> &out) {
         std::lock_guard<std::mutex> hold(mutex_);
         out = master_;
      });
      Vask::Cluster::ClusterManager::PublishForTest(cluster_);
      // Placement accepts every execution host except for the VMs a test has put in refused_, for
      // which it returns false as it would for a VM that is gone or about to be placed again.
      ON_CALL(*placement_, SetExecutionHost(_, _)).WillByDefault([this](const std::string &vm, const std::string &) {
         return refused_.count(vm) == 0;
      });
      RecordScheduled();
      // Records the call instead of acting on it. The failed VMs are copied into the ordered map
      // of Outcome, so a test can compare whole calls.
      ON_CALL(*placement_, ProcessExecutionUpdates(_, _, _, _))
         .WillByDefault([this](Vask::PlacementType type, const std::string &host,
                               const Vask::Placement::PlacementManager::FailedVms &failed, const std::string &opId) {
            std::lock_guard<std::mutex> hold(mutex_);
            outcomes_.push_back({type, host, {failed.begin(), failed.end()}, opId});
         });
      // Both collaborators are published before the manager exists, so they are in place from its
      // first lookup on.
      Vask::Placement::PlacementManager::Publish(placement_);
      manager_ = new ExecutionManagerImpl(operations_);
      // Published before Start, because the notification listeners hold no pointer of their own
      // and reach the manager through this instance.
      ExecutionManager::Publish(manager_);
      manager_->Start();
   }
   ~ExecutionManagerTest() override {
      // Waits for the worker threads to finish before anything is unpublished, so that no leftover
      // work runs against a half-dismantled fixture. It is an EXPECT because a destructor cannot
      // use ASSERT, and the cleanup below must happen in either case.
      EXPECT_TRUE(Eventually([] { return ZarvLroList::GetWorkerCount() == 0; }));
      ZarvLroList::ResetForTest();
      ResetLroSettingsForTest();
      ExecutionManager::Publish(nullptr);
      Vask::Placement::PlacementManager::Publish(nullptr);
      Vask::Cluster::ClusterManager::PublishForTest(nullptr);
   }

   // Changes the state through the notification, as the cluster layer does, so the listener is
   // exercised too. Tests read the effect straight after the call and so rely on the listener
   // having run before Notify returns.
   void SetState(uint32_t state) {
      Ref<Vask::Notifications::ClusterStateChange> change(new Vask::Notifications::ClusterStateChange(state));
      Vask::Notifications::Notification<Vask::Notifications::ClusterStateChange> notification(change);
      Vask::Notifications::Notify(&notification);
   }
   // Delivers a cluster configuration. The scheduler starts no failover before the first one, so a
   // test that needs an action to run must call this; 0 or a negative limit yields the default of
   // 32.
   void ApplyConfig(int32_t failoverLimit) {
      Vask::ClusterOptions options;
      options.perHostConcurrentFailoversLimit = failoverLimit;
      Ref<Vask::Notifications::ClusterConfigChange> change(
         new Vask::Notifications::ClusterConfigChange(Brask::MakeRef<Vask::ConfigInfoEx>(), options));
      Vask::Notifications::Notification<Vask::Notifications::ClusterConfigChange> notification(change);
      Vask::Notifications::Notify(&notification);
   }
   // A slave of the master, reached through its own recording connection; a second call for the
   // host replaces its record, as a reconnection does.
   Ref<RecordingConnection> AddSlave(const std::string &hostId) {
      Ref<RecordingConnection> connection(new RecordingConnection());
      // The peer id is the name under which the manager attributes the updates that arrive on this
      // connection, whatever host the update text claims.
      connection->SetPeerId(hostId);
      Ref<Vask::HostInfo> info(new Vask::HostInfo());
      info->hostId = hostId;
      Ref<Vask::Cluster::ClusterHostInfo> record(new Vask::Cluster::ClusterHostInfo(info));
      // Each record is a new object with a fresh serial. A second call for the same host therefore
      // leaves the manager holding the old record for commands already sent, which is how it can
      // tell a reconnection from the connection it used.
      Ref<Vask::Cluster::ClusterSlave> slave(new Vask::Cluster::ClusterSlave(
         services_.GetPtr(), ++slaveSerial_, Ref<MsgConnection>(connection), record, 1, 0));
      std::lock_guard<std::mutex> hold(mutex_);
      slaves_[hostId] = slave;
      return connection;
   }
   // Call it only for a host that AddSlave has registered: operator[] inserts an empty reference
   // for an unknown one, and GetSlaves would then hand that out.
   Ref<Vask::Cluster::ClusterSlave> SlaveRecord(const std::string &hostId) {
      std::lock_guard<std::mutex> hold(mutex_);
      return slaves_[hostId];
   }
   // What the inventory announces when the master's view of a slave changes.
   static void AnnounceHostState(const std::string &hostId, uint32_t state) {
      // Only announces; it does not touch the slave's record. A test that simulates a loss must
      // change the record first, because the manager judges its awaited commands by the record and
      // takes the notification as the prompt to look.
      Ref<Vask::Notifications::HostStateChange> change(new Vask::Notifications::HostStateChange(hostId));
      change->state.SetValue(static_cast<int32_t>(state));
      Vask::Notifications::Notification<Vask::Notifications::HostStateChange> notification(change);
      Vask::Notifications::Notify(&notification);
   }
   // Delivers an update as if it had come in on the given connection, on the calling thread, so
   // its effect on placement can be checked directly afterwards. The temporary message lives until
   // the call returns.
   void SendUpdate(const Ref<RecordingConnection> &from, const Ref<ExecutionCommandUpdate> &update) {
      std::string text;
      update->Serialize(text);
      manager_->DispatchMsg(from.GetPtr(),
                            Vask::Execution::MakeExecutionMsg(Vask::Execution::kExecutionUpdateMsgType, text).GetPtr());
   }
   void ClearOutcomes() {
      std::lock_guard<std::mutex> hold(mutex_);
      outcomes_.clear();
   }
   // Gives this host a master to report to but leaves the cluster state alone. A test that expects
   // batches to be sent also needs SetState(kSlave).
   Ref<RecordingConnection> SetMaster() {
      Ref<RecordingConnection> connection(new RecordingConnection());
      std::lock_guard<std::mutex> hold(mutex_);
      master_ = new Vask::Cluster::ClusterMaster(Ref<MsgConnection>(connection), "h-master");
      return connection;
   }
   std::vector<Outcome> Outcomes() {
      std::lock_guard<std::mutex> hold(mutex_);
      return outcomes_;
   }

   // Builds the parallel lists of a recommendation: entry i is vms[i] with types[i], placed on
   // hosts[indexes[i]]. With hosts {"h-3", "h-master", "h-2"} an index of 2 means h-2. The lengths
   // are not checked here, so that tests can pass lists that disagree.
   static Ref<Vask::SimpleHostRecommendation> Recommendation(const std::vector<std::string> &vms,
                                                             const std::vector<std::string> &types,
                                                             const std::vector<std::string> &hosts,
                                                             const std::vector<int32_t> &indexes) {
      Ref<Vask::SimpleHostRecommendation> rec(new Vask::SimpleHostRecommendation());
      rec->vms = new Pektra::Array<std::string>(vms);
      rec->types = new Pektra::Array<std::string>(types);
      rec->hostIndex = new Pektra::Array<std::string>(hosts);
      rec->recommendedHosts = new Pektra::Array<int32_t>(indexes);
      return rec;
   }
   // Parses command text back into an object. A text that does not parse fails the test but does
   // not stop it, so the result may be null; VmsOf allows for that.
   static Ref<ExecutionCommand> Command(const std::string &text) {
      Ref<ExecutionCommand> command;
      EXPECT_TRUE(ExecutionCommand::Create(text, command)) << text;
      return command;
   }
   static std::vector<std::string> VmsOf(const Ref<ExecutionCommand> &command) {
      std::vector<std::string> vms;
      if (command) {
         command->GetVms(vms);
      }
      return vms;
   }
   // The counter between the first and the second colon of a command id.
   static uint32_t CounterOf(const std::string &commandId) {
      // For "h-master:17:x" the first colon is at 8 and the second at 11, which gives two
      // characters from position 9, so 17. Without a second colon the rest of the string is taken.
      size_t first = commandId.find(':');
      return static_cast<uint32_t>(std::stoul(commandId.substr(first + 1, commandId.find(':', first + 1) - first - 1)));
   }
   // The VMs the scheduler was asked to prioritise, in order: the actions of local commands.
   std::vector<std::string> Scheduled() {
      std::lock_guard<std::mutex> hold(mutex_);
      return scheduled_;
   }
   // The scheduler asks for a VM's restart priority when it takes in an action, which makes this
   // call a convenient record of what was scheduled here and in which order.
   void RecordScheduled() {
      ON_CALL(*placement_, GetRestartPriorityByKind(_, _, _, _))
         .WillByDefault([this](int32_t, const std::string &vm, bool &enabled, uint32_t &priority) {
            std::lock_guard<std::mutex> hold(mutex_);
            // The set is read before the entry is erased, so a VM in disabled_ is refused at its
            // first lookup and accepted at the next. That is what lets a retry of the same action
            // succeed.
            enabled = disabled_.count(vm) == 0;
            disabled_.erase(vm);
            // All VMs get the same priority, so priority does not influence the order the tests
            // see.
            priority = 0;
            scheduled_.push_back(vm);
         });
   }
   // An action that does no real work: it counts its executions and ends when a test completes it.
   // Pass an opId where the report must be traced to a command.
   Ref<ScriptedAction> Action(const std::string &vm, uint32_t type = kFailover, const std::string &opId = "") {
      return Ref<ScriptedAction>(new ScriptedAction(type, vm, opId));
   }
   // Hands the actions over in one scripted command through the manager, so the scheduler sees
   // them as it would those of a received command.
   void Start(const std::vector<Ref<ScriptedAction>> &actions) {
      std::vector<Ref<CommandAction>> list(actions.begin(), actions.end());
      manager_->StartActions(Ref<ExecutionCommand>(new ScriptedCommand(list)));
   }
   std::vector<std::string> Logs(int level) { return ZarvTesting::Texts(capture_, level, "Execution"); }
   // Compares whole lines, so the tests pin the exact wording of the messages; changing a log text
   // in the manager means changing it here as well.
   bool Logged(int level, const std::string &text) {
      for (const std::string &line : Logs(level)) {
         if (line == text) {
            return true;
         }
      }
      return false;
   }

   // The inventory fixture's capture takes every line; the execution logger shows all of them.
   struct ExecutionLogLevel {
      // Lets verbose lines through for the lifetime of the fixture and puts the level back to
      // "info", so other tests in the same process are not flooded.
      ExecutionLogLevel() { Brask::Service::SetLoggerLevel("Execution", "trivia", false); }
      ~ExecutionLogLevel() { Brask::Service::SetLoggerLevel("Execution", "info", false); }
   } execLevel_;
   // The clock that the tests advance by hand. It is declared before the hold below because
   // members are initialised in order and the hold needs it.
   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   Brask::System::ScopedClock clockHold_{clock_};
   ExecutionMocks::ScopedShareSource shares_;
   Ref<NiceMock<ClusterMocks::MockClusterManager>> cluster_{new NiceMock<ClusterMocks::MockClusterManager>()};
   Ref<NiceMock<ClusterMocks::MockClusterManagerServices>> services_{
      new NiceMock<ClusterMocks::MockClusterManagerServices>()};
   Ref<NiceMock<PlacementMocks::MockPlacementManager>> placement_{new NiceMock<PlacementMocks::MockPlacementManager>()};
   Ref<NiceMock<InventoryMocks::MockInventoryOperationProvider>> operations_{
      new NiceMock<InventoryMocks::MockInventoryOperationProvider>()};
   // The fixture keeps its own reference, so the manager stays alive when a test publishes nullptr
   // in its place.
   Ref<ExecutionManagerImpl> manager_;
   // Guards the containers that the mocks and the test thread share: slaves_, master_, outcomes_,
   // scheduled_ and disabled_, and answers_ in the question tests.
   std::mutex mutex_;
   Vask::Cluster::ClusterManager::SlaveMap slaves_;
   uint64_t slaveSerial_ = 0;
   Ref<Vask::Cluster::ClusterMaster> master_;
   // VMs whose execution host placement refuses. The mock reads this set without the lock, so fill
   // it before the recommendation is executed.
   std::set<std::string> refused_;
   // Disabled for one prioritisation each.
   std::set<std::string> disabled_;
   std::vector<Outcome> outcomes_;
   std::vector<std::string> scheduled_;
};

// --- Master: recommendations become commands --------------------------------------------------------

using ExecutionMasterTest = ExecutionManagerTest;

TEST_F(ExecutionMasterTest, OneCommandPerHostRunsHereOrGoesToItsSlaveInRecommendationOrder) {
   SetState(kMaster);
   Ref<RecordingConnection> h2 = AddSlave("h-2");
   Ref<RecordingConnection> h3 = AddSlave("h-3");
   // The broad expectation has to come first: later expectations are matched first, so the ban on
   // vm-r wins for that VM while the others fall through to this one. With the ban alone, calls
   // for the other VMs would count as unexpected.
   EXPECT_CALL(*placement_, SetExecutionHost(_, _)).Times(testing::AnyNumber());
   EXPECT_CALL(*placement_, SetExecutionHost("vm-r", _)).Times(0);

   // The indexes put vm-1 on h-master, vm-2 and vm-4 on h-2 and vm-3 on h-3. The entry vm-r is a
   // reservation: it points at h-3 too but must not appear in that host's command or be given an
   // execution host.
   ASSERT_TRUE(manager_->ExecuteRecommendations(
      Recommendation({"vm-1", "vm-2", "vm-3", "vm-4", "vm-r"},
                     {"VmFailover", "VmFailover", "VmFailover", "VmFailover", "VmReservation"},
                     {"h-3", "h-master", "h-2"}, {1, 2, 0, 2, 0})));

   EXPECT_EQ(Scheduled(), (std::vector<std::string>{"vm-1"})) << "the master's own command runs here";
   ASSERT_EQ(h2->Sent().size(), 1u);
   ASSERT_EQ(h3->Sent().size(), 1u);
   EXPECT_EQ(h2->Sent()[0].type, Vask::Execution::kExecutionMsgType);
   Ref<ExecutionCommand> toH2 = Command(h2->Sent()[0].text);
   Ref<ExecutionCommand> toH3 = Command(h3->Sent()[0].text);
   EXPECT_EQ(VmsOf(toH2), (std::vector<std::string>{"vm-2", "vm-4"}));
   EXPECT_EQ(VmsOf(toH3), (std::vector<std::string>{"vm-3"}));
   EXPECT_EQ(toH2->GetCommandId().rfind("h-master:", 0), 0u);
   // Commands are numbered in the order in which their hosts first come up. vm-2 precedes vm-3, so
   // h-2 gets its number just before h-3, although h-3 stands first in the host list.
   EXPECT_EQ(CounterOf(toH3->GetCommandId()), CounterOf(toH2->GetCommandId()) + 1);
   EXPECT_TRUE(Outcomes().empty());
}

TEST_F(ExecutionMasterTest, AVmWhosePendingExecutionIsRefusedIsLeftOutOfItsCommand) {
   SetState(kMaster);
   Ref<RecordingConnection> h2 = AddSlave("h-2");
   // The refusal concerns vm-2 alone; the command still goes out with vm-4 rather than being given
   // up as a whole.
   refused_ = {"vm-2"};
   ASSERT_TRUE(manager_->ExecuteRecommendations(
      Recommendation({"vm-2", "vm-4"}, {"VmFailover", "VmFailover"}, {"h-2"}, {0, 0})));
   ASSERT_EQ(h2->Sent().size(), 1u);
   EXPECT_EQ(VmsOf(Command(h2->Sent()[0].text)), (std::vector<std::string>{"vm-4"}));
   EXPECT_TRUE(Logged(kLogWarning,
                      "Skip VM vm-2 when pending execution cannot be updated. The VM is either removed "
                      "or a new placement will be generated for it"));
}

TEST_F(ExecutionMasterTest, ACommandThatCannotReachItsSlaveFailsEveryVmAtOnce) {
   // Ways in which a command cannot be delivered. The first has no record of the slave, the second
   // fails inside the send, and the last two have a record whose connection must be recognised as
   // useless before the send.
   enum Slave { kMissing, kThrows, kTimedOut, kConnectionDead };
   struct Case {
      const char *name;
      Slave slave;
      const char *logLevelLine;
      int level;
   } cases[] = {
      {"missing slave", kMissing, "Slave h-2 is no longer present - PM will attempt another placement", kLogWarning},
      {"send throws", kThrows,
       "Failed to send execution command to slave h-2, connection reset - PM will attempt another placement",
       kLogError},
      // A send on such a connection does not throw; nobody would answer it.
      {"slave timed out", kTimedOut, "Slave h-2 has no live connection - PM will attempt another placement",
       kLogWarning},
      {"connection dead", kConnectionDead, "Slave h-2 has no live connection - PM will attempt another placement",
       kLogWarning},
   };
   SetState(kMaster);
   for (const Case &c : cases) {
      {
         // Starts each case without slaves, so the missing-slave case really has none and no
         // record with a changed state carries over to the next.
         std::lock_guard<std::mutex> hold(mutex_);
         slaves_.clear();
         outcomes_.clear();
      }
      Ref<RecordingConnection> connection;
      if (c.slave != kMissing) {
         connection = AddSlave("h-2");
         connection->fail.store(c.slave == kThrows);
      }
      // The state is changed after the slave has been registered and before the recommendation, so
      // the manager meets a record that exists but cannot be used.
      if (c.slave == kTimedOut) {
         SlaveRecord("h-2")->SetStateForTest(Vask::Cluster::kSlaveUnreachable);
      } else if (c.slave == kConnectionDead) {
         SlaveRecord("h-2")->SetConnectionDead();
      }
      ASSERT_TRUE(manager_->ExecuteRecommendations(
         Recommendation({"vm-2", "vm-4"}, {"VmFailover", "VmFailover"}, {"h-2"}, {0, 0})));
      // Holds for the throwing case too, since the connection throws before it records the frame.
      if (connection) {
         EXPECT_TRUE(connection->Sent().empty()) << c.name;
      }
      // An undelivered command must not stay awaited, or a later change of the host's state would
      // report the same VMs to placement a second time.
      EXPECT_EQ(manager_->GetAwaitedCommandCount(), 0u) << c.name;
      std::vector<Outcome> outcomes = Outcomes();
      // One call for the whole command, listing both VMs, rather than one call for each.
      ASSERT_EQ(outcomes.size(), 1u) << c.name;
      EXPECT_EQ(outcomes[0].type, Vask::PlacementType::VmFailover) << c.name;
      EXPECT_EQ(outcomes[0].host, "h-2") << c.name;
      EXPECT_EQ(outcomes[0].failed,
                (std::map<std::string, std::string>{{"vm-2", kHostConnectFault}, {"vm-4", kHostConnectFault}}))
         << c.name;
      EXPECT_EQ(outcomes[0].opId.rfind("h-master:", 0), 0u) << c.name << ": the command's id";
      EXPECT_TRUE(Logged(c.level, c.logLevelLine)) << c.name;
   }
}

// The lists may come from the management server: one bad entry fails its VM only.
TEST_F(ExecutionMasterTest, AnEntryWithoutAHostOrATypeFailsOnlyItsVm) {
   struct Case {
      const char *name;
      std::vector<std::string> types;
      // Entry 1 is the bad one in each case: its index lies outside the single host, or one of the
      // lists ends before it. Entry 0 stays valid throughout.
      std::vector<int32_t> indexes;
   } cases[] = {
      {"negative index", {"VmFailover", "VmFailover"}, {0, -1}},
      {"index past the hosts", {"VmFailover", "VmFailover"}, {0, 1}},
      {"host list shorter", {"VmFailover", "VmFailover"}, {0}},
      {"type list shorter", {"VmFailover"}, {0, 0}},
   };
   SetState(kMaster);
   Ref<RecordingConnection> h2 = AddSlave("h-2");
   // The connection is kept over all cases, so the expected number of frames grows by one with
   // each and the newest frame is the one to look at.
   size_t sent = 0;
   for (const Case &c : cases) {
      ClearOutcomes();
      ASSERT_TRUE(manager_->ExecuteRecommendations(Recommendation({"vm-1", "vm-bad"}, c.types, {"h-2"}, c.indexes)));
      ASSERT_EQ(h2->Sent().size(), ++sent) << c.name;
      EXPECT_EQ(VmsOf(Command(h2->Sent().back().text)), (std::vector<std::string>{"vm-1"})) << c.name;
      // The bad entry belongs to no host and no command, so it is reported under the local
      // inventory id and with an empty opId. Its type is given as VmFailover even where the type
      // list had no entry for it.
      EXPECT_EQ(Outcomes(), (std::vector<Outcome>{{Vask::PlacementType::VmFailover,
                                                   InventoryManagerImpl::GetLocalHostId(),
                                                   {{"vm-bad", kInvalidState}},
                                                   ""}}))
         << c.name;
   }
   EXPECT_FALSE(Logs(kLogError).empty());
}

TEST_F(ExecutionMasterTest, OnlyAMasterTakesARecommendationAndNeverANullOne) {
   // No state has been set yet, so the first call meets a manager that is not a master and must
   // refuse a recommendation that is otherwise valid.
   Ref<Vask::SimpleHostRecommendation> rec = Recommendation({"vm-1"}, {"VmFailover"}, {"h-2"}, {0});
   EXPECT_FALSE(manager_->ExecuteRecommendations(rec));
   EXPECT_TRUE(Logged(kLogError, "Recommendations can only be exectued on RAVIK master"));
   SetState(kMaster);
   // The state is right this time, so it is the null recommendation alone that causes the refusal.
   EXPECT_FALSE(manager_->ExecuteRecommendations(nullptr));
   EXPECT_TRUE(Logged(kLogError, "Empty recommendation recieved by RAVIK master"));
}

// A command sent on a connection that then dies is never answered on it: its VMs go back to
// placement at once, and what the slave says of that command later decides nothing.
TEST_F(ExecutionMasterTest, ACommandWhoseConnectionIsLostIsFailedAndItsLateAnswerRefused) {
   // The first two losses leave the old record in place, timed out or dead. In the third the host
   // looks live again, and only the difference between the old and the new record shows that the
   // connection used for the command is gone.
   enum Loss { kTimedOut, kClosed, kReplaced };
   struct Case {
      const char *name;
      Loss loss;
      uint32_t announced;
   } cases[] = {
      {"timed out", kTimedOut, Vask::Cluster::kSlaveUnreachable},
      {"closed", kClosed, Vask::Cluster::kSlaveUnreachable},
      {"replaced by a new connection", kReplaced, Vask::Cluster::kSlaveLive},
   };
   SetState(kMaster);
   for (const Case &c : cases) {
      {
         std::lock_guard<std::mutex> hold(mutex_);
         slaves_.clear();
      }
      ClearOutcomes();
      Ref<RecordingConnection> h2 = AddSlave("h-2");
      Ref<RecordingConnection> h3 = AddSlave("h-3");
      ASSERT_TRUE(manager_->ExecuteRecommendations(Recommendation(
         {"vm-1", "vm-2", "vm-3"}, {"VmFailover", "VmFailover", "VmFailover"}, {"h-2", "h-3"}, {0, 0, 1})));
      ASSERT_EQ(h2->Sent().size(), 1u) << c.name;
      // Kept so that the failure and the late answer can be matched to this very command after a
      // newer one has been sent to the same host.
      const std::string lost = Command(h2->Sent()[0].text)->GetCommandId();
      // One command for h-2 with vm-1 and vm-2, and one for h-3 with vm-3.
      EXPECT_EQ(manager_->GetAwaitedCommandCount(), 2u) << c.name;

      Ref<RecordingConnection> reconnected = h2;
      if (c.loss == kTimedOut) {
         SlaveRecord("h-2")->SetStateForTest(Vask::Cluster::kSlaveUnreachable);
      } else if (c.loss == kClosed) {
         SlaveRecord("h-2")->SetConnectionDead();
      } else {
         reconnected = AddSlave("h-2");
      }
      // Announced after the record has changed, since the manager compares its awaited commands
      // with the current records at that moment. The second announcement is the counter-check: h-3
      // is unchanged, so its command has to survive it.
      AnnounceHostState("h-2", c.announced);
      AnnounceHostState("h-3", Vask::Cluster::kSlaveLive);
      ASSERT_TRUE(Eventually([&] { return !Outcomes().empty(); })) << c.name;
      // Gives any surplus report time to show up; without the pause, a wrong failure of h-3's
      // command could arrive after the comparison and go unnoticed.
      ZarvTesting::Briefly();
      EXPECT_EQ(Outcomes(), (std::vector<Outcome>{{Vask::PlacementType::VmFailover,
                                                   "h-2",
                                                   {{"vm-1", kHostConnectFault}, {"vm-2", kHostConnectFault}},
                                                   lost}}))
         << c.name << ": only the command on the lost connection";
      EXPECT_EQ(manager_->GetAwaitedCommandCount(), 1u) << c.name << ": h-3's command is still awaited";

      // Placed again on the same host, over its new connection.
      if (c.loss != kReplaced) {
         // The replaced case already has its new connection. The others get one here, because a
         // command to the old record would fail at once.
         reconnected = AddSlave("h-2");
      }
      ASSERT_TRUE(manager_->ExecuteRecommendations(Recommendation({"vm-1"}, {"VmFailover"}, {"h-2"}, {0})));
      // One frame on the new connection is the second command only; the first was sent on the old
      // one.
      ASSERT_EQ(reconnected->Sent().size(), 1u) << c.name;
      const std::string again = Command(reconnected->Sent()[0].text)->GetCommandId();
      ClearOutcomes();

      // The slave got the first command after all and answers it late: were its failure taken,
      // placement would start vm-1 a second time while the new command runs.
      Ref<ExecutionCommandUpdate> late(new ExecutionCommandUpdate(kFailover, "h-2", lost + "-0"));
      late->failedVms = {{"vm-1", kInvalidState}};
      late->completedVms = {"vm-2"};
      SendUpdate(reconnected, late);
      EXPECT_TRUE(Outcomes().empty()) << c.name;
      EXPECT_TRUE(Logged(kLogInfo, "Ignoring update " + lost + "-0 from h-2: its command is no longer awaited"))
         << c.name;

      // The new command's own answer counts, and only from the host it went to.
      Ref<ExecutionCommandUpdate> answer(new ExecutionCommandUpdate(kFailover, "h-2", again + "-0"));
      answer->failedVms = {{"vm-1", kInvalidState}};
      // The text still names h-2, yet it comes in on h-3's connection. The sender is taken from
      // the connection, so the answer does not count.
      SendUpdate(h3, answer);
      EXPECT_TRUE(Outcomes().empty()) << c.name << ": from another host";
      SendUpdate(reconnected, answer);
      EXPECT_EQ(
         Outcomes(),
         (std::vector<Outcome>{{Vask::PlacementType::VmFailover, "h-2", {{"vm-1", kInvalidState}}, again + "-0"}}))
         << c.name;
      // What remains is h-3's command from the beginning of the case, as vm-1 was the only VM of
      // the new one.
      EXPECT_EQ(manager_->GetAwaitedCommandCount(), 1u) << c.name << ": answered in full";
      // Also clears the way for the next case, which expects exactly two awaited commands after
      // its own recommendation.
      SetState(kSlave);
      SetState(kMaster);
      EXPECT_EQ(manager_->GetAwaitedCommandCount(), 0u) << c.name << ": a master that steps down forgets them";
   }
}

// --- Master: secondaries go to the primary's host ------------------------------------------------------

class ExecutionSecondaryTest : public ExecutionManagerTest {
protected:
   // Sets up one obstacle per host or VM: h-noport has port 0, which counts as unknown, h-dead is
   // not live, and vm-ft-nowhere is on h-2 without a managed id there. The local host is entered
   // under its inventory id, not under h-master.
   ExecutionSecondaryTest() {
      SetState(kMaster);
      AddHost("h-2")->calydHttpPort = 443;
      AddHost("h-3")->calydHttpPort = 443;
      AddHost("h-noport")->calydHttpPort = 0;
      AddHost("h-dead", Vask::Cluster::kSlaveDead);
      AddHost(InventoryManagerImpl::GetLocalHostId())->calydHttpPort = 8443;
      // The managed id under h-2 is what makes the primary count as running on that host; the
      // secondary's command is sent there.
      AddVm("vm-ft", "h-2")->hostMoIds["h-2"] = "42";
      AddVm("vm-ft-dead", "h-dead")->hostMoIds["h-dead"] = "43";
      AddVm("vm-ft-nowhere", "h-2");
      h2_ = AddSlave("h-2");
   }
   Ref<RecordingConnection> h2_;
};

TEST_F(ExecutionSecondaryTest, EachReasonNotToStartASecondaryFailsTheAttemptForPlacement) {
   struct Case {
      const char *vm;
      const char *target;
      const char *line;
   } cases[] = {
      {"vm-none", "h-3", "Can not restart secondary for primary vm vm-none: vm is not in inventory"},
      {"vm-ft-dead", "h-3",
       "Can not restart secondary for primary vm vm-ft-dead: the primary's host is not known or not live. Fail the "
       "attempt. PM will decide whether to retry."},
      {"vm-ft-nowhere", "h-3",
       "Can not restart secondary for primary vm vm-ft-nowhere: the primary's host is not known or not live. Fail "
       "the attempt. PM will decide whether to retry."},
      {"vm-ft", "h-2",
       "Can not restart secondary for primary vm vm-ft: the target host is the same as primary's host h-2"},
      {"vm-ft", "h-9", "Can not restart secondary for primary vm vm-ft: the target host h-9 is not in the inventory"},
      {"vm-ft", "h-noport",
       "Can not restart secondary for primary vm vm-ft: don't know the http port for the target host h-noport"},
   };
   for (const Case &c : cases) {
      {
         std::lock_guard<std::mutex> hold(mutex_);
         outcomes_.clear();
      }
      EXPECT_FALSE(manager_->PlaceSecondaryOnHost(c.target, c.vm)) << c.vm << " on " << c.target;
      EXPECT_TRUE(Logged(kLogWarning, c.line)) << c.line;
      EXPECT_EQ(Outcomes(), (std::vector<Outcome>{{Vask::PlacementType::FtRestartSecondary,
                                                   InventoryManagerImpl::GetLocalHostId(),
                                                   {{c.vm, kInvalidState}},
                                                   ""}}))
         << c.vm << " on " << c.target;
   }
   // h-2 is the primary's host in several of the cases, so this proves that they stopped before a
   // command was sent.
   EXPECT_TRUE(h2_->Sent().empty());
}

TEST_F(ExecutionSecondaryTest, TheCommandGoesToThePrimarysHostNamingTheTarget) {
   // The execution host noted for placement is the primary's, h-2, in both entries: the command
   // runs there, and the secondary's target is only a parameter of it.
   EXPECT_CALL(*placement_, SetExecutionHost("vm-ft", "h-2")).Times(2).WillRepeatedly(testing::Return(true));
   // The master's own host is named by its cluster id, which the slave knows it by.
   ASSERT_TRUE(manager_->ExecuteRecommendations(
      Recommendation({"vm-ft", "vm-ft"}, {"FtRestartSecondary", "FtRestartSecondary"}, {"h-3", "h-master"}, {0, 1})));
   // Two entries for one VM with different targets become two commands; secondaries are not
   // gathered by host as failovers are.
   ASSERT_EQ(h2_->Sent().size(), 2u);
   // For the second target the port 8443 comes from the local host's inventory entry, which is
   // kept under another id, so the manager must translate h-master for the lookup and still send
   // the name h-master.
   const std::pair<const char *, int32_t> expected[] = {{"h-3", 443}, {"h-master", 8443}};
   for (size_t i = 0; i < 2; ++i) {
      Ref<ExecutionCommand> command = Command(h2_->Sent()[i].text);
      auto *secondary = dynamic_cast<VmStartSecondaryCommand *>(command.GetPtr());
      ASSERT_NE(secondary, nullptr);
      EXPECT_EQ(secondary->primaryVmId, "vm-ft");
      EXPECT_EQ(secondary->secondaryHostId, expected[i].first);
      EXPECT_EQ(secondary->secondaryHostPort, expected[i].second);
   }
   EXPECT_TRUE(Logged(kLogInfo, "Primary running on 1 hosts. Trying host h-2"));
   EXPECT_TRUE(Outcomes().empty());
}

// --- Messages 12 and 13 --------------------------------------------------------------------------------

TEST_F(ExecutionManagerTest, FramesAreDroppedInElectionAndBadOnesCloseTheConnection) {
   Ref<RecordingConnection> peer(new RecordingConnection());
   peer->SetPeerId("h-2");
   // Fetching the listeners from the message registry shows that Start registered both types. The
   // first frame below goes through the registered one, the rest straight to DispatchMsg.
   const MsgLib::Listener *listener = MsgLib::GetMsgTypeListener(Vask::Execution::kExecutionMsgType);
   ASSERT_NE(listener, nullptr);
   ASSERT_EQ(MsgLib::GetMsgTypeListener(Vask::Execution::kExecutionUpdateMsgType) != nullptr, true);

   // Builds a frame by hand: a length in four little-endian bytes, then the text. The declared
   // length is separate from the real one so that a case can make them disagree.
   auto raw = [](uint32_t type, uint32_t declared, const std::string &text) {
      Ref<MsgLib::Msg> msg(new MsgLib::Msg(static_cast<uint32_t>(4 + text.size()), type));
      uint32_t length = htole32(declared);
      std::memcpy(msg->GetBody(), &length, 4);
      std::memcpy(msg->GetBody() + 4, text.data(), text.size());
      return msg;
   };
   std::string good;
   {
      VmFailoverCommand command("h-master", 1);
      command.vms = {"vm-9"};
      command.Serialize(good);
   }
   (*listener)(peer.GetPtr(), Vask::Execution::MakeExecutionMsg(Vask::Execution::kExecutionMsgType, good).GetPtr());
   // No state has been set so far, which counts as an election. The frame is valid, so the state
   // is the only reason to drop it.
   EXPECT_TRUE(Logged(kLogInfo, "Message is ignored because cluster is in election"));
   EXPECT_EQ(peer->closed.load(), 0) << "a frame in election is dropped, the connection kept";

   SetState(kSlave);
   struct Case {
      const char *name;
      Ref<MsgLib::Msg> msg;
      const char *line;
   } cases[] = {
      {"short command", Ref<MsgLib::Msg>(new MsgLib::Msg(2, Vask::Execution::kExecutionMsgType)),
       "Short RAVIKExecutionMsg"},
      {"short update", Ref<MsgLib::Msg>(new MsgLib::Msg(3, Vask::Execution::kExecutionUpdateMsgType)),
       "Short RAVIKExecutionUpdateMsg"},
      {"length disagrees", raw(Vask::Execution::kExecutionMsgType, 9, "abc"), "Expected 13 got 7"},
      {"bad command text", Vask::Execution::MakeExecutionMsg(Vask::Execution::kExecutionMsgType, "x"),
       "Bad message content"},
      {"bad update text", Vask::Execution::MakeExecutionMsg(Vask::Execution::kExecutionUpdateMsgType, "0 zz"),
       "OpID deserialization failed"},
   };
   // One peer serves all the cases, so each bad frame must raise the total by exactly one; two
   // closes for one frame would be noticed as well.
   int closed = 0;
   for (const Case &c : cases) {
      manager_->DispatchMsg(peer.GetPtr(), c.msg.GetPtr());
      EXPECT_EQ(peer->closed.load(), ++closed) << c.name;
      EXPECT_TRUE(Logged(kLogError, c.line)) << c.name;
   }
   // The same bytes that were dropped during the election are accepted now that the host is a
   // slave.
   manager_->DispatchMsg(peer.GetPtr(),
                         Vask::Execution::MakeExecutionMsg(Vask::Execution::kExecutionMsgType, good).GetPtr());
   EXPECT_EQ(peer->closed.load(), closed) << "a good command keeps the connection";
}

TEST_F(ExecutionManagerTest, ASlavesUpdateReachesPlacementOnlyWithFailedVmsAndUnderItsConnectionsName) {
   SetState(kMaster);
   Ref<RecordingConnection> peer = AddSlave("h-2");
   ASSERT_TRUE(manager_->ExecuteRecommendations(
      Recommendation({"vm-1", "vm-2", "vm-3"}, {"VmFailover", "VmFailover", "VmFailover"}, {"h-2"}, {0, 0, 0})));
   ASSERT_EQ(peer->Sent().size(), 1u);
   const std::string commandId = Command(peer->Sent()[0].text)->GetCommandId();
   Ref<ExecutionCommandUpdate> completed(new ExecutionCommandUpdate(kFailover, "h-2", commandId + "-0"));
   // Answers two of the three VMs. The command stays awaited for vm-3, which is why the second
   // update is still accepted.
   completed->completedVms = {"vm-1", "vm-2"};
   SendUpdate(peer, completed);
   EXPECT_TRUE(Outcomes().empty());
   EXPECT_TRUE(Logged(kLogVerbose, "Placement completed for 2 vms"));

   // The text's own host id is only the sender's claim.
   Ref<ExecutionCommandUpdate> failed(new ExecutionCommandUpdate(kFailover, "h-7", commandId + "-2"));
   failed->failedVms = {{"vm-3", kInvalidState}};
   SendUpdate(peer, failed);
   EXPECT_EQ(
      Outcomes(),
      (std::vector<Outcome>{{Vask::PlacementType::VmFailover, "h-2", {{"vm-3", kInvalidState}}, commandId + "-2"}}));
   EXPECT_EQ(peer->closed.load(), 0);
   // The two updates together cover vm-1, vm-2 and vm-3, so nothing is left to wait for.
   EXPECT_EQ(manager_->GetAwaitedCommandCount(), 0u);
}

// --- Every host: completion, retries and batches -------------------------------------------------------

// A command for a VM whose action runs here already is answered with that action's outcome, under
// its own command, so that the master does not wait for it until placement gives up.
TEST_F(ExecutionManagerTest, ARefusedDuplicateIsAnsweredWithTheOutcomeOfTheActionThatRuns) {
   Ref<RecordingConnection> master = SetMaster();
   SetState(kSlave);
   // Without a configuration the first action would stay pending and the test could not get a
   // second one refused by a running one.
   ApplyConfig(4);
   Ref<ScriptedAction> running = Action("vm-1", kFailover, "cmd-a-0");
   Start({running});
   // The duplicate must meet an action that already runs, so the test waits for the execution
   // before it starts the second.
   ASSERT_TRUE(Eventually([&] { return running->executed.load() == 1; }));
   Ref<ScriptedAction> duplicate = Action("vm-1", kFailover, "cmd-b-0");
   Start({duplicate});
   EXPECT_EQ(duplicate->status, CommandAction::kSameTypeExists);
   // An armed timer here would mean that the refusal itself had been reported, though vm-1 may
   // still start successfully.
   EXPECT_FALSE(manager_->IsUpdateTimerArmed()) << "nothing is known of vm-1 yet";

   // Ends the running action as a failure. The manager reports it and gives the waiting duplicate
   // the same fault under its own opId, and both reports join the batch that is due after 10
   // seconds.
   running->Fail();
   manager_->CompleteAction(running);
   clock_.Advance(10 * kSecond);
   // Two frames, because pending updates are kept per type and command and the two opIds belong to
   // different commands. They are gathered by opId so that the order of arrival does not matter.
   ASSERT_TRUE(Eventually([&] { return master->Sent().size() == 2; }));
   std::map<std::string, std::unordered_map<std::string, std::string>> failed;
   for (const RecordingConnection::Frame &frame : master->Sent()) {
      Ref<ExecutionCommandUpdate> update;
      ASSERT_TRUE(ExecutionCommandUpdate::Parse(frame.text, update));
      failed[update->opId] = update->failedVms;
   }
   const std::unordered_map<std::string, std::string> vm1{{"vm-1", kInvalidState}};
   EXPECT_EQ(failed,
             (std::map<std::string, std::unordered_map<std::string, std::string>>{{"cmd-a-0", vm1}, {"cmd-b-0", vm1}}));
   EXPECT_EQ(duplicate->executed.load(), 0) << "the VM had one action only";

   // Refused by an action that has ended before the refusal is handled, it runs itself.
   Ref<ScriptedAction> late = Action("vm-2", kFailover, "cmd-c-0");
   // Sets the refusal by hand while no action for vm-2 is running. There is no outcome to wait
   // for, so the manager has to start the action instead of parking it for good.
   late->status = CommandAction::kSameTypeExists;
   manager_->CompleteAction(late);
   EXPECT_TRUE(Eventually([&] { return late->executed.load() == 1; }));
}

TEST_F(ExecutionManagerTest, TheMasterReportsItsOwnFailedActionsAndOnlyLogsSuccesses) {
   SetState(kMaster);
   Ref<ScriptedAction> good = Action("vm-1");
   Ref<ScriptedAction> bad = Action("vm-2", kSecondary, "op-7");
   bad->Fail();
   // CompleteAction is called directly; the actions never went through the scheduler, because only
   // the reporting matters here.
   manager_->CompleteAction(good);
   manager_->CompleteAction(bad);
   EXPECT_TRUE(Logged(kLogInfo, "Placement completed for vm-1"));
   // Exactly one call, for the failed action, with its own type and opId. It is made at once, as a
   // master does not batch its own outcomes.
   EXPECT_EQ(Outcomes(), (std::vector<Outcome>{{Vask::PlacementType::FtRestartSecondary,
                                                InventoryManagerImpl::GetLocalHostId(),
                                                {{"vm-2", kInvalidState}},
                                                "op-7"}}));
}

TEST_F(ExecutionManagerTest, ARetriedActionIsBackInTheSchedulerAfterItsDelay) {
   SetState(kSlave);
   ApplyConfig(4);
   Ref<ScriptedAction> action = Action("vm-1");
   // Allows one retry. The first lookup of vm-1 finds it disabled and uses the retry up; the
   // second finds it enabled.
   action->retries = 1;
   {
      std::lock_guard<std::mutex> hold(mutex_);
      disabled_ = {"vm-1"};
   }
   // Refused as disabled, and given back by its own retry rule.
   Start({action});
   // A refused action gives up its place in the scheduler while it waits, otherwise its own return
   // would be turned away as a duplicate.
   EXPECT_FALSE(manager_->GetScheduler()->IsVmActionRunning(kFailover, "vm-1"));
   // The retry is due after 10 seconds: nothing may run at 9, and the one second added below
   // brings it about.
   clock_.Advance(9 * kSecond);
   ZarvTesting::Briefly();
   EXPECT_EQ(action->executed.load(), 0);
   clock_.Advance(kSecond);
   ASSERT_TRUE(Eventually([&] { return action->executed.load() == 1; }));
   EXPECT_TRUE(manager_->GetScheduler()->IsVmActionRunning(kFailover, "vm-1"));
   EXPECT_FALSE(manager_->IsUpdateTimerArmed()) << "a retried action reports nothing";
}

TEST_F(ExecutionManagerTest, ASlaveSendsOneUpdatePerTypeWithTheFirstOpIdAfterTheInterval) {
   Ref<RecordingConnection> master = SetMaster();
   SetState(kSlave);
   // op-1 and op-2 have the same type and belong to one command, so they go into one update, which
   // keeps the opId it was created with. The secondary differs in type and gets an update of its
   // own.
   Ref<ScriptedAction> first = Action("vm-1", kFailover, "op-1");
   Ref<ScriptedAction> second = Action("vm-2", kFailover, "op-2");
   second->Fail();
   Ref<ScriptedAction> secondary = Action("vm-3", kSecondary, "op-3");
   manager_->CompleteAction(first);
   manager_->CompleteAction(second);
   manager_->CompleteAction(secondary);
   EXPECT_TRUE(manager_->IsUpdateTimerArmed());
   // The batch interval is 10 seconds from the first completion; at 9 the timer must still be
   // waiting.
   clock_.Advance(9 * kSecond);
   ZarvTesting::Briefly();
   EXPECT_TRUE(master->Sent().empty());
   clock_.Advance(kSecond);
   ASSERT_TRUE(Eventually([&] { return master->Sent().size() == 2; }));
   // The failovers are expected first: pending updates are ordered by type and then by command.
   std::vector<RecordingConnection::Frame> sent = master->Sent();
   Ref<ExecutionCommandUpdate> failovers;
   Ref<ExecutionCommandUpdate> secondaries;
   EXPECT_EQ(sent[0].type, Vask::Execution::kExecutionUpdateMsgType);
   ASSERT_TRUE(ExecutionCommandUpdate::Parse(sent[0].text, failovers));
   ASSERT_TRUE(ExecutionCommandUpdate::Parse(sent[1].text, secondaries));
   EXPECT_EQ(failovers->placementType, kFailover);
   EXPECT_EQ(failovers->opId, "op-1");
   EXPECT_EQ(failovers->hostId, "h-master") << "the cluster manager's id of this host";
   EXPECT_EQ(failovers->completedVms, (std::unordered_set<std::string>{"vm-1"}));
   EXPECT_EQ(failovers->failedVms, (std::unordered_map<std::string, std::string>{{"vm-2", kInvalidState}}));
   EXPECT_EQ(secondaries->placementType, kSecondary);
   EXPECT_EQ(secondaries->opId, "op-3");
   // A sent batch releases the timer, so that the next completion can arm it again.
   EXPECT_FALSE(manager_->IsUpdateTimerArmed());
   EXPECT_TRUE(Outcomes().empty()) << "a slave does not call placement itself";
}

TEST_F(ExecutionManagerTest, ABatchDueWhenNoLongerASlaveWaitsForTheNextOne) {
   Ref<RecordingConnection> master = SetMaster();
   SetState(kSlave);
   // Completed while still a slave, so the outcome is pending and the timer armed before the state
   // changes.
   manager_->CompleteAction(Action("vm-1", kFailover, "op-1"));
   SetState(kStartup);
   clock_.Advance(10 * kSecond);
   ASSERT_TRUE(Eventually([&] { return Logged(kLogWarning, "Not a slave, give up"); }));
   EXPECT_TRUE(master->Sent().empty());
   // The outcome is kept too. No new timer is started while the flag is set, so becoming a slave
   // again has to clear it.
   EXPECT_TRUE(manager_->IsUpdateTimerArmed()) << "the flag is left as it was";

   SetState(kSlave);
   EXPECT_FALSE(manager_->IsUpdateTimerArmed());
   // This completion arms the timer anew and joins the pending update for the same command, so the
   // frame carries both VMs under op-1 and the first outcome is not lost.
   manager_->CompleteAction(Action("vm-2", kFailover, "op-2"));
   clock_.Advance(10 * kSecond);
   ASSERT_TRUE(Eventually([&] { return master->Sent().size() == 1; }));
   Ref<ExecutionCommandUpdate> update;
   ASSERT_TRUE(ExecutionCommandUpdate::Parse(master->Sent()[0].text, update));
   EXPECT_EQ(update->opId, "op-1");
   EXPECT_EQ(update->completedVms, (std::unordered_set<std::string>{"vm-1", "vm-2"}));
}

TEST_F(ExecutionManagerTest, TheFirstConfigurationGivesFailoversTheirLimitAndStartsThoseWaiting) {
   struct Case {
      int32_t option;
      int32_t limit;
   } cases[] = {{0, 32}, {-1, 32}, {5, 5}};
   SetState(kSlave);
   Ref<ScriptedAction> waiting = Action("vm-1");
   Start({waiting});
   ZarvTesting::Briefly();
   EXPECT_EQ(waiting->executed.load(), 0) << "no failover runs before the first configuration";
   for (const Case &c : cases) {
      ApplyConfig(c.option);
      EXPECT_TRUE(Logged(kLogVerbose, "[ActionScheduler] Max concurrency for type 0 is " + std::to_string(c.limit)))
         << c.option;
   }
   // The action has been pending since before the loop and was not submitted again, so the
   // configuration itself must have set the scheduler going.
   EXPECT_TRUE(Eventually([&] { return waiting->executed.load() == 1; }));
   EXPECT_TRUE(Logged(kLogInfo, "Update _teskOptions"));
}

TEST_F(ExecutionManagerTest, TheDumpShowsTheIntervalTheActionsAndThePendingUpdates) {
   SetMaster();
   SetState(kSlave);
   // Leaves one outcome waiting, so that the dump has a pending update to show.
   manager_->CompleteAction(Action("vm-1", kFailover, "op-1"));
   Ref<Brask::StringWriter> text = Brask::CreateStringWriter();
   Ref<Vask::Notifications::DumpStateChange> change(
      new Vask::Notifications::DumpStateChange(Ref<Brask::Writer>(text.GetPtr()), 0));
   Vask::Notifications::Notification<Vask::Notifications::DumpStateChange> notification(change);
   Vask::Notifications::Notify(&notification);
   const std::string dump = text->GetString();
   EXPECT_NE(
      dump.find("\n MODULE = ExecutionManagerImpl\n\t _updateBatchIntervalSeconds = 10\n\n VmPlacement Actions:\n"
                "\t 0 Vms are being scheduled\n"),
      std::string::npos)
      << dump;
   // The update's text form begins with its type, 0, and then its opId with the length in front:
   // op-1 has 4 characters.
   EXPECT_NE(dump.find("\t Pending Updates to Master\n\t\t 0 4 op-1"), std::string::npos) << dump;
   // Lets the armed timer send its batch before the test ends, so that no timer work is left over
   // when the fixture is taken down.
   clock_.Advance(10 * kSecond);
   EXPECT_TRUE(Eventually([&] { return !manager_->IsUpdateTimerArmed(); }));
}

TEST_F(ExecutionManagerTest, WithoutAManagerCommandsAndActionsEndQuietly) {
   // The fixture still owns the manager; it just cannot be found any more. What follows shows that
   // code which looks it up copes with finding none.
   ExecutionManager::Publish(nullptr);
   Ref<ExecutionCommand> command = Command("4 cmd10 1 4 vm-1");
   command->Execute();
   // A scheduler of its own with its own lock, since the manager's would bring the manager back
   // into play.
   Vask::Execution::VmPlacementActionScheduler scheduler(Brask::MakeRef<ZarvMutex>("RavikExecution", 6));
   Ref<ScriptedAction> action = Action("vm-1");
   // An action that arrives with a refusal must be reported somewhere. With nobody to tell it
   // simply ends, and the scheduler may not keep it as running.
   action->status = CommandAction::kDisabled;
   std::vector<Ref<CommandAction>> list{Ref<CommandAction>(action.GetPtr())};
   scheduler.StartActions(Ref<ExecutionCommand>(new ScriptedCommand(list)));
   EXPECT_FALSE(scheduler.IsVmActionRunning(kFailover, "vm-1"));
}

// --- VM questions --------------------------------------------------------------------------------------

class ExecutionQuestionTest : public ExecutionManagerTest {
protected:
   ExecutionQuestionTest() {
      // Throws away events that earlier tests may have left in the shared store, so that the first
      // comparison sees only what this test caused.
      EventTesting::TakeEvents();
      AddVm("vm-1", InventoryManagerImpl::GetLocalHostId(), "42");
      ON_CALL(*operations_, AnswerVmQuestion(_, _, _))
         .WillByDefault([this](const std::string &vm, const std::string &question, const std::string &key) {
            std::lock_guard<std::mutex> hold(mutex_);
            // Notes VM, question and chosen key in one string, so that a case can state its
            // expected answers as plain text.
            answers_.push_back(vm + " " + question + " " + key);
         });
   }
   ~ExecutionQuestionTest() override { EventTesting::TakeEvents(); }

   // Makes a question with a fixed id and text. The message ids tell the manager what kind of
   // question it is and the keys are the choices it may pick from.
   static Ref<Tamsk::Vm::QuestionInfo> Question(const std::vector<std::string> &messages,
                                                const std::vector<std::string> &keys) {
      Ref<Tamsk::Vm::QuestionInfo> question(new Tamsk::Vm::QuestionInfo());
      question->id = "q-1";
      question->text = "Why?";
      question->choice = new Pektra::DataArray<Tamsk::Vm::QuestionInfo::Choice>();
      for (const std::string &key : keys) {
         Ref<Tamsk::Vm::QuestionInfo::Choice> choice(new Tamsk::Vm::QuestionInfo::Choice());
         choice->key = key;
         question->choice->Append(choice.GetPtr());
      }
      question->message = new Pektra::DataArray<Tamsk::Vm::QuestionInfo::Message>();
      for (const std::string &id : messages) {
         Ref<Tamsk::Vm::QuestionInfo::Message> message(new Tamsk::Vm::QuestionInfo::Message());
         message->id = id;
         question->message->Append(message.GetPtr());
      }
      return question;
   }
   std::vector<std::string> Answers() {
      std::lock_guard<std::mutex> hold(mutex_);
      std::vector<std::string> answers;
      // Takes the answers out while reading them, so each case sees only its own.
      answers.swap(answers_);
      return answers;
   }
   static std::vector<std::string> EventTypes() {
      std::vector<std::string> types;
      // Taking the events empties the store as well. An event without a VM is written with "-" in
      // place of the id.
      for (const auto &event : EventTesting::TakeEvents()) {
         types.push_back(event->eventTypeId + " " + event->severity.value + " " +
                         (event->vm ? event->vm->vm->GetId() : std::string("-")));
      }
      return types;
   }

   EventTesting::ScopedEventHost eventHost_{"h-master"};
   std::vector<std::string> answers_;
};

TEST_F(ExecutionQuestionTest, EachKnownQuestionGetsItsFixedAnswer) {
   const std::string lockLost = "com.velmor.dovc.HA.AnsweredVmLockLostQuestionEvent warning vm-1";
   const std::string pdl = "com.velmor.dovc.HA.AnsweredVmTerminatePDLEvent warning vm-1";
   struct Case {
      // How the answers come about: a lost lock is answered only when there is a single choice,
      // lost storage with the first key. Moved needs key 2, altered and unplugged key 1, and the
      // moved case without key 2 gets no answer. An unknown question is answered if it offers one
      // choice. Those four kinds also need an action running for the VM; the first two do not, and
      // they alone raise an event.
      const char *name;
      std::vector<std::string> messages;
      std::vector<std::string> keys;
      bool running;
      std::vector<std::string> answers;
      std::vector<std::string> events;
   } cases[] = {
      {"lock lost, two choices", {"msg.norlith.locklost"}, {"0", "1"}, false, {}, {}},
      {"lock lost, one choice", {"msg.norlith.locklost"}, {"0"}, false, {"vm-1 q-1 0"}, {lockLost}},
      {"storage lost", {"msg.norlith.paniconpermanentdeviceloss"}, {"5", "6"}, false, {"vm-1 q-1 5"}, {pdl}},
      {"moved while failing over", {"msg.uuid.moved"}, {"0", "1", "2"}, true, {"vm-1 q-1 2"}, {}},
      {"altered while failing over", {"msg.uuid.altered"}, {"0", "1", "2"}, true, {"vm-1 q-1 1"}, {}},
      {"unplugged while failing over", {"msg.krdnaiomgr.retryabort.rudeunplug"}, {"0", "1"}, true, {"vm-1 q-1 1"}, {}},
      {"moved without the answer's key", {"msg.uuid.moved"}, {"0", "1"}, true, {}, {}},
      {"moved, no action", {"msg.uuid.moved"}, {"0", "1", "2"}, false, {}, {}},
      {"unknown, one choice, failing over", {"msg.other"}, {"7"}, true, {"vm-1 q-1 7"}, {}},
      {"unknown, two choices, failing over", {"msg.other"}, {"7", "8"}, true, {}, {}},
      {"unknown then lock lost", {"msg.other", "msg.norlith.locklost"}, {"3"}, false, {"vm-1 q-1 3"}, {lockLost}},
   };
   // A master only logs its own successes: no batch to wait for between the cases.
   SetState(kMaster);
   // Lets the failovers of the cases marked running actually start.
   ApplyConfig(4);
   for (const Case &c : cases) {
      Ref<ScriptedAction> action = Action("vm-1");
      if (c.running) {
         Start({action});
         // The answer depends on whether the action is running, not merely on whether it was
         // submitted, so the question must not come too early.
         ASSERT_TRUE(Eventually([&] { return action->executed.load() == 1; })) << c.name;
      }
      manager_->AnswerVmQuestion("vm-1", Question(c.messages, c.keys));
      EXPECT_EQ(Answers(), c.answers) << c.name;
      EXPECT_EQ(EventTypes(), c.events) << c.name;
      if (c.running) {
         // Ends the action, so that the next case neither has its own refused as a duplicate nor
         // finds vm-1 still failing over.
         manager_->CompleteAction(action);
      }
   }
}

TEST_F(ExecutionQuestionTest, APendingActionIsNoRunningOne) {
   SetState(kSlave);
   Ref<ScriptedAction> action = Action("vm-1");
   // No configuration has been applied, so the action stays pending. The question and its choices
   // are those that get key 2 when an action runs.
   Start({action});
   manager_->AnswerVmQuestion("vm-1", Question({"msg.uuid.moved"}, {"0", "1", "2"}));
   EXPECT_TRUE(Answers().empty());
}

TEST_F(ExecutionQuestionTest, QuestionsThatCannotBeAnsweredAreLogged) {
   Ref<Tamsk::Vm::QuestionInfo> bare = Question({}, {"0"});
   // A question without a message list cannot be recognised; it has to be logged and left alone
   // rather than read.
   bare->message = nullptr;
   manager_->AnswerVmQuestion("vm-1", bare);
   EXPECT_TRUE(Logged(kLogError, "Cannot programatically answer question on VM vm-1. Ignoring question: q-1 \"Why?\""));

   // vm-9 is unknown, so the answer cannot be delivered, but the question itself is recognised and
   // its event is still raised.
   manager_->AnswerVmQuestion("vm-9", Question({"msg.norlith.locklost"}, {"0"}));
   EXPECT_TRUE(Logged(kLogError, "Cannot find vm vm-9 in inventory"));

   // The latest default action wins, so this one replaces the recording one of the fixture. The
   // exception has to end inside the manager and not reach the caller.
   ON_CALL(*operations_, AnswerVmQuestion(_, _, _))
      .WillByDefault(
         [](const std::string &, const std::string &, const std::string &) { throw Brask::Exception("host said no"); });
   manager_->AnswerVmQuestion("vm-1", Question({"msg.norlith.paniconpermanentdeviceloss"}, {"0"}));
   EXPECT_TRUE(Logged(kLogError, "Error answering question: host said no"));
   EXPECT_EQ(EventTypes(), (std::vector<std::string>{"com.velmor.dovc.HA.AnsweredVmLockLostQuestionEvent warning vm-9",
                                                     "com.velmor.dovc.HA.AnsweredVmTerminatePDLEvent warning vm-1"}))
      << "the event goes whether or not the answer did";
}

TEST_F(ExecutionQuestionTest, InterruptsAnswerQuestionsAndForgetUnregisteredVms) {
   auto announce = [](const Ref<Vask::Notifications::ExecutionInterrupt> &interrupt) {
      Vask::Notifications::Notification<Vask::Notifications::ExecutionInterrupt> notification(interrupt);
      Vask::Notifications::Notify(&notification);
   };
   Ref<Vask::Notifications::ExecutionInterrupt> question(new Vask::Notifications::ExecutionInterrupt("vm-1", "42"));
   question->_question = Question({"msg.norlith.locklost"}, {"0"});
   announce(question);
   // Interrupts are handled on a queue of their own, so the answer arrives on another thread and
   // the list is read under the lock.
   ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> hold(mutex_);
      return answers_.size() == 1;
   }));

   manager_->MonitorVm("42", true);
   // The repeat changes nothing but is logged; the same warning is what a later attempt meets
   // while the VM's entry exists.
   manager_->MonitorVm("42", true);
   EXPECT_TRUE(Logged(kLogWarning, "Vm is already monitored calydVmId = 42"));
   Ref<Vask::Notifications::ExecutionInterrupt> gone(new Vask::Notifications::ExecutionInterrupt("vm-1", "42"));
   gone->_removed = true;
   Ref<Vask::Notifications::ExecutionInterrupt> other(new Vask::Notifications::ExecutionInterrupt("vm-2", "43"));
   other->_removed = true;
   // Announces the removal of a VM that was never monitored, which must not turn it into a
   // monitored one.
   announce(other);
   announce(gone);
   ASSERT_TRUE(Eventually([&] { return !manager_->IsVmMonitored("42"); }));
   EXPECT_TRUE(Logged(kLogVerbose, "Vm with calydId 42 is unregistered"));
   EXPECT_FALSE(manager_->IsVmMonitored("43"));
   // The entry stays: monitoring it again is still a repeat.
   manager_->MonitorVm("42", true);
   // Unregistering sets the entry to false instead of erasing it, so the call above found an entry
   // and left it as it was.
   EXPECT_FALSE(manager_->IsVmMonitored("42"));

   // An ended action stops the watch of its VM.
   Ref<ScriptedAction> action = Action("vm-3");
   // Ties the action to the watched VM, so that completing it can stop the watch.
   action->calydVmId = "44";
   manager_->MonitorVm("44", true);
   EXPECT_TRUE(manager_->IsVmMonitored("44"));
   manager_->CompleteAction(action);
   EXPECT_FALSE(manager_->IsVmMonitored("44"));
   // In contrast to an unregistered VM, one whose action has ended can be watched again, as a
   // later failover of it may need.
   manager_->MonitorVm("44", true);
   EXPECT_TRUE(manager_->IsVmMonitored("44"));
}

}  // namespace
