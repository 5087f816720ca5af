#pragma once

// A minimal thread pool for tests of the work path: one fair thread, workers started on demand by
// the worker set, and one I/O thread for the timers of scheduled items. It runs the same loops as
// the real pool: Take, ProcessBatch, PostItems on the fair thread; WaitForItem, run, PostCompletion
// or CompleteAndGetNext on the workers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/fairInputQueue.h"
#include "tamsk/lib/brask/system/fairScheduler.h"
#include "tamsk/lib/brask/system/workQueueImpl.h"
#include "tamsk/lib/brask/system/workerSet.h"

namespace Brask {
namespace System {
namespace Testing {

// The shared capture, asked also for the logger that wrote a record.
class LogCapture : public Service::LogCapture {
public:
   using Service::LogCapture::Has;
   using Service::LogCapture::LogCapture;

   bool Has(int level, const std::string &logger, const std::string &text) const;
   int Count(const std::string &text) const;
};

// A scheduler driven by hand on the test's thread: queues submit into a list that the next Batch
// routes, and the test plays the workers by handing completed items back.
class ScriptedScheduler {
public:
   explicit ScriptedScheduler(uint32_t reservationRatio = 9);
   ~ScriptedScheduler();  // destroys every item made, wherever it stands

   Ref<WorkQueueImpl> MakeQueue(const std::string &name, bool serial, int32_t level, uint32_t weight = 1,
                                WorkQueue *completionQueue = nullptr);
   // Posts n items that do nothing.
   void Post(WorkQueueImpl &queue, int n = 1);
   // One fair-thread step over everything submitted since the last one.
   WorkItemList Batch(const CompletedItemList &completed = {});

   FairScheduler &Scheduler() { return *_scheduler; }
   std::vector<WorkInfo *> &Submitted() { return _submitted; }

private:
   Ref<FairScheduler> _scheduler;
   std::vector<WorkInfo *> _submitted;
   std::vector<WorkInfo *> _owned;
};

class TestPool {
public:
   TestPool(uint32_t maxWorkers, uint32_t reservationRatio = 9, uint32_t initialWorkers = 1);
   ~TestPool();
   TestPool(const TestPool &) = delete;
   TestPool &operator=(const TestPool &) = delete;

   Ref<WorkQueueImpl> CreateQueue(const std::string &name, bool serial, int32_t priority, uint32_t itemWeight = 1,
                                  WorkQueue *completionQueue = nullptr);

   // Waits (up to a generous deadline) until every submitted item's completion was accounted for.
   bool WaitUntilQuiet();
   // Waits until pred holds, re-checked whenever an item completes or the test calls Notify.
   template <class Pred>
   bool WaitFor(Pred pred) {
      std::unique_lock<std::mutex> lock(_mutex);
      return _changed.wait_for(lock, std::chrono::seconds(30), pred);
   }
   void Notify();

   FairScheduler &Scheduler() { return *_scheduler; }
   WorkerSet &Workers() { return _workers; }
   const Ref<Service::Logger> &Logger() const { return _logger; }
   uint64_t Submitted() const { return _submitted.load(); }
   uint64_t Accounted() const { return _accounted.load(); }

   // Stops and joins every thread. Called by the destructor.
   void Shutdown();

private:
   void Submit(WorkInfo *&item);
   void FairLoop();
   void WorkerLoop();
   void SpawnWorker();
   void CountAccounted(uint64_t n);
   void DestroyRetired();

   Ref<Service::Logger> _logger;
   Ref<FairScheduler> _scheduler;
   Ref<FairInputQueue> _input;
   WorkerSet _workers;
   boost::asio::io_context _io;
   boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _ioGuard;

   std::mutex _mutex;  // guards the fields below and is the mutex of _changed
   std::condition_variable _changed;
   std::vector<std::thread> _threads;
   CompletedItemList _retired;  // accounted by workers, destroyed by the fair thread
   bool _stopped = false;

   std::thread _fairThread;
   std::thread _ioThread;
   std::atomic<uint64_t> _submitted{0};
   std::atomic<uint64_t> _accounted{0};
};

}  // namespace Testing
}  // namespace System
}  // namespace Brask
