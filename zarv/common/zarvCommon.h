#pragma once

// Start-up of the common server utilities' logging.

#include <string>

#include "tamsk/lib/brask/main/logger.h"

namespace ZarvCommon {

// Once per process: applies "log.level" (an exact level name; anything else leaves the level as it
// was) to the default logger, then creates the module loggers, which start at that level. With an
// application name the platform's logging hook is asked first; false when it says no. Later calls
// return true and change nothing.
bool InitLogging(const std::string &appName);

// The logger of a module of the common utilities ("zarvCommon", "zarvLro", ...); the default logger
// before InitLogging made it, or for a name the utilities have no logger of.
Brask::Service::Logger *GetModuleLogger(const char *name);

// Tests only: lets the next InitLogging run again. Loggers handed out stay valid.
void ResetLoggingForTest();

}  // namespace ZarvCommon
