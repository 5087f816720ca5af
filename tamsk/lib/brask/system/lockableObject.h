#pragma once

#include <cstdint>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/condition.h"
#include "tamsk/lib/brask/system/lockable.h"
#include "tamsk/lib/brask/system/rwLock.h"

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

// Base of counted objects that carry their own reader-writer lock of the given kind (made by the
// system factory).
class RWLockableObjectImpl : public virtual RWLockableObject, public ObjectImpl {
public:
   explicit RWLockableObjectImpl(RWLockKind kind);
   ~RWLockableObjectImpl() override;

   void ReadLock() override { _lock->ReadLock(); }
   void WriteLock() override { _lock->WriteLock(); }
   void Unlock() override { _lock->Unlock(); }
   bool TryUpgrade() override { return _lock->TryUpgrade(); }
   void Downgrade() override { _lock->Downgrade(); }
   bool IsReadLockedByCurrentThread() const override { return _lock->IsReadLockedByCurrentThread(); }
   bool IsWriteLockedByCurrentThread() const override { return _lock->IsWriteLockedByCurrentThread(); }
   bool IsNotLockedByCurrentThread() const override { return _lock->IsNotLockedByCurrentThread(); }

private:
   Ref<RWLockableObject> _lock;
};

enum class RWHold { Shared, Exclusive };

// Holds a reader-writer lockable shared or exclusively for one scope.
template <class L>
class RWLockHolder {
public:
   RWLockHolder(L &lock, RWHold hold) : _lock(lock) {
      if (hold == RWHold::Shared) {
         _lock.ReadLock();
      } else {
         _lock.WriteLock();
      }
   }
   ~RWLockHolder() { _lock.Unlock(); }
   RWLockHolder(const RWLockHolder &) = delete;
   RWLockHolder &operator=(const RWLockHolder &) = delete;

private:
   L &_lock;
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
