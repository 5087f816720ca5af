#pragma once

// The inventory's change records that the cluster manager listens to. Their contents come with the
// inventory; until then they carry nothing.

#include <cstdint>

#include "zarv/vask/public/ravikNotification.h"

namespace Vask {
namespace Notifications {

// A batch of datastore changes.
class DsStateChange : public Change {};

// A batch of VM changes.
class VmStateChange : public Change {};

// The connection to the host-management service came up or went down.
class HostAgentCnxChange : public Change {
public:
   enum : uint32_t { kDisconnected = 0, kConnected = 2 };
   uint32_t state = kDisconnected;
};

}  // namespace Notifications
}  // namespace Vask
