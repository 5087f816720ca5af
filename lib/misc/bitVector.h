#pragma once

/* Fixed-size bit vectors, allocated zeroed, with a search for the next set or clear bit. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BitVector {
   uint64_t numBits;
   uint32_t numWords; /* (numBits + 31) / 32 */
   uint32_t words[];
} BitVector;

/* Null when memory is exhausted. */
BitVector *BitVector_Alloc(uint64_t numBits);
/* Ends the process through Panic when memory is exhausted. */
BitVector *BitVector_SafeAlloc(uint64_t numBits);
void BitVector_Free(BitVector *bv);
/*
 * True and the index of the first bit at or after start whose value is the wanted one; false and
 * numBits when there is none.
 */
bool BitVector_NextBit(const BitVector *bv, uint64_t start, bool value, uint64_t *index);

static inline void BitVector_Set(BitVector *bv, uint64_t i) { bv->words[i >> 5] |= 1u << (i & 31); }
static inline void BitVector_Clear(BitVector *bv, uint64_t i) { bv->words[i >> 5] &= ~(1u << (i & 31)); }
static inline bool BitVector_Test(const BitVector *bv, uint64_t i) { return (bv->words[i >> 5] >> (i & 31)) & 1u; }

#ifdef __cplusplus
}
#endif
