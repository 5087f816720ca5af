/*
 * Carries a VM reservation on the master from a host's request to the answer and on to its expiry.
 * Requests arrive as notifications, are recorded in the repository and gathered in a batch, which
 * a delayed callback hands to placement. Placement reports back VM by VM into a map of results per
 * requesting host, and that map is then delivered to the local policy or to the slaves. A timer
 * removes expired reservations, and VM and host changes withdraw requests early. The repository,
 * the batch and the cleanup state are shared under _lock, while _isMaster decides whether
 * notifications count at all.
 */
#include "zarv/vask/ravik/vmcp/vmcpVmReservationManager.h"

#include <mutex>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/system/scheduledItem.h"
#include "tamsk/tamskTypes.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"
#include "zarv/vask/ravik/msg/msgLib.h"
#include "zarv/vask/ravik/interfaces/dumpStateChange.h"
#include "zarv/vask/ravik/inventory/hostStateChange.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/inventoryNotifications.h"
#include "zarv/vask/ravik/inventory/vm.h"
#include "zarv/vask/ravik/interfaces/placementManager.h"
#include "zarv/vask/ravik/policies/localVmcpPolicy.h"
#include "zarv/vask/ravik/vmcp/vmcpLog.h"
#include "zarv/common/workItems.h"

namespace Vask {
namespace Vmcp {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Notifications::ClusterStateChange;
using Notifications::DumpStateChange;
using Notifications::HostStateChange;
using Notifications::Notification;
using Notifications::VmReservationRequest;
using Notifications::VmStateChange;
using Result = Vask::VmReservationResult;

namespace {

constexpr int32_t kLockRank = 2;
// Compared with the state in ClusterStateChange; every other value counts as not being master.
constexpr uint32_t kClusterStateMaster = 3;

// Held only to copy or swap the two globals below. Stopping a manager and calling the sink happen
// after it is released.
std::mutex gMutex;
Ref<VmcpVmReservationManagerImpl> gInstance;  // under gMutex
LocalReservationResultsSink gLocalSink;  // under gMutex

// The repository, the results and the log lines work with the number of a type, not with the enum.
int32_t Value(Vask::PlacementType type) { return static_cast<int32_t>(type); }

// Returns a copy, so the sink runs without gMutex. A sink that itself called
// SetLocalReservationResultsSink would otherwise lock the same std::mutex twice.
LocalReservationResultsSink LocalSink() {
   std::lock_guard<std::mutex> hold(gMutex);
   return gLocalSink;
}

}  // namespace

// --- Process-wide ------------------------------------------------------------------------------

Ref<VmcpVmReservationManager> VmcpVmReservationManager::GetInstance() {
   // The temporary Ref lives to the end of the full expression, so the manager cannot go away
   // before the new Ref holds it.
   return Ref<VmcpVmReservationManager>(VmcpVmReservationManagerImpl::GetInstance().GetPtr());
}

// The result is empty as long as no manager has been set, so callers have to test it.
Ref<VmcpVmReservationManagerImpl> VmcpVmReservationManagerImpl::GetInstance() {
   std::lock_guard<std::mutex> hold(gMutex);
   return gInstance;
}

// Swaps under gMutex and stops the old manager only after the lock is released. Setting the same
// manager again does not stop it; setting an empty one stops the current one without a successor.
void VmcpVmReservationManagerImpl::SetInstance(const Ref<VmcpVmReservationManagerImpl> &manager) {
   Ref<VmcpVmReservationManagerImpl> old;
   {
      std::lock_guard<std::mutex> hold(gMutex);
      old = gInstance;
      gInstance = manager;
   }
   // A replaced manager would otherwise keep answering the notifications next to the new one.
   if (old && old != manager) {
      old->Stop();
   }
}

// SetInstance comes before Start, so a former manager has left the listener lists before the new
// one enters them and no request is handled by both.
bool Init() {
   Ref<VmcpVmReservationManagerImpl> manager = Brask::MakeRef<VmcpVmReservationManagerImpl>();
   VmcpVmReservationManagerImpl::SetInstance(manager);
   VmcpLogger();
   return manager->Start();
}

// An empty sink is allowed and brings back delivery through LocalVmcpPolicy.
void SetLocalReservationResultsSink(const LocalReservationResultsSink &sink) {
   std::lock_guard<std::mutex> hold(gMutex);
   gLocalSink = sink;
}

// --- Life --------------------------------------------------------------------------------------

VmcpVmReservationManagerImpl::VmcpVmReservationManagerImpl()
    : _lock(Brask::MakeRef<ZarvMutex>("VmcpVmReservation", kLockRank)),
      _repository(Brask::MakeRef<VmcpVmReservationRepository>()) {
   // Only a weak link: the callback neither keeps the manager alive nor runs on one going away.
   Ref<Brask::WeakLink> link;
   GetWeakLink(link);
   _reservationRequestCallback = Brask::MakeRef<ZarvScheduledSingleCallback>([link] {
      // The strong reference taken from the link keeps the manager alive until RunBatch has
      // returned.
      Ref<VmcpVmReservationManagerImpl> manager;
      if (link->GetAs(manager)) {
         manager->RunBatch();
      }
   });
}

// Covers a manager that goes away without Stop, for instance one that was never started.
VmcpVmReservationManagerImpl::~VmcpVmReservationManagerImpl() { _reservationRequestCallback->Cancel(); }

// The listener lists keep references, so a started manager lives at least until Stop, even if
// nobody else holds it. The result is true in every case.
bool VmcpVmReservationManagerImpl::Start() {
   Notifications::AddListener<VmStateChange>(this);
   Notifications::AddListener<HostStateChange>(this);
   Notifications::AddListener<VmReservationRequest>(this);
   Notifications::AddListener<ClusterStateChange>(this);
   Notifications::AddListener<DumpStateChange>(this);
   return true;
}

void VmcpVmReservationManagerImpl::Stop() {
   // The lists hold references: this may be the last one, so keep the object until the end.
   Ref<VmcpVmReservationManagerImpl> self(this);
   Notifications::RemoveListener<VmStateChange>(this);
   Notifications::RemoveListener<HostStateChange>(this);
   Notifications::RemoveListener<VmReservationRequest>(this);
   Notifications::RemoveListener<ClusterStateChange>(this);
   Notifications::RemoveListener<DumpStateChange>(this);
   // The listeners are gone by now, so later notifications cannot arm the batch callback again
   // after this.
   _reservationRequestCallback->Cancel();
   Ref<Brask::System::ScheduledItem> cleanup;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      // The item is moved out under _lock but cancelled after it is released. The cleanup run
      // takes _lock itself, so a Cancel that waited for a run in progress would otherwise never
      // return.
      cleanup = std::move(_cleanupItem);
      _cleanupScheduled = false;
   }
   if (cleanup) {
      cleanup->Cancel();
   }
}

// --- Interface ---------------------------------------------------------------------------------

void VmcpVmReservationManagerImpl::GetReservedHosts(ReservedHosts &out) {
   // What the caller passed in is discarded. The map is filled from a copy of the reservations, so
   // _lock is not held while it is built.
   out.clear();
   ReservedVms reserved;
   GetReservedVms(reserved);
   for (const auto &[vmId, entry] : reserved) {
      out[vmId] = {entry.ReservedHostId, static_cast<Vask::PlacementType>(entry.ReservationType)};
   }
}

// The VM may still stand in the batch afterwards; RunBatch asks the repository again before it
// hands a VM on.
bool VmcpVmReservationManagerImpl::CancelVmReservation(const std::string &vmId) {
   ZarvMutexHold hold(_lock.GetPtr());
   return _repository->CancelVmReservation(vmId);
}

// These three types hold capacity for later. The remaining ones, such as VmFailover and
// FtRestartSecondary, place a VM now and are not tracked here.
bool VmcpVmReservationManagerImpl::IsValidReservationType(Vask::PlacementType type) {
   return type == Vask::PlacementType::VmReservation || type == Vask::PlacementType::FtReserveSecondary ||
          type == Vask::PlacementType::FtReserveFailover;
}

bool VmcpVmReservationManagerImpl::IsReservationType(const std::string &typeName) {
   return IsValidReservationType(GetPlacementTypeValue(typeName));
}

// The ordinal of the name is cast without a check, so the order of the names in the Pektra enum
// has to agree with the values of PlacementType.
Vask::PlacementType VmcpVmReservationManagerImpl::GetPlacementTypeValue(const std::string &typeName) {
   return static_cast<Vask::PlacementType>(Pektra::GetEnumType<Vask::PlacementType>()->GetOrdinal(typeName));
}

// Copies under _lock and logs after it; the caller gets a snapshot that may already be out of
// date.
void VmcpVmReservationManagerImpl::GetReservedVms(ReservedVms &out) {
   {
      ZarvMutexHold hold(_lock.GetPtr());
      _repository->GetReservations(out);
   }
   if (!out.empty()) {
      LogVmcp(kLogVerbose, "%1 Vms have reservations.", out.size());
   }
}

bool VmcpVmReservationManagerImpl::IsCleanupScheduled() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _cleanupScheduled;
}

// Returned by value, so later requests do not change what the caller holds.
VmcpVmReservationManagerImpl::PlacementMap VmcpVmReservationManagerImpl::GetBatch() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _reservationRequestBatch;
}

// --- Requests and their batch ------------------------------------------------------------------

void VmcpVmReservationManagerImpl::Handle(const Notification<VmReservationRequest> *notification) {
   // Requests are taken one after the other, so a later one in the same notification already sees
   // what an earlier one recorded for the same VM.
   for (const Ref<VmReservationRequest> &request : notification->changes) {
      PlacementMap vms = request->_vms;
      ProcessVmReservationRequest(vms, request->_hostId, request->_issueTime);
   }
}

// Sorts each VM into one of four outcomes: an invalid type is skipped, a repeated request with a
// matching reservation is answered at once, a repeated request still in progress is ignored, and
// everything else is recorded afresh and batched. When this host is not master the request is
// dropped without an answer.
void VmcpVmReservationManagerImpl::ProcessVmReservationRequest(const PlacementMap &vms, const std::string &hostId,
                                                               int64_t requestTime) {
   if (!_isMaster.load()) {
      return;
   }
   bool batched = false;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      for (const auto &[vmId, type] : vms) {
         if (!IsValidReservationType(type)) {
            LogVmcp(kLogError, "A reservation request with invalid type %1 for vm %2. Ignore", Value(type), vmId);
            continue;
         }
         LogVmcp(kLogVerbose, "A reservation request with type %1 for vm %2.", Value(type), vmId);
         // Matches VM, host and issue time together. A request for the same VM from another host
         // therefore does not count as a repeat and replaces the earlier one below.
         if (_repository->HasReservationRequest(vmId, hostId, requestTime)) {
            std::string reservedHost;
            int32_t reservedType = 0;
            if (_repository->GetReservation(vmId, reservedHost, reservedType)) {
               if (reservedType == Value(type)) {
                  LogVmcp(kLogInfo, "Return existing result for reservation request type %1 for vm %2 from host %3",
                          Value(type), vmId, hostId);
                  Ref<Result> result = Brask::MakeRef<Result>(vmId, Result::RESOURCE_RESERVED, requestTime);
                  // Delivery may take _lock and send messages, so it is left to a work item rather
                  // than done under the lock held here. The item looks the manager up again when
                  // it runs, since this one may have been replaced by then.
                  ZarvUtil_ScheduleWorkItem([hostId, result] {
                     Ref<VmcpVmReservationManagerImpl> manager = GetInstance();
                     if (manager) {
                        manager->SendReservationResult(hostId, result);
                     }
                  });
                  continue;
               }
               // A reservation of another type: the request replaces it.
            } else {
               LogVmcp(kLogInfo,
                       "A reservation request type for vm %1 is being processed. Ignore the incoming for type %2", vmId,
                       Value(type));
               continue;
            }
         }
         // The old entry goes before the new one is added. If a VM holds a VmReservation and now
         // asks for FtReserveSecondary, the first reservation is given up at once, before
         // placement has found a host for the second.
         _repository->CancelVmReservation(vmId);
         _repository->AddReservationRequest(vmId, hostId, requestTime, Value(type));
         // The map has one slot per VM: a second request before the batch runs overwrites the
         // type, and the VM is placed once with the latest one.
         _reservationRequestBatch[vmId] = type;
         batched = true;
      }
   }
   if (batched) {
      LogVmcp(kLogVerbose, "Schedule _reservationRequestCallback in %1 seconds", kBatchDelayMicros / 1000000);
      // An armed callback keeps its time: the first request of a batch fixes when it is handed on.
      _reservationRequestCallback->Schedule(kBatchDelayMicros);
   }
}

// Runs from the delayed callback. Mastership may have been lost since it was armed, so it is
// checked again.
void VmcpVmReservationManagerImpl::RunBatch() {
   if (!_isMaster.load()) {
      return;
   }
   PlacementMap batch;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      for (const auto &[vmId, type] : _reservationRequestBatch) {
         // A request can be withdrawn during the delay, for example because its VM was removed.
         // Such a VM is left out of what placement gets.
         if (_repository->HasReservationRequest(vmId)) {
            batch[vmId] = type;
         }
      }
      _reservationRequestBatch.clear();
   }
   if (batch.empty()) {
      return;
   }
   Ref<Placement::PlacementManager> placement = Placement::PlacementManager::GetInstance();
   if (placement) {
      // Called without _lock, because what placement finds comes back through methods of this
      // manager that take it.
      placement->PlaceVms(batch);
   }
}

// --- What placement reports --------------------------------------------------------------------

void VmcpVmReservationManagerImpl::AddResult(ResultsMap &results, const VmReservationRequestEntry &request,
                                             const std::string &vmId, Result::ResultValue value) {
   // For a host seen for the first time the lookup inserts an empty Ref, which is filled just
   // below. All answers for one host thus share one Result, while each entry keeps the issue time
   // of its own request.
   Ref<Result> &result = results[request.IdOfHostIssueRequest];
   if (!result) {
      result = Brask::MakeRef<Result>();
   }
   result->Add(vmId, value, request.requestIssueTime);
}

// Turns a recommendation into a recorded reservation and a positive answer for the host that
// asked. Recommendations of other types pass by without effect, and so does one the repository
// does not accept; neither adds a result.
void VmcpVmReservationManagerImpl::ProcessRecommendation(const std::string &vmId, const std::string &hostId,
                                                         const std::string &typeName, ResultsMap &results) {
   if (!IsReservationType(typeName)) {
      return;
   }
   LogVmcp(kLogVerbose, "Add reservation: Vm = %1, Host = %2, type = %3", vmId, hostId, typeName);
   ZarvMutexHold hold(_lock.GetPtr());
   if (!_repository->AddReservation(vmId, hostId, Value(GetPlacementTypeValue(typeName)))) {
      return;
   }
   VmReservationRequestEntry request;
   _repository->GetReservationRequest(vmId, request);
   // One cleanup timer serves all reservations. The flag stays set while the timer keeps rearming
   // itself, so further reservations do not start a second one.
   if (!_cleanupScheduled) {
      _cleanupScheduled = true;
      ScheduleCleanUp(kFirstExpiryMicros);
   }
   AddResult(results, request, vmId, Result::RESOURCE_RESERVED);
}

// Chooses the answer for a reservation that placement could not make, then removes the request. A
// local and a remote engine are read differently: locally a failure is final unless the fault
// speaks of capacity, remotely it is a lack of capacity unless the fault shows an invalid state.
void VmcpVmReservationManagerImpl::ProcessNotPlacedReservation(const std::string &vmId, Vask::PlacementType type,
                                                               Pektra::MethodFault *fault, bool incompleteView,
                                                               bool remoteEngine, const Ref<Inventory::Vm> &vm,
                                                               const Ref<Inventory::Vm> &pair,
                                                               std::unordered_set<std::string> &handledVms,
                                                               ResultsMap &results) {
   if (!IsValidReservationType(type)) {
      return;
   }
   ZarvMutexHold hold(_lock.GetPtr());
   // Marked before the checks below, so the caller sees the VM as handled even when no answer is
   // added for it.
   handledVms.insert(vmId);
   VmReservationRequestEntry request;
   if (!_repository->GetReservationRequest(vmId, request)) {
      LogVmcp(kLogError, "Can't find the request entry for VM %1. skip", vmId);
      return;
   }
   // The request may have been replaced while placement was at work. If a VmReservation was handed
   // on and the entry now says FtReserveSecondary, this outcome belongs to the old request; the
   // new one stays and waits for its own.
   if (request.ReservationType != Value(type)) {
      LogVmcp(kLogInfo,
              "The request entry has a diferent reservation type (%1) from the original type %2 for VM %3. skip",
              request.ReservationType, Value(type), vmId);
      return;
   }
   // With an incomplete view there may be capacity that placement did not see, so the host is told
   // that it is unknown, not that there is none.
   const Result::ResultValue noCapacity = incompleteView ? Result::UNKNOWN_RESOURCE : Result::NO_RESOURCE;
   Result::ResultValue code = Result::RESERVATION_FAILED;
   if (!remoteEngine) {
      // A dynamic_cast of a null fault gives null, so a local failure without a fault stays
      // RESERVATION_FAILED.
      if (dynamic_cast<Tamsk::Fault::InsufficientResourcesFault *>(fault) != nullptr ||
          dynamic_cast<Tamsk::Fault::NoCompatibleHost *>(fault) != nullptr) {
         code = noCapacity;
      }
   } else {
      const bool primary = vm && vm->type == Inventory::Vm::kFtPrimary;
      const bool secondary = vm && vm->type == Inventory::Vm::kFtSecondary;
      LogVmcp(kLogVerbose, "Reservation request for %1VM (%2) did not get recommendation Primary:%3 Secondary:%4",
              primary || secondary ? "FT-" : "", vmId, primary, secondary);
      // NoActiveHostInCluster counts as a lack of capacity even where it also passes as an
      // InvalidState. A null fault is not final either.
      const bool final = dynamic_cast<Tamsk::Fault::InvalidState *>(fault) != nullptr &&
                         dynamic_cast<Tamsk::Fault::NoActiveHostInCluster *>(fault) == nullptr;
      if (!final) {
         code = noCapacity;
         if (primary && pair) {
            LogVmcp(kLogVerbose, "FT Primary VM (%1); ftPairVm:%2 VmComponentHealthStatus:%3", vmId, pair->id,
                    pair->componentHealthStatus);
            // A running primary's secondary takes over: its capacity is already held.
            constexpr uint32_t kFtStateRunning = 5;
            // Example: a remote engine gives no fault for a primary in state 5 with a healthy
            // pair. The code goes from RESERVATION_FAILED to NO_RESOURCE and ends as
            // RESOURCE_RESERVED. Only the answer changes; no reservation is added to the
            // repository.
            if (vm->ftState == kFtStateRunning && pair->componentHealthStatus) {
               code = Result::RESOURCE_RESERVED;
               LogVmcp(kLogInfo, "FT Primary VM (%1) modified to have resource; ftPairVm:%2 VmComponentHealthStatus:%3",
                       vmId, pair->id, pair->componentHealthStatus);
            }
         }
      }
   }
   LogVmcp(kLogVerbose, "Failed reservation request for Vm %1 type %2 with result %3", vmId, Value(type),
           static_cast<int32_t>(code));
   AddResult(results, request, vmId, code);
   // With the request gone, the next one from the host is not taken for a repeat and goes through
   // placement again. The answer above was built from a copy of the entry.
   _repository->RemoveReservationRequest(vmId);
}

// --- Delivery ----------------------------------------------------------------------------------

void VmcpVmReservationManagerImpl::SendReservationResults(const ResultsMap &results) {
   // Each result takes one of three ways: to the sink or policy of this host, as a message to a
   // known slave, or nowhere, in which case its reservations are cancelled. Without a cluster
   // manager both the own id and the slaves stay empty, so every result takes the last way.
   std::string ownHostId;
   Cluster::ClusterManager::SlaveMap slaves;
   Ref<Cluster::ClusterManager> cluster = Cluster::ClusterManager::Get();
   if (cluster) {
      cluster->GetHostId(ownHostId);
      cluster->GetSlaves(slaves);
   }
   for (const auto &[hostId, result] : results) {
      if (!result) {
         continue;
      }
      // The test for an empty own id keeps a result with an empty host id from being delivered
      // here when the id is not known.
      if (!ownHostId.empty() && hostId == ownHostId) {
         LocalReservationResultsSink sink = LocalSink();
         if (sink) {
            sink(result);
         } else if (Ref<Policies::LocalVmcpPolicy> policy = Policies::LocalVmcpPolicy::Get()) {
            policy->ApplyReservationResults(result);
         }
         continue;
      }
      auto slave = slaves.find(hostId);
      if (slave != slaves.end() && slave->second) {
         // A failure for one slave must not keep the remaining hosts from their results. The
         // reservation itself is left in place.
         try {
            Ref<MsgLib::Msg> msg = result->ToMsg();
            slave->second->SendMsg(msg.GetPtr());
            LogVmcp(kLogVerbose, "Sent reservation result to slave %1", hostId);
         } catch (const Brask::Exception &e) {
            LogVmcp(kLogError,
                    "Failed to send reservation result to slave %1, %2 - The slave will attempt another request",
                    hostId, &e);
         }
         continue;
      }
      std::string vms;
      {
         // Taken only for this branch, so no message is sent and no sink is called under _lock.
         ZarvMutexHold hold(_lock.GetPtr());
         for (const Result::Entry &entry : result->GetEntries()) {
            vms += entry.vmId;
            vms += ' ';
            _repository->CancelVmReservation(entry.vmId);
         }
      }
      LogVmcp(kLogWarning, "Slave %1 is no longer present - reservation result is aborted for VMs %2", hostId, vms);
   }
}

// Wraps a single result into a map so that it takes the same routes as a whole batch of them. It
// serves the answer to a repeated request.
void VmcpVmReservationManagerImpl::SendReservationResult(const std::string &hostId, const Ref<Result> &result) {
   ResultsMap results;
   results[hostId] = result;
   SendReservationResults(results);
}

// --- Expiry ------------------------------------------------------------------------------------

void VmcpVmReservationManagerImpl::ScheduleCleanUp(int64_t delayMicros) {
   // Bound to this manager only weakly, so that a run never reaches a manager that replaced it.
   Ref<Brask::WeakLink> link;
   GetWeakLink(link);
   // The timer item ends up in _cleanupItem, which Stop takes out under _lock. Both callers
   // therefore hold _lock when they come here.
   ZarvUtil_ScheduleTimerWrapper(
      [link] {
         Ref<VmcpVmReservationManagerImpl> manager;
         if (link->GetAs(manager)) {
            manager->CleanUpExpiredReservations();
         }
      },
      delayMicros, _cleanupItem, false);
}

void VmcpVmReservationManagerImpl::CleanUpExpiredReservations() {
   bool removed = false;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      // Two results come back: the return value says whether another run is needed, and removed
      // says whether anything was released. The flag is cleared only when the timer is not armed
      // again, so the next reservation can start it.
      if (_repository->RemoveExpiredReservations(kReservationLifetimeSec, removed)) {
         ScheduleCleanUp(kExpiryRerunMicros);
      } else {
         _cleanupScheduled = false;
      }
   }
   if (!removed) {
      return;
   }
   // Expired reservations free capacity, but no host has reported a change. A made-up change for
   // the local host with capacityIncreased set prompts placement to look again at what it could
   // not place. This happens after _lock is released.
   Ref<HostStateChange> change = Brask::MakeRef<HostStateChange>(Inventory::InventoryManagerImpl::GetLocalHostId());
   change->capacityIncreased = true;
   Ref<Placement::PlacementManager> placement = Placement::PlacementManager::GetInstance();
   if (placement) {
      placement->Reevaluate({change});
   }
}

// --- VM, host and cluster changes --------------------------------------------------------------

void VmcpVmReservationManagerImpl::Handle(const Notification<VmStateChange> *notification) {
   if (!_isMaster.load()) {
      return;
   }
   // VMs are collected first and cancelled together at the end. The set takes care of a VM that
   // occurs in several changes.
   std::set<std::string> cancel;
   for (const Ref<VmStateChange> &change : notification->changes) {
      const std::string &vmId = change->_id;
      {
         // Held only for the lookup: the inventory and cluster calls further down run without
         // _lock.
         ZarvMutexHold hold(_lock.GetPtr());
         if (!_repository->HasReservationRequest(vmId)) {
            continue;
         }
      }
      if (change->_removed.IsTrue()) {
         LogVmcp(kLogVerbose, "Remove reservation for non-existing VM %1", vmId);
         // Removal is tested first, then loss of protection, then power-on, and the first match
         // decides. An unset _desireProtected says nothing about protection and cancels nothing.
         cancel.insert(vmId);
      } else if (change->_desireProtected.IsSet() && !change->_desireProtected.IsTrue()) {
         LogVmcp(kLogVerbose, "Remove reservation for unprotected VM %1", vmId);
         cancel.insert(vmId);
      } else if (change->_pwrState.isSet && change->_pwrState.value == VmStateChange::kPoweredOn) {
         Ref<Inventory::Vm> vm;
         if (!Inventory::InventoryManagerImpl::GetInstance()->GetVmById(vmId, vm) || !vm) {
            LogVmcp(kLogVerbose, "Igore non-existing VM %1", vmId);
            continue;
         }
         std::unordered_set<std::string> hosts;
         vm->GetHostIds(hosts);
         std::string ownHostId;
         Ref<Cluster::ClusterManager> cluster = Cluster::ClusterManager::Get();
         if (cluster) {
            cluster->GetHostId(ownHostId);
         }
         VmReservationRequestEntry request;
         {
            ZarvMutexHold hold(_lock.GetPtr());
            // _lock was released after the first check, so the request may be gone by now and has
            // to be looked up again.
            if (!_repository->GetReservationRequest(vmId, request)) {
               continue;
            }
         }
         std::string requester = request.IdOfHostIssueRequest;
         // The request names this host by its cluster id, while the inventory lists it under its
         // local id. Without the translation a VM powered on right here would look as if it ran
         // elsewhere and would lose its reservation.
         if (!ownHostId.empty() && requester == ownHostId) {
            requester = Inventory::InventoryManagerImpl::GetLocalHostId();
         }
         // A VM for which the inventory lists no host at all is cancelled as well.
         if (hosts.count(requester) == 0) {
            LogVmcp(
               kLogVerbose,
               "Remove reservation for VM %1 because it is not running on the host that sent the original request: %2 ",
               vmId, request.IdOfHostIssueRequest);
            cancel.insert(vmId);
         }
      }
   }
   if (!cancel.empty()) {
      ZarvMutexHold hold(_lock.GetPtr());
      _repository->CancelVmReservations(cancel);
   }
}

// Withdraws what belongs to hosts that are no longer live or were removed. A change without a
// state says nothing about liveness and counts only if it marks a removal. A host that meets both
// conditions enters the set once.
void VmcpVmReservationManagerImpl::Handle(const Notification<HostStateChange> *notification) {
   if (!_isMaster.load()) {
      return;
   }
   std::set<std::string> hosts;
   for (const Ref<HostStateChange> &change : notification->changes) {
      if (change->state.isSet && change->state.value != static_cast<int32_t>(Cluster::kSlaveLive)) {
         LogVmcp(kLogVerbose, "Canceling VM reservation for non-live host %1", change->hostId);
         hosts.insert(change->hostId);
      }
      if (change->removed) {
         LogVmcp(kLogVerbose, "Canceling VM reservation for removed host %1", change->hostId);
         hosts.insert(change->hostId);
      }
   }
   if (!hosts.empty()) {
      ZarvMutexHold hold(_lock.GetPtr());
      _repository->RemoveReservationRequestsFromHosts(hosts);
   }
}

void VmcpVmReservationManagerImpl::Handle(const Notification<ClusterStateChange> *notification) {
   for (const Ref<ClusterStateChange> &change : notification->changes) {
      const bool master = change->state == kClusterStateMaster;
      // A repeated notice of the same role is passed over; otherwise a second master notice would
      // wipe the reservations of the current term.
      if (master == _isMaster.load()) {
         continue;
      }
      if (master) {
         // A new term starts from nothing: what an earlier term left is no longer true.
         ZarvMutexHold hold(_lock.GetPtr());
         // Cleared before _isMaster is set below. The handlers test that flag first, so no request
         // of the new term can be recorded and then wiped by this.
         _repository->Clear();
         _reservationRequestBatch.clear();
         _cleanupScheduled = false;
      }
      // On losing the role only the flag changes. The old entries stay until the next term begins.
      _isMaster.store(master);
   }
}

void VmcpVmReservationManagerImpl::Handle(const Notification<DumpStateChange> *notification) {
   if (!_isMaster.load()) {
      return;
   }
   for (const Ref<DumpStateChange> &change : notification->changes) {
      if (!change->writer) {
         continue;
      }
      Brask::Writer &out = *change->writer;
      // Held for the whole dump of one writer, so both lists show the same moment.
      ZarvMutexHold hold(_lock.GetPtr());
      static const char kHeader[] = "\nMODULE=VMCP\n";
      // The size without the terminating null: the array has 14 bytes, of which 13 are written.
      // This line appears even when both lists are empty and their headings are left out.
      out.Write(kHeader, sizeof(kHeader) - 1);
      ReservedVms reserved;
      _repository->GetReservations(reserved);
      if (!reserved.empty()) {
         Brask::Format(out, "List of VMs with resource reservation (Num Elements = %1)\n", reserved.size());
         for (const auto &[vmId, entry] : reserved) {
            Brask::Format(out, "VmId = %1 , ReservedHostId = %2 , ReservationType = %3\n", vmId, entry.ReservedHostId,
                          entry.ReservationType);
         }
      }
      VmcpVmReservationRepository::ReservationRequests requests;
      _repository->GetReservationRequests(requests);
      if (!requests.empty()) {
         Brask::Format(out, "List of VMs with pending reservation request (Num Elements = %1)\n", requests.size());
         for (const auto &[vmId, entry] : requests) {
            Brask::Format(out, "VmId = %1 , IdOfHostIssueRequest = %2 , requestIssueTime = %3, ReservationType = %4\n",
                          vmId, entry.IdOfHostIssueRequest, entry.requestIssueTime, entry.ReservationType);
         }
      }
   }
}

}  // namespace Vmcp
}  // namespace Vask
