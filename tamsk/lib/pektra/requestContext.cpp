#include "tamsk/lib/pektra/requestContext.h"

#include "tamsk/lib/brask/main/exception.h"

namespace Pektra {

void RequestContext::SetValue(const std::string &key, Any *value) {
   std::lock_guard<std::mutex> lock(_mutex);
   if (!value) {
      _values.erase(key);
      return;
   }
   if (!_values.emplace(key, Brask::Ref<Any>(value)).second) {
      throw Brask::AlreadyExistsException();
   }
}

Brask::Ref<Any> RequestContext::GetValue(const std::string &key) const {
   std::lock_guard<std::mutex> lock(_mutex);
   auto it = _values.find(key);
   return it == _values.end() ? Brask::Ref<Any>() : it->second;
}

size_t RequestContext::GetSize() const {
   std::lock_guard<std::mutex> lock(_mutex);
   return _values.size();
}

}  // namespace Pektra
