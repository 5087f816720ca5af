/*
 * Watches the VMs in the host's VM folder and carries out calls on single VMs at the
 * host-management service. GetFilterSpec says what to watch; ProcessUpdates takes the resulting
 * batches, brings the property cache up to date without the storage usage, and only then notifies
 * the monitor. Operations go through a stub obtained for the call and property reads through the
 * property collector, neither of them touching the cache, while GetCachedConfig answers from the
 * cache alone. QueryOverheadEx depends on the host proxy as well, for the host's capability. A
 * mutex guards the process-wide instance, but not the members of a proxy.
 */
#include "zarv/vask/ravik/inventory/hal/halVm.h"

#include <mutex>
#include <vector>

#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/pektra/fieldOps.h"
#include "tamsk/lib/pektra/propertyPath.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"
#include "zarv/vask/ravik/inventory/hal/halHost.h"
#include "zarv/vask/ravik/inventory/halVmMonitor.h"

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using Brask::Service::Log;

namespace HalVmPaths {
// These are objects with constructors, so initializers of globals in other source files should not
// count on them being ready.
const std::string kRuntime = "runtime";
const std::string kConfig = "config";
const std::string kCapability = "capability";
const std::string kGuestHeartbeatStatus = "guestHeartbeatStatus";
const std::string kPerDatastoreUsage = "storage.perDatastoreUsage";
const std::string kGuest = "guest";
const std::string kAppHeartbeatStatus = "guest.appHeartbeatStatus";
const std::string kOnlineStandby = "runtime.onlineStandby";
const std::string kAppState = "guest.appState";
const std::string kGuestKernelCrashed = "guest.guestKernelCrashed";
const std::string kCpuAllocation = "config.cpuAllocation";
const std::string kMemoryAllocation = "config.memoryAllocation";
const std::string kToolsStatus = "guest.toolsStatus";
const std::string kQuestion = "runtime.question";
// A property of the folder, not of a VM: the filter's traversal follows it from the folder to the
// VMs.
const std::string kChildEntity = "childEntity";
}  // namespace HalVmPaths

namespace {

// Guards processVm alone, in Get and Set.
std::mutex processMutex;
Ref<HalVm> processVm;

Brask::Service::Logger *HalLogger() {
   // Kept for the life of the process.
   static Brask::Service::Logger *logger = Vask::GetLogger("Hal").Detach();
   return logger;
}

// Nothing is kept here between calls, so each operation asks for a stub on the connection of that
// moment.
Ref<Tamsk::VirtualMachine> Stub(const std::string &vmId) {
   Ref<Tamsk::VirtualMachine> vm;
   HalCnx::GetStub<Tamsk::VirtualMachine>(vmId, vm);
   return vm;
}

// The stubs carry the operations; a property is read through the service's property collector on
// the same adapter, after the same checks.
Ref<Pektra::Any> ReadValue(const std::string &vmId, const std::string &path) {
   // Fetched once and used for both the stub and the read, so the two cannot end up on different
   // connections if the agent reconnects in between.
   Ref<Pektra::StubAdapter> adapter;
   if (!HalCnx::GetStubAdapter(adapter)) {
      HalCnx::ThrowHostNotReachable();
   }
   Ref<Tamsk::VirtualMachine> vm;
   // The stub is needed only for its object reference, which tells the property collector what to
   // read.
   HalCnx::GetStubOnAdapter<Tamsk::VirtualMachine>(vmId, adapter.GetPtr(), vm);
   return HalCnx::ReadProperty(adapter.GetPtr(), HalCnx::GetServiceContent().GetPtr(), vm->_GetMoRef(), path);
}

// The type of out decides what the value is unpacked to, so callers must pass the type the
// property really has.
template <class T>
void ReadProperty(const std::string &vmId, const std::string &path, T &out) {
   Ref<Pektra::Any> value = ReadValue(vmId, path);
   Pektra::FieldOps::UnpackResult(value.GetPtr(), out);
}

// The properties that an update could not bring up to date in the cache, read again from the
// service and given back to the cache whole. A read that fails leaves the cached value as it was,
// until the property's next change or the next connection's full state.
void ReadStaleProperties(Pektra::PropertyCache &cache) {
   std::vector<Pektra::PropertyCache::StaleProperty> stale;
   cache.TakeStaleProperties(stale);
   if (stale.empty()) {
      return;
   }
   Ref<Pektra::DataArray<Pektra::Core::ObjectUpdate>> reads(new Pektra::DataArray<Pektra::Core::ObjectUpdate>());
   for (const Pektra::PropertyCache::StaleProperty &property : stale) {
      const std::string &vmId = property.obj->GetId();
      Ref<Pektra::Any> value;
      // Caught for each property on its own, so one VM that cannot be read neither stops the
      // remaining reads nor keeps ProcessUpdates from notifying the monitor.
      try {
         value = ReadValue(vmId, property.name);
      } catch (const Brask::Exception &e) {
         Log(HalLogger(), kLogError, "Failed to read %1 of %2 again: %3", property.name, vmId, e.GetMessage());
         continue;
      }
      Ref<Pektra::Core::Change> change(new Pektra::Core::Change());
      change->name = Pektra::PropertyPath(property.name);
      // The value read is the whole property, so it is assigned over the cached one and not merged
      // into it.
      change->op = Pektra::Core::PropertyChangeOp::assign;
      change->val = value;
      // One update for each property: two stale properties of the same VM give two updates with
      // one change each.
      Ref<Pektra::Core::ObjectUpdate> update(new Pektra::Core::ObjectUpdate());
      update->kind = Pektra::Core::ObjectUpdateKind::modify;
      update->obj = property.obj;
      update->GetChangeSet()->Append(change.GetPtr());
      reads->Append(update.GetPtr());
   }
   if (reads->GetLength() != 0) {
      // Straight to the cache and not through ProcessUpdates, so the monitor gets no batch for
      // these reads; it finds their values only by looking in the cache.
      cache.ApplyUpdateSet(reads);
   }
}

// A null change does not count as storage usage, so ForCache keeps it.
bool IsStorageUsage(const Pektra::Core::Change *change) {
   return change != nullptr && Pektra::IsPathPrefix(change->name.text, HalVmPaths::kPerDatastoreUsage);
}

// The update without its storage-usage changes: the update itself when it has none, a new one
// when some are left out, null when nothing of it needs to reach the cache.
Ref<Pektra::Core::ObjectUpdate> ForCache(Pektra::Core::ObjectUpdate *update) {
   // With changes to "runtime" and "storage.perDatastoreUsage", kept ends up with the first alone
   // and leftOut is true, so a new update with one change is returned.
   Ref<Pektra::DataArray<Pektra::Core::Change>> kept(new Pektra::DataArray<Pektra::Core::Change>());
   bool leftOut = false;
   if (update->changeSet) {
      for (uint32_t i = 0; i < update->changeSet->GetLength(); ++i) {
         Pektra::Core::Change *change = update->changeSet->Get(i);
         if (IsStorageUsage(change)) {
            leftOut = true;
         } else {
            kept->Append(change);
         }
      }
   }
   // This also covers an update without any changes, which must pass because its kind or missing
   // set can still matter to the cache.
   if (!leftOut) {
      return Ref<Pektra::Core::ObjectUpdate>(update);
   }
   const bool missing = update->missingSet && update->missingSet->GetLength() != 0;
   // Even with no change left, a leave must reach the cache so that it learns the object is gone,
   // and so must a missing set. For example, a modify that holds only storage usage is dropped,
   // but a leave with the same content is not.
   if (kept->GetLength() == 0 && update->kind != Pektra::Core::ObjectUpdateKind::leave && !missing) {
      return Ref<Pektra::Core::ObjectUpdate>();
   }
   // A new object, because the monitor is still to receive the original with its storage usage;
   // removing the changes in place would take them from the monitor too.
   Ref<Pektra::Core::ObjectUpdate> made(new Pektra::Core::ObjectUpdate());
   made->kind = update->kind;
   made->obj = update->obj;
   made->missingSet = update->missingSet;
   made->changeSet = kept;
   return made;
}

}  // namespace

// The monitor is held as a plain pointer and not owned, so one passed in must outlive the proxy.
HalVm::HalVm(Vask::HalMonitor *monitor)
    : _monitor(monitor != nullptr ? monitor : &Vask::Singleton<Vask::HalVmMonitor>::GetInstance()) {
   Pektra::CreatePropertyCache(true, cache);
}

HalVm::~HalVm() = default;

// The caller gets its own reference, which keeps the proxy alive even if Set replaces it
// meanwhile.
Ref<HalVm> HalVm::Get() {
   std::lock_guard<std::mutex> hold(processMutex);
   return processVm;
}

void HalVm::Set(const Ref<HalVm> &vm) {
   // Declared before the lock, so it is destroyed after the unlock: if this was the last
   // reference, the old proxy's destructor runs without the mutex held. Swapping the two lines
   // would run it under the lock.
   Ref<HalVm> released;
   std::lock_guard<std::mutex> hold(processMutex);
   released = processVm;
   processVm = vm;
}

void HalVm::ProcessUpdates(Pektra::DataArray<Pektra::Core::ObjectUpdate> *updates) {
   // Holds the batch until the monitor has been notified.
   Ref<Pektra::DataArray<Pektra::Core::ObjectUpdate>> received(updates);
   Ref<Pektra::DataArray<Pektra::Core::ObjectUpdate>> filtered(new Pektra::DataArray<Pektra::Core::ObjectUpdate>());
   // A null batch skips the loop and leaves the cache alone, but the monitor is still notified,
   // with a null reference.
   for (uint32_t i = 0; updates != nullptr && i < updates->GetLength(); ++i) {
      Pektra::Core::ObjectUpdate *update = updates->Get(i);
      if (update == nullptr) {
         continue;
      }
      Ref<Pektra::Core::ObjectUpdate> kept = ForCache(update);
      if (kept) {
         filtered->Append(kept.GetPtr());
      }
   }
   if (filtered->GetLength() != 0) {
      cache->ApplyUpdateSet(filtered);
      // Before the monitor, which may read the cache.
      ReadStaleProperties(*cache);
   }
   // The batch as it came, storage usage included. This runs on the caller's thread and waits for
   // any repeated reads above.
   _monitor->Notify(received);
}

void HalVm::GetFilterSpec(Ref<Pektra::Core::FilterSpec> &out) {
   Ref<Tamsk::Folder> folder = HalCnx::GetVmFolder();
   if (!folder) {
      HalCnx::ThrowHostCommunication();
   }
   // The traversal has no select set of its own, so it goes one level down and does not enter
   // folders within the folder.
   Ref<Pektra::Core::TraversalSpec> traversal(new Pektra::Core::TraversalSpec());
   traversal->name = std::string("children");
   traversal->type = Pektra::TypeName(Pektra::GetType<Tamsk::Folder>()->GetName());
   traversal->path = Pektra::PropertyPath(HalVmPaths::kChildEntity);
   traversal->skip = false;

   Ref<Pektra::Core::ObjectSpec> object(new Pektra::Core::ObjectSpec());
   object->obj = folder->_GetMoRef();
   // The folder is only the starting point and is not reported itself.
   object->skip = true;
   object->GetSelectSet()->Append(traversal.GetPtr());

   Ref<Pektra::Core::PropertySpec> property(new Pektra::Core::PropertySpec());
   property->type = Pektra::TypeName(Pektra::GetType<Tamsk::VirtualMachine>()->GetName());
   property->all = false;
   // Pointers, because an initializer list of strings would copy every one of them.
   for (const std::string *path :
        {&HalVmPaths::kRuntime, &HalVmPaths::kConfig, &HalVmPaths::kCapability, &HalVmPaths::kGuestHeartbeatStatus,
         &HalVmPaths::kPerDatastoreUsage, &HalVmPaths::kGuest, &HalVmPaths::kAppHeartbeatStatus,
         &HalVmPaths::kOnlineStandby, &HalVmPaths::kAppState, &HalVmPaths::kGuestKernelCrashed}) {
      property->GetPathSet()->Append(Pektra::PropertyPath(*path));
   }

   Ref<Pektra::Core::FilterSpec> filter(new Pektra::Core::FilterSpec());
   filter->GetPropSet()->Append(property.GetPtr());
   filter->GetObjectSet()->Append(object.GetPtr());
   out = filter;
}

bool HalVm::WantsPartialUpdates() { return ZarvConfig::GetBool(true, "ravik.partialVmUpdates"); }

void HalVm::PowerOn(const std::string &vmId, Ref<Pektra::MoRef> &task) { Stub(vmId)->PowerOnVM(nullptr, task); }

void HalVm::PowerOff(const std::string &vmId, Ref<Pektra::MoRef> &task) { Stub(vmId)->PowerOffVM(task); }

void HalVm::Terminate(const std::string &vmId) { Stub(vmId)->TerminateVM(); }

void HalVm::Reset(const std::string &vmId, Ref<Pektra::MoRef> &task) { Stub(vmId)->ResetVM(task); }

void HalVm::CreateScreenshot(const std::string &vmId, Ref<Pektra::MoRef> &task) { Stub(vmId)->CreateScreenshot(task); }

void HalVm::ShutdownGuest(const std::string &vmId, Ref<Pektra::MoRef> &task) {
   // Cleared before the call, so a task left from an earlier operation does not survive even when
   // the call throws.
   task = Ref<Pektra::MoRef>();
   Stub(vmId)->ShutdownGuest();
}

void HalVm::Reload(const std::string &vmId) { Stub(vmId)->Reload(); }

void HalVm::Unregister(const std::string &vmId) { Stub(vmId)->UnregisterVM(); }

void HalVm::GetRuntime(const std::string &vmId, Ref<Tamsk::Vm::RuntimeInfo> &out) {
   ReadProperty(vmId, HalVmPaths::kRuntime, out);
}

// The filter watches only the usage below "storage", and that is kept out of the cache, so the
// whole property has to come from the service.
void HalVm::GetStorage(const std::string &vmId, Ref<Tamsk::Vm::StorageInfo> &out) {
   ReadProperty(vmId, "storage", out);
}

void HalVm::GetSummary(const std::string &vmId, Ref<Tamsk::Vm::Summary> &out) { ReadProperty(vmId, "summary", out); }

// Makes two reads, so the heartbeat and the guest's values can be from slightly different moments.
// If the second read throws, heartbeatStatus has already been set.
void HalVm::GetGuestHeartbeat(const std::string &vmId, Tamsk::ManagedEntity::Status &heartbeatStatus,
                              Pektra::Optional<std::string> &appHeartbeatStatus,
                              Pektra::Optional<Tamsk::Vm::GuestInfo::ToolsStatus> &toolsStatus,
                              Pektra::Optional<std::string> &appState, Pektra::Optional<bool> &guestKernelCrashed) {
   ReadProperty(vmId, HalVmPaths::kGuestHeartbeatStatus, heartbeatStatus);
   Ref<Tamsk::Vm::GuestInfo> guest;
   ReadProperty(vmId, HalVmPaths::kGuest, guest);
   if (!guest) {
      return;
   }
   // All four come from the one read of "guest" and so agree with each other. A value the guest
   // does not have is copied as unset, replacing what the caller had.
   appHeartbeatStatus = guest->appHeartbeatStatus;
   toolsStatus = guest->toolsStatus;
   appState = guest->appState;
   guestKernelCrashed = guest->guestKernelCrashed;
}

void HalVm::GetConfig(const std::string &vmId, Ref<Tamsk::Vm::ConfigInfo> &out) {
   ReadProperty(vmId, HalVmPaths::kConfig, out);
}

void HalVm::Reconfigure(const std::string &vmId, Tamsk::Vm::ConfigSpec *spec, Ref<Pektra::MoRef> &task) {
   Stub(vmId)->ReconfigVM(spec, task);
}

void HalVm::Answer(const std::string &vmId, const std::string &questionId, const std::string &answerChoice) {
   Stub(vmId)->AnswerVM(questionId, answerChoice);
}

void HalVm::GetCachedConfig(Pektra::MoRef *vm, Ref<Tamsk::Vm::ConfigInfo> &out) {
   if (vm == nullptr) {
      return;
   }
   Ref<Pektra::Any> value;
   cache->GetProperty(vm->GetId(), HalVmPaths::kConfig, value);
   if (!value) {
      return;
   }
   // The cache hands out values of any type, so the type is checked here, and a wrong one throws
   // instead of looking like an unknown VM.
   auto *config = dynamic_cast<Tamsk::Vm::ConfigInfo *>(value.GetPtr());
   if (config == nullptr) {
      // For a polymorphic object typeid gives the actual type, so the exception names what the
      // cache really held.
      const auto &actual = *value.GetPtr();
      Brask::ThrowTypeMismatchException(typeid(Tamsk::Vm::ConfigInfo), typeid(actual));
   }
   // No copy is made here: out refers to the object the cache handed out, so callers should only
   // read it.
   out = config;
}

void HalVm::QueryOverheadEx(Tamsk::Vm::ConfigInfo *config, std::optional<int64_t> &out) {
   // Reset first, so each early return and a caught fault leave it unset and no older estimate
   // remains.
   out.reset();
   Ref<HalHost> host = HalHost::Get();
   Ref<Tamsk::Host::Capability> capability;
   if (host) {
      host->GetCapability(capability);
   }
   // Also taken when there is no host proxy. Past this point host is not null, since a capability
   // can only have come from it.
   if (!capability) {
      // No failure: the host has not reported it yet (the first pages of the connection's
      // updates can bring the VMs before the host), or reports none.
      Brask::Service::Logger *logger = HalLogger();
      if (logger->level >= kLogVerbose) {
         Log(logger, kLogVerbose, "Unable to get host capability");
      }
      return;
   }
   // An unset flag counts as unsupported.
   if (config == nullptr || !capability->cpuMemoryResourceConfigurationSupported.isSet ||
       !capability->cpuMemoryResourceConfigurationSupported.value) {
      return;
   }
   // Only the service's method faults are turned into an unset result; other exceptions, and those
   // of GetCapability above, reach the caller.
   try {
      out = host->QueryMemoryOverheadEx(config);
   } catch (const Pektra::MethodFault::Exception &e) {
      Brask::Service::Logger *logger = HalLogger();
      if (logger->level >= kLogError) {
         std::string message = e.GetMessage();
         // Drops line breaks at the end of the fault's text, so "busy\n\n" is logged as "busy";
         // those inside the text stay.
         while (!message.empty() && message.back() == '\n') {
            message.pop_back();
         }
         Log(logger, kLogError, "Exception %1 occured while invoking queryOverheadEx", message);
      }
   }
}
