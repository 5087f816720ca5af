#include "tamsk/lib/pektra/localAdapterServer.h"

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/pektra/propertyProvider.h"

namespace Pektra {

LocalAdapterServer::LocalAdapterServer() = default;
LocalAdapterServer::~LocalAdapterServer() = default;

void LocalAdapterServer::InvokeSync(Activation *activation) { Dispatch(activation); }

void LocalAdapterServer::Dispatch(Activation *activation) {
   if (ValidateActivation(activation)) {
      RunActivation(activation);
   }
}

bool LocalAdapterServer::ValidateActivation(Activation *activation) {
   std::vector<Validator> validators;
   {
      std::lock_guard<std::mutex> guard(_mutex);
      validators = _validators;
   }
   try {
      for (const Validator &validator : validators) {
         if (!validator(*activation)) {
            return false;
         }
      }
   } catch (const MethodFault::Exception &e) {
      if (ActivationResponse *response = activation->GetResponse()) {
         response->SetFault(e.GetFault());
         return false;
      }
      throw;
   }
   return true;
}

void LocalAdapterServer::RunActivation(Activation *activation) {
   ActivationResponse *response = activation->GetResponse();
   Brask::Ref<Any> result;
   try {
      Brask::Ref<PropertyProvider> provider;
      LookupObject(activation->GetMoRef(), provider);
      auto *object = dynamic_cast<ManagedObject *>(provider.GetPtr());
      activation->SetTarget(provider.GetPtr());
      ActivationScope scope(activation, nullptr);
      activation->GetMethod()->Invoke(object, const_cast<MethodArgs &>(activation->GetArgs()), result);
   } catch (const MethodFault::Exception &e) {
      if (response) {
         response->SetFault(e.GetFault());
      }
      return;
   }
   if (response && !activation->IsDeferred()) {
      Brask::Ref<Any> filtered;
      FilterResult(activation, result.GetPtr(), filtered);
      response->SetResult(filtered.GetPtr());
   }
}

void LocalAdapterServer::FilterResult(Activation *activation, Any *value, Brask::Ref<Any> &out) {
   std::vector<ResultFilter> filters;
   {
      std::lock_guard<std::mutex> guard(_mutex);
      filters = _filters;
   }
   Brask::Ref<Any> current(value);
   for (const ResultFilter &filter : filters) {
      filter(*activation, current);
   }
   out = current;
}

void LocalAdapterServer::LookupObject(const MoRef *ref, Brask::Ref<PropertyProvider> &out) {
   std::lock_guard<std::mutex> guard(_mutex);
   auto found = ref != nullptr ? _objects.find(ref->ToString()) : _objects.end();
   if (found == _objects.end()) {
      throw Brask::NotFoundException("Object not found");
   }
   out = found->second;
}

void LocalAdapterServer::RegisterObject(ManagedObject *object) {
   auto *provider = dynamic_cast<PropertyProvider *>(object);
   if (provider == nullptr) {
      throw Brask::InvalidArgumentException();
   }
   std::string key = object->_GetMoRef()->ToString();
   std::lock_guard<std::mutex> guard(_mutex);
   _objects[key] = provider;
}

void LocalAdapterServer::UnregisterObject(ManagedObject *object) {
   std::string key = object->_GetMoRef()->ToString();
   Brask::Ref<PropertyProvider> released;  // declared first: released after the lock
   std::lock_guard<std::mutex> guard(_mutex);
   auto found = _objects.find(key);
   if (found != _objects.end()) {
      released = found->second;
      _objects.erase(found);
   }
}

void LocalAdapterServer::AddValidator(Validator validator) {
   std::lock_guard<std::mutex> guard(_mutex);
   _validators.push_back(std::move(validator));
}

void LocalAdapterServer::AddResultFilter(ResultFilter filter) {
   std::lock_guard<std::mutex> guard(_mutex);
   _filters.push_back(std::move(filter));
}

void LocalAdapterServer::ClearForTest() {
   std::vector<Brask::Ref<PropertyProvider>> released;
   std::lock_guard<std::mutex> guard(_mutex);
   _validators.clear();
   _filters.clear();
   for (auto &entry : _objects) {
      released.push_back(entry.second);
   }
   _objects.clear();
}

}  // namespace Pektra
