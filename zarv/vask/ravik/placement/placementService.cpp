/*
 * Takes placement requests one at a time, hands each to an engine and passes the outcome on to the
 * managers that act on it. SubmitRequest stores the request in a single pending slot and starts a
 * loop as a work item; the loop prepares it and gives it to the remote engine, or to the simple
 * one when heartbeats have stopped. _currentRequestId is -1 while no request is out, and the next
 * is taken up only then. The answer comes back through ProcessPlacementUpdate, which has the
 * engine report it to PlacementUpdateCb, then frees the slot and resumes the loop. _requestLock
 * guards the pending request and the loop flags, with separate locks for engines and heartbeats.
 */
#include "zarv/vask/ravik/placement/placementService.h"

#include <mutex>
#include <utility>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/clock.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/interfaces/executionManager.h"
#include "zarv/vask/ravik/interfaces/placementRequests.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/placement/placementDataSource.h"
#include "zarv/vask/ravik/placement/placementEngine.h"
#include "zarv/vask/ravik/placement/placementManager.h"
#include "zarv/vask/ravik/placement/remotePlacementEngineStub.h"
#include "zarv/vask/ravik/placement/simplePlacementEngine.h"
#include "zarv/vask/ravik/vmcp/vmcpVmReservationManager.h"
#include "zarv/common/workItems.h"

namespace Vask {
namespace Placement {

using Brask::Ref;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;

namespace {

std::mutex gServiceMutex;
Ref<PlacementService> gService;  // under gServiceMutex

const char *const kRequestCompleted = "RequestCompleted";
const char *const kRequestFailed = "RequestFailed";

int64_t WallNowMicros() { return Brask::System::GetClock().WallMicros(); }
// Not affected by changes to the wall clock; IsDovcAvailable needs both readings.
int64_t MonotonicNowMicros() { return Brask::System::GetClock().MonotonicMicros(); }

// The process-wide neighbours, looked up at every use: they may be replaced while the service lives.
class ProcessResultTargets : public PlacementServiceImpl::ResultTargets, public Brask::ObjectImpl {
public:
   using ReservationResults = PlacementServiceImpl::ReservationResults;

   // Without a manager this reports false, so the caller doesn't schedule execution of a
   // recommendation that was not applied.
   bool ApplyRecommendation(Vask::SimpleHostRecommendation &recommendation, ReservationResults &results) override {
      Ref<PlacementManagerImpl> manager = Manager();
      return manager && manager->ApplyRecommendation(recommendation, results);
   }
   void HandleNotPlacedVms(const PlacementServiceImpl::NotPlacedVms &notPlaced, ReservationResults &results) override {
      // With no manager present the call does nothing, and the same holds for the other void
      // methods here.
      if (Ref<PlacementManagerImpl> manager = Manager()) {
         manager->HandleNotPlacedVms(notPlaced, results);
      }
   }
   void RemoveRequestRecord(int32_t requestId, bool release) override {
      if (Ref<PlacementManagerImpl> manager = Manager()) {
         manager->RemoveRequestRecord(requestId, release);
      }
   }
   void ProcessPlacementFaults(const PlacementServiceImpl::PlacementFaultMap &faults) override {
      if (Ref<PlacementManager> manager = PlacementManager::GetInstance()) {
         manager->ProcessPlacementFaults(faults);
      }
   }
   void ExecuteRecommendations(Vask::SimpleHostRecommendation *recommendation) override {
      if (Ref<Execution::ExecutionManager> execution = Execution::ExecutionManager::Get()) {
         execution->ExecuteRecommendations(Ref<Vask::SimpleHostRecommendation>(recommendation));
      }
   }
   void SendReservationResults(const ReservationResults &results) override {
      if (Ref<Vmcp::VmcpVmReservationManagerImpl> reservations = Vmcp::VmcpVmReservationManagerImpl::GetInstance()) {
         reservations->SendReservationResults(results);
      }
   }

private:
   static Ref<PlacementManagerImpl> Manager() { return PlacementManagerImpl::GetImplInstance(); }
};

Ref<PlacementUpdate> MakeUpdate(int32_t requestId, const char *status) {
   Ref<PlacementUpdate> update(new PlacementUpdate());
   update->requestId = requestId;
   update->requestStatus = status;
   return update;
}

}  // namespace

// The list exists from the start, so preparation can append refusals without testing for null.
PlacementRequestInfo::PlacementRequestInfo() : notPlacedVms(new NotPlacedVms()) {}
PlacementRequestInfo::~PlacementRequestInfo() = default;

// The returned reference keeps the service alive for the caller even if another one is installed
// meanwhile. It is null before a service is installed and after the current one was stopped.
Ref<PlacementService> PlacementService::GetInstance() {
   std::lock_guard<std::mutex> hold(gServiceMutex);
   return gService;
}

Ref<PlacementService> CreatePlacementService() {
   Ref<PlacementService> service(new PlacementServiceImpl(GetRpeAvailabilityTimeoutMicros()));
   SetPlacementServiceForTest(service);
   return service;
}

void SetPlacementServiceForTest(const Ref<PlacementService> &service) {
   // Declared outside the locked block so that the former service is released after gServiceMutex
   // is free; its destructor may then run without holding up GetInstance.
   Ref<PlacementService> old;
   {
      std::lock_guard<std::mutex> hold(gServiceMutex);
      old = std::exchange(gService, service);
   }
}

void StopPlacementService(const Ref<PlacementService> &service) {
   if (auto *impl = dynamic_cast<PlacementServiceImpl *>(service.GetPtr())) {
      // Waits for the request loop before gServiceMutex is taken, so a work item that calls
      // GetInstance can't deadlock with the shutdown.
      impl->Stop();
   }
   std::lock_guard<std::mutex> hold(gServiceMutex);
   // Another service may have been installed while this one was stopping, and it must stay in
   // place.
   if (gService == service) {
      gService = nullptr;
   }
}

// Both heartbeat stamps start at the current time, so the remote engine counts as available for
// one full timeout before the first heartbeat. The reservation manager is looked up once, here,
// and may be null, unlike the result targets, which look theirs up at each use.
PlacementServiceImpl::PlacementServiceImpl(int64_t dovcTimeoutMicros)
    : _requestLock(new ZarvMutex("PlacementServiceRequest", kRankLocks)),
      _engineLock(new ZarvMutex("PlacementServiceEngine", kRankLocks)),
      _heartBeatLock(new ZarvMutex("PlacementServiceHeartBeat", kRankLocks)),
      _lastHeartBeat(WallNowMicros()),
      _lastHeartBeatMonotonic(MonotonicNowMicros()),
      _dovcTimeoutMicros(dovcTimeoutMicros),
      _reservationManager(Vmcp::VmcpVmReservationManagerImpl::GetInstance()),
      _resultTargets(new ProcessResultTargets()) {}

PlacementServiceImpl::~PlacementServiceImpl() {
   _ordering.GetTable().clear();
   _pendingRequest = nullptr;
   _reservationManager = nullptr;
   _dataSource = nullptr;
   _engines.clear();
}

void PlacementServiceImpl::SetResultTargetsForTest(const Ref<ResultTargets> &targets) {
   _resultTargets = targets ? targets : Ref<ResultTargets>(new ProcessResultTargets());
}

// Blocks new loops, discards the pending request and waits for a running loop to end. It must not
// be called from the loop itself, which would wait for its own end. A request that an engine has
// already accepted is not waited for.
void PlacementServiceImpl::Stop() {
   ZarvMutexHold hold(_requestLock.GetPtr());
   _stopped = true;
   _pendingRequest = nullptr;
   // The flag is tested again after each wake-up, since a wake-up alone doesn't prove that the
   // loop has ended.
   while (_processing) {
      _requestLock->Wait(0);
   }
}

// True from the moment a loop is scheduled, before it runs, and false once the loop has left a
// request with an engine.
bool PlacementServiceImpl::IsProcessing() {
   ZarvMutexHold hold(_requestLock.GetPtr());
   return _processing;
}

// Reports true even when no engine took the update.
bool PlacementServiceImpl::SetPlacementUpdate(int32_t, Vask::PlacementUpdate *update) {
   if (Ref<PlacementEngine> engine = GetActiveEngine()) {
      engine->ProcessPlacementUpdate(update);
   }
   return true;
}

bool PlacementServiceImpl::SubmitRequest(const Ref<Vask::PlacementRequest> &request) {
   ZarvMutexHold hold(_requestLock.GetPtr());
   if (_stopped) {
      return false;
   }
   // There is just one slot, so a request submitted before the loop has taken the previous one
   // replaces it; AppendToPendingRequest is the way to add to it instead. If scheduling throws,
   // the request stays in the slot.
   _pendingRequest = request;
   // Kept either way: a loop that runs already takes it, or the answer to the current request
   // starts the loop that does. The caller records it as out.
   ScheduleRequestLoop();
   return true;
}

// Adds VMs to a request that hasn't been taken up yet. False means that nothing is pending, so the
// entries were not stored and need a request of their own.
bool PlacementServiceImpl::AppendToPendingRequest(Entries *entries) {
   ZarvMutexHold hold(_requestLock.GetPtr());
   if (!_pendingRequest) {
      return false;
   }
   Entries *pending = _pendingRequest->GetEntries();
   for (uint32_t i = 0; entries != nullptr && i < entries->GetLength(); ++i) {
      Vask::PlacementRequestEntry *entry = entries->Get(i);
      bool present = false;
      // The length is read anew for each entry, so repeats within entries are dropped too: pending
      // {a} with entries {a, b, b} becomes {a, b}. The entry already there keeps its type.
      for (uint32_t j = 0; j < pending->GetLength() && !present; ++j) {
         present = pending->Get(j)->vmCfgPath == entry->vmCfgPath;
      }
      if (!present) {
         pending->Append(entry);
      }
   }
   // Called even if nothing was added: an earlier attempt to start the loop may have failed and
   // left the request waiting.
   ScheduleRequestLoop();
   return true;
}

Ref<Vask::PlacementRequest> PlacementServiceImpl::GetPendingRequest() {
   ZarvMutexHold hold(_requestLock.GetPtr());
   return _pendingRequest;
}

void PlacementServiceImpl::SetDataSource(PlacementDataSource *dataSource) {
   // The simple engine registers first (id 0), the remote engine second (id 1).
   SetDataSourceAndEngines(dataSource, Ref<PlacementEngine>(new SimplePlacementEngine(dataSource)),
                           Ref<PlacementEngine>(new RemotePlacementEngineStub()));
}

// Must run before the first request, because PrepareRequest throws without a data source. Either
// engine may be null and is then not registered, which shifts the ids: a remote engine registered
// alone gets 0.
void PlacementServiceImpl::SetDataSourceAndEngines(PlacementDataSource *dataSource, const Ref<PlacementEngine> &simple,
                                                   const Ref<PlacementEngine> &remote) {
   _dataSource = dataSource;
   if (simple) {
      RegisterEngine(simple, true, false);
   }
   if (remote) {
      RegisterEngine(remote, false, true);
   }
}

// The result is reported before the request is ended. In the other order the next request could be
// prepared before this one's placements had been applied.
void PlacementServiceImpl::ProcessPlacementUpdate(Vask::PlacementUpdate *update) {
   if (Ref<PlacementEngine> engine = GetActiveEngine()) {
      engine->ReportPlacementUpdate(update);
   }
   EndCurrentRequest(update->requestId);
   ResumeRequestLoop();
}

void PlacementServiceImpl::EndCurrentRequest(int32_t requestId) {
   // Only the request answered: once it was current, a loop resumed by its answer may already have
   // made the next request current.
   _currentRequestId.compare_exchange_strong(requestId, -1);
}

void PlacementServiceImpl::ResumeRequestLoop() {
   // The loop ended while the answered request was out; a request made meanwhile waits for no
   // later pass.
   ZarvMutexHold hold(_requestLock.GetPtr());
   // If the loop is still running, as when RunRequest answers by itself, its next pass takes the
   // pending request and no second loop is needed.
   if (!_pendingRequest || _processing || _currentRequestId.load() != -1) {
      return;
   }
   try {
      ScheduleRequestLoop();
   } catch (const Brask::Exception &e) {
      // The next request or append tries again.
      LogPlacement(kLogVerbose, "Exception is caught, %1", e.what());
   }
}

Ref<PlacementEngine> PlacementServiceImpl::GetSimpleEngine() {
   int32_t simpleId;
   {
      // The lock covers just the id; GetEngine takes the same lock, so it has to be free again by
      // then.
      ZarvMutexHold hold(_engineLock.GetPtr());
      simpleId = _simpleEngineId;
   }
   return GetEngine(simpleId);
}

// Decided anew at each call, so a request and its answer may see different engines. If the chosen
// engine isn't registered the result is null, with no fallback to the other one.
Ref<PlacementEngine> PlacementServiceImpl::GetActiveEngine() {
   int32_t remoteId;
   int32_t simpleId;
   {
      ZarvMutexHold hold(_engineLock.GetPtr());
      remoteId = _remoteEngineId;
      simpleId = _simpleEngineId;
   }
   Ref<PlacementEngine> remote = GetEngine(remoteId);
   Ref<PlacementEngine> simple = GetEngine(simpleId);
   return IsDovcAvailable() ? remote : simple;
}

void PlacementServiceImpl::SetHeartBeat() {
   int64_t now = WallNowMicros();
   int64_t monotonic = MonotonicNowMicros();
   // Both stamps change under one lock, so IsDovcAvailable can't combine an old reading with a new
   // one.
   ZarvMutexHold hold(_heartBeatLock.GetPtr());
   _lastHeartBeat = now;
   _lastHeartBeatMonotonic = monotonic;
}

void PlacementServiceImpl::SetClusterViewMismatch() {
   Ref<PlacementRequests> requests = PlacementRequests::GetInstance();
   Ref<Vask::PlacementRequest> published;
   if (!requests || !requests->GetVmPlacementRequest(published)) {
      return;
   }
   LogPlacement(kLogVerbose, "Cluster view mismatch (request %1)", published->requestId);
   Ref<PlacementEngine> remote;
   {
      // Released before FailRequest is called, so that code reached from there can take
      // _engineLock itself.
      ZarvMutexHold hold(_engineLock.GetPtr());
      auto it = _engines.find(_remoteEngineId);
      if (it != _engines.end()) {
         remote = it->second;
      }
   }
   // Fails the request over only while the remote engine still waits for it.
   if (auto *stub = dynamic_cast<RemotePlacementEngineStub *>(remote.GetPtr())) {
      stub->FailRequest(published->requestId);
   }
}

void PlacementServiceImpl::FailoverToSimpleEngine(PlacementRequestInfo *info) {
   Ref<Inventory::InventoryManagerImpl> inventory = Inventory::InventoryManagerImpl::GetInstance();
   // A missing inventory is treated like not being master. The request is then dropped without an
   // answer, and the loop is not resumed.
   if (!inventory || inventory->GetClusterState() != Inventory::InventoryManagerImpl::kMaster) {
      std::string hostId;
      if (Ref<Cluster::ClusterManager> cluster = Cluster::ClusterManager::Get()) {
         cluster->GetHostId(hostId);
      }
      LogPlacement(kLogInfo,
                   "Am no longer the ravik master (host %1). Not processing request id %2 anymore and not "
                   "failing it over to SPE",
                   hostId, info->requestId);
      // A request still pending waits for the next pass of a master.
      EndCurrentRequest(info->requestId);
      return;
   }
   {
      // The management server has not answered this request: one that waited behind it goes to
      // the simple engine as well, rather than being published for as long a wait again. Marked
      // before the answer below can resume the loop.
      ZarvMutexHold hold(_requestLock.GetPtr());
      // If 7 fails over while 8 is pending, the mark is 8 and the loop sends 8 to the simple
      // engine. Should 9 replace 8 first, the ids differ and 9 goes to the active engine. -1 means
      // that nothing was pending.
      _pendingForSimpleEngine = _pendingRequest ? _pendingRequest->requestId : -1;
   }
   LogPlacement(kLogVerbose, "Failing placement request %1 over to SPE", info->requestId);
   if (Ref<PlacementEngine> simple = GetSimpleEngine()) {
      // The input prepared for the remote engine is reused as it is; hosts and VMs are not read
      // again.
      simple->ProcessRequest(info);
   }
   EndCurrentRequest(info->requestId);
   ResumeRequestLoop();
}

// Undoes the swap made by BuildFtSecondaryRecord: vm-s paired with vm-p maps back to vm-p if vm-p
// has a secondary restart or reservation among the types. Other VMs, including a secondary
// requested in its own right, keep their id.
std::string PlacementServiceImpl::GetRequestedVmId(const Inventory::Vm &vm, const PlacementTypes &types) {
   if (vm.type == Inventory::Vm::kFtSecondary && vm.ftPairCfg.isSet) {
      auto it = types.find(vm.ftPairCfg.value);
      if (it != types.end() && (it->second == "FtRestartSecondary" || it->second == "FtReserveSecondary")) {
         return vm.ftPairCfg.value;
      }
   }
   return vm.id;
}

// The caller must hold _requestLock, as the flags are read and set without locking here. Returns
// true only when a new loop was scheduled.
bool PlacementServiceImpl::ScheduleRequestLoop() {
   if (_processing) {
      LogPlacement(kLogVerbose, "Placement Service is processing in another thread");
      return false;
   }
   if (_stopped) {
      return false;
   }
   // Set before the work item exists, so a second caller can't start another loop in the gap
   // before the first one runs.
   _processing = true;
   // The work item holds this reference, so the service can't be destroyed while a loop is queued
   // or running.
   Ref<PlacementServiceImpl> self(this);
   try {
      ZarvUtil_ScheduleWorkItem("PlacementService", [self] { self->ProcessRequests(); });
   } catch (...) {
      // Without a pool no loop runs: a later request must be able to start one.
      _processing = false;
      throw;
   }
   return true;
}

void PlacementServiceImpl::ProcessRequests() {
   for (;;) {
      Ref<Vask::PlacementRequest> request;
      bool toSimpleEngine = false;
      {
         ZarvMutexHold hold(_requestLock.GetPtr());
         // Ends the loop when nothing is pending or an engine still has a request out. _processing
         // is cleared under the lock that covers the test, so a new request is either seen here or
         // finds no loop running and starts one.
         if (!_pendingRequest || _currentRequestId.load() != -1) {
            _processing = false;
            // Wakes Stop, which waits for _processing to become false.
            _requestLock->Broadcast();
            return;
         }
         request = std::move(_pendingRequest);
         toSimpleEngine = request->requestId == _pendingForSimpleEngine;
         // The mark applies to one request, so it is cleared even when the request taken isn't the
         // marked one.
         _pendingForSimpleEngine = -1;
         _currentRequestId.store(request->requestId);
      }
      bool foreign = false;
      try {
         RunRequest(request, toSimpleEngine);
         // If an engine kept the request, the next pass sees it as current and ends the loop; if
         // it was answered on the spot, the next pending request follows.
         continue;
      } catch (const Brask::Exception &e) {
         LogPlacement(kLogVerbose, "Exception is caught, %1", e.what());
      } catch (const std::exception &e) {
         LogPlacement(kLogVerbose, "Exception is caught, %1", e.what());
         foreign = true;
      } catch (...) {
         LogPlacement(kLogVerbose, "Exception is caught, %1", "unknown exception");
         foreign = true;
      }
      // A dropped request is answered as failed, so that its VMs are placed again rather than
      // wait for an answer that never comes.
      try {
         ProcessPlacementUpdate(MakeUpdate(request->requestId, kRequestFailed).GetPtr());
      } catch (const Brask::Exception &e) {
         LogPlacement(kLogVerbose, "Exception is caught, %1", e.what());
      }
      // Needed when the answer above threw before it could end the request, since a stale id would
      // block all later requests. Storing without comparing is fine here: _processing is still
      // set, so no other loop can have made a request current.
      _currentRequestId.store(-1);
      if (foreign) {
         // The loop ends, but not marked as running: the next request starts a new one.
         ZarvMutexHold hold(_requestLock.GetPtr());
         _processing = false;
         _requestLock->Broadcast();
         return;
      }
   }
}

// When PrepareRequest returns true the engine owes the answer. Otherwise the request is answered
// here as completed, not failed, and its refusals tell what happened to the VMs.
void PlacementServiceImpl::RunRequest(const Ref<Vask::PlacementRequest> &request, bool toSimpleEngine) {
   Ref<NotPlacedVms> notPlaced(new NotPlacedVms());
   if (PrepareRequest(request.GetPtr(), *notPlaced, toSimpleEngine)) {
      return;
   }
   Ref<PlacementUpdate> update = MakeUpdate(request->requestId, kRequestCompleted);
   update->notPlacedVms = notPlaced;
   ProcessPlacementUpdate(update.GetPtr());
}

bool PlacementServiceImpl::PlacementUpdateCb(int32_t engineId, Vask::PlacementUpdate *update) {
   Ref<PlacementEngine> engine = GetEngine(engineId);
   if (!engine) {
      LogPlacement(kLogInfo, "Placement engine %1 is no longer registered", engineId);
      return false;
   }
   // The work items below may run after this call has ended or the targets were replaced, so they
   // hold their own reference.
   Ref<ResultTargets> targets = _resultTargets;
   ReservationResults results;
   bool failed = false;
   // Anything but the completed status counts as a failure. Placements and refusals are then
   // ignored, and the request record is removed with its release flag set.
   if (update->requestStatus != kRequestCompleted) {
      LogPlacement(kLogInfo, "Removing failed Request %1", update->requestId);
      failed = true;
   } else {
      Ref<Vask::SimpleHostRecommendation> recommendation = update->recommendation;
      if (!recommendation) {
         LogPlacement(kLogVerbose, "No recommendation is generated");
      } else if (targets->ApplyRecommendation(*recommendation, results)) {
         ZarvUtil_ScheduleWorkItem("ExecuteRecommendations", [targets, recommendation] {
            targets->ExecuteRecommendations(recommendation.GetPtr());
         });
      }
      // Runs after the recommendation was applied and adds to the same results, so both kinds of
      // reservation outcome are sent together.
      targets->HandleNotPlacedVms(*update->GetNotPlacedVms(), results);
   }
   if (!results.empty()) {
      ZarvUtil_ScheduleWorkItem("SendReservationResults",
                                [targets, results] { targets->SendReservationResults(results); });
   }
   targets->RemoveRequestRecord(update->requestId, failed);
   return true;
}

int32_t PlacementServiceImpl::RegisterEngine(const Ref<PlacementEngine> &engine, bool asSimple, bool asRemote) {
   ZarvMutexHold hold(_engineLock.GetPtr());
   // Engines are never removed one by one, so the map's size is always an unused id: 0 for the
   // first, 1 for the second. Registering another engine for a role redirects the role and keeps
   // the old engine reachable by its id.
   int32_t id = static_cast<int32_t>(_engines.size());
   _engines[id] = engine;
   if (asSimple) {
      _simpleEngineId = id;
   }
   if (asRemote) {
      _remoteEngineId = id;
   }
   engine->SetId(id);
   engine->SetResultCallback(
      [this](int32_t engineId, Vask::PlacementUpdate *update) { return PlacementUpdateCb(engineId, update); });
   return id;
}

Ref<PlacementEngine> PlacementServiceImpl::GetEngine(int32_t id) {
   ZarvMutexHold hold(_engineLock.GetPtr());
   auto it = _engines.find(id);
   return it == _engines.end() ? Ref<PlacementEngine>() : it->second;
}

// The remote engine is available while neither clock shows more than the timeout since the last
// heartbeat; exactly the timeout still counts. With a heartbeat at 100 and now at 90, the unsigned
// difference is 2^64 - 10, far beyond a normal timeout.
bool PlacementServiceImpl::IsDovcAvailable() {
   int64_t now = WallNowMicros();
   int64_t monotonic = MonotonicNowMicros();
   uint64_t since;
   uint64_t sinceMonotonic;
   {
      ZarvMutexHold hold(_heartBeatLock.GetPtr());
      // Unsigned: a heartbeat stamped after now (the clock stepped back) counts as expired.
      since = static_cast<uint64_t>(now) - static_cast<uint64_t>(_lastHeartBeat);
      // A wall clock stepped back after the window ended would make an old heartbeat young again:
      // the time that really passed ends the window too.
      sinceMonotonic = static_cast<uint64_t>(monotonic) - static_cast<uint64_t>(_lastHeartBeatMonotonic);
   }
   if (since > static_cast<uint64_t>(_dovcTimeoutMicros) ||
       sinceMonotonic > static_cast<uint64_t>(_dovcTimeoutMicros)) {
      LogPlacement(kLogVerbose, "Marking DOVC as unavailable");
      return false;
   }
   return true;
}

}  // namespace Placement
}  // namespace Vask
