// Lines per second to a file: our logger against spdlog writing the same lines in the same run,
// on one thread and on four, and the cost of a call whose level is disabled.

#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tamsk/lib/brask/main/logOutput.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/systemFactory.h"

using namespace Brask;
using namespace Brask::Service;

namespace {

// The process id keeps the files of runs at the same time apart, and main gets the same names
// again when it removes them: process 4321 gives "/tmp/ravikBenchPeer-4321.log".
std::string TempPath(const char *name) { return std::string("/tmp/") + name + "-" + std::to_string(getpid()) + ".log"; }

Ref<Logger> MakeOurLogger(const char *name, bool buffered) {
   Ref<Writer> file;
   System::GetSystemFactory()->CreateFileWriter(TempPath(name), false, &file);
   if (buffered) {
      // The buffer wraps the file writer before the root logger is made, so the logger only ever
      // sees one writer.
      file = Ref<Writer>(CreateBufferedWriter(65536, file));
   }
   Ref<Logger> root = CreateRootLogger(file, "file", "Bench", false);
   // The disabled case depends on this level too: a logger at info fails the kLogTrivia test in
   // BM_OursDisabled.
   root->level = kLogInfo;
   return root;
}

// The file writer makes one system call per record.
Ref<Logger> &OurLogger() {
   static Ref<Logger> logger = MakeOurLogger("ravikBenchOurs", false);
   return logger;
}

// The same through a 64 KiB buffer, as the peer's file sink buffers.
Ref<Logger> &OurBufferedLogger() {
   static Ref<Logger> logger = MakeOurLogger("ravikBenchOursBuffered", true);
   return logger;
}

std::shared_ptr<spdlog::logger> &PeerLogger() {
   // Built on first use. A function-local static is initialised once even when four benchmark
   // threads arrive together.
   static std::shared_ptr<spdlog::logger> logger = [] {
      // The _mt sink takes a mutex for each record, which the four-thread run needs; true
      // truncates an existing file.
      auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(TempPath("ravikBenchPeer"), true);
      auto peer = std::make_shared<spdlog::logger>("Bench", sink);
      // A comparable line: local time with milliseconds and zone, level, thread id, logger name.
      peer->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z %l -[%t] [Originator@53117 sub=%n] %v");
      peer->set_level(spdlog::level::info);
      return peer;
   }();
   return logger;
}

// The caller tests the level before Log, so a disabled line does not even evaluate its arguments.
// The counter is local to each thread, so with four threads the same numbers appear in the file
// four times.
void OursToFile(benchmark::State &state, Logger *logger) {
   int64_t i = 0;
   for (auto _ : state) {
      if (logger->level >= kLogInfo) {
         Log(logger, kLogInfo, "Host %1 missed %2 heartbeats in slot %3", "host-17.example", ++i, 42u);
      }
   }
   // The library sums this over the threads and divides by time, which gives lines per second.
   state.SetItemsProcessed(state.iterations());
}

void BM_OursToFile(benchmark::State &state) { OursToFile(state, OurLogger().GetPtr()); }
void BM_OursToBufferedFile(benchmark::State &state) { OursToFile(state, OurBufferedLogger().GetPtr()); }

void BM_PeerToFile(benchmark::State &state) {
   spdlog::logger &logger = *PeerLogger();
   int64_t i = 0;
   for (auto _ : state) {
      logger.info("Host {} missed {} heartbeats in slot {}", "host-17.example", ++i, 42u);
   }
   state.SetItemsProcessed(state.iterations());
}

// The test fails on each pass, so ++i never runs and i stays 0; DoNotOptimize keeps the loop from
// being folded away.
void BM_OursDisabled(benchmark::State &state) {
   Logger *logger = OurLogger().GetPtr();
   int64_t i = 0;
   for (auto _ : state) {
      if (logger->level >= kLogTrivia) {
         Log(logger, kLogTrivia, "Host %1 missed %2 heartbeats in slot %3", "host-17.example", ++i, 42u);
      }
      benchmark::DoNotOptimize(i);
   }
}

void BM_PeerDisabled(benchmark::State &state) {
   spdlog::logger &logger = *PeerLogger();
   int64_t i = 0;
   for (auto _ : state) {
      // Here ++i runs on each pass, because the level is tested inside the call, after its
      // arguments are evaluated.
      logger.trace("Host {} missed {} heartbeats in slot {}", "host-17.example", ++i, 42u);
      benchmark::DoNotOptimize(i);
   }
}

BENCHMARK(BM_OursToFile);
BENCHMARK(BM_OursToBufferedFile);
BENCHMARK(BM_PeerToFile);
// Wall time is used because a thread waiting for a lock consumes no CPU time.
BENCHMARK(BM_OursToFile)->Threads(4)->UseRealTime();
BENCHMARK(BM_OursToBufferedFile)->Threads(4)->UseRealTime();
BENCHMARK(BM_PeerToFile)->Threads(4)->UseRealTime();
BENCHMARK(BM_OursDisabled);
BENCHMARK(BM_PeerDisabled);

}  // namespace

int main(int argc, char **argv) {
   benchmark::Initialize(&argc, argv);
   benchmark::RunSpecifiedBenchmarks();
   benchmark::Shutdown();
   // The static references would otherwise live until after main returns, past the removal of
   // their files.
   OurLogger() = nullptr;
   OurBufferedLogger() = nullptr;
   PeerLogger()->flush();
   std::remove(TempPath("ravikBenchOurs").c_str());
   std::remove(TempPath("ravikBenchOursBuffered").c_str());
   std::remove(TempPath("ravikBenchPeer").c_str());
   return 0;
}
