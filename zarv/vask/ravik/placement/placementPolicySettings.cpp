/*
 * Turns a cluster configuration into the settings placement consults. The constructor supplies
 * usable defaults, ReadOptions overlays the agent's options, and UpdateFromConfig replaces the
 * rest whenever a configuration is handed in. An update treats its input in two ways: cluster-wide
 * values change only when the new configuration carries them, while the per-VM maps and the
 * dependency lists are emptied and rebuilt each time. GetRestartPriority and Dump then read the
 * merged result without changing it.
 */
#include "zarv/vask/ravik/placement/placementPolicySettings.h"

#include <cstring>

#include "tamsk/lib/brask/main/formatter.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/placement/placementDataSource.h"
#include "zarv/vask/ravik/placement/placementManager.h"

namespace Vask {
namespace Placement {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;

namespace {

const char *EnabledText(bool enabled) { return enabled ? "enabled" : "disabled"; }

// A readiness asks for ordering when it names a condition or a delay after it.
bool AsksForOrdering(const Tamsk::Cluster::VmReadiness &readiness) {
   // An unset condition gets code 0, the same as an unrecognised one, so neither asks for ordering
   // by itself.
   uint32_t condition = readiness.readyCondition.isSet ? ParseReadinessCondition(readiness.readyCondition.value) : 0;
   // Readiness "none" with a delay of 5 asks for ordering; "none" with a delay of 0 does not.
   return condition != 0 || (readiness.postReadyDelay.isSet && readiness.postReadyDelay.value > 0);
}

// For literal text without placeholders. The text must be non-null and null-terminated, since
// strlen measures it.
void WriteText(Brask::Writer &writer, const char *text) { writer.Write(text, static_cast<int32_t>(strlen(text))); }

// Null gives an empty string, so the dump shows empty brackets for missing settings.
std::string XmlText(const Pektra::Any *object) {
   return object == nullptr ? std::string() : ZarvCommon::SerializeObject(object);
}

// The VM group of that name, or null (unset name, no such group, or a group of another kind).
const Tamsk::Cluster::VmGroup *FindVmGroup(const std::string &name,
                                           const Pektra::DataArray<Tamsk::Cluster::GroupInfo> *groups) {
   if (name.empty()) {
      return nullptr;
   }
   // The cast gives null both when the lookup found nothing and when the group is of another type,
   // such as a HostGroup, so the caller has a single case to test.
   return dynamic_cast<const Tamsk::Cluster::VmGroup *>(FindByName(name, groups));
}

}  // namespace

// The match is exact and case-sensitive. "none", "useClusterDefault" and an empty string all fall
// through to 0, which AsksForOrdering takes as no condition.
uint32_t ParseReadinessCondition(const std::string &condition) {
   if (condition == "poweredOn") {
      return 1;
   }
   if (condition == "guestHbStatusGreen") {
      return 2;
   }
   if (condition == "appHbStatusGreen") {
      return 3;
   }
   return 0;
}

// Both records exist from the start, so a lookup made before the first configuration arrives has
// an answer: GetRestartPriority gives 3 for every VM, from "medium".
PlacementPolicySettings::PlacementPolicySettings()
    : _clusterVmDefaults(new Tamsk::Cluster::TeskVmSettings()), _clusterReadiness(new Tamsk::Cluster::VmReadiness()) {
   _clusterVmDefaults->restartPriority = std::string("medium");
   _clusterVmDefaults->restartPriorityTimeout = 600;
   _clusterVmDefaults->isolationResponse = std::string("none");
   _clusterReadiness->readyCondition = std::string("none");
   _clusterReadiness->postReadyDelay = 0;
}

PlacementPolicySettings::~PlacementPolicySettings() = default;

void PlacementPolicySettings::ReadOptions() {
   // The field is both fallback and target: a key that is missing or not a number leaves the
   // present value, so _delayRecordRemovalSeconds stays at 65.
   auto read = [](uint32_t &field, const char *key) { field = static_cast<uint32_t>(ZarvConfig::GetLong(field, key)); };
   read(_reevaluationIntervalSeconds, "ravik.placementReevaluationPeriod");
   read(_executionTimeoutSeconds, "ravik.executionTimeout");
   read(_initialExpBackOffSeconds, "ravik.executionRetryInitialExpBackoff");
   read(_delayRecordRemovalSeconds, "ravik.executionRecordRemovalDelay");
   read(_retryDelaySeconds, "ravik.executionRetryDelay");
   read(_retryDelayMaxSeconds, "ravik.executionRetryDelayMax");
}

void PlacementPolicySettings::UpdateFromConfig(const Vask::ConfigInfoEx &config, const Vask::ClusterOptions &options,
                                               PlacementDataSource *dataSource) {
   // Without a teskConfig the flags, advanced options, VM defaults and failover hosts all keep
   // their last values, and the options argument is not used.
   if (const Tamsk::Cluster::TeskConfigInfo *tesk = config.teskConfig.GetPtr()) {
      if (tesk->enabled.isSet) {
         _isFailoverEnabled = tesk->enabled.value;
         LogPlacement(kLogInfo, "Failover is %1", EnabledText(_isFailoverEnabled));
      }
      if (tesk->hostMonitoring.isSet) {
         // Only the exact string "enabled" turns monitoring on; any other set value turns it off.
         _isHostMonitoringEnabled = tesk->hostMonitoring.value == "enabled";
         LogPlacement(kLogInfo, "Host monitoring is %1", EnabledText(_isHostMonitoringEnabled));
      }
      LogPlacement(kLogInfo, "Update _teskOptions");
      _teskOptions = options;
      if (tesk->defaultVmSettings) {
         LogPlacement(kLogInfo, "Update clusterVmDefaults");
         _clusterVmDefaults = tesk->defaultVmSettings;
      }
      // Three cases: admission control explicitly off empties the set; otherwise a policy replaces
      // it, even if the flag is unset; with neither, the earlier hosts stay.
      if (tesk->admissionControlEnabled.isSet && !tesk->admissionControlEnabled.value) {
         LogPlacement(kLogInfo, "Disable failover hosts");
         _failoverHosts.clear();
      } else if (tesk->admissionControlPolicy) {
         _failoverHosts.clear();
         // A policy of another kind fails this cast, so the set stays empty after the clear and
         // the log reports 0 hosts.
         auto *policy = dynamic_cast<const Tamsk::Cluster::FailoverHostAdmissionControlPolicy *>(
            tesk->admissionControlPolicy.GetPtr());
         if (policy != nullptr && policy->failoverHosts) {
            for (uint32_t i = 0; i < policy->failoverHosts->GetLength(); ++i) {
               const Pektra::MoRef *host = policy->failoverHosts->Get(i);
               if (host == nullptr) {
                  continue;
               }
               _failoverHosts.insert(host->GetId());
               LogPlacement(kLogVerbose, "Add failover host %1", host->GetId());
            }
         }
         LogPlacement(kLogInfo, "%1 failover hosts specified", _failoverHosts.size());
      }
   }

   // Cleared even when the configuration has no teskVmConfig, so a VM dropped from it loses its
   // override and falls back to the cluster default.
   _teskVmSettings.clear();
   if (config.teskVmConfig) {
      for (uint32_t i = 0; i < config.teskVmConfig->GetLength(); ++i) {
         auto *vmConfig = dynamic_cast<const Vask::TeskVmConfigInfo *>(config.teskVmConfig->Get(i));
         if (vmConfig == nullptr || !vmConfig->teskSettings) {
            continue;
         }
         // The key is cfgFilePath, so GetRestartPriority finds the override only when its vmId is
         // that same string. If a path occurs twice, the later entry wins.
         _teskVmSettings[vmConfig->cfgFilePath] = vmConfig->teskSettings;
         LogPlacement(kLogInfo, "Update teskVmConfig for %1", vmConfig->cfgFilePath);
      }
   }

   bool ordering = false;
   if (config.orchestration && config.orchestration->defaultVmReadiness) {
      LogPlacement(kLogInfo, "Update cluster orchestration settings");
      _clusterReadiness = config.orchestration->defaultVmReadiness;
      ordering = AsksForOrdering(*_clusterReadiness);
   }
   _vmReadiness.clear();
   if (config.vmOrchestration) {
      for (uint32_t i = 0; i < config.vmOrchestration->GetLength(); ++i) {
         auto *vmOrchestration = dynamic_cast<const Vask::VmOrchestrationInfo *>(config.vmOrchestration->Get(i));
         if (vmOrchestration == nullptr || !vmOrchestration->vmReadiness) {
            continue;
         }
         _vmReadiness[vmOrchestration->cfgFilePath] = vmOrchestration->vmReadiness;
         // The flag can only go from false to true here: a later VM with "none" and no delay does
         // not undo an earlier one that asked.
         ordering = ordering || AsksForOrdering(*vmOrchestration->vmReadiness);
         LogPlacement(kLogInfo, "Update Vm Orchestration settings for %1", vmOrchestration->cfgFilePath);
      }
   }
   // Sent on every update, false included, so ordering goes off again once nothing asks for it. It
   // must stay ahead of the early return below, which a configuration without rules takes.
   if (dataSource != nullptr) {
      dataSource->SetReadinessOrderingEnabled(ordering);
   }

   // Cleared before the early return, so removing the last rule or the groups leaves no stale
   // dependencies.
   _vmDependencies.clear();
   if (!config.group || !config.rule || config.rule->GetLength() == 0) {
      return;
   }
   for (uint32_t i = 0; i < config.rule->GetLength(); ++i) {
      auto *rule = dynamic_cast<const Tamsk::Cluster::DependencyRuleInfo *>(config.rule->Get(i));
      // A rule whose enabled field is unset is skipped just like a disabled one, before its groups
      // are looked up.
      if (rule == nullptr || !rule->enabled.isSet || !rule->enabled.value) {
         continue;
      }
      const Tamsk::Cluster::VmGroup *vms = FindVmGroup(rule->vmGroup, config.group.GetPtr());
      const Tamsk::Cluster::VmGroup *dependsOn = FindVmGroup(rule->dependsOnVmGroup, config.group.GetPtr());
      // An unset name, an unknown group and a group of another kind all end here. Only this rule
      // is dropped; the remaining ones still apply.
      if (vms == nullptr || dependsOn == nullptr) {
         LogPlacement(kLogError, "VmGroup or DependsOnVmGroup is null");
         continue;
      }
      if (!vms->vm || !dependsOn->vm) {
         continue;
      }
      for (uint32_t a = 0; a < vms->vm->GetLength(); ++a) {
         const Pektra::MoRef *vm = vms->vm->Get(a);
         if (vm == nullptr) {
            continue;
         }
         // The entry is created on first use and shared by all rules naming this VM, so their
         // lists add up. Duplicates are kept: two equal rules making vm-a depend on vm-c leave
         // vm-c, vm-c.
         std::vector<std::string> &list = _vmDependencies[vm->GetId()];
         for (uint32_t b = 0; b < dependsOn->vm->GetLength(); ++b) {
            if (const Pektra::MoRef *other = dependsOn->vm->Get(b)) {
               list.push_back(other->GetId());
            }
         }
      }
   }
}

// The index in the table is the code, so its order must match the RestartPriority enum: "high"
// sits at index 4, which is kPriorityHigh.
uint32_t PlacementPolicySettings::ParseRestartPriority(const std::string &priority) {
   static const char *const kNames[] = {"disabled", "lowest", "low", "medium", "high", "highest"};
   for (uint32_t code = 0; code < sizeof(kNames) / sizeof(kNames[0]); ++code) {
      if (priority == kNames[code]) {
         return code;
      }
   }
   return kPriorityDisabled;
}

// The cluster default is taken first and a VM's own set value replaces it. With the default "low",
// a VM set to "highest" gets 5, and one that is unlisted or says "clusterRestartPriority" gets 2.
// An override that is set but empty still wins and gives 0.
uint32_t PlacementPolicySettings::GetRestartPriority(const std::string &vmId) const {
   std::string priority;
   if (_clusterVmDefaults && _clusterVmDefaults->restartPriority.isSet) {
      priority = _clusterVmDefaults->restartPriority.value;
   }
   auto found = _teskVmSettings.find(vmId);
   if (found != _teskVmSettings.end() && found->second && found->second->restartPriority.isSet &&
       found->second->restartPriority.value != "clusterRestartPriority") {
      priority = found->second->restartPriority.value;
   }
   return ParseRestartPriority(priority);
}

void PlacementPolicySettings::Dump(Brask::Writer &writer) const {
   WriteText(writer, "\n PlacementPolicySettings \n");
   Brask::Format(writer, "\t _reevaluationIntervalSeconds = %1\n", _reevaluationIntervalSeconds);
   Brask::Format(writer, "\t _executionTimeoutSeconds = %1\n", _executionTimeoutSeconds);
   Brask::Format(writer, "\t _initialExpBackOffSeconds = %1\n", _initialExpBackOffSeconds);
   Brask::Format(writer, "\t _delayRecordRemovalSeconds = %1\n", _delayRecordRemovalSeconds);
   Brask::Format(writer, "\t _isFailoverEnabled = %1\n", _isFailoverEnabled);
   Brask::Format(writer, "\t _isHostMonitoringEnabled = %1\n", _isHostMonitoringEnabled);
   Brask::Format(writer, "\t _clusterVmDefaults = [ %1 ]\n", XmlText(_clusterVmDefaults.GetPtr()));
   WriteText(writer, "\t _teskVmSettings = { \n");
   // This map and the host set below are unordered, so with several entries their order in the
   // dump is not fixed.
   for (const auto &[vmId, settings] : _teskVmSettings) {
      Brask::Format(writer, "\t\t vm = %1\n", vmId);
      Brask::Format(writer, "\t\t\t settings = %1\n", XmlText(settings.GetPtr()));
   }
   WriteText(writer, "\t }\n");
   WriteText(writer, "\t _failoverHosts = [ ");
   for (const std::string &host : _failoverHosts) {
      Brask::Format(writer, "%1 ", host);
   }
   WriteText(writer, "]\n");
}

}  // namespace Placement
}  // namespace Vask
