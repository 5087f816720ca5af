/*
 * Pins the folding, the order of a prefix and its extension, and the distinctness of other bytes.
 */
#include "tamsk/lib/pektra/propertyPath.h"

#include <gtest/gtest.h>

namespace {

TEST(CompareNoCase, FoldsLettersOnly) {
   EXPECT_EQ(Pektra::CompareNoCase("summary.Accessible", "SUMMARY.accessible"), 0);
   EXPECT_EQ(Pektra::CompareNoCase("", ""), 0);
   EXPECT_LT(Pektra::CompareNoCase("host", "hosts"), 0);
   EXPECT_GT(Pektra::CompareNoCase("hosts", "HOST"), 0);
   // Unfolded, 'a' (97) would sort after 'B' (66).
   EXPECT_LT(Pektra::CompareNoCase("a", "B"), 0);
   EXPECT_NE(Pektra::CompareNoCase("summary.name", "summary_name"), 0);
   // Bytes beyond ASCII are compared as they are.
   EXPECT_NE(Pektra::CompareNoCase("\xc3\xa9", "\xc3\x89"), 0);
}

}  // namespace
