#pragma once

// The cluster manager's single implementation: its fields by the lock that guards them, its named
// locks, its three work queues and the records it queues between threads.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/scheduledItem.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/common/zarvSummedLines.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/cluster/clusterManagerServices.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/interfaces/clusterOptions.h"
#include "zarv/vask/ravik/cluster/clusterPersistence.h"
#include "zarv/vask/ravik/cluster/clusterStallWatch.h"
#include "zarv/vask/ravik/cluster/clusterVmMetadata.h"
#include "zarv/vask/ravik/msg/msgLib.h"
#include "zarv/vask/ravik/cluster/temporalObjectCache.h"
#include "zarv/vask/ravik/interfaces/vmMetadataUtils.h"
#include "zarv/vask/ravik/interfaces/dumpStateChange.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"
#include "zarv/vask/ravik/inventory/inventoryNotifications.h"
#include "zarv/common/vaskWorkQueue.h"

namespace Pektra {
template <class T>
class DataArray;
}

namespace Brask {
class Writer;
}

namespace Vask {
class DictionaryEntry;
class KelmarkLink;
class VirtualMachineMetadataUpdate;
class VmCompatMatrix;
class VmProtectionList;
}  // namespace Vask

namespace Vask {
namespace Cluster {

class ClusterDatastore;
class ClusterElection;
class ProtectedListInfo;
class ClusterHostList;
class ClusterManagerImpl;
class ClusterPing;
class HBDatastore;
class RAVIKData;

// Makes the neighbours that the cluster manager owns and reaches the ones it calls; tests give
// their own.
class ClusterManagerFactory : public Brask::ObjectImpl {
public:
   virtual Brask::Ref<ClusterElection> CreateElection(ClusterManagerImpl &owner);
   virtual Brask::Ref<ClusterPersistence> CreatePersistence(ClusterManagerImpl &owner);
   // The process's one pinger over these kernel network interfaces.
   virtual Brask::Ref<ClusterPing> CreatePing(const std::vector<std::string> &skarnics);
   // The host configuration-store link; null when the agent has none.
   virtual Vask::KelmarkLink *GetKelmarkLink();
   // Re-arms the inventory's state-backup timer.
   virtual void RescheduleBackup();
   // Tells the event manager this host's id.
   virtual void SetHostId(const std::string &hostId);
   // Whether the host-management service is connected.
   virtual bool IsHostAgentConnected();
   // Appends the host's IPv4 and IPv6 default gateways that the host-management service reports;
   // raises when they cannot be read.
   virtual void GetDefaultGateways(std::vector<std::string> &gateways);
   // Hands the thumbprints to trust and to stop trusting to the host-management service through
   // the inventory; raises a core-runtime exception when they cannot be written.
   virtual void PushFtThumbprints(const std::set<std::string> &add, const std::set<std::string> &remove);
   // --- What the main loop tells the inventory (the process-wide one; tests record instead) ---
   // This host's role (cluster state 0-3).
   virtual void QueueClusterChange(uint32_t clusterState);
   virtual void UpdateSlaveState(const std::string &hostId, uint32_t slaveState);
   virtual void QueueVmCompatMatrixChange(const Brask::Ref<Vask::VmCompatMatrix> &matrix,
                                          const VmMetadataUtils::QuickDictionary &dictionary);
   // A metadata delta's partial matrix with its deleted VMs and hosts.
   virtual void QueueVmCompatMatrixUpdate(const Brask::Ref<Vask::VmCompatMatrix> &matrix,
                                          const Brask::Ref<Pektra::DataArray<Vask::DictionaryEntry>> &removedVms,
                                          const Brask::Ref<Pektra::DataArray<Vask::DictionaryEntry>> &removedHosts,
                                          const VmMetadataUtils::QuickDictionary &dictionary);
   // One VM state change per path: the desired protection; protected; unprotected.
   virtual void QueueDesiredProtectionChanges(const std::set<std::string> &paths, bool desireProtected);
   virtual void QueueProtectedVms(const std::set<std::string> &paths);
   virtual void QueueUnprotectedVms(const std::set<std::string> &paths);
   // Datastore lock states (path -> ClusterManager::LockState), the protected VMs of a datastore
   // this host locked, a local unlock, and a partitioned slave's power-on list.
   virtual void SetDatastoreLockState(const std::map<std::string, uint32_t> &states);
   virtual void QueueInitialProtectedList(const std::string &datastorePath,
                                          const std::vector<Brask::Ref<Vask::Inventory::Vm>> &vms);
   virtual void NotifyDatastoreLock(const std::string &datastorePath);
   virtual void QueuePartitionedHostChange(const Brask::Ref<PartitionedHostStateChange> &change);
   // The host agent's product version and build as the inventory has them; false before the first
   // login.
   virtual bool GetHostProduct(std::string &version, std::string &build);
   // --- What the protected lists ask of the inventory: a copy of its VM record, false when unknown ---
   virtual bool GetInventoryVm(const std::string &cfgPath, Vask::Inventory::Vm &vm);
   // --- What a Pelvo datastore's protection metadata needs: the inventory's managed-object id of
   // the datastore (false when it has no record) and the host agent's VM-metadata manager ---
   virtual bool GetInventoryDatastoreMoId(const std::string &datastorePath, std::string &moId);
   virtual Brask::Ref<HalVmMetadataManager> GetVmMetadataManager();
};

// Tells the inventory at once that this host no longer holds the datastore's lock.
void NotifyDatastoreLocally(const std::string &datastorePath);

class ClusterManagerImpl : public ClusterManager,
                           public Brask::ObjectImpl,
                           public Notifications::NotificationHandler<Notifications::DsStateChange>,
                           public Notifications::NotificationHandler<Notifications::VmStateChange>,
                           public Notifications::NotificationHandler<Notifications::DumpStateChange>,
                           public Notifications::NotificationHandler<Notifications::ClusterConfigChange>,
                           public Notifications::NotificationHandler<Notifications::HostAgentCnxChange>,
                           public ClusterManagerServices {
public:
   // Records queued between threads.
   class ElectionChange : public Brask::ObjectImpl {
   public:
      ElectionChange(uint64_t electionId_, uint32_t state_, const Brask::Ref<ClusterMaster> &master_);
      ~ElectionChange() override;
      uint64_t electionId;
      uint32_t state;
      Brask::Ref<ClusterMaster> master;
   };
   class SlaveStateChange : public Brask::ObjectImpl {
   public:
      SlaveStateChange(const Brask::Ref<ClusterSlave> &slave_, uint32_t state_, uint8_t newSlave_);
      ~SlaveStateChange() override;
      Brask::Ref<ClusterSlave> slave;
      uint32_t state;
      uint8_t newSlave;
   };
   using SlavePowerOnListChange = Vask::Cluster::SlavePowerOnListChange;
   // One queued inventory change: exactly one of the two is set. A VM batch is kept whole, with
   // its full-list flag.
   class DsVmNotification : public Brask::ObjectImpl {
   public:
      Brask::Ref<Notifications::DsStateChange> dsChange;
      Brask::Ref<Notifications::Notification<Notifications::VmStateChange>> vmBatch;
   };
   // --- VM metadata updates, datastore lock changes and the datastore lock's messages ---
   // One unprocessed lock-state report of a datastore (state a LockState); the sets are copies.
   class DatastoreLockChange : public Brask::ObjectImpl {
   public:
      DatastoreLockChange(const Brask::Ref<ClusterDatastore> &datastore_, uint32_t state_,
                          const std::set<std::string> &protectedVms_, const std::set<std::string> &protectingVms_);
      ~DatastoreLockChange() override;
      Brask::Ref<ClusterDatastore> datastore;
      uint32_t state;
      std::set<std::string> protectedVms;
      std::set<std::string> protectingVms;
   };
   using DatastoreLockChanges = std::map<std::string, Brask::Ref<DatastoreLockChange>>;
   using DictionaryEntries = Pektra::DataArray<Vask::DictionaryEntry>;

   // Where a VM metadata delta goes besides the store and the protection bookkeeping: the
   // inventory's partial matrix with its deleted VMs and hosts (the full one is the factory's).
   // While unset, the factory's QueueVmCompatMatrixUpdate takes it.
   struct VmMetadataConsumers {
      std::function<void(const Brask::Ref<Vask::VmCompatMatrix> &, const Brask::Ref<DictionaryEntries> &,
                         const Brask::Ref<DictionaryEntries> &, const VmMetadataUtils::QuickDictionary &)>
         compatMatrixDelta;
   };
   void SetVmMetadataConsumers(const VmMetadataConsumers &consumers);

   // Merges a delta into the current metadata; InvalidArgument while the current one is version 0.
   void ApplyVmMetadataUpdate(Vask::VirtualMachineMetadata *current, Vask::VirtualMachineMetadataUpdate *delta,
                              Brask::Ref<Vask::VirtualMachineMetadata> &merged);
   // For Vask::DictionaryEntry and Vask::VmCompatibility: deletions first, then the updates.
   template <class E>
   void UpdateEntryArray(const Pektra::DataArray<E> *current, const Pektra::DataArray<E> *update,
                         const DictionaryEntries *deletions, Brask::Ref<Pektra::DataArray<E>> &out);

   void ReportDatastoreLockChange(ClusterDatastore *datastore, uint32_t state,
                                  const std::set<std::string> &protectedVms,
                                  const std::set<std::string> &protectingVms) override;
   void DatastoreUnlockedLocally(const std::string &datastorePath) override;
   void SendFailedAcquire(MsgConnection *master, const std::string &datastorePath, uint32_t status,
                          uint32_t error) override;
   bool IsUnlockPending(const std::string &datastorePath) override;
   std::string GetLocalHostId() override;
   void QueuePowerOnListChange(const Brask::Ref<SlavePowerOnListChange> &change) override;
   void SendChangeProtectReply(MsgConnection *master, bool success, int32_t error, uint32_t second,
                               std::ostringstream &stream) override;
   // Whether the pending record of the path is a release.
   bool IsUnlockStateChangePending(const std::string &datastorePath);
   // One slot record (696 bytes) into the list; false, with nothing added, when its lengths do not
   // fit the record.
   static bool AddProtectedListEntry(ProtectedListInfo &list, int32_t slot, const char *entry);
   // A partial list into the stored one: its protected VMs added, its unprotected ones removed, its
   // version taken.
   static void MergeDovcProtectList(DovcProtectList &stored, const DovcProtectList &partial);
   bool GetInventoryVm(const std::string &cfgPath, Vask::Inventory::Vm &vm) override;
   bool GetInventoryDatastoreMoId(const std::string &datastorePath, std::string &moId) override;
   std::string DsPathToFilePath(const std::string &dsPath, bool warn) override;
   Brask::Ref<HalVmMetadataManager> GetVmMetadataManager() override;
   // The taken records to the inventory: all states, then each one's VM sets.
   void UpdateInventoryLockStates(const DatastoreLockChanges &changes);
   // The main loop's take of every pending record.
   void TakeDatastoreLockChanges(DatastoreLockChanges &changes);
   TemporalObjectCache<std::string> *GetRecentLockChanges() const noexcept { return _recentLockChanges.GetPtr(); }

   // The datastore table: lookup by path, and the insert of a made datastore object.
   Brask::Ref<ClusterDatastore> FindDatastore(const std::string &path);
   void RegisterDatastore(const Brask::Ref<ClusterDatastore> &datastore);
   // (The handlers of messages 18, 19 and 20 are declared with the dispatch.)

   // --- Cluster datastores and heartbeat datastores ---
   using DsItem = Notifications::DsStateChange::Item;
   using VmItem = Brask::Ref<Notifications::VmStateChange>;
   void ProcessDsStateChange(Notifications::DsStateChange *change, const std::string &hostId);
   void AddDatastore(const DsItem &item, const std::string &hostId);
   void RemoveDatastore(const DsItem &item, const std::string &hostId);
   // With the cluster lock held.
   void DeleteDatastore(const Brask::Ref<ClusterDatastore> &datastore);
   void ProcessVmStateChange(const Notifications::Notification<Notifications::VmStateChange> &batch);
   // On the master: a VM change that carries any of the values its protected-list record keeps
   // goes to the datastore that holds the VM's configuration.
   void ProcessVmDatastoreChange(const Notifications::VmStateChange &item);
   void EnableHBDatastore(const std::string &datastorePath);
   void DisableHBDatastore(const std::string &datastorePath);
   // Items whose power on this host is known.
   void UpdateLocalPowerOnList(const std::vector<VmItem> &items, bool full);
   void SendHbMsgReply(MsgConnection *connection, bool success, uint32_t error, const std::string &body);
   // The datastore's side of a read-heartbeat request from the master: reads the files the rest of
   // the request names and answers with SendHbMsgReply (on an I/O queue).
   void ReadHeartbeatFilesForMaster(const Brask::Ref<ClusterDatastore> &datastore,
                                    const Brask::Ref<MsgConnection> &connection, const std::string &rest);
   // The master's side of a reply: the datastore applies what the slave read.
   void ApplyReadHBReply(const Brask::Ref<ClusterDatastore> &datastore, MsgConnection *connection, bool success,
                         uint32_t error, const std::string &rest);
   // For tests.
   uint64_t GetLocalPoweredOnVersion() const noexcept { return _localPoweredOnVersion.load(); }
   std::set<std::string> GetLocalPoweredOnSet();
   std::vector<std::string> GetHBDatastorePaths();
   bool IsHBDatastoreEnabledForTest(const std::string &datastorePath);
   // Whether some slave's datastore heartbeat is checked on the datastore.
   bool IsHeartbeatCheckedForTest(const std::string &datastorePath);

   // Never below 0; an attempt logs.
   void DecrementAccessibleDatastoreCount();
   // Appends to the pending list under the change-list lock.
   void QueueDsVmNotifications(std::list<Brask::Ref<DsVmNotification>> &queued);

private:
   // Under the cluster lock.
   std::unordered_map<std::string, Brask::Ref<HBDatastore>> _hbDatastores;
   std::unordered_map<std::string, uint64_t> _datastoreGenerations;
   uint64_t _dsGeneration = 0;
   // Written by the main loop only.
   std::atomic<int32_t> _accessibleDatastoreCount{0};

public:
   // --- End of cluster datastores and heartbeat datastores ---

private:
   Brask::Ref<TemporalObjectCache<std::string>> _recentLockChanges;
   std::mutex _vmMetadataConsumersMutex;
   VmMetadataConsumers _vmMetadataConsumers;

public:
   // --- End of VM metadata updates, datastore lock changes and the datastore lock's messages ---

   // The fetch operations' reply: (kind, requested version, version, blob or none, request).
   using FetchReply = std::function<void(uint32_t kind, int64_t requested, int64_t version,
                                         const Brask::Ref<RAVIKData> &data, MsgLib::Msg *request)>;

   // factory null: the real neighbours.
   explicit ClusterManagerImpl(const Brask::Ref<ClusterManagerFactory> &factory = Brask::Ref<ClusterManagerFactory>());

   // The published implementation; empty before Create.
   static Brask::Ref<ClusterManagerImpl> GetImpl();

   bool Init();

   // The interface.
   void Start() override;
   void SetHostId(const std::string &hostId) override;
   void GetHostId(std::string &hostId) override;
   std::string GetFaultDomainId() override;
   void GetHostList(Brask::Ref<Vask::HostList> &hostList) override;
   void GetHostMap(HostMap &hosts) override;
   uint64_t GetHostListVersion() override;
   void SetHostList(Vask::HostList *hostList) override;
   void GetMaster(Brask::Ref<ClusterMaster> &master) override;
   void GetSlaves(SlaveMap &slaves) override;
   void SetVmMetadata(Vask::VirtualMachineMetadata *metadata, bool update) override;
   uint64_t GetVmMetadataVersion() override;
   void SetClusterConfig(Vask::ConfigInfoEx *config) override;
   bool SetKvStore(Vask::KvStore *store, const std::string &deletedKey, bool update) override;
   bool SetKey(const std::string &key, const std::string &value) override;
   bool GetKey(const std::string &key, std::string &value) override;
   bool DeleteKey(const std::string &key) override;
   void WatchKey(const std::string &key, const KeyWatcher &callback, bool watch) override;
   uint64_t GetClusterConfigVersion() override;
   bool GetHostInfo(const std::string &hostId, Brask::Ref<Vask::HostInfo> &info) override;
   void GetHeartbeatDatastoreCounts(uint32_t &total, uint32_t &active) override;
   bool CheckIfDatastoreLocked(const std::string &datastorePath, const LockStateCallback &callback) override;
   void GetIsolationAddresses(std::set<std::string> &addresses) override;
   void UpdateIsolationAddresses(const Vask::ClusterOptions &options) override;
   bool IsHeartbeatDatastore(const std::string &datastorePath) override;
   bool CreatePowerOffFile(const std::string &vmPath, const PowerOffFileCallback &callback) override;
   uint32_t CancelStatus(const std::string &vmPath) override;
   bool CheckPowerOffFile(const std::string &vmPath, const PowerOffFileCallback &callback) override;
   void RemovePowerOffFile(const std::string &vmPath) override;
   bool IsPelvoEnabled() override;
   bool IsIsolated() override;
   bool HasRecentLockChange(const std::string &datastorePath) override;
   bool AllSlavesLive() override;
   bool HasPartitionedSlaves() override;
   bool HasQuorum() override;
   void EnableElection(bool enable) override;
   void ForceMaster() override;
   void SetElectionHold() override;
   void GetLocalSkarnics(std::vector<std::string> &skarnics) override;

   // The five change types it listens to.
   void Handle(const Notifications::Notification<Notifications::DsStateChange> *notification) override;
   void Handle(const Notifications::Notification<Notifications::VmStateChange> *notification) override;
   void Handle(const Notifications::Notification<Notifications::DumpStateChange> *notification) override;
   void Handle(const Notifications::Notification<Notifications::ClusterConfigChange> *notification) override;
   void Handle(const Notifications::Notification<Notifications::HostAgentCnxChange> *notification) override;

   ~ClusterManagerImpl() override;

   // What the election and the slaves call.
   void ChangeElectionState(uint64_t electionId, uint32_t state, const Brask::Ref<ClusterMaster> &master) override;
   void QueueSlaveStateChange(ClusterSlave *slave, uint32_t state) override;
   void MarkSlaveUnreachable(ClusterSlave *slave) override;
   void QueueIo(bool retry, const std::string &datastorePath, const IoWork &work) override;
   std::string BuildAgentDirectoryPath(const std::string &datastorePath) override;
   int GetAgentDirectory(const std::string &datastorePath, bool create, std::string &directory) override;
   bool GetLocalPoweredOnVms(uint64_t version, bool &isolated, std::set<std::string> &paths,
                             uint64_t &newVersion) override;
   void CleanupHBDatastoresDone() override;
   bool GetHostProduct(std::string &version, std::string &build) override;

   // What the election calls (IsIsolated is the interface's).
   bool IsIsolationPending() override;
   void ClearIsolation() override;
   // (ConnectToMaster, IsBadIP, MarkUnreachable, ClearUnreachable: with the bad-address map below.)
   int32_t GetAccessibleDatastoreCount() override;
   bool ConfigureFirewall(bool open, uint32_t tcpPort, uint32_t udpPort) override;
   void LogEvent(Tamsk::Event::EventEx *event) override;
   void LogEventAsync(const Brask::Ref<Tamsk::Event::EventEx> &event) override;
   // --- What the master's slave objects use ---
   Brask::Ref<ClusterPing> GetPing() override;
   HostPinger::Callback GetPingReplyCallback() override;
   SlaveLivenessSettings GetSlaveLivenessSettings() override;
   bool StartHBDatastoreChecking(const std::string &datastore, ClusterSlave *slave) override;
   void StopHBDatastoreChecking(const std::string &datastore, ClusterSlave *slave) override;
   void ReleaseSlaveProxies(ClusterSlave *slave) override;
   // The reply callback of every slave pinger: under the cluster lock, to the slave of that host id.
   void PingReply(HostPinger *pinger, const std::string &name, const std::string &address, uint64_t sendTime);
   // Reads the slave-liveness options; the ICMP ones again whenever the cluster configuration is
   // applied.
   void ReadSlaveLivenessSettings();
   // --- End of what the master's slave objects use ---

   // --- The bad-address map, the agents' listener and peer trust, the connection to the master ---
   class BadIPEntry;
   class BadIPTypeEntry;
   class InvalidCredentialsIP;
   class UnreachableIP;
   // What a connect to the master waits for once its slave message went: the master's first
   // message on the connection, which only its agent sends (any TLS service of its host completes
   // the handshake with the host's certificate), or the connection's end.
   class MasterAnswer : public Brask::ObjectImpl {
   public:
      MasterAnswer() : lock(Brask::MakeRef<ZarvMutex>("masterAnswerLock", 1)) {}
      void Note(bool answer) {
         ZarvMutexHold hold(lock.GetPtr());
         (answer ? answered : ended) = true;
         lock->Signal();
      }
      const Brask::Ref<ZarvMutex> lock;
      // Guarded by lock.
      bool answered = false;
      bool ended = false;
   };
   using BadIPMap = std::unordered_map<std::string, Brask::Ref<BadIPEntry>>;
   static constexpr uint8_t kInvalidCredentials = 0;
   static constexpr uint8_t kUnreachableIP = 1;
   static constexpr uint8_t kBadIPReasons = 2;

   void AddBadIP(const std::string &address, uint8_t reason);
   void MarkUnreachable(const std::string &address) override;
   void ClearBadIP(const std::string &address, uint8_t reason);
   void ClearUnreachable(const std::string &address) override;
   // Whether the address is bad now, and for which reason (checked in index order).
   bool IsBadIP(const std::string &address, uint8_t &reason) override;
   // With the bad-address lock held; erases the entry with its last reason.
   void RemoveBadIPReason(BadIPEntry *entry, uint8_t reason, BadIPMap::iterator position);
   // One line per address: "%1%2 bad" and its reasons.
   void DumpBadIPs(std::ostream &out, const std::string &prefix);

   // Opens the listening socket unless it is open; a port another process holds is said, with
   // who holds it, and tried again every kListenRetryMicros until it is free.
   void Listen();
   static constexpr int64_t kListenRetryMicros = 10 * 1000 * 1000;
   // Closes the listening socket and ends its retries; a later Listen opens it again.
   void CloseListener();
   // Lock held: arms the listen's retry unless one is armed.
   void ScheduleListenRetryLocked();
   // Says whether unprivileged processes of this host may bind the ports that tell its agent, and
   // comes again every kPortCheckMicros.
   void CheckPrivilegedPorts();
   static constexpr int64_t kPortCheckMicros = 60 * 1000 * 1000;
   // The listening socket's port once open, else 0.
   uint32_t GetListenPort();
   // Hands the addresses of the list's hosts to the listening socket (and to any it opens later),
   // which keeps places of their own for them.
   void ShareMemberAddresses(const ClusterHostList &list);
   void AcceptConnection(MsgLib::Acceptor *acceptor, MsgConnection *connection, MsgLib::DeadConnectionCallback &dead);
   bool VerifyThumbprint(MsgConnection *connection) override;
   // The summed lines of certificates outside the host list met at ordinary ports.
   static Brask::Ref<ZarvSummedLines> StrangerCertificateLines();
   // One of those lines, of a peer at the address: true when it is to be written in full now.
   bool CertificateLineInFull(size_t kind, const std::string &address);
   // Says at error when a member of the cluster reaches this host from an ordinary port.
   void NoteMemberPort(MsgConnection *connection);
   bool ConnectToMaster(const std::string &address, uint32_t tcpPort, uint64_t electionId,
                        const std::string &masterHostId, Brask::Ref<ClusterMaster> &master,
                        const ConnectWatch &watch = ConnectWatch()) override;
   void DeadSlaveCnx(MsgConnection *connection);
   void HandleHeartbeatReply(MsgConnection *connection);
   void PushThumbprintChanges(const Brask::Ref<ClusterHostList> &newList, const Brask::Ref<ClusterHostList> &oldList);
   void PushAllThumbprints();
   bool ReceivedMasterConfirm() const noexcept { return _receivedMasterConfirm.load() != 0; }
   // --- End of the bad-address map, the listener, peer trust and the connection to the master ---

   // --- The main loop and roles ---
   using SlaveList = std::vector<Brask::Ref<ClusterSlave>>;
   // The loop of the life of the process, on a long task of its own; tests may end it.
   void MainLoop();
   // One pass of it (a test drives passes itself).
   void MainLoopPass();
   void StopMainLoopForTest();
   // The next pass checks the datastores whatever their check time; a test with a long check
   // time drives the checks itself.
   void CheckDatastoresForTest();
   // The master's next main loop pass checks its datastores, whenever the last check was.
   void RequestDatastoreCheck();
   uint64_t GetMainLoopPasses() const noexcept { return _mainLoopPasses.load(); }
   // Waits for work, applies one queued election change and hands back the slaves dropped on the
   // way; the election state after it.
   uint32_t CheckElectionStateChange(SlaveList &dropped);
   // With the cluster lock held.
   void RoleTransition(std::vector<Brask::Ref<Brask::Object>> &discarded, uint32_t previous, uint32_t state);
   // The main loop's, before it checks slaves: how long the process did not run since it last did
   // (0 on the first check in the role). A stopped process asked its slaves nothing and read
   // nothing they sent; a loop that was only late had its reads going on.
   int64_t TakeSlaveCheckStall();
   // Every slave's time-outs leave out a stall of that length.
   void SkipSlaveStall(int64_t lost);
   // With the cluster lock held; the old slave of that host, when one was replaced, goes to dropped.
   void AddSlave(const Brask::Ref<ClusterSlave> &slave, SlaveList &dropped);
   // With the cluster lock held: the removed slave, or empty.
   Brask::Ref<ClusterSlave> RemoveSlave(const std::string &hostId);
   void ReportSlaveStateChanges();
   // The record announced to the listeners of the complete cluster state; refreshes the quorum flag.
   Notifications::CompleteClusterState BuildCompleteClusterState();
   void QueueCompleteClusterState();
   void CleanupHBDatastores(const Brask::Ref<ClusterHostList> &hostList);
   static uint32_t ToClusterState(uint32_t electionState);

   // --- The main loop's datastore, isolation and power-on list steps ---
   void ProcessDsVmNotifications();
   void UpdateLocalHeartbeatInfo();
   // Asks each of this host's heartbeat datastores to heartbeat.
   void HeartbeatLocalDatastores();
   void LogStateSummary();
   void ApplyDatastoreLockChanges();
   void CheckIsolation(uint32_t reachableSlaves);
   void ProcessSlavePowerOnListChanges();
   // The role change's walk of the datastore map (the cluster lock held): every datastore resets
   // its mount information and lock; those not mounted here leave the map.
   void RefreshDatastoresOnRoleChange(bool steppingDown = false, const Brask::Ref<MsgConnection> &newMaster = {});
   // Per datastore, the four VM sets of its master check.
   struct MasterDatastoreCheck {
      std::set<std::string> protect;
      std::set<std::string> unprotect;
      std::set<std::string> third;
      std::set<std::string> fourth;
   };
   // The datastores of one of the tables, taken under the cluster lock that guards them.
   std::vector<Brask::Ref<ClusterDatastore>> CopyDatastores(
      const std::map<std::string, Brask::Ref<Brask::Object>> &table);
   void CheckMasterDatastores(std::vector<MasterDatastoreCheck> &checks);
   void CheckNonMasterDatastores();
   // now: monotonic microseconds, as the datastores' check intervals are kept.
   void CheckHeartbeatDatastores(int64_t now);

   // --- Message dispatch ---
   void RegisterMessageTypes();
   // The thumbprint of the connection's peer certificate; empty without TLS or certificate.
   static std::string PeerThumbprint(MsgConnection *connection);
   // The one listener of the cluster manager's message types.
   void ReadComplete(MsgConnection *connection, MsgLib::Msg *msg);
   // Whether the connection is this slave's connection to its master; a message meant for that one
   // connection (named by name) is refused with an error line otherwise.
   // confirm: the message is the master's confirm, taken before the connect's wait ends on it.
   bool OnMasterCnx(MsgConnection *connection, const char *name, bool confirm = false);
   // The first or a following ping of a series.
   static void SendTestPing(MsgConnection *connection, uint64_t start, uint32_t count, uint32_t sequence);
   int32_t GetSlaveClockDifference();
   // The new slaves waiting for the main loop, for tests.
   SlaveList GetNewSlaves();
   // Handlers of the types that other parts own: the payload and its length, or its text.
   void ProcessReleasedDatastoreMsg(MsgConnection *connection, const char *payload, uint32_t length);
   void ProcessAcquireDatastoreMsg(MsgConnection *connection, const char *payload, uint32_t length);
   void ProcessAcquireDatastoreReply(MsgConnection *connection, const char *payload, uint32_t length);
   void ProcessChangeProtectMsg(MsgConnection *connection, const std::string &text);
   void ProcessChangeProtectReply(MsgConnection *connection, const std::string &text);
   void ProcessLostLockMsg(MsgConnection *connection, const char *payload, uint32_t length);
   void ProcessReadHBMsg(MsgConnection *connection, const std::string &text);
   void ProcessReadHBReply(MsgConnection *connection, const char *payload, uint32_t length);
   void HandleKvStoreProposal(MsgConnection *connection, MsgLib::Msg *msg);
   void HandleKvStoreProposalReply(MsgConnection *connection, MsgLib::Msg *msg);
   // --- End of the main loop, roles and dispatch ---

   // Stored data, compression and versions.
   bool CompressData(const std::string &text, Brask::Ref<RAVIKData> &data);
   bool UncompressData(const RAVIKData &data, std::string &text);
   template <class T>
   void ReadPersistentData(const std::string &name, uint32_t kind, bool compressed, uint8_t &found, uint32_t &ioError,
                           Brask::Ref<T> &object, Brask::Ref<RAVIKData> &data);
   template <class T>
   bool UpdatePersistentData(const std::string &name, uint32_t kind, T *object, const Brask::Ref<RAVIKData> &data,
                             bool force, Brask::Ref<T> &current, Brask::Ref<RAVIKData> &currentData);
   void FetchHostList(uint32_t kind, int64_t requested, const FetchReply &reply, MsgLib::Msg *request);
   void FetchClusterConfig(uint32_t kind, int64_t requested, const FetchReply &reply, MsgLib::Msg *request);
   void FetchVmMetadata(uint32_t kind, int64_t requested, const FetchReply &reply, MsgLib::Msg *request);
   void FetchKvStore(uint32_t kind, int64_t requested, const FetchReply &reply, MsgLib::Msg *request);
   void StoreDone(uint32_t kind, int64_t version, int32_t ioError);
   uint64_t NextKvStoreVersion();

   // --- The key-value store with quorum, VM metadata and the per-datastore protection lists ---
   static constexpr uint32_t kKvStoreProposalMsg = 30;
   static constexpr uint32_t kKvStoreProposalReplyMsg = 31;
   using KvIndex = std::unordered_map<std::string, std::string>;
   using ProtectListMap = std::unordered_map<std::string, Brask::Ref<DovcProtectList>>;

   // Under the cluster lock: whether this host may write now, else the refusal logged with its reason.
   bool MayWriteKvStore(const char *refusedLine);
   // Installs, persists and indexes the new store; no proposal.
   bool SetKvStoreInt(Vask::KvStore *store, const std::string &deletedKey, bool update);
   // Under the cluster lock: the store's entries merged into the copy, the deleted key removed.
   void UpdateKvStore(Vask::KvStore *store, const std::string &deletedKey, KvIndex &index,
                      Brask::Ref<Vask::KvStore> &result);
   // Under the cluster lock; each changed key with a watcher gets its own work item.
   void UpdateKvStoreFastLookup(Vask::KvStore *store);
   // True when at least one admitted slave took the proposal.
   bool SendKvStoreProposal(Vask::KvStore *store, const std::string &deletedKey, bool update);
   bool WaitForQuorum();
   // (HandleKvStoreProposal and HandleKvStoreProposalReply: with the dispatch's handlers.)
   void NewKvStore(uint32_t kind, int64_t version, const uint8_t *data, uint32_t length, bool compressed,
                   uint32_t uncompressedLength);
   // Null for empty text; another type throws the type-mismatch exception.
   static Brask::Ref<Vask::KvStore> DeserializeKvStore(const std::string &text);

   void UpdateVmProtectionList(Vask::VmProtectionList *protectionList,
                               Pektra::DataArray<Vask::DictionaryEntry> *unprotectedVms,
                               VmMetadataUtils::QuickDictionary *dictionary, int64_t version, bool fullUpdate);
   bool BuildDatastoreChangeLists(const std::map<std::string, bool> &changes, int64_t version, bool fullUpdate,
                                  ProtectListMap &lists);
   // Under the cluster lock.
   void UpdateProtectVmMap(const std::string &datastorePath, DovcProtectList *list);
   // Throws InvalidArgument, after an error line, when the dictionary of the input gives one index
   // to two entries or its protection list names an index that the dictionary of the metadata it
   // makes (merged) lacks: the last name would win, leaving the other VM unprotected.
   static void CheckVmMetadataIndices(const Vask::VirtualMachineMetadata &input,
                                      const Vask::VirtualMachineMetadata &merged);
   // The metadata a full update keeps: the full one's id and version, sharing its three parts.
   static void CopyFullVmMetadata(Vask::VirtualMachineMetadata *current, Vask::VirtualMachineMetadata *full,
                                  Brask::Ref<Vask::VirtualMachineMetadata> &out);
   void NewVmMetadata(uint32_t kind, int64_t version, const uint8_t *data, uint32_t length, bool compressed,
                      uint32_t uncompressedLength);
   static Brask::Ref<Vask::VirtualMachineMetadata> DeserializeVmMetadata(const std::string &text);

   // For tests: the quorum flag, a datastore of the path map, and copies of what this part keeps.
   void SetQuorumForTest(bool quorum) { _quorum.store(quorum ? 1 : 0); }
   void AddDatastoreForTest(const std::string &path, const Brask::Ref<Brask::Object> &datastore);
   void AddSlaveForTest(const Brask::Ref<ClusterSlave> &slave);
   ProtectListMap GetProtectedVmMap();
   KvIndex GetKvIndex();
   int64_t GetKvProposalVersion();

private:
   // Under the cluster lock.
   ProtectListMap _protectedVmMap;

public:
   // --- End of the key-value store, VM metadata and protection lists ---

   // Installs a resolved host list; the host-list update and the start-up read replace it.
   void ReplaceHostList(const Brask::Ref<ClusterHostList> &hostList);
   // The current host list (never null once Init has read it).
   Brask::Ref<ClusterHostList> GetClusterHostList();
   // The stored list at start: this host's id, white space, the list's XML.
   void ReadHostList(const std::string &name, uint8_t &found, uint32_t &ioError);
   // A list fetched from the master (kind 0, always uncompressed).
   void NewHostList(uint32_t kind, int64_t version, const uint8_t *data, uint32_t size, bool compressed,
                    uint32_t uncompressedSize);
   // A configuration fetched from the master (kind 1, always compressed).
   void NewClusterConfig(uint32_t kind, int64_t version, const uint8_t *data, uint32_t size, bool compressed,
                         uint32_t uncompressedSize);
   // Parses, merges and writes what the configuration carries, and announces it.
   void ApplyClusterConfig(const Brask::Ref<Vask::ConfigInfoEx> &config);
   // Replaces the isolation pinger by one for the current isolation addresses, or drops it.
   void StartIsolationPinger();
   // Recomputes the isolation addresses from the cached options and restarts the pinger, one
   // caller at a time.
   void RefreshIsolationAddresses();
   Brask::Ref<HostPinger> GetIsolationPinger();
   Vask::ClusterOptions GetClusterOptions();
   // The update behind SetHostList (force) and NewHostList.
   void UpdateMembershipListInt(const Brask::Ref<Vask::HostList> &list, const std::string &text, bool force);

   // --- The isolation check and the state summary ---
   // With the cluster lock held: clears the isolated flags and stops the isolation pinger; true
   // when the host was isolated.
   bool ClearIsolationState();
   // After the cluster lock: the listeners hear of a change of the isolated flag.
   static void AnnounceIsolationChange(bool isolated);
   // With the cluster lock held: the power-on list's isolated flag; a change raises the powered-on
   // set's version when the writers have read the current one.
   void SetPowerOnListIsolated(bool isolated);
   bool IsPowerOnListIsolated();
   // The nested state dump of Handle(DumpStateChange), reason included.
   void DumpState(Brask::Writer &writer, uint32_t reason);
   // The one-line summary, whether or not the logger shows it.
   void WriteStateSummary();
   // The datastores' part of the state dump: their count and each one's full dump, nested (the
   // cluster lock held).
   void DumpDatastores(Brask::Writer &writer, const std::string &prefix);

private:
   int64_t _isolationPingTime = 0;  // clusterLock
   // When an isolation address last answered or another agent was heard; 0 once a role with peers
   // made the last answer say nothing about now.
   int64_t _isolationHeardTime = 0;  // clusterLock
   uint8_t _powerOnListIsolated = 0;  // clusterLock

public:
   // --- End of the isolation check and the state summary ---

   // Read by tests and the state dump.
   ZarvMutex *GetClusterLock() const noexcept { return _clusterLock.GetPtr(); }
   ClusterElection *GetElection() const noexcept { return _election.GetPtr(); }
   uint32_t GetElectionState();
   void GetSlaveStateChanges(std::vector<Brask::Ref<SlaveStateChange>> &changes);
   Vask::WorkQueue *GetIoWorkQueue() const noexcept { return _ioWorkQueue.GetPtr(); }
   Vask::WorkQueue *GetIoRetryWorkQueue() const noexcept { return _ioRetryWorkQueue.GetPtr(); }
   Vask::WorkQueue *GetMembershipQueue() const noexcept { return _membershipQueue.GetPtr(); }
   // The current objects and blobs of kinds 1 to 3 (the cluster lock held by the caller or none
   // needed, as in start-up).
   Brask::Ref<Vask::ConfigInfoEx> &ClusterConfig() noexcept { return _clusterConfig; }
   Brask::Ref<RAVIKData> &ClusterConfigData() noexcept { return _clusterConfigData; }
   Brask::Ref<Vask::VirtualMachineMetadata> &VmMetadata() noexcept { return _vmMetadata; }
   Brask::Ref<RAVIKData> &VmMetadataData() noexcept { return _vmMetadataData; }
   Brask::Ref<Vask::KvStore> &KvStore() noexcept { return _kvStore; }
   Brask::Ref<RAVIKData> &KvStoreData() noexcept { return _kvStoreData; }

private:
   // With the host-list lock held.
   void CollectLocalSkarnics(std::vector<std::string> &skarnics);
   // One stored kind at start: kept only when read and of the host list's fault domain, else an
   // empty object; an I/O error keeps the election uninitialized.
   template <class T>
   void ReadStoredKind(const std::string &name, uint32_t kind, const std::string &faultDomainId, Brask::Ref<T> &current,
                       Brask::Ref<RAVIKData> &currentData, const char *foreignLine, const char *ioErrorLine);

   template <class T>
   void Fetch(uint32_t kind, int64_t requested, const FetchReply &reply, MsgLib::Msg *request,
              const Brask::Ref<T> &current, const Brask::Ref<RAVIKData> &currentData);

   Brask::Ref<ClusterManagerFactory> _factory;

   // Host-list lock.
   Brask::Ref<ZarvMutex> _hostListLock;
   std::string _hostId;
   Brask::Ref<ClusterHostList> _hostList;

   // Cluster lock; its condition wakes the main loop.
   Brask::Ref<ZarvMutex> _clusterLock;
   uint64_t _electionId = 0;
   uint32_t _electionState = 0;
   Brask::Ref<ClusterMaster> _master;
   // The connection last opened to a master, until the election reports it in a change.
   Brask::Ref<MsgConnection> _openedMasterCnx;
   // What the connect to the master waits for on that connection while it waits.
   Brask::Ref<MasterAnswer> _masterAnswer;
   std::deque<Brask::Ref<ElectionChange>> _electionChanges;
   std::list<Brask::Ref<ClusterSlave>> _newSlaves;
   SlaveMap _slaves;
   uint32_t _slaveCount = 0;
   uint64_t _slaveSequence = 0;
   int32_t _slaveClockDifference = 0;
   std::map<std::string, Brask::Ref<Brask::Object>> _datastores;
   std::map<std::string, Brask::Ref<Brask::Object>> _heartbeatCheckDatastores;
   Vask::ClusterOptions _clusterOptions;
   std::set<std::string> _isolationAddresses;
   // Serialises the recomputations of the configuration and connection handlers, so that the last
   // one to run works from the newest cached options. Taken before the cluster lock.
   std::mutex _isolationRefreshLock;
   Brask::Ref<HostPinger> _isolationPinger;
   Brask::Ref<Vask::ConfigInfoEx> _clusterConfig;
   Brask::Ref<RAVIKData> _clusterConfigData;
   Brask::Ref<Vask::VirtualMachineMetadata> _vmMetadata;
   Brask::Ref<RAVIKData> _vmMetadataData;
   Brask::Ref<Vask::KvStore> _kvStore;
   Brask::Ref<RAVIKData> _kvStoreData;
   std::unordered_map<std::string, std::string> _kvIndex;
   std::unordered_map<std::string, KeyWatcher> _kvWatchers;
   uint32_t _kvEpoch = 0;

   // Change-list lock.
   Brask::Ref<ZarvMutex> _changeListLock;
   std::list<Brask::Ref<SlaveStateChange>> _slaveStateChanges;
   std::list<Brask::Ref<SlavePowerOnListChange>> _powerOnListChanges;
   std::list<Brask::Ref<DsVmNotification>> _dsVmNotifications;
   std::atomic<uint8_t> _dsVmPending{0};
   std::map<std::string, Brask::Ref<DatastoreLockChange>> _pendingLockChanges;

   // Bad-address, listen and quorum locks; the key-value store lock guards no field.
   Brask::Ref<ZarvMutex> _badIPLock;
   Brask::Ref<ZarvMutex> _listenLock;
   BadIPMap _badIPs;  // badIPLock
   Brask::Ref<MsgLib::Acceptor> _acceptor;  // listenLock
   std::set<std::string> _memberAddresses;  // listenLock
   // The retry of a listen that failed, and the count of closes, which ends the retries armed
   // before them.
   Brask::Ref<Brask::System::ScheduledItem> _listenRetry;  // listenLock
   uint64_t _listenCloses = 0;  // listenLock
   // The members that lately reached this host from ordinary ports, each said once until it comes
   // from a privileged one again.
   std::set<std::string> _ordinaryPortMembers;  // listenLock
   // Certificates outside the host list at ordinary ports, which any process of a host may show
   // as often as it likes, are said summed up.
   const Brask::Ref<ZarvSummedLines> _strangerCertificates{StrangerCertificateLines()};
   // The periodic look at whether this host's low ports are privileged.
   Brask::Ref<Brask::System::ScheduledItem> _portCheck;  // listenLock
   Brask::Ref<ZarvMutex> _kvStoreLock;
   Brask::Ref<ZarvMutex> _kvQuorumStoreLock;
   int64_t _kvProposalVersion = 0;

   // Written by the main loop only, read without a lock.
   std::atomic<uint8_t> _allSlavesLive{0};
   std::atomic<uint8_t> _partitionedSlaves{0};
   std::atomic<uint8_t> _quorum{0};
   std::atomic<int64_t> _masterSince{0};
   std::atomic<int64_t> _hostListChangeTime{0};
   std::atomic<uint8_t> _allHostsAdded{0};
   std::atomic<int64_t> _lastDatastoreCheck{0};
   std::atomic<uint8_t> _datastoreCheckRequested{0};
   std::atomic<std::thread::id> _mainLoopThread{};
   std::atomic<uint32_t> _lastElectionState{0};
   std::atomic<uint32_t> _lastReportedState{0};
   std::atomic<uint8_t> _stateReported{0};
   std::atomic<int64_t> _lastStateSummary{0};
   std::atomic<uint8_t> _heartbeatStarted{0};
   std::atomic<int64_t> _lastStaleCleanup{0};
   std::atomic<uint8_t> _cleanupRunning{0};
   std::atomic<uint8_t> _isolated{0};
   std::atomic<uint8_t> _receivedMasterConfirm{0};
   // The main loop's own, between passes.
   Brask::Ref<ClusterHostList> _previousHostList;
   bool _wasMaster = false;
   bool _wasSlave = false;
   ClusterStallWatch _stallWatch;
   // The watch's stopped time when the slaves were last checked (-1: not in this role).
   int64_t _lastSlaveCheckStopped = -1;
   bool _mainLoopStarted = false;
   std::atomic<bool> _stopMainLoop{false};
   std::atomic<uint64_t> _mainLoopPasses{0};

   // Set by initialisation.
   uint32_t _tcpPort = 0;
   uint8_t _useSsl = 0;
   Brask::Ref<ClusterElection> _election;
   Brask::Ref<ClusterPing> _ping;
   Brask::Ref<ClusterPersistence> _persistence;
   // Copied out by the slaves' passes, which may run under the cluster lock.
   std::mutex _slaveSettingsMutex;
   SlaveLivenessSettings _slaveSettings;
   // Guarded by the cluster lock; the version is compared without it first.
   std::set<std::string> _localPoweredOnVms;
   std::atomic<uint64_t> _localPoweredOnVersion{0};
   uint64_t _handedOutPoweredOnVersion = 0;
   Brask::Ref<Vask::WorkQueue> _ioWorkQueue;
   Brask::Ref<Vask::WorkQueue> _ioRetryWorkQueue;
   Brask::Ref<Vask::WorkQueue> _membershipQueue;
};

}  // namespace Cluster
}  // namespace Vask
