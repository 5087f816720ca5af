/*
 * Turns posted functors into WorkInfo items and keeps each queue's scheduling state. Enqueue hands
 * an item to the submit functor at once, ScheduleAt leaves it with a timer whose handler submits
 * it later, and CreateWorkItem leaves it with the caller until EnqueueItem. From then on
 * AppendItem, TakeNextItem and CompleteItem move the queue in and out of its priority level as
 * items wait, start and finish. These three, TakePending and FillStats need the scheduler's lock;
 * posting touches none of the state it guards.
 */
#include "tamsk/lib/brask/system/workQueueImpl.h"

#include <cerrno>
#include <memory>
#include <utility>

#include <boost/system/error_code.hpp>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/system/tracing.h"
#include "tamsk/lib/brask/system/transparentSpan.h"

namespace Brask {
namespace System {

namespace {

std::string ReadOpId() { return Service::GetLogContext("opId"); }

// What a scheduled item needs from arming until its run. The item is owned here until the timer
// fires and posts it; the functor copy lives until the item's functor ran or was destroyed.
struct ScheduledRun {
   // Frees the item of a timer whose handler was dropped without being called; once the handler
   // has run, the pointer is null.
   ~ScheduledRun() { delete item; }

   WorkInfo *item = nullptr;
   std::unique_ptr<Functor<void, ScheduledItem *>> functor;
   // Keeps the timer alive until the run even if the caller lets go of its handle, as the functor
   // receives it as its argument.
   Ref<ScheduledItem> timer;
   boost::system::error_code result;
};

bool IsOperationAborted(const boost::system::error_code &ec) {
   return ec == boost::system::error_code(ECANCELED, boost::system::system_category());
}

}  // namespace

WorkInfo::WorkInfo(WorkQueueImpl *owner, Functor<void> work)
    : queue(owner), functor(std::move(work)), opId(ReadOpId()) {
   CaptureTrace();
}

WorkInfo::WorkInfo(WorkQueueImpl *owner) : queue(owner), opId(ReadOpId()) { CaptureTrace(); }

WorkInfo::~WorkInfo() = default;

uint8_t WorkInfo::CaptureTrace() {
   opentracing::Span *active = Oprel::GetActiveSpan();
   if (!active) {
      traceKind = kWorkTraceNone;
      return traceKind;
   }
   if (opentracing::Tracer *tracer = Oprel::Tracer::GetTracer()) {
      std::unique_ptr<opentracing::Span> span =
         Oprel::StartSpan(tracer, "async", {opentracing::ChildOf(&active->context())});
      if (span) {
         trace = std::move(span);
         traceKind = kWorkTraceSpan;
         return traceKind;
      }
   }
   // Also reached when StartSpan gives no span. The context is cloned because the poster's span
   // may be gone by the time the item runs.
   trace = std::make_unique<Oprel::TransparentSpan>(active->context().Clone());
   traceKind = kWorkTraceContext;
   return traceKind;
}

void WorkInfo::FinishTrace() {
   if (traceKind != kWorkTraceSpan || !trace) {
      return;
   }
   trace->SetTag("queue.id", queue->GetName());
   trace->SetTag("queue.priority", static_cast<int64_t>(queue->GetPriorityInfo()->GetLevel()));
   trace->SetTag("queue.type", std::string(queue->IsSerial() ? "serial" : "fair"));
   trace->Finish();
   trace.reset();
}

WorkQueueImpl::WorkQueueImpl(const std::string &name, bool serial, uint32_t itemWeight, WorkQueue *completionQueue,
                             SubmitFunctor submit, TimerFunctor makeTimer, RunLockedFunctor runLocked,
                             PriorityInfo *priorityInfo, Service::Logger *parentLogger)
    : _name(name),
      _serial(serial),
      _itemWeight(itemWeight),
      _completionQueue(completionQueue ? completionQueue : this),
      _completionQueueRef(completionQueue),
      _submit(std::move(submit)),
      _makeTimer(std::move(makeTimer)),
      _runLocked(std::move(runLocked)),
      _logger(parentLogger
                 ? Service::CreateLogger(Ref<Service::Logger>(parentLogger), FormatToString("WorkQueue.%1", name))
                 : Service::CreateLogger(FormatToString("WorkQueue.%1", name))),
      _priorityInfo(priorityInfo),
      _levelHandle(priorityInfo->EndMarker()) {
   // Thrown before the Created record; as the constructor did not finish, no Destructed record
   // follows either.
   if (serial && itemWeight == 0) {
      throw InvalidArgumentException();
   }
   if (_logger->level >= Service::kLogInfo) {
      Service::Log(_logger, Service::kLogInfo, "Created: %1", ToString());
   }
}

WorkQueueImpl::~WorkQueueImpl() {
   if (_logger->level >= Service::kLogInfo) {
      Service::Log(_logger, Service::kLogInfo, "Destructed");
   }
}

std::string WorkQueueImpl::ToString() const {
   return FormatToString("WorkQueue.%1, type = %2, priority = %3, itemWeight = %4", _name, _serial ? "serial" : "fair",
                         _priorityInfo->GetLevel(), _itemWeight);
}

void WorkQueueImpl::Enqueue(const Functor<void> &functor) {
   WorkInfo *item = new WorkInfo(this, functor);
   _submit(item);
}

void WorkQueueImpl::Schedule(const Functor<void, ScheduledItem *> &functor, int64_t delayMicros,
                             Ref<ScheduledItem> &out) {
   if (delayMicros < 0) {
      if (_logger->level >= Service::kLogError) {
         Service::Log(_logger, Service::kLogError, "Received a negative scheduler interval: %1", delayMicros);
      }
      throw InvalidArgumentException();
   }
   ScheduleAt(functor, ScheduledTimer::time_traits::now() + delayMicros, out);
}

void WorkQueueImpl::ScheduleAt(const Functor<void, ScheduledItem *> &functor, int64_t dueMicros,
                               Ref<ScheduledItem> &out) {
   Ref<ScheduledTimer> timer = _makeTimer();
   auto run = std::make_shared<ScheduledRun>();
   // Made now, on the caller's thread, so that it carries the caller's operation id and trace and
   // not those of the thread that runs the handler.
   run->item = new WorkInfo(this);
   run->functor = std::make_unique<Functor<void, ScheduledItem *>>(functor);
   run->timer = Ref<ScheduledItem>(timer.GetPtr());
   SubmitFunctor submit = _submit;
   timer->ArmAt(dueMicros, [run, submit](const boost::system::error_code &ec) {
      run->result = ec;
      // Taken out of run, because the item's functor is about to hold run and the item must have
      // just one owner.
      WorkInfo *item = std::exchange(run->item, nullptr);
      item->functor = [run] {
         if (!IsOperationAborted(run->result)) {
            (*run->functor)(run->timer.GetPtr());
         }
         // Frees the caller's captures here, after a cancel too, since other holders of run may
         // outlive this call.
         run->functor.reset();
      };
      submit(item);
   });
   // With a due time already passed, the functor can run before this assignment, so it should use
   // its argument and not out.
   out = Ref<ScheduledItem>(timer.GetPtr());
}

void WorkQueueImpl::GetCompletionQueue(Ref<WorkQueue> &out) { out = _completionQueue; }

void WorkQueueImpl::EnqueueItem(WorkInfo *&item) { _submit(item); }

uint8_t WorkQueueImpl::CreateWorkItem(WorkInfo *&out) {
   out = new WorkInfo(this);
   return out->traceKind;
}

void WorkQueueImpl::CollectStats(PerfCounter::LwStatsBuilder &builder) {
   Stats stats;
   // Only the copy is made under the lock; the builder is called after it is released.
   _runLocked([this, &stats] { FillStats(stats); });
   builder.PushName("ThreadPool/Brask/WorkQueue/" + _name);
   builder.AddCounter("QueueSize", stats.queueSize);
   builder.AddCounter("CurrentConcurrency", stats.currentConcurrency);
   builder.AddCounter("ExecutionCount", stats.executionCount);
   builder.AddCounter("TotalExecutionCount", stats.totalExecutionCount);
   builder.PopName();
}

void WorkQueueImpl::FillStats(Stats &stats) const {
   uint32_t total = static_cast<uint32_t>(_totalExecuted);
   stats.queueSize = static_cast<uint32_t>(_pending.size());
   stats.currentConcurrency = static_cast<uint32_t>(Load());
   // Unsigned subtraction stays right when the 32-bit total wraps: 1 minus 4294967295 gives 2.
   stats.executionCount = total - _executedAtDrain;
   stats.totalExecutionCount = total;
}

void WorkQueueImpl::AppendItem(WorkInfo *&item) {
   _pending.push_back(std::exchange(item, nullptr));
   if (_pending.size() != 1) {
      return;  // already in the level, or a serial queue with an item running
   }
   // An idle serial queue of weight 1 goes to -1 here and joins the level, to 1 when its item is
   // taken, and back to 0 on completion. An item posted while it is 1 only waits in _pending.
   if (_concurrency < 1) {
      _concurrency = -1;
      _priorityInfo->AddQueue(this);
   } else if (!_serial) {
      _priorityInfo->AddQueue(this);
   }
   // A serial queue with a running item returns to the level when that item completes.
}

void WorkQueueImpl::TakeNextItem(WorkInfo *&out) {
   out = _pending.front();
   _pending.pop_front();
   // Load turns the -1 marker into 0, so with weight 3 the first item gives 3 and a second beside
   // it 6.
   _concurrency = static_cast<int32_t>(_itemWeight) + Load();
   if (_pending.empty()) {
      // Items still running at this point count towards the next executionCount, as they complete
      // after the snapshot.
      _executedAtDrain = static_cast<uint32_t>(_totalExecuted);
      _priorityInfo->RemoveQueue(this);
   } else if (_serial) {
      _priorityInfo->RemoveQueue(this);  // the next item waits until this one completes
   } else {
      _priorityInfo->RepositionQueue(this);
   }
}

void WorkQueueImpl::TakePending(WorkItemList &out) {
   out.insert(out.end(), _pending.begin(), _pending.end());
   _pending.clear();
   // A queue outside the level, such as a serial one with an item running, has the end marker as
   // its handle and must not be removed again.
   if (_levelHandle != _priorityInfo->EndMarker()) {
      _priorityInfo->RemoveQueue(this);
   }
}

void WorkQueueImpl::CompleteItem() {
   _concurrency -= static_cast<int32_t>(_itemWeight);
   ++_totalExecuted;
   _priorityInfo->OnItemCompleted(this);
   // A serial queue left the level when its item was taken; a fair one with pending items is still
   // in it.
   if (_serial && !_pending.empty()) {
      _priorityInfo->AddQueue(this);
   }
}

}  // namespace System
}  // namespace Brask
