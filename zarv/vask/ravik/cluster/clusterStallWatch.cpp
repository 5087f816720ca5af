#include "zarv/vask/ravik/cluster/clusterStallWatch.h"

#include <algorithm>
#include <chrono>

#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/thread.h"

namespace Vask {
namespace Cluster {

ClusterStallWatch::~ClusterStallWatch() {
   {
      std::lock_guard<std::mutex> hold(_lock);
      _stopping = true;
   }
   _wake.notify_all();
   if (_ticker.joinable()) {
      _ticker.join();
   }
}

int64_t ClusterStallWatch::StoppedMicros() {
   const int64_t now = Brask::System::GetMonotonicMicros();
   std::lock_guard<std::mutex> hold(_lock);
   // The caller runs, so it notes too: a gap ends at the first thread that runs again, whether or
   // not the ticker has been scheduled yet.
   Note(now);
   if (!_ticker.joinable() && !_stopping) {
      _ticker = std::thread([this] { Run(); });
   }
   return _stopped;
}

void ClusterStallWatch::Note(int64_t now) {
   if (_lastNote != 0 && now - _lastNote > kStopGapMicros) {
      // The process may have stopped anywhere within the tick before the gap.
      _stopped += now - _lastNote - kTickMicros;
   }
   _lastNote = std::max(_lastNote, now);
}

void ClusterStallWatch::Run() {
   std::unique_lock<std::mutex> hold(_lock);
   while (!_stopping) {
      const int64_t due = _lastNote + kTickMicros;
      hold.unlock();
      {
         // A move of a simulated clock wakes the ticker, which reads it again.
         Brask::System::ClockWait wait(due, Brask::System::ClockWait::Wake::kCallback, [this] { _wake.notify_all(); });
         const int64_t left = wait.Left();
         hold.lock();
         if (left > 0 && !_stopping) {
            _wake.wait_for(hold, std::chrono::microseconds(wait.RealWaitMicros(left)));
         }
      }
      Note(Brask::System::GetMonotonicMicros());
   }
}

}  // namespace Cluster
}  // namespace Vask
