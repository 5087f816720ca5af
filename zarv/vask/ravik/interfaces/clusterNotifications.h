#pragma once

// The cluster manager's change records: what it tells the rest of the agent about the replicated
// cluster data and this host's standing in the cluster. Records are read-only once announced.

#include <cstdint>
#include <map>
#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/interfaces/clusterOptions.h"

namespace Pektra {
template <class T>
class DataArray;
}

namespace Vask {
class ConfigInfoEx;
class HostInfo;
class KvStore;
}  // namespace Vask

namespace Vask {
namespace Notifications {

// This host's role as the inventory applies it: a ClusterInfo state (0 Uninitialized, 1 Startup,
// 2 Slave, 3 Master, 4 IsolatedMaster).
class ClusterStateChange : public Brask::ObjectImpl {
public:
   explicit ClusterStateChange(uint32_t state_) : state(state_) {}
   uint32_t state;
};

// A cluster configuration as applied, with the options parsed from it.
class ClusterConfigChange : public Change {
public:
   ClusterConfigChange(const Brask::Ref<Vask::ConfigInfoEx> &config, const Vask::ClusterOptions &options);
   ~ClusterConfigChange() override;

   Brask::Ref<Vask::ConfigInfoEx> config;
   Vask::ClusterOptions options;
};

// The current key-value store; it is replaced whole, never changed in place.
class KvStoreChange : public Brask::ObjectImpl {
public:
   explicit KvStoreChange(const Brask::Ref<Vask::KvStore> &store);
   ~KvStoreChange() override;

   Brask::Ref<Vask::KvStore> store;
};

// The hosts of a host list.
class ClusterMembershipChange : public Brask::ObjectImpl {
public:
   explicit ClusterMembershipChange(const Brask::Ref<Pektra::DataArray<Vask::HostInfo>> &hosts);
   ~ClusterMembershipChange() override;

   Brask::Ref<Pektra::DataArray<Vask::HostInfo>> hosts;
};

// The VM-to-host compatibility may have changed.
class CompatListChange : public Change {
public:
   CompatListChange() = default;
};

class IsolationChange : public Brask::ObjectImpl {
public:
   explicit IsolationChange(uint8_t isolated_) : isolated(isolated_) {}

   // 1 when this host has declared itself isolated, 0 when that ended.
   uint8_t isolated;
};

// This host's view of the cluster, copied by value.
class CompleteClusterState {
public:
   CompleteClusterState() = default;
   CompleteClusterState(const CompleteClusterState &) = default;
   CompleteClusterState &operator=(const CompleteClusterState &) = default;
   virtual ~CompleteClusterState() = default;

   // Host id to slave state (0 Live, 1 RAVIKUnreachable, 2 Dead, 3 Partitioned, 4 Isolated).
   std::map<std::string, int32_t> slaveStates;
   int32_t clusterState = 1;
   std::string masterHostId;
   bool quorum = false;
};

class CompleteClusterStateChange : public Brask::ObjectImpl {
public:
   explicit CompleteClusterStateChange(const CompleteClusterState &state_) : state(state_) {}

   CompleteClusterState state;
};

// Announces one record on this thread: wraps it in a notification of its own and lets the
// registry call the listeners.
template <class T>
void Announce(T *record) {
   Brask::Ref<T> held(record);
   Brask::Ref<Notification<T>> notification(new Notification<T>(held));
   Notify<T>(notification.GetPtr());
}

}  // namespace Notifications
}  // namespace Vask
