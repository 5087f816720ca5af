// The bounds of the periods that pace the agent's loops and sends: a value an operator writes in
// another unit, or 0, must neither spin the agent nor flood the cluster, and must be said.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterSettings.h"

namespace {

using namespace Vask::Cluster;
using Brask::Service::kLogWarning;
using Brask::Service::LogCapture;

class ClusterSettingsTest : public ZarvTesting::AppTest {
protected:
   std::vector<std::string> Warnings() const { return ZarvTesting::Texts(capture_, kLogWarning, "zarvCommon"); }

   LogCapture capture_{{"zarvCommon"}};
};

TEST_F(ClusterSettingsTest, PeriodsOutsideTheirBoundsAreBroughtInsideAndSaid) {
   struct Case {
      const char *key;
      const char *value;
      int64_t kept;  // in the unit the agent keeps it in
      const char *line;  // the warning, or null when the value is kept as written
      std::function<int64_t(const ClusterSettings &)> field;
   };
   auto election = [](const ClusterSettings &s) { return s.electionMsgFrequency; };
   auto poll = [](const ClusterSettings &s) { return int64_t(s.clusterPollIntervalMs); };
   auto icmp = [](const ClusterSettings &s) { return s.icmpPingInterval; };
   auto minPing = [](const ClusterSettings &s) { return s.minPingTimerTimeUS; };
   auto timeMessage = [](const ClusterSettings &s) { return s.stateLogIntervalUS; };
   auto summary = [](const ClusterSettings &s) { return s.stateLogInterval; };
   auto hbWrite = [](const ClusterSettings &s) { return s.datastoreHeartbeatWriteInterval; };
   auto hbCheck = [](const ClusterSettings &s) { return s.datastoreHeartbeatCheckInterval; };
   auto listWrite = [](const ClusterSettings &s) { return s.powerOnListWriteInterval; };
   auto listCheck = [](const ClusterSettings &s) { return s.powerOnListCheckInterval; };
   auto dsCheck = [](const ClusterSettings &s) { return s.datastoreCheckTime; };
   auto cleanup = [](const ClusterSettings &s) { return s.hbDatastoreCleanupInterval; };
   const std::vector<Case> cases = {
      {"ravik.electionMsgFrequency", "0", 100000,
       "[ZarvConfig] ravik.electionMsgFrequency is 0, outside 100000 to 10000000 (microseconds) - using 100000",
       election},
      // Meant as seconds: ten datagrams a second at most, not one every 3 us.
      {"ravik.electionMsgFrequency", "3", 100000,
       "[ZarvConfig] ravik.electionMsgFrequency is 3, outside 100000 to 10000000 (microseconds) - using 100000",
       election},
      {"ravik.electionMsgFrequency", "-5", 100000,
       "[ZarvConfig] ravik.electionMsgFrequency is -5, outside 100000 to 10000000 (microseconds) - using 100000",
       election},
      {"ravik.electionMsgFrequency", "30000000", 10000000,
       "[ZarvConfig] ravik.electionMsgFrequency is 30000000, outside 100000 to 10000000 (microseconds) - using "
       "10000000",
       election},
      {"ravik.electionMsgFrequency", "100000", 100000, nullptr, election},
      {"ravik.electionMsgFrequency", "5000000", 5000000, nullptr, election},
      {"ravik.electionMsgFrequency", "10000000", 10000000, nullptr, election},
      {"ravik.clusterPollInterval", "0", 1000,
       "[ZarvConfig] ravik.clusterPollInterval is 0, outside 1 to 60 (seconds) - using 1", poll},
      {"ravik.clusterPollInterval", "3", 3000, nullptr, poll},
      {"ravik.clusterPollInterval", "1000", 60000,
       "[ZarvConfig] ravik.clusterPollInterval is 1000, outside 1 to 60 (seconds) - using 60", poll},
      {"ravik.icmpPingInterval", "0", 1000000,
       "[ZarvConfig] ravik.icmpPingInterval is 0, outside 1 to 60 (seconds) - using 1", icmp},
      {"ravik.icmpPingInterval", "3", 3000000, nullptr, icmp},
      {"ravik.icmpPingInterval", "1000000", 60000000,
       "[ZarvConfig] ravik.icmpPingInterval is 1000000, outside 1 to 60 (seconds) - using 60", icmp},
      {"ravik.minPingTimerTimeUS", "0", 1000,
       "[ZarvConfig] ravik.minPingTimerTimeUS is 0, outside 1000 to 10000000 (microseconds) - using 1000", minPing},
      {"ravik.minPingTimerTimeUS", "3", 1000,
       "[ZarvConfig] ravik.minPingTimerTimeUS is 3, outside 1000 to 10000000 (microseconds) - using 1000", minPing},
      {"ravik.minPingTimerTimeUS", "1000000000", 10000000,
       "[ZarvConfig] ravik.minPingTimerTimeUS is 1000000000, outside 1000 to 10000000 (microseconds) - using "
       "10000000",
       minPing},
      {"ravik.stateLogIntervalUS", "0", 1000000,
       "[ZarvConfig] ravik.stateLogIntervalUS is 0, outside 1 to 86400 (seconds) - using 1", timeMessage},
      {"ravik.stateLogIntervalUS", "600000000", 86400000000,
       "[ZarvConfig] ravik.stateLogIntervalUS is 600000000, outside 1 to 86400 (seconds) - using 86400", timeMessage},
      {"ravik.stateLogInterval", "0", 1000000,
       "[ZarvConfig] ravik.stateLogInterval is 0, outside 1 to 86400 (seconds) - using 1", summary},
      {"ravik.stateLogInterval", "30", 30000000, nullptr, summary},
      {"ravik.datastoreHeartbeatWriteInterval", "0", 1000000,
       "[ZarvConfig] ravik.datastoreHeartbeatWriteInterval is 0, outside 1 to 3600 (seconds) - using 1", hbWrite},
      {"ravik.datastoreHeartbeatWriteInterval", "5000000", 3600000000,
       "[ZarvConfig] ravik.datastoreHeartbeatWriteInterval is 5000000, outside 1 to 3600 (seconds) - using 3600",
       hbWrite},
      {"ravik.datastoreHeartbeatCheckInterval", "0", 1000000,
       "[ZarvConfig] ravik.datastoreHeartbeatCheckInterval is 0, outside 1 to 3600 (seconds) - using 1", hbCheck},
      {"powerOnListWriteInterval", "0", 1000000,
       "[ZarvConfig] powerOnListWriteInterval is 0, outside 1 to 3600 (seconds) - using 1", listWrite},
      {"powerOnListCheckInterval", "0", 1000000,
       "[ZarvConfig] powerOnListCheckInterval is 0, outside 1 to 3600 (seconds) - using 1", listCheck},
      {"ravik.datastoreCheckTime", "0", 1000000,
       "[ZarvConfig] ravik.datastoreCheckTime is 0, outside 1 to 86400 (seconds) - using 1", dsCheck},
      {"ravik.datastoreCheckTime", "86400", 86400000000, nullptr, dsCheck},
      {"ravik.hbDatastoreCleanupInterval", "0", 1000000,
       "[ZarvConfig] ravik.hbDatastoreCleanupInterval is 0, outside 1 to 2592000 (seconds) - using 1", cleanup},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.key) + " = " + c.value);
      capture_.Clear();
      ZarvTesting::ScopedSetting setting(c.key, c.value);
      ClusterSettings read = ClusterSettings::Read(nullptr);
      EXPECT_EQ(c.field(read), c.kept);
      std::vector<std::string> expected;
      if (c.line != nullptr) {
         expected.push_back(c.line);
      }
      EXPECT_EQ(Warnings(), expected) << "one line for a value out of bounds, none for one within";
   }
}

// What the election is given is the bounded period, whatever was written.
TEST_F(ClusterSettingsTest, TheElectionRunsAtTheBoundedPeriod) {
   struct Case {
      const char *value;
      uint32_t period;
   };
   for (const Case &c : {Case{"0", 100000}, Case{"3", 100000}, Case{"4000000000", 10000000}}) {
      SCOPED_TRACE(c.value);
      ZarvTesting::ScopedSetting setting("ravik.electionMsgFrequency", c.value);
      EXPECT_EQ(ElectionSettings::From(ClusterSettings::Read(nullptr)).electionMsgFrequency, c.period);
   }
}

}  // namespace
