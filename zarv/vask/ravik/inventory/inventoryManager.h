#pragma once

// The agent's in-memory picture of its cluster: the hosts, VMs and datastores it knows and the
// relations between them. Every change is applied on the one-worker update queue
// "InventoryManagerUpdate" under "InventoryLock", and the records that changed something are
// announced after the lock is released and, on a slave, sent to the master.
//
// The operations come in groups (datastores, hosts, VMs, ...); each group keeps its fields and
// operations in its own block below and its bodies in its own source file.

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/vask/ravik/inventory/datastore.h"
#include "zarv/vask/ravik/inventory/dsStateChange.h"
#include "zarv/vask/ravik/inventory/hostStateChange.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"
#include "zarv/vask/ravik/inventory/vm.h"
#include "zarv/vask/ravik/vaskWorkQueue.h"

namespace Vask {
class StatsProviderImpl;
namespace Inventory {

// The inventory's logger ("Invt").
Brask::Service::Logger *InvtLogger();

class InventoryManagerImpl : public virtual Brask::ObjectImpl {
public:
   // The agent's role as the inventory last applied it.
   enum ClusterState : uint32_t {
      kUninitialized = 0,
      kStartup = 1,
      kSlave = 2,
      kMaster = 3,
      kIsolatedMaster = 4,
   };

   InventoryManagerImpl();
   ~InventoryManagerImpl() override;

   // The process-wide inventory, made on first use.
   static Brask::Ref<InventoryManagerImpl> GetInstance();
   // Replaces the process-wide inventory by a new empty one and returns it; its update queue is
   // started.
   static Brask::Ref<InventoryManagerImpl> Init();

   // "__localhost__": the local host's key in every map of hosts.
   static const std::string &GetLocalHostId();

   // "InventoryLock" (rank 7): callers of the Find operations hold it.
   ZarvMutex *GetLock() const { return _lock.GetPtr(); }
   Vask::WorkQueue *GetUpdateQueue() const { return _updateQueue.GetPtr(); }

   // --- Cluster state ---
   uint32_t CurrentClusterState();
   // Records the agent's new role ("Cluster state changed to %1").
   void ApplyClusterState(uint32_t state);

   // --- Datastores ---
   // The shared record of the path, or null. The caller holds "InventoryLock".
   void FindDatastore(const std::string &path, Brask::Ref<Datastore> &out);
   // Merges the records into the inventory as datastores of the host; each list entry is left
   // pointing at the record the inventory holds. The caller holds "InventoryLock".
   void AddDatastoresToHost(std::vector<Brask::Ref<Datastore>> &datastores, const std::string &hostId);
   // True when the datastore left the inventory with its last host. The caller holds
   // "InventoryLock".
   bool RemoveDatastoreFromHost(const std::string &path, const std::string &hostId);
   // Private copies of the host's datastores.
   void GetDatastoresOnHost(const std::string &hostId, std::vector<Brask::Ref<Datastore>> &out);

   // --- Disabled datastores and lock states ---
   bool IsDatastoreMarkedDisabled(const std::string &path);
   // Marks the datastore disabled and queues its DISABLED record; false when it was marked already.
   bool MarkDatastoreDisabled(const std::string &path);
   // Unmarks a disabled datastore and queues its ENABLED record.
   void ClearDatastoreDisabled(const std::string &path);
   // One record per datastore whose lock state says something (path -> ClusterManager::LockState).
   void SetDatastoreLockState(const std::map<std::string, uint32_t> &states);

   // --- Datastore changes ---
   // One work item on the update queue with a copy of the list.
   void QueueDsChanges(const std::vector<Brask::Ref<Notifications::DsStateChange>> &changes);
   // On the update queue: applies each record under "InventoryLock", sends the kept ones to the
   // master on a slave, and announces them after the lock is released.
   void ApplyDsChanges(const std::vector<Brask::Ref<Notifications::DsStateChange>> &changes);

   // --- Host changes ---
   // One work item on the update queue that applies the record there.
   void QueueHostChange(const Brask::Ref<Notifications::HostStateChange> &change);
   // On the update queue: announces the record to the listeners of host changes.
   void ApplyHostChange(const Brask::Ref<Notifications::HostStateChange> &change);

   // --- Statistics ---
   // The process's statistics provider, made on first use.
   Brask::Ref<StatsProviderImpl> GetStatsProvider();

   // --- Cluster configuration ---
   // Passes on what the host-agent layer reads of the options: the maximum object updates of a
   // wait, the component-health switch and the interval of its checks.
   void Handle(const Notifications::Notification<Notifications::ClusterConfigChange> *notification);

   // --- VMs ---
   // A private copy of the VM's record (without its component-health connection), only when the
   // VM is known and has a host-agent MoId.
   bool GetLocalVm(const std::string &vmId, Brask::Ref<Vm> &out);
   // The inventory's own records of the host's VMs.
   void GetVmsOnHost(const std::string &hostId, std::vector<Brask::Ref<Vm>> &out);
   // Adds the records as the host's VMs, replacing records of the same ids.
   void AddVmsToHost(const std::vector<Brask::Ref<Vm>> &vms, const std::string &hostId);
   // On the update queue: applies each change to its VM's record and announces them.
   void ApplyVmStateChanges(const std::vector<Brask::Ref<Notifications::VmStateChange>> &changes);

private:
   Brask::Ref<ZarvMutex> _lock;
   Brask::Ref<ZarvMutex> _disabledDsLock;
   Brask::Ref<Vask::WorkQueue> _updateQueue;

   // Guarded by _lock.
   uint32_t _clusterState = kUninitialized;
   std::unordered_map<std::string, Brask::Ref<Datastore>> _datastores;
   std::unordered_map<std::string, Brask::Ref<Datastore>> _datastoresByMoId;
   std::unordered_map<std::string, std::unordered_map<std::string, Brask::Ref<Datastore>>> _hostToDsMap;
   Brask::Ref<StatsProviderImpl> _statsProvider;
   // VMs by id, and by host.
   std::unordered_map<std::string, Brask::Ref<Vm>> _vms;
   std::unordered_map<std::string, std::unordered_map<std::string, Brask::Ref<Vm>>> _hostToVmMap;

   // Guarded by _disabledDsLock: each disabled datastore's release mutex.
   std::unordered_map<std::string, Brask::Ref<ZarvMutex>> _disabledDatastores;
};

}  // namespace Inventory
}  // namespace Vask
