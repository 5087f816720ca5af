// The local engine's front: construction, the request queue and the start of its worker, the
// service's requests in this engine's form, and the readiness questions of restart ordering.

#include "zarv/vask/ravik/placement/localKaspWrapperPlacementEngine.h"

#include <string>
#include <vector>

#include "tamsk/lib/brask/main/functor.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/thread.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/lodun/algo/kaspDomainStats.h"
#include "zarv/lodun/algo/kaspLog.h"
#include "zarv/vask/ravik/placement/placementDataSource.h"
#include "zarv/vask/ravik/placement/placementManager.h"
#include "zarv/vask/ravik/placement/placementService.h"
#include "zarv/vask/ravik/vmcp/vmcpVmReservationManager.h"
#include "zarv/common/workItems.h"

namespace Vask {
namespace Placement {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;

namespace {

constexpr int32_t kRequestLockRank = 6;

}  // namespace

LocalKaspWrapperPlacementEngine::LocalKaspWrapperPlacementEngine(const Ref<PlacementDataSource> &dataSource)
    : _dataSource(dataSource) {
   _requestLock = Brask::MakeRef<ZarvMutex>("LocalKaspWrapperPlacementEngineRequest", kRequestLockRank);
   KaspInitLoggers();
   KaspLogger()->level = PlacementLogger()->level == kLogTrivia ? kLogTrivia : kLogError;
   _reservationManager = Vmcp::VmcpVmReservationManagerImpl::GetInstance();
}

// The members go in reverse order of declaration: the balancing service first, the request lock
// last, then the base part's callback.
LocalKaspWrapperPlacementEngine::~LocalKaspWrapperPlacementEngine() = default;

bool LocalKaspWrapperPlacementEngine::SendPlacementRequest(Vask::PlacementRequest *request) {
   ZarvMutexHold hold(_requestLock.GetPtr());
   _pendingRequests.emplace_back(request);
   if (_processing) {
      LogPlacement(kLogVerbose, "PE is processing in another thread");
      return true;
   }
   _processing = true;
   try {
      // The item holds a counted reference to the engine for as long as it exists.
      Ref<LocalKaspWrapperPlacementEngine> self(this);
      ZarvUtil_ScheduleWorkItem([self] { self->ProcessRequests(); });
   } catch (...) {
      // No worker will take the list: the next request must try to start one again.
      _processing = false;
      throw;
   }
   return true;
}

bool LocalKaspWrapperPlacementEngine::ProcessRequest(PlacementRequestInfo *info) {
   Ref<Vask::PlacementRequest> request(new Vask::PlacementRequest());
   Ref<PlacementService> service = PlacementService::GetInstance();
   for (const Ref<Inventory::Vm> &vm : info->vms) {
      Ref<Vask::PlacementRequestEntry> entry(new Vask::PlacementRequestEntry());
      std::string requested = service ? service->GetRequestedVmId(*vm, info->placementTypes) : vm->id;
      entry->vmCfgPath = requested;
      // The service gives every VM it hands over a type; an entry without one goes out untyped.
      auto type = info->placementTypes.find(requested);
      if (type != info->placementTypes.end()) {
         entry->type = type->second;
      }
      request->GetEntries()->Append(entry.GetPtr());
   }
   request->requestId = info->requestId;
   return SendPlacementRequest(request.GetPtr());
}

void LocalKaspWrapperPlacementEngine::ProcessPlacementUpdate(Vask::PlacementUpdate *) {}

bool LocalKaspWrapperPlacementEngine::HasNoWaitingDependencies(const std::string &vmId) {
   return _ordering.HasNoWaitingDependencies(*_dataSource, vmId);
}

void LocalKaspWrapperPlacementEngine::NoteReadinessStart(const std::string &vmId) {
   _ordering.NoteReadinessStart(vmId);
}

bool LocalKaspWrapperPlacementEngine::IsProcessing() const {
   ZarvMutexHold hold(_requestLock.GetPtr());
   return _processing;
}

size_t LocalKaspWrapperPlacementEngine::GetPendingCount() const {
   ZarvMutexHold hold(_requestLock.GetPtr());
   return _pendingRequests.size();
}

}  // namespace Placement
}  // namespace Vask
