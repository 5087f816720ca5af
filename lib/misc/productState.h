#pragma once

/* The process's product capability mask, set at start-up. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void ProductState_SetCapabilities(uint32_t capabilities);
/* True when the mask has all the given bits. */
int ProductState_HasCapabilities(uint32_t capabilities);

#ifdef __cplusplus
}
#endif
