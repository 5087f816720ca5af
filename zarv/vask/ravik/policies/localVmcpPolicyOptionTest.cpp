// The component-protection policy against the host-management service double on a real
// connection: the host option written when VMCP flips with the distributed-storage switch on, the
// lines of a refused or impossible update, and the distributed-storage check of a VM's
// configuration path.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "lib/misc/featureStateTestSupport.h"
#include "zarv/vask/ravik/inventory/datastore.h"
#include "zarv/vask/ravik/inventory/hal/halCnxTestSupport.h"
#include "zarv/vask/ravik/inventory/hal/halVm.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/policies/clusterConfigCacheTestSupport.h"
#include "zarv/vask/ravik/policies/localVmcpPolicy.h"
#include "zarv/vask/ravik/policies/localVmcpPolicyTestSupport.h"
#include "zarv/vask/ravik/policies/vmOperations/vmOperationsManager.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogInfo;
using Brask::Service::kLogWarning;
using Vask::Policies::LocalVmcpPolicy;
using Vask::Policies::VmOperations::VmOperationsManager;

// Spelled out here instead of taken from the policy's constant, so a policy that wrote another
// name would leave OptionValue at "unset" and fail the tests.
const std::string kOption = "PELVO.AutoTerminateGhostVm";

// Enable goes through the work queue, while the tests call the policy's other steps straight from
// their own thread. The policy's maps and flags take no lock, so the queue must be idle before
// such a call.
class VmcpOptionTest : public HalCnxTesting::HalCnxMonitoredTest {
protected:
   void SetUp() override {
      HalCnxMonitoredTest::SetUp();
      Vask::Notifications::StartNotificationsModule();
      Vask::Policies::PolicyLogger();
      // The base's capture takes every logger's lines that its level lets through.
      Brask::Service::SetLoggerLevel("Policy", "verbose", false);
      StartService();
      AuthenticateToService();
      ASSERT_TRUE(RavikInvtHost::SetConnectCallback([](RavikInvtHost::ConnectState) {}));
      // The connection comes up asynchronously. The queue starts only after this wait, so no
      // queued policy work runs without a host connection. If an assertion fails here, gtest skips
      // the test body but still runs TearDown.
      ASSERT_TRUE(ZarvTesting::Eventually([] { return RavikInvtHost::IsConnected(); }));
      queue_->Start(true);
   }
   void TearDown() override {
      // Has to happen while policy_ still exists; gtest destroys the fixture's members only after
      // TearDown.
      PolicyTesting::RemoveVmcpListeners(policy_.GetPtr());
      Brask::Service::SetLoggerLevel("Policy", "info", false);
      HalCnxMonitoredTest::TearDown();
   }

   // A configuration with VMCP on or off, applied by the cache and then by the policy.
   void Configure(bool vmcp) {
      // The configuration from Ha() has VMCP on, so only the off case needs a change.
      Ref<Tamsk::Cluster::TeskConfigInfo> ha = PolicyTesting::Ha();
      if (!vmcp) {
         ha->vmComponentProtecting = std::string("disabled");
      }
      // The cache goes first because the policy takes its VMCP provider from it; the other way
      // round the policy would still act on the previous configuration.
      cache_->ProcessChanges({PolicyTesting::ConfigChange(PolicyTesting::Config(ha))});
      policy_->UpdateClusterConfig();
   }
   // The policy enabled: the enable work run at once, as the queue would.
   void Enable() {
      policy_->Enable();
      // Enable only posts the work and returns, so the flag turns true later, on the queue's
      // thread.
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return policy_->IsPolicyEnabled(); }));
      // The enable work goes on after the flag (its own configuration update); the test's direct
      // calls come after it, as they would on the queue.
      PolicyTesting::DrainPolicyQueue(queue_.GetPtr());
   }

   // The value of the option at the service, or "unset".
   std::string OptionValue() {
      // Asks the service itself, not the policy, so the result shows what really arrived there.
      Ref<Pektra::StubAdapter> adapter;
      EXPECT_TRUE(HalCnx::GetStubAdapter(adapter));
      Ref<Tamsk::ServiceInstanceContent> content = HalCnx::GetServiceContent();
      Ref<Pektra::Any> values =
         HalCnx::ReadProperty(adapter.GetPtr(), content.GetPtr(), content->setting.GetPtr(), "setting");
      // A failed cast gives null and skips the loop, so "unset" also stands for a setting that
      // could not be read as an option list.
      auto *list = dynamic_cast<Pektra::DataArray<Tamsk::Option::OptionValue> *>(values.GetPtr());
      for (uint32_t i = 0; list != nullptr && i < list->GetLength(); ++i) {
         if (list->Get(i)->key == kOption) {
            auto *number = dynamic_cast<Pektra::Primitive<int64_t> *>(list->Get(i)->value.GetPtr());
            return number != nullptr ? std::to_string(number->GetValue()) : "not a number";
         }
      }
      return "unset";
   }
   // The double logs a call once it has answered it, so its line may come a little after.
   void ExpectUpdateCalls(int n) {
      // The first wait ends as soon as n calls are logged; the short pause then gives a surplus
      // call time to show up. With n = 0 the first wait is over at once and only the pause can
      // reveal an unwanted call.
      ZarvTesting::Eventually([&] { return UpdateCalls() >= n; });
      ZarvTesting::Briefly();
      EXPECT_EQ(UpdateCalls(), n);
   }
   // Counts refused calls as well as accepted ones, and never starts again within a test.
   int UpdateCalls() {
      int n = 0;
      for (const auto &call : Calls()) {
         n += call.method == "UpdateOptions" ? 1 : 0;
      }
      return n;
   }
   // Compares whole lines against all those captured so far, so a match may stem from an earlier
   // step of the same test.
   bool PolicyLogged(int level, const std::string &text) {
      for (const std::string &line : ZarvTesting::Texts(capture_, level, "Policy")) {
         if (line == text) {
            return true;
         }
      }
      return false;
   }

   Ref<Vask::WorkQueue> queue_{Brask::MakeRef<Vask::WorkQueue>("PolicyManager", 1)};
   Ref<Vask::Policies::ClusterConfigCache> cache_{Brask::MakeRef<Vask::Policies::ClusterConfigCache>(queue_)};
   Ref<VmOperationsManager> vmcp_{VmOperationsManager::Create(queue_)};
   // Built with the constructor, not Create, so it does not become the process-wide policy. It
   // comes last because it takes the three members above, which are initialised in declaration
   // order.
   Ref<LocalVmcpPolicy> policy_{new LocalVmcpPolicy(queue_, vmcp_, cache_)};
};

TEST_F(VmcpOptionTest, VmcpFlippingWritesTheOptionOnlyWithTheDistributedStorageSwitch) {
   {
      ScopedFeatureSwitch off(FEATURE_DS_COMPONENT_PROTECTION, false);
      Enable();
      Configure(true);
      // A disconnected policy skips the update too, so without this check the zero calls would
      // prove nothing about the switch.
      EXPECT_TRUE(policy_->IsConnected());
      ExpectUpdateCalls(0);
      // Also leaves VMCP off in the policy, which makes the next Configure(true) a flip that has
      // to write.
      Configure(false);
      ExpectUpdateCalls(0);
   }
   ScopedFeatureSwitch on(FEATURE_DS_COMPONENT_PROTECTION, true);
   Configure(true);
   // The option is the inverse of VMCP: on writes 0, off writes 1. It is read without a wait, so
   // the write must be finished when Configure returns.
   EXPECT_EQ(OptionValue(), "0");
   EXPECT_TRUE(PolicyLogged(kLogInfo, "Updated advanced option: " + kOption + "=0."));
   // Unchanged: nothing written.
   Configure(true);
   ExpectUpdateCalls(1);
   Configure(false);
   EXPECT_EQ(OptionValue(), "1");
   ExpectUpdateCalls(2);
}

TEST_F(VmcpOptionTest, RefusedOrImpossibleUpdatesAreLoggedAndNotRetried) {
   ScopedFeatureSwitch on(FEATURE_DS_COMPONENT_PROTECTION, true);
   Enable();
   Configure(true);
   ASSERT_EQ(OptionValue(), "0");

   // InvalidName means the host does not know the option and has its own log line; the other fault
   // below gets the general failure line.
   Command("fail UpdateOptions fault=InvalidName");
   policy_->UpdateAdvancedOption(kOption, 1);
   EXPECT_TRUE(PolicyLogged(kLogWarning, "Advanced option '" + kOption + "' is not existing, skip option update."));
   Command("fail UpdateOptions fault=HostConnectFault");
   policy_->UpdateAdvancedOption(kOption, 1);
   bool failed = false;
   for (const std::string &line : ZarvTesting::Texts(capture_, kLogWarning, "Policy")) {
      // Only the start is compared, since the text after the colon depends on the fault; rfind
      // with position 0 matches nowhere else.
      failed = failed || line.rfind("Failed to update advanced option (" + kOption + "=1): ", 0) == 0;
   }
   EXPECT_TRUE(failed);
   EXPECT_EQ(OptionValue(), "0");

   // The connection lost: only the line, nothing sent.
   ExpectUpdateCalls(3);
   // The three calls, one accepted and two refused, are settled before this, so a late log line
   // cannot pass for a new call. Only the policy is told of the loss; the real connection stays
   // up, which lets OptionValue still read the service below.
   policy_->OnHostAgentCnxChange({Ref<Vask::Notifications::HostAgentCnxChange>(
      new Vask::Notifications::HostAgentCnxChange(Vask::Notifications::HostAgentCnxChange::kDisconnected))});
   Configure(false);
   EXPECT_TRUE(PolicyLogged(kLogWarning, "Skip advanced option update for " + kOption + ", calyd is disconnected."));
   ExpectUpdateCalls(3);
   EXPECT_EQ(OptionValue(), "0");
}

// A VM on a distributed-storage datastore is judged by its configuration path at the service.
TEST_F(VmcpOptionTest, ADistributedStorageVmIsJudgedByItsConfigurationPath) {
   using Vask::Inventory::InventoryManagerImpl;
   ScopedFeatureSwitch on(FEATURE_DS_COMPONENT_PROTECTION, true);
   // The HalVm instance is process-wide, so the earlier one is kept and put back at the end.
   Ref<HalVm> saved = HalVm::Get();
   HalVm::Set(Ref<HalVm>(new HalVm()));
   std::string answer = Command("vm add vm-1 datastore=ds1 power=on");
   const std::string moId = answer.substr(3);
   const std::string vmId = "/dunmar/volumes/pelvo:ds-7/vm-1/vm-1.cfg";
   Ref<InventoryManagerImpl> inventory = InventoryManagerImpl::GetInstance();
   const std::string &local = InventoryManagerImpl::GetLocalHostId();
   Ref<Vask::Inventory::Vm> vm(new Vask::Inventory::Vm());
   {
      std::vector<Ref<Vask::Inventory::Datastore>> datastores;
      for (const auto &[path, id, type] :
           {std::tuple{"/dunmar/volumes/pelvo:ds-7", "datastore-7", Vask::Inventory::kDsTypePelvo},
            std::tuple{"/dunmar/volumes/ds-8", "datastore-8", Vask::Inventory::kDsTypeNfs}}) {
         Ref<Vask::Inventory::Datastore> ds(new Vask::Inventory::Datastore(path));
         ds->hostMoId = id;
         ds->dsType = type;
         ds->hosts.insert(local);
         // Both datastores are accessible from this host, so a failure state found later can only
         // come from the VM's configuration path.
         ds->accessibleHosts.insert(local);
         datastores.push_back(ds);
      }
      vm->id = vmId;
      vm->moId = moId;
      vm->localPowerState = Vask::Inventory::Vm::kPoweredOn;
      auto inUse = std::make_shared<Vask::Inventory::Vm::DatastoresInUse>();
      (*inUse)[std::make_shared<Vask::StringKey>("datastore-7")] = false;
      // The VM names its datastore by moId, "datastore-7", which matches hostMoId above and not
      // the datastore's path. It does not use datastore-8.
      vm->datastoresInUse = inUse;
      {
         ZarvMutexHold hold(inventory->GetLock());
         inventory->AddDatastoresToHost(datastores, local);
      }
      inventory->AddVmsToHost({vm}, local);
   }
   auto key = std::make_shared<Vask::StringKey>(vmId);
   // Called directly, with the policy never enabled, and only once the inventory holds the VM and
   // its datastores.
   policy_->AddVm(key);
   auto evaluate = [&] {
      bool pelvo = false;
      LocalVmcpPolicy::StateSet states;
      policy_->EvaluateVmStorageState(key, pelvo, states);
      EXPECT_TRUE(pelvo);
      return std::set<uint32_t>(states.begin(), states.end());
   };
   using namespace Vask::Policies::VmOperations;
   EXPECT_EQ(evaluate(), (std::set<uint32_t>{ComponentOk}));
   // The brackets that would name the datastore are now empty. The inventory still lists the
   // datastore as accessible, yet the VM counts as past its APD timeout.
   Command("vm set vm-1 summary.config.vmPathName=[]vm-1/vm-1.cfg");
   EXPECT_EQ(evaluate(), (std::set<uint32_t>{ApdTimeout}));
   {
      ZarvMutexHold hold(inventory->GetLock());
      Ref<Vask::Inventory::Vm> record;
      inventory->FindVm(vmId, record);
      // Changes the inventory's own record in place, hence the lock. The policy logs this value as
      // 'inaccessible'.
      record->connectionState = 3u;
   }
   // The path is still the one that gave ApdTimeout, so the connection state takes precedence: the
   // VM gets no state at all, neither healthy nor failed.
   EXPECT_TRUE(evaluate().empty());
   EXPECT_TRUE(PolicyLogged(kLogWarning, vmId + ": Connection state is 'inaccessible', LocalPowerState: powered on"));

   {
      ZarvMutexHold hold(inventory->GetLock());
      // The inventory is a process-wide instance, so what was added has to go or later tests would
      // find it.
      inventory->RemoveVmFromHost(vmId, local, true);
      inventory->RemoveDatastoreFromHost("/dunmar/volumes/pelvo:ds-7", local);
      inventory->RemoveDatastoreFromHost("/dunmar/volumes/ds-8", local);
   }
   HalVm::Set(saved);
}

}  // namespace
