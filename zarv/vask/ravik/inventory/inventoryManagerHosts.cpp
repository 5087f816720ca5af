// The inventory's hosts: the application of host change records and of the master's readings of
// partitioned slaves' power-on lists, the removal of hosts, and the statistics provider that feeds
// the local host's load into them.

#include <exception>
#include <unordered_map>

#include "tamsk/lib/brask/system/thread.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/interfaces/clusterSlaveState.h"
#include "zarv/vask/ravik/inventory/hal/statsProviderImpl.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"

namespace Vask {
namespace Inventory {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;
using Notifications::HostStateChange;
using Notifications::VmStateChange;

namespace {

// This host's id as the cluster manager knows it; empty without a cluster manager.
std::string ClusterHostId() {
   std::string hostId;
   if (Ref<Cluster::ClusterManager> manager = Cluster::ClusterManager::Get()) {
      manager->GetHostId(hostId);
   }
   return hostId;
}

}  // namespace

Ref<Host> InventoryManagerImpl::FindHost(const std::string &hostId) {
   auto found = _hosts.find(hostId);
   return found == _hosts.end() ? Ref<Host>() : found->second;
}

Ref<Host> InventoryManagerImpl::GetHost(const std::string &hostId) {
   ZarvMutexHold hold(_lock.GetPtr());
   Ref<Host> host = FindHost(hostId);
   return host ? host->Clone() : host;
}

void InventoryManagerImpl::AddHosts(const std::vector<Ref<Host>> &hosts) {
   for (const Ref<Host> &host : hosts) {
      if (host && !host->GetId().empty()) {
         _hosts[host->GetId()] = host;
      }
   }
}

void InventoryManagerImpl::RemoveHosts(const std::set<std::string> &hostIds) {
   ZarvMutexHold hold(_lock.GetPtr());
   RemoveHostsLocked(hostIds);
}

void InventoryManagerImpl::RemoveHostsLocked(const std::set<std::string> &hostIds) {
   for (const std::string &hostId : hostIds) {
      // Ids first: each removal changes the host's set.
      std::vector<std::string> vmIds;
      auto vms = _hostToVmMap.find(hostId);
      if (vms != _hostToVmMap.end()) {
         for (const auto &entry : vms->second) {
            vmIds.push_back(entry.first);
         }
      }
      for (const std::string &vmId : vmIds) {
         RemoveVmFromHost(vmId, hostId, true);
      }
      const std::set<std::string> paths = DatastoreIdsOfHost(hostId);
      if (!paths.empty()) {
         RemoveDatastoresFromHost(paths, hostId);
      }
      _hosts.erase(hostId);
      _hostToVmMap.erase(hostId);
   }
}

void InventoryManagerImpl::UpdateSlaveState(const std::string &hostId, const std::optional<uint32_t> &state) {
   Ref<HostStateChange> change(new HostStateChange(hostId));
   if (state) {
      change->state.SetValue(static_cast<int32_t>(*state));
   } else {
      change->removed = true;
   }
   QueueHostChange(change);
}

void InventoryManagerImpl::QueueHostChange(const Ref<HostStateChange> &change) {
   Ref<InventoryManagerImpl> self(this);
   _updateQueue->Enqueue([self, change] { self->ApplyHostChange(change); });
}

void InventoryManagerImpl::ApplyHostChangeToVms(const HostStateChange &change, const std::string &key,
                                                std::vector<Ref<VmStateChange>> &batch) {
   if (!change.removed && !change.state.isSet) {
      return;
   }
   // One copy before any VM change: the changes below take the VMs off the host's set, and the
   // component-health step must still see every VM the host had.
   const std::unordered_map<std::string, Ref<Vm>> vms = _hostToVmMap[key];
   auto apply = [&](const Ref<VmStateChange> &vmChange) {
      bool vnicReservationDecreased = false;
      if (ApplyVmChange(*vmChange, vnicReservationDecreased)) {
         batch.push_back(vmChange);
      }
   };
   if (change.removed) {
      InvtLog(kLogVerbose, "Get %1 vms on removed host %2", static_cast<uint64_t>(vms.size()), key);
      for (const auto &entry : vms) {
         Ref<VmStateChange> vmChange(new VmStateChange(entry.first));
         vmChange->_removed.Set(true);
         vmChange->_host = key;
         apply(vmChange);
      }
      return;
   }
   const uint32_t state = static_cast<uint32_t>(change.state.value);
   InvtLog(kLogTrivia, "Slave state of %1 changed to %2", key, Cluster::SlaveStateToString(state));
   if (Ref<Host> host = key == GetLocalHostId() ? Ref<Host>() : FindHost(key)) {
      if (state == Cluster::kSlaveDead) {
         host->vmsAwaitingReport.clear();
      } else if (state == Cluster::kSlaveLive && _clusterState == kMaster) {
         for (const auto &entry : vms) {
            host->vmsAwaitingReport.insert(entry.first);
         }
         host->vmsAwaitingSince = Brask::System::GetMonotonicMicros();
      }
   }
   if (state == Cluster::kSlaveLive || state == Cluster::kSlaveDead) {
      for (const auto &entry : vms) {
         Ref<VmStateChange> vmChange(new VmStateChange(entry.first));
         vmChange->_pwrState = static_cast<uint32_t>(Vm::kPowerUnknown);
         vmChange->_host = key;
         apply(vmChange);
      }
   }
   if (state == Cluster::kSlaveLive) {
      return;
   }
   if (state == Cluster::kSlaveUnreachable) {
      for (const std::string &path : DatastoreIdsOfHost(key)) {
         RemoveDatastoreFromHost(path, key);
      }
   }
   if (state == Cluster::kSlaveUnreachable || state == Cluster::kSlaveDead || state == Cluster::kSlavePartitioned ||
       state == Cluster::kSlaveIsolated) {
      InvtLog(kLogVerbose, "Get %1 VMs on host %2 in %3 state", static_cast<uint64_t>(vms.size()), key, state);
      for (const auto &entry : vms) {
         InvtLog(kLogVerbose, "Set %1 VM's Component health status to false", entry.first);
         entry.second->componentHealthStatus = false;
      }
   }
}

void InventoryManagerImpl::ApplyHostChange(const Ref<HostStateChange> &change) {
   const std::string clusterHostId = ClusterHostId();
   std::vector<Ref<HostStateChange>> hosts;
   std::vector<Ref<VmStateChange>> vms;
   std::exception_ptr failure;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      // What was applied before a failure stays applied: its listeners hear of it all the same.
      try {
         const std::string &key = !clusterHostId.empty() && change->hostId == clusterHostId ? GetLocalHostId()
                                                                                            : change->hostId;
         ApplyHostChangeToVms(*change, key, vms);
         if (change->Apply()) {
            hosts.push_back(change);
            // Sent while the lock is held, so that the master gets the changes in the order applied.
            if (_clusterState == kSlave) {
               change->SendToMaster();
            }
         }
         // Another host's record with no state comes only from that host, and a new slave sends
         // its own record after all its VMs: what it did not report, it does not run.
         if (_clusterState == kMaster && !change->removed && !change->state.isSet && key != GetLocalHostId()) {
            if (Ref<Host> host = FindHost(key)) {
               host->vmsAwaitingReport.clear();
            }
         }
      } catch (...) {
         failure = std::current_exception();
      }
   }
   Announce(hosts);
   Announce(vms);
   if (failure) {
      std::rethrow_exception(failure);
   }
}

void InventoryManagerImpl::QueuePartitionedHostChange(const Ref<Cluster::PartitionedHostStateChange> &change) {
   Ref<InventoryManagerImpl> self(this);
   _updateQueue->Enqueue([self, change] { self->ApplyPartitionedHostChange(change); });
}

void InventoryManagerImpl::ApplyPartitionedHostChange(const Ref<Cluster::PartitionedHostStateChange> &change) {
   if (change->hostId == ClusterHostId()) {
      InvtLog(kLogError, "Process partition for master's host %1. Skipping update", change->hostId);
      return;
   }
   std::vector<Ref<HostStateChange>> hosts;
   std::vector<Ref<VmStateChange>> vms;
   std::exception_ptr failure;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      Ref<Host> host = FindHost(change->hostId);
      if (!host) {
         InvtLog(kLogError, "Host %1 should be in the inventory. Skipping update", change->hostId);
         return;
      }
      if (host->partitionUpdateVersion >= change->version) {
         return;
      }
      InvtLog(kLogVerbose, "Processing version %1 for host %2", change->version, change->hostId);
      host->partitionUpdateVersion = change->version;
      try {
         // An unreachable host's list is what it ran when it last wrote it: it names VMs that the
         // host may still run, but neither says how the host stands now nor that a VM this master
         // saw there since has stopped.
         const bool unreachable = host->state == Cluster::kSlaveUnreachable;
         const bool isolated = host->state == Cluster::kSlaveIsolated;
         if (!unreachable && (change->isolated != 0) != isolated) {
            Ref<HostStateChange> hostChange(new HostStateChange(change->hostId));
            hostChange->state.SetValue(
               static_cast<int32_t>(change->isolated != 0 ? Cluster::kSlaveIsolated : Cluster::kSlavePartitioned));
            if (hostChange->Apply()) {
               hosts.push_back(hostChange);
            }
         }
         // After the state change above, which may clear it.
         host->powerOnListRead = true;
         host->vmsAwaitingReport.clear();
         std::vector<Ref<VmStateChange>> implied;
         ReconcileHostVms(change->hostId, change->cfgPaths, implied, unreachable);
         for (const Ref<VmStateChange> &vmChange : implied) {
            bool vnicReservationDecreased = false;
            if (ApplyVmChange(*vmChange, vnicReservationDecreased)) {
               vms.push_back(vmChange);
            }
         }
      } catch (...) {
         failure = std::current_exception();
      }
   }
   Announce(hosts);
   Announce(vms);
   if (failure) {
      std::rethrow_exception(failure);
   }
}

Brask::Ref<StatsProviderImpl> InventoryManagerImpl::GetStatsProvider() {
   ZarvMutexHold hold(_lock.GetPtr());
   if (!_statsProvider) {
      _statsProvider = new StatsProviderImpl();
   }
   return _statsProvider;
}

}  // namespace Inventory
}  // namespace Vask
