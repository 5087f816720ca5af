#pragma once

// For tests of the fair pool: a fixture that makes pools and, at the end of each test, shuts them
// down and waits until their threads are gone, so no thread of one test runs into the next. A
// simulated clock it installed goes only after them, since their waits read it to the end.

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tamsk/lib/brask/public/asioInt/threadPoolFair.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/posix/threadPosix.h"

namespace Brask {
namespace System {
namespace Testing {

constexpr int64_t kGenerousMicros = 30 * 1000 * 1000;

class PoolTest : public ::testing::Test {
protected:
   Ref<ThreadPoolFair> MakePool(const ThreadPoolFairSettings &settings = {}, bool init = true) {
      Ref<ThreadPoolFair> pool = MakeRef<ThreadPoolFair>(settings, MakeRef<ThreadControlPosix>());
      if (init) {
         pool->Init();
      }
      _pools.push_back(pool);
      return pool;
   }

   // Installs a simulated clock for the rest of the test.
   SimulatedClock &UseSimulatedClock() {
      _clock = std::make_unique<SimulatedClock>();
      SetClockForTest(_clock.get());
      return *_clock;
   }

   void TearDown() override {
      for (Ref<ThreadPoolFair> &pool : _pools) {
         pool->Shutdown();
      }
      _pools.clear();
      const bool gone = ThreadPoolFair::WaitForLiveThreads(0, kGenerousMicros);
      EXPECT_TRUE(gone);
      if (_clock) {
         SetClockForTest(nullptr);
         if (!gone) {
            // A thread that still runs may read it yet.
            [[maybe_unused]] SimulatedClock *kept = _clock.release();
         }
         _clock.reset();
      }
   }

   // Runs fn as an item of the queue and waits until it has run.
   template <class Fn>
   static void RunOn(WorkQueue *queue, Fn fn) {
      auto done = std::make_shared<std::promise<void>>();
      std::future<void> ran = done->get_future();
      queue->Enqueue([fn, done]() mutable {
         fn();
         done->set_value();
      });
      ASSERT_EQ(ran.wait_for(std::chrono::seconds(30)), std::future_status::ready);
   }

private:
   std::vector<Ref<ThreadPoolFair>> _pools;
   std::unique_ptr<SimulatedClock> _clock;
};

}  // namespace Testing
}  // namespace System
}  // namespace Brask
