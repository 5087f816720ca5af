/*
 * Implements a task object that shows a long-running operation to management clients and lets them
 * cancel or steer it. Setters change fields under the task's mutex and call Publish, which
 * notifies the object's journal and counts the change by property path; GetInfo builds a snapshot
 * of the same fields. State moves by two routes: SetState checks the transition and keeps the
 * queued and running lists in ZarvLroList in step, while StoreState, SetSucceeded and SetFault
 * only change the task itself. Where both locks are needed, the list lock comes before the task's.
 * Init sets up the process-wide key counter and the backtrace switch that later calls read.
 */
#include "zarv/common/zarvTask.h"

#include <algorithm>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/conversions.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/lwAccumulator.h"
#include "tamsk/lib/brask/main/session.h"
#include "tamsk/lib/brask/system/backtrace.h"
#include "tamsk/lib/public/pektra/activation.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/common/zarvLro.h"
#include "zarv/common/zarvPektra.h"
#include "zarv/common/zarvProfiler.h"
#include "zarv/common/zarvUtil.h"

namespace {

using Brask::Ref;

// Source of the "task-N" keys; atomic because tasks are created without a common lock.
std::atomic<int32_t> gKeyCounter{1};

// Written by Init and read by SetFault, so a change of the setting takes effect only at the next
// Init.
std::atomic<bool> gDistributedBacktrace{false};

// Republished progress shows a client that a quiet task is still alive, but not more often.
constexpr int64_t kProgressRefreshMicros = 61 * 1000 * 1000;

[[noreturn]] void ThrowInvalidState() {
   Ref<Tamsk::Fault::InvalidState> fault(new Tamsk::Fault::InvalidState());
   fault->ThrowFault();
}

[[noreturn]] void ThrowNotSupported() {
   Ref<Pektra::Fault::NotSupported> fault(new Pektra::Fault::NotSupported());
   fault->ThrowFault();
}

// The name of the served entity, empty when it is not served or has no name to give.
std::string EntityNameOf(Pektra::MoRef *entity) {
   // Stays null when nothing is served under the reference. The cast of a null pointer is null
   // too, so an unserved object and one that is not a managed entity both end in an empty name.
   Ref<Pektra::ManagedObject> bound;
   ZarvPektra::FindMo(entity, bound);
   auto *managed = dynamic_cast<Tamsk::ManagedEntity *>(bound.GetPtr());
   if (managed == nullptr) {
      return std::string();
   }
   std::string name;
   try {
      managed->GetName(name);
   } catch (const Pektra::Fault::NotSupported::Exception &) {
      // GetName may have written part of a name before it threw.
      name.clear();
   }
   return name;
}

}  // namespace

void ZarvExtensibleMo::GetAvailableField(Ref<Pektra::Any> &) { ThrowNotSupported(); }

void ZarvExtensibleMo::GetValue(Ref<Pektra::Any> &) { ThrowNotSupported(); }

void ZarvExtensibleMo::SetCustomValue(const std::string &, const std::string &) { ThrowNotSupported(); }

ZarvTask::ZarvTask(const std::string &name, const std::string &descriptionId, const std::string &changeTag,
                   uint32_t mode, Pektra::MoRef *entity, const std::string &entityName)
    : ZarvTask(MakeKey(mode), name, descriptionId, changeTag, mode, entity, entityName) {}

// Takes the key ready made, because the base class and _key must both receive the same one and
// each MakeKey call yields a new one.
ZarvTask::ZarvTask(const std::string &key, const std::string &name, const std::string &descriptionId,
                   const std::string &changeTag, uint32_t mode, Pektra::MoRef *entity, const std::string &entityName)
    : ZarvMoMutexed(key, 3),
      _key(key),
      _mode(mode),
      _name(name),
      _descriptionId(descriptionId),
      _changeTag(changeTag),
      _createMicros(static_cast<uint64_t>(Brask::System::GetClock().MonotonicMicros())),
      _queueTime(Brask::DateTime::NowUtc()),
      _trelliResult(Trelli::Data::VoidValue::Create()) {
   if (entity != nullptr) {
      try {
         ZarvUtil_GetEntity(entity, _entity);
      } catch (const Pektra::Fault::ManagedObjectNotFound::Exception &) {
         // An operation on an object that is not served (yet, or any more) has no entity to show.
         _entity = nullptr;
      }
      // The name depends on a resolved entity: when the lookup fails, even a name passed by the
      // caller is dropped. Otherwise the caller's name wins and the entity is asked only if that
      // is empty.
      if (_entity) {
         _entityName = !entityName.empty() ? entityName : EntityNameOf(_entity.GetPtr());
      }
   }
   // Tasks of mode 0 start with the system as their reason; others have none until SetReason.
   if (_mode == 0) {
      _reason = new Tamsk::TaskReasonSystem();
   }
}

ZarvTask::~ZarvTask() = default;

void ZarvTask::Init() {
   gKeyCounter.store(1);
   gDistributedBacktrace.store(ZarvConfig::GetBool(false, "distributedBacktrace.enabled"));
}

std::string ZarvTask::MakeKey(uint32_t mode) {
   if (mode == 1) {
      Pektra::Activation *activation = Pektra::GetCurrentActivation();
      Brask::Session *session = activation != nullptr ? activation->GetSession() : nullptr;
      // Outside a call of a session there is no session to key it by: it is numbered instead.
      if (session != nullptr) {
         return "session[" + session->GetKey() + "]" + Brask::GenerateUuid();
      }
   }
   // fetch_add returns the value before the addition, so the first key after Init is "task-1" and
   // the next "task-2".
   int32_t n = gKeyCounter.fetch_add(1);
   return "task-" + std::to_string(n);
}

std::string ZarvTask::GetName() {
   ZarvMoMutexedHold hold(*this);
   return _name;
}

void ZarvTask::SetLro(ZarvLRO *lro) {
   ZarvMoMutexedHold hold(*this);
   _lro = lro;
}

void ZarvTask::ClearLro() {
   // Declared outside the locked block so that the reference taken from the task is released after
   // the lock is. If it is the last one, the operation's destructor then runs without the task's
   // lock held.
   Ref<ZarvLRO> old;
   {
      ZarvMoMutexedHold hold(*this);
      old.Swap(_lro);
   }
}

Ref<ZarvLRO> ZarvTask::GetLro() {
   ZarvMoMutexedHold hold(*this);
   return _lro;
}

// Notifies first, then counts. The list holds one entry per distinct path and is searched
// linearly, which suits the handful of "info" paths used here.
void ZarvTask::Publish(const char *path) {
   // Collector filters on "info" see the change through the object's journal.
   NotifyAssign(Pektra::KeyedPropertyPath(path));
   for (auto &entry : _published) {
      if (entry.first == path) {
         ++entry.second;
         return;
      }
   }
   _published.emplace_back(path, 1);
}

uint32_t ZarvTask::CountPublished(const std::string &path) {
   ZarvMoMutexedHold hold(*this);
   for (const auto &entry : _published) {
      if (entry.first == path) {
         return entry.second;
      }
   }
   return 0;
}

void ZarvTask::AnnounceState() {
   Publish("info.state");
   Publish("info.cancelable");
}

// Sets the state without the checks, list moves and time stamps of SetState; the caller answers
// for the transition.
void ZarvTask::StoreState(uint32_t state) {
   ZarvMoMutexedHold hold(*this);
   _state.store(state);
   AnnounceState();
}

void ZarvTask::GetInfo(Ref<Tamsk::TaskInfo> &result) {
   Ref<Tamsk::TaskInfo> info(new Tamsk::TaskInfo());
   Pektra::MoRef *self = GetMoRef();
   ZarvMoMutexedHold hold(*this);
   // Read once under the lock, so that the state and the fields chosen by it below agree with each
   // other.
   uint32_t state = _state.load();
   info->key = _key;
   info->task = self;
   info->description = _description;
   if (!_name.empty()) {
      info->name = _name;
   }
   info->descriptionId = _descriptionId;
   info->entity = _entity;
   info->entityName = _entityName;
   info->state = static_cast<Tamsk::TaskInfo::State>(state);
   info->cancelled = _cancelled;
   info->cancelable = _cancelable;
   if (state == kError) {
      info->error = _error;
   }
   // A failed task shows a result too if one was stored before the failure; in the queued and
   // running states none is shown.
   if (state == kSuccess || (state == kError && _result)) {
      info->result = _result;
   }
   if (state == kRunning) {
      info->progress = static_cast<int32_t>(_progress);
   }
   info->reason = _reason;
   info->queueTime = _queueTime;
   if (_startTimeSet) {
      info->startTime = _startTime;
   }
   if (_completeTimeSet) {
      info->completeTime = _completeTime;
   }
   info->eventChainId = _eventChainId.load();
   if (!_changeTag.empty()) {
      info->changeTag = _changeTag;
   }
   result = info;
}

void ZarvTask::Cancel() {
   Ref<ZarvLRO> lro;
   {
      ZarvMoMutexedHold hold(*this);
      if (!_cancelable) {
         ThrowNotSupported();
      }
      _cancelled = true;
      Publish("info.cancelled");
      // The local reference keeps the operation alive once the lock is dropped, even if ClearLro
      // runs in between.
      lro = _lro;
   }
   // The operation takes the list lock and its own before it may come back to this task.
   if (lro) {
      lro->Cancel();
   }
}

// Moves a task through its life, for example queued to running: it leaves the queued list, stores
// state 1, gets its start time and joins the running list. On success it leaves the running list,
// gets its completion time, is measured and is scheduled for unregistration. A result is accepted
// only with success and a fault only with error.
void ZarvTask::SetState(Tamsk::TaskInfo::State newState, Pektra::Any *result, Pektra::MethodFault *fault) {
   uint32_t state = static_cast<uint32_t>(newState);
   // Must come before the task's own lock: the list calls below run under it, and taking the two
   // in the opposite order elsewhere could deadlock.
   ZarvMutexHold list(&ZarvLroList::GetListLock());
   ZarvMoMutexedHold hold(*this);
   uint32_t current = _state.load();
   // Success and error are final here: a second completion throws InvalidState and leaves the
   // first outcome in place.
   if (current == kSuccess || current == kError) {
      ThrowInvalidState();
   }
   if (fault == nullptr && state == kError) {
      Ref<Pektra::Fault::InvalidArgument> invalid(new Pektra::Fault::InvalidArgument());
      invalid->invalidProperty = "fault";
      invalid->ThrowFault();
   }
   if (result != nullptr) {
      if (state != kSuccess) {
         ThrowInvalidState();
      }
      _result = result;
      Publish("info.result");
      if (fault != nullptr) {
         ThrowInvalidState();
      }
   } else if (fault != nullptr) {
      if (state != kError) {
         ThrowInvalidState();
      }
      _error = fault;
      Publish("info.error");
   }
   // The old list is chosen by the state being left, so this has to run before the new state is
   // stored. A repeated state, such as running to running, removes nothing.
   if (state != current) {
      if (current == kQueued) {
         ZarvLroList::RemoveQueuedTask(this);
      } else {
         ZarvLroList::RemoveRunningTask(this);
      }
      _state.store(state);
   }
   if (state == kQueued) {
      ZarvLroList::AddQueuedTask(this);
   } else if (state == kRunning && !_startTimeSet) {
      _startTime = Brask::DateTime::NowUtc();
      _startTimeSet = true;
      Publish("info.startTime");
      ZarvLroList::AddRunningTask(this);
   } else if ((state == kSuccess || state == kError) && !_completeTimeSet) {
      _completeTime = Brask::DateTime::NowUtc();
      _completeTimeSet = true;
      RecordCompletion();
      Publish("info.completeTime");
      ZarvLroList::ScheduleUnregisterLocked(Ref<ZarvTask>(this));
   }
   AnnounceState();
   // Wakes the threads waiting on the task's mutex, after all fields are set, so that they find
   // the new state complete.
   GetMutex().Broadcast();
}

// Adds the task's total time to the profiler's counter for its method. A task without an entity, a
// description id or a method known to the entity's type is silently left out.
void ZarvTask::RecordCompletion() {
   if (!_entity || _descriptionId.empty()) {
      return;
   }
   // The method is what follows the last dot: "Folder.rename" gives "rename", and an id without a
   // dot is used whole. An id ending in a dot gives an empty method, which is rejected below.
   size_t dot = _descriptionId.rfind('.');
   std::string method = dot == std::string::npos ? _descriptionId : _descriptionId.substr(dot + 1);
   auto *type = dynamic_cast<const Pektra::ManagedObjectType *>(_entity->GetObjectType());
   if (method.empty() || type == nullptr) {
      return;
   }
   Pektra::ManagedMethod *found = type->FindMethod(method);
   if (found == nullptr) {
      return;
   }
   // Counted from creation, so time spent queued is included. The division truncates: 2,500,999
   // microseconds become 2500 ms.
   int64_t ms = (Brask::System::GetClock().MonotonicMicros() - static_cast<int64_t>(_createMicros)) / 1000;
   // For a task method "rename" on an entity of type "Folder" this gives
   // "ActivationStats/Task/Actv='Folder.rename'/TotalTime". The type name comes from the entity,
   // not from the description id.
   std::string counter = Brask::FormatToString("%1/%2Actv='%3.%4'/TotalTime", "ActivationStats",
                                               found->IsTask() ? "Task/" : "", type->GetName(), method);
   static Brask::PerfCounter::Factory<Brask::PerfCounter::LwMeterAccumulator> meter;
   Brask::PerfCounter::LwStatsBuilder *builder = ZarvProfiler::GetStatsBuilder();
   builder->PushScope();
   builder->AddCounter(counter, ms, meter);
   builder->PopScope();
}

// Completes the task without the list lock, so it does not touch the lists, the completion time or
// the counters, and it does not check the previous state.
void ZarvTask::SetSucceeded(Pektra::Any *result) {
   ZarvMoMutexedHold hold(*this);
   _result = result;
   _state.store(kSuccess);
   AnnounceState();
   Publish("info.result");
   GetMutex().Broadcast();
}

void ZarvTask::SetFault(Pektra::MethodFault *fault, const Brask::System::Backtrace *backtrace,
                        const std::string &opId) {
   ZarvMoMutexedHold hold(*this);
   _error = fault;
   // Done before the fault is announced, so that a client reading the error finds the backtrace
   // message already in it. A null fault still puts the task in error, without a message.
   if (fault != nullptr && gDistributedBacktrace.load()) {
      AppendBacktraceMessage(*fault, backtrace, opId);
   }
   _state.store(kError);
   AnnounceState();
   Publish("info.error");
   GetMutex().Broadcast();
}

void ZarvTask::AppendBacktraceMessage(Pektra::MethodFault &fault, const Brask::System::Backtrace *backtrace,
                                      const std::string &opId) {
   // Owns a backtrace taken here until the function returns; the raw pointer below only borrows
   // it. If the factory yields none, the fault stays unchanged.
   Ref<Brask::System::Backtrace> captured;
   if (backtrace == nullptr) {
      Brask::System::GetSystemFactory()->CreateBacktrace(&captured);
      backtrace = captured.GetPtr();
   }
   if (backtrace == nullptr) {
      return;
   }
   Ref<Pektra::KeyAnyValue> arg(new Pektra::KeyAnyValue());
   arg->key = "opId";
   arg->value = Pektra::Box(opId);
   Ref<Pektra::LocalizableMessage> message(new Pektra::LocalizableMessage());
   message->key = "backtrace";
   message->arg = new Pektra::DataArray<Pektra::KeyAnyValue>();
   message->arg->Append(arg.GetPtr());
   std::string text;
   backtrace->Format(text, 2, 0, -1, 0);
   message->message = text;
   fault.GetFaultMessage()->Append(message.GetPtr());
}

Ref<Pektra::Any> ZarvTask::GetResult() {
   ZarvMoMutexedHold hold(*this);
   return _result;
}

Ref<Pektra::MethodFault> ZarvTask::GetError() {
   ZarvMoMutexedHold hold(*this);
   return _error;
}

void ZarvTask::UpdateProgress(float percent) {
   ZarvMoMutexedHold hold(*this);
   if (_state.load() != kRunning) {
      ThrowInvalidState();
   }
   // The fraction is cut, not rounded, and the signed type lets a negative value clamp instead of
   // wrapping: 99.9 gives 99, -5 gives 0 and 150 gives 100.
   int64_t whole = static_cast<int64_t>(percent);
   _progress = static_cast<uint32_t>(std::clamp<int64_t>(whole, 0, 100));
   _lastProgressAnnounce = Brask::System::GetClock().WallMicros();
   Publish("info.progress");
}

// Repeats the notification without changing the value. Each UpdateProgress restarts the 61 s, so
// an operation that reports often causes no extra ones; the stamp starts at 0, so a task that
// never reported is due at its first call.
void ZarvTask::RefreshProgress() {
   ZarvMoMutexedHold hold(*this);
   int64_t now = Brask::System::GetClock().WallMicros();
   if (now - _lastProgressAnnounce >= kProgressRefreshMicros) {
      _lastProgressAnnounce = now;
      Publish("info.progress");
   }
}

uint32_t ZarvTask::GetProgress() {
   ZarvMoMutexedHold hold(*this);
   return _progress;
}

void ZarvTask::SetCancelable(bool cancelable, bool failIfCancelled) {
   ZarvMoMutexedHold hold(*this);
   // Checked before the flag changes, so an operation can close the door to cancellation and learn
   // in the same locked step that a cancel came first. The flag then keeps its old value.
   if (failIfCancelled && _cancelled) {
      Ref<Pektra::Fault::RequestCanceled> fault(new Pektra::Fault::RequestCanceled());
      fault->ThrowFault();
   }
   if (_cancelable != cancelable) {
      _cancelable = cancelable;
      Publish("info.cancelable");
   }
}

// Never throws for a cancelled task; a real change is still published.
void ZarvTask::SetCancelableQuiet(bool cancelable) {
   ZarvMoMutexedHold hold(*this);
   if (_cancelable != cancelable) {
      _cancelable = cancelable;
      Publish("info.cancelable");
   }
}

bool ZarvTask::IsCancelled() {
   ZarvMoMutexedHold hold(*this);
   return _cancelled;
}

std::string ZarvTask::GetEntityName() {
   ZarvMoMutexedHold hold(*this);
   return _entityName;
}

bool ZarvTask::IsCancelable() {
   ZarvMoMutexedHold hold(*this);
   return _cancelable;
}

void ZarvTask::SetReason(Tamsk::TaskReason *reason) {
   ZarvMoMutexedHold hold(*this);
   _reason = reason;
   Publish("info.reason");
}

Ref<Tamsk::TaskReason> ZarvTask::GetReason() {
   ZarvMoMutexedHold hold(*this);
   return _reason;
}

void ZarvTask::SetDescription(Pektra::LocalizableMessage *message) {
   ZarvMoMutexedHold hold(*this);
   // A message with an empty key counts as no description and clears the present one, just as null
   // does.
   _description = (message != nullptr && !message->key.empty()) ? message : nullptr;
   Publish("info.description");
}

Ref<Pektra::LocalizableMessage> ZarvTask::GetDescription() {
   ZarvMoMutexedHold hold(*this);
   return _description;
}

void ZarvTask::SetStartTime(const Brask::DateTime &time) {
   ZarvMoMutexedHold hold(*this);
   _startTime = time;
   _startTimeSet = true;
   Publish("info.startTime");
}

void ZarvTask::SetCompleteTime(const Brask::DateTime &time) {
   ZarvMoMutexedHold hold(*this);
   _completeTime = time;
   _completeTimeSet = true;
   Publish("info.completeTime");
}

// Returns a default-constructed time until one is set; IsCompleteTimeSet tells the two apart.
Brask::DateTime ZarvTask::GetCompleteTime() {
   ZarvMoMutexedHold hold(*this);
   return _completeTime;
}

bool ZarvTask::IsCompleteTimeSet() {
   ZarvMoMutexedHold hold(*this);
   return _completeTimeSet;
}
