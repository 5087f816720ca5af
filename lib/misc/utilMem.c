#include "lib/misc/utilMem.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "lib/misc/libPanic.h"

static void AllocationFailed(void) { LibPanic("Unrecoverable memory allocation failure\n"); }

void *Util_SafeMalloc(size_t size) {
   void *p = malloc(size);
   if (p == NULL && size != 0) {
      AllocationFailed();
   }
   return p;
}

void *Util_SafeCalloc(size_t count, size_t size) {
   void *p = calloc(count, size);
   if (p == NULL && count != 0 && size != 0) {
      AllocationFailed();
   }
   return p;
}

void *Util_SafeRealloc(void *ptr, size_t size) {
   void *p = realloc(ptr, size);
   if (p == NULL && size != 0) {
      AllocationFailed();
   }
   return p;
}

char *Util_SafeStrdup(const char *text) {
   if (text == NULL) {
      return NULL;
   }
   char *copy = strdup(text);
   if (copy == NULL) {
      AllocationFailed();
   }
   return copy;
}

char *Util_SafeStrndup(const char *text, size_t n) {
   if (text == NULL) {
      return NULL;
   }
   size_t len = strnlen(text, n);
   if (len == SIZE_MAX) {
      AllocationFailed();
   }
   char *copy = Util_SafeMalloc(len + 1);
   memcpy(copy, text, len);
   copy[len] = '\0';
   return copy;
}
