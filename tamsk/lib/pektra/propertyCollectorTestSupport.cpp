/*
 * Supplies the property collector's tests with deterministic surroundings: scratch settings,
 * sessions, recorded answers and a pool that runs work on demand. A test opens a Call, which makes
 * an activation current and gives it a recording response; a wait started in it queues its pass on
 * the ManualPool, and Run executes that pass on the test's own thread. The answer then lands in
 * the response, where it can be read as text or as an update set. The pool and the settings
 * replace thread or process state and put it back in their destructors, so they must be scoped to
 * the test.
 */
#include "tamsk/lib/pektra/propertyCollectorTestSupport.h"

#include <algorithm>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/threadContext.h"
#include "tamsk/lib/pektra/propertyCollector.h"
#include "tamsk/lib/pektra/propertyProviderGraphTestSupport.h"

namespace Pektra {
namespace PropertyCollectorInt {
namespace Testing {

Brask::Ref<Core::FilterSpec> HostLabelSpec(const char *root, bool reportMissing) {
   using namespace PropertyProviderGraph::Testing;
   Brask::Ref<Core::FilterSpec> spec(new Core::FilterSpec());
   spec->propSet = new DataArray<Core::PropertySpec>();
   spec->propSet->Append(Props("provtest.Host", {"label"}).GetPtr());
   spec->objectSet = new DataArray<Core::ObjectSpec>();
   spec->objectSet->Append(
      Object(Ref("provtest.Folder", root), {Traversal(nullptr, "provtest.Folder", "childEntity")}, true).GetPtr());
   // When no report is wanted the field keeps its initial state instead of being assigned false.
   if (reportMissing) {
      spec->reportMissingObjectsInResults = true;
   }
   return spec;
}

// Records first and then forwards to the base builder, as the other overrides do, so the base
// still builds its own statistics.
void RecordingStatsBuilder::PushName(const std::string &name) {
   entries.push_back("[" + name);
   LwStatsBuilderImpl::PushName(name);
}

void RecordingStatsBuilder::PopName() {
   entries.push_back("]");
   LwStatsBuilderImpl::PopName();
}

Brask::PerfCounter::LwAccumulator *RecordingStatsBuilder::AddCounter(const std::string &name, int64_t sample) {
   entries.push_back(name + "=" + std::to_string(sample));
   return LwStatsBuilderImpl::AddCounter(name, sample);
}

// Searches from the back so that the latest sample wins, whatever group it was added in. The "="
// is part of the comparison, which keeps a name from matching a longer one: for "FilterCount", 12
// characters are compared and the number is read from index 12. An absent name gives -1, the same
// as a recorded -1.
int64_t RecordingStatsBuilder::Value(const std::string &name) const {
   for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (it->compare(0, name.size() + 1, name + "=") == 0) {
         return std::stoll(it->substr(name.size() + 1));
      }
   }
   return -1;
}

std::vector<std::string> FilterIds(Core::PropertyCollector &collector, Brask::Session *session) {
   Call call(session);
   Brask::Ref<DataArray<MoRef>> filters;
   collector.GetFilter(filters);
   std::vector<std::string> ids;
   // The null test comes first, so a collector that returns no array yields an empty list.
   for (uint32_t i = 0; filters && i < filters->GetLength(); ++i) {
      ids.push_back(filters->Get(i)->GetId());
   }
   return ids;
}

ScopedSettings::ScopedSettings() {
   Brask::Service::CreateScratchConfig(_config);
   _config->GetRootView(_root);
   // The scratch view is installed before the limits are reset, so the next construction reads
   // them from this view.
   PropertyCollectorImpl::SetSettingsForTest(_root.GetPtr());
   PropertyCollectorImpl::ResetLimitsForTest();
}

ScopedSettings::~ScopedSettings() {
   // The destructor body runs before _root is released, so the collector stops using the view
   // while it still exists.
   PropertyCollectorImpl::SetSettingsForTest(nullptr);
   PropertyCollectorImpl::ResetLimitsForTest();
}

Brask::Ref<Brask::Session> MakeSession(const std::string &key, const std::string &user) {
   Brask::Ref<Brask::Session> session(new Brask::SessionImpl(key, -1, nullptr));
   // Without a user name the session gets no authentication data at all, rather than data with an
   // empty name.
   if (!user.empty()) {
      Brask::Ref<TestUser> data(new TestUser(user));
      session->SetAuthData(data.GetPtr());
   }
   return session;
}

void RecordingResponse::SetResult(const Any *result) {
   std::lock_guard<std::mutex> hold(_mutex);
   // The cast gives null for a null result and for any type other than an update set; both are
   // recorded as "result none". An update set of version "3" is recorded as "result 3".
   auto *set = dynamic_cast<Core::UpdateSet *>(const_cast<Any *>(result));
   _last = set;
   _answers.push_back(set != nullptr ? "result " + set->version : std::string("result none"));
   _answered.notify_all();
}

void RecordingResponse::SetFault(const MethodFault *fault) {
   std::lock_guard<std::mutex> hold(_mutex);
   // Forgets an earlier update set, so LastResult returns null after a fault.
   _last = nullptr;
   _answers.push_back("fault " + fault->GetType()->GetName());
   _answered.notify_all();
}

bool RecordingResponse::WaitForAnswer() {
   std::unique_lock<std::mutex> hold(_mutex);
   // The predicate looks at the recorded answers, so an answer that came before the wait is not
   // missed. Returns false if 60 seconds pass without one.
   return _answered.wait_for(hold, std::chrono::seconds(60), [this] { return !_answers.empty(); });
}

std::vector<std::string> RecordingResponse::Answers() {
   std::lock_guard<std::mutex> hold(_mutex);
   return _answers;
}

Brask::Ref<Core::UpdateSet> RecordingResponse::LastResult() {
   std::lock_guard<std::mutex> hold(_mutex);
   return _last;
}

int RecordingResponse::Count() {
   std::lock_guard<std::mutex> hold(_mutex);
   return static_cast<int>(_answers.size());
}

// The order of the members matters: _response exists before the activation takes its pointer, and
// _scope is destroyed first, so the thread leaves the activation before that is released.
Call::Call(Brask::Session *session)
    : _activation(new Activation(nullptr, nullptr, MethodArgs(), session, nullptr, _response.GetPtr(), nullptr)),
      _scope(_activation.GetPtr(), GetCurrentActivation()) {}

// ---------------------------------------------------------------------------------------------
// The manual pool

class ManualPool::Timer : public Brask::System::ScheduledItemMixin, public Brask::ObjectImpl {
public:
   Timer(Brask::Functor<void> functor, int64_t due) : functor(std::move(functor)), due(due) {}
   // Returns true just for the first cancellation of a timer that has not fired. The flag is set
   // even after firing, and the entry stays in the pool's list until Run sweeps it out.
   bool Cancel() override {
      bool expected = false;
      return cancelled.compare_exchange_strong(expected, true) && !fired.load();
   }

   Brask::Functor<void> functor;
   int64_t due;
   // Atomic because Cancel changes the flags without taking the pool's mutex.
   std::atomic<bool> cancelled{false};
   std::atomic<bool> fired{false};
};

ManualPool::ManualPool() {
   IncRef();  // owned by its scope, never by its references
   Brask::System::PoolContext &context = Brask::System::GetPoolContext();
   _previousPool = context.pool;
   context.pool = this;
}

// Restores the pool in the destroying thread's context, so the object must be destroyed on the
// thread that made it, and nested pools in reverse order.
ManualPool::~ManualPool() { Brask::System::GetPoolContext().pool = _previousPool; }

// Each turn drops cancelled timers, then takes the oldest queued item, or a due timer if the queue
// is empty. Due timers run in the order they were scheduled, not by due time: with the clock at 10
// s, a timer due at 5 s that was scheduled before one due at 3 s runs first. The clock is read
// again each turn, so work that advances it can make further timers due within the same Run.
int ManualPool::Run(int max) {
   int ran = 0;
   while (ran < max) {
      Brask::Functor<void> next;
      {
         std::lock_guard<std::mutex> hold(_mutex);
         int64_t now = Brask::System::GetClock().MonotonicMicros();
         _timers.erase(std::remove_if(_timers.begin(), _timers.end(),
                                      [](const Brask::Ref<Timer> &t) { return t->cancelled.load(); }),
                       _timers.end());
         if (!_queue.empty()) {
            next = std::move(_queue.front());
            _queue.erase(_queue.begin());
         } else {
            auto due = std::find_if(_timers.begin(), _timers.end(),
                                    [now](const Brask::Ref<Timer> &t) { return t->due <= now; });
            if (due == _timers.end()) {
               return ran;
            }
            Brask::Ref<Timer> timer = *due;
            _timers.erase(due);
            // Set before the functor runs, so a Cancel made from inside it already returns false.
            timer->fired = true;
            next = timer->functor;
         }
      }
      // Called without the mutex, because the work may queue or schedule more on this pool and
      // would otherwise block on itself.
      next();
      ++ran;
   }
   return ran;
}

size_t ManualPool::Queued() {
   std::lock_guard<std::mutex> hold(_mutex);
   return _queue.size();
}

// Cancelled timers that Run has not yet swept out are left out of the count; due ones are
// included.
size_t ManualPool::Timers() {
   std::lock_guard<std::mutex> hold(_mutex);
   return static_cast<size_t>(
      std::count_if(_timers.begin(), _timers.end(), [](const Brask::Ref<Timer> &t) { return !t->cancelled.load(); }));
}

void ManualPool::EnqueueLongTask(const Brask::Functor<void> &functor) {
   std::lock_guard<std::mutex> hold(_mutex);
   _queue.push_back(functor);
}

void ManualPool::ScheduleLongTask(const Brask::Functor<void> &functor, int64_t delayMicros,
                                  Brask::Ref<Brask::System::ScheduledItem> &out) {
   // A delay of 0 is due at once but still waits for Run, behind the queued items.
   Brask::Ref<Timer> timer(new Timer(functor, Brask::System::GetClock().MonotonicMicros() + delayMicros));
   std::lock_guard<std::mutex> hold(_mutex);
   _timers.push_back(timer);
   out = timer.GetPtr();
}

namespace {
// Throws so that a test reaching for an unsupported facility stops there. Being noreturn, it lets
// the functions below omit a return value.
[[noreturn]] void Unused() { throw Brask::InvalidStateException("not offered by the manual pool"); }
}  // namespace

Brask::System::WorkQueue *ManualPool::GetLongTaskQueue() { Unused(); }
Brask::System::WorkQueue *ManualPool::GetIOQueue() { Unused(); }
Brask::System::WorkQueue *ManualPool::GetMainThreadQueue() { return nullptr; }
Brask::System::WorkQueue *ManualPool::GetCurrentWorkQueue() { Unused(); }
void ManualPool::CreateFairWorkQueue(const Brask::System::WorkQueueSpec &, Brask::Ref<Brask::System::WorkQueue> &) {
   Unused();
}
void ManualPool::CreateSerialWorkQueue(const Brask::System::WorkQueueSpec &, Brask::Ref<Brask::System::WorkQueue> &) {
   Unused();
}
void ManualPool::ScheduleIOCompletion(Brask::Exception *, int, const Brask::Functor<void, Brask::Exception *, int> &) {
   Unused();
}
void ManualPool::ScheduleIOTask(const Brask::Functor<void> &, int64_t, Brask::Ref<Brask::System::ScheduledItem> &) {
   Unused();
}
void ManualPool::SchedulePollableRead(const Brask::Functor<void> &, Brask::System::WorkQueue *, int,
                                      Brask::Ref<Brask::System::ScheduledItem> &) {
   Unused();
}
void ManualPool::SchedulePollableAccept(const Brask::Functor<void> &, Brask::System::WorkQueue *, int,
                                        Brask::Ref<Brask::System::ScheduledItem> &) {
   Unused();
}
void ManualPool::SchedulePollableWrite(const Brask::Functor<void> &, Brask::System::WorkQueue *, int,
                                       Brask::Ref<Brask::System::ScheduledItem> &) {
   Unused();
}
Brask::System::PoolContext &ManualPool::EnlistThread() { Unused(); }
void ManualPool::CreateDedicatedThread(const Brask::Functor<void> &, const std::string &,
                                       Brask::Ref<Brask::System::Thread> &) {
   Unused();
}
Brask::System::IoService &ManualPool::GetIoService() { Unused(); }

}  // namespace Testing
}  // namespace PropertyCollectorInt
}  // namespace Pektra
