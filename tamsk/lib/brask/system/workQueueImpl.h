#pragma once

// The work queues of the thread pool: serial (one item at a time, in posting order) or fair
// (several at once, competing with the other queues of the level). Queues are made only by the pool,
// which hands in its submit, timer and locked-run functions. The scheduling state has no lock of its
// own: the fair scheduler's lock guards it.

#include <cstdint>
#include <deque>
#include <string>

#include "tamsk/lib/brask/main/functor.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/fairScheduler.h"
#include "tamsk/lib/brask/system/scheduledTimer.h"
#include "tamsk/lib/brask/system/workQueue.h"

namespace Brask {
namespace System {

class WorkQueueImpl : public WorkQueue, public ObjectImpl {
public:
   // Takes ownership of the item and clears the caller's pointer.
   using SubmitFunctor = Functor<void, WorkInfo *&>;
   // A new timer on the pool's reactor.
   using TimerFunctor = Functor<Ref<ScheduledTimer>>;
   // Runs the functor under the fair scheduler's lock.
   using RunLockedFunctor = Functor<void, const Functor<void> &>;

   struct Stats {
      uint32_t queueSize = 0;
      uint32_t currentConcurrency = 0;
      uint32_t executionCount = 0;  // completed since the queue last gave out its last pending item
      uint32_t totalExecutionCount = 0;
   };

   // A null completion queue makes the queue its own (without a reference to itself). A serial
   // queue needs an item weight of at least 1: its running item must count, or a second item would
   // start beside it. The logger "WorkQueue.<name>" is a child of the parent, or of the default
   // logger without one.
   WorkQueueImpl(const std::string &name, bool serial, uint32_t itemWeight, WorkQueue *completionQueue,
                 SubmitFunctor submit, TimerFunctor makeTimer, RunLockedFunctor runLocked, PriorityInfo *priorityInfo,
                 Service::Logger *parentLogger = nullptr);
   ~WorkQueueImpl() override;

   void CollectStats(PerfCounter::LwStatsBuilder &builder) override;
   std::string GetName() const override { return _name; }
   void Enqueue(const Functor<void> &functor) override;
   // A negative delay is refused with the invalid-argument exception.
   void Schedule(const Functor<void, ScheduledItem *> &functor, int64_t delayMicros, Ref<ScheduledItem> &out) override;
   void ScheduleAt(const Functor<void, ScheduledItem *> &functor, int64_t dueMicros, Ref<ScheduledItem> &out) override;
   void GetCompletionQueue(Ref<WorkQueue> &out) override;
   void EnqueueItem(WorkInfo *&item) override;
   uint8_t CreateWorkItem(WorkInfo *&out) override;
   // "WorkQueue.%1, type = %2, priority = %3, itemWeight = %4".
   std::string ToString() const override;

   bool IsSerial() const noexcept { return _serial; }
   uint32_t GetItemWeight() const noexcept { return _itemWeight; }
   PriorityInfo *GetPriorityInfo() const noexcept { return _priorityInfo.GetPtr(); }

   // The scheduling side, called only by the fair scheduler with its lock held.
   // For an item that was not dispatched at once; clears the caller's pointer.
   void AppendItem(WorkInfo *&item);
   // When the level picked this queue: its front item.
   void TakeNextItem(WorkInfo *&out);
   // Once for each completed item of the queue.
   void CompleteItem();
   // When the pool dies: appends every waiting item to out, in order, and leaves the level.
   void TakePending(WorkItemList &out);
   void FillStats(Stats &stats) const;

private:
   friend class PriorityInfo;
   friend struct QueueLoadOrder;

   // Concurrency as a load: the activation marker -1 counts as 0.
   int32_t Load() const noexcept { return _concurrency < 0 ? 0 : _concurrency; }

   const std::string _name;
   const bool _serial;
   const uint32_t _itemWeight;
   WorkQueue *const _completionQueue;
   Ref<WorkQueue> _completionQueueRef;  // empty when the queue is its own completion queue
   SubmitFunctor _submit;
   TimerFunctor _makeTimer;
   RunLockedFunctor _runLocked;
   Ref<Service::Logger> _logger;
   Ref<PriorityInfo> _priorityInfo;

   // Scheduling state, under the scheduler's lock.
   ActiveQueueSet::iterator _levelHandle;
   int32_t _concurrency = 0;  // weight of the running items; -1: activated while none ran
   uint32_t _executedAtDrain = 0;
   uint64_t _totalExecuted = 0;
   std::deque<WorkInfo *> _pending;
};

}  // namespace System
}  // namespace Brask
