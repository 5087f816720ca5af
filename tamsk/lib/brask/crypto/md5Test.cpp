#include "tamsk/lib/brask/crypto/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Hex(const uint8_t digest[16]) {
   std::string text;
   char pair[3];
   for (int i = 0; i < 16; i++) {
      snprintf(pair, sizeof pair, "%02x", digest[i]);
      text += pair;
   }
   return text;
}

std::string DigestInPieces(const std::string &message, const std::vector<uint32_t> &pieces) {
   MD5Context context;
   MD5Init(&context);
   size_t offset = 0;
   for (uint32_t piece : pieces) {
      MD5Update(&context, reinterpret_cast<const uint8_t *>(message.data()) + offset, piece);
      offset += piece;
   }
   MD5Update(&context, reinterpret_cast<const uint8_t *>(message.data()) + offset,
             static_cast<uint32_t>(message.size() - offset));
   uint8_t digest[16];
   MD5Final(digest, &context);
   return Hex(digest);
}

TEST(MD5, Rfc1321TestSuite) {
   const struct {
      const char *message;
      const char *digest;
   } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(DigestInPieces(c.message, {}), c.digest) << '"' << c.message << '"';
   }
}

TEST(MD5, PiecesOfAnySizeGiveTheSameDigest) {
   std::string message;
   for (int i = 0; i < 300; i++) {
      message += static_cast<char>('a' + i % 26);
   }
   // Pieces that end on a block boundary, cross one, and leave 55, 56 or 63 pending bytes for the
   // padding, which decides whether the length still fits into the last block.
   const std::vector<std::vector<uint32_t>> splits = {
      {64, 64}, {1, 63, 64}, {63, 1, 0, 100}, {128 + 55}, {128 + 56}, {128 + 63}, {10, 20, 30, 40, 50, 60, 70},
   };
   const std::string whole = DigestInPieces(message, {});
   for (const auto &split : splits) {
      EXPECT_EQ(DigestInPieces(message, split), whole);
   }
}

TEST(MD5, PaddingAroundTheLengthField) {
   // 55 bytes leave room for the length in the last block, 56 and 63 do not.
   const struct {
      size_t length;
      const char *digest;
   } cases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"},  {56, "3b0c8ac703f828b04c6c197006d17218"},
      {63, "b06521f39153d618550606be297466d5"},  {64, "014842d480b571495a4a0363793f7367"},
      {119, "8a7bd0732ed6a28ce75f6dabc90e1613"}, {120, "5f61c0ccad4cac44c75ff505e1f1e537"},
   };
   for (const auto &c : cases) {
      std::string message(c.length, 'a');
      EXPECT_EQ(DigestInPieces(message, {}), c.digest) << c.length;
      EXPECT_EQ(DigestInPieces(message, {static_cast<uint32_t>(c.length / 2)}), c.digest) << c.length;
   }
}

TEST(MD5, FinalClearsTheContext) {
   MD5Context context;
   MD5Init(&context);
   MD5Update(&context, reinterpret_cast<const uint8_t *>("secret"), 6);
   uint8_t digest[16];
   MD5Final(digest, &context);
   const auto *bytes = reinterpret_cast<const uint8_t *>(&context);
   for (size_t i = 0; i < sizeof context; i++) {
      ASSERT_EQ(bytes[i], 0) << "byte " << i;
   }
}

}  // namespace
