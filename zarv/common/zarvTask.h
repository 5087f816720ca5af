#pragma once

// The task object that publishes a long-running operation as a management-API task: a client
// reads its "info" and may cancel it, report progress, set its state or its description; the
// operation drives it through its states. Every field is kept under the task's lock, and every
// change of a published field is counted under its property path.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/dateTime.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvMoMutexed.h"
#include "zarv/common/zarvMutex.h"

namespace Pektra {
class Any;
class LocalizableMessage;
class MethodFault;
class MoRef;
}  // namespace Pektra

namespace Tamsk {
class TaskReason;
}  // namespace Tamsk

class ZarvLRO;

namespace Brask::System {
class Backtrace;
}  // namespace Brask::System

namespace Trelli::Data {

// A value of the agent's API data framework.
class DataValue {
public:
   virtual ~DataValue() = default;
   // 0 is the void type.
   virtual int32_t GetTypeCode() const = 0;
   virtual std::string ToString() const = 0;
};

class VoidValue : public DataValue, public std::enable_shared_from_this<VoidValue> {
public:
   static std::shared_ptr<VoidValue> Create() { return std::make_shared<VoidValue>(); }
   int32_t GetTypeCode() const override { return 0; }
   std::string ToString() const override { return "NULL"; }
};

}  // namespace Trelli::Data

// The agent's form of the management API's extensible object: it offers no custom fields.
class ZarvExtensibleMo : public virtual Tamsk::ExtensibleManagedObject {
public:
   // Each throws Pektra::Fault::NotSupported.
   void GetAvailableField(Brask::Ref<Pektra::Any> &result);
   void GetValue(Brask::Ref<Pektra::Any> &result);
   void SetCustomValue(const std::string &key, const std::string &value);

protected:
   ~ZarvExtensibleMo() = default;
};

class ZarvTask : public virtual Tamsk::Task, public ZarvExtensibleMo, public ZarvMoMutexed {
public:
   // The management API's task states.
   enum State : uint32_t { kQueued = 0, kRunning = 1, kSuccess = 2, kError = 3 };
   // 0 listed among the recent tasks, 1 served but not listed and keyed by the caller's session;
   // internal operations have no task. An entity that is a served object of the agent stands for
   // that object's entity.
   ZarvTask(const std::string &name, const std::string &descriptionId, const std::string &changeTag, uint32_t mode,
            Pektra::MoRef *entity, const std::string &entityName);
   ~ZarvTask() override;

   // The task module's start: restarts the key counter at 1 and reads "distributedBacktrace.enabled".
   static void Init();
   // "session[<session key>]<uuid>" for mode 1 when the calling thread runs an activation of a
   // session, else "task-%d" from the process-wide counter.
   static std::string MakeKey(uint32_t mode);

   // The management API.
   void GetInfo(Brask::Ref<Tamsk::TaskInfo> &result) override;
   // NotSupported when not cancelable; otherwise marks it cancelled and cancels the operation.
   void Cancel() override;
   void UpdateProgress(int32_t percentDone) override { UpdateProgress(static_cast<float>(percentDone)); }
   // Under the task manager's lock: moves the task between the queued and running sets, stamps the
   // start and completion times once and schedules a completed task's unregistration.
   void SetState(Tamsk::TaskInfo::State state, Pektra::Any *result, Pektra::MethodFault *fault) override;
   void UpdateDescription(Pektra::LocalizableMessage *description) override { SetDescription(description); }

   const std::string &GetKey() const { return _key; }
   uint32_t GetMode() const { return _mode; }
   // Monotonic microseconds of creation.
   uint64_t GetQueueTime() const { return _createMicros; }
   std::string GetName();
   Pektra::MoRef *GetEntity() const { return _entity.GetPtr(); }
   void GetEntity(Brask::Ref<Pektra::MoRef> &out) override { out = _entity; }
   // The task's managed-object reference, a "tamsk.Task" whose id is the key.
   Pektra::MoRef *GetMoRef() { return _GetMoRef(); }

   void SetLro(ZarvLRO *lro);
   void ClearLro();
   Brask::Ref<ZarvLRO> GetLro();

   void StoreState(uint32_t state);
   uint32_t GetState() const { return _state.load(); }
   void SetSucceeded(Pektra::Any *result);
   // The fault with, when distributed backtraces are on, a "backtrace" message carrying the op id.
   void SetFault(Pektra::MethodFault *fault, const Brask::System::Backtrace *backtrace, const std::string &opId);
   Brask::Ref<Pektra::Any> GetResult();
   Brask::Ref<Pektra::MethodFault> GetError();
   // Appends the "backtrace" message (one "opId" argument, the backtrace's text) to the fault;
   // without a backtrace the calling thread's is taken.
   static void AppendBacktraceMessage(Pektra::MethodFault &fault, const Brask::System::Backtrace *backtrace,
                                      const std::string &opId);

   // Truncates to a whole percent in [0, 100] and publishes it; InvalidState unless running.
   void UpdateProgress(float percent);
   // Publishes the progress again when 61 s passed since it last was.
   void RefreshProgress();
   uint32_t GetProgress();

   void SetCancelable(bool cancelable, bool failIfCancelled);
   void SetCancelableQuiet(bool cancelable);
   bool IsCancelable();
   bool IsCancelled();
   std::string GetEntityName();
   void SetReason(Tamsk::TaskReason *reason);
   Brask::Ref<Tamsk::TaskReason> GetReason();
   void SetDescription(Pektra::LocalizableMessage *message);
   Brask::Ref<Pektra::LocalizableMessage> GetDescription();
   void SetStartTime(const Brask::DateTime &time);
   void SetCompleteTime(const Brask::DateTime &time);
   Brask::DateTime GetCompleteTime();
   bool IsCompleteTimeSet();

   // How often each property path was published, for the operations' tests.
   uint32_t CountPublished(const std::string &path);

private:
   ZarvTask(const std::string &key, const std::string &name, const std::string &descriptionId,
            const std::string &changeTag, uint32_t mode, Pektra::MoRef *entity, const std::string &entityName);
   void Publish(const char *path);  // under the lock
   void AnnounceState();  // under the lock
   void RecordCompletion();  // under the lock

   std::string _key;
   uint32_t _mode;
   std::string _name;
   std::string _descriptionId;
   std::string _changeTag;
   Brask::Ref<Pektra::MoRef> _entity;
   std::string _entityName;
   uint64_t _createMicros;
   Brask::DateTime _queueTime;
   std::shared_ptr<Trelli::Data::DataValue> _trelliResult;
   std::atomic<int32_t> _eventChainId{0};
   // Under the object lock:
   Brask::DateTime _startTime;
   bool _startTimeSet = false;
   Brask::DateTime _completeTime;
   bool _completeTimeSet = false;
   bool _cancelable = true;
   bool _cancelled = false;
   Brask::Ref<Pektra::MethodFault> _error;
   Brask::Ref<Pektra::Any> _result;
   std::atomic<uint32_t> _state{kQueued};
   uint32_t _progress = 0;
   int64_t _lastProgressAnnounce = 0;
   Brask::Ref<Tamsk::TaskReason> _reason;
   Brask::Ref<Pektra::LocalizableMessage> _description;
   Brask::Ref<ZarvLRO> _lro;
   std::vector<std::pair<std::string, uint32_t>> _published;
};
