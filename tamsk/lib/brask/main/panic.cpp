#include "tamsk/lib/brask/main/panic.h"

#include <cstdarg>
#include <cstdio>

#include "tamsk/lib/brask/system/panic.h"

extern "C" void Panic(const char *fmt, ...) {
   char text[4096];
   va_list args;
   va_start(args, fmt);
   vsnprintf(text, sizeof text, fmt, args);
   va_end(args);
   Brask::System::PanicAbort(text);
}
