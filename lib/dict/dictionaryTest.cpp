/*
 * Exercises the dictionary through its public functions, mostly by writing a small file into a
 * temporary directory, loading it, and checking values and messages. The fixture holds one
 * dictionary for each test; its Load helper clears that dictionary and replaces the earlier
 * messages, so every load within a test starts afresh. Values are typed on first request, so a
 * test that needs two types of the same text defines it under two names.
 */
#include "lib/dict/dictionary.h"
#include "lib/file/tempDirTestSupport.h"
#include "lib/misc/msgList.h"
#include "lib/unicode/unicodeTypes.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

class DictionaryTest : public ::testing::Test {
protected:
   void TearDown() override {
      Dictionary_Free(dict);
      MsgList_Free(msgs);
   }

   bool Load(const std::string &contents, int encoding = STRING_ENCODING_UTF8) {
      // Old messages are freed first, so Messages() shows only what the latest load reported.
      MsgList_Free(msgs);
      msgs = nullptr;
      return DictionaryLoad(dict, dir.Write("d.cfg", contents).c_str(), true, encoding, &msgs);
   }

   std::string Messages() const {
      char *text = MsgList_ToString(msgs);
      std::string s = text == nullptr ? "" : text;
      free(text);
      return s;
   }

   std::string Text(const char *name) {
      // A null default makes a missing name answer "<null>" without adding an entry, so looking
      // does not change what is defined.
      const char *def = nullptr;
      char *const *v = (char *const *)Dictionary_Get(dict, &def, DICT_STRING, name);
      return *v == nullptr ? "<null>" : *v;
   }

   TempDir dir;
   Dictionary *dict = Dictionary_Create();
   MsgList *msgs = nullptr;
};

}  // namespace

TEST_F(DictionaryTest, LineSyntax) {
   struct Case {
      const char *line;
      bool ok;
      const char *value;
   };
   // Failing rows carry no value, because only the message is checked for them. In the escape row
   // |41| decodes to A, while |4g| is not a hexadecimal pair and stays as written.
   const Case cases[] = {
      {"a = b", true, "b"},
      {"  a=b  # note", true, "b"},
      {"\ta =\t\"with blanks\" ", true, "with blanks"},
      {"a = \"x # y\"", true, "x # y"},
      {"a = x#y", true, "x"},
      {"a =", true, ""},
      {"a = |41|4g|", true, "A|4g|"},
      {"a = b c", false, nullptr},
      {"a b", false, nullptr},
      {"= b", false, nullptr},
      {"a = \"open", false, nullptr},
      {"a = \"x\" y", false, nullptr},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.line);
      // The comment and the blank line come first, so the tested line is number 3, which the
      // expected message relies on.
      bool ok = Load(std::string("# comment\n\n") + c.line + "\n");
      EXPECT_EQ(c.ok, ok);
      if (c.ok) {
         EXPECT_EQ(c.value, Text("a"));
      } else {
         EXPECT_NE(std::string::npos, Messages().find("File \"" + dir / "d.cfg" + "\" line 3: Syntax error."));
      }
   }
}

TEST_F(DictionaryTest, LineEndsAndByteOrderMark) {
   // Covers the byte order mark, a lone "\r", a "\r\n" and a last line with no line end in one
   // load.
   EXPECT_TRUE(
      Load("\xEF\xBB\xBF"
           "a = 1\rb = 2\r\nc = 3"));
   EXPECT_EQ("1", Text("a"));
   EXPECT_EQ("2", Text("b"));
   EXPECT_EQ("3", Text("c"));
}

TEST_F(DictionaryTest, DuplicateInAnotherCaseFailsAfterReadingEverything) {
   // The load fails because of the duplicate, but the line after it is still read, and the first
   // value is kept and found under another case.
   EXPECT_FALSE(Load("Name = first\nNAME = second\nlast = yes\n"));
   EXPECT_EQ("first", Text("name"));
   EXPECT_TRUE(Dictionary_IsDefined(dict, "last"));
   EXPECT_NE(std::string::npos, Messages().find("line 2: Variable \"NAME\" is already defined."));
}

TEST_F(DictionaryTest, MetavariablesAndEncodings) {
   // The declared ISO-8859-1 overrides the UTF-8 default, so the byte FC becomes the two bytes C3
   // BC.
   EXPECT_TRUE(Load("preferences.encoding = \"ISO-8859-1\"\ncity = M\xFCnchen\n.other = 1\n", STRING_ENCODING_UTF8));
   EXPECT_EQ("M\xC3\xBCnchen", Text("city"));
   EXPECT_FALSE(Dictionary_IsDefined(dict, "preferences.encoding"));
   EXPECT_FALSE(Dictionary_IsDefined(dict, ".other"));

   // The second declaration names a different encoding once the first has been applied, which
   // fails the load.
   EXPECT_FALSE(Load("config.encoding = ISO-8859-1\na = 1\n.encoding = UTF-8\n"));
   EXPECT_NE(std::string::npos, Messages().find("already has encoding"));

   EXPECT_FALSE(Load(".encoding = no-such-thing\n"));
   EXPECT_NE(std::string::npos, Messages().find("(no-such-thing) that is not supported"));

   // Without a declaration the default must fit every value.
   EXPECT_FALSE(Load("a = \xFF\xFE\n", STRING_ENCODING_UTF8));
   EXPECT_NE(std::string::npos, Messages().find("using the default character encoding"));

   // The bytes are valid UTF-8, but names must be plain ASCII.
   EXPECT_FALSE(Load("na\xC3\xAFve = 1\n"));
   EXPECT_NE(std::string::npos, Messages().find("is not valid ASCII"));
}

TEST_F(DictionaryTest, LoadErrors) {
   MsgList *m = nullptr;
   // Neither failure clears the messages, so both texts gather in one list and are checked
   // together.
   EXPECT_FALSE(Dictionary_Load(dict, (dir / "none").c_str(), &m));
   EXPECT_FALSE(Dictionary_Load(dict, dir.path().c_str(), &m));
   char *text = MsgList_ToString(m);
   ASSERT_NE(nullptr, text);
   EXPECT_NE(nullptr, strstr(text, "Cannot open file"));
   EXPECT_NE(nullptr, strstr(text, "is a directory."));
   free(text);
   MsgList_Free(m);
   // With no path nothing is opened or reported, so a null message list is enough.
   EXPECT_TRUE(Dictionary_Load(dict, nullptr, nullptr));
}

TEST_F(DictionaryTest, BooleansAndTristates) {
   struct Case {
      const char *text;
      bool boolean;
      int tristate;
   };
   // The defaults are true and 1. "auto", "dontcare" and "Default" are no boolean words, so the
   // boolean takes its default while the tristate is -1; "maybe" is unknown to both and gets both
   // defaults.
   const Case cases[] = {
      {"", true, 1},         {"TRUE", true, 1},  {"t", true, 1},      {"Yes", true, 1},   {"y", true, 1},
      {"on", true, 1},       {"1", true, 1},     {"false", false, 0}, {"F", false, 0},    {"no", false, 0},
      {"n", false, 0},       {"OFF", false, 0},  {"0", false, 0},     {"auto", true, -1}, {"dontcare", true, -1},
      {"Default", true, -1}, {"maybe", true, 1},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.text);
      ASSERT_TRUE(Load(std::string("b = \"") + c.text + "\"\nt = \"" + c.text + "\"\n"));
      bool defTrue = true;
      int32_t defTri = 1;
      EXPECT_EQ(c.boolean, *(bool *)Dictionary_Get(dict, &defTrue, DICT_BOOL, "b"));
      EXPECT_EQ(c.tristate, *(int32_t *)Dictionary_Get(dict, &defTri, DICT_TRISTATE, "t"));
   }
}

TEST_F(DictionaryTest, NumbersConvertOnceWithDefaultsOnBadText) {
   ASSERT_TRUE(
      Load("hex = 0x10\noct = 010\nwrap = 4294967295\nbad = 12abc\n"
           "big = 18446744073709551615\nhuge = 99999999999999999999\n"
           "d = 2.5\ndbad = 1.5x\n"));
   int32_t def = 7;
   EXPECT_EQ(16, *(int32_t *)Dictionary_Get(dict, &def, DICT_LONG, "hex"));
   EXPECT_EQ(8, *(int32_t *)Dictionary_Get(dict, &def, DICT_LONG, "oct"));
   // 4294967295 is 0xFFFFFFFF, which is -1 when kept in 32 signed bits.
   EXPECT_EQ(-1, *(int32_t *)Dictionary_Get(dict, &def, DICT_LONG, "wrap"));
   EXPECT_EQ(7, *(int32_t *)Dictionary_Get(dict, &def, DICT_LONG, "bad"));
   // Typed once: a later default does not change the value.
   int32_t other = 9;
   EXPECT_EQ(7, *(int32_t *)Dictionary_Get(dict, &other, DICT_LONG, "bad"));

   int64_t def64 = 3;
   // The largest unsigned 64-bit number wraps to -1, while the 20-digit number below exceeds even
   // that range and takes the default.
   EXPECT_EQ(-1, *(int64_t *)Dictionary_Get(dict, &def64, DICT_INT64, "big"));
   EXPECT_EQ(3, *(int64_t *)Dictionary_Get(dict, &def64, DICT_INT64, "huge"));
   double defD = 0.5;
   EXPECT_EQ(2.5, *(double *)Dictionary_Get(dict, &defD, DICT_DOUBLE, "d"));
   EXPECT_EQ(0.5, *(double *)Dictionary_Get(dict, &defD, DICT_DOUBLE, "dbad"));
}

TEST_F(DictionaryTest, MissingNamesAndDefaults) {
   bool defTrue = true;
   // Defaults of true and zero are answered from shared values, so the name stays undefined after
   // both requests.
   EXPECT_TRUE(*(bool *)Dictionary_Get(dict, &defTrue, DICT_BOOL, "missing"));
   EXPECT_FALSE(Dictionary_IsDefined(dict, "missing"));
   int32_t zero = 0;
   EXPECT_EQ(0, *(int32_t *)Dictionary_Get(dict, &zero, DICT_LONG, "missing"));
   EXPECT_FALSE(Dictionary_IsDefined(dict, "missing"));

   int32_t seven = 7;
   // A default of 7 has no shared value, so it is stored as an entry, which is then found in any
   // case.
   EXPECT_EQ(7, *(int32_t *)Dictionary_Get(dict, &seven, DICT_LONG, "Count"));
   EXPECT_TRUE(Dictionary_IsDefined(dict, "count"));

   char *text = Dictionary_GetStringFormat(dict, "fallback", "key.%d", 5);
   EXPECT_STREQ("fallback", text);
   free(text);
   EXPECT_TRUE(Dictionary_IsDefined(dict, "KEY.5"));
   EXPECT_EQ(nullptr, Dictionary_GetStringFormat(dict, nullptr, "other"));
   // 7 is one past DICT_INT64, the last valid type, and stops the process.
   EXPECT_DEATH(Dictionary_Get(dict, &seven, 7, "x"), "NOT_REACHED");
}
