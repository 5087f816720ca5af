#include "zarv/vask/ravik/inventory/inventoryManager.h"

#include <endian.h>

#include <cstring>
#include <mutex>
#include <sstream>

#include "tamsk/lib/brask/main/exception.h"
#include "zarv/vask/ravik/agentUtil.h"
#include "zarv/vask/ravik/cluster/clusterManager.h"
#include "zarv/vask/ravik/cluster/msgLib.h"

namespace Vask {
namespace Inventory {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Brask::Service::Log;
using Notifications::DsStateChange;

namespace {

std::mutex instanceMutex;
Ref<InventoryManagerImpl> instance;

}  // namespace

Brask::Service::Logger *InvtLogger() {
   // Kept for the life of the process.
   static Brask::Service::Logger *logger = Vask::GetLogger("Invt").Detach();
   return logger;
}

InventoryManagerImpl::InventoryManagerImpl()
    : _lock(new ZarvMutex("InventoryLock", 7)),
      _disabledDsLock(new ZarvMutex("DisabledDsLock", 2)),
      _updateQueue(new Vask::WorkQueue("InventoryManagerUpdate", 1)) {}

InventoryManagerImpl::~InventoryManagerImpl() = default;

Ref<InventoryManagerImpl> InventoryManagerImpl::GetInstance() {
   std::lock_guard<std::mutex> hold(instanceMutex);
   if (!instance) {
      instance = Ref<InventoryManagerImpl>(new InventoryManagerImpl());
      instance->_updateQueue->Start(true);
   }
   return instance;
}

Ref<InventoryManagerImpl> InventoryManagerImpl::Init() {
   Ref<InventoryManagerImpl> made(new InventoryManagerImpl());
   made->_updateQueue->Start(true);
   std::lock_guard<std::mutex> hold(instanceMutex);
   instance = made;
   return made;
}

const std::string &InventoryManagerImpl::GetLocalHostId() {
   static const std::string localHostId = "__localhost__";
   return localHostId;
}

// --- Cluster state ---

uint32_t InventoryManagerImpl::CurrentClusterState() {
   // Apply reads it with the lock held already.
   if (_lock->IsLockedByCurrentThread()) {
      return _clusterState;
   }
   ZarvMutexHold hold(_lock.GetPtr());
   return _clusterState;
}

void InventoryManagerImpl::ApplyClusterState(uint32_t state) {
   ZarvMutexHold hold(_lock.GetPtr());
   _clusterState = state;
   Brask::Service::Logger *logger = InvtLogger();
   if (logger->level >= kLogInfo) {
      Log(logger, kLogInfo, "Cluster state changed to %1", state);
   }
}

// --- Datastores ---

void InventoryManagerImpl::FindDatastore(const std::string &path, Ref<Datastore> &out) {
   auto found = _datastores.find(path);
   out = found == _datastores.end() ? Ref<Datastore>() : found->second;
}

void InventoryManagerImpl::AddDatastoresToHost(std::vector<Ref<Datastore>> &datastores, const std::string &hostId) {
   Brask::Service::Logger *logger = InvtLogger();
   for (Ref<Datastore> &entry : datastores) {
      if (!entry) {
         continue;
      }
      if (entry->id.empty() || entry->hostMoId.empty()) {
         if (logger->level >= kLogWarning) {
            Log(logger, kLogWarning, "Invalid id (%1) or hostMoId (%2) for datastore %3. Skip", entry->id,
                entry->hostMoId, entry->id);
         }
         continue;
      }
      if (logger->level >= kLogVerbose) {
         Log(logger, kLogVerbose, "Adding %1 (%2) datastore to host %3", entry->id, entry->hostMoId, hostId);
      }
      auto found = _datastores.find(entry->id);
      if (found == _datastores.end()) {
         _datastores[entry->id] = entry;
         _datastoresByMoId[entry->hostMoId] = entry;
      } else {
         Ref<Datastore> held = found->second;
         held->hosts.insert(hostId);
         if (held->hostMoId != entry->hostMoId) {
            auto byMoId = _datastoresByMoId.find(held->hostMoId);
            if (byMoId != _datastoresByMoId.end() && byMoId->second.GetPtr() == held.GetPtr()) {
               _datastoresByMoId.erase(byMoId);
            }
            held->hostMoId = entry->hostMoId;
            _datastoresByMoId[held->hostMoId] = held;
         }
         entry = held;
      }
      _hostToDsMap[hostId][entry->id] = entry;
   }
}

bool InventoryManagerImpl::RemoveDatastoreFromHost(const std::string &path, const std::string &hostId) {
   Brask::Service::Logger *logger = InvtLogger();
   if (logger->level >= kLogVerbose) {
      Log(logger, kLogVerbose, "Removing datastore %1 from host %2", path, hostId);
   }
   auto host = _hostToDsMap.find(hostId);
   if (host == _hostToDsMap.end()) {
      if (logger->level >= kLogError) {
         Log(logger, kLogError, "Could not find host %1", hostId);
      }
      return false;
   }
   auto found = _datastores.find(path);
   if (found == _datastores.end()) {
      if (logger->level >= kLogError) {
         Log(logger, kLogError, "Could not find datastore %1 for host %2", path, hostId);
      }
      return false;
   }
   Ref<Datastore> datastore = found->second;
   host->second.erase(path);
   if (host->second.empty()) {
      _hostToDsMap.erase(host);
   }
   datastore->hosts.erase(hostId);
   if (datastore->hosts.empty()) {
      _datastores.erase(found);
      auto byMoId = _datastoresByMoId.find(datastore->hostMoId);
      if (byMoId != _datastoresByMoId.end() && byMoId->second.GetPtr() == datastore.GetPtr()) {
         _datastoresByMoId.erase(byMoId);
      }
      if (logger->level >= kLogVerbose) {
         Log(logger, kLogVerbose, "Removed %1 from inventory", path);
      }
      return true;
   }
   datastore->accessibleHosts.erase(hostId);
   if (logger->level >= kLogVerbose) {
      Log(logger, kLogVerbose, "Datastore %1 still on %2 hosts", path, datastore->hosts.size());
   }
   return false;
}

void InventoryManagerImpl::GetDatastoresOnHost(const std::string &hostId, std::vector<Ref<Datastore>> &out) {
   out.clear();
   ZarvMutexHold hold(_lock.GetPtr());
   auto host = _hostToDsMap.find(hostId);
   if (host == _hostToDsMap.end()) {
      return;
   }
   for (const auto &[path, datastore] : host->second) {
      out.emplace_back(new Datastore(*datastore));
   }
}

// --- Disabled datastores and lock states ---

bool InventoryManagerImpl::IsDatastoreMarkedDisabled(const std::string &path) {
   ZarvMutexHold hold(_disabledDsLock.GetPtr());
   return _disabledDatastores.count(path) != 0;
}

namespace {

Ref<DsStateChange> MakeOwnChange(const std::string &path, uint32_t changeType) {
   return Ref<DsStateChange>(new DsStateChange(path, changeType, 0, std::nullopt));
}

}  // namespace

bool InventoryManagerImpl::MarkDatastoreDisabled(const std::string &path) {
   {
      ZarvMutexHold hold(_disabledDsLock.GetPtr());
      if (_disabledDatastores.count(path) != 0) {
         return false;
      }
      std::string name = "DisabledDsLock#" + path;
      for (char &c : name) {
         if (c == '/') {
            c = '-';
         }
      }
      _disabledDatastores[path] = Ref<ZarvMutex>(new ZarvMutex(name, 2));
   }
   QueueDsChanges({MakeOwnChange(path, DsStateChange::DISABLED)});
   return true;
}

void InventoryManagerImpl::ClearDatastoreDisabled(const std::string &path) {
   {
      ZarvMutexHold hold(_disabledDsLock.GetPtr());
      if (_disabledDatastores.erase(path) == 0) {
         return;
      }
   }
   Brask::Service::Logger *logger = InvtLogger();
   if (logger->level >= kLogInfo) {
      Log(logger, kLogInfo, "Generate DsStateChange for datastore (%1) as ENABLED", path);
   }
   QueueDsChanges({MakeOwnChange(path, DsStateChange::ENABLED)});
}

void InventoryManagerImpl::SetDatastoreLockState(const std::map<std::string, uint32_t> &states) {
   Brask::Service::Logger *logger = InvtLogger();
   std::vector<Ref<DsStateChange>> changes;
   for (const auto &[path, state] : states) {
      if (logger->level >= kLogVerbose) {
         Log(logger, kLogVerbose, "Lock state change to %1 for datastore %2", state, path);
      }
      uint32_t changeType = 0;
      switch (state) {
      case Cluster::ClusterManager::kLockedByThisHost:
         changeType = DsStateChange::LOCKED;
         break;
      case Cluster::ClusterManager::kLockedByOtherHost:
         changeType = DsStateChange::LOCKED_REMOTELY;
         break;
      case Cluster::ClusterManager::kUnlocked:
         changeType = DsStateChange::UNLOCKED;
         break;
      case Cluster::ClusterManager::kLockError:
         changeType = DsStateChange::LOCKED_ERROR;
         break;
      default:
         if (logger->level >= kLogVerbose) {
            Log(logger, kLogVerbose, "Ignoring lockstate change(%1) on datastore(%2)", state, path);
         }
         continue;
      }
      changes.push_back(MakeOwnChange(path, changeType));
   }
   if (!changes.empty()) {
      QueueDsChanges(changes);
   }
}

// --- Datastore changes ---

void InventoryManagerImpl::QueueDsChanges(const std::vector<Ref<DsStateChange>> &changes) {
   Ref<InventoryManagerImpl> self(this);
   _updateQueue->Enqueue([self, changes] { self->ApplyDsChanges(changes); });
}

void InventoryManagerImpl::ApplyDsChanges(const std::vector<Ref<DsStateChange>> &changes) {
   Brask::Service::Logger *logger = InvtLogger();
   std::vector<Ref<DsStateChange>> kept;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      for (const Ref<DsStateChange> &change : changes) {
         if (change->Apply()) {
            kept.push_back(change);
            if (_clusterState == kSlave) {
               change->SendToMaster();
            }
         } else if (logger->level >= kLogInfo) {
            Log(logger, kLogInfo, "DsStateChange (%1) with type (%2) is suppressed", change->path, change->changeType);
         }
      }
   }
   if (!kept.empty()) {
      Notifications::Notification<DsStateChange> notification(kept.cbegin(), kept.cend());
      Notifications::Notify(&notification);
   }
}

}  // namespace Inventory

namespace Notifications {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::Log;

void Change::SendToMaster() const {
   Ref<Cluster::ClusterManager> manager = Cluster::ClusterManager::Get();
   if (!manager) {
      return;
   }
   Ref<Cluster::ClusterMaster> master;
   manager->GetMaster(master);
   if (!master) {
      return;
   }
   std::string text;
   {
      std::ostringstream out;
      Serialize(out);
      text = out.str();
   }
   const uint32_t length = static_cast<uint32_t>(text.size());
   Ref<MsgLib::Msg> msg(new MsgLib::Msg(static_cast<uint32_t>(sizeof(uint32_t)) + length, GetType()));
   const uint32_t wireLength = htole32(length);
   std::memcpy(msg->GetBody(), &wireLength, sizeof(wireLength));
   std::memcpy(msg->GetBody() + sizeof(wireLength), text.data(), text.size());
   try {
      master->SendMsg(msg.GetPtr());
   } catch (const Brask::Exception &e) {
      Brask::Service::Logger *logger = Inventory::InvtLogger();
      if (logger->level >= kLogError) {
         Log(logger, kLogError, "[Change::SendToMaster] Failed to send vm state update to master: %1", &e);
      }
   }
}

}  // namespace Notifications
}  // namespace Vask
