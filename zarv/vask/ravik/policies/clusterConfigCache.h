#pragma once

// The part of the cluster configuration that the policies and the VM operation states need,
// parsed and completed with defaults: the cluster's HA switches, the default and per-VM HA
// settings, the parsed advanced options, the power-monitoring periods of the global policy and the
// two settings providers. A new configuration replaces what readers got through the accessors
// instead of changing it, so a reader never sees a half-applied configuration (the
// component-protection settings objects are the exception: they are completed in place, under the
// cache's lock, while the configuration is applied).
//
// The cache also holds three helpers of the policies: which VMs of an FT pair to place, the local
// VMs that use some datastores, and the event that a datastore's access failure cleared.

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/writer.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/interfaces/clusterOptions.h"
#include "zarv/vask/ravik/inventory/vm.h"
#include "zarv/vask/ravik/policies/vmOperations/vmOpConfigProviders.h"
#include "zarv/common/vaskWorkQueue.h"

namespace Tamsk::Cluster {
class TeskConfigInfo;
class TeskVmSettings;
class VmComponentProtectionSettings;
}  // namespace Tamsk::Cluster

namespace Vask {
namespace Inventory {
class Vm;
}

namespace Policies {

// (guest, application) monitoring of a cluster's or a VM's "vmMonitoring" text. A text other than
// "vmMonitoringDisabled", "vmMonitoringOnly" and "vmAndAppMonitoring" is logged as an error and
// read as "vmMonitoringDisabled".
void ParseVmMonitoringMode(const std::string &mode, bool &guestMonitoring, bool &appMonitoring);

class ClusterConfigCache : public Notifications::QueueingListener<Notifications::ClusterConfigChange>,
                           public Notifications::QueueingListener<Notifications::VmStateChange>,
                           public Brask::ObjectImpl {
public:
   using VmSettings = Tamsk::Cluster::TeskVmSettings;
   using VmcpSettings = Tamsk::Cluster::VmComponentProtectionSettings;
   // Per-VM HA settings by VM id; replaced at every configuration, never changed in place.
   using VmSettingsMap = std::unordered_map<std::string, Brask::Ref<VmSettings>>;

   class VmMonitoringConfigProviderImpl;
   class VmcpConfigProviderImpl;

   explicit ClusterConfigCache(const Brask::Ref<Vask::WorkQueue> &workQueue);
   ~ClusterConfigCache() override;

   // Starts and stops listening to configuration and VM state changes.
   void Start();
   void Stop();

   // Read without the lock.
   bool IsHostMonitoringEnabled() const { return _hostMonitoringEnabled.load(); }
   // May be null.
   void GetClusterDefaultVmSettings(Brask::Ref<VmSettings> &out);
   void GetVmSettingsMap(std::shared_ptr<const VmSettingsMap> &out);
   void GetClusterOptions(Vask::ClusterOptions &out);
   // Null before the first configuration with HA settings.
   void GetVmcpConfigProvider(Brask::Ref<VmOperations::VmcpConfigProvider> &out);
   // A new snapshot, never null.
   void GetVmMonitoringConfigProvider(Brask::Ref<VmOperations::VmMonitoringConfigProvider> &out);

   // The global policy's power-monitoring periods in seconds, read without the lock.
   int64_t GetUncleanPowerOffMonitorPeriod() const { return _uncleanPowerOffMonitorPeriod.load(); }
   int64_t GetUnknownStateMonitorPeriod() const { return _unknownStateMonitorPeriod.load(); }
   int64_t GetUnknownStateMonitorPeriodForPelvoVm() const { return _unknownStateMonitorPeriodForPelvoVm.load(); }

   // Which VMs of the VM's FT pair to place, and how: false when none. A VM that is not FT (or
   // whose pair is not known) is placed alone as VmFailover. The ids are appended.
   static bool GetPlacementRequests(const std::string &vmId, std::vector<std::string> &vmIds,
                                    Vask::PlacementType &type);
   // The local VMs not known to be powered off that use any of the datastores (by MoId) and whose
   // home datastore this host reaches; private copies. Takes the inventory's lock itself.
   static void GetLocalVmsOnDatastores(const std::set<std::string> &datastoreMoIds,
                                       std::vector<Brask::Ref<Inventory::Vm>> &out);
   // Posts "com.velmor.dovc.HA.VmcpStorageFailureCleared" with the local VMs on the datastore.
   static void BuildStorageFailureClearedEvent(const std::string &datastoreMoId, const std::string &datastorePath);

   // Under the lock; the cached settings are not written.
   void Dump(Brask::Writer &writer, uint32_t indent);

   // The agent VMs of the configuration replace the provider's; the caller holds the lock.
   static void UpdateAgentVms(VmcpConfigProviderImpl &provider, const Vask::ConfigInfoEx &config);
   // Adds or removes a running FT primary; the caller holds the lock.
   static void UpdateFtPrimary(VmcpConfigProviderImpl &provider, const std::string &vmId, bool add);

   void ProcessChanges(const std::vector<Brask::Ref<Notifications::ClusterConfigChange>> &batch) override;
   // Keeps the set of FT primaries that run with their secondary (remote placement only).
   void ProcessChanges(const std::vector<Brask::Ref<Notifications::VmStateChange>> &batch) override;

private:
   using ConfigListener = Notifications::QueueingListener<Notifications::ClusterConfigChange>;
   using VmStateListener = Notifications::QueueingListener<Notifications::VmStateChange>;

   void ApplyConfiguration(const Notifications::ClusterConfigChange &change);
   // The IO-statistics interval from the advanced options and the two monitoring switches.
   void UpdateVmMonitoring(const Tamsk::Cluster::TeskConfigInfo &config);
   void ReadMonitorPeriods();
   // Completes the component-protection settings of the cluster default and of every VM, and
   // replaces the provider. The caller holds the lock.
   void ParseVmcpConfiguration(const Vask::ConfigInfoEx &config);

   Brask::Ref<Vask::WorkQueue> _workQueue;
   // Guarded by _lock (also read without it: the atomic ones).
   bool _failoverEnabled = false;
   std::atomic<bool> _hostMonitoringEnabled{false};
   bool _vmMonitoringEnabled = false;
   bool _appMonitoringEnabled = false;
   bool _vmcpEnabledSetting = false;
   Brask::Ref<VmcpSettings> _defaultVmcpSettings;
   Brask::Ref<VmcpConfigProviderImpl> _vmcpConfigProviderImpl;
   int32_t _ioStatsInterval = 120;
   std::atomic<int64_t> _uncleanPowerOffMonitorPeriod{30};
   std::atomic<int64_t> _unknownStateMonitorPeriod{10};
   std::atomic<int64_t> _unknownStateMonitorPeriodForPelvoVm{60};
   Vask::ClusterOptions _teskOptions;
   Brask::Ref<VmSettings> _clusterDefaultVmSettings;
   std::shared_ptr<const VmSettingsMap> _vmSettingsMap;
   Brask::Ref<ZarvMutex> _lock;
   bool _started = false;
};

// A snapshot of the VM-monitoring settings, built from the cache once.
class ClusterConfigCache::VmMonitoringConfigProviderImpl : public Brask::ObjectImpl,
                                                           public VmOperations::VmMonitoringConfigProvider {
public:
   VmMonitoringConfigProviderImpl(bool guestMonitoring, bool appMonitoring, int32_t ioStatsInterval,
                                  const Brask::Ref<VmSettings> &clusterDefault,
                                  const std::shared_ptr<const VmSettingsMap> &vmSettings);

   // The other half of an FT pair of the local host inherits the settings of the half that has
   // them. Without a lock: asks the inventory.
   void FillFtPartnerSettings();

   void GetVmMonitoringSettings(const std::string &vmId, std::shared_ptr<VmMonitoringSettings> &out) override;
   uint32_t GetMaxIoStatsSamples() override { return 10; }
   int32_t GetIoStatsInterval() override { return _ioStatsInterval; }
   bool IsVmMonitoringEnabled() override { return _guestMonitoring || _appMonitoring; }

private:
   bool _guestMonitoring;
   bool _appMonitoring;
   int32_t _ioStatsInterval;
   Brask::Ref<VmSettings> _clusterDefaultVmSettings;
   std::shared_ptr<const VmSettingsMap> _vmSettingsMap;
   VmSettingsMap _ftPartnerSettings;
};

// The component-protection settings of one configuration, kept up to date with the agent VMs and
// the running FT primaries until the next one.
class ClusterConfigCache::VmcpConfigProviderImpl : public Brask::ObjectImpl, public VmOperations::VmcpConfigProvider {
public:
   VmcpConfigProviderImpl(const Brask::Ref<VmSettings> &clusterDefault,
                          const std::shared_ptr<const VmSettingsMap> &vmSettings, bool vmcpEnabled, bool hostMonitoring,
                          const Brask::Ref<VmcpSettings> &defaults);

   // The VM's own settings, else the cluster default's, else the built-in ones. With host
   // monitoring off or a restart priority "disabled", a copy in which every restart reaction
   // becomes "warning".
   void GetVmcpSettings(const std::string &vmId, Brask::Ref<Settings> &out) override;
   bool IsVmcpEnabled() override { return _vmcpEnabled; }
   bool IsApdResponseReset(const std::string &vmId, const Settings *settings) override;
   bool IsApdTerminationEnabled(const std::string &vmId, const Settings *settings) override;
   bool IsPdlTerminationEnabled(const std::string &vmId, const Settings *settings) override;
   bool IsReservationNotNeeded(const std::string &vmId, const Settings *settings) override;

   const std::set<std::string> &GetAgentVms() const { return _agentVms; }
   const std::set<std::string> &GetFtPrimaryVms() const { return _ftPrimaryVms; }

private:
   friend class ClusterConfigCache;

   Brask::Ref<VmSettings> _clusterDefaultVmSettings;
   std::shared_ptr<const VmSettingsMap> _vmSettingsMap;
   bool _vmcpEnabled;
   bool _hostMonitoringEnabled;
   Brask::Ref<VmcpSettings> _defaultVmcpSettings;
   // Changed only under the cache's lock on the policies' worker, where they are also read.
   std::set<std::string> _agentVms;
   std::set<std::string> _ftPrimaryVms;
};

}  // namespace Policies
}  // namespace Vask
