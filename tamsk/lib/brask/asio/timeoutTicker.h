#pragma once

// The process-wide watchdog of stream timeouts: a stream with an armed timeout registers once, and
// while any stream is registered one long task runs every 5 seconds, counts every operation in
// progress down by a tick and closes the streams whose operation ran out. Lock order: the ticker's
// lock before a stream's lock.

#include <unordered_set>

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/lockableObject.h"
#include "tamsk/lib/brask/system/scheduledItem.h"

namespace Brask {
namespace System {

class StreamBase;

class TimeoutTicker : public LockableObjectImpl {
public:
   // Created on first use and kept for the life of the process.
   static TimeoutTicker *GetInstance();

   TimeoutTicker();
   ~TimeoutTicker() override;

   // Adds the stream (held by plain pointer) and starts the ticks when none is pending.
   void Register(StreamBase *stream);
   // Removes the stream; the last removal cancels the pending tick.
   void Unregister(StreamBase *stream);
   // The scheduled work item.
   void Tick();

   // For tests.
   bool IsRegistered(StreamBase *stream);
   bool HasPendingTick();

private:
   void ScheduleTick();

   std::unordered_set<StreamBase *> _streams;
   Ref<ScheduledItem> _timer;
};

}  // namespace System
}  // namespace Brask
