/*
 * Wraps callables so that they run on the process pool under an operation id, with timing and a
 * fixed treatment of exceptions. The scheduling functions settle the id on the calling thread,
 * then post a closure, either straight to the pool or as a timer on its long-task queue. On the
 * pool's thread the closure enters RunWorkItem, which decides what happens to exceptions, and
 * InvokeWithOpId, which sets up the contexts and the timer around the call. The id sequence is
 * shared by the whole process. ShouldLogError stands apart and works on a map that its caller
 * owns.
 */
#include "zarv/common/workItems.h"

#include <atomic>
#include <cstdio>
#include <utility>

#include "lib/misc/random.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/system/thread.h"
#include "tamsk/lib/brask/system/threadPool.h"
#include "pektl/pektlTypes.h"
#include "tamsk/lib/pektra/threadRequestContext.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/common/zarvProfiler.h"
#include "zarv/common/zarvProfilerTimer.h"

namespace {

using namespace Brask;

const char kOpIdKey[] = "opID";
const char kRequestOpIdKey[] = "operationID";

// The last number drawn by NewOpIdSuffix, from which the next one is computed.
std::atomic<uint32_t> gOpIdSeed{0};

// Puts an operation id into the thread's log context for one scope, whatever way it is left.
class OpIdScope {
public:
   // An empty id leaves the thread's present id in place instead of clearing it.
   explicit OpIdScope(const std::string &opId) : _set(!opId.empty()) {
      if (_set) {
         _previous = Service::SetLogContext(kOpIdKey, opId);
      }
   }
   ~OpIdScope() {
      if (_set) {
         Service::SetLogContext(kOpIdKey, _previous);
      }
   }
   // A copy would put the previous id back a second time.
   OpIdScope(const OpIdScope &) = delete;
   OpIdScope &operator=(const OpIdScope &) = delete;

private:
   bool _set;
   std::string _previous;
};

// The names pushed on a statistics builder for one scope, popped again on every exit.
class StatsScope {
public:
   StatsScope(PerfCounter::LwStatsBuilder *builder, const char *item) : _builder(builder) {
      if (_builder == nullptr) {
         return;
      }
      // Opens a scope first, so that the single PopScope in the destructor removes the names
      // pushed below together.
      _builder->PushScope();
      _builder->PushName("ActivationStats");
      _builder->PushName("ScheduledWorkItem");
      _builder->PushKeyValue("Item", item);
   }
   ~StatsScope() {
      if (_builder != nullptr) {
         _builder->PopScope();
      }
   }
   StatsScope(const StatsScope &) = delete;
   StatsScope &operator=(const StatsScope &) = delete;

private:
   PerfCounter::LwStatsBuilder *_builder;
};

// The closure outlives this call, so it owns the id and a copy of the callable; of the name it
// holds just the pointer.
void PostLongTask(std::string opId, const char *name, const Functor<void> &callable, bool propagate) {
   ZarvUtil_ProcessPool()->EnqueueLongTask(
      [opId = std::move(opId), name, callable, propagate] { Vask::RunWorkItem(opId, name, callable, propagate); });
}

}  // namespace

System::ThreadPool *ZarvUtil_ProcessPool() {
   // An application that has no pool falls through to the calling thread's pool.
   if (Service::App *app = Service::GetApp()) {
      if (System::ThreadPool *pool = app->GetThreadPool()) {
         return pool;
      }
   }
   // Programs without the application object (tools, tests) still post to their own pool.
   if (System::ThreadPool *pool = System::ThreadPool::GetCurrent()) {
      return pool;
   }
   throw InvalidStateException();
}

void ZarvUtilScheduleWorkItem(const char *name, const Functor<void> &callable, bool propagate) {
   // Read here, on the caller's thread, because the log context belongs to the thread and the
   // worker has its own.
   std::string parent = Service::GetLogContext(kOpIdKey);
   const char *label = name != nullptr && *name != '\0' ? name : "SWI";
   // With parent "abc", name "Ping" and suffix "41a7" this gives "abc-Ping-41a7"; with neither
   // parent nor name, "SWI-41a7".
   std::string opId = FormatToString("%1%2%3-%4", parent, parent.empty() ? "" : "-", label, Vask::NewOpIdSuffix(32));
   // The "SWI" label goes into the id alone. The item itself keeps an empty name, so log lines
   // show '' and the timer uses its own default.
   PostLongTask(std::move(opId), name != nullptr ? name : "", callable, propagate);
}

void ZarvUtil_ScheduleWorkItem(const Functor<void> &callable) { ZarvUtilScheduleWorkItem("", callable, true); }

void ZarvUtil_ScheduleWorkItem(const char *name, const Functor<void> &callable) {
   ZarvUtilScheduleWorkItem(name, callable, true);
}

void ZarvUtil_ScheduleWorkItemWithOpId(const std::string &opId, const Functor<void> &callable) {
   PostLongTask(opId, "", callable, true);
}

namespace {

// A timer's run on the long-task queue, under the operation id of the code that armed it.
Functor<void, System::ScheduledItem *> TimerRun(const Functor<void> &functor, bool propagate) {
   // Taken when the timer is armed; by the time it fires, the caller's context may have changed.
   std::string opId = Service::GetLogContext(kOpIdKey);
   return [opId = std::move(opId), functor, propagate](System::ScheduledItem *) {
      Vask::RunWorkItem(opId, "", functor, propagate);
   };
}

}  // namespace

void ZarvUtil_ScheduleTimerWrapper(const Functor<void> &functor, int64_t delayMicros, Ref<System::ScheduledItem> &out,
                                   bool propagate) {
   // TimerRun is evaluated on the calling thread, before the item is handed over, which is what
   // captures the right id.
   ZarvUtil_ProcessPool()->GetLongTaskQueue()->Schedule(TimerRun(functor, propagate), delayMicros, out);
}

void ZarvUtil_ScheduleTimerAtWrapper(const Functor<void> &functor, int64_t dueMicros, Ref<System::ScheduledItem> &out,
                                     bool propagate) {
   ZarvUtil_ProcessPool()->GetLongTaskQueue()->ScheduleAt(TimerRun(functor, propagate), dueMicros, out);
}

namespace Vask {

// The ManagedObjectNotFound handler stands first, so it wins even when propagate is true.
// Exceptions that match neither handler, such as std::runtime_error, leave whatever propagate
// says. The handlers run after InvokeWithOpId has unwound, so their log lines are written under
// the thread's earlier id.
void RunWorkItem(const std::string &opId, const char *name, const Functor<void> &callable, bool propagate) {
   Service::Logger *logger = Service::GetDefaultLogger();
   try {
      InvokeWithOpId(opId, name, callable);
   } catch (const Pektra::Fault::ManagedObjectNotFound::Exception &e) {
      if (logger->level >= Service::kLogError) {
         Service::Log(logger, Service::kLogError, "Workitem '%1': ignoring ManagedObjectNotFound for %2", name,
                      Pektra::ValueArg(e.GetFault()->obj.GetPtr()));
      }
   } catch (const Exception &e) {
      if (propagate) {
         throw;
      }
      if (logger->level >= Service::kLogError) {
         Service::Log(logger, Service::kLogError, "Workitem '%1': ignoring exception %2", name, &e);
      }
   }
}

// The locals are destroyed in reverse order. The timer goes first, while the statistics names are
// still pushed, so its time is filed under this item; then the names, the request context and the
// log context are undone. Keep the timer last.
void InvokeWithOpId(const std::string &opId, const char *name, const Functor<void> &callable) {
   OpIdScope opIdScope(opId);
   Pektra::ThreadRequestContext::ScopedValue requestScope;
   if (!opId.empty()) {
      requestScope.Set(kRequestOpIdKey, opId);
   }
   const char *profileName = name != nullptr && *name != '\0' ? name : "InvokeWithOpId";
   PerfCounter::LwStatsBuilder *builder = ZarvProfiler::GetStatsBuilder();
   StatsScope statsScope(builder, profileName);
   ZarvProfilerTimer timer(profileName, "TotalTime", builder);
   callable();
}

std::string NewOpIdSuffix(uint32_t bits) {
   uint32_t seed = gOpIdSeed.fetch_add(1);
   uint32_t x = static_cast<uint32_t>(Random_MinStdNext(static_cast<int32_t>(seed)));
   // Stored before the cut to 8 bits, so a short suffix does not shorten the sequence: 0x41a7 is
   // kept whole while the caller gets "a7".
   gOpIdSeed.store(x);
   if (bits != 32) {
      x &= 0xff;
   }
   char text[16];
   std::snprintf(text, sizeof text, "%x", x);
   return text;
}

// The state lives in the calling thread's context, which is created on first use, so no lock is
// needed.
uint32_t Random32() { return Random_PcgNext(&ZarvThreadContext::GetOrCreate().randomState); }

bool ShouldLogError(const std::string &key, LogErrorEntries &entries, uint32_t burst, uint32_t windowMicros,
                    std::string &prefix) {
   Ref<LogErrorEntry> &slot = entries[key];
   if (!slot) {
      slot = MakeRef<LogErrorEntry>();
   }
   LogErrorEntry &entry = *slot;
   uint64_t now = static_cast<uint64_t>(System::GetMonotonicMicros());
   // Measures the gap since the last occurrence, held back or not, so a steady stream does not
   // restart the count. A new entry ends up with count 1 on either branch.
   if (now - entry.lastTime > windowMicros) {
      entry.count = 1;
   } else {
      entry.count += 1;
   }
   entry.lastTime = now;
   // Holding back takes both a used-up burst and a message let through within the window.
   // Returning here leaves loggedCount alone, so the held ones add up for the next prefix.
   if (entry.count > burst && now - entry.lastLogTime <= windowMicros) {
      return false;
   }
   // Signed, because a restarted count can lie below loggedCount: 1 - 9 gives -8, and no prefix is
   // written.
   int32_t held = static_cast<int32_t>(entry.count - entry.loggedCount);
   if (held > 1) {
      char text[32];
      std::snprintf(text, sizeof text, "[%d times] ", held);
      prefix = text;
   }
   entry.loggedCount = entry.count;
   entry.lastLogTime = now;
   return true;
}

}  // namespace Vask
