#pragma once

// The master's object for one admitted slave. Pass by pass (Check, on the cluster manager's main
// loop) it judges the slave from three channels: the network heartbeat over the slave's connection,
// ICMP echo to the slave's addresses, and the slave's heartbeat on shared datastores, which the
// datastore checks report. Each change of state is queued to the cluster manager.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "tamsk/lib/brask/main/ref.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/interfaces/clusterSlaveState.h"
#include "zarv/vask/ravik/cluster/clusterManagerServices.h"
#include "zarv/vask/ravik/cluster/clusterPing.h"

namespace Brask {
class Writer;
}

namespace Vask {
namespace Cluster {

class ClusterHostInfo;

// Message types of the master's heartbeat: the request, the slave's reply and the master's clock.
constexpr uint32_t kHeartbeatReplyMsg = 2;
constexpr uint32_t kHeartbeatMsg = 3;
constexpr uint32_t kTimestampMsg = 4;

class ClusterSlave : public ClusterManager::RemoteHost, public Brask::ObjectImpl {
public:
   // connection is empty for a host that has not connected; uuid, when given, is 16 bytes. The
   // pinger is made in the manager's ClusterPing, not started. The manager outlives the object.
   ClusterSlave(ClusterManagerServices *manager, uint64_t serial, const Brask::Ref<MsgConnection> &connection,
                const Brask::Ref<ClusterHostInfo> &record, uint64_t electionId, int64_t creationTime,
                const uint8_t *uuid = nullptr);
   ~ClusterSlave() override;

   // NotInitializedException without a connection; a failed send marks the connection dead.
   void SendMsg(MsgLib::Msg *msg) override;
   std::string GetHostId() override { return _hostId; }

   // One decision pass, on the cluster manager's main loop; takes no lock.
   void Check();

   // Events, from other threads.
   void HeartbeatReplied();
   void SetConnectionDead();
   void IcmpReplied();
   void DatastoreHeartbeatSeen();
   void RestartDatastoreWait();
   // A read of the slave's datastore heartbeat that began at startedAt has ended, changed or not.
   void DatastoreHeartbeatRead(uint64_t startedAt);
   // Whether the name was in the set.
   bool RemoveHeartbeatDatastore(const std::string &datastore);

   // On the main loop: the master's process did not run for lost microseconds before now, so it
   // neither asked the slave nor read what the slave sent. None of that time counts in the
   // slave's time-outs, and before the slave is Dead a datastore read made after the return must
   // have found no heartbeat (or none could be made for a whole datastore wait).
   void SkipStall(int64_t lost);

   // Under the cluster manager's cluster lock.
   void MarkUnreachableOrDead();
   void StartHeartbeatChecks();
   void StopHeartbeatChecks();
   // record may be empty.
   void UpdateHostRecord(const Brask::Ref<ClusterHostInfo> &record);
   void Dump(Brask::Writer &writer, const std::string &prefix);

   uint32_t GetState() const noexcept { return _state.load(); }
   // Sets the state as the liveness checks would, without reporting it.
   void SetStateForTest(uint32_t state) noexcept { _state.store(state); }
   uint64_t GetInstanceId() const noexcept { return _serial; }
   uint64_t GetElectionId() const noexcept { return _electionId; }
   int64_t GetCreationTime() const noexcept { return _creationTime; }
   MsgConnection *GetConnection() const noexcept { return _connection.GetPtr(); }
   bool IsConnectionDead() const noexcept { return _connectionDead.load(); }
   HostPinger *GetPinger() const noexcept { return _pinger.GetPtr(); }
   Brask::Ref<ClusterHostInfo> GetHostRecord() const;
   std::vector<std::string> GetHeartbeatDatastores() const;
   bool IsDatastoreChecking() const noexcept { return _datastoreChecking.load(); }
   bool IsIcmpPinging() const noexcept { return _icmpPinging.load(); }
   bool HasUuid() const noexcept { return _hasUuid; }
   const uint8_t *GetUuid() const noexcept { return _uuid; }
   // The cluster manager's once-per-slave mark that it stopped proxying through the slave.
   bool GetProxiesReleased() const noexcept { return _proxiesReleased.load(); }
   void SetProxiesReleased() noexcept { _proxiesReleased.store(true); }

private:
   void SendToConnection(MsgLib::Msg *msg);
   void CheckNetworkHeartbeat(const SlaveLivenessSettings &settings, uint64_t now);
   void CheckIcmp(const SlaveLivenessSettings &settings, uint64_t now);
   void EndIcmpPhase(const SlaveLivenessSettings &settings);
   void CheckDeadSlaveAnswers();
   void CheckDatastores(const SlaveLivenessSettings &settings, uint64_t now);
   // Whether the datastore verdict waits for a read begun after the master's last stop.
   bool AwaitsReadAfterStall(const SlaveLivenessSettings &settings, uint64_t now) const;
   void DeclareDead(const SlaveLivenessSettings &settings);
   void ChangeState(uint32_t state);
   // Starts checking every listed datastore not yet checked, adding those that accept.
   void StartListedDatastores(const std::vector<std::string> &names);
   void StopDatastore(const std::string &name);

   ClusterManagerServices *const _manager;
   const uint64_t _serial;
   Brask::Ref<HostPinger> _pinger;
   const Brask::Ref<MsgConnection> _connection;
   const std::string _hostId;
   std::atomic<uint64_t> _lastHeartbeatReply;
   std::atomic<bool> _heartbeatPending{false};
   std::atomic<uint64_t> _heartbeatReplies{0};
   std::atomic<uint32_t> _state{kSlaveLive};
   const uint64_t _electionId;
   std::atomic<uint64_t> _icmpTime{0};
   std::atomic<bool> _icmpReplied{false};
   std::atomic<bool> _datastoreChecking{false};
   std::atomic<bool> _datastoreHeartbeating{false};
   std::atomic<uint64_t> _datastoreCheckTime{0};
   // When the master last resumed after a stop (0: never), when the last datastore read of the
   // slave that has ended began, and since when (in running time) the master has resumed with no
   // read begun since.
   std::atomic<uint64_t> _stallEnd{0};
   std::atomic<uint64_t> _lastDatastoreRead{0};
   std::atomic<uint64_t> _unreadSince{0};
   std::atomic<uint64_t> _lastTimeMessage{0};
   std::atomic<bool> _connectionDead{false};
   std::atomic<uint64_t> _deathTime{0};
   const int64_t _creationTime;
   std::atomic<bool> _proxiesReleased{false};
   std::atomic<bool> _icmpPinging{false};
   // Set while the pinger of the ICMP phase fails to start: the phase then counts from the first
   // failure, so that its time-out still ends it.
   std::atomic<bool> _icmpStartFailing{false};
   bool _hasUuid = false;
   uint8_t _uuid[16] = {};

   // Guards only the record and the datastore set; never held across a call out of the object.
   mutable std::mutex _recordLock;
   Brask::Ref<ClusterHostInfo> _hostRecord;
   std::unordered_set<std::string> _heartbeatDatastores;
};

}  // namespace Cluster
}  // namespace Vask
