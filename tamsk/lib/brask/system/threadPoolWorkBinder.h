#pragma once

// Turns the callback of an asynchronous socket operation into an event-loop handler that, when the
// operation completes on an IO thread, posts the callback with the results as an item of a chosen
// work queue: it then runs on a worker, in the queue's order, with the log context and tracing span
// that were current when the handler was bound.
//
// A bound handler must be called exactly once; a second call is ignored.

#include <cstddef>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "tamsk/lib/brask/main/functor.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/system/threadPool.h"
#include "tamsk/lib/brask/system/workQueue.h"

namespace Brask {
namespace System {

using ErrorHandler = Functor<void, const boost::system::error_code &>;
using TransferHandler = Functor<void, const boost::system::error_code &, size_t>;
using ResolveHandler = Functor<void, const boost::system::error_code &, boost::asio::ip::tcp::resolver::iterator>;

// target values of the binding operations.
enum BindTarget : int {
   kBindToQueue = 0,
   kBindToCompletionQueue = 1,  // the queue's completion queue
};

class ThreadPoolWorkBinder : public virtual Object {
public:
   // The event loop of the calling thread's pool; WrongThreadException off the pool.
   virtual IoService &GetIoService() = 0;
   virtual ErrorHandler BindErrorHandler(WorkQueue *queue, const ErrorHandler &callback) = 0;
   virtual ErrorHandler BindErrorHandler(int target, WorkQueue *queue, const ErrorHandler &callback) = 0;
   virtual TransferHandler BindTransferHandler(WorkQueue *queue, const TransferHandler &callback) = 0;
   virtual TransferHandler BindTransferHandler(int target, WorkQueue *queue, const TransferHandler &callback) = 0;
   virtual ResolveHandler BindResolveHandler(int target, WorkQueue *queue, const ResolveHandler &callback) = 0;

protected:
   ~ThreadPoolWorkBinder() = default;
};

// The binder of the calling thread's pool; WrongThreadException off the pool.
ThreadPoolWorkBinder *GetCurrentWorkBinder();

}  // namespace System
}  // namespace Brask
