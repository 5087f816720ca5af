#include "tamsk/lib/pektra/adapterServer.h"

namespace Pektra {

bool AdapterServer::ValidateActivation(Activation &activation) {
   std::vector<Validator> validators;
   {
      std::lock_guard<std::mutex> guard(_mutex);
      validators = _validators;
   }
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
   out = current;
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
}

AdapterServer *GetAdapterServer() {
   static AdapterServer *server = new AdapterServer();
   return server;
}

}  // namespace Pektra
