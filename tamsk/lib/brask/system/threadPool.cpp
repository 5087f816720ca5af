/*
 * Answers questions about the calling thread's pool from its thread-local context, without a lock.
 */
#include "tamsk/lib/brask/system/threadPool.h"

#include "tamsk/lib/brask/system/threadPoolWorkBinder.h"

namespace Brask {
namespace System {

ThreadPool *ThreadPool::GetCurrent() noexcept {
   Object *pool = GetPoolContext().pool.GetPtr();
   return pool ? dynamic_cast<ThreadPool *>(pool) : nullptr;
}

ThreadPool *ThreadPool::GetCurrentChecked() {
   // GetCurrent alone would also give the pool while the thread is enlisting or delisting; the
   // state check turns those phases into WrongThreadException.
   ThreadPool *pool = IsEnlistedPoolThread() ? GetCurrent() : nullptr;
   if (!pool) {
      throw WrongThreadException();
   }
   return pool;
}

bool ThreadPool::IsPoolThread() { return IsEnlistedPoolThread(); }

IoService &GetCurrentIoService() { return ThreadPool::GetCurrentChecked()->GetIoService(); }

ThreadPoolWorkBinder *GetCurrentWorkBinder() { return ThreadPool::GetCurrentChecked()->GetWorkBinder(); }

}  // namespace System
}  // namespace Brask
