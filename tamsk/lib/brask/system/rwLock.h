#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/system/lockable.h"
#include "tamsk/lib/brask/system/mutex.h"

namespace Brask {
namespace System {

// The argument of the factory's CreateRWLock. Values other than the named ones give the plain
// writer-preferring lock too.
using RWLockKind = int32_t;
constexpr RWLockKind kRWLockReaderPreferring = 0;  // counted per thread
constexpr RWLockKind kRWLockWriterPreferring = 1;  // counted per thread (3 is the same)
constexpr RWLockKind kRWLockPlain = 2;  // writer-preferring, not counted

// The mark of the exclusive hold in a policy's state word.
constexpr int32_t kRWLockExclusive = INT32_MIN;

// What both policies share: the state word (>= 0: shared holds; kRWLockExclusive marks the
// exclusive hold, plus increments of readers that failed their fast path meanwhile), the writer
// mutex (held for the whole exclusive hold) and the upgrade slot.
class RWLockCore {
public:
   RWLockCore() = default;
   RWLockCore(const RWLockCore &) = delete;
   RWLockCore &operator=(const RWLockCore &) = delete;

   bool IsWriteLockedByCurrentThread() const { return _writerMutex.IsLockedByCurrentThread(); }

   // Diagnostics and tests.
   int32_t GetState() const { return _state.load(); }
   bool IsUpgradePending() const { return _upgradePending.load() != 0; }

protected:
   // One atomic add unless a writer holds the lock; then it queues on the writer mutex.
   void ReadLockFast();
   // Queues on the writer mutex, behind the exclusive holder or a writer that keeps it.
   void ReadLockSlow();
   // False when another thread's upgrade is already under way.
   bool ClaimUpgrade();
   bool TakeExclusive();

   std::atomic<int32_t> _state{0};
   Mutex _writerMutex;
   std::atomic<uint8_t> _upgradePending{0};
   Mutex _upgradeMutex;
};

// Writer-preferring: once a writer has announced itself, new readers queue behind it. A thread
// must not take a second shared hold while a writer may be waiting (wrap it in RWLockWithTls).
class FairRWLockImpl : public RWLockCore {
public:
   FairRWLockImpl();
   ~FairRWLockImpl();

   void ReadLock();
   void WriteLock();
   // Decides between the shared and the exclusive hold by the state word.
   void Unlock();
   void ReadUnlock();
   void WriteUnlock();
   bool TryUpgrade();
   void Downgrade();
   // Not available without per-thread counting: these end the process.
   bool IsReadLockedByCurrentThread() const;
   bool IsNotLockedByCurrentThread() const;

   int32_t GetWaitingWriters() const { return _waitingWriters.load(); }

private:
   void SleepUntilDrained();
   void MarkDrained();

   std::atomic<int32_t> _waitingWriters{0};
   Mutex _wakeMutex;
   pthread_cond_t _wakeCond;
   uint32_t _drained = 0;  // under _wakeMutex
   int32_t _sleepers = 0;  // under _wakeMutex
};

// Reader-preferring: waiting writers do not stop new readers. Used only with per-thread counting.
class UnfairRWLockImpl : public RWLockCore {
public:
   UnfairRWLockImpl();
   ~UnfairRWLockImpl();

   void ReadLock() { ReadLockFast(); }
   void WriteLock();
   void Unlock();
   void ReadUnlock();
   void WriteUnlock();
   bool TryUpgrade();
   void Downgrade();

   int32_t GetSleepers() const { return _sleepers.load(); }

private:
   void SleepOnWake();
   void StepAside();

   pthread_cond_t _wakeCond;
   std::atomic<int32_t> _sleepers{0};  // changed only under _writerMutex
};

// The calling thread's shared holds, by lock identity. Entries stay in the order they were added
// and are searched from the last one backwards.
namespace ReadHoldTable {
// The entry's hold count, or null when the thread has none for the lock.
int32_t *Find(uint64_t lock);
// Appends an entry with count 0 and returns its count.
int32_t *Add(uint64_t lock);
void Remove(uint64_t lock);
}  // namespace ReadHoldTable

// Counts each thread's shared holds, so that a thread that already holds the lock shared never
// touches the shared state again and cannot queue behind a waiting writer.
template <class Policy>
class RWLockWithTls {
public:
   void ReadLock() {
      int32_t *count = ReadHoldTable::Find(Id());
      if (count == nullptr) {
         count = ReadHoldTable::Add(Id());
      }
      if (++*count == 1) {
         _policy.ReadLock();
      }
   }
   void WriteLock() { _policy.WriteLock(); }
   void Unlock() {
      int32_t *count = ReadHoldTable::Find(Id());
      if (count == nullptr) {
         _policy.WriteUnlock();
         return;
      }
      if (--*count == 0) {
         _policy.ReadUnlock();
         ReadHoldTable::Remove(Id());
      }
   }
   // Only correct from a single shared hold: the caller's entry goes whatever its count.
   bool TryUpgrade() {
      if (!_policy.TryUpgrade()) {
         return false;
      }
      ReadHoldTable::Remove(Id());
      return true;
   }
   void Downgrade() {
      _policy.Downgrade();
      int32_t *count = ReadHoldTable::Find(Id());
      if (count == nullptr) {
         count = ReadHoldTable::Add(Id());
      }
      *count = 1;
   }
   bool IsReadLockedByCurrentThread() const {
      const int32_t *count = ReadHoldTable::Find(Id());
      return count != nullptr && *count > 0;
   }
   bool IsWriteLockedByCurrentThread() const { return _policy.IsWriteLockedByCurrentThread(); }
   bool IsNotLockedByCurrentThread() const {
      return !IsReadLockedByCurrentThread() && !_policy.IsWriteLockedByCurrentThread();
   }

   Policy &GetPolicy() { return _policy; }

private:
   uint64_t Id() const { return reinterpret_cast<uint64_t>(&_policy); }

   Policy _policy;
};

template <class Policy>
class RWLockObjImpl : public virtual RWLockableObject, public ObjectImpl {
public:
   void ReadLock() override { _lock.ReadLock(); }
   void WriteLock() override { _lock.WriteLock(); }
   void Unlock() override { _lock.Unlock(); }
   bool TryUpgrade() override { return _lock.TryUpgrade(); }
   void Downgrade() override { _lock.Downgrade(); }
   bool IsReadLockedByCurrentThread() const override { return _lock.IsReadLockedByCurrentThread(); }
   bool IsWriteLockedByCurrentThread() const override { return _lock.IsWriteLockedByCurrentThread(); }
   bool IsNotLockedByCurrentThread() const override { return _lock.IsNotLockedByCurrentThread(); }

private:
   Policy _lock;
};

using CountedUnfairRWLock = RWLockObjImpl<RWLockWithTls<UnfairRWLockImpl>>;
using CountedFairRWLock = RWLockObjImpl<RWLockWithTls<FairRWLockImpl>>;
using PlainFairRWLock = RWLockObjImpl<FairRWLockImpl>;

}  // namespace System
}  // namespace Brask
