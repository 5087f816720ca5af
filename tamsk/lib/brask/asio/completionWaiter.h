#pragma once

#include <cstdint>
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
   // As Wait, but when timeoutUs (negative: no limit) runs out first, the waiter completes with
   // timedOut instead; a later Complete is then ignored.
   void Wait(int64_t timeoutUs, const Exception &timedOut);

private:
   bool _done = false;
   std::shared_ptr<Exception> _error;
};

}  // namespace System
}  // namespace Brask
