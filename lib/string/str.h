#pragma once

/*
 * Bounded strings and formatting over the library's own printf engine. Texts are UTF-8. Two
 * flavours: the snprintf family reports a text that does not fit (-1, output cut on a character
 * boundary); the others treat it as a programming error and end the process through Panic.
 */

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define STR_PRINTF(fmtArg, firstArg) __attribute__((format(printf, fmtArg, firstArg)))

/* Length written without the NUL, or -1 when it did not fit in size-1 bytes (the buffer then holds
 * the longest prefix that ends on a whole character) or formatting failed. Size 0 writes nothing. */
int Str_Vsnprintf(char *buffer, size_t size, const char *format, va_list args);
int Str_Snprintf(char *buffer, size_t size, const char *format, ...) STR_PRINTF(3, 4);

/* These panic "%s:%d Buffer too small\n" when the result does not fit. */
int Str_Sprintf(char *buffer, size_t size, const char *format, ...) STR_PRINTF(3, 4);
char *Str_Strcpy(char *dst, const char *src, size_t size);
char *Str_Strcat(char *dst, const char *src, size_t size);
/* Appends at most n bytes; panics only when that part and the NUL do not fit. */
char *Str_Strncat(char *buf, size_t bufSize, const char *src, size_t n);

size_t Str_Strnlen(const char *text, size_t maximum);
/* First occurrence of needle lying wholly within the first n bytes of haystack (or before its
 * NUL); an empty needle yields haystack; null when absent. */
char *Str_Strnstr(const char *haystack, const char *needle, size_t n);

/* New heap text (the caller frees it); null on failure, *length then unwritten. */
char *Str_Vasprintf(size_t *length, const char *format, va_list args);
char *Str_Asprintf(size_t *length, const char *format, ...) STR_PRINTF(2, 3);
/* As above, but failure panics "VERIFY %s:%d\n"; never null. */
char *Str_SafeVasprintf(size_t *length, const char *format, va_list args);
char *Str_SafeAsprintf(size_t *length, const char *format, ...) STR_PRINTF(2, 3);

/* ASCII letters only; every other byte, UTF-8 sequences included, stays. */
char *Str_ToLower(char *text);
char *Str_ToUpper(char *text);

#ifdef __cplusplus
}
#endif
