#include "zarv/vask/ravik/interfaces/clusterNotifications.h"

#include "vask/vaskTypes.h"

namespace Vask {
namespace Notifications {

// Out of line so that the record's users need not see the schema's classes.
ClusterConfigChange::ClusterConfigChange(const Brask::Ref<Vask::ConfigInfoEx> &config_,
                                         const Vask::ClusterOptions &options_)
    : config(config_), options(options_) {}
ClusterConfigChange::~ClusterConfigChange() = default;

KvStoreChange::KvStoreChange(const Brask::Ref<Vask::KvStore> &store_) : store(store_) {}
KvStoreChange::~KvStoreChange() = default;

ClusterMembershipChange::ClusterMembershipChange(const Brask::Ref<Pektra::DataArray<Vask::HostInfo>> &hosts_)
    : hosts(hosts_) {}
ClusterMembershipChange::~ClusterMembershipChange() = default;

}  // namespace Notifications
}  // namespace Vask
