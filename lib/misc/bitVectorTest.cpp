/*
 * Runs BitVector_NextBit over a table of cases, then checks separately that a new vector is all
 * zero and that a set bit can be cleared. Each table row gives the size, the bits to set, the
 * start and value to search for, and the expected result and index.
 */
#include "lib/misc/bitVector.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct NextBitCase {
   uint64_t bits;
   std::vector<uint64_t> set;
   uint64_t start;
   bool value;
   bool found;
   uint64_t index;
};

class BitVectorNextBit : public testing::TestWithParam<NextBitCase> {};

TEST_P(BitVectorNextBit, FindsTheFirstMatchingBitAtOrAfterTheStart) {
   const NextBitCase &c = GetParam();
   BitVector *bv = BitVector_SafeAlloc(c.bits);
   for (uint64_t i : c.set) {
      BitVector_Set(bv, i);
   }
   // A value no case expects, so a failed search that left index unwritten would show up; numBits
   // is expected then.
   uint64_t index = 12345;
   EXPECT_EQ(BitVector_NextBit(bv, c.start, c.value, &index), c.found);
   EXPECT_EQ(index, c.index);
   BitVector_Free(bv);
}

// Lists 0 to n - 1, which sets every bit of an n-bit vector and leaves only its padding clear.
std::vector<uint64_t> AllOf(uint64_t n) {
   std::vector<uint64_t> v;
   for (uint64_t i = 0; i < n; ++i) {
      v.push_back(i);
   }
   return v;
}

INSTANTIATE_TEST_SUITE_P(
   BitVector, BitVectorNextBit,
   testing::Values(NextBitCase{26, {}, 0, true, false, 26},  // nothing set
                   NextBitCase{26, {8, 16}, 8, true, true, 8},  // the start itself counts
                   NextBitCase{26, {8, 16}, 9, true, true, 16},  // bits below the start are masked
                   NextBitCase{100, {70}, 3, true, true, 70},  // past a word boundary
                   NextBitCase{40, AllOf(40), 0, false, false, 40},  // clear bits of padding do not count
                   NextBitCase{40, {0, 1, 2}, 0, false, true, 3},  // searching for a clear bit
                   NextBitCase{26, {25}, 30, true, false, 26}));  // a start beyond the end

TEST(BitVector, AllocationIsZeroedAndBitsClearAgain) {
   BitVector *bv = BitVector_Alloc(26);
   ASSERT_NE(bv, nullptr);
   EXPECT_EQ(bv->numWords, 1u);
   BitVector_Set(bv, 4);
   EXPECT_TRUE(BitVector_Test(bv, 4));
   BitVector_Clear(bv, 4);
   EXPECT_FALSE(BitVector_Test(bv, 4));
   uint64_t index;
   // Also shows that none of the other 25 bits was set.
   EXPECT_FALSE(BitVector_NextBit(bv, 0, true, &index));
   BitVector_Free(bv);
}

}  // namespace
