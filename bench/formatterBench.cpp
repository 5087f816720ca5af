// Three-argument message formatting: ours against snprintf and fmt in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "tamsk/lib/brask/main/formatter.h"

namespace {

const std::string kHost("host-17.example");

void BM_BraskFormatToString(benchmark::State &state) {
   int count = 0;
   for (auto _ : state) {
      // The count grows with each pass, so the text changes from one iteration to the next instead
      // of being the same message again.
      std::string s = Brask::FormatToString("Host %1 missed %2 heartbeats in slot %3", kHost, ++count, 42u);
      benchmark::DoNotOptimize(s);
   }
}
BENCHMARK(BM_BraskFormatToString);

void BM_Snprintf(benchmark::State &state) {
   int count = 0;
   for (auto _ : state) {
      char buffer[128];
      int n =
         std::snprintf(buffer, sizeof buffer, "Host %s missed %d heartbeats in slot %u", kHost.c_str(), ++count, 42u);
      // snprintf returns the length without the terminator, which equals the characters in the
      // buffer only while the text fits: with a ten-digit count it is 60, under the 128 available.
      // A longer format needs a larger buffer.
      std::string s(buffer, static_cast<size_t>(n));
      benchmark::DoNotOptimize(s);
   }
}
BENCHMARK(BM_Snprintf);

void BM_FmtFormat(benchmark::State &state) {
   int count = 0;
   for (auto _ : state) {
      std::string s = fmt::format("Host {} missed {} heartbeats in slot {}", kHost, ++count, 42u);
      benchmark::DoNotOptimize(s);
   }
}
BENCHMARK(BM_FmtFormat);

}  // namespace

BENCHMARK_MAIN();
