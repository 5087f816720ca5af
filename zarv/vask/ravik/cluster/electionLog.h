#pragma once

// The "Election" module's log, written by the election and by its pinger.

#include <cstdint>

#include "tamsk/lib/brask/main/logIfEnabled.h"

namespace Vask {
namespace Cluster {

// Made on first use and kept for the life of the process.
Brask::Service::Logger *ElectionLogger();

template <class... A>
void LogElection(int32_t level, const char *format, const A &...args) noexcept {
   Brask::Service::LogIfEnabled(ElectionLogger(), level, format, args...);
}

}  // namespace Cluster
}  // namespace Vask
