#pragma once

// The component-health support's change record as the election reads it; the support itself comes
// with the host-agent layer.

#include <cstdint>

#include "zarv/vask/public/ravikNotification.h"

namespace Vask {
namespace Notifications {

class ZephanStateChange : public Change {
public:
   // Non-zero once the support has been initialised.
   uint8_t initialized = 0;
};

}  // namespace Notifications
}  // namespace Vask

// The component-health support's start on a lasting outage of the host-management service and its
// notice that the service answers again; they do nothing until the support itself is built.
namespace ZephanSupport {
inline void StartMonitoring() {}
inline void OnCalydConnected() {}
}  // namespace ZephanSupport
