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
#include "zarv/vask/ravik/vaskWorkQueue.h"

namespace Vask {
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

private:
   Brask::Ref<ZarvMutex> _lock;
   Brask::Ref<ZarvMutex> _disabledDsLock;
   Brask::Ref<Vask::WorkQueue> _updateQueue;

   // Guarded by _lock.
   uint32_t _clusterState = kUninitialized;
   std::unordered_map<std::string, Brask::Ref<Datastore>> _datastores;
   std::unordered_map<std::string, Brask::Ref<Datastore>> _datastoresByMoId;
   std::unordered_map<std::string, std::unordered_map<std::string, Brask::Ref<Datastore>>> _hostToDsMap;

   // Guarded by _disabledDsLock: each disabled datastore's release mutex.
   std::unordered_map<std::string, Brask::Ref<ZarvMutex>> _disabledDatastores;
};

}  // namespace Inventory
}  // namespace Vask
