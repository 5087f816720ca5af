#include "zarv/vask/ravik/placement/placementEngine.h"

namespace Vask {
namespace Placement {

PlacementEngineImpl::~PlacementEngineImpl() = default;

void PlacementEngineImpl::SetResultCallback(const ResultCallback &callback) {
   // The replaced callback may hold the last reference to its receiver: release it after the lock.
   ResultCallback copy(callback);
   std::lock_guard<std::mutex> hold(_callbackMutex);
   _resultCallback.swap(copy);
}

int32_t PlacementEngineImpl::GetId() { return _engineId.load(); }

void PlacementEngineImpl::SetId(int32_t id) { _engineId.store(id); }

bool PlacementEngineImpl::IsLocal() { return false; }

void PlacementEngineImpl::ReportPlacementUpdate(Vask::PlacementUpdate *update) {
   ResultCallback callback;
   {
      std::lock_guard<std::mutex> hold(_callbackMutex);
      callback = _resultCallback;
   }
   // Called without the lock: the receiver may install a new callback or report again.
   if (callback) {
      callback(_engineId.load(), update);
   }
}

bool PlacementEngineImpl::ProcessRequest(PlacementRequestInfo *) { return false; }

}  // namespace Placement
}  // namespace Vask
