#pragma once

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/condition.h"
#include "tamsk/lib/brask/system/lockable.h"
#include "tamsk/lib/brask/system/rwLock.h"

namespace Brask {
namespace System {

// The one place where requests for operating-system objects become their POSIX implementations.
// Every operation creates the object, gives it its first reference, stores it into the out
// parameter and then releases what the out parameter held; when creation throws, the out parameter
// keeps its previous value.
class SystemFactory {
public:
   virtual void CreateMutex(Ref<LockableObject> *out) = 0;
   // kind: kRWLockReaderPreferring (0), kRWLockWriterPreferring (1 or 3), anything else the plain
   // writer-preferring lock.
   virtual void CreateRWLock(RWLockKind kind, Ref<RWLockableObject> *out) = 0;
   virtual void CreateCondition(Ref<Condition> *out) = 0;

protected:
   virtual ~SystemFactory() = default;
};

// The process-wide factory: created on the first call (during static initialisation), never
// replaced or destroyed.
SystemFactory *GetSystemFactory();

}  // namespace System
}  // namespace Brask
