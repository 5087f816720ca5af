#pragma once

// The calling thread's request context: values set on a thread through a scope travel with every
// call the thread makes through a stub, over the stub's own values of the same keys. The context
// exists once some code on the thread set a value and lives until the thread ends. A scope must end
// on the thread that made it.

#include <string>

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/pektra/requestContext.h"

namespace Pektra {
namespace ThreadRequestContext {

// The calling thread's context, or null.
RequestContext *Get();
// The calling thread's text value of key, empty when unset.
std::string GetValue(const std::string &key);
// The context that goes out with a call of a stub that has stubContext (may be null): the
// thread's context set over the stub's, the one of them that exists, or null.
Brask::Ref<RequestContext> GetMerged(RequestContext *stubContext);

class ScopedValue {
public:
   // Sets nothing until Set.
   ScopedValue() = default;
   ScopedValue(const std::string &key, const std::string &value);
   ~ScopedValue();
   ScopedValue(const ScopedValue &) = delete;
   ScopedValue &operator=(const ScopedValue &) = delete;

   // Another value for the scope's own key keeps what the key had before the scope; another key
   // restores the first key before the new one is set.
   void Set(const std::string &key, const std::string &value);

private:
   void Swap(ScopedValue &other) noexcept;

   bool _active = false;
   std::string _key;
   Brask::Ref<Any> _previous;
};

}  // namespace ThreadRequestContext
}  // namespace Pektra
