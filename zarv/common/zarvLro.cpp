/*
 * Runs long operations as steps on a limited number of pool workers. Queue inserts an operation by
 * kind and schedule key, workers take runnable ones through GetNextLro, and a step either
 * completes its operation or leaves it descheduled until Reschedule makes it runnable again.
 * Waiting for a remote task is such a pause: the listener's answer can dispatch a callback as the
 * next step. One list lock guards the queues, running counts and task lists, and is taken before
 * an operation's own lock, which guards that operation's state. Completed operations leave task
 * objects behind, which timers later reap and unregister.
 */
#include "zarv/common/zarvLro.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <unordered_map>

#include <opentracing/propagation.h>
#include <opentracing/span.h>
#include <opentracing/tracer.h>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/panic.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/main/xmlDocument.h"
#include "tamsk/lib/brask/main/xmlParser.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/scheduledItem.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/lib/brask/system/tracing.h"
#include "tamsk/lib/brask/system/transparentSpan.h"
#include "tamsk/lib/pektra/simpleTextVisitor.h"
#include "tamsk/lib/public/pektra/activation.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/taskInfo.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/common/zarvPektra.h"
#include "zarv/common/zarvProfiler.h"
#include "zarv/common/zarvProfilerTimer.h"
#include "zarv/common/zarvUtil.h"
#include "zarv/common/agentUtil.h"
#include "zarv/common/workItems.h"

namespace {

using Brask::Ref;
using namespace Brask::Service;

const char kWuntelHandlerName[] = "ZarvLRO_Wuntel_Handler";
const char kAnonymousUser[] = "_auth_anon_";
const size_t kMaxOpIdLength = 256;
// A change of progress smaller than this is noise of the float arithmetic, not progress.
constexpr float kProgressEpsilon = 0.0001f;

LroSettings gSettings;
std::atomic<uint32_t> gNameCounter{0};
std::atomic<ZarvTaskManager *> gTaskManager{nullptr};
// Set and restored by LroThreadScope; Init reads it to derive the op id of an operation created
// inside a running step.
thread_local ZarvLRO *tCurrentLro = nullptr;
// GetTaskIdRef returns a reference, so the id of an operation without a task needs an object that
// outlives the call.
const std::string kNoTaskId;

Logger *LroLogger() { return ZarvCommon::GetModuleLogger("zarvLro"); }

template <class... A>
void Say(int32_t level, const char *format, const A &...args) {
   Brask::Service::LogIfEnabled(LroLogger(), level, format, args...);
}

// Times one call under a statistics name of the calling thread's builder ("TotalTime").
class StatsTimingScope {
public:
   StatsTimingScope(const char *statsName, const char *operation)
       : StatsTimingScope(ZarvProfiler::GetStatsBuilder(), statsName, operation) {}
   StatsTimingScope(Brask::PerfCounter::LwStatsBuilder *builder, const char *statsName, const char *operation)
       : _name(builder, statsName), _timer(operation, "TotalTime", builder) {}

private:
   struct NameScope {
      NameScope(Brask::PerfCounter::LwStatsBuilder *builder, const char *name) : builder(builder) {
         builder->PushName(name);
      }
      ~NameScope() {
         // An exception leaving a destructor would end the program, so a failed pop is swallowed
         // here.
         try {
            builder->PopName();
         } catch (const Brask::Exception &) {
            // Only a builder reset meanwhile gets here; the name went with it.
         }
      }
      Brask::PerfCounter::LwStatsBuilder *builder;
   };
   NameScope _name;  // outlives the timer, which records under the name
   ZarvProfilerTimer _timer;
};

// Used until the agent's service sets its own, so that the list lock always exists.
class DefaultTaskManager : public ZarvTaskManager {
public:
   DefaultTaskManager() : _lock(new ZarvMutex("ZarvLroList", 1)) {}
   ZarvMutex &GetListLock() override { return *_lock; }

private:
   Ref<ZarvMutex> _lock;
};

ZarvTaskManager &TaskManager() {
   ZarvTaskManager *manager = gTaskManager.load();
   if (manager != nullptr) {
      return *manager;
   }
   static auto *fallback = new DefaultTaskManager;  // kept through exit
   return *fallback;
}

struct ListState {
   ZarvLroList::ZarvLROQueue queues[kLroQueueKindCount];
   // Steps in progress by kind; GetNextLro weighs them against the reserved slots.
   uint32_t running[kLroQueueKindCount] = {0, 0, 0, 0};  // under the list lock
   // Raised before a worker is handed to the pool and lowered before a worker gives up the list
   // lock for the last time, so it also covers workers that have not started yet.
   std::atomic<int32_t> workerCount{0};
   // Workers busy with a step or with its completion; the difference to workerCount is the number
   // of workers about to look for work.
   std::atomic<int32_t> busyCount{0};
   std::unordered_map<ZarvTask *, Ref<ZarvTask>> runningTasks;  // under the list lock
   std::unordered_map<ZarvTask *, Ref<ZarvTask>> queuedTasks;  // under the list lock
   std::vector<Ref<ZarvTask>> completedTasks;  // under the list lock, oldest first
   std::vector<Ref<ZarvTask>> unregisterTasks;  // under the list lock, oldest first
   Ref<Brask::System::ScheduledItem> reapTimer;  // under the list lock
   Ref<Brask::System::ScheduledItem> unregisterTimer;  // under the list lock
};

// Seconds since the task completed, as the unsigned number the reaper compares: a completion
// time in the future reads as very old.
uint32_t AgeSeconds(ZarvTask &task, int64_t nowMicros) {
   int64_t completed = task.GetCompleteTime().ToMicros();
   // A completion 5 seconds ahead gives -5, which turns into 4294967291. Less than a second ahead,
   // the division cuts to 0 and the task counts as new.
   return static_cast<uint32_t>((nowMicros - completed) / 1000000);
}

// List lock held.
void ArmReapTimer(ListState &list) {
   if (list.reapTimer) {
      list.reapTimer->Cancel();
   }
   // In microseconds. A task that has just completed cannot be reaped before the minimum lifetime,
   // so an earlier look at it would be wasted. The cast comes before the product because 5000
   // seconds would already overflow 32 bits.
   int64_t delay = static_cast<int64_t>(gSettings.minCompletedLifetime) * 1000000;
   ZarvUtil_ScheduleTimerWrapper([] { ZarvLroList::ReapCompletedTask(); }, delay, list.reapTimer, true);
}
ListState &List() {
   static auto *state = new ListState;  // kept through exit, when workers may still report
   return *state;
}

uint32_t KindIndex(LroQueueKind kind) { return static_cast<uint32_t>(kind); }

std::string Lower(std::string text) {
   // The unsigned char parameter matters: std::tolower is undefined for negative values other than
   // EOF, which a plain char can hold.
   std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
   return text;
}

}  // namespace

const char *LroQueueKindName(LroQueueKind kind) {
   static const char *const kNames[kLroQueueKindCount] = {"Internal", "Blocker", "ShortRunning", "LongRunning"};
   uint32_t index = KindIndex(kind);
   // A kind outside the table gives an empty name instead of a read past its end.
   return index < kLroQueueKindCount ? kNames[index] : "";
}

const LroSettings &GetLroSettings() { return gSettings; }

void ResetLroSettingsForTest() { gSettings = LroSettings(); }

// ---------------------------------------------------------------------------------------------
// Settings and thread limits

void ZarvLRO::InitSettings() {
   // Configured in seconds and kept in milliseconds: the default of 2400 becomes 2400000.
   // RequestTrackingInt uses both values where its caller passes -2.
   gSettings.taskTimeoutMillis = static_cast<uint32_t>(ZarvConfig::GetLong(2400, "task.timeout") * 1000);
   gSettings.fallbackPollingIntervalMillis =
      static_cast<uint32_t>(ZarvConfig::GetLong(300, "task.fallbackPollingInterval") * 1000);
   gSettings.distributedBacktrace = ZarvConfig::GetBool(false, "distributedBacktrace.enabled");
   gSettings.traceEvents = ZarvConfig::GetBool(false, "trace.lroEvents.enable");
}

// minThreads and maxThreads are read as well as written: the reserved threads are added to what
// the caller passes in. With reserved {1,1,2,2}, factors {1,1,1,2}, maxRootLros 10 and incoming
// values 0 and 4, minThreads becomes 1+1+2+4 = 8 and the candidate is 8 + 4 + (10-6)*2 = 20.
void ZarvLRO::ComputeThreadLimits(uint32_t threadLimit, LroThreadLimitsSpec &spec, uint32_t &minThreads,
                                  uint32_t &maxThreads) {
   uint32_t maxFactor = 0;
   uint32_t sumReserved = 0;
   for (uint32_t i = 0; i < kLroQueueKindCount; ++i) {
      maxFactor = std::max(maxFactor, spec.threadFactor[i]);
      sumReserved += spec.reserved[i];
      minThreads += spec.reserved[i] * spec.threadFactor[i];
   }
   // Operations beyond the reserved ones may be of any kind, so they are costed at the largest
   // factor. The subtraction is unsigned and needs maxRootLros to be at least the reserved sum.
   uint32_t candidate = minThreads + maxThreads + (spec.maxRootLros - sumReserved) * maxFactor;
   if (candidate > threadLimit) {
      maxThreads = threadLimit;
      // With a limit of 16 in the example above, maxThreads becomes 16 and maxRootLros drops from
      // 10 to 16/2 = 8, so that operations of the costliest kind still fit.
      spec.maxRootLros = threadLimit / maxFactor;
   } else {
      maxThreads = candidate;
   }
   Say(kLogInfo, "[ZarvLRO] minThreads: %1, maxThreads: %2, minRootLros: %3, maxRootLros: %4, and threadLimit: %5",
       minThreads, maxThreads, spec.minRootLros, spec.maxRootLros, threadLimit);
}

void ZarvLRO::InitTaskLimits(const LroThreadLimitsSpec &spec, bool startJob) {
   for (uint32_t i = 0; i < kLroQueueKindCount; ++i) {
      gSettings.queuedLimit[i] = 5000;
      gSettings.reserved[i] = spec.reserved[i];
   }
   {
      // The counts are unsigned and lowered when a step ends, so this has to run while no step is
      // in progress; a later decrement would wrap below zero.
      ZarvMutexHold hold(&TaskManager().GetListLock());
      for (uint32_t &running : List().running) {
         running = 0;
      }
   }
   // Blocker keeps the 5000 set above, as it has no configuration key here. Queue takes a limit of
   // zero or less as no limit.
   gSettings.queuedLimit[KindIndex(LroQueueKind::ShortRunning)] =
      static_cast<int32_t>(ZarvConfig::GetLong(5000, "task.limit.short"));
   gSettings.queuedLimit[KindIndex(LroQueueKind::LongRunning)] =
      static_cast<int32_t>(ZarvConfig::GetLong(5000, "task.limit.long"));
   gSettings.queuedLimit[KindIndex(LroQueueKind::Internal)] =
      static_cast<int32_t>(ZarvConfig::GetLong(5000, "task.limit.internal"));

   // Held between minRootLros and maxRootLros: with bounds 4 and 32, a configured 64 becomes 32
   // and a 2 becomes 4. A negative number turns into a huge unsigned one and ends at the upper
   // bound.
   uint32_t requested = static_cast<uint32_t>(ZarvConfig::GetLong(spec.maxRootLros, "task.maxThreads"));
   gSettings.maxThreads = requested;
   if (requested > spec.maxRootLros) {
      Say(kLogWarning, "[ZarvLRO] %1 requested for task.maxThreads exceedsmax allowed; capping to %2",
          static_cast<int32_t>(requested), spec.maxRootLros);
      gSettings.maxThreads = spec.maxRootLros;
   } else if (requested < spec.minRootLros) {
      Say(kLogWarning, "[ZarvLRO] %1 requested for task.maxThreads is less thanmin required; raising to %2",
          static_cast<int32_t>(requested), spec.minRootLros);
      gSettings.maxThreads = spec.minRootLros;
   }

   gSettings.completedLifetime = static_cast<uint32_t>(ZarvConfig::GetLong(600, "task.completedLifetime"));
   gSettings.minCompletedLifetime = static_cast<uint32_t>(ZarvConfig::GetLong(60, "task.minCompletedLifetime"));
   gSettings.completedMaxEntries = static_cast<uint32_t>(ZarvConfig::GetLong(200, "task.completedMaxEntries"));
   // Kept at or below completedLifetime. A task reaped early because the completed list was too
   // long still stays registered until it reaches this age.
   gSettings.unregisterLifetime =
      std::min(gSettings.completedLifetime, static_cast<uint32_t>(ZarvConfig::GetLong(600, "task.unregisterLifetime")));
   if (startJob) {
      // One start is enough, because UnregisterTasks schedules its own next run.
      ZarvUtil_ScheduleWorkItem("UnregisterTasks", [] { ZarvLroList::UnregisterTasks(); });
   }
}

void ZarvLRO::UnregisterSingleTask(ZarvTask &task) {
   // Init creates no task object for this mode, and ScheduleUnregisterLocked skips it as well.
   if (task.GetMode() == 2) {
      return;
   }
   // A failure is logged and goes no further, so that UnregisterTasks can go on with the rest of
   // its batch.
   try {
      ZarvMoMutexedHold hold(task);
      ZarvPektra::UnregisterMo(&task);
   } catch (const Brask::Exception &e) {
      Say(kLogVerbose, "[%1] Failed to unregister task: %2", "UnregisterSingleTask", e.GetMessage());
   }
}

// The list lock belongs to the manager, and TaskManager looks the manager up at each call. The
// manager must be set before operations are queued and stay alive while they run; changing it in
// between would leave threads guarding the same lists with different locks.
void ZarvLRO::SetTaskManager(ZarvTaskManager *manager) { gTaskManager.store(manager); }

ZarvTaskManager *ZarvLRO::GetTaskManager() { return gTaskManager.load(); }

ZarvLRO *ZarvLRO::GetCurrent() { return tCurrentLro; }

// ---------------------------------------------------------------------------------------------
// The operation object

ZarvLRO::ZarvLRO(const std::string &taskText, bool taskFlag, const std::string &description, const std::string &opId,
                 const ScheduleKey &scheduleKey, uint32_t taskMode, bool, Pektra::MoRef *entity, LroQueueKind queueKind)
    : _queueKind(queueKind), _scheduleKey(scheduleKey), _description(description) {
   Init(taskText, taskFlag, entity, taskMode, opId);
}

ZarvLRO::ZarvLRO(const std::string &taskText, bool taskFlag, const std::string &extraName,
                 const std::string &description, const std::string &opId, LroQueueKind queueKind, uint32_t taskMode,
                 bool, Pektra::Activation *activation)
    : _queueKind(queueKind), _activation(activation), _extraName(extraName), _description(description) {
   Brask::Session *session = activation != nullptr ? activation->GetSession() : nullptr;
   // Operations of one session share a schedule key and so one context in a queue, which makes a
   // session with many operations take turns with the others. Operations without a session share
   // one key among themselves.
   _scheduleKey = ScheduleKey("session", session != nullptr ? session->GetKey() : std::string());
   Init(taskText, taskFlag, activation != nullptr ? activation->GetMoRef() : nullptr, taskMode, opId);
}

ZarvLRO::~ZarvLRO() = default;

void ZarvLRO::Init(const std::string &taskText, bool, Pektra::MoRef *entity, uint32_t taskMode,
                   const std::string &requestedOpId) {
   // The first step runs the body; DispatchCallback later replaces this functor with a
   // continuation.
   _runFunctor = &ZarvLRO::MainStep;
   _queueState = LroQueueState::New;
   _attachments = new Zarv::Common::Lro::LroExecutionContext();
   _attachments->Add(kWuntelHandlerName, Ref<ZarvWuntelHandler>(new ZarvWuntelHandler()).GetPtr());
   _asyncTracking = false;
   _startEventTime = 0;
   _traceEvents = gSettings.traceEvents;
   _lock = new ZarvMutex("LroLock", 2);
   _name = "lro-" + std::to_string(gNameCounter.fetch_add(1) + 1);

   // An explicit id wins. Otherwise an operation created inside another's step extends the
   // parent's id, so that log lines of both can be matched, and one created outside any step gets
   // its name plus a fresh suffix.
   ZarvLRO *current = GetCurrent();
   if (!requestedOpId.empty()) {
      _opId = requestedOpId;
   } else if (current != nullptr) {
      char suffix[16];
      // At least two hexadecimal digits: the first child of "abc" is "abc-01", the 26th "abc-1a".
      // Eight digits and the NUL fit well within the 16 bytes.
      std::snprintf(suffix, sizeof suffix, "%.2x", ++current->_childCounter);
      _opId = current->_opId + "-" + suffix;
   } else {
      _opId = _name + "-" + Vask::NewOpIdSuffix(32);
   }
   if (_opId.size() > kMaxOpIdLength) {
      _opId.resize(kMaxOpIdLength);
   }

   // The creator's span may be finished by the time a worker runs the operation, so a copy of its
   // context is kept. StartSpan later uses it as the parent of the real span.
   if (opentracing::Span *active = Oprel::GetActiveSpan()) {
      std::unique_ptr<opentracing::SpanContext> context = active->context().Clone();
      if (context) {
         _span.reset(new Oprel::TransparentSpan(std::move(context)));
      }
   }
   // Without a task object the operation is known by its name alone, which is why the methods
   // below test _task before using it.
   if (taskMode != 2) {
      _task = new ZarvTask(_extraName, _description, taskText, taskMode, entity, std::string());
   }
}

void ZarvLRO::PushStatsScope() { _stats.PushName(GetStatsName()); }

std::string ZarvLRO::GetStatsName() {
   const char *typeName = typeid(*this).name();
   // A leading '*' in the type's name is dropped so that it does not enter the statistics name.
   if (*typeName == '*') {
      ++typeName;
   }
   return Brask::FormatToString("%1/Type='%2'", "LroStats", typeName);
}

std::string ZarvLRO::GetUserName() {
   Ref<Tamsk::TaskReason> reason = GetReason();
   // A reason of another type yields an empty name, for which LroThreadScope sets no "realUser"
   // context.
   if (auto *user = dynamic_cast<Tamsk::TaskReasonUser *>(reason.GetPtr())) {
      return user->userName;
   }
   return std::string();
}

bool ZarvLRO::RunStep() {
   // A continuation may be dispatched while a step runs: the step runs a copy of its functor.
   Step step;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      step = _runFunctor;
   }
   return step(this);
}

// Makes the callback the operation's next step and asks for that step to be scheduled. It may be
// called from a listener thread while the current step is still running.
void ZarvLRO::DispatchCallback(const std::function<bool()> &callback) {
   {
      ZarvMutexHold hold(_lock.GetPtr());
      // The functor holds a single continuation, so no remote task may still be tracked when one
      // is dispatched. The tracking handlers take their own entry out before they get here.
      if (!_trackedTasks.empty()) {
         throw Brask::InvalidStateException();
      }
      _runFunctor = [callback](ZarvLRO *lro) { return LroMainContinuation(lro, callback); };
   }
   // Outside the block above, because Reschedule takes the list lock and must not do so under the
   // operation's lock.
   Reschedule();
}

// Works together with the end of a step in ThreadMainEntry. A call after the step has ended finds
// Descheduled and makes the operation runnable here; a call during the step leaves a mark that the
// worker turns into Queued.
void ZarvLRO::Reschedule() {
   bool startWorker = false;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      switch (_queueState) {
      case LroQueueState::Running:
         // During a step, Descheduled means "run me again": the worker finds it instead of Running
         // when the step returns and queues the operation as runnable. Without this mark an answer
         // arriving before the step's end would be lost.
         _queueState = LroQueueState::Descheduled;
         return;
      case LroQueueState::Descheduled:
         _queueState = LroQueueState::Queued;
         startWorker = true;
         break;
      // Nothing to do: Queue itself makes a New operation runnable, a Queued one already is, and a
      // Completed one has no step left.
      case LroQueueState::New:
      case LroQueueState::Queued:
      case LroQueueState::Completed:
         break;
      default:
         Say(kLogError, "[ZarvLRO] Unknown LRO queue state %1", static_cast<uint32_t>(_queueState));
         break;
      }
   }
   // The list lock comes before an LRO's lock, so the worker is started after releasing it; under
   // the list lock, so that a worker that just passed this LRO over is seen leaving.
   if (startWorker) {
      ZarvMutexHold list(&TaskManager().GetListLock());
      ZarvLroList::StartWorkerIfNeeded();
   }
   Say(kLogVerbose, "[ZarvLRO] Task %1 has been rescheduled", _task ? _task->GetKey() : _name);
}

// Called by the worker under the list lock at the beginning of each step, not just the first one.
void ZarvLRO::MarkStarted() {
   ZarvMutexHold hold(_lock.GetPtr());
   bool cancelable = false;
   // The method's flag is looked up for the first step alone, as _startTimeSet is true from then
   // on.
   if (_activation && !_startTimeSet) {
      const Pektra::ManagedMethod *method = _activation->GetMethod();
      Pektra::MoRef *target = _activation->GetMoRef();
      uint8_t flag = 0;
      if (method != nullptr && target != nullptr && target->GetObjectType() != nullptr &&
          Vask::GetMethodFlag(target->GetObjectType()->GetName() + "::" + method->GetName(), flag)) {
         cancelable = flag != 0;
      }
   }
   // What a step said of itself through SetCancelable stands; the method's flag, or false for a
   // later step, only holds where no step has spoken.
   if (!_cancelableSetByStep) {
      _cancelable = cancelable;
   }
   _queueState = LroQueueState::Running;
   // A step that resumes after remote tracking keeps the start time of the first step.
   if (_asyncTracking) {
      return;
   }
   _startTime = Brask::DateTime::NowUtc();
   _startTimeSet = true;
   if (_task) {
      _task->SetCancelable(_cancelable, false);
      _task->SetStartTime(_startTime);
   }
}

void ZarvLRO::MarkCompleted() {
   ZarvMutexHold hold(_lock.GetPtr());
   MarkCompletedLocked();
}

void ZarvLRO::MarkCompletedLocked() {
   _queueState = LroQueueState::Completed;
   _completeTime = Brask::DateTime::NowUtc();
   _completeTimeSet = true;
   if (_task) {
      // AgeSeconds measures from this time, so it has to be set before the task can be reaped.
      _task->SetCompleteTime(_completeTime);
   }
}

void ZarvLRO::SetResult(Pektra::Any *result) {
   ZarvMutexHold hold(_lock.GetPtr());
   _result = result;
   _taskState = ZarvTask::kSuccess;
   // Wakes the threads waiting on this lock for the operation's outcome; they see the result and
   // the state together, since both are set under it.
   _lock->Broadcast();
   if (_task) {
      _task->SetSucceeded(result);
   }
}

// The task object, when there is one, is the single holder of the reason; _pendingReason serves
// operations without a task, and GetReason looks in the same order.
void ZarvLRO::SetReason(Tamsk::TaskReason *reason) {
   if (_task) {
      _task->SetReason(reason);
      return;
   }
   ZarvMutexHold hold(_lock.GetPtr());
   _pendingReason = reason;
}

Ref<Tamsk::TaskReason> ZarvLRO::GetReason() {
   if (_task) {
      return _task->GetReason();
   }
   ZarvMutexHold hold(_lock.GetPtr());
   if (_pendingReason) {
      return _pendingReason;
   }
   if (!_activation) {
      return Ref<Tamsk::TaskReason>();
   }
   // No reason was given, so one is made from the activation's session. The anonymous name stays
   // when there is no session or it has no authentication data.
   Ref<Tamsk::TaskReasonUser> user(new Tamsk::TaskReasonUser());
   user->userName = kAnonymousUser;
   if (Brask::Session *session = _activation->GetSession()) {
      Ref<Brask::SessionAuthData> auth;
      session->GetAuthData(auth);
      if (auth) {
         user->userName = auth->GetUserName();
      }
   }
   return Ref<Tamsk::TaskReason>(user.GetPtr());
}

void ZarvLRO::SetCancelable(bool cancelable, bool failIfCancelled) {
   {
      ZarvMutexHold hold(_lock.GetPtr());
      _cancelable = cancelable;
      // From here on MarkStarted leaves _cancelable alone, so the choice survives into later
      // steps.
      _cancelableSetByStep = true;
   }
   if (_task) {
      _task->SetCancelable(cancelable, failIfCancelled);
   }
}

void ZarvLRO::SetDescription(Pektra::LocalizableMessage *message, bool) {
   if (_task) {
      _task->SetDescription(message);
   }
}

void ZarvLRO::SetPhasePercentDone(float percent) {
   // This test spares a late caller the fault below: progress reported after completion is logged
   // and ignored. The state is tested again under the lock because the operation may be settled in
   // between.
   if (GetTaskState() != ZarvTask::kRunning) {
      Say(kLogError, "Ignoring SetPhasePercentDone for a completed task");
      return;
   }
   {
      ZarvMutexHold hold(_lock.GetPtr());
      if (_taskState != ZarvTask::kRunning) {
         Ref<Tamsk::Fault::InvalidState> fault(new Tamsk::Fault::InvalidState());
         fault->ThrowFault();
      }
      percent = std::clamp(percent, 0.0f, 100.0f);
      // Progress does not go backwards: at 40, a report of 40 or 30 only refreshes the task.
      // Written as a negated comparison, the test also sends a NaN this way, since every
      // comparison with NaN is false.
      if (!(percent > _phasePercent + kProgressEpsilon)) {
         if (_task) {
            _task->RefreshProgress();
         }
         return;
      }
      _phasePercent = percent;
   }
   // Called after the lock is released, as SetProgress takes it itself.
   SetProgress();
}

void ZarvLRO::SetProgress() {
   float progress;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      progress = _phasePercent;
      // Lets through growth alone, so calling this without new progress, as the renewal in
      // HandleTrackingError does, changes nothing.
      if (!(progress > _percentDone + kProgressEpsilon)) {
         return;
      }
      _percentDone = progress;
      if (_task) {
         _task->UpdateProgress(progress);
      }
   }
   // The process-wide progress hook of the task module has no user in this program.
}

// A queued operation is completed on the spot with a RequestCanceled fault and gets no further
// step. For a running or descheduled one the request is just recorded; the step can ask
// IsCancelRequested, and HandleTrackingUpdate passes it on to the remote task.
void ZarvLRO::Cancel() {
   {
      // Both locks are needed, in this order, since RemoveLro changes the list and the operation.
      // While they are held no worker can take the operation between the state test and its
      // removal.
      ZarvMutexHold list(&TaskManager().GetListLock());
      ZarvMutexHold hold(_lock.GetPtr());
      if (!_cancelable) {
         Ref<Pektra::Fault::NotSupported> fault(new Pektra::Fault::NotSupported());
         fault->ThrowFault();
      }
      // A second request is refused as well as one for an operation that already has its outcome.
      if (_cancelRequested || _taskState >= ZarvTask::kSuccess) {
         Ref<Tamsk::Fault::InvalidState> fault(new Tamsk::Fault::InvalidState());
         fault->ThrowFault();
      }
      if (_queueState == LroQueueState::Queued) {
         ZarvLroList::RemoveLro(this);
         // RemoveLro has just set the completion time; using it as the start time too gives an
         // operation that ended without this step a duration of zero.
         _startTime = _completeTime;
         _startTimeSet = _completeTimeSet;
         _taskState = ZarvTask::kRunning;
         Ref<Pektra::Fault::RequestCanceled> fault(new Pektra::Fault::RequestCanceled());
         SetFaultLocked(*fault, nullptr);
         // Drops the step, and with it whatever a dispatched callback had captured.
         _runFunctor = nullptr;
      }
      Say(kLogVerbose, "[ZarvLRO] Cancelling %1:%2", _task ? _task->GetKey() : _name, _extraName);
      _cancelRequested = true;
   }
   // Outside both locks, so that an override may call methods that take them.
   OnCancel();
}

bool ZarvLRO::IsCancelRequested() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _cancelRequested;
}

Pektra::MoRef *ZarvLRO::GetTaskMoRef() const { return _task ? _task->GetMoRef() : nullptr; }

std::string ZarvLRO::GetTaskName() const { return _task ? _task->GetName() : std::string(); }

const std::string &ZarvLRO::GetTaskIdRef() const { return _task ? _task->GetKey() : kNoTaskId; }

uint64_t ZarvLRO::GetQueueTime() const {
   // Without a task no queue time is kept, and the present moment stands in for it.
   return _task ? _task->GetQueueTime() : static_cast<uint64_t>(Brask::System::GetClock().MonotonicMicros());
}

// Answers true when the begin line is to be kept back for now. FinishStep then writes it just
// before the finish line, unless the operation's lines are summed up, in which case both are left
// out.
bool ZarvLRO::HoldBeginLine(const LogIdentity &identity, const std::string &session) {
   if (!_summedLines || !_summedLines->NotedLately()) {
      return false;
   }
   _heldIdentity = identity;
   _heldSession = session;
   // Set last, so that a reader who sees the flag also sees the two texts stored before it.
   _beginHeld.store(true);
   return true;
}

ZarvLRO::LogIdentity ZarvLRO::GetLogIdentity(Pektra::Activation *activation) {
   LogIdentity identity;
   identity.identity = _task ? _task->GetKey() : _name;
   identity.level = kLogInfo;
   if (activation != nullptr) {
      const Pektra::ManagedMethod *method = activation->GetMethod();
      Pektra::MoRef *target = activation->GetMoRef();
      identity.method = method != nullptr ? method->GetQualifiedName() : std::string();
      identity.target = target != nullptr ? target->GetId() : std::string();
      std::string typeName =
         target != nullptr && target->GetObjectType() != nullptr ? target->GetObjectType()->GetName() : "";
      // Property reads, property collector calls and the log browsing method are logged at trivia,
      // which keeps frequent polling out of an info log.
      if ((method != nullptr && method->GetProperty() != nullptr) || typeName == "pektl.query.PropertyCollector" ||
          (typeName == "tamsk.DiagnosticManager" && identity.method == "tamsk.DiagnosticManager.browse")) {
         identity.level = kLogTrivia;
      }
   } else {
      identity.target = GetTaskName();
      // Operations without an activation have no method name; the extra name stands in, or the
      // description when that is empty. StartSpan receives the same text as the span's name.
      identity.method = _extraName.empty() ? _description : _extraName;
      if (identity.method.rfind("ZarvdInvtHostSyncHostLRO", 0) == 0) {
         identity.level = kLogVerbose;
      }
   }
   return identity;
}

// Writes the arguments for the fault line of FinishStep, leaving out or masking those that hold
// passwords.
void ZarvLRO::DumpArgs(Brask::Writer &writer, Pektra::Activation *activation) {
   if (activation == nullptr) {
      return;
   }
   const Pektra::ManagedMethod *method = activation->GetMethod();
   static const std::vector<const Pektra::DataField *> kNoParameters;
   const std::vector<const Pektra::DataField *> &parameters = method != nullptr ? method->GetParameters()
                                                                                : kNoParameters;
   const Pektra::MethodArgs &args = activation->GetArgs();
   size_t n = parameters.size();
   size_t m = args.size();
   if (n != m) {
      Brask::Format(writer, "\nExpected %1 args. Got %2", static_cast<uint64_t>(n), static_cast<uint64_t>(m));
   }
   try {
      for (size_t i = 0; i < m; ++i) {
         const Pektra::DataField *parameter = i < n ? parameters[i] : nullptr;
         std::string name = parameter != nullptr ? parameter->GetName() : "???";
         Brask::Format(writer, "\nArg %1:\n", name);
         std::string lower = Lower(name);
         // Tested before the null check below, so that the output does not even tell whether such
         // an argument was given. The name test catches "AdminPassword" too, because the name was
         // lowered first.
         if ((parameter != nullptr && parameter->IsSecret()) || lower.find("password") != std::string::npos) {
            writer.Write("(not shown)\n", 12);
         } else if (lower == "ovfenv") {
            auto *text = dynamic_cast<const Pektra::Primitive<std::string> *>(args[i].GetPtr());
            std::string scrubbed;
            // The value is written in its masked form alone; when it is not a string or the
            // masking fails, nothing but the argument's name appears.
            if (text != nullptr && ZarvUtil_MaskOvfEnvPasswords(text->GetValue(), scrubbed)) {
               Brask::Format(writer, "\n%1", scrubbed);
            }
         } else if (!args[i]) {
            writer.Write("(null)", 6);
         } else {
            Pektra::PrintValueAsText(writer, args[i].GetPtr(), Pektra::SimpleTextVisitor::kHideSecrets);
         }
      }
   } catch (const Brask::Exception &e) {
      // An argument that cannot be printed ends the dump with this line and leaves the fault line
      // around it intact.
      Brask::Format(writer, "\nFormat Fault %1", &e);
   }
}

std::vector<std::pair<std::string, uint64_t>> ZarvLRO::GetEvents() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _events;
}

LroQueueState ZarvLRO::GetQueueState() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _queueState;
}

uint32_t ZarvLRO::GetTaskState() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _taskState;
}

Ref<Pektra::Any> ZarvLRO::GetResult() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _result;
}

Ref<Pektra::MethodFault> ZarvLRO::GetFault() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _fault;
}

float ZarvLRO::GetPhasePercent() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _phasePercent;
}

bool ZarvLRO::IsCancelable() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _cancelable;
}

ZarvWuntelHandler *ZarvLRO::GetWuntelHandler(ZarvLRO &lro) {
   // FinishStep drops the attachments, so a fault set after that finds no handler, and callers
   // have to allow for null.
   if (!lro._attachments) {
      return nullptr;
   }
   Ref<Zarv::Common::Lro::LroExecutionElement> element;
   if (!lro._attachments->Find(kWuntelHandlerName, element)) {
      return nullptr;
   }
   return dynamic_cast<ZarvWuntelHandler *>(element.GetPtr());
}

// ---------------------------------------------------------------------------------------------
// Event trace, span and execution scope

void ZarvLRO::RecordEvent(const std::string &event) {
   // Read before the clock and the lock, so that an operation without tracing pays for neither.
   if (!_traceEvents) {
      return;
   }
   uint64_t now = static_cast<uint64_t>(Brask::System::GetClock().MonotonicMicros());
   ZarvMutexHold hold(_lock.GetPtr());
   RecordEventLocked(event, now);
}

void ZarvLRO::RecordEventLocked(const std::string &event, uint64_t now) {
   if (_traceEvents) {
      _events.emplace_back(event, now);
   }
}

void ZarvLRO::TraceEvents(ZarvLRO &lro) {
   Say(kLogInfo, "LROEVENTTRACE: opID: %1, Activation: %2", lro._opId, lro._description);
   // The caller holds the LRO's lock, or is the LRO's only user.
   for (const auto &event : lro._events) {
      Say(kLogInfo, "LROEVENTTRACE: opID: %1, event: %2, timestamp: %3", lro._opId, event.first,
          static_cast<int64_t>(event.second));
   }
}

// Replaces the context carried since Init by a real span for the body. Without an active tracer
// the carried span is dropped too and the caller gets null.
opentracing::Span *ZarvLRO::StartSpan(ZarvLRO &lro, const std::string &operation) {
   opentracing::Tracer *tracer = Oprel::Tracer::GetActive();
   if (tracer == nullptr) {
      lro._span.reset();
      return nullptr;
   }
   std::string name = operation + ".lro";
   const opentracing::SpanContext *parent = nullptr;
   // The creator's span comes first as parent; the trace context of the request is used when Init
   // found no active span. With neither, the new span has no parent.
   if (lro._span) {
      parent = &lro._span->context();
   } else if (lro._activation && lro._activation->GetRequestContext() != nullptr) {
      parent = lro._activation->GetRequestContext()->GetTraceContext().get();
   }
   std::unique_ptr<opentracing::Span> span = parent != nullptr
                                                ? Oprel::StartSpan(tracer, name, {opentracing::ChildOf(parent)})
                                                : Oprel::StartSpan(tracer, name);
   // The assignment comes after the new span has been started, because parent points into the span
   // it destroys.
   lro._span = std::move(span);
   return lro._span.get();
}

// Makes an operation the current one of this thread for the length of a step: children derive
// their ids from it, and log lines carry its op id and user. Scopes may nest, so what was there
// before is kept.
LroThreadScope::LroThreadScope(ZarvLRO *lro) : _previousLro(tCurrentLro) {
   tCurrentLro = lro;
   if (ZarvThreadContext *context = ZarvThreadContext::Get()) {
      context->currentOperation = lro;
   }
   if (!lro->_opId.empty()) {
      // The former value is kept because the thread may already log under another op id, which the
      // destructor puts back.
      _previousOpId = SetLogContext("opID", lro->_opId);
      _logContextSet = true;
      _operationId.emplace("operationID", lro->_opId);
   }
   std::string user = lro->GetUserName();
   if (!user.empty()) {
      _realUser.emplace("realUser", user);
   }
}

LroThreadScope::~LroThreadScope() {
   tCurrentLro = _previousLro;
   if (ZarvThreadContext *context = ZarvThreadContext::Get()) {
      context->currentOperation = _previousLro;
   }
   // The contexts are released in the reverse order of their creation, so that each one restores
   // the state it found.
   _realUser.reset();
   _operationId.reset();
   if (_logContextSet) {
      SetLogContext("opID", _previousOpId);
   }
}

// ---------------------------------------------------------------------------------------------
// The list's process-wide state

void ZarvLroList::ReportStats(Brask::PerfCounter::LwStatsBuilder &builder) {
   // The numbers are copied under the list lock and reported after it is released, so the
   // builder's work does not hold up the workers.
   uint32_t running[kLroQueueKindCount];
   int32_t queued[kLroQueueKindCount];
   {
      ZarvMutexHold hold(&TaskManager().GetListLock());
      for (uint32_t i = 0; i < kLroQueueKindCount; ++i) {
         running[i] = List().running[i];
         queued[i] = static_cast<int32_t>(List().queues[i].queuedCount.load());
      }
   }
   builder.PushName("ThreadPool/ZarvLro");
   for (uint32_t i = 0; i < kLroQueueKindCount; ++i) {
      builder.PushName(LroQueueKindName(static_cast<LroQueueKind>(i)));
      builder.AddCounter("Running", running[i]);
      builder.AddCounter("Queued", queued[i]);
      builder.PopName();
   }
   builder.PopName();
}

void ZarvLroList::ScheduleUnregisterLocked(const Ref<ZarvTask> &task) {
   if (!task || task->GetMode() == 2) {
      return;
   }
   ListState &list = List();
   // The reap timer is armed when the list stops being empty; while it has entries,
   // ReapCompletedTask arms it again itself.
   if (list.completedTasks.empty()) {
      ArmReapTimer(list);
   }
   list.completedTasks.push_back(task);
}

ZarvMutex &ZarvLroList::GetListLock() { return TaskManager().GetListLock(); }

// This and the three methods below do not lock: the caller must hold the list lock. The entry's
// reference keeps the task alive while it is listed.
void ZarvLroList::AddQueuedTask(ZarvTask *task) { List().queuedTasks.emplace(task, Ref<ZarvTask>(task)); }

void ZarvLroList::RemoveQueuedTask(ZarvTask *task) { List().queuedTasks.erase(task); }

void ZarvLroList::AddRunningTask(ZarvTask *task) { List().runningTasks.emplace(task, Ref<ZarvTask>(task)); }

void ZarvLroList::RemoveRunningTask(ZarvTask *task) { List().runningTasks.erase(task); }

void ZarvLroList::ScheduleUnregister(const Ref<ZarvTask> &task) {
   ZarvMutexHold hold(&TaskManager().GetListLock());
   ScheduleUnregisterLocked(task);
}

// Moves tasks from the completed list, which GetRecentTasks shows, to the list of those waiting to
// be unregistered. The list is ordered by completion, so the walk stops at the first task that
// stays.
void ZarvLroList::ReapCompletedTask() {
   StatsTimingScope timing("LroStats/ReapCompletedTaskTime", "ZarvLroList::ReapCompletedTask");
   ListState &list = List();
   std::vector<Ref<ZarvTask>> unlisted;
   {
      ZarvMutexHold hold(&TaskManager().GetListLock());
      int64_t now = Brask::System::GetClock().WallMicros();
      size_t n = list.completedTasks.size();
      size_t reaped = 0;
      for (; reaped < list.completedTasks.size(); ++reaped) {
         ZarvTask &task = *list.completedTasks[reaped];
         uint32_t age = AgeSeconds(task, now);
         // A task stays through its minimum lifetime in any case, and after that while it is
         // younger than completedLifetime and the list is not too long. With the defaults 60, 600
         // and 200, of 250 tasks aged 100 seconds the first 50 go, which brings n to 200, and the
         // rest stay.
         if (age <= gSettings.minCompletedLifetime ||
             (age < gSettings.completedLifetime && n <= gSettings.completedMaxEntries)) {
            ArmReapTimer(list);
            break;
         }
         // Tasks of other modes are not announced in Queue either, so their removal is not
         // reported.
         if (gTaskManager.load() != nullptr && task.GetMode() == 0) {
            unlisted.push_back(list.completedTasks[reaped]);
         }
         list.unregisterTasks.push_back(list.completedTasks[reaped]);
         --n;
      }
      list.completedTasks.erase(list.completedTasks.begin(),
                                list.completedTasks.begin() + static_cast<std::ptrdiff_t>(reaped));
   }
   // The manager is told after the list lock is released, so that it may use the list from within
   // the call.
   for (const Ref<ZarvTask> &task : unlisted) {
      TaskManager().OnRecentTaskRemoved(task->GetMoRef());
   }
}

// Unregisters the tasks that have reached unregisterLifetime and runs again a minute after it
// ends.
void ZarvLroList::UnregisterTasks() {
   ListState &list = List();
   // As a destructor this schedules the next run however the function is left, an exception
   // included. By then the lock of the loop below has been released, so it can be taken again
   // here.
   struct Rearm {
      ListState &list;
      ~Rearm() {
         ZarvMutexHold hold(&TaskManager().GetListLock());
         if (list.unregisterTimer) {
            list.unregisterTimer->Cancel();
         }
         try {
            ZarvUtil_ScheduleTimerWrapper([] { ZarvLroList::UnregisterTasks(); }, 60 * 1000000, list.unregisterTimer,
                                          true);
         } catch (const Brask::Exception &) {
            // Only a process without a pool gets here: it has nothing to run the job again on.
         }
      }
   } rearm{list};
   for (;;) {
      std::vector<Ref<ZarvTask>> batch;
      {
         ZarvMutexHold hold(&TaskManager().GetListLock());
         int64_t now = Brask::System::GetClock().WallMicros();
         size_t taken = 0;
         // The list is ordered by age, so the first task that is too young ends the search.
         while (taken < list.unregisterTasks.size() &&
                AgeSeconds(*list.unregisterTasks[taken], now) >= gSettings.unregisterLifetime) {
            ++taken;
         }
         batch.assign(list.unregisterTasks.begin(), list.unregisterTasks.begin() + static_cast<std::ptrdiff_t>(taken));
         list.unregisterTasks.erase(list.unregisterTasks.begin(),
                                    list.unregisterTasks.begin() + static_cast<std::ptrdiff_t>(taken));
      }
      // Unregistering takes time, in which further tasks may come of age; the loop looks again
      // until a pass finds none.
      if (batch.empty()) {
         return;
      }
      // Done without the list lock, because UnregisterSingleTask takes the task's own lock and
      // workers should not wait for the whole batch.
      for (const Ref<ZarvTask> &task : batch) {
         ZarvLRO::UnregisterSingleTask(*task);
      }
   }
}

void ZarvLroList::GetRecentTasks(std::vector<Ref<Pektra::MoRef>> &out) {
   ListState &list = List();
   // References are collected under the lock, so that the tasks stay alive while their modes are
   // read after it is released.
   std::vector<Ref<ZarvTask>> listed;
   {
      ZarvMutexHold hold(&TaskManager().GetListLock());
      for (const auto &entry : list.runningTasks) {
         listed.push_back(entry.second);
      }
      listed.insert(listed.end(), list.completedTasks.begin(), list.completedTasks.end());
      for (const auto &entry : list.queuedTasks) {
         listed.push_back(entry.second);
      }
      for (const ZarvLROQueue &queue : list.queues) {
         queue.ForEachLro([&](ZarvLRO &lro) {
            if (lro.GetTask() != nullptr) {
               listed.emplace_back(lro.GetTask());
            }
         });
      }
   }
   for (const Ref<ZarvTask> &task : listed) {
      if (task->GetMode() == 0) {
         out.emplace_back(task->GetMoRef());
      }
   }
}

std::vector<Ref<ZarvTask>> ZarvLroList::CopyUnregisterTasks() {
   ZarvMutexHold hold(&TaskManager().GetListLock());
   return List().unregisterTasks;
}

// The returned reference leads into the shared state, so it may be used only while the list lock
// is held.
uint32_t &ZarvLroList::Running(LroQueueKind kind) { return List().running[KindIndex(kind)]; }

std::atomic<uint32_t> &ZarvLroList::QueuedCount(LroQueueKind kind) {
   return List().queues[KindIndex(kind)].queuedCount;
}

std::vector<Ref<ZarvTask>> ZarvLroList::CopyCompletedTasks() {
   ZarvMutexHold hold(&TaskManager().GetListLock());
   return List().completedTasks;
}

void ZarvLroList::ResetForTest() {
   Ref<Brask::System::ScheduledItem> timer;
   std::vector<Ref<ZarvTask>> served;
   {
      ZarvMutexHold hold(&TaskManager().GetListLock());
      ListState &list = List();
      // Every task a test left behind leaves the served objects too, so a key counted again
      // after ZarvTask::Init can be served again.
      served.insert(served.end(), list.completedTasks.begin(), list.completedTasks.end());
      served.insert(served.end(), list.unregisterTasks.begin(), list.unregisterTasks.end());
      for (const auto &entry : list.runningTasks) {
         served.push_back(entry.second);
      }
      for (const auto &entry : list.queuedTasks) {
         served.push_back(entry.second);
      }
      for (const ZarvLROQueue &queue : list.queues) {
         queue.ForEachLro([&](ZarvLRO &lro) {
            if (lro.GetTask() != nullptr) {
               served.emplace_back(lro.GetTask());
            }
         });
      }
      list.completedTasks.clear();
      list.unregisterTasks.clear();
      if (list.unregisterTimer) {
         list.unregisterTimer->Cancel();
         list.unregisterTimer = nullptr;
      }
      // Taken out under the lock and cancelled after it is released.
      timer.Swap(list.reapTimer);
      for (uint32_t i = 0; i < kLroQueueKindCount; ++i) {
         list.running[i] = 0;
         list.queues[i].Clear();
      }
      // A task refers to its operation while that is unfinished; the link is cut before the list
      // lets go of the task.
      for (auto &entry : list.runningTasks) {
         entry.second->ClearLro();
      }
      list.runningTasks.clear();
      list.queuedTasks.clear();
   }
   if (timer) {
      timer->Cancel();
   }
   for (const Ref<ZarvTask> &task : served) {
      ZarvPektra::UnregisterMo(task.GetPtr());
   }
}

// ---------------------------------------------------------------------------------------------
// Queues

void ZarvLroList::ZarvLROQueue::Unlist(const Ref<ScheduleContext> &context) {
   // The context's own level field says where it is listed, so the two must change together, as
   // MoveToLevel sees to. A context missing from its level means the structure is broken, and the
   // program stops.
   auto level = _levels.find(context->level);
   if (level == _levels.end()) {
      PEKTRA_NOT_REACHED();
   }
   auto position = std::find(level->second.begin(), level->second.end(), context);
   if (position == level->second.end()) {
      PEKTRA_NOT_REACHED();
   }
   level->second.erase(position);
   // Empty levels are removed, so TakeNext does not have to walk over them.
   if (level->second.empty()) {
      _levels.erase(level);
   }
}

void ZarvLroList::ZarvLROQueue::MoveToLevel(const Ref<ScheduleContext> &context, uint32_t level) {
   // Unlist reads the old level, so it must run before the field is changed.
   Unlist(context);
   context->level = level;
   _levels[level].push_back(context);
}

// Files the operation under its schedule key. A key not seen yet starts at level 0; a known one
// keeps its level, so queueing more operations does not improve its position. The caller holds the
// list lock.
void ZarvLroList::ZarvLROQueue::Insert(ZarvLRO *lro) {
   auto found = _contexts.find(lro->_scheduleKey);
   Ref<ScheduleContext> context;
   if (found == _contexts.end()) {
      context = new ScheduleContext(lro->_scheduleKey);
      _contexts.emplace(lro->_scheduleKey, context);
      _levels[0].push_back(context);
   } else {
      context = found->second;
   }
   context->lros.emplace_back(lro);
   queuedCount.fetch_add(1);
}

// Picks the next runnable operation and leaves out null when there is none. The level of a context
// counts the steps of its key in progress. With a1 and a2 under key A and b1 under B, both at
// level 0, taking a1 moves A to level 1, so b1 is the next one found at level 0. The caller holds
// the list lock.
void ZarvLroList::ZarvLROQueue::TakeNext(Ref<ZarvLRO> &out) {
   out = nullptr;
   for (auto level = _levels.begin(); level != _levels.end(); ++level) {
      std::list<Ref<ScheduleContext>> &contexts = level->second;
      std::vector<Ref<ScheduleContext>> waiting;  // have LROs, none runnable: to the level's end
      for (const Ref<ScheduleContext> &context : contexts) {
         for (auto it = context->lros.begin(); it != context->lros.end(); ++it) {
            bool queued;
            {
               // The queue also holds operations that cannot run yet: New ones that Queue has not
               // finished with and descheduled ones awaiting an answer. They are passed over and
               // keep their place.
               ZarvMutexHold hold((*it)->_lock.GetPtr());
               queued = (*it)->_queueState == LroQueueState::Queued;
            }
            if (queued) {
               out = *it;
               context->lros.erase(it);
               break;
            }
         }
         if (out) {
            // A reference of its own is needed, since moving the context erases the list element
            // that the loop variable refers to.
            Ref<ScheduleContext> taken = context;
            for (const Ref<ScheduleContext> &passed : waiting) {
               contexts.remove(passed);
               contexts.push_back(passed);
            }
            queuedCount.fetch_sub(1);
            // May erase the level being walked, so the function returns right after it without
            // touching the iterators.
            MoveToLevel(taken, taken->level + 1);
            return;
         }
         if (!context->lros.empty()) {
            waiting.push_back(context);
         }
      }
      for (const Ref<ScheduleContext> &passed : waiting) {
         contexts.remove(passed);
         contexts.push_back(passed);
      }
   }
}

// Takes out an operation that will not run. The caller has established that it is queued; not
// finding it stops the program.
void ZarvLroList::ZarvLROQueue::Remove(ZarvLRO *lro) {
   auto found = _contexts.find(lro->_scheduleKey);
   if (found == _contexts.end()) {
      PEKTRA_NOT_REACHED();
   }
   Ref<ScheduleContext> context = found->second;
   auto position = std::find_if(context->lros.begin(), context->lros.end(),
                                [lro](const Ref<ZarvLRO> &held) { return held.GetPtr() == lro; });
   if (position == context->lros.end()) {
      PEKTRA_NOT_REACHED();
   }
   context->lros.erase(position);
   queuedCount.fetch_sub(1);
   // Above level 0, steps of this key are still running, and their OnFinished has to find the
   // context. It is then erased there instead.
   if (context->lros.empty() && context->level == 0) {
      Unlist(context);
      _contexts.erase(found);
   }
}

// Gives back the level that TakeNext took for a step. A key with a single operation goes from 0 to
// 1 when it is taken, returns to 0 here and, with nothing left to run, is forgotten.
void ZarvLroList::ZarvLROQueue::OnFinished(ZarvLRO *lro) {
   auto found = _contexts.find(lro->_scheduleKey);
   if (found == _contexts.end()) {
      PEKTRA_NOT_REACHED();
   }
   Ref<ScheduleContext> context = found->second;
   uint32_t level = context->level > 0 ? context->level - 1 : 0;
   if (level == 0 && context->lros.empty()) {
      Unlist(context);
      _contexts.erase(found);
      return;
   }
   MoveToLevel(context, level);
}

int64_t ZarvLroList::ZarvLROQueue::GetLevel(const ZarvLRO::ScheduleKey &key) const {
   auto found = _contexts.find(key);
   // -1 means that the queue does not know the key.
   return found == _contexts.end() ? -1 : static_cast<int64_t>(found->second->level);
}

void ZarvLroList::ZarvLROQueue::Clear() {
   for (auto &entry : _contexts) {
      for (const Ref<ZarvLRO> &lro : entry.second->lros) {
         // The tasks may outlive the queue's references, so their links to the operations are cut
         // first.
         if (lro->_task) {
            lro->_task->ClearLro();
         }
      }
   }
   _contexts.clear();
   _levels.clear();
   queuedCount.store(0);
}

void ZarvLroList::ZarvLROQueue::ForEachLro(const std::function<void(ZarvLRO &)> &visit) const {
   for (const auto &entry : _contexts) {
      for (const Ref<ZarvLRO> &lro : entry.second->lros) {
         visit(*lro);
      }
   }
}

ZarvLroList::ZarvLROQueue &ZarvLroList::GetQueue(LroQueueKind kind) { return List().queues[KindIndex(kind)]; }

int32_t ZarvLroList::GetWorkerCount() { return List().workerCount.load(); }

// Returns false, with nothing inserted or registered, when the queue of this kind is full.
// Otherwise the operation is inserted first and made runnable at the end, so that OnQueued and the
// manager's notice come before its first step.
bool ZarvLroList::Queue(ZarvLRO *lro) {
   StatsTimingScope timing("LroStats/QueueTime", "ZarvLroList::Queue");
   uint64_t now = static_cast<uint64_t>(Brask::System::GetClock().MonotonicMicros());
   {
      ZarvMutexHold hold(lro->_lock.GetPtr());
      lro->_startEventTime = lro->_traceEvents ? now : 0;
      lro->RecordEventLocked("LRO:Start", now);
      lro->RecordEventLocked("Queued:Start", now);
   }
   ListState &list = List();
   uint32_t kind = KindIndex(lro->_queueKind);
   {
      ZarvMutexHold hold(&TaskManager().GetListLock());
      int32_t limit = gSettings.queuedLimit[kind];
      // The count before this LRO: a queue holds at most limit + 1.
      if (limit > 0 && list.queues[kind].queuedCount.load() > static_cast<uint32_t>(limit)) {
         return false;
      }
      if (lro->_task) {
         // The task is linked and registered before the insertion, so that an operation found in
         // the queue can already be reached through its task.
         lro->_task->SetLro(lro);
         ZarvPektra::RegisterMo(lro->_task.GetPtr());
      }
      list.queues[kind].Insert(lro);
   }
   lro->OnQueued();
   if (lro->_task && lro->_task->GetMode() == 0) {
      TaskManager().OnRecentTaskAdded(lro->_task->GetMoRef());
   }
   {
      ZarvMutexHold hold(lro->_lock.GetPtr());
      // Until now TakeNext has passed the operation over. From here a worker may run and even
      // finish it, so the lines below do not touch it again.
      lro->_queueState = LroQueueState::Queued;
   }
   // Under the list lock: a worker that passed the LRO over while it was not yet Queued has left
   // the count by now, or takes it on its next look.
   ZarvMutexHold hold(&TaskManager().GetListLock());
   StartWorkerIfNeeded();
   return true;
}

void ZarvLroList::QueueOrThrow(ZarvLRO *lro) {
   if (!Queue(lro)) {
      Ref<Pektra::Fault::SystemError> fault(new Pektra::Fault::SystemError());
      fault->reason = "Too many outstanding operations";
      fault->ThrowFault();
   }
}

// Starts at most one worker, and only below maxThreads. With 3 workers, 2 of them busy, one queued
// operation gives 2+1 > 3, which is false, as the third worker will take it; with two queued
// operations, 4 > 3 starts another. Callers hold the list lock.
void ZarvLroList::StartWorkerIfNeeded() {
   ListState &list = List();
   uint32_t total = 0;
   for (const ZarvLROQueue &queue : list.queues) {
      total += queue.queuedCount.load();
   }
   int32_t workers = list.workerCount.load();
   while (static_cast<int32_t>(gSettings.maxThreads) > workers &&
          static_cast<int64_t>(list.busyCount.load()) + total > static_cast<int64_t>(workers)) {
      // A failed exchange loads the present count into workers, and the loop condition is tested
      // again with it.
      if (list.workerCount.compare_exchange_weak(workers, workers + 1)) {
         try {
            ZarvUtil_ProcessPool()->EnqueueLongTask([] { ZarvLroList::ThreadMainEntry(); });
         } catch (...) {
            // Without this a worker that does not exist would stay counted and later calls could
            // find no need for a new one.
            list.workerCount.fetch_sub(1);
            throw;
         }
         return;
      }
   }
}

// Chooses among the kinds in their index order, so an earlier kind goes first whenever it has a
// runnable operation and a free slot. The caller holds the list lock.
void ZarvLroList::GetNextLro(Ref<ZarvLRO> &out) {
   out = nullptr;
   ListState &list = List();
   uint32_t usage = 0;
   for (uint32_t k = 0; k < kLroQueueKindCount; ++k) {
      // A kind counts with its reservation even when it runs less, which keeps those slots free
      // for it.
      usage += std::max(gSettings.reserved[k], list.running[k]);
   }
   for (uint32_t k = 0; k < kLroQueueKindCount; ++k) {
      if (list.queues[k].queuedCount.load() == 0) {
         continue;
      }
      uint32_t counted = std::max(gSettings.reserved[k], list.running[k]);
      // A kind's unused reservation is no obstacle to itself. With maxThreads 4, a reservation of
      // 2 for LongRunning alone and 2 ShortRunning steps in progress, usage is 4: another short
      // one gives 4-2+2 = 4 and is refused, a long one gives 4-2+0 = 2 and may run.
      if (usage - counted + list.running[k] < gSettings.maxThreads) {
         list.queues[k].TakeNext(out);
         // The count includes descheduled operations, so a queue that is not empty may still offer
         // nothing, and the next kind is tried.
         if (out) {
            return;
         }
      }
   }
}

namespace {

// Fails an LRO whose step threw what no handler of the step names, so that it completes.
void FailStrayException(ZarvLRO &lro) {
   Ref<Pektra::Fault::SystemError> fault(new Pektra::Fault::SystemError());
   fault->reason = "Unexpected exception";
   Say(kLogError, "[ZarvLRO] Unhandled exception: %1", "unknown exception");
   // An outcome set before the exception is kept.
   if (lro.GetTaskState() < ZarvTask::kSuccess) {
      lro.SetFault(*fault, nullptr);
   }
   ZarvLRO::FinishStep(&lro);
}

}  // namespace

// The life of a worker: it takes operations one step at a time until none can run, then leaves.
// The list lock is held while looking for work and given up for the step itself.
void ZarvLroList::ThreadMainEntry() {
   ListState &list = List();
   // Corrects the count when an exception ends the worker. The normal way out lowers it under the
   // list lock and clears counted, so that it is not lowered twice.
   struct Leave {
      ListState &list;
      bool counted = true;
      ~Leave() {
         if (counted) {
            list.workerCount.fetch_sub(1);
         }
      }
   } leave{list};
   ZarvMutex &listLock = TaskManager().GetListLock();
   listLock.Lock();
   for (;;) {
      Ref<ZarvLRO> lro;
      GetNextLro(lro);
      if (!lro) {
         // Leaving the count before the list lock goes: an LRO queued after this worker looked
         // must see it gone and start another, or it would wait with no worker for good.
         list.workerCount.fetch_sub(1);
         leave.counted = false;
         listLock.Unlock();
         return;
      }
      uint32_t kind = KindIndex(lro->_queueKind);
      if (lro->_task) {
         list.runningTasks.emplace(lro->_task.GetPtr(), lro->_task);
      }
      // Raised in the same hold of the lock in which TakeNext lowered the queued count, so that
      // another worker sees both numbers change together.
      list.running[kind]++;
      // The state becomes Running before the list lock goes. Cancel takes that lock first, so it
      // finds the operation either Queued and still in the queue, or already running.
      lro->MarkStarted();
      list.busyCount.fetch_add(1);
      listLock.Unlock();
      lro->RecordEvent("Queued:Finish");
      bool done;
      // Whatever the step throws must not end the worker: the exception becomes a fault and the
      // operation goes on to be completed.
      try {
         done = lro->RunStep();
      } catch (...) {
         FailStrayException(*lro);
         done = true;
      }
      if (done) {
         {
            ZarvMutexHold hold(lro->_lock.GetPtr());
            // The functor may hold a callback that refers back to the operation; clearing it keeps
            // such a circle from holding the operation in memory.
            lro->_runFunctor = nullptr;
         }
         FinishLro(lro.GetPtr());
         listLock.Lock();
      } else {
         // The list lock comes first here as well, and both stay held through Requeue, so a
         // Reschedule comes either before the state is read or after the operation is back in its
         // queue.
         listLock.Lock();
         ZarvMutexHold hold(lro->_lock.GetPtr());
         // Running means that nobody asked for another step: the operation waits in the queue
         // until Reschedule. Descheduled means that Reschedule came during the step, so it can run
         // again at once.
         if (lro->_queueState == LroQueueState::Running) {
            lro->_queueState = LroQueueState::Descheduled;
         } else if (lro->_queueState == LroQueueState::Descheduled) {
            lro->_queueState = LroQueueState::Queued;
         }
         Requeue(lro.GetPtr());
         Say(kLogVerbose, "[ZarvLRO] Task %1 has been requeued", lro->_task ? lro->_task->GetKey() : lro->_name);
      }
      list.busyCount.fetch_sub(1);
   }
}

void ZarvLroList::Requeue(ZarvLRO *lro) {
   ListState &list = List();
   uint32_t kind = KindIndex(lro->_queueKind);
   if (lro->_task) {
      list.runningTasks.erase(lro->_task.GetPtr());
   }
   list.running[kind]--;
   // The step is over, so its context gives back the level the step took, as a completion does;
   // otherwise every deschedule would demote the key for good.
   list.queues[kind].OnFinished(lro);
   list.queues[kind].Insert(lro);
   StartWorkerIfNeeded();
}

void ZarvLroList::FinishLro(ZarvLRO *lro) {
   // Declared before the two locks, so it is released after them: the operation, whose own lock is
   // held here, cannot be destroyed while that lock is in use.
   Ref<ZarvLRO> keep(lro);
   ZarvMutexHold listHold(&TaskManager().GetListLock());
   ZarvMutexHold hold(lro->_lock.GetPtr());
   RemoveLro(lro);
}

// Completes an operation: takes it out of the queue or the running count, marks it completed and
// hands its task to the reaper. Cancel uses it for queued operations, FinishLro for ones whose
// step is over; both hold the list lock and the operation's lock.
void ZarvLroList::RemoveLro(ZarvLRO *lro) {
   // The queue's reference may be the last one, and the operation is still needed below.
   Ref<ZarvLRO> keep(lro);
   ListState &list = List();
   uint32_t kind = KindIndex(lro->_queueKind);
   if (lro->_traceEvents) {
      lro->RecordEventLocked("LRO:Finish", static_cast<uint64_t>(Brask::System::GetClock().MonotonicMicros()));
      ZarvLRO::TraceEvents(*lro);
   }
   // The state tells what has to be undone: a Queued operation is still in its context, while a
   // Running one was taken out of it and holds a running slot and a level.
   if (lro->_queueState == LroQueueState::Queued) {
      list.queues[kind].Remove(lro);
   } else if (lro->_queueState == LroQueueState::Running) {
      if (lro->_task) {
         list.runningTasks.erase(lro->_task.GetPtr());
      }
      list.running[kind]--;
      list.queues[kind].OnFinished(lro);
   }
   // Comes after the test of the state, which it overwrites, and before the task joins the
   // completed list, where its completion time is needed.
   lro->MarkCompletedLocked();
   if (lro->_task) {
      ScheduleUnregisterLocked(lro->_task);
      lro->_task->ClearLro();
   }
}

// ---------------------------------------------------------------------------------------------
// Steps

namespace {

std::string SessionText(Pektra::Activation *activation) {
   Brask::Session *session = activation != nullptr ? activation->GetSession() : nullptr;
   return session != nullptr ? session->GetId() : std::string();
}

// Relies on the order of the state constants: those from kSuccess up are final.
bool Settled(ZarvLRO &lro) { return lro.GetTaskState() >= ZarvTask::kSuccess; }

Ref<Pektra::Fault::SystemError> SystemErrorOf(const std::string &reason) {
   Ref<Pektra::Fault::SystemError> fault(new Pektra::Fault::SystemError());
   fault->reason = reason;
   return fault;
}

// The body, with its begin line and span; the faults the body may end with become the LRO's.
void LroMainBody(ZarvLRO &lro) {
   Ref<Pektra::Activation> activation(lro.GetActivation());
   ZarvLRO::LogIdentity identity = lro.GetLogIdentity(activation.GetPtr());
   std::string session = SessionText(activation.GetPtr());
   Logger *logger = LroLogger();
   // The level is tested before the line is offered for holding, so a line kept back has already
   // passed it and FinishStep does not test it again.
   if (logger->level >= identity.level) {
      if (!lro.HoldBeginLine(identity, session)) {
         Log(logger, identity.level, "[ZarvLRO] -- BEGIN %1 -- %2 -- %3 -- %4", identity.identity, identity.target,
             identity.method, session);
      }
   }
   opentracing::Span *span = ZarvLRO::StartSpan(lro, identity.method);
   if (span != nullptr) {
      span->SetTag("lro", identity.identity);
      span->SetTag("entity", identity.target);
      span->SetTag("session", session);
   }
   opentracing::Span *previous = span != nullptr ? Oprel::ExchangeActiveSpan(span) : nullptr;
   // Puts the former span back on this pool thread even when the body throws; otherwise later work
   // on the thread would be traced under this operation.
   struct RestoreSpan {
      bool active;
      opentracing::Span *previous;
      ~RestoreSpan() {
         if (active) {
            Oprel::SetActiveSpan(previous);
         }
      }
   } restore{span != nullptr, previous};
   // Operations that answer an activation are timed by the activation's own statistics.
   ZarvProfilerTimer timer("ZarvLro::LroMain", "TotalTime", &lro.GetStats(), 200000, ZarvProfiler::GetLogger(),
                           !activation);
   // Cleared only when the body completes: a body left by an exception counts as a failure.
   timer.failed = true;
   // A method fault is kept as it is and the other named exceptions become a SystemError with
   // their message. Settled protects an outcome the body has already set. Anything else passes
   // through to the worker, which calls FailStrayException.
   try {
      lro.PushStatsScope();
      lro.Run();
      timer.failed = false;
   } catch (const Pektra::MethodFault::Exception &e) {
      Say(kLogError, "[ZarvLRO] Unexpected Exception: %1", &e);
      if (!Settled(lro) && e.GetFault() != nullptr) {
         lro.SetFault(*e.GetFault(), e.GetBacktrace());
      }
   } catch (const VmRootError &e) {
      if (!Settled(lro)) {
         // The fault is stored first, so the operation has its outcome by the time HandleRootError
         // takes over.
         lro.SetFault(*SystemErrorOf(e.GetMessage()), nullptr);
      }
      ZarvCommon::HandleRootError(e, std::this_thread::get_id());
   } catch (const Brask::Exception &e) {
      Say(kLogError, "[ZarvLRO] Unhandled exception: %1", &e);
      if (!Settled(lro)) {
         lro.SetFault(*SystemErrorOf(e.GetMessage()), e.GetBacktrace());
      }
   }
}

}  // namespace

// The operation's first step: runs the body and finishes at once, or returns false when the body
// has begun to track a remote task, in which case a continuation finishes later.
bool ZarvLRO::MainStep(ZarvLRO *lro) {
   lro->RecordEvent("Running:Start");
   LroThreadScope scope(lro);
   Ref<Pektra::Activation> activation;
   {
      ZarvMutexHold hold(lro->_lock.GetPtr());
      lro->_taskState = ZarvTask::kRunning;
      activation = lro->_activation;
   }
   if (lro->_task) {
      // Done without the operation's lock, after its own state has been set; HandleTrackingUpdate
      // and SetPhasePercentDone go by the operation's state, not the task's.
      lro->_task->StoreState(ZarvTask::kRunning);
   }
   LroMainBody(*lro);
   if (!lro->_asyncTracking) {
      return FinishStep(lro);
   }
   // The execution context is left while the operation waits; LroMainContinuation enters it again
   // on whichever thread resumes the operation.
   lro->_attachments->ExitAll();
   return false;
}

// Common end of the first step, of continuations and of stray exceptions: writes the closing log
// lines, settles an operation left open and releases what its steps needed. Returning true tells
// the worker to take the operation off the list.
bool ZarvLRO::FinishStep(ZarvLRO *lro) {
   Ref<Pektra::Activation> activation;
   {
      ZarvMutexHold hold(lro->_lock.GetPtr());
      activation = lro->_activation;
   }
   LogIdentity identity = lro->GetLogIdentity(activation.GetPtr());
   lro->OnFinished();
   // Asked after OnFinished, which gives the operation the chance to add its lines to a summary
   // first.
   const bool summed = lro->LinesSummedUp();
   Logger *logger = LroLogger();
   // The begin line was kept back in the hope of a summary that did not come, so it is written
   // now, ahead of the finish line.
   if (!summed && lro->_beginHeld.load()) {
      const LogIdentity &held = lro->_heldIdentity;
      Log(logger, held.level, "[ZarvLRO] -- BEGIN %1 -- %2 -- %3 -- %4", held.identity, held.target, held.method,
          lro->_heldSession);
   }
   if (!summed && logger->level >= identity.level) {
      Log(logger, identity.level, "[ZarvLRO] -- FINISH %1", identity.identity);
   }
   // Without an activation, a body that ended without setting a result has succeeded with none.
   // With one, the state is left as it is.
   if (!activation && !Settled(*lro)) {
      lro->SetResult(nullptr);
   }
   {
      ZarvMutexHold hold(lro->_lock.GetPtr());
      if (!lro->_fault) {
         // Messages gathered for a possible fault are of no use after success.
         if (ZarvWuntelHandler *handler = GetWuntelHandler(*lro)) {
            handler->ClearMessages();
         }
      } else {
         Ref<Brask::StringWriter> text = Brask::CreateStringWriter();
         Pektra::PrintValueAsText(*text, lro->_fault.GetPtr(), Pektra::SimpleTextVisitor::kHideSecrets);
         Logger *defaultLogger = GetDefaultLogger();
         if (!summed && defaultLogger->level >= kLogInfo) {
            Ref<Brask::StringWriter> args = Brask::CreateStringWriter();
            DumpArgs(*args, activation.GetPtr());
            // At info: a fault is the operation's answer to its caller (a slave refusing an update
            // the master must make), not an error of the agent's, so the line does not say ERROR.
            Log(defaultLogger, kLogInfo, "[ZarvLRO] -- FAULT %1 -- %2 -- %3: %4:\nResult:\n%5\nArgs:\n%6",
                identity.identity, identity.target, identity.method, lro->_fault->GetType()->GetName(),
                text->GetString(), args->GetString());
         }
         if (lro->_span) {
            const auto &actual = *lro->_fault;
            Oprel::SetErrorTags(lro->_span.get(),
                                Oprel::MakeTypeTag(typeid(actual).name(), std::string(text->GetString())));
         }
      }
      // Also reaches waiters when the operation ended without SetResult or SetFault being called
      // in this step.
      lro->_lock->Broadcast();
   }
   // Comes after the last use of the wuntel handler above.
   lro->_attachments = nullptr;
   lro->RecordEvent("Running:Finish");
   lro->_stats.Reset();
   // A TransparentSpan merely carries the creator's context and is not this operation's to finish.
   if (lro->_span && dynamic_cast<Oprel::TransparentSpan *>(lro->_span.get()) == nullptr) {
      lro->_span->Finish();
   }
   return true;
}

void ZarvLRO::SetFaultLocked(const Pektra::MethodFault &fault, const Brask::System::Backtrace *backtrace) {
   // The caller's fault is const and may be shared, so messages and backtrace are added to a copy.
   // That copy becomes the fault of the operation and is passed to the task.
   Ref<Pektra::MethodFault> clone(static_cast<Pektra::MethodFault *>(fault.Clone()));
   if (ZarvWuntelHandler *handler = GetWuntelHandler(*this)) {
      handler->CopyMessagesTo(*clone->GetFaultMessage());
   }
   if (gSettings.distributedBacktrace) {
      ZarvTask::AppendBacktraceMessage(*clone, backtrace, _opId);
   }
   _fault = clone;
   _taskState = ZarvTask::kError;
   _lock->Broadcast();
   if (_task) {
      // The LRO's fault already carries the backtrace message.
      _task->SetFault(clone.GetPtr(), nullptr, _opId);
   }
}

void ZarvLRO::SetFault(const Pektra::MethodFault &fault, const Brask::System::Backtrace *backtrace) {
   ZarvMutexHold hold(_lock.GetPtr());
   SetFaultLocked(fault, backtrace);
}

// Runs a dispatched callback as a step. False from the callback means that it waits again; true or
// an exception ends the operation through FinishStep.
bool LroMainContinuation(ZarvLRO *lro, const std::function<bool()> &callback) {
   LroThreadScope scope(lro);
   const std::string &identity = lro->_task ? lro->_task->GetKey() : lro->_name;
   bool done = false;
   try {
      // The counterpart of the ExitAll at the end of the step before; the early return below
      // leaves the context again for the same reason.
      lro->_attachments->EnterAll();
      Say(kLogVerbose, "[ZarvLRO] LRO %1 has been resumed", identity);
      if (!callback) {
         // Thrown here to be caught by the std::exception handler below, so an empty callback
         // fails the operation like any other error.
         throw std::bad_function_call();
      }
      if (!callback()) {
         Say(kLogVerbose, "[ZarvLRO] LRO %1 has been descheduled", identity);
         lro->_attachments->ExitAll();
         return false;
      }
      done = true;
   } catch (const Pektra::MethodFault::Exception &e) {
      Say(kLogError, "[LroMainContinuation] Unexpected Exception: %1", &e);
      if (!Settled(*lro) && e.GetFault() != nullptr) {
         lro->SetFault(*e.GetFault(), e.GetBacktrace());
      }
   } catch (const VmRootError &e) {
      if (!Settled(*lro)) {
         lro->SetFault(*SystemErrorOf(e.GetMessage()), nullptr);
      }
      ZarvCommon::HandleRootError(e, std::this_thread::get_id());
   } catch (const Brask::Throwable &e) {
      Say(kLogError, "[LroMainContinuation] Unhandled exception: %1", e.what());
      if (!Settled(*lro)) {
         lro->SetFault(*SystemErrorOf(e.what()), e.GetBacktrace());
      }
   } catch (const std::exception &e) {
      Say(kLogError, "[LroMainContinuation] Unhandled exception: %1", e.what());
      if (!Settled(*lro)) {
         lro->SetFault(*SystemErrorOf(e.what()), nullptr);
      }
      if (ZarvConfig::GetBool(false, "debug.crashOnError")) {
         Panic("PANIC %s:%d\n", __FILE__, __LINE__);
      }
   }
   (void)done;
   // The continuation answered for the activation; the finish no longer reports through it.
   Ref<Pektra::Activation> activation;
   {
      ZarvMutexHold hold(lro->_lock.GetPtr());
      // With the activation gone, FinishStep logs the operation under its task and names, and
      // gives it an empty result if the callback set none.
      activation.Swap(lro->_activation);
   }
   return ZarvLRO::FinishStep(lro);
}

// ---------------------------------------------------------------------------------------------
// Remote task tracking

namespace {

// The LRO's op id as the "opID" log context of a listener thread, for one handler.
class OpIdLogScope {
public:
   explicit OpIdLogScope(const std::string &opId) : _previous(SetLogContext("opID", opId)) {}
   ~OpIdLogScope() { SetLogContext("opID", _previous); }
   // A copy's destructor would put the former context back a second time, so copying is ruled out.
   OpIdLogScope(const OpIdLogScope &) = delete;
   OpIdLogScope &operator=(const OpIdLogScope &) = delete;

private:
   std::string _previous;
};

std::string TrackingIdentity(ZarvLRO &lro) {
   return lro.GetTask() != nullptr ? lro.GetTask()->GetKey() : lro.GetName();
}

// The remote task's info read through the host connection; null when the service answers none.
Ref<Tamsk::TaskInfo> PollTaskInfo(Pektra::StubAdapter *adapter, Pektra::MoRef *task) {
   const Pektra::ManagedObjectType *type = Pektra::GetManagedType<Tamsk::Task>();
   Pektra::ManagedMethod *fetch = type->FindMethod("GetInfo");
   if (fetch == nullptr) {
      throw Brask::NotSupportedException("Not Supported");
   }
   Ref<Pektra::MoRef> ref;
   // The reference is built anew from the task's id, with the type that the method was looked up
   // in.
   Pektra::MoRef::Get(ref, type, task->GetId());
   Pektra::MethodArgs args;
   Ref<Pektra::Any> result;
   adapter->InvokeMethod(ref.GetPtr(), fetch, args, nullptr, result);
   // The cast gives null for an answer that is missing or of another type, which the caller treats
   // as no change.
   return Ref<Tamsk::TaskInfo>(dynamic_cast<Tamsk::TaskInfo *>(result.GetPtr()));
}

void CancelRemoteTask(Pektra::StubAdapter *adapter, Pektra::MoRef *task) {
   Ref<Pektra::ManagedObject> stub;
   Pektra::GetManagedType<Tamsk::Task>()->CreateStub(task->GetId(), adapter, nullptr, stub);
   auto *remote = dynamic_cast<Tamsk::Task *>(stub.GetPtr());
   if (remote == nullptr) {
      throw Brask::NotSupportedException("Not Supported");
   }
   remote->Cancel();
}

// With dispatch the callback becomes a step on a worker, and its return value decides whether the
// operation is finished. Without it the callback runs here, on the calling thread, and its return
// value is ignored.
void DispatchOrRun(ZarvLRO &lro, bool dispatch, const std::function<bool()> &callback) {
   if (dispatch) {
      lro.DispatchCallback(callback);
   } else {
      callback();
   }
}

}  // namespace

ZarvLRO::AsyncArgs::~AsyncArgs() = default;

void ZarvLRO::TrackTaskAsync(const std::shared_ptr<TaskInfoListener> &listener, Pektra::MoRef *task,
                             const TaskSuccessFn &onSuccess, const TaskErrorFn &onError, int32_t progressRange,
                             int32_t timeout, const ProgressFn &onProgress, int32_t mode, int32_t pollInterval) {
   // Set before the request, since the listener may answer during the call. MainStep reads it
   // after the body has returned and then leaves the operation waiting instead of finishing it.
   _asyncTracking = true;
   RequestTrackingInt(this, listener, task, onSuccess, onError, progressRange, timeout, onProgress, mode, pollInterval,
                      true);
}

void ZarvLRO::RequestTrackingInt(ZarvLRO *lro, const std::shared_ptr<TaskInfoListener> &listener, Pektra::MoRef *task,
                                 const TaskSuccessFn &onSuccess, const TaskErrorFn &onError, int32_t progressRange,
                                 int32_t timeout, const ProgressFn &onProgress, int32_t mode, int32_t pollInterval,
                                 bool dispatch) {
   // The handlers below hold this reference and are themselves held by the operation's tracking
   // entry. The circle keeps the operation alive while it waits; TakeTracking breaks it by
   // removing the entry.
   Ref<ZarvLRO> self(lro);
   Ref<Pektra::MoRef> taskRef(task);
   Ref<AsyncArgs> args(new AsyncArgs());
   args->listener = listener;
   args->onUpdate = [self, taskRef, dispatch, onSuccess, onError] {
      HandleTrackingUpdate(self.GetPtr(), taskRef.GetPtr(), dispatch, onSuccess, onError);
   };
   args->onError = [self, taskRef, dispatch, onSuccess, onError](Pektra::MethodFault *fault) {
      HandleTrackingError(self.GetPtr(), taskRef.GetPtr(), dispatch, onSuccess, onError, fault);
   };
   // -2 selects the configured value, here and for the polling interval.
   args->timeout = timeout == -2 ? static_cast<int32_t>(gSettings.taskTimeoutMillis) : timeout;
   if (mode == kNoFallbackPolling) {
      // Without polling the listener waits for the whole timeout at once, so the first silence it
      // reports is the final one.
      args->pollInterval = args->timeout;
   } else {
      args->pollInterval = pollInterval == -2 ? static_cast<int32_t>(gSettings.fallbackPollingIntervalMillis)
                                              : pollInterval;
   }
   args->remaining = args->timeout;
   args->progressRange = progressRange;
   // Remote progress is added to what the operation had reached; the fraction is cut off, so 12.7
   // counts as 12.
   args->progressBase = static_cast<int32_t>(lro->GetPhasePercent());
   args->onProgress = onProgress;
   args->mode = mode;
   RegisterTracking(lro, task, args);
}

void ZarvLRO::RegisterTracking(ZarvLRO *lro, Pektra::MoRef *task, const Ref<AsyncArgs> &args) {
   {
      // The entry has to exist before Listen is called: an immediate answer looks for it and would
      // be dropped without it.
      ZarvMutexHold hold(lro->_lock.GetPtr());
      lro->_trackedTasks[task->GetId()] = std::make_pair(Ref<Pektra::MoRef>(task), args);
   }
   // The listener may answer at once, on this thread or another: nothing of the LRO is held.
   args->listener->Listen(task, args->pollInterval, true, args->channel, args->lastInfo, args->onUpdate, args->onError);
}

// Claims the tracking entry for one handler. If an update and an error arrive together, the first
// takes it and the second, finding nothing, returns without effect. To go on waiting, a handler
// has to register again.
bool ZarvLRO::TakeTracking(ZarvLRO *lro, Pektra::MoRef *task, Ref<AsyncArgs> &out) {
   ZarvMutexHold hold(lro->_lock.GetPtr());
   auto found = lro->_trackedTasks.find(task->GetId());
   if (found == lro->_trackedTasks.end()) {
      return false;
   }
   out = found->second.second;
   lro->_trackedTasks.erase(found);
   return true;
}

size_t ZarvLRO::CountTrackedTasks() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _trackedTasks.size();
}

void ZarvLRO::HandleTrackingUpdate(ZarvLRO *lro, Pektra::MoRef *task, bool dispatch, const TaskSuccessFn &onSuccess,
                                   const TaskErrorFn &onError) {
   OpIdLogScope logScope(lro->_opId);
   Ref<AsyncArgs> args;
   if (!TakeTracking(lro, task, args)) {
      return;
   }
   Ref<Tamsk::TaskInfo> info = args->lastInfo;
   // An update without task info says nothing about the task's state, so the wait begins anew with
   // the full timeout.
   if (!info) {
      args->remaining = args->timeout;
      RegisterTracking(lro, task, args);
      return;
   }
   std::string identity = TrackingIdentity(*lro);
   if (info->state == Tamsk::TaskInfo::State::error) {
      Ref<Pektra::MethodFault> fault = info->error;
      if (!fault) {
         // The error callback is given a fault even when the remote task failed without naming
         // one.
         fault = SystemErrorOf("TaskInfo indicates error but no exception is specified");
      }
      Say(kLogVerbose, "[ZarvLRO] Dispatching Error Handler Functor for %1 which completed with an error from %2",
          identity, task->GetId());
      DispatchOrRun(*lro, dispatch, [onError, fault] { return onError(fault.GetPtr()); });
      return;
   }
   if (info->state == Tamsk::TaskInfo::State::success) {
      if (lro->GetTaskState() == ZarvTask::kRunning) {
         // The remote task's share is complete: with a base of 10 and a range of 50 this reports
         // 60, even if the last update seen was lower.
         lro->SetPhasePercentDone(static_cast<float>(args->progressBase + args->progressRange));
      }
      args->listener->StopListening();
      Say(kLogVerbose, "[ZarvLRO] Dispatching Callback Functor for %1 which completed successfully from %2", identity,
          task->GetId());
      DispatchOrRun(*lro, dispatch, [onSuccess, info] { return onSuccess(info.GetPtr()); });
      return;
   }

   // An update from the unfinished task restores the full timeout, so the timeout bounds the
   // silence and not the length of the task.
   args->remaining = args->timeout;
   bool running = lro->GetTaskState() == ZarvTask::kRunning;
   if (info->progress.isSet && running) {
      // Maps the remote percentage into this operation's share in whole numbers: with range 50,
      // base 10 and remote value 40 it is 50*40/100 + 10 = 30. Multiplying first matters, as
      // 40/100 alone would be 0.
      int32_t percent = args->progressRange * info->progress.value / 100 + args->progressBase;
      lro->SetPhasePercentDone(static_cast<float>(percent));
      if (args->onProgress) {
         args->onProgress(percent);
      }
   }
   if (running && info->description && !info->description->key.empty()) {
      lro->SetDescription(info->description.GetPtr(), false);
   }
   bool abort;
   {
      ZarvMutexHold hold(lro->_lock.GetPtr());
      bool incomplete =
         lro->_taskState == ZarvTask::kQueued ||
         (lro->_cancelable && lro->_taskState != ZarvTask::kSuccess && lro->_taskState != ZarvTask::kError);
      // A local cancel request is passed on while the remote task allows it and this operation has
      // no outcome yet. It is therefore noticed with the next update, not at the moment of the
      // request.
      abort = info->cancelable && lro->_cancelRequested && incomplete && !args->aborted;
   }
   if (abort) {
      Say(kLogVerbose, "[ZarvLRO] Aborting TrackAndWait by %1:%2", identity, lro->_extraName);
      Ref<Pektra::StubAdapter> adapter = args->listener->GetPublisher()->GetAdapter();
      if (adapter) {
         try {
            CancelRemoteTask(adapter.GetPtr(), task);
         } catch (const Pektra::Fault::NotSupported::Exception &e) {
            Say(kLogVerbose, "[ZarvLRO::HandleTrackingUpdate] Could not cancel non-cancelable task. Exception: %1", &e);
         } catch (const Pektra::Fault::InvalidRequest::Exception &e) {
            Say(kLogVerbose,
                "[ZarvLRO::HandleTrackingUpdate] Could not cancel task (Already completed?). Exception: %1", &e);
         } catch (const Brask::Exception &e) {
            Say(kLogError, "[%1] Unexpected exception while canceling task %2: %3", "HandleTrackingUpdate",
                task->GetId(), &e);
         }
      }
      // Set even when the attempt failed, so a remote task receives one attempt per tracking and
      // not one with every update.
      args->aborted = true;
   }
   // After a cancel too, the wait goes on until the remote task reports its final state, which
   // then selects the callback.
   RegisterTracking(lro, task, args);
}

// Decides what follows when the listener reports a fault. Silence may be answered by polling the
// remote task and waiting on; any other fault goes straight to the error callback.
void ZarvLRO::HandleTrackingError(ZarvLRO *lro, Pektra::MoRef *task, bool dispatch, const TaskSuccessFn &onSuccess,
                                  const TaskErrorFn &onError, Pektra::MethodFault *fault) {
   OpIdLogScope logScope(lro->_opId);
   Ref<AsyncArgs> args;
   if (!TakeTracking(lro, task, args)) {
      return;
   }
   enum class Decision { GiveUp, HandleAsUpdate, Renew, WaitAgain };
   Decision decision = Decision::GiveUp;
   bool timedOut = dynamic_cast<Tamsk::Fault::Timedout *>(fault) != nullptr;
   if (timedOut && args->mode == kNoFallbackPolling) {
      Say(kLogWarning, "[ZarvLRO] Timeout waiting on updates for %1", task->GetId());
   } else if (timedOut) {
      Say(kLogWarning, "[ZarvLRO] No taskinfo property updates for %1 in %2 ms", task->GetId(), args->pollInterval);
      // Silent periods use up the timeout. With the configured defaults, 2400000 ms less 300000 ms
      // for each period, the eighth one in a row without a change reaches 0 and ends the wait.
      args->remaining -= args->pollInterval;
      Ref<Pektra::StubAdapter> adapter = args->listener->GetPublisher()->GetAdapter();
      if (!adapter) {
         Say(kLogWarning, "[ZarvLRO] Can't query host for taskinfo polling (no adapter)");
         // Handling the stale info again would renew the deadline at every silent period, and
         // a task whose host connection is gone would be waited for forever.
         if (args->remaining > 0) {
            decision = Decision::WaitAgain;
         } else {
            Say(kLogWarning, "[ZarvLRO] Timeout in taskinfo polling");
         }
      } else {
         try {
            Ref<Tamsk::TaskInfo> polled = PollTaskInfo(adapter.GetPtr(), task);
            // An info equal to the last one counts as silence, just like no info at all. When no
            // info has been seen before, any answer is a change.
            if (!polled || (args->lastInfo && polled->_IsEqual(args->lastInfo.GetPtr(), false))) {
               Say(kLogWarning, "[ZarvLRO] Taskinfo polling sees no change");
               decision = args->remaining > 0 ? Decision::WaitAgain : Decision::GiveUp;
            } else {
               Say(kLogWarning, "[ZarvLRO] Taskinfo polling sees change");
               args->lastInfo = polled;
               // With kPollToRenew the change serves as a sign of life, and the wait begins again;
               // in the other polling mode the polled info is handled as if the listener had
               // delivered it.
               decision = args->mode == kPollToRenew ? Decision::Renew : Decision::HandleAsUpdate;
            }
         } catch (const Tamsk::Fault::Timedout::Exception &) {
            // The decision stays GiveUp here and in the handler for a missing object below,
            // whatever time remains. Other failures of the poll wait again while there is time.
            Say(kLogWarning, "[ZarvLRO] Timeout in taskinfo polling");
         } catch (const Pektra::Fault::ManagedObjectNotFound::Exception &e) {
            auto *missing = static_cast<Pektra::Fault::ManagedObjectNotFound *>(e.GetFault());
            std::string object = missing != nullptr && missing->obj ? missing->obj->GetId() : std::string();
            Say(kLogWarning,
                "[ZarvLRO] While tracking task (%1), on remote host got ManagedObjectNotFound for object %2. Perhaps "
                "we have been waiting too long?",
                task->GetId(), object);
         } catch (const Pektra::MethodFault::Exception &e) {
            Say(kLogWarning, "[ZarvLRO] Error in taskinfo polling: %1", &e);
            if (args->remaining > 0) {
               decision = Decision::WaitAgain;
            } else {
               Say(kLogWarning, "[ZarvLRO] Timeout in taskinfo polling");
            }
         } catch (const Brask::Exception &e) {
            Say(kLogWarning, "[ZarvLRO::HandleTrackingTimeout] Error in taskinfo polling: %1", &e);
            // A poll that keeps failing must not outlive the overall timeout.
            if (args->remaining > 0) {
               decision = Decision::WaitAgain;
            } else {
               Say(kLogWarning, "[ZarvLRO] Timeout in taskinfo polling");
            }
         }
      }
   }

   if (decision != Decision::GiveUp) {
      {
         ZarvMutexHold hold(lro->_lock.GetPtr());
         // TakeTracking removed the entry above, so it is put back before going on.
         // HandleTrackingUpdate in particular claims it again and would return at once without it.
         lro->_trackedTasks[task->GetId()] = std::make_pair(Ref<Pektra::MoRef>(task), args);
      }
      switch (decision) {
      case Decision::HandleAsUpdate:
         HandleTrackingUpdate(lro, task, dispatch, onSuccess, onError);
         return;
      case Decision::Renew:
         if (args->lastInfo && args->lastInfo->state != Tamsk::TaskInfo::State::queued) {
            lro->SetProgress();
         }
         // Only this branch restores the full timeout here; waiting again below keeps the reduced
         // one, so repeated silence comes to an end.
         args->remaining = args->timeout;
         RegisterTracking(lro, task, args);
         return;
      default:
         RegisterTracking(lro, task, args);
         return;
      }
   }

   if (timedOut) {
      Say(kLogWarning, "[ZarvLRO] Timeout waiting on updates for %1", task->GetId());
   }
   std::string faultText = fault != nullptr ? std::string(fault->GetType()->GetName()) : std::string("(n/a)");
   Say(kLogVerbose, "[ZarvLRO] Dispatching Error Handler Functor for %1 which aborted due to %2 from %3",
       TrackingIdentity(*lro), faultText, task->GetId());
   // The callback may run later on a worker, so it holds its own reference to the fault. It
   // receives the listener's fault, not an exception raised by polling.
   Ref<Pektra::MethodFault> kept(fault);
   DispatchOrRun(*lro, dispatch, [onError, kept] { return onError(kept.GetPtr()); });
}
