#pragma once

// The base of the agent's served objects that guard their fields with one object lock: a
// re-entrant lock, made on first use and named after the object's type and id. The reader-writer
// interface that the property side locks through takes that same lock, so the object's own code
// and the property collector's readers serialise on one mutex.

#include <atomic>
#include <cstdint>
#include <string>

#include "zarv/common/zarvMoBase.h"
#include "zarv/common/zarvMutex.h"

class ZarvMoMutexed : public ZarvMoBase {
public:
   // Re-entrant: the holding thread may take it again, and releases it with as many Unlocks. The
   // last Unlock first commits the property changes announced under the lock.
   void Lock();
   void Unlock() override;
   // The lock itself, for waits and broadcasts on its condition ("ZarvMoMutexed(<type>)#<id>").
   ZarvMutex &GetMutex();

   // The reader-writer interface: both forms are the one re-entrant lock.
   void ReadLock() override { Lock(); }
   void WriteLock() override { Lock(); }
   // A single lock has nothing to downgrade to.
   void Downgrade() override {}
   // Not provided: an upgrade of a lock that has no shared form is a programming error.
   bool TryUpgrade() override;
   bool IsReadLockedByCurrentThread() const override { return IsHeldByCurrentThread(); }
   bool IsWriteLockedByCurrentThread() const override { return IsHeldByCurrentThread(); }
   bool IsNotLockedByCurrentThread() const override { return !IsHeldByCurrentThread(); }

protected:
   ZarvMoMutexed(std::string moId, int32_t rank);
   ~ZarvMoMutexed() override;

private:
   bool IsHeldByCurrentThread() const;

   std::atomic<ZarvMutex *> _mutex{nullptr};
   int32_t _rank;
   uint32_t _depth = 0;  // only the holder reads and writes it
};

class ZarvMoMutexedHold {
public:
   explicit ZarvMoMutexedHold(ZarvMoMutexed &object) : _object(object) { _object.Lock(); }
   ~ZarvMoMutexedHold() { _object.Unlock(); }
   ZarvMoMutexedHold(const ZarvMoMutexedHold &) = delete;
   ZarvMoMutexedHold &operator=(const ZarvMoMutexedHold &) = delete;

private:
   ZarvMoMutexed &_object;
};
