// The statistics provider against the performance manager of the host-management service double, on
// the simulated clock.

#include "zarv/vask/ravik/inventory/hal/statsProviderImpl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/misc/featureState.h"
#include "tamsk/lib/brask/system/clock.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/inventory/hal/halCnxTestSupport.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Tamsk::PerformanceManager;
using ::testing::ElementsAre;
using Vask::StatsProviderImpl;
using Vask::Inventory::QuickStats;
using Vask::Inventory::StatsProvider;

using ZarvCommon::kSecond;

// What the callbacks received, in order.
struct Delivery {
   std::string vmId;
   // Only a quick-stats callback fills this, and only a query callback fills the metric below, so
   // a test can tell the two kinds of delivery apart.
   Ref<QuickStats> stats;
   Ref<PerformanceManager::EntityMetricBase> metric;
   std::string error;
   // Taken from the dynamic type of the error, because the exception itself is not kept after the
   // callback returns.
   bool notConnected = false;
   bool notFound = false;
};

// Thread-safe recorder behind both kinds of callback. The callbacks capture a bare pointer to it,
// so it must live as long as a poll can still call them.
class Deliveries {
public:
   StatsProvider::QuickStatsCallback QuickStatsCallback() {
      return [this](const std::string &vmId, QuickStats *stats, Brask::Exception *error) {
         Delivery d;
         d.vmId = vmId;
         d.stats = stats;
         Record(d, error);
      };
   }
   StatsProvider::QueryCallback QueryCallback() {
      return [this](const std::string &vmId, PerformanceManager::EntityMetricBase *metric, Brask::Exception *error) {
         Delivery d;
         d.vmId = vmId;
         d.metric = metric;
         Record(d, error);
      };
   }
   // Returns a copy made under the lock, so a test can index into it while a poll appends further
   // entries.
   std::vector<Delivery> Get() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _deliveries;
   }
   size_t Count() { return Get().size(); }
   // Succeeds with n or more entries. It does not show that nothing follows, so tests that need an
   // exact number compare the count as well.
   bool WaitFor(size_t n) {
      return ZarvTesting::Eventually([&] { return Count() >= n; });
   }

private:
   // Completes the entry before it is appended under the lock, so a waiter that sees the new count
   // also sees the whole entry. Without an error the text stays empty and both flags stay false.
   void Record(Delivery &d, Brask::Exception *error) {
      if (error != nullptr) {
         d.error = error->GetMessage();
         d.notConnected = dynamic_cast<StatsProvider::NotConnectedException *>(error) != nullptr;
         d.notFound = dynamic_cast<StatsProvider::EntityNotFoundException *>(error) != nullptr;
      }
      std::lock_guard<std::mutex> hold(_mutex);
      _deliveries.push_back(d);
   }
   std::mutex _mutex;
   std::vector<Delivery> _deliveries;
};

class HostChanges : public Vask::Notifications::NotificationHandler<Vask::Notifications::HostStateChange>,
                    public Brask::ObjectImpl {
public:
   void Handle(const Vask::Notifications::Notification<Vask::Notifications::HostStateChange> *notification) override {
      std::lock_guard<std::mutex> hold(_mutex);
      // One notification may carry several changes. They are flattened here, so the size of the
      // result counts changes and not notifications.
      for (const auto &change : notification->changes) {
         _changes.push_back(change);
      }
   }
   std::vector<Ref<Vask::Notifications::HostStateChange>> Get() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _changes;
   }

private:
   std::mutex _mutex;
   std::vector<Ref<Vask::Notifications::HostStateChange>> _changes;
};

// Brings up the service double, a local login and the inventory, but leaves the provider to each
// test: MakeProvider connects it, and whether that arms the poll depends on the feature state and
// the waiters at that moment.
class StatsProviderTest : public HalCnxTesting::HalCnxServiceTest {
protected:
   void SetUp() override {
      HalCnxServiceTest::SetUp();
      clock_ = &ZarvTesting::NewClock();
      // Installed before the service, the inventory and the provider exist and removed last in
      // TearDown, so all of them see one clock from start to end.
      scoped_ = std::make_unique<Brask::System::ScopedClock>(*clock_);
      StartService();
      AuthenticateToService();
      ASSERT_TRUE(HalCnx::LoginLocal());
      // As in the module start: the inventory's start subscribes it to notifications.
      Vask::Notifications::StartNotificationsModule();
      inventory_ = Vask::Inventory::InventoryManagerImpl::Init();
      // Only the update queue of Start: these tests bring no host agent.
      inventory_->GetUpdateQueue()->Start(true);
      // The feature table outlives the test, so the old entry is kept for TearDown. With the
      // feature off, the host's load alone gives the provider no reason to poll, and the tests on
      // arming depend on that.
      remotePlacement_ = FeatureList[FEATURE_REMOTE_PLACEMENT];
      FeatureList[FEATURE_REMOTE_PLACEMENT] = &gFeatureDisabled;
      // The connection's capture holds every logger's lines; the provider's verbose ones too.
      Brask::Service::SetLoggerLevel("Hal", "trivia", false);
      // Drops the lines of the login and the setup, so HalLogged finds only what the test itself
      // caused.
      capture_.Clear();
   }
   void TearDown() override {
      // Still null if the setup or the test stopped before MakeProvider.
      if (provider_) {
         // A poll that runs now ends before the provider goes.
         ASSERT_TRUE(ZarvTesting::Eventually([&] { return !provider_->IsPollRunning(); }));
         provider_ = nullptr;
      }
      FeatureList[FEATURE_REMOTE_PLACEMENT] = remotePlacement_;
      Brask::Service::SetLoggerLevel("Hal", "info", false);
      HalCnxServiceTest::TearDown();
      scoped_.reset();
   }

   // A test that changes a feature must do so before this call, since OnConnect already decides
   // whether to arm the timer.
   void MakeProvider() {
      provider_ = new StatsProviderImpl();
      provider_->OnConnect();
   }

   // The first name is the one callers pass to the provider; the second is the one the service
   // double knows the VM by, as in Sample("vm-1", ...).
   void AddVm(const std::string &id, const std::string &moId) {
      Ref<Vask::Inventory::Vm> vm(new Vask::Inventory::Vm());
      vm->id = id;
      vm->moId = moId;
      inventory_->AddVmsToHost({vm}, Vask::Inventory::InventoryManagerImpl::GetLocalHostId());
   }
   // The values are pairs of counter id and value separated by spaces, such as "262145=20
   // 262144=700". The moment of the call matters, because the provider compares the stamps of the
   // host's and the VM's samples.
   void Sample(const std::string &entity, const std::string &values) {
      Command("perf sample " + entity + " " + values);
   }
   // Counts over the whole list of recorded calls, so tests with a precise expectation after other
   // activity subtract a count taken earlier.
   size_t QueryPerfCalls() {
      size_t n = 0;
      for (const std::string &method : Methods()) {
         n += method == "QueryPerf" ? 1 : 0;
      }
      return n;
   }
   bool HalLogged(int level, const std::string &text) {
      for (const std::string &line : ZarvTesting::Texts(capture_, level, "Hal")) {
         if (line.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }
   // Advances to just before the due time, sees nothing, then to it.
   void ExpectPollAfter(int64_t micros, Deliveries &deliveries, size_t before) {
      // For a period of 20 s this advances 19.999 s, expects the count unchanged, then adds the
      // last millisecond and expects one more delivery. A poll that comes too early fails the
      // first half, one that comes too late the second.
      clock_->Advance(micros - 1000);
      // The poll delivers on another thread. Without this pause an early delivery could arrive
      // just after the check and go unnoticed.
      ZarvTesting::Briefly();
      EXPECT_EQ(deliveries.Count(), before);
      clock_->Advance(1000);
      EXPECT_TRUE(deliveries.WaitFor(before + 1));
   }
   void Query(const std::string &vmId, Deliveries &deliveries) {
      // The window reaches an hour to either side of the time of the call, so samples taken before
      // it and polls 20 s later both fall inside.
      Brask::DateTime start = Brask::DateTime::FromMicros(clock_->WallMicros() - 3600 * kSecond, false);
      Brask::DateTime end = Brask::DateTime::FromMicros(clock_->WallMicros() + 3600 * kSecond, false);
      provider_->QueryStats(vmId, start, end, Pektra::Optional<int32_t>(), nullptr, deliveries.QueryCallback());
   }

   ZarvTesting::WatchedClock *clock_ = nullptr;
   std::unique_ptr<Brask::System::ScopedClock> scoped_;
   Ref<Vask::Inventory::InventoryManagerImpl> inventory_;
   Ref<StatsProviderImpl> provider_;
   const uint8_t *remotePlacement_ = nullptr;
};

TEST_F(StatsProviderTest, ASubscriptionArmsAPollThatItsRemovalLeavesArmed) {
   MakeProvider();
   EXPECT_FALSE(provider_->IsPollArmed());
   EXPECT_TRUE(HalLogged(kLogVerbose, "No stats listeners! Nothing to do!"));
   Deliveries deliveries;
   ASSERT_TRUE(provider_->SubscribeForQuickStats("vm-9", deliveries.QuickStatsCallback()));
   EXPECT_TRUE(provider_->IsPollArmed());
   // Removal takes the subscription away but not the timer, so the poll still runs once with
   // nobody to serve.
   provider_->UnsubscribeForQuickStats("vm-9");
   EXPECT_TRUE(provider_->IsPollArmed());

   clock_->Advance(20 * kSecond);
   // Only the host is asked, and nothing is armed afterwards.
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return QueryPerfCalls() == 1 && !provider_->IsPollArmed(); }));
   ZarvTesting::Briefly();
   EXPECT_EQ(QueryPerfCalls(), 1u);
   // This VM was never added to the inventory. The missing warning shows that the poll did not
   // even try to look up the removed subscription.
   EXPECT_FALSE(HalLogged(kLogWarning, "MoRef is not found for vm-9"));
   EXPECT_EQ(deliveries.Count(), 0u);
}

TEST_F(StatsProviderTest, TheNextPollFollowsTheRefreshRateFromTheLastPoll) {
   MakeProvider();
   Deliveries deliveries;
   // Before any poll: one period of 20 s.
   Query("vm-9", deliveries);
   // The VM is unknown on purpose: the error it gets needs no sample, and its arrival marks the
   // moment the poll ran.
   ExpectPollAfter(20 * kSecond, deliveries, 0);
   EXPECT_TRUE(deliveries.Get()[0].notFound);
   EXPECT_EQ(deliveries.Get()[0].error, "Entity with stats is not found");
   // The delivery can be seen before the poll has finished. Waiting for the timer to go idle makes
   // the next query arm a new one, computed from the poll just done.
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return !provider_->IsPollArmed(); }));

   // The last poll 5 s ago: in 15 s.
   clock_->Advance(5 * kSecond);
   Query("vm-9", deliveries);
   // The period counts from the last poll and not from the query: 20 s less the 5 s already gone
   // leaves 15 s.
   ExpectPollAfter(15 * kSecond, deliveries, 1);

   // 25 s ago: at once.
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return !provider_->IsPollArmed(); }));
   clock_->Advance(25 * kSecond);
   Query("vm-9", deliveries);
   // With 25 s gone the 20 s period is already over, so the delivery must come without any further
   // move of the clock.
   EXPECT_TRUE(deliveries.WaitFor(3));
}

TEST_F(StatsProviderTest, HeartbeatCountsGiveTheirStatus) {
   AddVm("/vmfs/volumes/ds1/vm-1/vm-1.cfg", "vm-1");
   MakeProvider();
   Deliveries deliveries;
   ASSERT_TRUE(provider_->SubscribeForQuickStats("/vmfs/volumes/ds1/vm-1/vm-1.cfg", deliveries.QuickStatsCallback()));
   struct Case {
      int64_t count;
      uint8_t status;
      int32_t hbValue;
   };
   // The counts sit on the edges of the ranges: 19 gives status 1, 18 and 11 are the two ends of
   // status 2, and 10 gives 3. A count of -1 stands for no value and gives status 0.
   const std::vector<Case> cases{{19, 1, 19}, {18, 2, 18}, {11, 2, 11}, {10, 3, 10}, {-1, 0, 0}};
   for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].count);
      // The host gets a fresh sample in each round, at the same clock time as the VM, because a VM
      // sample is delivered only when its stamp matches the host's.
      Sample("ha-host", "262144=100");
      // The uptime differs in each round, 600 to 604, so a delivery left over from an earlier
      // round would not pass.
      Sample("vm-1", "262145=" + std::to_string(cases[i].count) + " 262144=" + std::to_string(600 + i));
      clock_->Advance(20 * kSecond);
      ASSERT_TRUE(deliveries.WaitFor(i + 1));
      Delivery d = deliveries.Get()[i];
      ASSERT_TRUE(d.stats);
      ASSERT_TRUE(d.stats->vmStats);
      EXPECT_EQ(d.stats->vmStats->hbStatus, cases[i].status);
      // Holds for the count of -1 too: the value is then reported as set, with 0 in place of the
      // negative number.
      EXPECT_TRUE(d.stats->vmStats->hbValue.isSet);
      EXPECT_EQ(d.stats->vmStats->hbValue.value, cases[i].hbValue);
      EXPECT_TRUE(d.stats->vmStats->uptime.isSet);
      EXPECT_EQ(d.stats->vmStats->uptime.value, static_cast<int32_t>(600 + i));
      EXPECT_EQ(d.stats->sampleInterval.value, 20);
      EXPECT_TRUE(d.stats->sampleInterval.isSet);
   }
   EXPECT_TRUE(HalLogged(kLogWarning, "VM CounterId 262145 has no value"));
}

TEST_F(StatsProviderTest, AVmSampleNotStampedAsTheHostsIsNotDelivered) {
   AddVm("vm-1.cfg", "vm-1");
   MakeProvider();
   Deliveries deliveries;
   ASSERT_TRUE(provider_->SubscribeForQuickStats("vm-1.cfg", deliveries.QuickStatsCallback()));
   Sample("ha-host", "262144=100");
   // Puts the VM's sample one second after the host's. Together with the 19 s below this makes the
   // full 20 s period, so the poll is due with two stamps that differ.
   clock_->Advance(kSecond);
   Sample("vm-1", "262145=20");
   size_t calls = QueryPerfCalls();
   clock_->Advance(19 * kSecond);
   ASSERT_TRUE(
      ZarvTesting::Eventually([&] { return HalLogged(kLogWarning, "No new sample of quick stats for vm-1.cfg"); }));
   // Shows that the poll did query, so the empty delivery list comes from the stamp and not from a
   // poll that never ran.
   EXPECT_GT(QueryPerfCalls(), calls);
   EXPECT_EQ(deliveries.Count(), 0u);
}

TEST_F(StatsProviderTest, ASecondSubscriptionIsRefusedAndTheFirstCallbackStays) {
   AddVm("vm-1.cfg", "vm-1");
   MakeProvider();
   Deliveries first;
   Deliveries second;
   ASSERT_TRUE(provider_->SubscribeForQuickStats("vm-1.cfg", first.QuickStatsCallback()));
   // Subscriptions are kept by VM id, one callback for each. The refusal must leave the first
   // entry as it was, which the delivery below confirms.
   EXPECT_FALSE(provider_->SubscribeForQuickStats("vm-1.cfg", second.QuickStatsCallback()));
   Sample("ha-host", "262144=100");
   Sample("vm-1", "262145=20");
   clock_->Advance(20 * kSecond);
   ASSERT_TRUE(first.WaitFor(1));
   EXPECT_EQ(second.Count(), 0u);
}

TEST_F(StatsProviderTest, WithRemotePlacementTheHostsLoadReachesTheInventory) {
   // Must come before MakeProvider, because the provider is expected to be armed as soon as it
   // connects.
   FeatureList[FEATURE_REMOTE_PLACEMENT] = &gFeatureEnabled;
   Ref<HostChanges> changes(new HostChanges());
   ASSERT_TRUE(Vask::Notifications::AddListener<Vask::Notifications::HostStateChange>(changes.GetPtr()));
   MakeProvider();
   // Armed without any subscriber.
   EXPECT_TRUE(provider_->IsPollArmed());
   Sample("ha-host", "262144=1 5=1500 65611=2097152");
   clock_->Advance(20 * kSecond);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return changes->Get().size() == 1; }));
   Ref<Vask::Notifications::HostStateChange> first = changes->Get()[0];
   EXPECT_EQ(first->hostId, Vask::Inventory::InventoryManagerImpl::GetLocalHostId());
   EXPECT_TRUE(first->memLoadMB.isSet);
   // The memory counter is given in units 1024 times smaller than the result: 2097152 / 1024 =
   // 2048. The CPU value passes through unchanged.
   EXPECT_EQ(first->memLoadMB.value, 2048);
   EXPECT_TRUE(first->cpuLoadMHz.isSet);
   EXPECT_EQ(first->cpuLoadMHz.value, 1500);

   // The inventory announces only a record that changed its host: the CPU load moves, the invalid
   // memory value is left out.
   Sample("ha-host", "262144=1 5=1700 65611=0");
   clock_->Advance(20 * kSecond);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return changes->Get().size() == 2; }));
   EXPECT_FALSE(changes->Get()[1]->memLoadMB.isSet);
   EXPECT_EQ(changes->Get()[1]->cpuLoadMHz.value, 1700);
   EXPECT_TRUE(HalLogged(kLogError, "Host CounterId 65611 returns invalid value 0"));
   // The listener was registered outside the fixture, so no teardown removes it and the test has
   // to do it.
   Vask::Notifications::RemoveListener<Vask::Notifications::HostStateChange>(changes.GetPtr());
}

TEST_F(StatsProviderTest, TwoQueriesForOneVmAreServedInTwoPassesOfOnePoll) {
   AddVm("vm-1.cfg", "vm-1");
   MakeProvider();
   Sample("vm-1", "262145=20 262144=700");
   Deliveries deliveries;
   Query("vm-1.cfg", deliveries);
   Query("vm-1.cfg", deliveries);
   Query("vm-7.cfg", deliveries);
   // Taken after the queries are queued and before the clock moves, so the difference below covers
   // the poll alone.
   size_t calls = QueryPerfCalls();
   clock_->Advance(20 * kSecond);
   ASSERT_TRUE(deliveries.WaitFor(3));
   // The handlers of a pass are kept by entity, so two requests for one VM cannot share a pass:
   // the second waits for the next one, which makes two calls. The unknown VM adds none.
   EXPECT_EQ(QueryPerfCalls() - calls, 2u);
   std::vector<Delivery> got = deliveries.Get();
   // Two converted metrics for the VM, then the unknown VM's error at the end of the poll.
   for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(got[i].vmId, "vm-1.cfg");
      // The data is requested as CSV. The cast succeeds only if the provider turned it into the
      // normal form before calling back.
      auto *metric = dynamic_cast<PerformanceManager::EntityMetric *>(got[i].metric.GetPtr());
      ASSERT_NE(metric, nullptr);
      ASSERT_TRUE(metric->sampleInfo);
      EXPECT_EQ(metric->sampleInfo->GetLength(), 1u);
   }
   EXPECT_EQ(got[2].vmId, "vm-7.cfg");
   EXPECT_TRUE(got[2].notFound);
}

TEST_F(StatsProviderTest, ACsvResultThatDoesNotConvertIsABadCsvMetric) {
   AddVm("vm-1.cfg", "vm-1");
   MakeProvider();
   Sample("vm-1", "262145=20");
   Command("perf garble vm-1");
   Deliveries deliveries;
   Query("vm-1.cfg", deliveries);
   clock_->Advance(20 * kSecond);
   ASSERT_TRUE(deliveries.WaitFor(1));
   // A result that cannot be converted still answers the waiter, with an error and no metric, so
   // the request does not stay open.
   EXPECT_EQ(deliveries.Get()[0].error, "Bad CSV metric");
   EXPECT_FALSE(deliveries.Get()[0].metric);
   EXPECT_TRUE(HalLogged(kLogError, "Unable to convert CSV metric to normal for vm-1.cfg"));
}

TEST_F(StatsProviderTest, APollWhileDisconnectedFailsEveryWaiterAndForgetsTheSubscriptions) {
   AddVm("vm-1.cfg", "vm-1");
   MakeProvider();
   Deliveries deliveries;
   ASSERT_TRUE(provider_->SubscribeForQuickStats("vm-1.cfg", deliveries.QuickStatsCallback()));
   Query("vm-1.cfg", deliveries);
   // Disconnecting does not cancel the timer or call the waiters. They hear of it only when the
   // armed poll runs 20 s later.
   provider_->OnDisconnect();
   size_t calls = QueryPerfCalls();
   clock_->Advance(20 * kSecond);
   // Two deliveries are due, one for the subscription and one for the query, both through the same
   // recorder.
   ASSERT_TRUE(deliveries.WaitFor(2));
   for (const Delivery &d : deliveries.Get()) {
      EXPECT_TRUE(d.notConnected) << d.vmId;
      EXPECT_EQ(d.error, "Stats provider is not connected");
   }
   // The poll checks the connection before it asks the service, so no call goes out.
   EXPECT_EQ(QueryPerfCalls(), calls);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return !provider_->IsPollArmed(); }));
   // The same line was logged when the provider first connected. Clearing the capture ties the
   // check below to the reconnect.
   capture_.Clear();
   provider_->OnConnect();
   // Nothing is armed after the reconnect, since the failed poll dropped the subscription; a
   // client must subscribe again.
   EXPECT_FALSE(provider_->IsPollArmed());
   EXPECT_TRUE(HalLogged(kLogVerbose, "No stats listeners! Nothing to do!"));
}

}  // namespace
