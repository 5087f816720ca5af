// The isolation policy's actions on its VMs: the power-off files, the power-offs, guest shutdowns
// and terminates behind them, and the events that report them.

#include <set>
#include <string>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/dateTime.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/tamskTypes.h"
#include "zarv/vask/ravik/core/eventManager.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/policies/clusterConfigCache.h"
#include "zarv/vask/ravik/policies/localIsolationPolicy.h"

namespace Vask {
namespace Policies {

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace {

// Compared in CheckVmGuestShutdown with the inventory's powerState.
constexpr uint32_t kPoweredOff = 1;

// The message alone, without the newline a fault's message ends in: the line is the policy's.
std::string MessageOf(const Brask::Exception *failure) {
   // A null failure gives an empty message, so callbacks can pass on what they got unchecked.
   // "Failed.\n" becomes "Failed.".
   std::string text = failure != nullptr ? failure->GetMessage() : std::string();
   while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
      text.pop_back();
   }
   return text;
}

// A null failure, or one that is not a method fault, gives false: dynamic_cast of a null pointer
// is null.
bool IsInvalidPowerState(const Brask::Exception *failure) {
   const auto *fault = dynamic_cast<const Pektra::MethodFault::Exception *>(failure);
   return fault != nullptr && dynamic_cast<const Tamsk::Fault::InvalidPowerState *>(fault->GetFault()) != nullptr;
}

}  // namespace

// A VM the inventory doesn't know counts as not off, so the response still goes ahead for it. If
// the host reports on and the cluster says off, the answer is false as well, because the host's
// report wins.
bool LocalIsolationPolicy::IsKnownPoweredOff(const std::string &vmId) {
   Brask::Ref<Inventory::Vm> vm;
   if (!Inventory::InventoryManagerImpl::GetInstance()->GetVm(vmId, vm)) {
      return false;
   }
   // This host's own report when it has one: the cluster's state may still name another host's run.
   const uint32_t state = vm->localPowerState.isSet ? vm->localPowerState.value : vm->powerState;
   return state == Inventory::Vm::kPoweredOff;
}

bool LocalIsolationPolicy::SkipIfPoweredOff(const std::string &vmId) {
   if (!IsKnownPoweredOff(vmId)) {
      return false;
   }
   LogPolicy(kLogVerbose, "VM %1 is poweredOff. Ignored for host isolation", vmId);
   return true;
}

// A null result makes the plain power-off event, used after a direct power-off or a terminate.
// With a result the event is the shutdown kind: "shutdown" when the guest went down in time,
// "poweredOff" when a power-off had to follow.
void LocalIsolationPolicy::PostIsolationEvent(const std::string &vmId, const char *shutdownResult) {
   Brask::Ref<Tamsk::Event::VmPowerOffOnIsolationEvent> event;
   if (shutdownResult != nullptr) {
      Brask::Ref<Tamsk::Event::VmShutdownOnIsolationEvent> shutdown(new Tamsk::Event::VmShutdownOnIsolationEvent());
      shutdown->shutdownResult = std::string(shutdownResult);
      event = shutdown;
   } else {
      event = Brask::MakeRef<Tamsk::Event::VmPowerOffOnIsolationEvent>();
   }
   event->key = 0;
   event->chainId = 0;
   event->createdTime = Brask::DateTime::Now();
   std::string hostId;
   Brask::Ref<Cluster::ClusterManager> cluster = Cluster::ClusterManager::Get();
   if (cluster) {
      cluster->GetHostId(hostId);
   }
   Brask::Ref<Tamsk::Event::HostEventArgument> isolatedHost(new Tamsk::Event::HostEventArgument());
   Pektra::MoRef::Get(isolatedHost->host, Pektra::GetManagedType<Tamsk::HostSystem>(), hostId);
   event->isolatedHost = isolatedHost;
   EventManagerImpl::Get()->LogEvent(event.GetPtr());
   Tamsk::Event::Event::SetVmArgument(event.GetPtr(), vmId);
   EventManagerImpl::Get()->LogEventAsync(Brask::Ref<Tamsk::Event::Event>(event));
}

void LocalIsolationPolicy::InitiateCreatePowerOffFiles(const VmList &all) {
   // The VMs were chosen when the run began; one its user or guest powered off since then must not
   // get a file, by which the master would restart it.
   VmList vms;
   for (const Brask::Ref<VmIsolationInfo> &entry : all) {
      if (!SkipIfPoweredOff(entry->vm->id)) {
         vms.push_back(entry);
      }
   }
   {
      // All ids go in before the first file is started. PowerOffFileCreated erases its id, and if
      // it ran ahead of the insert the id would stay behind and the run would keep waiting for it.
      ZarvMutexHold hold(_lock.GetPtr());
      for (const Brask::Ref<VmIsolationInfo> &entry : vms) {
         _pendingPowerOffFiles.insert(entry->vm->id);
      }
   }
   Brask::Ref<Cluster::ClusterManager> cluster = Cluster::ClusterManager::Get();
   Brask::Ref<LocalIsolationPolicy> self(this);
   for (const Brask::Ref<VmIsolationInfo> &entry : vms) {
      const std::string &vmId = entry->vm->id;
      LogPolicy(kLogVerbose, "Creating power-off file for %1", vmId);
      // The callback holds counted references to the policy and the entry, so both outlive this
      // call and the run's own list.
      bool started =
         cluster->CreatePowerOffFile(vmId, [self, entry](const std::string &id, PowerOffFileOpStatus status) {
            self->PowerOffFileCreated(id, status, entry);
         });
      // No callback will clear the id here, so it is erased at once; this VM gets no response at
      // all.
      if (!started) {
         LogPolicy(kLogError, "Failed to initiate create power-off file for %1. Not applying isolation response", vmId);
         ZarvMutexHold hold(_lock.GetPtr());
         _pendingPowerOffFiles.erase(vmId);
      }
   }
}

// Goes on once the file's fate is known: written leads to the configured power-off or shutdown,
// any other status to a terminate. BuildIsolationResponseInfo lets through no response but
// "powerOff" and "shutdown", so the two branches are enough.
void LocalIsolationPolicy::PowerOffFileCreated(const std::string &vmId, PowerOffFileOpStatus status,
                                               const Brask::Ref<VmIsolationInfo> &entry) {
   Brask::Ref<VmShutdownInfo> info;
   if (status == Cluster::ClusterManager::kPowerOffFileDone && SkipIfPoweredOff(vmId)) {
      // Off by someone else while the file was written: the file must not have the master restart it.
      Cluster::ClusterManager::Get()->RemovePowerOffFile(vmId);
   } else if (status == Cluster::ClusterManager::kPowerOffFileDone) {
      if (entry->isolationResponse == "powerOff") {
         DoVmPowerOff(vmId, false);
      } else if (entry->isolationResponse == "shutdown") {
         InitiateVmGuestShutdown(entry->vm, info);
      }
   } else {
      DoVmTerminate(vmId);
   }
   // Taken after the actions, so they run without this lock. The shutdown is recorded and the
   // pending id dropped under one hold; otherwise CancelPendingPowerOffFiles could find both empty
   // in between and end the run with a guest still shutting down.
   ZarvMutexHold hold(_lock.GetPtr());
   if (info) {
      _shutdownInfoMap[vmId] = info;
   }
   _pendingPowerOffFiles.erase(vmId);
}

void LocalIsolationPolicy::DoVmPowerOff(const std::string &vmId, bool afterShutdown) {
   // After a guest shutdown the file stays: the VM may be off by that shutdown.
   if (SkipIfPoweredOff(vmId)) {
      if (!afterShutdown) {
         Cluster::ClusterManager::Get()->RemovePowerOffFile(vmId);
      }
      return;
   }
   LogPolicy(kLogVerbose, "Powering off %1", vmId);
   Brask::Ref<LocalIsolationPolicy> self(this);
   // A failure can come as an exception from the call or later through the callback; both end in
   // PowerOffFailed, so the file is removed either way.
   try {
      GetOperationProvider()->PowerOffAsync(
         vmId, [self, vmId, afterShutdown] { self->PowerOffCompleteCallback(vmId, afterShutdown); },
         [self, vmId](Brask::Exception *failure) { self->PowerOffFailed(vmId, failure); });
   } catch (const Brask::Exception &e) {
      PowerOffFailed(vmId, &e);
   }
}

void LocalIsolationPolicy::PowerOffFailed(const std::string &vmId, const Brask::Exception *failure) {
   // A VM that went off between the look at its state and the call is no failure of the response;
   // the host refuses the call for it, with its own fault or with its service's system error.
   const bool alreadyOff = IsInvalidPowerState(failure) || IsKnownPoweredOff(vmId);
   LogPolicy(alreadyOff ? kLogInfo : kLogError, "Power off vm %1 failed: %2", vmId, MessageOf(failure));
   // The VM keeps running, or someone else powered it off: either way the master must not restart it.
   Cluster::ClusterManager::Get()->RemovePowerOffFile(vmId);
}

// A direct power-off posts the plain event, one that followed a guest shutdown posts the shutdown
// event with "poweredOff".
void LocalIsolationPolicy::PowerOffCompleteCallback(const std::string &vmId, bool afterShutdown) {
   LogPolicy(kLogInfo, "Power off vm %1 completed", vmId);
   PostIsolationEvent(vmId, afterShutdown ? "poweredOff" : nullptr);
}

// Hands back a record of the shutdown and its start time, for the caller to put in the map that
// CheckVmGuestShutdown polls. If the call throws, the record is emptied, so nothing is tracked,
// and a power-off is tried at once.
bool LocalIsolationPolicy::InitiateVmGuestShutdown(const Brask::Ref<Inventory::Vm> &vm,
                                                   Brask::Ref<VmShutdownInfo> &info) {
   info = Brask::MakeRef<VmShutdownInfo>(vm, static_cast<uint64_t>(Brask::System::GetClock().MonotonicMicros()));
   const std::string vmId = vm->id;
   LogPolicy(kLogVerbose, "Shutting down %1", vmId);
   Brask::Ref<LocalIsolationPolicy> self(this);
   // The callbacks need a reference of their own, since info belongs to the caller and is emptied
   // on failure.
   Brask::Ref<VmShutdownInfo> held = info;
   try {
      GetOperationProvider()->ShutdownGuestAsync(
         vmId, [self, held] { self->ProcessShutdownGuestResult(held); },
         [self, held](Brask::Exception *failure) { self->ShutdownFailed(held, failure); });
   } catch (const Brask::Exception &e) {
      LogPolicy(kLogError, "Failed to issue ShutdownGuestAsync operation for %1: %2", vmId, MessageOf(&e));
      info = Brask::Ref<VmShutdownInfo>();
      DoVmPowerOff(vmId, true);
      return false;
   }
   return true;
}

// May run before PowerOffFileCreated has put the record in the map, where an erase would be lost,
// so the failure is marked on the shared record instead. The mark is set before the power-off;
// CheckVmGuestShutdown then drops the VM without posting "shutdown" beside the "poweredOff" event.
void LocalIsolationPolicy::ShutdownFailed(const Brask::Ref<VmShutdownInfo> &info, const Brask::Exception *failure) {
   LogPolicy(kLogError, "Failed to initiate shutdown of vm %1, %2", info->vm->id, MessageOf(failure));
   info->failed.store(true);
   DoVmPowerOff(info->vm->id, true);
}

// The request was accepted, which doesn't mean the guest is down; CheckVmGuestShutdown finds that
// out from the inventory.
void LocalIsolationPolicy::ProcessShutdownGuestResult(const Brask::Ref<VmShutdownInfo> &info) {
   LogPolicy(kLogVerbose, "Initiated guest OS shutdown for %1", info->vm->id);
}

// Called once a pass to settle the tracked shutdowns: a VM that is off is reported, one past the
// timeout is powered off, the rest wait. The option is in seconds, so 300 gives 300000000
// microseconds.
void LocalIsolationPolicy::CheckVmGuestShutdown() {
   uint64_t now = static_cast<uint64_t>(Brask::System::GetClock().MonotonicMicros());
   Vask::ClusterOptions options;
   _clusterConfigCache->GetClusterOptions(options);
   int64_t timeout = static_cast<int64_t>(options.isolationShutdownTimeout) * 1000000;

   std::unordered_map<std::string, Brask::Ref<VmShutdownInfo>> shutdowns;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      // The loop works on a copy, so it can look into the inventory without the lock, and untrack
      // can erase from the real map without upsetting the iteration.
      shutdowns = _shutdownInfoMap;
   }
   std::set<std::string> completed;
   std::set<std::string> powerOff;
   Brask::Ref<Inventory::InventoryManagerImpl> inventory = Inventory::InventoryManagerImpl::GetInstance();
   auto untrack = [this](const std::string &vmId) {
      ZarvMutexHold hold(_lock.GetPtr());
      _shutdownInfoMap.erase(vmId);
   };
   for (const auto &[vmId, info] : shutdowns) {
      Brask::Ref<Inventory::Vm> vm;
      if (!inventory->GetVm(vmId, vm)) {
         LogPolicy(kLogWarning, "Cannot find vm %1, skipping isolation response!", vmId);
         untrack(vmId);
      } else if (vm->powerState == kPoweredOff) {
         if (!info->failed.load()) {
            completed.insert(vmId);
         }
         untrack(vmId);
      } else if (static_cast<int64_t>(now - info->startTime) > timeout) {
         powerOff.insert(vmId);
         // Dropped from the map before the power-off is issued, so the next pass doesn't issue it
         // again.
         untrack(vmId);
      }
   }
   for (const std::string &vmId : completed) {
      PostIsolationEvent(vmId, "shutdown");
   }
   for (const std::string &vmId : powerOff) {
      DoVmPowerOff(vmId, true);
   }
}

// Used when the lock check failed or timed out. No power-off file is written on this path.
void LocalIsolationPolicy::TerminateVms(const VmList &vms) {
   LogPolicy(kLogInfo, "Terminating %1 vms", static_cast<uint64_t>(vms.size()));
   for (const Brask::Ref<VmIsolationInfo> &entry : vms) {
      DoVmTerminate(entry->vm->id);
   }
}

void LocalIsolationPolicy::DoVmTerminate(const std::string &vmId) {
   if (SkipIfPoweredOff(vmId)) {
      return;
   }
   LogPolicy(kLogVerbose, "Terminating %1", vmId);
   Brask::Ref<LocalIsolationPolicy> self(this);
   try {
      // Failure is just logged, whether thrown or reported later: no file is removed and nothing
      // is retried here.
      GetOperationProvider()->TerminateAsync(
         vmId, [self, vmId] { self->TerminateCompleteCallback(vmId); },
         [vmId](Brask::Exception *failure) {
            LogPolicy(kLogError, "Terminate for %1 failed: %2", vmId, MessageOf(failure));
         });
   } catch (const Brask::Exception &e) {
      LogPolicy(kLogError, "Terminate for %1 failed: %2", vmId, MessageOf(&e));
   }
}

void LocalIsolationPolicy::TerminateCompleteCallback(const std::string &vmId) {
   LogPolicy(kLogInfo, "Terminate for %1 succeeded", vmId);
   PostIsolationEvent(vmId, nullptr);
}

// Returns whether files or guest shutdowns are still outstanding, which keeps the run going. It
// cancels files only when the host is no longer isolated: with two files pending on an isolated
// host it cancels none and returns true.
bool LocalIsolationPolicy::CancelPendingPowerOffFiles() {
   std::vector<std::string> pending;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      if (!_isolated) {
         pending.assign(_pendingPowerOffFiles.begin(), _pendingPowerOffFiles.end());
      }
   }
   std::vector<std::string> cancelled;
   if (!pending.empty()) {
      Brask::Ref<Cluster::ClusterManager> cluster = Cluster::ClusterManager::Get();
      for (const std::string &vmId : pending) {
         // An id whose cancel is refused stays in the set until PowerOffFileCreated erases it.
         if (cluster->CancelStatus(vmId) == 0) {
            LogPolicy(kLogInfo, "Cancelled isolation response for %1", vmId);
            cancelled.push_back(vmId);
         }
      }
   }
   ZarvMutexHold hold(_lock.GetPtr());
   for (const std::string &vmId : cancelled) {
      _pendingPowerOffFiles.erase(vmId);
   }
   return !_pendingPowerOffFiles.empty() || !_shutdownInfoMap.empty();
}

}  // namespace Policies
}  // namespace Vask
