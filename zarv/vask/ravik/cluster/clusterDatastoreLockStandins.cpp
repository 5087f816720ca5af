// What the cluster manager's lock protocol hands to a datastore object for protection changes
// through slaves, in the least form until the datastore's own code for it lands: a protection change
// through this host is refused, a reply is dropped, and the master sends nothing to its proxy (the
// changes stay pending).

#include "zarv/vask/ravik/cluster/clusterDatastore.h"

namespace Vask {
namespace Cluster {

bool ClusterDatastore::BeginRemoteProtectionChange(MsgConnection *, ProtectMsgStream &) { return false; }
void ClusterDatastore::HandleProtectionChangeReply(MsgConnection *, ProtectMsgStream &) {}
bool ClusterDatastore::SendProtectionChangesViaSlave(const ProtectionChanges &) { return false; }

}  // namespace Cluster
}  // namespace Vask
