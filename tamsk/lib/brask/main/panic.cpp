#include "tamsk/lib/brask/main/panic.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

// TODO: hand the text to the system panic path (log with backtrace) once it exists; until then the
// message goes to standard error and the process aborts, which is what callers rely on.
extern "C" void Panic(const char *fmt, ...) {
   char text[4096];
   va_list args;
   va_start(args, fmt);
   vsnprintf(text, sizeof text, fmt, args);
   va_end(args);
   fputs(text, stderr);
   fflush(stderr);
   abort();
}
