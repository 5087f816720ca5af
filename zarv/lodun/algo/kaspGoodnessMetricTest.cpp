/*
 * Checks the three metrics against hand-worked values and against each other. The main test
 * previews a move, applies it to a copy and compares both with a metric computed afresh from the
 * moved loads, so the incremental sums cannot drift from the full computation unnoticed. Other
 * tests cover empty input, thresholds by host count and the per-host entries of the free-resource
 * ratio.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "zarv/lodun/algo/kaspGoodnessMetric.h"

namespace {

constexpr float kTwoTo31 = 2147483648.0f;

KaspMetricMove Move(float sourceBefore, float sourceAfter, float targetBefore, float targetAfter, uint64_t sourceId = 1,
                    uint64_t targetId = 2) {
   return {sourceBefore, sourceAfter, targetBefore, targetAfter, sourceId, targetId};
}

TEST(KaspGoodnessMetricTest, CreateByKind) {
   // Kinds 7 and -1 lie outside the enum and must fall back to the free-resource ratio, the one
   // kind that starts out not ready.
   for (int32_t kind : {0, 1, 2, 7, -1}) {
      auto metric = KaspGoodnessMetric::Create(kind);
      EXPECT_EQ(metric->GetKind(), kind == 0 || kind == 1 ? kind : kKaspGoodnessFree) << kind;
      EXPECT_EQ(metric->count, -1);
      EXPECT_EQ(metric->ready, kind == 0 || kind == 1);
   }
}

TEST(KaspGoodnessMetricTest, ComputedValues) {
   struct Case {
      std::vector<float> values;
      float deviation;
      float index;
      float jainValue;
   } cases[] = {
      {{1, 2, 3, 4}, 1.1180f, 0.8333f, 0.1667f},
      {{3, 3, 3}, 0.0f, 1.0f, 0.0f},
      {{0, 0}, 0.0f, 0.0f, 1.0f},
   };
   for (const auto &c : cases) {
      StandardDeviation sd;
      JainsFairnessIndex jain;
      sd.Compute(c.values);
      jain.Compute(c.values);
      EXPECT_NEAR(sd.GetValue(), c.deviation, 1e-4) << c.values.size();
      EXPECT_NEAR(jain.index, c.index, 1e-4) << c.values.size();
      EXPECT_NEAR(jain.GetValue(), c.jainValue, 1e-4) << c.values.size();
   }
   StandardDeviation sd;
   sd.Compute({1, 2, 3, 4});
   // Small whole numbers are exact in float, so the sums can be compared with EXPECT_EQ.
   EXPECT_EQ(sd.sum, 10.0f);
   EXPECT_EQ(sd.sumOfSquares, 30.0f);
   EXPECT_EQ(sd.GetMean(), 2.5f);
}

TEST(KaspGoodnessMetricTest, EmptyComputeKeepsTheFields) {
   StandardDeviation sd;
   sd.Compute({1, 2, 3, 4});
   float deviation = sd.deviation;
   sd.Compute({});
   EXPECT_EQ(sd.count, 0);
   // The old sum of 10 survives the empty Compute, yet GetMean returns 0 because it looks at
   // count.
   EXPECT_EQ(sd.sum, 10.0f);
   EXPECT_EQ(sd.GetValue(), deviation);
   EXPECT_EQ(sd.GetMean(), 0.0f);

   JainsFairnessIndex jain;
   jain.Compute({});
   EXPECT_EQ(jain.index, -kTwoTo31);
   // The value is 1 + 2^31, which float rounds back to 2^31.
   EXPECT_EQ(jain.GetValue(), kTwoTo31);
   EXPECT_EQ(jain.GetMoveGain(Move(1, 0, 0, 1)), 0.0f);
}

TEST(KaspGoodnessMetricTest, ScaleThresholds) {
   struct Case {
      int32_t count;
      // The factors for 2, 8 and 40 hosts are 1, 0.5 and the fixed 0.25. Setting count directly is
      // enough, as ScaleThreshold reads no other field.
      float expected;
   } cases[] = {{0, kTwoTo31}, {2, 0.05f}, {8, 0.025f}, {40, 0.0125f}};
   for (const auto &c : cases) {
      StandardDeviation sd;
      sd.count = c.count;
      EXPECT_FLOAT_EQ(sd.ScaleThreshold(0.05f), c.expected) << c.count;
   }
   JainsFairnessIndex jain;
   jain.count = 10;
   EXPECT_FLOAT_EQ(jain.ScaleThreshold(0.05f), 0.0005f);
   jain.count = 0;
   EXPECT_EQ(jain.ScaleThreshold(0.05f), kTwoTo31);
   EXPECT_EQ(FreeResourceRatio().ScaleThreshold(0.05f), 0.05f);
}

TEST(KaspGoodnessMetricTest, MovesMatchARecomputation) {
   std::vector<float> loads{0.9f, 0.1f, 0.5f, 0.3f};
   std::vector<float> moved{0.6f, 0.4f, 0.5f, 0.3f};
   // The move shifts 0.3 from the first host to the second, so the mean stays at 0.45. The
   // deviation falls from about 0.296 to 0.112 and Jain's index rises from about 0.698 to 0.942.
   auto move = Move(0.9f, 0.6f, 0.1f, 0.4f);
   for (int32_t kind : {kKaspGoodnessStdev, kKaspGoodnessJain}) {
      auto metric = KaspGoodnessMetric::Create(kind);
      auto fresh = KaspGoodnessMetric::Create(kind);
      metric->Compute(loads);
      fresh->Compute(moved);
      float before = metric->GetValue();
      float gain = metric->GetMoveGain(move);
      EXPECT_GT(gain, 0.0f) << kind;
      // ToGoodness brings the fall in value to the scale of the gain: unchanged for the deviation,
      // halved for Jain's index.
      EXPECT_NEAR(gain, metric->ToGoodness(before - fresh->GetValue()), 1e-5) << kind;
      // A move that changes no load must gain exactly 0, without a rounding remainder.
      EXPECT_EQ(metric->GetMoveGain(Move(0.9f, 0.9f, 0.1f, 0.1f)), 0.0f) << kind;

      auto copy = KaspGoodnessMetric::Create(metric->GetKind());
      copy->CopyFrom(*metric);
      // Applied to the copy, so the original's unchanged value also proves that the two share no
      // state.
      copy->ApplyMove(move);
      EXPECT_NEAR(copy->GetValue(), fresh->GetValue(), 1e-5) << kind;
      EXPECT_EQ(metric->GetValue(), before) << kind;
   }
   // Never computed: nothing moves.
   StandardDeviation never;
   never.ApplyMove(move);
   EXPECT_EQ(never.sum, 0.0f);
   EXPECT_EQ(never.GetMoveGain(move), 0.0f);
}

TEST(KaspGoodnessMetricTest, FreeResourceRatioRecordsMovedHosts) {
   FreeResourceRatio free;
   free.ApplyMove(Move(0.5f, 0.2f, 0.1f, 0.4f, 1, 2));
   // A source id of all ones means there is no source, so no third entry appears.
   free.ApplyMove(Move(0, 0, 0.4f, 0.7f, UINT64_MAX, 2));
   ASSERT_EQ(free.ratios.size(), 2u);
   EXPECT_EQ(free.ratios[1].current, 0.2f);
   EXPECT_EQ(free.ratios[2].current, 0.7f);
   // Host 2 exists with second still 0, and host 99 has no entry; both give 0 * 0.5 - 0.5.
   EXPECT_EQ(free.GetMoveGain(Move(0, 0, 0, 0.5f, 1, 2)), -0.5f);
   EXPECT_EQ(free.GetMoveGain(Move(0, 0, 0, 0.5f, 1, 99)), -0.5f);
   free.ratios[2].second = 1.0f;
   EXPECT_FLOAT_EQ(free.GetMoveGain(Move(0, 0, 0, 0.25f, 1, 2)), 0.25f);

   FreeResourceRatio copy;
   copy.CopyFrom(free);
   free.ratios.clear();
   EXPECT_EQ(copy.ratios.size(), 2u);
   EXPECT_EQ(copy.ToGoodness(1.0f), 0.5f);

   // With count at 0 the move to host 3 must leave the cleared map empty.
   free.count = 0;
   free.ApplyMove(Move(0, 0, 0, 1, 1, 3));
   EXPECT_TRUE(free.ratios.empty());
}

}  // namespace
