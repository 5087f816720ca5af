#pragma once

// The policies' tests: cluster configurations as the cluster manager announces them, built from a
// few lines, and a cache over a fresh inventory.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/tamskTypes.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/core/clusterOptionChecks.h"
#include "zarv/vask/ravik/inventory/inventoryTestSupport.h"
#include "zarv/vask/ravik/policies/clusterConfigCache.h"
#include "zarv/vask/ravik/policies/policy.h"
#include "zarv/vask/ravik/policies/policyManager.h"

namespace PolicyTesting {

using Brask::Ref;
using Tamsk::Cluster::TeskConfigInfo;
using Tamsk::Cluster::TeskVmSettings;
using Tamsk::Cluster::VentixMonitoringSettings;
using Tamsk::Cluster::VmComponentProtectionSettings;
using Vask::Policies::ClusterConfigCache;
using Options = std::vector<std::pair<std::string, std::string>>;

inline Ref<Vask::ClusterOptionArray> OptionArray(const Options &pairs) {
   Ref<Vask::ClusterOptionArray> options(new Vask::ClusterOptionArray());
   for (const auto &[key, value] : pairs) {
      Ref<Tamsk::Option::OptionValue> option(new Tamsk::Option::OptionValue());
      option->key = key;
      option->value = Ref<Pektra::Any>(new Pektra::Primitive<std::string>(value));
      options->Append(option.GetPtr());
   }
   return options;
}

// The cluster's HA settings: enabled, host monitoring and component protection on.
inline Ref<TeskConfigInfo> Ha(const std::optional<std::string> &vmMonitoring = std::nullopt) {
   Ref<TeskConfigInfo> ha(new TeskConfigInfo());
   ha->enabled = true;
   ha->hostMonitoring = std::string("enabled");
   ha->vmComponentProtecting = std::string("enabled");
   if (vmMonitoring) {
      ha->vmMonitoring = *vmMonitoring;
   }
   return ha;
}

inline Ref<VmComponentProtectionSettings> Vmcp(const std::optional<std::string> &apd,
                                               const std::optional<std::string> &pdl = std::nullopt,
                                               const std::optional<int32_t> &delay = std::nullopt,
                                               const std::optional<std::string> &cleared = std::nullopt) {
   Ref<VmComponentProtectionSettings> settings(new VmComponentProtectionSettings());
   if (apd) {
      settings->vmStorageProtectionForAPD = *apd;
   }
   if (pdl) {
      settings->vmStorageProtectionForPDL = *pdl;
   }
   if (delay) {
      settings->vmTerminateDelayForAPDSec = *delay;
   }
   if (cleared) {
      settings->vmReactionOnAPDCleared = *cleared;
   }
   return settings;
}

inline Ref<TeskVmSettings> VmSettings(const Ref<VmComponentProtectionSettings> &vmcp = {},
                                      const Ref<VentixMonitoringSettings> &monitoring = {},
                                      const std::optional<std::string> &restartPriority = std::nullopt) {
   Ref<TeskVmSettings> settings(new TeskVmSettings());
   settings->vmComponentProtectionSettings = vmcp;
   settings->ventixMonitoringSettings = monitoring;
   if (restartPriority) {
      settings->restartPriority = *restartPriority;
   }
   return settings;
}

struct VmEntry {
   std::string vmId;
   Ref<TeskVmSettings> settings;
};

inline Ref<Vask::ConfigInfoEx> Config(const Ref<TeskConfigInfo> &ha, const std::vector<VmEntry> &vms = {},
                                      const std::vector<std::string> &agentVms = {}) {
   Ref<Vask::ConfigInfoEx> config(new Vask::ConfigInfoEx());
   config->teskConfig = ha;
   for (const VmEntry &vm : vms) {
      Ref<Vask::TeskVmConfigInfo> entry(new Vask::TeskVmConfigInfo());
      entry->cfgFilePath = vm.vmId;
      entry->teskSettings = vm.settings;
      config->GetTeskVmConfig()->Append(entry.GetPtr());
   }
   for (const std::string &vmId : agentVms) {
      Ref<Vask::AgentVmInfo> agentVm(new Vask::AgentVmInfo());
      agentVm->vmCfgFilePath = vmId;
      config->GetAgentVmList()->Append(agentVm.GetPtr());
   }
   return config;
}

// The change record with the options parsed from the configuration's advanced options, as the
// cluster manager parses them.
inline Ref<Vask::Notifications::ClusterConfigChange> ConfigChange(const Ref<Vask::ConfigInfoEx> &config) {
   Vask::ClusterOptions options;
   Vask::BadClusterOptions bad;
   const TeskConfigInfo *ha = config->teskConfig.GetPtr();
   Vask::ParseClusterOptions(ha != nullptr ? ha->option.GetPtr() : nullptr, options, bad);
   return Ref<Vask::Notifications::ClusterConfigChange>(new Vask::Notifications::ClusterConfigChange(config, options));
}

// Waits until the policies' queue has run everything posted before, and the post-hook of that
// batch: the second marker runs only after the first batch's hook.
inline void DrainPolicyQueue(Vask::WorkQueue *queue) {
   for (int round = 0; round < 2; ++round) {
      auto done = std::make_shared<std::atomic<bool>>(false);
      queue->Enqueue([done] { done->store(true); });
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return done->load(); }));
   }
}

// Drops the process-wide policy manager. Its stop disables the policies through items on the
// manager's queue: they run here, before the test's doubles and the process-wide state they reach
// are gone.
inline void ReleasePolicyManager() {
   Ref<Vask::WorkQueue> queue;
   if (Ref<Vask::Policies::PolicyManager> manager = Vask::Policies::PolicyManager::Get(); manager.GetPtr()) {
      queue = manager->GetWorkQueue();
   }
   Vask::Policies::PolicyManager::ReleaseForTest();
   if (queue.GetPtr()) {
      DrainPolicyQueue(queue.GetPtr());
   }
}

class CacheFixture : public InventoryTesting::InventoryFixture {
protected:
   // The inventory's capture takes the policies' lines too.
   CacheFixture() {
      Vask::Policies::PolicyLogger();
      Brask::Service::SetLoggerLevel("Policy", "trivia", false);
   }
   ~CacheFixture() override { Brask::Service::SetLoggerLevel("Policy", "info", false); }

   // One configuration change after another, each in a batch of its own.
   void Apply(const Ref<Vask::ConfigInfoEx> &config) { cache_->ProcessChanges({ConfigChange(config)}); }

   Ref<Vask::Policies::VmOperations::VmcpConfigProvider> VmcpProvider() {
      Ref<Vask::Policies::VmOperations::VmcpConfigProvider> provider;
      cache_->GetVmcpConfigProvider(provider);
      return provider;
   }
   ClusterConfigCache::VmcpConfigProviderImpl *VmcpImpl() {
      return dynamic_cast<ClusterConfigCache::VmcpConfigProviderImpl *>(VmcpProvider().GetPtr());
   }
   Ref<Vask::Policies::VmOperations::VmMonitoringConfigProvider> MonitoringProvider() {
      Ref<Vask::Policies::VmOperations::VmMonitoringConfigProvider> provider;
      cache_->GetVmMonitoringConfigProvider(provider);
      return provider;
   }

   std::vector<std::string> PolicyLines(int level) { return ZarvTesting::Texts(policyCapture_, level, "Policy"); }
   bool PolicyLogged(int level, const std::string &text) {
      for (const std::string &line : PolicyLines(level)) {
         if (line == text) {
            return true;
         }
      }
      return false;
   }

   // A VM record of the host, put straight into the inventory; the inventory keeps this very record.
   Ref<Vask::Inventory::Vm> AddVm(const std::string &id, uint32_t type, uint32_t power, const std::string &pair = "",
                                  uint32_t ftState = 0,
                                  const std::string &hostId = Vask::Inventory::InventoryManagerImpl::GetLocalHostId()) {
      Ref<Vask::Inventory::Vm> vm(new Vask::Inventory::Vm());
      vm->id = id;
      vm->moId = "vm-" + std::to_string(++moIds_);
      vm->type = type;
      vm->powerState = power;
      vm->ftState = ftState;
      if (!pair.empty()) {
         vm->ftPairCfg = pair;
      }
      inventory_->AddVmsToHost({vm}, hostId);
      return vm;
   }

   Brask::Service::LogCapture &policyCapture_ = capture_;
   Ref<Vask::WorkQueue> queue_{Brask::MakeRef<Vask::WorkQueue>("PolicyManager", 1)};
   Ref<ClusterConfigCache> cache_{Brask::MakeRef<ClusterConfigCache>(queue_)};
   int moIds_ = 0;
};

}  // namespace PolicyTesting
