#pragma once

// Small process-wide helpers of the POSIX layer: directory settings, error texts, the working
// directory and the null-device test. Splitting command lines is Brask::SplitCommandLine
// (main/conversions.h).

#include <cstdint>
#include <string>

#include "tamsk/lib/brask/main/config.h"

namespace Brask::System {

// The setting key of the application's root configuration, or the default when the application
// is not initialised or the key is absent; the result always ends in "/".
std::string GetDirectorySetting(const std::string &key, const std::string &defaultValue);
// The same over a given configuration view (null: the default).
std::string GetDirectorySetting(Service::Config::View *view, const std::string &key, const std::string &defaultValue);
// The "defaultLogPath" directory ("/var/log/velmor/" unless configured) followed by name.
std::string GetDefaultLogPath(const std::string &name);

// The system's text for an error number in UTF-8; "Unknown error %d (0x%x)\n" when it cannot be
// converted.
std::string GetErrorText(int32_t error);
void GetErrno(int32_t &out);

std::string GetCurrentDirectory();  // throws SystemException
void SetCurrentDirectory(const char *path);  // throws SystemException
bool IsStdoutDevNull();

}  // namespace Brask::System
