#include "tamsk/lib/brask/system/lockableObject.h"

#include "tamsk/lib/brask/system/systemFactory.h"

namespace Brask {
namespace System {

LockableObjectImpl::LockableObjectImpl() { GetSystemFactory()->CreateMutex(&_mutex); }

LockableObjectImpl::~LockableObjectImpl() = default;

RWLockableObjectImpl::RWLockableObjectImpl(RWLockKind kind) { GetSystemFactory()->CreateRWLock(kind, &_lock); }

RWLockableObjectImpl::~RWLockableObjectImpl() = default;

WaitableObjectImpl::WaitableObjectImpl() { GetSystemFactory()->CreateCondition(&_condition); }

WaitableObjectImpl::~WaitableObjectImpl() = default;

}  // namespace System
}  // namespace Brask
