#pragma once

// The inventory's tests of host and cluster-state changes: every announcement of the role, host,
// datastore and VM changes in the order made, with the ids it carried and its full-state flag, and
// a fixture that fills the maps with VMs on hosts and reads back what was sent to the master.

#include <endian.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/inventory/dsStateChange.h"
#include "zarv/vask/ravik/inventory/hostStateChange.h"
#include "zarv/vask/ravik/inventory/inventoryNotifications.h"
#include "zarv/vask/ravik/inventory/slaveUpdatesTestSupport.h"

namespace InventoryTesting {

class Announcements : public Vask::Notifications::NotificationHandler<Vask::Notifications::ClusterStateChange>,
                      public Vask::Notifications::NotificationHandler<Vask::Notifications::HostStateChange>,
                      public Vask::Notifications::NotificationHandler<Vask::Notifications::DsStateChange>,
                      public Vask::Notifications::NotificationHandler<Vask::Notifications::VmStateChange>,
                      public Brask::ObjectImpl {
public:
   struct Entry {
      std::string type;  // "cluster", "host", "ds" or "vm"
      std::vector<std::string> ids;  // the role's number for "cluster"
      bool full = false;
   };

   void Listen() {
      Vask::Notifications::AddListener<Vask::Notifications::ClusterStateChange>(this);
      Vask::Notifications::AddListener<Vask::Notifications::HostStateChange>(this);
      Vask::Notifications::AddListener<Vask::Notifications::DsStateChange>(this);
      Vask::Notifications::AddListener<Vask::Notifications::VmStateChange>(this);
   }
   void Stop() {
      Vask::Notifications::RemoveListener<Vask::Notifications::ClusterStateChange>(this);
      Vask::Notifications::RemoveListener<Vask::Notifications::HostStateChange>(this);
      Vask::Notifications::RemoveListener<Vask::Notifications::DsStateChange>(this);
      Vask::Notifications::RemoveListener<Vask::Notifications::VmStateChange>(this);
   }

   void Handle(const Vask::Notifications::Notification<Vask::Notifications::ClusterStateChange> *n) override {
      Add(n, "cluster", [](const auto &change) { return std::to_string(change.state); });
   }
   void Handle(const Vask::Notifications::Notification<Vask::Notifications::HostStateChange> *n) override {
      Add(n, "host", [](const auto &change) { return change.hostId; });
   }
   void Handle(const Vask::Notifications::Notification<Vask::Notifications::DsStateChange> *n) override {
      Add(n, "ds", [](const auto &change) { return change.path; });
   }
   void Handle(const Vask::Notifications::Notification<Vask::Notifications::VmStateChange> *n) override {
      Add(n, "vm", [](const auto &change) { return change._id; });
   }

   std::vector<Entry> Entries() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _entries;
   }
   // The announcements in order, each as its type with "*" for a full state.
   std::vector<std::string> Kinds() {
      std::vector<std::string> kinds;
      for (const Entry &entry : Entries()) {
         kinds.push_back(entry.type + (entry.full ? "*" : ""));
      }
      return kinds;
   }
   // The ids of every announcement of the type, in order.
   std::vector<std::string> Ids(const std::string &type) {
      std::vector<std::string> ids;
      for (const Entry &entry : Entries()) {
         if (entry.type == type) {
            ids.insert(ids.end(), entry.ids.begin(), entry.ids.end());
         }
      }
      return ids;
   }
   void Clear() {
      std::lock_guard<std::mutex> hold(_mutex);
      _entries.clear();
   }

private:
   template <class T, class Id>
   void Add(const Vask::Notifications::Notification<T> *notification, const char *type, const Id &id) {
      Entry entry;
      entry.type = type;
      entry.full = notification->reserved != 0;
      for (const Brask::Ref<T> &change : notification->changes) {
         entry.ids.push_back(id(*change));
      }
      std::lock_guard<std::mutex> hold(_mutex);
      _entries.push_back(entry);
   }

   std::mutex _mutex;
   std::vector<Entry> _entries;
};

class HostChangesTest : public SlaveUpdatesTest {
protected:
   HostChangesTest() { announced_->Listen(); }
   ~HostChangesTest() override {
      Drain();
      announced_->Stop();
   }

   // A VM on the hosts (none: only in the inventory), protected or not, in the power state.
   Ref<Vask::Inventory::Vm> AddVmOn(const std::string &id, const std::vector<std::string> &hosts, bool isProtected,
                                    uint32_t power = Vask::Inventory::Vm::kPoweredOn) {
      Ref<Vask::Inventory::Vm> vm(new Vask::Inventory::Vm());
      vm->id = id;
      vm->powerState = power;
      vm->actualProtected = isProtected;
      vm->desiredProtected = isProtected;
      ZarvMutexHold hold(inventory_->GetLock());
      Vms()[id] = vm;
      for (const std::string &host : hosts) {
         vm->hostMoIds[host] = "moid-" + id;
         HostToVmMap()[host][id] = vm;
      }
      return vm;
   }
   // A new process-wide inventory in the role, started without the host agent.
   void Renew(uint32_t state) {
      Drain();
      inventory_ = InventoryManagerImpl::Init();
      StartWithoutHostAgent();
      SetClusterState(state);
      capture_.Clear();
      announced_->Clear();
   }
   // The message types of the frames sent to the master.
   std::vector<uint32_t> SentTypes() {
      std::vector<uint32_t> types;
      for (const std::string &frame : Sent()) {
         uint32_t type = 0;
         std::memcpy(&type, frame.data() + 4, sizeof(type));
         types.push_back(le32toh(type));
      }
      return types;
   }
   bool HasHost(const std::string &hostId) {
      ZarvMutexHold hold(inventory_->GetLock());
      return Hosts().count(hostId) > 0;
   }

   Ref<Announcements> announced_{new Announcements()};
};

}  // namespace InventoryTesting
