#include "zarv/vask/ravik/inventory/inventoryManager.h"

#include <endian.h>

#include <cstring>
#include <mutex>
#include <sstream>

#include "lib/misc/verify.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/thread.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/common/zarvUtil.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/core/clusterOptionChecks.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"
#include "zarv/vask/ravik/inventory/hal/halHost.h"
#include "zarv/vask/ravik/inventory/hal/halInit.h"
#include "zarv/vask/ravik/inventory/hal/halVm.h"
#include "zarv/vask/ravik/inventory/hostStateChange.h"
#include "zarv/vask/ravik/inventory/hal/ravikInvtHost.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/msg/msgLib.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/inventory/hal/statsProviderImpl.h"
#include "zarv/vask/ravik/inventory/hal/ravikTaskInfo.h"
#include "zarv/vask/ravik/inventory/halDsMonitor.h"
#include "zarv/vask/ravik/inventory/halVmMonitor.h"
#include "zarv/vask/ravik/inventory/simulator.h"
#include "zarv/vask/ravik/inventory/tamskOperationQueue.h"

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

Ref<HalHost> LocalHalHost() {
   Ref<HalHost> host = HalHost::Get();
   if (!host) {
      HalCnx::ThrowHostNotReachable();
   }
   return host;
}

bool IsHostAgentConnected() { return RavikInvtHost::IsConnected(); }

Brask::Service::Logger *InvtLogger() {
   // Kept for the life of the process.
   static Brask::Service::Logger *logger = Vask::GetLogger("Invt").Detach();
   return logger;
}

namespace {

// The most frequent configuration sync the host agent is asked for.
constexpr int64_t kBackupIntervalMicros = 600LL * 1000 * 1000;
constexpr uint64_t kDefaultBackupDelaySecs = 30;

}  // namespace

InventoryManagerImpl::InventoryManagerImpl()
    : _lock(new ZarvMutex("InventoryLock", 7)),
      _disabledDsLock(new ZarvMutex("DisabledDsLock", 2)),
      _updateQueue(new Vask::WorkQueue("InventoryManagerUpdate", 1)),
      _statsProvider(new StatsProviderImpl()),
      _opQueue(new TamskOperationQueue<RavikTaskInfoListener>(32, 131072)) {
   // The local host is never absent; it counts as unreachable until the host agent connects.
   Ref<Host> local(new Host(GetLocalHostId()));
   local->state = 1;
   _hosts[GetLocalHostId()] = local;
   _hostAgent.syncConfiguration = [] { LocalHalHost()->SyncFirmwareConfiguration(); };
   _hostAgent.aboutInfo = [](Ref<Tamsk::AboutInfo> &out) { HalCnx::GetAboutInfo(out); };
   _hostAgent.getSystemResources = [](Ref<Tamsk::Host::SystemResourceInfo> &out) {
      LocalHalHost()->GetSystemResources(out);
   };
   _hostAgent.updateSystemResources = [](Tamsk::Host::SystemResourceInfo *pool) {
      LocalHalHost()->UpdateSystemResources(pool);
   };
   _hostAgent.vmRuntime = [](const std::string &moId, Ref<Tamsk::Vm::RuntimeInfo> &out) {
      Ref<HalVm> vm = HalVm::Get();
      if (!vm) {
         HalCnx::ThrowHostNotReachable();
      }
      vm->GetRuntime(moId, out);
   };
   _hostAgent.connect = [](const std::function<void(uint32_t)> &callback) {
      RavikInvtHost::SetConnectCallback(
         [callback](RavikInvtHost::ConnectState state) { callback(static_cast<uint32_t>(state)); });
   };
}

InventoryManagerImpl::~InventoryManagerImpl() {
   // The timer's target holds no reference to this object, so it must not outlive it.
   if (_backupTimer) {
      _backupTimer->Cancel();
   }
}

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
   Ref<InventoryManagerImpl> previous;
   {
      std::lock_guard<std::mutex> hold(instanceMutex);
      previous = instance;
      instance = made;
   }
   InvtLogger();
   // Only the published inventory hears of new configurations.
   if (previous) {
      Notifications::RemoveListener<Notifications::DumpStateChange>(previous.GetPtr());
      Notifications::RemoveListener<Notifications::ClusterConfigChange>(previous.GetPtr());
   }
   Notifications::AddListener<Notifications::DumpStateChange>(made.GetPtr());
   Notifications::AddListener<Notifications::ClusterConfigChange>(made.GetPtr());
   Simulator::Init();
   for (uint32_t type = 7; type <= 11; ++type) {
      MsgLib::RegisterMsgTypeListener(type, [](MsgConnection *connection, MsgLib::Msg *msg) {
         InventoryManagerImpl::GetInstance()->ReceiveStateUpdate(connection, msg);
      });
   }
   MsgLib::RegisterMsgTypeListener(Notifications::VmReservationRequest::kType,
                                   [](MsgConnection *connection, MsgLib::Msg *msg) {
                                      InventoryManagerImpl::GetInstance()->ReceiveVmReservationRequest(connection, msg);
                                   });
   return made;
}

bool InventoryManagerImpl::Start() { return StartInt(true); }

bool InventoryManagerImpl::StartInt(bool withHostAgent) {
   _updateQueue->Start(true);
   if (withHostAgent) {
      HalInit();
   }
   if (Ref<Simulator> simulator = Simulator::GetInstance()) {
      simulator->Start();
   }
   const int64_t delay = ZarvConfig::GetLong(static_cast<int64_t>(kDefaultBackupDelaySecs), "ravik.backupStateDelay");
   _backupStateDelaySecs = delay < 1 ? kDefaultBackupDelaySecs : static_cast<uint64_t>(delay);
   _logVmStateChange = ZarvConfig::GetBool(false, "ravik.LogVmStateChange");
   _parentRpMemoryLimit = ZarvConfig::GetLong(100, "ravik.parentRPMemoryLimit");
   _backupTimer = Ref<ZarvScheduledSingleCallback>(new ZarvScheduledSingleCallback([this] { RunStateBackup(); }));
   if (withHostAgent) {
      _hostAgent.connect([](uint32_t state) { InventoryManagerImpl::GetInstance()->QueueHostAgentCnxChange(state); });
   }
   return true;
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

bool InventoryManagerImpl::FindDatastore(const std::string &path, Ref<Datastore> &out) {
   auto found = _datastores.find(path);
   out = found == _datastores.end() ? Ref<Datastore>() : found->second;
   return static_cast<bool>(out);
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
                entry->hostMoId, entry.GetPtr());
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
         // The MoId entry stays where the record first came in: a MoId is local to the host that
         // reported it, and this host's lookups by its own MoId must keep finding the record.
         Ref<Datastore> held = found->second;
         held->hosts.insert(hostId);
         held->hostMoId = entry->hostMoId;
         entry = held;
      }
      _hostToDsMap[hostId].emplace(entry->id, entry);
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
   if (host->second.erase(path) == 0 && logger->level >= kLogError) {
      Log(logger, kLogError, "Unable to find %1 in hostDatastoreSet", path);
   }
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

void InventoryManagerImpl::RemoveDatastoresFromHost(const std::set<std::string> &paths, const std::string &hostId) {
   for (const std::string &path : paths) {
      RemoveDatastoreFromHost(path, hostId);
   }
}

std::set<std::string> InventoryManagerImpl::DatastoreIdsOfHost(const std::string &hostId) const {
   std::set<std::string> paths;
   auto host = _hostToDsMap.find(hostId);
   if (host != _hostToDsMap.end()) {
      for (const auto &entry : host->second) {
         paths.insert(entry.first);
      }
   }
   return paths;
}

void InventoryManagerImpl::GetDatastoresOnHost(const std::string &hostId, std::vector<Ref<Datastore>> &out) {
   ZarvMutexHold hold(_lock.GetPtr());
   auto host = _hostToDsMap.find(hostId);
   if (host == _hostToDsMap.end()) {
      return;
   }
   for (const auto &[path, datastore] : host->second) {
      out.emplace_back(new Datastore(*datastore));
   }
}

// --- Datastore changes ---

void InventoryManagerImpl::QueueDsChanges(const std::vector<Ref<DsStateChange>> &changes) {
   // The item owns a copy of the list: the caller may change or drop its own at once.
   std::vector<Ref<DsStateChange>> copy(changes);
   Ref<InventoryManagerImpl> self(this);
   _updateQueue->Enqueue([self, copy] { self->ApplyDsChanges(copy); });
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

// --- Core: host-agent connection, resource pool, state backup ---

void InventoryManagerImpl::QueueHostAgentCnxChange(uint32_t state) {
   Ref<InventoryManagerImpl> self(this);
   _updateQueue->Enqueue([self, state] { self->ProcessHostAgentCnxChange(state); });
}

void InventoryManagerImpl::ProcessHostAgentCnxChange(uint32_t state) {
   Brask::Service::Logger *logger = InvtLogger();
   Ref<Notifications::HostAgentCnxChange> cnxChange;
   Ref<Notifications::HostStateChange> hostChange;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      if (state == _hostAgentCnxState) {
         return;
      }
      if (state == RavikInvtHost::Connected) {
         if (logger->level >= kLogVerbose) {
            Log(logger, kLogVerbose, "Connected to Calyd");
         }
         ClearInventory();
         Ref<Host> local = _hosts[GetLocalHostId()];
         local->state = 0;
         local->calydHttpPort = static_cast<int32_t>(HalCnx::GetHttpProxyPort());
         _statsProvider->OnConnect();
         if (_backupPending.load()) {
            RescheduleBackup();
         }
         cnxChange = new Notifications::HostAgentCnxChange(Notifications::HostAgentCnxChange::kConnected);
         hostChange = new Notifications::HostStateChange(GetLocalHostId());
         hostChange->calydHttpPort.SetValue(local->calydHttpPort);
         _hostAgentCnxState = state;
      } else if (state == RavikInvtHost::NotConnected) {
         if (logger->level >= kLogVerbose) {
            Log(logger, kLogVerbose, "Disconnected from Calyd");
         }
         cnxChange = new Notifications::HostAgentCnxChange(Notifications::HostAgentCnxChange::kDisconnected);
         _statsProvider->OnDisconnect();
         _hostAgentCnxState = state;
      } else {
         NOT_REACHED();
      }
   }
   if (hostChange) {
      ConfigureResources();
   }
   Notifications::Notification<Notifications::HostAgentCnxChange> cnxNotification(cnxChange);
   Notifications::Notify(&cnxNotification);
   if (hostChange) {
      Notifications::Notification<Notifications::HostStateChange> hostNotification(hostChange);
      Notifications::Notify(&hostNotification);
   }
}

void InventoryManagerImpl::ClearInventory() {
   Ref<Host> local = _hosts[GetLocalHostId()];
   _hosts.clear();
   _hosts[GetLocalHostId()] = local;
   _vms.clear();
   _ftVms.clear();
   _hostToVmMap.clear();
   _datastores.clear();
   _datastoresByMoId.clear();
   _hostToDsMap.clear();
   // So that every VM and datastore of the new connection is read afresh at its first update.
   HalVmMonitor::GetInstance().Clear();
   HalDsMonitor::GetInstance().Reset();
}

void InventoryManagerImpl::ConfigureResources() {
   if (_rpConfigured && _appliedRpMemoryLimit >= _parentRpMemoryLimit) {
      return;
   }
   Brask::Service::Logger *logger = InvtLogger();
   try {
      Ref<Tamsk::AboutInfo> about;
      _hostAgent.aboutInfo(about);
      if (!about || about->productLineId != "embeddedPirran") {
         return;
      }
      if (!ZarvUtil::MatchProductVersion("5", about->version, about->build)) {
         if (logger->level >= kLogVerbose) {
            Log(logger, kLogVerbose, "Skipping config of ravik resource pool for host version %1", about->version);
         }
         return;
      }
      Ref<Tamsk::Host::SystemResourceInfo> resources;
      _hostAgent.getSystemResources(resources);
      ComputeResourcePoolMemory(
         resources.GetPtr(), _parentRpMemoryLimit,
         [this](Tamsk::Host::SystemResourceInfo *pool) { _hostAgent.updateSystemResources(pool); });
      _rpConfigured = true;
      _appliedRpMemoryLimit = _parentRpMemoryLimit;
   } catch (const Brask::Exception &e) {
      if (logger->level >= kLogError) {
         Log(logger, kLogError, "Failed to configure system RP settings for ravik: %1", &e);
      }
   }
}

void InventoryManagerImpl::QueueVmChanges(const std::vector<Ref<Notifications::VmStateChange>> &changes) {
   std::vector<Ref<Notifications::VmStateChange>> copy(changes);
   Ref<InventoryManagerImpl> self(this);
   _updateQueue->Enqueue([self, copy] { self->ApplyVmStateChanges(copy); });
}

void InventoryManagerImpl::ArmBackupTimerAt(int64_t dueMicros) {
   // ScheduleAt refuses a cancelled or already armed timer and records a re-arm during a run. A
   // run arms the due time it computed from its own clock read: a delay would count again from
   // the timer's later read, and the time lost between the two would put the backup off.
   if (_backupTimer) {
      _backupTimer->ScheduleAt(dueMicros, false);
   }
}

void InventoryManagerImpl::RescheduleBackup() {
   const int64_t delayMicros = static_cast<int64_t>(_backupStateDelaySecs) * 1000 * 1000;
   ArmBackupTimerAt(Brask::System::GetMonotonicMicros() + delayMicros);
}

void InventoryManagerImpl::RunStateBackup() {
   Brask::Service::Logger *logger = InvtLogger();
   const int64_t now = Brask::System::GetMonotonicMicros();
   const int64_t due = _lastBackupTime.load() + kBackupIntervalMicros;
   if (now < due) {
      if (logger->level >= kLogVerbose) {
         Log(logger, kLogVerbose, "Delaying state backup for %1 usec", due - now);
      }
      ArmBackupTimerAt(due);
      return;
   }
   _backupPending.store(false);
   try {
      _hostAgent.syncConfiguration();
      _lastBackupTime.store(now);
   } catch (const Tamsk::Fault::TooManyWrites::Exception &e) {
      if (logger->level >= kLogWarning) {
         Log(logger, kLogWarning, "State backup request exceeded write quota (%1),state will be saved within one hour",
             &e);
      }
      _lastBackupTime.store(now);
      ArmBackupTimerAt(now + kBackupIntervalMicros);
   } catch (const Brask::Exception &e) {
      if (logger->level >= kLogError) {
         Log(logger, kLogError,
             "State backup request failed %1, request will be re-attempted when Calyd connectivity is restored", &e);
      }
      _backupPending.store(true);
   }
}

}  // namespace Inventory

}  // namespace Vask
