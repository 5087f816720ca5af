// The master's road from a VM state change to placement, through the policy manager's queue, the
// global policy, the global VM operations manager's passes and a recording placement manager, on a
// simulated clock that moves in the managers' 3-second rescan steps.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tamsk/lib/brask/system/clock.h"
#include "testing/mocks/cluster/mockClusterManager.h"
#include "testing/mocks/placement/mockPlacementManager.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/policies/clusterConfigCacheTestSupport.h"
#include "zarv/vask/ravik/policies/globalPolicy.h"
#include "zarv/vask/ravik/policies/policyManager.h"
#include "zarv/vask/ravik/policies/vmOperations/vmOperationsManager.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogInfo;
using testing::NiceMock;
using testing::Return;
using Vask::PlacementType;
using Vask::Inventory::Vm;
using Vask::Notifications::Notification;
using Vask::Notifications::VmStateChange;
using Vask::Placement::PlacementManager;
using Vask::Policies::PolicyManager;
using Vask::Policies::VmOperations::MonitorState;
using Vask::Policies::VmOperations::VmOperationsManager;

using ZarvCommon::kSecond;
constexpr const char *kSlave = "host-18.example";
const std::string kVm = "/dunmar/volumes/ds-1/vm-42/vm-42.cfg";
const std::string kPelvoVm = "/dunmar/volumes/pelvo:ds-9/vm-7/vm-7.cfg";

Ref<VmStateChange> VmChange(const std::string &id, uint32_t power, std::optional<bool> clean = std::nullopt) {
   Ref<VmStateChange> change(new VmStateChange(id));
   change->_pwrState = power;
   if (clean) {
      change->_cleanPwrOff.SetValue(*clean);
   }
   return change;
}

class MasterRoadTest : public PolicyTesting::CacheFixture {
protected:
   MasterRoadTest() {
      MonitorState::ForgetSettingsForTest();
      Vask::Cluster::ClusterManager::PublishForTest(Ref<Vask::Cluster::ClusterManager>(cluster_.GetPtr()));
      PlacementManager::Publish(Ref<PlacementManager>(placement_.GetPtr()));
      EXPECT_TRUE(PolicyManager::Create());
      manager_ = PolicyManager::Get();
      global_ = manager_->GetGlobalVmOpManager();
      EXPECT_TRUE(manager_->ApplyClusterState(PolicyManager::kMaster));
      SetClusterState(PolicyManager::kMaster);
      start_ = clock_.MonotonicMicros();
   }
   ~MasterRoadTest() override {
      Drain();
      PolicyTesting::ReleasePolicyManager();
      PlacementManager::Publish({});
      Vask::Cluster::ClusterManager::PublishForTest({});
      MonitorState::ForgetSettingsForTest();
   }

   // Everything queued before, and the passes after it.
   void Drain() { PolicyTesting::DrainPolicyQueue(manager_->GetWorkQueue().GetPtr()); }

   // As the inventory announces a change it applied.
   void Announce(const Ref<VmStateChange> &change) {
      Notification<VmStateChange> notification(change);
      Vask::Notifications::Notify(&notification);
      Drain();
   }

   size_t GlobalEntries() {
      ZarvMutexHold hold(global_->GetLock());
      return global_->GetTable()->Size();
   }

   // Moves the clock one rescan step on and waits for the global manager's pass it triggers, when
   // a pass is due; that pass re-arms the callback unless the table is empty after it.
   void Step() {
      bool due = global_->IsRescanPending();
      size_t before = placement_->Removed().size();
      clock_.Advance(3 * kSecond);
      if (due) {
         ASSERT_TRUE(ZarvTesting::Eventually([&] {
            return placement_->Removed().size() > before && (global_->IsRescanPending() || GlobalEntries() == 0);
         }));
      }
   }

   int64_t Elapsed() const { return (clock_.MonotonicMicros() - start_) / kSecond; }

   // The seconds after the start at which the manager first asked to place the VM for failover, or
   // -1 when it did not within the limit. The removal of its secondary restart goes with each such
   // request, whether or not placement then finds the VM placeable.
   int64_t AskedToPlaceAfter(const std::string &vmId, int64_t limit) {
      for (;;) {
         for (const PlacementManager::RemovalList &removals : placement_->Removed()) {
            auto range = removals.equal_range(vmId);
            for (auto it = range.first; it != range.second; ++it) {
               if (it->second == PlacementType::FtRestartSecondary) {
                  return Elapsed();
               }
            }
         }
         if (Elapsed() >= limit) {
            return -1;
         }
         Step();
      }
   }

   bool PlacedForFailover(const std::string &vmId) {
      for (const PlacementManager::PlacementMap &placed : placement_->Placed()) {
         auto it = placed.find(vmId);
         if (it != placed.end() && it->second == PlacementType::VmFailover) {
            return true;
         }
      }
      return false;
   }

   Ref<Vm> ProtectedVm(const std::string &id, const std::string &hostId) {
      Ref<Vm> vm = InventoryTesting::InventoryFixture::AddVm(id, hostId);
      ZarvMutexHold hold(inventory_->GetLock());
      vm->actualProtected = true;
      vm->desiredProtected = true;
      vm->type = Vm::kNonFt;
      vm->powerState = Vm::kPoweredOn;
      vm->hostMoIds[hostId] = "vm-42";
      return vm;
   }

   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped_{clock_};
   Ref<NiceMock<ClusterMocks::MockClusterManager>> cluster_{new NiceMock<ClusterMocks::MockClusterManager>()};
   Ref<PlacementMocks::RecordingPlacementManager> placement_{new PlacementMocks::RecordingPlacementManager()};
   Ref<PolicyManager> manager_;
   Ref<VmOperationsManager> global_;
   int64_t start_ = 0;
};

TEST_F(MasterRoadTest, UnknownPowerStateIsPlacedAfterTenSeconds) {
   ProtectedVm(kVm, kSlave);
   Announce(VmChange(kVm, VmStateChange::kPowerUnknown));
   EXPECT_TRUE(global_->IsRescanPending()) << "the monitoring asks for the next pass";
   EXPECT_TRUE(placement_->Placed().empty());
   int64_t at = AskedToPlaceAfter(kVm, 30);
   EXPECT_GE(at, 10);
   EXPECT_LT(at, 13);
   // The pass hands the placement on after its removals, on the queue's worker.
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return PlacedForFailover(kVm); }));
   ASSERT_EQ(placement_->Placed().size(), 1u);
   EXPECT_EQ(placement_->Placed()[0], (PlacementManager::PlacementMap{{kVm, PlacementType::VmFailover}}));
   EXPECT_TRUE(PolicyLogged(kLogInfo, "Sending a list of 1 VMs to the placement manager for placement"));
   EXPECT_EQ(GlobalEntries(), 0u);
   EXPECT_FALSE(global_->IsRescanPending());
}

TEST_F(MasterRoadTest, MonitorPeriods) {
   struct Case {
      const char *what;
      std::string vmId;
      Ref<VmStateChange> change;
      bool known;
      bool lockChanged;
      int64_t from;
   };
   AddDatastore("/dunmar/volumes/pelvo:ds-9", "ds-9", {kSlave}, Vask::Inventory::kDsTypePelvo);
   const std::vector<Case> cases = {
      {"a Pelvo VM's unknown state", kPelvoVm, VmChange(kPelvoVm, VmStateChange::kPowerUnknown), true, false, 60},
      {"an unknown VM's unclean power-off", kVm, VmChange(kVm, VmStateChange::kPoweredOff, false), false, false, 30},
      {"a recent lock change while a slave is not live", kVm, VmChange(kVm, VmStateChange::kPowerUnknown), true, true,
       25},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      {
         ZarvMutexHold hold(inventory_->GetLock());
         Vms().clear();
         HostToVmMap().clear();
      }
      if (c.known) {
         ProtectedVm(c.vmId, kSlave);
      }
      ON_CALL(*cluster_, AllSlavesLive()).WillByDefault(Return(!c.lockChanged));
      ON_CALL(*cluster_, HasRecentLockChange(testing::_)).WillByDefault(Return(c.lockChanged));
      placement_->Clear();
      start_ = clock_.MonotonicMicros();
      Announce(c.change);
      int64_t at = AskedToPlaceAfter(c.vmId, c.from + 9);
      EXPECT_GE(at, c.from);
      EXPECT_LT(at, c.from + 3);
      EXPECT_EQ(GlobalEntries(), 0u);
   }
}

TEST_F(MasterRoadTest, PowerOnCancelsBothInTheNextRemoval) {
   ProtectedVm(kVm, kSlave);
   Announce(VmChange(kVm, VmStateChange::kPowerUnknown));
   placement_->Clear();
   Announce(VmChange(kVm, VmStateChange::kPoweredOn));
   std::vector<PlacementManager::RemovalList> removed = placement_->Removed();
   ASSERT_FALSE(removed.empty());
   bool both = false;
   for (const PlacementManager::RemovalList &removals : removed) {
      both = both || removals == PlacementManager::RemovalList{{kVm, PlacementType::VmFailover},
                                                               {kVm, PlacementType::FtRestartSecondary}};
   }
   EXPECT_TRUE(both);
   EXPECT_EQ(GlobalEntries(), 0u);
   placement_->Clear();
   EXPECT_EQ(AskedToPlaceAfter(kVm, 15), -1);
   EXPECT_TRUE(placement_->Placed().empty());
}

TEST_F(MasterRoadTest, EachBatchIsFollowedByTheLocalThenTheVmcpThenTheGlobalPass) {
   const std::vector<std::pair<Ref<VmOperationsManager>, std::string>> managers = {
      {manager_->GetLocalVmOpManager(), "vm-local"},
      {manager_->GetVmcpVmOpManager(), "vm-vmcp"},
      {global_, "vm-global"},
   };
   // The local policies' enable work runs first: it hands the local table heartbeat events, which
   // a placement state (never in that table outside this test) does not take. What it starts ends
   // too: a pass still under way as the entries are set would take those already there.
   Drain();
   ASSERT_TRUE(clock_.WaitIdle()) << Brask::System::SimulatedClock::LastBusyThreads();
   // In reverse, so that the order of the passes is not the order of the making.
   for (auto it = managers.rbegin(); it != managers.rend(); ++it) {
      ProtectedVm(it->second, kSlave);
      ZarvMutexHold hold(it->first->GetLock());
      it->first->GetTable()->GetEntry(it->second) =
         Ref<Vask::Policies::VmOperations::State>(new Vask::Policies::VmOperations::PlaceState(
            it->second, PlacementType::VmFailover, Vask::Policies::VmOperations::PlaceState::kPlace));
   }
   EXPECT_TRUE(placement_->Placed().empty()) << "no pass without a batch";
   manager_->GetWorkQueue()->Enqueue([] {});
   Drain();
   std::vector<PlacementManager::PlacementMap> placed = placement_->Placed();
   ASSERT_EQ(placed.size(), 3u);
   for (size_t i = 0; i < managers.size(); ++i) {
      EXPECT_EQ(placed[i], (PlacementManager::PlacementMap{{managers[i].second, PlacementType::VmFailover}}));
   }
}

TEST_F(MasterRoadTest, NoPlacementOffTheMaster) {
   ProtectedVm(kVm, kSlave);
   ASSERT_TRUE(manager_->ApplyClusterState(PolicyManager::kSlave));
   Announce(VmChange(kVm, VmStateChange::kPowerUnknown));
   EXPECT_EQ(GlobalEntries(), 0u);
   EXPECT_FALSE(global_->IsRescanPending());
}

// A crash is an unclean power-off that the VM's host reports without the VM's protection; the
// master's inventory knows the VM as protected from the datastore's protected list, and the VM is
// restarted.
class CrashedVmTest : public MasterRoadTest {
protected:
   // Through the inventory, as a slave's state update or this host's own change reaches it.
   void Report(const Ref<VmStateChange> &change, const std::string &hostId) {
      if (hostId != InventoryTesting::InventoryManagerImpl::GetLocalHostId()) {
         change->_host = hostId;
      }
      inventory_->QueueVmChanges({change});
      InventoryTesting::DrainUpdates(inventory_.GetPtr());
      Drain();
   }

   // A fresh inventory and table with the VM running on the host, protected by the datastore's
   // protected list when asked; nothing is pending for it afterwards.
   void Running(const std::string &hostId, bool inProtectedList, uint32_t type = Vm::kNonFt) {
      {
         ZarvMutexHold hold(inventory_->GetLock());
         Vms().clear();
         HostToVmMap().clear();
      }
      Ref<Vm> vm = InventoryTesting::InventoryFixture::AddVm(kVm, hostId, "vm-42");
      {
         ZarvMutexHold hold(inventory_->GetLock());
         vm->type = type;
         vm->powerState = Vm::kPoweredOn;
         vm->hostMoIds[hostId] = "vm-42";
      }
      if (inProtectedList) {
         Ref<Vm> listed = vm->Copy();
         listed->actualProtected = true;
         inventory_->QueueInitialProtectedList("/dunmar/volumes/ds-1", {listed});
         InventoryTesting::DrainUpdates(inventory_.GetPtr());
         Drain();
      }
      // The host's report that the VM runs ends what the list's unknown power state started.
      Report(VmChange(kVm, VmStateChange::kPoweredOn), hostId);
      Ref<Vm> known;
      ASSERT_TRUE(inventory_->GetVm(kVm, known));
      ASSERT_EQ(known->actualProtected, inProtectedList);
      ASSERT_EQ(GlobalEntries(), 0u);
      placement_->Clear();
      start_ = clock_.MonotonicMicros();
   }
};

TEST_F(CrashedVmTest, AProtectedVmThatCrashesIsPlaced) {
   for (const std::string &host : {std::string(kSlave), InventoryTesting::InventoryManagerImpl::GetLocalHostId()}) {
      SCOPED_TRACE(host);
      Running(host, true);
      Report(VmChange(kVm, VmStateChange::kPoweredOff, false), host);
      int64_t at = AskedToPlaceAfter(kVm, 40);
      EXPECT_GE(at, 30);
      EXPECT_LT(at, 33);
      // The pass hands the placement on after its removals, on the queue's worker.
      EXPECT_TRUE(ZarvTesting::Eventually([&] { return PlacedForFailover(kVm); }));
   }
}

TEST_F(CrashedVmTest, NothingIsPlaced) {
   enum Kind { kOnAgain, kClean, kUnprotected, kFtSecondary };
   struct Case {
      const char *what;
      Kind kind;
   };
   const std::vector<Case> cases = {
      {"on again within the period", kOnAgain},
      {"a clean power-off", kClean},
      {"an unprotected VM", kUnprotected},
      {"an FT secondary", kFtSecondary},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Running(kSlave, c.kind != kUnprotected, c.kind == kFtSecondary ? Vm::kFtSecondary : Vm::kNonFt);
      Report(VmChange(kVm, VmStateChange::kPoweredOff, c.kind == kClean), kSlave);
      if (c.kind == kOnAgain) {
         Step();
         Step();
         Report(VmChange(kVm, VmStateChange::kPoweredOn), kSlave);
         // The power-on's own removals name the secondary restart too.
         EXPECT_TRUE(placement_->Placed().empty());
         placement_->Clear();
      }
      if (c.kind == kUnprotected) {
         // The inventory forgets an unprotected VM that leaves its last host; the policy watches
         // what it does not know, and placement's filter keeps it out.
         AskedToPlaceAfter(kVm, 36);
      } else {
         EXPECT_EQ(AskedToPlaceAfter(kVm, 36), -1);
      }
      EXPECT_FALSE(PlacedForFailover(kVm));
   }
}

}  // namespace
