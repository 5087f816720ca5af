#include "zarv/vask/ravik/ravikServiceTestSupport.h"

#include <gtest/gtest.h>

#include "tamsk/lib/pektra/typeInfo.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/cluster/clusterNotifications.h"

namespace RavikServiceTesting {

ScopedService::ScopedService() {
   Pektra::InitTypeSystem();
   Vask::Notifications::StartNotificationsModule();
   EXPECT_TRUE(RavikServiceImpl::Init());
   _service = RavikServiceImpl::Get();
}

ScopedService::~ScopedService() { Release(); }

void ScopedService::AnnounceState(uint32_t state) {
   Brask::Ref<Vask::Notifications::ClusterStateChange> change(new Vask::Notifications::ClusterStateChange(state));
   Vask::Notifications::Notification<Vask::Notifications::ClusterStateChange> notification(change);
   Vask::Notifications::Notify(&notification);
}

Brask::Ref<Vask::PlacementRequest> ScopedService::Published() {
   Brask::Ref<Vask::PlacementRequest> request;
   if (Brask::Ref<RavikServiceImpl> service = RavikServiceImpl::Get()) {
      service->GetVmPlacementRequest(request);
   }
   return request;
}

void ScopedService::Release() {
   if (_service) {
      _service = nullptr;
      RavikServiceImpl::ReleaseForTest();
   }
}

}  // namespace RavikServiceTesting
