#pragma once

// Configured paths: canonical form and expansion of "~" and "$NAME" references.

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Set by a component that wants "~" to mean another directory than HOME; null otherwise.
extern char *gHomeDirOverride;

bool Util_IsAbsolutePath(const char *path);
char *Util_GetCanonicalPath(const char *path);
char *Util_ExpandString(const char *text);

#ifdef __cplusplus
}
#endif
