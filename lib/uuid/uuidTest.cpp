/*
 * Checks that generated texts carry their kind's mark and parse back, that generation works while
 * the descriptor table is full, and which texts the parser and converter accept. Generated texts
 * are on the heap, so the tests free them.
 */
#include "lib/uuid/uuid.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "lib/file/fullDescriptorTableTestSupport.h"

namespace {

TEST(Uuid, RandomTextsAreMarkedAndParse) {
   struct Case {
      int kind;
      // The mark as printed: 'V' and 'M' are 56 and 4d, and 07 is the sub-kind passed below, which
      // the first two kinds ignore.
      const char *prefix;
   } cases[] = {{UUID_KIND_VM, "56 4d "}, {UUID_KIND_RANDOM, "52 "}, {UUID_KIND_B, "42 07 "}, {UUID_KIND_P, "50 07 "}};
   for (const Case &c : cases) {
      char *text = UUIDCreateRandom(c.kind, 7);
      ASSERT_NE(text, nullptr);
      std::string s = text;
      EXPECT_EQ(s.rfind(c.prefix, 0), 0u) << s;
      // Sixteen two-digit bytes and fifteen separators: 32 + 15 = 47. Eight bytes and seven blanks
      // precede the '-', so its index is 16 + 7 = 23.
      EXPECT_EQ(s.size(), 47u);
      EXPECT_EQ(s[23], '-');
      uint8_t bytes[16];
      EXPECT_TRUE(UUID_ParseBlankForm(text, bytes));
      free(text);
   }
   char *a = UUID_CreateRandom();
   char *b = UUID_CreateRandom();
   EXPECT_EQ(std::string(a).rfind("52 ", 0), 0u);
   EXPECT_STRNE(a, b);
   free(a);
   free(b);
   // One past the last kind, so the switch falls to its default.
   EXPECT_DEATH(UUIDCreateRandom(4, 0), "NOT_REACHED");
}

TEST(Uuid, RandomTextsWhenEveryDescriptorIsTaken) {
   char *texts[3] = {};
   {
      // Only the generating calls run in this scope; the texts are checked after it ends.
      FullDescriptorTable full;
      ASSERT_TRUE(full.IsFull());
      for (char *&text : texts) {
         text = UUIDCreateRandom(UUID_KIND_RANDOM, 0);
      }
   }
   for (char *text : texts) {
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(std::string(text).rfind("52 ", 0), 0u) << text;
   }
   EXPECT_STRNE(texts[0], texts[1]);
   EXPECT_STRNE(texts[1], texts[2]);
   for (char *text : texts) {
      free(text);
   }
}

TEST(Uuid, BlankFormParsing) {
   const char *good = "00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff";
   struct Case {
      std::string text;
      bool ok;
   } cases[] = {
      {good, true},
      {std::string(good) + " ", true},  // trailing blanks are no character
      {std::string(good) + " x", false},
      {std::string(good) + "x", false},
      {"00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee 100", false},
      {"00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff", false},
      {"00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee", false},
      {"", false},
   };
   for (const Case &c : cases) {
      uint8_t bytes[16];
      EXPECT_EQ(UUID_ParseBlankForm(c.text.c_str(), bytes), c.ok) << c.text;
   }
   uint8_t bytes[16];
   ASSERT_TRUE(UUID_ParseBlankForm(good, bytes));
   EXPECT_EQ(bytes[0], 0x00);
   EXPECT_EQ(bytes[10], 0xaa);
   EXPECT_EQ(bytes[15], 0xff);
}

TEST(Uuid, CanonicalForm) {
   char buffer[37];
   // The single digit and the upper-case AA parse too, and come out as 00 and aa.
   EXPECT_STREQ(UUID_ConvertToCanonical("0 11 22 33 44 55 66 77-88 99 AA bb cc dd ee ff", buffer, sizeof buffer),
                "00112233-4455-6677-8899-aabbccddeeff");
   EXPECT_EQ(UUID_ConvertToCanonical("nonsense", buffer, sizeof buffer), nullptr);
   // Room for eight characters and the terminator, which is just the first group.
   char small[9];
   EXPECT_STREQ(UUID_ConvertToCanonical("0 11 22 33 44 55 66 77-88 99 AA bb cc dd ee ff", small, sizeof small),
                "00112233");
}

}  // namespace
