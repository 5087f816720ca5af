#pragma once

// For tests: every state-dump request, as the agent service announces it, by reason; a dump
// machinery of the test's own.

#include <mutex>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/main/object.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/interfaces/dumpStateChange.h"
#include "zarv/vask/ravik/core/ravikDump.h"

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
   return ZarvTesting::Eventually([] { return RavikDump::Get()->IsIdle(); });
}

// A fresh dump machinery, without a dump log, in the process's place for one scope: what one test
// asked for (and the hour that holds back the frequent reasons) does not reach the next. The scope
// ends once the dumps it asked for are written.
class ScopedDumps {
public:
   // With logged, the dump log is a child of the default logger, so that a log capture holds it.
   explicit ScopedDumps(bool logged = false) {
      if (logged) {
         _dump->UseDumpLog(Brask::Service::CreateLogger("RavikDump"));
      }
      RavikDump::Publish(_dump);
   }
   ~ScopedDumps() {
      EXPECT_TRUE(ZarvTesting::Eventually([this] { return _dump->IsIdle(); }));
      RavikDump::Publish(Brask::Ref<RavikDump>());
   }
   ScopedDumps(const ScopedDumps &) = delete;
   ScopedDumps &operator=(const ScopedDumps &) = delete;

   RavikDump *operator->() const { return _dump.GetPtr(); }
   const Brask::Ref<RavikDump> &Get() const { return _dump; }

private:
   Brask::Ref<RavikDump> _dump{new RavikDump()};
};

// The records of a logged ScopedDumps' dump log as one text: records are cut only where a line
// ends, and each after the first begins with that line end, so joined they are the dumps.
inline std::string DumpLogText(const Brask::Service::LogCapture &capture) {
   std::string text;
   for (const Brask::Service::LogCapture::Record &record : capture.Records()) {
      if (record.logger == "RavikDump") {
         text += record.text;
      }
   }
   return text;
}

}  // namespace DumpTesting
