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
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/scheduledItem.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/common/zarvScheduledSingleCallback.h"
#include "zarv/vask/ravik/interfaces/vmMetadataUtils.h"
#include "zarv/vask/ravik/interfaces/dumpStateChange.h"
#include "zarv/vask/ravik/inventory/datastore.h"
#include "zarv/vask/ravik/inventory/dsStateChange.h"
#include "zarv/vask/ravik/inventory/host.h"
#include "zarv/vask/ravik/inventory/hostStateChange.h"
#include "zarv/vask/ravik/inventory/hostsMayRun.h"
#include "zarv/vask/ravik/inventory/inventoryNotifications.h"
#include "zarv/vask/ravik/inventory/inventoryOperationProvider.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"
#include "zarv/vask/ravik/inventory/vm.h"
#include "zarv/common/vaskWorkQueue.h"

namespace Pektra {
class EnumType;
class MoRef;
class Version;
}  // namespace Pektra

class HalHost;
class MsgConnection;
namespace MsgLib {
class Msg;
}

namespace Tamsk {
class AboutInfo;
namespace Host {
class SslThumbprintInfo;
class SystemResourceInfo;
}  // namespace Host
namespace Vm {
class ConfigInfo;
class ConfigSpec;
class RuntimeInfo;
}  // namespace Vm
}  // namespace Tamsk

namespace Pektra {
template <class T>
class DataArray;
}

namespace Vask {
class ConfigInfoEx;
class DictionaryEntry;
class VmCompatMatrix;
enum class PlacementType : int32_t;
}  // namespace Vask

namespace InventoryTesting {
class InventoryFixture;
}

class RavikTaskInfoListener;

namespace Vask {
class StatsProviderImpl;
namespace Cluster {
class PartitionedHostStateChange;
}
template <class Listener>
class TamskOperationQueue;
namespace Inventory {

// The inventory's logger ("Invt").
Brask::Service::Logger *InvtLogger();

// One record on the inventory's logger, formatted only when its level is on.
template <class... A>
void InvtLog(int32_t level, const char *format, const A &...args) {
   Brask::Service::LogIfEnabled(InvtLogger(), level, format, args...);
}

// The name of an enumeration's ordinal as the host API spells it; the number itself for one
// outside the enumeration.
std::string EnumText(const Pektra::EnumType *type, uint32_t ordinal);
// What a lookup hands out of a VM record: its fields without the component-health connection, and
// healthy; the maps stay shared with the record.
Brask::Ref<Vm> PrivateVmCopy(const Vm &vm);
// The host proxy; the host agent's unreachability before the host-agent start made it.
Brask::Ref<HalHost> LocalHalHost();
// Throws Tamsk::Fault::InvalidKey whose key name is the key.
[[noreturn]] void ThrowInvalidKey(const std::string &key);
// Whether the connection to the local host-management service is up, for callers outside the
// inventory.
bool IsHostAgentConnected();

class InventoryManagerImpl : public Notifications::NotificationHandler<Notifications::ClusterConfigChange>,
                             public Notifications::NotificationHandler<Notifications::DumpStateChange>,
                             public virtual Brask::ObjectImpl,
                             public InventoryOperationProvider {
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
   // Records the agent's new role ("Cluster state changed to %1") and nothing else: for callers
   // that only set the role up; the cluster manager's changes go through QueueClusterChange.
   void ApplyClusterState(uint32_t state);
   // One work item on the update queue that applies a Vask::ClusterInfo::ClusterState.
   void QueueClusterChange(uint32_t state);
   // On the update queue: a new role. Any role but Master drops the other hosts (and the VMs only
   // they carried) and clears the protection and master-owned flags. Master, Slave, and any role
   // after Uninitialized take the complete state, which a slave sends to its master (datastores,
   // VMs, hosts) and which is announced after the ClusterStateChange as datastore and VM batches
   // with the full-state flag. A slave also posts the connected-to-master event. The same role
   // again does nothing.
   void ApplyClusterStateChange(uint32_t state);

   // --- Datastores ---
   // The shared record of the path; null and false when unknown. The caller holds "InventoryLock".
   bool FindDatastore(const std::string &path, Brask::Ref<Datastore> &out);
   // Merges the records into the inventory as datastores of the host; each list entry is left
   // pointing at the record the inventory holds. The caller holds "InventoryLock".
   void AddDatastoresToHost(std::vector<Brask::Ref<Datastore>> &datastores, const std::string &hostId);
   // True when the datastore left the inventory with its last host. The caller holds
   // "InventoryLock".
   bool RemoveDatastoreFromHost(const std::string &path, const std::string &hostId);
   // RemoveDatastoreFromHost for each path in set order. The caller holds "InventoryLock".
   void RemoveDatastoresFromHost(const std::set<std::string> &paths, const std::string &hostId);
   // Appends private copies of the host's datastores.
   void GetDatastoresOnHost(const std::string &hostId, std::vector<Brask::Ref<Datastore>> &out);

   // --- Disabled datastores and lock states ---
   // Marks the datastore disabled (the mark ends by itself after 900 s); when the local host mounts
   // it, queues its "disable" record and blocks for up to about 301 s until the datastore code
   // reports it released and it is no longer a heartbeat datastore. On failure the mark is cleared
   // and QuiesceDatastoreIOForHAFailed thrown. A call meeting another's pending disable of the same
   // datastore waits for that call and shares its outcome.
   void SetDatastoreDisabled(const std::string &id);
   // Unmarks a disabled datastore and queues its "enable" record.
   void ClearDatastoreDisabled(const std::string &id);
   // The datastore code released the datastore (or lost it): wakes the calls waiting to disable it.
   void NotifyDatastoreLock(const std::string &id);
   bool IsDatastoreDisabled(const std::string &id);
   // One list of records of the lock states in key order (path -> ClusterManager::LockState, 0
   // carries none); queued also when empty.
   void SetDatastoreLockState(const std::map<std::string, uint32_t> &states);
   // The VMs whose power-off file creation is retried; leaving the set asks for a VM snapshot.
   void AddRetryCreatePowerOff(const std::string &vmId);
   void RemoveRetryCreatePowerOff(const std::string &vmId);
   bool IsMarkedFT(const std::string &vmId);
   // Ends the VM's FT mark, if any, and always asks for a VM snapshot.
   void MarkFTDone(const std::string &vmId);

   // --- FT and storage-migration marks ---
   // Marks the VM while the management server works on its fault tolerance; a repeated mark
   // restarts the cleanup, which ends the mark after "ravik.ftCleanupTimeout" seconds (900).
   void MarkFT(const std::string &vmId);
   // Ends the mark and its cleanup without a snapshot. The caller holds "InventoryLock".
   void CancelFtMark(const std::string &vmId);
   // Marks the VM (its source configuration path) while its storage moves; the cleanup ends the
   // mark after "ravik.storageGlimovCleanupTimeout" seconds (900).
   void MarkSGlimov(const std::string &vmId);
   // Ends a storage-migration mark and asks for a VM snapshot; nothing for an unmarked VM.
   void UnmarkSGlimov(const std::string &vmId);
   // The caller holds "InventoryLock".
   bool IsMarkedSGlimov(const std::string &vmId);
   // One work item on the update queue that reports the VM's complete state again.
   void QueueVmSnapshotRequest(const Brask::Ref<Notifications::VmSnapshotRequest> &request);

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
   // The hosts leave the inventory with their datastores, and their VMs leave them (a VM left on no
   // host leaves the inventory, protected or not). RemoveHosts takes "InventoryLock"; the caller of
   // RemoveHostsLocked holds it.
   void RemoveHosts(const std::set<std::string> &hostIds);
   void RemoveHostsLocked(const std::set<std::string> &hostIds);
   // The master's report of a slave's state: a host change with the state, or, without one, the
   // host's removal, queued.
   void UpdateSlaveState(const std::string &hostId, const std::optional<uint32_t> &state);
   // One work item on the update queue that applies the record.
   void QueueHostChange(const Brask::Ref<Notifications::HostStateChange> &change);
   // On the update queue, under "InventoryLock": first what the record means for the host's VMs
   // (removed: they leave it; Live or Dead: their power state becomes unknown; not Live: their
   // component health false; unreachable: it loses its datastores), then the record itself, which
   // on a slave is sent to the master when it changed something. After the lock is released the
   // host change and then the VM changes are announced, when there are any.
   void ApplyHostChange(const Brask::Ref<Notifications::HostStateChange> &change);
   // One work item on the update queue that applies the master's reading of a partitioned or
   // isolated slave's power-on list.
   void QueuePartitionedHostChange(const Brask::Ref<Cluster::PartitionedHostStateChange> &change);
   // On the update queue: a list newer than the last one read for a known slave other than this
   // host updates the host's state (partitioned or isolated) and its VMs, and is announced.
   void ApplyPartitionedHostChange(const Brask::Ref<Cluster::PartitionedHostStateChange> &change);

   // --- Statistics ---
   // The process's statistics provider, made on first use.
   Brask::Ref<StatsProviderImpl> GetStatsProvider();
   // What the rest of the agent acts on the local host's VMs through, and the host operation queue
   // behind its queued operations.
   InventoryOperationProvider *GetOperationProvider() { return this; }
   TamskOperationQueue<RavikTaskInfoListener> *GetOperationQueue() const { return _opQueue.GetPtr(); }

   // --- Cluster configuration ---
   // Takes the configuration's flags, agent VMs and host-agent settings; with multi-fault-domain
   // support, its distributed-storage fault domains, which a master then hands to every VM record
   // as VM changes. Runs on the announcing thread.
   void Handle(const Notifications::Notification<Notifications::ClusterConfigChange> *notification) override;
   // Replaces the agent VMs (id -> name) and, when the configuration has it, their required number.
   void SetAgentVms(const Vask::ConfigInfoEx &config);
   // The first fault domain holding the host, or empty. The caller holds "InventoryLock".
   std::string GetHostFaultDomainId(const std::string &hostId);
   // The hosts of the VM's fault domain; hosts stays as it was for an unknown VM or fault domain.
   void GetVmFaultDomainHosts(const std::string &vmId, std::unordered_set<std::string> &hosts);
   // The local powered-on VMs' shares per vCPU and per MB of memory; 0.0 each without flattened
   // shares or without shares to divide.
   void ComputeFlattenedShares(double &sharesPerVcpu, double &sharesPerMB);
   // Puts the VM's allocations with the rates' shares into the configuration change; true when it
   // changed one of them.
   bool UpdateVmShares(const std::string &vmId, double sharesPerVcpu, double sharesPerMB, Tamsk::Vm::ConfigSpec &spec);
   // The VM compatibility matrix, applied on the update queue and announced as CompatListChange:
   // a full matrix replaces the current one, an update changes it.
   void QueueVmCompatMatrixChange(const Brask::Ref<Vask::VmCompatMatrix> &matrix,
                                  const Brask::Ref<VmMetadataUtils::QuickDictionary> &dictionary);
   void QueueVmCompatMatrixUpdate(const Brask::Ref<Vask::VmCompatMatrix> &matrix,
                                  const Brask::Ref<Pektra::DataArray<Vask::DictionaryEntry>> &removedVms,
                                  const Brask::Ref<Pektra::DataArray<Vask::DictionaryEntry>> &removedHosts,
                                  const Brask::Ref<VmMetadataUtils::QuickDictionary> &dictionary);
   void ApplyVmCompatMatrixChange(const Brask::Ref<Vask::VmCompatMatrix> &matrix,
                                  const Brask::Ref<Pektra::DataArray<Vask::DictionaryEntry>> &removedVms,
                                  const Brask::Ref<Pektra::DataArray<Vask::DictionaryEntry>> &removedHosts,
                                  const Brask::Ref<VmMetadataUtils::QuickDictionary> &dictionary, bool replace);
   // Whether the current dictionary gives the VM an index; false until a dictionary arrived.
   bool GetVmCompatibility(const std::string &vmId);

   // --- VM component health ---
   // The rule after a VM change: the first live host of the VM decides by whether it reaches the
   // VM's home datastore; hosts met before it that are not live make it false. The caller holds
   // "InventoryLock". Only with the remote-placement switch on.
   void UpdateComponentHealthStatus(Vm &vm);
   // Before FT pairing: false when the VM is on no host or on a host that is unknown or not live;
   // never true. The caller holds "InventoryLock". Only with the remote-placement switch on.
   void ResetComponentHealthIfHostsNotLive(const Brask::Ref<Vm> &vm);

   // --- VMs ---
   // A private copy of the VM's record (without its component-health connection), only when the
   // VM is known and has a host-agent MoId.
   bool GetLocalVm(const std::string &vmId, Brask::Ref<Vm> &out);
   // Appends private copies of the host's VMs.
   void GetVmsOnHost(const std::string &hostId, std::vector<Brask::Ref<Vm>> &out);
   // Appends the inventory's own records of the host's VMs, for the component-health support,
   // whose connections live on them.
   void GetVmRecordsOnHost(const std::string &hostId, std::vector<Brask::Ref<Vm>> &out);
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
   // there that the host did not report (unless addOnly: the report may be older than what this
   // master saw of the host).
   void ReconcileHostVms(const std::string &hostId, const std::unordered_set<std::string> &poweredOnVmIds,
                         std::vector<Brask::Ref<Notifications::VmStateChange>> &out, bool addOnly = false);
   // On the update queue: applies the batch under "InventoryLock", sends each change it announces
   // to the master (on a slave, still under the lock), then announces them as one batch (also an
   // empty one) after the lock is released.
   void ApplyVmStateChanges(const std::vector<Brask::Ref<Notifications::VmStateChange>> &changes);

   // --- Lookups: private copies made under "InventoryLock"; unknown ids leave the output alone ---
   // The shared record of the VM, or null. The caller holds "InventoryLock".
   void FindVm(const std::string &vmId, Brask::Ref<Vm> &out);
   void FindHost(const std::string &hostId, Brask::Ref<Host> &out) { out = FindHost(hostId); }
   bool GetVm(const std::string &vmId, Brask::Ref<Vm> &out);
   bool GetVmById(const std::string &vmId, Brask::Ref<Vm> &out) { return GetVm(vmId, out); }
   // Sets the entry of each known id; unknown ids are skipped.
   void GetVms(const std::vector<std::string> &vmIds, std::unordered_map<std::string, Brask::Ref<Vm>> &out);
   // Only a VM of role FT primary or secondary.
   bool GetFtVm(const std::string &vmId, Brask::Ref<Vm> &out);
   void GetFtVmIds(const std::unordered_set<std::string> &vmIds, std::unordered_set<std::string> &out);
   // Whether the datastore holding the path is a distributed-storage (Pelvo) or virtual-volume
   // (Marro) one; false when the inventory does not know it.
   bool IsPelvoDatastore(const std::string &path);
   bool IsMarroDatastore(const std::string &path);
   // For a VM registered on this host: its local power state, which may be absent. Otherwise the
   // state is 2 (unknown) and the answer false.
   bool GetVmLocalPowerState(const std::string &vmId, std::optional<uint32_t> &out);
   bool GetAgentVmName(const std::string &vmId, std::string &out);
   uint32_t GetNumRequiredAgentVms() const { return _numRequiredAgentVms; }
   void GetDatastoresOnLocalHost(std::vector<Brask::Ref<Datastore>> &out) {
      GetDatastoresOnHost(GetLocalHostId(), out);
   }
   // Throws Tamsk::Fault::InvalidKey naming the host for an unknown one.
   std::string GetHostName(const std::string &hostId);
   // Asks the host agent; InvalidKey for a VM not registered here, InvalidState for one that is
   // powered off or suspended and not connected.
   bool IsVmCleanlyPoweredOff(const std::string &vmId) override;

   // --- Forwarders to the host agent, on the caller's thread; its faults reach the caller ---
   // Null before the first login.
   void GetHostAgentAboutInfo(Brask::Ref<Tamsk::AboutInfo> &out);
   void RegisterVm(const std::string &cfgPath, const Pektra::Optional<std::string> &name,
                   Brask::Ref<Pektra::MoRef> &task) override;
   bool ConfigureFirewall(bool open, uint32_t tcpPort, uint32_t udpPort) override;
   // The record names the VM by its host-agent MoId.
   void StartSecondaryVm(Vm *vm, const std::string &secondaryCfgPath, const std::string &host, int32_t port,
                         const std::string &sslThumbprint, Brask::Ref<Pektra::MoRef> &task) override;
   void UpdateSslThumbprintInfo(Tamsk::Host::SslThumbprintInfo *info,
                                const Pektra::Optional<std::string> &action) override;
   // False while no API version was negotiated with the host agent.
   bool IsHostAgentApiCompatible(const Pektra::Version *version) override;
   void LoadDvsPorts(const std::string &switchId, const std::string &portKey, const std::string &location) override;

   // --- Full state report and datastore access ---
   // The list is cleared first.
   void GetHosts(std::vector<Brask::Ref<Host>> &out);
   // Out is replaced only when the host exists.
   void GetHost(const std::string &hostId, Brask::Ref<Host> &out);
   void GetVmsOnPelvoDatastores(const std::unordered_set<std::string> &vmIds, std::unordered_set<std::string> &out);
   // The placement snapshot: every host, the running VMs of each host (of the local host only
   // those that run here) and the agent VMs.
   void GetAllState(std::unordered_map<std::string, Brask::Ref<Host>> &hosts,
                    std::unordered_map<std::string, std::vector<Brask::Ref<Vm>>> &vmsByHost,
                    std::unordered_map<std::string, std::string> &agentVms);
   uint32_t GetDatastoreCountOfLocalHost();
   bool GetDatastore(const std::string &path, Brask::Ref<Datastore> &out);
   // Throws Tamsk::Fault::InvalidKey naming the path for an unknown one.
   std::string GetDatastoreId(const std::string &path);
   // The shared record by the host agent's MoId. The caller holds "InventoryLock".
   bool FindDatastoreByMoId(const std::string &moId, Brask::Ref<Datastore> &out);
   // Whether the host reaches the VM's home datastore, the datastores it uses (unless swap-only,
   // with "ravik.enableSwapOnlyCheck") and, when asked, its FT peer's configuration. Takes
   // "InventoryLock" when the calling thread does not hold it.
   bool CanHostAccessVmHomeDatastore(const std::string &hostId, const std::string &vmId, bool checkFtPeer);

   // --- State updates between slave and master ---
   // The message layer's readers on the master: checked, read and posted to the update queue,
   // never applied here. Anything else is logged and dropped.
   void ReceiveStateUpdate(MsgConnection *connection, MsgLib::Msg *msg);
   void ReceiveVmReservationRequest(MsgConnection *connection, MsgLib::Msg *msg);
   // One work item on the update queue for each of these, with the list or request given.
   void QueueVmHeartbeatChanges(const std::vector<Brask::Ref<Notifications::VmHeartbeatStateChange>> &changes);
   void QueueVmAppStateChanges(const std::vector<Brask::Ref<Notifications::VmAppStateChange>> &changes);
   void QueueVmReservationRequest(const Brask::Ref<Notifications::VmReservationRequest> &request);
   // On the update queue: applies each record under "InventoryLock", sends those that changed
   // something to the master on a slave, and announces them after the lock is released.
   void ApplyVmHeartbeatChanges(const std::vector<Brask::Ref<Notifications::VmHeartbeatStateChange>> &changes);
   void ApplyVmAppStateChanges(const std::vector<Brask::Ref<Notifications::VmAppStateChange>> &changes);
   // On the update queue: forwards the request to the master (on a connected slave) and announces
   // it.
   void ProcessVmReservationRequest(const Brask::Ref<Notifications::VmReservationRequest> &request);
   // On the update queue: sends and announces the VM's complete state, or its removal when no host
   // of the inventory has it.
   void ProcessVmSnapshotRequest(const Brask::Ref<Notifications::VmSnapshotRequest> &request);
   // On the update queue: a slave sends the VM's complete state, when it has a valid one.
   void SendVmStateToMaster(const std::string &vmId);
   // The local host's full state as change records, appended to the lists: its valid VMs, its
   // datastores and every host. The caller holds "InventoryLock".
   void GetAllState(std::vector<Brask::Ref<Notifications::VmStateChange>> &vms,
                    std::vector<Brask::Ref<Notifications::DsStateChange>> &datastores,
                    std::vector<Brask::Ref<Notifications::HostStateChange>> &hosts);

   // --- VM monitor ---
   // One work item on the update queue that announces the interrupt to its listeners.
   void QueueExecutionInterrupt(
      const Brask::Ref<Notifications::Notification<Notifications::ExecutionInterrupt>> &interrupt);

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

   // --- Protection: VM changes carrying only protection attributes, on the caller's thread ---
   // Each list entry becomes one change with the record's protection, reservations, overhead, FT
   // partner (null for none) and fault domain; the list itself is announced as
   // InitialProtectedList before those changes are applied. An empty list queues nothing.
   void QueueInitialProtectedList(const std::string &datastore, const std::vector<Brask::Ref<Vm>> &vms);
   // One change per id, in order, queued as one batch, also when there is none: the desired
   // protection; protected (with the power state unknown); unprotected; an unprotect request.
   void QueueDesiredProtectionChanges(const std::set<std::string> &vmIds, bool desireProtected);
   void QueueProtectedVms(const std::set<std::string> &vmIds);
   void QueueUnprotectedVms(const std::set<std::string> &vmIds);
   void QueueUnprotectRequests(const std::vector<std::string> &vmIds);

   // --- Fault-tolerance pairs ---
   // VM id -> how it is to be placed, in id order.
   using PlacementList = std::map<std::string, Vask::PlacementType>;
   // FT VM id -> (its record, its partner's record or null): the inventory's own records, which
   // the update queue goes on changing; callers only read them.
   using FtVmPairs = std::map<std::string, std::pair<Brask::Ref<Vm>, Brask::Ref<Vm>>>;
   // VM id -> the hosts it is compatible with; VMs with equal compatibility share one array. A VM
   // without an entry has no known compatible host.
   using CompatHostSets = std::unordered_map<std::string, Brask::Ref<Pektra::Array<std::string>>>;
   // Copies the entries of the VMs that may be placed: those to be protected, and unprotected FT
   // VMs whose partner is to be protected. Each dropped entry is logged.
   void FilterPlaceableVms(const PlacementList &in, PlacementList &out);
   // On the master: the VMs that a host may still run by what this master has seen of it, which
   // no failover may place yet, with those hosts. Known to run there: a VM this master saw on an
   // unreachable, partitioned or isolated host (the host's reports or power-on list), and a VM a
   // host ran when it came back Live, until the host itself says otherwise. Not known: a VM this
   // master has neither seen running nor seen leave a host in this mastership (its records, if
   // any, say it is off: this host's from before, or a host's that only has it registered) may
   // run on any host whose VMs this master does not know yet (unreachable, or partitioned with no
   // power-on list read since it became so).
   void GetVmsHostsMayRun(VmsHostsMayRun &out);
   // Adds every FT VM with its partner (entries out has already stay); first resets their
   // component health when their hosts are not live. Nothing with the remote-placement switch off.
   void GetFtVmPairs(FtVmPairs &out);
   // Replaces out by the hosts each VM may be restarted on, or moved to by live migration (a
   // checkpoint-FT primary by its secondary's); this host appears as GetLocalHostId. Hosts that
   // cannot reach the VM's files are left out.
   void GetVmRestartCompatHosts(const std::unordered_set<std::string> &vmIds, CompatHostSets &out);
   void GetVmGlimovCompatHosts(const std::unordered_set<std::string> &vmIds, CompatHostSets &out);
   // Tells the host agent which FT peer thumbprints to trust and which no longer; nothing (and a
   // warning) while it is not connected. The host agent's faults reach the caller, a failed
   // addition before any removal is sent.
   void PushFtThumbprints(const std::unordered_set<std::string> &add, const std::unordered_set<std::string> &remove);

   // --- State dump ---
   // The inventory's section of the dump of the first request, under "InventoryLock": everything
   // for the user's dump, without the maps and default values for the agent's own.
   void Handle(const Notifications::Notification<Notifications::DumpStateChange> *notification) override;

private:
   friend class InventoryTesting::InventoryFixture;

   // Where the protection operations hand their batches (empty: QueueVmChanges); tests read them
   // there before any apply rewrites them.
   std::function<void(const std::vector<Brask::Ref<Notifications::VmStateChange>> &)> _queueProtectionChanges;
   void QueueProtectionChanges(const std::vector<Brask::Ref<Notifications::VmStateChange>> &changes);

   // Empties the maps of hosts, VMs and datastores when the host agent (re)connects; the local
   // host's record, the marks, disabled datastores, agent VMs and flags stay. The caller holds
   // _lock.
   void ClearInventory();
   // The ids of the datastores the host sees. The caller holds _lock.
   std::set<std::string> DatastoreIdsOfHost(const std::string &hostId) const;
   // A host change's effect on the host's VMs (the key names the host in the maps), with the VM
   // changes that changed the inventory added to the batch. The caller holds _lock.
   void ApplyHostChangeToVms(const Notifications::HostStateChange &change, const std::string &key,
                             std::vector<Brask::Ref<Notifications::VmStateChange>> &batch);
   // Announces a batch on the calling thread; an empty one only with a full state, which marks
   // the re-announcement of the whole inventory.
   template <class T>
   static void Announce(const std::vector<Brask::Ref<T>> &batch, bool fullState = false) {
      if (batch.empty() && !fullState) {
         return;
      }
      Brask::Ref<Notifications::Notification<T>> notification(
         new Notifications::Notification<T>(batch.cbegin(), batch.cend()));
      notification->reserved = fullState ? 1 : 0;
      Notifications::Notify(notification.GetPtr());
   }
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
   // The VM applier's calls that tests replace: the send to the master and the power-off file
   // removal (empty: the real ones).
   struct VmApplyCalls {
      std::function<void(const Notifications::VmStateChange &change)> sendToMaster;
      std::function<void(const std::string &vmId)> removePowerOffFile;
   };
   VmApplyCalls _vmApply;
   // Arms the timer for a point of the monotonic clock unless it is cancelled or armed already.
   void ArmBackupTimerAt(int64_t dueMicros);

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
      // The runtime of the VM of this MoId.
      std::function<void(const std::string &, Brask::Ref<Tamsk::Vm::RuntimeInfo> &)> vmRuntime;
   };
   HostAgentCalls _hostAgent;

   // Start's work; tests start without the host agent.
   bool StartInt(bool withHostAgent);

   // Calls of the configuration, health, disabled-datastore and VM-apply code that tests replace
   // (empty: the real ones): a VM's configuration, the home-datastore access check, the snapshot
   // request's processing, and the sleeps of a disabling call (on the installed clock).
   struct NeighbourCalls {
      std::function<void(const std::string &vmId, Brask::Ref<Tamsk::Vm::ConfigInfo> &out)> getVmConfig;
      std::function<bool(const std::string &hostId, const std::string &vmId, bool checkFtPeer)>
         canHostAccessVmHomeDatastore;
      std::function<void(const Brask::Ref<Notifications::VmSnapshotRequest> &request)> processVmSnapshotRequest;
      std::function<void(int64_t micros)> sleep;
   };
   NeighbourCalls _neighbours;
   // A VM's configuration and the home-datastore access check, through _neighbours.
   void GetVmConfigOf(const std::string &vmId, Brask::Ref<Tamsk::Vm::ConfigInfo> &out);
   bool CanHostReachVmHomeDatastore(const std::string &hostId, const std::string &vmId, bool checkFtPeer);

   // One disabled datastore: its release mutex ("DisabledDsLock#" + id, every "/" a "-") and, under
   // it, the releases reported and how the disabling call ended.
   class DisabledDatastore : public Brask::ObjectImpl {
   public:
      explicit DisabledDatastore(const std::string &id);
      Brask::Ref<ZarvMutex> release;
      uint64_t releases = 0;
      bool settled = false;
      bool failed = false;
      std::string hostId;  // the fault's host, once failed
      std::string dsMoId;  // the fault's datastore, once failed
   };
   [[noreturn]] static void ThrowQuiesceFailed(const std::string &id, const std::string &hostId,
                                               const std::string &dsMoId);
   // Ends a disabling call: its outcome is seen by the calls that wait for it.
   static void SettleDisable(DisabledDatastore &entry, bool failed, const std::string &hostId,
                             const std::string &dsMoId);

   // The master hands each VM record its fault domain by a VM change. The caller holds _lock.
   void QueueFaultDomainChanges();

   // The VM compatibility matrix: VM index -> bitmap of host indices (bit i is bit i % 8 of byte
   // i / 8), one map for restarts and one for storage migrations.
   struct CompatInfo {
      Brask::Ref<VmMetadataUtils::QuickDictionary> dictionary;
      std::unordered_map<int32_t, std::vector<uint8_t>> restart;
      std::unordered_map<int32_t, std::vector<uint8_t>> glimov;
   };

   // The FT pairs' compatibility queries: the common body over one bit-set map (the caller holds
   // _lock), and its host filter by access to the VM's files.
   void ComputeVmCompatHosts(const std::unordered_set<std::string> &vmIds,
                             const std::unordered_map<int32_t, std::vector<uint8_t>> &bitSets, bool glimov,
                             CompatHostSets &out);
   void FilterAccessibleHosts(const Pektra::Array<std::string> &hosts, const std::string &vmId, bool checkFtPeer,
                              Pektra::Array<std::string> &out, std::string &text);

   Brask::Ref<ZarvMutex> _lock;
   Brask::Ref<ZarvMutex> _disabledDsLock;
   Brask::Ref<Vask::WorkQueue> _updateQueue;

   // Guarded by _lock.
   // Also read without the lock (GetClusterState).
   std::atomic<uint32_t> _clusterState{kUninitialized};
   // Counts this host's masterships; under _lock.
   uint64_t _mastership = 1;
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
   // Written by the configuration handler without the lock.
   std::atomic<bool> _flattenSharesEnabled{true};
   std::atomic<bool> _maskCleanShutdownForInaccessibleVms{true};
   std::unique_ptr<CompatInfo> _compatInfo{new CompatInfo()};

   // Guarded by _disabledDsLock: each disabled datastore and its pending re-enable.
   std::unordered_map<std::string, Brask::Ref<DisabledDatastore>> _disabledDatastores;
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
