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

// Holds a reader-writer lockable shared (read) for one scope.
template <class L>
class ReadLockHolder {
public:
   explicit ReadLockHolder(L &lock) : _lock(lock) { _lock.ReadLock(); }
   ~ReadLockHolder() { _lock.Unlock(); }
   ReadLockHolder(const ReadLockHolder &) = delete;
   ReadLockHolder &operator=(const ReadLockHolder &) = delete;

private:
   L &_lock;
};

// Holds a reader-writer lockable exclusively (write) for one scope.
template <class L>
class WriteLockHolder {
public:
   explicit WriteLockHolder(L &lock) : _lock(lock) { _lock.WriteLock(); }
   ~WriteLockHolder() { _lock.Unlock(); }
   WriteLockHolder(const WriteLockHolder &) = delete;
   WriteLockHolder &operator=(const WriteLockHolder &) = delete;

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
