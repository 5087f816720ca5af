/*
 * Binds completion callbacks to the queues of a fair pool. The overloads without a target post to
 * the given queue itself; the others can pick its completion queue, which is looked up at binding.
 * GetIoService depends on the calling thread, not on the binder.
 */
#pragma once

#include "tamsk/lib/brask/system/threadPoolWorkBinder.h"

namespace Brask {
namespace System {

// Stateless: one per pool, living as long as the pool.
class ThreadPoolFairWorkBinder : public ThreadPoolWorkBinder, public ObjectImpl {
public:
   IoService &GetIoService() override;
   ErrorHandler BindErrorHandler(WorkQueue *queue, const ErrorHandler &callback) override;
   ErrorHandler BindErrorHandler(int target, WorkQueue *queue, const ErrorHandler &callback) override;
   TransferHandler BindTransferHandler(WorkQueue *queue, const TransferHandler &callback) override;
   TransferHandler BindTransferHandler(int target, WorkQueue *queue, const TransferHandler &callback) override;
   ResolveHandler BindResolveHandler(int target, WorkQueue *queue, const ResolveHandler &callback) override;
};

}  // namespace System
}  // namespace Brask
