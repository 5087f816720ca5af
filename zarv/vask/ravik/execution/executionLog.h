#pragma once

// The "Execution" logger that every part of failover execution writes to.

#include <cstdint>

#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"

namespace Vask {
namespace Execution {

// Made on first use and kept for the life of the process.
Brask::Service::Logger *ExecutionLogger();

// Formats only when the logger's level admits the line.
template <class... A>
void LogExecution(int32_t level, const char *format, const A &...args) noexcept {
   Brask::Service::LogIfEnabled(ExecutionLogger(), level, format, args...);
}

}  // namespace Execution
}  // namespace Vask
