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

// The periods that pace a loop or a send: at 0 (or a value meant in another unit) the agent would
// spin or flood, and past the ceiling the work they pace would come too seldom for the cluster's
// timers. Each bound keeps every default and every value an operator would mean.
constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;

int64_t SecondsWithin(int64_t defaultValue, const char *key, int64_t low, int64_t high) {
   return ZarvConfig::GetLongWithin(defaultValue, key, low, high, "seconds") * kSecond;
}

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
   s.stateLogIntervalUS = SecondsWithin(600, "ravik.stateLogIntervalUS", 1, kDay);
   s.datastoreHBCheckingStartTime = Seconds(3, "ravik.datastoreHBCheckingStartTime");
   s.ioRetryTime = Seconds(60, "ravik.ioRetryTime");
   s.datastoreHeartbeatWriteInterval = SecondsWithin(5, "ravik.datastoreHeartbeatWriteInterval", 1, kHour);
   s.datastoreHeartbeatCheckInterval = SecondsWithin(10, "ravik.datastoreHeartbeatCheckInterval", 1, kHour);
   s.datastoreHeartbeatCheckCompletionTime =
      s.datastoreHeartbeatCheckInterval + Seconds(5, "ravik.datastoreHeartbeatCheckCompletionTime");
   s.afterDeathHeartbeatTimeout = Seconds(3600, "ravik.afterDeathHeartbeatTimeout");
   s.forceHBCheckSlaveConnectTime = Seconds(60, "ravik.forceHBCheckSlaveConnectTime");
   s.powerOnListWriteInterval = SecondsWithin(30, "powerOnListWriteInterval", 1, kHour);
   s.powerOnListCheckInterval = SecondsWithin(15, "powerOnListCheckInterval", 1, kHour);
   s.masterConnectTimeoutMs = static_cast<int32_t>(ZarvConfig::GetLong(90, "ravik.masterConnectTimeout") * 1000);
   s.clusterPollIntervalMs =
      static_cast<int32_t>(ZarvConfig::GetLongWithin(1, "ravik.clusterPollInterval", 1, kMinute, "seconds") * 1000);
   s.datastoreAcquireThreshold =
      std::max<int64_t>(30, ZarvConfig::GetLong(30, "ravik.datastoreAcquireThreshold")) * kSecond;
   s.datastoreAcquireRetryTime = Seconds(30, "ravik.datastoreAcquireRetryTime");
   s.datastoreLockVerifyTime = Seconds(30, "ravik.datastoreLockVerifyTime");
   s.datastoreLockIOTimeout = Seconds(10, "ravik.datastoreLockIOTimeout");
   s.pelvoDatastoreLockIOTimeout = Seconds(40, "ravik.pelvoDatastoreLockIOTimeout");
   s.pelvoMetadataRetryDelay = Seconds(10, "ravik.pelvoMetadataRetryDelay");
   s.datastoreCheckTime = SecondsWithin(5, "ravik.datastoreCheckTime", 1, kDay);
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
   s.icmpPingInterval = SecondsWithin(1, "ravik.icmpPingInterval", 1, kMinute);
   s.hbDatastoreCleanupInterval = SecondsWithin(86400, "ravik.hbDatastoreCleanupInterval", 1, 30 * kDay);
   s.powerOffFileCleanupInterval = Seconds(86400, "ravik.powerOffFileCleanupInterval");
   s.minPingTimerTimeUS =
      ZarvConfig::GetLongWithin(1000000, "ravik.minPingTimerTimeUS", 1000, 10 * kSecond, "microseconds");
   s.fetchPersistentDataTimeoutSecs = ZarvConfig::GetLong(2, "ravik.fetchPersistentDataTimeout");
   s.testPingSize = ZarvConfig::GetLong(0, "ravik.testPingSize");
   s.testPingsToSend = ZarvConfig::GetLong(0, "ravik.testPingsToSend");
   s.ReadTimings(link);
   s.useSsl = ZarvConfig::GetBool(true, "ravik.useSSL");
   s.maxFileOpWaitTime = ZarvConfig::GetLong(0, "ravik.maxFileOpWaitTime");
   s.startupTimeoutSecs = ZarvConfig::GetLong(5, "ravik.startupTimeout");
   s.startupDelaySecs = ZarvConfig::GetLong(5, "ravik.startupDelay");
   s.electionTimeoutSecs = ZarvConfig::GetLong(10, "ravik.electionTimeout");
   // Read in microseconds: a value meant in seconds or milliseconds lands on the floor, not on a
   // flood of datagrams, and the ceiling keeps a master's announcements well inside its host timeout.
   s.electionMsgFrequency =
      ZarvConfig::GetLongWithin(1000000, "ravik.electionMsgFrequency", 100000, 10 * kSecond, "microseconds");
   s.electionDebugLevel = ZarvConfig::GetLong(0, "ravik.electionDebugLevel");
   s.electionPort = ZarvConfig::GetLong(8182, "ravik.electionPort");
   return s;
}

void ClusterSettings::ReadTimings(Vask::KelmarkLink *link) {
   StoreFirst(link, "ravik.icmpPingTimeout", 5, icmpPingTimeout);
   StoreFirst(link, "ravik.deadIcmpPingInterval", 10, deadIcmpPingInterval);
   StoreFirst(link, "ravik.stateLogInterval", 600, stateLogInterval);
   stateLogInterval =
      ZarvConfig::Within("ravik.stateLogInterval", stateLogInterval / kSecond, 1, kDay, "seconds") * kSecond;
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
