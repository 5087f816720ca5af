#include "zarv/vask/ravik/cluster/clusterSlave.h"

#include "vask/vaskTypes.h"
#include "zarv/vask/ravik/cluster/msgConnection.h"

namespace Vask {
namespace Cluster {

const char *SlaveStateToString(uint32_t state) {
   static const char *const names[] = {"Live", "RAVIKUnreachable", "Dead", "Partitioned", "Isolated"};
   return state < sizeof(names) / sizeof(names[0]) ? names[state] : "Unknown";
}

ClusterSlave::ClusterSlave(uint64_t sequence, const Brask::Ref<MsgConnection> &connection,
                           const Brask::Ref<Vask::HostInfo> &info, uint64_t electionId, int64_t creationTime)
    : _sequence(sequence), _connection(connection), _info(info), _electionId(electionId), _creationTime(creationTime) {}

ClusterSlave::~ClusterSlave() = default;

void ClusterSlave::SendMsg(MsgLib::Msg *msg) {
   if (_connection) {
      _connection->SendMsg(msg);
   }
}

std::string ClusterSlave::GetHostId() { return _info ? _info->hostId : std::string(); }

void ClusterSlave::MarkUnreachableOrDead() {
   uint32_t live = kSlaveLive;
   _state.compare_exchange_strong(live, kSlaveDead);
}

}  // namespace Cluster
}  // namespace Vask
