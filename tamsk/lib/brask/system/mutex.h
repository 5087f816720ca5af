#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/system/lockable.h"

namespace Brask {
namespace System {

// The POSIX id of the calling thread as stored in lock owner words (0 is never a live thread).
inline pthread_t CurrentPosixThread() noexcept { return pthread_self(); }

// A plain, non-recursive mutex that remembers its holder. Embedded by value where a lock must not
// allocate or be counted (the address stripes, weak links, the inside of the other locks).
class Mutex {
public:
   Mutex() noexcept { pthread_mutex_init(&_mutex, nullptr); }
   ~Mutex() { pthread_mutex_destroy(&_mutex); }
   Mutex(const Mutex &) = delete;
   Mutex &operator=(const Mutex &) = delete;

   void Lock() noexcept {
      pthread_mutex_lock(&_mutex);
      SetOwner();
   }
   void Unlock() noexcept {
      ClearOwner();
      pthread_mutex_unlock(&_mutex);
   }
   bool IsLockedByCurrentThread() const noexcept {
      return pthread_equal(_owner.load(std::memory_order_relaxed), CurrentPosixThread()) != 0;
   }

   // For code that waits on a POSIX condition with this mutex: the owner is cleared while the
   // thread sleeps and restored once it holds the mutex again.
   pthread_mutex_t *Native() noexcept { return &_mutex; }
   void SetOwner() noexcept { _owner.store(CurrentPosixThread(), std::memory_order_relaxed); }
   void ClearOwner() noexcept { _owner.store(pthread_t{}, std::memory_order_relaxed); }

private:
   pthread_mutex_t _mutex;
   // Written only by the holder; any thread may read it to ask whether it is the holder.
   std::atomic<pthread_t> _owner{};
};

// A bare POSIX condition (on the monotonic clock) waited on with a Mutex held, for the hand-off queues
// of the thread pool. Errors come back as numbers so that callers can release their lock first and
// throw afterwards.
class MutexCondition {
public:
   // Throws the system exception when the condition cannot be created.
   MutexCondition();
   ~MutexCondition() { pthread_cond_destroy(&_cond); }
   MutexCondition(const MutexCondition &) = delete;
   MutexCondition &operator=(const MutexCondition &) = delete;

   // The mutex's holder is cleared while the thread sleeps.
   int Wait(Mutex &mutex) noexcept {
      mutex.ClearOwner();
      int rc = pthread_cond_wait(&_cond, mutex.Native());
      mutex.SetOwner();
      return rc;
   }
   // Until woken or the kernel's monotonic clock reaches until; ETIMEDOUT when it did.
   int TimedWait(Mutex &mutex, const timespec &until) noexcept {
      mutex.ClearOwner();
      int rc = pthread_cond_timedwait(&_cond, mutex.Native(), &until);
      mutex.SetOwner();
      return rc;
   }
   int Signal() noexcept { return pthread_cond_signal(&_cond); }
   int Broadcast() noexcept { return pthread_cond_broadcast(&_cond); }

private:
   pthread_cond_t _cond;
};

// The counted mutex behind every lockable object; made by the system factory's CreateMutex.
class MutexImpl : public virtual LockableObject, public ObjectImpl {
public:
   MutexImpl() = default;
   ~MutexImpl() override;

   void Lock() override { _mutex.Lock(); }
   void Unlock() override { _mutex.Unlock(); }
   bool IsLockedByCurrentThread() const override { return _mutex.IsLockedByCurrentThread(); }

private:
   Mutex _mutex;
};

// Holds a lockable for one scope.
template <class L>
class LockHolder {
public:
   explicit LockHolder(L &lock) : _lock(lock) { _lock.Lock(); }
   ~LockHolder() { _lock.Unlock(); }
   LockHolder(const LockHolder &) = delete;
   LockHolder &operator=(const LockHolder &) = delete;

private:
   L &_lock;
};

}  // namespace System
}  // namespace Brask
