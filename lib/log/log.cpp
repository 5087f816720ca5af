#include "lib/log/log.h"

#include <cerrno>
#include <cstdio>

// TODO: the level table, the registered outputs and the early ring; until they exist every message
// goes to standard error so that nothing is lost.
extern "C" void Log_VLevel(int level, const char *fmt, va_list args) {
   int savedErrno = errno;
   char text[4096];
   vsnprintf(text, sizeof text, fmt, args);
   fprintf(stderr, "%c %s", level <= LOG_LEVEL_WARNING ? 'W' : 'I', text);
   errno = savedErrno;
}

extern "C" void Log_Info(const char *fmt, ...) {
   va_list args;
   va_start(args, fmt);
   Log_VLevel(LOG_LEVEL_INFO, fmt, args);
   va_end(args);
}

extern "C" void Log_Warning(const char *fmt, ...) {
   va_list args;
   va_start(args, fmt);
   Log_VLevel(LOG_LEVEL_WARNING, fmt, args);
   va_end(args);
}
