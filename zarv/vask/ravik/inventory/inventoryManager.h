#pragma once

// The agent's in-memory picture of its cluster: the hosts, VMs and datastores it knows and the
// relations between them. Every change is applied on the one-worker update queue
// "InventoryManagerUpdate" under "InventoryLock", and the records that changed something are
// announced after the lock is released and, on a slave, sent to the master.
//
// The operations come in groups (datastores, hosts, VMs, ...); each group keeps its fields and
// operations in its own block below and its bodies in its own source file.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/scheduledItem.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/common/zarvScheduledSingleCallback.h"
#include "zarv/vask/ravik/inventory/datastore.h"
#include "zarv/vask/ravik/inventory/dsStateChange.h"
#include "zarv/vask/ravik/inventory/host.h"
#include "zarv/vask/ravik/inventory/hostStateChange.h"
#include "zarv/vask/ravik/inventory/inventoryNotifications.h"
#include "zarv/vask/ravik/inventory/inventoryOperationProvider.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"
#include "zarv/vask/ravik/inventory/vm.h"
#include "zarv/vask/ravik/vaskWorkQueue.h"

namespace Tamsk {
class AboutInfo;
namespace Host {
class SystemResourceInfo;
}
}  // namespace Tamsk

namespace InventoryTesting {
class InventoryFixture;
}

class RavikTaskInfoListener;

namespace Vask {
class StatsProviderImpl;
template <class Listener>
class TamskOperationQueue;
namespace Inventory {

// The inventory's logger ("Invt").
Brask::Service::Logger *InvtLogger();

class InventoryManagerImpl : public virtual Brask::ObjectImpl, public InventoryOperationProvider {
public:
   // The agent's role as the inventory last applied it.
   enum ClusterState : uint32_t {
      kUninitialized = 0,
      kStartup = 1,
      kSlave = 2,
      kMaster = 3,
      kIsolatedMaster = 4,
   };

   InventoryManagerImpl();
   ~InventoryManagerImpl() override;

   // The process-wide inventory. Code that reaches it before the module start finds one made on
   // first use, whose update queue runs at once.
   static Brask::Ref<InventoryManagerImpl> GetInstance();
   // The module start: replaces the process-wide inventory by a new empty one, registers its
   // message listeners and returns it. Its update queue waits for Start.
   static Brask::Ref<InventoryManagerImpl> Init();
   // Runs the work posted since Init (in order) and everything posted later, reads the settings,
   // makes the state-backup timer and starts following the host-agent connection.
   bool Start();

   // "__localhost__": the local host's key in every map of hosts.
   static const std::string &GetLocalHostId();

   // "InventoryLock" (rank 7): callers of the Find operations hold it.
   ZarvMutex *GetLock() const { return _lock.GetPtr(); }
   Vask::WorkQueue *GetUpdateQueue() const { return _updateQueue.GetPtr(); }

   // --- Cluster state ---
   uint32_t CurrentClusterState();
   // Records the agent's new role ("Cluster state changed to %1").
   void ApplyClusterState(uint32_t state);

   // --- Datastores ---
   // The shared record of the path, or null. The caller holds "InventoryLock".
   void FindDatastore(const std::string &path, Brask::Ref<Datastore> &out);
   // Merges the records into the inventory as datastores of the host; each list entry is left
   // pointing at the record the inventory holds. The caller holds "InventoryLock".
   void AddDatastoresToHost(std::vector<Brask::Ref<Datastore>> &datastores, const std::string &hostId);
   // True when the datastore left the inventory with its last host. The caller holds
   // "InventoryLock".
   bool RemoveDatastoreFromHost(const std::string &path, const std::string &hostId);
   // Private copies of the host's datastores.
   void GetDatastoresOnHost(const std::string &hostId, std::vector<Brask::Ref<Datastore>> &out);

   // --- Disabled datastores and lock states ---
   bool IsDatastoreMarkedDisabled(const std::string &path);
   // Marks the datastore disabled and queues its DISABLED record; false when it was marked already.
   bool MarkDatastoreDisabled(const std::string &path);
   // Unmarks a disabled datastore and queues its ENABLED record.
   void ClearDatastoreDisabled(const std::string &path);
   // One record per datastore whose lock state says something (path -> ClusterManager::LockState).
   void SetDatastoreLockState(const std::map<std::string, uint32_t> &states);

   // --- Datastore changes ---
   // One work item on the update queue with a copy of the list.
   void QueueDsChanges(const std::vector<Brask::Ref<Notifications::DsStateChange>> &changes);
   // On the update queue: applies each record under "InventoryLock", sends the kept ones to the
   // master on a slave, and announces them after the lock is released.
   void ApplyDsChanges(const std::vector<Brask::Ref<Notifications::DsStateChange>> &changes);

   // --- Hosts ---
   // The shared record of the host, or null. The caller holds "InventoryLock".
   Brask::Ref<Host> FindHost(const std::string &hostId);
   // A private copy of the host's record, or null.
   Brask::Ref<Host> GetHost(const std::string &hostId);
   // Stores each record under its id, replacing an earlier one; an empty id is skipped. The caller
   // holds "InventoryLock".
   void AddHosts(const std::vector<Brask::Ref<Host>> &hosts);
   // The hosts and their datastores leave the inventory. The caller holds "InventoryLock".
   void RemoveHosts(const std::set<std::string> &hostIds);
   // One work item on the update queue that applies the record.
   void QueueHostChange(const Brask::Ref<Notifications::HostStateChange> &change);
   // On the update queue: applies the record under "InventoryLock"; a record that changed something
   // is announced after the lock is released and, on a slave, sent to the master.
   void ApplyHostChange(const Brask::Ref<Notifications::HostStateChange> &change);

   // --- Statistics ---
   // The process's statistics provider, made on first use.
   Brask::Ref<StatsProviderImpl> GetStatsProvider();

   // --- Cluster configuration ---
   // Passes on what the host-agent layer reads of the options: the maximum object updates of a
   // wait, the component-health switch and the interval of its checks.
   void Handle(const Notifications::Notification<Notifications::ClusterConfigChange> *notification);

   // --- VMs ---
   // A private copy of the VM's record (without its component-health connection), only when the
   // VM is known and has a host-agent MoId.
   bool GetLocalVm(const std::string &vmId, Brask::Ref<Vm> &out);
   // The inventory's own records of the host's VMs.
   void GetVmsOnHost(const std::string &hostId, std::vector<Brask::Ref<Vm>> &out);
   // Adds the records as the host's VMs, replacing records of the same ids.
   void AddVmsToHost(const std::vector<Brask::Ref<Vm>> &vms, const std::string &hostId);
   // Merges one change into its VM's record and its host associations, rewriting the change into
   // what its listeners are told; true when it is to be announced. vnicReservationDecreased tells
   // whether a vNIC's reserved bandwidth went down. The caller holds "InventoryLock".
   bool ApplyVmChange(Notifications::VmStateChange &change, bool &vnicReservationDecreased);
   // The caller holds "InventoryLock" for the operations below. An empty host id associates the
   // VM with no host (it only enters the inventory).
   void AddVmToHost(const Brask::Ref<Vm> &vm, const std::string &hostId, const std::string &moId);
   // Dissociates the VM from the host (none for an empty id); with no host left the VM leaves the
   // inventory (forced, or not desired protected) or becomes "unknown". False when the VM is still
   // on other hosts, or the host did not hold it.
   bool RemoveVmFromHost(const std::string &vmId, const std::string &hostId, bool force);
   void SetVm(const Brask::Ref<Vm> &vm, const std::string &vmId);
   void EraseVm(const std::string &vmId);
   // A partitioned host's report of its powered-on VMs against the inventory: a change "powered
   // on" for each VM the inventory does not have there, "unknown" for each powered-on VM it has
   // there that the host did not report.
   void ReconcileHostVms(const std::string &hostId, const std::unordered_set<std::string> &poweredOnVmIds,
                         std::vector<Brask::Ref<Notifications::VmStateChange>> &out);
   // On the update queue: applies the batch under "InventoryLock", sends each change it announces
   // to the master (on a slave, still under the lock), then announces them as one batch (also an
   // empty one) after the lock is released.
   void ApplyVmStateChanges(const std::vector<Brask::Ref<Notifications::VmStateChange>> &changes);

   // --- Core: host-agent connection, resource pool, state backup ---
   // One work item on the update queue that applies the connection state.
   void QueueHostAgentCnxChange(uint32_t state);
   // On the update queue: a new connection empties the inventory (the local host's record stays),
   // marks the local host Live and announces HostAgentCnxChange 2 and the local HostStateChange; a
   // lost one announces HostAgentCnxChange 0. A repeated state does nothing.
   void ProcessHostAgentCnxChange(uint32_t state);
   // One work item applying a copy of the list.
   void QueueVmChanges(const std::vector<Brask::Ref<Notifications::VmStateChange>> &changes);
   // Arms the state-backup timer unless it is armed already: requests within the delay collapse.
   void RescheduleBackup() override;
   // The timer's body: at most one configuration sync per 600 s reaches the host agent.
   void RunStateBackup();
   // The cluster state without the lock.
   uint32_t GetClusterState() const { return _clusterState; }

   // --- VM operations (InventoryOperationProvider) ---
   void PowerOnVm(const std::string &vmId, Brask::Ref<Pektra::MoRef> &task) override;
   void ReconfigureVm(const std::string &vmId, Tamsk::Vm::ConfigSpec *spec, Brask::Ref<Pektra::MoRef> &task) override;
   // Refused (CannotAccessVmComponent) when this host cannot reach the VM's home datastore.
   void CreateScreenshot(const std::string &vmId, Brask::Ref<Pektra::MoRef> &task) override;
   void AnswerVmQuestion(const std::string &vmId, const std::string &questionId,
                         const std::string &answerChoice) override;
   void ReloadVm(const std::string &vmId) override;
   void UnregisterVm(const std::string &vmId) override;
   void GetVmConfig(const std::string &vmId, Brask::Ref<Tamsk::Vm::ConfigInfo> &out) override;
   // Queued; the VM is looked up when the item starts, not when the operation is called.
   void PowerOnAsync(const std::string &vmId, const CompletionCallback &onDone, const ErrorCallback &onError) override;
   void PowerOffAsync(const std::string &vmId, const CompletionCallback &onDone, const ErrorCallback &onError) override;
   void TerminateAsync(const std::string &vmId, const CompletionCallback &onDone,
                       const ErrorCallback &onError) override;
   void ShutdownGuestAsync(const std::string &vmId, const CompletionCallback &onDone,
                           const ErrorCallback &onError) override;
   void ResetAsync(const std::string &vmId, const CompletionCallback &onDone, const ErrorCallback &onError) override;
   void CreateScreenshotAsync(const std::string &vmId, const ScreenshotCallback &onDone,
                              const ErrorCallback &onError) override;
   void ReconfigureAsync(const std::string &vmId, Tamsk::Vm::ConfigSpec *spec, const CompletionCallback &onDone,
                         const ErrorCallback &onError) override;
   void RegisterVmAsync(const std::string &cfgPath, const Pektra::Optional<std::string> &name,
                        const CompletionCallback &onDone, const ErrorCallback &onError) override;
   void StartSecondaryOnRemoteHost(Vm *vm, const std::string &secondaryCfgPath, const std::string &host, int32_t port,
                                   const std::string &sslThumbprint, const CompletionCallback &onDone,
                                   const ErrorCallback &onError) override;
   // On a slave: the VM's current state goes to the master, after the changes posted before.
   void ReportRavikPowerOff(const std::string &vmId);
   // The VMs the agent is powering off ("Adding %1 to powering off set", "Removed %1 from
   // powering off set"). Removal takes _lock unless the calling thread holds it; IsPoweringOff
   // needs it held.
   void AddToPoweringOffSet(const std::string &vmId);
   void RemoveFromPoweringOffSet(const std::string &vmId);
   bool IsPoweringOff(const std::string &vmId);

   // --- Operations of later steps: declared here, failing until they are built ---
   void QueueClusterChange(uint32_t state);
   void UpdateSlaveState(const std::string &hostId, const std::optional<uint32_t> &state);
   void QueueVmHeartbeatChanges(const std::vector<Brask::Ref<Notifications::Change>> &changes);
   void QueueVmAppStateChanges(const std::vector<Brask::Ref<Notifications::Change>> &changes);
   void QueueVmSnapshotRequest(const std::string &vmId);
   void QueueVmReservationRequest(const Brask::Ref<Notifications::VmReservationRequest> &request);
   void QueueInitialProtectedList(const std::string &datastore, const std::vector<Brask::Ref<Vm>> &vms);
   void RegisterVm(const std::string &cfgPath, const Pektra::Optional<std::string> &name,
                   Brask::Ref<Pektra::MoRef> &task) override;
   bool ConfigureFirewall(bool open, uint32_t tcpPort, uint32_t udpPort) override;
   void StartSecondaryVm(Vm *vm, const std::string &secondaryCfgPath, const std::string &host, int32_t port,
                         const std::string &sslThumbprint, Brask::Ref<Pektra::MoRef> &task) override;
   void UpdateSslThumbprintInfo(Tamsk::Host::SslThumbprintInfo *info,
                                const Pektra::Optional<std::string> &action) override;
   bool IsHostAgentApiCompatible(const Pektra::Version *version) override;
   bool IsVmCleanlyPoweredOff(const std::string &vmId) override;
   void LoadDvsPorts(const std::string &switchId, const std::string &portKey, const std::string &location) override;
   // The caller holds "InventoryLock".
   bool CanHostAccessVmHomeDatastore(const std::string &hostId, const std::string &vmId, bool checkFtPeer);
   void SendVmStateToMaster(const std::string &vmId);

private:
   friend class InventoryTesting::InventoryFixture;

   // Empties the maps of hosts, VMs and datastores when the host agent (re)connects; the local
   // host's record, the marks, disabled datastores, agent VMs and flags stay. The caller holds
   // _lock.
   void ClearInventory();
   // Raises the agent's resource pool on a host of the embedded product line 5 to the configured
   // memory limit, once per process.
   void ConfigureResources();

   // The VM applier's power-state rules: true when the apply stops there with result. The caller
   // holds _lock.
   bool ApplyVmPowerState(Notifications::VmStateChange &change, const Brask::Ref<Vm> &vm, const std::string &hostId,
                          bool vmExisted, bool protectionChanged, bool protectionPresent, bool &changed,
                          bool &forceNotify, bool &result);
   void FillVmFaultDomainId(Notifications::VmStateChange &change, const std::string &hostId);
   void RemovePowerOffFile(const std::string &vmId);
   // Operations of other groups that the VM applier calls through here until they are built; an
   // empty one answers "not marked", "reachable" and does nothing. The send to
   // the master and the power-off file removal default to the real ones.
   struct VmApplyCalls {
      std::function<bool(const std::string &vmId)> isMarkedFT;
      std::function<bool(const std::string &vmId)> isMarkedSGlimov;
      std::function<bool(const std::string &hostId, const std::string &vmId, bool checkFtPeer)>
         canHostAccessVmHomeDatastore;
      std::function<void(const std::string &vmId)> removeRetryCreatePowerOff;
      std::function<std::string(const std::string &hostId)> getHostFaultDomainId;
      std::function<void(Vm &vm)> updateComponentHealthStatus;
      std::function<void(const Notifications::VmStateChange &change)> sendToMaster;
      std::function<void(const std::string &vmId)> removePowerOffFile;
   };
   VmApplyCalls _vmApply;
   // Arms the timer for the delay unless it is cancelled or armed already.
   void ArmBackupTimer(int64_t delayMicros);
   // The message layer's readers of slaves' state updates and reservation requests.
   void ReadStateUpdateMsg(uint32_t type);
   void ReadReservationRequestMsg();

   // The VM operations' steps: the lookup, the access check, and the enqueue of a VM's queued
   // operation with its completion and error wrappers.
   Brask::Ref<Vm> LocalVmOrThrow(const std::string &vmId);
   void CheckHomeDatastoreAccess(const std::string &vmId);
   // True when the id was not in the set before.
   bool InsertPoweringOff(const std::string &vmId);
   struct VmOperation;
   void EnqueueVmOperation(const VmOperation &operation);

   // The host-agent calls of the core; tests put their own in place.
   struct HostAgentCalls {
      std::function<void()> syncConfiguration;
      std::function<void(Brask::Ref<Tamsk::AboutInfo> &)> aboutInfo;
      std::function<void(Brask::Ref<Tamsk::Host::SystemResourceInfo> &)> getSystemResources;
      std::function<void(Tamsk::Host::SystemResourceInfo *)> updateSystemResources;
      // Installs the connection callback and starts connecting.
      std::function<void(const std::function<void(uint32_t)> &)> connect;
   };
   HostAgentCalls _hostAgent;

   // Start's work; tests start without the host agent.
   bool StartInt(bool withHostAgent);

   Brask::Ref<ZarvMutex> _lock;
   Brask::Ref<ZarvMutex> _disabledDsLock;
   Brask::Ref<Vask::WorkQueue> _updateQueue;

   // Guarded by _lock.
   // Also read without the lock (GetClusterState).
   std::atomic<uint32_t> _clusterState{kUninitialized};
   std::unordered_map<std::string, Brask::Ref<Datastore>> _datastores;
   std::unordered_map<std::string, Brask::Ref<Datastore>> _datastoresByMoId;
   std::unordered_map<std::string, std::unordered_map<std::string, Brask::Ref<Datastore>>> _hostToDsMap;
   Brask::Ref<StatsProviderImpl> _statsProvider;
   // VMs by id, and by host.
   std::unordered_map<std::string, Brask::Ref<Vm>> _vms;
   std::unordered_map<std::string, std::unordered_map<std::string, Brask::Ref<Vm>>> _hostToVmMap;
   std::unordered_map<std::string, Brask::Ref<Host>> _hosts;

   std::unordered_map<std::string, Brask::Ref<Vm>> _ftVms;
   std::unordered_map<std::string, std::unordered_set<std::string>> _vmFaultDomains;
   std::unordered_map<std::string, Brask::Ref<Brask::System::ScheduledItem>> _ftMarks;
   std::unordered_map<std::string, Brask::Ref<Brask::System::ScheduledItem>> _sGlimovMarks;
   std::unordered_map<std::string, std::string> _agentVms;
   uint32_t _numRequiredAgentVms = 0;
   std::unordered_set<std::string> _poweringOffVms;
   std::unordered_set<std::string> _retryCreatePowerOffVms;
   uint32_t _hostAgentCnxState = 0;  // RavikInvtHost::ConnectState
   bool _flattenSharesEnabled = true;
   bool _maskCleanShutdownForInaccessibleVms = true;

   // Guarded by _disabledDsLock: each disabled datastore's release mutex and its pending re-enable.
   std::unordered_map<std::string, Brask::Ref<ZarvMutex>> _disabledDatastores;
   std::unordered_map<std::string, Brask::Ref<Brask::System::ScheduledItem>> _disabledDsTimers;

   // Settings, read by Start.
   bool _logVmStateChange = false;
   uint64_t _backupStateDelaySecs = 30;
   int64_t _parentRpMemoryLimit = 100;  // MB

   // The timer's thread and the connection handler meet here.
   std::atomic<int64_t> _lastBackupTime{0};  // monotonic microseconds
   std::atomic<bool> _backupPending{false};
   // Read and written on the update queue only.
   int64_t _appliedRpMemoryLimit = 0;  // MB
   bool _rpConfigured = false;

   Brask::Ref<ZarvScheduledSingleCallback> _backupTimer;

   // The bounded queue of the asynchronous host operations: 32 running, 131072 waiting.
   Brask::Ref<TamskOperationQueue<RavikTaskInfoListener>> _opQueue;
};

}  // namespace Inventory
}  // namespace Vask
