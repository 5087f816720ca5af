/*
 * Checks the converters between UTF-8, UTF-16LE, UTF-32 and named encodings, mostly by running
 * tables of byte strings through one call and comparing status, length and bytes. Where a
 * conversion succeeds, the test owns the returned buffer: it compares the counted bytes, looks at
 * the zero bytes behind them where the result is a byte text, then frees it. The last group is
 * different, since it needs a process that has not yet chosen its code set, and so it sets
 * environment variables in a child and reads the verdict from the exit code.
 */
#include "lib/unicode/codeset.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

// Takes an explicit length so that zero bytes inside UTF-16 output, such as 41 00 E9 00, are
// compared and not taken as the end.
std::string Bytes(const char *p, size_t n) { return std::string(p, n); }

// Every successful result is followed by four zero bytes that its length does not count.
void ExpectFourZeros(const char *out, size_t len) {
   // Reads out[len] to out[len + 3], so a result may be passed here only if its buffer holds at
   // least four bytes more than its length.
   for (size_t i = 0; i < 4; i++) {
      EXPECT_EQ(out[len + i], '\0') << "terminator byte " << i;
   }
}

// The first row traced: bytes 3D D8 00 DE are the units D83D and DE00, and 0x10000 + (0x3D << 10)
// + 0x200 gives U+1F600, which is F0 9F 98 80 in UTF-8.
TEST(CodeSetUtf16, SurrogatePairsAndLoneSurrogates) {
   struct Case {
      std::string in;
      bool ok;
      std::string out;
   } cases[] = {
      {std::string("\x3D\xD8\x00\xDE", 4), true, "\xF0\x9F\x98\x80"},  // D83D DE00
      {std::string("\x00\xDE", 2), false, ""},  // lone low surrogate
      {std::string("\x3D\xD8", 2), false, ""},  // high surrogate at the end
      {std::string("\x3D\xD8\x41\x00", 4), false, ""},  // high surrogate then 'A'
      {std::string("\x41\x00\xE9\x00", 4), true, "A\xC3\xA9"},
      {std::string("\x41\x00\x42", 3), false, ""},  // odd length
      {std::string(), true, ""},
   };
   for (const Case &c : cases) {
      char *out = nullptr;
      // Starts at a wrong value, so the empty input passes only if the call really stores a length
      // of 0.
      size_t len = 99;
      // ASSERT leaves the test on a mismatch, so the buffer below is read only after the status
      // was the expected one. The input size is printed because the UTF-16 bytes are not readable
      // text.
      ASSERT_EQ(CodeSet_Utf16leToUtf8(c.in.data(), c.in.size(), &out, &len), c.ok) << c.in.size();
      if (c.ok) {
         EXPECT_EQ(Bytes(out, len), c.out);
         ExpectFourZeros(out, len);
         free(out);
      }
   }
}

// The last row decodes to 0x110000, one past the highest code point, so its byte pattern is
// regular and the range check alone must refuse it.
TEST(CodeSetUtf16, FromUtf8RejectsSurrogatesAndMalformedInput) {
   struct Case {
      std::string in;
      bool ok;
      std::string out;
   } cases[] = {
      {"\xF0\x9F\x98\x80", true, std::string("\x3D\xD8\x00\xDE", 4)},
      {"A\xC3\xA9", true, std::string("\x41\x00\xE9\x00", 4)},
      {"\xED\xA0\x80", false, ""},  // an encoded surrogate
      {"\xC3", false, ""},  // cut sequence
      {"\xF4\x90\x80\x80", false, ""},
   };
   for (const Case &c : cases) {
      char *out = nullptr;
      size_t len = 0;
      ASSERT_EQ(CodeSet_Utf8ToUtf16le(c.in.data(), c.in.size(), &out, &len), c.ok) << c.in;
      if (c.ok) {
         EXPECT_EQ(Bytes(out, len), c.out);
         ExpectFourZeros(out, len);
         free(out);
      }
   }
}

// The accepted rows sit on the edges of the refused ones: ED 9F BF is U+D7FF, just below the
// surrogates, and F4 8F BF BF is U+10FFFF, the last code point.
TEST(CodeSetUtf8, ValidationFollowsWellFormedUtf8) {
   struct Case {
      std::string in;
      bool valid;
   } cases[] = {
      {"\xC0\x80", false},  // overlong NUL
      {"\xE0\x9F\xBF", false},  // overlong three-byte form
      {"\xED\xA0\x80", false},  // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},
      {"\xE2\x82", false},  // cut at the end
      {"\xEF\xBF\xBF", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xED\x9F\xBF", true},
      {std::string("a\0b", 3), true},  // a NUL is a character
      {"", true},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(CodeSet_IsValidUTF8(c.in.data(), c.in.size()), c.valid) << c.in;
   }
   // This variant gets no length, so the text must end at its first zero byte.
   EXPECT_TRUE(CodeSet_IsValidUTF8String("h\xC3\xA9llo"));
   EXPECT_FALSE(CodeSet_IsValidUTF8String("\xC0\x80"));
}

// A return of 0 stands for overlong, cut and wrongly continued sequences alike. The code point is
// compared only for a nonzero length.
TEST(CodeSetUtf8, DecoderReportsLengthOrZero) {
   struct Case {
      std::string in;
      int len;
      uint32_t cp;
   } cases[] = {
      {"A", 1, 0x41},
      {"\xC3\xA9", 2, 0xE9},
      {"\xE2\x82\xAC", 3, 0x20AC},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xED\xA0\x80", 3, 0xD800},  // decodes; callers reject surrogates themselves
      {"\xE0\x80\x80", 0, 0},
      {"\xF0\x80\x80\x80", 0, 0},
      {"\xC1\xBF", 0, 0},
      {"\xC3", 0, 0},
      {"\xC3\x41", 0, 0},
   };
   for (const Case &c : cases) {
      uint32_t cp = 0;
      EXPECT_EQ(CodeSet_GetUtf8(c.in.data(), c.in.data() + c.in.size(), &cp), c.len) << c.in;
      if (c.len) {
         EXPECT_EQ(cp, c.cp);
      }
   }
}

TEST(CodeSetNamed, LenientConversionStopsAtInvalidByte) {
   // The literal is split because a hex escape takes in all hex digits that follow: "\xA9cd" would
   // be one oversized escape, not A9 followed by "cd".
   const char in[] =
      "ab\xC3\xA9"
      "cd\xFF"
      "ef";
   char *out = nullptr;
   size_t len = 0;
   // The size leaves out the literal's final zero. With this flag the call still succeeds at the
   // byte FF, but "ef" behind it is missing from the result.
   ASSERT_TRUE(CodeSet_GenericToGeneric("UTF-8", in, sizeof in - 1, "ISO-8859-1", CSGTG_TRANSLIT, &out, &len));
   EXPECT_EQ(Bytes(out, len),
             "ab\xE9"
             "cd");
   ExpectFourZeros(out, len);
   free(out);

   EXPECT_FALSE(CodeSet_GenericToGeneric("UTF-8", in, sizeof in - 1, "ISO-8859-1", CSGTG_NORMAL, &out, &len));
}

TEST(CodeSetNamed, StrictFailsOnUnrepresentableAndUnknownEncodings) {
   char *out = nullptr;
   size_t len = 0;
   const char euro[] = "\xE2\x82\xAC";
   EXPECT_FALSE(CodeSet_GenericToGeneric("UTF-8", euro, 3, "ISO-8859-1", CSGTG_NORMAL, &out, &len));
   EXPECT_FALSE(CodeSet_GenericToGeneric("UTF-8", "a", 1, "NO-SUCH-ENCODING", CSGTG_NORMAL, &out, &len));

   // Large inputs grow the buffer through several passes.
   std::string big(100000, '\xE9');
   // Each E9 byte becomes the two bytes C3 A9, so 100000 bytes in give 200000 out.
   ASSERT_TRUE(CodeSet_GenericToGeneric("ISO-8859-1", big.data(), big.size(), "UTF-8", CSGTG_NORMAL, &out, &len));
   EXPECT_EQ(len, 200000u);
   EXPECT_EQ(Bytes(out, 2), "\xC3\xA9");
   ExpectFourZeros(out, len);
   free(out);
}

TEST(CodeSetNamed, ValidateInNamedEncoding) {
   // Empty input passes even though the encoding name is unknown.
   EXPECT_TRUE(CodeSet_Validate("", 0, "NO-SUCH-ENCODING"));
   EXPECT_TRUE(CodeSet_Validate("\xE9t\xE9", 3, "ISO-8859-1"));
   EXPECT_FALSE(CodeSet_Validate("\xE9", 1, "UTF-8"));
   // In Shift_JIS 0x81 is the first byte of a two-byte character, so alone it is incomplete.
   EXPECT_FALSE(CodeSet_Validate("\x81", 1, "SHIFT_JIS"));
}

TEST(CodeSetUtf32, ConversionsBothWays) {
   uint32_t *cps = nullptr;
   size_t n = 0;
   ASSERT_TRUE(CodeSet_UTF8ToUTF32("a\xC3\xA9\xF0\x9F\x98\x80", &cps, &n));
   ASSERT_EQ(n, 3u);
   EXPECT_EQ(cps[1], 0xE9u);
   // The count of 3 leaves out the closing zero, which the way back needs because it is given no
   // length.
   EXPECT_EQ(cps[3], 0u);
   char *back = nullptr;
   ASSERT_TRUE(CodeSet_UTF32ToUTF8(cps, &back));
   EXPECT_STREQ(back, "a\xC3\xA9\xF0\x9F\x98\x80");
   free(back);
   free(cps);

   EXPECT_FALSE(CodeSet_UTF8ToUTF32("\xC3", &cps, &n));
   const uint32_t tooLarge[] = {0x110000, 0};
   EXPECT_FALSE(CodeSet_UTF32ToUTF8(tooLarge, &back));
}

TEST(CodeSetUtf32, BoundedConversionStopsAtWholeCharacters) {
   const uint32_t in[] = {'a', 0xE9, 0x20AC};
   uint8_t out[4];
   const uint32_t *src = in;
   uint8_t *dst = out;
   // 'a' takes one byte and U+00E9 two, leaving one of the four, while U+20AC needs three. Both
   // pointers therefore stay after the second character.
   EXPECT_EQ(ConvertUTF32toUTF8(&src, in + 3, &dst, out + sizeof out, CONVERSION_STRICT), CONVERSION_TARGET_EXHAUSTED);
   EXPECT_EQ(src, in + 2);  // the euro sign did not fit and was not started
   EXPECT_EQ(dst, out + 3);

   const uint32_t bad[] = {'a', 0xD800, 'b'};
   src = bad;
   dst = out;
   EXPECT_EQ(ConvertUTF32toUTF8(&src, bad + 3, &dst, out + sizeof out, CONVERSION_STRICT), CONVERSION_SOURCE_ILLEGAL);
   // The source pointer rests on the refused unit itself, so a caller can tell which one it was.
   EXPECT_EQ(src, bad + 1);

   const uint32_t big[] = {0x110000};
   src = big;
   dst = out;
   // Lenient mode writes U+FFFD (EF BF BD) in place of the value and still reports the source as
   // illegal.
   EXPECT_EQ(ConvertUTF32toUTF8(&src, big + 1, &dst, out + sizeof out, CONVERSION_LENIENT), CONVERSION_SOURCE_ILLEGAL);
   EXPECT_EQ(std::string(reinterpret_cast<char *>(out), dst - out), "\xEF\xBF\xBD");
}

}  // namespace

namespace {

// The current code set is decided once per process, so each case runs in a fresh child.
void ExpectCodeSetFromEnvironment(const char *encoding, bool broken, const std::string &expected) {
   // The threadsafe style starts the test binary anew for the child, so no code set chosen earlier
   // in the parent is inherited.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // Both variables are cleared first, so the parent's own environment cannot decide the result.
   // The comparison happens in the child, and only its exit code comes back: 0 for a match.
   EXPECT_EXIT(
      {
         unsetenv("G_FILENAME_ENCODING");
         unsetenv("G_BROKEN_FILENAMES");
         if (encoding) setenv("G_FILENAME_ENCODING", encoding, 1);
         if (broken) setenv("G_BROKEN_FILENAMES", "", 1);
         std::string got = CodeSet_GetCurrentCodeSet();
         char *locale = CodeSet_GetLocaleCodeSet();
         std::string want = expected == "@locale" ? locale : expected;
         free(locale);
         exit(got == want ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// With a comma-separated list the first entry decides. An expected "@locale" is a marker: the
// child replaces it with the name its own locale yields, so the case holds on machines with
// different locales.
TEST(CodeSetCurrent, ChosenFromTheEnvironment) {
   ExpectCodeSetFromEnvironment("ISO-8859-1,UTF-8", false, "ISO-8859-1");
   ExpectCodeSetFromEnvironment("@locale,ISO-8859-1", false, "@locale");
   ExpectCodeSetFromEnvironment("", false, "UTF-8");
   ExpectCodeSetFromEnvironment(nullptr, true, "@locale");
   ExpectCodeSetFromEnvironment(nullptr, false, "UTF-8");
}

}  // namespace
