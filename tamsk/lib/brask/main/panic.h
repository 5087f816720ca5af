#pragma once

/*
 * The process-wide stop: assertion failures, broken invariants and unrecoverable errors anywhere in
 * the program, the C base library included (through lib/misc/libPanic.h, which the runtime points
 * here), end here. Exported under the C name "Panic".
 */

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The message (cut to 4095 bytes) is logged with a backtrace; the process ends by abort(). */
__attribute__((noreturn, format(printf, 1, 2), visibility("default"))) void Panic(const char *fmt, ...);
__attribute__((noreturn, format(printf, 1, 0))) void PanicV(const char *fmt, va_list args);

/*
 * The output function of the C log facility: routes each message by its prefix to a framework
 * logger, at the framework level of the C level. The message may be changed in place.
 */
void BridgeCLogMessage(int level, char *message);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace Brask {
namespace Service {
/* The framework level of a C log level. */
int CLogLevelToLogLevel(int cLevel);
}  // namespace Service
}  // namespace Brask
#endif
