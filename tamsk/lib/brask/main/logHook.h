#pragma once

// The least logging the system services need until the framework's loggers exist: a record is a
// level, a logger name and a text, written to an installable hook (standard error by default).
// TODO: replace with Brask::Service loggers and Brask::FormatToString once they land.

#include <functional>
#include <initializer_list>
#include <string>

namespace Brask {
namespace Service {

enum LogLevel { kLogNone = 0, kLogQuiet, kLogPanic, kLogError, kLogWarning, kLogInfo, kLogVerbose, kLogTrivia };

using LogHook = std::function<void(int level, const std::string &logger, const std::string &text)>;

// Installs a hook (empty restores standard error); not meant to race with logging threads.
void SetLogHook(LogHook hook);
// Records at this level or coarser are written (default: info).
void SetLogLevel(int level);
bool IsLogEnabled(int level);
void LogRecord(int level, const std::string &logger, const std::string &text);

// "%1" to "%9" replaced by the arguments, "%%" by "%".
std::string FormatPositional(const char *format, std::initializer_list<std::string> args);

}  // namespace Service
}  // namespace Brask
