#pragma once

/*
 * MD5 of our own, independent of the run-time-loaded crypto library, so that it works before and
 * without TLS initialisation.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MD5Context {
   uint32_t state[4]; /* chaining values A, B, C, D */
   uint32_t bitCount[2]; /* message length in bits, low word then high word */
   uint8_t buffer[64]; /* pending input of the current block */
} MD5Context;

void MD5Init(MD5Context *context);
void MD5Update(MD5Context *context, const uint8_t *bytes, uint32_t length);
/* Writes the digest and then zeroes the whole context. */
void MD5Final(uint8_t digest[16], MD5Context *context);

#ifdef __cplusplus
}
#endif
