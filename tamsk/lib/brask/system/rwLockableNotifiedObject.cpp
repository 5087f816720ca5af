#include "tamsk/lib/brask/system/rwLockableNotifiedObject.h"

#include "tamsk/lib/brask/system/systemFactory.h"

namespace Brask {
namespace System {

RWLockableNotifiedObjectImpl::RWLockableNotifiedObjectImpl(RWLockKind kind) {
   GetSystemFactory()->CreateRWLock(kind, &_lock);
}

RWLockableNotifiedObjectImpl::~RWLockableNotifiedObjectImpl() = default;

void RWLockableNotifiedObjectImpl::Unlock() {
   if (!_lock->IsWriteLockedByCurrentThread()) {
      _lock->Unlock();
      return;
   }
   _lock->Downgrade();
   try {
      OnWriteUnlock();
   } catch (...) {
      _lock->Unlock();
      throw;
   }
   _lock->Unlock();
}

void RWLockableNotifiedObjectImpl::Downgrade() {
   _lock->Downgrade();
   OnWriteUnlock();
}

}  // namespace System
}  // namespace Brask
