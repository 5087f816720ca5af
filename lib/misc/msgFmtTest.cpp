/*
 * Exercises the scanner, the collection of arguments and the formatting from records, mostly
 * through tables of formats with expected results. The scanner tests log callbacks as strings, the
 * collection tests go through a variadic helper that owns the array, and the formatting tests
 * build records by hand so that they can pair a conversion with a record of the wrong type. The
 * last tests cover fixed and heap output buffers and digit grouping.
 */
#include "lib/misc/msgFmt.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "lib/misc/err.h"
#include "lib/string/strFormat.h"

namespace {

// Keeps both kinds of callback in one sequence, so a comparison checks their order as well as
// their content.
struct ScanLog {
   std::vector<std::string> events;
};

// Uses the length because a run is a slice of the format and usually has no terminator of its own;
// empty runs show up as "L:".
int OnLiteral(void *data, const char *text, int length) {
   static_cast<ScanLog *>(data)->events.push_back("L:" + std::string(text, length));
   return 0;
}

// Logs position and specifier as "S:2:s" for "%2$s"; an unnumbered conversion shows its ordinal in
// the same place.
int OnSpec(void *data, const char *pos, unsigned posLength, const char *spec, unsigned specLength) {
   static_cast<ScanLog *>(data)->events.push_back("S:" + std::string(pos, posLength) + ":" +
                                                  std::string(spec, specLength));
   return 0;
}

TEST(MsgFmtScan, ReportsLiteralsAndConversions) {
   struct Case {
      const char *format;
      int rc;
      // For failing formats this lists what was reported before the error: "%1$s %s" still logs
      // its first conversion, but not the space before the second.
      std::vector<std::string> events;
   } cases[] = {
      {"%s%%", 0, {"L:", "S:1:s", "L:", "L:%"}},
      {"a%-5.2ldb", 0, {"L:a", "S:1:-5.2ld", "L:b"}},
      {"%2$s %1$s", 0, {"L:", "S:2:s", "L: ", "S:1:s", "L:"}},
      {"%10d", 0, {"L:", "S:1:10d", "L:"}},  // digits without '$' are the width
      {"%1$s %s", -2, {"L:", "S:1:s"}},
      {"%s %1$s", -2, {"L:", "S:1:s"}},
      {"%q", -2, {}},
      {"abc%", -2, {}},
      {"%12", -2, {}},
      {"%y", -2, {}},
      {"", 0, {"L:"}},
   };
   for (const Case &c : cases) {
      ScanLog log;
      EXPECT_EQ(MsgFmt_ScanFormat(OnLiteral, OnSpec, &log, c.format), c.rc) << c.format;
      EXPECT_EQ(log.events, c.events) << c.format;
   }
}

// A negative result must come back unchanged and end the scan, while a positive one must neither
// stop it nor leak into the result.
TEST(MsgFmtScan, CallbackResults) {
   auto stop = [](void *, const char *, unsigned, const char *, unsigned) { return -7; };
   EXPECT_EQ(MsgFmt_ScanFormat(nullptr, stop, nullptr, "x%dy"), -7);
   auto positive = [](void *, const char *, int) { return 3; };
   auto ok = [](void *, const char *, unsigned, const char *, unsigned) { return 0; };
   EXPECT_EQ(MsgFmt_ScanFormat(positive, ok, nullptr, "x%dy"), 0);
}

// Collects the arguments of a format; the error text on failure.
struct Collected {
   // The defaults matter for a failed collection: the destructor then passes a null array and a
   // count of 0, which MsgFmt_FreeArgs accepts. Copying a Collected would free the array twice.
   bool ok = false;
   std::string error;
   MsgFmt_Arg *args = nullptr;
   int count = 0;
   ~Collected() { MsgFmt_FreeArgs(args, count); }
};

void Collect(Collected *out, const char *format, ...) {
   va_list va;
   va_start(va, format);
   const char *error = nullptr;
   out->ok = MsgFmt_GetArgs(format, va, &out->args, &out->count, &error);
   // Copied at once, because the pointer may refer to the thread's error buffer, which a later
   // failure overwrites.
   if (!out->ok && error) out->error = error;
   va_end(va);
}

TEST(MsgFmtArgs, TypesByConversion) {
   Collected c;
   int n = 0;
   // The argument types have to match the format exactly, hence 2LL for %lld and the size_t cast
   // for %zu; the 3 for %hx travels as an int.
   Collect(&c, "%d %lld %hx %c %f %p %s %.2s %ls %zu", 1, 2LL, 3, 'x', 4.5, &n, "text", "abcdef", L"w\u00e9",
           static_cast<size_t>(6));
   ASSERT_TRUE(c.ok) << c.error;
   ASSERT_EQ(c.count, 10);
   uint32_t types[] = {MSGFMT_ARG_INT32,    MSGFMT_ARG_INT64, MSGFMT_ARG_INT32,   MSGFMT_ARG_INT32,
                       MSGFMT_ARG_FLOAT64,  MSGFMT_ARG_PTR64, MSGFMT_ARG_STRING8, MSGFMT_ARG_STRING8,
                       MSGFMT_ARG_STRING32, MSGFMT_ARG_INT64};
   for (int i = 0; i < 10; i++) EXPECT_EQ(c.args[i].type, types[i]) << i;
   EXPECT_EQ(c.args[1].v.signed64, 2);
   EXPECT_DOUBLE_EQ(c.args[4].v.float64, 4.5);
   // A %p argument is kept as the bare address; nothing behind it is copied.
   EXPECT_EQ(c.args[5].v.ptr, &n);
   EXPECT_STREQ(c.args[6].v.string8, "text");
   EXPECT_STREQ(c.args[7].v.string8, "ab");  // copied up to the precision
   // The wide text is stored as code points, so U+00E9 takes a single element.
   EXPECT_EQ(c.args[8].v.string32[1], 0xE9);
   EXPECT_EQ(c.args[9].v.signed64, 6);
}

TEST(MsgFmtArgs, NullTextsAndErrorTexts) {
   Collected c;
   const char *errorText = Err_ErrnoText(2);
   // Has the same characters at a different address, which separates a match by pointer from a
   // match by content.
   std::string copy = errorText;
   Collect(&c, "%s %s %s", static_cast<const char *>(nullptr), errorText, copy.c_str());
   ASSERT_TRUE(c.ok) << c.error;
   EXPECT_EQ(c.args[0].type, static_cast<uint32_t>(MSGFMT_ARG_STRING8));
   EXPECT_EQ(c.args[0].v.string8, nullptr);
   EXPECT_EQ(c.args[1].type, static_cast<uint32_t>(MSGFMT_ARG_ERRNO));
   EXPECT_EQ(c.args[1].e.number, 2);
   EXPECT_EQ(c.args[2].type, static_cast<uint32_t>(MSGFMT_ARG_STRING8));  // only the cached pointer counts
}

TEST(MsgFmtArgs, FormatErrors) {
   struct Case {
      const char *format;
      std::string error;
   } cases[] = {
      {"%1$s %1$d",
       "MsgFmtGetArg1: incompatible specifiers for argument 1, old type 6, new type 1, pos \"1\", "
       "type \"d\""},
      {"%2$s", "MsgFmt_GetArgs: gap in arguments at position 1"},
      {"%Lf", "MsgFmtGetArg1: %Lf not supported, pos \"1\", type \"Lf\""},
      {"%n", "MsgFmtGetArg1: %n not supported, pos \"1\", type \"n\""},
      {"%lhd", "MsgFmtGetArg1: bad specifier, status 3, pos \"1\", type \"lhd\""},
      {"%", "MsgFmt_GetArgs: error in format string"},
   };
   for (const Case &c : cases) {
      Collected got;
      // The same two arguments serve every format, matching or not, since each of these formats is
      // refused before the va_list is read.
      Collect(&got, c.format, "x", 1);
      EXPECT_FALSE(got.ok) << c.format;
      EXPECT_EQ(got.error, c.error) << c.format;
   }
}

TEST(MsgFmtArgs, CollectIntoCallerBuffer) {
   // MsgFmt_CollectArgs refuses a buffer that is not aligned for its records, so a plain char
   // array would not do.
   alignas(MsgFmt_Arg) char buffer[256];
   // Goes in as the capacity and comes back as the space used, so it must be set again before the
   // next call.
   size_t size = sizeof buffer;
   MsgFmt_Arg *args = nullptr;
   int count = 0;
   const char *error = nullptr;
   auto collect = [&](const char *format, ...) {
      va_list va;
      va_start(va, format);
      bool ok = MsgFmt_CollectArgs(format, va, buffer, &size, &args, &count, &error);
      va_end(va);
      return ok;
   };
   ASSERT_TRUE(collect("%s-%d-%ls", "abc", 7, L"xy"));
   ASSERT_EQ(count, 3);
   EXPECT_STREQ(args[0].v.string8, "abc");
   EXPECT_GE(args[0].v.string8, buffer);
   EXPECT_LT(args[0].v.string8, buffer + sizeof buffer);
   // Three records, then L"xy" with its terminator in 3 * 4 = 12 bytes, then "abc" with its
   // terminator in 4.
   EXPECT_EQ(size, 3 * sizeof(MsgFmt_Arg) + 3 * sizeof(int32_t) + 4);
   char *out = nullptr;
   // A null out asks for a new buffer, which the test frees. The 8 characters are 3 + 1 + 1 + 1 +
   // 2.
   ASSERT_EQ(MsgFmt_FormatWithArgs(&out, 0, "%s-%d-%ls", args, count), 8);
   EXPECT_STREQ(out, "abc-7-xy");
   free(out);

   // Room for the two records alone, so the 4 bytes of "abc" no longer fit.
   size = 2 * sizeof(MsgFmt_Arg);
   EXPECT_FALSE(collect("%s-%d", "abc", 7));
   EXPECT_STREQ(error, "MsgFmt_GetArgs: out of memory");
}

MsgFmt_Arg Int32(int32_t v) {
   // Value initialization keeps alternate null in all these builders; a set alternate would be
   // printed instead of the string.
   MsgFmt_Arg a{};
   a.type = MSGFMT_ARG_INT32;
   a.v.signed32 = v;
   return a;
}
MsgFmt_Arg Int64(int64_t v) {
   MsgFmt_Arg a{};
   a.type = MSGFMT_ARG_INT64;
   a.v.signed64 = v;
   return a;
}
// Borrows the caller's text, so records built here must not reach MsgFmt_FreeArgs. The const_cast
// only satisfies the field's type.
MsgFmt_Arg Text(const char *s) {
   MsgFmt_Arg a{};
   a.type = MSGFMT_ARG_STRING8;
   a.v.string8 = const_cast<char *>(s);
   return a;
}
MsgFmt_Arg Double(double d) {
   MsgFmt_Arg a{};
   a.type = MSGFMT_ARG_FLOAT64;
   a.v.float64 = d;
   return a;
}

MsgFmt_Arg Pointer(const void *p) {
   MsgFmt_Arg a{};
   a.type = MSGFMT_ARG_PTR64;
   a.v.ptr = p;
   return a;
}
// Collection yields MSGFMT_ARG_PTR64 for %p, so this type can be tested only with a record made by
// hand.
MsgFmt_Arg Pointer32(uint32_t p) {
   MsgFmt_Arg a{};
   a.type = MSGFMT_ARG_PTR32;
   a.v.unsigned32 = p;
   return a;
}
// Reinterprets the literal in place without converting it, which needs a wchar_t of 32 bits.
MsgFmt_Arg Wide(const wchar_t *s) {
   MsgFmt_Arg a{};
   a.type = MSGFMT_ARG_STRING32;
   a.v.string32 = reinterpret_cast<int32_t *>(const_cast<wchar_t *>(s));
   return a;
}
MsgFmt_Arg ErrorText(const char *s, int number) {
   MsgFmt_Arg a = Text(s);
   a.type = MSGFMT_ARG_ERRNO;
   a.e.type = MSGFMT_ERRNO_SET;
   a.e.number = number;
   return a;
}

// Returning early on failure leaks nothing, as a new buffer is stored in out only on success.
// Building the string from n also checks the returned length against the text.
std::string FormatRecords(const char *format, const std::vector<MsgFmt_Arg> &args) {
   char *out = nullptr;
   int n = MsgFmt_FormatWithArgs(&out, 0, format, args.data(), static_cast<int>(args.size()));
   if (n < 0) return "<fail>";
   std::string s(out, n);
   free(out);
   return s;
}

// Covers which records a conversion accepts: %ld takes 32-bit and 64-bit integers, %lld and %jd
// only 64-bit ones, %d only 32-bit ones. Short modifiers then cut the value: 65537 under %hd is
// 65537 - 65536 = 1, and 511 under %hhu is 255.
TEST(MsgFmtFormat, FromRecords) {
   MsgFmt_Arg replaced = Text("original");
   replaced.alternate = "replacement";
   struct Case {
      const char *format;
      // A '*' takes a record of its own before the value: records 4 and 7 under "%*d" give width
      // 4, and -4 turns into left alignment.
      std::vector<MsgFmt_Arg> args;
      // Precision counts output bytes for wide texts: under "%.5ls" the first two characters need
      // 1 + 2 bytes, and the 3 of the euro sign would make 6, so it is left out whole.
      std::string expected;
   } cases[] = {
      {"%d items", {Int32(3)}, "3 items"},
      {"%d", {Int64(3)}, "<fail>"},
      {"%ld", {Int32(-3)}, "-3"},
      {"%ld", {Int64(1LL << 40)}, "1099511627776"},
      {"%lld", {Int32(1)}, "<fail>"},
      {"%hd", {Int32(65537)}, "1"},
      {"%2$s %1$s", {Text("a"), Text("b")}, "b a"},
      {"%s", {Text("@&!*@*@(msg.id)shown")}, "shown"},
      {"%s", {replaced}, "replacement"},
      {"%s", {Text(nullptr)}, "(null)"},
      {"%.1s", {Text("\xC3\xA9")}, "\xC3"},  // the precision cuts bytes exactly
      {"%-4s|", {Text("ab")}, "ab  |"},
      {"%*d", {Int32(4), Int32(7)}, "   7"},
      {"%*d", {Int32(-4), Int32(7)}, "7   "},
      {"%.2f", {Double(1.5)}, "1.50"},
      {"%Lf", {Double(1.5)}, "<fail>"},
      {"%f", {Int32(1)}, "<fail>"},
      {"%n", {Int32(1)}, "<fail>"},
      {"%d %d", {Int32(1)}, "<fail>"},
      {"%3$d", {Int32(1)}, "<fail>"},
      {"100%%", {}, "100%"},
      {"%5%", {}, "    %"},  // conversion rules are the engine's
      {"%a", {}, "a"},
      {"[%p]", {Pointer(reinterpret_cast<const void *>(255))}, "[FF]"},
      {"end%", {}, "end"},
      // Each conversion checks the record's type.
      {"%lx|%zu|%ld", {Int32(-1), Int32(-1), Int32(-1)}, "ffffffff|4294967295|-1"},  // 32-bit reads
      {"%llx|%jd", {Int64(-1), Int64(-2)}, "ffffffffffffffff|-2"},
      {"%jd", {Int32(1)}, "<fail>"},
      {"%hhd|%hhu|%c", {Int32(257), Int32(511), Int32('x')}, "1|255|x"},
      {"%s", {Int32(1)}, "<fail>"},
      {"%s", {Wide(L"w")}, "<fail>"},
      {"%ls", {Text("t")}, "<fail>"},
      {"%p", {Int64(1)}, "<fail>"},
      {"%p", {Pointer32(0xABC)}, "ABC"},
      {"%s", {ErrorText("No such file", 2)}, "No such file"},
      {"%s", {Text("@&!*@*@(unclosed")}, "@&!*@*@(unclosed"},
      {"%*d", {Int64(4), Int32(7)}, "<fail>"},  // '*' takes a 32-bit record
      {"%qd|%Lf", {Int64(5), Double(1.0)}, "<fail>"},
      {"%I64d|%I32d", {Int64(1LL << 40), Int32(3)}, "1099511627776|3"},
      // Where formatting one conversion at a time went wrong: the whole format is the engine's.
      {"%1$*2$d|", {Int32(7), Int32(4)}, "   7|"},
      {"%2$-*1$s|%1$d", {Int32(3), Text("a")}, "a  |3"},
      {"%ls|%S", {Wide(L"a\u00e9\u20ac\U0001D11E"), Wide(nullptr)}, "a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E|(null)"},
      {"%.5ls|", {Wide(L"a\u00e9\u20ac")}, "a\xC3\xA9|"},  // never half a wide character
      {"%.400f", {Double(1e300)}, "<fail>"},
      {"%.2e|%g", {Double(12345.678), Double(0.00001)}, "1.23e+04|1e-05"},
      {"x%2147483647d", {Int32(1)}, "<fail>"},  // the count would pass the largest int
   };
   for (const Case &c : cases) {
      EXPECT_EQ(FormatRecords(c.format, c.args), c.expected) << c.format;
   }
}

TEST(MsgFmtFormat, FixedBufferKeepsCompleteLength) {
   std::vector<MsgFmt_Arg> args = {Text("abcdef")};
   char small[4];
   char *slot = small;
   // Four bytes hold "abc" and the terminator, yet the result is the full length 6, which lets a
   // caller notice the cut.
   EXPECT_EQ(MsgFmt_FormatWithArgs(&slot, sizeof small, "%s", args.data(), 1), 6);
   EXPECT_STREQ(small, "abc");
   // A failure after some output still reports -1; the buffer stays terminated.
   char big[16];
   slot = big;
   // There is no second record for %d, so the call fails after "ok abcdef " has already been
   // written.
   EXPECT_EQ(MsgFmt_FormatWithArgs(&slot, sizeof big, "ok %s %d", args.data(), 1), -1);
   EXPECT_STREQ(big, "ok abcdef ");
   EXPECT_EQ(MsgFmt_FormatWithArgs(&slot, sizeof big, "plain", nullptr, 0), 5);
   EXPECT_STREQ(big, "plain");
}

TEST(MsgFmtFormat, HeapModeGrowsAndFreesOnFailure) {
   std::string longText(3000, 'q');
   std::vector<MsgFmt_Arg> args = {Text(longText.c_str()), Int32(7)};
   EXPECT_EQ(FormatRecords("<%s>%d", args), "<" + longText + ">7");
   // The leak checker sees a buffer that the failing call kept.
   char *out = nullptr;
   // The second record is an integer, so the second %s fails after 3000 bytes of output, and out
   // must still be null.
   EXPECT_EQ(MsgFmt_FormatWithArgs(&out, 0, "%s%s", args.data(), 2), -1);
   EXPECT_EQ(out, nullptr);
}

TEST(MsgFmtFormat, LocaleGroupingFromRecords) {
   std::vector<MsgFmt_Arg> args = {Int32(1234567), Int64(-1234567890123LL), Double(1234567.891)};
   char buf[64];
   char *slot = buf;
   // Passes the grouping rule and separators explicitly, so the result does not depend on the
   // process locale. "\3" makes groups of three digits, repeated to the left.
   int n = StrFormat_EngineRecords(&slot, sizeof buf, "\3", ',', ".", "%'d|%'lld|%'.2f", args.data(),
                                   static_cast<int>(args.size()));
   EXPECT_EQ(std::string(buf), "1,234,567|-1,234,567,890,123|1,234,567.89");
   EXPECT_EQ(n, static_cast<int>(strlen(buf)));
}

}  // namespace
