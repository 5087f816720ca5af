#pragma once

// What placement knows of the cluster's high-availability policy: the agent's own timing options
// for re-evaluation, execution and retries, whether failover and host monitoring are on, the
// cluster's advanced options, the default and per-VM restart settings, the restart-order
// (readiness) settings, the VM-to-VM start dependencies and the dedicated failover hosts. The
// placement manager owns one record; every reader and writer holds the manager's
// "RavikPlacementEngineConfig" lock, the record has no lock of its own.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/tamskTypes.h"
#include "vask/vaskTypes.h"
#include "zarv/vask/ravik/interfaces/clusterOptions.h"

namespace Vask {
namespace Placement {

class PlacementDataSource;

class PlacementPolicySettings : public Brask::ObjectImpl {
public:
   // Restart priority codes of the restart-priority strings; any other string is 0.
   enum RestartPriority : uint32_t {
      kPriorityDisabled = 0,
      kPriorityLowest = 1,
      kPriorityLow = 2,
      kPriorityMedium = 3,
      kPriorityHigh = 4,
      kPriorityHighest = 5,
   };

   PlacementPolicySettings();
   ~PlacementPolicySettings() override;

   // The six agent options, each with its default; read once at module start.
   void ReadOptions();
   // Refreshes everything but the agent options from a cluster configuration and the options the
   // cluster manager parsed from it; the readiness-ordering flag goes to the data source (none:
   // not told).
   void UpdateFromConfig(const Vask::ConfigInfoEx &config, const Vask::ClusterOptions &options,
                         PlacementDataSource *dataSource);
   uint32_t GetRestartPriority(const std::string &vmId) const;
   // The settings section of the placement state dump.
   void Dump(Brask::Writer &writer) const;

   static uint32_t ParseRestartPriority(const std::string &priority);

   uint32_t _reevaluationIntervalSeconds = 60;
   uint32_t _executionTimeoutSeconds = 480;
   uint32_t _initialExpBackOffSeconds = 60;
   uint32_t _retryDelaySeconds = 120;
   uint32_t _retryDelayMaxSeconds = 1800;
   uint32_t _delayRecordRemovalSeconds = 65;
   bool _isFailoverEnabled = true;
   bool _isHostMonitoringEnabled = true;
   Vask::ClusterOptions _teskOptions;
   Brask::Ref<Tamsk::Cluster::TeskVmSettings> _clusterVmDefaults;
   std::unordered_map<std::string, Brask::Ref<Tamsk::Cluster::TeskVmSettings>> _teskVmSettings;
   Brask::Ref<Tamsk::Cluster::VmReadiness> _clusterReadiness;
   std::unordered_map<std::string, Brask::Ref<Tamsk::Cluster::VmReadiness>> _vmReadiness;
   std::unordered_map<std::string, std::vector<std::string>> _vmDependencies;
   std::unordered_set<std::string> _failoverHosts;
};

}  // namespace Placement
}  // namespace Vask
