#pragma once

// What the streams need of the thread pool of the calling thread: its I/O service, its current work
// queue, completions bound to queues, posted failures and delayed long tasks. A thread enlisted in a
// pool is answered by that pool; any other thread by the environment installed for all threads, and
// without one the lookup fails with WrongThreadException "Wrong Thread", as it does off the pool.

#include <cstddef>
#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "tamsk/lib/brask/asio/streamIoObject.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/functor.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/scheduledItem.h"
#include "tamsk/lib/brask/system/workQueue.h"

namespace Brask {
namespace System {

class StreamEnvironment {
public:
   virtual ~StreamEnvironment() = default;

   // The I/O service whose reactor runs the descriptors of the streams made on this thread.
   virtual boost::asio::io_context &GetIoService() = 0;
   // The queue set as current for the calling thread, else the pool's default long-task queue.
   virtual void GetCurrentWorkQueue(Ref<WorkQueue> &out) = 0;
   // Takes ownership of error (may be null) and runs f(error, count) once as a work item of the
   // pool's default I/O queue, then deletes error. Never runs f inside the call.
   virtual void PostCompletion(Exception *error, int32_t count, const Functor<void, Exception *, int32_t> &f) = 0;
   // Runs f once on the pool's default long-task queue after delayUs; out cancels it.
   virtual void ScheduleLongTask(const Functor<void> &f, int64_t delayUs, Ref<ScheduledItem> *out) = 0;

   // Handlers an I/O object accepts; when asio calls them they run f as a work item of queue.
   virtual IoCompletion BindIoHandler(WorkQueue *queue, const IoCompletion &f);
   virtual WaitCompletion BindWaitHandler(WorkQueue *queue, const WaitCompletion &f);
};

// The environment of the calling thread; throws WrongThreadException "Wrong Thread" when there is none.
StreamEnvironment &GetStreamEnvironment();

// Replaces the lookup (null for threads it does not know). Null restores the default: the calling
// thread's pool, else the environment installed with SetStreamEnvironment.
using StreamEnvironmentLookup = StreamEnvironment *(*)();
void SetStreamEnvironmentLookup(StreamEnvironmentLookup lookup);
// For tests and tools without a pool: one environment for all threads (null removes it).
void SetStreamEnvironment(StreamEnvironment *environment);

}  // namespace System
}  // namespace Brask
