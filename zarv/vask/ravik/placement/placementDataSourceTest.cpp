/*
 * Checks the data source by planting settings, attempt records and VMs behind it and comparing its
 * answers with expected values. The plants go straight into the manager's and inventory's own
 * state, under the lock that guards it, and the lock's scope is closed before the data source is
 * asked. Most tests run a table of cases with a trace naming the VM. Several fill the out
 * parameters with wrong or stale values first, to tell an answer that was written from one that
 * was left alone.
 */
#include "zarv/vask/ravik/placement/placementDataSource.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tamsk/lib/brask/main/exception.h"
#include "zarv/vask/ravik/placement/placementManagerTestSupport.h"

namespace PlacementTesting {
namespace {

using Vask::Placement::PlacementDataSource;

class PlacementDataSourceTest : public PlacementFixture {
protected:
   // Hands out the live settings, not a copy, so callers take the config lock before touching
   // them.
   Vask::Placement::PlacementPolicySettings &Settings() { return *manager_->GetSettings(); }
   // A null priority or a missing timeout leaves that field unset, which is a different case from
   // a timeout set to -1. Each call replaces the VM's whole entry, so values from an earlier call
   // do not survive.
   void SetVmSettings(const std::string &vm, const char *priority, std::optional<int32_t> timeout = std::nullopt) {
      Ref<Tamsk::Cluster::TeskVmSettings> settings(new Tamsk::Cluster::TeskVmSettings());
      if (priority != nullptr) {
         settings->restartPriority = std::string(priority);
      }
      if (timeout) {
         settings->restartPriorityTimeout = *timeout;
      }
      ZarvMutexHold hold(manager_->GetConfigLock());
      Settings()._teskVmSettings[vm] = settings;
   }
   void SetReadiness(const std::string &vm, const char *condition, std::optional<int32_t> delay = std::nullopt) {
      Ref<Tamsk::Cluster::VmReadiness> readiness(new Tamsk::Cluster::VmReadiness());
      if (condition != nullptr) {
         readiness->readyCondition = std::string(condition);
      }
      if (delay) {
         readiness->postReadyDelay = *delay;
      }
      ZarvMutexHold hold(manager_->GetConfigLock());
      // An empty VM id stands for the cluster-wide default that the per-VM entries fall back to.
      if (vm.empty()) {
         Settings()._clusterReadiness = readiness;
      } else {
         Settings()._vmReadiness[vm] = readiness;
      }
   }
   // Only marks the id as an agent VM on host-1. It adds no VM record, so a test that looks the VM
   // up must also call AddVm.
   void MakeAgentVm(const std::string &vm) {
      ZarvMutexHold hold(inventory_->GetLock());
      AgentVms()[vm] = "host-1";
   }
};

// Compares the single lookup, which raises agent VMs, with the bulk lookup, which gives the
// settings' priorities alone. The low agent VM shows the difference: 7 from the first, 2 from the
// second. vm-plain has no settings of its own and gets 3 from both.
TEST_F(PlacementDataSourceTest, RestartPriorities) {
   MakeAgentVm("vm-agent-low");
   MakeAgentVm("vm-agent-off");
   SetVmSettings("vm-agent-low", "low");
   SetVmSettings("vm-agent-off", "disabled");
   SetVmSettings("vm-high", "high");
   struct Case {
      const char *vm;
      bool enabled;
      uint32_t priority;  // GetRestartPriority
      uint32_t plainPriority;  // GetRestartPriorities
   } cases[] = {
      {"vm-agent-low", true, 7, 2},
      {"vm-agent-off", false, 0, 0},
      {"vm-high", true, 4, 4},
      {"vm-plain", true, 3, 3},
   };
   PlacementDataSource::VmSet all;
   for (const Case &c : cases) {
      all.insert(c.vm);
   }
   // vm-high starts with the wrong value to prove it is overwritten, and vm-other is not asked
   // about to prove it is kept. Four cases plus vm-other make the 5 entries expected below.
   std::unordered_map<std::string, bool> enabledOf{{"vm-high", false}, {"vm-other", true}};
   std::unordered_map<std::string, uint32_t> priorityOf;
   dataSource_->GetRestartPriorities(all, enabledOf, priorityOf);
   EXPECT_EQ(enabledOf.size(), 5u);  // added or overwritten, others kept
   for (const Case &c : cases) {
      SCOPED_TRACE(c.vm);
      // Starts from the opposite of the expected answer, so a call that left the out parameter
      // alone would fail.
      bool enabled = !c.enabled;
      uint32_t priority = 99;
      dataSource_->GetRestartPriority(c.vm, enabled, priority);
      EXPECT_EQ(enabled, c.enabled);
      EXPECT_EQ(priority, c.priority);
      EXPECT_EQ(enabledOf[c.vm], c.enabled);
      EXPECT_EQ(priorityOf[c.vm], c.plainPriority);
   }
   EXPECT_EQ(dataSource_->GetFtRestartPriority("vm-plain", 1), 6u);
}

// Covers the ways a VM can lack its own value: an explicit request for the default, an entry with
// nothing set, and no entry. The cluster timeout is not set in this test, so the expected 600
// comes from the settings the fixture starts with.
TEST_F(PlacementDataSourceTest, ReadinessSettingsFallBackToTheClusterDefaults) {
   SetReadiness("", "poweredOn", 30);
   SetReadiness("vm-default", "useClusterDefault", -1);
   // The zeros for vm-app must win over the cluster's 30 and 600; only -1 falls back.
   SetReadiness("vm-app", "appHbStatusGreen", 0);
   SetReadiness("vm-unset", nullptr);
   SetVmSettings("vm-default", nullptr, -1);
   SetVmSettings("vm-app", nullptr, 0);
   struct Case {
      const char *vm;
      uint32_t condition;
      uint32_t delay;
      uint32_t timeout;
   } cases[] = {
      {"vm-default", 1, 30, 600},
      {"vm-app", 3, 0, 0},
      {"vm-unset", 1, 30, 600},
      {"vm-unlisted", 1, 30, 600},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.vm);
      EXPECT_EQ(dataSource_->GetReadinessCondition(c.vm), c.condition);
      EXPECT_EQ(dataSource_->GetReadinessPostDelay(c.vm), c.delay);
      EXPECT_EQ(dataSource_->GetReadinessTimeout(c.vm), c.timeout);
   }
}

TEST_F(PlacementDataSourceTest, WhenAVmCountsAsReady) {
   // A false heartbeat flag leaves the status unset instead of giving it another value, which is
   // the "never reported" case. VMs start out as desired protected, so the clean shutdown
   // exception does not apply unless a test clears that.
   auto vm = [&](const std::string &id, uint32_t power, bool guestGreen, bool appGreen) {
      Ref<Vask::Inventory::Vm> record = AddVm(id, "host-1");
      record->powerState = power;
      record->desiredProtected = true;
      if (guestGreen) {
         record->guestHeartbeatStatus = 1u;
      }
      if (appGreen) {
         record->appHeartbeatStatus = 1u;
      }
      return record;
   };
   vm("vm-on", Vask::Inventory::Vm::kPoweredOn, false, false);
   vm("vm-off", Vask::Inventory::Vm::kPoweredOff, true, true);
   vm("vm-guest", Vask::Inventory::Vm::kPoweredOn, true, false);
   vm("vm-app", Vask::Inventory::Vm::kPoweredOn, true, true);
   Ref<Vask::Inventory::Vm> shutDown = vm("vm-shut-down", Vask::Inventory::Vm::kPoweredOff, false, false);
   // Changing the returned record after AddVm works because the inventory shares it. The exception
   // needs both the clean power-off and the lost protection.
   shutDown->cleanPowerOff.Set(true);
   shutDown->desiredProtected = false;
   Ref<Vask::Inventory::Vm> protectedShutDown =
      vm("vm-shut-down-protected", Vask::Inventory::Vm::kPoweredOff, false, false);
   // Differs from vm-shut-down only in still being protected, so it has to be waited for and is
   // expected not ready.
   protectedShutDown->cleanPowerOff.Set(true);

   struct Case {
      const char *vm;
      const char *condition;
      bool ready;
   } cases[] = {
      {"vm-off", "none", true},
      {"vm-unknown", "appHbStatusGreen", true},
      {"vm-shut-down", "poweredOn", true},
      {"vm-shut-down-protected", "poweredOn", false},
      {"vm-on", "poweredOn", true},
      {"vm-off", "poweredOn", false},
      {"vm-on", "guestHbStatusGreen", false},  // never reported
      {"vm-guest", "guestHbStatusGreen", true},
      {"vm-off", "guestHbStatusGreen", false},
      {"vm-guest", "appHbStatusGreen", false},
      {"vm-app", "appHbStatusGreen", true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.vm) + " " + c.condition);
      // Replaces the VM's condition on each pass, which lets one VM appear in several cases.
      // vm-off is ready under "none" but not under "poweredOn", nor under a heartbeat condition
      // although its heartbeats are green.
      SetReadiness(c.vm, c.condition);
      EXPECT_EQ(dataSource_->IsVmReady(c.vm), c.ready);
   }
}

TEST_F(PlacementDataSourceTest, FailoverHostsNameThisHostByItsInventoryKey) {
   {
      ZarvMutexHold hold(manager_->GetConfigLock());
      // kOwnHost must come back as the inventory's local host id, while host-4 must come back
      // unchanged.
      Settings()._failoverHosts = {kOwnHost, "host-4"};
   }
   // The stale entry must be gone afterwards: this answer replaces the set, unlike the calls that
   // add to a map.
   PlacementDataSource::HostSet out{"stale"};
   dataSource_->GetFailoverHosts(out);
   EXPECT_EQ(out, (PlacementDataSource::HostSet{Vask::Inventory::InventoryManagerImpl::GetLocalHostId(), "host-4"}));
}

TEST_F(PlacementDataSourceTest, DependenciesAndOptionsComeFromTheSettings) {
   {
      ZarvMutexHold hold(manager_->GetConfigLock());
      // The repeated id shows that the list is handed over as stored, without removing duplicates.
      Settings()._vmDependencies["vm-a"] = {"vm-c", "vm-c"};
      Settings()._teskOptions.placementFakeVmCpuMhz = 1234;
   }
   // The first call finds no dependencies and must leave this entry; the second must replace it,
   // not append to it.
   std::vector<std::string> out{"kept"};
   dataSource_->GetVmDependencies("vm-none", out);
   EXPECT_EQ(out, std::vector<std::string>{"kept"});
   dataSource_->GetVmDependencies("vm-a", out);
   EXPECT_EQ(out, (std::vector<std::string>{"vm-c", "vm-c"}));

   Vask::ClusterOptions options;
   dataSource_->GetClusterOptions(options);
   EXPECT_EQ(options.placementFakeVmCpuMhz, 1234);

   // Ordering is off until someone turns it on.
   EXPECT_FALSE(dataSource_->IsReadinessOrderingEnabled());
   dataSource_->SetReadinessOrderingEnabled(true);
   EXPECT_TRUE(dataSource_->IsReadinessOrderingEnabled());
}

TEST_F(PlacementDataSourceTest, NotPreferredHostsAreWhereEarlierAttemptsOfTheSameTypeRan) {
   Become(kMaster);
   Place({{"vm-a", PlacementType::VmFailover}, {"vm-b", PlacementType::VmFailover}});
   {
      // The repository is driven directly here, so the test takes the request lock itself and lets
      // go of it before the data source needs the same lock.
      ZarvMutexHold hold(manager_->GetRequestLock());
      Vask::Placement::RecordRepository &repository = *manager_->GetRepository();
      // Each VM runs one VmFailover attempt on its own host, which then goes back to waiting for
      // placement with a timeout fault. That leaves host-1 as an earlier attempt host for vm-a and
      // host-2 for vm-b.
      ASSERT_TRUE(repository.StartExecution("vm-a", "host-1", "VmFailover"));
      ASSERT_TRUE(repository.SetExecutionHost("vm-a", "host-1"));
      ASSERT_TRUE(repository.UpdateExecution("vm-a", "host-1", Vask::Placement::TO_BE_PLACED, "tamsk.fault.Timedout",
                                             true, false, 120, 1800));
      ASSERT_TRUE(repository.StartExecution("vm-b", "host-2", "VmFailover"));
      ASSERT_TRUE(repository.SetExecutionHost("vm-b", "host-2"));
      ASSERT_TRUE(repository.UpdateExecution("vm-b", "host-2", Vask::Placement::TO_BE_PLACED, "tamsk.fault.Timedout",
                                             true, false, 120, 1800));
   }
   std::unordered_map<std::string, PlacementDataSource::HostSet> out;
   // Only vm-a may appear. vm-b's attempt was a VmFailover but the question is about
   // FtRestartSecondary, and vm-untyped has no type name at all.
   dataSource_->GetNotPreferredHosts({"vm-a", "vm-b", "vm-untyped"},
                                     {{"vm-a", "VmFailover"}, {"vm-b", "FtRestartSecondary"}}, out);
   EXPECT_EQ(out, (std::unordered_map<std::string, PlacementDataSource::HostSet>{{"vm-a", {"host-1"}}}));

   EXPECT_THROW(dataSource_->GetNotPreferredHosts({"vm-a"}, {{"vm-a", "NoSuchType"}}, out),
                Brask::InvalidArgumentException);
}

TEST_F(PlacementDataSourceTest, InventoryQuestionsGoToTheInventory) {
   Ref<Vask::ConfigInfoEx> config(new Vask::ConfigInfoEx());
   config->numRequiredAgentVms = 2;
   inventory_->SetAgentVms(*config);
   // The agent mark and the VM record are separate, so vm-agent needs both this and the AddVm
   // below.
   MakeAgentVm("vm-agent");
   AddVm("vm-a", "host-1");
   AddVm("vm-agent", "host-1");
   struct Case {
      const char *vm;
      bool found;
      bool agent;
   } cases[] = {{"vm-a", true, false}, {"vm-agent", true, true}, {"vm-none", false, true}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.vm);
      Ref<Vask::Inventory::Vm> vm;
      // For vm-none the expected value is therefore true, the value set here, and says nothing
      // about it being an agent VM.
      bool agent = true;  // untouched when the VM is unknown
      EXPECT_EQ(dataSource_->GetVm(c.vm, vm, agent), c.found);
      EXPECT_EQ(agent, c.agent);
   }
   EXPECT_EQ(dataSource_->GetRequiredAgentVmCount(), 2);
}

}  // namespace
}  // namespace PlacementTesting
