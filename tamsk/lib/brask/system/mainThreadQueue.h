#pragma once

// The queue the main thread serves inside RunMainThread: its own single-threaded event loop, apart
// from the fair scheduler, so its items never run on workers and take no part in priorities. Items
// run one at a time, in posting order.

#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tamsk/lib/brask/public/asioInt/threadPoolFair.h"

namespace Brask {
namespace System {

class ThreadPoolFair::MainThreadQueue : public WorkQueue, public ObjectImpl {
public:
   // The queue holds no reference to its pool: the pool holds the queue.
   MainThreadQueue(WorkQueue *completionQueue, const Ref<Service::Logger> &logger);
   ~MainThreadQueue() override;

   // Reports nothing.
   void CollectStats(PerfCounter::LwStatsBuilder &) override {}
   std::string GetName() const override { return "mainThreadQueue"; }
   // Any thread; the functor runs on the thread inside RunMainThread.
   void Enqueue(const Functor<void> &functor) override;
   // The three below end the process: completions cannot be routed here and delayed work must be
   // scheduled elsewhere, then enqueued here.
   void Schedule(const Functor<void, ScheduledItem *> &functor, int64_t delayMicros, Ref<ScheduledItem> &out) override;
   void ScheduleAt(const Functor<void, ScheduledItem *> &functor, int64_t dueMicros, Ref<ScheduledItem> &out) override;
   void GetCompletionQueue(Ref<WorkQueue> &out) override { out = _completionQueue; }
   void EnqueueItem(WorkInfo *&item) override;
   uint8_t CreateWorkItem(WorkInfo *&out) override;

   // Serves the loop until Stop; an item's exception or a loop error leaves it.
   void Run();
   // Items not run yet are dropped.
   void Stop();
   bool IsStopped() const noexcept { return _stopped.load(std::memory_order_acquire); }

private:
   Ref<WorkQueue> _completionQueue;
   Ref<Service::Logger> _logger;
   IoService _io;
   std::unique_ptr<boost::asio::executor_work_guard<IoService::executor_type>> _work;
   std::atomic<bool> _stopped{false};
};

}  // namespace System
}  // namespace Brask
