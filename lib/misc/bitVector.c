/*
 * Allocates bit vectors and searches them 32 bits at a time. The storage is zeroed and rounded up
 * to 64-bit units, so padding bits can lie beyond numBits and the search has to reject them.
 */
#include "lib/misc/bitVector.h"

#include <stdlib.h>

#include "lib/misc/libPanic.h"

BitVector *BitVector_Alloc(uint64_t numBits) {
   uint64_t units = (numBits + 63) / 64;
   if (units == 0) {
      units = 1;
   }
   if (units > (SIZE_MAX - 16) / 8 || (numBits + 31) / 32 > UINT32_MAX) {
      return NULL;
   }
   /* 16 bytes of header, then one 8-byte unit per 64 bits. */
   BitVector *bv = calloc(1, 16 + units * 8);
   if (bv) {
      bv->numBits = numBits;
      bv->numWords = (uint32_t)((numBits + 31) / 32);
   }
   return bv;
}

BitVector *BitVector_SafeAlloc(uint64_t numBits) {
   BitVector *bv = BitVector_Alloc(numBits);
   if (!bv) {
      LibPanic("VERIFY %s:%d\n", __FILE__, __LINE__);
   }
   return bv;
}

void BitVector_Free(BitVector *bv) { free(bv); }

bool BitVector_NextBit(const BitVector *bv, uint64_t start, bool value, uint64_t *index) {
   if (start < bv->numBits) {
      uint64_t w = start >> 5;
      /* Flipping the word when a clear bit is wanted leaves a single task, finding the lowest 1. */
      uint32_t word = bv->words[w] ^ (value ? 0u : ~0u);
      word &= ~0u << (start & 31);
      for (;;) {
         if (word) {
            uint64_t found = (w << 5) + (uint64_t)__builtin_ctz(word);
            /* With 40 bits all set, a search for a clear bit hits padding bit 40 in word 1; that
               is not below numBits, so nothing is found. */
            if (found < bv->numBits) {
               *index = found;
               return true;
            }
            break;
         }
         if (++w >= bv->numWords) {
            break;
         }
         word = bv->words[w] ^ (value ? 0u : ~0u);
      }
   }
   *index = bv->numBits;
   return false;
}
