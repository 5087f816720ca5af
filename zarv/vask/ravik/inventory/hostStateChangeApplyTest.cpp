// Host change records applied to the inventory's Host records.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "testing/mocks/cluster/mockClusterManager.h"
#include "zarv/vask/ravik/inventory/hostStateChange.h"
#include "zarv/vask/ravik/inventory/hostStateChangeTestSupport.h"
#include "zarv/vask/ravik/inventory/inventoryTestSupport.h"

namespace {

using Brask::Ref;
using HostChangeTesting::ScopedRemotePlacement;
using testing::_;
using testing::NiceMock;
using testing::SetArgReferee;
using Vask::Inventory::Host;
using Vask::Inventory::InventoryManagerImpl;
using Vask::Notifications::HostStateChange;

// The id the mock cluster manager reports for this host; Apply has to translate it to the local
// id.
constexpr const char *kClusterHostId = "host-7";

// Puts a mock cluster manager beside the inventory of the base fixture, so that Apply can learn
// this host's cluster id. Tests go through Apply and Find, which take the inventory lock
// themselves.
class HostChangeApplyTest : public InventoryTesting::InventoryTest {
protected:
   HostChangeApplyTest() {
      // GetHostId answers through its reference argument, so the action fills that argument
      // instead of returning a value.
      ON_CALL(*manager_, GetHostId(_)).WillByDefault(SetArgReferee<0>(std::string(kClusterHostId)));
      Vask::Cluster::ClusterManager::PublishForTest(Ref<Vask::Cluster::ClusterManager>(manager_.GetPtr()));
   }
   // Withdraws the mock before manager_ is released, so the next test does not meet it as the
   // published manager.
   ~HostChangeApplyTest() override { Vask::Cluster::ClusterManager::PublishForTest({}); }

   // Applied the way the update queue does, under the inventory lock.
   bool Apply(const Ref<HostStateChange> &change) {
      ZarvMutexHold hold(inventory_->GetLock());
      return change->Apply();
   }
   Ref<HostStateChange> Change(const std::string &hostId = "host-1") { return Brask::MakeRef<HostStateChange>(hostId); }
   // Gives the inventory's own record, not a copy. Tests use this to plant values in it.
   Ref<Host> Find(const std::string &hostId = "host-1") {
      ZarvMutexHold hold(inventory_->GetLock());
      return inventory_->FindHost(hostId);
   }
   // A known host-1 and the next record for it.
   Ref<HostStateChange> Known() {
      // Creates host-1 on the first call. Later the empty record changes nothing, so this can be
      // called again inside a loop.
      Apply(Change());
      return Change();
   }
   // Makes a new object on each call, so a map filled with it differs from the stored one even
   // with equal content.
   static Ref<Host::PhysicalNicInfo> Nic(int64_t bandwidth, std::unordered_set<std::string> vnics) {
      return Brask::MakeRef<Host::PhysicalNicInfo>(bandwidth, std::move(vnics));
   }

   Ref<NiceMock<ClusterMocks::MockClusterManager>> manager_{new NiceMock<ClusterMocks::MockClusterManager>()};
};

TEST_F(HostChangeApplyTest, FindsCreatesAndRemovesHostsByTheirKey) {
   // This host's cluster id and the local id both name the local host's record.
   for (const std::string &id : {std::string(kClusterHostId), InventoryManagerImpl::GetLocalHostId()}) {
      Ref<HostStateChange> change = Change(id);
      // The second round sets the same port through the other id; both must land in one record.
      change->calydHttpPort.SetValue(8080);
      Apply(change);
   }
   // Nothing may be filed under the cluster id itself.
   EXPECT_FALSE(Find(kClusterHostId));
   Ref<Host> local = Find(InventoryManagerImpl::GetLocalHostId());
   ASSERT_TRUE(local);
   EXPECT_EQ(local->calydHttpPort, 8080);

   EXPECT_TRUE(Apply(Change()));
   EXPECT_TRUE(Logged(Brask::Service::kLogVerbose, "Added host host-1 to inventory"));
   Ref<Host> host = Find();
   ASSERT_TRUE(host);
   // A new host starts in maintenance mode, with port -1 and state 0. Later tests build on these
   // defaults, as when leaving maintenance has to count as a change.
   EXPECT_TRUE(host->inMaintenanceMode);
   EXPECT_EQ(host->calydHttpPort, -1);
   EXPECT_EQ(host->state, 0u);
   // Known, nothing set: no change.
   EXPECT_FALSE(Apply(Change()));
   // A creating record whose state is the initial one changes only by creating.
   Ref<HostStateChange> live = Change("host-2");
   // State 0 is what the new Host already has, so the state step is skipped and going live raises
   // no capacity.
   live->state.SetValue(0);
   EXPECT_TRUE(Apply(live));
   EXPECT_FALSE(live->capacityIncreased);

   Ref<HostStateChange> removal = Change();
   removal->removed = true;
   // The removal returns before the port is looked at.
   removal->calydHttpPort.SetValue(9);
   EXPECT_TRUE(Apply(removal));
   EXPECT_TRUE(Logged(Brask::Service::kLogVerbose, "Removed host host-1 from inventory"));
   EXPECT_FALSE(Find());
   // A removal of an unknown host still reports a change.
   EXPECT_TRUE(Apply(removal));
}

TEST_F(HostChangeApplyTest, StateAndReservationsDecideCapacity) {
   struct Case {
      const char *name;
      int32_t state;
      bool capacityIncreased;
      // What a planted partition version of 5 has become after the change.
      uint64_t partitionVersionAfter;
   };
   const Case cases[] = {
      {"live", 0, true, 5},
      {"partitioned", 3, false, 0},
      {"dead", 2, false, 5},
   };
   for (const Case &c : cases) {
      Ref<HostStateChange> away = Known();
      // Somewhere else first, so that every case is a change.
      away->state.SetValue(c.state == 1 ? 4 : 1);
      // This step may itself raise the capacity flag or clear the version, so the checks use a
      // separate record.
      Apply(away);
      // Planted after the move away, so that only the state under test can clear it.
      Find()->partitionUpdateVersion = 5;
      Ref<HostStateChange> change = Change();
      change->state.SetValue(c.state);
      EXPECT_TRUE(Apply(change)) << c.name;
      EXPECT_EQ(change->capacityIncreased, c.capacityIncreased) << c.name;
      EXPECT_EQ(Find()->partitionUpdateVersion, c.partitionVersionAfter) << c.name;
   }
   EXPECT_TRUE(Logged(Brask::Service::kLogInfo, "Host host-1 changed state: Dead"));

   Ref<HostStateChange> more = Known();
   // Sets the starting level for the two records below: 4096 reserved memory and 100 unreserved
   // CPU.
   more->reservedMem.SetValue(4096);
   more->unreservedCpu.SetValue(100);
   Apply(more);
   Ref<HostStateChange> less = Change();
   less->reservedMem.SetValue(2048);
   EXPECT_TRUE(Apply(less));
   // From 4096 down to 2048 frees memory, which is a gain.
   EXPECT_TRUE(less->capacityIncreased);
   Ref<HostStateChange> back = Change();
   back->reservedMem.SetValue(4096);
   // Unreserved CPU falls from 100 to 10 while reserved memory grows to 4096. Both are changes and
   // neither is a gain.
   back->unreservedCpu.SetValue(10);
   EXPECT_TRUE(Apply(back));
   EXPECT_FALSE(back->capacityIncreased);
   EXPECT_EQ(Find()->unreservedCpu, 10);
}

TEST_F(HostChangeApplyTest, NetworkMapsCompareByIdentityOrByContent) {
   Ref<HostStateChange> empty = Known();
   // A set map without entries meets a host without switches: the sizes are both 0, so nothing
   // changed.
   empty->dvsSwitchInfoMap.isSet = true;
   EXPECT_FALSE(Apply(empty));
   // A function rather than one shared map, because each call has to make a new info object.
   auto switchMap = [] {
      Host::DvsSwitchInfoMap map;
      map["sw-1"] = Brask::MakeRef<Host::ProxySwitchInfo>("uuid-1", 4, std::unordered_set<std::string>{"vmnic0"});
      return map;
   };
   for (int i = 0; i < 2; ++i) {
      // The same content in new objects is a change every time.
      Ref<HostStateChange> change = Change();
      change->dvsSwitchInfoMap.isSet = true;
      change->dvsSwitchInfoMap.map = switchMap();
      EXPECT_TRUE(Apply(change)) << i;
   }
   // The space before the bracket is the one Members puts behind each name.
   EXPECT_TRUE(Logged(Brask::Service::kLogVerbose, "sw-1 -> uuid-1 (ports = 4; pnics = [vmnic0 ])"));

   struct Case {
      const char *name;
      std::vector<std::string> names;
      bool changed;
   };
   const Case cases[] = {
      {"first", {"vmnic1", "vmnic2"}, true},
      {"same", {"vmnic1", "vmnic2"}, false},
      {"reordered", {"vmnic2", "vmnic1"}, true},
      {"one more", {"vmnic2", "vmnic1", "vmnic3"}, true},
   };
   // The cases build on each other: each list is compared with the one the case before it stored,
   // so "same" is no change only after "first".
   for (const Case &c : cases) {
      Ref<HostStateChange> change = Change();
      change->ombrixNetworkInfoMap.isSet = true;
      change->ombrixNetworkInfoMap.map["net-1"] = c.names;
      EXPECT_EQ(Apply(change), c.changed) << c.name;
   }
   // Three names, not the sum of all lists: a set map replaces the stored one.
   EXPECT_EQ(Find()->ombrixNetworkInfoMap.at("net-1").size(), 3u);
}

TEST_F(HostChangeApplyTest, PhysicalNicsDecideCapacityAlone) {
   Ref<HostStateChange> first = Known();
   first->physicalNicInfoMap.isSet = true;
   // The host has no NICs yet, so vmnic0 is new and that alone is a gain.
   first->physicalNicInfoMap.map["vmnic0"] = Nic(1000, {"12a", "12b"});
   EXPECT_TRUE(Apply(first));
   EXPECT_TRUE(first->capacityIncreased);
   struct Case {
      const char *name;
      int64_t bandwidth;
      std::unordered_set<std::string> vnics;
      bool capacityIncreased;
   };
   // Each case is compared with the one before, starting from 1000 and {12a, 12b}. Bandwidth rises
   // to 2000, then 12b leaves, then nothing differs. In the last case bandwidth falls to 1500 and
   // 12c arrives, which takes room and gives none.
   const Case cases[] = {
      {"more bandwidth", 2000, {"12a", "12b"}, true},
      {"vNIC gone", 2000, {"12a"}, true},
      {"same, though the state went live", 2000, {"12a"}, false},
      {"less bandwidth, more vNICs", 1500, {"12a", "12c"}, false},
   };
   // Moves the host out of state 0, so that state 0 in the first case is a transition.
   Ref<HostStateChange> away = Change();
   away->state.SetValue(1);
   Apply(away);
   for (const Case &c : cases) {
      Ref<HostStateChange> change = Change();
      // Going live would raise the flag by itself. The two false cases show that the NIC result
      // overwrites it.
      change->state.SetValue(0);
      change->physicalNicInfoMap.isSet = true;
      change->physicalNicInfoMap.map["vmnic0"] = Nic(c.bandwidth, c.vnics);
      // Also true for the case with equal content, since both the state and the NIC object are
      // new.
      EXPECT_TRUE(Apply(change)) << c.name;
      EXPECT_EQ(change->capacityIncreased, c.capacityIncreased) << c.name;
      // Leaves state 0 again. Without this the later cases would have no transition for the NIC
      // result to overrule.
      Ref<HostStateChange> reset = Change();
      reset->state.SetValue(1);
      Apply(reset);
   }
   // Both orders are accepted because the virtual NICs sit in an unordered set. The two spaces
   // before pnic come from the format and from the start of the NIC text.
   EXPECT_TRUE(Logged(Brask::Service::kLogVerbose, "Host host-1 pnicCapInc=false  pnic=[vmnic0 : 1500 : 12a 12c] ") ||
               Logged(Brask::Service::kLogVerbose, "Host host-1 pnicCapInc=false  pnic=[vmnic0 : 1500 : 12c 12a] "));
}

TEST_F(HostChangeApplyTest, LimitsCountTheStoredValueWhileNull) {
   struct Step {
      const char *name;
      int32_t value;  // -1: null
      bool changed;
      bool capacityIncreased;
      bool hasValue;
   };
   // Each step meets the value left by the one before. After "null" the host has no value but
   // still stores 64, so the last step is a change without a gain, whereas 32 to 64 is both.
   const Step steps[] = {
      {"32", 32, true, true, true},
      {"32 again", 32, false, false, true},
      {"64", 64, true, true, true},
      {"32 down", 32, true, false, true},
      {"back to 64", 64, true, true, true},
      {"null", -1, true, false, false},
      {"null again", -1, false, false, false},
      {"64 over a stored 64", 64, true, false, true},
   };
   Ref<HostStateChange> start = Known();
   for (const Step &step : steps) {
      // A new record for each step, because ApplyLimit only raises capacityIncreased and would
      // leave it true in a reused one.
      Ref<HostStateChange> change = Change();
      if (step.value < 0) {
         change->maxVm.SetNull();
         change->maxVCpu.SetNull();
      } else {
         change->maxVm.SetValue(step.value);
         change->maxVCpu.SetValue(step.value);
      }
      // Declared outside the macro so that the result can be compared after it.
      bool changed = false;
      ASSERT_NO_THROW(changed = Apply(change)) << step.name;
      EXPECT_EQ(changed, step.changed) << step.name;
      EXPECT_EQ(change->capacityIncreased, step.capacityIncreased) << step.name;
      EXPECT_EQ(Find()->maxVmHasValue, step.hasValue) << step.name;
      EXPECT_EQ(Find()->maxVCpuHasValue, step.hasValue) << step.name;
   }
   // Holds the number of the last step; the null steps before it did not erase it.
   EXPECT_EQ(Find()->maxVm, 64);
   EXPECT_TRUE(Logged(Brask::Service::kLogVerbose, "Host host-1 changed maxVm: null"));
   EXPECT_TRUE(Logged(Brask::Service::kLogVerbose, "Host host-1 changed maxVCpu: 32"));
}

TEST_F(HostChangeApplyTest, MaintenancePelvoAndTheSwitchedFields) {
   Ref<HostStateChange> maintenance = Known();
   maintenance->inMaintenanceMode = -1;
   EXPECT_FALSE(Apply(maintenance));
   // The same record can be used again, as the unset mode left the host untouched. The new host
   // was in maintenance mode, so 0 is a change.
   maintenance->inMaintenanceMode = 0;
   EXPECT_TRUE(Apply(maintenance));
   EXPECT_FALSE(Find()->inMaintenanceMode);

   // Only the master keeps the Pelvo flag.
   Ref<HostStateChange> pelvo = Change();
   pelvo->pelvoVmAccessibility = 1;
   EXPECT_FALSE(Apply(pelvo));
   // Off the master, Apply writes 0 into the record itself, and the flag alone is no change.
   EXPECT_EQ(pelvo->pelvoVmAccessibility, 0);
   inventory_->ApplyClusterState(InventoryManagerImpl::kMaster);
   // Has to be set again, since the Apply before it cleared it.
   pelvo->pelvoVmAccessibility = 1;
   EXPECT_TRUE(Apply(pelvo));
   // On the master the flag stays in the record, where listeners can read it.
   EXPECT_EQ(pelvo->pelvoVmAccessibility, 1);

   auto load = [&] {
      Ref<HostStateChange> change = Change();
      change->cpuLoadMHz.SetValue(900);
      change->memLoadMB.SetValue(700);
      change->cpuFrequencyHz.SetValue(2000000000);
      change->numCpuCores.SetValue(8);
      // 2 to the power of 34 does not fit in 32 bits, so a narrowing on the way to the Host would
      // show.
      change->totalMemoryBytes.SetValue(int64_t{1} << 34);
      return change;
   };
   {
      ScopedRemotePlacement off(false);
      // All five fields are set, yet none is applied while the switch is off.
      EXPECT_FALSE(Apply(load()));
      EXPECT_EQ(Find()->cpuLoadMHz, 0);
   }
   ScopedRemotePlacement on(true);
   // The values are the same as before, so the change comes from the switch alone, and it also
   // shows that the earlier record stored nothing.
   EXPECT_TRUE(Apply(load()));
   Ref<Host> host = Find();
   EXPECT_EQ(host->cpuLoadMHz, 900);
   EXPECT_EQ(host->memLoadMB, 700);
   EXPECT_EQ(host->cpuFrequencyHz, 2000000000);
   EXPECT_EQ(host->numCpuCores, 8);
   EXPECT_EQ(host->totalMemoryBytes, int64_t{1} << 34);
   // Equal numbers in a new record are no change, unlike equal NIC or switch maps in new objects.
   EXPECT_FALSE(Apply(load()));
}

TEST_F(HostChangeApplyTest, QueuedRecordsThatChangeSomethingAreAnnounced) {
   // Collects the host id of each announced change, in the order of arrival.
   struct Recorder : Vask::Notifications::NotificationHandler<HostStateChange>, Brask::ObjectImpl {
      void Handle(const Vask::Notifications::Notification<HostStateChange> *notification) override {
         std::lock_guard<std::mutex> hold(mutex);
         for (const auto &change : notification->changes) {
            ids.push_back(change->hostId);
         }
      }
      std::mutex mutex;
      std::vector<std::string> ids;
   };
   Ref<Recorder> recorder(new Recorder());
   // Registered before anything is queued, so that the first record cannot be announced unheard.
   Vask::Notifications::AddListener<HostStateChange>(recorder.GetPtr());
   inventory_->QueueHostChange(Change("host-3"));
   // The first record creates host-3 and is announced. This one finds it, changes nothing and must
   // stay silent, which leaves one id in the list.
   inventory_->QueueHostChange(Change("host-3"));
   // Comes before the listener is removed, so the queued records are handled while it still
   // listens.
   Drain();
   Vask::Notifications::RemoveListener<HostStateChange>(recorder.GetPtr());
   EXPECT_EQ(recorder->ids, std::vector<std::string>{"host-3"});
   ASSERT_TRUE(inventory_->GetHost("host-3"));
   // GetHost hands out another object than the record the inventory keeps, so writing to its
   // result is no way to change the inventory.
   EXPECT_NE(inventory_->GetHost("host-3").GetPtr(), Find("host-3").GetPtr());
}

}  // namespace
