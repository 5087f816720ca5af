#pragma once

/* Pseudo-random generators over caller-owned state, and random bytes from the system. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* PCG32; the increment is the state word's address, so equal states at different places diverge. */
uint32_t Random_PcgNext(uint64_t *state);
/* The next seed of the minimal-standard generator, in 1 .. 2^31-1; a seed of 0 yields 1. */
int32_t Random_MinStdNext(int32_t seed);

typedef struct RandomTt800State RandomTt800State;
/* Freed by the caller with free. */
RandomTt800State *Random_Tt800Create(uint32_t seed);
uint32_t Random_Tt800Next(RandomTt800State *state);

/* Fills the buffer from "/dev/urandom"; false (and a log line) on failure. With the descriptor
 * table full it reads the same source through getrandom instead (and logs the failed open once). */
bool RandomBytesPosix(size_t count, void *buffer);

#ifdef __cplusplus
}
#endif
