#pragma once

// The bounded queue through which the inventory carries asynchronous operations to the local
// host-management service. At most maxRunning operations talk to the host agent at once and at most
// maxWaiting wait behind them; a full queue refuses at once instead of blocking its caller. An
// operation is either a call item (a function that reports a value or an error) or a task item (a
// function that starts a host-agent Task and reports it; the item then follows the Task to its end
// as a long-running operation). Every admitted item calls exactly one of its two callbacks, never
// on the enqueuing thread during the enqueue and never under the queue's lock, so a callback may
// enqueue again.
//
// Lock: "TamskOperationQueue" (rank -10), innermost; only the thread pool's own lock is taken
// under it, when a started item is posted.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvLro.h"
#include "zarv/common/zarvMutex.h"

namespace Vask {

namespace OperationQueueSupport {
// "[TamskOperationQueue::EnqueueInt] Queue overflow (max size is %1)" on the inventory's logger.
void LogOverflow(uint32_t maxWaiting);
// Runs work on the process pool; what a callback throws there is logged and dropped.
void Post(std::function<void()> work);
// Whether the reference names a host-agent Task.
bool IsTask(Pektra::MoRef *ref);
}  // namespace OperationQueueSupport

template <class Listener>
class TamskOperationQueue : public Brask::ObjectImpl {
public:
   using ResultCallback = std::function<void(Pektra::Any *)>;
   using ErrorCallback = std::function<void(Brask::Exception *)>;
   using TaskReporter = std::function<void(Pektra::MoRef *)>;
   using CallFunction = std::function<void(ResultCallback &, ErrorCallback &)>;
   using StartFunction = std::function<void(TaskReporter &, ErrorCallback &)>;

   class QueueFullException : public Brask::FullException {
   public:
      using FullException::FullException;
      QueueFullException(const QueueFullException &) = default;
      Brask::Exception *Clone() const override { return new QueueFullException(*this); }
      [[noreturn]] void Throw() const override { throw QueueFullException(*this); }
   };

   class WorkItem : public virtual Brask::Object {
   public:
      virtual ~WorkItem() = default;

      virtual void DoWork(TamskOperationQueue *queue) {
         _queue = queue;
         try {
            DoWorkInt();
         } catch (const Brask::Exception &e) {
            // A work function that throws before its item completed (a Task of the wrong type, a
            // refusal of the long-running queue) would keep its running place for good and leave
            // its caller without an answer.
            std::unique_ptr<Brask::Exception> copy(e.Clone());
            if (!Complete(copy.get(), nullptr, true)) {
               // The item had completed: a callback threw, and the pool's runner logs it.
               throw;
            }
         }
      }
      virtual void OnError(Brask::Exception *error) { Complete(error, nullptr, true); }
      virtual void OnResult(Pektra::Any *result) { Complete(nullptr, result, false); }
      virtual void DoWorkInt() = 0;

      bool IsDone() const { return _done.load() != 0; }

   protected:
      WorkItem(ResultCallback onResult, ErrorCallback onError)
          : _onResult(std::move(onResult)), _onError(std::move(onError)) {}

      // The first outcome gives the place back and calls its callback; false for a later one.
      bool Complete(Brask::Exception *error, Pektra::Any *result, bool failed) {
         uint8_t expected = 0;
         if (!_done.compare_exchange_strong(expected, 1)) {
            return false;
         }
         Brask::Ref<TamskOperationQueue> queue = std::move(_queue);
         if (queue) {
            queue->WorkItemDone();
         }
         queue = nullptr;
         ResultCallback onResult = std::move(_onResult);
         ErrorCallback onError = std::move(_onError);
         _onResult = nullptr;
         _onError = nullptr;
         if (failed) {
            if (onError) {
               onError(error);
            }
         } else if (onResult) {
            onResult(result);
         }
         return true;
      }

      std::atomic<uint8_t> _done{0};
      ResultCallback _onResult;
      ErrorCallback _onError;
      Brask::Ref<TamskOperationQueue> _queue;
   };

   class AsyncWorkItem : public virtual WorkItem, public Brask::ObjectImpl {
   public:
      AsyncWorkItem(CallFunction call, ResultCallback onResult, ErrorCallback onError)
          : WorkItem(std::move(onResult), std::move(onError)), _call(std::move(call)) {}

      void DoWorkInt() override {
         Brask::Ref<AsyncWorkItem> self(this);
         ResultCallback reportResult = [self](Pektra::Any *value) { self->OnResult(value); };
         ErrorCallback reportError = [self](Brask::Exception *error) { self->OnError(error); };
         CallFunction call = std::move(_call);
         _call = nullptr;
         call(reportResult, reportError);
      }

   private:
      CallFunction _call;
   };

   class AsyncTaskWorkItem : public virtual WorkItem, public ZarvLRO {
   public:
      AsyncTaskWorkItem(StartFunction start, const std::string &name, ResultCallback onResult, ErrorCallback onError)
          : WorkItem(std::move(onResult), std::move(onError)),
            ZarvLRO(std::string(), false, "TamskOperationQ: " + name, std::string(),
                    ScheduleKey("internal", "TamskOperationQueue"), 2, false, nullptr, LroQueueKind::LongRunning),
            _start(std::move(start)) {}

      void DoWorkInt() override {
         _listener = std::make_shared<Listener>();
         Brask::Ref<AsyncTaskWorkItem> self(this);
         TaskReporter reportTask = [self](Pektra::MoRef *task) { self->TaskStarted(task); };
         ErrorCallback reportError = [self](Brask::Exception *error) { self->OnError(error); };
         StartFunction start = std::move(_start);
         _start = nullptr;
         start(reportTask, reportError);
      }

      void Run() override { StartWork(); }

      // The long-running operation's body, on a thread of the long-running-operation framework.
      void StartWork() {
         Brask::Ref<AsyncTaskWorkItem> self(this);
         TaskSuccessFn onSuccess = [self](Tamsk::TaskInfo *info) {
            self->OnResult(info);
            return true;
         };
         TaskErrorFn onFault = [self](Pektra::MethodFault *fault) {
            std::unique_ptr<Brask::Exception> error(fault != nullptr ? fault->CreateException() : nullptr);
            self->OnError(error.get());
            return true;
         };
         try {
            TrackTaskAsync(std::static_pointer_cast<TaskInfoListener>(_listener), _task.GetPtr(), onSuccess, onFault,
                           100, -2, ProgressFn(), kPollAsUpdate, 10000);
         } catch (const Brask::Exception &e) {
            // Nothing would ever answer for a Task that is not followed.
            std::unique_ptr<Brask::Exception> copy(e.Clone());
            this->OnError(copy.get());
            _task = nullptr;
            _listener.reset();
            throw;
         }
         _task = nullptr;
         _listener.reset();
      }

      Pektra::MoRef *GetTaskRef() const { return _task.GetPtr(); }

   private:
      void TaskStarted(Pektra::MoRef *task) {
         if (this->IsDone()) {
            return;
         }
         if (!OperationQueueSupport::IsTask(task)) {
            throw Brask::TypeMismatchException("MoRef is not of type Tamsk::Task");
         }
         _task = task;
         ZarvLroList::QueueOrThrow(this);
      }

      StartFunction _start;
      Brask::Ref<Pektra::MoRef> _task;
      std::shared_ptr<Listener> _listener;
   };

   TamskOperationQueue(uint32_t maxRunning, uint32_t maxWaiting)
       : _lock(new ZarvMutex("TamskOperationQueue", -10)), _maxRunning(maxRunning), _maxWaiting(maxWaiting) {}

   // Waiting items go without a word: their callbacks are destroyed uncalled.
   ~TamskOperationQueue() override = default;

   void EnqueueTask(StartFunction start, const std::string &name, ResultCallback onResult, ErrorCallback onError) {
      EnqueueInt(
         Brask::Ref<WorkItem>(new AsyncTaskWorkItem(std::move(start), name, std::move(onResult), std::move(onError))));
   }

   void EnqueueCall(CallFunction call, ResultCallback onResult, ErrorCallback onError) {
      EnqueueInt(Brask::Ref<WorkItem>(new AsyncWorkItem(std::move(call), std::move(onResult), std::move(onError))));
   }

   // Admits the item, or throws QueueFullException and leaves the queue as it was.
   void EnqueueInt(const Brask::Ref<WorkItem> &item) {
      ZarvMutexHold hold(_lock.GetPtr());
      const uint32_t maxWaiting = _maxWaiting.load();
      if (_waiting.size() >= maxWaiting) {
         OperationQueueSupport::LogOverflow(maxWaiting);
         throw QueueFullException("Tamsk operation queue is full");
      }
      _waiting.push_back(item);
      if (_running < _maxRunning.load()) {
         ScheduleWork();
      }
   }

   // With the lock held: posts the first waiting item to the pool.
   void ScheduleWork() {
      Brask::Ref<WorkItem> item = _waiting.front();
      Brask::Ref<TamskOperationQueue> self(this);
      OperationQueueSupport::Post([self, item] { item->DoWork(self.GetPtr()); });
      _waiting.pop_front();
      ++_running;
   }

   // A running item completed: its place goes to the next waiting one.
   void WorkItemDone() {
      ZarvMutexHold hold(_lock.GetPtr());
      --_running;
      if (!_waiting.empty()) {
         ScheduleWork();
      }
   }

   uint32_t GetRunningCount() {
      ZarvMutexHold hold(_lock.GetPtr());
      return _running;
   }
   size_t GetWaitingCount() {
      ZarvMutexHold hold(_lock.GetPtr());
      return _waiting.size();
   }

private:
   Brask::Ref<ZarvMutex> _lock;
   std::deque<Brask::Ref<WorkItem>> _waiting;
   uint32_t _running = 0;
   const std::atomic<uint32_t> _maxRunning;
   const std::atomic<uint32_t> _maxWaiting;
};

}  // namespace Vask
