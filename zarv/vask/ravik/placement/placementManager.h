#pragma once

// Placement on the master: the single entry point that records the VMs to start elsewhere (failover,
// fault-tolerance secondaries, component-protection reservations), runs placement passes that hand
// requests to an engine, applies the engines' answers and the slaves' execution results, and keeps
// the cluster configuration and placement policy settings current from cluster notifications.
// One manager exists per process; the placement module start makes and publishes it.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/writer.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/interfaces/clusterOptions.h"
#include "zarv/vask/ravik/interfaces/placementManager.h"
#include "zarv/vask/ravik/inventory/hostsMayRun.h"

namespace Pektra {
class MethodFault;
}  // namespace Pektra

namespace Vask {
class VmReservationResult;

namespace Notifications {
class ClusterConfigChange;
class ClusterStateChange;
class CompatListChange;
class DumpStateChange;
class HostStateChange;
}  // namespace Notifications

namespace Inventory {
class InventoryManagerImpl;
}  // namespace Inventory

namespace Vmcp {
class VmcpVmReservationManager;
}  // namespace Vmcp

namespace Placement {

class PlacementDataSource;
class PlacementEngine;
class PlacementPolicySettings;
class PlacementService;
class RecordRepository;
enum VmState : uint32_t;

// The "Placement" logger, made on first use and kept for the life of the process.
Brask::Service::Logger *PlacementLogger();

// Formats only when the logger's level admits the line.
template <class... A>
void LogPlacement(int32_t level, const char *format, const A &...args) noexcept {
   Brask::Service::LogIfEnabled(PlacementLogger(), level, format, args...);
}

// How long the placement service and the remote engine wait, in microseconds; read once by the
// module start ("ravik.RpePlacementTimeout" 15 s, "ravik.RpeDOVCAvailabilityTimeout" 95 s).
int64_t GetRpePlacementTimeoutMicros();
int64_t GetRpeAvailabilityTimeoutMicros();

class PlacementManagerImpl : public PlacementManager,
                             public Brask::ObjectImpl,
                             public Notifications::NotificationHandler<Notifications::ClusterStateChange>,
                             public Notifications::NotificationHandler<Notifications::HostStateChange>,
                             public Notifications::NotificationHandler<Notifications::DumpStateChange>,
                             public Notifications::NotificationHandler<Notifications::ClusterConfigChange>,
                             public Notifications::NotificationHandler<Notifications::CompatListChange> {
public:
   class PlacementDataSourceImpl;

   using ReservationResults = std::unordered_map<std::string, Brask::Ref<Vask::VmReservationResult>>;
   using NotPlacedVms = Pektra::DataArray<Vask::NotPlacedVmInfo>;

   static constexpr int32_t kNoEngine = -1;

   PlacementManagerImpl();
   ~PlacementManagerImpl() override;

   // The published instance when it is a PlacementManagerImpl, else null.
   static Brask::Ref<PlacementManagerImpl> GetImplInstance();

   // --- The interface ---
   void PlaceVms(const PlacementMap &vms) override;
   void RemoveVms(const RemovalList &vms) override;
   void GetRestartPriorityByKind(int32_t kind, const std::string &vmId, bool &restartEnabled,
                                 uint32_t &priority) override;
   void ProcessExecutionUpdates(Vask::PlacementType type, const std::string &reportingHost, const FailedVms &failedVms,
                                const std::string &opId) override;
   void GetVmsBeingPlaced(ExecutingVms &out) override;
   bool SetExecutionHost(const std::string &vmId, const std::string &hostId) override;
   void ProcessPlacementFaults(const PlacementFaultMap &faults) override;
   Brask::Ref<Vask::ConfigInfoEx> GetClusterConfig() override;
   Vask::ClusterOptions GetPolicySettings() override;
   void Reevaluate(const std::vector<Brask::Ref<Notifications::HostStateChange>> &changes) override;
   void SetClusterConfig(const Brask::Ref<Vask::ConfigInfoEx> &config) override;

   void Handle(const Notifications::Notification<Notifications::HostStateChange> *notification) override;
   void Handle(const Notifications::Notification<Notifications::ClusterStateChange> *notification) override;
   void Handle(const Notifications::Notification<Notifications::DumpStateChange> *notification) override;
   void Handle(const Notifications::Notification<Notifications::ClusterConfigChange> *notification) override;
   void Handle(const Notifications::Notification<Notifications::CompatListChange> *notification) override;

   // --- The manager itself ---
   // Reads the agent options of the settings, subscribes the handlers and registers the local
   // engine. Runs once, before the manager is published.
   void Initialize();
   // Unsubscribes the handlers and drops the engines, the placement service and the data source's
   // hold on the manager, so that a manager made by a test can go away; the process's manager never
   // stops.
   void Shutdown();
   // Returns the engine's id (engines are numbered from 0 in order of registration).
   int32_t RegisterEngine(const Brask::Ref<PlacementEngine> &engine, bool isDefault, bool isPreferred);
   // Null when none is registered under that role.
   Brask::Ref<PlacementEngine> GetDefaultEngine();
   Brask::Ref<PlacementEngine> GetPreferredEngine();
   // Under "RavikPlacementRequest".
   bool ClearExecutionHistory(const std::string &vmId);
   void ClearAllExecutionHistories();
   void RemoveVmRecords(const std::unordered_set<std::string> &vmIds);
   // The remote-placement switch is on and the cluster does not ask for the local engine; tested
   // at every use, so that a configuration change switches engines for the next pass.
   bool IsRemoteMode();
   bool IsMaster() const;
   uint32_t GetClusterState() const { return _clusterState.load(); }
   // The simple engine marks that it ran last; the others clear the mark. Returns the old value.
   bool ExchangeSimpleEngineActive(bool active) { return _simpleEngineActive.exchange(active); }
   bool IsSimpleEngineActive() const { return _simpleEngineActive.load(); }
   Brask::Ref<PlacementDataSource> GetDataSource() const;
   const Brask::Ref<PlacementService> &GetPlacementService() const { return _placementService; }
   // Tests look at the data under the manager's locks.
   RecordRepository *GetRepository() const { return _repository.GetPtr(); }
   PlacementPolicySettings *GetSettings() const { return _settings.GetPtr(); }
   ZarvMutex *GetRequestLock() const { return _requestLock.GetPtr(); }
   ZarvMutex *GetEngineLock() const { return _engineLock.GetPtr(); }
   ZarvMutex *GetConfigLock() const { return _configLock.GetPtr(); }

   // --- Passes and progress events (placementManagerPasses.cpp) ---
   // Arms the next periodic pass, of the kind the remote-mode test picks.
   void ScheduleReevaluation();
   // A pass with the local balancing engine.
   void ReevaluateAllVms(bool fromTimer);
   // A pass with the placement service (remote and simple engines).
   void ReevaluateAllVms2(bool fromTimer);
   // With both locks held.
   void ReportFailoverProgress();
   // The start of both passes, after the master test: a timer pass first returns timed-out and,
   // after a failed execution, resource-waiting VMs to the queue (under both locks).
   void BeginPass(bool fromTimer, bool resetWithoutHistory);
   // The service remote passes hand requests to: the process-wide one (the manager's own, or the
   // one a test put in its place), else the manager's own.
   Brask::Ref<PlacementService> GetPassService();
   // The VMs whose failover waits: a host may still run them, by what this master has seen.
   static Inventory::VmsHostsMayRun VmsHostsMayRun();
   // A pass of the kind given, run by a timer (fromTimer: the periodic chain's, which re-arms it); a
   // framework exception ends it with a warning.
   void RunPass(bool remote, bool fromTimer);
   // After a pass (request lock held): when a wait the pass left ends before the next periodic
   // pass would look, a pass of its own looks then.
   void ArmWaitEndPass();
   // Tests: what a failed execution leaves for the next timer pass (takes both locks).
   void SetFailedExecutionForTest();

   // --- Execution updates (placementManagerExecution.cpp) ---
   // What becomes of one failed VM; every field is set for every outcome.
   struct RetryDecision {
      bool remove = false;
      bool withBackoff = false;
      bool maxCountReached = false;
      bool countAttempt = true;
      bool unprotect = false;
      bool awaitPelvo = false;
      uint32_t delaySeconds = 0;
      uint32_t maxDelaySeconds = 0;
   };
   void DecideRetry(Vask::PlacementType type, const std::string &vmId, const std::unordered_set<std::string> &pelvoVms,
                    const std::unordered_set<std::string> &ftVms, const std::string &faultName, RetryDecision &out);

   // --- Placement results (placementManagerResults.cpp) ---
   // An engine's answer; false when the engine is no longer registered.
   bool PlacementUpdateCb(int32_t engineId, Vask::PlacementUpdate *update);
   // True when a non-reservation VM remains for execution; reservation VMs leave the recommendation.
   bool ApplyRecommendation(Vask::SimpleHostRecommendation &recommendation, ReservationResults &results);
   void HandleNotPlacedVms(const NotPlacedVms &notPlaced, ReservationResults &results);
   // False when the VM has no record.
   bool ClassifyPlacementFault(const std::string &vmId, const Pektra::MethodFault *fault, VmState &newState);
   void RemoveRequestRecord(int32_t requestId, bool release);

private:
   Brask::Ref<RecordRepository> _repository;
   // Guarded by _engineLock, as are the two ids.
   std::unordered_map<int32_t, Brask::Ref<PlacementEngine>> _engines;
   // Guarded by _configLock, as is the content of _settings.
   Brask::Ref<Vask::ConfigInfoEx> _clusterConfig;
   Brask::Ref<PlacementPolicySettings> _settings;
   // "RavikPlacementRequest" guards the repository; taken before _configLock where both are held.
   Brask::Ref<ZarvMutex> _requestLock;
   Brask::Ref<ZarvMutex> _engineLock;
   Brask::Ref<ZarvMutex> _configLock;
   int32_t _defaultEngineId = kNoEngine;
   int32_t _preferredEngineId = kNoEngine;
   // Changed only by ReportFailoverProgress, under both locks.
   int32_t _progressVmCount = 0;
   bool _failoverInProgress = false;
   // Under both locks.
   bool _failedExecutionSinceEvaluation = false;
   // Under the request lock: when the pass armed for the end of a wait runs; 0 when none is armed.
   uint64_t _waitEndPassAt = 0;
   std::atomic<bool> _simpleEngineActive{false};
   Brask::Ref<PlacementService> _placementService;
   std::atomic<uint32_t> _clusterState;
   std::unordered_set<std::string> _expectedFaultNames;
   Brask::Ref<PlacementDataSourceImpl> _dataSource;
   Brask::Ref<Vmcp::VmcpVmReservationManager> _reservationManager;
};

}  // namespace Placement
}  // namespace Vask
