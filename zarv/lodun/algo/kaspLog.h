#pragma once

// The balancing library's log modules, created once and kept for the life of the process.

#include <cstdint>

#include "tamsk/lib/brask/main/logger.h"


// Creates "kaspLogger" and its children "folgatPlmt", "lodunExec", "cadrimoLogger", "infraUpdateHa".
void KaspInitLoggers();

// "kaspLogger"; created on first use when KaspInitLoggers has not run yet, so library code used
// outside the placement engine (tests, offline readers) still logs somewhere.
Brask::Service::Logger *KaspLogger();

void SleepMilliseconds(uint32_t milliseconds);

