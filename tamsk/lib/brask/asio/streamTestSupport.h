#pragma once

// For stream tests: a stream environment over the minimal test pool, with its own I/O service run
// by two I/O threads. Long tasks (the ticker's ticks) are not timed: the test runs the pending one
// by hand, so a 10-second timeout takes three calls and no waiting.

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

#include "tamsk/lib/brask/asio/stream.h"
#include "tamsk/lib/brask/asio/streamEnvironment.h"
#include "tamsk/lib/brask/system/workPoolTestSupport.h"

namespace Brask {
namespace System {
namespace Testing {

class ManualTask : public ScheduledItemMixin, public ObjectImpl {
public:
   bool Cancel() override;
   std::atomic<bool> cancelled{false};
   std::atomic<bool> ran{false};
};

class StreamTestEnvironment : public StreamEnvironment {
public:
   // Installs itself as the environment of every thread.
   StreamTestEnvironment();
   ~StreamTestEnvironment() override;

   boost::asio::io_context &GetIoService() override { return _io; }
   void GetCurrentWorkQueue(Ref<WorkQueue> &out) override { out = _queue; }
   void PostCompletion(Exception *error, int32_t count, const Functor<void, Exception *, int32_t> &f) override;
   void ScheduleLongTask(const Functor<void> &f, int64_t delayUs, Ref<ScheduledItem> *out) override;

   // Runs the last scheduled long task on the calling thread unless it was cancelled; false when
   // there is none to run.
   bool RunPendingTask();
   int ScheduledCount();
   Ref<ManualTask> LastTask();

   WorkQueueImpl *Queue() { return _queue.GetPtr(); }
   WorkQueueImpl *OtherQueue() { return _otherQueue.GetPtr(); }
   TestPool &Pool() { return _pool; }

   // Waits (30 s at most) until pred holds; re-checked whenever a work item or a notification ends.
   template <class Pred>
   bool WaitFor(Pred pred) {
      return _pool.WaitFor(pred);
   }
   void Notify() { _pool.Notify(); }

private:
   TestPool _pool;
   Ref<WorkQueueImpl> _queue;
   Ref<WorkQueueImpl> _otherQueue;
   Ref<WorkQueueImpl> _ioQueue;
   boost::asio::io_context _io;
   boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _ioGuard;
   std::vector<std::thread> _ioThreads;

   std::mutex _taskMutex;
   Functor<void> _task;
   Ref<ManualTask> _taskItem;
   int _scheduled = 0;
};

// What one asynchronous completion delivered, filled on the completing thread.
struct Outcome {
   bool done = false;
   int calls = 0;
   int32_t count = 0;
   std::string error;  // the exception's message, empty for success
   std::string errorType;  // "Canceled", "Timeout", "InProgress", "InvalidArgument", "System", "Other"
   std::thread::id thread;
};

// Completions that record into an outcome under a mutex and wake the environment's waiters.
class OutcomeRecorder {
public:
   explicit OutcomeRecorder(StreamTestEnvironment &env) : _env(env) {}
   ReadCompletion Read(Outcome &outcome);
   WriteCompletion Write(Outcome &outcome);
   bool WaitDone(const Outcome &outcome);
   Outcome Snapshot(const Outcome &outcome);

private:
   void Record(Outcome &outcome, Exception *error, int32_t count);

   StreamTestEnvironment &_env;
   std::mutex _mutex;
};

// A connected pair of descriptors: a pipe (read end first) or a socket pair; closes what it still holds.
struct FdPair {
   static FdPair Pipe();
   static FdPair SocketPair();
   FdPair() = default;
   FdPair(FdPair &&other) noexcept;
   ~FdPair();
   // Gives one end away (it is no longer closed here).
   int Take(int index);

   int fd[2] = {-1, -1};
};

// The type's short name used in Outcome::errorType.
std::string ExceptionKind(const Exception &e);

}  // namespace Testing
}  // namespace System
}  // namespace Brask
