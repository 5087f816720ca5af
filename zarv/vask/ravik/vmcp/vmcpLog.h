#pragma once

// The "Vmcp" logger of the master's component-protection reservations.

#include <cstdint>

#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"

namespace Vask {
namespace Vmcp {

// A child of the default logger, made on the first call and kept for the life of the process.
Brask::Service::Logger *VmcpLogger();

// Formats only when the logger's level admits the line.
template <class... A>
void LogVmcp(int32_t level, const char *format, const A &...args) noexcept {
   Brask::Service::LogIfEnabled(VmcpLogger(), level, format, args...);
}

}  // namespace Vmcp
}  // namespace Vask
