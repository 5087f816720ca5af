/*
 * Keeps the process-wide table of live loggers and the ordered list of level rules, and builds the
 * loggers that use them. Both Logger constructors end by registering the object, which is when
 * stored rules may replace its starting level; the destructor takes it out again. Changes by name
 * go through the registry, which stores the rule and then updates the loggers already there under
 * the same mutex. The first call that needs the registry also creates the default logger, the
 * parent of loggers created by name alone.
 */
#include "tamsk/lib/brask/main/logger.h"

#include <algorithm>
#include <unordered_map>

#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/conversions.h"
#include "tamsk/lib/brask/main/logOutput.h"
#include "tamsk/lib/brask/system/mutex.h"
#include "tamsk/lib/brask/system/systemFactory.h"

namespace Brask {
namespace Service {

namespace {

// Built on first use: other files' static initialisers may log before this file's run.
const std::string *LevelNames() {
   static const std::string names[] = {"none", "quiet", "panic", "error", "warning", "info", "verbose", "trivia", ""};
   return names;
}

constexpr int32_t kTraceHistoryCapacity = 1024;
constexpr int32_t kEarlyRingBytes = 65536;

// Position in the list matters for prefix rules, because later matches overwrite earlier ones.
struct LevelRule {
   std::string pattern;
   bool isPrefix;
   int32_t level;
};

class LoggerRegistry {
public:
   LoggerRegistry() { System::GetSystemFactory()->CreateMutex(&_mutex); }

   // Insertion and rule lookup share one lock, so a concurrent SetLevel either finds the logger in
   // the map or has already stored its rule; no change is missed.
   void Add(Logger *logger) {
      System::LockHolder<System::LockableObject> hold(*_mutex);
      _loggers.emplace(logger->GetName(), logger);
      ApplyRules(logger);
   }

   bool Remove(Logger *logger) {
      System::LockHolder<System::LockableObject> hold(*_mutex);
      auto [first, last] = _loggers.equal_range(logger->GetName());
      // Names can repeat, so the pointer picks the entry; erasing by name would also drop the
      // namesakes.
      for (auto it = first; it != last; ++it) {
         if (it->second == logger) {
            _loggers.erase(it);
            return true;
         }
      }
      return false;
   }

   void SetLevel(const std::string &name, bool isPrefix, int32_t level) {
      System::LockHolder<System::LockableObject> hold(*_mutex);
      AddLevelRule(name, isPrefix, level);
      for (auto &[loggerName, logger] : _loggers) {
         // The quiet test belongs to the prefix arm only, so an exact rule can still raise a quiet
         // logger.
         if (isPrefix ? StartsWith(loggerName, name) && logger->level != kLogQuiet : loggerName == name) {
            logger->level = level;
         }
      }
   }

   std::vector<std::pair<std::string, const std::string *>> List(const std::string &prefix) {
      std::vector<std::pair<std::string, const std::string *>> found;
      {
         System::LockHolder<System::LockableObject> hold(*_mutex);
         for (auto &[name, logger] : _loggers) {
            if (StartsWith(name, prefix)) {
               // The stored pointer leads into the static name table, not into the logger, so it
               // stays valid after the lock is released and the logger is gone.
               found.emplace_back(name, &logger->GetLevelName());
            }
         }
      }
      std::stable_sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
      return found;
   }

private:
   // An exact rule ends the walk; otherwise the last matching prefix rule decides.
   void ApplyRules(Logger *logger) {
      for (const LevelRule &rule : _rules) {
         if (rule.isPrefix) {
            if (StartsWith(logger->GetName(), rule.pattern)) {
               logger->level = rule.level;
            }
         } else if (rule.pattern == logger->GetName()) {
            logger->level = rule.level;
            return;
         }
      }
   }

   void AddLevelRule(const std::string &pattern, bool isPrefix, int32_t level) {
      // A prefix starts with itself, so an older rule for the same pattern goes too. Adding "Hal"
      // drops "HalC" and an earlier "Hal" but keeps "Ha", which still decides for "Hax".
      if (isPrefix) {
         // Rules for narrower prefixes are superseded.
         std::erase_if(_rules, [&](const LevelRule &r) { return r.isPrefix && StartsWith(r.pattern, pattern); });
         _rules.push_back({pattern, true, level});
         return;
      }
      // An exact rule is changed in place, which keeps at most one per name. Its position is
      // irrelevant: it overwrites what earlier prefix rules set and stops the walk before later
      // ones.
      for (LevelRule &rule : _rules) {
         if (!rule.isPrefix && rule.pattern == pattern) {
            rule.level = level;
            return;
         }
      }
      _rules.push_back({pattern, false, level});
   }

   Ref<System::LockableObject> _mutex;
   // Plain pointers that hold no reference; each logger's destructor must remove its entry before
   // the memory goes.
   std::unordered_multimap<std::string, Logger *> _loggers;
   std::vector<LevelRule> _rules;
};

// Both live until the process ends; created by the first GetDefaultLogger, during static
// initialisation, before any thread exists.
LoggerRegistry *g_registry = nullptr;
Logger *g_defaultLogger = nullptr;

LoggerRegistry &Registry() {
   if (g_registry == nullptr) {
      GetDefaultLogger();
   }
   return *g_registry;
}

// The program's loggers exist before main runs.
[[maybe_unused]] Logger *const g_defaultAtLoad = GetDefaultLogger();

}  // namespace

const std::string &GetLogLevelName(int32_t level) {
   // Levels outside 0 to 7, such as -1 or 9, use the extra entry at index 8. TryParseLogLevel
   // starts at 7 and so never matches that entry.
   return LevelNames()[level >= kLogNone && level <= kLogTrivia ? level : kLogTrivia + 1];
}

bool TryParseLogLevel(const std::string &name, int32_t &level) {
   for (int32_t i = kLogTrivia; i >= kLogNone; --i) {
      if (LevelNames()[i] == name) {
         level = i;
         return true;
      }
   }
   return false;
}

int32_t ParseLogLevel(const std::string &name, int32_t defaultLevel, const char *where) {
   int32_t level = defaultLevel;
   if (TryParseLogLevel(name, level)) {
      return level;
   }
   Logger *logger = GetDefaultLogger();
   if (!name.empty() && where != nullptr && logger->level >= kLogError) {
      Log(logger, kLogError, "Invalid log level '%1' in '%2', defaulting to '%3'", name, where,
          GetLogLevelName(defaultLevel));
   }
   return defaultLevel;
}

Logger::Logger(const Ref<Logger> &parent, const std::string &name)
    : level(static_cast<int32_t>(parent->level)), _name(name), _output(parent->_output), _parent(parent) {
   // Must come after the members are set: registration files the logger under its name and may
   // overwrite the level copied from the parent.
   Registry().Add(this);
}

Logger::Logger(const LogWriterTable &writers, const std::string &name, bool noHeader)
    : level(kLogVerbose), _name(name), _output(new LogOutputImpl(writers, kTraceHistoryCapacity, noHeader)) {
   Registry().Add(this);
}

Logger::~Logger() {
   // Children share the root's output, so only a root may close it. An exception must not leave
   // the destructor, and catching it here lets the removal below still run.
   if (!_parent) {
      try {
         _output->Close();
      } catch (...) {
      }
   }
   g_registry->Remove(this);
}

void Logger::Close() {
   if (!_parent) {
      _output->Close();
   }
}

// Changes this logger alone and stores no rule, so later loggers of the same name are unaffected.
// An unknown name leaves the level as it was.
bool Logger::SetLevelByName(const std::string &levelName) {
   int32_t parsed;
   if (!TryParseLogLevel(levelName, parsed)) {
      return false;
   }
   level = parsed;
   return true;
}

const std::string &Logger::GetLevelName() const { return GetLogLevelName(level); }

Ref<LogOutput> Logger::GetOutput() const { return Ref<LogOutput>(_output.GetPtr()); }

Logger *GetDefaultLogger() {
   if (g_defaultLogger == nullptr) {
      // The registry must be set before the logger is built: the constructor calls Registry(),
      // which would otherwise come back here with g_defaultLogger still null and recurse without
      // end.
      g_registry = new LoggerRegistry();
      Ref<Writer> ring(CreateRingStringWriter(kEarlyRingBytes));
      LogWriterTable writers{{"EarlyInit", CreatePlainLogWriter(ring, kLogTrivia)}};
      auto *logger = new Logger(writers, "Default", false);
      logger->IncRef();  // held by the global for good
      g_defaultLogger = logger;
      // Replaces the verbose level that the root constructor starts with.
      logger->level = kLogInfo;
   }
   return g_defaultLogger;
}

Ref<Logger> CreateLogger(const Ref<Logger> &parent, const std::string &name) { return MakeRef<Logger>(parent, name); }

Ref<Logger> CreateLogger(const std::string &name) { return MakeRef<Logger>(Ref<Logger>(GetDefaultLogger()), name); }

Ref<Logger> CreateLogger(const std::string &name, int32_t level) {
   Ref<Logger> logger = CreateLogger(name);
   // Set after construction, when the rules have already been applied, so it overrides them; a
   // later matching SetLoggerLevel can still change it.
   logger->level = level;
   return logger;
}

void CreateLogger(const std::string &name, Ref<Logger> *out) { *out = CreateLogger(name); }

Ref<Logger> CreateRootLogger(const LogWriterTable &writers, const std::string &name, bool noHeader) {
   return MakeRef<Logger>(writers, name, noHeader);
}

Ref<Logger> CreateRootLogger(const Ref<Writer> &writer, const std::string &writerName, const std::string &loggerName,
                             bool noHeader) {
   LogWriterTable writers{{writerName, CreatePlainLogWriter(writer, kLogTrivia)}};
   return CreateRootLogger(writers, loggerName, noHeader);
}

void SetLoggerLevel(const std::string &name, const std::string &levelName, bool isPrefix) {
   int32_t level;
   if (!TryParseLogLevel(levelName, level)) {
      return;
   }
   Registry().SetLevel(name, isPrefix, level);
}

std::vector<std::pair<std::string, const std::string *>> GetLoggers(const std::string &prefix) {
   return Registry().List(prefix);
}

void ApplyLoggerConfig(Config *config) {
   if (config == nullptr) {
      return;
   }
   Ref<Config::View> root;
   config->GetRootView(root);
   std::vector<std::string> entries;
   root->GetChildrenNamed("", "level", entries);
   for (const std::string &entry : entries) {
      std::string logName, logLevel;
      // Declared inside the loop so that one entry's value can't carry over to the next. Entries
      // apply in turn: a prefix entry followed by an exact one for a logger it covers leaves that
      // logger at the exact entry's level.
      bool prefix = false;
      if (!root->GetString(entry + "/logName", logName) || !root->GetString(entry + "/logLevel", logLevel)) {
         continue;
      }
      root->GetBool(entry + "/prefix", prefix);
      SetLoggerLevel(logName, logLevel, prefix);
   }
}

}  // namespace Service
}  // namespace Brask
