// The road of a request in remote mode through the placement service and the agent's own engines:
// the request is prepared (the distributed-storage file check going to the host-management service
// double), published for the management server, answered through the agent service's
// "setPlacementUpdate", and the recommendation handed to execution.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zarv/vask/ravik/inventory/datastore.h"
#include "zarv/vask/ravik/inventory/hal/halCnxTestSupport.h"
#include "zarv/vask/ravik/inventory/hal/halDatastoreSystem.h"
#include "zarv/vask/ravik/placement/placementFileAccessTestSupport.h"
#include "zarv/vask/ravik/placement/placementServiceTestSupport.h"
#include "zarv/vask/ravik/placement/remotePlacementEngineStub.h"
#include "zarv/vask/ravik/placement/simplePlacementEngine.h"
#include "zarv/vask/ravik/ravikServiceTestSupport.h"

namespace {

using Brask::Ref;
using testing::_;

// Runs the real placement service with its local and remote engines, while the result targets stay
// the fixture's mock so that a test can see what is answered and executed. SetUp makes this node
// master of a cluster with two live hosts and one dead one, and registers two VMs whose file
// checks come out differently.
class RemotePlacementRoadTest : public PlacementServiceTesting::ServiceFixtureOn<HalCnxTesting::HalCnxServiceTest> {
protected:
   static constexpr const char *kReachable = "/dunmar/volumes/pelvo:1/vm-1/vm-1.vmx";
   static constexpr const char *kUnreachable = "/dunmar/volumes/pelvo:1/vm-2/vm-2.vmx";

   void SetUp() override {
      HalCnxServiceTest::SetUp();
      // A fatal failure inside a helper returns from the helper alone; the macro makes it end
      // SetUp as well.
      ASSERT_NO_FATAL_FAILURE(ConnectAgentWithDatastoreSystem());

      inventory_ = Vask::Inventory::InventoryManagerImpl::Init();
      ravikService_ = std::make_unique<RavikServiceTesting::ScopedService>();
      // The inventory and the agent service are told of mastership separately, in that order.
      inventory_->ApplyClusterState(Vask::Inventory::InventoryManagerImpl::kMaster);
      ravikService_->AnnounceState(Vask::Inventory::InventoryManagerImpl::kMaster);
      FileAccessTesting::AddLocalDatastore(*inventory_, "/dunmar/volumes/pelvo:1", Vask::Inventory::kDsTypePelvo);
      // The flag is set under the fixture's lock, like the other state that service threads may
      // read.
      Locked([&] { return pelvo_ = true; });
      AddLiveHost("host-2");
      AddLiveHost("host-3");
      AddLiveHost("host-1", 2);  // the host that died
      AddInventoryVm(kReachable);
      AddInventoryVm(kUnreachable);
      // The double is told its answers before a request is sent: one path reachable, the other
      // not, so that a single request splits into a published part and a refused part.
      Command(std::string("vmfile []") + kReachable + " accessible");
      Command(std::string("vmfile []") + kUnreachable + " inaccessible");

      // The service's own engines in place of the fixture's mocks.
      service_ = new Vask::Placement::PlacementServiceImpl(PlacementServiceTesting::kDovcTimeout);
      service_->SetResultTargetsForTest(Ref<Vask::Placement::PlacementServiceImpl::ResultTargets>(targets_.GetPtr()));
      // The simple engine reads the same data source as the service, so both see the same hosts
      // and VMs; the remote engine takes none.
      service_->SetDataSourceAndEngines(
         dataSource_.GetPtr(),
         Ref<Vask::Placement::PlacementEngine>(new Vask::Placement::SimplePlacementEngine(dataSource_.GetPtr())),
         Ref<Vask::Placement::PlacementEngine>(new Vask::Placement::RemotePlacementEngineStub()));
      Vask::Placement::SetPlacementServiceForTest(Ref<Vask::Placement::PlacementService>(service_.GetPtr()));
      // Without this, gmock would answer with the type's default value, false for a bool.
      ON_CALL(*targets_, ApplyRecommendation(_, _)).WillByDefault(testing::Return(true));
      // Here vms and recommendedHosts run in parallel, and each recommendedHosts value is a
      // position in hostIndex. With hostIndex {"host-3"} and recommendedHosts {0}, the first VM is
      // recorded as "<path> on host-3". The at() calls throw on a position out of range.
      ON_CALL(*targets_, ExecuteRecommendations(_)).WillByDefault([this](Vask::SimpleHostRecommendation *rec) {
         std::lock_guard<std::mutex> hold(mutex_);
         for (size_t i = 0; i < rec->vms->GetValues().size(); ++i) {
            executed_.push_back(rec->vms->GetValues()[i] + " on " +
                                rec->hostIndex->GetValues().at(rec->recommendedHosts->GetValues().at(i)));
         }
      });
   }
   // The placement service is withdrawn before the agent service goes, and the base fixture is
   // taken down last.
   void TearDown() override {
      Vask::Placement::SetPlacementServiceForTest({});
      ravikService_.reset();
      HalDatastoreSystem::Set(nullptr);
      HalCnxServiceTest::TearDown();
   }

   Ref<Vask::Inventory::InventoryManagerImpl> inventory_;
   std::unique_ptr<RavikServiceTesting::ScopedService> ravikService_;
   std::vector<std::string> executed_;  // under mutex_
};

TEST_F(RemotePlacementRoadTest, ADeadHostsVmsArePublishedAnsweredAndExecuted) {
   service_->SubmitRequest(Request(11, {{kReachable, "VmFailover"}, {kUnreachable, "VmFailover"}}));
   // Preparation runs apart from the test's thread, so the test polls; the id check keeps it from
   // taking another request for this one.
   ASSERT_TRUE(ZarvTesting::Eventually([&] {
      Ref<Vask::PlacementRequest> published = ravikService_->Published();
      return published && published->requestId == 11;
   }));
   // Only the VM whose files the host reaches is published, for the live hosts.
   Ref<Vask::PlacementRequest> published = ravikService_->Published();
   // Fatal on purpose, since the next line reads entry 0.
   ASSERT_EQ(published->GetEntries()->GetLength(), 1u);
   EXPECT_EQ(published->GetEntries()->Get(0)->vmCfgPath, kReachable);
   EXPECT_THAT(published->GetVisibleHosts()->GetValues(), testing::UnorderedElementsAre("host-2", "host-3"));

   Ref<Vask::PlacementUpdate> answer = Update(11, "RequestCompleted");
   answer->recommendation = new Vask::SimpleHostRecommendation();
   // The answer names one host, so the 0 in recommendedHosts below stands for "host-3".
   answer->recommendation->hostIndex = new Pektra::Array<std::string>({"host-3"});
   answer->recommendation->vms = new Pektra::Array<std::string>({kReachable});
   answer->recommendation->types = new Pektra::Array<std::string>({"VmFailover"});
   answer->recommendation->recommendedHosts = new Pektra::Array<int32_t>({0});
   (*ravikService_)->SetPlacementUpdate(answer.GetPtr());

   // The lock is taken anew at each look and let go between looks, so the executing callback can
   // get in.
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return Locked([&] { return !executed_.empty(); }); }));
   EXPECT_EQ(Locked([&] { return executed_; }), std::vector<std::string>{std::string(kReachable) + " on host-3"});
   // Both VMs are settled by one answer to request 11: the refusal of the unreachable VM is kept
   // while the other is with the management server, and comes out with the completion.
   ASSERT_EQ(Answers().size(), 1u);
   EXPECT_EQ(Answers()[0].requestId, 11);
   EXPECT_FALSE(Answers()[0].released);
   EXPECT_EQ(Answers()[0].notPlaced,
             std::vector<std::string>{std::string(kUnreachable) + " VmInaccessible VmFailover CannotAccessVmConfig"});
}

// No recommendation is sent in this test, so what gets executed has to come from the simple
// engine, which needs host capacities to choose by.
TEST_F(RemotePlacementRoadTest, AViewMismatchHandsThePublishedRequestToTheSimpleEngine) {
   for (const char *host : {"host-2", "host-3"}) {
      Ref<Vask::Inventory::Host> record(new Vask::Inventory::Host(host));
      record->numCpuCores = 8;
      record->cpuFrequencyHz = 2000000000;
      record->totalMemoryBytes = 16LL << 30;
      // Each host has 8 cores at 2 GHz, 16000 MHz in all. The load leaves host-2 with 8000 MHz
      // free and host-3 with all 16000, which is why host-3 is expected below.
      record->cpuLoadMHz = std::string(host) == "host-2" ? 8000 : 0;
      // The hold lasts for one round of the loop and covers the change to the inventory.
      ZarvMutexHold hold(inventory_->GetLock());
      inventory_->AddHosts({record});
   }
   service_->SubmitRequest(Request(12, {{kReachable, "VmFailover"}}));
   ASSERT_TRUE(ZarvTesting::Eventually([&] {
      Ref<Vask::PlacementRequest> published = ravikService_->Published();
      return published && published->requestId == 12;
   }));
   (*ravikService_)->SetClusterViewMismatch();
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return Locked([&] { return !executed_.empty(); }); }));
   EXPECT_EQ(Locked([&] { return executed_; }), std::vector<std::string>{std::string(kReachable) + " on host-3"});
   EXPECT_TRUE(Logged(Brask::Service::kLogVerbose, "Cluster view mismatch (request 12)"));
   // The management server's late answer finds nothing to answer.
   (*ravikService_)->SetPlacementUpdate(Update(12, "RequestCompleted").GetPtr());
   // The count is still the one answer from the simple engine's run.
   EXPECT_EQ(Answers().size(), 1u);
}

}  // namespace
