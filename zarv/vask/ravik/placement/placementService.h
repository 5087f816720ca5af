#pragma once

// The placement service of the remote-and-simple mode: the placement manager hands it every
// placement request. It keeps at most one pending request, works through requests one at a time
// on a long task of the process pool, prepares each one (which VMs may be placed, in what order, on
// which live hosts) and gives it to the engine active at that moment: the remote engine while the
// management server's heartbeat is fresh, else the simple engine. Every engine answers through one
// callback, which passes the answer on to the placement manager, execution and component
// protection. One service exists per process.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/vask/ravik/inventory/host.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"
#include "zarv/vask/ravik/placement/placementPreparationSteps.h"
#include "zarv/vask/ravik/policies/vmOperations/vmReservationResult.h"

namespace Pektra {
class MethodFault;
}  // namespace Pektra

namespace Vask {

namespace Vmcp {
class VmcpVmReservationManagerImpl;
}  // namespace Vmcp

namespace Placement {

class FaultWithHostInfo;
class PlacementDataSource;
class PlacementEngine;

// What the service hands an engine for one request; it owns copies of everything in it.
class PlacementRequestInfo : public Brask::ObjectImpl {
public:
   using CompatibleHosts = std::unordered_map<std::string, std::unordered_set<std::string>>;
   // VM id as the request named it -> the name of its placement type.
   using PlacementTypes = std::unordered_map<std::string, std::string>;
   using Hosts = std::unordered_map<std::string, Brask::Ref<Inventory::Host>>;
   using Vms = std::vector<Brask::Ref<Inventory::Vm>>;
   using NotPlacedVms = Pektra::DataArray<Vask::NotPlacedVmInfo>;

   PlacementRequestInfo();
   ~PlacementRequestInfo() override;

   // For each VM to place, the live hosts it may be restarted on.
   CompatibleHosts compatibleHosts;
   PlacementTypes placementTypes;
   // Live hosts outside maintenance mode.
   Hosts hosts;
   // In placement order; an FT secondary stands as a record built from its primary.
   Vms vms;
   // The VMs that preparation refused; never null.
   Brask::Ref<NotPlacedVms> notPlacedVms;
   int32_t requestId = -1;
};

class PlacementService : public virtual Brask::Object {
public:
   using Entries = Pektra::DataArray<Vask::PlacementRequestEntry>;

   // The management server's answer to a published request, passed to the active engine; true.
   virtual bool SetPlacementUpdate(int32_t requestId, Vask::PlacementUpdate *update) = 0;
   // Makes the request the pending one (dropping one pending before); true when the service keeps
   // it for a request loop (one running already, or one started now or by the answer to the
   // current request), false once the service has stopped.
   virtual bool SubmitRequest(const Brask::Ref<Vask::PlacementRequest> &request) = 0;
   // Merges the entries of VMs not yet in the pending request into it; false, changing nothing,
   // when no request is pending.
   virtual bool AppendToPendingRequest(Entries *entries) = 0;
   virtual Brask::Ref<Vask::PlacementRequest> GetPendingRequest() = 0;
   // Keeps the data source and registers the service's simple (id 0) and remote (id 1) engines.
   virtual void SetDataSource(PlacementDataSource *dataSource) = 0;
   // The common exit of every answer: through the active engine to the result callback; the
   // current request is done, and a request that waited for it goes next.
   virtual void ProcessPlacementUpdate(Vask::PlacementUpdate *update) = 0;
   // The remote engine while the management server is available, else the simple engine.
   virtual Brask::Ref<PlacementEngine> GetActiveEngine() = 0;
   // The management server is alive now.
   virtual void SetHeartBeat() = 0;
   // The management server saw a different cluster: the published request fails over.
   virtual void SetClusterViewMismatch() = 0;
   // On the master the simple engine takes the request, and the pending request with it;
   // elsewhere it is abandoned.
   virtual void FailoverToSimpleEngine(PlacementRequestInfo *info) = 0;
   // The id under which a VM of a request info is reported: a secondary built for a primary's FT
   // request answers as that primary.
   virtual std::string GetRequestedVmId(const Inventory::Vm &vm, const PlacementRequestInfo::PlacementTypes &types) = 0;

   // The process-wide service, or null before CreatePlacementService.
   static Brask::Ref<PlacementService> GetInstance();

protected:
   virtual ~PlacementService() = default;
};

// Makes the process-wide service (replacing one made before) and returns it.
Brask::Ref<PlacementService> CreatePlacementService();
// Tests withdraw the process-wide service; null leaves none.
void SetPlacementServiceForTest(const Brask::Ref<PlacementService> &service);
// For a placement manager that stops (tests): the service takes no more requests, its running
// request loop is waited for, and it is withdrawn when it is the process-wide one.
void StopPlacementService(const Brask::Ref<PlacementService> &service);

class PlacementServiceImpl : public PlacementService, public Brask::ObjectImpl {
public:
   using NotPlacedVms = PlacementRequestInfo::NotPlacedVms;
   using PlacementTypes = PlacementRequestInfo::PlacementTypes;
   using CompatibleHosts = PlacementRequestInfo::CompatibleHosts;
   using Hosts = PlacementRequestInfo::Hosts;
   using Vms = PlacementRequestInfo::Vms;
   using VmIds = std::unordered_set<std::string>;
   using PriorityTiers = Placement::PriorityTiers;
   using ReadinessInfo = Placement::ReadinessInfo;

   static constexpr int32_t kRankLocks = 4;
   static constexpr int32_t kFtPriority = kFtPlacementPriority;

   // Requesting host id -> its reservation result.
   using ReservationResults = std::unordered_map<std::string, Brask::Ref<Vask::VmReservationResult>>;
   // VM id -> why it was not placed.
   using PlacementFaultMap = std::unordered_map<std::string, Brask::Ref<FaultWithHostInfo>>;

   // Where the result callback and the preparation hand their outcome on: the placement manager,
   // failover execution and component protection. Tests put their own in its place.
   class ResultTargets : public virtual Brask::Object {
   public:
      // True when VMs remain for execution.
      virtual bool ApplyRecommendation(Vask::SimpleHostRecommendation &recommendation, ReservationResults &results) = 0;
      virtual void HandleNotPlacedVms(const NotPlacedVms &notPlaced, ReservationResults &results) = 0;
      virtual void RemoveRequestRecord(int32_t requestId, bool release) = 0;
      virtual void ProcessPlacementFaults(const PlacementFaultMap &faults) = 0;
      // Runs on a posted work item.
      virtual void ExecuteRecommendations(Vask::SimpleHostRecommendation *recommendation) = 0;
      // Runs on a posted work item.
      virtual void SendReservationResults(const ReservationResults &results) = 0;

   protected:
      virtual ~ResultTargets() = default;
   };

   // The availability timeout in microseconds.
   explicit PlacementServiceImpl(int64_t dovcTimeoutMicros);
   ~PlacementServiceImpl() override;

   bool SetPlacementUpdate(int32_t requestId, Vask::PlacementUpdate *update) override;
   bool SubmitRequest(const Brask::Ref<Vask::PlacementRequest> &request) override;
   bool AppendToPendingRequest(Entries *entries) override;
   Brask::Ref<Vask::PlacementRequest> GetPendingRequest() override;
   void SetDataSource(PlacementDataSource *dataSource) override;
   void ProcessPlacementUpdate(Vask::PlacementUpdate *update) override;
   Brask::Ref<PlacementEngine> GetActiveEngine() override;
   void SetHeartBeat() override;
   void SetClusterViewMismatch() override;
   void FailoverToSimpleEngine(PlacementRequestInfo *info) override;
   std::string GetRequestedVmId(const Inventory::Vm &vm, const PlacementTypes &types) override;

   // SetDataSource with the engines given (either may be null); the seam through which the
   // service's own engines, or a test's, are registered.
   void SetDataSourceAndEngines(PlacementDataSource *dataSource, const Brask::Ref<PlacementEngine> &simple,
                                const Brask::Ref<PlacementEngine> &remote);

   // --- The request queue (placementService.cpp). ---
   // With the request lock held: false when a loop is scheduled or running already.
   bool ScheduleRequestLoop();
   void ProcessRequests();
   // With toSimpleEngine the simple engine takes the request, whichever engine is active.
   void RunRequest(const Brask::Ref<Vask::PlacementRequest> &request, bool toSimpleEngine);
   bool PlacementUpdateCb(int32_t engineId, Vask::PlacementUpdate *update);
   int32_t RegisterEngine(const Brask::Ref<PlacementEngine> &engine, bool asSimple, bool asRemote);
   Brask::Ref<PlacementEngine> GetEngine(int32_t id);
   bool IsDovcAvailable();
   Brask::Ref<PlacementEngine> GetSimpleEngine();
   // The request with this id is no longer current; a newer current one stays.
   void EndCurrentRequest(int32_t requestId);
   // Starts a loop for the pending request once none runs and no request is current.
   void ResumeRequestLoop();

   // --- Request preparation (placementRequestPreparation.cpp). ---
   bool PrepareRequest(Vask::PlacementRequest *request, NotPlacedVms &notPlaced, bool toSimpleEngine);
   void CollectVmsToPlace(Vask::PlacementRequest *request, bool anyLiveHost, const VmIds &cancelledReservations,
                          NotPlacedVms &notPlaced, Vms &vms, PlacementTypes &types);
   void CheckVmFileAccess(Vask::PlacementRequest *request, std::unordered_map<std::string, bool> &accessible);
   bool ValidateRequest(const std::string &vmId, const std::string &typeName, Brask::Ref<Pektra::MethodFault> &fault,
                        Brask::Ref<Inventory::Vm> &vm);
   void OrderByRestartPriority(const PlacementTypes &types, const VmIds &cancelledReservations, Vms &vms,
                               NotPlacedVms &notPlaced);
   void ApplyReadiness(PriorityTiers &tiers, NotPlacedVms &notPlaced);
   void UpdateReadiness(const PriorityTiers &tiers);
   void AddReadinessEntry(int32_t priority, const std::string &vmId);
   bool HasNoWaitingDependencies(const Inventory::Vm &vm);
   void NoteReadinessStart(const std::string &vmId);
   void PrepareFtVms(const Vms &vms, const PlacementTypes &types, const Hosts &hosts, NotPlacedVms &notPlaced,
                     CompatibleHosts &compatible, Vms &finalVms);
   bool BuildFtSecondaryRecord(const std::string &typeName, const PlacementTypes &types, const Hosts &hosts,
                               const Inventory::Vm &primary, NotPlacedVms &notPlaced, CompatibleHosts &compatible,
                               Brask::Ref<Inventory::Vm> &out);
   void ComputeCompatibleHosts(const Vms &vms, const Hosts &hosts, bool forRestart, CompatibleHosts &out);

   // No more request loops; returns once the running one has ended. Not from the loop itself.
   void Stop();

   // Null restores the process-wide placement manager, execution and component protection.
   void SetResultTargetsForTest(const Brask::Ref<ResultTargets> &targets);

   // What tests look at.
   int32_t GetCurrentRequestId() const { return _currentRequestId.load(); }
   PlacementDataSource *GetDataSource() const { return _dataSource.GetPtr(); }
   bool IsProcessing();
   std::map<std::string, ReadinessInfo> GetReadinessTable() const { return _ordering.GetTable(); }
   int32_t GetNotReadyCount(int32_t priority) const { return _ordering.GetNotReadyCount(priority); }

private:
   Brask::Ref<ZarvMutex> _requestLock;
   Brask::Ref<ZarvMutex> _engineLock;
   Brask::Ref<ZarvMutex> _heartBeatLock;
   std::unordered_map<int32_t, Brask::Ref<PlacementEngine>> _engines;  // under _engineLock
   int32_t _simpleEngineId = -1;  // under _engineLock
   int32_t _remoteEngineId = -1;  // under _engineLock
   int64_t _lastHeartBeat = 0;  // under _heartBeatLock
   int64_t _lastHeartBeatMonotonic = 0;  // under _heartBeatLock
   const int64_t _dovcTimeoutMicros;
   Brask::Ref<PlacementDataSource> _dataSource;
   Brask::Ref<Vmcp::VmcpVmReservationManagerImpl> _reservationManager;
   Brask::Ref<ResultTargets> _resultTargets;
   Brask::Ref<Vask::PlacementRequest> _pendingRequest;  // under _requestLock
   // The id of the pending request that waited behind one failed over to the simple engine, or -1.
   int32_t _pendingForSimpleEngine = -1;  // under _requestLock
   std::atomic<int32_t> _currentRequestId{-1};
   // Only the one request loop touches the readiness bookkeeping.
   RestartOrdering _ordering{std::string(), true};
   bool _processing = false;  // under _requestLock
   bool _stopped = false;  // under _requestLock
};

}  // namespace Placement
}  // namespace Vask
