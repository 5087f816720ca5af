#pragma once

#include <cstdint>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/system/lockable.h"

namespace Brask {
namespace System {

// A condition used with a separate lock of the caller, which the caller holds around every wait.
// Signals are counted: a wait returns only by consuming one, and a signal sent while nobody waits
// is lost.
class Condition : public virtual Object {
public:
   // Always true.
   virtual bool Wait(Lockable *lock) = 0;
   // False when the timeout (microseconds of the monotonic clock) passed without a signal; a
   // negative timeout returns false at once without touching the lock.
   virtual bool TimedWait(Lockable *lock, int64_t timeoutMicros) = 0;
   virtual void Signal() = 0;
   virtual void Broadcast() = 0;

protected:
   ~Condition() = default;
};

}  // namespace System
}  // namespace Brask
