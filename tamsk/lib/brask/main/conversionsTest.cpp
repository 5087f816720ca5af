/*
 * Pins down the accepted syntax, limits and failure kinds of the conversion and string helpers,
 * mostly through tables of input and expected result. Number parsing is wrapped so that the kind
 * of exception becomes a value a table can hold. The cases stress edges where the parsers differ
 * from one another, such as white space and overflow.
 */
#include "tamsk/lib/brask/main/conversions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "tamsk/lib/brask/main/exception.h"

namespace Brask {
namespace {

// Lets one table mix good and bad input, with the two kinds of failure kept apart.
enum class Outcome { kOk, kFormat, kRange };

template <class F>
Outcome Classify(F f) {
   // The range handler comes first, so such an error is reported as kRange even if its type should
   // derive from the format exception. Other exceptions escape and fail the test.
   try {
      f();
      return Outcome::kOk;
   } catch (const NumberRangeException &) {
      return Outcome::kRange;
   } catch (const NumberFormatException &) {
      return Outcome::kFormat;
   }
}

TEST(ConversionsTest, Int32AndUint32) {
   struct Case {
      const char *text;
      Outcome outcome;
      // Wide enough for both tables, since 4294967295 does not fit in an int32_t.
      int64_t value;
   };
   // "99999999999999999999x" is both too large and malformed and must count as a range error,
   // while "12a" has a good number followed by junk.
   Case int32Cases[] = {
      {"", Outcome::kOk, 0},        {"  42 \t\r\n", Outcome::kOk, 42},  {"-2147483648", Outcome::kOk, INT32_MIN},
      {"12a", Outcome::kFormat, 0}, {"2147483648", Outcome::kRange, 0}, {"99999999999999999999x", Outcome::kRange, 0},
      {"+7", Outcome::kOk, 7},      {"1 2", Outcome::kFormat, 0},
   };
   for (const Case &c : int32Cases) {
      int32_t v = 0;
      EXPECT_EQ(Classify([&] { v = StringToInt32(c.text); }), c.outcome) << c.text;
      // A parser that throws never assigns v, so the value is compared just for the successful
      // cases.
      if (c.outcome == Outcome::kOk) {
         EXPECT_EQ(v, c.value) << c.text;
      }
   }
   // "-1" and "-0" differ on purpose: a minus sign is tolerated when the value is zero.
   Case uint32Cases[] = {
      {"4294967295", Outcome::kOk, 4294967295LL},
      {"4294967296", Outcome::kRange, 0},
      {"-1", Outcome::kRange, 0},
      {"-0", Outcome::kOk, 0},
      {"7 ", Outcome::kOk, 7},
      {"7z", Outcome::kFormat, 0},
   };
   for (const Case &c : uint32Cases) {
      uint32_t v = 0;
      EXPECT_EQ(Classify([&] { v = StringToUint32(c.text); }), c.outcome) << c.text;
      if (c.outcome == Outcome::kOk) {
         EXPECT_EQ(v, c.value) << c.text;
      }
   }
}

TEST(ConversionsTest, NarrowAndWideIntegers) {
   EXPECT_EQ(StringToInt8("127"), 127);
   // 128 is a fine 32-bit number, so this failure comes from the narrowing step.
   EXPECT_EQ(Classify([] { StringToInt8("128"); }), Outcome::kRange);
   EXPECT_EQ(StringToInt16("-32768"), -32768);
   EXPECT_EQ(Classify([] { StringToInt16("32768"); }), Outcome::kRange);

   EXPECT_EQ(StringToInt64(""), 0);
   EXPECT_EQ(StringToInt64("-"), 0);
   EXPECT_EQ(StringToInt64("-9223372036854775808"), INT64_MIN);
   EXPECT_EQ(StringToInt64("+12"), 12);
   // One blank on either side is refused here, although the 32-bit table accepts blanks around
   // "42".
   EXPECT_EQ(Classify([] { StringToInt64(" 1"); }), Outcome::kFormat);
   EXPECT_EQ(Classify([] { StringToInt64("1 "); }), Outcome::kFormat);
   EXPECT_EQ(Classify([] { StringToInt64("--1"); }), Outcome::kFormat);
}

TEST(ConversionsTest, FloatingPoint) {
   EXPECT_DOUBLE_EQ(StringToDouble("2.5e3"), 2500.0);
   EXPECT_FLOAT_EQ(StringToFloat("-0.5"), -0.5f);
   // Infinity and NaN are accepted as words; NaN needs isnan because it compares unequal even to
   // itself.
   EXPECT_TRUE(std::isinf(StringToDouble("inf")));
   EXPECT_TRUE(std::isnan(StringToDouble("nan")));
   EXPECT_EQ(Classify([] { StringToDouble("1.0x"); }), Outcome::kFormat);
   EXPECT_EQ(Classify([] { StringToFloat(""); }), Outcome::kFormat);
}

TEST(ConversionsTest, Hex) {
   std::vector<uint8_t> out;
   // The digits pair up across the blanks and in either case: 0a, ff, 10. Encoding them again
   // gives lower case without blanks.
   HexDecode("0 a F f 1 0", out);
   EXPECT_EQ(out, (std::vector<uint8_t>{0x0a, 0xff, 0x10}));
   EXPECT_EQ(HexEncode(out), "0aff10");
   try {
      HexDecode("abc", out);
      // Reached when nothing was thrown, which would otherwise pass unnoticed.
      ADD_FAILURE();
   } catch (const NumberFormatException &e) {
      EXPECT_STREQ(e.what(), "Odd number of hex digits");
   }
   try {
      // White space is the one separator allowed; a colon counts as a bad digit.
      HexDecode("ab:cd", out);
      ADD_FAILURE();
   } catch (const NumberFormatException &e) {
      EXPECT_STREQ(e.what(), "Invalid hex digit");
   }
}

TEST(ConversionsTest, Base64) {
   struct Case {
      std::string bytes;
      const char *text;
   };
   // The single zero byte is built with a count because a "\0" literal would turn into an empty
   // string. The lengths 1 to 4 cover two, one and no padding characters, and then a second group.
   Case cases[] = {{"", ""}, {std::string(1, '\0'), "AA=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"abcd", "YWJjZA=="}};
   for (const Case &c : cases) {
      EXPECT_EQ(Base64Encode(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size()), c.text);
      EXPECT_EQ(Base64Decode(c.text), c.bytes);
   }
   // A blank inside the text is skipped.
   EXPECT_EQ(Base64Decode("YW Jj"), "abc");
   // Filled beforehand to show that a failed decode empties the vector.
   std::vector<uint8_t> out{1, 2, 3};
   EXPECT_THROW(Base64Decode("YW*j", out), Base64FormatException);
   EXPECT_TRUE(out.empty());
}

TEST(ConversionsTest, UuidIsCanonicalAndRandom) {
   std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
   std::string a = GenerateUuid();
   std::string b = GenerateUuid();
   EXPECT_TRUE(std::regex_match(a, form)) << a;
   // Two random UUIDs could be equal in theory, but the chance is too small to matter.
   EXPECT_NE(a, b);
}

TEST(ConversionsTest, StringUtilities) {
   EXPECT_EQ(ToLower("AbC-Z"), "abc-z");
   EXPECT_EQ(CaseInsensitiveCompare(std::string("HeLLo"), std::string("hello")), 0);
   EXPECT_LT(CaseInsensitiveCompare(std::string("ab"), std::string("abc")), 0);
   // The overload taking a C string returns exactly -1 when its first argument ends early, and the
   // next character when the second does, so these checks compare values and not just signs.
   EXPECT_EQ(CaseInsensitiveCompare("ab", std::string("abc")), -1);
   EXPECT_EQ(CaseInsensitiveCompare("abc", std::string("AB")), 'c');
   EXPECT_EQ(CaseInsensitiveCompare("x", std::string()), 'x');
   EXPECT_TRUE(StartsWith(std::string("abc"), ""));
   EXPECT_FALSE(StartsWith(std::string(""), "a"));
   EXPECT_FALSE(StartsWith(std::string("ab"), std::string("abc")));
   EXPECT_TRUE(StartsWithIgnoreCase("Content-Type", "content-"));
   // Two literals select the overload for plain C strings; the next line goes through the
   // std::string one, with a suffix longer than the text.
   EXPECT_TRUE(EndsWith("file.gz", ".gz"));
   EXPECT_FALSE(EndsWith(std::string("gz"), ".gz"));
   EXPECT_EQ(Trim(" \t a b \n"), "a b");
   EXPECT_EQ(Trim("   "), "");
   // The given lengths count, not the terminators: two characters of "cdef" are taken.
   EXPECT_EQ(Concat("ab", 2, "cdef", 2, "g", 1), "abcdg");
}

TEST(ConversionsTest, Tokenize) {
   // The old entry shows that the output is emptied even when no piece is found.
   std::vector<std::string> out{"stale"};
   EXPECT_EQ(Tokenize(" \r\n\t", out), 0u);
   EXPECT_TRUE(out.empty());
   EXPECT_EQ(Tokenize("  a bb\tccc ", out), 3u);
   EXPECT_EQ(out, (std::vector<std::string>{"a", "bb", "ccc"}));
   // Neighbouring commas count as one gap, so there are two pieces and no empty one between them.
   EXPECT_EQ(Tokenize("x,,y", out, ","), 2u);
}

TEST(ConversionsTest, GlobToRegex) {
   struct Case {
      const char *glob;
      const char *regex;
   };
   // "a,b}" has no open group and keeps its comma and brace, and the escaped braces in the fourth
   // pattern start no group either.
   Case cases[] = {
      {"*.log", "^.*\\.log$"},      {"{a,b}", "^(a|b)$"},   {"file?[0-9]", "^file.[0-9]$"},
      {"\\*\\{x\\}", "^\\*\\{x}$"}, {"a,b}", "^a,b}$"},     {"dir/x+y", "^dirx\\+y$"},
      {"\\\\", "^\\\\$"},           {"trail\\", "^trail$"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(GlobToRegex(c.glob), c.regex) << c.glob;
   }
   // Runs a translated pattern through std::regex as well, since matching text alone would not
   // prove that it compiles and matches.
   EXPECT_TRUE(std::regex_match("ravik.log", std::regex(GlobToRegex("*.{log,gz}"))));
}

TEST(ConversionsTest, SplitCommandLine) {
   std::vector<std::string> out;
   // In the raw literal the backslash reaches the splitter, which turns the escaped quote into a
   // plain one. The empty pair of quotes must give an empty argument and not vanish.
   SplitCommandLine(R"(/bin/x -a "two words" back\"slash "")", out);
   EXPECT_EQ(out, (std::vector<std::string>{"/bin/x", "-a", "two words", "back\"slash", ""}));
}

}  // namespace
}  // namespace Brask
