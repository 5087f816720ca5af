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

// Waits until every state dump that the placement's failover events asked for has been written
// to the log. A dump runs on a pool thread over process-wide lists; a test process that ends
// while one runs tears those lists down under it.
inline bool WaitForFailoverDumps(const Brask::Service::LogCapture &capture) {
   return ZarvTesting::Eventually([&] {
      size_t asked = 0;
      size_t written = 0;
      for (const Brask::Service::LogCapture::Record &record : capture.Records()) {
         if (record.logger.rfind("Placement", 0) == 0 && record.text.rfind("Issue failover", 0) == 0) {
            ++asked;
         } else if (record.text.rfind("BEGIN DUMP", 0) == 0) {
            ++written;
         }
      }
      return written >= asked;
   });
}

}  // namespace DumpTesting
