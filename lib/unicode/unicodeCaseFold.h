#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One page of 256 folded units per high byte of a UTF-16 code unit; null pages fold to themselves.
extern const uint16_t *const kUnicodeFoldPages[256];

static inline uint16_t Unicode_FoldCodeUnit(uint16_t unit) {
   const uint16_t *page = kUnicodeFoldPages[unit >> 8];
   return page ? page[unit & 0xFF] : unit;
}

#ifdef __cplusplus
}
#endif
