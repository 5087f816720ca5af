#pragma once

// Small helpers of the agent that the common server utilities call.

#include <string>

#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Vask {

// A new child of the default logger with that name, starting at the default logger's level.
Brask::Ref<Brask::Service::Logger> GetLogger(const std::string &name);

}  // namespace Vask
