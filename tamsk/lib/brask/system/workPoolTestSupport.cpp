/*
 * Drives the work path in two ways. ScriptedScheduler runs it on the caller's thread: queues fill
 * a list, Batch passes that list through ProcessBatch, and the items live until the destructor.
 * TestPool runs it on real threads: Submit feeds the input queue, FairLoop turns batches into
 * runnable items for the worker set, and WorkerLoop runs them and reports their completion.
 * Comparing the counters _submitted and _accounted tells a waiting test when the work posted so
 * far is done.
 */
#include "tamsk/lib/brask/system/workPoolTestSupport.h"

#include <utility>

#include "tamsk/lib/brask/system/tracing.h"

namespace Brask {
namespace System {
namespace Testing {

bool LogCapture::Has(int level, const std::string &logger, const std::string &text) const {
   for (const Record &r : Records()) {
      if (r.level == level && r.logger == logger && r.text == text) {
         return true;
      }
   }
   return false;
}

int LogCapture::Count(const std::string &text) const {
   int n = 0;
   for (const Record &r : Records()) {
      n += r.text == text;
   }
   return n;
}

ScriptedScheduler::ScriptedScheduler(uint32_t reservationRatio)
    : _scheduler(MakeRef<FairScheduler>(reservationRatio)) {}

ScriptedScheduler::~ScriptedScheduler() {
   for (WorkInfo *item : _owned) {
      delete item;
   }
}

// Queues made here are not for scheduling, since their timer functor yields an empty reference.
// They also point back at this object, so nothing may be posted to them after it is gone.
Ref<WorkQueueImpl> ScriptedScheduler::MakeQueue(const std::string &name, bool serial, int32_t level, uint32_t weight,
                                                WorkQueue *completionQueue) {
   FairScheduler *scheduler = _scheduler.GetPtr();
   return MakeRef<WorkQueueImpl>(
      name, serial, weight, completionQueue,
      [this](WorkInfo *&item) {
         // The item is listed twice: _submitted feeds the next Batch, while _owned keeps it until
         // the destructor, so a test can hand it back as completed without freeing it.
         _submitted.push_back(item);
         _owned.push_back(std::exchange(item, nullptr));
      },
      [] { return Ref<ScheduledTimer>(); },
      [scheduler](const Functor<void> &functor) { scheduler->RunLocked(functor); }, scheduler->GetPriorityInfo(level));
}

void ScriptedScheduler::Post(WorkQueueImpl &queue, int n) {
   for (int i = 0; i < n; ++i) {
      queue.Enqueue([] {});
   }
}

WorkItemList ScriptedScheduler::Batch(const CompletedItemList &completed) {
   WorkItemList newItems(_submitted.begin(), _submitted.end());
   _submitted.clear();
   WorkItemList runnable;
   _scheduler->ProcessBatch(completed, newItems, runnable);
   return runnable;
}

TestPool::TestPool(uint32_t maxWorkers, uint32_t reservationRatio, uint32_t initialWorkers)
    : _logger(Service::CreateLogger("TestPool")),
      _scheduler(MakeRef<FairScheduler>(reservationRatio)),
      _input(MakeRef<FairInputQueue>()),
      _workers(_logger, [this] { SpawnWorker(); }),
      _ioGuard(_io.get_executor()) {
   _workers.SetMaxWorkers(maxWorkers);
   _scheduler->SetThreadLimit(maxWorkers);
   // The work guard built above keeps run() from returning while no timer is pending.
   _ioThread = std::thread([this] { _io.run(); });
   for (uint32_t i = 0; i < initialWorkers; ++i) {
      _workers.AddWorker();
   }
   _fairThread = std::thread([this] { FairLoop(); });
}

TestPool::~TestPool() { Shutdown(); }

Ref<WorkQueueImpl> TestPool::CreateQueue(const std::string &name, bool serial, int32_t priority, uint32_t itemWeight,
                                         WorkQueue *completionQueue) {
   FairScheduler *scheduler = _scheduler.GetPtr();
   return MakeRef<WorkQueueImpl>(
      name, serial, itemWeight, completionQueue, [this](WorkInfo *&item) { Submit(item); },
      [this] { return MakeRef<ScheduledTimer>(_io); },
      [scheduler](const Functor<void> &functor) { scheduler->RunLocked(functor); },
      scheduler->GetPriorityInfo(priority), _logger.GetPtr());
}

void TestPool::Submit(WorkInfo *&item) {
   // Counted before posting: with one item still running, a second that finished uncounted would
   // make 1 equal 1, and WaitUntilQuiet would return too early.
   _submitted.fetch_add(1);
   _input->PostItem(item);
}

bool TestPool::WaitUntilQuiet() {
   return WaitFor([this] { return _accounted.load() == _submitted.load(); });
}

// Taking the mutex, even for nothing, waits out a waiter that has tested its predicate but does
// not sleep yet; without it the wake-up could be lost.
void TestPool::Notify() {
   { std::lock_guard<std::mutex> lock(_mutex); }
   _changed.notify_all();
}

void TestPool::CountAccounted(uint64_t n) {
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _accounted.fetch_add(n);
   }
   _changed.notify_all();
}

void TestPool::DestroyRetired() {
   CompletedItemList retired;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      retired.swap(_retired);
   }
   // Deleted outside the lock, so that whatever an item releases, such as the last reference to
   // its queue, is not destroyed under _mutex.
   for (WorkInfo *item : retired) {
      delete item;
   }
}

void TestPool::FairLoop() {
   WorkItemList newItems;
   WorkItemList runnable;
   CompletedItemList completed;
   completed.reserve(256);
   while (_input->Take(newItems, completed)) {
      _scheduler->ProcessBatch(completed, newItems, runnable);
      if (!runnable.empty()) {
         _workers.PostItems(runnable);
      }
      uint64_t count = completed.size();
      // Freed only after ProcessBatch has had the items, and before they are counted as accounted
      // for.
      for (WorkInfo *item : completed) {
         delete item;
      }
      completed.clear();
      DestroyRetired();
      CountAccounted(count);
   }
}

void TestPool::SpawnWorker() {
   std::lock_guard<std::mutex> lock(_mutex);
   _threads.emplace_back([this] { WorkerLoop(); });
}

void TestPool::WorkerLoop() {
   _workers.LeaveIdle();
   WorkInfo *item = nullptr;
   while (_workers.WaitForItem(item)) {
      std::string previousOpId = Service::SetLogContext("opId", item->opId);
      opentracing::Span *previousSpan = Oprel::GetActiveSpan();
      Oprel::SetActiveSpan(item->trace.get());
      {
         // Moved into this scope so that the captures die before the completion is reported; a
         // serial queue's next item then cannot start while they still exist.
         Functor<void> functor = std::move(item->functor);
         functor();
      }
      // The previous span goes back first, because FinishTrace may destroy the one that was
      // active.
      Oprel::SetActiveSpan(previousSpan);
      item->FinishTrace();
      Service::SetLogContext("opId", previousOpId);
      WorkInfo *done = std::exchange(item, nullptr);
      if (!_input->PostCompletion(done)) {
         item = _scheduler->CompleteAndGetNext(done);
         {
            std::lock_guard<std::mutex> lock(_mutex);
            _retired.push_back(done);
         }
         CountAccounted(1);
      }
   }
   delete item;  // handed back by the scheduler after the set stopped
}

void TestPool::Shutdown() {
   {
      std::lock_guard<std::mutex> lock(_mutex);
      if (_stopped) {
         return;
      }
      _stopped = true;
   }
   _input->Stop();
   _workers.Stop();
   _fairThread.join();
   for (;;) {
      std::thread thread;
      {
         std::lock_guard<std::mutex> lock(_mutex);
         if (_threads.empty()) {
            break;
         }
         thread = std::move(_threads.back());
         _threads.pop_back();
      }
      // Joined without the lock, since a finishing worker takes _mutex in CountAccounted; the list
      // is read afresh each round because SpawnWorker may still add to it.
      thread.join();
   }
   _ioGuard.reset();
   // Ends run() without waiting for timers that are still armed.
   _io.stop();
   _ioThread.join();
   DestroyRetired();
   // What reached the input after the fair loop took its last batch (a worker's last completion,
   // an item a poll thread posted meanwhile) is nobody's now: freed here, not leaked.
   WorkItemList remaining;
   CompletedItemList completed;
   _input->TakeRemaining(remaining, completed);
   for (WorkInfo *item : remaining) {
      delete item;
   }
   for (WorkInfo *item : completed) {
      delete item;
   }
}

}  // namespace Testing
}  // namespace System
}  // namespace Brask
