// The component-protection policy end to end on a simulated clock: datastore changes through the
// policy into the real component-protection manager and its states, whose pending-work passes issue
// the terminations and resets to the host.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tamsk/lib/brask/system/clock.h"
#include "testing/mocks/cluster/mockClusterManager.h"
#include "testing/mocks/inventory/mockInventoryOperationProvider.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/core/eventManagerTestSupport.h"
#include "zarv/vask/ravik/policies/localVmcpPolicyTestSupport.h"
#include "zarv/vask/ravik/vmcp/vmcpVmReservationManager.h"

namespace {

using Brask::Ref;
using InventoryMocks::MockInventoryOperationProvider;
using testing::_;
using testing::NiceMock;
using namespace PolicyTesting;

using ZarvCommon::kSecond;
const std::string kVm = "/dunmar/volumes/ds-1/vm-1/vm-1.cfg";
const std::string kPath = "/dunmar/volumes/ds-1";

// First of the bases, so that the manager's re-armed passes never meet the real clock while the
// fixture goes.
struct SimulatedTime {
   Brask::System::SimulatedClock &clock_ = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped_{clock_};
};

class VmcpEndToEndTest : public SimulatedTime, public VmcpPolicyFixture {
protected:
   VmcpEndToEndTest() {
      ON_CALL(*host_, TerminateAsync(_, _, _))
         .WillByDefault([count = terminates_](const std::string &, const auto &done, const auto &) {
            ++*count;
            done();
         });
      ON_CALL(*host_, ResetAsync(_, _, _))
         .WillByDefault([count = resets_](const std::string &, const auto &done, const auto &) {
            ++*count;
            done();
         });
      ON_CALL(*host_, CreateScreenshotAsync(_, _, _))
         .WillByDefault([](const std::string &, const auto &done, const auto &) { done(nullptr); });
      vmcp_->SetHostOperations(host_.GetPtr(), Ref<Vask::Inventory::StatsProvider>());
      EventTesting::TakePlainEvents();
   }

   // VMCP on with the VM's own settings, the VM watched on its one accessible datastore.
   void Watch(const Ref<VmComponentProtectionSettings> &settings) {
      StartVmcp({VmEntry{kVm, VmSettings(settings)}});
      ds_ = AddDs(kPath, "datastore-1", "");
      AddPoweredOnVm(kVm, {"datastore-1"});
      policy_->ProcessVm(Power(0), Key(kVm));
   }
   void Lose(const std::string &reason) {
      SetReason(ds_, reason);
      Deliver(Inaccessible(kPath, "datastore-1", reason));
   }
   void Regain() {
      SetReason(ds_, "");
      Deliver(Accessible(kPath, "datastore-1"));
   }
   // Time passes in steps of a pass each. A move also fires the manager's own pass on the timer
   // thread: the clock moves on, and the test looks, only once that pass is done too.
   void Pass(int64_t seconds = 0) {
      for (int64_t done = 0; done < seconds; done += 3) {
         ASSERT_TRUE(clock_.AdvanceWhenIdle(3 * kSecond)) << Brask::System::SimulatedClock::LastBusyThreads();
         vmcp_->ProcessPendingWork();
      }
      vmcp_->ProcessPendingWork();
      vmcp_->ProcessPendingWork();
      ASSERT_TRUE(clock_.WaitIdle()) << Brask::System::SimulatedClock::LastBusyThreads();
   }
   std::vector<std::string> ResetReasons() {
      std::vector<std::string> reasons;
      for (const auto &event : EventTesting::TakePlainEvents()) {
         if (auto *reset = dynamic_cast<Tamsk::Event::VmTeskBeingResetEvent *>(event.GetPtr())) {
            reasons.push_back(reset->reason.isSet ? reset->reason.value : "unset");
         }
      }
      return reasons;
   }

   Ref<NiceMock<MockInventoryOperationProvider>> host_{new NiceMock<MockInventoryOperationProvider>()};
   Ref<Vask::Inventory::Datastore> ds_;
   // Shared with the host's answers, which may come from a pass on the timer thread.
   std::shared_ptr<std::atomic<int>> terminates_ = std::make_shared<std::atomic<int>>(0);
   std::shared_ptr<std::atomic<int>> resets_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(VmcpEndToEndTest, APermanentDeviceLossTerminatesAtOnce) {
   Watch(Vmcp("restartConservative", "restartAggressive", 180, "none"));
   Lose("PermanentDeviceLoss");
   Pass();
   EXPECT_EQ(terminates_->load(), 1);
   EXPECT_EQ(resets_->load(), 0);
}

TEST_F(VmcpEndToEndTest, FlappingOrStorageBackWithinTheDelayNeverTerminates) {
   Watch(Vmcp("restartConservative", "restartAggressive", 180, "none"));
   for (int round = 0; round < 10; ++round) {
      Lose("AllPathsDown_Start");
      Pass(60);
      Regain();
      Pass(30);
   }
   Lose("AllPathsDown_Timeout");
   Pass(150);
   Regain();
   Pass(600);
   EXPECT_EQ(terminates_->load(), 0);
   EXPECT_EQ(resets_->load(), 0);
}

TEST_F(VmcpEndToEndTest, AnApdClearedAfterTheTimeoutResetsTheVmWhenItAsksForIt) {
   Watch(Vmcp("restartConservative", "restartAggressive", 180, "reset"));
   Lose("AllPathsDown_Start");
   Pass(140);
   Lose("AllPathsDown_Timeout");
   Pass(60);
   EXPECT_EQ(terminates_->load(), 0);
   Regain();
   Pass(10);
   EXPECT_EQ(terminates_->load(), 0);
   // The reset goes out through the host operations, which answer on their own thread.
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return resets_->load() == 1; }));
   std::vector<std::string> reasons;
   ASSERT_TRUE(ZarvTesting::Eventually([&] {
      std::vector<std::string> taken = ResetReasons();
      reasons.insert(reasons.end(), taken.begin(), taken.end());
      return !reasons.empty();
   }));
   EXPECT_EQ(reasons, (std::vector<std::string>{"vmcpResetApdCleared"}));
   EXPECT_EQ(resets_->load(), 1);
}

// The master answers its own host through the policy: the capacity held lets the APD timeout
// terminate the VM, and only then.
TEST_F(VmcpEndToEndTest, AReservationGrantedThroughThePolicyLetsTheApdTimeoutTerminate) {
   Watch(Vmcp("restartConservative", "restartAggressive", 180, "none"));
   Lose("AllPathsDown_Timeout");
   Pass(150);
   EXPECT_TRUE(vmcp_->GetPendingReservationVms().empty());
   Pass(60);
   ASSERT_EQ(vmcp_->GetPendingReservationVms(), std::vector<std::string>{kVm});
   Pass(60);
   EXPECT_EQ(terminates_->load(), 0);

   // The master's reservation manager, delivering to its own host, reaches the process-wide policy.
   Ref<NiceMock<ClusterMocks::MockClusterManager>> cluster(new NiceMock<ClusterMocks::MockClusterManager>());
   ON_CALL(*cluster, GetHostId(_)).WillByDefault(testing::SetArgReferee<0>(std::string("host-0")));
   // The inventory's sends to the master read the published cluster manager on its update thread.
   Drain();
   Vask::Cluster::ClusterManager::PublishForTest(Ref<Vask::Cluster::ClusterManager>(cluster.GetPtr()));
   Ref<Vask::Policies::LocalVmcpPolicy> current = Vask::Policies::LocalVmcpPolicy::Create(queue_, vmcp_, cache_);
   Ref<Vask::Vmcp::VmcpVmReservationManagerImpl> master(new Vask::Vmcp::VmcpVmReservationManagerImpl());
   master->SendReservationResults(
      {{"host-0", Brask::MakeRef<Vask::VmReservationResult>(kVm, Vask::VmReservationResult::RESOURCE_RESERVED, 1)}});
   EXPECT_TRUE(vmcp_->GetPendingReservationVms().empty());
   Pass();
   EXPECT_EQ(terminates_->load(), 1);
   Vask::Policies::LocalVmcpPolicy::Release();
   Vask::Cluster::ClusterManager::PublishForTest({});
}

}  // namespace
