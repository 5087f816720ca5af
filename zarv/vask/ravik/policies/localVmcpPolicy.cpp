/*
 * Follows the datastores used by this host's VMs and tells the operations manager which VMs have
 * lost storage or got it back. Enabling reads the cluster configuration; when that turns
 * protection on, the other listeners are added and every local VM is evaluated. Two maps, from VM
 * to datastores and from datastore to VMs, let a datastore change find the VMs it touches. A
 * storage state found on either way goes through RequestComponentMonitoring, which weighs it
 * against the settings of the VM, while a stop goes straight to the manager as ComponentNone.
 * Enabling, disabling and the listeners share one work queue.
 */
#include "zarv/vask/ravik/policies/localVmcpPolicy.h"

#include <mutex>
#include <utility>

#include "lib/misc/featureState.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/core/eventManager.h"
#include "zarv/vask/ravik/inventory/datastore.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"
#include "zarv/vask/ravik/inventory/hal/halVm.h"
#include "zarv/vask/ravik/inventory/hal/ravikInvtHost.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/policies/clusterConfigCache.h"
#include "zarv/vask/ravik/policies/vmOperations/vmOperationsManager.h"
#include "zarv/vask/ravik/core/postEventEx.h"

namespace Vask {
namespace Policies {

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Inventory::Datastore;
using Inventory::InventoryManagerImpl;
using Inventory::Vm;
using Notifications::ClusterConfigChange;
using Notifications::CompatListChange;
using Notifications::DsStateChange;
using Notifications::HostAgentCnxChange;
using Notifications::VmStateChange;
using namespace VmOperations;

// Key of a host option that UpdateClusterConfig writes as 0 or 1.
const char *const LocalVmcpPolicy::kAutoTerminateGhostVmOption = "PELVO.AutoTerminateGhostVm";

namespace {

// A local static is built at first use, so a call during the start of the program does not depend
// on the order in which source files are initialized.
std::mutex &InstanceMutex() {
   static std::mutex mutex;
   return mutex;
}

// Use it only with InstanceMutex held, as Create, Get and Release do.
Brask::Ref<LocalVmcpPolicy> &Instance() {
   static Brask::Ref<LocalVmcpPolicy> instance;
   return instance;
}

Brask::Ref<InventoryManagerImpl> Inventory() { return InventoryManagerImpl::GetInstance(); }

// Makes a new key object each time. Lookups with such a key only work because the maps compare the
// text and not the pointer.
LocalVmcpPolicy::Key MakeKey(const std::string &text) { return std::make_shared<StringKey>(text); }

bool PelvoSwitchOn() { return FEATURE_ENABLED(FEATURE_DS_COMPONENT_PROTECTION); }

// "powered on", "powered off", "unknown"; empty for an unset or unknown value.
std::string LocalPowerText(const Pektra::Optional<uint32_t> &state) {
   return state.isSet ? std::string(Inventory::PowerStateText(state.value)) : std::string();
}

// Posts a warning that carries one key and value pair and an empty fault.
void PostVmEvent(const std::string &vmId, const std::string &eventTypeId, const std::string &key,
                 const std::string &value) {
   EventManagerImpl::Post(
      MakeEventEx(vmId, eventTypeId, "warning", StringArgument(key, value), Brask::Ref<Pektra::MethodFault>()));
}

void PostNotTerminated(const std::string &vmId) {
   PostVmEvent(vmId, "com.velmor.dovc.HA.VmcpNotTerminateVmWithInaccessibleDatastore", "reason", "terminateNotEnabled");
}

// The reaction is set and does something.
bool ProtectionOn(const Pektra::Optional<std::string> &protection) {
   // Unset and "disabled" both give false; any other text gives true.
   return protection.isSet && protection.value != "disabled";
}

}  // namespace

// All five listener bases get the same queue, so their batches line up with the enable and disable
// steps. Nothing is registered yet: the lists hold counted references, so that waits until the
// object is owned.
LocalVmcpPolicy::LocalVmcpPolicy(const Brask::Ref<Vask::WorkQueue> &workQueue,
                                 const Brask::Ref<VmOperationsManager> &vmOpManager,
                                 const Brask::Ref<ClusterConfigCache> &clusterConfigCache)
    : ConfigListener(workQueue),
      CnxListener(workQueue),
      DsListener(workQueue),
      VmListener(workQueue),
      CompatListener(workQueue),
      _workQueue(workQueue),
      _vmOpManager(vmOpManager),
      _clusterConfigCache(clusterConfigCache),
      _lock(Brask::MakeRef<ZarvMutex>("LocalVmcpPolicy", 3)) {}

// The listener lists hold their handlers counted, so a registered policy is never destroyed: the
// policy manager's stop removes it from them.
LocalVmcpPolicy::~LocalVmcpPolicy() = default;

Brask::Ref<LocalVmcpPolicy> LocalVmcpPolicy::Create(const Brask::Ref<Vask::WorkQueue> &workQueue,
                                                    const Brask::Ref<VmOperationsManager> &vmOpManager,
                                                    const Brask::Ref<ClusterConfigCache> &clusterConfigCache) {
   Brask::Ref<LocalVmcpPolicy> policy(new LocalVmcpPolicy(workQueue, vmOpManager, clusterConfigCache));
   // Declared outside the locked block, so the replaced policy is let go after the mutex is free.
   // If this was its last reference, its destructor does not run under the lock.
   Brask::Ref<LocalVmcpPolicy> previous;
   {
      std::lock_guard<std::mutex> hold(InstanceMutex());
      previous = std::move(Instance());
      Instance() = policy;
   }
   return policy;
}

Brask::Ref<LocalVmcpPolicy> LocalVmcpPolicy::Get() {
   std::lock_guard<std::mutex> hold(InstanceMutex());
   return Instance();
}

void LocalVmcpPolicy::Release() {
   // Declared ahead of the lock guard on purpose. Locals die in reverse order, so the mutex is
   // unlocked first and the policy is let go afterwards.
   Brask::Ref<LocalVmcpPolicy> released;
   std::lock_guard<std::mutex> hold(InstanceMutex());
   released = std::move(Instance());
}

// Registers for configuration changes only. EnableWork adds the datastore listener and
// InitializeVmcp the other three, once there is something for them to do.
void LocalVmcpPolicy::Initialize() { Notifications::AddListener<ClusterConfigChange>(this); }

// True means that the work is queued, not that it is done. The counted self keeps the policy alive
// until the task has run.
bool LocalVmcpPolicy::OnEnable() {
   Brask::Ref<LocalVmcpPolicy> self(this);
   _workQueue->Enqueue([self] { self->EnableWork(); });
   return true;
}

bool LocalVmcpPolicy::OnDisable() {
   Brask::Ref<LocalVmcpPolicy> self(this);
   _workQueue->Enqueue([self] { self->DisableWork(); });
   return true;
}

// The flag has to be set before the call at the end, because UpdateClusterConfig returns at once
// while it is false. Datastore changes are followed even with VMCP off in the configuration, so
// the end of a failure recorded earlier is still noticed.
void LocalVmcpPolicy::EnableWork() {
   LogPolicy(kLogVerbose, "Enabling local VMCP policy.");
   _isPolicyEnabled = true;
   Notifications::AddListener<DsStateChange>(this);
   UpdateClusterConfig();
}

// Dropping the provider makes IsVmcpEnabled false. The next EnableWork therefore sees a change
// from off to on and runs InitializeVmcp again, even if the cluster configuration stayed the same.
void LocalVmcpPolicy::DisableWork() {
   LogPolicy(kLogVerbose, "Disabling local VMCP policy.");
   _isPolicyEnabled = false;
   // The manager keeps the provider it was given.
   _vmcpConfigProvider = Brask::Ref<VmcpConfigProvider>();
   Notifications::RemoveListener<DsStateChange>(this);
   StopMonitoringAllVms();
}

// False as well while no configuration has been read.
bool LocalVmcpPolicy::IsVmcpEnabled() const {
   return _vmcpConfigProvider.GetPtr() != nullptr && _vmcpConfigProvider->IsVmcpEnabled();
}

void LocalVmcpPolicy::ApplyReservationResults(const Brask::Ref<VmReservationResult> &results) {
   _vmOpManager->ApplyReservationResults(results);
}

// --- Configuration -------------------------------------------------------------------------------

void LocalVmcpPolicy::UpdateClusterConfig() {
   if (!_isPolicyEnabled) {
      LogPolicy(kLogInfo, "VMCP is disabled. Skip.");
      return;
   }
   LogPolicy(kLogInfo, "Updating VMCP cluster configuration");
   // Taken before the provider is replaced, since it is the old provider that answers.
   bool previous = IsVmcpEnabled();
   // Cleared first, so the null check below tells whether the cache had a provider to give.
   _vmcpConfigProvider = Brask::Ref<VmcpConfigProvider>();
   if (_clusterConfigCache.GetPtr() != nullptr) {
      _clusterConfigCache->GetVmcpConfigProvider(_vmcpConfigProvider);
   }
   if (_vmcpConfigProvider.GetPtr() == nullptr) {
      LogPolicy(kLogVerbose, "VmcpConfigProvider isn't initialized yet. Wait for ClusterConfigChange.");
      return;
   }
   _vmOpManager->SetVmcpConfigProvider(_vmcpConfigProvider.GetPtr());
   bool current = _vmcpConfigProvider->IsVmcpEnabled();
   // Only a flip goes further. New settings with the same switch have reached the manager through
   // the provider above, and running InitializeVmcp again would add its three listeners a second
   // time.
   if (current == previous) {
      return;
   }
   if (current) {
      InitializeVmcp();
   } else {
      StopMonitoringAllVms();
   }
   // Past the check above, previous is the opposite of the new state. When VMCP has just been
   // turned on, previous is false and 0 is written; when it has been turned off, 1 is written.
   if (PelvoSwitchOn()) {
      // Off while VMCP ends such VMs itself.
      UpdateAdvancedOption(kAutoTerminateGhostVmOption, previous ? 1 : 0);
   }
}

// The listeners are added before the first pass, so a change that arrives during the pass waits on
// the queue instead of being missed.
void LocalVmcpPolicy::InitializeVmcp() {
   LogPolicy(kLogInfo, "Initializing VMCP ...");
   Notifications::AddListener<HostAgentCnxChange>(this);
   Notifications::AddListener<VmStateChange>(this);
   Notifications::AddListener<CompatListChange>(this);
   StartMonitoringAllVms();
}

void LocalVmcpPolicy::StartMonitoringAllVms() {
   // Read directly, because the listener only reports later changes of the connection.
   _isConnected = RavikInvtHost::IsConnected();
   if (!_isConnected) {
      LogPolicy(kLogVerbose, "Not connected to calyd. Stop VMCP monitoring for all VMs.");
      // Clears whatever the manager still holds. No VM is evaluated while the link is down.
      _vmOpManager->MonitorComponentList(StorageComponent, ComponentNone);
      return;
   }
   Brask::Ref<InventoryManagerImpl> inventory = Inventory();
   std::vector<Brask::Ref<Vm>> vms;
   inventory->GetVmsOnHost(InventoryManagerImpl::GetLocalHostId(), vms);
   for (const Brask::Ref<Vm> &vm : vms) {
      ProcessVm(vm->localPowerState, MakeKey(vm->id));
   }
}

// Undoes InitializeVmcp but leaves the datastore listener alone, which belongs to DisableWork. The
// datastore maps keep their entries; ProcessVm replaces those of a running VM before it uses them
// again.
void LocalVmcpPolicy::StopMonitoringAllVms() {
   Notifications::RemoveListener<HostAgentCnxChange>(this);
   Notifications::RemoveListener<VmStateChange>(this);
   Notifications::RemoveListener<CompatListChange>(this);
   _vmOpManager->MonitorComponentList(StorageComponent, ComponentNone);
   _unprotectedVms.clear();
   LogPolicy(kLogInfo, "Stopped monitoring all VMs' components");
}

// --- Host-agent connection, VM and compatibility changes ----------------------------------------

void LocalVmcpPolicy::OnHostAgentCnxChange(const std::vector<Brask::Ref<HostAgentCnxChange>> &batch) {
   if (!_isPolicyEnabled || !IsVmcpEnabled()) {
      return;
   }
   // Taken in order, so the last change of the batch decides what _isConnected says.
   for (const Brask::Ref<HostAgentCnxChange> &change : batch) {
      _isConnected = change->state == HostAgentCnxChange::kConnected;
      if (!_isConnected) {
         LogPolicy(kLogInfo, "Lost connection to the host agent. Stop VMCP monitoring for all VMs.");
         _vmOpManager->MonitorComponentList(StorageComponent, ComponentNone);
      }
   }
}

void LocalVmcpPolicy::ProcessVmStateChanges(const std::vector<Brask::Ref<VmStateChange>> &batch) {
   if (!_isPolicyEnabled || !IsVmcpEnabled()) {
      return;
   }
   if (!_isConnected) {
      LogPolicy(kLogInfo, "Disconnected from calyd. Skip processing changes.");
      return;
   }
   Brask::Ref<InventoryManagerImpl> inventory = Inventory();
   for (const Brask::Ref<VmStateChange> &change : batch) {
      // The master's copies of other hosts' changes name their host.
      if (!change->_host.empty()) {
         continue;
      }
      Key key = MakeKey(change->_id);
      std::optional<uint32_t> power;
      // False means that the VM is no longer on this host. True with no power value is passed on
      // as an unset state, which ProcessVm treats like powered off.
      if (inventory->GetVmLocalPowerState(change->_id, power)) {
         // Other kinds of change do not affect storage, so they cause no evaluation.
         if (change->_pwrState.isSet || change->_datastoresInUse) {
            Pektra::Optional<uint32_t> state;
            if (power) {
               state = *power;
            }
            ProcessVm(state, key);
         }
      } else {
         // A VM that is gone has to leave three places: the two maps, the manager and
         // _unprotectedVms.
         RemoveVm(key);
         _vmOpManager->MonitorComponent(change->_id, StorageComponent, ComponentNone);
         _unprotectedVms.erase(change->_id);
      }
   }
}

void LocalVmcpPolicy::ProcessCompatListChange() {
   // Only VMs that ProcessVm turned away earlier are looked at, so with none waiting there is
   // nothing to do.
   if (_unprotectedVms.empty() || !_isPolicyEnabled || !IsVmcpEnabled()) {
      return;
   }
   std::unordered_set<std::string> vms;
   // Works on a copy taken out of the member, since ProcessVm inserts into and erases from
   // _unprotectedVms and would disturb the loop. A VM that is still not protected puts itself
   // back.
   vms.swap(_unprotectedVms);
   Brask::Ref<InventoryManagerImpl> inventory = Inventory();
   for (const std::string &vmId : vms) {
      std::optional<uint32_t> power;
      if (inventory->GetVmLocalPowerState(vmId, power)) {
         Pektra::Optional<uint32_t> state;
         if (power) {
            state = *power;
         }
         ProcessVm(state, MakeKey(vmId));
      } else {
         // The swap has already taken the VM out of _unprotectedVms, so two places are left to
         // clear.
         RemoveVm(MakeKey(vmId));
         _vmOpManager->MonitorComponent(vmId, StorageComponent, ComponentNone);
      }
   }
}

// Brings one VM in line with its power state. Unset or powered off ends the monitoring, powered on
// reads its datastores again and evaluates them, and any other state leaves things as they are.
void LocalVmcpPolicy::ProcessVm(const Pektra::Optional<uint32_t> &localPowerState, const Key &vm) {
   const std::string &vmId = vm->GetString();
   if (!localPowerState.isSet || localPowerState.value == Vm::kPoweredOff) {
      RemoveVm(vm);
      _vmOpManager->MonitorComponent(vmId, StorageComponent, ComponentNone);
      _unprotectedVms.erase(vmId);
      return;
   }
   if (localPowerState.value != Vm::kPoweredOn) {
      return;
   }
   if (!Inventory()->GetVmCompatibility(vmId)) {
      LogPolicy(kLogVerbose, "VM %1 is not desired protected. Disable VMCP monitoring", vmId);
      // Remembered so that ProcessCompatListChange can try again when the compatibility list
      // changes.
      _unprotectedVms.insert(vmId);
      RemoveVm(vm);
      _vmOpManager->MonitorComponent(vmId, StorageComponent, ComponentNone);
      return;
   }
   // The count returned by erase limits the log line to VMs that were waiting until now.
   if (_unprotectedVms.erase(vmId) != 0) {
      LogPolicy(kLogVerbose, "VM %1 is desired protected. Remove from _unprotectedVms", vmId);
   }
   // Its datastores are read afresh.
   RemoveVm(vm);
   // Has to come before the evaluation, which reads the datastores from the map filled here.
   AddVm(vm);
   bool pelvoVm = false;
   StateSet states;
   EvaluateVmStorageState(vm, pelvoVm, states);
   // An ordinary VM with just ComponentOk sends nothing, while a Pelvo VM with the same result
   // does send it. A VM with both failures sends two requests, one for each state.
   bool failed = states.count(ApdTimeout) != 0 || states.count(PermanentDeviceLoss) != 0;
   // A healthy VM of an ordinary datastore needs no event here.
   if (failed || (pelvoVm && !states.empty())) {
      RequestMonitoring(vmId, StorageComponent, states);
   }
}

// --- Datastore tracking ------------------------------------------------------------------------

void LocalVmcpPolicy::AddVm(const Key &vm) {
   Brask::Ref<Vm> record;
   if (!Inventory()->GetLocalVm(vm->GetString(), record)) {
      LogPolicy(kLogWarning, "VM %1 is no longer in the inventory", vm->GetString());
      return;
   }
   // A VM without datastores gets no map entry; EvaluateVmStorageState then logs a warning and
   // returns an empty set.
   if (!record->datastoresInUse || record->datastoresInUse->empty()) {
      return;
   }
   for (const auto &entry : *record->datastoresInUse) {
      if (!entry.first) {
         continue;
      }
      LogPolicy(kLogVerbose, "Adding DS %1 for VM %2", entry.first->GetString(), vm->GetString());
      // Both directions are written together, because RemoveVm finds the datastore sets to clean
      // through the VM's own entry. Entries are only added, so call RemoveVm first or datastores
      // no longer in use stay behind.
      _vmToDatastores.Insert(vm, entry.first);
      _datastoreToVms.Insert(entry.first, vm);
   }
}

void LocalVmcpPolicy::RemoveVm(const Key &vm) {
   auto found = _vmToDatastores.Find(vm);
   if (found == _vmToDatastores.End() || !found->second) {
      return;
   }
   // Held: the entry is erased below.
   std::shared_ptr<KeyMap::Set> datastores = found->second;
   for (const Key &datastore : *datastores) {
      auto users = _datastoreToVms.Find(datastore);
      if (users != _datastoreToVms.End() && users->second) {
         // Takes out the VM but leaves the set in place even when it becomes empty;
         // ProcessDatastoreAccessChange allows for that.
         users->second->erase(vm);
      }
   }
   _vmToDatastores.Erase(found);
   LogPolicy(kLogVerbose, "Removed VM %1", vm->GetString());
}

// --- Storage state ------------------------------------------------------------------------------

void LocalVmcpPolicy::EvaluateVmStorageState(const Key &vm, bool &pelvoVm, StateSet &states) {
   // Both results are reset first. The set stays empty when the VM has no datastores in the map,
   // or when its only datastore is a Pelvo one and the host gave no clear answer. Callers take an
   // empty set as no news.
   pelvoVm = false;
   states.clear();
   const std::string &vmId = vm->GetString();
   auto found = _vmToDatastores.Find(vm);
   if (found == _vmToDatastores.End() || !found->second || found->second->empty()) {
      LogPolicy(kLogWarning, "VM %1 has no datastores in use", vmId);
      return;
   }
   std::shared_ptr<KeyMap::Set> datastores = found->second;
   Brask::Ref<InventoryManagerImpl> inventory = Inventory();
   if (PelvoSwitchOn() && inventory->IsPelvoDatastore(vmId)) {
      pelvoVm = true;
      EvaluatePelvoVm(vmId, states);
      // With a single datastore the answer above is complete, even if it is empty.
      if (datastores->size() == 1) {
         return;
      }
      // The other datastores decide whether it is healthy; a lost configuration still counts.
      states.erase(ComponentOk);
   }
   // Collected over all datastores, so the result does not depend on their order and each failure
   // is listed once.
   bool pdl = false;
   bool apdTimeout = false;
   std::vector<Brask::Ref<Datastore>> local;
   inventory->GetDatastoresOnLocalHost(local);
   for (const Brask::Ref<Datastore> &datastore : local) {
      // Pelvo datastores were dealt with above. The others count only if this VM uses them,
      // matched by the id the host agent gives them.
      if (datastore->dsType == Inventory::kDsTypePelvo || datastores->count(MakeKey(datastore->hostMoId)) == 0) {
         continue;
      }
      // ApdStart sets neither flag. A VM whose only trouble is a path loss that has just begun
      // therefore ends up as ComponentOk.
      ComponentState state = GetDatastoreAccessState(*datastore);
      pdl = pdl || state == PermanentDeviceLoss;
      apdTimeout = apdTimeout || state == ApdTimeout;
   }
   if (pdl) {
      states.insert(PermanentDeviceLoss);
   }
   if (apdTimeout) {
      states.insert(ApdTimeout);
   }
   // Reached with a state already in the set when the Pelvo check found a loss. In that case
   // healthy other datastores do not add ComponentOk.
   if (states.empty()) {
      states.insert(ComponentOk);
   }
}

// Asks the host for the VM's current summary and reads the loss from the form of its configuration
// path. When no answer can be had, the set is left as it is, so the caller sees no verdict instead
// of a failure.
void LocalVmcpPolicy::EvaluatePelvoVm(const std::string &vmId, StateSet &states) {
   Brask::Ref<Vm> record;
   if (!Inventory()->GetLocalVm(vmId, record)) {
      return;
   }
   try {
      Brask::Ref<Tamsk::Vm::Summary> summary;
      Brask::Ref<HalVm> proxy = HalVm::Get();
      if (proxy.GetPtr() != nullptr) {
         proxy->GetSummary(record->moId, summary);
      }
      if (summary.GetPtr() == nullptr || summary->config.GetPtr() == nullptr) {
         LogPolicy(kLogWarning, "Failed to get config summary for VM %1", vmId);
         return;
      }
      // A configuration path without its datastore part: the VM lost the datastore it lives on.
      if (summary->config->vmPathName.rfind("[]", 0) != 0) {
         // The search is tied to position 0, so it tests only the start of the path. "[ds-1]
         // vm-1/vm-1.cfg" counts as healthy, while a path that begins with "[]" goes on to the
         // branches below.
         states.insert(ComponentOk);
      } else if (record->connectionState.isSet && record->connectionState.value == 3) {
         // Only logged: with connection state 3 neither a failure nor health is reported.
         LogPolicy(kLogWarning, "%1: Connection state is 'inaccessible', LocalPowerState: %2", vmId,
                   LocalPowerText(record->localPowerState));
      } else {
         states.insert(ApdTimeout);
      }
   } catch (const Brask::Exception &e) {
      LogPolicy(kLogWarning, "Failed to determine storage accessibility for VM '%1': %2", vmId, e.what());
   }
}

// Turns an inventory record into a state. Only the three reasons spelled out below count as
// trouble; a missing or unknown one is logged as an error and taken as OK, so it leads to no
// reaction.
ComponentState LocalVmcpPolicy::GetDatastoreAccessState(const Datastore &datastore) {
   if (datastore.dsType == Inventory::kDsTypeMarro) {
      LogPolicy(kLogVerbose, "VMCP is not supported for MARRO datastore %1. Consider it as accessible.", datastore.id);
      return ComponentOk;
   }
   // Being in this list settles the matter, whatever reason the record still carries.
   if (datastore.accessibleHosts.count(InventoryManagerImpl::GetLocalHostId()) != 0) {
      return ComponentOk;
   }
   if (!datastore.inaccessibleReason) {
      LogPolicy(kLogError, "DS %1 has no inaccessible reason. Treat it as OK.", datastore.id);
      return ComponentOk;
   }
   const std::string &reason = *datastore.inaccessibleReason;
   if (reason == "AllPathsDown_Start") {
      return ApdStart;
   }
   if (reason == "AllPathsDown_Timeout") {
      return ApdTimeout;
   }
   if (reason == "PermanentDeviceLoss") {
      return PermanentDeviceLoss;
   }
   LogPolicy(kLogError, "DS %1 is inaccessible with invalid reason %2. Treat it as OK.", datastore.id, reason);
   return ComponentOk;
}

// --- Datastore changes --------------------------------------------------------------------------

void LocalVmcpPolicy::ProcessDsStateChanges(const std::vector<Brask::Ref<DsStateChange>> &batch) {
   // Does not ask whether VMCP is on, because ProcessDatastoreChange also has to clear failures
   // recorded while it was.
   if (!_isPolicyEnabled) {
      return;
   }
   for (const Brask::Ref<DsStateChange> &change : batch) {
      bool ownHost = change->hostId.empty();
      bool kind = change->changeType == DsStateChange::ADD || change->changeType == DsStateChange::UPDATE;
      // A change with -1 and no reason says nothing about access and is passed over.
      bool reported = change->_accessible != -1 || change->inaccessibleReason.HasValue();
      // ProcessDatastoreChange reads calydMoId without a check of its own, so a change that lacks
      // it must stop here.
      if (ownHost && kind && reported && change->calydMoId) {
         ProcessDatastoreChange(*change);
      }
   }
}

void LocalVmcpPolicy::ProcessDatastoreChange(const DsStateChange &change) {
   // A loss needs a reason. With _accessible at 0 and no reason the datastore counts as
   // accessible; with -1 and a reason it counts as lost; with 1 the reason is ignored.
   bool accessible = change._accessible == 1 || !change.inaccessibleReason.HasValue();
   const std::string &moId = *change.calydMoId;
   Key key = MakeKey(moId);
   if (accessible) {
      // The cleared event is posted only for a datastore whose loss was recorded, so repeated
      // reports of access post it once.
      if (_inaccessibleDs.count(moId) != 0) {
         ClusterConfigCache::BuildStorageFailureClearedEvent(moId, change.path);
         LogPolicy(kLogVerbose, "Remove inaccessible datastore %1 from _inaccessibleDs.", moId);
         _inaccessibleDs.erase(moId);
      }
   } else {
      if (_vmcpConfigProvider.GetPtr() == nullptr) {
         return;
      }
      // Losses are recorded only while VMCP is on; clearing them above has no such condition.
      if (_vmcpConfigProvider->IsVmcpEnabled()) {
         LogPolicy(kLogVerbose, "Add inaccessible datastore %1 to _inaccessibleDs.", moId);
         _inaccessibleDs.insert(moId);
      }
   }
   if (!IsVmcpEnabled()) {
      return;
   }
   Brask::Ref<Datastore> record;
   bool known = Inventory()->GetDatastore(change.path, record);
   if (known && record->dsType == Inventory::kDsTypePelvo) {
      // Only the distributed-storage check of each VM looks at those.
      return;
   }
   // Only a loss that the inventory has no record for is passed on as ApdTimeout. In the other
   // cases ComponentOk is no claim of health: it leaves the answer to an evaluation of each VM
   // from the inventory.
   if (!accessible && !IsMarroPath(change.path) && !known) {
      ProcessDatastoreAccessChange(key, ApdTimeout);
   } else {
      ProcessDatastoreAccessChange(key, ComponentOk);
   }
}

void LocalVmcpPolicy::ProcessDatastoreAccessChange(const Key &datastore, ComponentState state) {
   auto found = _datastoreToVms.Find(datastore);
   if (found == _datastoreToVms.End() || !found->second) {
      LogPolicy(kLogVerbose, "Datastore %1 has no affected VMs", datastore->GetString());
      return;
   }
   if (found->second->empty()) {
      return;
   }
   // A counted copy keeps the set alive during the walk, whatever happens to the map entry.
   std::shared_ptr<KeyMap::Set> vms = found->second;
   std::vector<Key> dropped;
   Brask::Ref<InventoryManagerImpl> inventory = Inventory();
   for (const Key &vm : *vms) {
      const std::string &vmId = vm->GetString();
      Brask::Ref<Vm> record;
      if (inventory->GetLocalVm(vmId, record)) {
         StateSet states;
         // A state above ApdStart is used as the verdict for each VM. Otherwise all datastores of
         // the VM are looked at again, since one may be back while another is still lost.
         if (state > ApdStart) {
            states.insert(state);
         } else {
            bool pelvoVm = false;
            EvaluateVmStorageState(vm, pelvoVm, states);
         }
         // ComponentOk is sent here, where ProcessVm holds it back for an ordinary VM, so the
         // manager learns that storage has returned.
         RequestMonitoring(vmId, StorageComponent, states);
      } else {
         LogPolicy(kLogWarning, "VM %1 is no longer in the inventory. Disable VMCP monitoring", vmId);
         _vmOpManager->MonitorComponent(vmId, StorageComponent, ComponentNone);
         // Stores a copy of the key, so it stays valid when RemoveVm takes the VM out of the set
         // being walked here.
         dropped.push_back(vm);
      }
   }
   // Not while the set is walked.
   for (const Key &vm : dropped) {
      RemoveVm(vm);
   }
}

// --- Requests to the manager --------------------------------------------------------------------

void LocalVmcpPolicy::RequestMonitoring(const std::string &vmId, ComponentType type, const StateSet &states) {
   // Each state is judged on its own: with both failures present, one may be passed on and the
   // other turned down. An empty set asks for nothing.
   for (uint32_t state : states) {
      LogPolicy(kLogVerbose, "Request monitoring for VM %1 with state %2.", vmId, state);
      RequestComponentMonitoring(vmId, type, static_cast<ComponentState>(state));
   }
}

// Makes two separate decisions for a failure. The protection setting decides whether a detection
// event is posted, and the provider's answer decides whether the manager hears of the failure. A
// VM can thus get the detection event, then the one saying that it is not terminated, and no
// request. Callers must have checked that VMCP is enabled, since the provider is used without a
// null check.
void LocalVmcpPolicy::RequestComponentMonitoring(const std::string &vmId, ComponentType type, ComponentState state) {
   Brask::Ref<VmcpConfigProvider::Settings> settings;
   _vmcpConfigProvider->GetVmcpSettings(vmId, settings);
   if (state == ApdTimeout) {
      if (ProtectionOn(settings->vmStorageProtectionForAPD)) {
         PostVmEvent(vmId, "com.velmor.dovc.HA.VmcpStorageFailureDetectedForVm", "failureType", "apdTimeout");
      }
      if (!_vmcpConfigProvider->IsApdResponseReset(vmId, settings.GetPtr())) {
         LogPolicy(kLogInfo, "Both APD terminate and reset are disabled for VM %1. Ignore the failure.", vmId);
         PostNotTerminated(vmId);
         // Leaves before the call at the end, so the manager's view of this VM stays unchanged.
         return;
      }
   } else if (state == PermanentDeviceLoss) {
      if (ProtectionOn(settings->vmStorageProtectionForPDL)) {
         PostVmEvent(vmId, "com.velmor.dovc.HA.VmcpStorageFailureDetectedForVm", "failureType", "pdl");
      }
      if (!_vmcpConfigProvider->IsPdlTerminationEnabled(vmId, settings.GetPtr())) {
         LogPolicy(kLogInfo, "PDL reaction is disabled for VM %1. Ignore the failure.", vmId);
         PostNotTerminated(vmId);
         return;
      }
   }
   // States other than the two failures, such as ComponentOk, come straight here without a look at
   // the reaction settings.
   _vmOpManager->MonitorComponent(vmId, type, state);
}

// --- Host option --------------------------------------------------------------------------------

void LocalVmcpPolicy::UpdateAdvancedOption(const std::string &name, int64_t value) {
   // When VMCP is being turned on, StartMonitoringAllVms has just refreshed this flag, so the
   // option update has to come after InitializeVmcp.
   if (!_isConnected) {
      LogPolicy(kLogWarning, "Skip advanced option update for %1, calyd is disconnected.", name);
      return;
   }
   try {
      Brask::Ref<Pektra::DataArray<Tamsk::Option::OptionValue>> options(
         new Pektra::DataArray<Tamsk::Option::OptionValue>());
      Brask::Ref<Tamsk::Option::OptionValue> option(new Tamsk::Option::OptionValue());
      option->key = name;
      option->value = Brask::Ref<Pektra::Any>(new Pektra::Primitive<int64_t>(value));
      options->Append(option.GetPtr());

      Brask::Ref<Tamsk::ServiceInstanceContent> content = HalCnx::GetServiceContent();
      // The helpers called on a failure throw, and the handlers below turn that into a warning.
      // The configuration update that called this method then carries on without the option.
      if (content.GetPtr() == nullptr) {
         HalCnx::ThrowHostCommunication();
      }
      if (content->setting.GetPtr() == nullptr) {
         // Thrown only to reach the handler below that reports a host without support for the
         // option.
         throw Brask::NotSupportedException();
      }
      Brask::Ref<Pektra::StubAdapter> adapter;
      if (!HalCnx::GetStubAdapter(adapter)) {
         HalCnx::ThrowHostNotReachable();
      }
      Brask::Ref<Tamsk::Option::OptionManager> manager;
      // The inner handler turns a stub of the wrong type into a communication fault, so it is
      // logged like the other failures to talk to the host.
      try {
         HalCnx::GetStubOnAdapter<Tamsk::Option::OptionManager>(content->setting->GetId(), adapter.GetPtr(), manager);
      } catch (const Brask::TypeMismatchException &) {
         HalCnx::ThrowHostCommunication();
      }
      manager->UpdateOptions(options.GetPtr());
      LogPolicy(kLogInfo, "Updated advanced option: %1=%2.", name, value);
   } catch (const Pektra::MethodFault::Exception &e) {
      // A host that does not know the option is told apart from a real failure, since the option
      // can simply be absent there.
      if (dynamic_cast<const Tamsk::Fault::InvalidName *>(e.GetFault()) != nullptr) {
         LogPolicy(kLogWarning, "Advanced option '%1' is not existing, skip option update.", name);
      } else {
         LogPolicy(kLogWarning, "Failed to update advanced option (%1=%2): %3", name, value, e.what());
      }
   } catch (const Brask::NotSupportedException &) {
      LogPolicy(kLogWarning, "Skip advanced option update for %1, host doesn't support it.", name);
   } catch (const Brask::Exception &e) {
      LogPolicy(kLogWarning, "Failed to update advanced option (%1=%2): %3", name, value, e.what());
   }
}

// --- Dump ----------------------------------------------------------------------------------------

void LocalVmcpPolicy::Dump(const Notifications::DumpStateChange &request, uint32_t indent) {
   Brask::Writer &writer = *request.writer;
   // Held to the end of the method, across the dumps of the base classes and of the cache.
   ZarvMutexHold hold(_lock.GetPtr());
   DumpField("LocalVmcpPolicy", "object", writer, indent);
   DumpField("_vmOpManager", _vmOpManager, writer, indent + 4);
   DumpField("_isPolicyEnabled", _isPolicyEnabled.load(), writer, indent + 4);
   DumpField("_isConnected", _isConnected.load(), writer, indent + 4);
   // Only a dump asked for by a user goes on to the queue, the listeners and the configuration
   // cache; any other reason gets the short form above.
   if (request.reason != Notifications::DumpStateChange::kUser) {
      return;
   }
   DumpField("_workQueue", _workQueue, writer, indent + 4);
   DumpField("base class", "QueueingListener<ClusterConfigChange>", writer, indent + 4);
   ConfigListener::DumpState(writer, indent + 8);
   DumpField("base class", "QueueingListener<DsStateChange>", writer, indent + 4);
   DsListener::DumpState(writer, indent + 8);
   DumpField("base class", "QueueingListener<HostAgentCnxChange>", writer, indent + 4);
   CnxListener::DumpState(writer, indent + 8);
   DumpField("base class", "QueueingListener<VmStateChange>", writer, indent + 4);
   VmListener::DumpState(writer, indent + 8);
   DumpField("base class", "Policy", writer, indent + 4);
   Policy::Dump(request, indent + 8);
   DumpField("_clusterConfigCache", _clusterConfigCache, writer, indent + 4);
   // The policy can run without a cache, as UpdateClusterConfig allows for too.
   if (_clusterConfigCache.GetPtr() != nullptr) {
      _clusterConfigCache->Dump(writer, indent + 8);
   }
}

}  // namespace Policies
}  // namespace Vask
