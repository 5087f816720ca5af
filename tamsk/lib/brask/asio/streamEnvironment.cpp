#include "tamsk/lib/brask/asio/streamEnvironment.h"

#include <atomic>

#include "tamsk/lib/brask/system/threadPool.h"
#include "tamsk/lib/brask/system/threadPoolWorkBinder.h"

namespace Brask {
namespace System {
namespace {

std::atomic<StreamEnvironment *> gEnvironment{nullptr};

// The environment of a pool thread: everything goes to the pool the thread is enlisted in, and
// socket completions go through the pool's work binder so they carry the submitter's log context.
class PoolStreamEnvironment : public StreamEnvironment {
public:
   void Bind(ThreadPool *pool) { _pool = pool; }

   boost::asio::io_context &GetIoService() override { return _pool->GetIoService(); }
   void GetCurrentWorkQueue(Ref<WorkQueue> &out) override { out = _pool->GetCurrentWorkQueue(); }
   void PostCompletion(Exception *error, int32_t count, const Functor<void, Exception *, int32_t> &f) override {
      _pool->ScheduleIOCompletion(error, count, f);
   }
   void ScheduleLongTask(const Functor<void> &f, int64_t delayUs, Ref<ScheduledItem> *out) override {
      Ref<ScheduledItem> item;
      _pool->ScheduleLongTask(f, delayUs, item);
      if (out != nullptr) {
         *out = item;
      }
   }
   IoCompletion BindIoHandler(WorkQueue *queue, const IoCompletion &f) override {
      return _pool->GetWorkBinder()->BindTransferHandler(queue, f);
   }
   WaitCompletion BindWaitHandler(WorkQueue *queue, const WaitCompletion &f) override {
      return _pool->GetWorkBinder()->BindErrorHandler(queue, f);
   }

private:
   ThreadPool *_pool = nullptr;
};

// A pool thread answers its own pool; any other thread the environment installed for all threads.
StreamEnvironment *DefaultLookup() {
   if (ThreadPool *pool = ThreadPool::GetCurrent()) {
      thread_local PoolStreamEnvironment environment;
      environment.Bind(pool);
      return &environment;
   }
   return gEnvironment.load();
}

std::atomic<StreamEnvironmentLookup> gLookup{&DefaultLookup};

}  // namespace

IoCompletion StreamEnvironment::BindIoHandler(WorkQueue *queue, const IoCompletion &f) {
   Ref<WorkQueue> target(queue);
   return [target, f](const boost::system::error_code &error, size_t count) {
      target->Enqueue([f, error, count] { f(error, count); });
   };
}

WaitCompletion StreamEnvironment::BindWaitHandler(WorkQueue *queue, const WaitCompletion &f) {
   Ref<WorkQueue> target(queue);
   return [target, f](const boost::system::error_code &error) { target->Enqueue([f, error] { f(error); }); };
}

StreamEnvironment &GetStreamEnvironment() {
   StreamEnvironment *environment = gLookup.load()();
   if (environment == nullptr) {
      throw WrongThreadException("Wrong Thread");
   }
   return *environment;
}

void SetStreamEnvironmentLookup(StreamEnvironmentLookup lookup) { gLookup.store(lookup ? lookup : &DefaultLookup); }

void SetStreamEnvironment(StreamEnvironment *environment) { gEnvironment.store(environment); }

}  // namespace System
}  // namespace Brask
