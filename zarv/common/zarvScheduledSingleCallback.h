#pragma once

// A one-shot, re-armable timer: the target runs once after a delay on a pool thread, and can be armed
// again at any time, also while it runs, without two runs ever overlapping and without pending runs
// piling up. A Schedule made during a run takes effect when the run ends.

#include <cstdint>
#include <string>

#include "tamsk/lib/brask/main/functor.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/scheduledItem.h"
#include "zarv/common/zarvMutex.h"

class ZarvScheduledSingleCallback : public Brask::ObjectImpl {
public:
   using Target = Brask::Functor<void>;

   explicit ZarvScheduledSingleCallback(const Target &target);
   // The lock gets the given name instead of "ZarvScheduledSingleCallback".
   ZarvScheduledSingleCallback(const Target &target, const std::string &lockName);
   ~ZarvScheduledSingleCallback() override;

   // Arms the callback to run after the delay (microseconds, not negative); true when this call
   // armed it. False when it is armed already (the earlier time stands), when it was cancelled, or,
   // with respectMinInterval, when less than the minimum interval has passed since the last run
   // started. Before the first run nothing holds a request back: the interval keeps runs apart, and
   // a monotonic clock that started at boot less than an interval ago must not refuse the first one.
   // A negative delay throws InvalidArgumentException.
   bool Schedule(int64_t delayMicros, bool respectMinInterval = false);
   // As Schedule, for a run due at a point of the monotonic clock (microseconds); a point already
   // passed runs at once. A caller that computed the due time from its own clock read keeps it
   // exactly: a delay made from it would count again from this call's read.
   bool ScheduleAt(int64_t dueMicros, bool respectMinInterval = false);

   // For good: a pending run is withdrawn, a run that has begun finishes but is not followed by
   // another, and Schedule refuses from now on.
   void Cancel();

   // The next run takes the new target; a run that has begun keeps the one it took.
   void SetTarget(const Target &target);
   void SetMinInterval(int64_t micros);

   bool IsArmed() const;
   bool IsRunning() const;

private:
   bool ArmAt(int64_t now, int64_t dueMicros, bool respectMinInterval);
   void ScheduleInt(int64_t dueMicros);
   void Callback();
   void Reschedule();

   // Every field below is guarded by _lock.
   Target _target;
   bool _armed = false;
   bool _running = false;
   bool _cancelled = false;
   Brask::Ref<ZarvMutex> _lock;
   int64_t _dueTime = 0;  // monotonic microseconds of a re-arm asked for during a run
   int64_t _lastRunStart = 0;  // monotonic microseconds; 0 before the first run
   bool _hasRun = false;
   int64_t _minInterval = 0;  // microseconds
   Brask::Ref<Brask::System::ScheduledItem> _pending;
};
