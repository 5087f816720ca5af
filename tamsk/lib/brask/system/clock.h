#pragma once

// The one time seam of the system services: every clock read and every timer of this layer goes
// through the installed clock, so a test can install a simulated clock that moves only when told and
// run a five-minute timer in milliseconds.

#include <atomic>
#include <cstdint>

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

// A clock that moves only through Advance and SetWall; reads are thread-safe.
class SimulatedClock : public Clock {
public:
   explicit SimulatedClock(int64_t monotonicMicros = 1000000, int64_t wallMicros = 1700000000000000)
       : _monotonic(monotonicMicros), _wall(wallMicros) {}

   int64_t MonotonicMicros() override { return _monotonic.load(); }
   int64_t WallMicros() override { return _wall.load(); }
   bool IsSimulated() const override { return true; }

   // Both clocks move forward together.
   void Advance(int64_t micros) {
      _monotonic.fetch_add(micros);
      _wall.fetch_add(micros);
   }
   // Steps only the wall clock, as a change of the system time would.
   void SetWall(int64_t wallMicros) { _wall.store(wallMicros); }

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
