#pragma once

/*
 * How the C base library ends the process. The library sits below the runtime and calls nothing of
 * it, so the runtime installs its panic function here when it starts. Until then, or in a program
 * that links the library alone, the message goes to standard error and the process aborts.
 */

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Must not return. */
typedef void (*LibPanicFunction)(const char *fmt, va_list args);

/* A null function puts the default back. */
void LibPanic_SetFunction(LibPanicFunction function);

__attribute__((noreturn, format(printf, 1, 2))) void LibPanic(const char *fmt, ...);

#ifdef __cplusplus
}
#endif
