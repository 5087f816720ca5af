// Requests made while another is out, on their road from the placement manager's passes through
// the placement service's queue to the remote and simple engines and on to execution: two slaves
// die a few seconds apart, the first one's VMs are published for the management server, and the
// second one's must not wait a whole round more than the first's.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/mocks/execution/recordingExecutionManager.h"
#include "zarv/vask/ravik/core/dumpRecorderTestSupport.h"
#include "zarv/vask/ravik/core/eventManagerTestSupport.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/interfaces/clusterSlaveState.h"
#include "zarv/vask/ravik/interfaces/placementRequests.h"
#include "zarv/vask/ravik/inventory/hostStateChangeTestSupport.h"
#include "zarv/vask/ravik/placement/placementManager.h"
#include "zarv/vask/ravik/placement/placementServiceTestSupport.h"
#include "zarv/vask/ravik/placement/recordRepository.h"
#include "zarv/vask/ravik/placement/remotePlacementEngineStub.h"
#include "zarv/vask/ravik/placement/simplePlacementEngine.h"

namespace PlacementServiceTesting {
namespace {

using Brask::Service::kLogInfo;
using Vask::PlacementType;
using Vask::Placement::PlacementManagerImpl;

constexpr uint32_t kClusterSlave = 2;
constexpr uint32_t kClusterMaster = 3;

// The agent service's published request as the management server reads it. A gate, when set,
// holds the next publication until the test opens it.
class PublishedRequests : public Vask::Placement::PlacementRequests, public Brask::ObjectImpl {
public:
   bool PublishVmPlacementRequest(Vask::PlacementRequest *request) override {
      std::shared_future<void> gate;
      {
         std::lock_guard<std::mutex> hold(_mutex);
         gate = std::exchange(_gate, {});
         if (gate.valid()) {
            _held.set_value();
         }
      }
      if (gate.valid()) {
         gate.wait();
      }
      std::lock_guard<std::mutex> hold(_mutex);
      _current = request;
      _ids.push_back(request->requestId);
      return true;
   }
   bool GetVmPlacementRequest(Brask::Ref<Vask::PlacementRequest> &result) override {
      std::lock_guard<std::mutex> hold(_mutex);
      result = _current;
      return true;
   }

   // The next publication waits for the returned promise; the future is ready once it waits.
   std::promise<void> HoldNext(std::future<void> &held) {
      std::promise<void> open;
      std::lock_guard<std::mutex> hold(_mutex);
      _gate = open.get_future().share();
      _held = std::promise<void>();
      held = _held.get_future();
      return open;
   }
   std::vector<int32_t> Ids() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _ids;
   }

private:
   std::mutex _mutex;
   Brask::Ref<Vask::PlacementRequest> _current;
   std::vector<int32_t> _ids;
   std::shared_future<void> _gate;
   std::promise<void> _held;
};

// The real manager's passes and records, the service with its own two engines, the published
// request, and a recording execution.
class PlacementQueueRoadTest : public ServiceFixture {
protected:
   PlacementQueueRoadTest() {
      {
         // Made in local mode, so that the manager makes no service of its own.
         HostChangeTesting::ScopedRemotePlacement local(false);
         manager_ = Brask::MakeRef<PlacementManagerImpl>();
      }
      remoteMode_ = std::make_unique<HostChangeTesting::ScopedRemotePlacement>(true);
      Vask::Placement::PlacementManager::Publish(manager_);
      Ref<Vask::ConfigInfoEx> config(new Vask::ConfigInfoEx());
      config->teskConfig = new Tamsk::Cluster::TeskConfigInfo();
      config->teskConfig->enabled = true;
      config->teskConfig->hostMonitoring = std::string("enabled");
      config->teskConfig->defaultVmSettings = new Tamsk::Cluster::TeskVmSettings();
      config->teskConfig->defaultVmSettings->restartPriority = std::string("medium");
      manager_->SetClusterConfig(config);

      service_ = new PlacementServiceImpl(kDovcTimeout);
      service_->SetResultTargetsForTest(nullptr);
      service_->SetDataSourceAndEngines(
         dataSource_.GetPtr(),
         Ref<Vask::Placement::PlacementEngine>(new Vask::Placement::SimplePlacementEngine(dataSource_.GetPtr())),
         Ref<Vask::Placement::PlacementEngine>(new Vask::Placement::RemotePlacementEngineStub()));
      Vask::Placement::SetPlacementServiceForTest(Ref<Vask::Placement::PlacementService>(service_.GetPtr()));
      Vask::Placement::PlacementRequests::Publish(Ref<Vask::Placement::PlacementRequests>(published_.GetPtr()));

      const std::string local = Vask::Inventory::InventoryManagerImpl::GetLocalHostId();
      {
         ZarvMutexHold hold(inventory_->GetLock());
         Hosts().clear();
         for (const std::string &id : {local, std::string("host-3.example")}) {
            Ref<Vask::Inventory::Host> host(new Vask::Inventory::Host(id));
            host->unreservedCpu = 20000;
            host->unreservedMem = 8192LL * 1048576;
            Hosts()[id] = host;
         }
      }
      AddLiveHost(local);
      AddLiveHost("host-3.example");
      AddLiveHost("host-1.example", Vask::Cluster::kSlaveDead);
      AddLiveHost("host-2.example", Vask::Cluster::kSlaveDead);
      for (int i = 1; i <= 8; ++i) {
         AddInventoryVm("vm-" + std::to_string(i));
      }
      Become(kClusterMaster);
   }
   ~PlacementQueueRoadTest() override {
      // Every timer still armed (the manager's pass, the remote engine's waits) runs now and finds
      // nothing to do; the clock moves once a pass still running has re-armed.
      Become(kClusterSlave);
      manager_->Shutdown();
      Vask::Placement::PlacementManager::Publish(nullptr);
      EXPECT_TRUE(clock_.AdvanceWhenIdle(3600 * kSecond)) << Brask::System::SimulatedClock::LastBusyThreads();
      EXPECT_TRUE(ZarvTesting::Eventually([this] { return manager_->GetRefCount() == 1; }));
      EXPECT_TRUE(ZarvTesting::Eventually([this] { return !service_->IsProcessing(); }));
      EXPECT_TRUE(DumpTesting::WaitForFailoverDumps());
      Vask::Placement::PlacementRequests::Publish(nullptr);
      Vask::Placement::SetPlacementServiceForTest(nullptr);
      remoteMode_.reset();
   }

   void Become(uint32_t state) {
      Vask::Notifications::Notification<Vask::Notifications::ClusterStateChange> n(
         new Vask::Notifications::ClusterStateChange(state));
      manager_->Handle(&n);
   }
   // A slave died: its VMs go to the manager, as VM operations hands them on.
   void Dies(const std::vector<std::string> &vms) {
      PlacementManagerImpl::PlacementMap map;
      for (const std::string &vm : vms) {
         map[vm] = PlacementType::VmFailover;
      }
      manager_->PlaceVms(map);
   }
   // The request ids the records hold now, in order.
   std::vector<int32_t> Requests() {
      ZarvMutexHold hold(manager_->GetRequestLock());
      std::vector<int32_t> ids;
      for (const auto &entry : manager_->GetRepository()->GetRequestRecords()) {
         ids.push_back(entry.first);
      }
      std::sort(ids.begin(), ids.end());
      return ids;
   }
   Vask::Placement::VmState StateOf(const std::string &vm) {
      ZarvMutexHold hold(manager_->GetRequestLock());
      Vask::Placement::VmState state = Vask::Placement::TO_BE_PLACED;
      PlacementType type;
      EXPECT_TRUE(manager_->GetRepository()->GetVmStateAndType(vm, state, type)) << vm;
      return state;
   }
   // How often execution was handed each VM.
   std::map<std::string, int> Executed() {
      std::map<std::string, int> out;
      for (const auto &recommendation : execution_.manager->Executed()) {
         for (const std::string &vm : recommendation->GetVms()->GetValues()) {
            ++out[vm];
         }
      }
      return out;
   }
   // Each of the VMs exactly once, and no other.
   bool ExecutedOnce(const std::vector<std::string> &vms) {
      std::map<std::string, int> once;
      for (const std::string &vm : vms) {
         once[vm] = 1;
      }
      return Executed() == once;
   }
   // The management server's answer: every VM of the request on host-3.
   void Answer(int32_t requestId, const std::vector<std::string> &vms) {
      Ref<Vask::PlacementUpdate> update = Update(requestId, "RequestCompleted");
      update->recommendation = new Vask::SimpleHostRecommendation();
      update->recommendation->hostIndex = new Pektra::Array<std::string>({"host-3.example"});
      update->recommendation->vms = new Pektra::Array<std::string>(vms);
      update->recommendation->types =
         new Pektra::Array<std::string>(std::vector<std::string>(vms.size(), "VmFailover"));
      update->recommendation->recommendedHosts = new Pektra::Array<int32_t>(std::vector<int32_t>(vms.size(), 0));
      service_->SetPlacementUpdate(requestId, update.GetPtr());
   }

   DumpTesting::ScopedDumps dumps_;
   EventTesting::ScopedEventHost eventHost_{kOwnHost};
   ExecutionMocks::ScopedRecordingExecution execution_;
   Ref<PublishedRequests> published_{new PublishedRequests()};
   Ref<PlacementManagerImpl> manager_;
   std::unique_ptr<HostChangeTesting::ScopedRemotePlacement> remoteMode_;
};

// The second slave dies 5 s after the first, while the first one's request waits for the
// management server; the clock never passes 15 s after the second's death.
TEST_F(PlacementQueueRoadTest, ASecondDeadSlavesVmsArePlacedWithinTheWaitOfItsOwnRequest) {
   struct Case {
      const char *what;
      bool serverAnswers;
      std::vector<std::string> firstVms;
      std::vector<std::string> secondVms;
   };
   const Case cases[] = {
      {"the management server answers", true, {"vm-1", "vm-2"}, {"vm-3", "vm-4"}},
      {"the management server stays silent", false, {"vm-5", "vm-6"}, {"vm-7", "vm-8"}},
   };
   std::vector<std::string> executed;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      const size_t publishedBefore = published_->Ids().size();
      auto publishedSince = [&] {
         std::vector<int32_t> ids = published_->Ids();
         return std::vector<int32_t>(ids.begin() + static_cast<std::ptrdiff_t>(publishedBefore), ids.end());
      };
      Dies(c.firstVms);
      ASSERT_EQ(Requests().size(), 1u);
      const int32_t first = Requests()[0];
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return publishedSince() == std::vector<int32_t>{first}; }));

      clock_.Advance(5 * kSecond);
      Dies(c.secondVms);
      ASSERT_EQ(Requests().size(), 2u);
      const int32_t second = Requests()[1];
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return !service_->IsProcessing(); }));
      // One request at a time goes to the management server.
      EXPECT_EQ(publishedSince(), std::vector<int32_t>{first});

      if (c.serverAnswers) {
         clock_.Advance(3 * kSecond);
         Answer(first, c.firstVms);
         // The second goes out as soon as the first is answered, and is answered in its turn.
         ASSERT_TRUE(ZarvTesting::Eventually([&] { return publishedSince() == std::vector<int32_t>{first, second}; }));
         clock_.Advance(1 * kSecond);
         Answer(second, c.secondVms);
      } else {
         // The first's wait ends: the simple engine takes it, and with it the second, which waited
         // behind it, rather than publishing the second for another whole wait.
         clock_.Advance(10 * kSecond);
      }
      executed.insert(executed.end(), c.firstVms.begin(), c.firstVms.end());
      executed.insert(executed.end(), c.secondVms.begin(), c.secondVms.end());
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return ExecutedOnce(executed); })) << Executed().size();
      EXPECT_TRUE(ZarvTesting::Eventually([&] { return Requests().empty() && !service_->IsProcessing(); }));
      if (!c.serverAnswers) {
         EXPECT_EQ(publishedSince(), std::vector<int32_t>{first});
      }
      for (const std::string &vm : executed) {
         EXPECT_EQ(StateOf(vm), Vask::Placement::BEING_PLACED) << vm;
      }
   }
}

// The second slave's VMs are handed over while the request loop is still publishing the first
// one's: the service keeps the second request, so the manager keeps it on record as out, and its
// VMs are placed once, with the first.
TEST_F(PlacementQueueRoadTest, ARequestMadeWhileTheLoopPublishesIsKeptOnRecord) {
   std::future<void> held;
   std::promise<void> open = published_->HoldNext(held);
   Dies({"vm-1", "vm-2"});
   held.wait();
   ASSERT_TRUE(service_->IsProcessing());

   Dies({"vm-3", "vm-4"});
   EXPECT_FALSE(Logged(kLogInfo, "Request was NOT accepted by Placement Service."));
   EXPECT_EQ(Requests().size(), 2u);
   for (const char *vm : {"vm-3", "vm-4"}) {
      EXPECT_EQ(StateOf(vm), Vask::Placement::BEING_PLACED) << vm;
   }
   open.set_value();
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return !service_->IsProcessing() && published_->Ids().size() == 1; }));

   clock_.Advance(15 * kSecond);
   ASSERT_TRUE(ZarvTesting::Eventually([&] {
      return ExecutedOnce({"vm-1", "vm-2", "vm-3", "vm-4"});
   })) << Executed().size();
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return Requests().empty(); }));
}

}  // namespace
}  // namespace PlacementServiceTesting
