// The host-agent start against the host-management service double.

#include "zarv/vask/ravik/inventory/hal/halInit.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "tamsk/lib/brask/system/clock.h"
#include "zarv/vask/ravik/inventory/hal/halCnxState.h"
#include "zarv/vask/ravik/inventory/hal/halDatastore.h"
#include "zarv/vask/ravik/inventory/hal/halDatastoreSystem.h"
#include "zarv/vask/ravik/inventory/hal/halHost.h"
#include "zarv/vask/ravik/inventory/hal/halPropertyRead.h"
#include "zarv/vask/ravik/inventory/hal/halProxyTestSupport.h"
#include "zarv/vask/ravik/inventory/hal/halResourcePool.h"
#include "zarv/vask/ravik/inventory/hal/halVm.h"
#include "zarv/vask/ravik/inventory/hal/halVmMetadataManager.h"
#include "zarv/vask/ravik/inventory/hal/ravikInvtHost.h"
#include "zarv/vask/ravik/inventory/hal/ravikTaskInfo.h"
#include "zarv/vask/ravik/inventory/halDsMonitor.h"
#include "zarv/vask/ravik/inventory/halHostMonitor.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/inventoryTestSupport.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using ::testing::ElementsAre;
using Vask::Inventory::InventoryManagerImpl;

class HalInitTest : public HalCnxTesting::HalProxyTest {
protected:
   void SetUp() override {
      HalProxyTest::SetUp();
      Vask::Notifications::StartNotificationsModule();
      RavikInvtHost::Init();
      HalCnx::CalydMonitor::Init();
      HalCnx::CalydMonitor::SetComponentHealthEnabled(false);
      Vask::HalDsMonitor::GetInstance().Reset();
      Vask::HalHostMonitor::GetInstance().ResetForTest();
   }
   void TearDown() override {
      if (RavikInvtHost::IsConnected()) {
         RavikInvtHost::Disconnect();
      }
      HalCnx::SetConnected(false);
      for (RavikHalPropertyListener *listener : Registered()) {
         HalCnx::UnregisterListener(listener);
      }
      // The monitors' records are applied on the inventory's queue: none may still run once the
      // test's objects go.
      InventoryTesting::DrainUpdates(InventoryManagerImpl::GetInstance().GetPtr());
      Vask::HalDsMonitor::GetInstance().Reset();
      HalCnx::CalydMonitor::Init();
      HalProxyTest::TearDown();
   }

   // The connection's listeners in registration order.
   static std::vector<RavikHalPropertyListener *> Registered() {
      std::vector<RavikHalPropertyListener *> listeners;
      ZarvMutexHold hold(HalCnx::GetListenerLock());
      for (const HalCnxState::ListenerEntry &entry : HalCnxState::Get().listeners) {
         listeners.push_back(entry.listener.GetPtr());
      }
      return listeners;
   }

   size_t Count(const std::string &method) {
      std::vector<std::string> methods = Methods();
      return static_cast<size_t>(std::count(methods.begin(), methods.end(), method));
   }

   // Each filter's watched type and partial-updates flag, as the service holds them, in the
   // connection's listener order.
   static std::vector<std::string> Filters() {
      std::vector<Ref<Pektra::MoRef>> filters;
      {
         ZarvMutexHold hold(HalCnx::GetListenerLock());
         for (const HalCnxState::ListenerEntry &entry : HalCnxState::Get().listeners) {
            filters.push_back(entry.filter);
         }
      }
      std::vector<std::string> described;
      for (const Ref<Pektra::MoRef> &filter : filters) {
         if (!filter) {
            described.push_back("none");
            continue;
         }
         Ref<Pektra::Core::FilterSpec> spec;
         Hal::ReadProperty(filter.GetPtr(), "spec", spec);
         bool partial = false;
         Hal::ReadProperty(filter.GetPtr(), "partialUpdates", partial);
         described.push_back((spec && spec->propSet && spec->propSet->GetLength() == 1
                                 ? spec->propSet->Get(0)->type.text
                                 : std::string("?")) +
                             (partial ? " partial" : ""));
      }
      return described;
   }

   static Ref<Vask::Inventory::Host> LocalHost() {
      return InventoryManagerImpl::GetInstance()->GetHost(InventoryManagerImpl::GetLocalHostId());
   }

   // What each of the four monitors holds of the service's state.
   bool HostKnowsMaxVms(int32_t maxVms) {
      Ref<Vask::Inventory::Host> local = LocalHost();
      return local && local->maxVm == maxVms;
   }
   bool PoolReservationIs(int64_t reservedCpu) {
      Ref<Vask::Inventory::Host> local = LocalHost();
      return local && local->reservedCpu == reservedCpu;
   }
   bool DatastoreKnown() {
      return Vask::HalDsMonitor::GetInstance().DsPathToFilePath("[ds1] vm-42/vm-42.cfg", false) ==
             (dir_ / "ds1") + "/vm-42/vm-42.cfg";
   }
   // "on", "off", or "" while the VM proxy's cache holds no runtime of the VM.
   static std::string VmPower(const std::string &vmId) {
      Ref<Pektra::Any> runtime;
      HalVm::Get()->GetCache()->GetProperty(vmId, HalVmPaths::kRuntime, runtime);
      auto *info = dynamic_cast<Tamsk::Vm::RuntimeInfo *>(runtime.GetPtr());
      if (info == nullptr) {
         return "";
      }
      return info->powerState == Tamsk::VirtualMachine::PowerState::poweredOn ? "on" : "off";
   }
};

TEST_F(HalInitTest, MakesTheProxiesAndRegistersTheWatchingOnes) {
   HalInit();
   ASSERT_TRUE(HalHost::Get());
   ASSERT_TRUE(HalVm::Get());
   ASSERT_TRUE(HalDatastore::Get());
   ASSERT_TRUE(HalResourcePool::Get());
   ASSERT_TRUE(HalDatastoreSystem::Get());
   ASSERT_TRUE(HalVmMetadataManager::Get());
   EXPECT_EQ(HalVmMetadataManager::Get()->GetOwner()->name, "ComVelmorTolvarHA");
   EXPECT_THAT(Registered(), ElementsAre(static_cast<RavikHalPropertyListener *>(HalHost::Get().GetPtr()),
                                         static_cast<RavikHalPropertyListener *>(HalDatastore::Get().GetPtr()),
                                         static_cast<RavikHalPropertyListener *>(HalVm::Get().GetPtr()),
                                         static_cast<RavikHalPropertyListener *>(HalResourcePool::Get().GetPtr())));
}

// The connection makes the four proxies' filters and the task publisher's, VMs and tasks with
// partial updates, and the waits bring the full state and then the changes.
TEST_F(HalInitTest, TheConnectionMakesFiveFiltersAndFollowsTheChanges) {
   HalInit();
   StartService();
   Command("vm add vm-42");
   AuthenticateToService();
   ASSERT_TRUE(RavikInvtHost::Connect());
   EXPECT_THAT(Filters(), ElementsAre("tamsk.HostSystem", "tamsk.Datastore", "tamsk.VirtualMachine partial",
                                      "tamsk.ResourcePool", "tamsk.Task partial"));
   EXPECT_TRUE(Logged(Brask::Service::kLogTrivia, "MaxObjectUpdates from WFU = 50"));
   const std::string vmId = service_->GetInventory().FindVm("vm-42")->_GetMoRef()->GetId();
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return DatastoreKnown() && VmPower(vmId) == "off"; }));
   // A later change comes through the next wait as a change of what the cache holds.
   Command("vm power vm-42 on");
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return VmPower(vmId) == "on"; }));
   EXPECT_GE(Count("WaitForUpdatesEx"), 2u);
}

// The four filters are made at the connection and made again at the next one after the service
// dropped the first; each time every monitor gets the full state, here with what changed between.
TEST_F(HalInitTest, TheFiltersAreMadeAgainAfterADropAndTheMonitorsGetTheFullState) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   ZarvTesting::ScopedSetting period("ravik.calydMonitorPeriod", "5");
   HalCnx::CalydMonitor::Init();
   HalInit();
   StartService();
   Command("vm add vm-42");
   Command("host set capability.maxHostRunningVms=512");
   Command("pool set summary.runtime.cpu.reservationUsedForVm=300");
   const std::string vmId = service_->GetInventory().FindVm("vm-42")->_GetMoRef()->GetId();
   AuthenticateToService();
   // Shared with the callback, which the teardown's disconnection still calls.
   struct States {
      std::mutex mutex;
      std::vector<bool> connected;
   };
   auto states = std::make_shared<States>();
   ASSERT_TRUE(RavikInvtHost::SetConnectCallback([states](RavikInvtHost::ConnectState state) {
      std::lock_guard<std::mutex> hold(states->mutex);
      states->connected.push_back(state == RavikInvtHost::Connected);
   }));
   ASSERT_TRUE(RavikInvtHost::IsConnected());
   // Theirs and the task publisher's.
   EXPECT_EQ(Count("CreateFilter"), 5u);
   for (const std::string &line : Lines(kLogError)) {
      EXPECT_EQ(line.find("nvalid"), std::string::npos) << line;
   }
   ASSERT_TRUE(ZarvTesting::Eventually(
      [&] { return HostKnowsMaxVms(512) && PoolReservationIs(300) && DatastoreKnown() && VmPower(vmId) == "off"; }));
   auto stateCount = [states] {
      std::lock_guard<std::mutex> hold(states->mutex);
      return states->connected.size();
   };

   // The drop must meet a wait that the service holds (see the update loop's broken-wait test).
   Command("waits stall");
   Command("vm power vm-42 on");
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return service_->GetInventory().HeldCalls() > 0; }));
   Command("drop");
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return stateCount() == 2; }));
   ASSERT_TRUE(
      ZarvTesting::Eventually([&] { return Logged(kLogVerbose, "Scheduling a reconnection to calyd in 5 seconds"); }));
   Command("waits resume");
   // What changes while the agent is away, and a datastore monitor that forgot everything.
   Command("host set capability.maxHostRunningVms=256");
   Command("pool set summary.runtime.cpu.reservationUsedForVm=700");
   InventoryTesting::DrainUpdates(InventoryManagerImpl::GetInstance().GetPtr());
   Vask::HalDsMonitor::GetInstance().Reset();
   ASSERT_FALSE(DatastoreKnown());

   capture_.Clear();
   clock.Advance(5 * 1000000);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return stateCount() == 3; }));
   {
      std::lock_guard<std::mutex> hold(states->mutex);
      EXPECT_THAT(states->connected, ElementsAre(true, false, true));
   }
   // The callback hears of the connection before the listeners start, so the filters are counted
   // once their updates arrived.
   EXPECT_TRUE(ZarvTesting::Eventually(
      [&] { return HostKnowsMaxVms(256) && PoolReservationIs(700) && DatastoreKnown() && VmPower(vmId) == "on"; }));
   EXPECT_EQ(Count("CreateFilter"), 5u);
}

}  // namespace
