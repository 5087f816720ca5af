#include "lib/misc/libPanic.h"

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>

static void DefaultPanic(const char *fmt, va_list args) {
   vfprintf(stderr, fmt, args);
   fflush(stderr);
   abort();
}

/* Set once at start and read by whichever thread fails, possibly while another one sets it. */
static _Atomic(LibPanicFunction) g_panicFunction = DefaultPanic;

void LibPanic_SetFunction(LibPanicFunction function) {
   atomic_store(&g_panicFunction, function != NULL ? function : DefaultPanic);
}

void LibPanic(const char *fmt, ...) {
   va_list args;
   va_start(args, fmt);
   atomic_load (&g_panicFunction)(fmt, args);
   va_end(args);
   /* An installed function that returns despite its contract still ends the process. */
   abort();
}
