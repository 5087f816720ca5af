#include "tamsk/lib/brask/asio/completionWaiter.h"

#include "tamsk/lib/brask/system/mutex.h"
#include "tamsk/lib/brask/system/thread.h"

namespace Brask {
namespace System {

void CompletionWaiter::Complete(const Exception *error) {
   std::shared_ptr<Exception> copy(error ? error->Clone() : nullptr);
   LockHolder<CompletionWaiter> lock(*this);
   if (_done) {
      return;
   }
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

void CompletionWaiter::Wait(int64_t timeoutUs, const Exception &timedOut) {
   if (timeoutUs < 0) {
      Wait();
      return;
   }
   std::shared_ptr<Exception> error;
   {
      LockHolder<CompletionWaiter> lock(*this);
      int64_t remaining = timeoutUs;
      while (!_done) {
         const int64_t before = GetMonotonicMicros();
         TimedWait(remaining);
         const int64_t spent = GetMonotonicMicros() - before;
         if (!_done && spent >= remaining) {
            _error.reset(timedOut.Clone());
            _done = true;
         }
         remaining -= spent;
      }
      error = _error;
   }
   if (error) {
      error->Throw();
   }
}

}  // namespace System
}  // namespace Brask
