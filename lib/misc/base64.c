/*
 * Converts bytes to base64 text and back, into the caller's buffer or a newly allocated one. The
 * allocating calls size their buffer with the length functions, then run the plain converters, and
 * free the buffer again if those fail. All decoding goes through Base64_DecodePartial, with
 * SIZE_MAX as the limit when a whole string is wanted.
 */
#include "lib/misc/base64.h"

#include <stdlib.h>
#include <string.h>

static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool Base64_Encode(const uint8_t *src, size_t length, char *out, size_t outSize, size_t *outLength) {
   if (outLength) {
      *outLength = 0;
   }
   /* Needs 4 characters per started group of 3 bytes plus the NUL: 4 bytes make 2 groups and need
      9, so outSize 8 fails because 7 / 4 is 1. The first two tests keep length + 2 and outSize - 1
      from wrapping. */
   if (length > SIZE_MAX - 2 || outSize == 0 || (outSize - 1) / 4 < (length + 2) / 3) {
      return false;
   }
   char *p = out;
   size_t i = 0;
   for (; i + 3 <= length; i += 3) {
      uint32_t v = (uint32_t)src[i] << 16 | (uint32_t)src[i + 1] << 8 | src[i + 2];
      *p++ = kAlphabet[v >> 18];
      *p++ = kAlphabet[(v >> 12) & 63];
      *p++ = kAlphabet[(v >> 6) & 63];
      *p++ = kAlphabet[v & 63];
   }
   /* A lone byte 0xFF gives the indices 63 and 48, so "/w=="; the low 4 bits of the second index
      are zero fill. */
   if (length - i == 1) {
      uint32_t v = (uint32_t)src[i] << 16;
      *p++ = kAlphabet[v >> 18];
      *p++ = kAlphabet[(v >> 12) & 63];
      *p++ = '=';
      *p++ = '=';
   } else if (length - i == 2) {
      uint32_t v = (uint32_t)src[i] << 16 | (uint32_t)src[i + 1] << 8;
      *p++ = kAlphabet[v >> 18];
      *p++ = kAlphabet[(v >> 12) & 63];
      *p++ = kAlphabet[(v >> 6) & 63];
      *p++ = '=';
   }
   *p = '\0';
   if (outLength) {
      *outLength = (size_t)(p - out);
   }
   return true;
}

static int DecodeChar(char c) {
   if (c >= 'A' && c <= 'Z') {
      return c - 'A';
   }
   if (c >= 'a' && c <= 'z') {
      return c - 'a' + 26;
   }
   if (c >= '0' && c <= '9') {
      return c - '0' + 52;
   }
   if (c == '+') {
      return 62;
   }
   if (c == '/') {
      return 63;
   }
   return -1;
}

bool Base64_DecodePartial(const char *text, size_t limit, uint8_t *out, size_t outSize, size_t *outLength) {
   uint32_t bits = 0;
   int pending = 0;
   size_t written = 0;
   *outLength = 0;
   for (size_t i = 0; i < limit && text[i] != '\0' && text[i] != '='; ++i) {
      char c = text[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
         continue;
      }
      int v = DecodeChar(c);
      if (v < 0 || written >= outSize) {
         return false;
      }
      bits = bits << 6 | (uint32_t)v;
      pending += 6;
      /* Over a group pending goes 6, 12 to 4, 10 to 2, 8 to 0, so four characters yield three
         bytes. The cast cuts off older bits, and fewer than 8 left at the end are ignored. */
      if (pending >= 8) {
         pending -= 8;
         out[written++] = (uint8_t)(bits >> pending);
      }
   }
   *outLength = written;
   return true;
}

bool Base64_Decode(const char *text, uint8_t *out, size_t outSize, size_t *outLength) {
   return Base64_DecodePartial(text, SIZE_MAX, out, outSize, outLength);
}

size_t Base64_EncodedLength(const uint8_t *src, size_t length) {
   (void)src;
   return (length + 2) / 3 * 4 + 1;
}

size_t Base64_DecodedLength(const char *text, size_t length) {
   size_t n = length / 4 * 3;
   /* "AQI=" gives 3 bytes less one for the padding, so 2. Requiring n >= 3 keeps the subtraction
      from going below zero. */
   if (n >= 3 && length >= 2) {
      n -= (text[length - 1] == '=') + (text[length - 2] == '=');
   }
   return n;
}

bool Base64_EncodeAlloc(const uint8_t *src, size_t length, char **out) {
   *out = NULL;
   /* Keeps the encoded size, about 4/3 of length, from wrapping before it reaches malloc. */
   if (length > SIZE_MAX / 4 * 3 - 3) {
      return false;
   }
   size_t size = Base64_EncodedLength(src, length);
   char *text = malloc(size);
   if (text == NULL) {
      return false;
   }
   if (!Base64_Encode(src, length, text, size, NULL)) {
      free(text);
      return false;
   }
   *out = text;
   return true;
}

bool Base64_DecodeAlloc(const char *text, uint8_t **out, size_t *outLength) {
   *out = NULL;
   *outLength = 0;
   size_t size = Base64_DecodedLength(text, strlen(text));
   /* One byte even for an empty result, so that success always hands over a buffer. */
   uint8_t *bytes = malloc(size > 0 ? size : 1);
   if (bytes == NULL) {
      return false;
   }
   size_t written;
   /* Passes size rather than the allocated count, so the spare byte of an empty result is never
      written. */
   if (!Base64_Decode(text, bytes, size, &written)) {
      free(bytes);
      return false;
   }
   *out = bytes;
   *outLength = written;
   return true;
}
