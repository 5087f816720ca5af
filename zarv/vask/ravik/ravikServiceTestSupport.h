#pragma once

// The agent's service object for tests: made as its start step makes it and released at the end of
// the scope with its subscriptions and served objects, and its role set the way the inventory
// announces it.

#include <cstdint>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/session.h"
#include "tamsk/lib/pektra/propertyCollector.h"
#include "zarv/common/zarvPektraTestSupport.h"
#include "zarv/vask/ravik/ravikAdapterServer.h"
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

// A client of an object's properties through a real property collector: each Changes() is one
// WaitForUpdatesEx from the version the last one returned, as the management server polls. Every
// collector call runs as an activation of callMethod of callType, in that type's API version, where
// the watched properties must be visible.
class PropertyWatch {
public:
   PropertyWatch(Pektra::MoRef *object, const std::string &typeName, const std::vector<std::string> &properties,
                 const Pektra::ManagedObjectType *callType, const std::string &callMethod);
   ~PropertyWatch();
   PropertyWatch(const PropertyWatch &) = delete;
   PropertyWatch &operator=(const PropertyWatch &) = delete;

   // "<op> <path>" for every change since the last call, in the collector's order.
   std::vector<std::string> Changes();

private:
   class Call {
   public:
      Call(PropertyWatch &watch, Pektra::ActivationResponse *response = nullptr);

   private:
      Brask::Ref<Pektra::Activation> _activation;
      Pektra::ActivationScope _scope;
   };

   const Pektra::ManagedObjectType *_callType;
   std::string _callMethod;
   Pektra::AdapterServer *_previousServer;
   Brask::Ref<RavikAdapterServer> _server{new RavikAdapterServer()};
   Brask::Ref<Brask::Session> _session;
   Brask::Ref<Pektra::PropertyCollectorInt::PropertyCollectorImpl> _collector;
   Pektra::Optional<std::string> _version{std::string()};
};

}  // namespace RavikServiceTesting
