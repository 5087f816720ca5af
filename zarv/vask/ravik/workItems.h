#pragma once

// Work the agent hands to the process thread pool.

#include <cstdint>

#include "tamsk/lib/brask/main/functor.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/scheduledItem.h"

// Runs the functor once on the process pool after the delay (microseconds, not negative), under the
// operation id ("opID" log context) that the calling thread has now. The item's handle comes back
// through out; cancelling it before the run keeps the functor from running. Without propagate, a
// framework exception leaving the functor is logged and dropped; otherwise it goes on to the pool.
// InvalidStateException when the process has no pool.
void ZarvUtil_ScheduleTimerWrapper(const Brask::Functor<void> &functor, int64_t delayMicros,
                                   Brask::Ref<Brask::System::ScheduledItem> &out, bool propagate);
