#include "tamsk/lib/brask/asio/completionWaiter.h"

#include "tamsk/lib/brask/system/mutex.h"

namespace Brask {
namespace System {

void CompletionWaiter::Complete(const Exception *error) {
   std::shared_ptr<Exception> copy(error ? error->Clone() : nullptr);
   LockHolder<CompletionWaiter> lock(*this);
   _error.swap(copy);
   _done = true;
   Signal();
}

void CompletionWaiter::Wait() {
   std::shared_ptr<Exception> error;
   {
      LockHolder<CompletionWaiter> lock(*this);
      while (!_done) {
         WaitableObjectImpl::Wait();
      }
      error = _error;
   }
   if (error) {
      error->Throw();
   }
}

}  // namespace System
}  // namespace Brask
