#pragma once

// The start of the host-agent abstraction and the process-wide objects it makes.

#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Hal {

// The logger "Hal" of the host-agent proxies; made on first use, so a proxy used before the start
// still logs.
Brask::Service::Logger *Logger();

}  // namespace Hal
