#include "zarv/vask/ravik/inventory/simulator.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "tamsk/lib/brask/system/clock.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/inventory/inventoryTestSupport.h"

namespace InventoryTesting {

using Vask::Inventory::Datastore;
using Vask::Inventory::Simulator;
using Vask::Notifications::VmStateChange;

namespace {

const std::string kOwned = "/dunmar/volumes/ds1";

struct Options {
   bool enabled = false;
   int32_t sendInterval = 0;
   int32_t numVms = 0;
   int32_t powerOps = 0;
   int32_t resOps = 0;
};

}  // namespace

class SimulatorTest : public InventoryTest {
protected:
   SimulatorTest() {
      // The inventory's capture holds every logger's lines; the simulator's verbose ones show too.
      Brask::Service::SetLoggerLevel("Simulator", "trivia", false);
      simulator_ = Simulator::GetInstance();
      simulator_->_calls.hostId = [] { return std::string("host-17.example"); };
      simulator_->_calls.localDatastores = [this](std::vector<Ref<Datastore>> &out) {
         std::lock_guard<std::mutex> hold(mutex_);
         out = datastores_;
      };
      simulator_->_calls.post = [this](const Ref<VmStateChange> &change) {
         std::lock_guard<std::mutex> hold(mutex_);
         posted_.push_back(change);
      };
      SetDatastores({{kOwned, true}, {"/dunmar/volumes/ds2", false}});
   }
   ~SimulatorTest() override {
      // The load task calls into this fixture: it must be over before the fixture is.
      {
         ZarvMutexHold hold(Lock());
         simulator_->_enabled = false;
         Lock()->Broadcast();
      }
      EXPECT_TRUE(ZarvTesting::Eventually([&] { return !Running(); }));
      Brask::Service::SetLoggerLevel("Simulator", "info", false);
   }

   // The datastores and the posts of the agent's own simulator: the inventory's.
   void UseTheInventory() {
      Ref<Simulator> agents(new Simulator());
      simulator_->_calls.localDatastores = agents->_calls.localDatastores;
      simulator_->_calls.post = agents->_calls.post;
   }

   void SetDatastores(const std::vector<std::pair<std::string, bool>> &datastores) {
      std::lock_guard<std::mutex> hold(mutex_);
      datastores_.clear();
      for (const auto &[path, owned] : datastores) {
         Ref<Datastore> ds(new Datastore(path));
         ds->locked = owned;
         datastores_.push_back(ds);
      }
   }

   void Configure(const Options &o) {
      Vask::ClusterOptions options;
      options.simEnabled = o.enabled ? 1 : 0;
      options.simSendInterval = o.sendInterval;
      options.simNumVms = o.numVms;
      options.simPowerOpsPerMinute = o.powerOps;
      options.simResourceOpsPerMinute = o.resOps;
      Ref<Vask::Notifications::ClusterConfigChange> change(
         new Vask::Notifications::ClusterConfigChange(Ref<Vask::ConfigInfoEx>(), options));
      Vask::Notifications::Notification<Vask::Notifications::ClusterConfigChange> notification(change);
      simulator_->Handle(&notification);
   }

   ZarvMutex *Lock() { return simulator_->_lock.GetPtr(); }
   bool Running() {
      ZarvMutexHold hold(Lock());
      return simulator_->_running;
   }
   struct Rates {
      int32_t waitTime;
      int32_t numPowerOps;
      int32_t numResOps;
      bool operator==(const Rates &o) const {
         return waitTime == o.waitTime && numPowerOps == o.numPowerOps && numResOps == o.numResOps;
      }
   };
   Rates CurrentRates() {
      ZarvMutexHold hold(Lock());
      return {simulator_->_waitTime, simulator_->_numPowerOps, simulator_->_numResOps};
   }
   std::vector<std::string> VmIds() {
      ZarvMutexHold hold(Lock());
      std::vector<std::string> ids;
      for (const auto &vm : simulator_->_vms) {
         ids.push_back(vm->id);
      }
      return ids;
   }

   // One operation on the first synthetic VM, as the load task runs it; the overhead after.
   void PowerOpOnFirst() {
      ZarvMutexHold hold(Lock());
      simulator_->PowerOp(*simulator_->_vms.at(0));
   }
   int64_t ResourceOpOnFirst() {
      ZarvMutexHold hold(Lock());
      simulator_->ResourceOp(*simulator_->_vms.at(0));
      return static_cast<int64_t>(simulator_->_vms.at(0)->memOverhead);
   }

   std::vector<Ref<VmStateChange>> Posted() {
      std::lock_guard<std::mutex> hold(mutex_);
      return posted_;
   }
   std::vector<Ref<VmStateChange>> TakePosted() {
      std::lock_guard<std::mutex> hold(mutex_);
      std::vector<Ref<VmStateChange>> taken;
      taken.swap(posted_);
      return taken;
   }
   // The VMs of the posted changes, in order: created ("+id") or removed ("-id").
   std::vector<std::string> TakeVmEvents() {
      std::vector<std::string> events;
      for (const Ref<VmStateChange> &change : TakePosted()) {
         if (change->_removed.IsTrue()) {
            events.push_back("-" + change->_id);
         } else if (!change->_moId.empty()) {
            events.push_back("+" + change->_id);
         }
      }
      return events;
   }
   static std::string Fake(uint32_t number) { return kOwned + "/host-17.example-" + std::to_string(number) + ".krdn"; }

   std::vector<std::string> SimTexts(int level) { return ZarvTesting::Texts(capture_, level, "Simulator"); }
   int SimCount(int level, const std::string &text) {
      int n = 0;
      for (const std::string &line : SimTexts(level)) {
         n += line == text ? 1 : 0;
      }
      return n;
   }

   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   Brask::System::ScopedClock scopedClock_{clock_};
   Ref<Simulator> simulator_;
   std::mutex mutex_;
   std::vector<Ref<Datastore>> datastores_;
   std::vector<Ref<VmStateChange>> posted_;
};

// The pause and the operations per cycle from the rates and the interval; a pause that rounds to
// nothing is refused and leaves the earlier settings.
TEST_F(SimulatorTest, RatesGiveThePauseAndTheOperationsPerCycle) {
   struct Case {
      int32_t interval, powerOps, resOps;
      Rates expected;
   };
   const Case cases[] = {
      {0, 30, 0, {2000, 1, 0}}, {10, 30, 6, {10000, 5, 1}}, {0, 1, 0, {60000, 1, 0}},
      {0, 0, 1, {60000, 0, 1}}, {0, 1, 1, {60000, 1, 1}},   {0, 0, 90, {666, 0, 1}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.interval << "/" << c.powerOps << "/" << c.resOps);
      Configure({false, c.interval, 3, c.powerOps, c.resOps});
      EXPECT_EQ(CurrentRates(), c.expected);
   }
   EXPECT_TRUE(Posted().empty()) << "disabled, nothing is made";

   Configure({false, 10, 0, 30, 6});
   capture_.Clear();
   Configure({true, 0, 3, 70000, 0});
   EXPECT_EQ(SimCount(Brask::Service::kLogError, "waitTime is non-positive: 0"), 1);
   EXPECT_EQ(CurrentRates(), (Rates{10000, 5, 1}));
   EXPECT_TRUE(Posted().empty());
   EXPECT_FALSE(Running());
   EXPECT_TRUE(VmIds().empty());
}

// Synthetic VMs are numbered over the life of the simulator, made on an owned datastore and
// removed from the last.
TEST_F(SimulatorTest, VmsAreMadeNumberedAndRemovedFromTheLast) {
   Configure({true, 0, 3, 0, 0});
   EXPECT_EQ(VmIds(), (std::vector<std::string>{Fake(0), Fake(1), Fake(2)}));
   std::vector<Ref<VmStateChange>> made = Posted();
   ASSERT_EQ(made.size(), 3u);
   const VmStateChange &first = *made[0];
   EXPECT_EQ(first._id, Fake(0));
   EXPECT_EQ(first._moId, Fake(0));
   EXPECT_EQ(first._pwrState.value, VmStateChange::kPoweredOn);
   EXPECT_EQ(first._memRes, Vask::TriState<int64_t>(0));
   EXPECT_EQ(first._cpuRes, Vask::TriState<int64_t>(0));
   EXPECT_EQ(first._overhead.value, 44040192);
   EXPECT_EQ(first._ftState.value, 1u);
   EXPECT_FALSE(first._removed.IsSet());
   EXPECT_FALSE(first._cleanPwrOff.IsSet());
   EXPECT_EQ(SimCount(Brask::Service::kLogVerbose, "Creating 3 vms"), 1);
   EXPECT_EQ(SimCount(Brask::Service::kLogVerbose, "Creating fake vm " + Fake(2)), 1);
   EXPECT_EQ(SimCount(Brask::Service::kLogInfo, "Starting simulator"), 1);
   TakePosted();

   Configure({true, 0, 4, 0, 0});
   EXPECT_EQ(TakeVmEvents(), (std::vector<std::string>{"+" + Fake(3)}));
   Configure({true, 0, 2, 0, 0});
   EXPECT_EQ(TakeVmEvents(), (std::vector<std::string>{"-" + Fake(3), "-" + Fake(2)}));
   EXPECT_EQ(SimCount(Brask::Service::kLogVerbose, "Destroying 2 vms"), 1);

   Configure({false, 0, 2, 0, 0});
   EXPECT_EQ(TakeVmEvents(), (std::vector<std::string>{"-" + Fake(1), "-" + Fake(0)}));
   EXPECT_EQ(SimCount(Brask::Service::kLogInfo, "Stopping simulator"), 1);
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return !Running(); }));

   Configure({true, 0, 2, 0, 0});
   EXPECT_EQ(TakeVmEvents(), (std::vector<std::string>{"+" + Fake(4), "+" + Fake(5)}));
   EXPECT_EQ(SimCount(Brask::Service::kLogInfo, "Starting simulator"), 2);
}

// Without datastores, or with none that the master owns, no VM is made.
TEST_F(SimulatorTest, NoVmWithoutAnOwnedDatastore) {
   SetDatastores({});
   Configure({true, 0, 2, 0, 0});
   EXPECT_EQ(SimCount(Brask::Service::kLogWarning, "CreateVm: no datastores"), 2);
   SetDatastores({{"/dunmar/volumes/ds2", false}});
   Configure({true, 0, 1, 0, 0});
   EXPECT_EQ(SimCount(Brask::Service::kLogWarning, "CreateVm: no owned datastores"), 1);
   EXPECT_TRUE(VmIds().empty());
   EXPECT_TRUE(Posted().empty());

   // A later configuration tries again.
   SetDatastores({{kOwned, true}});
   Configure({true, 0, 1, 0, 0});
   EXPECT_EQ(VmIds(), (std::vector<std::string>{Fake(0)}));
}

// A power operation toggles the VM: off cleanly, then on without the clean flag.
TEST_F(SimulatorTest, APowerToggleReportsACleanOffThenAnOn) {
   Configure({true, 0, 1, 0, 0});
   TakePosted();
   PowerOpOnFirst();
   PowerOpOnFirst();
   std::vector<Ref<VmStateChange>> toggles = TakePosted();
   ASSERT_EQ(toggles.size(), 2u);
   EXPECT_EQ(toggles[0]->_id, Fake(0));
   EXPECT_EQ(toggles[0]->_pwrState.value, VmStateChange::kPoweredOff);
   EXPECT_EQ(toggles[0]->_cleanPwrOff, Vask::TriState<bool>(true));
   EXPECT_EQ(toggles[1]->_pwrState.value, VmStateChange::kPoweredOn);
   EXPECT_FALSE(toggles[1]->_cleanPwrOff.IsSet());
   EXPECT_FALSE(toggles[1]->_overhead.isSet);
}

// A resource operation moves the overhead one step; an overhead that would go negative starts over
// and one beyond the maximum is halved.
TEST_F(SimulatorTest, AResourceOperationMovesTheOverheadOneStep) {
   EXPECT_EQ(Simulator::NextOverhead(5242880, false), 44040192);
   EXPECT_EQ(Simulator::NextOverhead(310378496, true), 160432128);
   EXPECT_EQ(Simulator::NextOverhead(44040192, true), 54525952);
   EXPECT_EQ(Simulator::NextOverhead(44040192, false), 33554432);
   EXPECT_EQ(Simulator::NextOverhead(10485760, false), 0);
   EXPECT_EQ(Simulator::NextOverhead(304087040, true), 314572800) << "the maximum itself stays";

   Configure({true, 0, 1, 0, 0});
   TakePosted();
   const int64_t overhead = ResourceOpOnFirst();
   EXPECT_TRUE(overhead == 54525952 || overhead == 33554432) << overhead;
   std::vector<Ref<VmStateChange>> changes = TakePosted();
   ASSERT_EQ(changes.size(), 1u);
   EXPECT_EQ(changes[0]->_overhead.value, overhead);
   EXPECT_FALSE(changes[0]->_pwrState.isSet);
}

// The load task on the simulated clock: each cycle runs its operations and pauses; a disable ends
// the pause, the cycle and the task.
TEST_F(SimulatorTest, TheLoadRunsOneCyclePerPause) {
   Configure({true, 0, 2, 60, 60});  // a pause of 1000 ms, one of each per cycle
   ASSERT_EQ(CurrentRates(), (Rates{1000, 1, 1}));
   auto count = [&](size_t n) { return ZarvTesting::Eventually([&] { return Posted().size() >= n; }); };
   ASSERT_TRUE(count(4)) << "two VMs and the first cycle";
   for (size_t cycle = 2; cycle <= 3; ++cycle) {
      // Once the lock is free, the task is in its pause and has read the clock.
      { ZarvMutexHold hold(Lock()); }
      ZarvTesting::Briefly();
      EXPECT_EQ(Posted().size(), 2 + 2 * (cycle - 1)) << "nothing before the pause is over";
      clock_.Advance(1000 * 1000);
      ASSERT_TRUE(count(2 + 2 * cycle));
   }
   { ZarvMutexHold hold(Lock()); }
   int power = 0, resource = 0;
   for (const Ref<VmStateChange> &change : Posted()) {
      power += change->_pwrState.isSet && change->_moId.empty() ? 1 : 0;
      resource += change->_overhead.isSet && change->_moId.empty() ? 1 : 0;
   }
   EXPECT_EQ(power, 3);
   EXPECT_EQ(resource, 3);

   Configure({false, 0, 2, 60, 60});
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return !Running(); }));
   const std::vector<std::string> verbose = SimTexts(Brask::Service::kLogVerbose);
   int runtimes = 0;
   for (const std::string &line : verbose) {
      if (line.rfind("Runtime=", 0) == 0) {
         ++runtimes;
         EXPECT_NE(line.find("s, Power ops=3, Resource ops=3"), std::string::npos) << line;
      }
   }
   EXPECT_EQ(runtimes, 1);
}

// A simulator disabled while its task still waits for a first VM ends the task; the next enable
// starts a new one.
TEST_F(SimulatorTest, ADisableEndsATaskStillWaitingForAFirstVm) {
   SetDatastores({});
   Configure({true, 0, 2, 30, 0});
   EXPECT_TRUE(Running());
   // Time for the task to reach its wait; the disable must end it wherever it is.
   ZarvTesting::Briefly();
   Configure({false, 0, 2, 30, 0});
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return !Running(); }));

   SetDatastores({{kOwned, true}});
   Configure({true, 0, 1, 30, 0});
   EXPECT_EQ(SimCount(Brask::Service::kLogInfo, "Starting simulator"), 2);
   EXPECT_TRUE(Running());
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return Posted().size() >= 2; })) << "the VM and a first power operation";
}

// With the agent's own calls the synthetic VM comes from the inventory's owned datastore and
// enters the inventory through its update queue, as a VM the host agent reported would.
TEST_F(SimulatorTest, SyntheticVmsReachTheInventory) {
   UseTheInventory();
   AddDatastore("/dunmar/volumes/ds2", "ds-2", {InventoryManagerImpl::GetLocalHostId()});
   Ref<Datastore> owned = AddDatastore(kOwned, "ds-1", {InventoryManagerImpl::GetLocalHostId()});
   {
      ZarvMutexHold hold(inventory_->GetLock());
      owned->locked = true;
   }
   Configure({true, 0, 1, 0, 0});
   Drain();
   Ref<Vask::Inventory::Vm> vm;
   ASSERT_TRUE(inventory_->GetVm(Fake(0), vm));
   EXPECT_EQ(vm->powerState, Vask::Inventory::Vm::kPoweredOn);
   EXPECT_EQ(vm->memOverhead, 44040192u);
   EXPECT_EQ(vm->moId, Fake(0));

   Configure({false, 0, 1, 0, 0});
   Drain();
   EXPECT_FALSE(inventory_->GetVm(Fake(0), vm));
}

// The inventory's module start makes the simulator and registers it for cluster configurations in
// place of the one before.
TEST_F(SimulatorTest, TheModuleStartRegistersTheSimulator) {
   using Vask::Notifications::ClusterConfigChange;
   // Refused: registered already.
   EXPECT_FALSE(Vask::Notifications::AddListener<ClusterConfigChange>(simulator_.GetPtr()));
   Ref<Simulator> previous = simulator_;
   inventory_ = InventoryManagerImpl::Init();
   inventory_->GetUpdateQueue()->Start(true);
   EXPECT_NE(Simulator::GetInstance().GetPtr(), previous.GetPtr());
   EXPECT_FALSE(Vask::Notifications::RemoveListener<ClusterConfigChange>(previous.GetPtr())) << "no longer listens";
   EXPECT_FALSE(Vask::Notifications::AddListener<ClusterConfigChange>(Simulator::GetInstance().GetPtr()));
}

}  // namespace InventoryTesting
