#pragma once

// What an isolated host does with its own VMs. Some time after the host declares itself isolated,
// every powered-on VM that is not part of an FT pair gets its isolation response ("powerOff" or
// "shutdown"), but only once another host is known to hold the VM's datastore (and so can restart
// the VM), and only after a power-off file tells the master why the VM went down. A datastore whose
// lock cannot be read gets its VMs terminated. The run stops at the first pass after isolation
// ended, or once every datastore and every started action has been dealt with.
//
// The run works on the long-task pool and keeps its thread for its whole course; every callback
// (lock checks, power-off files, host operations) holds a counted reference on the policy, so the
// policy outlives whatever it started.

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/inventory/inventoryOperationProvider.h"
#include "zarv/vask/ravik/inventory/vm.h"
#include "zarv/vask/ravik/policies/policy.h"
#include "zarv/common/vaskWorkQueue.h"

namespace Brask {
class Exception;
}

namespace Vask {
namespace Policies {

class ClusterConfigCache;

// One VM of a run and the response it is to get.
class VmIsolationInfo : public Brask::ObjectImpl {
public:
   VmIsolationInfo(const Brask::Ref<Inventory::Vm> &vm_, const std::string &isolationResponse_)
       : vm(vm_), isolationResponse(isolationResponse_) {}

   Brask::Ref<Inventory::Vm> vm;
   std::string isolationResponse;
};

// The VMs of one datastore in a run.
class DatastoreIsolationInfo : public Brask::ObjectImpl {
public:
   // Monotonic microseconds of the last lock check this run issued; 0 before the first.
   uint64_t lastCheckTime = 0;
   // The inventory's datastore type; 0 when the inventory does not know the datastore.
   uint32_t datastoreType = 0;
   std::vector<Brask::Ref<VmIsolationInfo>> vms;
};

// The decision of a run: the VMs to act on, by datastore name.
class IsolationResponseInfo : public Brask::ObjectImpl {
public:
   std::unordered_map<std::string, Brask::Ref<DatastoreIsolationInfo>> datastores;
};

// One guest shutdown in progress.
class VmShutdownInfo : public Brask::ObjectImpl {
public:
   VmShutdownInfo(const Brask::Ref<Inventory::Vm> &vm_, uint64_t startTime_) : vm(vm_), startTime(startTime_) {}

   Brask::Ref<Inventory::Vm> vm;
   uint64_t startTime;
   // Set by the host-operation thread, read by the run.
   std::atomic<bool> failed{false};
};

class LocalIsolationPolicy : public Policy,
                             public Notifications::NotificationHandler<Notifications::IsolationChange>,
                             public Brask::ObjectImpl {
public:
   using LockState = Cluster::ClusterManager::LockState;
   using PowerOffFileOpStatus = Cluster::ClusterManager::PowerOffFileOpStatus;
   using VmList = std::vector<Brask::Ref<VmIsolationInfo>>;

   LocalIsolationPolicy(const Brask::Ref<Vask::WorkQueue> &workQueue,
                        const Brask::Ref<ClusterConfigCache> &clusterConfigCache);
   ~LocalIsolationPolicy() override;

   void Dump(const Notifications::DumpStateChange &request, uint32_t indent) override;

   // On the announcing thread: records the flag and, when isolation starts with no run pending,
   // asks for a state dump and schedules a run after the delay.
   void Handle(const Notifications::Notification<Notifications::IsolationChange> *notification) override;

   // The delayed run.
   void ApplyIsolationPolicy();
   // True when the run must end; then the run's lock states are forgotten and a new run may be
   // scheduled.
   bool CheckIsolationOver(bool force);
   void BuildIsolationResponseInfo(Brask::Ref<IsolationResponseInfo> &info);
   // "none", "powerOff" or "shutdown" (or what the settings name); disabled tells that the VM's
   // restart priority keeps an action from it.
   std::string GetVmIsolationResponse(const std::string &vmId, bool &disabled);
   void LogIsolationResponseInfo(const IsolationResponseInfo &info);
   // One pass over one datastore; true once its VMs have been acted on.
   bool CheckDatastore(const std::string &name, DatastoreIsolationInfo &ds);
   void LockCheckDone(const std::string &name, LockState state);
   void FirstLockCheckDone(const std::string &name, LockState state);

   // The actions.
   // Every power-off, guest shutdown and terminate first asks the inventory whether the VM is off
   // already; such a VM is left alone.
   void InitiateCreatePowerOffFiles(const VmList &vms);
   void PowerOffFileCreated(const std::string &vmId, PowerOffFileOpStatus status,
                            const Brask::Ref<VmIsolationInfo> &entry);
   void DoVmPowerOff(const std::string &vmId, bool afterShutdown);
   void PowerOffCompleteCallback(const std::string &vmId, bool afterShutdown);
   bool InitiateVmGuestShutdown(const Brask::Ref<Inventory::Vm> &vm, Brask::Ref<VmShutdownInfo> &info);
   void ProcessShutdownGuestResult(const Brask::Ref<VmShutdownInfo> &info);
   void CheckVmGuestShutdown();
   void TerminateVms(const VmList &vms);
   void DoVmTerminate(const std::string &vmId);
   void TerminateCompleteCallback(const std::string &vmId);
   // Cancels the power-off files not yet written once the host is no longer isolated; true while
   // files or shutdowns are outstanding.
   bool CancelPendingPowerOffFiles();

   // The host operations to use instead of the inventory's (tests).
   void SetOperationProvider(const Brask::Ref<Inventory::InventoryOperationProvider> &operations);

   // Monotonic microseconds at which the run (or its pending start) next wakes up; 0 while no run
   // is scheduled. Lets a test that moves a simulated clock wait until the run is idle again.
   int64_t GetNextWakeForTest() const { return _nextWake.load(); }
   bool IsScheduledForTest();
   size_t PendingPowerOffFilesForTest();
   size_t ShutdownsForTest();

protected:
   bool OnEnable() override;
   bool OnDisable() override;

private:
   using Handler = Notifications::NotificationHandler<Notifications::IsolationChange>;

   bool IsIsolated();
   // Sleeps the run's thread, telling tests when it wakes.
   void Sleep(uint32_t milliseconds);
   Brask::Ref<Inventory::InventoryOperationProvider> GetOperationProvider();
   // Whether the inventory has the VM powered off on this host now.
   bool IsKnownPoweredOff(const std::string &vmId);
   // True (and says so) when the VM is off already.
   bool SkipIfPoweredOff(const std::string &vmId);
   void PowerOffFailed(const std::string &vmId, const Brask::Exception *failure);
   void ShutdownFailed(const Brask::Ref<VmShutdownInfo> &info, const Brask::Exception *failure);
   // The isolation events, stamped with this host and the VM.
   void PostIsolationEvent(const std::string &vmId, const char *shutdownResult);

   Brask::Ref<Vask::WorkQueue> _workQueue;
   Brask::Ref<ClusterConfigCache> _clusterConfigCache;
   bool _isolated = false;
   bool _scheduled = false;
   std::unordered_map<std::string, LockState> _datastoreMap;
   std::unordered_set<std::string> _pendingPowerOffFiles;
   std::unordered_map<std::string, Brask::Ref<VmShutdownInfo>> _shutdownInfoMap;
   Brask::Ref<Inventory::InventoryOperationProvider> _operations;
   std::atomic<int64_t> _nextWake{0};
   Brask::Ref<ZarvMutex> _lock;
};

}  // namespace Policies
}  // namespace Vask
