/*
 * Checks the encoding-name lookups, the buffer conversions and the code-point text functions
 * through their public interface. Returned strings pass through a helper that frees them and turns
 * null into a visible marker, so a failed call shows up as an ordinary mismatch. Non-ASCII text is
 * written as escaped bytes, which keeps byte counts and code-point counts visible in each case.
 * Panics are checked with death tests, which match the message of the dying process.
 */
#include "lib/unicode/unicode.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

namespace {

// The library's strings come from malloc, so unique_ptr needs free here instead of its default
// delete.
struct FreeDeleter {
   void operator()(void *p) const { free(p); }
};
using Text = std::unique_ptr<char, FreeDeleter>;

// Takes ownership of p. The returned string is built before owned goes out of scope, so the copy
// is finished when the block is freed.
std::string Take(char *p) {
   Text owned(p);
   return p ? std::string(p) : std::string("<null>");
}

// Covers letter case, punctuation, aliases and numeric code pages. Note that "csISO2022JP" and
// "ISO-2022-JP" are expected to give different numbers, 293 and 29.
TEST(UnicodeEncodingNames, LookupsByNameAliasAndCodePage) {
   struct Case {
      const char *name;
      StringEncoding expected;
   } cases[] = {
      {"windows-1252", STRING_ENCODING_WINDOWS_1252},
      {"Windows-1252", STRING_ENCODING_WINDOWS_1252},
      {"WINDOWS-1252", STRING_ENCODING_WINDOWS_1252},  // not a code-page prefix: found by normalising
      {"cp1252", STRING_ENCODING_WINDOWS_1252},
      {"windows-20127", STRING_ENCODING_US_ASCII},
      {"windows-28591", STRING_ENCODING_ISO_8859_1},
      {"windows-65001", STRING_ENCODING_UTF8},
      {"Shift_JIS", 27},
      {"EUC-JP", STRING_ENCODING_UNKNOWN},  // a row that is not supported
      {"UTF-8", STRING_ENCODING_UTF8},
      {"utf8", STRING_ENCODING_UTF8},
      {"Utf_8", STRING_ENCODING_UTF8},
      {"US-ASCII", STRING_ENCODING_US_ASCII},
      {"latin1", STRING_ENCODING_ISO_8859_1},
      {"UTF-16LE", STRING_ENCODING_UTF16_LE},
      {"ASMO-708", 13},
      {"csISO2022JP", 293},
      {"ISO-2022-JP", 29},
      {"no-such-encoding", STRING_ENCODING_UNKNOWN},
      {"windows-99999", STRING_ENCODING_UNKNOWN},
   };
   // The name is streamed into each check because a failure inside the loop would not otherwise
   // tell which row it came from.
   for (const Case &c : cases) {
      EXPECT_EQ(Unicode_EncodingNameToEnum(c.name), c.expected) << c.name;
      // The second lookup comes from the cache and must agree.
      EXPECT_EQ(Unicode_EncodingNameToEnum(c.name), c.expected) << c.name;
   }
}

// The name returned for a number need not be the alias that found it: "ASMO-708" looks up as 13,
// and 13 is named "ISO-8859-6".
TEST(UnicodeEncodingNames, PreferredNamesAndValidity) {
   EXPECT_STREQ(Unicode_EncodingEnumToName(STRING_ENCODING_US_ASCII), "ASCII");
   EXPECT_STREQ(Unicode_EncodingEnumToName(STRING_ENCODING_ISO_8859_1), "ISO-8859-1");
   EXPECT_STREQ(Unicode_EncodingEnumToName(STRING_ENCODING_UTF8), "UTF-8");
   EXPECT_STREQ(Unicode_EncodingEnumToName(13), "ISO-8859-6");
   EXPECT_STREQ(Unicode_EncodingEnumToName(320), "ibm-1386");
   EXPECT_TRUE(Unicode_IsEncodingValid(0));
   // 323 is the last valid number, one below STRING_ENCODING_MAX_SPECIFIED.
   EXPECT_TRUE(Unicode_IsEncodingValid(323));
   EXPECT_FALSE(Unicode_IsEncodingValid(324));
   EXPECT_FALSE(Unicode_IsEncodingValid(-1));
   // Only the default placeholder is replaced by the current encoding; a concrete encoding must
   // come back unchanged.
   EXPECT_EQ(Unicode_ResolveEncoding(STRING_ENCODING_DEFAULT), Unicode_GetCurrentEncoding());
   EXPECT_EQ(Unicode_ResolveEncoding(STRING_ENCODING_UTF16_BE), STRING_ENCODING_UTF16_BE);
   EXPECT_DEATH(Unicode_EncodingEnumToName(500), "NOT_REACHED");
}

TEST(UnicodeConversion, BuffersToUtf8) {
   // The single Latin-1 byte 0xE9 becomes the two UTF-8 bytes 0xC3 0xA9. The next check expects
   // the same result when the length is found from the terminator.
   EXPECT_EQ(Take(Unicode_AllocWithLength("caf\xE9", 4, STRING_ENCODING_ISO_8859_1)), "caf\xC3\xA9");
   EXPECT_EQ(Take(Unicode_AllocWithLength("caf\xE9", -1, STRING_ENCODING_ISO_8859_1)), "caf\xC3\xA9");
   // Length -1 stops at the encoding's zero unit, not at the first zero byte.
   const char utf16[] = {'h', 0, 'i', 0, 0, 0};
   EXPECT_EQ(Take(Unicode_AllocWithLength(utf16, -1, STRING_ENCODING_UTF16_LE)), "hi");
   const char utf32[] = {0, 0, 0, 'x', 0, 0, 0, 0};
   // The first three bytes of big-endian 'x' are zero, so a search by single bytes would report an
   // empty buffer.
   EXPECT_EQ(Take(Unicode_AllocWithLength(utf32, -1, STRING_ENCODING_UTF32_BE)), "x");
   EXPECT_EQ(Unicode_AllocWithLength(nullptr, 3, STRING_ENCODING_UTF8), nullptr);
}

TEST(UnicodeConversion, Utf8ToEncodings) {
   // One byte at or above 0x80 makes the whole ASCII conversion fail; nothing is dropped or
   // replaced.
   EXPECT_EQ(Unicode_GetAllocBytes("caf\xC3\xA9", STRING_ENCODING_US_ASCII), nullptr);
   EXPECT_EQ(Take(static_cast<char *>(Unicode_GetAllocBytes("cafe", STRING_ENCODING_US_ASCII))), "cafe");
   EXPECT_EQ(Take(static_cast<char *>(Unicode_GetAllocBytes("caf\xC3\xA9", STRING_ENCODING_ISO_8859_1))), "caf\xE9");
   EXPECT_EQ(Unicode_GetAllocBytes("\xE2\x82\xAC", STRING_ENCODING_ISO_8859_1), nullptr);  // strict
   Text utf16(static_cast<char *>(Unicode_GetAllocBytes("A\xC3\xA9", STRING_ENCODING_UTF16_LE)));
   // ASSERT stops the test here on null, since the next line reads through the pointer.
   ASSERT_NE(utf16, nullptr);
   // Six bytes are compared: two units of text and the two-byte terminator. The explicit length is
   // needed on both sides because the data contains zero bytes.
   EXPECT_EQ(std::string(utf16.get(), 6), std::string("A\0\xE9\0\0\0", 6));
   // 0xC3 opens a two-byte sequence that never finishes, so the input is malformed.
   EXPECT_EQ(Unicode_GetAllocBytes("\xC3", STRING_ENCODING_UTF16_LE), nullptr);
   EXPECT_EQ(Unicode_GetAllocBytes(nullptr, STRING_ENCODING_UTF8), nullptr);
}

TEST(UnicodeConversion, ValidityAndEscaping) {
   EXPECT_TRUE(Unicode_IsBufferValid(nullptr, 5, STRING_ENCODING_UTF8));
   EXPECT_TRUE(Unicode_IsBufferValid("h\xC3\xA9", -1, STRING_ENCODING_UTF8));
   // The same bytes are invalid as UTF-8 and ASCII but valid as ISO-8859-1, so the answer depends
   // on the encoding passed.
   EXPECT_FALSE(Unicode_IsBufferValid("h\xE9", -1, STRING_ENCODING_UTF8));
   EXPECT_FALSE(Unicode_IsBufferValid("h\xE9", -1, STRING_ENCODING_US_ASCII));
   EXPECT_TRUE(Unicode_IsBufferValid("h\xE9", -1, STRING_ENCODING_ISO_8859_1));
   // Covers each kind of escaped byte: the backslash, a control character, DEL and a byte with its
   // high bit set. Plain letters stay as they are.
   EXPECT_EQ(Take(Unicode_EscapeBuffer("a\\b\x01\x7F\xC3", -1, STRING_ENCODING_UTF8)), "a\\x5Cb\\x01\\x7F\\xC3");
}

TEST(UnicodeCodePoints, SubstringsCountCodePoints) {
   const char *hello = "h\xC3\xA9llo";
   EXPECT_EQ(Unicode_LengthInCodePoints(hello), 5);
   EXPECT_EQ(Unicode_LengthInCodePoints("\xC3"), -1);
   // The rows cover a range holding a two-byte character, starts beyond and before the text, a
   // negative length, a length past the end, a start exactly at the end and a zero length.
   struct Case {
      ssize_t start, length;
      const char *expected;
   } cases[] = {
      {1, 3, "\xC3\xA9ll"}, {9, 2, ""}, {-1, 2, ""}, {0, -1, hello}, {3, 10, "lo"}, {5, 1, ""}, {0, 0, ""},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Take(Unicode_Substr(hello, c.start, c.length)), c.expected) << c.start << "," << c.length;
   }
   EXPECT_DEATH(Unicode_Substr("\xC3", 0, 1), "Unicode_Substr: invalid UTF8 string");
}

TEST(UnicodeCodePoints, FindFirstAndLast) {
   const char *text = "\xC3\xA9x\xC3\xA9x\xC3\xA9";  // é x é x é
   EXPECT_EQ(Unicode_FindSubstrInRange(text, 0, -1, "\xC3\xA9x", 0, -1), 0);
   // Starting at 1 skips the match at 0. The result 2 still counts from the beginning of the text,
   // not of the range.
   EXPECT_EQ(Unicode_FindSubstrInRange(text, 1, -1, "\xC3\xA9x", 0, -1), 2);
   EXPECT_EQ(Unicode_FindLastSubstrInRange(text, 0, -1, "\xC3\xA9x", 0, -1), 2);
   EXPECT_EQ(Unicode_FindLastSubstrInRange(text, 0, -1, "x", 0, -1), 3);
   EXPECT_EQ(Unicode_FindSubstrInRange(text, 0, 2, "x\xC3\xA9", 0, -1), -1);  // runs past the range
   EXPECT_EQ(Unicode_FindSubstrInRange(text, 0, -1, "zx", 1, 1), 1);  // a range of the search text
   // An empty search text is found at the start of the range, here 2.
   EXPECT_EQ(Unicode_FindSubstrInRange(text, 2, -1, "", 0, -1), 2);
   EXPECT_EQ(Unicode_FindSubstrInRange(text, 0, -1, "q", 0, -1), -1);
   EXPECT_DEATH(Unicode_FindLastSubstrInRange(text, 0, -1, "\xFF", 0, -1),
                "Unicode_FindLastSubstrInRange: invalid UTF8 string");
}

// Expected values are exact, not just signs, because the function returns only -1, 0 or 1.
TEST(UnicodeCodePoints, CompareRange) {
   struct Case {
      const char *a;
      const char *b;
      bool ignoreCase;
      int expected;
   } cases[] = {
      {"ABC", "abc", true, 0},
      {"ABC", "abc", false, -1},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", true, 0},  // Été vs éTÉ
      {"\xF0\x9F\x98\x80", "\xEF\xBF\xBD", false, 1},  // U+1F600 > U+FFFD, not by code unit
      {"\xEF\xBF\xBD", "\xF0\x9F\x98\x80", false, -1},
      {"ab", "abc", false, -1},
      {"abc", "ab", false, 1},
      {"", "", false, 0},
      {"\xC3", "a", false, -1},  // unconvertible
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Unicode_CompareRange(c.a, 0, -1, c.b, 0, -1, c.ignoreCase), c.expected) << c.a << " vs " << c.b;
   }
   // The ranges leave out "xx" in front and "yy" behind, so equality shows that characters outside
   // them take no part.
   EXPECT_EQ(Unicode_CompareRange("xxABC", 2, 3, "abcyy", 0, 3, true), 0);
}

TEST(UnicodeText, JoinFormatReplaceAndTokens) {
   // The expected literal is split because a hex escape takes in every hex digit that follows:
   // written together, \xA9c would be read as one escape. The empty argument adds nothing and does
   // not end the list.
   EXPECT_EQ(Take(Unicode_Join("a", "\xC3\xA9", "", "c", nullptr)),
             "a\xC3\xA9"
             "c");
   EXPECT_EQ(Unicode_Join(nullptr, "a", nullptr), nullptr);
   EXPECT_EQ(Take(Unicode_Format("%s-%d", "x", 7)), "x-7");
   EXPECT_EQ(Take(Unicode_Duplicate("\xC3\xA9")), "\xC3\xA9");

   const char *dest = "h\xC3\xA9llo";
   // Both ranges count code points: three points from 1 are replaced by the single "Y".
   EXPECT_EQ(Take(Unicode_ReplaceRange(dest, 1, 3, "XYZ", 1, 1)), "hYo");
   EXPECT_EQ(Take(Unicode_ReplaceRange(dest, -1, 0, "!", 0, -1)), "h\xC3\xA9llo!");
   // A negative length reaches to the end, so the whole text is replaced by nothing and an empty
   // string, not null, comes back.
   EXPECT_EQ(Take(Unicode_ReplaceRange(dest, 0, -1, "", 0, -1)), "");

   // One index is carried through the calls below, so their order matters. The run " ,, " between
   // "two" and "three" must count as one separator.
   int index = 0;
   const char *line = "  one,two ,, three";
   EXPECT_EQ(Take(Util_GetNextToken(&index, line, " ,")), "one");
   EXPECT_EQ(Take(Util_GetNextToken(&index, line, " ,")), "two");
   EXPECT_EQ(Take(Util_GetNextToken(&index, line, " ,")), "three");
   EXPECT_EQ(Util_GetNextToken(&index, line, " ,"), nullptr);
}

}  // namespace
