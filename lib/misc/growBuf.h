#pragma once

/* A growable byte buffer: append bytes of unknown total length, then take them out. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct GrowBuf {
   void *data; /* heap memory or null */
   uint64_t size; /* bytes in use */
   uint64_t allocated; /* bytes allocated */
} GrowBuf;

void GrowBuf_Init(GrowBuf *buf);
/* Adopts reallocatable heap memory of the given size; nothing is in use yet. */
void GrowBuf_InitWithMemory(GrowBuf *buf, uint64_t allocated, void *data);
void GrowBuf_Destroy(GrowBuf *buf);
/* The data, now the caller's; the size is left as it was. */
void *GrowBuf_Detach(GrowBuf *buf);
/* False on failure, the buffer unchanged. */
bool GrowBuf_Enlarge(GrowBuf *buf, uint64_t minSize);
bool GrowBuf_Append(GrowBuf *buf, const void *bytes, uint64_t length);
/* Shrinks the allocation to the size in use. */
bool GrowBuf_Trim(GrowBuf *buf);

#ifdef __cplusplus
}
#endif
