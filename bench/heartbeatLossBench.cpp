// How long the master takes, in simulated seconds from a slave's last heartbeat reply, to call the
// slave RAVIKUnreachable, to declare it Dead when its host has no heartbeat datastore, and to declare
// it Dead when its one heartbeat datastore never changes. The peer is the nominal time the default
// options give: 10 s, 16 s and about 19 s. Passes run once a simulated second (the default poll
// interval) and the reply arrives half-way between two passes. Needs ICMP sockets (root).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/benchSupport.h"
#include "tamsk/lib/brask/system/clock.h"
#include "testing/mocks/cluster/nullMsgConnection.h"
#include "vask/vaskTypes.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterPing.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"

namespace {

using Brask::Ref;
using namespace Vask::Cluster;

constexpr int64_t kSecond = 1000000;

// The real cluster manager with its own pinger; every heartbeat datastore accepts the slave.
class BenchClusterManager : public ClusterManagerImpl {
public:
   explicit BenchClusterManager(const Ref<ClusterPing> &ping) : _ping(ping) {}
   Ref<ClusterPing> GetPing() override { return _ping; }
   bool StartHBDatastoreChecking(const std::string &, ClusterSlave *) override { return true; }
   void StopHBDatastoreChecking(const std::string &, ClusterSlave *) override {}

private:
   Ref<ClusterPing> _ping;
};

// Simulated seconds from the reply until the slave first shows each state.
struct Losses {
   double unreachable = -1;
   double dead = -1;
};

Losses LoseHeartbeats(BenchClusterManager &manager, Brask::System::SimulatedClock &clock, bool withDatastore) {
   Ref<Vask::HostInfo> info(new Vask::HostInfo());
   info->hostId = "host-17";
   info->heartbeatDatastore = Ref<Pektra::Array<std::string>>(
      new Pektra::Array<std::string>(withDatastore ? std::vector<std::string>{"ds1"} : std::vector<std::string>{}));
   // Without addresses the pinger runs but sends nothing: the slave's silence is certain.
   Ref<ClusterHostInfo> record(new ClusterHostInfo(info));
   Ref<ClusterSlave> slave(new ClusterSlave(&manager, 1, Ref<MsgConnection>(new ClusterMocks::NullMsgConnection()),
                                            record, 1, clock.MonotonicMicros()));
   slave->Check();  // the heartbeat that is answered
   clock.Advance(kSecond / 2);
   slave->HeartbeatReplied();
   const int64_t replied = clock.MonotonicMicros();
   clock.Advance(kSecond / 2);
   Losses losses;
   for (int pass = 0; pass < 120 && losses.dead < 0; ++pass) {
      slave->Check();
      double since = static_cast<double>(clock.MonotonicMicros() - replied) / kSecond;
      if (losses.unreachable < 0 && slave->GetState() == kSlaveUnreachable) {
         losses.unreachable = since;
      }
      if (slave->GetState() == kSlaveDead) {
         losses.dead = since;
      }
      clock.Advance(kSecond);
   }
   slave->StopHeartbeatChecks();
   slave->GetPinger()->Stop();
   return losses;
}

void BM_HeartbeatLoss(benchmark::State &state) {
   RavikBench::AgentPool();
   Ref<ClusterPing> ping;
   try {
      ping = ClusterPing::Create({});
   } catch (const Brask::Exception &) {
      state.SkipWithError("ICMP sockets need root or a net.ipv4.ping_group_range that admits this process");
      return;
   }
   static Brask::System::SimulatedClock clock;
   Brask::System::ScopedClock installed(clock);
   Ref<BenchClusterManager> manager(new BenchClusterManager(ping));
   const bool withDatastore = state.range(0) != 0;
   Losses losses;
   for (auto _ : state) {
      losses = LoseHeartbeats(*manager, clock, withDatastore);
   }
   state.counters["unreachable_s"] = losses.unreachable;
   state.counters["dead_s"] = losses.dead;
   state.counters["nominal_unreachable_s"] = 10;
   state.counters["nominal_dead_s"] = withDatastore ? 19 : 16;
}

// 0: the host has no heartbeat datastore; 1: one that never changes.
BENCHMARK(BM_HeartbeatLoss)->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
