#pragma once

// Waiting for a task of a remote service. A publisher feeds the remote task's info into one channel
// per task; a long-running operation registers a one-shot waiter on the channel through its
// listener and is called back once, with newer info or with a fault (timeout, disconnection).
// Callbacks run on pool or timer threads, never under a lock of these classes.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pektlQuery/pektlQueryTypes.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/scheduledItem.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvMutex.h"

class TaskInfoChannel : public Brask::ObjectImpl {
public:
   using UpdateCallback = std::function<void()>;
   using FaultCallback = std::function<void(Pektra::MethodFault *)>;

   // One registered waiter, shared by the waiter list and its timeout.
   struct TaskContext {
      UpdateCallback update;
      FaultCallback fault;
      std::shared_ptr<int64_t> lastVersion;
      // The caller's slot, kept alive by the caller until a callback has run.
      Brask::Ref<Tamsk::TaskInfo> *result = nullptr;
      Brask::Ref<Brask::System::ScheduledItem> timer;
      bool incremental = false;
   };

   explicit TaskInfoChannel(Pektra::MoRef *task);
   ~TaskInfoChannel() override;

   void SetTaskInfo(Tamsk::TaskInfo *info);
   // A change of one field of the stored info; a null value clears it.
   void ApplyPartialUpdate(const std::string &field, Pektra::Any *value);
   void NotifyWaiters();
   void SetDisconnected(Pektra::MethodFault *fault);
   void GetTaskInfo(const std::shared_ptr<int64_t> &lastVersion, int32_t timeoutMillis, bool incremental,
                    Brask::Ref<Tamsk::TaskInfo> &result, const UpdateCallback &update, const FaultCallback &fault);

   Pektra::MoRef *GetTask() const { return _task.GetPtr(); }
   // Readers for the publisher and for tests.
   int64_t GetVersion();
   bool IsConnected();
   uint64_t GetCompleted();
   size_t GetWaiterCount();
   void SetConnected();
   uint64_t GetSerial() const { return _serial; }

private:
   void NotificationPass();
   void DisconnectPass();
   void Timeout(const std::shared_ptr<TaskContext> &context);
   // Called with the lock held.
   void StampCompletion();
   void Post(const std::string &channelOpId, void (TaskInfoChannel::*pass)());

   Brask::Ref<ZarvMutex> _lock;
   Brask::Ref<Pektra::MoRef> _task;
   uint64_t _created = 0;
   uint64_t _completed = 0;
   std::string _opId;
   Brask::Ref<Tamsk::TaskInfo> _info;
   Brask::Ref<Pektra::MethodFault> _fault;
   std::list<std::shared_ptr<TaskContext>> _waiters;
   int64_t _version = 0;
   bool _connected = false;
   // Tells channels of one task apart, so a version recorded on one is not applied to another.
   const uint64_t _serial;
};

class TaskInfoPublisher : public Brask::ObjectImpl {
public:
   static constexpr uint32_t kNoGeneration = 0xFFFFFFFFu;

   explicit TaskInfoPublisher(std::string name);
   ~TaskInfoPublisher() override;

   uint32_t IncListeners();
   void DecListeners(uint32_t generation);
   // Null when the generation is not the current one; HostNotReachable when not ready.
   Brask::Ref<TaskInfoChannel> GetChannel(Pektra::MoRef *task, uint32_t generation);
   Brask::Ref<TaskInfoChannel> GetChannelForUpdate(Pektra::MoRef *task, bool create);
   void RemoveChannel(Pektra::MoRef *task);
   // With the publisher lock held; returns the new generation.
   uint32_t DropChannels(Pektra::MethodFault *fault);

   Brask::Ref<Pektra::StubAdapter> GetAdapter();
   void SetAdapter(Pektra::StubAdapter *adapter);

   // Reports the whole info of every recent task of the task manager.
   static Brask::Ref<Pektra::Core::FilterSpec> BuildTaskFilterSpec(Pektra::MoRef *taskManager);

   const std::string &GetName() const { return _name; }
   uint32_t GetGeneration();
   size_t GetUnclaimedCount();

protected:
   // Called with the publisher lock held; ready is to be run by the caller, not by the override.
   virtual bool StartPublishing(const std::function<void()> &ready) = 0;
   virtual void StopPublishing() = 0;

   ZarvMutex *GetLock() { return _lock.GetPtr(); }

private:
   enum class Lookup { kListener, kUpdateCreate, kUpdate };
   Brask::Ref<TaskInfoChannel> FindOrCreate(Pektra::MoRef *task, Lookup mode);
   Brask::Ref<TaskInfoChannel> CreateChannel(Pektra::MoRef *task);
   // Removes every channel and disconnects it with the fault; empties the unclaimed list.
   void DisconnectAll(Pektra::MethodFault *fault);
   // Removes the map entry; the caller disconnects the channel.
   Brask::Ref<TaskInfoChannel> TakeChannel(const std::string &id);

   Brask::Ref<ZarvMutex> _lock;
   std::string _name;
   Brask::Ref<Pektra::StubAdapter> _adapter;
   std::unordered_map<std::string, Brask::Ref<TaskInfoChannel>> _channels;
   std::vector<Brask::Ref<TaskInfoChannel>> _unclaimed;
   int32_t _pending = 0;
   uint32_t _generation = 0;
   int32_t _active = 0;
   bool _ready = false;
};

class TaskInfoListener : public std::enable_shared_from_this<TaskInfoListener> {
public:
   explicit TaskInfoListener(TaskInfoPublisher *publisher);
   ~TaskInfoListener();
   TaskInfoListener(const TaskInfoListener &) = delete;
   TaskInfoListener &operator=(const TaskInfoListener &) = delete;

   // channel: the one an earlier Listen of the same task gave, or null to acquire one.
   void Listen(Pektra::MoRef *task, int32_t timeoutMillis, bool incremental, Brask::Ref<TaskInfoChannel> &channel,
               Brask::Ref<Tamsk::TaskInfo> &result, const TaskInfoChannel::UpdateCallback &update,
               const TaskInfoChannel::FaultCallback &fault);
   void StopListening();

   TaskInfoPublisher *GetPublisher() const { return _publisher.GetPtr(); }
   uint32_t GetGeneration() const { return _generation; }

private:
   void AcquireChannel(Pektra::MoRef *task, Brask::Ref<TaskInfoChannel> &channel);

   Brask::Ref<TaskInfoPublisher> _publisher;
   Brask::Ref<Pektra::MoRef> _currentTask;
   struct Seen {
      uint64_t channel = 0;
      int64_t version = 0;
   };
   std::unordered_map<std::string, Seen> _versions;
   uint32_t _generation = TaskInfoPublisher::kNoGeneration;
};
