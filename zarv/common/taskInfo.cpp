// The task-info channel, its publisher and the client's listener.

#include "zarv/common/taskInfo.h"

#include <atomic>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/clock.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/workItems.h"

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::Log;

namespace {

const char kOpIdKey[] = "opID";

Brask::Service::Logger *TaskLogger() { return ZarvCommon::GetModuleLogger("zarvTaskInfo"); }

std::string RefText(const Pektra::MoRef *ref) { return ref != nullptr ? ref->ToString() : std::string("(null)"); }

// Monotonic time, so it measures the span between _created and _completed but does not give a
// date.
uint64_t NowMicros() { return static_cast<uint64_t>(Brask::System::GetClock().MonotonicMicros()); }

// Joins two operation ids with a dash only when both are present: "a" and "b" give "a-b", while
// "a" and an empty id give "a".
std::string ComposeOpId(const std::string &first, const std::string &second) {
   return Brask::FormatToString("%1%2%3", first, !first.empty() && !second.empty() ? "-" : "", second);
}

// Waiters get a clone, so a later partial update of the channel's info does not change what they
// were handed. Null stays null.
Ref<Tamsk::TaskInfo> CopyOf(const Tamsk::TaskInfo *info) {
   return info != nullptr ? Ref<Tamsk::TaskInfo>(static_cast<Tamsk::TaskInfo *>(info->Clone()))
                          : Ref<Tamsk::TaskInfo>();
}

bool IsDone(const Tamsk::TaskInfo *info) {
   return info != nullptr &&
          (info->state == Tamsk::TaskInfo::State::success || info->state == Tamsk::TaskInfo::State::error);
}

// Tells apart two channels made one after the other for the same task, because versions count per
// channel. TaskInfoListener compares it before it reuses a remembered version.
std::atomic<uint64_t> gNextChannelSerial{1};

// A caller's callback that throws must not keep the waiters after it from being answered.
template <class Call>
void RunCallback(const Pektra::MoRef *task, const Call &call) {
   try {
      call();
   } catch (const std::exception &e) {
      Log(TaskLogger(), kLogError, "Callback for task %1 failed: %2", RefText(task), e.what());
   } catch (...) {
      Log(TaskLogger(), kLogError, "Callback for task %1 failed: %2", RefText(task), "unknown exception");
   }
}

// Used while a channel is being acquired; Listen catches it and turns it into a call of the fault
// callback.
[[noreturn]] void ThrowHostCommunication() {
   Ref<Pektra::Fault::HostCommunication> fault(new Pektra::Fault::HostCommunication());
   fault->ThrowFault();
}

}  // namespace

// ---- TaskInfoChannel

TaskInfoChannel::TaskInfoChannel(Pektra::MoRef *task)
    : _lock(new ZarvMutex("TaskInfoChannelLock", 1)),
      _task(task),
      _created(NowMicros()),
      _serial(gNextChannelSerial.fetch_add(1)) {}

TaskInfoChannel::~TaskInfoChannel() = default;

// Called with the channel's lock held. Zero means not completed yet, and the first stamp stays:
// further updates of a finished task do not move the time.
void TaskInfoChannel::StampCompletion() {
   if (_completed == 0 && IsDone(_info.GetPtr())) {
      _completed = NowMicros();
   }
}

// Stores the info without waking anyone. The version rises only in NotifyWaiters, so until that is
// called a waiter that is up to date stays waiting.
void TaskInfoChannel::SetTaskInfo(Tamsk::TaskInfo *info) {
   ZarvMutexHold hold(_lock.GetPtr());
   _info = info;
   StampCompletion();
}

// Changes one field of the stored info in place. It needs a full info from SetTaskInfo first; an
// update that comes before that is dropped. As there, NotifyWaiters has to follow before waiters
// see the change.
void TaskInfoChannel::ApplyPartialUpdate(const std::string &field, Pektra::Any *value) {
   ZarvMutexHold hold(_lock.GetPtr());
   if (!_info) {
      Log(TaskLogger(), kLogInfo, "Ignoring partial update received for %1", RefText(_task.GetPtr()));
      return;
   }
   const Pektra::DataProperty *property = _info->GetDataType()->FindProperty(field);
   if (property == nullptr) {
      // A nested path or a field of a newer version: nothing of ours to change.
      LogIfEnabled(TaskLogger(), kLogVerbose, "Ignoring partial update of %1 received for %2", field,
                   RefText(_task.GetPtr()));
      return;
   }
   // A null value means that the field is now unset.
   if (value == nullptr) {
      property->Unset(_info.GetPtr());
   } else {
      property->SetValue(_info.GetPtr(), value);
   }
   // The field may have been the state, so this update can be the one that finishes the task.
   StampCompletion();
}

// Hands the pass to a work item instead of calling it, so callbacks do not run under a lock the
// caller holds, such as the publisher's in RemoveChannel. The reference keeps the channel alive
// until the pass has run.
void TaskInfoChannel::Post(const std::string &channelOpId, void (TaskInfoChannel::*pass)()) {
   Ref<TaskInfoChannel> self(this);
   ZarvUtil_ScheduleWorkItemWithOpId(ComposeOpId(channelOpId, Brask::Service::GetLogContext(kOpIdKey)),
                                     [self, pass] { (self.GetPtr()->*pass)(); });
}

// Several calls may come before the first pass runs. That pass then answers a waiter once, with
// the newest version, and the later passes find it no longer behind.
void TaskInfoChannel::NotifyWaiters() {
   std::string opId;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      ++_version;
      opId = _opId;
   }
   Post(opId, &TaskInfoChannel::NotificationPass);
}

// Records the state even when nobody waits: a later GetTaskInfo that is not behind then gets the
// fault at once instead of waiting on a dead channel.
void TaskInfoChannel::SetDisconnected(Pektra::MethodFault *fault) {
   std::string opId;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      _connected = false;
      _fault = fault;
      if (_waiters.empty()) {
         return;
      }
      opId = _opId;
   }
   Post(opId, &TaskInfoChannel::DisconnectPass);
}

// Registers a waiter and returns; the answer comes later through one of the two callbacks. The
// waiter keeps only the address of result, so the caller must keep that reference alive until it
// is answered. lastVersion is shared and is moved forward when an update is delivered.
void TaskInfoChannel::GetTaskInfo(const std::shared_ptr<int64_t> &lastVersion, int32_t timeoutMillis, bool incremental,
                                  Ref<Tamsk::TaskInfo> &result, const UpdateCallback &update,
                                  const FaultCallback &fault) {
   auto context = std::make_shared<TaskContext>();
   context->update = update;
   context->fault = fault;
   context->lastVersion = lastVersion;
   context->result = &result;
   context->incremental = incremental;
   const std::string callerOpId = Brask::Service::GetLogContext(kOpIdKey);

   _lock->Lock();
   _waiters.push_back(context);
   // One id for the whole channel: the latest caller's id goes into the passes posted afterwards.
   _opId = callerOpId;
   const bool connected = _connected;
   const bool behind = *lastVersion < _version;
   // No timer is set here. A waiter that is behind is answered right away, and a timeout below 1
   // means waiting until an update or a disconnect, however long that takes.
   if (timeoutMillis < 1 || behind) {
      _lock->Unlock();
      // News comes before the fault: with last version 2 and channel version 3, the caller gets
      // version 3 even if the channel is already disconnected.
      if (behind) {
         ZarvUtil_ScheduleWorkItemWithOpId(callerOpId,
                                           [self = Ref<TaskInfoChannel>(this)] { self->NotificationPass(); });
      } else if (!connected) {
         ZarvUtil_ScheduleWorkItemWithOpId(callerOpId, [self = Ref<TaskInfoChannel>(this)] { self->DisconnectPass(); });
      }
      return;
   }
   if (!connected) {
      _lock->Unlock();
      ZarvUtil_ScheduleWorkItemWithOpId(callerOpId, [self = Ref<TaskInfoChannel>(this)] { self->DisconnectPass(); });
      return;
   }
   // Scheduled with the lock held, so a timer that fires at once blocks in Timeout until
   // context->timer has been set. The cast comes before the multiplication because 3,000,000 ms is
   // 3,000,000,000 microseconds, too much for 32 bits.
   try {
      Ref<TaskInfoChannel> self(this);
      ZarvUtil_ScheduleTimerWrapper([self, context] { self->Timeout(context); },
                                    static_cast<int64_t>(timeoutMillis) * 1000, context->timer, true);
   } catch (...) {
      // The caller learns of the failure from the exception, so the waiter must not stay behind
      // and be answered as well.
      _waiters.remove(context);
      _lock->Unlock();
      throw;
   }
   _lock->Unlock();
}

// Answers the waiters whose last version is below the channel's. Whoever takes a waiter off
// _waiters under the lock is the one to answer it; this pass, DisconnectPass and Timeout rely on
// that to answer each waiter once.
void TaskInfoChannel::NotificationPass() {
   std::vector<std::shared_ptr<TaskContext>> answered;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      for (auto it = _waiters.begin(); it != _waiters.end();) {
         TaskContext &waiter = **it;
         if (*waiter.lastVersion >= _version) {
            ++it;
            continue;
         }
         if (waiter.timer) {
            waiter.timer->Cancel();
            waiter.timer = nullptr;
         }
         LogIfEnabled(TaskLogger(), kLogVerbose, "Task %1 updated, state: %2, version: %3, last: %4",
                      RefText(_task.GetPtr()), _info ? static_cast<int32_t>(_info->state) : -1, _version,
                      *waiter.lastVersion);
         *waiter.lastVersion = _version;
         Ref<Tamsk::TaskInfo> &slot = *waiter.result;
         // An incremental waiter that already holds info gets just the fields that change while a
         // task runs, and the rest of its copy stays. Success, or an empty slot, takes a full copy
         // instead.
         if (waiter.incremental && slot && _info && _info->state != Tamsk::TaskInfo::State::success) {
            slot->state = _info->state;
            slot->error = _info->error ? static_cast<Pektra::MethodFault *>(_info->error->Clone()) : nullptr;
            slot->result = _info->result ? _info->result->Clone() : nullptr;
            slot->progress.isSet = _info->progress.isSet;
            if (_info->progress.isSet) {
               slot->progress.value = _info->progress.value;
            }
            slot->description =
               _info->description ? static_cast<Pektra::LocalizableMessage *>(_info->description->Clone()) : nullptr;
            slot->cancelable = _info->cancelable;
         } else if (!(waiter.incremental && slot && !_info)) {
            // An incremental waiter whose slot holds info keeps it when there is nothing to copy.
            slot = CopyOf(_info.GetPtr());
         }
         answered.push_back(*it);
         it = _waiters.erase(it);
      }
   }
   // The lock is free again here, so a callback can register its next wait on this channel.
   for (const auto &waiter : answered) {
      RunCallback(_task.GetPtr(), [&] { waiter->update(); });
   }
}

// Ends the wait of everyone on the list, including waiters that are behind. They get the latest
// info along with the fault, but their last version is not moved.
void TaskInfoChannel::DisconnectPass() {
   std::vector<std::shared_ptr<TaskContext>> waiters;
   Ref<Tamsk::TaskInfo> info;
   Ref<Pektra::MethodFault> fault;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      // An earlier pass may have answered them already.
      if (_waiters.empty()) {
         return;
      }
      waiters.assign(_waiters.begin(), _waiters.end());
      _waiters.clear();
      info = CopyOf(_info.GetPtr());
      fault = _fault;
   }
   if (!fault) {
      Ref<Pektra::Fault::SystemError> system(new Pektra::Fault::SystemError());
      system->reason = "System Error";
      fault = system.GetPtr();
   }
   Log(TaskLogger(), kLogInfo, "Task %1 disconnect with fault %2", RefText(_task.GetPtr()),
       Pektra::ValueArg(fault.GetPtr()));
   // Off the list, these waiters belong to this pass, so the lock is not needed. A timer that
   // fires before its Cancel finds its waiter gone and does nothing. Each waiter gets its own
   // clone of the info.
   for (const auto &waiter : waiters) {
      if (waiter->timer) {
         waiter->timer->Cancel();
         waiter->timer = nullptr;
      }
      *waiter->result = CopyOf(info.GetPtr());
      RunCallback(_task.GetPtr(), [&] { waiter->fault(fault.GetPtr()); });
   }
}

// Fails one waiter and leaves the channel connected. The result still receives the latest info,
// while the last version stays, so a new wait continues from the same point.
void TaskInfoChannel::Timeout(const std::shared_ptr<TaskContext> &context) {
   {
      ZarvMutexHold hold(_lock.GetPtr());
      auto found = std::find(_waiters.begin(), _waiters.end(), context);
      // An update or a disconnect was faster and has taken over the answer.
      if (found == _waiters.end()) {
         return;
      }
      _waiters.erase(found);
      *context->result = CopyOf(_info.GetPtr());
   }
   Log(TaskLogger(), kLogInfo, "Timed out waiting for task %1", RefText(_task.GetPtr()));
   Ref<Tamsk::Fault::Timedout> fault(new Tamsk::Fault::Timedout());
   RunCallback(_task.GetPtr(), [&] { context->fault(fault.GetPtr()); });
}

int64_t TaskInfoChannel::GetVersion() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _version;
}

bool TaskInfoChannel::IsConnected() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _connected;
}

uint64_t TaskInfoChannel::GetCompleted() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _completed;
}

size_t TaskInfoChannel::GetWaiterCount() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _waiters.size();
}

void TaskInfoChannel::SetConnected() {
   ZarvMutexHold hold(_lock.GetPtr());
   _connected = true;
}

// ---- TaskInfoPublisher

TaskInfoPublisher::TaskInfoPublisher(std::string name)
    : _lock(new ZarvMutex("TaskInfoPublisherLock", 2)), _name(std::move(name)) {}

TaskInfoPublisher::~TaskInfoPublisher() {
   DisconnectAll(nullptr);
   Brask::AtomicStore(_adapter, Ref<Pektra::StubAdapter>());
}

// Counts a listener in and starts publishing for the first one. Returns the generation that
// DecListeners needs, or kNoGeneration when publishing did not start.
uint32_t TaskInfoPublisher::IncListeners() {
   ZarvMutexHold hold(_lock.GetPtr());
   // With listeners counted but publishing not ready, the newcomer is refused and not counted.
   if (_active > 0) {
      if (!_ready) {
         return kNoGeneration;
      }
      ++_active;
      return _generation;
   }
   ++_pending;
   if (_pending == 1) {
      // Turns the pending listeners into active ones and wakes them. StartPublishing may call it
      // too; the call after it then finds _pending at 0 and adds nothing.
      auto ready = [this] {
         _active += _pending;
         _pending = 0;
         _lock->Broadcast();
      };
      _ready = StartPublishing(ready);
      ready();
   } else {
      // Someone else is starting the publishing; wait until the pending count has been moved.
      while (_pending != 0) {
         _lock->Wait(0);
      }
   }
   if (_ready) {
      return _generation;
   }
   // Each listener of a failed start takes back its own count: three pending become three active,
   // then 2, 1 and 0. DropChannels may have zeroed the count before this thread woke, hence the
   // test.
   if (_active > 0) {
      --_active;
   }
   return kNoGeneration;
}

// A listener from before a DropChannels is no longer in the count, so its old generation is
// ignored; otherwise it would take away a newer listener's place.
void TaskInfoPublisher::DecListeners(uint32_t generation) {
   ZarvMutexHold hold(_lock.GetPtr());
   if (generation != _generation) {
      return;
   }
   --_active;
   if (_active == 0) {
      StopPublishing();
   }
}

// Takes no lock itself; its callers reach it through FindOrCreate with the publisher's lock held.
// Throws HostNotReachable when publishing is not ready.
Ref<TaskInfoChannel> TaskInfoPublisher::CreateChannel(Pektra::MoRef *task) {
   if (!_ready) {
      Ref<Pektra::Fault::HostNotReachable> fault(new Pektra::Fault::HostNotReachable());
      fault->ThrowFault();
   }
   Ref<TaskInfoChannel> channel(new TaskInfoChannel(task));
   _channels[task->GetId()] = channel;
   // Marked before it is handed out, since a wait on an unconnected channel is failed at once.
   channel->SetConnected();
   return channel;
}

// Runs under the publisher's lock. kListener finds or creates and claims the channel, kUpdate only
// finds, and kUpdateCreate also creates, for an update that arrives before its listener. That
// listener starts from version 0 and so is behind as soon as the update has been announced.
Ref<TaskInfoChannel> TaskInfoPublisher::FindOrCreate(Pektra::MoRef *task, Lookup mode) {
   auto found = _channels.find(task->GetId());
   if (found != _channels.end()) {
      Ref<TaskInfoChannel> channel = found->second;
      if (mode == Lookup::kListener) {
         std::erase(_unclaimed, channel);
      }
      return channel;
   }
   if (mode == Lookup::kUpdate) {
      return Ref<TaskInfoChannel>();
   }
   Ref<TaskInfoChannel> channel = CreateChannel(task);
   if (mode == Lookup::kUpdateCreate) {
      _unclaimed.push_back(channel);
   }
   return channel;
}

// Empty for an outdated generation, which tells the listener to count itself in again.
Ref<TaskInfoChannel> TaskInfoPublisher::GetChannel(Pektra::MoRef *task, uint32_t generation) {
   ZarvMutexHold hold(_lock.GetPtr());
   if (generation != _generation) {
      return Ref<TaskInfoChannel>();
   }
   return FindOrCreate(task, Lookup::kListener);
}

Ref<TaskInfoChannel> TaskInfoPublisher::GetChannelForUpdate(Pektra::MoRef *task, bool create) {
   ZarvMutexHold hold(_lock.GetPtr());
   return FindOrCreate(task, create ? Lookup::kUpdateCreate : Lookup::kUpdate);
}

// Needs the publisher's lock held by the caller. Empty when the id has no channel.
Ref<TaskInfoChannel> TaskInfoPublisher::TakeChannel(const std::string &id) {
   auto found = _channels.find(id);
   if (found == _channels.end()) {
      return Ref<TaskInfoChannel>();
   }
   Ref<TaskInfoChannel> channel = found->second;
   _channels.erase(found);
   // A removed channel that no listener claimed would otherwise stay referenced until the next drop.
   std::erase(_unclaimed, channel);
   return channel;
}

// Channels are shared by task id, so this ends the waits of other listeners on the task too.
// Without a fault given, they receive a SystemError. The channel's lock is taken inside the
// publisher's here, so channel code must not call the publisher with its own lock held.
void TaskInfoPublisher::RemoveChannel(Pektra::MoRef *task) {
   ZarvMutexHold hold(_lock.GetPtr());
   Ref<TaskInfoChannel> channel = TakeChannel(task->GetId());
   if (channel) {
      channel->SetDisconnected(nullptr);
   }
}

void TaskInfoPublisher::DisconnectAll(Pektra::MethodFault *fault) {
   std::vector<Ref<TaskInfoChannel>> channels;
   for (auto &entry : _channels) {
      channels.push_back(entry.second);
   }
   // The map is emptied before the channels are told, while the local references keep them alive.
   _channels.clear();
   for (const auto &channel : channels) {
      channel->SetDisconnected(fault);
   }
   _unclaimed.clear();
}

// Forgets the listeners as well as the channels. The new generation makes their old ones invalid:
// after a step from 4 to 5, a listener holding 4 gets no channel and has to call IncListeners
// again. Takes no lock itself.
uint32_t TaskInfoPublisher::DropChannels(Pektra::MethodFault *fault) {
   DisconnectAll(fault);
   _ready = false;
   _active = 0;
   return ++_generation;
}

// Read atomically, without the publisher's lock.
Ref<Pektra::StubAdapter> TaskInfoPublisher::GetAdapter() { return Brask::AtomicSnapshot(_adapter); }

void TaskInfoPublisher::SetAdapter(Pektra::StubAdapter *adapter) {
   Brask::AtomicStore(_adapter, Ref<Pektra::StubAdapter>(adapter));
}

uint32_t TaskInfoPublisher::GetGeneration() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _generation;
}

size_t TaskInfoPublisher::GetUnclaimedCount() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _unclaimed.size();
}

// Selects the "info" property of the tasks reached through the manager's "recentTask". The manager
// is just the starting point, so it is skipped itself, while the tasks at the end of the path are
// not.
Ref<Pektra::Core::FilterSpec> TaskInfoPublisher::BuildTaskFilterSpec(Pektra::MoRef *taskManager) {
   Ref<Pektra::Core::PropertySpec> property(new Pektra::Core::PropertySpec());
   property->type = Pektra::TypeName(Pektra::GetType<Tamsk::Task>()->GetName());
   property->GetPathSet()->Append(Pektra::PropertyPath("info"));

   Ref<Pektra::Core::TraversalSpec> traversal(new Pektra::Core::TraversalSpec());
   traversal->name = std::string("traverseTasks");
   traversal->type = Pektra::TypeName(taskManager->GetObjectType()->GetName());
   traversal->path = Pektra::PropertyPath("recentTask");
   traversal->skip = false;

   Ref<Pektra::Core::ObjectSpec> object(new Pektra::Core::ObjectSpec());
   object->obj = taskManager;
   object->skip = true;
   object->GetSelectSet()->Append(traversal.GetPtr());

   Ref<Pektra::Core::FilterSpec> filter(new Pektra::Core::FilterSpec());
   filter->GetPropSet()->Append(property.GetPtr());
   filter->GetObjectSet()->Append(object.GetPtr());
   return filter;
}

// ---- TaskInfoListener

TaskInfoListener::TaskInfoListener(TaskInfoPublisher *publisher)
    : _publisher(publisher), _generation(publisher->IncListeners()) {}

// The channel goes first, because the last DecListeners stops the publishing.
TaskInfoListener::~TaskInfoListener() {
   if (_currentTask) {
      _publisher->RemoveChannel(_currentTask.GetPtr());
   }
   _publisher->DecListeners(_generation);
}

// A channel passed in is used as it is, even if it has been disconnected since; the caller must
// pass an empty one to get a new channel.
void TaskInfoListener::AcquireChannel(Pektra::MoRef *task, Ref<TaskInfoChannel> &channel) {
   if (channel) {
      return;
   }
   channel = _publisher->GetChannel(task, _generation);
   if (channel) {
      return;
   }
   // The generation has passed, and this listener's count went with it. Counting in again starts
   // publishing if nobody else has.
   _generation = _publisher->IncListeners();
   if (_generation == TaskInfoPublisher::kNoGeneration) {
      ThrowHostCommunication();
   }
   // Another drop may have come between the two calls; it is not tried a third time.
   channel = _publisher->GetChannel(task, _generation);
   if (!channel) {
      ThrowHostCommunication();
   }
}

// Waits for one answer about the task; call it again for the next one. The listener must be owned
// by a shared_ptr, and result must outlive the wait.
void TaskInfoListener::Listen(Pektra::MoRef *task, int32_t timeoutMillis, bool incremental,
                              Ref<TaskInfoChannel> &channel, Ref<Tamsk::TaskInfo> &result,
                              const TaskInfoChannel::UpdateCallback &update,
                              const TaskInfoChannel::FaultCallback &fault) {
   try {
      AcquireChannel(task, channel);
   } catch (const Pektra::Fault::HostCommunication::Exception &e) {
      // Called directly on the caller's thread, before Listen returns, with result left untouched.
      fault(e.GetFault());
      return;
   }
   _currentTask = task;
   const std::string id = task->GetId();
   // Having seen version 3 on the channel with serial 7, the next wait there is for version 4 or
   // later. If the task now has a channel with serial 9, it starts from 0, so that channel's
   // version 1 counts as news.
   auto found = _versions.find(id);
   // A version seen on an earlier channel of the task says nothing about this one.
   int64_t start = found != _versions.end() && found->second.channel == channel->GetSerial() ? found->second.version
                                                                                             : 0;
   auto seen = std::make_shared<int64_t>(start);
   // Held by both callbacks, so the listener lives at least as long as its waiter; letting go of
   // it does not end a wait, StopListening does.
   std::shared_ptr<TaskInfoListener> self = shared_from_this();
   const uint64_t serial = channel->GetSerial();
   // The version is remembered only on an update. After a fault or a timeout the next Listen asks
   // from the same version again.
   auto onUpdate = [self, id, seen, serial, update] {
      self->_versions[id] = Seen{serial, *seen};
      update();
   };
   auto onFault = [self, fault](Pektra::MethodFault *f) { fault(f); };
   channel->GetTaskInfo(seen, timeoutMillis, incremental, result, onUpdate, onFault);
}

// A wait still open ends with a fault. The listener keeps its place in the publisher's count and
// can listen again with an empty channel.
void TaskInfoListener::StopListening() {
   if (_currentTask) {
      _publisher->RemoveChannel(_currentTask.GetPtr());
      _currentTask = nullptr;
   }
}
