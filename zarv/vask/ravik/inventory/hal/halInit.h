#pragma once

// The start of the host-agent abstraction and the process-wide objects it makes.

#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/ref.h"

// Makes the host-agent connection and every proxy as process-wide objects, in the order host,
// VMs, datastores, root pool, metadata manager, datastore system, and registers the host,
// datastore, VM and root-pool proxies as property listeners in that order; the connection makes
// their filters at each connection. Called once by the inventory's start, before it connects.
void HalInit();

namespace Hal {

// The logger "Hal" of the host-agent proxies; made on first use, so a proxy used before the start
// still logs.
Brask::Service::Logger *Logger();

}  // namespace Hal
