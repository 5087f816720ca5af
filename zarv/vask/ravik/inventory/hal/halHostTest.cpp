// The host proxy against the host-management service double on a real socket.

#include "zarv/vask/ravik/inventory/hal/halHost.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "zarv/vask/ravik/inventory/hal/halCnxTestSupport.h"
#include "zarv/vask/ravik/inventory/hal/halHostPaths.h"
#include "zarv/vask/ravik/inventory/hal/ravikInvtHost.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/inventoryTestSupport.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;

class HalHostTest : public HalCnxTesting::HalCnxMonitoredTest {
protected:
   void SetUp() override {
      HalCnxMonitoredTest::SetUp();
      Vask::Notifications::StartNotificationsModule();
   }

   void TearDown() override {
      HalCnx::UnregisterListener(host_.GetPtr());
      // The host monitor's records are applied on the inventory's queue, whose pool thread is not
      // joined at exit: none may still run while the process's listener lists are destroyed.
      InventoryTesting::DrainUpdates(Vask::Inventory::InventoryManagerImpl::GetInstance().GetPtr());
      HalCnxMonitoredTest::TearDown();
   }

   // Up, logged in and listening, as the inventory's start does it.
   void Connect(bool registerHost = true) {
      if (!service_) {
         StartService();
      }
      Command("vm add vm-42");
      AuthenticateToService();
      if (registerHost) {
         HalCnx::RegisterListener(host_.GetPtr());
      }
      ASSERT_TRUE(RavikInvtHost::SetConnectCallback([](RavikInvtHost::ConnectState) {}));
      ASSERT_TRUE(HalCnx::IsListenerStarted());
   }

   bool HalLogged(int level, const std::string &text) {
      std::vector<std::string> lines = ZarvTesting::Texts(capture_, level, "Hal");
      return std::find(lines.begin(), lines.end(), text) != lines.end();
   }
   size_t CallsOf(const std::string &method) {
      std::vector<std::string> methods = Methods();
      return static_cast<size_t>(std::count(methods.begin(), methods.end(), method));
   }
   int32_t CapabilityVcpus() {
      Ref<Tamsk::Host::Capability> capability;
      host_->GetCapability(capability);
      return capability && capability->maxSupportedVcpus.isSet ? capability->maxSupportedVcpus.value : -1;
   }

   Ref<HalHost> host_{new HalHost()};
};

Ref<Pektra::Core::Change> PropertyChange(const std::string &name, Pektra::Any *value) {
   Ref<Pektra::Core::Change> change(new Pektra::Core::Change());
   change->name = Pektra::PropertyPath(name);
   change->val = value;
   return change;
}

Ref<Tamsk::Host::Capability> Capability(int32_t vcpus) {
   Ref<Tamsk::Host::Capability> capability(new Tamsk::Host::Capability());
   capability->maxSupportedVcpus = vcpus;
   return capability;
}

TEST_F(HalHostTest, WatchesItsHostThroughTheUpdateLoop) {
   StartService();
   Command("host set capability.maxSupportedVcpus=8 capability.maxHostRunningVms=512");
   Connect();
   // The filter of the fourteen paths is taken, and the first update carries the capability.
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return CapabilityVcpus() == 8; }));
   for (const std::string &line : Lines(kLogError)) {
      EXPECT_EQ(line.find("nvalid"), std::string::npos) << line;
   }
   // The host monitor got the same batch: the local host's limits reached the inventory.
   Ref<Vask::Inventory::InventoryManagerImpl> inventory = Vask::Inventory::InventoryManagerImpl::GetInstance();
   ASSERT_TRUE(ZarvTesting::Eventually([&] {
      Ref<Vask::Inventory::Host> local = inventory->GetHost(Vask::Inventory::InventoryManagerImpl::GetLocalHostId());
      return local && local->maxVm == 512 && !local->inMaintenanceMode;
   }));
   Command("host set capability.maxSupportedVcpus=16");
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return CapabilityVcpus() == 16; }));
}

TEST_F(HalHostTest, ABatchLeavesItsLastCapabilityInWhateverCase) {
   Ref<Pektra::DataArray<Pektra::Core::ObjectUpdate>> updates(new Pektra::DataArray<Pektra::Core::ObjectUpdate>());
   Ref<Pektra::Core::ObjectUpdate> first(new Pektra::Core::ObjectUpdate());
   first->GetChangeSet()->Append(PropertyChange("capability", Capability(4).GetPtr()).GetPtr());
   Ref<Pektra::Core::ObjectUpdate> second(new Pektra::Core::ObjectUpdate());
   second->GetChangeSet()->Append(PropertyChange("Capability", Capability(6).GetPtr()).GetPtr());
   // A sub-path leaves the whole value alone.
   second->GetChangeSet()->Append(PropertyChange(HalHostPaths::kMaxVCpus, new Pektra::Primitive<int32_t>(99)).GetPtr());
   updates->Append(first.GetPtr());
   updates->Append(second.GetPtr());
   host_->ProcessUpdates(updates.GetPtr());
   EXPECT_EQ(CapabilityVcpus(), 6);
   // An empty batch still reaches the monitor, and a valueless capability empties it.
   host_->ProcessUpdates(
      Ref<Pektra::DataArray<Pektra::Core::ObjectUpdate>>(new Pektra::DataArray<Pektra::Core::ObjectUpdate>()).GetPtr());
   Ref<Pektra::Core::ObjectUpdate> cleared(new Pektra::Core::ObjectUpdate());
   cleared->GetChangeSet()->Append(PropertyChange("capability", nullptr).GetPtr());
   updates->Clear();
   updates->Append(cleared.GetPtr());
   host_->ProcessUpdates(updates.GetPtr());
   EXPECT_EQ(CapabilityVcpus(), -1);
}

TEST_F(HalHostTest, WithoutAConnection) {
   Ref<Pektra::Core::FilterSpec> spec;
   EXPECT_THROW(host_->GetFilterSpec(spec), Pektra::Fault::HostCommunication::Exception);
   // No firmware system: nothing happens and nothing is said.
   capture_.Clear();
   EXPECT_NO_THROW(host_->SyncFirmwareConfiguration());
   EXPECT_TRUE(ZarvTesting::Texts(capture_, Brask::Service::kLogTrivia, "Hal").empty());
   Ref<Tamsk::Host::ConfigManager> configManager(new Tamsk::Host::ConfigManager());
   EXPECT_THROW(host_->GetConfigManager(configManager), Pektra::Fault::HostCommunication::Exception);
   EXPECT_FALSE(configManager);
   Ref<Pektra::MoRef> task;
   EXPECT_THROW(
      host_->StartSecondaryOnRemoteHost("1", "/dunmar/volumes/ds1/vm/sec.cfg", "host-18.example", 8100, "", task),
      Pektra::Fault::HostNotReachable::Exception);
   EXPECT_TRUE(host_->GetNetworkSystem());
}

TEST_F(HalHostTest, RegistersVmsOnlyWhileListening) {
   StartService();
   AuthenticateToService();
   Ref<Pektra::MoRef> task;
   EXPECT_THROW(host_->RegisterVm("/x/vm.cfg", Pektra::Optional<std::string>(), nullptr, task),
                Pektra::Fault::HostCommunication::Exception);
   EXPECT_TRUE(HalLogged(kLogError, "Not connected to calyd"));
   EXPECT_EQ(CallsOf("RegisterVM_Task"), 0u);
   StopService();

   Connect(false);
   const std::string directory = options_.datastores[0].second + "/vm-9";
   std::filesystem::create_directories(directory);
   std::ofstream(directory + "/vm-9.vmx") << "name = vm-9\nuuid = 42\n";
   ASSERT_NO_THROW(host_->RegisterVm(directory + "/vm-9.vmx", Pektra::Optional<std::string>(), nullptr, task));
   EXPECT_TRUE(task);
   EXPECT_TRUE(service_->GetInventory().FindVm("vm-9"));
   EXPECT_TRUE(HalLogged(kLogVerbose, "Invoking registerVm on calyd"));

   service_->GetInventory().GetComputeResource().hidePool = true;
   EXPECT_THROW(host_->RegisterVm(directory + "/vm-9.vmx", Pektra::Optional<std::string>(), nullptr, task),
                Pektra::Fault::ManagedObjectNotFound::Exception);
   EXPECT_TRUE(HalLogged(kLogError, "Unable to lookup respool NULL on host"));
}

TEST_F(HalHostTest, HostOperationsReachTheService) {
   Connect(false);
   // The service loads a port from its data file, which must be there.
   const std::string port = options_.datastores[0].second + "/p-1";
   std::ofstream(port) << "port data";
   host_->LoadDvsPorts("uuid-1", "p-1", port);
   EXPECT_NO_THROW(host_->LoadDvsPorts("uuid-1", "p-1", port));
   EXPECT_TRUE(HalLogged(kLogVerbose, "Loading port [p-1] on dvs [uuid-1] at location [" + port + "]"));
   EXPECT_TRUE(HalLogged(kLogVerbose, "Port data for port [p-1] on dvs [uuid-1] at [" + port + "] already loaded"));
   EXPECT_EQ(CallsOf("LoadDVPort"), 2u);

   host_->SyncFirmwareConfiguration();
   EXPECT_TRUE(HalLogged(kLogInfo, "Configuration sync has been requested"));
   EXPECT_EQ(CallsOf("SyncFirmwareConfiguration"), 1u);

   Ref<Tamsk::Host::ConfigManager> configManager;
   host_->GetConfigManager(configManager);
   EXPECT_TRUE(configManager);

   Ref<Tamsk::Host::SystemResourceInfo> resources(new Tamsk::Host::SystemResourceInfo());
   resources->key = "host/vim";
   host_->UpdateSystemResources(resources.GetPtr());
   Ref<Tamsk::Host::SystemResourceInfo> read;
   host_->GetSystemResources(read);
   ASSERT_TRUE(read);
   EXPECT_EQ(read->key, "host/vim");

   Ref<Tamsk::Host::SslThumbprintInfo> thumbprints(new Tamsk::Host::SslThumbprintInfo());
   thumbprints->principal = "ravik";
   EXPECT_NO_THROW(host_->UpdateSslThumbprintInfo(thumbprints.GetPtr(), "add"));

   Ref<Pektra::MoRef> task;
   host_->StartSecondaryOnRemoteHost(service_->GetInventory().FindVm("vm-42")->GetMoId(), "/dunmar/volumes/ds1/sec.cfg",
                                     "host-18.example", 8100, "", task);
   EXPECT_TRUE(task);
   EXPECT_EQ(CallsOf("FTManagerStartSecondaryOnRemoteHost_Task"), 1u);
}

}  // namespace
