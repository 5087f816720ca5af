#pragma once

/* Administrator settings of the C base library, read once per process from up to five files of
 * "name = value" lines. A lookup asks, in order: the library settings file, the user preferences
 * file, the user configuration file, the global configuration file, the library configuration
 * file; then it answers the caller's default. */

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

bool Preference_Init(void);
/* The address of the value, typed as the dictionary types (DICT_*) are; pDefault points to a value
 * of that type (a char * for the text types). Before Preference_Init it answers the default. */
const void *Preference_Get(const void *pDefault, int type, const char *name);
/* A new copy of the value of name, or of defaultValue; the caller frees it. */
char *Preference_GetString(const char *defaultValue, const char *name);

/* Builds the state from another global configuration file (tests); a state already built is
 * dropped first. Not for use while other threads look preferences up. */
bool PreferenceInitFrom(const char *globalConfigPath);

#ifdef __cplusplus
}
#endif
