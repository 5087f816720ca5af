#pragma once

// The base of the agent's served objects that guard their fields with one object lock: a
// re-entrant lock, made on first use and named after the object's type and id.

#include <atomic>
#include <cstdint>
#include <string>

#include "zarv/common/zarvMoBase.h"
#include "zarv/common/zarvMutex.h"

class ZarvMoMutexed : public ZarvMoBase {
public:
   // Re-entrant: the holding thread may take it again, and releases it with as many Unlocks.
   void Lock();
   void Unlock();
   // The lock itself, for waits and broadcasts on its condition ("ZarvMoMutexed(<type>)#<id>").
   ZarvMutex &GetMutex();

protected:
   ZarvMoMutexed(std::string moId, int32_t rank);
   ~ZarvMoMutexed() override;

private:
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
