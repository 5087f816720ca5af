#pragma once

#include <pthread.h>

#include <cstdint>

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
   bool WaitInt(Lockable *lock, int64_t timeoutMicros);
   bool TimedWaitInt(int64_t timeoutMicros);

   Mutex _mutex;
   pthread_cond_t _cond;
   int64_t _waiters = 0;  // under _mutex
   int64_t _pending = 0;  // under _mutex; signals granted and not yet consumed
};

}  // namespace System
}  // namespace Brask
