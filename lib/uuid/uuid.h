#pragma once

/* Random UUIDs and their two text forms: sixteen blank-separated hexadecimal bytes with a '-' after
 * the eighth, and the canonical 8-4-4-4-12 form. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds mark the first bytes: 0 "VM", 1 'R', 2 'B' and the sub-kind, 3 'P' and the sub-kind. */
#define UUID_KIND_VM 0
#define UUID_KIND_RANDOM 1
#define UUID_KIND_B 2
#define UUID_KIND_P 3

/* A new random UUID of the kind in the blank-separated form; the caller frees it. A failing random
 * source or an unknown kind ends the process. */
char *UUIDCreateRandom(int kind, uint8_t subKind);
char *UUID_CreateRandom(void);
bool UUID_ParseBlankForm(const char *text, uint8_t out[16]);
/* The 8-4-4-4-12 lower-case form written into the buffer, or null when the text does not parse. */
char *UUID_ConvertToCanonical(const char *text, char *buffer, size_t size);

#ifdef __cplusplus
}
#endif
