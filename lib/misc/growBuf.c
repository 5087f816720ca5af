#include "lib/misc/growBuf.h"

#include <stdlib.h>
#include <string.h>

/* Doubling stops here; larger buffers grow by this step to bound the overshoot. */
#define GROWBUF_DOUBLING_LIMIT (256u * 1024u)
#define GROWBUF_FIRST_SIZE 128u

void GrowBuf_Init(GrowBuf *buf) {
   buf->data = NULL;
   buf->size = 0;
   buf->allocated = 0;
}

void GrowBuf_InitWithMemory(GrowBuf *buf, uint64_t allocated, void *data) {
   buf->data = data;
   buf->size = 0;
   buf->allocated = allocated;
}

void GrowBuf_Destroy(GrowBuf *buf) {
   free(buf->data);
   GrowBuf_Init(buf);
}

void *GrowBuf_Detach(GrowBuf *buf) {
   void *data = buf->data;
   buf->data = NULL;
   buf->allocated = 0;
   return data;
}

bool GrowBuf_Enlarge(GrowBuf *buf, uint64_t minSize) {
   uint64_t newSize;
   if (buf->allocated == 0) {
      newSize = minSize > GROWBUF_FIRST_SIZE ? minSize : GROWBUF_FIRST_SIZE;
   } else {
      uint64_t candidate = buf->allocated < GROWBUF_DOUBLING_LIMIT ? buf->allocated * 2
                                                                   : buf->allocated + GROWBUF_DOUBLING_LIMIT;
      if (candidate < buf->allocated) {
         return false;
      }
      newSize = candidate > minSize ? candidate : minSize;
   }
   if (newSize > SIZE_MAX) {
      return false;
   }
   void *data = realloc(buf->data, (size_t)newSize);
   if (data == NULL) {
      return false;
   }
   buf->data = data;
   buf->allocated = newSize;
   return true;
}

bool GrowBuf_Append(GrowBuf *buf, const void *bytes, uint64_t length) {
   if (length == 0) {
      return true;
   }
   uint64_t newSize = buf->size + length;
   if (newSize < buf->size) {
      return false;
   }
   if (newSize > buf->allocated && !GrowBuf_Enlarge(buf, newSize)) {
      return false;
   }
   memcpy((char *)buf->data + buf->size, bytes, (size_t)length);
   buf->size = newSize;
   return true;
}

bool GrowBuf_Trim(GrowBuf *buf) {
   if (buf->size == buf->allocated) {
      return true;
   }
   if (buf->size == 0) {
      free(buf->data);
      buf->data = NULL;
      buf->allocated = 0;
      return true;
   }
   void *data = realloc(buf->data, (size_t)buf->size);
   if (data == NULL) {
      return false;
   }
   buf->data = data;
   buf->allocated = buf->size;
   return true;
}
