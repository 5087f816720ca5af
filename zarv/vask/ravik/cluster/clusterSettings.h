#pragma once

// The cluster manager's agent options, read once by its initialisation and kept process-wide in
// the units its parts use. Only the three store-first timing settings of the pinger and the state
// summary are read again, whenever a cluster configuration is applied.

#include <cstdint>
#include <string>

namespace Vask {
class KelmarkLink;
}

namespace Vask {
namespace Cluster {

struct ClusterSettings {
   int64_t tcpPort = 8182;
   int64_t hostTimeoutSecs = 10;
   int64_t hostTimeout = 10000000;  // us
   std::string kvStoreFileName = "kvstore";
   int64_t stateLogIntervalUS = 600000000;
   int64_t datastoreHBCheckingStartTime = 3000000;
   int64_t ioRetryTime = 60000000;
   int64_t datastoreHeartbeatWriteInterval = 5000000;
   int64_t datastoreHeartbeatCheckInterval = 10000000;
   // The check interval plus its completion time.
   int64_t datastoreHeartbeatCheckCompletionTime = 15000000;
   int64_t afterDeathHeartbeatTimeout = 3600000000;
   int64_t forceHBCheckSlaveConnectTime = 60000000;
   int64_t powerOnListWriteInterval = 30000000;
   int64_t powerOnListCheckInterval = 15000000;
   int32_t masterConnectTimeoutMs = 90000;
   int32_t clusterPollIntervalMs = 1000;
   int64_t datastoreAcquireThreshold = 30000000;
   int64_t datastoreAcquireRetryTime = 30000000;
   int64_t datastoreLockVerifyTime = 30000000;
   int64_t datastoreLockIOTimeout = 10000000;
   int64_t pelvoDatastoreLockIOTimeout = 40000000;
   int64_t pelvoMetadataRetryDelay = 10000000;
   int64_t datastoreCheckTime = 5000000;
   int64_t hostBlacklistTime = 60000000;
   int64_t badHostLogThreshold = 300000000;
   int64_t masterValidTimeout = 60000000;
   int64_t masterInvalidTimeout = 60000000;
   int64_t masterVerifyTimeout = 10000000;
   int64_t invalidMasterEventThreshold = 2;
   int64_t maxNotificationProcessingTime = 250000;
   int64_t unreachableIPCountThreshold = 2;
   int64_t maxUnreachableIPTime = 60000000;
   int64_t ipErrorLogThrottleLevel = 5;
   int64_t ipErrorLogInterval = 60000000;
   int64_t quorumTimeoutSecs = 10;
   int64_t powerOffFileCreateTimeout = 30000000;
   // Slots a protected list may have; no real list comes near it, and a file past it is read no further.
   int64_t maxProtectedListSlots = 16384;
   int64_t icmpPingInterval = 1000000;
   int64_t hbDatastoreCleanupInterval = 86400000000;
   int64_t powerOffFileCleanupInterval = 86400000000;
   int64_t minPingTimerTimeUS = 1000000;
   int64_t fetchPersistentDataTimeoutSecs = 2;
   int64_t testPingSize = 0;
   int64_t testPingsToSend = 0;
   int64_t icmpPingTimeout = 5000000;
   int64_t deadIcmpPingInterval = 10000000;
   int64_t stateLogInterval = 600000000;
   bool useSsl = true;
   int64_t maxFileOpWaitTime = 0;
   int64_t startupTimeoutSecs = 5;
   int64_t startupDelaySecs = 5;
   int64_t electionTimeoutSecs = 10;
   int64_t electionMsgFrequency = 1000000;  // us
   int64_t electionDebugLevel = 0;
   int64_t electionPort = 8182;

   // The options of the table, in its order (link null: the configuration file alone).
   static ClusterSettings Read(Vask::KelmarkLink *link);
   // The three store-first settings that an applied configuration re-reads.
   void ReadTimings(Vask::KelmarkLink *link);
};

// The process-wide settings; the defaults until the initialisation installs what it read.
ClusterSettings GetClusterSettings();
void SetClusterSettings(const ClusterSettings &settings);

}  // namespace Cluster
}  // namespace Vask
