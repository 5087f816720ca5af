/*
 * Keeps the latest cluster configuration in a form that failure handling can query, and updates it
 * from queued change notifications. The last change of a batch is applied under _lock: switches,
 * options, cluster defaults and per-VM settings first, then a new component protection provider is
 * built from them. The getters take the same lock and hand out copies or references, so a caller
 * doesn't hold the lock while it uses the result. Monitor periods are atomics, read from the
 * settings apart from the locked part.
 */
#include "zarv/vask/ravik/policies/clusterConfigCache.h"

#include "pektl/pektlTypes.h"
#include "tamsk/tamskTypes.h"
#include "zarv/vask/ravik/core/clusterOptionChecks.h"
#include "zarv/vask/ravik/core/kelmarkLink.h"
#include "zarv/vask/ravik/policies/policy.h"

namespace Vask {
namespace Policies {

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;

namespace {

constexpr int32_t kDefaultIoStatsInterval = 120;

const char *EnabledText(bool on) { return on ? "enabled" : "disabled"; }

// The VM id of a per-VM entry: the agent's form of the entry carries the configuration path.
const std::string *VmIdOf(const Tamsk::Cluster::TeskVmConfigInfo &entry) {
   // Null for an entry of the plain base type, which has no path; ApplyConfiguration skips those.
   // The pointer leads into the entry and is valid only as long as the entry is.
   auto *own = dynamic_cast<const Vask::TeskVmConfigInfo *>(&entry);
   return own != nullptr ? &own->cfgFilePath : nullptr;
}

}  // namespace

// The settings map starts out empty and not null, because ParseVmcpConfiguration walks it without
// a check. The built-in protection defaults are filled in here for the same reason: the first
// configuration already dereferences them.
ClusterConfigCache::ClusterConfigCache(const Brask::Ref<Vask::WorkQueue> &workQueue)
    : ConfigListener(workQueue),
      VmStateListener(workQueue),
      _workQueue(workQueue),
      _vmSettingsMap(std::make_shared<const VmSettingsMap>()),
      _lock(Brask::MakeRef<ZarvMutex>("ClusterConfigCache", 2)) {
   ReadMonitorPeriods();
   Vask::FillVmcpSettingsDefaults(false, _defaultVmcpSettings);
}

// Listeners are registered by raw this, so they have to be removed before the object goes. Stop
// does nothing when Start hasn't run or Stop already has.
ClusterConfigCache::~ClusterConfigCache() { Stop(); }

void ClusterConfigCache::Start() {
   LogPolicy(kLogVerbose, "Starting the failure manager's clusterConfig cache");
   Notifications::AddListener<Notifications::ClusterConfigChange>(this);
   Notifications::AddListener<Notifications::VmStateChange>(this);
   _started = true;
}

void ClusterConfigCache::Stop() {
   if (!_started) {
      return;
   }
   LogPolicy(kLogVerbose, "Stopping the failure manager's clusterConfig cache");
   Notifications::RemoveListener<Notifications::ClusterConfigChange>(this);
   Notifications::RemoveListener<Notifications::VmStateChange>(this);
   _started = false;
}

// --- Accessors ---------------------------------------------------------------------------------

void ClusterConfigCache::GetClusterDefaultVmSettings(Brask::Ref<VmSettings> &out) {
   ZarvMutexHold hold(_lock.GetPtr());
   out = _clusterDefaultVmSettings;
}

void ClusterConfigCache::GetVmSettingsMap(std::shared_ptr<const VmSettingsMap> &out) {
   ZarvMutexHold hold(_lock.GetPtr());
   out = _vmSettingsMap;
}

void ClusterConfigCache::GetClusterOptions(Vask::ClusterOptions &out) {
   ZarvMutexHold hold(_lock.GetPtr());
   out = _teskOptions;
}

// Hands out the shared provider, not a copy. The result is empty until a configuration with a
// teskConfig has been applied.
void ClusterConfigCache::GetVmcpConfigProvider(Brask::Ref<VmOperations::VmcpConfigProvider> &out) {
   ZarvMutexHold hold(_lock.GetPtr());
   out = Brask::Ref<VmOperations::VmcpConfigProvider>(_vmcpConfigProviderImpl.GetPtr());
}

// Each call builds a snapshot of its own: the switches and the interval as they stand now, plus
// references to the current settings. Later configurations don't change the switches of a snapshot
// already handed out.
void ClusterConfigCache::GetVmMonitoringConfigProvider(Brask::Ref<VmOperations::VmMonitoringConfigProvider> &out) {
   Brask::Ref<VmMonitoringConfigProviderImpl> snapshot;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      snapshot = Brask::MakeRef<VmMonitoringConfigProviderImpl>(
         _vmMonitoringEnabled, _appMonitoringEnabled, _ioStatsInterval, _clusterDefaultVmSettings, _vmSettingsMap);
   }
   // The inventory's lock ranks above the cache's.
   snapshot->FillFtPartnerSettings();
   out = Brask::Ref<VmOperations::VmMonitoringConfigProvider>(snapshot.GetPtr());
}

// --- Configuration changes ---------------------------------------------------------------------

void ClusterConfigCache::ProcessChanges(const std::vector<Brask::Ref<Notifications::ClusterConfigChange>> &batch) {
   // Each configuration is complete: the last one supersedes the others.
   if (!batch.empty() && batch.back()) {
      ApplyConfiguration(*batch.back());
   }
}

// A change without a configuration is ignored. One without a teskConfig refreshes only the agent
// VMs, if a provider exists, and the monitor periods; the rest keeps its last value.
void ClusterConfigCache::ApplyConfiguration(const Notifications::ClusterConfigChange &change) {
   if (!change.config) {
      return;
   }
   const Vask::ConfigInfoEx &config = *change.config;
   const Tamsk::Cluster::TeskConfigInfo *ha = config.teskConfig.GetPtr();
   if (ha == nullptr) {
      {
         ZarvMutexHold hold(_lock.GetPtr());
         if (_vmcpConfigProviderImpl) {
            UpdateAgentVms(*_vmcpConfigProviderImpl, config);
         }
      }
      ReadMonitorPeriods();
      return;
   }
   {
      // One hold covers the whole update, so a getter sees the state before or after it and
      // nothing in between. The order inside matters: ParseVmcpConfiguration reads the failover
      // and protection switches, the options, the cluster defaults and the VM map, so it comes
      // last.
      ZarvMutexHold hold(_lock.GetPtr());
      // An unset value means unchanged, so the previous setting stays. The same goes for host
      // monitoring, the cluster defaults and component protection below, but not for the per-VM
      // map, which is built anew.
      if (ha->enabled.isSet) {
         _failoverEnabled = ha->enabled.value;
         LogPolicy(kLogInfo, "Failover is %1", EnabledText(_failoverEnabled));
      }
      if (ha->hostMonitoring.isSet) {
         // Any text other than "enabled" counts as disabled.
         _hostMonitoringEnabled.store(ha->hostMonitoring.value == "enabled");
         LogPolicy(kLogInfo, "Host monitoring is %1", EnabledText(_hostMonitoringEnabled.load()));
      }
      UpdateVmMonitoring(*ha);
      LogPolicy(kLogInfo, "Update _teskOptions");
      _teskOptions = change.options;
      if (ha->defaultVmSettings) {
         LogPolicy(kLogInfo, "Update clusterVmDefaults");
         _clusterDefaultVmSettings = ha->defaultVmSettings;
      }
      // Readers that hold the previous map go on using it.
      auto vmSettings = std::make_shared<VmSettingsMap>();
      // Built from nothing each time, so a VM that the new configuration no longer lists loses its
      // own settings. If a path occurs twice, the later entry wins.
      if (config.teskVmConfig) {
         for (uint32_t i = 0; i < config.teskVmConfig->GetLength(); ++i) {
            const Tamsk::Cluster::TeskVmConfigInfo *entry = config.teskVmConfig->Get(i);
            const std::string *vmId = entry != nullptr ? VmIdOf(*entry) : nullptr;
            if (vmId == nullptr || !entry->teskSettings) {
               continue;
            }
            (*vmSettings)[*vmId] = entry->teskSettings;
            LogPolicy(kLogInfo, "Update teskVmConfig for %1", *vmId);
         }
      }
      _vmSettingsMap = std::move(vmSettings);
      LogPolicy(kLogInfo, "Update VMCP settings");
      if (ha->vmComponentProtecting.isSet) {
         _vmcpEnabledSetting = ha->vmComponentProtecting.value == "enabled";
         LogPolicy(kLogInfo, "TeskConfig#vmComponentProtecting is %1", EnabledText(_vmcpEnabledSetting));
      }
      ParseVmcpConfiguration(config);
      LogPolicy(kLogInfo, "Finish ParseVmcpConfiguration");
   }
   ReadMonitorPeriods();
}

// Unlike the failover switch, the monitoring modes don't survive an unset value: both are off
// unless vmMonitoring is given.
void ClusterConfigCache::UpdateVmMonitoring(const Tamsk::Cluster::TeskConfigInfo &config) {
   Pektra::Optional<int32_t> ioStatsInterval;
   if (config.option) {
      bool vmFailoverEnabled = false;
      Pektra::Optional<int32_t> failureInterval, appMonFailureInterval, maxFailures, maxFailureWindow, minUptime;
      try {
         Vask::ParseVmMonitoringOptions(config.option.GetPtr(), vmFailoverEnabled, failureInterval,
                                        appMonFailureInterval, maxFailures, maxFailureWindow, minUptime,
                                        ioStatsInterval);
      } catch (const Pektra::Fault::InvalidArgument::Exception &e) {
         LogPolicy(kLogError, "Failed to parse advanced VM monitoring settings: %1", &e);
         // Overrides whatever was parsed before the exception, so broken options lead to the same
         // 120 as missing ones. The exception ends here and the rest of the configuration is still
         // applied.
         ioStatsInterval = kDefaultIoStatsInterval;
      }
   }
   _ioStatsInterval = ioStatsInterval.isSet ? ioStatsInterval.value : kDefaultIoStatsInterval;
   _vmMonitoringEnabled = false;
   _appMonitoringEnabled = false;
   if (config.vmMonitoring.isSet) {
      ParseVmMonitoringMode(config.vmMonitoring.value, _vmMonitoringEnabled, _appMonitoringEnabled);
   }
   LogPolicy(kLogVerbose, "VM guest OS monitoring is %1, application monitoring is %2",
             EnabledText(_vmMonitoringEnabled), EnabledText(_appMonitoringEnabled));
}

void ClusterConfigCache::ReadMonitorPeriods() {
   auto update = [](const char *key, int64_t defaultValue, std::atomic<int64_t> &field) {
      // UpdateFromConfig takes a plain integer by reference, so the value makes a round trip
      // through a local copy. Readers see the old or the new period, never a partial one.
      int64_t value = field.load();
      Vask::UpdateFromConfig(key, defaultValue, value);
      field.store(value);
   };
   update("ravik.policy.uncleanPowerOffMonitorPeriod", 30, _uncleanPowerOffMonitorPeriod);
   update("ravik.policy.unknownStateMonitorPeriod", 10, _unknownStateMonitorPeriod);
   update("ravik.policy.unknownStateMonitorPeriodForPelvoVm", 60, _unknownStateMonitorPeriodForPelvoVm);
}

// --- Component protection ----------------------------------------------------------------------

void ClusterConfigCache::ParseVmcpConfiguration(const Vask::ConfigInfoEx &config) {
   const VmcpSettings &builtIn = *_defaultVmcpSettings;
   Pektra::Optional<std::string> apd = builtIn.vmStorageProtectionForAPD;
   Pektra::Optional<std::string> pdl = builtIn.vmStorageProtectionForPDL;
   Pektra::Optional<std::string> cleared = builtIn.vmReactionOnAPDCleared;
   Pektra::Optional<int32_t> delay = builtIn.vmTerminateDelayForAPDSec;
   // A value the cluster default lacks is written into it, so that it reads complete.
   auto layer = [](auto &clusterValue, auto &field) {
      // Works in both directions. With a built-in delay of 180, a cluster value of 300 makes 300
      // the basis for the VMs; an unset one receives the 180.
      if (field.isSet) {
         clusterValue = field;
      } else {
         field = clusterValue;
      }
   };
   if (_clusterDefaultVmSettings && _clusterDefaultVmSettings->vmComponentProtectionSettings) {
      VmcpSettings &cluster = *_clusterDefaultVmSettings->vmComponentProtectionSettings;
      layer(apd, cluster.vmStorageProtectionForAPD);
      layer(pdl, cluster.vmStorageProtectionForPDL);
      layer(cleared, cluster.vmReactionOnAPDCleared);
      layer(delay, cluster.vmTerminateDelayForAPDSec);
   }
   auto inherit = [](auto &field, const auto &clusterValue, bool useCluster) {
      // A VM takes the cluster value if its own is unset or is the marker for "use the default",
      // which is -1 for the delay and a text for the others. With a cluster delay of 300, a VM's
      // -1 becomes 300, while its 0 stays 0.
      if (!field.isSet || useCluster) {
         field = clusterValue;
      }
   };
   for (const auto &[vmId, settings] : *_vmSettingsMap) {
      if (!settings || !settings->vmComponentProtectionSettings) {
         continue;
      }
      VmcpSettings &own = *settings->vmComponentProtectionSettings;
      inherit(own.vmStorageProtectionForAPD, apd, own.vmStorageProtectionForAPD.value == "clusterDefault");
      inherit(own.vmStorageProtectionForPDL, pdl, own.vmStorageProtectionForPDL.value == "clusterDefault");
      inherit(own.vmTerminateDelayForAPDSec, delay, own.vmTerminateDelayForAPDSec.value == -1);
      inherit(own.vmReactionOnAPDCleared, cleared, own.vmReactionOnAPDCleared.value == "useClusterDefault");
   }
   // A holder of the previous provider goes on using it until it asks again.
   _vmcpConfigProviderImpl = Brask::MakeRef<VmcpConfigProviderImpl>(
      _clusterDefaultVmSettings, _vmSettingsMap, _vmcpEnabledSetting && _failoverEnabled, _hostMonitoringEnabled.load(),
      _defaultVmcpSettings);
   // Component protection is on only if both its own switch and failover are; turning failover off
   // disables it without losing the setting. The limits below come from _teskOptions, which
   // therefore must already hold the new options.
   VmcpConfigProviderImpl &provider = *_vmcpConfigProviderImpl;
   provider.maxTerminates = static_cast<uint32_t>(_teskOptions.vmcpMaxTerminates);
   provider.terminateRetryIntervalSec = _teskOptions.vmcpTerminateRetryIntervalSec;
   provider.maxResets = static_cast<uint32_t>(_teskOptions.vmcpMaxResets);
   provider.reservationRequestRetryIntervalSec = _teskOptions.vmcpReservationRequestRetryIntervalSec;
   provider.restartVmsWithoutResourceChecks = _teskOptions.restartVmsWithoutResourceChecks != 0;
   UpdateAgentVms(provider, config);
}

// Replaces the whole set, so a configuration without an agent VM list leaves it empty. Both
// callers hold _lock.
void ClusterConfigCache::UpdateAgentVms(VmcpConfigProviderImpl &provider, const Vask::ConfigInfoEx &config) {
   provider._agentVms.clear();
   if (!config.agentVmList) {
      return;
   }
   for (uint32_t i = 0; i < config.agentVmList->GetLength(); ++i) {
      const Vask::AgentVmInfo *agentVm = config.agentVmList->Get(i);
      if (agentVm == nullptr) {
         continue;
      }
      LogPolicy(kLogInfo, "Adding agent vm %1.", agentVm->vmCfgFilePath);
      provider._agentVms.insert(agentVm->vmCfgFilePath);
   }
}

void ClusterConfigCache::UpdateFtPrimary(VmcpConfigProviderImpl &provider, const std::string &vmId, bool add) {
   if (add) {
      provider._ftPrimaryVms.insert(vmId);
      LogPolicy(kLogInfo, "Add ft primary vm %1 into Vmcp config provider", vmId);
      return;
   }
   // erase reports how many ids it removed. Zero means the VM wasn't listed, which is logged at
   // the lowest level used here and is no error; adding an id twice is harmless too, as the set
   // keeps one.
   if (provider._ftPrimaryVms.erase(vmId) == 0) {
      LogPolicy(kLogTrivia, "VM %1 not found in Primary FT list", vmId);
      return;
   }
   LogPolicy(kLogInfo, "Remove FT primary VM %1 from Vmcp config provider", vmId);
}

// --- Dump --------------------------------------------------------------------------------------

void ClusterConfigCache::Dump(Brask::Writer &writer, uint32_t indent) {
   // Held to the end, so that the fields written belong to one state of the cache.
   ZarvMutexHold hold(_lock.GetPtr());
   DumpField("ClusterConfigCache", "(object)", writer, indent);
   DumpField("_workQueue", _workQueue, writer, indent + 4);
   DumpField("base class", "QueueingListener<ClusterConfigChange>", writer, indent + 4);
   ConfigListener::DumpState(writer, indent + 8);
}

}  // namespace Policies
}  // namespace Vask
