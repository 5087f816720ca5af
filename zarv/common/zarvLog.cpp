/*
 * Turns printf-style events into lines of the default logger and, when asked, passes the same text
 * to an event hook. An event filtered out by the logger's level ends before formatting, so the
 * hook misses it too. The text is first formatted into a stack buffer; when that fails, a size is
 * estimated and a heap buffer may be tried, which is why the arguments are walked through copies.
 */
#include "zarv/public/zarvLog.h"

#include <cstring>
#include <memory>
#include <optional>

#include "lib/log/log.h"
#include "lib/misc/verify.h"
#include "lib/string/str.h"
#include "tamsk/lib/brask/main/logger.h"
#include "zarv/common/earlyInit.h"

namespace {

using namespace Brask::Service;

constexpr size_t kEventBufferSize = 8192;

int32_t SeverityToLevel(int32_t severity) {
   switch (severity) {
   case -2:
      return kLogTrivia;
   case -1:
      return kLogVerbose;
   case 11:
      return kLogInfo;
   case 12:
      return kLogWarning;
   case 13:
      return kLogError;
   // The mapping runs before the level test in ZarvdLogEventV, so an unknown code stops the
   // program even when the logger would have dropped the event.
   default:
      NOT_REACHED();
   }
}

// A generous guess of the formatted size, from the format and the arguments; none when the format
// holds a conversion the guess does not know (length modifiers included) or a null string.
std::optional<size_t> EstimateSize(const char *format, va_list args) {
   size_t size = std::strlen(format);
   for (const char *p = format; *p != '\0'; ++p) {
      if (*p != '%') {
         continue;
      }
      ++p;
      while (*p == '+' || *p == '-' || *p == '.' || (*p >= '0' && *p <= '9')) {
         ++p;
      }
      switch (*p) {
      case '\0':
         return std::nullopt;
      case '%':
         break;
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X':
      case 'c':
         (void)va_arg(args, int);
         size += 30;
         break;
      case 'p':
         (void)va_arg(args, void *);
         size += 10;
         break;
      case 's': {
         const char *text = va_arg(args, const char *);
         if (text == nullptr) {
            return std::nullopt;
         }
         size += std::strlen(text) + 1;
         break;
      }
      case 'e':
      case 'f':
      case 'g':
      case 'E':
      case 'G':
         (void)va_arg(args, double);
         size += 30;
         break;
      default:
         return std::nullopt;
      }
   }
   return size;
}

// Formats from a copy, so that the caller's arguments can be walked again.
int FormatCopy(char *buffer, size_t size, const char *format, va_list args) {
   va_list copy;
   va_copy(copy, args);
   int written = Str_Vsnprintf(buffer, size, format, copy);
   va_end(copy);
   return written;
}

}  // namespace

void ZarvdLogEvent(int32_t severity, const char *format, ...) {
   va_list args;
   va_start(args, format);
   ZarvdLogEventV(severity, true, format, args);
   va_end(args);
}

void ZarvdLogEventV(int32_t severity, bool alsoEvent, const char *format, va_list args) {
   int32_t level = SeverityToLevel(severity);
   Logger *logger = GetDefaultLogger();
   if (logger->level < level) {
      return;
   }
   char buffer[kEventBufferSize];
   const char *text = buffer;
   std::unique_ptr<char[]> large;
   int written = FormatCopy(buffer, sizeof buffer, format, args);
   if (written < 0) {
      va_list scan;
      va_copy(scan, args);
      std::optional<size_t> estimate = EstimateSize(format, scan);
      va_end(scan);
      // An estimate within the stack buffer's size would give a second try no more room, so the
      // cut text of the first one stays. For "ev:%s" with 10000 characters the estimate is 5 +
      // 10000 + 1 = 10006 bytes, enough for the 10003 characters and the NUL.
      if (estimate && *estimate > kEventBufferSize) {
         large = std::make_unique<char[]>(*estimate);
         if (FormatCopy(large.get(), *estimate, format, args) < 0) {
            Log_Warning("ZarvdLogEvent: Failed to format message. Message possibly too long.\n");
         }
         text = large.get();
      }
   }
   // The text goes in as an argument, not as the format, so a %1 inside it is not expanded.
   Log(logger, level, "%1", text);
   if (alsoEvent) {
      Vask::LogEventHook(severity, text);
   }
}
