// The root collector object: one well-known object, every call served by the caller's session
// collector, with a fallback for each operation when the session can hold no collector any more.

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/narrowToType.h"
#include "tamsk/lib/pektra/propertyCollector.h"
#include "tamsk/lib/pektra/propertyCollectorInt.h"

namespace Pektra {
namespace PropertyCollectorInt {

namespace {

// Forwards calls through GetCollector to the PropertyCollectorImpl stored in the caller's session
// under this name. An InvalidStateException from that lookup means no session collector can be
// had, and the methods differ in how they translate it: retrievals and CreateFilter run on a
// temporary collector, GetFilter and the cancels finish quietly, waits fault with RequestCanceled,
// and a continuation faults on its token. The object keeps no per-session state, only the adapter
// server it passes to new collectors.
const char *const kSessionObjectName = "PropertyCollector";

}  // namespace

void PropertyCollectorSingleton::Create(const std::string &id, AdapterServer *adapterServer,
                                        Brask::Ref<Core::PropertyCollector> &out) {
   out = new PropertyCollectorSingleton(id, adapterServer);
}

void PropertyCollectorSingleton::GetCollector(Brask::Ref<Core::PropertyCollector> &out) {
   // Throws WrongThreadException on a thread without an activation; the fallbacks in the callers
   // do not name that exception.
   Activation *activation = CurrentActivationChecked();
   Brask::Session *session = activation->GetSession();
   if (session == nullptr) {
      throw Brask::InvalidStateException();
   }
   Brask::Ref<Brask::SessionObject> found;
   session->GetObject(kSessionObjectName, found);
   if (!found) {
      // Two requests of one session can both find nothing and both get here; SetObject below
      // decides which collector stays.
      Brask::Ref<PropertyCollectorImpl> collector = PropertyCollectorImpl::Create(adapterServer.GetPtr());
      try {
         session->SetObject(kSessionObjectName, collector.GetPtr());
         // Comes after SetObject so that a collector that lost the race never registers its
         // statistics.
         collector->RegisterSessionStats();
         found = collector.GetPtr();
      } catch (const Brask::AlreadyExistsException &) {
         // Another request of the session stored its collector first; this one is dropped.
         session->GetObject(kSessionObjectName, found);
         // The name was taken when SetObject ran but is empty now, so the winner has already been
         // removed. Callers see the same exception as for a missing session; there is no retry.
         if (!found) {
            throw Brask::InvalidStateException();
         }
      }
   }
   out = Brask::NarrowToType<Core::PropertyCollector>(found.GetPtr());
}

Brask::Ref<Core::PropertyCollector> PropertyCollectorSingleton::CollectorOrTemporary() {
   Brask::Ref<Core::PropertyCollector> collector;
   try {
      GetCollector(collector);
   } catch (const Brask::InvalidStateException &) {
      // This collector is neither stored in the session nor registered for statistics. The
      // assignment takes its own reference before the one returned by Create is released.
      collector = PropertyCollectorImpl::Create(adapterServer.GetPtr()).GetPtr();
   }
   return collector;
}

void PropertyCollectorSingleton::RetrieveContents(DataArray<Core::FilterSpec> *specSet,
                                                  Brask::Ref<DataArray<Core::ObjectContent>> &result) {
   // The returned reference is a temporary that lives until the end of the statement, which keeps
   // an unstored collector alive for the whole call.
   CollectorOrTemporary()->RetrieveContents(specSet, result);
}

void PropertyCollectorSingleton::RetrievePropertiesEx(DataArray<Core::FilterSpec> *specSet,
                                                      Core::RetrieveOptions *options,
                                                      Brask::Ref<Core::RetrieveResult> &result) {
   CollectorOrTemporary()->RetrievePropertiesEx(specSet, options, result);
}

void PropertyCollectorSingleton::CreateFilter(Core::FilterSpec *spec, bool partialUpdates, Brask::Ref<MoRef> &result) {
   CollectorOrTemporary()->CreateFilter(spec, partialUpdates, result);
}

void PropertyCollectorSingleton::GetFilter(Brask::Ref<DataArray<MoRef>> &result) {
   Brask::Ref<Core::PropertyCollector> collector;
   try {
      GetCollector(collector);
   } catch (const Brask::InvalidStateException &) {
      // The caller gets an empty array, not a null result.
      result = new DataArray<MoRef>();
      return;
   }
   collector->GetFilter(result);
}

void PropertyCollectorSingleton::CancelWaitForUpdates() {
   Brask::Ref<Core::PropertyCollector> collector;
   try {
      // A session that merely has no collector yet does not end up here: the lookup creates one,
      // and the cancel then runs on it.
      GetCollector(collector);
   } catch (const Brask::InvalidStateException &) {
      return;
   }
   collector->CancelWaitForUpdates();
}

void PropertyCollectorSingleton::CancelRetrievePropertiesEx(const std::string &token) {
   Brask::Ref<Core::PropertyCollector> collector;
   try {
      GetCollector(collector);
   } catch (const Brask::InvalidStateException &) {
      return;
   }
   collector->CancelRetrievePropertiesEx(token);
}

namespace {

// The session collector, or the fault of a wait that no collector will ever answer.
Brask::Ref<Core::PropertyCollector> CollectorForWait(PropertyCollectorSingleton &root) {
   Brask::Ref<Core::PropertyCollector> collector;
   try {
      root.GetCollector(collector);
   } catch (const Brask::InvalidStateException &) {
      Brask::Ref<Fault::RequestCanceled> fault(new Fault::RequestCanceled());
      // Has to leave by exception, since the callers dereference the returned reference without a
      // check.
      fault->ThrowFault();
   }
   return collector;
}

}  // namespace

void PropertyCollectorSingleton::CheckForUpdates(const Optional<std::string> &version,
                                                 Brask::Ref<Core::UpdateSet> &result) {
   CollectorForWait(*this)->CheckForUpdates(version, result);
}

void PropertyCollectorSingleton::WaitForUpdates(const Optional<std::string> &version,
                                                Brask::Ref<Core::UpdateSet> &result) {
   CollectorForWait(*this)->WaitForUpdates(version, result);
}

void PropertyCollectorSingleton::WaitForUpdatesEx(const Optional<std::string> &version, Core::WaitOptions *options,
                                                  Brask::Ref<Core::UpdateSet> &result) {
   CollectorForWait(*this)->WaitForUpdatesEx(version, options, result);
}

void PropertyCollectorSingleton::ContinueRetrievePropertiesEx(const std::string &token,
                                                              Brask::Ref<Core::RetrieveResult> &result) {
   Brask::Ref<Core::PropertyCollector> collector;
   try {
      GetCollector(collector);
   } catch (const Brask::InvalidStateException &) {
      // Tokens are kept inside the collector that issued them, so without a session collector none
      // can match. ThrowInvalidArgument does not return, hence collector is set below.
      ThrowInvalidArgument("token");
   }
   collector->ContinueRetrievePropertiesEx(token, result);
}

void PropertyCollectorSingleton::CreatePropertyCollector(Brask::Ref<MoRef> &result) {
   // Skips GetCollector, because this adds a further collector to the session instead of using the
   // one stored under kSessionObjectName.
   PropertyCollectorImpl::CreateSessionCollector(adapterServer.GetPtr(), result);
}

void PropertyCollectorSingleton::Destroy() {
   // The root serves all sessions, so no single caller may destroy it; the session's own collector
   // is left untouched.
   Brask::Ref<Fault::NotSupported> fault(new Fault::NotSupported());
   fault->ThrowFault();
}

}  // namespace PropertyCollectorInt
}  // namespace Pektra
