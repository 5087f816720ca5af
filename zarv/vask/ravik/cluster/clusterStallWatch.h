#pragma once

// Tells a stop of this process (a SIGSTOP, a host that does not schedule it) from a thread that is
// only late. A late main loop still has its reads going on on other threads, so the slaves' time
// runs on; a stopped process read nothing, so that time is no silence of theirs. A ticker thread
// notes the installed clock every tick: while any thread of the process runs, so does the ticker,
// and time in which none ran shows as a gap between its notes.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace Vask {
namespace Cluster {

class ClusterStallWatch {
public:
   // How often the ticker notes the clock, and the longest gap between two notes that still counts
   // as running: far longer than a busy host keeps a ready thread waiting.
   static constexpr int64_t kTickMicros = 500000;
   static constexpr int64_t kStopGapMicros = 2000000;

   ClusterStallWatch() = default;
   ~ClusterStallWatch();
   ClusterStallWatch(const ClusterStallWatch &) = delete;
   ClusterStallWatch &operator=(const ClusterStallWatch &) = delete;

   // Microseconds of the installed clock, up to now, in which the process did not run; the
   // first call starts the ticker. Any thread.
   int64_t StoppedMicros();

private:
   void Note(int64_t now);  // _lock held
   void Run();

   std::mutex _lock;
   std::condition_variable _wake;
   bool _stopping = false;
   std::thread _ticker;
   int64_t _lastNote = 0;
   int64_t _stopped = 0;
};

}  // namespace Cluster
}  // namespace Vask
