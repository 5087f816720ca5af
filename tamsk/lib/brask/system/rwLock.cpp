#include "tamsk/lib/brask/system/rwLock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/panic.h"
#include "tamsk/lib/brask/system/perThread.h"

namespace Brask {
namespace System {

namespace {

[[noreturn]] void NotImplemented(const char *file, int line) { Panic("NOT_IMPLEMENTED %s:%d\n", file, line); }

void InitCond(pthread_cond_t *cond) {
   int rc = pthread_cond_init(cond, nullptr);
   if (rc != 0) {
      ThrowSystemException(rc);
   }
}

}  // namespace

// ---- shared by both policies ----

void RWLockCore::ReadLockFast() {
   int32_t old = _state.fetch_add(1, std::memory_order_acq_rel);
   if (old >= 0) {
      return;
   }
   // Undo the increment unless someone changed the state since; the writer's unlock resets the
   // word anyway.
   int32_t expected = old + 1;
   _state.compare_exchange_strong(expected, old, std::memory_order_acq_rel);
   ReadLockSlow();
}

void RWLockCore::ReadLockSlow() {
   _writerMutex.Lock();
   _state.fetch_add(1, std::memory_order_acq_rel);
   _writerMutex.Unlock();
}

bool RWLockCore::ClaimUpgrade() {
   uint8_t expected = 0;
   return _upgradePending.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
}

bool RWLockCore::TakeExclusive() {
   int32_t expected = 0;
   return _state.compare_exchange_strong(expected, kRWLockExclusive, std::memory_order_acq_rel);
}

// ---- writer-preferring ----

FairRWLockImpl::FairRWLockImpl() { InitCond(&_wakeCond); }

FairRWLockImpl::~FairRWLockImpl() { pthread_cond_destroy(&_wakeCond); }

void FairRWLockImpl::ReadLock() {
   // A waiting writer keeps the writer mutex, so from its announcement on new readers queue behind it.
   if (_waitingWriters.load(std::memory_order_acquire) == 0) {
      ReadLockFast();
   } else {
      ReadLockSlow();
   }
}

void FairRWLockImpl::SleepUntilDrained() {
   _wakeMutex.Lock();
   ++_sleepers;
   while (_drained == 0) {
      _wakeMutex.ClearOwner();
      pthread_cond_wait(&_wakeCond, _wakeMutex.Native());
      _wakeMutex.SetOwner();
   }
   _drained = 0;
   --_sleepers;
   _wakeMutex.Unlock();
}

void FairRWLockImpl::MarkDrained() {
   _wakeMutex.Lock();
   _drained = 1;
   if (_sleepers > 0) {
      pthread_cond_signal(&_wakeCond);
   }
   _wakeMutex.Unlock();
}

void FairRWLockImpl::WriteLock() {
   _waitingWriters.fetch_add(1, std::memory_order_acq_rel);
   _writerMutex.Lock();
   for (;;) {
      if (TakeExclusive()) {
         _waitingWriters.fetch_sub(1, std::memory_order_acq_rel);
         return;
      }
      if (_upgradePending.load(std::memory_order_acquire) == 0) {
         SleepUntilDrained();
      } else {
         // The upgrader needs the writer mutex; wait until its upgrade is over.
         _writerMutex.Unlock();
         _upgradeMutex.Lock();
         _upgradeMutex.Unlock();
         _writerMutex.Lock();
      }
   }
}

void FairRWLockImpl::Unlock() {
   if (_state.load(std::memory_order_acquire) < 1) {
      WriteUnlock();
   } else {
      ReadUnlock();
   }
}

void FairRWLockImpl::WriteUnlock() {
   _state.store(0, std::memory_order_release);
   _writerMutex.Unlock();
}

void FairRWLockImpl::ReadUnlock() {
   if (_state.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      MarkDrained();
   }
}

bool FairRWLockImpl::TryUpgrade() {
   if (!ClaimUpgrade()) {
      return false;
   }
   _upgradeMutex.Lock();
   // A writer asleep with the writer mutex must wake to see the upgrade and step aside.
   MarkDrained();
   _writerMutex.Lock();
   _state.fetch_sub(1, std::memory_order_acq_rel);
   _waitingWriters.fetch_add(1, std::memory_order_acq_rel);
   while (!TakeExclusive()) {
      SleepUntilDrained();
   }
   _waitingWriters.fetch_sub(1, std::memory_order_acq_rel);
   _upgradePending.store(0, std::memory_order_release);
   _upgradeMutex.Unlock();
   return true;
}

void FairRWLockImpl::Downgrade() {
   // Readers that failed their fast path meanwhile are not counted: they add themselves once the
   // writer mutex is free.
   _state.store(1, std::memory_order_release);
   _writerMutex.Unlock();
}

bool FairRWLockImpl::IsReadLockedByCurrentThread() const { NotImplemented(__FILE__, __LINE__); }

bool FairRWLockImpl::IsNotLockedByCurrentThread() const { NotImplemented(__FILE__, __LINE__); }

// ---- reader-preferring ----

UnfairRWLockImpl::UnfairRWLockImpl() { InitCond(&_wakeCond); }

UnfairRWLockImpl::~UnfairRWLockImpl() { pthread_cond_destroy(&_wakeCond); }

// Called with the writer mutex held; it is released while asleep.
void UnfairRWLockImpl::SleepOnWake() {
   _sleepers.fetch_add(1, std::memory_order_relaxed);
   _writerMutex.ClearOwner();
   pthread_cond_wait(&_wakeCond, _writerMutex.Native());
   _writerMutex.SetOwner();
   _sleepers.fetch_sub(1, std::memory_order_relaxed);
}

// Writers and the upgrader sleep on one condition, so the wake-up this writer may have taken was
// meant for the upgrader: pass it on before waiting for the upgrade to end.
void UnfairRWLockImpl::StepAside() {
   if (_sleepers.load(std::memory_order_relaxed) > 0) {
      pthread_cond_signal(&_wakeCond);
   }
   _writerMutex.Unlock();
   _upgradeMutex.Lock();
   _upgradeMutex.Unlock();
   _writerMutex.Lock();
}

void UnfairRWLockImpl::WriteLock() {
   _writerMutex.Lock();
   for (;;) {
      // While an upgrade is under way the upgrader, which has given up its shared hold, must win.
      if (_upgradePending.load(std::memory_order_acquire) != 0) {
         StepAside();
         continue;
      }
      if (TakeExclusive()) {
         return;
      }
      SleepOnWake();
   }
}

void UnfairRWLockImpl::Unlock() {
   if (_state.load(std::memory_order_acquire) < 1) {
      WriteUnlock();
   } else {
      ReadUnlock();
   }
}

void UnfairRWLockImpl::ReadUnlock() {
   if (_state.fetch_sub(1, std::memory_order_acq_rel) != 1) {
      return;
   }
   // A temporary shared hold keeps writers out while the sleepers are woken.
   int32_t expected = 0;
   if (_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
      _writerMutex.Lock();
      if (_sleepers.load(std::memory_order_relaxed) > 0) {
         pthread_cond_signal(&_wakeCond);
      }
      _state.fetch_sub(1, std::memory_order_acq_rel);
      _writerMutex.Unlock();
   }
}

void UnfairRWLockImpl::WriteUnlock() {
   _state.store(0, std::memory_order_release);
   if (_sleepers.load(std::memory_order_relaxed) > 0) {
      pthread_cond_signal(&_wakeCond);
   }
   _writerMutex.Unlock();
}

bool UnfairRWLockImpl::TryUpgrade() {
   if (!ClaimUpgrade()) {
      return false;
   }
   _upgradeMutex.Lock();
   _writerMutex.Lock();
   _state.fetch_sub(1, std::memory_order_acq_rel);
   while (!TakeExclusive()) {
      SleepOnWake();
   }
   _upgradePending.store(0, std::memory_order_release);
   _upgradeMutex.Unlock();
   return true;
}

void UnfairRWLockImpl::Downgrade() {
   _state.store(1, std::memory_order_release);
   if (_sleepers.load(std::memory_order_relaxed) > 0) {
      pthread_cond_signal(&_wakeCond);
   }
   _writerMutex.Unlock();
}

// ---- per-thread read holds ----

namespace ReadHoldTable {

namespace {

struct Entry {
   uint64_t lock;
   int32_t count;
};

constexpr uint32_t kGrowth = 10;

struct Table {
   Entry *entries = nullptr;
   uint32_t capacity = 0;
   uint32_t count = 0;
   ~Table() { delete[] entries; }
};

// Locks are still taken while the thread or the process is torn down (a static logger's close).
Table &ThisThread() { return PerThread<Table>::Get(); }

}  // namespace

int32_t *Find(uint64_t lock) {
   Table &t = ThisThread();
   for (uint32_t i = t.count; i > 0; --i) {
      if (t.entries[i - 1].lock == lock) {
         return &t.entries[i - 1].count;
      }
   }
   return nullptr;
}

int32_t *Add(uint64_t lock) {
   Table &t = ThisThread();
   if (t.count == t.capacity) {
      Entry *grown = new Entry[t.capacity + kGrowth]();
      if (t.count > 0) {
         std::memcpy(grown, t.entries, sizeof(Entry) * t.count);
      }
      delete[] t.entries;
      t.entries = grown;
      t.capacity += kGrowth;
   }
   t.entries[t.count] = Entry{lock, 0};
   return &t.entries[t.count++].count;
}

void Remove(uint64_t lock) {
   Table &t = ThisThread();
   for (uint32_t i = t.count; i > 0; --i) {
      if (t.entries[i - 1].lock == lock) {
         for (uint32_t j = i; j < t.count; ++j) {
            t.entries[j - 1] = t.entries[j];
         }
         --t.count;
         return;
      }
   }
}

}  // namespace ReadHoldTable

}  // namespace System
}  // namespace Brask
