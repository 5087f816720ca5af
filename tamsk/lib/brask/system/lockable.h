#pragma once

#include "tamsk/lib/brask/main/object.h"

namespace Brask {
namespace System {

// Anything that can be locked exclusively and can tell whether the caller holds it.
class Lockable {
public:
   virtual void Lock() = 0;
   virtual void Unlock() = 0;
   virtual bool IsLockedByCurrentThread() const = 0;

protected:
   ~Lockable() = default;
};

// A counted lockable: the interface of the factory's mutexes and of every lockable object.
class LockableObject : public Lockable, public virtual Object {
protected:
   ~LockableObject() = default;
};

// Shared (read) and exclusive (write) holds; Unlock releases whichever hold the caller has.
class RwLockable {
public:
   virtual void ReadLock() = 0;
   virtual void WriteLock() = 0;
   virtual void Unlock() = 0;
   // Turns the caller's single shared hold into the exclusive hold; false, with nothing changed,
   // when another thread's upgrade is already under way.
   virtual bool TryUpgrade() = 0;
   virtual void Downgrade() = 0;
   virtual bool IsReadLockedByCurrentThread() const = 0;
   virtual bool IsWriteLockedByCurrentThread() const = 0;
   virtual bool IsNotLockedByCurrentThread() const = 0;

protected:
   ~RwLockable() = default;
};

class RWLockableObject : public RwLockable, public virtual Object {
protected:
   ~RWLockableObject() = default;
};

}  // namespace System
}  // namespace Brask
