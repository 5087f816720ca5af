#pragma once

/* The C base library's log facility. */

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LOG_LEVEL_WARNING 115
#define LOG_LEVEL_INFO 125

/* Both keep errno unchanged. */
void Log_Info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Log_Warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Log_VLevel(int level, const char *fmt, va_list args);

#ifdef __cplusplus
}
#endif
