#pragma once

#include <memory>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/lockableObject.h"

namespace Brask {
namespace System {

// A one-shot completion on which a synchronous call blocks: completed once, waited on once.
class CompletionWaiter : public WaitableObjectImpl {
public:
   // Stores a clone of error (null for success) and wakes the waiter.
   void Complete(const Exception *error);
   // Returns once Complete ran; rethrows the stored error with its dynamic type.
   void Wait();

private:
   bool _done = false;
   std::shared_ptr<Exception> _error;
};

}  // namespace System
}  // namespace Brask
