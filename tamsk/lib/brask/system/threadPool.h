#pragma once

// The process's thread pool as its users see it: named work queues, the default queues and their
// shortcuts, delayed work, enlisting threads, the main thread's hand-over and shutdown.

#include <cstdint>
#include <string>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/functor.h"
#include "tamsk/lib/brask/main/lwStatsBuilder.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/scheduledItem.h"
#include "tamsk/lib/brask/system/thread.h"
#include "tamsk/lib/brask/system/threadContext.h"
#include "tamsk/lib/brask/system/workQueue.h"

namespace boost::asio {
class io_context;
}

namespace Brask {
namespace System {

using IoService = boost::asio::io_context;
class ThreadPoolWorkBinder;

// Task limits bound the worker count (see ThreadPoolFair); the I/O limits are kept and reported only.
struct ThreadLimits {
   int32_t TaskMin = 0;
   int32_t TaskMax = 0;
   int32_t IoMin = 0;
   int32_t IoMax = 0;
};

class ThreadPool : public virtual Object, public PerfCounter::LwStatsProvider {
public:
   virtual WorkQueue *GetLongTaskQueue() = 0;
   virtual WorkQueue *GetIOQueue() = 0;
   // Null until RunMainThread.
   virtual WorkQueue *GetMainThreadQueue() = 0;
   // The registered queue of that name, or null; never throws.
   virtual void GetQueue(const std::string &name, Ref<WorkQueue> &out) = 0;
   // The queue of the item the caller runs, else the long-task queue; WrongThreadException for a
   // thread that is not enlisted.
   virtual WorkQueue *GetCurrentWorkQueue() = 0;
   // Always null.
   virtual void *GetReserved() = 0;
   virtual void CreateFairWorkQueue(const WorkQueueSpec &spec, Ref<WorkQueue> &out) = 0;
   virtual void CreateSerialWorkQueue(const WorkQueueSpec &spec, Ref<WorkQueue> &out) = 0;
   // Takes the queue out of the registry (out is null when it was not there); the queue still runs
   // what it holds.
   virtual void RemoveWorkQueue(const std::string &name, Ref<WorkQueue> &out) = 0;
   virtual void EnqueueLongTask(const Functor<void> &functor) = 0;
   // Takes ownership of the exception (may be null); the callback runs on the IO queue.
   virtual void ScheduleIOCompletion(Exception *exception, int count,
                                     const Functor<void, Exception *, int> &callback) = 0;
   virtual void ScheduleLongTask(const Functor<void> &functor, int64_t delayMicros, Ref<ScheduledItem> &out) = 0;
   virtual void ScheduleIOTask(const Functor<void> &functor, int64_t delayMicros, Ref<ScheduledItem> &out) = 0;
   virtual void SchedulePollableRead(const Functor<void> &functor, WorkQueue *queue, int fd,
                                     Ref<ScheduledItem> &out) = 0;
   virtual void SchedulePollableAccept(const Functor<void> &functor, WorkQueue *queue, int fd,
                                       Ref<ScheduledItem> &out) = 0;
   virtual void SchedulePollableWrite(const Functor<void> &functor, WorkQueue *queue, int fd,
                                      Ref<ScheduledItem> &out) = 0;
   // Nested calls need as many DelistThread calls.
   virtual PoolContext &EnlistThread() = 0;
   virtual void DelistThread() = 0;
   // Runs the caller as a worker until the pool stops (then false); without room for another
   // worker it returns at once, true while the pool runs.
   virtual bool RunAsForeignWorker() = 0;
   // Serves the main-thread queue on the calling thread until Shutdown.
   virtual void RunMainThread() = 0;
   // Waits for nothing: the pool's threads end on their own.
   virtual void Shutdown() = 0;
   virtual bool IsStopped() = 0;
   // True at once.
   virtual bool WaitForStop(int64_t timeoutMicros) = 0;
   // A named thread outside the worker bounds, enlisted while it runs the functor.
   virtual void CreateDedicatedThread(const Functor<void> &functor, const std::string &name, Ref<Thread> &out) = 0;
   virtual void GetThreadLimits(ThreadLimits &out) = 0;
   // Limits only grow; InvalidArgumentException otherwise.
   virtual void SetThreadLimits(const ThreadLimits &limits) = 0;

   // The pool's event loop and the binder that routes its completions to work queues.
   virtual IoService &GetIoService() = 0;
   virtual ThreadPoolWorkBinder *GetWorkBinder() = 0;

   // The calling thread's pool, null for a thread that never enlisted; never throws.
   static ThreadPool *GetCurrent() noexcept;
   // The same, but WrongThreadException unless the thread is enlisted.
   static ThreadPool *GetCurrentChecked();
   // Whether the calling thread is enlisted (not while it is being enlisted).
   static bool IsPoolThread();

protected:
   ~ThreadPool() = default;
};

// The event loop of the calling thread's pool; WrongThreadException outside every pool.
IoService &GetCurrentIoService();

}  // namespace System
}  // namespace Brask
