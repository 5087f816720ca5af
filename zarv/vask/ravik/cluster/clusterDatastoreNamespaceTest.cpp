// Two agents on two test hosts contend for the lock of one shared datastore: the host's file
// system lets one hold the protected list; the other finds it busy and takes it at its next try
// once the holder is gone.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tamsk/lib/brask/system/clock.h"
#include "testing/harness/testCluster.h"
#include "testing/mocks/cluster/fakeClusterManager.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/cluster/clusterDatastore.h"

namespace {

using namespace Vask::Cluster;
using namespace std::chrono_literals;
using Brask::Ref;
using Testing::Harness::Gate;
using Testing::Harness::HostProcess;
using Testing::Harness::SkipReason;
using Testing::Harness::TestCluster;

using ZarvCommon::kSecond;

// One agent's datastore object over the fake manager, on a clock of its own process. A forked
// child has none of the pool's threads, so its file work runs on the calling thread.
class Agent {
public:
   explicit Agent(const std::string &store)
       : _ds(Brask::MakeRef<ClusterDatastore>(*_manager, store, ClusterDatastore::kNfs, "")) {
      _manager->Hold(true);
      _ds->SetMountedLocally(true, true);
   }
   // One master pass; the last lock state reported, or 99.
   uint32_t Check() {
      std::set<std::string> a, b, c, d;
      _ds->CheckMasterDatastore(a, b, c, d);
      _manager->RunHeld();
      auto changes = _manager->Copy(_manager->lockChanges);
      return changes.empty() ? 99 : changes.back().state;
   }
   size_t Reports() { return _manager->Copy(_manager->lockChanges).size(); }
   bool Logged(int level, const std::string &text) {
      std::vector<std::string> lines = ZarvTesting::Texts(_capture, level, "Cluster");
      return std::find(lines.begin(), lines.end(), text) != lines.end();
   }
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();

private:
   Brask::System::ScopedClock _useClock{clock};
   Ref<ClusterMocks::FakeClusterManager> _manager{Brask::MakeRef<ClusterMocks::FakeClusterManager>()};
   Ref<ClusterDatastore> _ds;
   Brask::Service::LogCapture _capture{{"Cluster"}};
};

TEST(ClusterDatastoreNamespaceTest, TheOtherHostTakesTheLockAtItsNextTryAfterTheHolderDies) {
   if (!SkipReason().empty()) {
      GTEST_SKIP() << SkipReason();
   }
   ZarvTesting::Settings();
   ZarvTesting::ScopedSetting create("ravik.acquireOnlyIfProtectedList", "false");
   TestCluster cluster(2);
   const std::string store = cluster.AddDatastore("ds1");
   const std::string list = store + "/.Tolvar-HA/RAVIK-fd-1/protectedlist";

   Gate acquired, busy, retry;
   HostProcess holder = cluster.Host(1).Spawn([&] {
      Agent agent(store);
      if (agent.Check() != ClusterManager::kLockedByThisHost) {
         return 10;
      }
      acquired.Open();
      // Holds the list until it is killed.
      for (;;) {
         ::pause();
      }
      return 0;
   });
   ASSERT_TRUE(acquired.Wait()) << "exit " << holder.Wait(10s).value_or(-1);

   HostProcess contender = cluster.Host(2).Spawn([&] {
      Agent agent(store);
      if (agent.Check() != ClusterManager::kLockedByOtherHost) {
         return 20;
      }
      if (!agent.Logged(Brask::Service::kLogWarning, "open(" + list + ") failed: Device or resource busy")) {
         return 21;
      }
      busy.Open();
      if (!retry.Wait()) {
         return 22;
      }
      // Not before the retry time; then the free list is taken.
      agent.clock.Advance(30 * kSecond - 1);
      agent.Check();
      if (agent.Reports() != 1) {
         return 30;
      }
      agent.clock.Advance(1);
      if (agent.Check() != ClusterManager::kLockedByThisHost) {
         return 31;
      }
      return agent.Logged(Brask::Service::kLogVerbose, "Acquired datastore " + list) ? 0 : 32;
   });
   ASSERT_TRUE(busy.Wait()) << "exit " << contender.Wait(10s).value_or(-1);

   cluster.Host(1).Kill("KILL");
   EXPECT_TRUE(holder.Wait(30s).has_value());
   retry.Open();
   EXPECT_EQ(contender.Wait(60s), std::optional<int>(0));
}

}  // namespace
