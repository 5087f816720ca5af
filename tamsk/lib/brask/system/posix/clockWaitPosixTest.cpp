#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/scheduledTimer.h"
#include "tamsk/lib/brask/system/thread.h"

namespace {

using Brask::System::ClockWait;
using Brask::System::ScopedClock;
using Brask::System::SimulatedClock;

constexpr int64_t kSecond = 1000000;

// A thread that waits for a job, works on it for a real while without touching the clock, and
// notes the simulated time at which it finished.
class Worker {
public:
   explicit Worker(SimulatedClock &clock) : _clock(clock), _thread([this] { Run(); }) {}
   ~Worker() {
      {
         std::lock_guard<std::mutex> hold(_mutex);
         _stop = true;
      }
      _cv.notify_all();
      _thread.join();
   }
   void Give() {
      {
         std::lock_guard<std::mutex> hold(_mutex);
         ++_jobs;
      }
      _cv.notify_all();
   }
   int64_t FinishedAt() const { return _finishedAt.load(); }

private:
   void Run() {
      std::unique_lock<std::mutex> hold(_mutex);
      for (;;) {
         _cv.wait(hold, [this] { return _stop || _jobs > 0; });
         if (_stop) {
            return;
         }
         --_jobs;
         hold.unlock();
         const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
         while (std::chrono::steady_clock::now() < until) {
         }
         _finishedAt.store(_clock.MonotonicMicros());
         hold.lock();
      }
   }

   SimulatedClock &_clock;
   std::mutex _mutex;
   std::condition_variable _cv;
   int _jobs = 0;
   bool _stop = false;
   std::atomic<int64_t> _finishedAt{-1};
   std::thread _thread;
};

TEST(ClockWaitTest, TheClockMovesOnlyOnceTheWorkOfThePresentTimeIsDone) {
   SimulatedClock clock;
   ScopedClock installed(clock);
   Worker worker(clock);
   const int64_t start = clock.MonotonicMicros();
   for (int round = 0; round < 3; ++round) {
      worker.Give();
      ASSERT_TRUE(clock.AdvanceWhenIdle(kSecond)) << SimulatedClock::LastBusyThreads();
      // The job was done at the time it was given, however long it took in real time.
      EXPECT_EQ(worker.FinishedAt(), start + round * kSecond) << round;
   }
}

TEST(ClockWaitTest, AThreadThatKeepsRunningHoldsTheClockAndIsNamed) {
   SimulatedClock clock;
   ScopedClock installed(clock);
   std::atomic<bool> stop{false};
   std::thread spinner([&] {
      pthread_setname_np(pthread_self(), "spinner");
      while (!stop.load()) {
      }
   });
   EXPECT_FALSE(clock.WaitIdle(100000));
   EXPECT_NE(SimulatedClock::LastBusyThreads().find("(spinner)"), std::string::npos)
      << SimulatedClock::LastBusyThreads();
   stop.store(true);
   spinner.join();
   EXPECT_TRUE(clock.WaitIdle()) << SimulatedClock::LastBusyThreads();
}

// Two threads that hand a token back and forth: each is asleep at many moments, and a look that
// reads one thread's state after the other may find both asleep, yet the pair never rests.
TEST(ClockWaitTest, ThreadsThatHandWorkBackAndForthHoldTheClock) {
   SimulatedClock clock;
   ScopedClock installed(clock);
   std::mutex mutex;
   std::condition_variable turned;
   int turn = 0;
   bool stop = false;
   auto player = [&](int mine) {
      std::unique_lock<std::mutex> hold(mutex);
      while (!stop) {
         turned.wait(hold, [&] { return stop || turn == mine; });
         turn = 1 - mine;
         turned.notify_all();
      }
   };
   std::thread first(player, 0);
   std::thread second(player, 1);
   EXPECT_FALSE(clock.WaitIdle(200000));
   EXPECT_NE(SimulatedClock::LastBusyThreads(), "");
   {
      std::lock_guard<std::mutex> hold(mutex);
      stop = true;
   }
   turned.notify_all();
   first.join();
   second.join();
   EXPECT_TRUE(clock.WaitIdle()) << SimulatedClock::LastBusyThreads();
}

// The waits of the time seam block until the clock moves, rather than re-read it every slice, and
// a thread that has not yet seen the present time keeps the process from being idle.
TEST(ClockWaitTest, SleepsAndTimersRestUntilTheClockReachesThem) {
   SimulatedClock clock;
   ScopedClock installed(clock);
   std::atomic<int64_t> slept{-1};
   std::thread sleeper([&] {
      Brask::System::SleepOnClock(10 * kSecond);
      slept.store(clock.MonotonicMicros());
   });
   boost::asio::io_context io;
   auto work = boost::asio::make_work_guard(io);
   std::thread reactor([&] { io.run(); });
   std::atomic<int64_t> fired{-1};
   Brask::Ref<Brask::System::ScheduledTimer> timer = Brask::MakeRef<Brask::System::ScheduledTimer>(io);
   const int64_t start = clock.MonotonicMicros();
   timer->Arm(5 * kSecond, [&](const boost::system::error_code &ec) {
      if (!ec) {
         fired.store(clock.MonotonicMicros());
      }
   });
   for (int second = 1; second <= 12; ++second) {
      ASSERT_TRUE(clock.AdvanceWhenIdle(kSecond)) << second << "\n" << SimulatedClock::LastBusyThreads();
   }
   ASSERT_TRUE(clock.WaitIdle()) << SimulatedClock::LastBusyThreads();
   EXPECT_EQ(fired.load(), start + 5 * kSecond);
   EXPECT_EQ(slept.load(), start + 10 * kSecond);
   sleeper.join();
   timer = nullptr;
   work.reset();
   io.stop();
   reactor.join();
}

TEST(ClockWaitTest, AWaitThatHasNotSeenTheMoveIsNotAtRest) {
   SimulatedClock clock;
   ScopedClock installed(clock);
   ClockWait wait(clock.MonotonicMicros() + 3 * kSecond);
   EXPECT_FALSE(Brask::System::ClockWaitsAtRest(clock.MonotonicMicros()));
   EXPECT_EQ(wait.Left(), 3 * kSecond);
   EXPECT_TRUE(Brask::System::ClockWaitsAtRest(clock.MonotonicMicros()));
   clock.Advance(kSecond);
   EXPECT_FALSE(Brask::System::ClockWaitsAtRest(clock.MonotonicMicros()));
   EXPECT_EQ(wait.Left(), 2 * kSecond);
   EXPECT_TRUE(Brask::System::ClockWaitsAtRest(clock.MonotonicMicros()));
   // At its deadline a wait is about to end, not at rest.
   clock.Advance(2 * kSecond);
   EXPECT_EQ(wait.Left(), 0);
   EXPECT_FALSE(Brask::System::ClockWaitsAtRest(clock.MonotonicMicros()));
}

}  // namespace
