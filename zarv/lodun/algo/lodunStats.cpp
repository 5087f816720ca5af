/*
 * Turns a VM's per-minute samples into the figures used to judge it, and writes and reads the
 * statistics records as text lines. Samples enter a 60-slot ring through AddSample, which pads
 * gaps by way of PutSample; the queries then walk back from the newest slot, some of them stopping
 * at the mark. LodunDerivedVmStats::Compute runs those queries with windows and multipliers taken
 * from the options. Each Dump must keep the line order and field order of its Read, and a Read
 * stores nothing until every line has matched.
 */
#include "zarv/lodun/algo/lodunStats.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "tamsk/lib/brask/main/formatter.h"
#include "zarv/lodun/algo/kaspDump.h"
#include "zarv/lodun/algo/kaspOptions.h"

using KaspDump::Scan;

// ---------------------------------------------------------------------------------------------
// Sample ring

void LodunStats::Clear() { *this = LodunStats(); }

// A time less than a minute after the newest replaces that slot's values but keeps its time. The
// minute is thus counted from the slot's first sample, and samples arriving every 30 seconds still
// open a new slot every minute.
void LodunStats::PutSample(bool mark, uint64_t t, float a, float b, float c) {
   if (count > 0 && t < time[Newest()] + kMinuteMicros) {
      uint32_t slot = Newest();
      values[0][slot] = a;
      values[1][slot] = b;
      values[2][slot] = c;
      return;
   }
   // In a full ring, moving start on drops the oldest sample and makes Newest() land on the freed
   // slot: start 0 becomes 1, and (1 + 59) % 60 is slot 0. The slot must therefore be looked up
   // after this step.
   if (count == kSlots) {
      start = (start + 1) % kSlots;
   } else {
      ++count;
   }
   uint32_t slot = Newest();
   time[slot] = t;
   values[0][slot] = a;
   values[1][slot] = b;
   values[2][slot] = c;
   if (mark) {
      markTime = t;
   }
}

void LodunStats::AddSample(bool mark, uint64_t t, float cpuActive, float cpuDemand, float memory) {
   // With the newest at minute 10 and t at 13.5, the loop adds minutes 11, 12 and 13; the new
   // sample then lies within a minute of 13 and replaces its values. A newest time of 0 is not
   // padded from, since the loop would step through every minute from zero up to t.
   if (count > 0 && time[Newest()] != 0) {
      for (uint64_t fill = time[Newest()] + kMinuteMicros; fill < t; fill += kMinuteMicros) {
         uint32_t newest = Newest();
         PutSample(false, fill, values[0][newest], values[1][newest], values[2][newest]);
      }
   }
   PutSample(mark, t, cpuActive, cpuDemand, memory);
}

// Converts seconds to a number of samples, rounding down: under 60 seconds gives 0. The cap at
// count keeps callers from stepping back past the oldest sample.
int64_t LodunStats::Window(int64_t seconds) const { return std::min<int64_t>(seconds / 60, count); }

// Expects n to be at most count, as Window guarantees; a larger n would make the position wrap
// below zero.
template <class F>
uint32_t LodunStats::WalkSinceMark(int64_t n, F visit) const {
   uint32_t taken = 0;
   for (int64_t i = 0; i < n; ++i) {
      uint32_t slot = Slot(count - 1 - static_cast<uint32_t>(i));
      // The mark is compared by time, not by slot, so it stays right while the ring turns. kNoMark
      // needs its own test because it is the largest uint64_t, and every time would count as lying
      // before it.
      if (markTime != kNoMark && time[slot] <= markTime) {
         break;
      }
      visit(slot);
      ++taken;
   }
   return taken;
}

// Ignores the mark. The newest sample always takes part, so a window under a minute gives its
// value, and an empty ring gives 0.
float LodunStats::MinOver(uint32_t series, int64_t seconds) const {
   if (count == 0) {
      return 0.0f;
   }
   int64_t n = Window(seconds);
   float result = values[series][Newest()];
   for (int64_t i = 1; i < n; ++i) {
      result = std::min(result, values[series][Slot(count - 1 - static_cast<uint32_t>(i))]);
   }
   return result;
}

// Starts from 0, which is also the result when the mark hides every sample in the window.
float LodunStats::MaxSinceMark(uint32_t series, int64_t seconds) const {
   int64_t n = Window(seconds);
   float result = 0.0f;
   if (n < 1) {
      return result;
   }
   WalkSinceMark(n, [&](uint32_t slot) { result = std::max(result, values[series][slot]); });
   return result;
}

// When the window or the mark leaves no sample, falls back to the newest one, even if the mark
// covers it.
float LodunStats::AvgSinceMark(uint32_t series, int64_t seconds) const {
   if (count == 0) {
      return 0.0f;
   }
   int64_t n = Window(seconds);
   double sum = 0.0;
   uint32_t taken = n > 0 ? WalkSinceMark(n, [&](uint32_t slot) { sum += values[series][slot]; }) : 0;
   return taken == 0 ? values[series][Newest()] : static_cast<float>(sum / taken);
}

// The samples 20, 40, 30 have mean 30 and deviation about 8.16, so k = 3 gives about 54.5, cut to
// the maximum 40. A positive k is capped by the samples after the mark, while a negative k is
// floored by MinOver, which also sees those before it. With k = 0 the plain mean is returned
// unclamped.
float LodunStats::MeanPlusKSigma(uint32_t series, int64_t seconds, int32_t k, float fallback) const {
   int64_t n = Window(seconds);
   double sum = 0.0, squares = 0.0;
   uint32_t taken = n > 0 ? WalkSinceMark(n,
                                          [&](uint32_t slot) {
                                             double v = values[series][slot];
                                             sum += v;
                                             squares += v * v;
                                          })
                          : 0;
   if (taken == 0) {
      return fallback;
   }
   double mean = sum / taken;
   if (k == 0) {
      return static_cast<float>(mean);
   }
   // Rounding can leave a tiny negative variance for equal samples; that is no spread at all.
   double variance = squares / taken - mean * mean;
   double v = mean + k * (variance > 0.0 ? std::sqrt(variance) : 0.0);
   if (k > 0) {
      return std::min(MaxSinceMark(series, seconds), static_cast<float>(v));
   }
   return std::max(MinOver(series, seconds), static_cast<float>(v));
}

// Looks at up to five of the newest CPU active samples, regardless of the mark, so that a single
// spike does not count: 10, 50, 20, 40, 30 gives 40. A maximum that occurs twice is returned
// itself. The -FLT_MAX for an empty ring loses against any figure in a std::max.
float LodunStats::SecondLargestRecent() const {
   if (count == 0) {
      return -FLT_MAX;
   }
   if (count == 1) {
      return values[0][Newest()];
   }
   float largest = values[0][Newest()];
   float second = -FLT_MAX;
   for (uint32_t i = 1; i < std::min<uint32_t>(count, 5); ++i) {
      float v = values[0][Slot(count - 1 - i)];
      if (v > largest) {
         second = largest;
         largest = v;
      } else if (v > second) {
         second = v;
      }
   }
   return second;
}

// Grows a segment backwards from the newest sample and closes it at the sample that lifts
// deviation over mean above 10%. That sample's time ends the next older segment, but its value is
// not carried over. For 100 four times and then 300 twice, a minute apart, the first 100 met gives
// a ratio of about 0.4, so the result is 2 minutes, then 3. The result is never empty.
std::vector<uint64_t> LodunStats::StableSegments(uint32_t series) const {
   std::vector<uint64_t> durations;
   if (count < 2) {
      durations.push_back(0);
      return durations;
   }
   uint64_t segmentEnd = time[Newest()];
   double sum = 0.0, squares = 0.0;
   uint32_t accumulated = 0;
   uint32_t lastVisited = count;  // positions from the oldest (0)
   for (uint32_t position = count - 1; position >= 1; --position) {
      uint32_t slot = Slot(position);
      if (time[slot] == 0) {
         break;
      }
      lastVisited = position;
      double v = values[series][slot];
      sum += v;
      squares += v * v;
      ++accumulated;
      if (accumulated >= 2) {
         double mean = sum / accumulated;
         double variance = squares / accumulated - mean * mean;
         if (mean > 0.0 && variance > 0.0 && std::sqrt(variance) / mean > static_cast<double>(0.1f)) {
            durations.push_back(segmentEnd - time[slot]);
            sum = squares = 0.0;
            accumulated = 0;
            segmentEnd = time[slot];
         }
      }
   }
   // The oldest sample only lends its time as the start of the last segment. If the newest time is
   // 0, nothing was visited, lastVisited still equals count and the duration is 0. The std::min
   // keeps the unsigned subtraction from wrapping.
   uint64_t before = lastVisited >= 1 && lastVisited < count ? time[Slot(lastVisited - 1)] : segmentEnd;
   durations.push_back(segmentEnd - std::min(before, segmentEnd));
   return durations;
}

// Folds the durations into a weighted average in which newer segments count last. For 2 and 3
// minutes at weight 0.5, the oldest (3) is the seed and the result is 2.5 minutes, 150 seconds.
// For 3 and 2 the oldest is dropped, the seed is 3 and the loop does not run; its index starts at
// -1 then, so it must be signed.
float LodunStats::StableDuration(uint32_t series, float weight) const {
   std::vector<uint64_t> d = StableSegments(series);
   size_t m = d.size();
   if (m == 1) {
      return static_cast<float>(d[0]) / 1000000.0f;
   }
   bool oldestLarger = d[m - 1] >= d[m - 2];
   uint64_t v = oldestLarger ? d[m - 1] : d[m - 2];
   // Older to newer; a smaller oldest duration is left out.
   for (ptrdiff_t i = static_cast<ptrdiff_t>(m) - (oldestLarger ? 2 : 3); i >= 0; --i) {
      v = static_cast<uint64_t>(static_cast<float>(v) * (1.0f - weight) + static_cast<float>(d[i]) * weight);
   }
   return static_cast<float>(v) / 1000000.0f;
}

// ---------------------------------------------------------------------------------------------
// Derived figures

void LodunDerivedVmStats::Compute(const LodunStats &ring, const KaspOptions &options, LodunDerivedVmStats &d) {
   // demandNow and memAvg must be final before the history loop, which uses them as fallbacks. The
   // two mirqa fields are not written here and keep what d held.
   d.demandNow = ring.count > 0 ? ring.values[1][(ring.start + ring.count - 1) % LodunStats::kSlots] : 0.0f;
   if (options.BoolOption(KaspOptions::kAggressiveCPUActive)) {
      d.demandNow = std::max(d.demandNow, ring.SecondLargestRecent());
   }
   d.memAvg = ring.AvgSinceMark(2, static_cast<int64_t>(options.IntOption(KaspOptions::kAvgStatPeriod)) * 60);
   // The window is far longer than the ring, so this is the minimum of all samples held.
   d.memMin = ring.MinOver(2, 2147483647);
   int32_t windows[4], multipliers[4];
   options.GetDemandHistorySettings(windows, multipliers);
   for (int i = 0; i < 4; ++i) {
      d.cpuHistory[i] = ring.MeanPlusKSigma(0, windows[i], multipliers[i], d.demandNow);
      d.memHistory[i] = ring.MeanPlusKSigma(2, windows[i], multipliers[i], d.memAvg);
   }
   // Both bounds share the third history window and differ only in the sign of c; c = 0 makes both
   // the plain mean.
   int32_t c = options.IntOption(KaspOptions::kCostBenefitVmDemandHistoryNumStdDev);
   d.cbDemandHigh = ring.MeanPlusKSigma(1, windows[2], c, d.demandNow);
   d.cbDemandLow = ring.MeanPlusKSigma(1, windows[2], -c, d.demandNow);
   d.cpuActive15Min = ring.AvgSinceMark(0, 900);
   d.memActive15Min = ring.AvgSinceMark(2, 900);
   // The option is a percentage: 50 becomes a weight of 0.5.
   float weight = static_cast<float>(options.IntOption(KaspOptions::kEwmaWeight) / 100.0);
   d.cpuStableSecs = ring.count > 1 ? ring.StableDuration(0, weight) : 0.0f;
   d.memStableSecs = ring.count >= 2 ? ring.StableDuration(2, weight) : 0.0f;
}

void LodunDerivedVmStats::Dump(FILE *file) const {
   fprintf(file, "LodunDerivedVmStats:\t%f\t%f\t%f\t%f\t%f\n", demandNow, cbDemandHigh, cbDemandLow, memAvg, memMin);
   fprintf(file, "LodunDerivedVmStats History Demand:");
   for (int i = 0; i < 4; ++i) {
      fprintf(file, "\t%f\t%f", cpuHistory[i], memHistory[i]);
   }
   fprintf(file, "\n");
   fprintf(file, "LodunDerivedVmStats Stable Duration:\t%f\t%f\n", cpuStableSecs, memStableSecs);
   fprintf(file, "LodunDerivedVmStats 15Min Active:\t%f\t%f\n", cpuActive15Min, memActive15Min);
   fprintf(file, "LodunDerivedVmStats Mirqa:\t%f\t%f\n", mirqaCpu, mirqaMem);
}

// CPU and memory history alternate in the line but lie in separate runs of v, 5 to 8 and 9 to 12,
// so the scan order, v and the fields table must change together.
bool LodunDerivedVmStats::Read(FILE *file) {
   double v[19];
   if (!Scan(file, "LodunDerivedVmStats:\t%f\t%f\t%f\t%f\t%f\n", &v[0], &v[1], &v[2], &v[3], &v[4]) ||
       !Scan(file, "LodunDerivedVmStats History Demand:\t%f\t%f\t%f\t%f\t%f\t%f\t%f\t%f\n", &v[5], &v[9], &v[6], &v[10],
             &v[7], &v[11], &v[8], &v[12]) ||
       !Scan(file, "LodunDerivedVmStats Stable Duration:\t%f\t%f\n", &v[13], &v[14]) ||
       !Scan(file, "LodunDerivedVmStats 15Min Active:\t%f\t%f\n", &v[15], &v[16]) ||
       !Scan(file, "LodunDerivedVmStats Mirqa:\t%f\t%f\n", &v[17], &v[18])) {
      return false;
   }
   float *fields[19] = {&demandNow,      &cbDemandHigh,   &cbDemandLow,   &memAvg,        &memMin,
                        &cpuHistory[0],  &cpuHistory[1],  &cpuHistory[2], &cpuHistory[3], &memHistory[0],
                        &memHistory[1],  &memHistory[2],  &memHistory[3], &cpuStableSecs, &memStableSecs,
                        &cpuActive15Min, &memActive15Min, &mirqaCpu,      &mirqaMem};
   for (int i = 0; i < 19; ++i) {
      *fields[i] = static_cast<float>(v[i]);
   }
   return true;
}

// ---------------------------------------------------------------------------------------------
// Raw VM counters

LodunVmStats::LodunVmStats(int32_t cpuFigure, int64_t memory, int64_t memLimit) { Init(cpuFigure, memory, memLimit); }

// Clear must come first, as it would wipe the values set below and put cpu[6] back to -1.
void LodunVmStats::Init(int32_t cpuFigure, int64_t memory, int64_t memLimit) {
   Clear();
   state = 1;
   cpu[6] = 0;
   cpu[2] = cpu[3] = cpu[4] = cpuFigure;
   mem[0] = mem[1] = mem[2] = memory;
   mem[8] = memLimit;
}

void LodunVmStats::Clear() {
   state = 0;
   for (auto &c : cpu) {
      c = 0;
   }
   cpu[6] = -1;
   for (auto &m : mem) {
      m = 0;
   }
   for (auto &n : net) {
      n = 0;
   }
   ewmaTime = 0;
   ewmaValue = 0.0f;
}

// Keeps the old cpu[0] in cpu[1] and sets the starting figures anew. The memory limit in mem[8] is
// zeroed too, while state, net, cpu[5], cpu[6] and the EWMA pair stay.
void LodunVmStats::Reset(int32_t cpuFigure, int64_t memory) {
   cpu[1] = cpu[0].load();
   cpu[2] = cpu[3] = cpu[4] = cpuFigure;
   mem[0] = mem[1] = mem[2] = memory;
   for (int i = 3; i < 9; ++i) {
      mem[i] = 0;
   }
}

void LodunVmStats::Dump(FILE *file) const {
   fprintf(file, "LodunVmStats:\t%d\n", state.load());
   fprintf(file, "LodunVmStats CPU:\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n", cpu[0].load(), cpu[1].load(), cpu[2].load(),
           cpu[3].load(), cpu[4].load(), cpu[5].load(), cpu[6].load());
   // Copied to long to fit %ld, as int64_t is a different type on some platforms.
   long m[9];
   for (int i = 0; i < 9; ++i) {
      m[i] = static_cast<long>(mem[i].load());
   }
   fprintf(file, "LodunVmStats Mem:\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\n", m[0], m[1], m[2], m[3], m[4], m[5],
           m[6], m[7], m[8]);
   fprintf(file, "LodunVmStats Net:\t%d\t%d\t%d\t%d\n", net[0].load(), net[1].load(), net[2].load(), net[3].load());
   fprintf(file, "LodunVmStats EWMA:\t%ld\t%f\n", static_cast<long>(ewmaTime.load()), ewmaValue);
}

bool LodunVmStats::Read(FILE *file) {
   int32_t s, c[7], n[4];
   int64_t m[9], t;
   double value;
   if (!Scan(file, "LodunVmStats:\t%d\n", &s) ||
       !Scan(file, "LodunVmStats CPU:\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n", &c[0], &c[1], &c[2], &c[3], &c[4], &c[5],
             &c[6]) ||
       !Scan(file, "LodunVmStats Mem:\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\n", &m[0], &m[1], &m[2], &m[3],
             &m[4], &m[5], &m[6], &m[7], &m[8]) ||
       !Scan(file, "LodunVmStats Net:\t%d\t%d\t%d\t%d\n", &n[0], &n[1], &n[2], &n[3]) ||
       !Scan(file, "LodunVmStats EWMA:\t%ld\t%f\n", &t, &value)) {
      return false;
   }
   state = s;
   for (int i = 0; i < 7; ++i) {
      cpu[i] = c[i];
   }
   for (int i = 0; i < 9; ++i) {
      mem[i] = m[i];
   }
   for (int i = 0; i < 4; ++i) {
      net[i] = n[i];
   }
   ewmaTime = t;
   ewmaValue = static_cast<float>(value);
   return true;
}

// ---------------------------------------------------------------------------------------------
// Host availability

std::string LodunHostStats::ToString() const {
   // Carries no newline; Dump adds the one that ends the record.
   return Brask::FormatToString("LodunHostStats:\t%1\t%2\t%3\t%4\t%5\t%6\t%7\t%8", hostState.load(),
                                cpuUserAvail.load(), memAvail.load(), memUnreserved.load(), net0.load(), net1.load(),
                                extra0.load(), extra1.load());
}

void LodunHostStats::Dump(FILE *file) const { fprintf(file, "%s\n", ToString().c_str()); }

bool LodunHostStats::Read(FILE *file) {
   int32_t state, cpuAvail, n0, n1, e0, e1;
   int64_t avail, unreserved;
   if (!Scan(file, "LodunHostStats:\t%d\t%d\t%ld\t%ld\t%d\t%d\t%d\t%d\n", &state, &cpuAvail, &avail, &unreserved, &n0,
             &n1, &e0, &e1)) {
      return false;
   }
   hostState = static_cast<uint32_t>(state);
   cpuUserAvail = static_cast<uint32_t>(cpuAvail);
   memAvail = avail;
   memUnreserved = unreserved;
   net0 = static_cast<uint32_t>(n0);
   net1 = static_cast<uint32_t>(n1);
   extra0 = static_cast<uint32_t>(e0);
   extra1 = static_cast<uint32_t>(e1);
   return true;
}
