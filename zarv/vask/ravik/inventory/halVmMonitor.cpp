/*
 * Turns batches of VM object updates into change records for VM state, heartbeat and application
 * state, and queues them with the inventory. A VM that is not yet known is read whole through the
 * host proxy, and the file path of its configuration becomes its inventory id. A map from moId to
 * that path then lets later updates be translated property by property, into records that are
 * queued when a handler reports something to pass on. When a VM leaves, its map entry is erased
 * and a removal record is queued. Questions, and the removal of unknown VMs, travel as execution
 * interrupts instead. The map is the state guarded by _lock, which is not held while the proxy is
 * called.
 */
#include "zarv/vask/ravik/inventory/halVmMonitor.h"

#include <memory>
#include <optional>

#include "lib/misc/featureState.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/narrowToType.h"
#include "tamsk/lib/pektra/propertyPath.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"
#include "zarv/vask/ravik/inventory/hal/halVm.h"
#include "zarv/vask/ravik/inventory/halDsMonitor.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"

namespace Vask {

using Brask::NarrowToType;
using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Brask::Service::Log;
using Inventory::InvtLogger;
using Notifications::ExecutionInterrupt;
using Notifications::VmAppStateChange;
using Notifications::VmHeartbeatStateChange;
using Notifications::VmStateChange;
using Pektra::IsPathPrefix;

namespace {

// Exists before any proxy does.
[[maybe_unused]] HalVmMonitor &builtAtStart = HalVmMonitor::GetInstance();

// These are full paths, compared as a whole. The broader HalVmPaths prefixes first choose the
// handler, which then uses these to pick out the single property.
const std::string kCpuReservation = "config.cpuAllocation.reservation";
const std::string kMemoryReservation = "config.memoryAllocation.reservation";
const std::string kFtInfo = "config.ftInfo";
const std::string kPowerState = "runtime.powerState";
const std::string kFaultToleranceState = "runtime.faultToleranceState";
const std::string kCleanPowerOff = "runtime.cleanPowerOff";
const std::string kConnectionState = "runtime.connectionState";

// Matches the whole path regardless of case, while IsPathPrefix also accepts paths below the
// watched one.
bool Is(const std::string &path, const std::string &watched) { return Pektra::CompareNoCase(path, watched) == 0; }

// The value must not be null, since the narrowed pointer is dereferenced at once; callers test for
// that first. The result refers into the boxed value and is valid as long as that value lives.
template <class T>
const T &ValueOf(Pektra::Any *value) {
   return NarrowToType<Pektra::Primitive<T>>(value)->GetValue();
}

Ref<Pektra::MoRef> VmMoRef(const std::string &moId) {
   Ref<Pektra::MoRef> ref;
   Pektra::MoRef::Get(ref, Pektra::GetManagedType<Tamsk::VirtualMachine>(), moId);
   return ref;
}

// Gives a proxy that is not null, or leaves by the exception for an unreachable host. Each call
// therefore sits in a try block that decides what the failure means for the VM.
Ref<HalVm> Proxy() {
   Ref<HalVm> vm = HalVm::Get();
   if (!vm) {
      HalCnx::ThrowHostNotReachable();
   }
   return vm;
}

// The inventory's own record of the VM, read under its lock, or null.
Ref<Inventory::Vm> InventoryRecord(const std::string &vmId) {
   // A failed lookup is turned into null here, so callers have one thing to test, whatever the
   // lookup left in the reference.
   Ref<Inventory::Vm> record;
   if (!Inventory::InventoryManagerImpl::GetInstance()->GetVmById(vmId, record)) {
      record = nullptr;
   }
   return record;
}

// A powering-on VM's static memory overhead, unless the inventory has it powered on already.
void OverheadAtPowerOn(const std::string &moId, const std::string &vmId, bool localState, VmStateChange &change) {
   // localState selects which power state is compared: a whole runtime object is checked against
   // localPowerState, a lone powerState property against powerState. A VM without a record, or
   // with an unset localPowerState, counts as not yet on, so its overhead is calculated.
   Ref<Inventory::Vm> record = InventoryRecord(vmId);
   const bool alreadyOn = record && (localState ? record->localPowerState.isSet &&
                                                     record->localPowerState.value == Inventory::Vm::kPoweredOn
                                                : record->powerState == Inventory::Vm::kPoweredOn);
   if (alreadyOn) {
      return;
   }
   // The calculation may leave this empty. Then _overhead is not touched, so an unknown overhead
   // is not passed on as a number.
   std::optional<int64_t> overhead;
   Inventory::CalcVmStaticMemOverhead(vmId, moId, overhead);
   if (overhead) {
      change._overhead = *overhead;
   }
}

void QueueInterrupt(const Ref<ExecutionInterrupt> &interrupt) {
   Ref<Notifications::Notification<ExecutionInterrupt>> notification(
      new Notifications::Notification<ExecutionInterrupt>(interrupt));
   Inventory::InventoryManagerImpl::GetInstance()->QueueExecutionInterrupt(notification);
}

// An allocation's reservation as the three-state field: absent allocation leaves it unset.
void SetReservation(Tamsk::ResourceAllocationInfo *allocation, TriState<int64_t> &field) {
   // Used when a VM is first read. An allocation without a reservation is recorded as an explicit
   // null, which differs from the untouched field that a missing allocation leaves.
   if (allocation == nullptr) {
      return;
   }
   if (allocation->reservation.isSet) {
      field.SetValue(allocation->reservation.value);
   } else {
      field.SetNull();
   }
}

}  // namespace

HalVmMonitor::HalVmMonitor() : _lock(new ZarvMutex("HalVmMonitor", 6)) {}

HalVmMonitor::~HalVmMonitor() = default;

// After this the VMs count as unknown, so the next update of each one, unless it is a leave, reads
// the VM whole again through AddVm.
void HalVmMonitor::Clear() {
   ZarvMutexHold hold(_lock.GetPtr());
   moIdToPath.clear();
}

// The path is copied out under the lock, so the caller can go on using it after another thread has
// changed the map. vmId keeps its old content when the result is false.
bool HalVmMonitor::FindVmId(const std::string &moId, std::string &vmId) {
   ZarvMutexHold hold(_lock.GetPtr());
   auto found = moIdToPath.find(moId);
   if (found == moIdToPath.end()) {
      return false;
   }
   vmId = found->second;
   return true;
}

void HalVmMonitor::Dump(const Notifications::DumpStateChange &dump) {
   if (!dump.writer || dump.reason != Notifications::DumpStateChange::kUser) {
      return;
   }
   Brask::Writer &writer = *dump.writer;
   // Held until the map is written out, because an insert or erase from another thread would
   // disturb the iteration.
   ZarvMutexHold hold(_lock.GetPtr());
   static const char kTitle[] = "\nHalVmMonitor state\n";
   // One less than the array size leaves the terminating zero out of the dump.
   writer.Write(kTitle, static_cast<int32_t>(sizeof(kTitle) - 1));
   WriteDumpMap(writer, "moIdToPath", moIdToPath);
}

void HalVmMonitor::Notify(ObjectUpdateArray updates) {
   Ref<Inventory::InventoryManagerImpl> inventory = Inventory::InventoryManagerImpl::GetInstance();
   VmChanges vms;
   HeartbeatChanges heartbeats;
   AppChanges apps;
   // All records of the batch are collected before the first is queued. VM records go first
   // because heartbeat and application records may refer to a VM that the same batch introduces.
   Collect(updates.GetPtr(), vms, heartbeats, apps);
   // One work item per record type, in this order, never split.
   if (!vms.empty()) {
      inventory->QueueVmChanges(vms);
   }
   if (!heartbeats.empty()) {
      inventory->QueueVmHeartbeatChanges(heartbeats);
   }
   if (!apps.empty()) {
      inventory->QueueVmAppStateChanges(apps);
   }
}

void HalVmMonitor::Collect(Pektra::DataArray<Pektra::Core::ObjectUpdate> *updates, VmChanges &vms,
                           HeartbeatChanges &heartbeats, AppChanges &apps) {
   const Pektra::Type *vmType = Pektra::GetManagedType<Tamsk::VirtualMachine>();
   // The null test in the loop condition makes a missing array behave like an empty one.
   for (uint32_t i = 0; updates != nullptr && i < updates->GetLength(); ++i) {
      Pektra::Core::ObjectUpdate *update = updates->Get(i);
      const Pektra::Type *type = update != nullptr && update->obj ? update->obj->GetObjectType() : nullptr;
      // The order of these tests matters: the cast to a managed object type is valid just after
      // the kind has been checked, and the kind can be read just after the null test. An update
      // without an object ends up here with a null type and is skipped.
      if (type == nullptr || type->GetKind() != Pektra::kKindManagedObject ||
          !static_cast<const Pektra::ManagedObjectType *>(type)->IsA(vmType)) {
         continue;
      }
      // A bad value or a malformed path ends only its own update: the rest of the batch still
      // reaches the inventory, and a value that stays bad cannot hold back every other VM's news.
      try {
         // Records are appended at the end of an update's handling, so an exception on the way
         // leaves no half-filled record in the lists. An interrupt that was already queued for a
         // question stays queued.
         CollectUpdate(update, vms, heartbeats, apps);
      } catch (const Brask::Exception &e) {
         Log(InvtLogger(), kLogError, "Dropping update of vm %1: %2", update->obj->GetId(), &e);
      }
   }
}

void HalVmMonitor::CollectUpdate(Pektra::Core::ObjectUpdate *update, VmChanges &vms, HeartbeatChanges &heartbeats,
                                 AppChanges &apps) {
   const std::string moId = update->obj->GetId();
   // A leave is handled before the map lookup, so that a departing VM which was never added is not
   // read from the host first.
   if (update->kind == Pektra::Core::ObjectUpdateKind::leave) {
      Ref<VmStateChange> removed;
      if (RemoveVm(moId, removed)) {
         vms.push_back(removed);
      }
      return;
   }
   std::string vmId;
   // The map, not the update's kind, decides whether a VM is new. A VM whose first read failed is
   // not in the map, so its next update tries again.
   if (!FindVmId(moId, vmId)) {
      Ref<VmStateChange> vm;
      Ref<VmHeartbeatStateChange> heartbeat;
      Ref<VmAppStateChange> app;
      if (!AddVm(moId, vm, heartbeat, app)) {
         return;
      }
      // The changes carried by this update are not looked at: AddVm has just read the VM's current
      // state as a whole.
      vms.push_back(vm);
      heartbeats.push_back(heartbeat);
      apps.push_back(app);
      LogIfEnabled(InvtLogger(), kLogVerbose, "Adding new vm: vmPath=%1, moId=%2", vm->_id, moId);
      // The entry is made after AddVm has succeeded, and the lock is taken just for this, so that
      // the slow proxy reads do not block other users of the map.
      ZarvMutexHold hold(_lock.GetPtr());
      moIdToPath[moId] = vm->_id;
      return;
   }

   Ref<VmStateChange> vm(new VmStateChange());
   vm->_id = vmId;
   vm->_moId = moId;
   Ref<VmHeartbeatStateChange> heartbeat(new VmHeartbeatStateChange());
   heartbeat->_id = vmId;
   Ref<VmAppStateChange> app(new VmAppStateChange());
   app->_id = vmId;
   // Each record is created up front, but joins its list just when its flag is set. An update that
   // touches nothing but the tools status therefore yields one heartbeat record and no others.
   bool vmSet = false;
   bool heartbeatSet = false;
   bool appSet = false;
   for (uint32_t c = 0; update->changeSet && c < update->changeSet->GetLength(); ++c) {
      Pektra::Core::Change *change = update->changeSet->Get(c);
      if (change == nullptr) {
         continue;
      }
      const std::string &path = change->name.text;
      Pektra::Any *value = change->val.GetPtr();
      // The first matching branch wins, so the allocation and ftInfo paths have to be tested
      // before the general kConfig. Behind kConfig, a prefix that covers them would take their
      // changes.
      if (IsPathPrefix(path, HalVmPaths::kCpuAllocation) || IsPathPrefix(path, HalVmPaths::kMemoryAllocation)) {
         // The |= keeps a hit from an earlier change when a later one reports false, and still
         // runs the handler each time, which || would not do once the flag is set.
         vmSet |= HandleReservationChange(moId, vmId, path, value, *vm);
      } else if (IsPathPrefix(path, HalVmPaths::kOnlineStandby)) {
         // Without a value the standby flag is left alone, yet the record goes: the service
         // said something about it.
         if (value != nullptr) {
            heartbeat->_onlineStandby.Set(ValueOf<bool>(value));
         }
         heartbeatSet = true;
      } else if (IsPathPrefix(path, HalVmPaths::kRuntime)) {
         vmSet |= HandleRuntimeChange(moId, vmId, path, value, *vm);
      } else if (IsPathPrefix(path, kFtInfo)) {
         vmSet |= HandleFtInfoChange(moId, vmId, path, value, *vm);
      } else if (IsPathPrefix(path, HalVmPaths::kConfig)) {
         vmSet |= HandleConfigChange(moId, vmId, path, value, *vm);
      } else if (IsPathPrefix(path, HalVmPaths::kGuestHeartbeatStatus)) {
         heartbeat->_guestHeartbeatStatus =
            value == nullptr ? 0u : static_cast<uint32_t>(ValueOf<Tamsk::ManagedEntity::Status>(value));
         heartbeatSet = true;
      } else if (IsPathPrefix(path, HalVmPaths::kGuestKernelCrashed)) {
         if (HandleGuestKernelCrashed(moId, value, *heartbeat)) {
            LogIfEnabled(InvtLogger(), kLogVerbose, "VM %1: Updated GuestKernelCrashed!", moId);
            heartbeatSet = true;
         }
      } else if (IsPathPrefix(path, HalVmPaths::kToolsStatus)) {
         heartbeatSet |= HandleToolsStatus(moId, vmId, path, value, *heartbeat);
      } else if (IsPathPrefix(path, HalVmPaths::kAppHeartbeatStatus)) {
         Pektra::Optional<std::string> text;
         if (value != nullptr) {
            text = ValueOf<std::string>(value);
         }
         heartbeatSet |= HandleAppHeartbeatStatus(text, *heartbeat);
      } else if (IsPathPrefix(path, HalVmPaths::kAppState)) {
         Pektra::Optional<std::string> text;
         if (value != nullptr) {
            text = ValueOf<std::string>(value);
         }
         appSet |= HandleAppState(text, *app);
      } else if (Is(path, HalVmPaths::kGuest)) {
         // The guest object is matched by its exact path, and just its application heartbeat is
         // taken from it. A null object becomes an unset text, which the handler ignores.
         auto *guest = NarrowToType<Tamsk::Vm::GuestInfo>(value);
         heartbeatSet |= HandleAppHeartbeatStatus(
            guest != nullptr ? guest->appHeartbeatStatus : Pektra::Optional<std::string>(), *heartbeat);
      } else if (Is(path, HalVmPaths::kPerDatastoreUsage)) {
         // No configuration comes with this update, so null is passed and the handler obtains one
         // itself if it needs it.
         vmSet |= HandleDatastoreUsage(moId, vmId, value, nullptr, *vm);
      }
   }
   if (vmSet) {
      vms.push_back(vm);
   }
   if (heartbeatSet) {
      heartbeats.push_back(heartbeat);
   }
   if (appSet) {
      apps.push_back(app);
   }
}

// Works all or nothing: the three results are handed over at the very end, so a false return
// leaves the caller's references as they were. Failed reads of the configuration, runtime,
// heartbeat or storage, or a missing path, make the VM be ignored for now.
bool HalVmMonitor::AddVm(const std::string &moId, Ref<VmStateChange> &vmOut, Ref<VmHeartbeatStateChange> &heartbeatOut,
                         Ref<VmAppStateChange> &appOut) {
   Ref<Tamsk::Vm::ConfigInfo> config;
   Ref<Tamsk::Vm::RuntimeInfo> runtime;
   try {
      Ref<HalVm> proxy = Proxy();
      proxy->GetConfig(moId, config);
      proxy->GetRuntime(moId, runtime);
   } catch (const Brask::Exception &e) {
      Log(InvtLogger(), kLogWarning, "Failed to get config for vm %1: %2. Ignoring vm", moId, &e);
      return false;
   }

   HalDsMonitor &datastores = HalDsMonitor::GetInstance();
   std::string vmId;
   if (config) {
      // The datastore URLs of this configuration are passed on before its path is converted, since
      // the conversion goes through the same datastore monitor.
      datastores.UpdateDatastoreUrls(config->datastoreUrl.GetPtr());
      const std::string vmPath = config->files && config->files->vmPathName.isSet ? config->files->vmPathName.value
                                                                                  : std::string();
      vmId = datastores.DsPathToFilePath(vmPath, true);
   } else {
      Log(InvtLogger(), kLogInfo, "Vm config for %1 is null - trying to get cfgPath from summary", moId);
      try {
         Ref<Tamsk::Vm::Summary> summary;
         Proxy()->GetSummary(moId, summary);
         if (summary && summary->config) {
            vmId = datastores.DsPathToFilePath(summary->config->vmPathName, false);
         }
      } catch (const Brask::Exception &e) {
         Log(InvtLogger(), kLogError, "Failed to get summary for vm %1: %2", moId, &e);
         // Clearing the id sends a failed summary read to the check below, the same way out as a
         // summary without a configuration.
         vmId.clear();
      }
   }
   // The path is the VM's identity in the map and in the records, so a VM without one cannot be
   // tracked.
   if (vmId.empty()) {
      Log(InvtLogger(), kLogError, "Unable to determine cfg path for %1 - ignoring vm", moId);
      return false;
   }

   Ref<VmStateChange> vm(new VmStateChange());
   vm->_id = vmId;
   vm->_moId = moId;
   const bool poweredOn = runtime && runtime->powerState == Tamsk::VirtualMachine::PowerState::poweredOn;
   if (runtime) {
      // The power state is reduced to two values: whatever is not poweredOn is recorded as powered
      // off. Without runtime information the field is not touched at all.
      vm->_pwrState = poweredOn ? Inventory::Vm::kPoweredOn : Inventory::Vm::kPoweredOff;
      vm->_ftState = static_cast<uint32_t>(runtime->faultToleranceState.value);
      if (runtime->cleanPowerOff.isSet) {
         vm->_cleanPwrOff.SetValue(runtime->cleanPowerOff.value);
      } else {
         vm->_cleanPwrOff.SetNull();
      }
      vm->_cnxState = static_cast<uint32_t>(runtime->connectionState);
   }
   if (config) {
      std::optional<int64_t> overhead;
      // Overhead is worked out from the configuration just read, and just for a VM that is
      // running. In other cases the optional stays empty and the record says nothing about
      // overhead.
      if (poweredOn) {
         Inventory::GetStaticMemOverhead(vmId, config.GetPtr(), overhead);
      }
      SetReservation(config->memoryAllocation.GetPtr(), vm->_memRes);
      SetReservation(config->cpuAllocation.GetPtr(), vm->_cpuRes);
      if (overhead) {
         vm->_overhead = *overhead;
      }
      // Unusable fault-tolerance data is logged but does not stop the VM from being added.
      if (!ParseFtInfo(vmId, config->ftInfo.GetPtr(), *vm)) {
         Log(InvtLogger(), kLogError, "Invalid ftInfo for vm %1 with host vmid (%2)", vmId, moId);
      }
      Tamsk::Vm::VirtualHardware *hardware = config->hardware.GetPtr();
      LoadNetworkBackings(hardware != nullptr ? hardware->device.GetPtr() : nullptr, *vm);
      if (hardware != nullptr) {
         vm->_numCpu = hardware->numCPU;
         if (FEATURE_ENABLED(FEATURE_REMOTE_PLACEMENT)) {
            vm->_configuredMemoryMB = hardware->memoryMB;
         }
      }
   }

   auto heartbeatStatus = Tamsk::ManagedEntity::Status::gray;
   Pektra::Optional<std::string> appHeartbeat;
   Pektra::Optional<Tamsk::Vm::GuestInfo::ToolsStatus> tools;
   Pektra::Optional<std::string> appState;
   Pektra::Optional<bool> crashed;
   try {
      Proxy()->GetGuestHeartbeat(moId, heartbeatStatus, appHeartbeat, tools, appState, crashed);
   } catch (const Brask::Exception &e) {
      Log(InvtLogger(), kLogWarning, "Failed to get heartbeat status for vm %1 (%2): %3. Ignoring vm", vmId, moId, &e);
      return false;
   }
   Ref<VmHeartbeatStateChange> heartbeat(new VmHeartbeatStateChange());
   heartbeat->_id = vmId;
   heartbeat->_guestHeartbeatStatus = static_cast<uint32_t>(heartbeatStatus);
   // The result is ignored because a new VM's heartbeat record is sent in any case; an unset or
   // unknown text simply leaves the field alone. The same goes for the application state below.
   HandleAppHeartbeatStatus(appHeartbeat, *heartbeat);
   if (tools.isSet) {
      heartbeat->_toolsStatus = static_cast<uint32_t>(tools.value);
   }
   if (crashed.isSet) {
      heartbeat->_guestKernelCrashed.Set(crashed.value);
   }
   Ref<VmAppStateChange> app(new VmAppStateChange());
   app->_id = vmId;
   HandleAppState(appState, *app);

   Ref<Tamsk::Vm::StorageInfo> storage;
   try {
      Proxy()->GetStorage(moId, storage);
   } catch (const Brask::Exception &e) {
      Log(InvtLogger(), kLogWarning, "Failed to get storage info for vm %1 (%2): %3. Ignoring vm", vmId, moId, &e);
      return false;
   }
   if (storage) {
      // The configuration read above is passed along, which spares a second read. If it was null,
      // the handler looks for one itself. Without storage information the datastores stay unset.
      HandleDatastoreUsage(moId, vmId, storage->perDatastoreUsage.GetPtr(), config.GetPtr(), *vm);
   }
   vmOut = vm;
   heartbeatOut = heartbeat;
   appOut = app;
   return true;
}

bool HalVmMonitor::RemoveVm(const std::string &moId, Ref<VmStateChange> &out) {
   LogIfEnabled(InvtLogger(), kLogVerbose, "Removing vm %1", moId);
   std::string vmId;
   {
      // Lookup and erase happen under one hold of the lock, so two removals of the same VM cannot
      // both find the entry.
      ZarvMutexHold hold(_lock.GetPtr());
      auto found = moIdToPath.find(moId);
      if (found == moIdToPath.end()) {
         Log(InvtLogger(), kLogWarning, "Vm %1 is not in inventory", moId);
         // Without a map entry there is no path to identify the VM, so the interrupt carries the
         // moId instead. The false return keeps a removal record without an id out of the batch.
         Ref<ExecutionInterrupt> interrupt(new ExecutionInterrupt());
         interrupt->_moId = moId;
         interrupt->_removed.Set(true);
         QueueInterrupt(interrupt);
         return false;
      }
      // The path has to be copied before the erase, which invalidates the iterator.
      vmId = found->second;
      moIdToPath.erase(found);
   }
   out = new VmStateChange();
   out->_id = vmId;
   out->_removed.Set(true);
   return true;
}

bool HalVmMonitor::HandleReservationChange(const std::string &, const std::string &, const std::string &path,
                                           Pektra::Any *value, VmStateChange &change) {
   const bool cpu = IsPathPrefix(path, HalVmPaths::kCpuAllocation);
   TriState<int64_t> &field = cpu ? change._cpuRes : change._memRes;
   const std::string &whole = cpu ? HalVmPaths::kCpuAllocation : HalVmPaths::kMemoryAllocation;
   const std::string &reservation = cpu ? kCpuReservation : kMemoryReservation;
   // Other members of an allocation are not kept, so a change to one of them is reported as
   // nothing to pass on.
   if (!Is(path, whole) && !Is(path, reservation)) {
      return false;
   }
   // No value for either path, the whole allocation or its reservation, is recorded as an explicit
   // null.
   if (value == nullptr) {
      field.SetNull();
      return true;
   }
   if (Is(path, whole)) {
      auto *allocation = NarrowToType<Tamsk::ResourceAllocationInfo>(value);
      // A whole allocation that lacks a reservation leaves the field untouched, unlike the first
      // read of a VM, where SetReservation records a null.
      if (!allocation->reservation.isSet) {
         return false;
      }
      field.SetValue(allocation->reservation.value);
      return true;
   }
   // For example, config.cpuAllocation.reservation with the value 500 sets _cpuRes to 500 and
   // leaves _memRes alone.
   field.SetValue(ValueOf<int64_t>(value));
   return true;
}

bool HalVmMonitor::HandleRuntimeChange(const std::string &moId, const std::string &vmId, const std::string &path,
                                       Pektra::Any *value, VmStateChange &change) {
   if (Is(path, HalVmPaths::kRuntime)) {
      auto *runtime = NarrowToType<Tamsk::Vm::RuntimeInfo>(value);
      if (runtime == nullptr) {
         return false;
      }
      const bool poweredOn = runtime->powerState == Tamsk::VirtualMachine::PowerState::poweredOn;
      change._pwrState = poweredOn ? Inventory::Vm::kPoweredOn : Inventory::Vm::kPoweredOff;
      if (poweredOn) {
         // The overhead is looked up at the change to powered on. Repeated reports for a VM that
         // the inventory already has as running skip the calculation.
         OverheadAtPowerOn(moId, vmId, true, change);
      }
      change._ftState = static_cast<uint32_t>(runtime->faultToleranceState.value);
      if (runtime->cleanPowerOff.isSet) {
         change._cleanPwrOff.SetValue(runtime->cleanPowerOff.value);
      }
      change._cnxState = static_cast<uint32_t>(runtime->connectionState);
      return true;
   }
   if (Is(path, kPowerState)) {
      // A power state without a value says neither on nor off, so the record is left as it is.
      if (value == nullptr) {
         return false;
      }
      if (ValueOf<Tamsk::VirtualMachine::PowerState>(value) == Tamsk::VirtualMachine::PowerState::poweredOn) {
         change._pwrState = Inventory::Vm::kPoweredOn;
         OverheadAtPowerOn(moId, vmId, false, change);
      } else {
         change._pwrState = Inventory::Vm::kPoweredOff;
      }
      return true;
   }
   if (Is(path, kFaultToleranceState)) {
      if (value == nullptr) {
         return false;
      }
      change._ftState = static_cast<uint32_t>(ValueOf<Tamsk::VirtualMachine::FaultToleranceState>(value));
      return true;
   }
   if (Is(path, kCleanPowerOff)) {
      if (value == nullptr) {
         change._cleanPwrOff.SetNull();
      } else {
         change._cleanPwrOff.SetValue(ValueOf<bool>(value));
      }
      return true;
   }
   if (Is(path, HalVmPaths::kQuestion)) {
      return HandleVmQuestion(vmId, value);
   }
   if (Is(path, kConnectionState)) {
      if (value == nullptr) {
         return false;
      }
      try {
         // The value's type is examined at run time instead of being narrowed, so a value that is
         // not an enum is logged and skipped while the other changes of the same update still
         // count.
         const Pektra::Type *type = value->GetType();
         if (type == nullptr || type->GetKind() != Pektra::kKindEnum) {
            Log(InvtLogger(), kLogWarning, "Connection state update is corrupted (not ENUM). Ingore");
            return false;
         }
         change._cnxState = static_cast<uint32_t>(static_cast<const Pektra::EnumType *>(type)->GetOrdinalOf(value));
      } catch (const Brask::InvalidArgumentException &) {
         Log(InvtLogger(), kLogError, "Ignoring invalid connection state: %1", value->ToString());
         return false;
      }
      return true;
   }
   return false;
}

bool HalVmMonitor::HandleVmQuestion(const std::string &vmId, Pektra::Any *value) {
   if (value == nullptr) {
      return false;
   }
   // A VM can be in the map while its own record still waits in the inventory's queue, so the
   // inventory itself is asked. The question is dropped if it does not have the VM.
   if (!InventoryRecord(vmId)) {
      Log(InvtLogger(), kLogError, "[HandleVmQuestion] Vm %1 does not exist in the inventory", vmId);
      return false;
   }
   Ref<ExecutionInterrupt> interrupt(new ExecutionInterrupt());
   interrupt->_id = vmId;
   interrupt->_question = NarrowToType<Tamsk::Vm::QuestionInfo>(value);
   QueueInterrupt(interrupt);
   // The question reaches the execution manager through the interrupt alone.
   return false;
}

bool HalVmMonitor::HandleGuestKernelCrashed(const std::string &moId, Pektra::Any *value,
                                            VmHeartbeatStateChange &change) {
   if (value == nullptr) {
      change._guestKernelCrashed.Set(false);
      return false;
   }
   const bool crashed = ValueOf<bool>(value);
   change._guestKernelCrashed.Set(crashed);
   LogIfEnabled(InvtLogger(), kLogVerbose, "GuestKernelCrashed is %1 for VM %2", crashed, moId);
   return true;
}

bool HalVmMonitor::HandleToolsStatus(const std::string &moId, const std::string &vmId, const std::string &path,
                                     Pektra::Any *value, VmHeartbeatStateChange &change) {
   if (value == nullptr) {
      return false;
   }
   // The cast gives null for a value of another type, which is then logged and skipped here rather
   // than ending the whole update.
   if (auto *status = dynamic_cast<Pektra::Primitive<Tamsk::Vm::GuestInfo::ToolsStatus> *>(value)) {
      change._toolsStatus = static_cast<uint32_t>(status->GetValue());
      return true;
   }
   Log(InvtLogger(), kLogError, "Ignoring invalid tools status: %1, propPath: %2, VmId: %3, cfgPath: %4",
       value->ToString(), path, moId, vmId);
   return false;
}

// Shared by the first read and later updates. The text is turned into the ordinal of its enum
// constant; a false result means the record was not changed. An unset text is passed over
// silently, while an empty or unknown one is logged.
bool HalVmMonitor::HandleAppHeartbeatStatus(const Pektra::Optional<std::string> &text, VmHeartbeatStateChange &change) {
   if (!text.isSet) {
      return false;
   }
   if (text.value.empty()) {
      Log(InvtLogger(), kLogWarning, "Ignoring empty app heartbeat status");
      return false;
   }
   try {
      change._appHeartbeatStatus = static_cast<uint32_t>(
         Pektra::GetEnumType<Tamsk::VirtualMachine::AppHeartbeatStatusType>()->GetOrdinal(text.value));
   } catch (const Brask::InvalidArgumentException &) {
      Log(InvtLogger(), kLogError, "Ignoring invalid app heartbeat status: %1", text.value);
      return false;
   }
   return true;
}

bool HalVmMonitor::HandleAppState(const Pektra::Optional<std::string> &text, VmAppStateChange &change) {
   if (!text.isSet) {
      return false;
   }
   if (text.value.empty()) {
      Log(InvtLogger(), kLogWarning, "Ignoring empty app state");
      return false;
   }
   // An unknown name makes GetOrdinal throw. Catching that here limits the damage to this one
   // field, so the rest of the update is still used.
   try {
      change._appState =
         static_cast<uint32_t>(Pektra::GetEnumType<Tamsk::Vm::GuestInfo::AppStateType>()->GetOrdinal(text.value));
   } catch (const Brask::InvalidArgumentException &) {
      Log(InvtLogger(), kLogWarning, "Ignoring unknown app state: %1", text.value);
      return false;
   }
   return true;
}

bool HalVmMonitor::HandleDatastoreUsage(const std::string &moId, const std::string &vmId, Pektra::Any *value,
                                        Tamsk::Vm::ConfigInfo *config, VmStateChange &change) {
   if (value == nullptr) {
      Log(InvtLogger(), kLogWarning, "Datastore usage is NULL for %1", vmId);
      return false;
   }
   try {
      // An array of another element type gives null here, and the change is ignored with the VM's
      // earlier datastores left in place.
      auto *usages = dynamic_cast<Pektra::DataArray<Tamsk::Vm::StorageInfo::UsageOnDatastore> *>(value);
      if (usages == nullptr) {
         Log(InvtLogger(), kLogError,
             "Datastore usage update is corrupted for %1 (no usageOnDatastore) Ignore the change.", vmId);
         return false;
      }
      const bool check = ZarvConfig::GetBool(true, "ravik.enableSwapOnlyCheck");
      std::set<std::string> disks;
      bool haveConfig = config != nullptr;
      // The configuration matters for this check alone, so with the setting off none is fetched.
      if (check) {
         if (config != nullptr) {
            CollectDiskDatastores(config, disks);
         } else {
            Ref<Tamsk::Vm::ConfigInfo> read;
            try {
               Ref<HalVm> proxy = Proxy();
               // The cached configuration is tried first, and the full read from the host follows
               // just when the cache has none.
               proxy->GetCachedConfig(VmMoRef(moId).GetPtr(), read);
               if (!read) {
                  proxy->GetConfig(moId, read);
               }
            } catch (const Brask::Exception &e) {
               Log(InvtLogger(), kLogWarning,
                   "Failed to get config for vm %1 : %2Skipping the check for swap datastores", vmId, &e);
               // A failed read does not discard the usage update. The reference is reset so that
               // haveConfig becomes false and the list is built without knowledge of the disks.
               read = nullptr;
            }
            haveConfig = static_cast<bool>(read);
            CollectDiskDatastores(read.GetPtr(), disks);
         }
      }
      // A new map is built on each call and assigned at the end, so the record carries the
      // complete list of datastores, and an exception on the way leaves the field untouched.
      auto inUse = std::make_shared<Inventory::Vm::DatastoresInUse>();
      for (uint32_t i = 0; i < usages->GetLength(); ++i) {
         Tamsk::Vm::StorageInfo::UsageOnDatastore *usage = usages->Get(i);
         if (usage == nullptr || !usage->datastore) {
            continue;
         }
         const std::string key = usage->datastore->GetId();
         (*inUse)[std::make_shared<StringKey>(key)] = !check || !haveConfig || disks.count(key) == 0;
      }
      change._datastoresInUse = inUse;
   } catch (const Brask::InvalidArgumentException &) {
      Log(InvtLogger(), kLogError, "Ignoring invalid datastore usage value: %1, for %2", value->ToString(), vmId);
      return false;
   }
   return true;
}

// Gathers the ids of the datastores that hold the VM's virtual disks. A configuration without
// hardware or devices adds nothing, and two disks on one datastore give a single id because the
// result is a set.
void HalVmMonitor::CollectDiskDatastores(Tamsk::Vm::ConfigInfo *config, std::set<std::string> &out) {
   if (config == nullptr || !config->hardware || !config->hardware->device) {
      return;
   }
   Pektra::DataArray<Tamsk::Vm::Device::VirtualDevice> *devices = config->hardware->device.GetPtr();
   for (uint32_t i = 0; i < devices->GetLength(); ++i) {
      auto *disk = dynamic_cast<Tamsk::Vm::Device::VirtualDisk *>(devices->Get(i));
      if (disk == nullptr) {
         continue;
      }
      // Disks whose backing is not a file, or whose file names no datastore, cannot be tied to one
      // and are passed over.
      auto *file = dynamic_cast<Tamsk::Vm::Device::VirtualDevice::FileBackingInfo *>(disk->backing.GetPtr());
      if (file != nullptr && file->datastore) {
         out.insert(file->datastore->GetId());
      }
   }
}

}  // namespace Vask
