#pragma once

/* Administrator settings of the C base library, read once per process. */

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

bool Preference_Init(void);
/* A new copy of the value of name, or of defaultValue; the caller frees it. */
char *Preference_GetString(const char *defaultValue, const char *name);


#ifdef __cplusplus
}
#endif
