#pragma once

// What the tests of the property collector share: settings, sessions and calls, a response that
// records the answer, and a thread pool that runs its work only when the test says so.

#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pektlQuery/pektlQueryTypes.h"
#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/lwStatsBuilder.h"
#include "tamsk/lib/brask/main/session.h"
#include "tamsk/lib/brask/system/scheduledItem.h"
#include "tamsk/lib/brask/system/threadPool.h"
#include "tamsk/lib/public/pektra/activation.h"

namespace Pektra {
namespace PropertyCollectorInt {
namespace Testing {

// Host labels below the folder, the folder itself skipped.
Brask::Ref<Core::FilterSpec> HostLabelSpec(const char *root = "folder-1", bool reportMissing = false);

// What a statistics operation adds, in order: "[group", "name=value" ..., "]".
class RecordingStatsBuilder : public Brask::PerfCounter::LwStatsBuilderImpl {
public:
   void PushName(const std::string &name) override;
   void PopName() override;
   Brask::PerfCounter::LwAccumulator *AddCounter(const std::string &name, int64_t sample) override;
   // The last value added under the name.
   int64_t Value(const std::string &name) const;

   std::vector<std::string> entries;
};

// The identifiers of a collector's filters, as a call of the session sees them.
std::vector<std::string> FilterIds(Core::PropertyCollector &collector, Brask::Session *session);

// A scratch configuration that the collector reads instead of the application's while it lives;
// the process-wide limits are read again by the next construction.
class ScopedSettings {
public:
   ScopedSettings();
   ~ScopedSettings();
   ScopedSettings(const ScopedSettings &) = delete;
   ScopedSettings &operator=(const ScopedSettings &) = delete;

   void Set(const std::string &key, int32_t value) { _root->SetInt(key, value); }
   void SetText(const std::string &key, const std::string &value) { _root->SetString(key, value); }

private:
   Brask::Ref<Brask::Service::Config> _config;
   Brask::Ref<Brask::Service::Config::View> _root;
};

class TestUser : public Brask::SessionAuthData, public Brask::ObjectImpl {
public:
   explicit TestUser(std::string name) : _name(std::move(name)) {}
   std::string GetUserName() override { return _name; }
   void OnSessionClosed() override {}
   void CollectStats(Brask::PerfCounter::LwStatsBuilder &) override {}

private:
   std::string _name;
};

// A session with that key (and user, when one is named).
Brask::Ref<Brask::Session> MakeSession(const std::string &key, const std::string &user = "");

// Records the one answer of a call.
class RecordingResponse : public ActivationResponse, public Brask::ObjectImpl {
public:
   void SetResult(const Any *result) override;
   void SetFault(const MethodFault *fault) override;

   // The texts of the answers so far: "result <version>", "result none" or "fault <type>".
   std::vector<std::string> Answers();
   Brask::Ref<Core::UpdateSet> LastResult();
   int Count();
   // Waits (up to a generous deadline) for the first answer.
   bool WaitForAnswer();

private:
   std::mutex _mutex;
   std::condition_variable _answered;
   std::vector<std::string> _answers;
   Brask::Ref<Core::UpdateSet> _last;
};

// One call of a session: its activation is the thread's current one for the scope.
class Call {
public:
   explicit Call(Brask::Session *session);
   Activation *GetActivation() const { return _activation.GetPtr(); }
   RecordingResponse &Response() { return *_response; }

private:
   Brask::Ref<RecordingResponse> _response{new RecordingResponse()};
   Brask::Ref<Activation> _activation;
   ActivationScope _scope;
};

// A pool that only queues: work items and due timers run on the test's thread when it calls Run.
// Timers are due by the installed clock. The calling thread sees it as its pool while it lives.
class ManualPool : public Brask::System::ThreadPool, public Brask::ObjectImpl {
public:
   ManualPool();
   ~ManualPool() override;

   // Runs queued items and due timers until none is left (or max of them ran); returns how many ran.
   int Run(int max = 1 << 30);
   size_t Queued();
   size_t Timers();

   void EnqueueLongTask(const Brask::Functor<void> &functor) override;
   void ScheduleLongTask(const Brask::Functor<void> &functor, int64_t delayMicros,
                         Brask::Ref<Brask::System::ScheduledItem> &out) override;

   Brask::System::WorkQueue *GetLongTaskQueue() override;
   Brask::System::WorkQueue *GetIOQueue() override;
   Brask::System::WorkQueue *GetMainThreadQueue() override;
   void GetQueue(const std::string &, Brask::Ref<Brask::System::WorkQueue> &out) override { out = nullptr; }
   Brask::System::WorkQueue *GetCurrentWorkQueue() override;
   void *GetReserved() override { return nullptr; }
   void CreateFairWorkQueue(const Brask::System::WorkQueueSpec &, Brask::Ref<Brask::System::WorkQueue> &) override;
   void CreateSerialWorkQueue(const Brask::System::WorkQueueSpec &, Brask::Ref<Brask::System::WorkQueue> &) override;
   void RemoveWorkQueue(const std::string &, Brask::Ref<Brask::System::WorkQueue> &out) override { out = nullptr; }
   void ScheduleIOCompletion(Brask::Exception *, int, const Brask::Functor<void, Brask::Exception *, int> &) override;
   void ScheduleIOTask(const Brask::Functor<void> &, int64_t, Brask::Ref<Brask::System::ScheduledItem> &) override;
   void SchedulePollableRead(const Brask::Functor<void> &, Brask::System::WorkQueue *, int,
                             Brask::Ref<Brask::System::ScheduledItem> &) override;
   void SchedulePollableAccept(const Brask::Functor<void> &, Brask::System::WorkQueue *, int,
                               Brask::Ref<Brask::System::ScheduledItem> &) override;
   void SchedulePollableWrite(const Brask::Functor<void> &, Brask::System::WorkQueue *, int,
                              Brask::Ref<Brask::System::ScheduledItem> &) override;
   Brask::System::PoolContext &EnlistThread() override;
   void DelistThread() override {}
   bool RunAsForeignWorker() override { return false; }
   void RunMainThread() override {}
   void Shutdown() override {}
   bool IsStopped() override { return false; }
   bool WaitForStop(int64_t) override { return true; }
   void CreateDedicatedThread(const Brask::Functor<void> &, const std::string &,
                              Brask::Ref<Brask::System::Thread> &) override;
   void GetThreadLimits(Brask::System::ThreadLimits &out) override { out = Brask::System::ThreadLimits(); }
   void SetThreadLimits(const Brask::System::ThreadLimits &) override {}
   Brask::System::IoService &GetIoService() override;
   Brask::System::ThreadPoolWorkBinder *GetWorkBinder() override { return nullptr; }
   void CollectStats(Brask::PerfCounter::LwStatsBuilder &) override {}

private:
   class Timer;

   std::mutex _mutex;
   std::vector<Brask::Functor<void>> _queue;
   std::vector<Brask::Ref<Timer>> _timers;
   Brask::Ref<Brask::Object> _previousPool;
};

}  // namespace Testing
}  // namespace PropertyCollectorInt
}  // namespace Pektra
