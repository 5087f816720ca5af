#include "zarv/vask/ravik/interfaces/clusterManager.h"

#include "zarv/common/zarvPublished.h"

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

}  // namespace Cluster
}  // namespace Vask
