// The host-agent connection's update loop: a property filter per registered listener and exactly
// one outstanding wait for updates, whose answers go to the listeners by filter and whose breakage
// counts as a lost connection.

#include <vector>

#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/pektra/stubImpl.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"
#include "zarv/vask/ravik/inventory/hal/halCnxState.h"
#include "zarv/vask/ravik/inventory/hal/ravikInvtHost.h"
#include "zarv/vask/ravik/inventory/hal/ravikTaskInfo.h"

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogTrivia;
using Brask::Service::Log;
using HalCnxState::Get;
using HalCnxState::ListenerEntry;

namespace {

const char kWaitMethod[] = "waitForUpdatesEx";

ZarvMutex *ListenerLock() { return Get().listenerLock.GetPtr(); }

bool SameRef(const Pektra::MoRef *a, const Pektra::MoRef *b) { return Pektra::MoRef::AreEqual(a, b); }

}  // namespace

void HalCnx::RegisterListener(RavikHalPropertyListener *listener) {
   HalCnxState::State &state = Get();
   ZarvMutexHold hold(ListenerLock());
   state.listeners.push_back(ListenerEntry{Ref<Pektra::MoRef>(), Ref<RavikHalPropertyListener>(listener)});
   if (state.updateLoop) {
      CreateListenerFilter(state.listeners.back());
   } else {
      StartUpdates(false);
   }
}

void HalCnx::UnregisterListener(RavikHalPropertyListener *listener) {
   HalCnxState::State &state = Get();
   ZarvMutexHold hold(ListenerLock());
   for (auto it = state.listeners.begin(); it != state.listeners.end();) {
      if (it->listener.GetPtr() != listener) {
         ++it;
         continue;
      }
      if (IsConnected() && it->filter) {
         try {
            DestroyFilter(it->filter.GetPtr());
         } catch (const Brask::Exception &) {
            Log(HalCnxState::Logger(), kLogError, "Failed to destroy filter %1 on unregistering listener",
                it->filter->ToString());
         }
      }
      it = state.listeners.erase(it);
   }
}

bool HalCnx::IsListenerStarted() {
   ZarvMutexHold hold(ListenerLock());
   return Get().listenerStarted;
}

bool HalCnx::StartListener() {
   HalCnxState::State &state = Get();
   Brask::Service::Logger *logger = HalCnxState::Logger();
   {
      ZarvMutexHold hold(ListenerLock());
      if (state.listenerStarted) {
         return true;
      }
   }
   Ref<Tamsk::ProxyService> proxy = GetProxyService();
   if (proxy) {
      UpdateProxyEndpoints(proxy.GetPtr());
   }
   Ref<TaskInfoPublisher> publisher = GetPublisher();
   if (!publisher) {
      Log(logger, kLogError, "Unexpected nullptr value for _publisher");
      return false;
   }
   Ref<Pektra::StubAdapter> adapter;
   if (!GetStubAdapter(adapter)) {
      Log(logger, kLogError, "Unexpected nullptr value for clientAdapter");
      return false;
   }
   publisher->SetAdapter(adapter.GetPtr());
   auto *listener = dynamic_cast<RavikHalPropertyListener *>(publisher.GetPtr());
   if (listener != nullptr) {
      RegisterListener(listener);
   }
   Ref<Tamsk::Host::ServiceSystem> services = GetServiceSystem();
   if (services) {
      services->RefreshServices();
   }
   ZarvMutexHold hold(ListenerLock());
   try {
      StartUpdates(true);
   } catch (const Brask::Exception &e) {
      Log(logger, kLogError, "Error starting property collector listener: %1", e.GetMessage());
      return false;
   }
   state.listenerStarted = true;
   return true;
}

void HalCnx::StartUpdates(bool force) {
   HalCnxState::State &state = Get();
   if (state.updateLoop || state.listeners.empty() || !(state.listenerStarted || force)) {
      return;
   }
   for (ListenerEntry &entry : state.listeners) {
      CreateListenerFilter(entry);
   }
   state.updateLoop = true;
   WaitForUpdates();
}

void HalCnx::StopUpdates() {
   ZarvMutexHold hold(ListenerLock());
   Get().updateLoop = false;
}

void HalCnx::GetPropertyCollector(Ref<Pektra::Core::PropertyCollector> &out) {
   Ref<Tamsk::ServiceInstanceContent> content = GetServiceContent();
   if (!content || !content->propertyCollector) {
      ThrowHostCommunication();
   }
   GetStub<Pektra::Core::PropertyCollector>(content->propertyCollector->GetId(), out);
}

void HalCnx::CreateFilter(Pektra::Core::FilterSpec *spec, bool partialUpdates, Ref<Pektra::MoRef> &out) {
   Ref<Pektra::Core::PropertyCollector> collector;
   GetPropertyCollector(collector);
   try {
      Ref<Pektra::MoRef> made;
      collector->CreateFilter(spec, partialUpdates, made);
      out = made;
   } catch (const Pektra::Core::InvalidProperty::Exception &e) {
      const auto *fault = dynamic_cast<const Pektra::Core::InvalidProperty *>(e.GetFault());
      Log(HalCnxState::Logger(), kLogError, "caught InvalidProperty::Exception for %1 - filter creation failed",
          fault != nullptr ? fault->name.text : std::string());
   }
}

void HalCnx::CreateListenerFilter(ListenerEntry &entry) {
   Ref<Pektra::Core::FilterSpec> spec;
   entry.listener->GetFilterSpec(spec);
   bool partial = entry.listener->WantsPartialUpdates();
   CreateFilter(spec.GetPtr(), partial, entry.filter);
}

void HalCnx::DestroyFilter(Pektra::MoRef *filter) {
   Ref<Pektra::Core::PropertyFilter> stub;
   GetStub<Pektra::Core::PropertyFilter>(filter->GetId(), stub);
   stub->Destroy();
}

void HalCnx::SetMaxObjectUpdates(int32_t count) { Get().maxObjectUpdates.store(count); }
int32_t HalCnx::GetMaxObjectUpdates() { return Get().maxObjectUpdates.load(); }

void HalCnx::WaitForUpdates() {
   HalCnxState::State &state = Get();
   Ref<Pektra::Core::PropertyCollector> collector;
   GetPropertyCollector(collector);
   Ref<Pektra::Core::WaitOptions> options(new Pektra::Core::WaitOptions());
   const int32_t maxObjects = state.maxObjectUpdates.load();
   options->maxObjectUpdates = maxObjects;
   LogIfEnabled(HalCnxState::Logger(), kLogTrivia, "MaxObjectUpdates from WFU = %1", maxObjects);
   Pektra::MethodArgs args;
   if (state.updateVersion.empty()) {
      args.push_back(Ref<Pektra::Any>());
   } else {
      args.push_back(Ref<Pektra::Any>(Pektra::Box(state.updateVersion)));
   }
   args.push_back(Ref<Pektra::Any>(options.GetPtr()));
   static const Pektra::ManagedMethod *const method =
      Pektra::GetManagedType<Pektra::Core::PropertyCollector>()->FindMethod(kWaitMethod);
   auto *stub = dynamic_cast<Pektra::Stub *>(collector.GetPtr());
   if (stub == nullptr || method == nullptr) {
      ThrowHostCommunication();
   }
   Ref<Brask::System::ScheduledItem> pending;
   const uint64_t generation = state.loopGeneration;
   stub->_InvokeWithCallback(
      method, args,
      [generation](Brask::System::ScheduledItem *, Brask::Exception *error, Pektra::Any *result) {
         CompleteWait(generation, error, result);
      },
      pending);
}

void HalCnx::ContinueUpdates() {
   HalCnxState::State &state = Get();
   if (state.updateLoop && !state.listeners.empty()) {
      WaitForUpdates();
   } else {
      state.updateLoop = false;
   }
}

void HalCnx::ResetUpdates() {
   HalCnxState::State &state = Get();
   ZarvMutexHold hold(ListenerLock());
   state.updateLoop = false;
   state.listenerStarted = false;
   state.updateVersion.clear();
   ++state.loopGeneration;
}

void HalCnx::OnWaitForUpdatesDone(Brask::Exception *error, Pektra::Any *result) {
   uint64_t generation;
   {
      ZarvMutexHold hold(ListenerLock());
      generation = Get().loopGeneration;
   }
   CompleteWait(generation, error, result);
}

void HalCnx::CompleteWait(uint64_t generation, Brask::Exception *error, Pektra::Any *result) {
   {
      // A wait of a connection given up since: its adapter was reset, so it fails, and that
      // failure must not break the connection that replaced it.
      ZarvMutexHold hold(ListenerLock());
      if (generation != Get().loopGeneration) {
         return;
      }
   }
   Brask::Service::Logger *logger = HalCnxState::Logger();
   if (error != nullptr) {
      Log(logger, kLogError, "Error calling WaitForUpdates: %1", error->GetMessage());
      if (dynamic_cast<Pektra::MethodFault::Exception *>(error) != nullptr) {
         ZarvMutexHold hold(ListenerLock());
         HalCnxState::State &state = Get();
         if (state.updateLoop && !state.listeners.empty()) {
            WaitForUpdates();
         }
         return;
      }
   } else {
      // A listener that throws, or a wait that cannot be reissued, leaves the stream without a wait:
      // that is a broken connection, and the next one starts again from the full state.
      try {
         Ref<Pektra::Core::UpdateSet> updates;
         if (result != nullptr) {
            auto *set = dynamic_cast<Pektra::Core::UpdateSet *>(result);
            if (set == nullptr) {
               Brask::ThrowTypeMismatchException(typeid(Pektra::Core::UpdateSet), typeid(*result));
            }
            updates = set;
         }
         ZarvMutexHold hold(ListenerLock());
         if (generation != Get().loopGeneration) {
            return;
         }
         if (updates) {
            ProcessUpdateSet(updates.GetPtr());
         }
         ContinueUpdates();
         return;
      } catch (const Brask::Exception &e) {
         Log(logger, kLogError, "Error calling WaitForUpdates: %1", e.GetMessage());
      }
   }
   StopUpdates();
   SetConnected(false);
   RavikInvtHost::Disconnect();
   CalydMonitor::ScheduleReconnect();
}

void HalCnx::ProcessUpdateSet(Pektra::Core::UpdateSet *updates) {
   HalCnxState::State &state = Get();
   state.updateVersion = updates->version;
   std::vector<Ref<Pektra::Core::FilterUpdate>> work;
   if (updates->filterSet) {
      for (uint32_t i = 0; i < updates->filterSet->GetLength(); ++i) {
         work.emplace_back(updates->filterSet->Get(i));
      }
   }
   for (ListenerEntry &entry : state.listeners) {
      for (auto it = work.begin(); it != work.end(); ++it) {
         if (!*it || !SameRef((*it)->filter.GetPtr(), entry.filter.GetPtr()) || !entry.filter) {
            continue;
         }
         Ref<Pektra::Core::FilterUpdate> found = *it;
         work.erase(it);
         if (found->objectSet && found->objectSet->GetLength() > 0) {
            entry.listener->ProcessUpdates(found->objectSet.GetPtr());
         }
         break;
      }
   }
   if (work.empty()) {
      return;
   }
   Ref<TaskInfoPublisher> publisher = GetPublisher();
   auto *sink = dynamic_cast<RavikHalPropertyListener *>(publisher.GetPtr());
   if (sink == nullptr) {
      return;
   }
   for (const Ref<Pektra::Core::FilterUpdate> &left : work) {
      if (!left) {
         continue;
      }
      Ref<Pektra::DataArray<Pektra::Core::ObjectUpdate>> objects = left->objectSet;
      if (!objects) {
         objects = new Pektra::DataArray<Pektra::Core::ObjectUpdate>();
      }
      sink->ProcessUpdates(objects.GetPtr());
   }
}
