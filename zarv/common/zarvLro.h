#pragma once

// Long-running operations (LROs): every call of the agent's own API, every failover command action
// and every queued host operation runs as one. An LRO is queued by kind, taken by a worker of the
// process pool per schedule key, run in steps, logged under "[ZarvLRO]", traced, and published
// through its task object. This header holds the operation object, the process-wide settings and
// thread limits, the execution scope of a step and the list of the LROs' process-wide state.
//
// Lock order: the list lock (the task manager's) first, then an LRO's own lock ("LroLock"), then a
// task's lock; property notices are published after these locks are released.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tamsk/lib/brask/main/lwStatsBuilder.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/dateTime.h"
#include "tamsk/lib/pektra/threadRequestContext.h"
#include "zarv/common/lroExecutionContext.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/common/zarvSummedLines.h"
#include "zarv/common/zarvTask.h"

namespace Brask {
class Writer;
}  // namespace Brask

namespace opentracing {
inline namespace v3 {
class Span;
}  // namespace v3
}  // namespace opentracing

namespace Pektra {
class Activation;
class Any;
class MethodFault;
class MoRef;
class StubAdapter;
}  // namespace Pektra

namespace Tamsk {
class TaskInfo;
class TaskReason;
}  // namespace Tamsk

class TaskInfoChannel;
class TaskInfoListener;

enum class LroQueueKind : uint32_t { Internal = 0, Blocker = 1, ShortRunning = 2, LongRunning = 3 };
constexpr uint32_t kLroQueueKindCount = 4;
// The names statistics show: "Internal", "Blocker", "ShortRunning", "LongRunning".
const char *LroQueueKindName(LroQueueKind kind);

enum class LroQueueState : uint32_t { New = 0, Queued = 1, Running = 2, Completed = 3, Descheduled = 4 };

// What the agent's start-up tells the LROs of the threads they may use. threadFactor values must be
// at least 1 and maxRootLros at least the sum of reserved; nothing checks either.
struct LroThreadLimitsSpec {
   uint32_t minRootLros = 8;
   uint32_t maxRootLros = 32;
   uint32_t reserved[kLroQueueKindCount] = {0, 0, 6, 2};
   uint32_t threadFactor[kLroQueueKindCount] = {1, 1, 1, 1};
};

// The settings, written once at start-up before any LRO is queued and read without a lock after.
struct LroSettings {
   uint32_t taskTimeoutMillis = 2400 * 1000;
   uint32_t fallbackPollingIntervalMillis = 300 * 1000;
   bool distributedBacktrace = false;
   bool traceEvents = false;
   int32_t queuedLimit[kLroQueueKindCount] = {5000, 5000, 5000, 5000};
   uint32_t reserved[kLroQueueKindCount] = {0, 0, 0, 0};
   uint32_t maxThreads = 32;
   uint32_t completedLifetime = 600;  // seconds
   uint32_t minCompletedLifetime = 60;  // seconds; also the delay of the reaping timer
   uint32_t completedMaxEntries = 200;
   uint32_t unregisterLifetime = 600;  // seconds, never above completedLifetime
};
const LroSettings &GetLroSettings();
// Tests only: every setting back to its default.
void ResetLroSettingsForTest();

// The process-wide task manager: its lock is the LROs' list lock.
class ZarvTaskManager {
public:
   virtual ZarvMutex &GetListLock() = 0;
   // The task of a listed task joined or left the recent tasks ("recentTask[]"); called without
   // the list lock.
   virtual void OnRecentTaskAdded(Pektra::MoRef *) {}
   virtual void OnRecentTaskRemoved(Pektra::MoRef *) {}

protected:
   ~ZarvTaskManager() = default;
};

class ZarvLRO : public Brask::ObjectImpl {
public:
   using ScheduleKey = std::pair<std::string, std::string>;
   using Step = std::function<bool(ZarvLRO *)>;

   // The plain form: failover command actions, queued host operations, internal work.
   ZarvLRO(const std::string &taskText, bool taskFlag, const std::string &description, const std::string &opId,
           const ScheduleKey &scheduleKey, uint32_t taskMode, bool flag, Pektra::MoRef *entity, LroQueueKind queueKind);
   // The activation form: one SOAP method call, keyed by its session, its task on its target.
   ZarvLRO(const std::string &taskText, bool taskFlag, const std::string &extraName, const std::string &description,
           const std::string &opId, LroQueueKind queueKind, uint32_t taskMode, bool flag,
           Pektra::Activation *activation);
   ~ZarvLRO() override;

   // Reads "task.timeout", "task.fallbackPollingInterval", "distributedBacktrace.enabled" and
   // "trace.lroEvents.enable".
   static void InitSettings();
   // Adds what the LRO workers need to (minThreads, maxThreads); may lower spec.maxRootLros.
   static void ComputeThreadLimits(uint32_t threadLimit, LroThreadLimitsSpec &spec, uint32_t &minThreads,
                                   uint32_t &maxThreads);
   // Reads the queued limits, "task.maxThreads" and the lifetimes and starts the "UnregisterTasks"
   // job (with startJob).
   static void InitTaskLimits(const LroThreadLimitsSpec &spec, bool startJob = true);
   // Takes one reaped task out of the agent's served objects; failures are logged and dropped.
   static void UnregisterSingleTask(ZarvTask &task);
   // Not owned; it lives as long as the process.
   static void SetTaskManager(ZarvTaskManager *manager);
   static ZarvTaskManager *GetTaskManager();
   // The LRO whose step the calling thread runs, or null.
   static ZarvLRO *GetCurrent();

   // Hooks of the kinds of operation.
   virtual void OnQueued() {}
   virtual void PushStatsScope();
   virtual void Run() = 0;
   virtual void OnFinished() {}
   virtual void MarkFlag() { _flagMarked = true; }
   virtual void OnCancel() {}
   virtual std::string GetStatsName();
   virtual std::string GetDescription() { return _description; }
   virtual std::string GetUserName();
   virtual void SetProgress();

   // Runs the next step; true when the LRO is complete.
   bool RunStep();
   // Makes the function the next step and the LRO runnable again; InvalidStateException while
   // remote tasks are still tracked.
   void DispatchCallback(const std::function<bool()> &callback);
   void Reschedule();
   // Under the list lock, when a worker takes the LRO for a step.
   void MarkStarted();
   void MarkCompleted();
   void SetResult(Pektra::Any *result);
   void SetReason(Tamsk::TaskReason *reason);
   Brask::Ref<Tamsk::TaskReason> GetReason();
   void SetCancelable(bool cancelable, bool failIfCancelled);
   void SetDescription(Pektra::LocalizableMessage *message, bool flag);
   void SetPhasePercentDone(float percent);
   // A queued LRO leaves its queue failed with RequestCanceled and never runs; a running or
   // waiting one is only flagged. NotSupported when not cancelable, InvalidState when already
   // cancelled or complete.
   void Cancel();
   bool IsCancelRequested();
   Pektra::MoRef *GetTaskMoRef() const;
   std::string GetTaskName() const;
   const std::string &GetTaskIdRef() const;
   uint64_t GetQueueTime() const;

   struct LogIdentity {
      std::string identity;
      std::string target;
      std::string method;
      int32_t level;
   };
   LogIdentity GetLogIdentity(Pektra::Activation *activation);

   // Lines that may sum up how the operation ends (a refused login), set before it is queued.
   // While they have noted lines lately, its begin line waits for the outcome; an outcome that they
   // counted (CountedInSummary, from the body) then writes none of the operation's lines.
   void SetSummedLines(const Brask::Ref<ZarvSummedLines> &lines) { _summedLines = lines; }
   void CountedInSummary() { _countedInSummary.store(true); }
   // The summary stands for the operation: nothing of it was written before it was counted.
   bool LinesSummedUp() const { return _beginHeld.load() && _countedInSummary.load(); }
   // Keeps the begin line back while the summed lines have noted lines lately; true when it did.
   bool HoldBeginLine(const LogIdentity &identity, const std::string &session);
   // The activation's arguments for the error line, secrets hidden.
   static void DumpArgs(Brask::Writer &writer, Pektra::Activation *activation);

   // The event trace: recorded only while traceEvents is on; written when the LRO leaves the queues.
   void RecordEvent(const std::string &event);
   static void TraceEvents(ZarvLRO &lro);
   // Starts the LRO's own span "<operation>.lro" under its creator's (or its activation's) span;
   // null without a tracer.
   static opentracing::Span *StartSpan(ZarvLRO &lro, const std::string &operation);

   Zarv::Common::Lro::LroExecutionContext *GetAttachments() const { return _attachments.GetPtr(); }
   static ZarvWuntelHandler *GetWuntelHandler(ZarvLRO &lro);

   LroQueueKind GetQueueKind() const { return _queueKind; }
   const ScheduleKey &GetScheduleKey() const { return _scheduleKey; }
   const std::string &GetName() const { return _name; }
   const std::string &GetExtraName() const { return _extraName; }
   const std::string &GetOpId() const { return _opId; }
   ZarvTask *GetTask() const { return _task.GetPtr(); }
   Pektra::Activation *GetActivation() const { return _activation.GetPtr(); }
   ZarvMutex &GetLock() const { return *_lock; }
   opentracing::Span *GetSpan() const { return _span.get(); }
   bool TracesEvents() const { return _traceEvents; }
   std::vector<std::pair<std::string, uint64_t>> GetEvents();
   LroQueueState GetQueueState();
   uint32_t GetTaskState();
   Brask::Ref<Pektra::Any> GetResult();
   Brask::Ref<Pektra::MethodFault> GetFault();
   float GetPhasePercent();
   bool IsCancelable();
   Brask::PerfCounter::LwStatsBuilderImpl &GetStats() { return _stats; }

   // Remote task tracking: the LRO waits for a task of the host-management service without
   // holding a worker. 0 no polling (silence ends the tracking); 1 poll, a change only renews the
   // deadline; any other value poll, a change is handled as an update.
   enum FallbackPolling : int32_t { kNoFallbackPolling = 0, kPollToRenew = 1, kPollAsUpdate = 2 };
   using TaskSuccessFn = std::function<bool(Tamsk::TaskInfo *)>;
   using TaskErrorFn = std::function<bool(Pektra::MethodFault *)>;
   using ProgressFn = std::function<void(int32_t)>;

   // One tracked remote task, shared by the LRO's map and the listener's callbacks.
   class AsyncArgs : public Brask::ObjectImpl {
   public:
      ~AsyncArgs() override;
      std::shared_ptr<TaskInfoListener> listener;
      int32_t progressRange = 0;
      int32_t progressBase = 0;
      ProgressFn onProgress;
      int32_t timeout = 0;  // ms without a sign of life before giving up
      int32_t pollInterval = 0;  // ms the listener waits for an update
      int32_t remaining = 0;  // ms left of timeout
      int32_t mode = kPollAsUpdate;
      bool aborted = false;
      Brask::Ref<Tamsk::TaskInfo> lastInfo;
      Brask::Ref<TaskInfoChannel> channel;  // kept from request to request
      std::function<void()> onUpdate;
      std::function<void(Pektra::MethodFault *)> onError;
   };

   // From a step: deschedules the LRO when the step ends; onSuccess or onError then runs as its
   // continuation (true finishes the LRO). timeout and pollInterval -2 take "task.timeout" and
   // "task.fallbackPollingInterval".
   void TrackTaskAsync(const std::shared_ptr<TaskInfoListener> &listener, Pektra::MoRef *task,
                       const TaskSuccessFn &onSuccess, const TaskErrorFn &onError, int32_t progressRange = 100,
                       int32_t timeout = -2, const ProgressFn &onProgress = ProgressFn(), int32_t mode = kPollAsUpdate,
                       int32_t pollInterval = -2);
   // From a step that started asynchronous work of its own (no task to track): the LRO is
   // descheduled when the step ends and resumes with the continuation that work dispatches.
   void SetAsynchronous() { _asyncTracking = true; }
   // dispatch: the functions run as the LRO's continuation, else on the listener's thread.
   static void RequestTrackingInt(ZarvLRO *lro, const std::shared_ptr<TaskInfoListener> &listener, Pektra::MoRef *task,
                                  const TaskSuccessFn &onSuccess, const TaskErrorFn &onError, int32_t progressRange,
                                  int32_t timeout, const ProgressFn &onProgress, int32_t mode, int32_t pollInterval,
                                  bool dispatch);
   static void HandleTrackingUpdate(ZarvLRO *lro, Pektra::MoRef *task, bool dispatch, const TaskSuccessFn &onSuccess,
                                    const TaskErrorFn &onError);
   static void HandleTrackingError(ZarvLRO *lro, Pektra::MoRef *task, bool dispatch, const TaskSuccessFn &onSuccess,
                                   const TaskErrorFn &onError, Pektra::MethodFault *fault);
   // Puts the entry into trackedTasks (replacing one of the same task) and requests the next report.
   static void RegisterTracking(ZarvLRO *lro, Pektra::MoRef *task, const Brask::Ref<AsyncArgs> &args);
   // Takes the task's entry out; false when the task is not tracked.
   static bool TakeTracking(ZarvLRO *lro, Pektra::MoRef *task, Brask::Ref<AsyncArgs> &out);
   size_t CountTrackedTasks();

   // The default first step: the body, then the finish unless the body started tracking.
   static bool MainStep(ZarvLRO *lro);
   static bool FinishStep(ZarvLRO *lro);
   // Records a fault (a clone), with the event handler's messages and, with distributed
   // backtraces, the backtrace and op id. The first form needs the LRO's lock held.
   void SetFaultLocked(const Pektra::MethodFault &fault, const Brask::System::Backtrace *backtrace);
   void SetFault(const Pektra::MethodFault &fault, const Brask::System::Backtrace *backtrace);

protected:
   void Init(const std::string &taskText, bool taskFlag, Pektra::MoRef *entity, uint32_t taskMode,
             const std::string &requestedOpId);

   LroQueueKind _queueKind;
   ScheduleKey _scheduleKey;
   Brask::PerfCounter::LwStatsBuilderImpl _stats;
   bool _traceEvents = false;
   std::vector<std::pair<std::string, uint64_t>> _events;  // under the list lock and _lock
   uint64_t _startEventTime = 0;
   LroQueueState _queueState = LroQueueState::New;  // under _lock
   Step _runFunctor;  // under _lock
   Brask::Ref<Pektra::Activation> _activation;
   std::unique_ptr<opentracing::Span> _span;
   Brask::Ref<Zarv::Common::Lro::LroExecutionContext> _attachments;
   bool _asyncTracking = false;
   // By the remote task's id; under _lock.
   std::map<std::string, std::pair<Brask::Ref<Pektra::MoRef>, Brask::Ref<AsyncArgs>>> _trackedTasks;
   Brask::Ref<ZarvMutex> _lock;
   std::string _name;
   std::string _extraName;
   std::string _description;
   std::string _opId;
   uint32_t _taskState = 0;  // under _lock
   Brask::Ref<Pektra::Any> _result;  // under _lock
   Brask::Ref<Pektra::MethodFault> _fault;  // under _lock
   float _phasePercent = 0;  // under _lock
   float _percentDone = 0;  // under _lock
   Brask::DateTime _startTime;
   bool _startTimeSet = false;
   Brask::DateTime _completeTime;
   bool _completeTimeSet = false;
   bool _cancelable = true;
   bool _cancelableSetByStep = false;  // SetCancelable was called: MarkStarted keeps _cancelable
   bool _cancelRequested = false;
   Brask::Ref<ZarvTask> _task;
   Brask::Ref<Tamsk::TaskReason> _pendingReason;  // under _lock
   uint32_t _childCounter = 0;  // only the thread running this LRO's step changes it
   bool _flagMarked = false;
   Brask::Ref<ZarvSummedLines> _summedLines;
   // The begin line kept back for the outcome (by the step's thread; the flags are read elsewhere).
   std::atomic<bool> _beginHeld{false};
   std::atomic<bool> _countedInSummary{false};
   LogIdentity _heldIdentity;
   std::string _heldSession;

   friend class LroThreadScope;
   friend class ZarvLroList;
   friend bool LroMainContinuation(ZarvLRO *lro, const std::function<bool()> &callback);

private:
   void RecordEventLocked(const std::string &event, uint64_t now);
   void MarkCompletedLocked();
};

// One continuation step: the callback under the LRO's execution scope; filled in with the queues.
bool LroMainContinuation(ZarvLRO *lro, const std::function<bool()> &callback);

// The scope of one step on a worker: the thread's current LRO, its op id as the "opID" log context
// and the "operationID" and "realUser" request-context values that outgoing stub calls carry.
class LroThreadScope {
public:
   explicit LroThreadScope(ZarvLRO *lro);
   ~LroThreadScope();
   LroThreadScope(const LroThreadScope &) = delete;
   LroThreadScope &operator=(const LroThreadScope &) = delete;

private:
   bool _logContextSet = false;
   std::string _previousOpId;
   std::optional<Pektra::ThreadRequestContext::ScopedValue> _operationId;
   std::optional<Pektra::ThreadRequestContext::ScopedValue> _realUser;
   ZarvLRO *_previousLro;
};

// The LROs' process-wide list: a queue per kind, the workers that take LROs fairly per schedule
// key within the thread limits, running counts and the completed tasks.
class ZarvLroList {
public:
   // The LROs of one kind, grouped by schedule key; keys with fewer running LROs are served first.
   // Every operation needs the list lock.
   class ZarvLROQueue {
   public:
      class ScheduleContext : public Brask::ObjectImpl {
      public:
         explicit ScheduleContext(ZarvLRO::ScheduleKey key) : key(std::move(key)) {}
         ZarvLRO::ScheduleKey key;
         std::list<Brask::Ref<ZarvLRO>> lros;
         uint32_t level = 0;
      };

      void Insert(ZarvLRO *lro);
      // The first Queued LRO of the lowest-level context that has one; none when there is none.
      void TakeNext(Brask::Ref<ZarvLRO> &out);
      // A Queued LRO leaves without running.
      void Remove(ZarvLRO *lro);
      // A taken LRO completed (or went back): its context moves one level down.
      void OnFinished(ZarvLRO *lro);
      // The level of the key's context, -1 without one.
      int64_t GetLevel(const ZarvLRO::ScheduleKey &key) const;
      // Tests only: drops every context, unbinding the tasks of the LROs left in them.
      void Clear();
      // Every LRO waiting in the queue, by schedule key, each key's in FIFO order.
      void ForEachLro(const std::function<void(ZarvLRO &)> &visit) const;

      std::atomic<uint32_t> queuedCount{0};

   private:
      void MoveToLevel(const Brask::Ref<ScheduleContext> &context, uint32_t level);
      void Unlist(const Brask::Ref<ScheduleContext> &context);

      std::map<ZarvLRO::ScheduleKey, Brask::Ref<ScheduleContext>> _contexts;
      std::map<uint32_t, std::list<Brask::Ref<ScheduleContext>>> _levels;
   };

   // Admits the LRO into its kind's queue; false, nothing changed, when the queue is full.
   static bool Queue(ZarvLRO *lro);
   // Queue, or SystemError "Too many outstanding operations".
   static void QueueOrThrow(ZarvLRO *lro);
   // Under the list lock: the next LRO a worker may run, or none.
   static void GetNextLro(Brask::Ref<ZarvLRO> &out);
   // A worker: runs steps of LROs until none is runnable.
   static void ThreadMainEntry();
   // List lock and LRO lock held: an LRO whose step did not complete goes back to its queue.
   static void Requeue(ZarvLRO *lro);
   static void FinishLro(ZarvLRO *lro);
   // List lock and LRO lock held: the LRO leaves the list whatever its state and is completed.
   static void RemoveLro(ZarvLRO *lro);
   static ZarvLROQueue &GetQueue(LroQueueKind kind);
   static int32_t GetWorkerCount();

   // Statistics under "ThreadPool/ZarvLro": per kind "Running" and "Queued".
   static void ReportStats(Brask::PerfCounter::LwStatsBuilder &builder);
   // Keeps a completed task for reaping; arms the reaping timer when the list was empty. The
   // second form needs the list lock held.
   static void ScheduleUnregister(const Brask::Ref<ZarvTask> &task);
   static void ScheduleUnregisterLocked(const Brask::Ref<ZarvTask> &task);
   // The list lock: the task manager's.
   static ZarvMutex &GetListLock();
   // List lock held: the running tasks, and the queued tasks held in no LRO queue, as a task that
   // a client moves between its states changes them.
   static void AddQueuedTask(ZarvTask *task);
   static void RemoveQueuedTask(ZarvTask *task);
   static void AddRunningTask(ZarvTask *task);
   static void RemoveRunningTask(ZarvTask *task);
   // Filled in with the queues, the reaper and the unregistration job.
   static void StartWorkerIfNeeded();
   // The reaper's timer: completed tasks leave the recent tasks after their lifetime, early while
   // too many are listed, and wait to be unregistered.
   static void ReapCompletedTask();
   // The "UnregisterTasks" job: unregisters reaped tasks older than the unregister lifetime; runs
   // again 60 s after it ends.
   static void UnregisterTasks();
   // The task manager's "recentTask": listed tasks running, completed, then waiting.
   static void GetRecentTasks(std::vector<Brask::Ref<Pektra::MoRef>> &out);
   static std::vector<Brask::Ref<ZarvTask>> CopyUnregisterTasks();

   // Counters of the queues, under the list lock (running) or atomic (queued).
   static uint32_t &Running(LroQueueKind kind);
   static std::atomic<uint32_t> &QueuedCount(LroQueueKind kind);
   // The completed tasks waiting to be reaped, oldest first.
   static std::vector<Brask::Ref<ZarvTask>> CopyCompletedTasks();
   // Tests only: forgets the queues, the completed tasks and the counts.
   static void ResetForTest();
};
