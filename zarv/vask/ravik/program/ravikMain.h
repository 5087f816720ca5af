#pragma once

// The service main: marks the process with its PID file, creates every module in a fixed order,
// starts the ones that talk to the outside world, then lends the main thread to the process pool
// until the pool shuts down.

#include <cstdint>
#include <string>

#include "zarv/common/processEntry.h"
#include "zarv/vask/ravik/program/ravikModules.h"

// 0 after an orderly end of the main-thread loop, -1 when the start failed or an exception was
// caught. The PID file is removed on every return.
int32_t Ravik_Main();
// The same over the given module table.
int32_t Ravik_Main(const Vask::ModuleTable &modules);

// The second half of the start: connections and listeners.
bool RavikModulesStart(const std::vector<Vask::StartStep> &steps);

// Removes the PID file; then with alreadyStopped ends the process with status 1 ("Shutting down
// now"), otherwise shuts the process pool down and returns ("Initiating shutting down").
void Ravik_Shutdown(bool alreadyStopped);
