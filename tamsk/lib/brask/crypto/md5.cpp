#include "tamsk/lib/brask/crypto/md5.h"

#include <cstring>

namespace {

constexpr uint32_t kSine[64] = {
   0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
   0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
   0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
   0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
   0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
   0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
   0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
   0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

inline uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t LoadLittle(const uint8_t *p) {
   return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void StoreLittle(uint8_t *p, uint32_t v) {
   p[0] = uint8_t(v);
   p[1] = uint8_t(v >> 8);
   p[2] = uint8_t(v >> 16);
   p[3] = uint8_t(v >> 24);
}

void Transform(uint32_t state[4], const uint8_t block[64]) {
   uint32_t x[16];
   for (int i = 0; i < 16; i++) {
      x[i] = LoadLittle(block + 4 * i);
   }
   uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
   for (int i = 0; i < 64; i++) {
      int round = i / 16;
      uint32_t f;
      int word;
      switch (round) {
      case 0:
         f = (b & c) | (~b & d);
         word = i;
         break;
      case 1:
         f = (b & d) | (c & ~d);
         word = (5 * i + 1) % 16;
         break;
      case 2:
         f = b ^ c ^ d;
         word = (3 * i + 5) % 16;
         break;
      default:
         f = c ^ (b | ~d);
         word = (7 * i) % 16;
         break;
      }
      uint32_t next = b + RotateLeft(a + f + kSine[i] + x[word], kShift[round][i % 4]);
      a = d;
      d = c;
      c = b;
      b = next;
   }
   state[0] += a;
   state[1] += b;
   state[2] += c;
   state[3] += d;
}

}  // namespace

extern "C" void MD5Init(MD5Context *context) {
   context->state[0] = 0x67452301;
   context->state[1] = 0xefcdab89;
   context->state[2] = 0x98badcfe;
   context->state[3] = 0x10325476;
   context->bitCount[0] = 0;
   context->bitCount[1] = 0;
}

extern "C" void MD5Update(MD5Context *context, const uint8_t *bytes, uint32_t length) {
   uint32_t used = (context->bitCount[0] >> 3) & 0x3f;
   uint32_t low = context->bitCount[0] + (length << 3);
   if (low < context->bitCount[0]) {
      context->bitCount[1]++;
   }
   context->bitCount[0] = low;
   context->bitCount[1] += length >> 29;

   if (length == 0) {
      return;
   }
   uint32_t i = 0;
   if (used != 0) {
      uint32_t fill = 64 - used;
      if (length < fill) {
         memcpy(context->buffer + used, bytes, length);
         return;
      }
      memcpy(context->buffer + used, bytes, fill);
      Transform(context->state, context->buffer);
      i = fill;
   }
   for (; length - i >= 64; i += 64) {
      memcpy(context->buffer, bytes + i, 64);
      Transform(context->state, context->buffer);
   }
   if (length > i) {
      memcpy(context->buffer, bytes + i, length - i);
   }
}

extern "C" void MD5Final(uint8_t digest[16], MD5Context *context) {
   uint32_t used = (context->bitCount[0] >> 3) & 0x3f;
   context->buffer[used++] = 0x80;
   if (64 - used < 8) {
      memset(context->buffer + used, 0, 64 - used);
      Transform(context->state, context->buffer);
      memset(context->buffer, 0, 56);
   } else {
      memset(context->buffer + used, 0, 56 - used);
   }
   StoreLittle(context->buffer + 56, context->bitCount[0]);
   StoreLittle(context->buffer + 60, context->bitCount[1]);
   Transform(context->state, context->buffer);
   for (int i = 0; i < 4; i++) {
      StoreLittle(digest + 4 * i, context->state[i]);
   }
   memset(context, 0, sizeof *context);
}
