/*
 * Keeps the served objects in a map under the text of their references, and holds the validators
 * and result filters run over an activation and its result. One mutex guards the map and both
 * lists. Callbacks run on a copy of their list after the lock is given up, so they may call back
 * into the server; a change made meanwhile counts from the next call.
 */
#include "tamsk/lib/pektra/adapterServer.h"

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/pektra/propertyProvider.h"

namespace Pektra {

AdapterServer::AdapterServer() = default;
AdapterServer::~AdapterServer() = default;

bool AdapterServer::ValidateActivation(Activation &activation) {
   std::vector<Validator> validators;
   {
      std::lock_guard<std::mutex> guard(_mutex);
      validators = _validators;
   }
   // The first refusal ends the check; with no validators the activation passes.
   for (const Validator &validator : validators) {
      if (!validator(activation)) {
         return false;
      }
   }
   return true;
}

void AdapterServer::FilterResult(Activation &activation, Any *value, Brask::Ref<Any> &out) {
   std::vector<ResultFilter> filters;
   {
      std::lock_guard<std::mutex> guard(_mutex);
      filters = _filters;
   }
   Brask::Ref<Any> current(value);
   for (const ResultFilter &filter : filters) {
      filter(activation, current);
   }
   // Set only after the last filter returns, so a filter that throws leaves out as it was.
   out = current;
}

void AdapterServer::LookupObject(const MoRef *ref, Brask::Ref<PropertyProvider> &out) {
   std::lock_guard<std::mutex> guard(_mutex);
   // A null ref ends like an unknown one, in NotFoundException.
   auto found = ref != nullptr ? _objects.find(ref->ToString()) : _objects.end();
   if (found == _objects.end()) {
      throw Brask::NotFoundException();
   }
   out = found->second;
}

void AdapterServer::RegisterObject(ManagedObject *object) {
   // The cast of a null object is null too, so it is refused in the same way.
   auto *provider = dynamic_cast<PropertyProvider *>(object);
   if (provider == nullptr) {
      throw Brask::InvalidArgumentException();
   }
   std::string key = object->_GetMoRef()->ToString();
   std::lock_guard<std::mutex> guard(_mutex);
   _objects[key] = provider;
}

void AdapterServer::UnregisterObject(ManagedObject *object) {
   std::string key = object->_GetMoRef()->ToString();
   // Destroyed after guard, so a destructor set off by the last reference can enter the server
   // again without deadlock.
   Brask::Ref<PropertyProvider> released;  // after the lock
   std::lock_guard<std::mutex> guard(_mutex);
   auto found = _objects.find(key);
   if (found != _objects.end()) {
      released = found->second;
      _objects.erase(found);
   }
}

void AdapterServer::AddValidator(Validator validator) {
   std::lock_guard<std::mutex> guard(_mutex);
   _validators.push_back(std::move(validator));
}

void AdapterServer::AddResultFilter(ResultFilter filter) {
   std::lock_guard<std::mutex> guard(_mutex);
   _filters.push_back(std::move(filter));
}

void AdapterServer::ClearForTest() {
   std::lock_guard<std::mutex> guard(_mutex);
   _validators.clear();
   _filters.clear();
   _objects.clear();
}

AdapterServer *GetAdapterServer() {
   // Never released: served objects and adapters may still reach it while the process ends.
   static AdapterServer *server = [] {
      AdapterServer *made = new AdapterServer();
      made->IncRef();
      return made;
   }();
   return server;
}

}  // namespace Pektra
