#pragma once

// The balancing library's log modules, created once and kept for the life of the process.

#include <cstdint>

#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"

// Creates "kaspLogger" and its children "folgatPlmt", "lodunExec", "cadrimoLogger", "infraUpdateHa".
void KaspInitLoggers();

// "kaspLogger"; created on first use when KaspInitLoggers has not run yet, so library code used
// outside the placement engine (tests, offline readers) still logs somewhere.
Brask::Service::Logger *KaspLogger();

template <class... A>
void KaspLog(int32_t level, const char *format, const A &...args) noexcept {
   Brask::Service::LogIfEnabled(KaspLogger(), level, format, args...);
}

void SleepMilliseconds(uint32_t milliseconds);
// Until the monotonic clock (microseconds) reaches the point; a caller that publishes when it will
// wake computes the point once and passes it here, so that the wake it published is the real one.
void SleepUntilMicros(int64_t monotonicEnd);
