#pragma once

// For tests: every state-dump request, as the agent service announces it, by reason.

#include <mutex>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/main/object.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/dumpStateChange.h"
#include "zarv/vask/ravik/moduleStandins.h"

namespace DumpTesting {

class DumpRecorder : public Vask::Notifications::NotificationHandler<Vask::Notifications::DumpStateChange>,
                     public Brask::ObjectImpl {
public:
   void Handle(const Vask::Notifications::Notification<Vask::Notifications::DumpStateChange> *notification) override {
      std::lock_guard<std::mutex> hold(_mutex);
      for (const auto &change : notification->changes) {
         if (change) {
            _reasons.push_back(change->reason);
         }
      }
   }
   std::vector<uint32_t> Reasons() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _reasons;
   }

private:
   std::mutex _mutex;
   std::vector<uint32_t> _reasons;
};

// Waits until every state dump that was asked for has been written. A dump runs on a pool thread
// over process-wide state (the feature switches a test sets, the notification lists); a test that
// restores that state, or a process that ends, while one runs changes it under the dump. The log
// cannot tell: a test may clear its capture between the request and the dump.
inline bool WaitForFailoverDumps() {
   return ZarvTesting::Eventually([] { return Vask::Standins::ServiceStandin::DumpsPending() == 0; });
}

}  // namespace DumpTesting
