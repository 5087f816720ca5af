#include "zarv/common/zarvCommon.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "zarv/common/zarvConfig.h"
#include "zarv/vask/ravik/agentUtil.h"
#include "zarv/vask/ravik/earlyInit.h"

namespace ZarvCommon {

namespace {

using Brask::Ref;
using Brask::Service::Logger;

// The modules of the common code that this program writes to. Other programs built from the same
// code have many more; their loggers would only sit unused here.
const char *const kModuleNames[] = {
   "zarvCommon", "zarvUtil", "zarvResultFilter", "UtilEx", "zarvCertificate", "zarvCrypt",
   "zarvLro", "zarvTaskInfo", "Pektra", "zarvTesk", "vmMonitor",
};
constexpr size_t kModuleCount = sizeof kModuleNames / sizeof kModuleNames[0];

// Readers take the pointers without a lock; the loggers behind them are kept as long as the
// process, also through its exit, when other threads may still log.
std::atomic<Logger *> gModuleLoggers[kModuleCount];
std::vector<Ref<Logger>> &KeptLoggers() {  // under gInitMutex
   static auto *loggers = new std::vector<Ref<Logger>>;
   return *loggers;
}
std::mutex gInitMutex;
bool gInitialized = false;  // under gInitMutex

}  // namespace

bool InitLogging(const std::string &appName) {
   std::lock_guard<std::mutex> hold(gInitMutex);
   if (gInitialized) {
      return true;
   }
   if (!appName.empty() && !Vask::InitLoggingHook()) {
      return false;
   }
   ZarvConfig::Init();
   std::string level = ZarvConfig::GetStringOr("info", "log.level");
   Brask::Service::GetDefaultLogger()->SetLevelByName(level);
   for (size_t i = 0; i < kModuleCount; ++i) {
      Ref<Logger> logger = Vask::GetLogger(kModuleNames[i]);
      KeptLoggers().push_back(logger);
      gModuleLoggers[i].store(logger.GetPtr());
   }
   gInitialized = true;
   return true;
}

Logger *GetModuleLogger(const char *name) {
   for (size_t i = 0; i < kModuleCount; ++i) {
      if (std::strcmp(kModuleNames[i], name) == 0) {
         Logger *logger = gModuleLoggers[i].load();
         if (logger != nullptr) {
            return logger;
         }
         break;
      }
   }
   return Brask::Service::GetDefaultLogger();
}

void ResetLoggingForTest() {
   std::lock_guard<std::mutex> hold(gInitMutex);
   gInitialized = false;
}

}  // namespace ZarvCommon
