#pragma once

// A reader-writer lockable object that is told each time a writer gives the exclusive hold up,
// while the caller still holds the lock shared: served objects commit what they changed under the
// write lock there, before another writer can start.

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/lockable.h"
#include "tamsk/lib/brask/system/rwLock.h"

namespace Brask {
namespace System {

class RWLockableNotifiedObject : public virtual RWLockableObject {
public:
   // Runs after a write hold became a read hold (on Unlock of the writer and on Downgrade).
   virtual void OnWriteUnlock() = 0;
   // Whether the object's changes made under the write lock wait for OnWriteUnlock.
   virtual bool DefersNotifications() = 0;

protected:
   ~RWLockableNotifiedObject() = default;
};

class RWLockableNotifiedObjectImpl : public virtual RWLockableNotifiedObject, public ObjectImpl {
public:
   // The writer-preferring lock with per-thread counting, so that the downgraded writer's read hold
   // is counted like any other.
   explicit RWLockableNotifiedObjectImpl(RWLockKind kind = 3);
   ~RWLockableNotifiedObjectImpl() override;

   void ReadLock() override { _lock->ReadLock(); }
   void WriteLock() override { _lock->WriteLock(); }
   // The writer's Unlock downgrades, runs OnWriteUnlock, then releases the read hold.
   void Unlock() override;
   bool TryUpgrade() override { return _lock->TryUpgrade(); }
   void Downgrade() override;
   bool IsReadLockedByCurrentThread() const override { return _lock->IsReadLockedByCurrentThread(); }
   bool IsWriteLockedByCurrentThread() const override { return _lock->IsWriteLockedByCurrentThread(); }
   bool IsNotLockedByCurrentThread() const override { return _lock->IsNotLockedByCurrentThread(); }

   void OnWriteUnlock() override {}
   bool DefersNotifications() override { return true; }

private:
   Ref<RWLockableObject> _lock;
};

}  // namespace System
}  // namespace Brask
