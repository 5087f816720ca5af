#pragma once

// For tests: every state-dump request, as the agent service announces it, by reason.

#include <mutex>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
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

}  // namespace DumpTesting
