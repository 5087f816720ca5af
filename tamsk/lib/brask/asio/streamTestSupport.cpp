/*
 * Gives stream tests a work pool, two threads driving a private io_context, and helpers that
 * record completions. PostCompletion passes handlers to the I/O queue, whereas ScheduleLongTask
 * only stores the task until a test calls RunPendingTask. OutcomeRecorder fills an Outcome under
 * its mutex and wakes the waiters; WaitDone and Snapshot read it under the same mutex.
 */
#include "tamsk/lib/brask/asio/streamTestSupport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <utility>

namespace Brask {
namespace System {
namespace Testing {

// True only for the first cancel of a task that has not run. The exchange stands left of && so
// that the flag is set even when the task already ran.
bool ManualTask::Cancel() {
   bool pending = !ran.load();
   return !cancelled.exchange(true) && pending;
}

StreamTestEnvironment::StreamTestEnvironment()
    : _pool(4),
      _queue(_pool.CreateQueue("streamTestQueue", false, 10)),
      _otherQueue(_pool.CreateQueue("streamTestOtherQueue", false, 10)),
      _ioQueue(_pool.CreateQueue("braskDefaultIOQueue", false, 8)),
      _ioGuard(_io.get_executor()) {
   for (int i = 0; i < 2; ++i) {
      // The work guard already exists, so run() does not return while the service is idle.
      _ioThreads.emplace_back([this] { _io.run(); });
   }
   // Comes last, because from here other code can reach the queues and the I/O service through
   // this object.
   SetStreamEnvironment(this);
}

StreamTestEnvironment::~StreamTestEnvironment() {
   SetStreamEnvironment(nullptr);
   _pool.WaitUntilQuiet();
   _ioGuard.reset();
   _io.stop();
   for (std::thread &thread : _ioThreads) {
      thread.join();
   }
   // An I/O completion that ran after the first wait (an accept ended by the listener's close)
   // queued its handler on the pool: it runs before the pool goes, or it would outlive the pool
   // with its queue.
   _pool.WaitUntilQuiet();
   _pool.Shutdown();
}

void StreamTestEnvironment::PostCompletion(Exception *error, int32_t count,
                                           const Functor<void, Exception *, int32_t> &f) {
   // Takes ownership of error, which may be null for success. Copies of the functor share it, and
   // f only borrows the pointer for the call.
   std::shared_ptr<Exception> owned(error);
   _ioQueue->Enqueue([f, owned, count] { f(owned.get(), count); });
}

void StreamTestEnvironment::ScheduleLongTask(const Functor<void> &f, int64_t, Ref<ScheduledItem> *out) {
   Ref<ManualTask> item(new ManualTask);
   {
      std::lock_guard<std::mutex> lock(_taskMutex);
      // Replaces an earlier task even if it never ran; the delay is ignored.
      _task = f;
      _taskItem = item;
      ++_scheduled;
   }
   *out = item;
}

bool StreamTestEnvironment::RunPendingTask() {
   Functor<void> task;
   {
      std::lock_guard<std::mutex> lock(_taskMutex);
      if (!_taskItem || _taskItem->cancelled || _taskItem->ran) {
         return false;
      }
      _taskItem->ran = true;
      // Moved out under the lock but run after it is released, because the task may schedule its
      // successor, which takes _taskMutex again.
      task = std::move(_task);
      _task = nullptr;
   }
   task();
   return true;
}

int StreamTestEnvironment::ScheduledCount() {
   std::lock_guard<std::mutex> lock(_taskMutex);
   return _scheduled;
}

Ref<ManualTask> StreamTestEnvironment::LastTask() {
   std::lock_guard<std::mutex> lock(_taskMutex);
   return _taskItem;
}

// The first match wins, so a type derived from another one listed here must be tested before it.
std::string ExceptionKind(const Exception &e) {
   if (dynamic_cast<const CanceledException *>(&e)) {
      return "Canceled";
   }
   if (dynamic_cast<const TimeoutException *>(&e)) {
      return "Timeout";
   }
   if (dynamic_cast<const InProgressException *>(&e)) {
      return "InProgress";
   }
   if (dynamic_cast<const InvalidArgumentException *>(&e)) {
      return "InvalidArgument";
   }
   if (dynamic_cast<const SystemException *>(&e)) {
      return "System";
   }
   return "Other";
}

void OutcomeRecorder::Record(Outcome &outcome, Exception *error, int32_t count) {
   {
      std::lock_guard<std::mutex> lock(_mutex);
      outcome.done = true;
      ++outcome.calls;
      outcome.count = count;
      // The text is copied because the exception may be freed once the completion returns.
      outcome.error = error ? error->GetMessage() : "";
      outcome.errorType = error ? ExceptionKind(*error) : "";
      outcome.thread = std::this_thread::get_id();
   }
   _env.Notify();
}

// The completion refers to this recorder and to outcome, so both must outlive it.
ReadCompletion OutcomeRecorder::Read(Outcome &outcome) {
   return [this, &outcome](Stream *, Exception *error, int32_t count) { Record(outcome, error, count); };
}

WriteCompletion OutcomeRecorder::Write(Outcome &outcome) {
   return [this, &outcome](Stream *, Exception *error) { Record(outcome, error, 0); };
}

bool OutcomeRecorder::WaitDone(const Outcome &outcome) {
   return _env.WaitFor([&] {
      std::lock_guard<std::mutex> lock(_mutex);
      return outcome.done;
   });
}

Outcome OutcomeRecorder::Snapshot(const Outcome &outcome) {
   std::lock_guard<std::mutex> lock(_mutex);
   return outcome;
}

FdPair FdPair::Pipe() {
   FdPair pair;
   if (::pipe(pair.fd) != 0) {
      throw std::runtime_error("pipe");
   }
   return pair;
}

FdPair FdPair::SocketPair() {
   FdPair pair;
   if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair.fd) != 0) {
      throw std::runtime_error("socketpair");
   }
   return pair;
}

// The source is left with -1 at both ends, so its destructor closes nothing.
FdPair::FdPair(FdPair &&other) noexcept {
   fd[0] = std::exchange(other.fd[0], -1);
   fd[1] = std::exchange(other.fd[1], -1);
}

FdPair::~FdPair() {
   for (int f : fd) {
      if (f != -1) {
         ::close(f);
      }
   }
}

// A second Take of the same end returns -1.
int FdPair::Take(int index) { return std::exchange(fd[index], -1); }

}  // namespace Testing
}  // namespace System
}  // namespace Brask
