/*
 * Checks the formatting engine and the bounded string functions by comparing their exact output.
 * Most formatting cases go through Fmt and so through the heap path of Str_Asprintf. The locale
 * cases call StrFormat_Engine directly with their own grouping and decimal point, and the
 * Str_Snprintf cases cover truncation in a fixed buffer. Calls that panic are run as death tests.
 */
#include "lib/string/str.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/string/strFormat.h"

namespace {

// Formats through the heap path; the format is not a literal here, so the compiler does not check
// it, which is what lets the table hold deliberately odd formats.
template <typename... Args>
std::string Fmt(const char *format, Args... args) {
   size_t length = 0;
   char *text = Str_Asprintf(&length, format, args...);
   // A failed call yields a marker text, so failure cases can be compared like any other result.
   if (text == nullptr) {
      return "<failed>";
   }
   std::string result(text, length);
   // The length must agree with strlen, so a format that emits a NUL byte cannot be tested through
   // this helper.
   EXPECT_EQ(std::strlen(text), length);
   free(text);
   return result;
}

TEST(StrFormat, IntegersAndLiterals) {
   // When both + and space are given, + wins.
   EXPECT_EQ(Fmt("%d|%5d|%-5d|%05d|%+d|% d|%+ d", 42, 42, 42, 42, 42, 42, 42), "42|   42|42   |00042|+42| 42|+42");
   // A precision switches off zero padding: %08.3d of 7 gives five spaces and then 007. Zero with
   // precision 0 prints no digits at all.
   EXPECT_EQ(Fmt("%.3d|%08.3d|%.0d|%d", 7, 7, 0, -7), "007|     007||-7");
   EXPECT_EQ(Fmt("%#o|%#o|%#.0o|%o", 8, 0, 0, 8), "010|0|0|10");
   // Zero gets no 0x prefix, and the prefix counts toward the width: 0x00ff fills exactly six
   // columns.
   EXPECT_EQ(Fmt("%#x|%#X|%#x|%x|%#06x", 255, 255, 0, -1, 255), "0xff|0XFF|0|ffffffff|0x00ff");
   // The value is cut to the named type: 257 - 256 = 1, 65537 - 65536 = 1, and 511 keeps its low
   // eight bits, 255.
   EXPECT_EQ(Fmt("%hhd|%hd|%hhu", 257, 65537, 511), "1|1|255");
   EXPECT_EQ(Fmt("%ld|%lld|%zu|%I64d|%I32d|%jd", LONG_MIN, -5LL, (size_t)7, 1LL << 40, 3, (intmax_t)-1),
             std::to_string(LONG_MIN) + "|-5|7|1099511627776|3|-1");
   EXPECT_EQ(Fmt("%D|%U|%O", 5L, 6UL, 8UL), "5|6|10");
   EXPECT_EQ(Fmt("%p", (void *)255), "FF");
   // A width also applies to a literal percent sign, and the unsupported %a comes out as plain
   // text.
   EXPECT_EQ(Fmt("%5%|%a|%%"), "    %|a|%");
   EXPECT_EQ(Fmt("abc%"), "abc");
   // A negative '*' width means left alignment in its absolute value; a negative '*' precision
   // counts as none given.
   EXPECT_EQ(Fmt("%*d|%*d|%.*s|%.*s", 5, 42, -5, 42, 2, "abc", -1, "abc"), "   42|42   |ab|abc");
   EXPECT_EQ(Fmt("%c%c", 'o', 'k'), "ok");
}

TEST(StrFormat, StringsNeverSplitACharacter) {
   EXPECT_EQ(Fmt("%s|%ls|%S", (char *)nullptr, (wchar_t *)nullptr, (wchar_t *)nullptr), "(null)|(null)|(null)");
   EXPECT_EQ(Fmt("%.2s", "\xC3\xA9!"), "\xC3\xA9");
   // The limit falls inside a two-byte character, so the whole character is dropped.
   EXPECT_EQ(Fmt("%.1s", "\xC3\xA9"), "");
   EXPECT_EQ(Fmt("%.4s", "ab\xE2\x82\xAC"), "ab");
   EXPECT_EQ(Fmt("%5.1s|", "xyz"), "    x|");
   EXPECT_EQ(Fmt("%ls", L"a\u00e9\u20ac\U0001D11E"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E");
   // The precision counts UTF-8 bytes, not wide characters: 1 + 2 = 3 bytes fit, and the
   // three-byte euro sign would make 6, over the limit of 5.
   EXPECT_EQ(Fmt("%.5ls", L"a\u00e9\u20ac"), "a\xC3\xA9");
   EXPECT_EQ(Fmt("%lc", (wint_t)L'A'), "A");
}

TEST(StrFormat, FloatingPoint) {
   // The %g rows sit on both sides of its switch to exponent form: exponent -4 stays fixed and -5
   // does not, while 1234567 has exponent 6, which reaches the default precision of 6. Infinity is
   // padded with spaces even under the 0 flag.
   struct Case {
      const char *format;
      double value;
      const char *expected;
   } cases[] = {
      {"%f", 3.14159, "3.141590"},
      {"%.0f", 100.0, "100"},
      {"%f", 0.0, "0.000000"},
      {"%f", 1e20, "100000000000000000000.000000"},
      {"%.3f", 0.25, "0.250"},
      {"%f", 1e-7, "0.000000"},
      {"%010.2f", -3.5, "-000003.50"},
      {"%#.0f", 2.0, "2."},
      {"%e", 12345.678, "1.234568e+04"},
      {"%.0e", 5.0, "5e+00"},
      {"%#.0e", 5.0, "5.e+00"},
      {"%E", 0.00012, "1.200000E-04"},
      {"%e", 0.0, "0.000000e+00"},
      {"%e", 1e100, "1.000000e+100"},
      {"%g", 0.0001, "0.0001"},
      {"%g", 0.00001, "1e-05"},
      {"%g", 123456.0, "123456"},
      {"%g", 1234567.0, "1.23457e+06"},
      {"%#g", 1.0, "1.00000"},
      {"%g", 0.0, "0"},
      {"%.0g", 26.0, "3e+01"},
      {"%G", 1e-10, "1E-10"},
      {"%e", INFINITY, "inf"},
      {"%E", INFINITY, "INF"},
      {"%f", -INFINITY, "-inf"},
      {"%+f", INFINITY, "+inf"},
      {"%05f", INFINITY, "  inf"},
      {"%f", NAN, "nan"},
      {"%F", NAN, "NAN"},
      {"%G", INFINITY, "INF"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Fmt(c.format, c.value), c.expected) << c.format << " of " << c.value;
   }
   EXPECT_EQ(Fmt("%Lf", 1.5L), "1.500000");
   // The digit string must fit 349 bytes.
   EXPECT_EQ(Fmt("%.400f", 1e300), "<failed>");
   // This asks for 1 + 348 = 349 digits and fails, while %.300f of 1.0 below needs only 301.
   EXPECT_EQ(Fmt("%.348e", 1.0), "<failed>");
   EXPECT_NE(Fmt("%.300f", 1.0), "<failed>");
}

TEST(StrFormat, PositionalArguments) {
   EXPECT_EQ(Fmt("%2$s %1$s", "a", "b"), "b a");
   EXPECT_EQ(Fmt("%1$s %1$s", "x"), "x x");
   // Argument 1 serves as the width of the first conversion and the precision of the second.
   EXPECT_EQ(Fmt("%2$*1$d|%3$.*1$f", 5, 42, 1.25), "   42|1.25000");
   EXPECT_EQ(Fmt("%9$d%8$d%7$d%6$d%5$d%4$d%3$d%2$d%1$d", 1, 2, 3, 4, 5, 6, 7, 8, 9), "987654321");
   // Mixed argument types must each be fetched with their own type.
   EXPECT_EQ(Fmt("%3$s %2$.1f %1$lld", 7LL, 2.5, "z"), "z 2.5 7");
   // Unnumbered conversions continue the running position.
   EXPECT_EQ(Fmt("%s %1$s %s", "a", "b"), "a a b");
}

TEST(StrFormat, CountStoresAndOverflow) {
   int n = -1;
   // Starting at -1 shows that all 64 bits are stored: a narrower store would leave high bits set
   // and the value would not be 4.
   long long big = -1;
   signed char small = -1;
   EXPECT_EQ(Fmt("ab%ncd%lln%hhn", &n, &big, &small), "abcd");
   EXPECT_EQ(n, 2);
   EXPECT_EQ(big, 4);
   EXPECT_EQ(small, 4);
   // Not a literal, so the compiler does not warn about the overflow this case is about.
   const char *volatile tooWide = "x%2147483647d";
   // The total would be 1 + 2147483647, one more than an int return value can hold.
   EXPECT_EQ(Fmt(tooWide, 1), "<failed>");
}

TEST(StrFormat, LocaleGroupingAndDecimalPoint) {
   // The slot is non-null, which selects the fixed-buffer mode, so there is nothing to free.
   auto engine = [](const char *grouping, char sep, const char *point, const char *format, ...) {
      char buf[128];
      char *slot = buf;
      va_list args;
      va_start(args, format);
      int n = StrFormat_Engine(&slot, sizeof buf, grouping, sep, point, format, args);
      va_end(args);
      return n < 0 ? std::string("<failed>") : std::string(buf);
   };
   EXPECT_EQ(engine("\3", ',', ".", "%'d|%'d|%d", 1234567, -999, 1234567), "1,234,567|-999|1234567");
   EXPECT_EQ(engine("\3", ',', ".", "%'u|%'.2f", 1000u, 1234567.891), "1,000|1,234,567.89");
   // Sizes apply from the right and the last one repeats: one group of three, then groups of two.
   EXPECT_EQ(engine("\3\2", ',', ".", "%'d", 123456789), "12,34,56,789");
   // The value 0x7f is CHAR_MAX where char is signed, and ends grouping after the first three
   // digits.
   EXPECT_EQ(engine("\3\x7f", ',', ".", "%'d", 1234567), "1234,567");
   EXPECT_EQ(engine("", ',', ",", "%'d|%.1f", 1234567, 1.5), "1234567|1,5");
}

TEST(StrSnprintf, FixedBufferCutsOnCharacterBoundary) {
   char buf[4];
   EXPECT_EQ(Str_Snprintf(buf, sizeof buf, "%s", "a\xC3\xA9"), 3);
   EXPECT_STREQ(buf, "a\xC3\xA9");
   // Three bytes would fit, but the third is only half a character, so the kept text ends after
   // "ab".
   EXPECT_EQ(Str_Snprintf(buf, sizeof buf, "%s", "ab\xC3\xA9"), -1);
   EXPECT_STREQ(buf, "ab");
   EXPECT_EQ(Str_Snprintf(buf, sizeof buf, "%s", "abcd"), -1);
   EXPECT_STREQ(buf, "abc");
   EXPECT_EQ(Str_Snprintf(buf, sizeof buf, "%s", "\xF0\x9D\x84\x9E"), -1);
   EXPECT_STREQ(buf, "");
   buf[0] = 'x';
   EXPECT_EQ(Str_Snprintf(buf, 0, "abc"), -1);
   EXPECT_EQ(buf[0], 'x');
   char big[16];
   // Text written before the failing conversion stays in the buffer, terminated.
   EXPECT_EQ(Str_Snprintf(big, sizeof big, "ok %.400f", 1e300), -1);
   EXPECT_STREQ(big, "ok ");
}

TEST(StrAsprintf, HeapBufferGrowsAndEmptyFormat) {
   std::string longText(5000, 'q');
   size_t length = 0;
   char *text = Str_Asprintf(&length, "<%s>%d", longText.c_str(), 7);
   ASSERT_NE(text, nullptr);
   EXPECT_EQ(std::string(text), "<" + longText + ">7");
   EXPECT_EQ(length, longText.size() + 3);
   free(text);
   text = Str_Asprintf(&length, "%s", "");
   ASSERT_NE(text, nullptr);
   EXPECT_STREQ(text, "");
   EXPECT_EQ(length, 0u);
   free(text);
   // The value 99 shows that a failed call leaves the length untouched.
   length = 99;
   EXPECT_EQ(Str_Asprintf(&length, "%.400f", 1e300), nullptr);
   EXPECT_EQ(length, 99u);
}

TEST(StrBounded, CopiesAndSearches) {
   char buf[8] = "ab";
   EXPECT_STREQ(Str_Strncat(buf, sizeof buf, "cdefghijk", 3), "abcde");
   // Seven characters and the NUL fill the eight bytes exactly.
   EXPECT_STREQ(Str_Strncat(buf, sizeof buf, "fg", 100), "abcdefg");
   EXPECT_STREQ(Str_Strcpy(buf, "1234567", sizeof buf), "1234567");
   char cat[8] = "123";
   EXPECT_STREQ(Str_Strcat(cat, "4567", sizeof cat), "1234567");
   EXPECT_EQ(Str_Sprintf(buf, sizeof buf, "%d", 1234567), 7);
   EXPECT_EQ(Str_Strnlen("abc", 2), 2u);
   EXPECT_EQ(Str_Strnlen("abc", 10), 3u);

   const char *hay = "abc";
   // The limit covers only "ab", so the match at index 2 is out of reach.
   EXPECT_EQ(Str_Strnstr(hay, "c", 2), nullptr);
   EXPECT_EQ(Str_Strnstr(hay, "c", 3), hay + 2);
   EXPECT_EQ(Str_Strnstr(hay, "", 0), hay);
   EXPECT_EQ(Str_Strnstr(hay, "bc", 100), hay + 1);
   EXPECT_EQ(Str_Strnstr(hay, "abcd", 100), nullptr);

   // Only ASCII letters change case; the two bytes of the accented letter stay as they are in both
   // directions.
   char mixed[] = "AbZ\xC3\x89z";
   EXPECT_STREQ(Str_ToLower(mixed), "abz\xC3\x89z");
   EXPECT_STREQ(Str_ToUpper(mixed), "ABZ\xC3\x89Z");
}

TEST(StrBoundedDeathTest, TooSmallBuffersPanic) {
   char buf[4] = "ab";
   // Each death test runs its statement in a child process, so buf still holds "ab" for the last
   // check.
   EXPECT_DEATH(Str_Sprintf(buf, sizeof buf, "%s", "abcd"), "str\\.c:[0-9]+ Buffer too small");
   EXPECT_DEATH(Str_Strcpy(buf, "abcd", sizeof buf), "Buffer too small");
   EXPECT_DEATH(Str_Strcat(buf, "cd", sizeof buf), "Buffer too small");
   EXPECT_DEATH(Str_Strncat(buf, sizeof buf, "cdef", 2), "Buffer too small");
   // Only the part that would be appended counts.
   EXPECT_STREQ(Str_Strncat(buf, sizeof buf, "cdef", 1), "abc");
}

}  // namespace
