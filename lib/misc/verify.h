#pragma once

/*
 * Checks of the C base library that end the process through LibPanic. The messages name the source
 * file relative to lib/ and the line of the check.
 */

#include "lib/misc/libPanic.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The part of a source path after its last "lib/", so that messages do not carry build paths. */
static inline const char *VerifySourceName(const char *path) {
   const char *name = path;
   for (const char *p = path; *p != '\0'; ++p) {
      if (p[0] == 'l' && p[1] == 'i' && p[2] == 'b' && p[3] == '/') {
         name = p + 4;
      }
   }
   return name;
}

#define VERIFY(cond) ((cond) ? (void)0 : LibPanic("VERIFY %s:%d\n", VerifySourceName(__FILE__), __LINE__))
#define NOT_REACHED() LibPanic("NOT_REACHED %s:%d\n", VerifySourceName(__FILE__), __LINE__)
#define NOT_IMPLEMENTED() LibPanic("NOT_IMPLEMENTED %s:%d\n", VerifySourceName(__FILE__), __LINE__)
#define PANIC() LibPanic("PANIC %s:%d\n", VerifySourceName(__FILE__), __LINE__)
#define VERIFY_BUFFER_FITS(cond) \
   ((cond) ? (void)0 : LibPanic("%s:%d Buffer too small\n", VerifySourceName(__FILE__), __LINE__))

#ifdef __cplusplus
}
#endif
