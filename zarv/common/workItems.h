#pragma once

// Work the agent hands to the process thread pool. The agent makes no threads of its own: long
// tasks and delayed items go to the pool through these entry points, and every one of them runs
// inside RunWorkItem, which puts the item's operation id into the thread's log context ("opID") and
// request context ("operationID"), times the item and drops the faults an item may end with. Every
// entry point throws InvalidStateException when the process has no pool.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "tamsk/lib/brask/main/functor.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/scheduledItem.h"
#include "tamsk/lib/brask/system/threadPool.h"

// A long task under a fresh operation id: the caller's "opID", "-" when it has one, the name (or
// "SWI"), "-" and a new hexadecimal suffix. The name is not copied: pass a string literal.
// Without propagate a framework exception leaving the callable is logged and dropped; otherwise it
// goes on to the pool's worker.
void ZarvUtilScheduleWorkItem(const char *name, const Brask::Functor<void> &callable, bool propagate);
void ZarvUtil_ScheduleWorkItem(const Brask::Functor<void> &callable);
void ZarvUtil_ScheduleWorkItem(const char *name, const Brask::Functor<void> &callable);

// A long task under the given operation id.
void ZarvUtil_ScheduleWorkItemWithOpId(const std::string &opId, const Brask::Functor<void> &callable);

// The process pool: the application's, else the calling thread's; InvalidStateException without
// either.
Brask::System::ThreadPool *ZarvUtil_ProcessPool();

// Runs the functor once on the process pool after the delay (microseconds, not negative), under the
// operation id that the calling thread has now. The item's handle comes back through out;
// cancelling it before the run keeps the functor from running.
void ZarvUtil_ScheduleTimerWrapper(const Brask::Functor<void> &functor, int64_t delayMicros,
                                   Brask::Ref<Brask::System::ScheduledItem> &out, bool propagate);
// The same at a point of the monotonic clock (microseconds); a point already passed runs at once.
void ZarvUtil_ScheduleTimerAtWrapper(const Brask::Functor<void> &functor, int64_t dueMicros,
                                     Brask::Ref<Brask::System::ScheduledItem> &out, bool propagate);

namespace Vask {

// The body of every posted item. A ManagedObjectNotFound fault always ends the item normally,
// with an error line; without propagate so does any other framework exception.
void RunWorkItem(const std::string &opId, const char *name, const Brask::Functor<void> &callable, bool propagate);

// Calls the callable under the operation id (none when empty), timed as the item of that name
// ("InvokeWithOpId" when empty); both contexts are as before when it returns or throws.
void InvokeWithOpId(const std::string &opId, const char *name, const Brask::Functor<void> &callable);

// The next operation-id suffix in lower-case hexadecimal; bits other than 32 keep only the low
// 8 bits. The sequence restarts with every process: "1", "41a7", ...
std::string NewOpIdSuffix(uint32_t bits);

// The next number of the calling thread's own generator.
uint32_t Random32();

// Occurrences of one throttled message.
class LogErrorEntry : public Brask::ObjectImpl {
public:
   uint32_t count = 0;  // repeats in the current burst
   uint64_t lastTime = 0;  // monotonic microseconds of the last occurrence
   uint32_t loggedCount = 0;  // count when the message was last let through
   uint64_t lastLogTime = 0;  // monotonic microseconds of then
};
using LogErrorEntries = std::unordered_map<std::string, Brask::Ref<LogErrorEntry>>;

// Whether a message of key may be logged now: the first burst occurrences within the window pass,
// the rest of the window is held back. When repeats were held back, prefix receives "[n times] "
// (n counting this one); else it is left as it was. Takes no lock: serialise calls on one map.
bool ShouldLogError(const std::string &key, LogErrorEntries &entries, uint32_t burst, uint32_t windowMicros,
                    std::string &prefix);

}  // namespace Vask
