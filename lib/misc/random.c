#include "lib/misc/random.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <unistd.h>

#include "lib/log/log.h"
#include "lib/misc/err.h"
#include "lib/misc/utilMem.h"

#define PCG_MULTIPLIER 6364136223846793005ull
#define TT800_WORDS 25

uint32_t Random_PcgNext(uint64_t *state) {
   uint64_t old = *state;
   *state = old * PCG_MULTIPLIER + ((uint64_t)(uintptr_t)state | 1);
   uint32_t xorShifted = (uint32_t)(((old >> 18) ^ old) >> 27);
   uint32_t rot = (uint32_t)(old >> 59);
   return xorShifted >> rot | xorShifted << ((32 - rot) & 31);
}

int32_t Random_MinStdNext(int32_t seed) {
   /* Park and Miller's generator without a division (Carta's method). */
   uint64_t product = 33614ull * (uint64_t)(uint32_t)seed;
   uint32_t low = (uint32_t)product >> 1;
   uint32_t high = (uint32_t)(product >> 32);
   int32_t sum = (int32_t)(low + high);
   return sum > 0 ? sum : (sum & 0x7FFFFFFF) + 1;
}

struct RandomTt800State {
   uint32_t words[TT800_WORDS];
   uint32_t p;
   uint32_t q;
};

static const uint32_t tt800Seeds[TT800_WORDS] = {
   0x95F24DAB, 0x0B685215, 0xE76CCAE7, 0xAF3EC239, 0x715FAD23, 0x24A590AD, 0x69E4B5EF, 0xBF456141, 0x96BC1B7B,
   0xA7BDF825, 0xC1DE75B7, 0x8858A9C9, 0x2DA87693, 0xB657F9DD, 0xFFDC8A9F, 0x8121DA71, 0x8B823ECB, 0x885D05F5,
   0x4E20CD47, 0x5A9AD5D9, 0x512C0C03, 0xEA857CCD, 0x4CC1D30F, 0x8891A8A1, 0xA6B7AADB,
};

RandomTt800State *Random_Tt800Create(uint32_t seed) {
   RandomTt800State *state = Util_SafeMalloc(sizeof *state);
   for (int i = 0; i < TT800_WORDS; ++i) {
      state->words[i] = tt800Seeds[i] ^ seed;
   }
   state->p = TT800_WORDS - 1;
   state->q = 6;
   return state;
}

uint32_t Random_Tt800Next(RandomTt800State *state) {
   state->p = (state->p + 1) % TT800_WORDS;
   state->q = (state->q + 1) % TT800_WORDS;
   uint32_t z = state->words[state->p];
   uint32_t y = state->words[state->q] ^ (z >> 1);
   if (z & 1) {
      y ^= 0x8EBFD028u;
   }
   state->words[state->p == TT800_WORDS - 1 ? 0 : state->p + 1] = y;
   y ^= (y << 7) & 0x2B5B2500u;
   y ^= (y << 15) & 0xDB8B0000u;
   y ^= y >> 16;
   return y;
}

/* The same kernel source as the device, read without a descriptor. */
static bool RandomBytesWithoutDescriptor(size_t count, char *p) {
   while (count > 0) {
      ssize_t n = getrandom(p, count, 0);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return false;
      }
      p += n;
      count -= (size_t)n;
   }
   return true;
}

bool RandomBytesPosix(size_t count, void *buffer) {
   static const char path[] = "/dev/urandom";
   /* Set once the full descriptor table has been reported: while strangers hold every descriptor,
    * each login would add the same line. */
   static bool fullTableLogged;
   int fd = open(path, O_RDONLY | O_CLOEXEC);
   if (fd < 0) {
      int error = errno;
      /* A full descriptor table is the state of the process, not of the source: a login or an
       * identifier must not fail (or end the process) because strangers hold every descriptor. */
      bool fullTable = error == EMFILE || error == ENFILE;
      bool served = fullTable && RandomBytesWithoutDescriptor(count, buffer);
      if (!served || !__atomic_exchange_n(&fullTableLogged, true, __ATOMIC_RELAXED)) {
         Log_Info("%s: failed to open %s: %s\n", "RandomBytesPosix", path, Err_ErrnoText(error));
      }
      return served;
   }
   char *p = buffer;
   size_t remaining = count;
   while (remaining > 0) {
      ssize_t n = read(fd, p, remaining);
      if (n == 0) {
         Log_Info("%s: zero length read while reading from %s\n", "RandomBytesPosix", path);
         close(fd);
         return false;
      }
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         int error = errno;
         Log_Info("%s: %zu byte read failed while reading from %s: %s\n", "RandomBytesPosix", remaining, path,
                  Err_ErrnoText(error));
         close(fd);
         return false;
      }
      p += n;
      remaining -= (size_t)n;
   }
   if (close(fd) != 0) {
      Log_Info("%s: failed to close %s: %s\n", "RandomBytesPosix", path, Err_ErrnoText(errno));
   }
   return true;
}
