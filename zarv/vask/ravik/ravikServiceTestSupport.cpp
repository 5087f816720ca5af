/*
 * Gives tests a live service object and a polling client for property changes. The service is a
 * process-wide singleton, so one helper initialises it after the type system and notification
 * lists, and gives it up once. The other helper swaps in its own adapter server, opens a session
 * and builds a collector with one filter. From then on each poll starts at the version the
 * previous one returned and flattens the update tree into strings. Every collector call runs
 * inside a short-lived activation, which is pushed on construction and popped at the end of its
 * block.
 */
#include "zarv/vask/ravik/ravikServiceTestSupport.h"

#include <gtest/gtest.h>

#include "pektlQuery/pektlQueryTypes.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"

namespace RavikServiceTesting {

ScopedService::ScopedService() {
   Pektra::InitTypeSystem();
   Vask::Notifications::StartNotificationsModule();
   // An EXPECT does not stop the constructor, so a failed start is reported here and the test body
   // still runs.
   EXPECT_TRUE(RavikServiceImpl::Init());
   _service = RavikServiceImpl::Get();
}

ScopedService::~ScopedService() { Release(); }

void ScopedService::AnnounceState(uint32_t state) {
   Brask::Ref<Vask::Notifications::ClusterStateChange> change(new Vask::Notifications::ClusterStateChange(state));
   Vask::Notifications::Notification<Vask::Notifications::ClusterStateChange> notification(change);
   Vask::Notifications::Notify(&notification);
}

// Asks the process-wide instance, not the held reference, so after a release the result is a null
// request.
Brask::Ref<Vask::PlacementRequest> ScopedService::Published() {
   Brask::Ref<Vask::PlacementRequest> request;
   if (Brask::Ref<RavikServiceImpl> service = RavikServiceImpl::Get()) {
      service->GetVmPlacementRequest(request);
   }
   return request;
}

void ScopedService::Release() {
   // The held reference doubles as the "not yet released" flag: an explicit release followed by
   // the destructor tears the service down once.
   if (_service) {
      _service = nullptr;
      RavikServiceImpl::ReleaseForTest();
   }
}

PropertyWatch::PropertyWatch(Pektra::MoRef *watched, const std::string &typeName,
                             const std::vector<std::string> &properties, const Pektra::ManagedObjectType *callType,
                             const std::string &callMethod)
    : _callType(callType), _callMethod(callMethod), _previousServer(Pektra::GetAdapterServer()) {
   // Filters register themselves with the process-wide adapter server.
   Pektra::SetAdapterServer(_server.GetPtr());
   // The session has to exist before the first Call, which hands it to the activation it makes.
   Brask::CreateSession("ravik-test-session", -1, _session);
   {
      Call call(*this);
      _collector = Pektra::PropertyCollectorInt::PropertyCollectorImpl::Create(_server.GetPtr());
   }
   Brask::Ref<Pektra::Core::PropertySpec> props(new Pektra::Core::PropertySpec());
   props->type = Pektra::TypeName(typeName);
   std::vector<Pektra::PropertyPath> paths(properties.begin(), properties.end());
   props->pathSet = new Pektra::Array<Pektra::PropertyPath>(paths);
   Brask::Ref<Pektra::Core::ObjectSpec> object(new Pektra::Core::ObjectSpec());
   object->obj = watched;
   Brask::Ref<Pektra::Core::FilterSpec> spec(new Pektra::Core::FilterSpec());
   spec->propSet = new Pektra::DataArray<Pektra::Core::PropertySpec>();
   spec->propSet->Append(props.GetPtr());
   spec->objectSet = new Pektra::DataArray<Pektra::Core::ObjectSpec>();
   spec->objectSet->Append(object.GetPtr());
   // This activation lasts to the end of the constructor, so the one opened inside Changes() nests
   // within it.
   Call call(*this);
   Brask::Ref<Pektra::MoRef> filter;
   // Partial updates: the element that changed, not the whole property.
   _collector->CreateFilter(spec.GetPtr(), true, filter);
   // Reading and discarding them moves the version on, so a test's first Changes() shows what
   // happened after construction.
   Changes();  // the initial contents
}

PropertyWatch::~PropertyWatch() {
   {
      Call call(*this);
      // Destroyed while this watch's own adapter server is still installed; the previous one comes
      // back afterwards.
      _collector->DestroyPropertyCollector();
   }
   Pektra::SetAdapterServer(_previousServer);
}

std::vector<std::string> PropertyWatch::Changes() {
   // Indexed by the numeric value of the change's op, so the order must follow that enumeration:
   // value 2 yields "assign <path>".
   static const char *const kOps[] = {"add", "remove", "assign", "indirectRemove"};
   Brask::Ref<ZarvTesting::RecordingResponse> response(new ZarvTesting::RecordingResponse());
   {
      Call call(*this, response.GetPtr());
      Brask::Ref<Pektra::Core::WaitOptions> options(new Pektra::Core::WaitOptions());
      // Zero seconds asks for what is pending now instead of blocking until something changes.
      options->maxWaitSeconds = 0;
      Brask::Ref<Pektra::Core::UpdateSet> unused;
      _collector->WaitForUpdatesEx(_version, options.GetPtr(), unused);
   }
   std::vector<std::string> changes;
   EXPECT_TRUE(response->WaitForAnswer());
   // The update set is taken from the recorded response, not from the out parameter.
   auto *set = dynamic_cast<Pektra::Core::UpdateSet *>(response->Result().GetPtr());
   // Without an update set the version stays as it was, so the next poll starts from the same
   // point.
   if (set == nullptr) {
      return changes;
   }
   _version = set->version;
   for (uint32_t f = 0; set->filterSet && f < set->filterSet->GetLength(); ++f) {
      Pektra::Core::FilterUpdate *update = set->filterSet->Get(f);
      for (uint32_t o = 0; update->objectSet && o < update->objectSet->GetLength(); ++o) {
         Pektra::Core::ObjectUpdate *object = update->objectSet->Get(o);
         for (uint32_t c = 0; object->changeSet && c < object->changeSet->GetLength(); ++c) {
            Pektra::Core::Change *change = object->changeSet->Get(c);
            changes.push_back(std::string(kOps[static_cast<int>(change->op)]) + " " + change->name.text);
         }
      }
   }
   return changes;
}

PropertyWatch::Call::Call(PropertyWatch &watch, Pektra::ActivationResponse *response)
    : _activation(ZarvTesting::MakeActivation(nullptr, watch._callType, watch._callMethod, {}, response,
                                              watch._session.GetPtr())),
      _scope(_activation.GetPtr(), Pektra::GetCurrentActivation()) {}

}  // namespace RavikServiceTesting
