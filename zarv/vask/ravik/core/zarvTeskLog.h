#pragma once

// Lines of the agent's cluster-configuration checks and event tracking go to the logger
// "zarvTesk", formatted only when they are written.

#include <cstdint>

#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "zarv/common/agentUtil.h"

namespace Vask {

inline Brask::Service::Logger *TeskLogger() {
   // Kept for the life of the process.
   static Brask::Service::Logger *logger = Vask::GetLogger("zarvTesk").Detach();
   return logger;
}

template <class... A>
void LogTesk(int32_t level, const char *format, const A &...args) noexcept {
   Brask::Service::LogIfEnabled(TeskLogger(), level, format, args...);
}

}  // namespace Vask
