#include "zarv/lodun/algo/kaspLog.h"

#include <algorithm>
#include <mutex>

#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/thread.h"

namespace {

using Brask::Ref;
using Brask::Service::Logger;

struct KaspLoggers {
   Ref<Logger> kasp;
   Ref<Logger> folgatPlmt;
   Ref<Logger> lodunExec;
   Ref<Logger> cadrimo;
   Ref<Logger> infraUpdateHa;
};

KaspLoggers &Loggers() {
   static KaspLoggers *loggers = new KaspLoggers();  // outlives every static destructor
   return *loggers;
}

std::once_flag gInitOnce;

}  // namespace

void KaspInitLoggers() {
   std::call_once(gInitOnce, [] {
      KaspLoggers &l = Loggers();
      // The agent's named loggers are children of the default logger.
      l.kasp = Brask::Service::CreateLogger("kaspLogger");
      l.folgatPlmt = Brask::Service::CreateLogger(l.kasp, "folgatPlmt");
      l.lodunExec = Brask::Service::CreateLogger(l.kasp, "lodunExec");
      l.cadrimo = Brask::Service::CreateLogger(l.kasp, "cadrimoLogger");
      l.infraUpdateHa = Brask::Service::CreateLogger(l.kasp, "infraUpdateHa");
   });
}

Brask::Service::Logger *KaspLogger() {
   KaspInitLoggers();
   return Loggers().kasp.GetPtr();
}

void SleepMilliseconds(uint32_t milliseconds) {
   SleepUntilMicros(Brask::System::GetClock().MonotonicMicros() + static_cast<int64_t>(milliseconds) * 1000);
}

void SleepUntilMicros(int64_t monotonicEnd) {
   // A simulated clock jumps without waking anyone: wait in short slices until it has moved on
   // (or until the clock in place is another, which ends the wait as soon as it is past the end).
   for (;;) {
      Brask::System::Clock &clock = Brask::System::GetClock();
      const int64_t left = monotonicEnd - clock.MonotonicMicros();
      if (left <= 0) {
         return;
      }
      Brask::System::SleepMicros(clock.IsSimulated() ? std::min(left, Brask::System::kSimulatedClockSliceMicros)
                                                     : left);
   }
}
