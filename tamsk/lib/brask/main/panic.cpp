#include "tamsk/lib/brask/main/panic.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/misc/libPanic.h"
#include "lib/misc/productState.h"
#include "lib/misc/userLock.h"
#include "lib/string/str.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/panic.h"

namespace {

constexpr size_t kPanicText = 4096;

void MarkPanic() { MXUser_SetInPanic(); }

// The C base library cannot call up into the runtime, so it ends the process through the function
// installed here; before this runs, it aborts with the message alone.
[[maybe_unused]] const bool g_libPanicInstalled = [] {
   LibPanic_SetFunction(PanicV);
   return true;
}();

}  // namespace

extern "C" void Panic(const char *fmt, ...) {
   MarkPanic();
   va_list args;
   va_start(args, fmt);
   PanicV(fmt, args);
}

extern "C" void PanicV(const char *fmt, va_list args) {
   MarkPanic();
   char text[kPanicText];
   Str_Vsnprintf(text, sizeof text, fmt, args);
   Brask::System::PanicAbort(text);
}

namespace Brask {
namespace Service {

int CLogLevelToLogLevel(int cLevel) {
   switch (cLevel) {
   case 105:
      return kLogPanic;
   case 110:
      return kLogError;
   case 115:
      return kLogWarning;
   case 130:
      return kLogVerbose;
   case 135:
      return kLogTrivia;
   default:
      return cLevel >= 136 ? kLogTrivia : kLogInfo;
   }
}

namespace {

constexpr uint32_t kQuietKestrumCapability = 2;

struct CLogRoute {
   int32_t prefixLength;
   const char *prefix;
   const char *loggerName;  // null drops the message
   std::atomic<Logger *> logger{nullptr};
};

struct CLogRoutes {
   CLogRoute entries[4] = {
      {8, "KESTRUM-", "Kestrum"},
      {35, "OvhdMem busMem PGAR is 2 level with", nullptr},
      {35, "OvhdMem busMem PGAR is 1 level with", nullptr},
      {0, "", "Libs"},
   };
};

Logger *RouteLogger(CLogRoute &route) {
   Logger *logger = route.logger.load(std::memory_order_acquire);
   if (logger != nullptr) {
      return logger;
   }
   Ref<Logger> created = CreateLogger(route.loggerName);
   Logger *expected = nullptr;
   if (route.logger.compare_exchange_strong(expected, created.GetPtr(), std::memory_order_acq_rel)) {
      return created.Detach();  // the table keeps this reference for good
   }
   return expected;
}

// True when the text holds none of the words that mark a real failure.
bool LooksHarmless(const char *message) {
   std::string lower(message);
   for (char &c : lower) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
   }
   for (const char *word : {"fail", "error", "incorrect ", "cannot ", " not "}) {
      if (lower.find(word) != std::string::npos) {
         return false;
      }
   }
   return true;
}

}  // namespace

}  // namespace Service
}  // namespace Brask

extern "C" void BridgeCLogMessage(int cLevel, char *message) {
   using namespace Brask::Service;
   int level = CLogLevelToLogLevel(cLevel);
   static CLogRoutes routes;
   for (CLogRoute &route : routes.entries) {
      if (std::strncmp(message, route.prefix, static_cast<size_t>(route.prefixLength)) != 0) {
         continue;
      }
      if (route.loggerName == nullptr) {
         return;
      }
      Logger *logger = RouteLogger(route);
      if (ProductState_HasCapabilities(kQuietKestrumCapability) && std::strcmp(route.loggerName, "Kestrum") == 0 &&
          LooksHarmless(message)) {
         level = kLogTrivia;
      }
      size_t length = std::strlen(message);
      if (length > 0 && message[length - 1] == '\n') {
         message[length - 1] = '\0';
      }
      if (logger->level >= level) {
         Log(logger, level, "%1", static_cast<const char *>(message));
      }
      return;
   }
}
