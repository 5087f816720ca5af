#include "lib/misc/escape.h"

#include <stdbool.h>
#include <string.h>

#include "lib/misc/growBuf.h"

static const char kHexDigits[] = "0123456789ABCDEF";

/* Ends the text, shrinks it and hands it over; frees it on failure. */
static char *Finish(GrowBuf *buf, size_t *outLength) {
   if (!GrowBuf_Append(buf, "", 1) || !GrowBuf_Trim(buf)) {
      GrowBuf_Destroy(buf);
      return NULL;
   }
   if (outLength != NULL) {
      *outLength = (size_t)buf->size - 1;
   }
   return GrowBuf_Detach(buf);
}

char *Escape_EncodeWithPrefix(const char *prefix, const int *table, const void *bytes, size_t length,
                              size_t *outLength) {
   const unsigned char *in = bytes;
   size_t prefixLen = strlen(prefix);
   GrowBuf buf;
   GrowBuf_Init(&buf);
   size_t runStart = 0;
   for (size_t i = 0; i < length; ++i) {
      if (table[in[i]] == 0) {
         continue;
      }
      char hex[2] = {kHexDigits[in[i] >> 4], kHexDigits[in[i] & 0xF]};
      if (!GrowBuf_Append(&buf, in + runStart, i - runStart) || !GrowBuf_Append(&buf, prefix, prefixLen) ||
          !GrowBuf_Append(&buf, hex, 2)) {
         GrowBuf_Destroy(&buf);
         return NULL;
      }
      runStart = i + 1;
   }
   if (!GrowBuf_Append(&buf, in + runStart, length - runStart)) {
      GrowBuf_Destroy(&buf);
      return NULL;
   }
   return Finish(&buf, outLength);
}

char *Escape_EncodeBytes(int escapeByte, const int *table, const void *bytes, size_t length, size_t *outLength) {
   char prefix[2] = {(char)escapeByte, '\0'};
   return Escape_EncodeWithPrefix(prefix, table, bytes, length, outLength);
}

int Escape_HexDigitValue(int c) {
   if (c >= '0' && c <= '9') {
      return c - '0';
   }
   if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
   }
   if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
   }
   return -1;
}

char *Escape_DecodeBytes(int escapeByte, const void *bytes, size_t length, size_t *outLength) {
   const unsigned char *in = bytes;
   GrowBuf buf;
   GrowBuf_Init(&buf);
   size_t i = 0;
   size_t runStart = 0;
   bool ok = true;
   while (ok && i < length) {
      if (in[i] != (unsigned char)escapeByte) {
         ++i;
         continue;
      }
      int high = i + 1 < length ? Escape_HexDigitValue(in[i + 1]) : -1;
      if (high < 0) {
         i += i + 1 < length ? 2 : 1; /* the escape byte and the byte examined stay as they are */
         continue;
      }
      int low = i + 2 < length ? Escape_HexDigitValue(in[i + 2]) : -1;
      if (low < 0) {
         i += i + 2 < length ? 3 : 2;
         continue;
      }
      unsigned char decoded = (unsigned char)(high << 4 | low);
      ok = GrowBuf_Append(&buf, in + runStart, i - runStart) && GrowBuf_Append(&buf, &decoded, 1);
      i += 3;
      runStart = i;
   }
   if (!ok || !GrowBuf_Append(&buf, in + runStart, length - runStart)) {
      GrowBuf_Destroy(&buf);
      return NULL;
   }
   return Finish(&buf, outLength);
}
