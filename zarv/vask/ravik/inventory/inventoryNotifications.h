#pragma once

// The inventory's change records that the cluster manager listens to.

#include <cstdint>

#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/inventory/dsStateChange.h"
#include "zarv/vask/ravik/inventory/vm.h"

namespace Vask {
namespace Notifications {

// The connection to the host-management service came up or went down.
class HostAgentCnxChange : public Change {
public:
   enum : uint32_t { kDisconnected = 0, kConnected = 2 };
   uint32_t state = kDisconnected;
};

}  // namespace Notifications
}  // namespace Vask
