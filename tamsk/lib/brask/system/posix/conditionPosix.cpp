#include "tamsk/lib/brask/system/posix/conditionPosix.h"

#include <time.h>

#include <algorithm>
#include <cerrno>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/thread.h"

namespace Brask {
namespace System {

ConditionPosix::ConditionPosix() {
   // Timed waits run on the monotonic clock, so a step of the system time neither ends them early
   // nor stretches them.
   pthread_condattr_t attr;
   int rc = pthread_condattr_init(&attr);
   if (rc == 0) {
      rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
      if (rc == 0) {
         rc = pthread_cond_init(&_cond, &attr);
      }
      pthread_condattr_destroy(&attr);
   }
   if (rc != 0) {
      ThrowSystemException(rc);
   }
}

ConditionPosix::~ConditionPosix() { pthread_cond_destroy(&_cond); }

bool ConditionPosix::Wait(Lockable *lock) { return WaitInt(lock, -1); }

bool ConditionPosix::TimedWait(Lockable *lock, int64_t timeoutMicros) {
   if (timeoutMicros < 0) {
      return false;
   }
   return WaitInt(lock, timeoutMicros);
}

void ConditionPosix::AddGrant(int64_t count) {
   if (count > 0) {
      _grants.push_back({++_generation, count});
      _pending += count;
   }
}

bool ConditionPosix::TryConsume(uint64_t entered) {
   for (auto it = _grants.begin(); it != _grants.end(); ++it) {
      if (it->generation > entered && it->remaining > 0) {
         --it->remaining;
         --_pending;
         while (!_grants.empty() && _grants.front().remaining == 0) {
            _grants.pop_front();
         }
         return true;
      }
   }
   return false;
}

void ConditionPosix::Signal() {
   _mutex.Lock();
   // One more grant while some waiter is not covered yet; every waiter is woken, since the POSIX
   // signal could pick one that entered after the grant and may not take it.
   AddGrant(_waiters > _pending ? 1 : 0);
   int rc = pthread_cond_broadcast(&_cond);
   _mutex.Unlock();
   if (rc != 0) {
      ThrowSystemException(rc);
   }
}

void ConditionPosix::Broadcast() {
   _mutex.Lock();
   AddGrant(_waiters - _pending);
   int rc = pthread_cond_broadcast(&_cond);
   _mutex.Unlock();
   if (rc != 0) {
      ThrowSystemException(rc);
   }
}

int64_t ConditionPosix::GetWaiterCount() {
   LockHolder<Mutex> hold(_mutex);
   return _waiters;
}

void ConditionPosix::Leave() {
   --_waiters;
   // A grant nobody may take any more (its waiters all left) would keep later signals from
   // counting; with no waiter left, nothing is owed.
   if (_waiters == 0) {
      _grants.clear();
      _pending = 0;
   }
}

bool ConditionPosix::WaitInt(Lockable *lock, int64_t timeoutMicros) {
   _mutex.Lock();
   // The caller's lock goes only once the internal mutex is held: a signaller needs the internal
   // mutex, so a signal sent after the caller's lock was released cannot be missed.
   lock->Unlock();
   ++_waiters;
   const uint64_t entered = _generation;
   bool result = false;
   try {
      if (timeoutMicros < 0) {
         while (!TryConsume(entered)) {
            _mutex.ClearOwner();
            int rc = pthread_cond_wait(&_cond, _mutex.Native());
            _mutex.SetOwner();
            if (rc != 0) {
               ThrowSystemException(rc);
            }
         }
         result = true;
      } else {
         result = TimedWaitInt(timeoutMicros, entered);
      }
   } catch (...) {
      Leave();
      _mutex.Unlock();
      lock->Lock();
      throw;
   }
   Leave();
   _mutex.Unlock();
   lock->Lock();
   return result;
}

bool ConditionPosix::TimedWaitInt(int64_t timeoutMicros, uint64_t entered) {
   // A move of a simulated clock wakes this condition's waiters, who read the clock again.
   ClockWait wait(GetMonotonicMicros() + timeoutMicros, ClockWait::Wake::kCallback,
                  [this] { pthread_cond_broadcast(&_cond); });
   int64_t remaining = std::min(wait.Left(), timeoutMicros);
   for (;;) {
      // The deadline lives on the installed clock; each pass is an absolute time of the kernel's
      // monotonic clock, the one the POSIX condition waits on. A simulated clock that does not wake
      // its waiters is re-read in short passes.
      int64_t pass = std::max<int64_t>(0, wait.RealWaitMicros(remaining));
      timespec abstime;
      clock_gettime(CLOCK_MONOTONIC, &abstime);
      const int64_t until = static_cast<int64_t>(abstime.tv_sec) * 1000000 + abstime.tv_nsec / 1000 + pass;
      abstime.tv_sec = static_cast<time_t>(until / 1000000);
      abstime.tv_nsec = static_cast<long>(until % 1000000) * 1000;
      _mutex.ClearOwner();
      int rc = pthread_cond_timedwait(&_cond, _mutex.Native(), &abstime);
      _mutex.SetOwner();
      if (rc != 0 && rc != ETIMEDOUT) {
         ThrowSystemException(rc);
      }
      if (TryConsume(entered)) {
         return true;
      }
      remaining = wait.Left();
      // At the deadline itself the wait is over too: a clock that does not move (a simulated one)
      // must not keep a zero timeout waiting.
      if (remaining <= 0) {
         return false;
      }
   }
}

}  // namespace System
}  // namespace Brask
