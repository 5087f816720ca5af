// What the cluster manager's lock protocol and power-off operations hand to a datastore object, in
// the least form until the datastore's own code for each lands: a protection change through this
// host is refused, a reply or a lost lock of a proxy is dropped, the inventory gets no protected
// VMs, and a power-off operation reports an error without touching a file.

#include "zarv/vask/ravik/cluster/clusterDatastore.h"

namespace Vask {
namespace Cluster {

bool ClusterDatastore::BeginRemoteProtectionChange(MsgConnection *, MsgStream &) { return false; }
void ClusterDatastore::HandleProtectionChangeReply(MsgConnection *, MsgStream &) {}
void ClusterDatastore::SlaveLostLock(MsgConnection *, uint32_t) {}
void ClusterDatastore::GetProtectionState(std::vector<Brask::Ref<Vask::Inventory::Vm>> &, std::set<std::string> &,
                                          std::set<std::string> &) {}

void ClusterDatastore::CreatePowerOffFile(const std::string &vmPath,
                                          const ClusterManager::PowerOffFileCallback &callback) {
   QueueOp(false, [vmPath, callback](ClusterDatastore &) { callback(vmPath, ClusterManager::kPowerOffFileError); });
}
uint32_t ClusterDatastore::CancelPowerOffFile(const std::string &) { return 1; }
void ClusterDatastore::CheckIfPowerOffFileExists(const std::string &vmPath,
                                                 const ClusterManager::PowerOffFileCallback &callback) {
   QueueOp(false, [vmPath, callback](ClusterDatastore &) { callback(vmPath, ClusterManager::kPowerOffFileError); });
}
void ClusterDatastore::RemovePowerOffFile(const std::string &) {}

}  // namespace Cluster
}  // namespace Vask
