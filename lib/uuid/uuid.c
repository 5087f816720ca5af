/*
 * Makes UUID text from sixteen random bytes, the first one or two overwritten by the kind's mark,
 * and reads such text back to print it in canonical form. Conversion runs through the parser, so
 * text that fails there leaves the buffer untouched.
 */
#include "lib/uuid/uuid.h"

#include <stdio.h>
#include <stdlib.h>

#include "lib/misc/libPanic.h"
#include "lib/misc/random.h"
#include "lib/string/str.h"

char *UUIDCreateRandom(int kind, uint8_t subKind) {
   uint8_t b[16];
   if (!RandomBytesPosix(sizeof b, b)) {
      LibPanic("%s: Failure!\n", "UUIDCreateRandom");
   }
   switch (kind) {
   case UUID_KIND_VM:
      b[0] = 'V';
      b[1] = 'M';
      break;
   case UUID_KIND_RANDOM:
      b[0] = 'R';
      break;
   case UUID_KIND_B:
      b[0] = 'B';
      b[1] = subKind;
      break;
   case UUID_KIND_P:
      b[0] = 'P';
      b[1] = subKind;
      break;
   default:
      LibPanic("NOT_REACHED %s:%d\n", __FILE__, __LINE__);
   }
   return Str_SafeAsprintf(NULL, "%02x %02x %02x %02x %02x %02x %02x %02x-%02x %02x %02x %02x %02x %02x %02x %02x",
                           b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                           b[14], b[15]);
}

char *UUID_CreateRandom(void) { return UUIDCreateRandom(UUID_KIND_RANDOM, 0); }

bool UUID_ParseBlankForm(const char *text, uint8_t out[16]) {
   unsigned v[16];
   /* Catches a character after the sixteenth byte: a trailing "x" makes sscanf return 17, while
      trailing blanks leave it at 16. */
   char extra;
   int n = sscanf(text, "%x %x %x %x %x %x %x %x-%x %x %x %x %x %x %x %x %c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                  &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12], &v[13], &v[14], &v[15], &extra);
   if (n != 16) {
      return false;
   }
   for (int i = 0; i < 16; ++i) {
      /* Checked before narrowing: 100 reads as 256 and would become 00. On this failure the
         earlier bytes are already in out. */
      if (v[i] > 0xff) {
         return false;
      }
      out[i] = (uint8_t)v[i];
   }
   return true;
}

char *UUID_ConvertToCanonical(const char *text, char *buffer, size_t size) {
   uint8_t b[16];
   if (!UUID_ParseBlankForm(text, b)) {
      return NULL;
   }
   /* The whole form needs 37 bytes with its terminator; a smaller buffer gets it cut short. */
   Str_Snprintf(buffer, size, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
                b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
   return buffer;
}
