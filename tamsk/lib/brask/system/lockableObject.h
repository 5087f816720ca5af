#pragma once

#include <cstdint>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/condition.h"
#include "tamsk/lib/brask/system/lockable.h"

namespace Brask {
namespace System {

// Base of counted objects that carry their own mutex (made by the system factory). A constructor
// that cannot get its mutex fails with the factory's exception.
class LockableObjectImpl : public virtual LockableObject, public ObjectImpl {
public:
   LockableObjectImpl();
   ~LockableObjectImpl() override;

   void Lock() override { _mutex->Lock(); }
   void Unlock() override { _mutex->Unlock(); }
   bool IsLockedByCurrentThread() const override { return _mutex->IsLockedByCurrentThread(); }

private:
   Ref<LockableObject> _mutex;
};

// A lockable object with a condition of its own; the waits are made while holding the object's lock.
class WaitableObjectImpl : public LockableObjectImpl {
public:
   WaitableObjectImpl();
   ~WaitableObjectImpl() override;

   void Wait() { _condition->Wait(this); }
   // False when the timeout (microseconds) passed without a signal.
   bool TimedWait(int64_t timeoutMicros) { return _condition->TimedWait(this, timeoutMicros); }
   void Signal() { _condition->Signal(); }
   void Broadcast() { _condition->Broadcast(); }

private:
   Ref<Condition> _condition;
};

}  // namespace System
}  // namespace Brask
