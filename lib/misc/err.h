#pragma once

/* Texts of error numbers that stay valid for the life of the process. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* errno is preserved. The same number always yields the same pointer. */
const char *Err_ErrnoText(int errorNumber);
const char *Err_LastErrorText(void);
/* The number whose text lives at exactly this address (one returned above), or -1. */
int Err_TextToErrno(const char *text);
/* The C library's reentrant strerror (the returned text may or may not be the buffer). */
const char *Err_ErrnoTextInto(int errorNumber, char *buffer, size_t size);

#ifdef __cplusplus
}
#endif
