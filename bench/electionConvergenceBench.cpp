// How long the election takes, in simulated seconds (reported as manual time), for N agents on
// loopback and one simulated clock: from a cold start to one master and N-1 slaves, and from a
// master that falls silent to a new master followed by every survivor. The peer figures are what
// the default timers promise: 5 s of startup plus 10 s of candidacy (15 s), and 10 s of missed
// heartbeats more (25 s).

#include <cstdint>

#include <benchmark/benchmark.h>

#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/threadContext.h"
#include "testing/cluster/electionGroup.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/vask/public/ravikNotification.h"

namespace {

constexpr int64_t kSecond = 1000000;
constexpr int64_t kStep = 100000;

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

// Starts N agents and runs them to one master; with silence, then stops that master and runs the
// survivors to a new one. The simulated time of the last run is the iteration's time.
void Converge(benchmark::State &state, bool silence, double defaultSeconds) {
   App();
   std::vector<std::string> ids = HostIds(state.range(0));
   for (auto _ : state) {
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
         state.SkipWithError("the election did not converge");
         return;
      }
      state.SetIterationTime(double(passed) / kSecond);
   }
   state.counters["defaultSeconds"] = defaultSeconds;
}

void BM_ColdStartToOneMaster(benchmark::State &state) { Converge(state, false, 15); }
void BM_SilentMasterToNewMaster(benchmark::State &state) { Converge(state, true, 25); }

BENCHMARK(BM_ColdStartToOneMaster)->Arg(3)->Arg(8)->Arg(32)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_SilentMasterToNewMaster)->Arg(3)->Arg(8)->Arg(32)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
