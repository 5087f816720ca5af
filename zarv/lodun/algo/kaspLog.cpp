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
   // The clock in place is read on every pass: another one installed meanwhile ends the wait as
   // soon as it is past the end.
   Brask::System::ClockWait wait(monotonicEnd);
   for (int64_t left = wait.Left(); left > 0; left = wait.Left()) {
      wait.Block(left);
   }
}
