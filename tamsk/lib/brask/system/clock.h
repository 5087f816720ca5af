#pragma once

// The one time seam of the system services: every clock read and every timer of this layer goes
// through the installed clock, so a test can install a simulated clock that moves only when told and
// run a five-minute timer in milliseconds.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace Brask {
namespace System {

class Clock {
public:
   virtual ~Clock() = default;
   // Microseconds of a clock that never steps (the time base of timers and timed waits).
   virtual int64_t MonotonicMicros() = 0;
   // Microseconds since the epoch of the wall clock, which may step.
   virtual int64_t WallMicros() = 0;
   // A simulated clock can jump at any moment without waking anyone, so code that waits for a point
   // of its time waits in short slices and re-reads it.
   virtual bool IsSimulated() const { return false; }
   // Whether moving this clock wakes every ClockWait on it. Such a wait blocks until it is woken
   // (a long real wait stands behind it only for a wake that came between its read and its block);
   // any other simulated clock is re-read every slice.
   virtual bool WakesWaiters() const { return false; }
};

// The installed clock: the system's own unless a test installed another.
Clock &GetClock();
// Installs a clock (null restores the system's). The caller keeps ownership and must keep it alive
// until it is replaced. Not meant to be called while other threads use the clock.
void SetClockForTest(Clock *clock);

// The longest real wait between two reads of a simulated clock, in microseconds.
constexpr int64_t kSimulatedClockSliceMicros = 1000;

// Waits out a span of the installed clock on the calling thread; a simulated one is re-read every
// slice, so the sleep ends when a test has moved it far enough.
void SleepOnClock(int64_t micros);

// Something that must look at the clock again when a simulated clock moves: a ClockWait, or a
// reactor that waits out a timer of it.
class ClockWaker {
public:
   virtual ~ClockWaker() = default;
   // Runs on the thread that moved the clock, after the move, under the registry's lock: it only
   // signals, never blocks or takes a lock that a waiter holds while it registers.
   virtual void WakeForClock() = 0;
};
void AddClockWaker(ClockWaker *waker);
void RemoveClockWaker(ClockWaker *waker);
// Wakes every registered waker; a clock that wakes its waiters calls it on every move.
void WakeClockWaiters();

// One wait of the calling thread for a point of the installed clock, as a loop:
//    ClockWait wait(deadline);
//    for (int64_t left = wait.Left(); left > 0; left = wait.Left()) wait.Block(left);
// On a clock that wakes its waiters the wait is registered while it lasts, so that a move of the
// clock ends the block at once and a test can tell whether the waiting thread has seen the present
// time (SimulatedClock::WaitIdle). A wait that blocks on something of its own (a condition, a
// select) passes how to wake it and blocks there for RealWaitMicros; a select adds WakeFd.
class ClockWait : public ClockWaker {
public:
   enum class Wake { kOwn, kFd, kCallback };
   explicit ClockWait(int64_t deadlineMicros, Wake kind = Wake::kOwn, std::function<void()> wake = nullptr);
   ~ClockWait() override;
   ClockWait(const ClockWait &) = delete;
   ClockWait &operator=(const ClockWait &) = delete;

   // Microseconds of the installed clock left until the deadline (none left: zero or less).
   int64_t Left();
   // The longest real block before Left is read again.
   int64_t RealWaitMicros(int64_t left) const;
   // Blocks (kOwn) until woken or for RealWaitMicros(left).
   void Block(int64_t left);
   // kFd: a descriptor that is readable once the clock moved; DrainFd empties it. -1 otherwise.
   int WakeFd() const { return _fd; }
   void DrainFd();

   // Whether this wait is at rest at the present time now: it has read the clock at now, and its
   // deadline lies after it.
   bool AtRest(int64_t now) const;
   void WakeForClock() override;

private:
   const bool _tracked;
   const int64_t _deadline;
   const Wake _kind;
   std::function<void()> _wake;
   int _fd = -1;
   std::atomic<int64_t> _seen;
   std::mutex _mutex;
   std::condition_variable _woken;
   uint64_t _wakes = 0;
   uint64_t _seenWakes = 0;
};

// Whether every registered ClockWait is at rest at now.
bool ClockWaitsAtRest(int64_t now);

// A clock that moves only through Advance and SetWall; reads are thread-safe. Each move wakes
// every wait on it.
class SimulatedClock : public Clock {
public:
   explicit SimulatedClock(int64_t monotonicMicros = 1000000, int64_t wallMicros = 1700000000000000)
       : _monotonic(monotonicMicros), _wall(wallMicros) {}

   int64_t MonotonicMicros() override { return _monotonic.load(); }
   int64_t WallMicros() override { return _wall.load(); }
   bool IsSimulated() const override { return true; }
   bool WakesWaiters() const override { return true; }

   // Both clocks move forward together.
   void Advance(int64_t micros) {
      _monotonic.fetch_add(micros);
      _wall.fetch_add(micros);
      WakeClockWaiters();
   }
   // Steps only the wall clock, as a change of the system time would.
   void SetWall(int64_t wallMicros) {
      _wall.store(wallMicros);
      WakeClockWaiters();
   }

   // Waits, up to realTimeoutMicros of real time, until the process has nothing left to do at the
   // present simulated time: every other thread is blocked and stays blocked over a short look,
   // and every wait on this clock has seen its present time. True once it has; false when the
   // time-out ended the wait.
   bool WaitIdle(int64_t realTimeoutMicros = 60000000);
   // Advances once the process is idle (WaitIdle's result; the clock moves either way).
   bool AdvanceWhenIdle(int64_t micros) {
      const bool idle = WaitIdle();
      Advance(micros);
      return idle;
   }
   // What kept the last WaitIdle that timed out from ending: the threads not at rest.
   static std::string LastBusyThreads();

private:
   std::atomic<int64_t> _monotonic;
   std::atomic<int64_t> _wall;
};

// Installs a clock for one scope.
class ScopedClock {
public:
   explicit ScopedClock(Clock &clock) { SetClockForTest(&clock); }
   ~ScopedClock() { SetClockForTest(nullptr); }
   ScopedClock(const ScopedClock &) = delete;
   ScopedClock &operator=(const ScopedClock &) = delete;
};

}  // namespace System
}  // namespace Brask
