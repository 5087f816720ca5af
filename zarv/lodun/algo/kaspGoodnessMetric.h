#pragma once

// How unevenly one resource is loaded across the hosts of a domain, kept so that the effect of a
// single VM move is known in constant time.

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

// One move for one resource: normalised loads of the source and target hosts before and after.
struct KaspMetricMove {
   float sourceBefore = 0.0f;  // 0 without a usable source
   float sourceAfter = 0.0f;
   float targetBefore = 0.0f;
   float targetAfter = 0.0f;
   uint64_t sourceId = UINT64_MAX;  // all ones without a usable source
   uint64_t targetId = UINT64_MAX;
};

// Kinds, in the order of the names of the GoodnessMetric option.
enum KaspGoodnessKind : int32_t { kKaspGoodnessJain = 0, kKaspGoodnessStdev = 1, kKaspGoodnessFree = 2 };

class KaspGoodnessMetric : public Brask::ObjectImpl {
public:
   // Kind 0 Jain's index, 1 standard deviation, anything else the free-resource ratio.
   static Brask::Ref<KaspGoodnessMetric> Create(int32_t kind);

   virtual void Compute(const std::vector<float> &values) = 0;
   virtual float ScaleThreshold(float x) const { return x; }
   virtual void ApplyMove(const KaspMetricMove &move) = 0;
   virtual float ToGoodness(float x) const { return x; }
   // Positive when the move improves the balance.
   virtual float GetMoveGain(const KaspMetricMove &move) const = 0;
   virtual float GetMean() const { return -1.0f; }
   // The current imbalance; smaller is better.
   virtual float GetValue() const { return -1.0f; }
   virtual void CopyFrom(const KaspGoodnessMetric &other);
   virtual int32_t GetKind() const { return -1; }

   int32_t count = -1;  // values of the last Compute; -1 before the first
   bool ready = false;

protected:
   explicit KaspGoodnessMetric(bool isReady) : ready(isReady) {}
};

class StandardDeviation : public KaspGoodnessMetric {
public:
   StandardDeviation() : KaspGoodnessMetric(true) {}

   void Compute(const std::vector<float> &values) override;
   float ScaleThreshold(float x) const override;
   void ApplyMove(const KaspMetricMove &move) override;
   float GetMoveGain(const KaspMetricMove &move) const override;
   float GetMean() const override;
   float GetValue() const override { return deviation; }
   void CopyFrom(const KaspGoodnessMetric &other) override;
   int32_t GetKind() const override { return kKaspGoodnessStdev; }
   // The state after the move, written to the outputs (which may be the object's own fields).
   virtual void ComputeMoved(const KaspMetricMove &move, float &outSum, float &outSumOfSquares, float &outResult) const;

   float sum = 0.0f;
   float sumOfSquares = 0.0f;
   float deviation = 0.0f;
};

class JainsFairnessIndex : public StandardDeviation {
public:
   void Compute(const std::vector<float> &values) override;
   float ScaleThreshold(float x) const override;
   void ApplyMove(const KaspMetricMove &move) override;
   float ToGoodness(float x) const override { return x * 0.5f; }
   float GetMoveGain(const KaspMetricMove &move) const override;
   float GetValue() const override { return 1.0f - index; }
   void CopyFrom(const KaspGoodnessMetric &other) override;
   int32_t GetKind() const override { return kKaspGoodnessJain; }
   void ComputeMoved(const KaspMetricMove &move, float &outSum, float &outSumOfSquares, float &outIndex) const override;

   float index = 0.0f;

private:
   // Reads the object's sum as it is at the call.
   float IndexOf(float deviation) const;
};

class FreeResourceRatio : public KaspGoodnessMetric {
public:
   struct Ratio {
      float current = 0.0f;
      float second = 0.0f;
   };

   FreeResourceRatio() : KaspGoodnessMetric(false) {}

   void Compute(const std::vector<float> &) override {}
   void ApplyMove(const KaspMetricMove &move) override;
   float ToGoodness(float x) const override { return x - 0.5f; }
   // A target without an entry gains as one whose values are 0.
   float GetMoveGain(const KaspMetricMove &move) const override;
   float GetMean() const override { return 0.0f; }
   void CopyFrom(const KaspGoodnessMetric &other) override;
   int32_t GetKind() const override { return kKaspGoodnessFree; }

   std::map<uint64_t, Ratio> ratios;
};
