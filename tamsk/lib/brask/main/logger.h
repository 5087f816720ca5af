#pragma once

// Named loggers with levels, the process-wide registry with its level rules, the log calls and the
// per-thread record path. A call site tests the logger's level itself before it builds anything:
//
//    if (logger->level >= kLogInfo) {
//       Log(logger, kLogInfo, "Am now master for %1 hosts", count);
//    }

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/writer.h"

namespace Brask {
namespace Service {

enum LogLevel : int32_t {
   kLogNone = 0,  // nothing is written
   kLogQuiet = 1,  // nothing is written; prefix-wide changes leave it alone
   kLogPanic = 2,
   kLogError = 3,
   kLogWarning = 4,
   kLogInfo = 5,
   kLogVerbose = 6,
   kLogTrivia = 7,
};

class Config;
class LogOutput;
class LogOutputImpl;
class LogWriter;

using LogWriterTable = std::map<std::string, Ref<LogWriter>>;

// The level is read by every call site without a lock and changed under the registry mutex, so it
// is a relaxed atomic that reads and compares like a plain integer.
class LoggerLevel {
public:
   explicit LoggerLevel(int32_t value) : _value(value) {}
   operator int32_t() const noexcept { return _value.load(std::memory_order_relaxed); }
   LoggerLevel &operator=(int32_t value) noexcept {
      _value.store(value, std::memory_order_relaxed);
      return *this;
   }

private:
   std::atomic<int32_t> _value;
};

class Logger : public Writer, public ObjectImpl {
public:
   // A child: the parent's level (then the rules) and the parent's output, a name of its own.
   Logger(const Ref<Logger> &parent, const std::string &name);
   // A root: level verbose (then the rules) and a new output over the writer table.
   Logger(const LogWriterTable &writers, const std::string &name, bool noHeader);
   ~Logger() override;

   LoggerLevel level;

   // Appends escaped text to the calling thread's record in progress.
   void Write(const char *data, int32_t length) override;
   // A root logger closes its output; a child does nothing.
   void Close() override;

   bool SetLevelByName(const std::string &levelName);
   const std::string &GetLevelName() const;
   Ref<LogOutput> GetOutput() const;
   LogOutputImpl *GetOutputImpl() const noexcept { return _output.GetPtr(); }
   const std::string &GetName() const noexcept { return _name; }
   Logger *GetParent() const noexcept { return _parent.GetPtr(); }

   void BeginRecord(int32_t recordLevel);
   void WriteCString(const char *text);
   void EndRecord();

private:
   std::string _name;
   Ref<LogOutputImpl> _output;
   Ref<Logger> _parent;
};

// Level names: "none" ... "trivia"; anything outside 0-7 has the empty name.
const std::string &GetLogLevelName(int32_t level);
bool TryParseLogLevel(const std::string &name, int32_t &level);
// The level of a known name, else defaultLevel; an unknown non-empty name read from the key `where`
// is reported on the default logger.
int32_t ParseLogLevel(const std::string &name, int32_t defaultLevel, const char *where);

// The process-wide root logger "Default" (level info) whose output first holds only the 65536-byte
// ring writer "EarlyInit"; created on first use and never released.
Logger *GetDefaultLogger();

Ref<Logger> CreateLogger(const Ref<Logger> &parent, const std::string &name);
// A child of the default logger (created first when missing).
Ref<Logger> CreateLogger(const std::string &name);
// As above, but the given level wins over every rule.
Ref<Logger> CreateLogger(const std::string &name, int32_t level);
void CreateLogger(const std::string &name, Ref<Logger> *out);
Ref<Logger> CreateRootLogger(const LogWriterTable &writers, const std::string &name, bool noHeader);
// One plain writer at threshold trivia over `writer`, entered as `writerName`.
Ref<Logger> CreateRootLogger(const Ref<Writer> &writer, const std::string &writerName, const std::string &loggerName,
                             bool noHeader);

// Records a rule (kept for loggers created later) and applies it to the registered loggers: a
// prefix rule to every logger whose name starts with `name` except those at quiet, an exact rule to
// every logger of that name. An unknown level name changes nothing.
void SetLoggerLevel(const std::string &name, const std::string &levelName, bool isPrefix);

// Registered loggers whose names start with the prefix, sorted by name, with their level names.
std::vector<std::pair<std::string, const std::string *>> GetLoggers(const std::string &prefix);

// Applies the "level" elements directly under the configuration's root (logName, logLevel and the
// optional boolean prefix) with SetLoggerLevel, in tree order. An entry lacking the name or the
// level is skipped; a null configuration changes nothing. A prefix that is no boolean throws
// NumberFormatException; the entries before it stay applied.
void ApplyLoggerConfig(Config *config);

// The calling thread's log context: pairs printed in every line it writes, in key order.
std::string GetLogContext(const std::string &key);
// Sets the value (empty removes the key) and returns the previous one.
std::string SetLogContext(const std::string &key, const std::string &value);

// Process-wide line-format settings, set during start-up before logging threads exist.
void SetLogComponentName(const std::string &name);
const char *GetLogComponentName();
void SetUseOldLogPrefix(bool on);
void SetLogFastPath(bool on);
bool GetLogFastPath();

// The number written after "@" in the long line prefix.
#ifndef RAVIK_LOG_ENTERPRISE_NUMBER
#define RAVIK_LOG_ENTERPRISE_NUMBER 53117
#endif

// Never throw: a failure while formatting or writing is swallowed after the record has ended.
void Log(Logger *logger, int32_t level, const char *text) noexcept;
void LogFormatted(Logger *logger, int32_t level, const char *format, const FormatArg *const *args,
                  size_t count) noexcept;

template <class... A>
requires(sizeof...(A) >= 1 && sizeof...(A) <= 9) void Log(Logger *logger, int32_t level, const char *format,
                                                          const A &...args) noexcept {
   const FormatArg values[] = {FormatArg(args)...};
   const FormatArg *pointers[sizeof...(A)];
   for (size_t i = 0; i < sizeof...(A); ++i) {
      pointers[i] = &values[i];
   }
   LogFormatted(logger, level, format, pointers, sizeof...(A));
}

template <class L, class... A>
void Log(const Ref<L> &logger, int32_t level, const char *format, const A &...args) noexcept {
   Log(static_cast<Logger *>(logger.GetPtr()), level, format, args...);
}

}  // namespace Service
}  // namespace Brask
