#pragma once

// The process's one thread pool. It runs IO threads (the event loop every socket completes on),
// workers between a minimum and a maximum, one fair thread that decides which submitted items may
// run next, the main thread lent by RunMainThread, and dedicated named threads on request.
//
// Workers: minWorkers = TaskMin + TaskMin / (ratio + 1) + 2, and the same for the maximum, so the
// defaults (TaskMin 2, TaskMax 10, ratio 9) give 4 to 13 workers; with a retirement time set, the
// workers a burst added above the minimum end again once idle. Lock order: the pool lock, then
// the scheduler's or the worker set's own mutex.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/fairInputQueue.h"
#include "tamsk/lib/brask/system/fairScheduler.h"
#include "tamsk/lib/brask/system/lockableObject.h"
#include "tamsk/lib/brask/system/mutex.h"
#include "tamsk/lib/brask/system/pollContainer.h"
#include "tamsk/lib/brask/system/threadPool.h"
#include "tamsk/lib/brask/system/workQueueImpl.h"
#include "tamsk/lib/brask/system/workerSet.h"

namespace Brask {
namespace System {

class ThreadPoolFairWorkBinder;

// The pool's settings, as read from the section "brask/threadPool"; tests fill them directly.
struct ThreadPoolFairSettings {
   int32_t ioThreads = 2;
   int32_t reservationRatio = 9;
   int32_t taskMin = 2;  // used when minThreads is absent
   int32_t taskMax = 10;  // used when maxThreads is absent
   std::optional<int32_t> minThreads;  // the minimum worker count given directly
   std::optional<int32_t> maxThreads;
   std::string threadNamePrefix;  // "-" is appended when not empty
   int64_t threadStackSizeKb = 256;  // clamped to 32-2048, 0 gives 256
   bool catchWorkItemExceptions = false;
   bool initSingleThreaded = false;  // start no thread before the first item
   // Workers above the minimum that waited this long for work end, one per span, as long as the
   // ones that stay keep a spare beside the busy ones (0: they stay until shutdown).
   int64_t idleWorkerRetireMicros = 30000000;
   // The section the settings were read from, where the thread control reads its own keys; null
   // when the settings were filled directly.
   Ref<Service::Config::View> view;

   // The keys present in the view win over the defaults. A malformed number or boolean throws
   // NumberFormatException.
   static ThreadPoolFairSettings Read(Service::Config::View &view);
};

class ThreadPoolFair : public ThreadPool, public LockableObjectImpl {
public:
   class MainThreadQueue;
   class QueueLink;

   // Starts no thread: Init does.
   ThreadPoolFair(const ThreadPoolFairSettings &settings, const Ref<ThreadControl> &control);
   ~ThreadPoolFair() override;

   // Once, before any other use: the worker set, the default queues and (unless single-threaded
   // start is set) the initial threads.
   void Init();

   void CollectStats(PerfCounter::LwStatsBuilder &builder) override;
   WorkQueue *GetLongTaskQueue() override { return _longTaskQueue.GetPtr(); }
   WorkQueue *GetIOQueue() override { return _ioQueue.GetPtr(); }
   WorkQueue *GetMainThreadQueue() override;
   void GetQueue(const std::string &name, Ref<WorkQueue> &out) override;
   WorkQueue *GetCurrentWorkQueue() override;
   void *GetReserved() override { return nullptr; }
   void CreateFairWorkQueue(const WorkQueueSpec &spec, Ref<WorkQueue> &out) override;
   void CreateSerialWorkQueue(const WorkQueueSpec &spec, Ref<WorkQueue> &out) override;
   void RemoveWorkQueue(const std::string &name, Ref<WorkQueue> &out) override;
   void EnqueueLongTask(const Functor<void> &functor) override;
   void ScheduleIOCompletion(Exception *exception, int count, const Functor<void, Exception *, int> &callback) override;
   void ScheduleLongTask(const Functor<void> &functor, int64_t delayMicros, Ref<ScheduledItem> &out) override;
   void ScheduleIOTask(const Functor<void> &functor, int64_t delayMicros, Ref<ScheduledItem> &out) override;
   // One-shot descriptor waits, served by the pool's poll threads (see PollThreads).
   void SchedulePollableRead(const Functor<void> &functor, WorkQueue *queue, int fd, Ref<ScheduledItem> &out) override;
   void SchedulePollableAccept(const Functor<void> &functor, WorkQueue *queue, int fd,
                               Ref<ScheduledItem> &out) override;
   void SchedulePollableWrite(const Functor<void> &functor, WorkQueue *queue, int fd, Ref<ScheduledItem> &out) override;
   PoolContext &EnlistThread() override;
   void DelistThread() override;
   bool RunAsForeignWorker() override;
   void RunMainThread() override;
   void Shutdown() override;
   bool IsStopped() override { return _stopped.load(std::memory_order_acquire); }
   bool WaitForStop(int64_t) override { return true; }
   void CreateDedicatedThread(const Functor<void> &functor, const std::string &name, Ref<Thread> &out) override;
   void GetThreadLimits(ThreadLimits &out) override;
   void SetThreadLimits(const ThreadLimits &limits) override;
   IoService &GetIoService() override { return _io; }
   ThreadPoolWorkBinder *GetWorkBinder() override;
   // "ThreadPoolFair[idle:%1, busy:%2, queues:%3]".
   std::string ToString() const override;

   int32_t GetMinWorkers();
   int32_t GetMaxWorkers();
   int32_t GetReservationRatio() const noexcept { return _reservationRatio; }
   int64_t GetStackSizeKb() const noexcept { return _stackSizeKb; }
   const std::string &GetThreadNamePrefix() const noexcept { return _threadNamePrefix; }
   uint32_t GetIoThreadCount() const noexcept { return _ioThreadCount; }
   uint32_t GetRunningWorkers() const noexcept { return _runningWorkers.load(); }
   uint32_t GetRunningIoThreads() const noexcept { return _runningIoThreads.load(); }

   // Threads started by any pool whose bodies have not yet finished (their last pool reference
   // gone); lets tests wait until a shut-down pool is quiet. False when the deadline passed first.
   static uint32_t GetLiveThreadCount();
   static bool WaitForLiveThreads(uint32_t count, int64_t timeoutMicros);

private:
   enum class ThreadKind { Io, Worker, Fair };

   void ComputeThreadLimits(const ThreadPoolFairSettings &settings);
   void ReadStackSize(int64_t configured);
   void CreateQueueInt(const WorkQueueSpec &spec, bool serial, Ref<WorkQueue> &out);
   WorkQueue *ResolveCompletionQueue(const WorkQueueSpec &spec);
   void CreateDefaultQueues();
   // With the pool lock held.
   void SpawnInitialThreads(int32_t workers);
   void StartThread(ThreadKind kind);
   void StartWorkerThread() { StartThread(ThreadKind::Worker); }
   // A worker the pool started may retire when idle; a lent thread works until the pool stops.
   void WorkerLoop(bool mayRetire);
   void RunItem(WorkInfo *&item);
   void RunWorkItem(WorkInfo *item);
   void RetireItem(WorkInfo *&item);
   void FairThreadLoop();
   void IOThreadLoop();
   void SetThreadName(const char *kind);
   void DestroyRetired(CompletedItemList &scratch);
   // With the pool lock held.
   void RecomputeWorkerBounds();

   friend class QueueLink;
   // The submit path of every queue.
   void Submit(WorkInfo *&item);
   Ref<ScheduledTimer> MakeTimer();

   const uint32_t _ioThreadCount;
   IoService _io;
   Ref<ThreadControl> _control;
   std::unique_ptr<boost::asio::executor_work_guard<IoService::executor_type>> _ioWork;
   Ref<Service::Logger> _logger;
   std::atomic<uint32_t> _runningWorkers{0};
   std::atomic<uint32_t> _runningIoThreads{0};
   std::atomic<bool> _stopped{false};
   std::string _threadNamePrefix;
   int64_t _stackSizeKb = 256;
   bool _catchWorkItemExceptions = false;
   ThreadLimits _limits;
   int32_t _minWorkers = 0;
   int32_t _maxWorkers = 0;
   int32_t _reservationRatio = 9;
   int64_t _idleWorkerRetireMicros = 0;
   Ref<WorkQueue> _longTaskQueue;
   Ref<WorkQueue> _ioQueue;
   Ref<WorkQueue> _ioCompletionQueue;
   std::map<std::string, Ref<WorkQueue>> _queues;
   Ref<MainThreadQueue> _mainThreadQueue;  // under the pool lock
   Ref<ThreadPoolFairWorkBinder> _workBinder;
   bool _initSingleThreaded = false;
   std::atomic<bool> _initialThreadsPending{true};
   Ref<QueueLink> _link;
   Ref<FairInputQueue> _input;
   Ref<FairScheduler> _scheduler;
   std::unique_ptr<WorkerSet> _workers;
   Ref<PollThreads> _pollThreads;
   CompletedItemList _retiredItems;
   WorkItemList _abandonedItems;  // handed to workers as they stopped; destroyed with the pool
   Mutex _retiredLock;  // guards the two lists above
};

}  // namespace System
}  // namespace Brask
