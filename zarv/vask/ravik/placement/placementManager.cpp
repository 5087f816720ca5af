/*
 * Keeps the records of VMs waiting for placement and starts the passes that hand them to an
 * engine, while this host is the master. Init builds the manager, lets Initialize subscribe it and
 * register the local engine, and then publishes it. From there, PlaceVms and the cluster
 * notifications change the records, and engine answers return through the callback that
 * RegisterEngine installs. The request lock guards the records, the engine lock the engine map,
 * and the config lock the configuration and settings. Code here that needs both the request and
 * the config lock takes them one after the other.
 */
#include "zarv/vask/ravik/placement/placementManager.h"

#include <cstring>
#include <mutex>

#include "lib/misc/featureState.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/common/zarvPublished.h"
#include "zarv/common/zarvTime.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/interfaces/dumpStateChange.h"
#include "zarv/vask/ravik/inventory/hostStateChange.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/placement/localKaspWrapperPlacementEngine.h"
#include "zarv/vask/ravik/placement/placementDataSource.h"
#include "zarv/vask/ravik/placement/placementEngine.h"
#include "zarv/vask/ravik/placement/placementPolicySettings.h"
#include "zarv/vask/ravik/placement/placementService.h"
#include "zarv/vask/ravik/placement/recordRepository.h"
#include "zarv/vask/ravik/vmcp/vmcpVmReservationManager.h"

namespace Vask {
namespace Placement {

using Brask::Ref;
using Brask::Service::kLogInfo;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Notifications::ClusterConfigChange;
using Notifications::ClusterStateChange;
using Notifications::CompatListChange;
using Notifications::DumpStateChange;
using Notifications::HostStateChange;
using Notifications::Notification;

namespace {

// The two cluster states that this code acts on: entering startup empties the records, and master
// is the state in which placement requests are accepted. Other values are stored but trigger
// nothing.
constexpr uint32_t kClusterStartup = 1;
constexpr uint32_t kClusterMaster = 3;
using ZarvCommon::kSecond;

// Defaults that hold until Init stores the configured values. They are atomic because the getters
// read them without a lock.
std::atomic<int64_t> gRpePlacementTimeoutMicros{15 * kSecond};
std::atomic<int64_t> gRpeAvailabilityTimeoutMicros{95 * kSecond};

// The failures an engine may report for a VM that are expected in a cluster short of capacity or
// access, by the fault type's registry name.
const char *const kExpectedFaults[] = {
   "NotEnoughLogicalCpus",
   "RuleViolation",
   "NoActiveHostInCluster",
   "InsufficientAgentVmsDeployed",
   "NoCompatibleHost",
   "CannotAccessNetwork",
   "CannotAccessVmComponent",
   "CannotAccessVmConfig",
   "VmFaultToleranceTooManyVMsOnHost",
   "NumVirtualCpusExceedsLimit",
   "InsufficientHostCpuCapacityFault",
   "InsufficientHostMemoryCapacityFault",
   "InsufficientResourcesFault",
   "InsufficientCpuResourcesFault",
   "InsufficientPerCpuCapacity",
   "InsufficientMemoryResourcesFault",
   "InsufficientPlimsaResourcesFault",
   "InvalidState",
   "InvalidPowerState",
   "VmFaultToleranceTooManyFtVcpusOnHost",
   "InsufficientNetworkCapacity",
   "NotFound",
};

void WriteText(Brask::Writer &writer, const char *text) { writer.Write(text, static_cast<int32_t>(strlen(text))); }

template <class T>
void Subscribe(Notifications::NotificationHandler<T> *handler) {
   // A second subscription of the same handler is refused; the first one serves.
   Notifications::AddListener<T>(handler);
}

template <class T>
void Unsubscribe(Notifications::NotificationHandler<T> *handler) {
   Notifications::RemoveListener<T>(handler);
}

}  // namespace

Brask::Service::Logger *PlacementLogger() {
   static Brask::Service::Logger *logger = Vask::GetLogger("Placement").Detach();
   return logger;
}

int64_t GetRpePlacementTimeoutMicros() { return gRpePlacementTimeoutMicros.load(); }
int64_t GetRpeAvailabilityTimeoutMicros() { return gRpeAvailabilityTimeoutMicros.load(); }

// --- Process-wide ------------------------------------------------------------------------------

bool PlacementManager::Init() {
   PlacementLogger();
   // The options are given in seconds and kept in microseconds, so a setting of 20 is stored as 20
   // * kSecond.
   gRpePlacementTimeoutMicros.store(ZarvConfig::GetLong(15, "ravik.RpePlacementTimeout") * kSecond);
   gRpeAvailabilityTimeoutMicros.store(ZarvConfig::GetLong(95, "ravik.RpeDOVCAvailabilityTimeout") * kSecond);
   // The timeouts are stored before this point because the constructor may already create the
   // placement service. Publishing comes last, so whoever obtains the manager finds its settings
   // read and its local engine registered.
   Ref<PlacementManagerImpl> manager = Brask::MakeRef<PlacementManagerImpl>();
   manager->Initialize();
   Publish(Ref<PlacementManager>(manager.GetPtr()));
   return true;
}

Ref<PlacementManagerImpl> PlacementManagerImpl::GetImplInstance() {
   Ref<PlacementManager> instance = GetInstance();
   // The cast gives null both for no instance and for another implementation. The local reference
   // keeps the object alive until the returned one has been taken.
   return Ref<PlacementManagerImpl>(dynamic_cast<PlacementManagerImpl *>(instance.GetPtr()));
}

// --- Life --------------------------------------------------------------------------------------

PlacementManagerImpl::PlacementManagerImpl()
    : _repository(Brask::MakeRef<RecordRepository>()),
      _settings(Brask::MakeRef<PlacementPolicySettings>()),
      _requestLock(Brask::MakeRef<ZarvMutex>("RavikPlacementRequest", 6)),
      _engineLock(Brask::MakeRef<ZarvMutex>("RavikPlacementEngine", 6)),
      _configLock(Brask::MakeRef<ZarvMutex>("RavikPlacementEngineConfig", 5)),
      _clusterState(kClusterStartup) {
   // The data source holds a reference to the manager, and the manager holds the data source. This
   // cycle keeps both alive until Shutdown calls ReleaseOwner.
   _dataSource = Brask::MakeRef<PlacementDataSourceImpl>(Ref<PlacementManagerImpl>(this),
                                                         Inventory::InventoryManagerImpl::GetInstance());
   Vmcp::Init();
   _reservationManager = Vmcp::VmcpVmReservationManager::GetInstance();
   // Remote mode hands every request to the process-wide placement service, which places through
   // the management server or its own simple engine.
   if (FEATURE_ENABLED(FEATURE_REMOTE_PLACEMENT)) {
      // With the switch off _placementService stays null, which is why Shutdown tests it before
      // stopping the service.
      _placementService = CreatePlacementService();
      _placementService->SetDataSource(_dataSource.GetPtr());
   }
   // The stored names carry the full prefix, so "RuleViolation" is kept as
   // "tamsk.fault.RuleViolation". A name looked up in this set must have the same form.
   for (const char *name : kExpectedFaults) {
      _expectedFaultNames.insert(std::string("tamsk.fault.") + name);
   }
}

PlacementManagerImpl::~PlacementManagerImpl() = default;

void PlacementManagerImpl::Initialize() {
   // The options are read before the handlers are subscribed, because from the first subscription
   // on a notification may arrive and use the settings.
   _settings->ReadOptions();
   Subscribe<ClusterStateChange>(this);
   Subscribe<ClusterConfigChange>(this);
   Subscribe<CompatListChange>(this);
   Subscribe<HostStateChange>(this);
   Subscribe<DumpStateChange>(this);
   // The local balancing engine is the default and preferred engine (id 0); the placement service
   // keeps its own engines.
   RegisterEngine(Ref<PlacementEngine>(new LocalKaspWrapperPlacementEngine(Ref<PlacementDataSource>(_dataSource))),
                  true, true);
}

// The order matters: handlers are removed first so that no new notification starts work, then the
// service is stopped while the data source still has its manager, and only then does the data
// source let go. Dropping the engines also drops the manager references held in their result
// callbacks.
void PlacementManagerImpl::Shutdown() {
   Unsubscribe<ClusterStateChange>(this);
   Unsubscribe<ClusterConfigChange>(this);
   Unsubscribe<CompatListChange>(this);
   Unsubscribe<HostStateChange>(this);
   Unsubscribe<DumpStateChange>(this);
   // The swap empties the map under the lock, but the engines are released when this local goes
   // out of scope at the end of the function, with the engine lock free.
   std::unordered_map<int32_t, Ref<PlacementEngine>> engines;
   {
      ZarvMutexHold hold(_engineLock.GetPtr());
      engines.swap(_engines);
   }
   if (_placementService) {
      // Its request loop may still be preparing a request against the data source.
      StopPlacementService(_placementService);
   }
   _placementService = Ref<PlacementService>();
   _dataSource->ReleaseOwner();
}

// --- Engines -----------------------------------------------------------------------------------

int32_t PlacementManagerImpl::RegisterEngine(const Ref<PlacementEngine> &engine, bool isDefault, bool isPreferred) {
   // Declared outside the locked block so that an engine displaced from its slot would be released
   // after the lock is dropped.
   Ref<PlacementEngine> replaced;
   int32_t id;
   {
      ZarvMutexHold hold(_engineLock.GetPtr());
      // The map's size is the next id: the first engine gets 0, the second 1. This stays unique
      // because engines are added one at a time and removed only all together, in Shutdown.
      id = static_cast<int32_t>(_engines.size());
      Ref<PlacementEngine> &slot = _engines[id];
      replaced = slot;
      slot = engine;
      if (isDefault) {
         _defaultEngineId = id;
      }
      if (isPreferred) {
         _preferredEngineId = id;
      }
      // Id and callback are set before the lock is released, so an engine found through the map
      // already has both. The callback captures a counted reference to the manager, which makes a
      // second cycle (manager, map, engine, callback) that ends when Shutdown empties the map.
      engine->SetId(id);
      Ref<PlacementManagerImpl> self(this);
      engine->SetResultCallback(
         [self](int engineId, Vask::PlacementUpdate *update) { return self->PlacementUpdateCb(engineId, update); });
   }
   LogPlacement(kLogInfo, "Registered PE default = %1, preferred = %2, id = %3", isDefault, isPreferred, id);
   return id;
}

Ref<PlacementEngine> PlacementManagerImpl::GetDefaultEngine() {
   ZarvMutexHold hold(_engineLock.GetPtr());
   // Uses find and not operator[], which would insert an empty slot for kNoEngine and so shift the
   // id of the next engine registered. The returned reference keeps the engine alive even if
   // Shutdown drops it meanwhile.
   auto found = _engines.find(_defaultEngineId);
   return found == _engines.end() ? Ref<PlacementEngine>() : found->second;
}

Ref<PlacementEngine> PlacementManagerImpl::GetPreferredEngine() {
   ZarvMutexHold hold(_engineLock.GetPtr());
   auto found = _engines.find(_preferredEngineId);
   return found == _engines.end() ? Ref<PlacementEngine>() : found->second;
}

// --- Records -----------------------------------------------------------------------------------

bool PlacementManagerImpl::IsMaster() const { return _clusterState.load() == kClusterMaster; }

bool PlacementManagerImpl::IsRemoteMode() {
   // The switch overrides the cluster option: when it is off the answer is false whatever the
   // option says. When it is on, an option of 0 means remote and any other value means local.
   // Reading the option takes the config lock.
   if (!FEATURE_ENABLED(FEATURE_REMOTE_PLACEMENT)) {
      return false;
   }
   return GetPolicySettings().enableLocalKaspPlacementEngine == 0;
}

// The records are made under the request lock, which is released before the mode is tested and the
// pass is run. A request that arrives while this host is not the master is logged and dropped, not
// kept for later.
void PlacementManagerImpl::PlaceVms(const PlacementMap &vms) {
   if (!IsMaster()) {
      LogPlacement(kLogWarning, "Not a RAVIK master");
      return;
   }
   {
      ZarvMutexHold hold(_requestLock.GetPtr());
      uint32_t created = 0;
      for (const auto &[vmId, type] : vms) {
         // A false result adds no count, so the log may show fewer records created than VMs passed
         // in.
         if (_repository->AddVm(type, vmId)) {
            ++created;
         }
      }
      LogPlacement(kLogInfo, "%1 Vms added, %2 VmRecord created", vms.size(), created);
   }
   if (IsRemoteMode()) {
      LogPlacement(kLogVerbose, "Invoking the RPE + SPE Placement Engine");
      ReevaluateAllVms2(false);
   } else {
      LogPlacement(kLogVerbose, "Invoking the LocalKASP Placement Engine");
      ReevaluateAllVms(false);
   }
}

// Passes the placement type along with each VM, unlike RemoveVmRecords, which goes by id alone and
// works in any cluster state.
void PlacementManagerImpl::RemoveVms(const RemovalList &vms) {
   if (!IsMaster()) {
      return;
   }
   ZarvMutexHold hold(_requestLock.GetPtr());
   uint32_t removed = 0;
   for (const auto &[vmId, type] : vms) {
      if (_repository->RemoveVmIfType(type, vmId)) {
         ++removed;
      }
   }
   if (!vms.empty()) {
      LogPlacement(kLogVerbose, "Removed %1 of %2 vms", removed, vms.size());
   }
}

void PlacementManagerImpl::GetRestartPriorityByKind(int32_t kind, const std::string &vmId, bool &restartEnabled,
                                                    uint32_t &priority) {
   // For kinds other than 0 and 1 both outputs keep the caller's values, so the caller must set
   // them beforehand. For kind 1 the priority is also an input: the value passed in goes to the
   // data source and is then overwritten by its answer.
   if (kind == 0) {
      _dataSource->GetRestartPriority(vmId, restartEnabled, priority);
   } else if (kind == 1) {
      restartEnabled = true;
      priority = _dataSource->GetFtRestartPriority(vmId, priority);
   }
}

void PlacementManagerImpl::GetVmsBeingPlaced(ExecutingVms &out) {
   // Collected into a local under the lock, so that rebuilding the caller's container and logging
   // do not hold up other users of the records. Earlier contents of out are discarded.
   RecordRepository::ExecutingVms executing;
   {
      ZarvMutexHold hold(_requestLock.GetPtr());
      _repository->GetExecutingVms(executing);
   }
   out.clear();
   out.insert(executing.begin(), executing.end());
   LogPlacement(kLogVerbose, "%1 Vms are being placed", out.size());
}

bool PlacementManagerImpl::SetExecutionHost(const std::string &vmId, const std::string &hostId) {
   ZarvMutexHold hold(_requestLock.GetPtr());
   return _repository->SetExecutionHost(vmId, hostId);
}

bool PlacementManagerImpl::ClearExecutionHistory(const std::string &vmId) {
   ZarvMutexHold hold(_requestLock.GetPtr());
   return _repository->ClearHistory(vmId);
}

void PlacementManagerImpl::ClearAllExecutionHistories() {
   ZarvMutexHold hold(_requestLock.GetPtr());
   _repository->ClearAllHistories();
}

void PlacementManagerImpl::RemoveVmRecords(const std::unordered_set<std::string> &vmIds) {
   ZarvMutexHold hold(_requestLock.GetPtr());
   _repository->RemoveVms(vmIds);
}

// --- Configuration -----------------------------------------------------------------------------

Ref<Vask::ConfigInfoEx> PlacementManagerImpl::GetClusterConfig() {
   // Null until a configuration has been set. The caller shares the object, and its reference
   // stays valid when a newer configuration replaces it here.
   ZarvMutexHold hold(_configLock.GetPtr());
   return _clusterConfig;
}

Vask::ClusterOptions PlacementManagerImpl::GetPolicySettings() {
   // Returns a copy, so the caller's options do not change when a later notification updates the
   // settings.
   ZarvMutexHold hold(_configLock.GetPtr());
   return _settings->_teskOptions;
}

void PlacementManagerImpl::SetClusterConfig(const Ref<Vask::ConfigInfoEx> &config) {
   // Outlives the locked block, so that if this was the last reference the old configuration is
   // destroyed without the config lock held.
   Ref<Vask::ConfigInfoEx> old;
   {
      ZarvMutexHold hold(_configLock.GetPtr());
      old = _clusterConfig;
      _clusterConfig = config;
   }
}

Ref<PlacementDataSource> PlacementManagerImpl::GetDataSource() const {
   return Ref<PlacementDataSource>(_dataSource.GetPtr());
}

// --- Notifications -----------------------------------------------------------------------------

void PlacementManagerImpl::Handle(const Notification<ClusterStateChange> *notification) {
   for (const Ref<ClusterStateChange> &change : notification->changes) {
      if (!change) {
         continue;
      }
      // Stored before the pass is scheduled, so that IsMaster already holds for it. Changes are
      // applied in order: startup followed by master in one notification first clears the records
      // and then schedules a pass.
      _clusterState.store(change->state);
      if (change->state == kClusterMaster) {
         ScheduleReevaluation();
      } else if (change->state == kClusterStartup) {
         ZarvMutexHold hold(_requestLock.GetPtr());
         _repository->Clear();
      }
   }
}

void PlacementManagerImpl::Handle(const Notification<HostStateChange> *notification) {
   Reevaluate(notification->changes);
}

void PlacementManagerImpl::Handle(const Notification<ClusterConfigChange> *notification) {
   for (const Ref<ClusterConfigChange> &change : notification->changes) {
      if (!change) {
         continue;
      }
      SetClusterConfig(change->config);
      // A null configuration still replaces the stored one, but the settings then keep their
      // previous values.
      if (change->config) {
         ZarvMutexHold hold(_configLock.GetPtr());
         _settings->UpdateFromConfig(*change->config, change->options, _dataSource.GetPtr());
      }
      // The config lock has been released by now. Where both are held the request lock comes
      // first, so taking it inside the block above would reverse that order and could deadlock.
      if (IsMaster()) {
         // The VMs that wait for resources get a new chance under the new configuration.
         ZarvMutexHold hold(_requestLock.GetPtr());
         _repository->ResetVmsInState(AWAITING_RRC);
      }
      LogPlacement(kLogVerbose, "Finish processing new config");
   }
}

void PlacementManagerImpl::Handle(const Notification<CompatListChange> *) {
   if (!IsMaster()) {
      return;
   }
   // Held across both the query and the updates, so that no VM gains an execution between being
   // listed and being reset. VMs with a pending execution are left alone. This handler starts no
   // pass itself.
   ZarvMutexHold hold(_requestLock.GetPtr());
   RecordRepository::VmsWithoutExecution vms;
   _repository->GetVmsWithoutExecution(vms);
   uint32_t reset = 0;
   for (const auto &entry : vms) {
      if (_repository->SetVmState(entry.first, TO_BE_PLACED)) {
         LogPlacement(kLogTrivia, "Reset Vm %1 to ToBePlaced", entry.first);
         ++reset;
      }
   }
   LogPlacement(kLogVerbose, "Reset %1 VMs to ToBePlaced state out of %2 VMs without pending execution", reset,
                vms.size());
}

void PlacementManagerImpl::Handle(const Notification<DumpStateChange> *notification) {
   if (!IsMaster()) {
      return;
   }
   for (const Ref<DumpStateChange> &change : notification->changes) {
      if (!change || !change->writer) {
         continue;
      }
      Brask::Writer &out = *change->writer;
      WriteText(out, "\nMODULE = PlacementManagerImpl\n");
      {
         ZarvMutexHold hold(_configLock.GetPtr());
         _settings->Dump(out);
      }
      ZarvMutexHold hold(_requestLock.GetPtr());
      _repository->Dump(out);
   }
}

}  // namespace Placement
}  // namespace Vask
