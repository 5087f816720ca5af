#pragma once

// Lines of the cluster manager go to its logger "Cluster", formatted only when they are written.

#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"

namespace Vask {
namespace Cluster {

// The "Cluster" logger; made on the first call.
Brask::Service::Logger *ClusterLogger();

template <class... A>
void LogCluster(int32_t level, const char *format, const A &...args) noexcept {
   Brask::Service::LogIfEnabled(ClusterLogger(), level, format, args...);
}

}  // namespace Cluster
}  // namespace Vask
