#include "tamsk/lib/brask/system/mainThreadQueue.h"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "tamsk/lib/brask/main/panic.h"

namespace Brask {
namespace System {

ThreadPoolFair::MainThreadQueue::MainThreadQueue(WorkQueue *completionQueue, const Ref<Service::Logger> &logger)
    : _completionQueue(completionQueue),
      _logger(logger),
      _io(1),
      _work(std::make_unique<boost::asio::executor_work_guard<IoService::executor_type>>(_io.get_executor())) {}

ThreadPoolFair::MainThreadQueue::~MainThreadQueue() { _work.reset(); }

void ThreadPoolFair::MainThreadQueue::Enqueue(const Functor<void> &functor) {
   boost::asio::post(_io, [functor] { functor(); });
}

void ThreadPoolFair::MainThreadQueue::Schedule(const Functor<void, ScheduledItem *> &, int64_t, Ref<ScheduledItem> &) {
   Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
}

void ThreadPoolFair::MainThreadQueue::ScheduleAt(const Functor<void, ScheduledItem *> &, int64_t,
                                                 Ref<ScheduledItem> &) {
   Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
}

void ThreadPoolFair::MainThreadQueue::EnqueueItem(WorkInfo *&) { Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__); }

uint8_t ThreadPoolFair::MainThreadQueue::CreateWorkItem(WorkInfo *&) {
   Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
}

void ThreadPoolFair::MainThreadQueue::Run() {
   while (!IsStopped()) {
      boost::system::error_code ec;
      _io.run(ec);
      if (ec) {
         throw boost::system::system_error(ec);
      }
   }
}

void ThreadPoolFair::MainThreadQueue::Stop() {
   // The pool's shutdown and the main thread leaving its loop may stop the queue at the same
   // time; only the first releases the work guard.
   if (!_stopped.exchange(true, std::memory_order_acq_rel)) {
      _work.reset();
   }
   _io.stop();
}

}  // namespace System
}  // namespace Brask
