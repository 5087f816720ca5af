#pragma once

// The handle through which all code posts work to the thread pool, and one posted item.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <opentracing/span.h>

#include "tamsk/lib/brask/main/functor.h"
#include "tamsk/lib/brask/main/lwStatsBuilder.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Brask {
namespace System {

class ScheduledItem;
class WorkInfo;
class WorkQueueImpl;

// Items travel between threads as owning raw pointers: exactly one party holds an item, and
// handing it over clears the giver's pointer.
using WorkItemList = std::deque<WorkInfo *>;
using CompletedItemList = std::vector<WorkInfo *>;

enum WorkTraceKind : uint8_t {
   kWorkTraceSpan = 0,  // a span was started for the item
   kWorkTraceContext = 1,  // only the poster's span context travels
   kWorkTraceNone = 2,  // the poster had no active span
};

class WorkQueue : public virtual Object, public PerfCounter::LwStatsProvider {
public:
   virtual std::string GetName() const = 0;
   // The functor runs later on a pool worker.
   virtual void Enqueue(const Functor<void> &functor) = 0;
   // Runs the functor on this queue after the delay; out is the handle that cancels it. A cancelled
   // item still passes through the queue, but its functor is not called.
   virtual void Schedule(const Functor<void, ScheduledItem *> &functor, int64_t delayMicros,
                         Ref<ScheduledItem> &out) = 0;
   // As Schedule, at a point of the monotonic clock (microseconds); a point already passed runs at
   // once. For a caller that holds a due time: a delay made from it would count from a later read.
   virtual void ScheduleAt(const Functor<void, ScheduledItem *> &functor, int64_t dueMicros,
                           Ref<ScheduledItem> &out) = 0;
   // The queue given at creation, or this queue.
   virtual void GetCompletionQueue(Ref<WorkQueue> &out) = 0;
   // Posts an item made by CreateWorkItem once its functor is filled; clears the caller's pointer.
   virtual void EnqueueItem(WorkInfo *&item) = 0;
   // An item with an empty functor that carries the calling thread's operation id and trace
   // context from now on; out must be empty. Returns the item's trace kind.
   virtual uint8_t CreateWorkItem(WorkInfo *&out) = 0;

protected:
   ~WorkQueue() = default;
};

// What the pool creates a queue from.
struct WorkQueueSpec {
   std::string name;  // must not be empty
   uint32_t priority = 16;  // 0 (most urgent) to 25
   std::string completionQueueName;
   uint32_t itemWeight = 1;
};

// One posted item. It needs no lock: it has exactly one owner at a time.
class WorkInfo {
public:
   // Both read the calling thread's "opId" log context and capture its trace context.
   WorkInfo(WorkQueueImpl *queue, Functor<void> functor);
   explicit WorkInfo(WorkQueueImpl *queue);
   ~WorkInfo();
   WorkInfo(const WorkInfo &) = delete;
   WorkInfo &operator=(const WorkInfo &) = delete;

   // With an installed tracer an "async" child span of the active span; without one a span that
   // only carries a copy of the active span's context.
   uint8_t CaptureTrace();
   // After the functor ran: tags and finishes a started span.
   void FinishTrace();

   Ref<WorkQueueImpl> queue;  // keeps the queue alive while the item exists
   Functor<void> functor;
   std::string opId;
   std::unique_ptr<opentracing::Span> trace;
   uint8_t traceKind = kWorkTraceNone;
};

}  // namespace System
}  // namespace Brask
