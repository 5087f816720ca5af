// The inventory's hosts, the application of host change records, and the statistics provider
// that feeds the local host's load into them.

#include "zarv/vask/ravik/inventory/inventoryManager.h"

#include "zarv/vask/ravik/inventory/hal/statsProviderImpl.h"

namespace Vask {
namespace Inventory {

using Brask::Ref;
using Notifications::HostStateChange;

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
   for (const std::string &hostId : hostIds) {
      _hosts.erase(hostId);
      auto datastores = _hostToDsMap.find(hostId);
      if (datastores == _hostToDsMap.end()) {
         continue;
      }
      std::vector<std::string> paths;
      for (const auto &entry : datastores->second) {
         paths.push_back(entry.first);
      }
      for (const std::string &path : paths) {
         RemoveDatastoreFromHost(path, hostId);
      }
   }
}

void InventoryManagerImpl::QueueHostChange(const Ref<HostStateChange> &change) {
   Ref<InventoryManagerImpl> self(this);
   _updateQueue->Enqueue([self, change] { self->ApplyHostChange(change); });
}

void InventoryManagerImpl::ApplyHostChange(const Ref<HostStateChange> &change) {
   {
      ZarvMutexHold hold(_lock.GetPtr());
      if (!change->Apply()) {
         return;
      }
      // Sent while the lock is held, so that the master gets the changes in the order applied.
      if (_clusterState == kSlave) {
         change->SendToMaster();
      }
   }
   Notifications::Notification<HostStateChange> notification(change);
   Notifications::Notify(&notification);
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
