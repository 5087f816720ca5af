#pragma once

/* POSIX calls that take UTF-8 text. */

#ifdef __cplusplus
extern "C" {
#endif

/* dlopen of a UTF-8 path (null passes through); errno is that of the load. */
void *Posix_Dlopen(const char *pathName, int flags);

#ifdef __cplusplus
}
#endif
