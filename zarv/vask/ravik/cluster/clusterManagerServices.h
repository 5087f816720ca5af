#pragma once

// What the election, the slaves, the persistence and the datastore objects call on the cluster
// manager, and what they reach of the inventory through it.

#include <cstdint>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/vask/ravik/cluster/clusterPing.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"
#include "zarv/vask/ravik/msg/msgLib.h"

class HalVmMetadataManager;
class MsgConnection;

namespace Vask {
class HostInfo;
}

namespace Tamsk::Event {
class EventEx;
}

namespace Vask {
namespace Cluster {

class ClusterDatastore;
class ClusterMaster;
class ClusterSlave;
class SlavePowerOnListChange;

class PartitionedHostStateChange;

// The master's judgement of its slaves, in microseconds (the cluster manager reads the options).
struct SlaveLivenessSettings {
   int64_t hostTimeout = 10 * 1000000;  // ravik.hostTimeout
   int64_t datastoreHBCheckingStartTime = 3 * 1000000;  // ravik.datastoreHBCheckingStartTime
   int64_t stateLogInterval = 600 * 1000000LL;  // ravik.stateLogIntervalUS, given in seconds
   int64_t icmpPingInterval = 1 * 1000000;  // ravik.icmpPingInterval
   int64_t icmpPingTimeout = 5 * 1000000;  // ravik.icmpPingTimeout; 0 or less: no ICMP phase
   int64_t deadIcmpPingInterval = 10 * 1000000;  // ravik.deadIcmpPingInterval; 0 or less: dead slaves unpinged
   int64_t datastoreHeartbeatTimeout = (10 + 5) * 1000000;  // the check interval plus its completion time
   int64_t afterDeathHeartbeatTimeout = 3600 * 1000000LL;  // ravik.afterDeathHeartbeatTimeout
};

class ClusterManagerServices : public virtual Brask::Object {
public:
   using IoWork = std::function<void()>;

   // The election's state changed; master is the handle it connected through on entering Slave.
   virtual void ChangeElectionState(uint64_t electionId, uint32_t state, const Brask::Ref<ClusterMaster> &master) = 0;
   virtual void QueueSlaveStateChange(ClusterSlave *slave, uint32_t state) = 0;
   // Sending to the slave failed.
   virtual void MarkSlaveUnreachable(ClusterSlave *slave) = 0;

   // Posts a file operation on "IoRetryWorkQueue" when retry is set (the object has an I/O error
   // outstanding), else on "IoWorkQueue"; the datastore path is not used.
   virtual void QueueIo(bool retry, const std::string &datastorePath, const IoWork &work) = 0;
   // This cluster's directory on the datastore, without touching the file system.
   virtual std::string BuildAgentDirectoryPath(const std::string &datastorePath) = 0;
   // Makes sure this cluster's directory on the datastore exists (making it when create is set) and
   // leaves its path in directory; no file access when directory already holds it. 0 or an errno.
   virtual int GetAgentDirectory(const std::string &datastorePath, bool create, std::string &directory) = 0;
   // False while the locally powered-on set still has the caller's version; else the isolated flag,
   // the set (added to paths) and its version, which is then the one handed out.
   virtual bool GetLocalPoweredOnVms(uint64_t version, bool &isolated, std::set<std::string> &paths,
                                     uint64_t &newVersion) = 0;
   // The stale heartbeat-file cleanup ended.
   virtual void CleanupHBDatastoresDone() = 0;
   // The host's product version and build from the inventory; false before the host record exists.
   virtual bool GetHostProduct(std::string &version, std::string &build) = 0;

   // --- What the election calls ---------------------------------------------------------------
   // True while this host considers itself cut off from the network.
   virtual bool IsIsolated() = 0;
   // True while the isolation check pings and has heard nothing yet: the host may be isolated
   // or not, and the answer comes at the latest with the ping time-out.
   virtual bool IsIsolationPending() = 0;
   // An election datagram arrived while in Startup: hearing another agent ends an isolation.
   virtual void ClearIsolation() = 0;
   // Called again and again while a connect to the master waits: reads what arrives until the
   // deadline (monotonic microseconds) and says whether the connect is still wanted.
   using ConnectWatch = std::function<bool(int64_t deadline)>;
   // Connects to the chosen master and registers as its slave; true with the master's handle once
   // the master answered on the connection. Without a watch the connect waits out its whole
   // time-out.
   virtual bool ConnectToMaster(const std::string &address, uint32_t tcpPort, uint64_t electionId,
                                const std::string &masterHostId, Brask::Ref<ClusterMaster> &master,
                                const ConnectWatch &watch = ConnectWatch()) = 0;
   // The bad-address map: whether the address is bad now (reason 0 invalid credentials, 1 not
   // reachable), and the marking and clearing of the not-reachable reason.
   virtual bool IsBadIP(const std::string &address, uint8_t &reason) = 0;
   virtual void MarkUnreachable(const std::string &address) = 0;
   virtual void ClearUnreachable(const std::string &address) = 0;
   // The count of datastores accessible to this host.
   virtual int32_t GetAccessibleDatastoreCount() = 0;
   // Opens or closes the agent's firewall ruleset for the ports through the inventory; true on
   // success.
   virtual bool ConfigureFirewall(bool open, uint32_t tcpPort, uint32_t udpPort) = 0;
   // The event manager's: attaches this host to the event, and queues its logging and forwarding.
   virtual void LogEvent(Tamsk::Event::EventEx *event) = 0;
   virtual void LogEventAsync(const Brask::Ref<Tamsk::Event::EventEx> &event) = 0;
   // Whether the connection's peer certificate belongs to a host of the current host list (always
   // true without TLS). A refused peer's address is listed as bad for invalid credentials only where
   // its port says it is its host's agent (HeldByItsRoot).
   virtual bool VerifyThumbprint(MsgConnection *connection) = 0;
   // Whether only the root of the peer's host can hold the peer's port of a connection (the source
   // port of one the peer made, the listening port of one made to it): a certificate outside the
   // host list shown there is its host's own, while any process of the host may show one at
   // another port, and that holds nothing against the host.
   static bool HeldByItsRoot(uint32_t peerPort) { return peerPort != 0 && peerPort < MsgLib::kPrivilegedPortEnd; }
   // --- End of what the election calls ---------------------------------------------------------

   // --- What the persistence's fetch calls ---
   // The handle on the master while this host is a slave, else left empty.
   virtual void GetMaster(Brask::Ref<ClusterMaster> &master) = 0;
   // A copy of one host's record of the current host list; false when the host is not in it.
   virtual bool GetHostInfo(const std::string &hostId, Brask::Ref<Vask::HostInfo> &info) = 0;
   // --- End of what the persistence's fetch calls ---

   static std::string GetHeartbeatFilePath(const std::string &directory, const std::string &hostId) {
      return directory + "/" + hostId + "-hb";
   }
   static std::string GetPowerOnListPath(const std::string &directory, const std::string &hostId) {
      return directory + "/" + hostId + "-poweron";
   }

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

   // --- What the datastore objects use; called with the datastore's lock held, so none calls
   // back into that datastore on the calling thread ---
   // Records a lock-state change for the main loop (state a ClusterManager::LockState); the two
   // sets are copied.
   virtual void ReportDatastoreLockChange(ClusterDatastore *datastore, uint32_t state,
                                          const std::set<std::string> &protectedVms,
                                          const std::set<std::string> &protectingVms) = 0;
   // This agent no longer holds the datastore's lock.
   virtual void DatastoreUnlockedLocally(const std::string &datastorePath) = 0;
   // Answers the master's acquire request with a failure reply (message 20 without slots).
   virtual void SendFailedAcquire(MsgConnection *master, const std::string &datastorePath, uint32_t status,
                                  uint32_t error) = 0;
   // Whether the pending lock change recorded for the path is a release.
   virtual bool IsUnlockPending(const std::string &datastorePath) = 0;
   // The local host's id as the inventory knows it.
   virtual std::string GetLocalHostId() = 0;
   // Queues one slave's power-on list content for the main loop.
   virtual void QueuePowerOnListChange(const Brask::Ref<SlavePowerOnListChange> &change) = 0;
   // The cluster's fault-domain id, which a power-off file holds.
   virtual std::string GetFaultDomainId() = 0;
   // Answers the master's protection change (message 22): the stream's text (the path and what the
   // datastore added), then " 1", or " 0 <error> <second>".
   virtual void SendChangeProtectReply(MsgConnection *master, bool success, int32_t error, uint32_t second,
                                       std::ostringstream &stream) = 0;
   // --- End of what the datastore objects use ---

   // --- What the protected lists ask of the inventory ---
   // A copy of the inventory's record of the VM (its configuration path); false when unknown.
   virtual bool GetInventoryVm(const std::string &cfgPath, Vask::Inventory::Vm &vm) = 0;
   // --- End of what the protected lists ask of the inventory ---

   // --- What the Pelvo protection metadata asks of the inventory and the host agent ---
   // The managed-object id of the inventory's record of the datastore; false when it has none.
   virtual bool GetInventoryDatastoreMoId(const std::string &datastorePath, std::string &moId) = 0;
   // "[name] relative" as a file path: the relative path alone for an empty name, "" for a name
   // not known; raises for a text of another form.
   virtual std::string DsPathToFilePath(const std::string &dsPath, bool warn) = 0;
   // The host agent's VM-metadata manager; null while there is none.
   virtual Brask::Ref<HalVmMetadataManager> GetVmMetadataManager() = 0;
   // --- End of what the Pelvo protection metadata asks ---
};

}  // namespace Cluster
}  // namespace Vask
