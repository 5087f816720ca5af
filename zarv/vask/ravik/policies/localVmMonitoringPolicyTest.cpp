/*
 * Feeds inventory changes and quick stats samples to the local VM monitoring policy and checks
 * what it then asks for. The first fixture uses a subclass that writes each request down as text
 * in place of passing it to the manager. The second lets the requests reach the real manager, with
 * a watched clock and mocked host operations, and counts the resets. Work runs on a queue, so a
 * test sets up its VMs, enables the policy, sends a batch, drains the queue and only then looks at
 * the result. The last test leaves the fixtures' policies aside and switches the one made by the
 * policy manager.
 */
#include "zarv/vask/ravik/policies/localVmMonitoringPolicy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tamsk/lib/brask/system/clock.h"
#include "testing/mocks/inventory/mockInventoryOperationProvider.h"
#include "zarv/vask/ravik/core/eventManagerTestSupport.h"
#include "zarv/vask/ravik/policies/clusterConfigCacheTestSupport.h"
#include "zarv/vask/ravik/policies/policyManager.h"
#include "zarv/vask/ravik/policies/vmOperations/vmOperationsManager.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using InventoryMocks::MockStatsProvider;
using PolicyTesting::Config;
using PolicyTesting::Ha;
using PolicyTesting::OptionArray;
using testing::_;
using testing::NiceMock;
using testing::Return;
using Vask::Inventory::QuickStats;
using Vask::Inventory::VmQuickStats;
using Vask::Notifications::DsStateChange;
using Vask::Notifications::HostAgentCnxChange;
using Vask::Notifications::VmAppStateChange;
using Vask::Notifications::VmHeartbeatStateChange;
using Vask::Notifications::VmStateChange;
using Vask::Policies::LocalVmMonitoringPolicy;
using Vask::Policies::VmOperations::HeartbeatType;
using Vask::Policies::VmOperations::HeartbeatValue;
using Vask::Policies::VmOperations::VmOperationsManager;
using Events = std::vector<std::string>;

// The policy with its events towards the manager written down as text and the host-agent link
// under the test's control.
class RecordingPolicy : public LocalVmMonitoringPolicy {
public:
   using LocalVmMonitoringPolicy::LocalVmMonitoringPolicy;

   // Answers from the test's own flag, which starts as true, so an enable pass goes ahead without
   // a host agent.
   bool IsHostAgentConnected() override { return connected.load(); }
   // The enums are written as numbers in the order VM, type, value, crashed. "hb vm-1 1 2 0" is
   // therefore guest heartbeat, red, no crash. The base method is not called, so the manager hears
   // nothing.
   void MonitorHeartbeat(const std::string &vmId, HeartbeatType type, HeartbeatValue value, bool crashed) override {
      Record("hb " + vmId + " " + std::to_string(type) + " " + std::to_string(value) + " " + std::to_string(crashed));
   }
   // The form for all VMs at once has no VM id: "all 1 1 0" turns the guest heartbeat of every VM
   // green.
   void MonitorHeartbeatList(HeartbeatType type, HeartbeatValue value, bool crashed) override {
      Record("all " + std::to_string(type) + " " + std::to_string(value) + " " + std::to_string(crashed));
   }
   void ImmediateReset(const std::string &vmId) override { Record("reset " + vmId); }
   void CancelImmediateReset(const std::string &vmId) override { Record("cancel " + vmId); }

   // Swaps the list out under the lock, so an expectation sees only what was recorded since the
   // last call. A step whose events do not matter still has to call this, or they turn up in the
   // next comparison.
   Events Take() {
      std::lock_guard<std::mutex> hold(mutex);
      Events out;
      out.swap(events);
      return out;
   }

   std::atomic<bool> connected{true};

private:
   // The lock is needed because requests are recorded while the queue runs and are read by the
   // test.
   void Record(const std::string &event) {
      std::lock_guard<std::mutex> hold(mutex);
      events.push_back(event);
   }
   std::mutex mutex;
   Events events;
};

// Guest heartbeat type 1, app 0, crash 2; values none 0, green 1, red 2.
const char *const kGuestGreen = "hb vm-1 1 1 0";

// An empty optional leaves its field unset, which differs from passing 0. Heartbeat("vm-1", {},
// {}, 0) reports a gray application and says nothing about the guest.
Ref<VmHeartbeatStateChange> Heartbeat(const std::string &id, std::optional<uint32_t> guest,
                                      std::optional<bool> crashed = {}, std::optional<uint32_t> app = {}) {
   Ref<VmHeartbeatStateChange> change(new VmHeartbeatStateChange(id));
   if (guest) {
      change->_guestHeartbeatStatus = *guest;
   }
   if (crashed) {
      change->_guestKernelCrashed.Set(*crashed);
   }
   if (app) {
      change->_appHeartbeatStatus = *app;
   }
   return change;
}

// Builds a sample with chosen gaps: each empty optional leaves out one field. Without withVmStats
// the first two arguments have no effect, as there is no record to hold them.
Ref<QuickStats> Sample(std::optional<int32_t> hbValue, std::optional<int32_t> uptime,
                       std::optional<int32_t> interval = 20, bool withVmStats = true) {
   Ref<QuickStats> stats(new QuickStats());
   if (interval) {
      stats->sampleInterval = *interval;
   }
   if (withVmStats) {
      stats->vmStats = Ref<VmQuickStats>(new VmQuickStats("vm-1"));
      // Cleared first, so that an empty argument means unset whatever the constructor put there.
      stats->vmStats->hbValue = Pektra::Optional<int32_t>();
      if (hbValue) {
         stats->vmStats->hbValue = *hbValue;
      }
      if (uptime) {
         stats->vmStats->uptime = *uptime;
      }
   }
   return stats;
}

class LocalVmMonitoringPolicyTest : public PolicyTesting::CacheFixture {
protected:
   LocalVmMonitoringPolicyTest() {
      queue_->Start(true);
      policy_->SetStatsProvider(provider_);
      // Keeps the callback of the latest subscription so that Deliver can play the provider. An
      // EXPECT_CALL without an action of its own still ends up here; one with WillOnce does not,
      // and callback_ then stays as it was.
      ON_CALL(*provider_, SubscribeForQuickStats(_, _))
         .WillByDefault([this](const std::string &, const Vask::Inventory::StatsProvider::QuickStatsCallback &cb) {
            callback_ = cb;
            return true;
         });
   }
   // The first drain finishes what the test left on the queue. The second lets the work of the
   // switch-off run while the provider and the manager still exist.
   ~LocalVmMonitoringPolicyTest() override {
      Drain();
      policy_->Disable();
      Drain();
   }

   // Puts a marker on the queue and waits for it, twice. If a task in the first round queues
   // another one, that one lands behind the first marker but ahead of the second. Work queued by
   // the follow-up in turn is not covered.
   void Drain() {
      for (int round = 0; round < 2; ++round) {
         // Shared with the task, so a marker that runs after the wait has timed out does not write
         // to a dead local.
         auto done = std::make_shared<std::atomic<bool>>(false);
         queue_->Enqueue([done] { done->store(true); });
         ASSERT_TRUE(ZarvTesting::Eventually([&] { return done->load(); }));
      }
   }

   // Enabled with guest and application monitoring on, every event of the enable pass dropped.
   void EnableMonitoring(const Ref<Vask::Policies::VmOperations::VmMonitoringConfigProvider> & = {},
                         const std::string &mode = "vmAndAppMonitoring") {
      // Applied ahead of Enable, so the enable pass already finds the monitoring mode.
      Apply(Config(Ha(mode)));
      policy_->Enable();
      Drain();
      policy_->Take();
   }

   template <class T>
   void Run(const std::vector<Ref<T>> &batch) {
      // The batch is captured by value because the task runs later. HandleQueued is entered
      // directly, so no listener has to be registered for the change type.
      queue_->Enqueue([this, batch] { policy_->HandleQueued(batch); });
      Drain();
   }

   // A powered-on VM of this host with a guest heartbeat.
   Ref<Vask::Inventory::Vm> LocalVm(const std::string &id, std::optional<uint32_t> guest = {}) {
      Ref<Vask::Inventory::Vm> vm = AddVm(id, 3, 0);
      if (guest) {
         vm->guestHeartbeatStatus = *guest;
      }
      return vm;
   }

   // Needs an earlier subscription, or the assertion ends the call. The callback stays stored
   // after an unsubscribe, so this can also deliver a sample that nobody waits for any more.
   void Deliver(const Ref<QuickStats> &stats) {
      ASSERT_TRUE(callback_);
      callback_("vm-1", stats.GetPtr(), nullptr);
      Drain();
   }

   Ref<NiceMock<MockStatsProvider>> provider_{new NiceMock<MockStatsProvider>()};
   Vask::Inventory::StatsProvider::QuickStatsCallback callback_;
   // Declared ahead of policy_, whose initializer uses it; members are built in the order of
   // declaration.
   Ref<VmOperationsManager> manager_{VmOperationsManager::Create(queue_)};
   Ref<RecordingPolicy> policy_{new RecordingPolicy(queue_, manager_, cache_)};
};

TEST_F(LocalVmMonitoringPolicyTest, EnablePassBringsEveryLocalVmInLine) {
   LocalVm("vm-1", 1);
   LocalVm("vm-2", 3);
   // The one VM added with 1 as the last argument where LocalVm passes 0. It is expected to get
   // the value none for both heartbeat types.
   AddVm("vm-3", 3, 1);
   Ref<Vask::Inventory::Vm> crashed = LocalVm("vm-4", 1);
   crashed->guestKernelCrashed.Set(true);
   Ref<Vask::Inventory::Vm> needReset = LocalVm("vm-5", 1);
   needReset->appState = 2u;
   // This action replaces the default one, so callback_ is not set in this test; only the
   // subscription itself counts.
   EXPECT_CALL(*provider_, SubscribeForQuickStats("vm-2", _)).WillOnce(Return(true));
   Apply(Config(Ha("vmAndAppMonitoring")));
   policy_->Enable();
   Drain();
   Events events = policy_->Take();
   // Searches the list without regard to position, so the order in which the pass visits the VMs
   // does not matter.
   auto has = [&](const std::string &e) { return std::find(events.begin(), events.end(), e) != events.end(); };
   EXPECT_TRUE(has("hb vm-1 1 1 0"));
   EXPECT_TRUE(has("hb vm-1 0 1 0"));
   // Red: only the subscription.
   EXPECT_FALSE(has("hb vm-2 1 1 0"));
   EXPECT_TRUE(has("hb vm-2 0 1 0"));
   EXPECT_TRUE(has("hb vm-3 0 0 0"));
   EXPECT_TRUE(has("hb vm-3 1 0 0"));
   // Type 2 with value 0 and the crash flag at 1. The guest status of 1 on the same record does
   // not make this VM green.
   EXPECT_TRUE(has("hb vm-4 2 0 1"));
   EXPECT_TRUE(PolicyLogged(kLogInfo, "Not requesting app hb monitoring as GOS has crashed"));
   EXPECT_TRUE(has("reset vm-5"));
   // Only vm-2 has the red guest status 3, so one subscription is right for five VMs.
   EXPECT_EQ(policy_->GetQuickStatsSubscriptionCount(), 1u);
}

TEST_F(LocalVmMonitoringPolicyTest, GuestHeartbeatChanges) {
   LocalVm("vm-1", 1);
   EnableMonitoring();
   struct Case {
      const char *name;
      std::optional<uint32_t> guest;
      std::optional<uint32_t> app;
      Events expected;
   };
   // The cases run one after the other on the same VM and the same policy. The two scales differ:
   // 2 is yellow for a guest and comes out as green 1, while 2 for an application is red and stays
   // 2. A red guest alone gives no event, since the verdict waits for a sample.
   const std::vector<Case> cases = {
      {"red only subscribes", 3, {}, {}},        {"gray is green", 0, {}, {kGuestGreen}},
      {"yellow is green", 2, {}, {kGuestGreen}}, {"app gray is green", {}, 0, {"hb vm-1 0 1 0"}},
      {"app red", {}, 2, {"hb vm-1 0 2 0"}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Run<VmHeartbeatStateChange>({Heartbeat("vm-1", c.guest, {}, c.app)});
      EXPECT_EQ(policy_->Take(), c.expected);
   }
   // A VM of no local registration is skipped.
   Run<VmHeartbeatStateChange>({Heartbeat("vm-9", 1)});
   EXPECT_TRUE(policy_->Take().empty());
}

TEST_F(LocalVmMonitoringPolicyTest, RedSubscribesOnceAndLeavingRedEndsTheSubscription) {
   LocalVm("vm-1", 1);
   EnableMonitoring();
   // Three red changes follow but only two subscriptions: the second one finds the VM already
   // subscribed, and the third comes after the guest was green.
   EXPECT_CALL(*provider_, SubscribeForQuickStats("vm-1", _)).Times(2);
   Run<VmHeartbeatStateChange>({Heartbeat("vm-1", 3)});
   // Copied now, because the next subscription overwrites callback_.
   Vask::Inventory::StatsProvider::QuickStatsCallback first = callback_;
   Run<VmHeartbeatStateChange>({Heartbeat("vm-1", 3)});
   EXPECT_EQ(policy_->GetQuickStatsSubscriptionCount(), 1u);

   // At least once rather than exactly once, as the subscription left at the end of the test may
   // be ended during teardown too.
   EXPECT_CALL(*provider_, UnsubscribeForQuickStats("vm-1")).Times(testing::AtLeast(1));
   Run<VmHeartbeatStateChange>({Heartbeat("vm-1", 1)});
   EXPECT_EQ(policy_->Take(), Events{kGuestGreen});
   EXPECT_EQ(policy_->GetQuickStatsSubscriptionCount(), 0u);

   // Red again: a fresh flag, so a sample of the old subscription is dropped.
   Run<VmHeartbeatStateChange>({Heartbeat("vm-1", 3)});
   first("vm-1", Sample(0, 500).GetPtr(), nullptr);
   Drain();
   EXPECT_TRUE(policy_->Take().empty());
   // The same values as in the dropped sample, now through the current callback. They give red,
   // which shows that the subscription and not the content decided before.
   Deliver(Sample(0, 500));
   EXPECT_EQ(policy_->Take(), Events{"hb vm-1 1 2 0"});
}

// With the default minimum uptime of 120 seconds, no heartbeat at 120 is red, while 119 gives no
// event at all. An incomplete sample counts as green, so missing numbers do not lead to a reset.
// The one subscription serves all cases: a green verdict from a sample does not end it, or the
// cases after "beating" would record nothing.
TEST_F(LocalVmMonitoringPolicyTest, SampleVerdicts) {
   LocalVm("vm-1", 1);
   EnableMonitoring();
   Run<VmHeartbeatStateChange>({Heartbeat("vm-1", 3)});
   struct Case {
      const char *name;
      Ref<QuickStats> sample;
      Events expected;
      const char *warning;
   };
   const std::vector<Case> cases = {
      {"red at minUptime", Sample(0, 120), {"hb vm-1 1 2 0"}, nullptr},
      {"too early", Sample(0, 119), {}, nullptr},
      {"beating", Sample(7, 300), {kGuestGreen}, nullptr},
      {"no vmStats",
       Sample(0, 300, 20, false),
       {kGuestGreen},
       "Heartbeat quick stats are incomplete (vmStats). VM:vm-1"},
      {"no hbValue", Sample({}, 300), {kGuestGreen}, "Heartbeat quick stats are incomplete (hbValue). VM:vm-1"},
      {"no interval",
       Sample(0, 300, {}),
       {kGuestGreen},
       "Heartbeat quick stats are incomplete (sampleInterval). VM:vm-1"},
      {"interval 0", Sample(0, 300, 0), {kGuestGreen}, "Heartbeat quick stats have invalid sampleInterval. VM:vm-1"},
      {"no uptime", Sample(0, {}), {kGuestGreen}, "Heartbeat quick stats are incomplete (uptime). VM:vm-1"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Deliver(c.sample);
      EXPECT_EQ(policy_->Take(), c.expected);
      if (c.warning != nullptr) {
         EXPECT_TRUE(PolicyLogged(kLogWarning, c.warning));
      }
   }
   EXPECT_TRUE(PolicyLogged(kLogVerbose, "Insufficient uptime (119 sec). VM:vm-1"));

   // An error in place of a sample gives no verdict, only a warning, unlike an incomplete sample,
   // which turns the VM green.
   Vask::Inventory::StatsProvider::NotConnectedException error;
   callback_("vm-1", nullptr, &error);
   Drain();
   EXPECT_TRUE(policy_->Take().empty());
   EXPECT_TRUE(
      PolicyLogged(kLogWarning, "No heartbeat quick stats are available for VM:vm-1, Stats provider is not connected"));
}

TEST_F(LocalVmMonitoringPolicyTest, GuestCrash) {
   LocalVm("vm-1", 1);
   EnableMonitoring();
   // The guest part of a crash change is ignored, its application part applies with the crash.
   Run<VmHeartbeatStateChange>({Heartbeat("vm-1", 3, true, 1)});
   EXPECT_EQ(policy_->Take(), (Events{"hb vm-1 2 0 1", "hb vm-1 0 1 1"}));
   // Guest status 3 would have subscribed if it had been looked at.
   EXPECT_EQ(policy_->GetQuickStatsSubscriptionCount(), 0u);

   Ref<PolicyTesting::TeskConfigInfo> ha = Ha("vmAndAppMonitoring");
   // With this option set to false, a crash leads to an immediate reset in place of the crash
   // event with type 2 seen above.
   ha->option = OptionArray({{"tesk.waitForDumpOnGosCrash", "false"}});
   Apply(Config(ha));
   Drain();
   // Drops whatever the new configuration made the policy ask for.
   policy_->Take();
   Run<VmHeartbeatStateChange>({Heartbeat("vm-1", {}, true)});
   EXPECT_EQ(policy_->Take(), Events{"reset vm-1"});
}

TEST_F(LocalVmMonitoringPolicyTest, LostHostAgentLinkTurnsEveryVmGreen) {
   LocalVm("vm-1", 3);
   EnableMonitoring();
   EXPECT_EQ(policy_->GetQuickStatsSubscriptionCount(), 1u);
   // Expected exactly once: the lost link already ends the subscription, so nothing is left for
   // the teardown to end.
   EXPECT_CALL(*provider_, UnsubscribeForQuickStats("vm-1"));
   Run<HostAgentCnxChange>({Ref<HostAgentCnxChange>(new HostAgentCnxChange(HostAgentCnxChange::kDisconnected))});
   EXPECT_EQ(policy_->Take(), (Events{"all 1 1 0", "all 0 1 0"}));
   EXPECT_EQ(policy_->GetQuickStatsSubscriptionCount(), 0u);
   EXPECT_FALSE(policy_->IsConnected());
   // A change that would turn a connected VM green is skipped while the link is down.
   Run<VmHeartbeatStateChange>({Heartbeat("vm-1", 1)});
   EXPECT_TRUE(policy_->Take().empty());
   EXPECT_TRUE(PolicyLogged(kLogInfo, "Disconnected from calyd. Skip processing VM heartbeat changes."));
}

TEST_F(LocalVmMonitoringPolicyTest, AppStatesAndVmStates) {
   LocalVm("vm-1", 1);
   EnableMonitoring();
   auto app = [](uint32_t state) {
      Ref<VmAppStateChange> change(new VmAppStateChange("vm-1"));
      change->_appState = state;
      return change;
   };
   // The three changes go in as one batch and are handled in order. State 2 asks for a reset; 1
   // and 0 each withdraw it.
   Run<VmAppStateChange>({app(2), app(1), app(0)});
   EXPECT_EQ(policy_->Take(), (Events{"reset vm-1", "cancel vm-1", "cancel vm-1"}));

   // An optional left empty means that the change says nothing on that point, which the first call
   // below shows to be no reason to act.
   auto state = [](const std::string &id, std::optional<bool> local, std::optional<uint32_t> power,
                   bool removed = false) {
      Ref<VmStateChange> change(new VmStateChange());
      change->_id = id;
      if (local) {
         change->_pwrLocalHost.Set(*local);
      }
      if (power) {
         change->_pwrState = *power;
      }
      if (removed) {
         change->_removed.Set(true);
      }
      return change;
   };
   // The value none for the application first and then for the guest; the comparisons below depend
   // on this order.
   const Events stop = {"hb vm-1 0 0 0", "hb vm-1 1 0 0"};
   Run<VmStateChange>({state("vm-1", {}, {})});
   EXPECT_TRUE(policy_->Take().empty());
   // Power state 1, a foreign host and removal are each enough to stop the monitoring. In the
   // removal case the change also says local and powered on, and removal still wins.
   Run<VmStateChange>({state("vm-1", {}, 1u)});
   EXPECT_EQ(policy_->Take(), stop);
   Run<VmStateChange>({state("vm-1", false, {})});
   EXPECT_EQ(policy_->Take(), stop);
   Run<VmStateChange>({state("vm-1", true, 0u, true)});
   EXPECT_EQ(policy_->Take(), stop);
   Run<VmStateChange>({state("vm-1", true, 0u)});
   EXPECT_EQ(policy_->Take(), Events{kGuestGreen});
   // The inventory has no vm-7, so a change that asks for a start is logged and dropped.
   Run<VmStateChange>({state("vm-7", true, 0u)});
   EXPECT_TRUE(policy_->Take().empty());
   EXPECT_TRUE(PolicyLogged(kLogVerbose, "Vm vm-7 has been removed. Skipping"));
}

TEST_F(LocalVmMonitoringPolicyTest, RegainedDatastoreReevaluatesOnce) {
   // The home datastore of the VM is that of its path.
   const std::string id = "/dunmar/volumes/ds-1/vm-1/vm-1.cfg";
   Ref<Vask::Inventory::Vm> vm = LocalVm(id, 1);
   // The key has to match both the datastore part of the VM's path and the calydMoId of the
   // changes below.
   auto datastores = std::make_shared<Vask::Inventory::Vm::DatastoresInUse>();
   (*datastores)[std::make_shared<Vask::StringKey>("ds-1")] = false;
   vm->datastoresInUse = datastores;
   EnableMonitoring();
   auto ds = [](bool accessible, const std::string &host = "") {
      Ref<DsStateChange> change(new DsStateChange());
      change->path = "/vmfs/volumes/ds-1";
      change->calydMoId = std::string("ds-1");
      change->_accessible = accessible ? 1 : 0;
      change->hostId = host;
      return change;
   };
   Run<DsStateChange>({ds(true)});
   EXPECT_TRUE(policy_->Take().empty());
   // Loses the datastore on this host, named by an empty host id, and on another one. The regain
   // on host-2 must then do nothing; the regain here evaluates the VM once, and repeating it finds
   // no loss to end.
   Run<DsStateChange>({ds(false), ds(false, "host-2.example")});
   Run<DsStateChange>({ds(true, "host-2.example")});
   EXPECT_TRUE(policy_->Take().empty());
   Run<DsStateChange>({ds(true)});
   EXPECT_EQ(policy_->Take(), Events{"hb " + id + " 1 1 0"});
   Run<DsStateChange>({ds(true)});
   EXPECT_TRUE(policy_->Take().empty());
}

TEST_F(LocalVmMonitoringPolicyTest, DisableStopsEverythingAndDestructorEndsSubscriptions) {
   LocalVm("vm-1", 3);
   EnableMonitoring();
   policy_->Disable();
   Drain();
   // Value 0 is none: guest and application monitoring end for all VMs, each with a single
   // request.
   EXPECT_EQ(policy_->Take(), (Events{"all 1 0 0", "all 0 0 0"}));
   EXPECT_FALSE(policy_->IsPolicyEnabled());

   // A subscription left at the end goes with the policy; its callback then reaches nothing.
   policy_->SubscribeForQuickStats("vm-1");
   EXPECT_CALL(*provider_, UnsubscribeForQuickStats("vm-1"));
   Vask::Inventory::StatsProvider::QuickStatsCallback callback = callback_;
   // Gives up the old policy, which ends the subscription in its destructor. The new one takes its
   // place because the fixture's teardown calls Disable through policy_.
   policy_ = Ref<RecordingPolicy>(new RecordingPolicy(queue_, manager_, cache_));
   // Checked here, so that an unsubscribe during the teardown cannot meet the expectation.
   testing::Mock::VerifyAndClearExpectations(provider_.GetPtr());
   callback("vm-1", Sample(0, 500).GetPtr(), nullptr);
   Drain();
}

TEST_F(LocalVmMonitoringPolicyTest, DumpListsTheRedVms) {
   LocalVm("vm-1", 3);
   EnableMonitoring();
   Ref<Brask::StringWriter> writer = Brask::CreateStringWriter();
   // A dump for a reason such as isolation is the short form: it lists the red VMs with their
   // settings but has no base class part, as the last check confirms.
   policy_->Dump(Vask::Notifications::DumpStateChange(Ref<Brask::Writer>(writer.GetPtr()),
                                                      Vask::Notifications::DumpStateChange::kIsolation),
                 0);
   std::string text = writer->GetString();
   EXPECT_NE(text.find("\nMODULE=VMAPPMONITORING\n"), std::string::npos);
   EXPECT_NE(text.find("1 VMs have a red heartbeat\n***\nVMId = vm-1\n"
                       "isGuestMonitoringEnabled=true isAppMonitoringEnabled=true failureInterval=30 minUptime=120 "
                       "maxFailures=3 maxFailureWindow=-1\n"),
             std::string::npos)
      << text;
   EXPECT_NE(text.find("_isConnected = "), std::string::npos);
   EXPECT_EQ(text.find("base class"), std::string::npos);
}

// --- With the real manager and its heartbeat states ---------------------------------------------

using Callbacks = Vask::Inventory::InventoryOperationProvider;

// Only the host-agent link is the test's.
class ConnectedPolicy : public LocalVmMonitoringPolicy {
public:
   using LocalVmMonitoringPolicy::LocalVmMonitoringPolicy;
   bool IsHostAgentConnected() override { return true; }
};

// Only real_ is enabled here. The inherited policy_ stays off, although it shares the queue, the
// manager and the cache.
class LocalVmMonitoringResetTest : public LocalVmMonitoringPolicyTest {
protected:
   LocalVmMonitoringResetTest() {
      // Throws away events posted before this test, which ResetReasons would otherwise count.
      EventTesting::TakePlainEvents();
      manager_->SetHostOperations(host_.GetPtr(), Ref<Vask::Inventory::StatsProvider>(provider_.GetPtr()));
      real_->SetStatsProvider(provider_);
      // No statistics come back: the check does not see the VM alive, so the reset goes ahead.
      ON_CALL(*provider_, QueryStats(_, _, _, _, _, _))
         .WillByDefault(
            [](const std::string &vmId, auto &&, auto &&, auto &&, auto &&,
               const Vask::Inventory::StatsProvider::QueryCallback &callback) { callback(vmId, nullptr, nullptr); });
      ON_CALL(*host_, CreateScreenshotAsync(_, _, _))
         .WillByDefault([](const std::string &, const Callbacks::ScreenshotCallback &onDone,
                           const Callbacks::ErrorCallback &) { onDone(nullptr); });
      // Completes at once, so a reset is counted and finished within the same call.
      ON_CALL(*host_, ResetAsync(_, _, _))
         .WillByDefault(
            [this](const std::string &, const Callbacks::CompletionCallback &onDone, const Callbacks::ErrorCallback &) {
               ++resets_;
               onDone();
            });
   }
   // Runs ahead of the base destructor, so real_ is switched off and drained while the provider
   // and the manager are still there. Taking the events leaves none for the next test.
   ~LocalVmMonitoringResetTest() override {
      real_->Disable();
      Drain();
      real_->StopClusterConfigListener();
      EventTesting::TakePlainEvents();
   }

   // A few passes: the IO check's answer re-arms the pass, the next one issues the reset.
   void Passes() {
      for (int i = 0; i < 3; ++i) {
         manager_->ProcessPendingWork();
      }
      Drain();
   }

   // The reasons of the being-reset events posted since the last call.
   std::vector<std::string> ResetReasons() {
      std::vector<std::string> out;
      for (const Ref<Tamsk::Event::Event> &event : EventTesting::TakePlainEvents()) {
         // Events of other types are taken as well and dropped.
         if (auto *reset = dynamic_cast<Tamsk::Event::VmTeskBeingResetEvent *>(event.GetPtr())) {
            out.push_back(reset->reason.value);
         }
      }
      return out;
   }

   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   // Declared ahead of real_, so the policy is made, and later destroyed, with the watched clock
   // in use.
   Brask::System::ScopedClock useClock_{clock_};
   Ref<NiceMock<InventoryMocks::MockInventoryOperationProvider>> host_{
      new NiceMock<InventoryMocks::MockInventoryOperationProvider>()};
   Ref<ConnectedPolicy> real_{new ConnectedPolicy(queue_, manager_, cache_)};
   std::atomic<int> resets_{0};
};

TEST_F(LocalVmMonitoringResetTest, RedSamplesOverTheIntervalResetTheVmThreeTimesAtMost) {
   LocalVm("vm-1", 3);
   Apply(Config(Ha("vmMonitoringOnly")));
   real_->Enable();
   Drain();
   ASSERT_EQ(real_->GetQuickStatsSubscriptionCount(), 1u);
   // One check for each reset and none in the fourth round, so the limit is applied before the
   // statistics are asked for.
   EXPECT_CALL(*provider_, QueryStats("vm-1", _, _, _, _, _)).Times(3);

   // The clock counts in microseconds. A red sample followed by 29 seconds is short of the failure
   // interval of 30, so the count still equals the number of earlier rounds. Two more seconds make
   // 31 and the reset goes out. In round 3 the count stays at 3, since the maximum of three
   // failures is used up, and no event is posted.
   for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(round);
      Deliver(Sample(0, 500));
      clock_.Advance(29 * 1000000);
      Passes();
      EXPECT_EQ(resets_.load(), round);
      clock_.Advance(2 * 1000000);
      Deliver(Sample(0, 500));
      Passes();
      EXPECT_EQ(resets_.load(), std::min(round + 1, 3));
      EXPECT_EQ(ResetReasons(),
                round < 3 ? std::vector<std::string>{"ventixHeartbeatFailure"} : std::vector<std::string>{});
      // The guest beats again after the reset.
      Deliver(Sample(5, 10));
      // A beating sample with enough uptime ends the red phase, so the next round measures its
      // interval from its own first red sample.
      Deliver(Sample(5, 500));
      Passes();
   }
}

}  // namespace

namespace {

// The policy manager makes the policy and switches it on in every cluster state but Uninitialized.
TEST_F(LocalVmMonitoringPolicyTest, ThePolicyManagerSwitchesItWithTheClusterState) {
   // Get below hands out the instance made here, so the order matters.
   ASSERT_TRUE(Vask::Policies::PolicyManager::Create());
   Ref<Vask::Policies::PolicyManager> manager = Vask::Policies::PolicyManager::Get();
   Ref<LocalVmMonitoringPolicy> policy = manager->GetLocalVmMonitoringPolicy();
   ASSERT_NE(policy.GetPtr(), nullptr);
   // The manager has a work queue of its own, so draining the fixture's queue would not wait for
   // this policy.
   auto drain = [&] {
      for (int round = 0; round < 2; ++round) {
         auto done = std::make_shared<std::atomic<bool>>(false);
         manager->GetWorkQueue()->Enqueue([done] { done->store(true); });
         ASSERT_TRUE(ZarvTesting::Eventually([&] { return done->load(); }));
      }
   };
   // Goes through 0 twice, so switching off and on again is covered too, and ends with the policy
   // off before the manager is released.
   const std::vector<std::pair<uint32_t, bool>> states = {{2, true}, {0, false}, {3, true},
                                                          {1, true}, {4, true},  {0, false}};
   for (const auto &[state, enabled] : states) {
      SCOPED_TRACE(state);
      manager->ApplyClusterState(state);
      drain();
      EXPECT_EQ(policy->IsPolicyEnabled(), enabled);
   }
   drain();
   PolicyTesting::ReleasePolicyManager();
}

}  // namespace
