#pragma once

// The inventory's change records that the cluster manager listens to. Their contents come with the
// inventory; until then they carry nothing.

#include "zarv/vask/public/ravikNotification.h"

namespace Vask {
namespace Notifications {

// A batch of datastore changes.
class DsStateChange : public Change {};

// A batch of VM changes.
class VmStateChange : public Change {};

// The connection to the host-management service came up or went down.
class HostAgentCnxChange : public Change {};

}  // namespace Notifications
}  // namespace Vask
