// The agent's role in the cluster as the inventory applies it: what a new role drops, what it
// reports to the master, and how the whole inventory is announced again.

#include <exception>

#include "tamsk/lib/pektra/typeInfo.h"
#include "vask/vaskTypes.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/core/eventManager.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/core/postEventEx.h"

namespace Vask {
namespace Inventory {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Notifications::DsStateChange;
using Notifications::HostStateChange;
using Notifications::VmStateChange;

namespace {

Ref<Cluster::ClusterMaster> MasterHandle() {
   Ref<Cluster::ClusterMaster> master;
   if (Ref<Cluster::ClusterManager> manager = Cluster::ClusterManager::Get()) {
      manager->GetMaster(master);
   }
   return master;
}

template <class T>
void SendAll(const std::vector<Ref<T>> &changes, const Ref<Cluster::ClusterMaster> &master) {
   for (const Ref<T> &change : changes) {
      change->SendToMaster(master);
   }
}

// The master's host name from the host list, on the event that this slave reached it.
void PostConnectedToMaster() {
   Ref<Cluster::ClusterManager> manager = Cluster::ClusterManager::Get();
   Ref<Cluster::ClusterMaster> master = MasterHandle();
   if (!manager || !master) {
      return;
   }
   const std::string masterId = master->GetHostId();
   Ref<Vask::HostInfo> info;
   if (!manager->GetHostInfo(masterId, info) || !info) {
      InvtLog(kLogVerbose, "Master host %1 not in hostlist", masterId);
      return;
   }
   EventManagerImpl::Post(MakeEventEx("", "com.velmor.dovc.HA.ConnectedToMaster", "info",
                                      StringArgument("masterHostName", info->hostName), Ref<Pektra::MethodFault>()));
}

}  // namespace

void InventoryManagerImpl::QueueClusterChange(uint32_t state) {
   Ref<InventoryManagerImpl> self(this);
   _updateQueue->Enqueue([self, state] { self->ApplyClusterStateChange(state); });
}

void InventoryManagerImpl::ApplyClusterStateChange(uint32_t state) {
   const std::string name = EnumText(Pektra::GetEnumType<Vask::ClusterInfo::ClusterState>(), state);
   const std::vector<Ref<Notifications::ClusterStateChange>> role{
      Ref<Notifications::ClusterStateChange>(new Notifications::ClusterStateChange(state))};
   std::vector<Ref<VmStateChange>> vms;
   std::vector<Ref<DsStateChange>> datastores;
   std::vector<Ref<HostStateChange>> hosts;
   bool full = false;
   std::exception_ptr failure;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      if (state == _clusterState) {
         return;
      }
      InvtLog(kLogInfo, "Cluster state changed to %1", name);
      const uint32_t previous = _clusterState;
      _clusterState = state;
      if (state == kMaster) {
         ++_mastership;
      }
      // The new role is in place from here on, so its listeners hear of it even when what follows
      // fails.
      try {
         if (state != kMaster) {
            // Only a master keeps the other hosts' view of the cluster.
            const std::string &localHostId = GetLocalHostId();
            std::set<std::string> others;
            for (const auto &entry : _hosts) {
               if (entry.first != localHostId) {
                  others.insert(entry.first);
               }
            }
            RemoveHostsLocked(others);
            for (const auto &entry : _datastores) {
               entry.second->locked = false;
            }
            std::vector<std::string> notLocal;
            for (const auto &[vmId, vm] : _vms) {
               vm->actualProtected = false;
               vm->desiredProtected = false;
               if (vm->hostMoIds.count(localHostId) == 0) {
                  notLocal.push_back(vmId);
               }
            }
            for (const std::string &vmId : notLocal) {
               RemoveVmFromHost(vmId, localHostId, true);
            }
         }
         full = state == kMaster || state == kSlave || previous == kUninitialized;
         if (full) {
            GetAllState(vms, datastores, hosts);
         }
      } catch (...) {
         failure = std::current_exception();
      }
   }
   if (failure) {
      // A report cut short is no full state: only the role is announced.
      Announce(role);
      std::rethrow_exception(failure);
   }
   if (state == kSlave) {
      Ref<Cluster::ClusterMaster> master = MasterHandle();
      if (!master) {
         InvtLog(kLogError, "There is no master");
      } else {
         SendAll(datastores, master);
         SendAll(vms, master);
         SendAll(hosts, master);
      }
   }
   Announce(role);
   if (state == kSlave) {
      PostConnectedToMaster();
   }
   if (full) {
      // The host batch went to the master only: local listeners follow hosts by their changes.
      Announce(datastores, true);
      Announce(vms, true);
   }
}

}  // namespace Inventory
}  // namespace Vask
