#pragma once

// The master's object for one admitted slave. The network, ICMP and datastore heartbeats that move
// its state come with the slave-liveness code; until then it holds its record, its connection and
// its state.

#include <atomic>
#include <cstdint>
#include <string>

#include "tamsk/lib/brask/main/ref.h"
#include "zarv/vask/ravik/cluster/clusterManager.h"

namespace Vask {
namespace Cluster {

enum SlaveState : uint32_t {
   kSlaveLive = 0,
   kSlaveUnreachable = 1,
   kSlaveDead = 2,
   kSlavePartitioned = 3,
   kSlaveIsolated = 4,
};

const char *SlaveStateToString(uint32_t state);

class ClusterSlave : public ClusterManager::RemoteHost, public Brask::ObjectImpl {
public:
   // connection and info may be null.
   ClusterSlave(uint64_t sequence, const Brask::Ref<MsgConnection> &connection,
                const Brask::Ref<Vask::HostInfo> &info, uint64_t electionId, int64_t creationTime);
   ~ClusterSlave() override;

   void SendMsg(MsgLib::Msg *msg) override;
   std::string GetHostId() override;

   uint32_t GetState() const noexcept { return _state.load(); }
   uint64_t GetInstanceId() const noexcept { return _sequence; }
   uint64_t GetElectionId() const noexcept { return _electionId; }
   MsgConnection *GetConnection() const noexcept { return _connection.GetPtr(); }
   // A live slave becomes Dead: no datastore heartbeat can check it yet.
   virtual void MarkUnreachableOrDead();

protected:
   void SetState(uint32_t state) noexcept { _state.store(state); }

private:
   uint64_t _sequence;
   Brask::Ref<MsgConnection> _connection;
   Brask::Ref<Vask::HostInfo> _info;
   uint64_t _electionId;
   int64_t _creationTime;
   std::atomic<uint32_t> _state{kSlaveLive};
};

}  // namespace Cluster
}  // namespace Vask
