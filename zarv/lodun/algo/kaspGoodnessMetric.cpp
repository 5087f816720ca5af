/*
 * Measures how evenly a resource is loaded and what one move would change. Compute builds running
 * sums over all hosts; from then on ComputeMoved derives the state after a move from those sums
 * alone, GetMoveGain uses it as a preview and ApplyMove stores it. Jain's index reuses the sums of
 * the standard deviation and turns the result into an index, while the free-resource ratio keeps
 * values per host and no sums.
 */
#include "zarv/lodun/algo/kaspGoodnessMetric.h"

#include <cmath>

namespace {

constexpr float kTwoTo31 = 2147483648.0f;

float DeviationOf(float sum, float sumOfSquares, float n) {
   float mean = sum / n;
   // Variance is the mean of the squares minus the square of the mean. For 1, 2, 3, 4 that is 30 /
   // 4 - 2.5 * 2.5 = 1.25, a deviation of about 1.118.
   float variance = std::fmaf(-mean, mean, sumOfSquares / n);
   // Rounding can push the variance of equal loads slightly below 0, where sqrt would return NaN.
   return variance > 0.0f ? std::sqrt(variance) : 0.0f;
}

}  // namespace

Brask::Ref<KaspGoodnessMetric> KaspGoodnessMetric::Create(int32_t kind) {
   switch (kind) {
   case kKaspGoodnessJain:
      return Brask::Ref<KaspGoodnessMetric>(new JainsFairnessIndex());
   case kKaspGoodnessStdev:
      return Brask::Ref<KaspGoodnessMetric>(new StandardDeviation());
   default:
      return Brask::Ref<KaspGoodnessMetric>(new FreeResourceRatio());
   }
}

void KaspGoodnessMetric::CopyFrom(const KaspGoodnessMetric &other) {
   count = other.count;
   ready = other.ready;
}

// ---------------------------------------------------------------------------------------------
// Standard deviation

void StandardDeviation::Compute(const std::vector<float> &values) {
   if (values.empty()) {
      // Only count is reset; the sums and the deviation keep their old values, so readers of the
      // sums must check count first.
      count = 0;
      return;
   }
   count = static_cast<int32_t>(values.size());
   sum = 0.0f;
   sumOfSquares = 0.0f;
   for (float v : values) {
      sumOfSquares = std::fmaf(v, v, sumOfSquares);
      sum = sum + v;
   }
   deviation = DeviationOf(sum, sumOfSquares, static_cast<float>(count));
}

void StandardDeviation::ComputeMoved(const KaspMetricMove &move, float &outSum, float &outSumOfSquares,
                                     float &outResult) const {
   if (count == 0) {
      outSum = outSumOfSquares = outResult = 0.0f;
      return;
   }
   float a = move.sourceBefore, b = move.sourceAfter, c = move.targetBefore, d = move.targetAfter;
   // Only the two changed loads enter the sums, the squares through b*b - a*a = (b - a) * (b + a).
   // Moving 0.9 to 0.6 and 0.1 to 0.4 keeps a sum of 1.8 and takes the squares from 1.16 to 0.86.
   float newSum = ((b - a) + sum) + (d - c);
   float newSumOfSquares = std::fmaf(d - c, d + c, std::fmaf(b - a, b + a, sumOfSquares));
   // Written only after both new sums are known, because ApplyMove passes the object's own fields
   // as outputs.
   outSum = newSum;
   outSumOfSquares = newSumOfSquares;
   outResult = DeviationOf(newSum, newSumOfSquares, static_cast<float>(count));
}

void StandardDeviation::ApplyMove(const KaspMetricMove &move) {
   // Covers both -1, before the first Compute, and 0, after an empty one.
   if (count <= 0) {
      return;
   }
   ComputeMoved(move, sum, sumOfSquares, deviation);
}

float StandardDeviation::GetMoveGain(const KaspMetricMove &move) const {
   if (count <= 0) {
      return 0.0f;
   }
   float newSum, newSumOfSquares, newDeviation;
   ComputeMoved(move, newSum, newSumOfSquares, newDeviation);
   return ToGoodness(deviation - newDeviation);
}

// The factor sqrt(2 / count) shrinks with more hosts and stops at 0.25, the value it reaches at
// 32, so there is no jump at the limit. With 8 hosts 0.05 becomes 0.025. Without hosts the
// threshold is 2^31, which ordinary gains do not reach.
float StandardDeviation::ScaleThreshold(float x) const {
   if (count < 1) {
      return kTwoTo31;
   }
   if (count > 31) {
      return static_cast<float>(static_cast<double>(x) * 0.25);
   }
   return static_cast<float>(static_cast<double>(x) * std::sqrt(2.0 / count));
}

float StandardDeviation::GetMean() const { return count == 0 ? 0.0f : sum / static_cast<float>(count); }

void StandardDeviation::CopyFrom(const KaspGoodnessMetric &other) {
   KaspGoodnessMetric::CopyFrom(other);
   // A metric of another family supplies only count and ready; the cast also accepts a Jain's
   // index, whose sums are the same.
   if (const auto *o = dynamic_cast<const StandardDeviation *>(&other)) {
      sum = o->sum;
      sumOfSquares = o->sumOfSquares;
      deviation = o->deviation;
   }
}

// ---------------------------------------------------------------------------------------------
// Jain's fairness index

float JainsFairnessIndex::IndexOf(float s) const {
   if (count < 1) {
      return -kTwoTo31;
   }
   float mean = sum / static_cast<float>(count);
   // All-zero loads have no relative spread to divide by; they get index 0, which GetValue reports
   // as 1.
   if (mean == 0.0f) {
      return 0.0f;
   }
   float r = s / mean;
   return static_cast<float>(1.0 / (static_cast<double>(r * r) + 1.0));
}

void JainsFairnessIndex::Compute(const std::vector<float> &values) {
   StandardDeviation::Compute(values);
   index = IndexOf(deviation);
   ready = true;
}

void JainsFairnessIndex::ComputeMoved(const KaspMetricMove &move, float &outSum, float &outSumOfSquares,
                                      float &outIndex) const {
   float movedDeviation;
   StandardDeviation::ComputeMoved(move, outSum, outSumOfSquares, movedDeviation);
   // IndexOf takes the mean from the member sum. ApplyMove passes that member as outSum, so the
   // mean is the one after the move; GetMoveGain passes locals, so it is the one before. Both
   // agree when the move keeps the total load.
   outIndex = IndexOf(movedDeviation);
}

void JainsFairnessIndex::ApplyMove(const KaspMetricMove &move) {
   if (count <= 0) {
      return;
   }
   ComputeMoved(move, sum, sumOfSquares, index);
}

float JainsFairnessIndex::GetMoveGain(const KaspMetricMove &move) const {
   // The constructor sets ready, so it can be false here only after a change from outside, such as
   // CopyFrom a metric that is not ready.
   if (count <= 0 || !ready) {
      return 0.0f;
   }
   float newSum, newSumOfSquares, newIndex;
   ComputeMoved(move, newSum, newSumOfSquares, newIndex);
   // Half the rise of the index, which is ToGoodness applied to the fall of GetValue.
   return (newIndex - index) * 0.5f;
}

float JainsFairnessIndex::ScaleThreshold(float x) const {
   if (count <= 0) {
      return kTwoTo31;
   }
   // This is 2 * x * x / count, the square of the standard deviation's threshold for up to 32
   // hosts: 0.05 with 10 hosts gives 0.0005.
   return (x * x + x * x) / static_cast<float>(count);
}

void JainsFairnessIndex::CopyFrom(const KaspGoodnessMetric &other) {
   StandardDeviation::CopyFrom(other);
   if (const auto *o = dynamic_cast<const JainsFairnessIndex *>(&other)) {
      index = o->index;
   }
}

// ---------------------------------------------------------------------------------------------
// Free-resource ratio

void FreeResourceRatio::ApplyMove(const KaspMetricMove &move) {
   // Compute leaves count at -1 in this class, so moves are recorded by default and only an
   // explicit 0 turns them off.
   if (count == 0) {
      return;
   }
   if (move.sourceId != UINT64_MAX) {
      // The subscript creates a missing host with second at 0; only current is ever set by a move.
      ratios[move.sourceId].current = move.sourceAfter;
   }
   ratios[move.targetId].current = move.targetAfter;
}

float FreeResourceRatio::GetMoveGain(const KaspMetricMove &move) const {
   if (count == 0) {
      return 0.0f;
   }
   // Uses find because the method is const and must not add the host. With second 1 and a target
   // load of 0.25 the gain is 0.75 - 0.5 = 0.25.
   auto it = ratios.find(move.targetId);
   double second = it == ratios.end() ? 0.0 : static_cast<double>(it->second.second);
   return static_cast<float>(second * (1.0 - static_cast<double>(move.targetAfter))) - 0.5f;
}

void FreeResourceRatio::CopyFrom(const KaspGoodnessMetric &other) {
   KaspGoodnessMetric::CopyFrom(other);
   if (const auto *o = dynamic_cast<const FreeResourceRatio *>(&other)) {
      ratios = o->ratios;
   }
}
