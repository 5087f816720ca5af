#pragma once

// Statistics records the balancing algorithms judge VMs and hosts by: a VM's per-minute sample
// ring, its raw counters, the figures derived from the ring and a host's availability record.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class KaspOptions;

// Per-minute samples of one VM, 60 slots. Series 0 CPU active (MHz), 1 CPU demand (MHz), 2 memory (MB).
class LodunStats {
public:
   static constexpr uint32_t kSlots = 60;
   static constexpr uint64_t kMinuteMicros = 60000000;
   static constexpr uint64_t kNoMark = UINT64_MAX;

   void Clear();
   // Fills every whole minute missing since the newest sample with its values, then adds this one;
   // a sample within a minute of the newest overwrites the newest's values. With mark, later
   // operations "since the mark" ignore this sample and all before it.
   void AddSample(bool mark, uint64_t time, float cpuActive, float cpuDemand, float memory);

   float MinOver(uint32_t series, int64_t seconds) const;
   float MaxSinceMark(uint32_t series, int64_t seconds) const;
   float AvgSinceMark(uint32_t series, int64_t seconds) const;
   float MeanPlusKSigma(uint32_t series, int64_t seconds, int32_t k, float fallback) const;
   float SecondLargestRecent() const;
   // Durations (microseconds) of the stable periods, newest first.
   std::vector<uint64_t> StableSegments(uint32_t series) const;
   // Seconds.
   float StableDuration(uint32_t series, float weight) const;

   uint32_t start = 0;
   uint32_t count = 0;
   uint64_t markTime = kNoMark;
   uint64_t time[kSlots] = {};
   float values[3][kSlots] = {};

private:
   void PutSample(bool mark, uint64_t time, float a, float b, float c);
   // Position 0 is the oldest sample.
   uint32_t Slot(uint32_t position) const { return (start + position) % kSlots; }
   uint32_t Newest() const { return Slot(count - 1); }
   int64_t Window(int64_t seconds) const;
   // Walks from the newest over at most n samples, stopping at the mark; returns the number taken.
   template <class F>
   uint32_t WalkSinceMark(int64_t n, F visit) const;
};

class LodunVmStats {
public:
   LodunVmStats() = default;
   LodunVmStats(int32_t cpu, int64_t memory, int64_t memLimit);
   LodunVmStats(const LodunVmStats &) = delete;
   LodunVmStats &operator=(const LodunVmStats &) = delete;

   // What the constructor sets, for a record that already exists.
   void Init(int32_t cpu, int64_t memory, int64_t memLimit);
   void Clear();
   void Reset(int32_t cpu, int64_t memory);
   void Dump(FILE *file) const;
   // False when the record does not match; nothing is stored then.
   bool Read(FILE *file);

   std::atomic<int32_t> state{0};
   std::atomic<int32_t> cpu[7] = {};
   std::atomic<int64_t> mem[9] = {};
   std::atomic<int32_t> net[4] = {};
   std::atomic<int64_t> ewmaTime{0};
   float ewmaValue = 0.0f;
};

struct LodunDerivedVmStats {
   static void Compute(const LodunStats &ring, const KaspOptions &options, LodunDerivedVmStats &out);

   void Clear() { *this = LodunDerivedVmStats(); }
   void Dump(FILE *file) const;
   bool Read(FILE *file);
   bool operator==(const LodunDerivedVmStats &) const = default;

   float demandNow = 0.0f;
   float cbDemandHigh = 0.0f;
   float cbDemandLow = 0.0f;
   float memAvg = 0.0f;
   float memMin = 0.0f;
   float cpuHistory[4] = {};
   float memHistory[4] = {};
   float cpuStableSecs = 0.0f;
   float memStableSecs = 0.0f;
   float cpuActive15Min = 0.0f;
   float memActive15Min = 0.0f;
   float mirqaCpu = 0.0f;  // proactive demand figures, carried by the dump only
   float mirqaMem = 0.0f;
};

class LodunHostStats {
public:
   LodunHostStats() = default;
   LodunHostStats(const LodunHostStats &) = delete;
   LodunHostStats &operator=(const LodunHostStats &) = delete;

   std::string ToString() const;
   void Dump(FILE *file) const;
   bool Read(FILE *file);

   std::atomic<uint32_t> hostState{0};
   std::atomic<uint32_t> cpuUserAvail{0};
   std::atomic<int64_t> memAvail{0};
   std::atomic<int64_t> memUnreserved{0};
   std::atomic<uint32_t> net0{0};
   std::atomic<uint32_t> net1{0};
   std::atomic<uint32_t> extra0{0};
   std::atomic<uint32_t> extra1{0};
};
