#pragma once

// The agent's platform hooks: the common server utilities are shared by several programs, and each
// program tells them through these functions how it behaves.

#include <cstdint>

namespace Vask {

// Whether the common logging set-up may go on; the agent always lets it.
bool InitLoggingHook();
// Receives every formatted log event with its severity code; the agent keeps no event log of its
// own, so it drops them.
void LogEventHook(int32_t severity, const char *text);

}  // namespace Vask
