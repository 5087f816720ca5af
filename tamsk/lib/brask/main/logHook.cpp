/*
 * Passes log records to one installable hook, or to standard error when none is set, and fills
 * numbered placeholders in a format. LogRecord does not check the level itself, so callers ask
 * IsLogEnabled first if they want filtering.
 */
#include "tamsk/lib/brask/main/logHook.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

namespace Brask {
namespace Service {

namespace {

std::mutex g_hookMutex;
LogHook g_hook;
std::atomic<int> g_level{kLogInfo};

}  // namespace

void SetLogHook(LogHook hook) {
   std::lock_guard<std::mutex> lock(g_hookMutex);
   g_hook = std::move(hook);
}

void SetLogLevel(int level) { g_level.store(level); }

// Lower numbers are more severe: at kLogInfo a warning passes and a verbose record does not.
bool IsLogEnabled(int level) { return level <= g_level.load(); }

void LogRecord(int level, const std::string &logger, const std::string &text) {
   // Held while the hook runs, so calls never overlap, and a hook must not call LogRecord or
   // SetLogHook itself.
   std::lock_guard<std::mutex> lock(g_hookMutex);
   if (g_hook) {
      g_hook(level, logger, text);
      return;
   }
   std::fprintf(stderr, "[%d] %s: %s\n", level, logger.c_str(), text.c_str());
}

std::string FormatPositional(const char *format, std::initializer_list<std::string> args) {
   std::vector<const std::string *> byIndex;
   for (const std::string &a : args) {
      byIndex.push_back(&a);
   }
   std::string out;
   for (const char *p = format; *p; ++p) {
      if (*p == '%' && p[1] == '%') {
         out += '%';
         ++p;
      } else if (*p == '%' && p[1] >= '1' && p[1] <= '9') {
         size_t i = static_cast<size_t>(p[1] - '1');
         // A placeholder without an argument vanishes: "a%2b" with one argument gives "ab".
         if (i < byIndex.size()) {
            out += *byIndex[i];
         }
         ++p;
      } else {
         out += *p;
      }
   }
   return out;
}

}  // namespace Service
}  // namespace Brask
