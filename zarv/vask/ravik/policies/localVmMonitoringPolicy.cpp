#include "zarv/vask/ravik/policies/localVmMonitoringPolicy.h"

#include <utility>

#include "tamsk/lib/brask/main/formatter.h"
#include "zarv/vask/ravik/interfaces/clusterOptions.h"
#include "zarv/vask/ravik/inventory/hal/ravikInvtHost.h"
#include "zarv/vask/ravik/inventory/hal/statsProviderImpl.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/policies/clusterConfigCache.h"
#include "zarv/vask/ravik/policies/vmOperations/vmOperationsManager.h"

namespace Vask {
namespace Policies {

using Brask::Ref;
using Brask::Service::kLogInfo;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Notifications::ClusterConfigChange;
using Notifications::DsStateChange;
using Notifications::HostAgentCnxChange;
using Notifications::VmAppStateChange;
using Notifications::VmHeartbeatStateChange;
using Notifications::VmStateChange;
using VmOperations::AppHeartbeat;
using VmOperations::GuestCrash;
using VmOperations::GuestHeartbeat;
using VmOperations::HeartbeatGreen;
using VmOperations::HeartbeatNone;
using VmOperations::HeartbeatRed;
using Settings_t = VmOperations::VmMonitoringConfigProvider::VmMonitoringSettings;

namespace {

// The managed-entity status of a guest heartbeat, and the application's values.
enum : uint32_t { kGray = 0, kGreen = 1, kYellow = 2, kRed = 3 };
enum : uint32_t { kAppStatusGray = 0, kAppStatusGreen = 1, kAppStatusRed = 2 };
enum : uint32_t { kAppStateNone = 0, kAppStateOk = 1, kAppStateNeedReset = 2 };
enum : uint32_t { kPoweredOn = 0, kPoweredOff = 1, kPowerUnknown = 2 };

const char *GuestStatusName(uint32_t status) {
   static const char *const kNames[] = {"gray", "green", "yellow", "red"};
   return kNames[status];
}

const char *AppStatusName(uint32_t status) {
   static const char *const kNames[] = {"appStatusGray", "appStatusGreen", "appStatusRed"};
   return kNames[status];
}

Ref<Inventory::InventoryManagerImpl> Inventory() { return Inventory::InventoryManagerImpl::GetInstance(); }

template <class T>
bool IsSetTo(const Pektra::Optional<T> &value, const T &wanted) {
   return value.isSet && value.value == wanted;
}

}  // namespace

LocalVmMonitoringPolicy::LocalVmMonitoringPolicy(const Ref<Vask::WorkQueue> &workQueue,
                                                 const Ref<VmOperations::VmOperationsManager> &vmOpManager,
                                                 const Ref<ClusterConfigCache> &clusterConfigCache)
    : Listener<ClusterConfigChange>(workQueue),
      Listener<VmHeartbeatStateChange>(workQueue),
      Listener<VmAppStateChange>(workQueue),
      Listener<HostAgentCnxChange>(workQueue),
      Listener<VmStateChange>(workQueue),
      Listener<DsStateChange>(workQueue),
      _workQueue(workQueue),
      _vmOpManager(vmOpManager),
      _clusterConfigCache(clusterConfigCache),
      _lock(Brask::MakeRef<ZarvMutex>("LocalVmMonitoringPolicy", 3)) {}

LocalVmMonitoringPolicy::~LocalVmMonitoringPolicy() {
   // The callbacks hold only a weak link, but the provider would keep polling for nobody.
   Ref<Inventory::StatsProvider> provider = GetStatsProvider();
   for (auto &[vmId, flag] : _quickStatsSubscriptions) {
      if (provider.GetPtr() != nullptr) {
         provider->UnsubscribeForQuickStats(vmId);
      }
      *flag = false;
   }
   _quickStatsSubscriptions.clear();
}

void LocalVmMonitoringPolicy::StartClusterConfigListener() {
   LogPolicy(kLogVerbose, "Starting ClusterConfigNotification listener for local VM Monitoring policy.");
   Notifications::AddListener<ClusterConfigChange>(static_cast<Listener<ClusterConfigChange> *>(this));
}

void LocalVmMonitoringPolicy::StopClusterConfigListener() {
   LogPolicy(kLogVerbose, "Stopping ClusterConfigNotification listener for local VMMonitoring policy.");
   Notifications::RemoveListener<ClusterConfigChange>(static_cast<Listener<ClusterConfigChange> *>(this));
}

// --- Seams ---

void LocalVmMonitoringPolicy::SetStatsProvider(const Ref<Inventory::StatsProvider> &provider) {
   ZarvMutexHold hold(_lock.GetPtr());
   _statsProvider = provider;
}

Ref<Inventory::StatsProvider> LocalVmMonitoringPolicy::GetStatsProvider() {
   {
      ZarvMutexHold hold(_lock.GetPtr());
      if (_statsProvider.GetPtr() != nullptr) {
         return _statsProvider;
      }
   }
   Ref<Inventory::InventoryManagerImpl> inventory = Inventory();
   if (inventory.GetPtr() == nullptr) {
      return Ref<Inventory::StatsProvider>();
   }
   return Ref<Inventory::StatsProvider>(inventory->GetStatsProvider().GetPtr());
}

bool LocalVmMonitoringPolicy::IsHostAgentConnected() { return RavikInvtHost::IsConnected(); }

void LocalVmMonitoringPolicy::MonitorHeartbeat(const std::string &vmId, HeartbeatType type, HeartbeatValue value,
                                               bool crashed) {
   _vmOpManager->MonitorHeartbeat(vmId, type, value, crashed);
}

void LocalVmMonitoringPolicy::MonitorHeartbeatList(HeartbeatType type, HeartbeatValue value, bool crashed) {
   _vmOpManager->MonitorHeartbeatList(type, value, crashed);
}

void LocalVmMonitoringPolicy::ImmediateReset(const std::string &vmId) { _vmOpManager->ImmediateReset(vmId); }

void LocalVmMonitoringPolicy::CancelImmediateReset(const std::string &vmId) {
   _vmOpManager->CancelImmediateReset(vmId);
}

// --- Enable and disable ---

bool LocalVmMonitoringPolicy::OnEnable() {
   Ref<LocalVmMonitoringPolicy> self(this);
   _workQueue->Enqueue([self] { self->EnableWork(); });
   return true;
}

bool LocalVmMonitoringPolicy::OnDisable() {
   Ref<LocalVmMonitoringPolicy> self(this);
   _workQueue->Enqueue([self] { self->DisableWork(); });
   return true;
}

void LocalVmMonitoringPolicy::EnableWork() {
   LogPolicy(kLogVerbose, "Enabling local VM Monitoring policy.");
   {
      ZarvMutexHold hold(_lock.GetPtr());
      _isEnabled = true;
   }
   Notifications::AddListener<VmHeartbeatStateChange>(static_cast<Listener<VmHeartbeatStateChange> *>(this));
   Notifications::AddListener<VmAppStateChange>(static_cast<Listener<VmAppStateChange> *>(this));
   UpdateConfigProvider();
   ProcessVmMonitoringChange();
}

void LocalVmMonitoringPolicy::DisableWork() {
   LogPolicy(kLogVerbose, "Disabling local VM monitoring policy.");
   {
      ZarvMutexHold hold(_lock.GetPtr());
      _isEnabled = false;
   }
   Notifications::RemoveListener<VmHeartbeatStateChange>(static_cast<Listener<VmHeartbeatStateChange> *>(this));
   Notifications::RemoveListener<VmAppStateChange>(static_cast<Listener<VmAppStateChange> *>(this));
   StopMonitoringAllHeartbeats();
}

void LocalVmMonitoringPolicy::UpdateConfigProvider() {
   LogPolicy(kLogVerbose, "Updating configProvider from the clusterConfigCache");
   Ref<VmOperations::VmMonitoringConfigProvider> provider;
   _clusterConfigCache->GetVmMonitoringConfigProvider(provider);
   {
      ZarvMutexHold hold(_lock.GetPtr());
      _configProvider = provider;
   }
   _vmOpManager->SetVmMonitoringConfigProvider(provider.GetPtr());
}

void LocalVmMonitoringPolicy::HandleQueued(const std::vector<Ref<ClusterConfigChange>> &) {
   LogPolicy(kLogVerbose, "Processing a ClusterConfigChange. Calling ProcessVmMonitoringChange as a result");
   UpdateConfigProvider();
   if (_isEnabled) {
      ProcessVmMonitoringChange();
   }
}

void LocalVmMonitoringPolicy::ProcessVmMonitoringChange() {
   LogPolicy(kLogInfo, "Updating VM monitoring cluster configuration");
   if (_configProvider->IsVmMonitoringEnabled()) {
      InitializeVmMonitoring();
   } else {
      StopMonitoringAllHeartbeats();
   }
}

void LocalVmMonitoringPolicy::InitializeVmMonitoring() {
   LogPolicy(kLogInfo, "Initializing VM monitoring ...");
   Notifications::AddListener<HostAgentCnxChange>(static_cast<Listener<HostAgentCnxChange> *>(this));
   Notifications::AddListener<VmStateChange>(static_cast<Listener<VmStateChange> *>(this));
   Notifications::AddListener<DsStateChange>(static_cast<Listener<DsStateChange> *>(this));
   MonitorAllLocalVms();
}

void LocalVmMonitoringPolicy::StopMonitoringAllHeartbeats() {
   Notifications::RemoveListener<HostAgentCnxChange>(static_cast<Listener<HostAgentCnxChange> *>(this));
   Notifications::RemoveListener<VmStateChange>(static_cast<Listener<VmStateChange> *>(this));
   Notifications::RemoveListener<DsStateChange>(static_cast<Listener<DsStateChange> *>(this));
   MoveAllVmsToHeartbeatState(HeartbeatNone, false);
   LogPolicy(kLogInfo, "Stopped monitoring all heartbeats");
}

void LocalVmMonitoringPolicy::MoveAllVmsToHeartbeatState(HeartbeatValue value, bool guestKernelCrashed) {
   UnsubscribeAllQuickStats();
   LogPolicy(kLogInfo, "Moving all VMs into heartbeat state %1", static_cast<uint32_t>(value));
   MonitorHeartbeatList(GuestHeartbeat, value, guestKernelCrashed);
   MonitorHeartbeatList(AppHeartbeat, value, guestKernelCrashed);
}

void LocalVmMonitoringPolicy::StopMonitoringAppHeartbeat(const std::string &vmId) {
   MonitorHeartbeat(vmId, AppHeartbeat, HeartbeatNone, false);
   LogPolicy(kLogInfo, "Stopped monitoring APP heartbeat for VM %1", vmId);
}

void LocalVmMonitoringPolicy::StopMonitoringGuestHeartbeat(const std::string &vmId) {
   UnsubscribeForQuickStats(vmId);
   MonitorHeartbeat(vmId, GuestHeartbeat, HeartbeatNone, false);
   LogPolicy(kLogInfo, "Stopped monitoring GUEST heartbeat for VM %1", vmId);
}

bool LocalVmMonitoringPolicy::IsMonitoringOn() const {
   return _isEnabled && _configProvider.GetPtr() != nullptr && _configProvider->IsVmMonitoringEnabled();
}

std::shared_ptr<Settings_t> LocalVmMonitoringPolicy::Settings(const std::string &vmId) {
   std::shared_ptr<Settings_t> settings;
   _configProvider->GetVmMonitoringSettings(vmId, settings);
   if (!settings) {
      settings = std::make_shared<Settings_t>();
   }
   return settings;
}

void LocalVmMonitoringPolicy::SetConnected(bool connected) {
   ZarvMutexHold hold(_lock.GetPtr());
   _isConnected = connected;
}

bool LocalVmMonitoringPolicy::IsPolicyEnabled() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _isEnabled;
}

bool LocalVmMonitoringPolicy::IsConnected() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _isConnected;
}

size_t LocalVmMonitoringPolicy::GetQuickStatsSubscriptionCount() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _quickStatsSubscriptions.size();
}

// --- The whole host ---

void LocalVmMonitoringPolicy::MonitorAllLocalVms() {
   SetConnected(IsHostAgentConnected());
   std::vector<Ref<Inventory::Vm>> vms;
   Inventory()->GetVmsOnHost(Inventory::InventoryManagerImpl::GetLocalHostId(), vms);
   for (const Ref<Inventory::Vm> &held : vms) {
      const Inventory::Vm &vm = *held;
      const std::string &id = vm.id;
      bool crashed = vm.guestKernelCrashed.IsTrue();
      bool guestRed = IsSetTo<uint32_t>(vm.guestHeartbeatStatus, kRed);
      bool appRed = IsSetTo<uint32_t>(vm.appHeartbeatStatus, kAppStatusRed);
      bool needReset = IsSetTo<uint32_t>(vm.appState, kAppStateNeedReset);
      std::shared_ptr<Settings_t> settings = Settings(id);
      if (vm.powerState != kPoweredOn) {
         StopMonitoringAppHeartbeat(id);
         StopMonitoringGuestHeartbeat(id);
         continue;
      }

      if (!settings->isGuestMonitoringEnabled) {
         StopMonitoringGuestHeartbeat(id);
      } else if (_isConnected && crashed) {
         LogPolicy(kLogInfo, "GOSdump monitoring via RequestHeartbeatMonitoring");
         MonitorHeartbeat(id, GuestCrash, HeartbeatNone, true);
      } else if (_isConnected && guestRed) {
         LogPolicy(kLogInfo, "SubscribeForQuickStats");
         SubscribeForQuickStats(id);
      } else {
         UnsubscribeForQuickStats(id);
         MonitorHeartbeat(id, GuestHeartbeat, HeartbeatGreen, crashed);
      }

      if (!settings->isAppMonitoringEnabled) {
         StopMonitoringAppHeartbeat(id);
      } else if (!_isConnected) {
         MonitorHeartbeat(id, AppHeartbeat, HeartbeatGreen, crashed);
      } else if (!appRed && !needReset) {
         if (crashed) {
            LogPolicy(kLogInfo, "Not requesting app hb monitoring as GOS has crashed");
         } else {
            MonitorHeartbeat(id, AppHeartbeat, HeartbeatGreen, false);
         }
      } else {
         if (appRed) {
            MonitorHeartbeat(id, AppHeartbeat, HeartbeatRed, crashed);
            LogPolicy(kLogInfo, "Application monitoring heartbeat for VM %1 is RED", id);
         }
         if (needReset) {
            LogPolicy(kLogInfo, "Application state for VM %1 is appStateNeedReset", id);
            ImmediateReset(id);
         }
      }
   }
}

// --- Changes ---

void LocalVmMonitoringPolicy::HandleQueued(const std::vector<Ref<VmHeartbeatStateChange>> &batch) {
   if (!IsMonitoringOn()) {
      return;
   }
   if (!_isConnected) {
      LogPolicy(kLogInfo, "Disconnected from calyd. Skip processing VM heartbeat changes.");
      return;
   }
   for (const Ref<VmHeartbeatStateChange> &held : batch) {
      const VmHeartbeatStateChange &change = *held;
      const std::string &id = change._id;
      std::shared_ptr<Settings_t> settings = Settings(id);
      Ref<Inventory::Vm> vm;
      if (!Inventory()->GetLocalVm(id, vm)) {
         LogPolicy(kLogTrivia, "Vm %1 is not on local host. Skip localVmMonitoring.", id);
         continue;
      }
      bool crashed = vm->guestKernelCrashed.IsTrue();
      LogPolicy(kLogVerbose, "VM %1: VM inventory cache : GuestKernelCrashed is %2", id, crashed);

      if (change._guestKernelCrashed.IsSet() && settings->isGuestMonitoringEnabled) {
         crashed = change._guestKernelCrashed.IsTrue();
         LogPolicy(kLogVerbose, "VM %1: New Change : GuestKernelCrashed is %2", id, crashed);
         Vask::ClusterOptions options;
         _clusterConfigCache->GetClusterOptions(options);
         if (options.waitForDumpOnGosCrash != 0) {
            LogPolicy(kLogVerbose, "guestKerneCrashed transitioned to %1 for VM %2", crashed, id);
            MonitorHeartbeat(id, GuestCrash, HeartbeatNone, crashed);
         } else if (crashed) {
            LogPolicy(kLogVerbose, "Immediately resetting VM %1 because of GOS crash", id);
            ImmediateReset(id);
         }
      }

      if (crashed) {
         LogPolicy(kLogVerbose, "VM %1: Supressing ventix heartbeat changes because GOS crashed flag is %2", id,
                   crashed);
      } else if (change._guestHeartbeatStatus.isSet && settings->isGuestMonitoringEnabled) {
         uint32_t status = change._guestHeartbeatStatus.value;
         if (status > kRed) {
            Brask::Service::Log(PolicyLogger(), Brask::Service::kLogError,
                                "VM %1: unknown guest heartbeat status %2 ignored", id, status);
         } else {
            LogPolicy(kLogVerbose, "VM %1: guest heartbeat transitioned to %2", id, GuestStatusName(status));
            if (status == kRed) {
               SubscribeForQuickStats(id);
            } else {
               UnsubscribeForQuickStats(id);
               MonitorHeartbeat(id, GuestHeartbeat, HeartbeatGreen, false);
               LogPolicy(kLogVerbose, "VM %1: guest OS heartbeat transitioned to %2", id, GuestStatusName(status));
            }
         }
      }

      if (change._appHeartbeatStatus.isSet && settings->isAppMonitoringEnabled) {
         uint32_t status = change._appHeartbeatStatus.value;
         if (status > kAppStatusRed) {
            Brask::Service::Log(PolicyLogger(), Brask::Service::kLogError,
                                "VM %1: unknown application heartbeat status %2 ignored", id, status);
         } else {
            MonitorHeartbeat(id, AppHeartbeat, status == kAppStatusRed ? HeartbeatRed : HeartbeatGreen, crashed);
            LogPolicy(kLogVerbose, "VM %1: application heartbeat transitioned to %2", id, AppStatusName(status));
         }
      }
   }
}

void LocalVmMonitoringPolicy::HandleQueued(const std::vector<Ref<VmAppStateChange>> &batch) {
   if (!IsMonitoringOn()) {
      return;
   }
   if (!_isConnected) {
      LogPolicy(kLogInfo, "Disconnected from calyd. Skip processing VM app state changes.");
      return;
   }
   for (const Ref<VmAppStateChange> &held : batch) {
      const VmAppStateChange &change = *held;
      std::shared_ptr<Settings_t> settings = Settings(change._id);
      if (!change._appState.isSet || !settings->isAppMonitoringEnabled) {
         continue;
      }
      if (change._appState.value == kAppStateNeedReset) {
         ImmediateReset(change._id);
      } else {
         CancelImmediateReset(change._id);
      }
   }
}

Ref<VmHeartbeatStateChange> LocalVmMonitoringPolicy::ReevaluationChange(const Inventory::Vm &vm) {
   Ref<VmHeartbeatStateChange> change(new VmHeartbeatStateChange(vm.id));
   change->_guestHeartbeatStatus = vm.guestHeartbeatStatus.isSet ? vm.guestHeartbeatStatus.value
                                                                 : static_cast<uint32_t>(kGray);
   return change;
}

void LocalVmMonitoringPolicy::HandleQueued(const std::vector<Ref<VmStateChange>> &batch) {
   if (!IsMonitoringOn()) {
      return;
   }
   if (!_isConnected) {
      LogPolicy(kLogInfo, "Disconnected from calyd. Skip processing changes.");
      return;
   }
   for (const Ref<VmStateChange> &held : batch) {
      const VmStateChange &change = *held;
      const std::string &id = change._id;
      bool removed = change._removed.IsTrue();
      bool offOrUnknown = change._pwrState.isSet &&
                          (change._pwrState.value == kPoweredOff || change._pwrState.value == kPowerUnknown);
      bool stop;
      if (!change._pwrLocalHost.IsSet()) {
         if (!(removed || offOrUnknown)) {
            continue;
         }
         stop = true;
      } else {
         stop = !change._pwrLocalHost.IsTrue() || removed || offOrUnknown;
      }
      if (stop) {
         StopMonitoringAppHeartbeat(id);
         StopMonitoringGuestHeartbeat(id);
         continue;
      }
      Ref<Inventory::Vm> vm;
      if (!Inventory()->GetVm(id, vm)) {
         LogPolicy(kLogVerbose, "Vm %1 has been removed. Skipping", id);
         continue;
      }
      HandleQueued(std::vector<Ref<VmHeartbeatStateChange>>{ReevaluationChange(*vm)});
   }
}

void LocalVmMonitoringPolicy::HandleQueued(const std::vector<Ref<HostAgentCnxChange>> &batch) {
   if (!IsMonitoringOn() || batch.empty()) {
      return;
   }
   bool connected = batch.front()->state == HostAgentCnxChange::kConnected;
   SetConnected(connected);
   if (!connected) {
      LogPolicy(kLogInfo, "Lost connection to the host agent");
      MoveAllVmsToHeartbeatState(HeartbeatGreen, false);
   }
}

void LocalVmMonitoringPolicy::HandleQueued(const std::vector<Ref<DsStateChange>> &batch) {
   if (!_isConnected) {
      LogPolicy(kLogInfo, "Disconnected from calyd. Skip processing changes.");
      return;
   }
   std::set<std::string> regained;
   for (const Ref<DsStateChange> &held : batch) {
      const DsStateChange &change = *held;
      if (!change.hostId.empty() || change.changeType != DsStateChange::UPDATE || change._accessible < 0 ||
          !change.calydMoId) {
         continue;
      }
      bool accessible = change._accessible > 0;
      LogPolicy(kLogVerbose, "Datastore access update: isAccessible=%1 datastore=%2", accessible, change.path);
      const std::string &moId = *change.calydMoId;
      if (!accessible) {
         _inaccessibleDs.insert(moId);
      } else if (_inaccessibleDs.erase(moId) > 0) {
         regained.insert(moId);
      }
   }
   if (!regained.empty() && IsMonitoringOn()) {
      ReevaluateVmsOnDatastores(regained);
   }
}

void LocalVmMonitoringPolicy::ReevaluateVmsOnDatastores(const std::set<std::string> &datastoreMoIds) {
   Ref<VmOperations::VmcpConfigProvider> vmcp;
   _clusterConfigCache->GetVmcpConfigProvider(vmcp);
   std::vector<Ref<Inventory::Vm>> vms;
   ClusterConfigCache::GetLocalVmsOnDatastores(datastoreMoIds, vms);
   std::vector<Ref<VmAppStateChange>> appChanges;
   std::vector<Ref<VmHeartbeatStateChange>> heartbeatChanges;
   for (const Ref<Inventory::Vm> &held : vms) {
      const Inventory::Vm &vm = *held;
      if (vmcp.GetPtr() != nullptr && vmcp->IsVmcpEnabled()) {
         Ref<VmOperations::VmcpConfigProvider::Settings> vmcpSettings;
         vmcp->GetVmcpSettings(vm.id, vmcpSettings);
         if (vmcpSettings.GetPtr() != nullptr && vmcpSettings->vmReactionOnAPDCleared.isSet &&
             vmcpSettings->vmReactionOnAPDCleared.value == "reset") {
            LogPolicy(kLogVerbose,
                      "VMCP reset is enabled on this VM. So skip processing datastore access change for VM %1", vm.id);
            continue;
         }
      }
      std::shared_ptr<Settings_t> settings = Settings(vm.id);
      if (settings->isAppMonitoringEnabled && IsSetTo<uint32_t>(vm.appState, kAppStateNeedReset)) {
         Ref<VmAppStateChange> change(new VmAppStateChange(vm.id));
         change->_appState = static_cast<uint32_t>(kAppStateNeedReset);
         appChanges.push_back(change);
      } else {
         heartbeatChanges.push_back(ReevaluationChange(vm));
      }
   }
   if (!appChanges.empty()) {
      HandleQueued(appChanges);
   }
   if (!heartbeatChanges.empty()) {
      HandleQueued(heartbeatChanges);
   }
}

// --- Quick statistics ---

bool LocalVmMonitoringPolicy::SubscribeForQuickStats(const std::string &vmId) {
   std::shared_ptr<bool> flag;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      if (_quickStatsSubscriptions.count(vmId) > 0) {
         return false;
      }
      flag = std::make_shared<bool>(true);
      // The entry stays when the provider refuses: a refused VM is not asked again until it is
      // unsubscribed.
      _quickStatsSubscriptions.emplace(vmId, flag);
   }
   Ref<Inventory::StatsProvider> provider = GetStatsProvider();
   bool ok = false;
   if (provider.GetPtr() != nullptr) {
      Ref<Brask::WeakLink> link;
      GetWeakLink(link);
      ok = provider->SubscribeForQuickStats(
         vmId, [link, flag](const std::string &entityId, Inventory::QuickStats *stats, Brask::Exception *error) {
            Ref<LocalVmMonitoringPolicy> self;
            if (link->GetAs(self)) {
               self->QueueQuickStats(flag, entityId, stats, error);
            }
         });
   }
   LogPolicy(kLogVerbose, "Subscribed %1 for stats: %2", vmId, ok);
   return true;
}

void LocalVmMonitoringPolicy::EndSubscription(std::shared_ptr<bool> &flag) { *flag = false; }

bool LocalVmMonitoringPolicy::UnsubscribeForQuickStats(const std::string &vmId) {
   Ref<Inventory::StatsProvider> provider = GetStatsProvider();
   bool found = false;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      auto it = _quickStatsSubscriptions.find(vmId);
      if (it != _quickStatsSubscriptions.end()) {
         EndSubscription(it->second);
         _quickStatsSubscriptions.erase(it);
         found = true;
      }
   }
   if (provider.GetPtr() != nullptr) {
      provider->UnsubscribeForQuickStats(vmId);
   }
   LogPolicy(kLogVerbose, "Unsubscribed %1 from stats", vmId);
   return found;
}

void LocalVmMonitoringPolicy::UnsubscribeAllQuickStats() {
   Ref<Inventory::StatsProvider> provider = GetStatsProvider();
   std::unordered_map<std::string, std::shared_ptr<bool>> ended;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      ended.swap(_quickStatsSubscriptions);
   }
   for (auto &[vmId, flag] : ended) {
      if (provider.GetPtr() != nullptr) {
         provider->UnsubscribeForQuickStats(vmId);
      }
      EndSubscription(flag);
      LogPolicy(kLogVerbose, "Unsubscribed %1 from stats", vmId);
   }
}

void LocalVmMonitoringPolicy::QueueQuickStats(const std::shared_ptr<bool> &flag, const std::string &vmId,
                                              Inventory::QuickStats *stats, Brask::Exception *error) {
   Ref<Inventory::QuickStats> held(stats);
   std::shared_ptr<Brask::Exception> errorCopy(error != nullptr ? error->Clone() : nullptr);
   Ref<LocalVmMonitoringPolicy> self(this);
   _workQueue->Enqueue([self, flag, vmId, held, errorCopy] { self->ProcessQuickStats(flag, vmId, held, errorCopy); });
}

void LocalVmMonitoringPolicy::ProcessQuickStats(const std::shared_ptr<bool> &flag, const std::string &vmId,
                                                const Ref<Inventory::QuickStats> &stats,
                                                const std::shared_ptr<Brask::Exception> &error) {
   if (!*flag) {
      return;
   }
   if (error) {
      LogPolicy(kLogWarning, "No heartbeat quick stats are available for VM:%1, %2", vmId, error->what());
      return;
   }
   if (stats.GetPtr() == nullptr) {
      return;
   }
   Verdict verdict = EvaluateQuickStats(vmId, *stats);
   if (verdict == kVerdictNone) {
      return;
   }
   Ref<Inventory::Vm> vm;
   if (!Inventory()->GetVm(vmId, vm)) {
      LogPolicy(kLogVerbose, "VM %1 is no longer in inventory. Skip processing quickstats", vmId);
      return;
   }
   bool crashed = vm->guestKernelCrashed.IsTrue();
   LogPolicy(kLogInfo, "Quick stats guest QS heartbeat for VM:%1, is %2guestKernelCrashed is %3", vmId,
             static_cast<uint32_t>(verdict), crashed);
   MonitorHeartbeat(vmId, GuestHeartbeat, static_cast<HeartbeatValue>(verdict), crashed);
}

LocalVmMonitoringPolicy::Verdict LocalVmMonitoringPolicy::EvaluateQuickStats(const std::string &vmId,
                                                                             const Inventory::QuickStats &stats) {
   const Inventory::VmQuickStats *vmStats = stats.vmStats.GetPtr();
   const char *incomplete = nullptr;
   if (vmStats == nullptr) {
      incomplete = "Heartbeat quick stats are incomplete (vmStats). VM:%1";
   } else if (!vmStats->hbValue.isSet) {
      incomplete = "Heartbeat quick stats are incomplete (hbValue). VM:%1";
   } else if (!stats.sampleInterval.isSet) {
      incomplete = "Heartbeat quick stats are incomplete (sampleInterval). VM:%1";
   } else if (stats.sampleInterval.value < 1) {
      incomplete = "Heartbeat quick stats have invalid sampleInterval. VM:%1";
   } else if (!vmStats->uptime.isSet) {
      incomplete = "Heartbeat quick stats are incomplete (uptime). VM:%1";
   }
   // Rather stop a failure timer than start one on a sample that cannot be judged.
   if (incomplete != nullptr) {
      LogPolicy(kLogWarning, incomplete, vmId);
      return kVerdictGreen;
   }
   std::shared_ptr<Settings_t> settings = Settings(vmId);
   int32_t uptime = vmStats->uptime.value;
   if (settings->isGuestMonitoringEnabled && uptime >= settings->minUptime) {
      if (vmStats->hbValue.value != 0) {
         return kVerdictGreen;
      }
      LogPolicy(kLogVerbose, "Guest heartbeat is lost (red). VM:%1", vmId);
      return kVerdictRed;
   }
   LogPolicy(kLogVerbose, "Insufficient uptime (%1 sec). VM:%2", uptime, vmId);
   return kVerdictNone;
}

// --- Dump ---

void LocalVmMonitoringPolicy::Dump(const Notifications::DumpStateChange &request, uint32_t indent) {
   Brask::Writer &writer = *request.writer;
   ZarvMutexHold hold(_lock.GetPtr());
   Brask::Format(writer, "%1", "\nMODULE=VMAPPMONITORING\n");
   if (_configProvider.GetPtr() != nullptr) {
      Brask::Format(writer, "MaxIoStatsSamples = %1\n", _configProvider->GetMaxIoStatsSamples());
      Brask::Format(writer, "IoStatsInterval = %1\n", _configProvider->GetIoStatsInterval());
      Brask::Format(writer, "IsVmMonitoringEnabled = %1\n", _configProvider->IsVmMonitoringEnabled());
      if (!_quickStatsSubscriptions.empty()) {
         Brask::Format(writer, "%1 VMs have a red heartbeat\n", static_cast<uint64_t>(_quickStatsSubscriptions.size()));
         for (const auto &[vmId, flag] : _quickStatsSubscriptions) {
            std::shared_ptr<Settings_t> settings = Settings(vmId);
            Brask::Format(writer, "%1", "***\n");
            Brask::Format(writer, "VMId = %1\n", vmId);
            Brask::Format(writer,
                          "isGuestMonitoringEnabled=%1 isAppMonitoringEnabled=%2 failureInterval=%3 minUptime=%4 "
                          "maxFailures=%5 maxFailureWindow=%6\n",
                          settings->isGuestMonitoringEnabled, settings->isAppMonitoringEnabled,
                          settings->failureInterval, settings->minUptime, settings->maxFailures,
                          settings->maxFailureWindow);
         }
      }
   }
   DumpField("LocalVmMonitoringPolicy", "object", writer, indent);
   DumpField("_workQueue", _workQueue, writer, indent + 4);
   DumpField("_vmOpManager", _vmOpManager, writer, indent + 4);
   DumpField("_isEnabled", _isEnabled, writer, indent + 4);
   DumpField("_isConnected", _isConnected, writer, indent + 4);
   if (request.reason != Notifications::DumpStateChange::kUser) {
      return;
   }
   DumpField("base class", "QueueingListener<ClusterConfigChange>", writer, indent + 4);
   Listener<ClusterConfigChange>::DumpState(writer, indent + 8);
   DumpField("base class", "QueueingListener<VmHeartbeatStateChange>", writer, indent + 4);
   Listener<VmHeartbeatStateChange>::DumpState(writer, indent + 8);
   DumpField("base class", "QueueingListener<HostAgentCnxChange>", writer, indent + 4);
   Listener<HostAgentCnxChange>::DumpState(writer, indent + 8);
   DumpField("base class", "QueueingListener<VmStateChange>", writer, indent + 4);
   Listener<VmStateChange>::DumpState(writer, indent + 8);
   DumpField("base class", "QueueingListener<DsStateChange>", writer, indent + 4);
   Listener<DsStateChange>::DumpState(writer, indent + 8);
   DumpField("base class", "Policy", writer, indent + 4);
   Policy::Dump(request, indent + 8);
   DumpField("_clusterConfigCache", _clusterConfigCache, writer, indent + 4);
   if (_clusterConfigCache.GetPtr() != nullptr) {
      _clusterConfigCache->Dump(writer, indent + 8);
   }
}

}  // namespace Policies
}  // namespace Vask
