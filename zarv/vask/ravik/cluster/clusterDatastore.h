#pragma once

// One datastore of the cluster as this agent sees it, and above all its lock: the protected-VM
// list of a datastore ("protectedlist" in the agent directory there) is written by one agent only,
// the one that holds the file open, since the host's file system keeps every other host from
// opening it meanwhile. The master takes the lock of every datastore that holds protected VMs,
// itself when its host reaches the datastore, otherwise through a slave that mounts it (messages
// 19, 20 and 18); the slave then holds the file for the master. Every file operation runs on the
// cluster manager's I/O queues, never under the datastore's lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/cluster/clusterFileIO.h"
#include "zarv/vask/ravik/cluster/clusterManager.h"
#include "zarv/vask/ravik/cluster/clusterVmMetadata.h"
#include "zarv/vask/ravik/cluster/hbDatastore.h"
#include "zarv/vask/ravik/cluster/msgConnection.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"

namespace Brask {
class Writer;
}

namespace MsgLib {
class Msg;
}

namespace Vask {
namespace Cluster {

class ClusterManagerServices;
class ClusterSlave;

// Message types of the datastore lock.
constexpr uint32_t kDatastoreReleasedMsg = 18;
constexpr uint32_t kAcquireDatastoreMsg = 19;
constexpr uint32_t kAcquireDatastoreReply = 20;
// ... and of the protection changes a proxy slave makes for the master, and its lost lock.
constexpr uint32_t kProtectionChangeMsg = 21;
constexpr uint32_t kProtectionChangeReply = 22;
constexpr uint32_t kLostLockMsg = 23;

// The result of one acquire attempt, also the status field of message 20.
enum RAVIKAcquireStatus : uint32_t {
   kAcquired = 0,
   kAcquireNoAgentDirectory = 1,
   kAcquireNotSlave = 2,
   kAcquireBusy = 3,
   kAcquireCreateFailed = 4,
   kAcquireOpenFailed = 5,
   kAcquireInvalidList = 6,
   kAcquireReleased = 7,
   kAcquireNoList = 8,
};

// One VM of an open protected list.
class VmProtectionState : public Brask::ObjectImpl {
public:
   std::string cfgPath;
   int64_t version = 0;
   bool isProtected = false;
   // The reservations the list file records, each with whether it was recorded.
   uint64_t mem = 0;
   uint64_t cpu = 0;
   uint64_t overhead = 0;
   uint8_t memSet = 0;
   uint8_t cpuSet = 0;
   uint8_t overheadSet = 0;
   std::string vmFdId;
   uint8_t vmFdIdSet = 0;
   uint32_t lastSeenPass = 0;
};

// The open protected list of a locked datastore: the file (none when a proxy slave holds it or on a
// Pelvo datastore), its entries by slot, and the count of list operations outstanding. Guarded by
// the datastore's lock.
class ProtectedListInfo : public Brask::ObjectImpl {
public:
   ProtectedListInfo(const std::string &path_, const Brask::Ref<ClusterFileIO::File> &file_)
       : path(path_), file(file_) {}

   size_t CountProtected() const;

   std::string path;
   Brask::Ref<ClusterFileIO::File> file;
   uint64_t version = 0;
   std::vector<Brask::Ref<VmProtectionState>> entries;
   std::map<std::string, int32_t> pathToIndex;
   uint32_t ioCount = 0;
   uint32_t remoteIoCount = 0;
   uint64_t lastIoTime = 0;
   bool verified = false;
   bool releasing = false;
   bool trackingProtectionChanges = false;
   std::set<std::string> protectedChangeSet;
   std::set<std::string> unprotectedChangeSet;
   std::set<std::string> protectedVerifiedSet;
   std::set<std::string> unprotectedVerifiedSet;
};

// One queued protection change of a VM; flag bits as the dump names them.
class VmProtectionChange : public Brask::ObjectImpl {
public:
   static constexpr uint32_t kProtect = 1u << 0;
   static constexpr uint32_t kUnprotect = 1u << 1;
   static constexpr uint32_t kVerify = 1u << 2;
   static constexpr uint32_t kPelvoRetry = 1u << 4;
   uint32_t flags = 0;
};

// Message bodies; the 8-byte header is at offset 0 of each.
struct AcquireDatastoreMsg {
   static constexpr uint32_t kLength = 532;
   static constexpr uint32_t kPathField = 514;
   uint32_t instanceId = 0;
   bool onlyIfProtectedList = false;
   bool retry = false;
   std::string path;

   Brask::Ref<MsgLib::Msg> Build() const;
   // The body after the header; false for a short body or a path length over 512.
   bool Parse(const char *body, uint32_t length);
};

struct DatastoreReleasedMsg {
   static constexpr uint32_t kLength = 528;
   uint32_t instanceId = 0;
   std::string path;

   Brask::Ref<MsgLib::Msg> Build() const;
   bool Parse(const char *body, uint32_t length);
};

// The reply's fixed part; the slot records follow it (696 bytes each).
struct AcquireDatastoreReply {
   static constexpr uint32_t kHeaderLength = 544;
   static constexpr uint32_t kSlotLength = 696;
   uint32_t status = 0;
   uint32_t error = 0;
   uint64_t version = 0;
   std::string path;
   uint32_t slotCount = 0;

   // A reply without slots.
   Brask::Ref<MsgLib::Msg> Build() const;
   // False for a bad path length or slot count, or a body length other than 536 + 696 x count.
   bool Parse(const char *body, uint32_t length);
};

// --- Heartbeat reads (messages 24 and 25; the lost lock, 23, is above) ---
constexpr uint32_t kReadHbMsgType = 24;
constexpr uint32_t kReadHbReplyType = 25;

// One slot record of a protected list, as message 20 and the list file carry it (696 bytes).
struct ProtectedListEntry {
   static constexpr uint32_t kLength = 696;
   static constexpr uint32_t kMaxVmFdIdLength = 128;
   uint8_t memSet = 0;
   uint64_t mem = 0;
   uint8_t cpuSet = 0;
   uint64_t cpu = 0;
   uint8_t overheadSet = 0;
   uint64_t overhead = 0;
   std::string cfgPath;
   std::string vmFdId;

   // The record's VM path length alone (0: an empty slot).
   static uint32_t CfgPathLength(const char *record);
   // False for a VM path longer than 512 bytes or a fault-domain id longer than 128.
   bool Parse(const char *record);
};

// Message 23: the proxy slave could not verify the lock it holds for the master.
struct LostLockMsg {
   static constexpr uint32_t kLength = 528;
   uint32_t error = 0;
   std::string path;

   Brask::Ref<MsgLib::Msg> Build() const;
   bool Parse(const char *body, uint32_t length);
};

// Message 24 carries only its text; message 25 its ok flag, error and text.
Brask::Ref<MsgLib::Msg> BuildReadHbRequest(const std::string &text);
Brask::Ref<MsgLib::Msg> BuildReadHbReply(bool ok, int32_t error, const std::string &text);

// One power-on list file's content on its way to the cluster manager.
class PartitionedHostStateChange : public Brask::ObjectImpl {
public:
   std::string hostId;
   uint8_t isolated = 0;
   uint64_t version = 0;
   std::unordered_set<std::string> cfgPaths;
};

class SlavePowerOnListChange : public PartitionedHostStateChange {
public:
   SlavePowerOnListChange();
   ~SlavePowerOnListChange() override;
   Brask::Ref<ClusterSlave> slave;
};

class ClusterDatastore : public Notifications::NotificationHandler<Notifications::HostStateChange>,
                         public IOError,
                         public Brask::ObjectImpl,
                         public DovcProtectListReceiver {
public:
   // Datastore types.
   static constexpr uint32_t kNfs = 1;
   static constexpr uint32_t kMarro = 2;
   static constexpr uint32_t kDunmar = 3;
   static constexpr uint32_t kPelvo = 4;
   static constexpr uint32_t kPmem = 5;
   // Read-write with the host file system's open flag, which the open of the lock passes on.
   static constexpr int kLockOpenFlags = 0x10000002;
   static constexpr int kHostOpenFlag = 0x10000000;

   // One host that mounts the datastore; slave is null for the local host.
   class RemoteMountHost : public Brask::ObjectImpl {
   public:
      Brask::Ref<ClusterSlave> slave;
      uint64_t ioFailTime = 0;
      uint32_t ioErr = 0;
      uint8_t hbCheckInProgress = 0;
      uint8_t isAccessible = 0;
   };

   // Spacings in monotonic microseconds, read once when the object is made.
   struct Settings {
      int64_t acquireRetryTime = 30000000;       // ravik.datastoreAcquireRetryTime
      int64_t ioRetryTime = 60000000;            // ravik.ioRetryTime
      int64_t lockVerifyTime = 30000000;         // ravik.datastoreLockVerifyTime
      int64_t heartbeatCheckInterval = 10000000;  // ravik.datastoreHeartbeatCheckInterval
      int64_t powerOnListCheckInterval = 15000000;  // powerOnListCheckInterval
      int64_t forceHBCheckSlaveConnectTime = 60000000;  // ravik.forceHBCheckSlaveConnectTime
      int64_t lockIoTimeout = 10000000;          // ravik.datastoreLockIOTimeout
      int64_t pelvoLockIoTimeout = 40000000;     // ravik.pelvoDatastoreLockIOTimeout
      int64_t powerOffFileCreateTimeout = 30000000;  // ravik.powerOffFileCreateTimeout; 0: none
      static Settings Read();
   };

   using LockStateCallback = ClusterManager::LockStateCallback;

   // The manager outlives the object; the work items hold references to it.
   ClusterDatastore(ClusterManagerServices &manager, const std::string &path, uint32_t type,
                    const std::string &devicePath, const Settings &settings = Settings::Read());
   ~ClusterDatastore() override;

   // Only a Pelvo datastore listens: host states decide when its protected VMs are looked at again.
   void Handle(const Notifications::Notification<Notifications::HostStateChange> *notification) override;

   // --- The master's pass and the acquire (caller holds the lock where said) ---
   // The four sets receive copies of the open list's change-tracking sets.
   void CheckMasterDatastore(std::set<std::string> &protectedChanges, std::set<std::string> &unprotectedChanges,
                             std::set<std::string> &protectedVerified, std::set<std::string> &unprotectedVerified);
   void Acquire();
   bool AcquireViaSlave(RemoteMountHost &host);
   bool SelectMountHost(Brask::Ref<RemoteMountHost> &out, bool forProxy);
   // The slave's side of message 19: 0 when started, 3 when busy; path for the failure reply.
   uint32_t BeginRemoteAcquire(uint32_t instanceId, bool onlyIfProtectedList, bool retry, MsgConnection *master,
                               std::string &pathOut);
   // The master's side of message 20.
   uint32_t SlaveDatastoreAcquireComplete(MsgConnection *from, uint32_t status, int error, const std::string &path,
                                          ProtectedListInfo *list);
   void ReleaseDatastoreLocked(bool notifyPeer);
   // Message 18.
   void ReleasedByPeer(uint32_t instanceId);
   // The callback runs on an I/O thread, without the lock.
   void CheckIfLocked(const LockStateCallback &callback);
   uint32_t GetRavikPath(bool create, std::string &out);
   void RecordMountHostIoResult(uint32_t error, RemoteMountHost *entry);
   void TakePendingDovcProtectList(Brask::Ref<DovcProtectList> &out);
   uint32_t GetMountHostCount();
   void Dump(Brask::Writer &writer, const std::string &prefix, bool brief);

   // --- Mount hosts and list operations (their full bookkeeping comes with the lock verification) ---
   void AddRemoteMountHost(ClusterSlave *slave, bool accessible);
   void SetMountedLocally(bool mounted, bool accessible);
   // Ends one list operation (caller holds the lock); completes a deferred release.
   void EndIo();
   // The management server's list for this datastore, kept until an acquire applies it.
   void NewDovcProtectList(DovcProtectList *list) override;

   // The slave's side: the master's connection went; clears _releaseSentToMaster after a 19.
   void ClearReleaseSentToMaster();

   // --- Heartbeat checks of slaves on this datastore (the master's), and the mount host's read ---
   class HeartbeatSlave : public Brask::ObjectImpl {
   public:
      explicit HeartbeatSlave(const Brask::Ref<ClusterSlave> &slave_);
      ~HeartbeatSlave() override;
      Brask::Ref<ClusterSlave> slave;
      std::unordered_set<std::string> macs;
      uint64_t lastTimestamp = 0;
      uint64_t powerOnListModTime = 0;
      uint64_t lastPowerOnListCheck = 0;
   };
   // Id (host id, or a MAC text on Dunmar) to heartbeat value, in id order.
   using TimestampMap = std::map<std::string, uint64_t>;
   // The master's connection and the request text, read past the path and the retry flag.
   class MsgStream : public Brask::ObjectImpl {
   public:
      MsgStream(const Brask::Ref<MsgConnection> &connection_, const std::string &text) : connection(connection_), in(text) {}
      Brask::Ref<MsgConnection> connection;
      std::istringstream in;
   };
   // What one power-on list read found: status 0 read, 1 unchanged, 2 not read.
   struct PowerOnListRead {
      uint32_t status = 2;
      int error = 0;
      bool isolated = false;
      uint64_t modTime = 0;
      uint64_t version = 0;
      std::set<std::string> paths;
   };

   uint32_t StartHBDatastoreChecking(ClusterSlave *slave);
   uint32_t StopHBDatastoreChecking(ClusterSlave *slave);
   void DropHeartbeatChecks();
   // Starts one check when due; the mount host's SendMsg exception reaches the caller.
   void CheckSlaveHeartbeats(uint64_t now);
   // On the mount host, on an I/O worker: reads and answers with message 25.
   void ProcessReadHbRequest(const Brask::Ref<MsgStream> &stream);
   // On the master; text is positioned after the path.
   void HandleReadHbReply(MsgConnection *connection, bool ok, int error, std::istream &text);
   void CheckHeartbeatsLocally();
   void ApplyTimestamps(const TimestampMap &timestamps);
   void ParsePowerOnLists(std::istream &text);
   static void ReadPowerOnListFile(const std::string &directory, const std::string &hostId, uint64_t knownModTime,
                                   PowerOnListRead &out);
   // Parses a power-on list file's bytes; false (status 2) for a damaged or cut file.
   static bool ParsePowerOnListBytes(const std::string &bytes, PowerOnListRead &out);
   size_t GetHeartbeatSlaveCount();
   Brask::Ref<HeartbeatSlave> GetHeartbeatSlave(const std::string &key, bool byMac);

   // --- Lock verification, mount hosts and accessibility ---
   void CheckNonMasterDatastore();
   // Message 23 on the master.
   void SlaveLostLock(MsgConnection *from, uint32_t error);
   bool RemoveMountHost(ClusterSlave *slave);
   // The slave can no longer be used (caller holds the cluster lock): a lock held or being taken
   // through it is let go; false when the datastore did not proxy through it.
   bool ReleaseProxySlave(ClusterSlave *slave);
   void ResetMountHosts();
   // An empty host id is the local host.
   void AccessibilityChanged(const std::string &hostId, bool accessible);
   bool IsPelvoRecheckSet();
   void ClearPelvoRecheckForTest();
   // --- Power-off files: the file an agent leaves in a VM's directory before it powers the VM off
   // itself. The callbacks run once, on an I/O worker or a long task, without the lock. ---
   using PowerOffFileCallback = ClusterManager::PowerOffFileCallback;
   class CreatePowerOffFileOp : public Brask::ObjectImpl {
   public:
      CreatePowerOffFileOp(const std::string &vmPath_, const PowerOffFileCallback &callback_)
          : vmPath(vmPath_), callback(callback_) {}
      // Whoever reports first (worker, failure handling or time-out) wins the exchange.
      void Complete(ClusterManager::PowerOffFileOpStatus status);
      std::string vmPath;
      uint64_t startTime = 0;
      uint8_t inProgress = 0;
      std::atomic<uint8_t> completed{0};
      PowerOffFileCallback callback;
   };
   static constexpr const char *kPowerOffFileName = ".TolvarHA-poweroff";
   void CreatePowerOffFile(const std::string &vmPath, const PowerOffFileCallback &callback);
   // 0 cancelled (or Pelvo), 1 not pending, 2 already in progress.
   uint32_t CancelPowerOffFile(const std::string &vmPath);
   void CheckIfPowerOffFileExists(const std::string &vmPath, const PowerOffFileCallback &callback);
   void RemovePowerOffFile(const std::string &vmPath);
   // 0, or non-zero when the path has no "/".
   static int GetPowerOffPath(const std::string &vmPath, std::string &out);
   // Caller holds the lock; reports time-outs from a long task.
   void CheckPowerOffFileTimeout();
   size_t PendingPowerOffFileCount();
   // --- What the cluster manager's lock protocol and power-off operations hand to the datastore
   // (bodies with the protection changes through slaves, the lock verification and the power-off
   // files) ---
   // A message 21 or 22 being read: its text after the path, and the connection it came on.
   class ProtectMsgStream : public std::istringstream {
   public:
      ProtectMsgStream(MsgConnection *connection_, const std::string &text) : std::istringstream(text), connection(connection_) {}
      MsgConnection *connection;
   };
   // The slave's side of message 21; false when refused (the caller answers the refusal).
   bool BeginRemoteProtectionChange(MsgConnection *master, ProtectMsgStream &stream);
   // The master's side of message 22, the stream after the path.
   void HandleProtectionChangeReply(MsgConnection *from, ProtectMsgStream &stream);
   // The protected VMs for the inventory, and the VMs being protected and unprotected.
   void GetProtectionState(std::vector<Brask::Ref<Vask::Inventory::Vm>> &vms, std::set<std::string> &protecting,
                           std::set<std::string> &unprotecting);
   // --- End of what the lock protocol and power-off operations hand over ---

   // Read by the cluster manager and tests.
   const std::string &GetPath() const noexcept { return _path; }
   uint32_t GetType() const noexcept { return _type; }
   ZarvMutex *GetLock() const noexcept { return _datastoreLock.GetPtr(); }
   bool IsLocked();
   bool IsAcquiring();
   bool IsUnlockRequested();
   bool IsReleasePending();
   uint32_t GetInstanceId();
   void SetInstanceIdForTest(uint32_t id);
   bool IsReleaseSentToMaster();
   Brask::Ref<ProtectedListInfo> GetProtectedListInfo();
   Brask::Ref<RemoteMountHost> GetMountHost(const std::string &hostId);
   // What the cluster manager's datastore table reads and sets.
   bool IsMountedLocally();
   // Mounted here and accessible from this host.
   bool IsAccessibleLocally();
   const std::string &GetDevicePath() const noexcept { return _devicePath; }
   // From now on, the first acquire through a slave waits the retry time.
   void SetLastAcquireTryTime(uint64_t time);

private:
   enum AcquireStep { kDone, kNotDone };
   struct AcquireResult {
      uint32_t status = kAcquired;
      uint32_t error = 0;
   };

   static uint32_t ReportedState(uint32_t status, uint32_t error);
   void ReportLockResult(uint32_t status, uint32_t error);
   // Wraps the operation with a reference and hands it to the manager's I/O queues.
   void QueueOp(bool retry, const std::function<void(ClusterDatastore &)> &op);
   void AcquireOp();
   AcquireStep AcquireLocal(bool secondTry, AcquireResult &result, Brask::Ref<ProtectedListInfo> &list);
   void FinishLocalAcquire(const AcquireResult &result, const Brask::Ref<ProtectedListInfo> &list);
   void AcquirePelvo();
   void SendReleasedMsg(MsgConnection *connection);
   void QueueUpdatePass(bool retryQueue);
   bool IsSlaveLive(ClusterSlave *slave) const;
   std::string LocalHostId();
   std::string HostIdOf(RemoteMountHost *entry);

   // Parts that their own code fills in: the list file's create, read and send, reconciliation with
   // the management server, the update and verification passes, the Pelvo metadata read, and the
   // I/O and power-off time-outs.
   int CreateProtectedList(const std::string &filePath);
   int ReadProtectedList(ProtectedListInfo &list);
   int SendProtectedList(MsgConnection *master, ProtectedListInfo &list);
   void ApplyPendingDovcProtectList();
   void ProcessPendingUpdates();
   void VerifyLockOp();
   bool ReadPelvoProtectionList();
   void CheckIoTimeout();
   // Heartbeat reads (lock held where said).
   void SendReadHbRequest(RemoteMountHost &host, uint64_t now);  // lock held
   TimestampMap GetTimestamps();                                  // lock held
   std::vector<Brask::Ref<HeartbeatSlave>> CollectDuePowerOnListChecks(uint64_t now);  // lock held
   int ReadHeartbeats(const std::string &directory, const TimestampMap &requested, TimestampMap &changed);
   bool ParseTimestamps(std::istream &text);
   uint32_t ReadPowerOnLists(const std::string &directory, MsgStream &stream, std::ostringstream &reply, bool &ok,
                             int &error);
   void VerifyPelvoAccess();
   void VerifyLock();
   // Power-off files (clusterDatastorePowerOff.cpp).
   void SchedulePowerOffFileThread();
   void PowerOffFileThread();
   void CreatePowerOffFiles();
   void RemovePowerOffFiles();
   bool RemoveOnePowerOffFile(const std::string &vmPath);
   void CheckPowerOffFileOp(const std::string &vmPath, const PowerOffFileCallback &callback);

   ClusterManagerServices &_manager;
   const Settings _settings;

   Brask::Ref<ZarvMutex> _datastoreLock;
   std::string _devicePath;
   const uint32_t _type;
   std::string _path;
   std::string _ravikPath;
   Brask::Ref<ClusterSlave> _slave;
   Brask::Ref<MsgConnection> _master;
   std::unordered_map<std::string, Brask::Ref<RemoteMountHost>> _mountHosts;
   uint8_t _mountedLocally = 0;
   uint8_t _accessibleLocally = 0;
   Brask::Ref<ProtectedListInfo> _protectedListInfo;
   std::unordered_map<std::string, Brask::Ref<VmProtectionChange>> _protectUpdateMap;
   std::string _ioFailSlave;
   std::string _ioSuccessSlave;
   uint64_t _lastAcquireTryTime = 0;
   uint64_t _nextVerifyTime = 0;
   uint8_t _unlockRequested = 0;
   uint8_t _releaseSentToMaster = 0;
   uint8_t _onlyIfProtectedList = 0;
   uint8_t _acquiring = 0;
   uint8_t _releasePending = 0;
   uint8_t _resetOnRelease = 0;
   Brask::Ref<DovcProtectList> _pendingDovcProtectList;
   uint32_t _instanceId = 0;
   uint8_t _noHostLogged = 0;
   uint8_t _pelvoRecheck = 0;
   std::unordered_map<std::string, uint32_t> _hostStates;
   std::unordered_map<std::string, Brask::Ref<HeartbeatSlave>> _hbSlaves;
   std::unordered_map<std::string, Brask::Ref<HeartbeatSlave>> _hbSlavesByMac;
   uint64_t _lastHbCheckTime = 0;
   uint8_t _localHbCheckInProgress = 0;
   std::list<Brask::Ref<CreatePowerOffFileOp>> _createPowerOffFileList;
   std::unordered_map<std::string, Brask::Ref<CreatePowerOffFileOp>> _createPowerOffFileMap;
   std::list<std::string> _removePowerOffFileList;
   uint8_t _powerOffFileThreadRunning = 0;
};

}  // namespace Cluster
}  // namespace Vask
