/*
 * Publishes placement requests for a remote engine and turns its answers into updates that
 * PlacementService can process. One request at a time sits in _outstanding, guarded by
 * _requestLock. ProcessRequest stores it there and sends it; afterwards either a matching answer
 * or the timer takes it out under the lock, and whichever comes second finds it gone and does
 * nothing. If sending fails or the timer wins, the request goes to the simple engine instead.
 */
#include "zarv/vask/ravik/placement/remotePlacementEngineStub.h"

#include <string>
#include <vector>

#include "tamsk/lib/brask/system/scheduledItem.h"
#include "tamsk/tamskTypes.h"
#include "vask/vaskTypes.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/interfaces/placementRequests.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/placement/placementManager.h"
#include "zarv/vask/ravik/placement/placementService.h"
#include "zarv/common/workItems.h"

namespace Vask {
namespace Placement {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;

namespace {

// Throws instead of returning null, so callers use the result without a check.
Ref<PlacementService> Service() {
   Ref<PlacementService> service = PlacementService::GetInstance();
   if (!service) {
      throw Brask::Exception("No placement service");
   }
   return service;
}

// Empty when there is no cluster manager, in which case the local host is published under an empty
// id.
std::string ClusterHostId() {
   std::string id;
   if (Ref<Cluster::ClusterManager> cluster = Cluster::ClusterManager::Get()) {
      cluster->GetHostId(id);
   }
   return id;
}

// A recommendation entry whose arrays or host index do not hold up: the VM is not placed.
void AddBadEntry(const std::string &vmId, const std::string &type, Pektra::DataArray<NotPlacedVmInfo> &out) {
   MakeNotPlacedVmInfo(vmId, NotPlacedVmInfo::VmStatus::VmCannotPlace, type, new Tamsk::Fault::InvalidState(), out);
}

}  // namespace

RemotePlacementEngineStub::RemotePlacementEngineStub()
    : _requestLock(new ZarvMutex("RemotePlacementEngineRequest", 6)) {}

RemotePlacementEngineStub::~RemotePlacementEngineStub() = default;

// The result is a counted reference taken under the lock, so it stays usable after the slot is
// cleared. It is null when no request is waiting.
Ref<PlacementRequestInfo> RemotePlacementEngineStub::GetOutstandingRequest() {
   ZarvMutexHold hold(_requestLock.GetPtr());
   return _outstanding;
}

// Returns true on both paths, because a request that cannot be sent is handed to the simple engine
// here and needs nothing more from the caller.
bool RemotePlacementEngineStub::ProcessRequest(PlacementRequestInfo *info) {
   const std::string localId = Inventory::InventoryManagerImpl::GetLocalHostId();
   const std::string clusterId = ClusterHostId();
   // The local host goes out under its cluster id, while other ids pass unchanged. Lookups in info
   // use the untranslated id; only what is written to the request is translated.
   auto translate = [&](const std::string &host) { return host == localId ? clusterId : host; };

   if (Ref<PlacementManagerImpl> manager = PlacementManagerImpl::GetImplInstance()) {
      // The histories are cleared only when the exchange returns true, so not every request wipes
      // them.
      if (manager->ExchangeSimpleEngineActive(false)) {
         manager->ClearAllExecutionHistories();
      }
   }

   Ref<PlacementService> service = Service();
   Ref<PlacementRequest> request(new PlacementRequest());
   request->visibleHosts = new Pektra::Array<std::string>();
   for (const auto &[hostId, host] : info->hosts) {
      request->visibleHosts->Append(translate(hostId));
   }
   Pektra::DataArray<PlacementRequestEntry> *entries = request->GetEntries();
   // Static so that the reference bound to it below stays valid, and so that the set of a VM that
   // has one is not copied.
   static const std::unordered_set<std::string> kNone;
   for (const Ref<Inventory::Vm> &vm : info->vms) {
      Ref<PlacementRequestEntry> entry(new PlacementRequestEntry());
      // The type is filed under the requested id, but the entry is published under GetId.
      // ProcessPlacementUpdate has to map the answer back the same way.
      auto type = info->placementTypes.find(service->GetRequestedVmId(*vm, info->placementTypes));
      entry->type = type == info->placementTypes.end() ? std::string() : type->second;
      entry->vmCfgPath = vm->GetId();
      entry->excludeHosts = new Pektra::Array<std::string>();
      auto compat = info->compatibleHosts.find(vm->GetId());
      const std::unordered_set<std::string> &compatible = compat == info->compatibleHosts.end() ? kNone
                                                                                                : compat->second;
      // The request carries exclusions, so the compatible set is inverted. With hosts A and B and
      // only B compatible, A is excluded; a VM without a compatibility entry has both excluded.
      for (const auto &[hostId, host] : info->hosts) {
         if (compatible.count(hostId) == 0) {
            LogPlacement(kLogVerbose, "Adding host %1 to exclusion list", hostId);
            entry->excludeHosts->Append(translate(hostId));
         }
      }
      entries->Append(entry.GetPtr());
   }
   request->requestId = info->requestId;

   // Outstanding before it is published, so that an answer arriving at once finds it.
   {
      ZarvMutexHold hold(_requestLock.GetPtr());
      _outstanding = info;
   }
   if (!SendPlacementRequest(request.GetPtr())) {
      LogPlacement(kLogVerbose, "Failed to send placement request; failing over to SPE");
      ZarvMutexHold hold(_requestLock.GetPtr());
      // The lock was released while sending, so the slot may hold another request by now, and that
      // one must not be cleared.
      if (_outstanding.GetPtr() == info) {
         _outstanding = nullptr;
      }
      service->FailoverToSimpleEngine(info);
      return true;
   }
   LogPlacement(kLogVerbose, "Placement request sent to RAVIK Service");
   return true;
}

// False means that nothing was published and no timer was started, so the caller has to fail over
// itself. Once published, a missing answer is dealt with by the timer.
bool RemotePlacementEngineStub::SendPlacementRequest(PlacementRequest *request) {
   Ref<PlacementRequests> requests = PlacementRequests::GetInstance();
   if (!requests || !requests->PublishVmPlacementRequest(request)) {
      return false;
   }
   // The timer holds the engine: it always fires, and finds out then whether the request is still
   // waiting.
   Ref<RemotePlacementEngineStub> self(this);
   // Copied because the callback runs after this method has returned and must not depend on the
   // caller's request pointer.
   const int32_t requestId = request->requestId;
   Ref<Brask::System::ScheduledItem> item;
   ZarvUtil_ScheduleTimerWrapper([self, requestId] { self->FailRequest(requestId); }, GetRpePlacementTimeoutMicros(),
                                 item, false);
   LogPlacement(kLogVerbose, "Placement request sent to DOVC, starting failover thread");
   return true;
}

void RemotePlacementEngineStub::FailRequest(int32_t requestId) {
   Ref<PlacementRequestInfo> info;
   {
      ZarvMutexHold hold(_requestLock.GetPtr());
      // The answer came first, or the slot already belongs to another request; in both cases this
      // timer has nothing left to do.
      if (!_outstanding || _outstanding->requestId != requestId) {
         return;
      }
      info = _outstanding;
      _outstanding = nullptr;
   }
   LogPlacement(kLogVerbose, "Request has failure; failing over to SPE");
   // Called after the inner block has released the lock, with info keeping the request alive now
   // that the slot is empty.
   Service()->FailoverToSimpleEngine(info.GetPtr());
}

// An answer that comes after the timer, or for another request, is ignored, so a VM is not placed
// by both engines.
void RemotePlacementEngineStub::ProcessPlacementUpdate(PlacementUpdate *update) {
   Ref<PlacementRequestInfo> info;
   {
      ZarvMutexHold hold(_requestLock.GetPtr());
      if (!_outstanding || _outstanding->requestId != update->requestId) {
         return;
      }
      info = _outstanding;
      _outstanding = nullptr;
   }
   Ref<PlacementService> service = Service();
   // A reference into the request, valid to the end because info holds it. The raw VM pointers
   // returned by recordsNamed rely on the same.
   const PlacementRequestInfo::PlacementTypes &types = info->placementTypes;
   auto typeOf = [&types](const std::string &vmId) {
      auto it = types.find(vmId);
      return it == types.end() ? std::string() : it->second;
   };
   // The records the answer may name, by the id they were published under.
   auto recordsNamed = [&info](const std::string &vmId) {
      // Several VMs of the request can share one published id, so the result is a list; it is
      // empty for an id the request does not hold.
      std::vector<const Inventory::Vm *> found;
      for (const Ref<Inventory::Vm> &vm : info->vms) {
         if (vm->GetId() == vmId) {
            found.push_back(vm.GetPtr());
         }
      }
      return found;
   };

   Ref<Pektra::DataArray<NotPlacedVmInfo>> notPlaced(new Pektra::DataArray<NotPlacedVmInfo>());
   Ref<SimpleHostRecommendation> recommendation;
   // Without a recommendation in the update, the one in the answer stays null and only VMs that
   // are not placed are reported.
   if (SimpleHostRecommendation *received = update->recommendation.GetPtr()) {
      recommendation = new SimpleHostRecommendation();
      // Copied whole and in order, because the host numbers below are positions in it and are
      // passed on unchanged.
      recommendation->hostIndex = new Pektra::Array<std::string>(received->GetHostIndex()->GetValues());
      recommendation->vms = new Pektra::Array<std::string>();
      recommendation->types = new Pektra::Array<std::string>();
      recommendation->recommendedHosts = new Pektra::Array<int32_t>();
      const std::vector<std::string> &vms = received->GetVms()->GetValues();
      const std::vector<std::string> &typeNames = received->GetTypes()->GetValues();
      const std::vector<int32_t> &hosts = received->GetRecommendedHosts()->GetValues();
      const size_t hostCount = recommendation->hostIndex->GetValues().size();
      // Entry by entry, so that a VM never takes another's type or host.
      for (size_t i = 0; i < vms.size(); ++i) {
         std::vector<const Inventory::Vm *> records = recordsNamed(vms[i]);
         if (records.empty()) {
            LogPlacement(kLogError, "Placement update %1 names VM %2 that the request does not hold; dropped",
                         update->requestId, vms[i]);
            continue;
         }
         // The three arrays come from outside and may differ in length. This check comes first so
         // that hosts[i] is read only where it exists. With three hosts, 0 to 2 are valid, while
         // -1 and 3 lead to a not placed entry.
         const bool complete = i < typeNames.size() && i < hosts.size();
         const bool inRange = complete && hosts[i] >= 0 && static_cast<size_t>(hosts[i]) < hostCount;
         // Each VM behind the published id gets the same host, but under its own requested id,
         // which is the one the service knows.
         for (const Inventory::Vm *record : records) {
            const std::string requested = service->GetRequestedVmId(*record, types);
            if (!inRange) {
               LogPlacement(kLogError, "Placement update %1 gives VM %2 no valid host (entry %3); not placed",
                            update->requestId, requested, i);
               AddBadEntry(requested, typeOf(requested), *notPlaced);
               continue;
            }
            recommendation->vms->Append(requested);
            recommendation->types->Append(typeNames[i]);
            recommendation->recommendedHosts->Append(hosts[i]);
         }
      }
   }

   if (Pektra::DataArray<NotPlacedVmInfo> *received = update->notPlacedVms.GetPtr()) {
      for (uint32_t i = 0; i < received->GetLength(); ++i) {
         const NotPlacedVmInfo *in = received->Get(i);
         // Entries are copied because the VM id has to change and one entry may stand for several
         // VMs. An id the request does not hold yields no records and adds nothing.
         for (const Inventory::Vm *record : recordsNamed(in->vm)) {
            Ref<NotPlacedVmInfo> copy(new NotPlacedVmInfo());
            copy->vm = service->GetRequestedVmId(*record, types);
            copy->vmStatus = in->vmStatus;
            copy->placementType = in->placementType;
            copy->fault = in->fault;
            copy->eventFault = in->eventFault;
            copy->host = in->host;
            notPlaced->Append(copy.GetPtr());
         }
      }
   }
   // VMs already listed as not placed in the request itself join the answer, so that the service
   // gets the outcome for all of them in one update.
   if (info->notPlacedVms) {
      for (uint32_t i = 0; i < info->notPlacedVms->GetLength(); ++i) {
         notPlaced->Append(info->notPlacedVms->Get(i));
      }
   }

   // A new update keeps the received one unchanged; the id and the status are carried over as they
   // came.
   Ref<PlacementUpdate> answer(new PlacementUpdate());
   answer->requestId = update->requestId;
   answer->requestStatus = update->requestStatus;
   answer->recommendation = recommendation;
   answer->notPlacedVms = notPlaced;
   LogPlacement(kLogVerbose, "Invoke the placement service to process the placement update");
   service->ProcessPlacementUpdate(answer.GetPtr());
}

}  // namespace Placement
}  // namespace Vask
