// The two settings providers that the cluster configuration cache builds.

#include "tamsk/tamskTypes.h"
#include "zarv/vask/ravik/core/clusterOptionChecks.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/policies/clusterConfigCache.h"
#include "zarv/vask/ravik/policies/policy.h"

namespace Vask {
namespace Policies {

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;

// Resolves which settings apply to one VM from built-in values, the cluster's default VM settings
// and the VM's own entry. The monitoring provider starts a new result from the cluster's two
// switches, lays the set numbers over it and lets the VM's own mode, parsed by the function below,
// replace the switches. The component-protection provider instead hands out one whole settings
// object, or a changed copy when no restart is allowed. Its predicates then judge the settings a
// caller passes in, together with the agent and FT primary sets. FillFtPartnerSettings has to run
// before lookups can find an FT partner's settings.
void ParseVmMonitoringMode(const std::string &mode, bool &guestMonitoring, bool &appMonitoring) {
   if (mode == "vmAndAppMonitoring") {
      guestMonitoring = true;
      appMonitoring = true;
   } else if (mode == "vmMonitoringOnly") {
      guestMonitoring = true;
      appMonitoring = false;
   } else {
      // Both outputs are written for an unknown mode too, so a VM with a misspelt override loses
      // monitoring even where the cluster has both switches on.
      if (mode != "vmMonitoringDisabled") {
         LogPolicy(kLogError, "Unknown VM monitoring mode %1; taking it as vmMonitoringDisabled", mode);
      }
      guestMonitoring = false;
      appMonitoring = false;
   }
}

// --- VM monitoring ---------------------------------------------------------------------------

using VmMonitoringProvider = ClusterConfigCache::VmMonitoringConfigProviderImpl;

// A null map becomes an empty one, so lookups can dereference it unchecked. A null cluster default
// stays null and is tested where it is used.
VmMonitoringProvider::VmMonitoringConfigProviderImpl(bool guestMonitoring, bool appMonitoring, int32_t ioStatsInterval,
                                                     const Brask::Ref<VmSettings> &clusterDefault,
                                                     const std::shared_ptr<const VmSettingsMap> &vmSettings)
    : _guestMonitoring(guestMonitoring),
      _appMonitoring(appMonitoring),
      _ioStatsInterval(ioStatsInterval),
      _clusterDefaultVmSettings(clusterDefault),
      _vmSettingsMap(vmSettings ? vmSettings : std::make_shared<const VmSettingsMap>()) {}

// An entry may name just one VM of an FT pair, so its settings are filed under the other VM's id
// as well. The main map is const and shared, so the additions go into a second one.
void VmMonitoringProvider::FillFtPartnerSettings() {
   Brask::Ref<Inventory::InventoryManagerImpl> inventory = Inventory::InventoryManagerImpl::GetInstance();
   for (const auto &[vmId, settings] : *_vmSettingsMap) {
      Brask::Ref<Inventory::Vm> vm;
      if (!inventory->GetLocalVm(vmId, vm) || vm->type == Inventory::Vm::kNonFt || !vm->ftPairCfg.isSet) {
         continue;
      }
      const std::string &pairId = vm->ftPairCfg.value;
      // A partner with an entry of its own keeps it, even if that entry carries no monitoring
      // settings.
      if (_vmSettingsMap->count(pairId) == 0) {
         _ftPartnerSettings[pairId] = settings;
      }
   }
}

// Later layers overwrite earlier ones field by field. With a cluster failure interval of 60 and a
// VM entry of 90 with 2 failures, the result is 90 and 2, while the minimum uptime stays built in.
void VmMonitoringProvider::GetVmMonitoringSettings(const std::string &vmId,
                                                   std::shared_ptr<VmMonitoringSettings> &out) {
   auto settings = std::make_shared<VmMonitoringSettings>();
   settings->isGuestMonitoringEnabled = _guestMonitoring;
   settings->isAppMonitoringEnabled = _appMonitoring;
   auto takeNumbers = [&settings](const Tamsk::Cluster::VentixMonitoringSettings &layer) {
      if (layer.failureInterval.isSet) {
         settings->failureInterval = layer.failureInterval.value;
      }
      if (layer.minUpTime.isSet) {
         settings->minUptime = layer.minUpTime.value;
      }
      if (layer.maxFailures.isSet) {
         settings->maxFailures = static_cast<uint32_t>(layer.maxFailures.value);
      }
      if (layer.maxFailureWindow.isSet) {
         settings->maxFailureWindow = layer.maxFailureWindow.value;
      }
   };
   // The cluster's switches come from its monitoring mode, not from its default VM settings.
   if (_clusterDefaultVmSettings && _clusterDefaultVmSettings->ventixMonitoringSettings) {
      takeNumbers(*_clusterDefaultVmSettings->ventixMonitoringSettings);
   }
   // The partner map is asked only when the VM has no entry. The raw pointer is borrowed from a
   // reference that one of the two maps holds.
   const VmSettings *own = nullptr;
   auto found = _vmSettingsMap->find(vmId);
   if (found != _vmSettingsMap->end()) {
      own = found->second.GetPtr();
   } else {
      auto partner = _ftPartnerSettings.find(vmId);
      if (partner != _ftPartnerSettings.end()) {
         own = partner->second.GetPtr();
      }
   }
   if (own != nullptr && own->ventixMonitoringSettings) {
      const Tamsk::Cluster::VentixMonitoringSettings &layer = *own->ventixMonitoringSettings;
      // This flag discards the VM's numbers and its mode together; unset or false lets both
      // through.
      if (layer.clusterSettings.isSet && layer.clusterSettings.value) {
         LogPolicy(kLogVerbose, "Using cluster settings and ignoring per VM settings");
      } else {
         takeNumbers(layer);
         if (layer.vmMonitoring.isSet) {
            ParseVmMonitoringMode(layer.vmMonitoring.value, settings->isGuestMonitoringEnabled,
                                  settings->isAppMonitoringEnabled);
         }
      }
   }
   out = std::move(settings);
}

// --- Component protection ----------------------------------------------------------------------

using VmcpProvider = ClusterConfigCache::VmcpConfigProviderImpl;

namespace {

bool IsSetTo(const Pektra::Optional<std::string> &field, const char *value) {
   return field.isSet && field.value == value;
}

bool IsRestartReaction(const Pektra::Optional<std::string> &field) {
   return IsSetTo(field, "restartAggressive") || IsSetTo(field, "restartConservative");
}

// The settings as they stand when no VM may be restarted: a protection that would restart the VM
// only warns. A protection that is unset or "disabled" is "disabled": a restart reaction would
// terminate a VM that nobody may restart.
Brask::Ref<ClusterConfigCache::VmcpSettings> WithoutRestarts(const ClusterConfigCache::VmcpSettings &settings) {
   Brask::Ref<ClusterConfigCache::VmcpSettings> copy(new ClusterConfigCache::VmcpSettings(settings));
   // The call below may rewrite these two fields, so their state is noted first. With APD at
   // restartAggressive and PDL at disabled the result is warning and disabled.
   bool apdOff = !copy->vmStorageProtectionForAPD.isSet || copy->vmStorageProtectionForAPD.value == "disabled";
   bool pdlOff = !copy->vmStorageProtectionForPDL.isSet || copy->vmStorageProtectionForPDL.value == "disabled";
   Vask::FillVmcpSettingsDefaults(true, copy);
   if (apdOff) {
      copy->vmStorageProtectionForAPD = std::string("disabled");
   }
   if (pdlOff) {
      copy->vmStorageProtectionForPDL = std::string("disabled");
   }
   return copy;
}

}  // namespace

VmcpProvider::VmcpConfigProviderImpl(const Brask::Ref<VmSettings> &clusterDefault,
                                     const std::shared_ptr<const VmSettingsMap> &vmSettings, bool vmcpEnabled,
                                     bool hostMonitoring, const Brask::Ref<VmcpSettings> &defaults)
    : _clusterDefaultVmSettings(clusterDefault),
      _vmSettingsMap(vmSettings ? vmSettings : std::make_shared<const VmSettingsMap>()),
      _vmcpEnabled(vmcpEnabled),
      _hostMonitoringEnabled(hostMonitoring),
      _defaultVmcpSettings(defaults) {}

// Unless restarts are ruled out, the caller gets the stored object itself, shared with other
// readers, and must not modify it.
void VmcpProvider::GetVmcpSettings(const std::string &vmId, Brask::Ref<Settings> &out) {
   if (!_vmcpEnabled) {
      out = _defaultVmcpSettings;
      return;
   }
   const VmSettings *own = nullptr;
   auto found = _vmSettingsMap->find(vmId);
   if (found != _vmSettingsMap->end()) {
      own = found->second.GetPtr();
   }
   // The VM's object replaces the cluster's as a whole. No field is merged here, so a per-VM
   // object has to be complete before it gets into the map.
   if (own != nullptr && own->vmComponentProtectionSettings) {
      out = own->vmComponentProtectionSettings;
   } else if (_clusterDefaultVmSettings && _clusterDefaultVmSettings->vmComponentProtectionSettings) {
      out = _clusterDefaultVmSettings->vmComponentProtectionSettings;
   } else {
      out = _defaultVmcpSettings;
      return;
   }
   std::string restartPriority = "medium";
   if (_clusterDefaultVmSettings && _clusterDefaultVmSettings->restartPriority.isSet) {
      restartPriority = _clusterDefaultVmSettings->restartPriority.value;
   }
   // Under a cluster priority of disabled, a VM set to high may still be restarted, while one set
   // to clusterRestartPriority may not.
   if (own != nullptr && own->restartPriority.isSet && own->restartPriority.value != "clusterRestartPriority") {
      restartPriority = own->restartPriority.value;
   }
   // The shared object stays as configured: it is the setting of every VM that uses it.
   if (!_hostMonitoringEnabled || restartPriority == "disabled") {
      out = WithoutRestarts(*out);
   }
}

// An agent VM is refused termination but still gets true here when its reaction to a cleared APD
// is reset.
bool VmcpProvider::IsApdResponseReset(const std::string &vmId, const Settings *settings) {
   return IsApdTerminationEnabled(vmId, settings) || IsSetTo(settings->vmReactionOnAPDCleared, "reset");
}

bool VmcpProvider::IsApdTerminationEnabled(const std::string &vmId, const Settings *settings) {
   // The settings are tested before the agent set, so the message appears only where a termination
   // was really held back.
   if (!IsRestartReaction(settings->vmStorageProtectionForAPD)) {
      return false;
   }
   if (_agentVms.count(vmId) != 0) {
      LogPolicy(kLogInfo, "VMCP APD termination disabled for agent VM %1", vmId);
      return false;
   }
   return true;
}

// PDL accepts restartAggressive alone; restartConservative, which is enough for APD, gives false
// here.
bool VmcpProvider::IsPdlTerminationEnabled(const std::string &vmId, const Settings *settings) {
   if (!IsSetTo(settings->vmStorageProtectionForPDL, "restartAggressive")) {
      return false;
   }
   if (_agentVms.count(vmId) != 0) {
      LogPolicy(kLogInfo, "VMCP PDL termination disabled for agent VM %1", vmId);
      return false;
   }
   return true;
}

// True needs both a restart value for APD and membership in the FT primary set. Unset, warning and
// disabled give false before the set is looked at.
bool VmcpProvider::IsReservationNotNeeded(const std::string &vmId, const Settings *settings) {
   const Pektra::Optional<std::string> &apd = settings->vmStorageProtectionForAPD;
   if (!apd.isSet) {
      LogPolicy(kLogTrivia, "VmStorageProtectionForAPD has no value for VM %1", vmId);
      return false;
   }
   if (!IsRestartReaction(apd)) {
      LogPolicy(kLogTrivia, "Invalid VmStorageProtectionForAPD (%2) for VM %1", vmId, apd.value);
      return false;
   }
   if (_ftPrimaryVms.count(vmId) != 0) {
      LogPolicy(kLogInfo, "VMCP VM reservation is not needed for FT primary VM %1 ", vmId);
      return true;
   }
   return false;
}

}  // namespace Policies
}  // namespace Vask
