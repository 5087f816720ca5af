#pragma once

// What the election, the slaves and the datastore objects call on the cluster manager.

#include <cstdint>

#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/vask/ravik/cluster/clusterPing.h"

namespace Vask {
namespace Cluster {

class ClusterMaster;
class ClusterSlave;

// The master's judgement of its slaves, in microseconds (the cluster manager reads the options).
struct SlaveLivenessSettings {
   int64_t hostTimeout = 10 * 1000000;                    // ravik.hostTimeout
   int64_t datastoreHBCheckingStartTime = 3 * 1000000;    // ravik.datastoreHBCheckingStartTime
   int64_t stateLogInterval = 600 * 1000000LL;            // ravik.stateLogIntervalUS, given in seconds
   int64_t icmpPingInterval = 1 * 1000000;                // ravik.icmpPingInterval
   int64_t icmpPingTimeout = 5 * 1000000;                 // ravik.icmpPingTimeout; 0 or less: no ICMP phase
   int64_t deadIcmpPingInterval = 10 * 1000000;           // ravik.deadIcmpPingInterval; 0 or less: dead slaves unpinged
   int64_t datastoreHeartbeatTimeout = (10 + 5) * 1000000;  // the check interval plus its completion time
   int64_t afterDeathHeartbeatTimeout = 3600 * 1000000LL;  // ravik.afterDeathHeartbeatTimeout
};

class ClusterManagerServices : public virtual Brask::Object {
public:
   // The election's state changed; master is the handle it connected through on entering Slave.
   virtual void ChangeElectionState(uint64_t electionId, uint32_t state, const Brask::Ref<ClusterMaster> &master) = 0;
   virtual void QueueSlaveStateChange(ClusterSlave *slave, uint32_t state) = 0;
   // Sending to the slave failed.
   virtual void MarkSlaveUnreachable(ClusterSlave *slave) = 0;

   // --- What the master's slave objects use ---
   // The process's pinger, in which every slave makes its own; may be empty.
   virtual Brask::Ref<ClusterPing> GetPing() = 0;
   // The reply callback of every slave pinger: hands a reply to the slave of that host id.
   virtual HostPinger::Callback GetPingReplyCallback() = 0;
   virtual SlaveLivenessSettings GetSlaveLivenessSettings() = 0;
   // Whether the datastore now reads this slave's heartbeat.
   virtual bool StartHBDatastoreChecking(const std::string &datastore, ClusterSlave *slave) = 0;
   virtual void StopHBDatastoreChecking(const std::string &datastore, ClusterSlave *slave) = 0;
   // Stops using the slave as a proxy for datastores, once per slave.
   virtual void ReleaseSlaveProxies(ClusterSlave *slave) = 0;
   // --- End of what the master's slave objects use ---
};

}  // namespace Cluster
}  // namespace Vask
