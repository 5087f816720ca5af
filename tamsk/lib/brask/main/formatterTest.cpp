/*
 * Pins down the exact text, the length estimates and the number of writer calls that the
 * positional formatter produces. Most checks are tables whose rows pair a result with its expected
 * value, so a new case is one more row. Two small helper classes stand in for a counted object and
 * for a writer that records its calls. The exception test changes a shared backtrace setting and
 * sets it again at its end.
 */
#include "tamsk/lib/brask/main/formatter.h"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/system/backtrace.h"

namespace Brask {
namespace {

// Shows that an object argument prints through its virtual ToString.
class Named : public ObjectImpl {
public:
   std::string ToString() const override { return "named"; }
};

// Counts write calls: literal runs and arguments go out in one call each.
class CountingWriter : public Writer, public StackAllocated {
public:
   // Counting does nothing because the writer lives on the stack and must never be deleted through
   // a reference.
   void IncRef() override {}
   void DecRef() override {}
   uint32_t GetRefCount() const override { return 1; }
   std::string ToString() const override { return text; }
   void Write(const char *data, int32_t length) override {
      text.append(data, static_cast<size_t>(length));
      ++writes;
   }
   void Close() override {}

   std::string text;
   int writes = 0;
};

TEST(FormatterTest, GoldenTable) {
   const char *nullText = nullptr;
   const Object *nullObject = nullptr;
   const Throwable *nullThrowable = nullptr;
   const std::exception *nullStd = nullptr;
   // The explicit length keeps the byte after the embedded zero; built from the literal alone, the
   // string would end at "a".
   std::string embedded("a\0b", 3);
   auto named = MakeRef<Named>();
   struct Case {
      std::string got;
      std::string want;
   };
   // Rows worth knowing: a lone percent sign at the end is dropped, while "%0" and "%a" stay as
   // text. Address 31 is 0x1f, padded to 16 digits. A float prints six decimals, but the double
   // 0.25 prints short. 'A' under "%03u" prints its code 65 as "065".
   Case cases[] = {
      {FormatToString("%2 %1", 7, "x"), "x 7"},
      {FormatToString("100%% of %1", 3), "100% of 3"},
      {FormatToString("end %1%", 1), "end 1"},
      {FormatToString("%0 and %a", 1), "%0 and %a"},
      {FormatToString("%1", INT_MIN), "-2147483648"},
      {FormatToString("%1", LLONG_MIN), "-9223372036854775808"},
      {FormatToString("%1", ULLONG_MAX), "18446744073709551615"},
      {FormatToString("%1 %2", 0u, 9), "0 9"},
      {FormatToString("%1", reinterpret_cast<const void *>(31)), "000000000000001f"},
      {FormatToString("%1%2", true, false), "truefalse"},
      {FormatToString("%1", 'q'), "q"},
      {FormatToString("%1|%2|%3|%4", nullText, nullObject, nullThrowable, nullStd), "(null)|(null)|(null)|(null)"},
      {FormatToString("%1", embedded), embedded},
      {FormatToString("%1", named), "named"},
      {FormatToString("%1", 1.5f), "1.500000"},
      {FormatToString("%1", 0.25), "0.25"},
      {FormatToString("%1", FormatArg(5, "%02d")), "05"},
      {FormatToString("%1", FormatArg(42L, "%06ld")), "000042"},
      {FormatToString("%1", FormatArg(255u, "%x")), "ff"},
      {FormatToString("%1", FormatArg('A', "%03u")), "065"},
      {FormatToString("%1", FormatArg(2.5, "%.2f")), "2.50"},
      // printf directives go through the C base library's printf: its own %p form, and a result
      // too long for the code's buffer is cut before a split UTF-8 character.
      {FormatToString("%1", FormatArg(reinterpret_cast<const void *>(31), "%p")), "1F"},
      {FormatToString("%1", FormatArg('A', "%u\xe2\x82\xac")), "65"},
      {FormatToString("%1 %2", 1), "1 %2"},
      {FormatToString("%1%2%3%4%5%6%7%8", 1, 2, 3, 4, 5, 6, 7, 8), "12345678"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.got, c.want);
   }
}

TEST(FormatterTest, ExceptionsPrintTypeAndMessage) {
   // Set to 0 because the expected strings below are exact and leave no room for a backtrace.
   System::GetBacktraceSettings().exceptionBacktraceLogSize = 0;
   InvalidStateException framework;
   std::runtime_error standard("boom");
   // The type appears under its mangled name, in which 5 and 21 are the lengths of "Brask" and
   // "InvalidStateException".
   EXPECT_EQ(FormatToString("%1", &framework), "N5Brask21InvalidStateExceptionE(Invalid state)");
   // The argument's static type is the base class, yet the name printed is runtime_error, so it
   // comes from the object at run time.
   EXPECT_EQ(FormatToString("%1", static_cast<const std::exception *>(&standard)), "St13runtime_error(boom)");
   // EXPECT lets the test go on after a mismatch, so this line is still reached; a failed ASSERT
   // above would leave 0 for later tests.
   System::GetBacktraceSettings().exceptionBacktraceLogSize = 64;
}

TEST(FormatterTest, LengthEstimates) {
   struct Case {
      FormatArg arg;
      size_t estimate;
   };
   // Declared before the table because the argument made from it keeps its address.
   std::string s("abcdefg");
   const char *nullText = nullptr;
   // Small non-negative integers get a close estimate (99 gives 2, 100 gives 4), others the
   // longest text of their width: 11 for "-2147483648", 20 for 64 bits. Null text counts 6 for
   // "(null)", and an object counts 200 even when null.
   Case cases[] = {
      {true, 4},
      {false, 5},
      {'c', 1},
      {99, 2},
      {100, 4},
      {9999u, 4},
      {10000, 11},
      {-1, 11},
      {999999L, 6},
      {1000000L, 20},
      {-1L, 20},
      {"abc", 3},
      {nullText, 6},
      {s, 7},
      {1.0, 22},
      {2.0f, 22},
      {static_cast<const void *>(&s), 8},
      {static_cast<const Object *>(nullptr), 200},
   };
   for (const Case &c : cases) {
      // The cast makes a failure show the type code as a number; a uint8_t would be streamed as a
      // character.
      EXPECT_EQ(c.arg.EstimateLength(), c.estimate) << int(c.arg.GetType());
   }
}

TEST(FormatterTest, OneWritePerRunAndArgument) {
   CountingWriter w;
   // Four writes: "ab", "12345", "cd" and "xyz".
   Format(w, "ab%1cd%2", 12345, std::string("xyz"));
   EXPECT_EQ(w.text, "ab12345cdxyz");
   EXPECT_EQ(w.writes, 4);
}

TEST(FormatterTest, AppendKeepsExistingTextAndReservesOnce) {
   std::string out("pre:");
   FormatAppend(out, "%1-%2", 1, "two");
   EXPECT_EQ(out, "pre:1-two");

   std::string grown;
   FormatAppend(grown, "%1 %2 %3", std::string(40, 'a'), std::string(40, 'b'), 12);
   EXPECT_GE(grown.capacity(), grown.size());
   // 40 + 1 + 40 + 1 + 2 = 84 characters.
   EXPECT_EQ(grown.size(), 40u + 1 + 40 + 1 + 2);

   FormatArg arg(7);
   std::string target("old");
   arg.ToString(target);
   EXPECT_EQ(target, "7");
   arg.AppendTo(target);
   EXPECT_EQ(target, "77");
}

TEST(FormatterTest, CallbackArgument) {
   auto cb = [](Writer &w, const void *value, const char *spec) {
      // Two dereferences: value points to the argument's field, and that field holds &v.
      int v = **static_cast<const int *const *>(value);
      std::string t = std::string(spec) + std::to_string(v);
      w.Write(t.data(), static_cast<int32_t>(t.size()));
   };
   int v = 3;
   // The unary plus turns the lambda into a plain function pointer, which works only because it
   // captures nothing.
   FormatArg arg(+cb, &v, "v=");
   EXPECT_EQ(FormatToString("[%1]", arg), "[v=3]");
   // The callback's text is unknown before it runs; here 50 is the estimate for the three
   // characters "v=3".
   EXPECT_EQ(arg.EstimateLength(), 50u);
}

}  // namespace
}  // namespace Brask
