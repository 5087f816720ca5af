#include "zarv/common/zarvTask.h"

#include <algorithm>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/system/backtrace.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/common/zarvLro.h"

namespace {

using Brask::Ref;

std::atomic<int32_t> gKeyCounter{1};
std::atomic<bool> gDistributedBacktrace{false};

// Republished progress shows a client that a quiet task is still alive, but not more often.
constexpr int64_t kProgressRefreshMicros = 61 * 1000 * 1000;

}  // namespace

ZarvTask::ZarvTask(const std::string &name, const std::string &descriptionId, const std::string &changeTag,
                   uint32_t mode, Pektra::MoRef *entity, const std::string &entityName)
   : _key(MakeKey(mode)),
     _mode(mode),
     _name(name),
     _descriptionId(descriptionId),
     _changeTag(changeTag),
     _entity(entity),
     _entityName(entityName),
     _createMicros(static_cast<uint64_t>(Brask::System::GetClock().MonotonicMicros())),
     _lock(new ZarvMutex("ZarvTask", 3)) {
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
   int32_t n = gKeyCounter.fetch_add(1);
   return (mode == 2 ? "task-internal-" : "task-") + std::to_string(n);
}

std::string ZarvTask::GetName() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _name;
}

Pektra::MoRef *ZarvTask::GetMoRef() {
   ZarvMutexHold hold(_lock.GetPtr());
   if (!_moRef) {
      Pektra::MoRef::Get(_moRef, Pektra::GetManagedType<Tamsk::Task>(), _key);
   }
   return _moRef.GetPtr();
}

void ZarvTask::SetLro(ZarvLRO *lro) {
   ZarvMutexHold hold(_lock.GetPtr());
   _lro = lro;
}

void ZarvTask::ClearLro() {
   Ref<ZarvLRO> old;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      old.Swap(_lro);
   }
}

Ref<ZarvLRO> ZarvTask::GetLro() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _lro;
}

void ZarvTask::Publish(const char *path) {
   for (auto &entry : _published) {
      if (entry.first == path) {
         ++entry.second;
         return;
      }
   }
   _published.emplace_back(path, 1);
}

uint32_t ZarvTask::CountPublished(const std::string &path) {
   ZarvMutexHold hold(_lock.GetPtr());
   for (const auto &entry : _published) {
      if (entry.first == path) {
         return entry.second;
      }
   }
   return 0;
}

void ZarvTask::StoreState(uint32_t state) {
   ZarvMutexHold hold(_lock.GetPtr());
   _state.store(state);
   Publish("info.state");
   Publish("info.cancelable");
}

void ZarvTask::SetSucceeded(Pektra::Any *result) {
   ZarvMutexHold hold(_lock.GetPtr());
   _result = result;
   _state.store(kSuccess);
   Publish("info.state");
   Publish("info.cancelable");
   Publish("info.result");
   _lock->Broadcast();
}

void ZarvTask::SetFault(Pektra::MethodFault *fault, const Brask::System::Backtrace *backtrace,
                        const std::string &opId) {
   ZarvMutexHold hold(_lock.GetPtr());
   _error = fault;
   if (fault != nullptr && gDistributedBacktrace.load()) {
      AppendBacktraceMessage(*fault, backtrace, opId);
   }
   _state.store(kError);
   Publish("info.state");
   Publish("info.cancelable");
   Publish("info.error");
   _lock->Broadcast();
}

void ZarvTask::AppendBacktraceMessage(Pektra::MethodFault &fault, const Brask::System::Backtrace *backtrace,
                                      const std::string &opId) {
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
   ZarvMutexHold hold(_lock.GetPtr());
   return _result;
}

Ref<Pektra::MethodFault> ZarvTask::GetError() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _error;
}

void ZarvTask::UpdateProgress(float percent) {
   ZarvMutexHold hold(_lock.GetPtr());
   int64_t whole = static_cast<int64_t>(percent);
   _progress = static_cast<uint32_t>(std::clamp<int64_t>(whole, 0, 100));
   _lastProgressAnnounce = Brask::System::GetClock().WallMicros();
   Publish("info.progress");
}

void ZarvTask::RefreshProgress() {
   ZarvMutexHold hold(_lock.GetPtr());
   int64_t now = Brask::System::GetClock().WallMicros();
   if (now - _lastProgressAnnounce >= kProgressRefreshMicros) {
      _lastProgressAnnounce = now;
      Publish("info.progress");
   }
}

uint32_t ZarvTask::GetProgress() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _progress;
}

void ZarvTask::SetCancelable(bool cancelable, bool failIfCancelled) {
   ZarvMutexHold hold(_lock.GetPtr());
   if (failIfCancelled && _cancelled) {
      Ref<Pektra::Fault::RequestCanceled> fault(new Pektra::Fault::RequestCanceled());
      fault->ThrowFault();
   }
   if (_cancelable != cancelable) {
      _cancelable = cancelable;
      if (_mode != 2) {
         Publish("info.cancelable");
      }
   }
}

bool ZarvTask::IsCancelable() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _cancelable;
}

void ZarvTask::SetReason(Tamsk::TaskReason *reason) {
   ZarvMutexHold hold(_lock.GetPtr());
   _reason = reason;
   Publish("info.reason");
}

Ref<Tamsk::TaskReason> ZarvTask::GetReason() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _reason;
}

void ZarvTask::SetDescription(Pektra::LocalizableMessage *message) {
   ZarvMutexHold hold(_lock.GetPtr());
   _description = (message != nullptr && !message->key.empty()) ? message : nullptr;
   Publish("info.description");
}

Ref<Pektra::LocalizableMessage> ZarvTask::GetDescription() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _description;
}

void ZarvTask::SetStartTime(const Brask::DateTime &time) {
   ZarvMutexHold hold(_lock.GetPtr());
   _startTime = time;
   _startTimeSet = true;
   Publish("info.startTime");
}

void ZarvTask::SetCompleteTime(const Brask::DateTime &time) {
   ZarvMutexHold hold(_lock.GetPtr());
   _completeTime = time;
   _completeTimeSet = true;
   Publish("info.completeTime");
}

Brask::DateTime ZarvTask::GetCompleteTime() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _completeTime;
}

bool ZarvTask::IsCompleteTimeSet() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _completeTimeSet;
}
