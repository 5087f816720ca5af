#pragma once

// Log events in printf style, written to the default logger.
//
// Severity codes: -2 trivia, -1 verbose, 11 info, 12 warning, 13 error; any other code is a
// programming error and ends the process.

#include <cstdarg>
#include <cstdint>

// Formats and logs one event and hands it to the platform's event hook as well.
void ZarvdLogEvent(int32_t severity, const char *format, ...) __attribute__((format(printf, 2, 3)));
void ZarvdLogEventV(int32_t severity, bool alsoEvent, const char *format, va_list args)
   __attribute__((format(printf, 3, 0)));
