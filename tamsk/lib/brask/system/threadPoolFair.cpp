/*
 * Runs work items from named queues on a bounded set of worker threads. An item travels from its
 * queue through QueueLink and Submit to the input queue; the fair thread takes batches from there,
 * lets the scheduler decide what may run and posts that to the workers. A worker runs the item and
 * reports it completed, or does the scheduling step itself when the fair thread sleeps. Init must
 * follow construction, as it makes the default queues and the threads. Shutdown ends the loops
 * without waiting, and the destructor frees what never ran.
 */
#include "tamsk/lib/brask/public/asioInt/threadPoolFair.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <typeinfo>
#include <utility>

#include <boost/system/system_error.hpp>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/ssl/errorQueue.h"
#include "tamsk/lib/brask/system/mainThreadQueue.h"
#include "tamsk/lib/brask/system/threadPoolFairWorkBinder.h"
#include "tamsk/lib/brask/system/tracing.h"

namespace Brask {
namespace System {

using Service::kLogError;
using Service::kLogInfo;
using Service::kLogPanic;
using Service::kLogTrivia;
using Service::kLogWarning;

namespace {

constexpr int64_t kDefaultStackSizeKb = 256;
constexpr int64_t kMinStackSizeKb = 32;
constexpr int64_t kMaxStackSizeKb = 2048;
constexpr uint32_t kMaxPriority = 25;

const std::string kOpIdKey = "opId";
const std::string kIoCompletionQueueName = "braskDefaultIOCompletionQueue";
const std::string kIoQueueName = "braskDefaultIOQueue";
const std::string kLongTaskQueueName = "braskDefaultLongTaskQueue";

// The queue of the item the thread is running.
thread_local WorkQueue *t_currentWorkQueue = nullptr;

// Counts the pool threads of the whole process, across pools. A thread is counted from just before
// its creation until the last step of its body, and WaitForLiveThreads sleeps on changed until the
// count is low enough.
struct LiveThreads {
   std::mutex mutex;
   std::condition_variable changed;
   uint32_t count = 0;
};

LiveThreads &GetLiveThreads() {
   // Never destroyed: detached pool threads may still end while the process exits.
   static LiveThreads *live = new LiveThreads;
   return *live;
}

// Called by the starting side before the thread exists, so a waiter cannot see a low count between
// the request and the thread's first step. When creation fails, the caller takes the count back
// with ThreadEnded.
void ThreadStarting() {
   LiveThreads &live = GetLiveThreads();
   std::lock_guard<std::mutex> hold(live.mutex);
   ++live.count;
}

void ThreadEnded() {
   LiveThreads &live = GetLiveThreads();
   {
      std::lock_guard<std::mutex> hold(live.mutex);
      --live.count;
   }
   live.changed.notify_all();
}

}  // namespace

// What each queue's callbacks reach the pool through. A counted reference to the pool would close a
// cycle (pool -> queue -> callback -> pool) that keeps every pool alive for good; the pool cuts the
// link when it dies, and a queue that outlives its pool drops what is posted to it.
class ThreadPoolFair::QueueLink : public ObjectImpl {
public:
   explicit QueueLink(ThreadPoolFair *pool) : _pool(pool) {}

   // On a cut link the item is deleted and the caller's pointer becomes null, so that the caller
   // is not left with a dangling pointer.
   void Submit(WorkInfo *&item) {
      ThreadPoolFair *pool = _pool.load(std::memory_order_acquire);
      if (!pool) {
         delete std::exchange(item, nullptr);
         return;
      }
      pool->Submit(item);
   }

   // Unlike an item, a timer cannot be dropped quietly, because the caller needs an object back; a
   // cut link therefore throws.
   Ref<ScheduledTimer> MakeTimer() {
      ThreadPoolFair *pool = _pool.load(std::memory_order_acquire);
      if (!pool) {
         throw InvalidStateException();
      }
      return pool->MakeTimer();
   }

   void Cut() { _pool.store(nullptr, std::memory_order_release); }

private:
   std::atomic<ThreadPoolFair *> _pool;
};

// Each bound can be given as a worker count or as a task count, and the worker count wins: with
// minThreads present, TaskMin is not even read. ComputeThreadLimits derives the other form.
ThreadPoolFairSettings ThreadPoolFairSettings::Read(Service::Config::View &view) {
   ThreadPoolFairSettings s;
   view.GetInt("ioThreads", s.ioThreads);
   view.GetInt("reservationRatio", s.reservationRatio);
   int32_t value;
   if (view.GetInt("minThreads", value)) {
      s.minThreads = value;
   } else {
      view.GetInt("TaskMin", s.taskMin);
   }
   if (view.GetInt("maxThreads", value)) {
      s.maxThreads = value;
   } else {
      view.GetInt("TaskMax", s.taskMax);
   }
   view.GetString("threadNamePrefix", s.threadNamePrefix);
   view.GetLong("ThreadStackSizeKb", s.threadStackSizeKb);
   view.GetBool("catchWorkItemExceptions", s.catchWorkItemExceptions);
   view.GetBool("initSingleThreaded", s.initSingleThreaded);
   // Kept because the constructor passes the view on to the thread control, which reads keys of
   // its own.
   s.view = &view;
   return s;
}

// Builds the parts but neither queues nor workers; Init adds those. The worker-start callback and
// QueueLink hold the pool by plain pointer, while StartThread gives each thread a counted
// reference. The work guard on _io keeps the event loop running while it has nothing to do.
ThreadPoolFair::ThreadPoolFair(const ThreadPoolFairSettings &settings, const Ref<ThreadControl> &control)
    : _ioThreadCount(static_cast<uint32_t>(settings.ioThreads)),
      _io(settings.ioThreads),
      _control(control),
      _ioWork(std::make_unique<boost::asio::executor_work_guard<IoService::executor_type>>(_io.get_executor())),
      _logger(Service::CreateLogger("ThreadPool")),
      _workBinder(MakeRef<ThreadPoolFairWorkBinder>()),
      _link(MakeRef<QueueLink>(this)),
      _input(MakeRef<FairInputQueue>()) {
   _control->Init(settings.view.GetPtr());
   // Has to precede the scheduler, which is built with the ratio settled here. Negative counts are
   // refused here as well, before a thread is started with them.
   ComputeThreadLimits(settings);
   _scheduler = MakeRef<FairScheduler>(static_cast<uint32_t>(_reservationRatio));
   _workers = std::make_unique<WorkerSet>(_logger, [this] { StartWorkerThread(); });
   if (!settings.threadNamePrefix.empty()) {
      _threadNamePrefix = settings.threadNamePrefix + "-";
   }
   ReadStackSize(settings.threadStackSizeKb);
   _catchWorkItemExceptions = settings.catchWorkItemExceptions;
   if (_logger->level >= kLogInfo) {
      Service::Log(_logger, kLogInfo, "Catch work item exceptions %1.",
                   _catchWorkItemExceptions ? "enabled" : "disabled");
   }
   _initSingleThreaded = settings.initSingleThreaded;
   _idleWorkerRetireMicros = settings.idleWorkerRetireMicros;
   // RetireItem appends to this list on the workers under _retiredLock. DestroyRetired swaps it
   // with the fair thread's list, which reserves the same room, so up to 256 items fit without
   // allocating.
   _retiredItems.reserve(256);
   PollThreadHost host;
   host.control = _control;
   host.stackKb = static_cast<uint32_t>(_stackSizeKb);
   host.threadName = _threadNamePrefix + "poll";
   // Each poll thread holds a reference to the pool while it runs.
   host.owner = static_cast<ThreadPool *>(this);
   host.enlist = [this] { EnlistThread(); };
   host.delist = [this] { DelistThread(); };
   host.threadStarting = ThreadStarting;
   host.threadEnded = ThreadEnded;
   _pollThreads = MakeRef<PollThreads>(std::move(host));
}

ThreadPoolFair::~ThreadPoolFair() {
   // Cut first: destroying a functor below may post to a queue, and that item is then dropped
   // instead of entering a pool that is being torn down.
   _link->Cut();
   // Every thread has left the pool by now; what was posted but never ran is destroyed here.
   WorkItemList unrun;
   CompletedItemList finished;
   _input->TakeRemaining(unrun, finished);
   _workers->TakeReady(unrun);
   {
      LockHolder<Mutex> hold(_retiredLock);
      finished.insert(finished.end(), _retiredItems.begin(), _retiredItems.end());
      _retiredItems.clear();
      // Abandoned items were handed to a worker but not run, so they belong with the unrun ones.
      // Their queues are still needed below to find what waits behind them.
      unrun.insert(unrun.end(), _abandonedItems.begin(), _abandonedItems.end());
      _abandonedItems.clear();
   }
   // Items still waiting in their queues hold those queues, and so themselves, alive. A queue
   // that waits behind a handed-out item is outside the scheduler's sets; it is found through the
   // registry, the default queues, or the handed-out item itself when it was removed.
   std::vector<WorkQueueImpl *> queues;
   auto addQueue = [&queues](WorkQueue *queue) {
      if (auto *impl = dynamic_cast<WorkQueueImpl *>(queue)) {
         queues.push_back(impl);
      }
   };
   for (const auto &entry : _queues) {
      addQueue(entry.second.GetPtr());
   }
   addQueue(_longTaskQueue.GetPtr());
   addQueue(_ioQueue.GetPtr());
   addQueue(_ioCompletionQueue.GetPtr());
   for (WorkInfo *item : unrun) {
      queues.push_back(item->queue.GetPtr());
   }
   for (WorkInfo *item : finished) {
      queues.push_back(item->queue.GetPtr());
   }
   // Comes before the deletions, because the collected queue pointers are not counted and the
   // items' own references may be all that keeps a removed queue alive.
   _scheduler->TakePending(queues, unrun);
   // Deleting an item can release the last reference to its queue, so the plain pointers are
   // dropped beforehand.
   queues.clear();
   for (WorkInfo *item : unrun) {
      delete item;
   }
   for (WorkInfo *item : finished) {
      delete item;
   }
   _ioWork.reset();
}

namespace {

constexpr int32_t kDefaultReservationRatio = 9;

// A negative count would become billions of threads once it reaches the unsigned thread limits.
void RefuseNegative(const char *key, int64_t value) {
   if (value < 0) {
      throw InvalidArgumentException(
         FormatToString("Thread pool setting \"%1\" is %2; it must not be negative", key, value));
   }
}

// Wide arithmetic: a large ratio or count must not overflow on the way.
int32_t TasksOfWorkers(int32_t workers, int32_t ratio) {
   // Sets two workers aside and takes (ratio + 1) of every (ratio + 2) among the rest, rounded
   // towards zero. With ratio 9, 24 workers give 22 * 10 / 11 = 20 tasks.
   return static_cast<int32_t>((static_cast<int64_t>(workers) - 2) * (int64_t{ratio} + 1) / (int64_t{ratio} + 2));
}

// Adds one worker for each full group of ratio + 1 tasks, and two more. With ratio 9, 20 tasks
// need 20 + 2 + 2 = 24 workers, 5 need 5 + 0 + 2 = 7, and 0 still gives 2. A result beyond the
// 32-bit range is held at its maximum.
int32_t WorkersOfTasks(int32_t tasks, int32_t ratio) {
   const int64_t workers = int64_t{tasks} + tasks / (int64_t{ratio} + 1) + 2;
   return static_cast<int32_t>(std::min<int64_t>(workers, std::numeric_limits<int32_t>::max()));
}

}  // namespace

// Fills both forms of each bound, workers for the WorkerSet and tasks for GetThreadLimits, from
// whichever one was configured. The negative check covers just the form in use, since the other
// one is ignored.
void ThreadPoolFair::ComputeThreadLimits(const ThreadPoolFairSettings &s) {
   RefuseNegative("ioThreads", s.ioThreads);
   if (s.minThreads) {
      RefuseNegative("minThreads", *s.minThreads);
   } else {
      RefuseNegative("TaskMin", s.taskMin);
   }
   if (s.maxThreads) {
      RefuseNegative("maxThreads", *s.maxThreads);
   } else {
      RefuseNegative("TaskMax", s.taskMax);
   }
   int32_t r = s.reservationRatio;
   // The ratio divides the worker counts (r + 1, r + 2) and the scheduler's running items.
   if (r < 1) {
      if (_logger->level >= kLogWarning) {
         Service::Log(_logger, kLogWarning, "Reservation ratio %1 is below 1; using the default %2", r,
                      kDefaultReservationRatio);
      }
      r = kDefaultReservationRatio;
   }
   _reservationRatio = r;
   // The number of I/O threads is fixed at construction, so both I/O limits start at it;
   // SetThreadLimits later refuses an IoMax below this value.
   _limits.IoMin = _limits.IoMax = static_cast<int32_t>(_ioThreadCount);
   if (s.minThreads) {
      _minWorkers = *s.minThreads;
      _limits.TaskMin = TasksOfWorkers(_minWorkers, r);
   } else {
      _limits.TaskMin = s.taskMin;
      _minWorkers = WorkersOfTasks(s.taskMin, r);
   }
   if (s.maxThreads) {
      _maxWorkers = *s.maxThreads;
      _limits.TaskMax = TasksOfWorkers(_maxWorkers, r);
   } else {
      _limits.TaskMax = s.taskMax;
      _maxWorkers = WorkersOfTasks(s.taskMax, r);
   }
   if (_minWorkers > _maxWorkers && _logger->level >= kLogWarning) {
      Service::Log(_logger, kLogWarning, "Initial min threads (%1) is greater than max threads (%2)", _minWorkers,
                   _maxWorkers);
   }
}

// The task limits are the source here, even for a pool that was configured in workers. With ratio
// 9, raising TaskMax to 40 gives 40 + 4 + 2 = 46 workers. The caller holds the pool's lock.
void ThreadPoolFair::RecomputeWorkerBounds() {
   _minWorkers = WorkersOfTasks(_limits.TaskMin, _reservationRatio);
   _maxWorkers = WorkersOfTasks(_limits.TaskMax, _reservationRatio);
}

// Zero means the default, not a value that is too small: 0 becomes 256, whereas 16 or a negative
// value becomes 32 and 4096 becomes 2048. The result therefore fits the unsigned 32-bit size
// passed to CreateThread.
void ThreadPoolFair::ReadStackSize(int64_t configured) {
   int64_t value = configured;
   if (value == 0) {
      value = kDefaultStackSizeKb;
   } else if (value > kMaxStackSizeKb) {
      if (_logger->level >= kLogWarning) {
         Service::Log(_logger, kLogWarning, "Stack size value %1 bigger than maxStackSize %2, Set to max", value,
                      kMaxStackSizeKb);
      }
      value = kMaxStackSizeKb;
   } else if (value < kMinStackSizeKb) {
      if (_logger->level >= kLogWarning) {
         Service::Log(_logger, kLogWarning, "Stack size value %1 smallerr than minStackSize %2, Set to min", value,
                      kMinStackSizeKb);
      }
      value = kMinStackSizeKb;
   }
   _stackSizeKb = value;
}

// The bounds go to the WorkerSet and the scheduler before a thread is started, and the default
// queues exist before a worker can look for them. With _initSingleThreaded no thread starts here;
// the first Submit does that.
void ThreadPoolFair::Init() {
   _workers->SetMaxWorkers(static_cast<uint32_t>(_maxWorkers));
   // A configured minimum of 0 still counts as one worker, here and for the initial spawn.
   _workers->SetRetirement(static_cast<uint32_t>(std::max(_minWorkers, 1)), _idleWorkerRetireMicros);
   _scheduler->SetThreadLimit(static_cast<uint32_t>(_maxWorkers));
   CreateDefaultQueues();
   if (!_initSingleThreaded) {
      LockHolder<ThreadPoolFair> hold(*this);
      SpawnInitialThreads(std::max(_minWorkers, 1));
   }
   if (_logger->level >= kLogTrivia) {
      Service::Log(_logger, kLogTrivia, "Thread pool launched");
   }
}

// The order matters: a completion queue is looked up by name among the queues already registered.
// Long tasks complete on the IO queue and IO work on the IO completion queue, which names itself
// and so ends the chain.
void ThreadPoolFair::CreateDefaultQueues() {
   WorkQueueSpec spec;
   spec.name = kIoCompletionQueueName;
   spec.priority = 4;
   spec.completionQueueName = kIoCompletionQueueName;
   CreateFairWorkQueue(spec, _ioCompletionQueue);
   spec.name = kIoQueueName;
   spec.priority = 8;
   spec.completionQueueName = kIoCompletionQueueName;
   CreateFairWorkQueue(spec, _ioQueue);
   spec.name = kLongTaskQueueName;
   spec.priority = 16;
   spec.completionQueueName = kIoQueueName;
   CreateFairWorkQueue(spec, _longTaskQueue);
}

// Call with the pool's lock held. The flag is tested again under that lock, so of two first
// submitters racing in Submit just one starts the threads.
void ThreadPoolFair::SpawnInitialThreads(int32_t workers) {
   if (!_initialThreadsPending.load(std::memory_order_acquire)) {
      return;
   }
   for (int32_t i = 0; i < workers; ++i) {
      _workers->AddWorker();
   }
   for (uint32_t i = 0; i < _ioThreadCount; ++i) {
      StartThread(ThreadKind::Io);
   }
   StartThread(ThreadKind::Fair);
   // Cleared once the threads are started; the release store pairs with the acquire load that
   // Submit does without the lock.
   _initialThreadsPending.store(false, std::memory_order_release);
   if (_logger->level >= kLogInfo) {
      Service::Log(_logger, kLogInfo,
                   "Thread pool fair initial threads spawned. IO: %1, Min workers: %2, Max workers: %3, "
                   "Reservation ratio: %4",
                   _ioThreadCount, _minWorkers, _maxWorkers, _reservationRatio);
   }
}

// Each thread owns a reference to the pool, so the destructor cannot run while one of them is
// still in its loop.
void ThreadPoolFair::StartThread(ThreadKind kind) {
   ThreadStarting();
   // The thread's own reference is moved out of the functor first, so that it is gone before the
   // thread counts itself ended.
   Functor<void> body = [self = Ref<ThreadPoolFair>(this), kind]() mutable {
      Ref<ThreadPoolFair> pool = std::move(self);
      switch (kind) {
      case ThreadKind::Io:
         pool->IOThreadLoop();
         break;
      case ThreadKind::Worker:
         pool->WorkerLoop(true);
         break;
      case ThreadKind::Fair:
         pool->FairThreadLoop();
         break;
      }
      // May be the last reference, in which case the pool is destroyed right here, on this thread.
      // Since ThreadEnded comes after it, whoever waits for the live count also waits for that
      // destruction.
      pool.Reset();
      ThreadEnded();
   };
   Ref<Thread> thread;
   try {
      _control->CreateThread(body, static_cast<uint32_t>(_stackSizeKb), thread);
   } catch (...) {
      // No thread came into being to take back the count made above.
      ThreadEnded();
      throw;
   }
}

void ThreadPoolFair::SetThreadName(const char *kind) { _control->SetThreadName(_threadNamePrefix + kind); }

// The body of the pool's own workers and of threads lent through RunAsForeignWorker; mayRetire is
// false for the latter, which stay until the pool stops.
void ThreadPoolFair::WorkerLoop(bool mayRetire) {
   EnlistThread();
   _runningWorkers.fetch_add(1);
   SetThreadName("worker");
   if (_logger->level >= kLogInfo) {
      Service::Log(_logger, kLogInfo, "Entering worker thread loop");
   }
   _workers->LeaveIdle();
   WorkInfo *item = nullptr;
   // RunItem may leave the scheduler's next item in item; it goes into this call and is not run
   // directly. A false result ends the loop and can still leave an item behind, which is handled
   // below.
   while (_workers->WaitForItem(item, mayRetire)) {
      RunItem(item);
   }
   if (item) {
      // Handed over by the scheduler as the pool stopped: it never runs. It stays until the pool
      // dies, which destroys it together with what still waits behind it in its queue.
      LockHolder<Mutex> hold(_retiredLock);
      _abandonedItems.push_back(std::exchange(item, nullptr));
   }
   _runningWorkers.fetch_sub(1);
   DelistThread();
}

// Surrounds the functor with the item's context: current queue, operation id, trace span and
// counters. The previous id and span are put back afterwards, so nothing of one item shows up in
// the next.
void ThreadPoolFair::RunItem(WorkInfo *&item) {
   // The SSL library records errors per thread, so leftovers of an earlier item could be taken for
   // failures of this one.
   Ssl::ClearErrorQueue();
   t_currentWorkQueue = item->queue.GetPtr();
   PerfCounter::BeginThreadCounters();
   std::string previousOpId = Service::SetLogContext(kOpIdKey, item->opId);
   opentracing::Span *previousSpan = Oprel::GetActiveSpan();
   Oprel::SetActiveSpan(item->trace.get());
   RunWorkItem(item);
   Oprel::SetActiveSpan(previousSpan);
   // Has to come before RetireItem: from then on the item belongs to the fair thread, which may
   // delete it at once.
   item->FinishTrace();
   RetireItem(item);
   Service::SetLogContext(kOpIdKey, previousOpId);
   PerfCounter::MergeThreadCounters();
   t_currentWorkQueue = nullptr;
}

void ThreadPoolFair::RunWorkItem(WorkInfo *item) {
   // Moved out so that what the functor holds is released here, on the worker, right after it ran.
   Functor<void> functor = std::move(item->functor);
   // With catching disabled an exception leaves the worker's loop and the item is not retired.
   // With it enabled the failure is logged and the item retires like one that succeeded, so its
   // queue can move on.
   if (!_catchWorkItemExceptions) {
      functor();
      return;
   }
   try {
      functor();
   } catch (const Throwable &e) {
      if (_logger->level >= kLogPanic) {
         Service::Log(_logger, kLogPanic, "Worker: Unhandled exception: %1", &e);
      }
      e.LogException();
   } catch (const std::exception &e) {
      if (_logger->level >= kLogPanic) {
         Service::Log(_logger, kLogPanic, "Worker: Unhandled exception:\n%1, %2", e.what(),
                      RecordedTypeName(typeid(e)));
      }
   } catch (...) {
      if (_logger->level >= kLogPanic) {
         Service::Log(_logger, kLogPanic, "Worker: Unhandled exception of unknown type");
      }
   }
}

// Gives up the finished item and may bring back another. If the fair thread takes the completion,
// item stays null; otherwise the worker does the accounting itself and item receives what the
// scheduler returns, which saves waking the fair thread.
void ThreadPoolFair::RetireItem(WorkInfo *&item) {
   WorkInfo *done = std::exchange(item, nullptr);
   if (_input->PostCompletion(done)) {
      return;
   }
   // The fair thread sleeps: account the completion here and take the next item directly.
   item = _scheduler->CompleteAndGetNext(done);
   // The finished item is not deleted here but parked for the fair thread's next round, or for the
   // destructor when there is none. Several workers can arrive at once, hence the lock.
   LockHolder<Mutex> hold(_retiredLock);
   _retiredItems.push_back(done);
}

// Swaps the list out under the lock and deletes outside it, so workers in RetireItem do not wait
// for item destructors. scratch must come in empty, or its old content would land in
// _retiredItems; it goes back empty with its capacity kept for the next swap.
void ThreadPoolFair::DestroyRetired(CompletedItemList &scratch) {
   {
      LockHolder<Mutex> hold(_retiredLock);
      scratch.swap(_retiredItems);
   }
   for (auto it = scratch.rbegin(); it != scratch.rend(); ++it) {
      delete *it;
   }
   scratch.clear();
}

void ThreadPoolFair::FairThreadLoop() {
   EnlistThread();
   SetThreadName("fair");
   if (_logger->level >= kLogInfo) {
      Service::Log(_logger, kLogInfo, "Entering fair thread loop");
   }
   CompletedItemList completed;
   CompletedItemList retired;
   completed.reserve(256);
   retired.reserve(256);
   WorkItemList newItems;
   WorkItemList runnable;
   // Take returns false when the loop is to end; what remains in the input is left to the
   // destructor's TakeRemaining.
   while (_input->Take(newItems, completed)) {
      // Completed items must still exist here, as the scheduler accounts for them. They are
      // deleted after the runnable ones are posted, so the workers do not wait for that clean-up.
      _scheduler->ProcessBatch(completed, newItems, runnable);
      if (!runnable.empty()) {
         _workers->PostItems(runnable);
      }
      while (!completed.empty()) {
         delete completed.back();
         completed.pop_back();
      }
      DestroyRetired(retired);
   }
   DelistThread();
}

void ThreadPoolFair::IOThreadLoop() {
   EnlistThread();
   _runningIoThreads.fetch_add(1);
   SetThreadName("IO");
   if (_logger->level >= kLogInfo) {
      Service::Log(_logger, kLogInfo, "Entering IO thread loop");
   }
   for (;;) {
      if (IsStopped()) {
         _runningIoThreads.fetch_sub(1);
         DelistThread();
         return;
      }
      boost::system::error_code ec;
      // The work guard keeps run from returning for lack of work. Shutdown sets _stopped before it
      // drops the guard and stops the context, so when run returns because of it, the check above
      // ends the loop.
      _io.run(ec);
      if (ec) {
         throw boost::system::system_error(ec);
      }
   }
}

// The flag is read without the lock first, so that submitting costs no lock once the threads
// exist. A pool started this way begins with one worker, whatever its minimum.
void ThreadPoolFair::Submit(WorkInfo *&item) {
   if (_initSingleThreaded && _initialThreadsPending.load(std::memory_order_acquire)) {
      LockHolder<ThreadPoolFair> hold(*this);
      SpawnInitialThreads(1);
   }
   _input->PostItem(item);
}

// The timer is bound to the pool's event loop, whose handlers run on the IO threads.
Ref<ScheduledTimer> ThreadPoolFair::MakeTimer() { return MakeRef<ScheduledTimer>(_io); }

void ThreadPoolFair::CreateFairWorkQueue(const WorkQueueSpec &spec, Ref<WorkQueue> &out) {
   CreateQueueInt(spec, false, out);
}

void ThreadPoolFair::CreateSerialWorkQueue(const WorkQueueSpec &spec, Ref<WorkQueue> &out) {
   CreateQueueInt(spec, true, out);
}

// The lock spans the name check, the completion lookup and the insertion, so two callers creating
// the same name cannot both succeed. An empty name or a priority above 25 is refused before
// anything is changed.
void ThreadPoolFair::CreateQueueInt(const WorkQueueSpec &spec, bool serial, Ref<WorkQueue> &out) {
   if (spec.name.empty() || spec.priority > kMaxPriority) {
      throw InvalidArgumentException();
   }
   LockHolder<ThreadPoolFair> hold(*this);
   if (_queues.count(spec.name) != 0) {
      if (_logger->level >= kLogError) {
         Service::Log(_logger, kLogError, "Queue creation failed. Queue[%1] already exists.", spec.name);
      }
      throw AlreadyExistsException("Queue : " + spec.name);
   }
   WorkQueue *completion = ResolveCompletionQueue(spec);
   PriorityInfo *level = _scheduler->GetPriorityInfo(static_cast<int32_t>(spec.priority));
   // The queue's callbacks capture the link and the scheduler, not the pool, so a queue may
   // outlive its pool without keeping it alive.
   Ref<QueueLink> link = _link;
   Ref<FairScheduler> scheduler = _scheduler;
   Ref<WorkQueueImpl> queue = MakeRef<WorkQueueImpl>(
      spec.name, serial, spec.itemWeight, completion, [link](WorkInfo *&item) { link->Submit(item); },
      [link] { return link->MakeTimer(); },
      [scheduler](const Functor<void> &functor) { scheduler->RunLocked(functor); }, level, _logger.GetPtr());
   // The registry and the caller each get a reference; removing the name later gives up just the
   // registry's.
   _queues.emplace(spec.name, Ref<WorkQueue>(queue.GetPtr()));
   out = Ref<WorkQueue>(queue.GetPtr());
}

// Call with the pool's lock held. Without a name the priority decides: 5 completes on the IO
// completion queue, 12 on the IO queue and 20 on the long-task queue, while 0 to 3 must name one.
WorkQueue *ThreadPoolFair::ResolveCompletionQueue(const WorkQueueSpec &spec) {
   // A queue naming itself is not registered yet, so a lookup would fail; null stands for no
   // separate completion queue.
   if (spec.completionQueueName == spec.name) {
      return nullptr;
   }
   if (spec.completionQueueName.empty()) {
      if (spec.priority <= 3) {
         throw InvalidArgumentException("Completion queue not specified for high priority queue.");
      }
      if (spec.priority <= 8) {
         return _ioCompletionQueue.GetPtr();
      }
      if (spec.priority <= 16) {
         return _ioQueue.GetPtr();
      }
      return _longTaskQueue.GetPtr();
   }
   auto it = _queues.find(spec.completionQueueName);
   if (it == _queues.end()) {
      throw InvalidArgumentException("Completion queue does not exist");
   }
   return it->second.GetPtr();
}

void ThreadPoolFair::GetQueue(const std::string &name, Ref<WorkQueue> &out) {
   LockHolder<ThreadPoolFair> hold(*this);
   auto it = _queues.find(name);
   out = it == _queues.end() ? Ref<WorkQueue>() : it->second;
}

void ThreadPoolFair::RemoveWorkQueue(const std::string &name, Ref<WorkQueue> &out) {
   LockHolder<ThreadPoolFair> hold(*this);
   auto it = _queues.find(name);
   if (it == _queues.end()) {
      if (_logger->level >= kLogInfo) {
         Service::Log(_logger, kLogInfo, "Queue removal failed. Queue[%1] does not exists.", name);
      }
      out = nullptr;
      return;
   }
   // The registry's reference moves to the caller and the name becomes free again. A default queue
   // removed this way still serves the pool, which holds it in a member too.
   out = std::move(it->second);
   _queues.erase(it);
   if (_logger->level >= kLogInfo) {
      Service::Log(_logger, kLogInfo, "Work queue %1 removed.", name);
   }
}

WorkQueue *ThreadPoolFair::GetCurrentWorkQueue() {
   if (!IsEnlistedPoolThread()) {
      throw WrongThreadException();
   }
   // An enlisted thread that is not running an item, such as a dedicated thread, has no current
   // queue and gets the long-task queue.
   return t_currentWorkQueue ? t_currentWorkQueue : _longTaskQueue.GetPtr();
}

WorkQueue *ThreadPoolFair::GetMainThreadQueue() {
   LockHolder<ThreadPoolFair> hold(*this);
   return _mainThreadQueue.GetPtr();
}

void ThreadPoolFair::EnqueueLongTask(const Functor<void> &functor) { _longTaskQueue->Enqueue(functor); }

void ThreadPoolFair::ScheduleIOCompletion(Exception *exception, int count,
                                          const Functor<void, Exception *, int> &callback) {
   // Deletes the exception also when its control block cannot be allocated.
   std::shared_ptr<Exception> owner(exception);
   // The functor shares ownership of the exception, which lives until the last copy of the functor
   // is gone. The callback just borrows the pointer, null when there was no exception, and must
   // not delete it.
   _ioQueue->Enqueue([owner, count, callback] { callback(owner.get(), count); });
}

void ThreadPoolFair::ScheduleLongTask(const Functor<void> &functor, int64_t delayMicros, Ref<ScheduledItem> &out) {
   _longTaskQueue->Schedule([functor](ScheduledItem *) { functor(); }, delayMicros, out);
}

void ThreadPoolFair::ScheduleIOTask(const Functor<void> &functor, int64_t delayMicros, Ref<ScheduledItem> &out) {
   _ioQueue->Schedule([functor](ScheduledItem *) { functor(); }, delayMicros, out);
}

void ThreadPoolFair::SchedulePollableRead(const Functor<void> &functor, WorkQueue *queue, int fd,
                                          Ref<ScheduledItem> &out) {
   _pollThreads->Schedule(kPollRead, functor, queue, fd, out);
}

void ThreadPoolFair::SchedulePollableAccept(const Functor<void> &functor, WorkQueue *queue, int fd,
                                            Ref<ScheduledItem> &out) {
   _pollThreads->Schedule(kPollAccept, functor, queue, fd, out);
}

void ThreadPoolFair::SchedulePollableWrite(const Functor<void> &functor, WorkQueue *queue, int fd,
                                           Ref<ScheduledItem> &out) {
   _pollThreads->Schedule(kPollWrite, functor, queue, fd, out);
}

// While the start hooks run, the context already names the pool but the state is still enlisting,
// so GetCurrent works and GetCurrentChecked throws. A nested call, even one on another pool,
// merely raises the count and leaves the context with the first pool.
PoolContext &ThreadPoolFair::EnlistThread() {
   PoolContext &context = GetPoolContext();
   if (context.enlistCount == 0) {
      context.pool = Ref<Object>(static_cast<ThreadPool *>(this));
      context.state = kPoolThreadEnlisting;
      context.enlistCount = 1;
      _control->OnThreadEnlisted();
      RunThreadStartHooks();
      if (_logger->level >= kLogInfo) {
         Service::Log(_logger, kLogInfo, "Thread enlisted");
      }
   } else {
      ++context.enlistCount;
   }
   context.state = kPoolThreadEnlisted;
   return context;
}

void ThreadPoolFair::DelistThread() {
   PoolContext &context = GetPoolContext();
   if (context.enlistCount == 0) {
      return;  // not enlisted: nothing to undo
   }
   // The exit hooks run on the last level, with the pool still in the context. After two
   // enlistments the first delist lowers the count from 2 to 1 and runs no hooks; the second runs
   // them and clears the context.
   if (context.enlistCount < 2) {
      context.state = kPoolThreadDelisting;
      RunThreadExitHooks();
      _control->OnThreadDelisted();
      if (_logger->level >= kLogInfo) {
         Service::Log(_logger, kLogInfo, "Thread delisted");
      }
   }
   if (--context.enlistCount == 0) {
      context.state = kPoolThreadNotEnlisted;
      // May be the pool's last reference: nothing of the pool is touched after it.
      Ref<Object> pool = std::move(context.pool);
   }
}

// A refused registration returns at once, and the result then tells the caller whether the pool
// still runs and another attempt makes sense.
bool ThreadPoolFair::RunAsForeignWorker() {
   if (_workers->RegisterForeignWorker()) {
      WorkerLoop(false);
      return false;
   }
   return !IsStopped();
}

void ThreadPoolFair::RunMainThread() {
   Ref<MainThreadQueue> queue = MakeRef<MainThreadQueue>(_ioQueue.GetPtr(), _logger);
   {
      LockHolder<ThreadPoolFair> hold(*this);
      _mainThreadQueue = queue;
   }
   if (_logger->level >= kLogInfo) {
      Service::Log(_logger, kLogInfo, "Main thread queue created.");
   }
   // Shutdown stops the queue it finds; one that began before the queue was stored is seen here.
   if (IsStopped()) {
      queue->Stop();
   }
   EnlistThread();
   try {
      queue->Run();
   } catch (...) {
      DelistThread();
      throw;
   }
   DelistThread();
}

void ThreadPoolFair::Shutdown() {
   // The exchange lets one caller through and makes later ones return at once. The flag is set
   // before the loops are stopped, so an IO thread that comes out of run finds it.
   if (_stopped.exchange(true, std::memory_order_acq_rel)) {
      return;
   }
   _ioWork.reset();
   _io.stop();
   _input->Stop();
   _workers->Stop();
   _pollThreads->Shutdown();
   Ref<MainThreadQueue> main;
   {
      // The reference is copied under the lock and used outside it, so Stop does not run with the
      // pool locked. It is null when RunMainThread was not called.
      LockHolder<ThreadPoolFair> hold(*this);
      main = _mainThreadQueue;
   }
   if (main) {
      main->Stop();
   }
}

// The thread bypasses the WorkerSet, so it is missing from the running-worker count and the worker
// limits, but it counts as live and holds the pool.
void ThreadPoolFair::CreateDedicatedThread(const Functor<void> &functor, const std::string &name, Ref<Thread> &out) {
   ThreadStarting();
   Functor<void> body = [self = Ref<ThreadPoolFair>(this), functor, name]() mutable {
      Ref<ThreadPoolFair> pool = std::move(self);
      Functor<void> run = std::move(functor);
      pool->EnlistThread();
      pool->_control->SetThreadName(name);
      run();
      // Destroys what the functor captured while the thread is still enlisted, so those
      // destructors can still use the current pool.
      run = nullptr;
      pool->DelistThread();
      pool.Reset();
      ThreadEnded();
   };
   try {
      _control->CreateThread(body, static_cast<uint32_t>(_stackSizeKb), out);
   } catch (...) {
      ThreadEnded();
      throw;
   }
}

void ThreadPoolFair::GetThreadLimits(ThreadLimits &out) {
   LockHolder<ThreadPoolFair> hold(*this);
   out = _limits;
}

// The requests are checked under the lock before anything is stored, so a refused one changes
// nothing. Only the two maxima are barred from shrinking; a lower TaskMin passes. The I/O values
// are stored but start no threads.
void ThreadPoolFair::SetThreadLimits(const ThreadLimits &limits) {
   if (_logger->level >= kLogInfo) {
      Service::Log(_logger, kLogInfo, "Thread limits update requested - taskMin: %1, taskMax: %2", limits.TaskMin,
                   limits.TaskMax);
   }
   int32_t minWorkers;
   int32_t maxWorkers;
   {
      LockHolder<ThreadPoolFair> hold(*this);
      if (limits.TaskMax < _limits.TaskMax) {
         throw InvalidArgumentException(
            FormatToString("Reducing TaskMax from %1 to %2 is not supported.", _limits.TaskMax, limits.TaskMax));
      }
      if (limits.TaskMax < limits.TaskMin) {
         throw InvalidArgumentException(
            FormatToString("TaskMin %1 is greater than TaskMax %2", limits.TaskMin, limits.TaskMax));
      }
      if (limits.IoMax < _limits.IoMax) {
         throw InvalidArgumentException(
            FormatToString("Reducing IoMax from %1 to %2 is not supported.", _limits.IoMax, limits.IoMax));
      }
      if (limits.IoMax < limits.IoMin) {
         throw InvalidArgumentException(
            FormatToString("IoMin %1 is greater than IoMax %2", limits.IoMin, limits.IoMax));
      }
      _limits = limits;
      RecomputeWorkerBounds();
      // The higher maximum is in place before AddWorker is called below, so the new workers fall
      // under the new bound.
      _workers->SetMaxWorkers(static_cast<uint32_t>(_maxWorkers));
      _workers->SetRetirement(static_cast<uint32_t>(std::max(_minWorkers, 1)), _idleWorkerRetireMicros);
      _scheduler->SetThreadLimit(static_cast<uint32_t>(_maxWorkers));
      // Signed arithmetic: with more workers running than the minimum the result is negative and
      // the loop adds none. With a new minimum of 24 and 7 running, 17 are added.
      int64_t missing = static_cast<int64_t>(_minWorkers) - static_cast<int64_t>(_runningWorkers.load());
      for (int64_t i = 0; i < missing; ++i) {
         _workers->AddWorker();
      }
      minWorkers = _minWorkers;
      maxWorkers = _maxWorkers;
   }
   if (_logger->level >= kLogInfo) {
      Service::Log(_logger, kLogInfo, "Thread limits updated - Min workers: %1, Max workers: %2", minWorkers,
                   maxWorkers);
   }
}

int32_t ThreadPoolFair::GetMinWorkers() {
   LockHolder<ThreadPoolFair> hold(*this);
   return _minWorkers;
}

int32_t ThreadPoolFair::GetMaxWorkers() {
   LockHolder<ThreadPoolFair> hold(*this);
   return _maxWorkers;
}

ThreadPoolWorkBinder *ThreadPoolFair::GetWorkBinder() { return _workBinder.GetPtr(); }

// The figures are gathered first and the builder is filled after the pool's lock is released. They
// are sampled at slightly different moments, so the signed BusyThreads may briefly be off, even
// below zero, but does not wrap.
void ThreadPoolFair::CollectStats(PerfCounter::LwStatsBuilder &builder) {
   const WorkerSet::Stats workers = _workers->GetStats();
   const int64_t running = _runningWorkers.load();
   int64_t queues;
   int64_t minWorkers;
   int64_t maxWorkers;
   {
      LockHolder<ThreadPoolFair> hold(*this);
      queues = static_cast<int64_t>(_queues.size());
      minWorkers = _minWorkers;
      maxWorkers = _maxWorkers;
   }
   builder.PushName("ThreadPool/Brask");
   builder.AddCounter("BusyThreads", running - static_cast<int64_t>(workers.idle));
   builder.AddCounter("RunningThreads", running);
   builder.AddCounter("IdleThreads", static_cast<int64_t>(workers.idle));
   builder.AddCounter("MinThreads", minWorkers);
   builder.AddCounter("MaxThreads", maxWorkers);
   builder.AddCounter("IOThreads", static_cast<int64_t>(_runningIoThreads.load()));
   builder.AddCounter("QueueExec", static_cast<int64_t>(workers.ready));
   builder.AddCounter("QueueInput", static_cast<int64_t>(_input->GetSize()));
   builder.AddCounter("Queues", queues);
   builder.AddCounter("Priorities", static_cast<int64_t>(_scheduler->GetPriorityCount()));
   builder.PopName();
}

std::string ThreadPoolFair::ToString() const {
   // The lock holder and the worker set need a non-const pool, although nothing visible to the
   // caller changes.
   auto *self = const_cast<ThreadPoolFair *>(this);
   LockHolder<ThreadPoolFair> hold(*self);
   const uint32_t idle = self->_workers->GetStats().idle;
   return FormatToString("ThreadPoolFair[idle:%1, busy:%2, queues:%3]", idle,
                         static_cast<int64_t>(_runningWorkers.load()) - static_cast<int64_t>(idle),
                         static_cast<uint64_t>(_queues.size()));
}

uint32_t ThreadPoolFair::GetLiveThreadCount() {
   LiveThreads &live = GetLiveThreads();
   std::lock_guard<std::mutex> hold(live.mutex);
   return live.count;
}

// Returns true once at most count pool threads are left in the process, false when the time runs
// out first; 0 waits for all of them. The count covers every pool, so threads of another one can
// hold this up.
bool ThreadPoolFair::WaitForLiveThreads(uint32_t count, int64_t timeoutMicros) {
   LiveThreads &live = GetLiveThreads();
   std::unique_lock<std::mutex> hold(live.mutex);
   return live.changed.wait_for(hold, std::chrono::microseconds(timeoutMicros),
                                [&live, count] { return live.count <= count; });
}

}  // namespace System
}  // namespace Brask
