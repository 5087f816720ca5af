#include "zarv/common/zarvMoMutexed.h"

#include "lib/misc/verify.h"
#include "tamsk/lib/pektra/typeInfo.h"

ZarvMoMutexed::ZarvMoMutexed(std::string moId, int32_t rank) : ZarvMoBase(std::move(moId)), _rank(rank) {}

ZarvMoMutexed::~ZarvMoMutexed() {
   if (ZarvMutex *mutex = _mutex.load()) {
      mutex->DecRef();
   }
}

ZarvMutex &ZarvMoMutexed::GetMutex() {
   ZarvMutex *mutex = _mutex.load(std::memory_order_acquire);
   if (mutex != nullptr) {
      return *mutex;
   }
   // Made once: of two threads that race here, the loser's lock is dropped again.
   auto *made = new ZarvMutex("ZarvMoMutexed(" + GetManagedType()->GetName() + ")#" + _GetMoRef()->GetId(), _rank);
   made->IncRef();
   ZarvMutex *expected = nullptr;
   if (!_mutex.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
      made->DecRef();
      return *expected;
   }
   return *made;
}

bool ZarvMoMutexed::IsHeldByCurrentThread() const {
   ZarvMutex *mutex = _mutex.load(std::memory_order_acquire);
   return mutex != nullptr && mutex->IsLockedByCurrentThread();
}

void ZarvMoMutexed::Lock() {
   ZarvMutex &mutex = GetMutex();
   if (mutex.IsLockedByCurrentThread()) {
      ++_depth;
      return;
   }
   mutex.Lock();
   _depth = 1;
}

void ZarvMoMutexed::Unlock() {
   if (_depth > 1) {
      --_depth;
      return;
   }
   // The changes go to the journal before another thread can change the object again; a commit
   // that throws still gives the lock up.
   struct Release {
      ZarvMoMutexed &object;
      ~Release() {
         object._depth = 0;
         object.GetMutex().Unlock();
      }
   } release{*this};
   OnWriteUnlock();
}

bool ZarvMoMutexed::TryUpgrade() { NOT_IMPLEMENTED(); }
