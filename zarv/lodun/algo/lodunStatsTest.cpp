/*
 * Checks the sample ring, the figures derived from it and the text form of the records, using
 * small hand-computed series. Most tests feed AddSample at whole minutes, so that a window of n
 * minutes covers n samples, and compare the queries with exact results. The last test dumps each
 * record, reads it into a fresh object and compares the two, then feeds a broken record to Read.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <string>

#include "zarv/lodun/algo/kaspOptions.h"
#include "zarv/lodun/algo/kaspTestSupport.h"
#include "zarv/lodun/algo/lodunStats.h"

namespace {

constexpr uint64_t kMinute = LodunStats::kMinuteMicros;

// Series 0 (CPU active) of the ring from the oldest sample.
std::vector<float> Series(const LodunStats &ring, uint32_t series = 0) {
   std::vector<float> out;
   for (uint32_t i = 0; i < ring.count; ++i) {
      out.push_back(ring.values[series][(ring.start + i) % LodunStats::kSlots]);
   }
   return out;
}

TEST(LodunStatsTest, SamplesFillMinutesAndOverwriteWithinOne) {
   LodunStats ring;
   ring.AddSample(false, 10 * kMinute, 100, 110, 1000);
   // Half a minute later: the values are replaced, but the slot keeps the time of its first
   // sample.
   ring.AddSample(false, 10 * kMinute + 30000000, 200, 210, 2000);
   ASSERT_EQ(ring.count, 1u);
   EXPECT_EQ(ring.time[ring.start], 10 * kMinute);
   EXPECT_EQ(Series(ring), std::vector<float>{200});

   // A three-minute gap: two repeated samples before the new one.
   ring.AddSample(false, 13 * kMinute + 30000000, 300, 310, 3000);
   EXPECT_EQ(Series(ring), (std::vector<float>{200, 200, 200, 300}));
   EXPECT_EQ(ring.time[(ring.start + 2) % 60], 12 * kMinute);

   // One sample more than the ring holds, so minute 1 is dropped and minute 2 becomes the oldest.
   LodunStats full;
   for (uint64_t m = 1; m <= 61; ++m) {
      full.AddSample(false, m * kMinute, static_cast<float>(m), 0, 0);
   }
   EXPECT_EQ(full.count, 60u);
   EXPECT_EQ(Series(full).front(), 2.0f);
   EXPECT_EQ(Series(full).back(), 61.0f);
}

TEST(LodunStatsTest, WindowsStopAtTheMark) {
   LodunStats ring;
   EXPECT_EQ(ring.MinOver(0, 600), 0.0f);
   EXPECT_EQ(ring.MeanPlusKSigma(0, 600, 2, 42.0f), 42.0f);
   EXPECT_EQ(ring.SecondLargestRecent(), -FLT_MAX);
   float cpu[] = {10, 50, 20, 40, 30};
   for (int i = 0; i < 5; ++i) {
      ring.AddSample(i == 1, (i + 1) * kMinute, cpu[i], 0, 0);
   }
   EXPECT_EQ(ring.MinOver(0, 600), 10.0f);
   // Two minutes cover 40 and 30; the older 10 is out of reach.
   EXPECT_EQ(ring.MinOver(0, 120), 30.0f);
   EXPECT_EQ(ring.MinOver(0, 60), 30.0f);
   // The mark is the second sample: only the last three count.
   EXPECT_EQ(ring.MaxSinceMark(0, 600), 40.0f);
   EXPECT_EQ(ring.AvgSinceMark(0, 600), 30.0f);
   // A zero window takes no sample, so the newest value, 30, comes back.
   EXPECT_EQ(ring.AvgSinceMark(0, 0), 30.0f);
   EXPECT_EQ(ring.MeanPlusKSigma(0, 600, 0, -1.0f), 30.0f);
   EXPECT_EQ(ring.MeanPlusKSigma(0, 600, 3, -1.0f), 40.0f);  // capped at the maximum
   // The bare result would be about 5.5. The floor of 10 comes from the first sample, which lies
   // before the mark, because MinOver does not stop there.
   EXPECT_EQ(ring.MeanPlusKSigma(0, 600, -3, -1.0f), 10.0f);  // floored at the minimum
   EXPECT_EQ(ring.SecondLargestRecent(), 40.0f);
}

TEST(LodunStatsTest, StableDurations) {
   LodunStats one;
   one.AddSample(false, kMinute, 100, 100, 100);
   KaspOptions options("");
   LodunDerivedVmStats d;
   LodunDerivedVmStats::Compute(one, options, d);
   EXPECT_EQ(d.cpuStableSecs, 0.0f);
   EXPECT_EQ(d.memStableSecs, 0.0f);
   EXPECT_EQ(d.demandNow, 100.0f);

   // Flat for five minutes: one segment back to the oldest sample.
   LodunStats flat;
   for (int i = 0; i < 6; ++i) {
      flat.AddSample(false, (i + 1) * kMinute, 100, 100, 100);
   }
   // Six samples span only five minutes, as the oldest sample marks the start of the time counted.
   EXPECT_EQ(flat.StableSegments(0), std::vector<uint64_t>{5 * kMinute});
   EXPECT_FLOAT_EQ(flat.StableDuration(0, 0.5f), 300.0f);

   // A jump two minutes ago splits the history.
   LodunStats jump;
   float cpu[] = {100, 100, 100, 100, 300, 300};
   for (int i = 0; i < 6; ++i) {
      jump.AddSample(false, (i + 1) * kMinute, cpu[i], 0, 0);
   }
   // Going back from minute 6, the spread is exceeded at minute 4, the first 100 met. This gives 6
   // - 4 = 2 minutes, then 4 - 1 = 3 for the rest.
   auto segments = jump.StableSegments(0);
   EXPECT_EQ(segments, (std::vector<uint64_t>{2 * kMinute, 3 * kMinute}));
   // The older segment is the larger: folded with the newer at weight one half.
   EXPECT_FLOAT_EQ(jump.StableDuration(0, 0.5f), 150.0f);
}

TEST(LodunStatsTest, DerivedFiguresFollowTheOptions) {
   LodunStats ring;
   for (int i = 0; i < 10; ++i) {
      ring.AddSample(false, (i + 1) * kMinute, 100.0f + i, 200.0f + i, 1000.0f + i);
   }
   KaspOptions options("");
   LodunDerivedVmStats d;
   LodunDerivedVmStats::Compute(ring, options, d);
   EXPECT_EQ(d.demandNow, 209.0f);
   // The mean of 1005 to 1009.
   EXPECT_FLOAT_EQ(d.memAvg, 1007.0f);  // the last five minutes
   EXPECT_EQ(d.memMin, 1000.0f);
   EXPECT_EQ(d.cpuHistory[0], d.demandNow);  // power management off: no window
   EXPECT_EQ(d.memHistory[0], d.memAvg);
   EXPECT_FLOAT_EQ(d.cpuHistory[3], 107.0f);  // soft-rule window of five minutes, plain mean
   // Fifteen minutes are asked for but only ten samples exist, so this is the mean of 100 to 109.
   EXPECT_FLOAT_EQ(d.cpuActive15Min, 104.5f);
   EXPECT_LE(d.cbDemandLow, d.cbDemandHigh);
   // 209 is the highest demand sample, which MeanPlusKSigma may not exceed for a positive k.
   EXPECT_EQ(d.cbDemandHigh, 209.0f);

   ASSERT_EQ(options.SetOption("AggressiveCPUActive", "1"), 0);
   // One spike of 500 is not enough: the five newest active values are 500, 109, 108, 107 and 106,
   // so the demand sample of 150 wins.
   ring.AddSample(false, 11 * kMinute, 500, 150, 0);
   LodunDerivedVmStats::Compute(ring, options, d);
   EXPECT_EQ(d.demandNow, 150.0f);  // the second largest recent active figure is 109
   // With a second high value the five newest hold 500 and 400, and the smaller of these now
   // exceeds the demand of 150.
   ring.AddSample(false, 12 * kMinute, 400, 150, 0);
   LodunDerivedVmStats::Compute(ring, options, d);
   EXPECT_EQ(d.demandNow, 400.0f);
}

TEST(LodunStatsTest, RecordsRoundTrip) {
   // The limit does not fit in 32 bits, so a narrowed mem field or scan would show up here.
   LodunVmStats vm(4000, 1 << 30, 5000000000ll);
   EXPECT_EQ(vm.state, 1);
   EXPECT_EQ(vm.cpu[4], 4000);
   EXPECT_EQ(vm.mem[8], 5000000000ll);
   vm.cpu[0] = 7;
   vm.Reset(3000, 2048);
   EXPECT_EQ(vm.cpu[1], 7);
   // Reset clears the limit along with the other memory counters from index 3 on.
   EXPECT_EQ(vm.mem[8], 0);
   vm.ewmaValue = 1.5f;
   std::string text = KaspTesting::DumpText([&](FILE *f) { vm.Dump(f); });
   KaspTesting::DumpFile vmFile(text);
   LodunVmStats readVm;
   ASSERT_TRUE(readVm.Read(vmFile.Get())) << text;
   // LodunVmStats has no comparison operator, so the two dumps are compared instead.
   EXPECT_EQ(KaspTesting::DumpText([&](FILE *f) { readVm.Dump(f); }), text);
   readVm.Clear();
   EXPECT_EQ(readVm.cpu[6], -1);
   EXPECT_EQ(readVm.cpu[1], 0);

   LodunDerivedVmStats derived;
   // These values survive the six decimals of %f exactly, which the strict equality below needs.
   // Setting cpuHistory and memHistory at different indexes would expose a mix-up in the
   // alternating history line.
   derived.demandNow = 1.25f;
   derived.cpuHistory[2] = 3.5f;
   derived.memHistory[1] = 4.0f;
   derived.mirqaMem = 9.0f;
   KaspTesting::DumpFile derivedFile(KaspTesting::DumpText([&](FILE *f) { derived.Dump(f); }));
   LodunDerivedVmStats readDerived;
   ASSERT_TRUE(readDerived.Read(derivedFile.Get()));
   EXPECT_EQ(readDerived, derived);

   LodunHostStats host;
   host.hostState = 1;
   host.cpuUserAvail = 16000;
   host.memAvail = 68719476736ll;
   EXPECT_EQ(host.ToString(), "LodunHostStats:\t1\t16000\t68719476736\t0\t0\t0\t0\t0");
   KaspTesting::DumpFile hostFile(KaspTesting::DumpText([&](FILE *f) { host.Dump(f); }));
   LodunHostStats readHost;
   ASSERT_TRUE(readHost.Read(hostFile.Get()));
   EXPECT_EQ(readHost.ToString(), host.ToString());

   // The first line matches and the CPU line stops after two of seven numbers. Read must fail
   // without having stored the state or any counter, so the 5 from the constructor remains.
   KaspTesting::DumpFile broken("LodunVmStats:\t1\nLodunVmStats CPU:\t1\t2\n");
   LodunVmStats untouched(5, 6, 7);
   EXPECT_FALSE(untouched.Read(broken.Get()));
   EXPECT_EQ(untouched.cpu[2], 5);
}

}  // namespace
