/*
 * Keeps the last published placement request in process and passes the management server's answers
 * on to the placement service. Publishing and reading share one mutex, while the answers first go
 * through a role check that yields no service unless this host is master, so elsewhere they end
 * without effect. When a test makes publishing fail, the request held before stays in place.
 */
#include "zarv/vask/ravik/ravikServiceStandin.h"

#include <atomic>
#include <mutex>

#include "tamsk/lib/brask/main/logger.h"
#include "vask/vaskTypes.h"
#include "zarv/vask/ravik/agentUtil.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/placement/placementService.h"

namespace Vask {
namespace Standins {

namespace {

std::mutex gMutex;
Brask::Ref<PlacementRequest> gPublished;  // under gMutex
// Atomic because the setter reads it before taking gMutex.
std::atomic<bool> gPublicationFails{false};

Brask::Service::Logger *ServiceLogger() {
   // Looked up once, at the first call; later calls reuse the pointer.
   static Brask::Service::Logger *logger = Vask::GetLogger("RavikService").Detach();
   return logger;
}

// The management server's calls count only on the master, and only once placement made its
// service.
Brask::Ref<Placement::PlacementService> MasterPlacementService() {
   if (Inventory::InventoryManagerImpl::GetInstance()->GetClusterState() !=
       Inventory::InventoryManagerImpl::kMaster) {
      return {};
   }
   return Placement::PlacementService::GetInstance();
}

}  // namespace

bool RavikServiceStandin::SetVmPlacementRequest(PlacementRequest *request) {
   if (gPublicationFails.load()) {
      return false;
   }
   // Declared before the lock, so destroyed after it: if this was the last reference to the
   // replaced request, its destructor runs with gMutex already free.
   Brask::Ref<PlacementRequest> old;
   std::lock_guard<std::mutex> hold(gMutex);
   old = gPublished;
   gPublished = request;
   return true;
}

Brask::Ref<PlacementRequest> RavikServiceStandin::GetVmPlacementRequest() {
   std::lock_guard<std::mutex> hold(gMutex);
   // The reference is copied under the lock, so the caller's request stays alive when another
   // thread publishes a new one.
   return gPublished;
}

bool RavikServiceStandin::SetPlacementUpdate(PlacementUpdate *update) {
   Brask::Ref<Placement::PlacementService> service = MasterPlacementService();
   if (!service) {
      return false;
   }
   if (ServiceLogger()->level >= Brask::Service::kLogVerbose) {
      Brask::Service::Log(ServiceLogger(), Brask::Service::kLogVerbose, "Receiving the placement update - %1",
                          update->requestId);
   }
   return service->SetPlacementUpdate(update->requestId, update);
}

void RavikServiceStandin::SetHeartBeat() {
   if (Brask::Ref<Placement::PlacementService> service = MasterPlacementService()) {
      service->SetHeartBeat();
   }
}

void RavikServiceStandin::SetClusterViewMismatch() {
   if (Brask::Ref<Placement::PlacementService> service = MasterPlacementService()) {
      if (ServiceLogger()->level >= Brask::Service::kLogVerbose) {
         Brask::Service::Log(ServiceLogger(), Brask::Service::kLogVerbose, "Set the cluster view mismatch flag ");
      }
      service->SetClusterViewMismatch();
   }
}

void RavikServiceStandin::SetPublicationFailsForTest(bool fails) { gPublicationFails.store(fails); }

void RavikServiceStandin::ResetForTest() {
   gPublicationFails.store(false);
   // As in the setter, the old request must outlive the lock.
   Brask::Ref<PlacementRequest> old;
   std::lock_guard<std::mutex> hold(gMutex);
   old = gPublished;
   gPublished = nullptr;
}

}  // namespace Standins
}  // namespace Vask
