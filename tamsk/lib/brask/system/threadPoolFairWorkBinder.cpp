#include "tamsk/lib/brask/system/threadPoolFairWorkBinder.h"

#include <atomic>
#include <memory>
#include <tuple>
#include <utility>

namespace Brask {
namespace System {

namespace {

using boost::system::error_code;

// Shared by the copies of one bound handler and, once it was called, by the posted item.
template <class... R>
struct BoundCall {
   using Callback = Functor<void, const error_code &, R...>;

   ~BoundCall() { delete item; }  // a handler that was never called still frees its item

   Ref<WorkQueue> queue;
   WorkInfo *item = nullptr;
   std::unique_ptr<Callback> callback;
   std::tuple<error_code, R...> results;
   std::atomic<bool> called{false};
};

template <class... R>
Functor<void, const error_code &, R...> Bind(int target, WorkQueue *queue,
                                             const Functor<void, const error_code &, R...> &callback) {
   Ref<WorkQueue> chosen(queue);
   if (target == kBindToCompletionQueue) {
      Ref<WorkQueue> completion;
      chosen->GetCompletionQueue(completion);
      chosen = std::move(completion);
   }
   auto call = std::make_shared<BoundCall<R...>>();
   call->callback = std::make_unique<typename BoundCall<R...>::Callback>(callback);
   // The submitter's log context and span are taken now, not when the operation completes.
   chosen->CreateWorkItem(call->item);
   call->queue = std::move(chosen);
   return [call](const error_code &ec, R... results) {
      if (call->called.exchange(true)) {
         return;  // posting the one item twice would free it twice
      }
      call->results = std::tuple<error_code, R...>(ec, std::move(results)...);
      call->item->functor = [call] {
         std::unique_ptr<typename BoundCall<R...>::Callback> callback = std::move(call->callback);
         std::apply(*callback, call->results);
      };
      Ref<WorkQueue> target = call->queue;
      target->EnqueueItem(call->item);
   };
}

}  // namespace

IoService &ThreadPoolFairWorkBinder::GetIoService() { return GetCurrentIoService(); }

ErrorHandler ThreadPoolFairWorkBinder::BindErrorHandler(WorkQueue *queue, const ErrorHandler &callback) {
   return Bind(kBindToQueue, queue, callback);
}

ErrorHandler ThreadPoolFairWorkBinder::BindErrorHandler(int target, WorkQueue *queue, const ErrorHandler &callback) {
   return Bind(target, queue, callback);
}

TransferHandler ThreadPoolFairWorkBinder::BindTransferHandler(WorkQueue *queue, const TransferHandler &callback) {
   return Bind<size_t>(kBindToQueue, queue, callback);
}

TransferHandler ThreadPoolFairWorkBinder::BindTransferHandler(int target, WorkQueue *queue,
                                                              const TransferHandler &callback) {
   return Bind<size_t>(target, queue, callback);
}

ResolveHandler ThreadPoolFairWorkBinder::BindResolveHandler(int target, WorkQueue *queue,
                                                            const ResolveHandler &callback) {
   return Bind<boost::asio::ip::tcp::resolver::iterator>(target, queue, callback);
}

}  // namespace System
}  // namespace Brask
