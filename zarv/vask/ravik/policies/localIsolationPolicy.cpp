/*
 * Waits out a delay after the host is reported isolated, then decides datastore by datastore
 * whether the VMs there are powered off or terminated. Handle records the isolation and arms a
 * timer; ApplyIsolationPolicy runs from it, groups the VMs by datastore and works in passes until
 * nothing is left or the isolation ends. Lock checks answer through callbacks into _datastoreMap,
 * which CheckDatastore reads on a later pass. Pending power-off files and guest shutdowns also
 * keep the passes going. _lock guards the state shared with the callbacks, and _scheduled keeps a
 * second run from starting beside the first.
 */
#include "zarv/vask/ravik/policies/localIsolationPolicy.h"

#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/dateTime.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/lodun/algo/kaspLog.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/core/eventManager.h"
#include "zarv/vask/ravik/inventory/datastore.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"
#include "zarv/vask/ravik/core/kelmarkLink.h"
#include "zarv/vask/ravik/policies/clusterConfigCache.h"
#include "zarv/vask/ravik/core/ravikDump.h"
#include "zarv/common/workItems.h"

namespace Vask {
namespace Policies {

using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace {

// Both the default and the floor for the configured delay.
constexpr int64_t kMinDelaySecs = 30;
constexpr uint64_t kLockedFileInterval = 30000000;  // NFS and Marro datastores
constexpr uint64_t kOtherInterval = 16000000;
// The pause between two passes, and so the longest a lock result or a finished shutdown waits to
// be noticed, apart from the time a pass takes.
constexpr uint32_t kPassMillis = 5000;

uint64_t Now() { return static_cast<uint64_t>(Brask::System::GetClock().MonotonicMicros()); }

Brask::Ref<Inventory::InventoryManagerImpl> Inventory() { return Inventory::InventoryManagerImpl::GetInstance(); }

}  // namespace

LocalIsolationPolicy::LocalIsolationPolicy(const Brask::Ref<Vask::WorkQueue> &workQueue,
                                           const Brask::Ref<ClusterConfigCache> &clusterConfigCache)
    : _workQueue(workQueue),
      _clusterConfigCache(clusterConfigCache),
      _lock(Brask::MakeRef<ZarvMutex>("LocalIsolationPolicy", 3)) {}

LocalIsolationPolicy::~LocalIsolationPolicy() {
   // The list holds the handler counted, so this only matters for a policy that was never
   // disabled by its owner; never leave a listing behind.
   Notifications::RemoveListener<Notifications::IsolationChange>(static_cast<Handler *>(this));
}

bool LocalIsolationPolicy::OnEnable() {
   LogPolicy(kLogVerbose, "Enabling local policy.");
   // Adding and removing use the same cast, so the listener list sees the same handler pointer
   // both times.
   Notifications::AddListener<Notifications::IsolationChange>(static_cast<Handler *>(this));
   return true;
}

bool LocalIsolationPolicy::OnDisable() {
   LogPolicy(kLogVerbose, "Disabling local policy.");
   Notifications::RemoveListener<Notifications::IsolationChange>(static_cast<Handler *>(this));
   return true;
}

void LocalIsolationPolicy::SetOperationProvider(const Brask::Ref<Inventory::InventoryOperationProvider> &operations) {
   ZarvMutexHold hold(_lock.GetPtr());
   _operations = operations;
}

// A provider that was set wins over the inventory's. The inventory is asked after the lock is
// released.
Brask::Ref<Inventory::InventoryOperationProvider> LocalIsolationPolicy::GetOperationProvider() {
   {
      ZarvMutexHold hold(_lock.GetPtr());
      if (_operations) {
         return _operations;
      }
   }
   return Brask::Ref<Inventory::InventoryOperationProvider>(Inventory()->GetOperationProvider());
}

void LocalIsolationPolicy::Handle(const Notifications::Notification<Notifications::IsolationChange> *notification) {
   if (notification->changes.empty()) {
      throw Brask::InvalidArgumentException("The notification carries no change record");
   }
   // The first record alone decides; further ones in the notification are not looked at.
   bool isolated = notification->changes.front()->isolated != 0;
   LogPolicy(kLogInfo, "Host isolated is %1", isolated);
   ZarvMutexHold hold(_lock.GetPtr());
   // Set before the early return, so a run already under way sees the end of the isolation at its
   // next check. If the host becomes isolated again while a run is scheduled, that run carries on
   // and no second timer is armed.
   _isolated = isolated;
   if (!isolated || _scheduled) {
      return;
   }
   RavikDump::Get()->Dump(Notifications::DumpStateChange::kIsolation);
   _scheduled = true;
   // Below the minimum (a negative value included) the minimum holds.
   int64_t delay = KelmarkLink::Get().GetLong(kMinDelaySecs, "ravik.isolationPolicyDelaySec");
   // A setting of 10 is raised to 30, so the timer is due 30000000 microseconds from now.
   if (delay < kMinDelaySecs) {
      delay = kMinDelaySecs;
   }
   LogPolicy(kLogInfo, "Disabling execution of isolation policy by %1 seconds.", delay);
   // One read of the clock: the wake published is the one the timer is armed for.
   const int64_t due = Brask::System::GetClock().MonotonicMicros() + delay * 1000000;
   _nextWake.store(due);
   // The timer's callback holds a counted reference, so the policy lives at least until the
   // callback has run.
   Brask::Ref<LocalIsolationPolicy> self(this);
   Brask::Ref<Brask::System::ScheduledItem> item;
   ZarvUtil_ScheduleTimerAtWrapper([self] { self->ApplyIsolationPolicy(); }, due, item, false);
}

// Ends the run if the host is no longer isolated or force is given, and tells whether it did. Test
// and reset happen under one hold of the lock, so an isolation reported meanwhile either keeps
// this run alive or arms a new timer. The map is emptied so that a later run doesn't act on old
// lock results.
bool LocalIsolationPolicy::CheckIsolationOver(bool force) {
   ZarvMutexHold hold(_lock.GetPtr());
   bool over = force || !_isolated;
   if (over) {
      _scheduled = false;
      _datastoreMap.clear();
      _nextWake.store(0);
   }
   return over;
}

bool LocalIsolationPolicy::IsIsolated() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _isolated;
}

// Publishes the wake time before going to sleep, as Handle does for its timer, so _nextWake
// matches the wait in progress.
void LocalIsolationPolicy::Sleep(uint32_t milliseconds) {
   const int64_t end = Brask::System::GetClock().MonotonicMicros() + static_cast<int64_t>(milliseconds) * 1000;
   _nextWake.store(end);
   SleepUntilMicros(end);
}

// Runs the whole response on the timer's thread of control and returns when it is over, sleeping
// between passes.
void LocalIsolationPolicy::ApplyIsolationPolicy() {
   if (!_clusterConfigCache->IsHostMonitoringEnabled()) {
      LogPolicy(kLogInfo, "Skipping isolation response since host monitoring has been disabled");
      // Forced, because the host may well still be isolated; without the reset _scheduled would
      // stay set and later isolations would be ignored.
      CheckIsolationOver(true);
      return;
   }
   // The isolation ended during the delay, so no VM is touched.
   if (CheckIsolationOver(false)) {
      return;
   }
   Brask::Ref<IsolationResponseInfo> info;
   BuildIsolationResponseInfo(info);
   LogIsolationResponseInfo(*info);

   Brask::Ref<Cluster::ClusterManager> cluster = Cluster::ClusterManager::Get();
   Brask::Ref<LocalIsolationPolicy> self(this);
   for (const auto &[name, ds] : info->datastores) {
      // These two types get an early check whose result is just logged; the decision rests on the
      // checks CheckDatastore issues after the wait.
      if (ds->datastoreType == Inventory::kDsTypeNfs || ds->datastoreType == Inventory::kDsTypeMarro) {
         LogPolicy(kLogVerbose, "Issuing first lock check for datastore %1", name);
         cluster->CheckIfDatastoreLocked(
            name, [self](const std::string &ds, LockState state) { self->FirstLockCheckDone(ds, state); });
      }
   }
   // The setting is in microseconds and Sleep takes milliseconds: the default 30000000 becomes
   // 30000, half a minute.
   Sleep(static_cast<uint32_t>(ZarvConfig::GetLong(30000000, "ravik.lockLeaseTimeoutUS") / 1000));

   bool force = false;
   for (;;) {
      if (force || !IsIsolated()) {
         // The files not yet written are cancelled before the run ends: they must not power off
         // VMs of a host that is no longer isolated.
         CancelPendingPowerOffFiles();
         // The host can become isolated again between the test above and this call.
         // CheckIsolationOver then returns false and the run goes on with the datastores still
         // listed.
         if (CheckIsolationOver(force)) {
            break;
         }
      }
      for (auto it = info->datastores.begin(); it != info->datastores.end();) {
         // True means the VMs of this datastore have been dealt with. Removing it here keeps the
         // response from being applied to them again on the next pass.
         if (CheckDatastore(it->first, *it->second)) {
            it = info->datastores.erase(it);
         } else {
            ++it;
         }
      }
      CheckVmGuestShutdown();
      // While the host is isolated this cancels nothing and just tells whether files or shutdowns
      // are outstanding. It has to come after the datastores and the shutdown check, which change
      // both sets.
      bool remaining = CancelPendingPowerOffFiles();
      if (remaining || !info->datastores.empty()) {
         Sleep(kPassMillis);
         continue;
      }
      LogPolicy(kLogInfo, "Done with isolation handling");
      // Nothing is left, so the next turn ends the run although the host may still be isolated.
      force = true;
   }
}

// Collects this host's VMs that are on, are not part of an FT pair and have "powerOff" or
// "shutdown" as response, grouped by datastore. The choice is made once per run, which is why the
// later steps look at the power state again.
void LocalIsolationPolicy::BuildIsolationResponseInfo(Brask::Ref<IsolationResponseInfo> &info) {
   info = Brask::MakeRef<IsolationResponseInfo>();
   Brask::Ref<Inventory::InventoryManagerImpl> inventory = Inventory();
   std::vector<Brask::Ref<Inventory::Vm>> vms;
   inventory->GetVmsOnHost(Inventory::InventoryManagerImpl::GetLocalHostId(), vms);
   for (const Brask::Ref<Inventory::Vm> &vm : vms) {
      if (vm->powerState != Inventory::Vm::kPoweredOn) {
         LogPolicy(kLogVerbose, "VM %1 is poweredOff. Ignored for host isolation", vm->id);
         continue;
      }
      if (vm->type == Inventory::Vm::kFtPrimary || vm->type == Inventory::Vm::kFtSecondary) {
         LogPolicy(kLogInfo, "VM %1 is enabled for FT. Ignored for host isolation", vm->id);
         continue;
      }
      bool disabled = false;
      std::string response = GetVmIsolationResponse(vm->id, disabled);
      LogPolicy(kLogVerbose, "Isolation response for VM %1 is %2", vm->id, response);
      // The VM would have had a response but for its disabled restart priority, so an event
      // reports that it is left running.
      if (disabled) {
         LogPolicy(kLogVerbose, "VM %1 restart priority is disabled, so no isolation action will occur", vm->id);
         Brask::Ref<Tamsk::Event::EventEx> event(new Tamsk::Event::EventEx());
         event->key = 0;
         event->chainId = 0;
         event->createdTime = Brask::DateTime::Now();
         event->eventTypeId = "com.velmor.dovc.HA.VMIsHADisabledIsolationEvent";
         event->severity = std::string("info");
         EventManagerImpl::Get()->LogEvent(event.GetPtr());
         Tamsk::Event::Event::SetVmArgument(event.GetPtr(), vm->id);
         EventManagerImpl::Get()->LogEventAsync(event);
      }
      if (response != "powerOff" && response != "shutdown") {
         continue;
      }
      std::string dsName = GetDatastorePath(vm->id);
      Brask::Ref<VmIsolationInfo> rec = Brask::MakeRef<VmIsolationInfo>(vm, response);
      auto found = info->datastores.find(dsName);
      if (found != info->datastores.end()) {
         found->second->vms.push_back(rec);
         continue;
      }
      Brask::Ref<DatastoreIsolationInfo> ds = Brask::MakeRef<DatastoreIsolationInfo>();
      Brask::Ref<Inventory::Datastore> record;
      // A datastore the inventory doesn't know costs no more than its type: the VMs are still
      // listed under that name and handled.
      if (inventory->GetDatastore(dsName, record)) {
         ds->datastoreType = record->dsType;
      } else {
         LogPolicy(kLogWarning, "Could not find datastore for %1!", dsName);
      }
      ds->vms.push_back(rec);
      info->datastores.emplace(dsName, ds);
   }
}

// A VM's own settings override the cluster defaults, and the values "clusterIsolationResponse" and
// "clusterRestartPriority" point back to those defaults. With a cluster default of "powerOff" and
// a VM that sets just the priority "disabled", the result is "none" with disabled true. Had the
// response been "none" anyway, disabled would stay false and no event would be posted.
std::string LocalIsolationPolicy::GetVmIsolationResponse(const std::string &vmId, bool &disabled) {
   disabled = false;
   Brask::Ref<ClusterConfigCache::VmSettings> defaults;
   _clusterConfigCache->GetClusterDefaultVmSettings(defaults);
   std::shared_ptr<const ClusterConfigCache::VmSettingsMap> settings;
   _clusterConfigCache->GetVmSettingsMap(settings);
   const ClusterConfigCache::VmSettings *entry = nullptr;
   if (settings) {
      auto found = settings->find(vmId);
      if (found != settings->end()) {
         entry = found->second.GetPtr();
      }
   }
   // Without cluster defaults nothing is done to a VM that names no response of its own.
   std::string defaultIsolation = "none";
   std::string defaultPriority = "medium";
   if (defaults) {
      if (defaults->isolationResponse.isSet) {
         defaultIsolation = defaults->isolationResponse.value;
      }
      if (defaults->restartPriority.isSet) {
         defaultPriority = defaults->restartPriority.value;
      }
   }

   std::string agentVm;
   // An agent VM doesn't inherit the cluster's response by saying nothing: unset means "none", and
   // it has to name "clusterIsolationResponse" to follow the cluster. Its restart priority is not
   // considered.
   if (Inventory()->GetAgentVmName(vmId, agentVm)) {
      std::string response = "none";
      if (entry != nullptr && entry->isolationResponse.isSet) {
         response = entry->isolationResponse.value;
      }
      return response == "clusterIsolationResponse" ? defaultIsolation : response;
   }

   std::string priority = defaultPriority;
   if (entry != nullptr && entry->restartPriority.isSet) {
      priority = entry->restartPriority.value;
      if (priority == "clusterRestartPriority") {
         priority = defaultPriority;
      }
   }
   std::string isolation = defaultIsolation;
   if (entry != nullptr && entry->isolationResponse.isSet &&
       entry->isolationResponse.value != "clusterIsolationResponse") {
      isolation = entry->isolationResponse.value;
   }
   if (priority == "disabled") {
      disabled = isolation != "none";
      return "none";
   }
   return isolation;
}

// Returns early so that the lists aren't walked when verbose lines would be dropped.
void LocalIsolationPolicy::LogIsolationResponseInfo(const IsolationResponseInfo &info) {
   if (!PolicyLogs(kLogVerbose)) {
      return;
   }
   LogPolicy(kLogVerbose, "Logging IsolationResponseInfo");
   for (const auto &[name, ds] : info.datastores) {
      LogPolicy(kLogVerbose, "Datastore %1", name);
      for (const Brask::Ref<VmIsolationInfo> &vm : ds->vms) {
         LogPolicy(kLogVerbose, "VM %1 isolation response %2", vm->vm->id, vm->isolationResponse);
      }
   }
}

// Takes one step for a datastore and returns true once a response was applied. A check issued on
// one pass is read on a later one: if it says another host holds the lock, power-off files are
// started; if it says error, the VMs are terminated; any other result means waiting for a new
// check.
bool LocalIsolationPolicy::CheckDatastore(const std::string &name, DatastoreIsolationInfo &ds) {
   const bool lockedFile = ds.datastoreType == Inventory::kDsTypeNfs || ds.datastoreType == Inventory::kDsTypeMarro;
   uint64_t interval = lockedFile ? kLockedFileInterval : kOtherInterval;
   bool known = false;
   LockState state = Cluster::ClusterManager::kLockNone;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      auto found = _datastoreMap.find(name);
      if (found != _datastoreMap.end()) {
         known = true;
         state = found->second;
      }
   }
   uint64_t now = Now();
   uint64_t age = now - ds.lastCheckTime;

   bool issue = false;
   if (!known) {
      issue = age > interval;
   } else if (state == Cluster::ClusterManager::kLockNone) {
      // kLockNone in the map means a check is still unanswered. It is tested before the interval,
      // so an NFS check isn't issued again after 30 seconds but has until the timeout, 60 seconds
      // by default.
      uint64_t timeout = static_cast<uint64_t>(ZarvConfig::GetLong(60000000, "ravik.lockCheckTimeoutUS"));
      if (age <= timeout) {
         return false;
      }
      LogPolicy(kLogWarning, "Timeout checking lock for %1 - will apply isolation response", name);
      {
         ZarvMutexHold hold(_lock.GetPtr());
         _datastoreMap[name] = Cluster::ClusterManager::kLockError;
      }
      // Carries on below as an error, so a check that never answers leads to termination instead
      // of holding up the run.
      state = Cluster::ClusterManager::kLockError;
   } else if (age > interval) {
      // A result is used only while it is fresh.
      issue = true;
   } else if (state != Cluster::ClusterManager::kLockedByOtherHost && state != Cluster::ClusterManager::kLockError) {
      return false;
   }

   if (issue) {
      {
         ZarvMutexHold hold(_lock.GetPtr());
         // Stored before the check is issued, so an answer that comes at once isn't overwritten.
         _datastoreMap[name] = Cluster::ClusterManager::kLockNone;
      }
      LogPolicy(kLogVerbose, "Issuing lock check for datastore %1", name);
      Brask::Ref<LocalIsolationPolicy> self(this);
      Cluster::ClusterManager::Get()->CheckIfDatastoreLocked(
         name, [self](const std::string &dsName, LockState result) { self->LockCheckDone(dsName, result); });
      // Both the age of the result and the timeout count from here, the moment of issue, not from
      // the answer.
      ds.lastCheckTime = now;
      return false;
   }

   VmList vms = ds.vms;
   if (state == Cluster::ClusterManager::kLockError) {
      TerminateVms(vms);
   } else {
      InitiateCreatePowerOffFiles(vms);
   }
   return true;
}

void LocalIsolationPolicy::LockCheckDone(const std::string &name, LockState state) {
   ZarvMutexHold hold(_lock.GetPtr());
   // An answer that arrives after the run has ended is dropped; kept, it would sit in the emptied
   // map and look like a known result to the next run.
   if (_scheduled) {
      _datastoreMap[name] = state;
   }
   LogPolicy(kLogVerbose, "Check of %1 returned %2 (scheduled=%3)", name, static_cast<uint32_t>(state), _scheduled);
}

// Leaves _datastoreMap alone, so after the first wait the datastore still counts as unchecked and
// CheckDatastore issues a check of its own.
void LocalIsolationPolicy::FirstLockCheckDone(const std::string &name, LockState state) {
   LogPolicy(kLogVerbose, "First check of %1 returned %2", name, static_cast<uint32_t>(state));
}

// Writes the flags and lock states under one hold of the lock, so they fit together. Fields stand
// 4 columns and nested ones 8 columns in from the given indent; the cache, queue and base class
// are added just for a dump asked for by a user.
void LocalIsolationPolicy::Dump(const Notifications::DumpStateChange &request, uint32_t indent) {
   Brask::Writer &writer = *request.writer;
   ZarvMutexHold hold(_lock.GetPtr());
   DumpField("LocalIsolationPolicy", "object", writer, indent);
   DumpField("_isolated", _isolated, writer, indent + 4);
   DumpField("_scheduled", _scheduled, writer, indent + 4);
   DumpField("_datastoreMap", "container with " + std::to_string(_datastoreMap.size()) + " element(s).", writer,
             indent + 4);
   for (const auto &[name, state] : _datastoreMap) {
      DumpField(name.c_str(), std::to_string(static_cast<uint32_t>(state)), writer, indent + 8);
   }
   if (request.reason != Notifications::DumpStateChange::kUser) {
      return;
   }
   DumpField("_clusterConfigCache", _clusterConfigCache, writer, indent + 4);
   if (_clusterConfigCache) {
      _clusterConfigCache->Dump(writer, indent + 8);
   }
   DumpField("_workQueue", _workQueue, writer, indent + 4);
   DumpField("base class", "Policy", writer, indent + 4);
   Policy::Dump(request, indent + 8);
}

bool LocalIsolationPolicy::IsScheduledForTest() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _scheduled;
}

size_t LocalIsolationPolicy::PendingPowerOffFilesForTest() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _pendingPowerOffFiles.size();
}

size_t LocalIsolationPolicy::ShutdownsForTest() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _shutdownInfoMap.size();
}

}  // namespace Policies
}  // namespace Vask
