#pragma once

/*
 * The library's own printf engine, shared by the bounded string functions and by the other
 * formatting entry points of the C base library. Not for direct use outside lib/.
 */

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Formats into the sink described by *buffer and size. A non-null *buffer is a fixed caller buffer
 * of size bytes: output past size-1 bytes is dropped and a NUL follows the kept bytes (size >= 1).
 * A null *buffer selects heap mode: the engine allocates and grows the buffer and stores it in
 * *buffer on success; on failure it frees it and leaves *buffer null.
 * Grouping, thousands separator and decimal point are the locale's, read by the caller.
 * Returns the length of the complete output (whether or not it fitted) or -1 on failure.
 */
int StrFormat_Engine(char **buffer, size_t size, const char *grouping, char thousandsSep, const char *decimalPoint,
                     const char *format, va_list args);

/* The same with the current C locale's grouping, separator and decimal point. */
int StrFormat_EngineLocale(char **buffer, size_t size, const char *format, va_list args);

struct MsgFmt_Arg;

/*
 * The same engine with its arguments taken from message-argument records (lib/misc/msgFmt.h)
 * instead of a variable argument list. Each conversion and each '*' takes the record at its
 * position and fails the call (-1) when the record's type does not fit the conversion, when the
 * position is past count, for %n and for long-double modifiers. String precision counts bytes.
 */
int StrFormat_EngineRecords(char **buffer, size_t size, const char *grouping, char thousandsSep,
                            const char *decimalPoint, const char *format, const struct MsgFmt_Arg *records, int count);
int StrFormat_EngineRecordsLocale(char **buffer, size_t size, const char *format, const struct MsgFmt_Arg *records,
                                  int count);

/* The longest prefix of at most limit bytes (of a text of at least limit bytes) that ends on a
 * whole UTF-8 character; bytes that are not UTF-8 at all are kept. */
size_t StrFormat_Utf8Prefix(const char *text, size_t limit);

#ifdef __cplusplus
}
#endif
