#pragma once

#include <cstdint>

// The service main: starts the agent's modules, lends the main thread to the process pool until
// the pool shuts down, then stops what was started. 0 after an orderly stop, -1 when start-up
// failed.
int32_t Ravik_Main();
