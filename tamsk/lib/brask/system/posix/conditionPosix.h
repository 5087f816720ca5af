#pragma once

#include <pthread.h>

#include <cstdint>
#include <deque>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/system/condition.h"
#include "tamsk/lib/brask/system/mutex.h"

namespace Brask {
namespace System {

class ConditionPosix : public Condition, public ObjectImpl {
public:
   // Throws when the POSIX condition cannot be initialised.
   ConditionPosix();
   ~ConditionPosix() override;

   bool Wait(Lockable *lock) override;
   bool TimedWait(Lockable *lock, int64_t timeoutMicros) override;
   void Signal() override;
   void Broadcast() override;

   // Threads inside a wait right now (diagnostics and tests).
   int64_t GetWaiterCount();

private:
   // Signals are granted to the threads waiting when they were sent: a grant of generation g can
   // be consumed only by a waiter that entered before g. A thread starting to wait just after a
   // broadcast therefore cannot take the wake-up of one that was already waiting.
   struct Grant {
      uint64_t generation;
      int64_t remaining;
   };

   bool WaitInt(Lockable *lock, int64_t timeoutMicros);
   bool TimedWaitInt(int64_t timeoutMicros, uint64_t entered);
   // Consumes the oldest grant the waiter that entered at that generation may take.
   bool TryConsume(uint64_t entered);
   void AddGrant(int64_t count);
   void Leave();

   Mutex _mutex;
   pthread_cond_t _cond;
   int64_t _waiters = 0;  // under _mutex
   int64_t _pending = 0;  // under _mutex; signals granted and not yet consumed (sum of _grants)
   uint64_t _generation = 0;  // under _mutex
   std::deque<Grant> _grants;  // under _mutex; oldest first
};

}  // namespace System
}  // namespace Brask
