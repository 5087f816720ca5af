#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A new random UUID in the blank-separated form; the caller frees it. Null on failure. */
char *UUID_CreateRandom(void);
bool UUID_ParseBlankForm(const char *text, uint8_t out[16]);
/* The 8-4-4-4-12 lower-case form written into the buffer, or null when the text does not parse. */
char *UUID_ConvertToCanonical(const char *text, char *buffer, size_t size);

#ifdef __cplusplus
}
#endif
