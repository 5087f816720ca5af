#include "lib/misc/growBuf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "lib/misc/escape.h"

namespace {

TEST(GrowBuf, GrowthSizes) {
   GrowBuf buf;
   GrowBuf_Init(&buf);
   EXPECT_EQ(GrowBuf_Detach(&buf), nullptr);
   char bytes[300] = {};
   ASSERT_TRUE(GrowBuf_Append(&buf, bytes, 1));
   EXPECT_EQ(buf.allocated, 128u);
   ASSERT_TRUE(GrowBuf_Append(&buf, bytes, 128));
   EXPECT_EQ(buf.size, 129u);
   EXPECT_EQ(buf.allocated, 256u);
   // A minimum beyond the doubled size is taken exactly.
   ASSERT_TRUE(GrowBuf_Enlarge(&buf, 5000));
   EXPECT_EQ(buf.allocated, 5000u);
   GrowBuf_Destroy(&buf);

   struct {
      uint64_t from, to;
   } steps[] = {{262144, 524288}, {524288, 786432}, {131072, 262144}};
   for (auto step : steps) {
      GrowBuf_InitWithMemory(&buf, step.from, malloc(step.from));
      ASSERT_TRUE(GrowBuf_Enlarge(&buf, step.from + 1));
      EXPECT_EQ(buf.allocated, step.to) << step.from;
      GrowBuf_Destroy(&buf);
   }
}

TEST(GrowBuf, AppendDetachTrim) {
   GrowBuf buf;
   GrowBuf_Init(&buf);
   std::string expected;
   for (int i = 0; i < 1000; ++i) {
      std::string piece = std::to_string(i) + ",";
      ASSERT_TRUE(GrowBuf_Append(&buf, piece.data(), piece.size()));
      expected += piece;
   }
   EXPECT_TRUE(GrowBuf_Append(&buf, nullptr, 0));
   ASSERT_TRUE(GrowBuf_Trim(&buf));
   EXPECT_EQ(buf.allocated, buf.size);
   EXPECT_FALSE(GrowBuf_Append(&buf, "x", UINT64_MAX));
   EXPECT_EQ(buf.size, expected.size());
   uint64_t size = buf.size;
   char *data = static_cast<char *>(GrowBuf_Detach(&buf));
   EXPECT_EQ(std::string(data, size), expected);
   EXPECT_EQ(buf.allocated, 0u);
   EXPECT_EQ(buf.size, size);
   free(data);
}

std::string Take(char *text, const size_t &length) {  // read after the call
   std::string s = text != nullptr ? std::string(text, length) : "<null>";
   free(text);
   return s;
}

TEST(Escape, EncodeAndDecode) {
   int table[256] = {};
   table[' '] = 1;
   table['|'] = 1;
   size_t length = 0;
   EXPECT_EQ(Take(Escape_EncodeBytes('%', table, "a b", 3, &length), length), "a%20b");
   EXPECT_EQ(length, 5u);
   EXPECT_EQ(Take(Escape_EncodeWithPrefix("\\x", table, "| |", 3, &length), length), "\\x7C\\x20\\x7C");
   EXPECT_EQ(Take(Escape_EncodeBytes('%', table, "", 0, &length), length), "");

   struct {
      const char *in, *out;
   } decodes[] = {
      {"a%20b", "a b"}, {"100%", "100%"}, {"%4", "%4"},     {"%7e%7E", "~~"},
      {"%%41", "%%41"}, {"%4g1", "%4g1"}, {"x%41%", "xA%"},
   };
   for (auto d : decodes) {
      EXPECT_EQ(Take(Escape_DecodeBytes('%', d.in, strlen(d.in), &length), length), d.out) << d.in;
   }
}

}  // namespace
