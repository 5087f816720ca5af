#pragma once

// Helpers shared by the benchmarks.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace RavikBench {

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
