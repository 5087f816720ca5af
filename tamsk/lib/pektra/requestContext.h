#pragma once

// The context of one served request: values that the request's header carried, and whatever
// the layers of the server attach to the request, stored by key.

#include <map>
#include <mutex>
#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/pektra/typeInfo.h"

namespace Pektra {

class RequestContext : public Brask::ObjectImpl {
public:
   // A key already held is refused with Brask::AlreadyExistsException; a null value erases the key.
   void SetValue(const std::string &key, Any *value);
   // Null when the key is not held.
   Brask::Ref<Any> GetValue(const std::string &key) const;
   size_t GetSize() const;

private:
   mutable std::mutex _mutex;
   std::map<std::string, Brask::Ref<Any>> _values;
};

}  // namespace Pektra
