#pragma once

/*
 * The C base library's log facility. A message is formatted once, split into lines, stamped with
 * the thread name and local time and handed to up to 10 registered outputs. Messages logged before
 * any output exists wait in an early-message ring and are replayed into the first output.
 */

#include <stdarg.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Smaller numbers are more severe. Audit bypasses the facility's thresholds. */
#define LOG_LEVEL_AUDIT 100
#define LOG_LEVEL_PANIC 105
#define LOG_LEVEL_ERROR 110
#define LOG_LEVEL_WARNING 115
#define LOG_LEVEL_NOTICE 120
#define LOG_LEVEL_INFO 125
#define LOG_LEVEL_VERBOSE 130
#define LOG_LEVEL_TRIVIA 135
#define LOG_LEVEL_DEBUG 140 /* debug1 .. debug10 are 141 .. 150 */

/* Output kinds; the custom kind is the only one this system creates. */
#define LOG_OUTPUT_KIND_ONE 0x12345u
#define LOG_OUTPUT_KIND_TWO 0x23456u
#define LOG_OUTPUT_KIND_THREE 0x34567u
#define LOG_OUTPUT_KIND_CUSTOM 0x45678u

#define LOG_MAX_OUTPUTS 10

typedef struct LogOutput LogOutput;
/* One line with its newline, NUL-terminated, which the callee may modify; called without the
 * facility lock held. */
typedef void (*LogCustomMsgFunc)(int level, char *line);

/* Both keep errno unchanged. */
void Log_Info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Log_Warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Log_VLevel(int level, const char *fmt, va_list args);

/* Null for an empty type name, a null callback, or a level that is neither -1 nor 100..150. */
LogOutput *Log_NewCustomOutput(const char *typeName, LogCustomMsgFunc callback, int level);
bool Log_RegisterOutput(LogOutput *output);
/* False, and nothing done, for a registered output; null is accepted. */
bool Log_DestroyOutput(LogOutput *output);
/* Creates and registers a custom output named "custom"; null (output destroyed) when registration
 * fails. The configuration has no effect. */
LogOutput *Log_InitWithCustom(const void *config, LogCustomMsgFunc callback, int level);
/* Each value is copied unless it was set before. */
void Log_SetProductInfo(const char *appName, const char *appVersion, const char *buildNumber,
                        const char *compilationOption);

#ifdef __cplusplus
}
#endif
