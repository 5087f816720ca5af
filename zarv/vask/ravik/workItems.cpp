/*
 * Hands a functor to a thread pool together with the operation id of the thread that schedules it.
 * The id is read at scheduling time and travels inside the task; when the task runs, a scope
 * object sets it on the pool thread and puts the earlier value back afterwards. The propagate flag
 * travels the same way and decides whether a framework exception ends here or goes on to the pool.
 */
#include "zarv/vask/ravik/workItems.h"

#include <string>
#include <utility>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/system/threadPool.h"

namespace {

using namespace Brask;

const char kOpIdKey[] = "opID";

// Puts an operation id into the thread's log context for one scope, whatever way it is left.
class OpIdScope {
public:
   // An empty id leaves the thread's context alone, and _set makes the destructor do the same.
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
   // A copy would restore the previous id a second time.
   OpIdScope(const OpIdScope &) = delete;
   OpIdScope &operator=(const OpIdScope &) = delete;

private:
   bool _set;
   std::string _previous;
};

void RunTimerItem(const std::string &opId, const Functor<void> &functor, bool propagate) {
   // Outside the try block, so the id is still set while an exception is logged, and it is also
   // restored when one propagates.
   OpIdScope scope(opId);
   if (propagate) {
      functor();
      return;
   }
   try {
      // Only exceptions derived from the framework's Exception are caught; others leave this
      // function even without propagate.
      functor();
   } catch (const Exception &e) {
      Service::Logger *logger = Service::GetDefaultLogger();
      if (logger->level >= Service::kLogError) {
         Service::Log(logger, Service::kLogError, "Workitem '%1': ignoring exception %2", "", &e);
      }
   }
}

System::ThreadPool *ProcessPool() {
   if (Service::App *app = Service::GetApp()) {
      if (System::ThreadPool *pool = app->GetThreadPool()) {
         return pool;
      }
   }
   // Programs without the application object (tools, tests) still schedule on their own pool.
   return System::ThreadPool::GetCurrent();
}

}  // namespace

void ZarvUtil_ScheduleTimerWrapper(const Functor<void> &functor, int64_t delayMicros,
                                   Ref<System::ScheduledItem> &out, bool propagate) {
   System::ThreadPool *pool = ProcessPool();
   if (pool == nullptr) {
      throw InvalidStateException();
   }
   // Must be read here, on the calling thread; inside the task it would be the pool thread's
   // value.
   std::string opId = Service::GetLogContext(kOpIdKey);
   // The functor is captured by value, since the caller's reference may be gone by the time the
   // delay ends.
   pool->ScheduleLongTask([opId = std::move(opId), functor, propagate] { RunTimerItem(opId, functor, propagate); },
                          delayMicros, out);
}
