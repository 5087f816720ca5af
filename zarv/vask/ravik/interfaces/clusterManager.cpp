#include "zarv/vask/ravik/interfaces/clusterManager.h"

#include "zarv/common/zarvPublished.h"
#include "zarv/vask/ravik/msg/msgConnection.h"

namespace Vask {
namespace Cluster {

namespace {

// Held below the cluster's room, so that the rooms it calls can reach it without linking it.
ZarvPublished<ClusterManager> &InterfaceReference() {
   static ZarvPublished<ClusterManager> manager;
   return manager;
}

}  // namespace

Brask::Ref<ClusterManager> ClusterManager::Get() { return InterfaceReference().Get(); }

void ClusterManager::Publish(const Brask::Ref<ClusterManager> &manager) { InterfaceReference().Set(manager); }

void ClusterManager::PublishForTest(const Brask::Ref<ClusterManager> &manager) { InterfaceReference().Set(manager); }

// The slave's handle lives with its declaration: the rooms below the cluster that hold one (events,
// the inventory's updates to the master) need its type without linking the cluster.
ClusterMaster::ClusterMaster(const Brask::Ref<MsgConnection> &connection, const std::string &hostId)
    : _connection(connection), _hostId(hostId) {}

ClusterMaster::~ClusterMaster() = default;

void ClusterMaster::SendMsg(MsgLib::Msg *msg) { _connection->SendMsg(msg); }

}  // namespace Cluster
}  // namespace Vask
