#pragma once

// Helpers shared by the benchmarks.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/system/threadContext.h"
#include "tamsk/lib/brask/system/threadPool.h"
#include "zarv/common/zarvMutex.h"

namespace RavikBench {

// The application with an 8-worker pool and the agent's thread hooks, made once, as the agent runs;
// only errors are logged.
inline Brask::System::ThreadPool *AgentPool() {
   static Brask::System::ThreadPool *pool = [] {
      Brask::System::AddHookPair(&ZarvThreadContext::Create, &ZarvThreadContext::Destroy);
      Brask::Ref<Brask::Service::Config> config;
      Brask::Service::CreateScratchConfig(config);
      Brask::Ref<Brask::Service::Config::View> root;
      config->GetRootView(root);
      root->SetBool("log/outputToFiles", false);
      root->SetBool("log/outputToConsole", false);
      root->SetBool("brask/sysCommand/enable", false);
      root->SetInt("brask/threadPool/minThreads", 8);
      root->SetInt("brask/threadPool/maxThreads", 8);
      Brask::Service::CreateApp();
      Brask::Service::GetApp()->Init(config.GetPtr());
      Brask::Service::GetDefaultLogger()->level = Brask::Service::kLogError;
      return Brask::Service::GetApp()->GetThreadPool();
   }();
   return pool;
}

// Counts finished items and wakes the waiter when the last one is done.
class Completion {
public:
   explicit Completion(int64_t target) : _target(target) {}

   void Done() {
      if (_done.fetch_add(1, std::memory_order_acq_rel) + 1 == _target) {
         std::lock_guard<std::mutex> hold(_mutex);
         _finished = true;
         _cond.notify_all();
      }
   }

   void Wait() {
      std::unique_lock<std::mutex> hold(_mutex);
      _cond.wait(hold, [this] { return _finished; });
   }

private:
   const int64_t _target;
   std::atomic<int64_t> _done{0};
   std::mutex _mutex;
   std::condition_variable _cond;
   bool _finished = false;
};

}  // namespace RavikBench
