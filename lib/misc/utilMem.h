#pragma once

/* Allocation that cannot fail: a failed request ends the process through Panic. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Null only for size 0. */
void *Util_SafeMalloc(size_t size);
/* Null only when count or size is 0. */
void *Util_SafeCalloc(size_t count, size_t size);
void *Util_SafeRealloc(void *ptr, size_t size);
/* Null for a null text. */
char *Util_SafeStrdup(const char *text);
/* At most n bytes (stopping at a NUL) with a NUL added; null for a null text. */
char *Util_SafeStrndup(const char *text, size_t n);

#ifdef __cplusplus
}
#endif
