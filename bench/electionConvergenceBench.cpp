// How long the election takes, in simulated seconds, for N agents on loopback and one simulated
// clock: from a cold start to one master and N-1 slaves, and from a master that falls silent to a
// new master followed by every survivor. Each case runs the election many times over (the
// RAVIK_ELECTION_RUNS environment variable, default 20) and reports the share of runs that reached
// one master within 120 simulated seconds, with the median (the manual time) and the worst time of
// those that did. The peer figures are what the default timers promise: 5 s of startup plus 10 s of
// candidacy (15 s), and 10 s of missed heartbeats more (25 s).
//
// A run that does not converge is what needs explaining, and it does not come back on demand: every
// such run writes each election's state to standard error. With RAVIK_ELECTION_KEEP naming a
// directory, the election log runs at verbose into memory for every run, and a run that did not
// converge leaves that log and the elections' dumps in a file of its own there.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/logOutput.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/threadContext.h"
#include "testing/cluster/electionGroup.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/vask/public/ravikNotification.h"

namespace {

constexpr int64_t kSecond = 1000000;
constexpr int64_t kStep = 100000;

// Where failing runs' logs go; empty when they are not kept.
std::string KeepDirectory() {
   const char *text = std::getenv("RAVIK_ELECTION_KEEP");
   return text != nullptr ? text : "";
}

// The election log of the current run, when kept, and the log writer over it, whose lock keeps
// the elections' threads out while the bench reads or empties it.
Brask::Ref<Brask::StringWriter> &RunLog() {
   static Brask::Ref<Brask::StringWriter> log;
   return log;
}
Brask::Ref<Brask::Service::PlainLogWriter> &RunLogWriter() {
   static Brask::Ref<Brask::Service::PlainLogWriter> writer;
   return writer;
}

void App() {
   static bool made = [] {
      Brask::System::AddHookPair(&ZarvThreadContext::Create, &ZarvThreadContext::Destroy);
      Brask::Ref<Brask::Service::Config> config;
      Brask::Service::CreateScratchConfig(config);
      Brask::Ref<Brask::Service::Config::View> root;
      config->GetRootView(root);
      root->SetBool("log/outputToFiles", false);
      root->SetBool("log/outputToConsole", false);
      root->SetBool("brask/sysCommand/enable", false);
      Brask::Service::CreateApp();
      Brask::Service::GetApp()->Init(config.GetPtr());
      Brask::Service::GetDefaultLogger()->level = Brask::Service::kLogError;
      Vask::Notifications::StartNotificationsModule();
      if (!KeepDirectory().empty()) {
         RunLog() = Brask::CreateStringWriter();
         RunLogWriter() = Brask::Service::CreatePlainLogWriter(RunLog().GetPtr(), Brask::Service::kLogVerbose);
         Brask::Service::GetDefaultLogger()->GetOutput()->AddWriter("electionRun", RunLogWriter().GetPtr());
         Brask::Service::SetLoggerLevel("Election", "verbose", false);
      }
      return true;
   }();
   (void)made;
}

std::vector<std::string> HostIds(int64_t n) {
   std::vector<std::string> ids;
   for (int64_t i = 0; i < n; ++i) {
      ids.push_back("host-" + std::to_string(100 + i));
   }
   return ids;
}

// Every host has the same goodness, so the greatest id wins, as the worst case of comparisons.
void Qualified(ClusterTesting::ElectionGroup &group) {
   for (size_t i = 0; i < group.size(); ++i) {
      ClusterTesting::ElectionGroup::Qualify(group[i], 4);
   }
}

int64_t Runs() {
   const char *text = std::getenv("RAVIK_ELECTION_RUNS");
   int64_t runs = text != nullptr ? std::atoll(text) : 0;
   return runs > 0 ? runs : 20;
}

// What each election was doing when a run gave up, and the run's log when it was kept.
void Report(ClusterTesting::ElectionGroup &group, const std::string &name, int64_t run, int64_t passed) {
   std::ostringstream states;
   states << name << " run " << run << " did not converge after " << passed / kSecond << " simulated s:\n";
   for (size_t i = 0; i < group.size(); ++i) {
      states << "   " << group[i].hostId << " port " << group[i].port << " "
             << (group.Running(i) ? Vask::Cluster::ClusterElection::StateName(group.StateOf(i)) : "stopped") << "\n";
   }
   std::cerr << states.str() << std::flush;
   if (KeepDirectory().empty()) {
      return;
   }
   std::string file = KeepDirectory() + "/" + name + "-run-" + std::to_string(run) + ".log";
   std::ofstream out(file);
   out << states.str() << "\n";
   for (size_t i = 0; i < group.size(); ++i) {
      group[i].election->Dump(out, group[i].hostId + ": ");
   }
   RunLogWriter()->Lock();
   out << "\n" << RunLog()->GetString();
   RunLogWriter()->Unlock();
   std::cerr << "   log kept in " << file << "\n" << std::flush;
}

// Starts N agents and runs them to one master; with silence, then stops that master and runs the
// survivors to a new one. The simulated micros of the last phase, or -1 when it did not converge.
int64_t ConvergeOnce(const std::vector<std::string> &ids, bool silence, const std::string &name, int64_t run) {
   if (RunLog()) {
      RunLogWriter()->Lock();
      RunLog()->Clear();
      RunLogWriter()->Unlock();
   }
   Brask::System::SimulatedClock clock;
   Brask::System::ScopedClock scoped(clock);
   ClusterTesting::ElectionGroup group(clock, ids, ids);
   Qualified(group);
   group.StartAll();
   auto converged = [&] { return group.Converged(); };
   auto heartbeat = [&] { group.Heartbeat(); };
   int64_t passed = group.RunUntil(converged, 120 * kSecond, kStep, heartbeat);
   if (silence && group.Converged()) {
      // Heartbeats stop with the master, and so do its datagrams.
      group.Stop(group.MasterIndex());
      passed = group.RunUntil(converged, 120 * kSecond, kStep, heartbeat);
   }
   if (!group.Converged()) {
      Report(group, name, run, passed);
      return -1;
   }
   return passed;
}

void Converge(benchmark::State &state, bool silence, double defaultSeconds) {
   App();
   std::vector<std::string> ids = HostIds(state.range(0));
   int64_t runs = Runs();
   std::string name = std::string(silence ? "silentMaster" : "coldStart") + "-" + std::to_string(ids.size());
   for (auto _ : state) {
      std::vector<int64_t> times;
      for (int64_t run = 0; run < runs; ++run) {
         int64_t passed = ConvergeOnce(ids, silence, name, run);
         if (passed >= 0) {
            times.push_back(passed);
         }
      }
      std::sort(times.begin(), times.end());
      state.counters["runs"] = double(runs);
      state.counters["convergedShare"] = double(times.size()) / double(runs);
      if (times.empty()) {
         state.SkipWithError("no run converged");
         return;
      }
      double median = double(times[times.size() / 2]) / kSecond;
      state.counters["medianSeconds"] = median;
      state.counters["worstSeconds"] = double(times.back()) / kSecond;
      state.SetIterationTime(median);
   }
   state.counters["defaultSeconds"] = defaultSeconds;
}

void BM_ColdStartToOneMaster(benchmark::State &state) { Converge(state, false, 15); }
void BM_SilentMasterToNewMaster(benchmark::State &state) { Converge(state, true, 25); }

BENCHMARK(BM_ColdStartToOneMaster)
   ->Arg(3)
   ->Arg(8)
   ->Arg(32)
   ->Arg(64)
   ->UseManualTime()
   ->Unit(benchmark::kSecond)
   ->Iterations(1);
BENCHMARK(BM_SilentMasterToNewMaster)
   ->Arg(3)
   ->Arg(8)
   ->Arg(32)
   ->Arg(64)
   ->UseManualTime()
   ->Unit(benchmark::kSecond)
   ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
