#pragma once

// The agent's service object for tests: made as its start step makes it and released at the end of
// the scope with its subscriptions and served objects, and its role set the way the inventory
// announces it.

#include <cstdint>

#include "tamsk/lib/brask/main/ref.h"
#include "zarv/vask/ravik/ravikService.h"

namespace RavikServiceTesting {

class ScopedService {
public:
   // Starts the notification lists first: the service subscribes at once.
   ScopedService();
   ~ScopedService();
   ScopedService(const ScopedService &) = delete;
   ScopedService &operator=(const ScopedService &) = delete;

   RavikServiceImpl *operator->() const { return _service.GetPtr(); }
   RavikServiceImpl &operator*() const { return *_service; }
   // Announces the cluster state (a ClusterInfo state) to every listener, the service among them.
   void AnnounceState(uint32_t state);
   // The request the service publishes, as the management server reads it.
   Brask::Ref<Vask::PlacementRequest> Published();
   // Releases the service before the scope ends: the process has none then.
   void Release();

private:
   Brask::Ref<RavikServiceImpl> _service;
};

}  // namespace RavikServiceTesting
