#include "zarv/vask/ravik/cluster/clusterSettings.h"

#include <algorithm>
#include <mutex>

#include "zarv/common/zarvConfig.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/core/kelmarkLink.h"

namespace Vask {
namespace Cluster {

namespace {

using ZarvCommon::kSecond;

std::mutex g_lock;
ClusterSettings g_settings;

int64_t Seconds(int64_t defaultValue, const char *key) { return ZarvConfig::GetLong(defaultValue, key) * kSecond; }

void StoreFirst(Vask::KelmarkLink *link, const char *key, int64_t defaultSeconds, int64_t &variable) {
   if (link != nullptr) {
      Vask::UpdateFromConfig(*link, key, defaultSeconds, kSecond, variable);
   } else {
      Vask::UpdateFromConfig(key, defaultSeconds, kSecond, variable);
   }
}

}  // namespace

ClusterSettings ClusterSettings::Read(Vask::KelmarkLink *link) {
   ClusterSettings s;
   s.tcpPort = ZarvConfig::GetLong(8182, "ravik.tcpPort");
   s.hostTimeoutSecs = link != nullptr ? link->GetLong(10, "ravik.hostTimeout")
                                       : ZarvConfig::GetLong(10, "ravik.hostTimeout");
   s.hostTimeout = s.hostTimeoutSecs * kSecond;
   s.kvStoreFileName = ZarvConfig::GetStringOr("kvstore", "ravik.kvstorefilename");
   s.stateLogIntervalUS = Seconds(600, "ravik.stateLogIntervalUS");
   s.datastoreHBCheckingStartTime = Seconds(3, "ravik.datastoreHBCheckingStartTime");
   s.ioRetryTime = Seconds(60, "ravik.ioRetryTime");
   s.datastoreHeartbeatWriteInterval = Seconds(5, "ravik.datastoreHeartbeatWriteInterval");
   s.datastoreHeartbeatCheckInterval = Seconds(10, "ravik.datastoreHeartbeatCheckInterval");
   s.datastoreHeartbeatCheckCompletionTime =
      s.datastoreHeartbeatCheckInterval + Seconds(5, "ravik.datastoreHeartbeatCheckCompletionTime");
   s.afterDeathHeartbeatTimeout = Seconds(3600, "ravik.afterDeathHeartbeatTimeout");
   s.forceHBCheckSlaveConnectTime = Seconds(60, "ravik.forceHBCheckSlaveConnectTime");
   s.powerOnListWriteInterval = Seconds(30, "powerOnListWriteInterval");
   s.powerOnListCheckInterval = Seconds(15, "powerOnListCheckInterval");
   s.masterConnectTimeoutMs = static_cast<int32_t>(ZarvConfig::GetLong(90, "ravik.masterConnectTimeout") * 1000);
   s.clusterPollIntervalMs = static_cast<int32_t>(ZarvConfig::GetLong(1, "ravik.clusterPollInterval") * 1000);
   s.datastoreAcquireThreshold =
      std::max<int64_t>(30, ZarvConfig::GetLong(30, "ravik.datastoreAcquireThreshold")) * kSecond;
   s.datastoreAcquireRetryTime = Seconds(30, "ravik.datastoreAcquireRetryTime");
   s.datastoreLockVerifyTime = Seconds(30, "ravik.datastoreLockVerifyTime");
   s.datastoreLockIOTimeout = Seconds(10, "ravik.datastoreLockIOTimeout");
   s.pelvoDatastoreLockIOTimeout = Seconds(40, "ravik.pelvoDatastoreLockIOTimeout");
   s.pelvoMetadataRetryDelay = Seconds(10, "ravik.pelvoMetadataRetryDelay");
   s.datastoreCheckTime = Seconds(5, "ravik.datastoreCheckTime");
   s.hostBlacklistTime = Seconds(60, "ravik.hostBlacklistTime");
   s.badHostLogThreshold = Seconds(300, "ravik.badHostLogThreshold");
   s.masterValidTimeout = Seconds(60, "ravik.masterValidTimeout");
   s.masterInvalidTimeout = Seconds(60, "ravik.masterInvalidTimeout");
   s.masterVerifyTimeout = Seconds(10, "ravik.masterVerifyTimeout");
   s.invalidMasterEventThreshold = ZarvConfig::GetLong(2, "ravik.invalidMasterEventThreshold");
   s.maxNotificationProcessingTime = ZarvConfig::GetLong(250, "ravik.maxNotificationProcessingTimeMS") * 1000;
   s.unreachableIPCountThreshold = ZarvConfig::GetLong(2, "ravik.unreachableIPCountThreshold");
   s.maxUnreachableIPTime = Seconds(60, "ravik.maxUnreachableIPTime");
   s.ipErrorLogThrottleLevel = ZarvConfig::GetLong(5, "ravik.ipErrorLogThrottleLevel");
   s.ipErrorLogInterval = Seconds(60, "ravik.ipErrorLogInterval");
   s.quorumTimeoutSecs = ZarvConfig::GetLong(10, "ravik.QuorumTimeout");
   s.powerOffFileCreateTimeout = Seconds(30, "ravik.powerOffFileCreateTimeout");
   s.maxProtectedListSlots = ZarvConfig::GetLong(16384, "ravik.maxProtectedListSlots");
   if (s.maxProtectedListSlots < 1) {
      s.maxProtectedListSlots = 16384;
   }
   s.icmpPingInterval = Seconds(1, "ravik.icmpPingInterval");
   s.hbDatastoreCleanupInterval = Seconds(86400, "ravik.hbDatastoreCleanupInterval");
   s.powerOffFileCleanupInterval = Seconds(86400, "ravik.powerOffFileCleanupInterval");
   s.minPingTimerTimeUS = ZarvConfig::GetLong(1000000, "ravik.minPingTimerTimeUS");
   s.fetchPersistentDataTimeoutSecs = ZarvConfig::GetLong(2, "ravik.fetchPersistentDataTimeout");
   s.testPingSize = ZarvConfig::GetLong(0, "ravik.testPingSize");
   s.testPingsToSend = ZarvConfig::GetLong(0, "ravik.testPingsToSend");
   s.ReadTimings(link);
   s.useSsl = ZarvConfig::GetBool(true, "ravik.useSSL");
   s.maxFileOpWaitTime = ZarvConfig::GetLong(0, "ravik.maxFileOpWaitTime");
   s.startupTimeoutSecs = ZarvConfig::GetLong(5, "ravik.startupTimeout");
   s.startupDelaySecs = ZarvConfig::GetLong(5, "ravik.startupDelay");
   s.electionTimeoutSecs = ZarvConfig::GetLong(10, "ravik.electionTimeout");
   s.electionMsgFrequency = ZarvConfig::GetLong(1000000, "ravik.electionMsgFrequency");
   s.electionDebugLevel = ZarvConfig::GetLong(0, "ravik.electionDebugLevel");
   s.electionPort = ZarvConfig::GetLong(8182, "ravik.electionPort");
   return s;
}

void ClusterSettings::ReadTimings(Vask::KelmarkLink *link) {
   StoreFirst(link, "ravik.icmpPingTimeout", 5, icmpPingTimeout);
   StoreFirst(link, "ravik.deadIcmpPingInterval", 10, deadIcmpPingInterval);
   StoreFirst(link, "ravik.stateLogInterval", 600, stateLogInterval);
}

ClusterSettings GetClusterSettings() {
   std::lock_guard<std::mutex> hold(g_lock);
   return g_settings;
}

void SetClusterSettings(const ClusterSettings &settings) {
   std::lock_guard<std::mutex> hold(g_lock);
   g_settings = settings;
}

}  // namespace Cluster
}  // namespace Vask
