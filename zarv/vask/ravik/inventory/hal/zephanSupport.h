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
