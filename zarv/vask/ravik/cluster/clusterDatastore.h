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
#include <optional>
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
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/interfaces/clusterSlaveState.h"
#include "zarv/vask/ravik/cluster/clusterVmMetadata.h"
#include "zarv/vask/ravik/cluster/hbDatastore.h"
#include "zarv/vask/ravik/msg/msgConnection.h"
#include "zarv/vask/ravik/msg/msgLib.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"
#include "zarv/vask/ravik/inventory/triState.h"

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

class ProtectionCompletion;

// One VM of an open protected list.
class VmProtectionState : public Brask::ObjectImpl {
public:
   std::string cfgPath;
   // The version of the request that last set the entry; for an entry read from the file, the
   // header's version.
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
   // The reconciliation pass that last found the VM in the management server's list.
   uint64_t lastSeenPass = 0;
};

// The open protected list of a locked datastore: the file (none when a proxy slave holds it or on a
// Pelvo datastore), its entries by slot, and the count of list operations outstanding. Guarded by
// the datastore's lock.
class ProtectedListInfo : public Brask::ObjectImpl {
public:
   ProtectedListInfo(const std::string &path_, const Brask::Ref<ClusterFileIO::File> &file_)
       : path(path_), file(file_) {}
   ~ProtectedListInfo() override;

   size_t CountProtected() const;

   std::string path;
   Brask::Ref<ClusterFileIO::File> file;
   // The header's version as last read or written.
   int64_t version = 0;
   // The slot count the header on disk holds, so that slots appended under an unchanged version
   // still get a header that covers them.
   uint32_t headerCount = 0;
   std::vector<Brask::Ref<VmProtectionState>> entries;
   std::map<std::string, int32_t> pathToIndex;
   uint32_t ioCount = 0;
   uint32_t remoteIoCount = 0;
   uint64_t lastIoTime = 0;
   // Raised before every reconciliation with the management server's list; only grows.
   uint64_t reconcilePass = 0;
   bool verified = false;
   bool releasing = false;
   bool trackingProtectionChanges = false;
   std::set<std::string> protectedChangeSet;
   std::set<std::string> unprotectedChangeSet;
   // VMs for which reconciliation queued a protect, and those for which an unprotect was queued.
   std::set<std::string> protectRequestSet;
   std::set<std::string> unprotectRequestSet;
   // The changes of the request in flight to a proxy slave, in the order of its records.
   std::vector<Brask::Ref<ProtectionCompletion>> remoteUpdateList;
};

// One queued protection change of a VM, the newest for the VM replacing an older one.
class VmProtectionChange : public Brask::ObjectImpl {
public:
   static constexpr uint32_t kProtect = 1u << 0;
   static constexpr uint32_t kUnprotect = 1u << 1;
   // The reservation values come from the inventory when the change is applied.
   static constexpr uint32_t kVerify = 1u << 2;
   static constexpr uint32_t kFromReconcile = 1u << 3;
   static constexpr uint32_t kPelvoRetry = 1u << 4;
   std::string cfgPath;
   int64_t version = 0;
   uint32_t flags = 0;
   Vask::TriState<uint64_t> mem;
   Vask::TriState<uint64_t> cpu;
   std::optional<uint64_t> overhead;
   std::optional<std::string> vmFdId;
};

// One change applied on a road that writes slots: the slot it wrote (-1: none) with the state it
// wrote there (none for an unprotect), and whether an already protected VM's values changed.
class ProtectionCompletion : public Brask::ObjectImpl {
public:
   Brask::Ref<VmProtectionChange> change;
   Brask::Ref<VmProtectionState> state;
   int32_t index = -1;
   bool changed = false;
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
      // The heartbeat read in progress: when it was asked for, and of which heartbeats.
      uint64_t hbCheckStart = 0;
      std::vector<std::string> hbCheckIds;
   };

   // Spacings in monotonic microseconds and the protected list's bound, read once when the object
   // is made.
   struct Settings {
      int64_t acquireRetryTime = 30000000;  // ravik.datastoreAcquireRetryTime
      int64_t ioRetryTime = 60000000;  // ravik.ioRetryTime
      int64_t lockVerifyTime = 30000000;  // ravik.datastoreLockVerifyTime
      int64_t heartbeatCheckInterval = 10000000;  // ravik.datastoreHeartbeatCheckInterval
      int64_t powerOnListCheckInterval = 15000000;  // powerOnListCheckInterval
      int64_t lockIoTimeout = 10000000;  // ravik.datastoreLockIOTimeout
      int64_t pelvoLockIoTimeout = 40000000;  // ravik.pelvoDatastoreLockIOTimeout
      int64_t powerOffFileCreateTimeout = 30000000;  // ravik.powerOffFileCreateTimeout; 0: none
      int64_t pelvoMetadataRetryDelay = 10000000;  // ravik.pelvoMetadataRetryDelay
      uint64_t maxProtectedListSlots = 16384;  // ravik.maxProtectedListSlots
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
   // Message 18. atMaster: this host is the cluster's master, from the connection it came on; an
   // instance id of 0 is a host that held the list as master and let it go for this one. True when
   // the list is to be tried for now: the caller has the datastores checked at once.
   bool ReleasedByPeer(uint32_t instanceId, MsgConnection *from = nullptr, bool atMaster = false);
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
   // The management server's list for this datastore: reconciled at once with a held list, and
   // kept (a partial one merged into the kept one) so that the next acquire applies it.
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
      // The slave's state when its list was last asked for (0: never).
      uint32_t powerOnListAskedIn = 0;
   };
   // Id (host id, or a MAC text on Dunmar) to heartbeat value, in id order.
   using TimestampMap = std::map<std::string, uint64_t>;
   // The master's connection and the request text, read past the path and the retry flag.
   class MsgStream : public Brask::ObjectImpl {
   public:
      MsgStream(const Brask::Ref<MsgConnection> &connection_, const std::string &text)
          : connection(connection_), in(text) {}
      Brask::Ref<MsgConnection> connection;
      std::istringstream in;
   };
   // The largest power-on list file read. A list read for the master by a mount host travels to it
   // whole in one message, its paths in the file's own length-prefixed form, so a file past the
   // message limit is no list the cluster could carry: it is left unread, never read in part.
   static constexpr uint64_t kMaxPowerOnListBytes = MsgLib::kMaxMsgLength;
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
   // Tells the slaves of the ids that a read of their heartbeats, begun at startedAt, has ended.
   void NoteHeartbeatsRead(const std::vector<std::string> &ids, uint64_t startedAt);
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
   // A new role. keepList: a master steps down, and a list it holds at its own mount stays open
   // (parked) until it is master again or a slave of the master it stepped down for; newMaster: the
   // host is that slave now, and a parked list is let go and the master told, so that the list
   // passes to it with no gap of an acquire period that a cut-off host's try could use.
   void ResetMountHosts(bool keepList = false, const Brask::Ref<MsgConnection> &newMaster = {});
   // On a non-master's check: a parked list goes to the master this host follows (if any); the
   // check itself lets it go once it has waited too long.
   void HandParkedList(const Brask::Ref<MsgConnection> &master);
   bool HasParkedListForTest();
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
      ProtectMsgStream(MsgConnection *connection_, const std::string &text)
          : std::istringstream(text), connection(connection_) {}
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

   // --- The protected-list file: fixed 1024-byte blocks, the header first, then one slot per VM,
   // each guarded by its own checksum. Every operation runs on an I/O worker without the lock;
   // results are errno values. ---
   static constexpr const char *kListFileName = "protectedlist";
   static constexpr uint32_t kListBlockSize = 1024;
   static constexpr uint32_t kListMagic = 0xBAFD1949;
   static constexpr uint32_t kListFormat = 20;
   static constexpr uint32_t kSlotChecksummed = 712;
   static constexpr uint32_t kRecordOffset = 16;
   // The header and slot blocks, byte for byte (also the records of message 20).
   static void BuildProtectedListHeader(char *block, int64_t version, uint32_t count);
   static void BuildProtectionRecord(char *record, const std::string &cfgPath, const VmProtectionState &state);
   // A free slot when cfgPath is null.
   static void BuildSlotRecord(char *block, const std::string *cfgPath, const VmProtectionState *state);
   // Creates the file under a temporary name and renames it into place; the file is left closed.
   int CreateProtectedListFile(const std::string &filePath);
   // The same with these slot blocks after the header (a whole number of blocks).
   int CreateProtectedListFile(const std::string &filePath, const std::vector<char> &slots);
   // Whether the mount lets the list be made where it shows none: the agent directory is made as
   // the list's first create makes it, and the list's temporary file is made and removed again, so
   // that no list stands on a datastore that protects nothing. 0, or the error that refused it.
   int ProbeListCreate();
   // A list whose header fails its check is never removed: it is renamed aside with a time suffix,
   // and a new list holds every slot of it whose own checksum holds, at the same index. The file
   // is closed.
   int ReplaceDamagedProtectedList(ClusterFileIO::File &file, const std::string &filePath);
   // Verdict 0 read; 1 damaged header or a length that does not fit it; 2 another format; 3 not
   // readable. Damaged slots are rewritten as free ones.
   void ReadProtectedList(ProtectedListInfo &list, int32_t &verdict, int &error);
   int WriteProtectedListHeader(ClusterFileIO::File &file, int64_t version, uint32_t count);
   // Of the held list; the header's version never goes down, and its count follows the slots.
   int UpdateHeaderVersion(int64_t version);
   int WriteProtectedListSlot(ClusterFileIO::File &file, uint32_t index, const char *buffer, int32_t length);
   int WriteProtectedRecord(const std::string &cfgPath, const VmProtectionState &state, uint32_t index);
   int ClearProtectedRecord(ClusterFileIO::File &file, uint32_t index);
   // On a slave that acquired the datastore for the master (lock held): 0 sent, 1 not.
   int SendProtectedListToMaster();

   // --- Reconciliation with the management server's list (lock held where said) ---
   void StoreDovcProtectList(DovcProtectList *list);  // lock held
   void ApplyStoredDovcProtectList();  // lock held
   void ReconcileProtectionList(const DovcProtectList &list);  // lock held
   // With a kept list, each VM at the version that list left it out at; one older than the file stays.
   void UnprotectMissingVms(int64_t version, bool reset, const DovcProtectList *kept = nullptr);  // lock held
   void QueueProtect(const std::string &cfgPath, int64_t version, uint32_t flags, const Vask::TriState<uint64_t> &mem,
                     const Vask::TriState<uint64_t> &cpu, const std::optional<uint64_t> &overhead,
                     const std::optional<std::string> &vmFdId);  // lock held
   void QueueUnprotect(const std::string &cfgPath, int64_t version);  // lock held
   // The inventory reported new values of a protected VM; takes the lock.
   void UpdateVmProtection(const std::string &cfgPath, const Vask::TriState<uint64_t> &mem,
                           const Vask::TriState<uint64_t> &cpu, const std::optional<uint64_t> &overhead,
                           const std::optional<std::string> &vmFdId);
   // Once per held list, on an I/O worker: queues the inventory's values of VMs whose recorded ones
   // are out of date.
   void VerifyProtectedVms();
   // True when the recorded values differ from the inventory's, which are then in the outputs.
   bool VerifyVmWithInventory(const std::string &cfgPath, const VmProtectionState &state, std::optional<uint64_t> &mem,
                              std::optional<uint64_t> &cpu, std::optional<uint64_t> &overhead,
                              std::optional<std::string> &vmFdId);
   // A Pelvo datastore's list from its protection metadata, on an I/O worker; whether it was read.
   bool ReadProtectionList();
   // Copies for the cluster manager and tests.
   std::map<std::string, Brask::Ref<VmProtectionChange>> GetPendingProtectionChanges();
   Brask::Ref<DovcProtectList> GetStoredDovcProtectList();
   // --- End of the protected-list file and reconciliation ---

   // --- The update pass: the pending changes down one of three roads (a proxy slave, the Pelvo
   // metadata, the local file), and their completion into the held list ---
   using ProtectionChanges = std::vector<Brask::Ref<VmProtectionChange>>;
   using ProtectionCompletions = std::vector<Brask::Ref<ProtectionCompletion>>;
   void SyncProtectedList(const ProtectionChanges &changes);
   bool ProtectVm(const Brask::Ref<VmProtectionChange> &change, ProtectionCompletions &completions);
   bool UnprotectVm(const Brask::Ref<VmProtectionChange> &change, ProtectionCompletions &completions);
   // False when the VM cannot be protected; index -1 when nothing is to be written.
   bool PrepareProtect(const VmProtectionChange &change, Brask::Ref<VmProtectionState> &state, int32_t &index,
                       bool &changed, bool &newSlot);
   void PrepareUnprotect(const VmProtectionChange &change, int32_t &index);
   // Lock held.
   static int32_t AllocateSlot(ProtectedListInfo &list, const std::string &cfgPath);
   static bool MergeTriState(const std::optional<uint64_t> &current, const Vask::TriState<uint64_t> &request,
                             std::optional<uint64_t> &out);
   static bool MergeOptionalString(const std::optional<std::string> &current, const std::optional<std::string> &request,
                                   std::optional<std::string> &out);
   // Lock held; the change leaves the pending map unless a newer one replaced it.
   void CompleteProtect(const Brask::Ref<VmProtectionChange> &change, const Brask::Ref<VmProtectionState> &state,
                        int32_t index, bool changed);
   void CompleteUnprotect(const Brask::Ref<VmProtectionChange> &change, int32_t index);
   void CompleteProtectLocked(const Brask::Ref<VmProtectionChange> &change, const Brask::Ref<VmProtectionState> &state,
                              int32_t index, bool changed);
   void CompleteUnprotectLocked(const Brask::Ref<VmProtectionChange> &change, int32_t index);
   // --- End of the update pass ---

   // --- Protection changes through a proxy slave (messages 21 and 22) ---
   // The text of message 21 for the changes.
   static std::string BuildProtectionChangeText(const std::string &path, bool retry, uint64_t numRecords,
                                                const std::vector<Brask::Ref<ProtectionCompletion>> &updates);
   // Master, lock held: counts a request to the slave; false when a pending release took the lock.
   bool BeginRemoteIo();
   void EndRemoteIo();
   // Slave, on an I/O worker: applies a request and answers it.
   void DoRemoteProtectionChange(MsgStream &stream);
   void EndRemoteProtectionChange(bool ok);
   // True once the master has been told that the lock is gone: a request is then no longer answered.
   bool ReleaseReported();
   // --- End of the protection changes through a proxy slave ---

   // --- Protection on a Pelvo datastore: no list file, but one text entry per protected VM in the
   // host agent's VM metadata under the agent's owner, keyed by "[]" and the VM's path. Every entry
   // names the fault domain of the agent that wrote it; entries of another domain are removed. ---
   class PelvoVmProtectionRec : public Brask::ObjectImpl {
   public:
      int64_t formatVersion = 1;
      std::string faultDomainId;
      int64_t version = 0;
      uint64_t mem = 0;
      bool memSet = false;
      uint64_t cpu = 0;
      bool cpuSet = false;
      uint64_t overhead = 0;
      bool overheadSet = false;
      std::string vmFdId;
      bool vmFdIdSet = false;
   };
   static constexpr const char *kMetadataUpdate = "Update";
   static constexpr const char *kMetadataRemove = "Remove";
   // "1 dom7 12  1 2048 0 1 300 1 3 fdA": nothing is escaped, so a fault-domain id holds no blank.
   static std::string BuildEntryText(const PelvoVmProtectionRec &record);
   // The format version and the writer's fault-domain id only.
   static void ParseEntryHeader(PelvoVmProtectionRec &record, const std::string &text);
   // False when any field does not read, a flag being 0 or 1; blanks between fields may be many.
   static bool ParseEntry(PelvoVmProtectionRec &record, const std::string &text);
   // Fills a list that is not installed yet with this fault domain's entries; failed = 1 when
   // nothing could be read. Queues the removal of other domains' entries when it met any.
   void ReadProtectedListFromPelvo(ProtectedListInfo *list, int &failed);
   // The Pelvo road of the update pass: one metadata batch for the changes that may be sent.
   void UpdatePelvoProtection(const ProtectionChanges &changes);
   // On an I/O worker: removes every entry another fault domain wrote.
   void CleanupPreviousDomainInfo();
   // The VMs held back until a mount, accessibility or host-state change (copy for tests).
   std::set<std::string> GetPelvoInaccessibleVms();
   // --- End of the Pelvo protection metadata ---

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
      // The mount showed no agent directory or no list file (status kAcquireNoList).
      bool nothingShown = false;
      // Whether the mount that showed nothing was tried for the list's create (only where another
      // host would be asked instead), and let the agent directory and the list's file be made:
      // what such a mount shows is what the datastore holds.
      bool probed = false;
      bool mountHolds = false;
   };

   static uint32_t ReportedState(uint32_t status, uint32_t error);
   void ReportLockResult(uint32_t status, uint32_t error);
   // The master's record of a datastore with protected VMs whose list it holds not (lock held).
   void BeginUnheld(uint64_t now);
   void WarnUnheld();
   void EndUnheld(bool acquired);
   // How long the datastore's I/O rests after the failure of failTime (0: none).
   int64_t IoRestAfter(uint64_t failTime) const;
   // Records the error of a call on the held list's descriptor, first proved against the lock: the
   // file system fails every call of a holder whose lock another host took, which is no failing
   // disk. True when the lock proved lost; the list is then let go (without the lock).
   bool RecordListIoError(int error);
   // The lock of the held list proved lost (lock held): the error rests the next acquire for the
   // acquire period only, a master the proxy is for is told, and the list is let go.
   void LockLostLocked(uint32_t error);
   // The datastore's last error is a lost lock that was proved.
   bool LockLostIsLastError() const;
   // Wraps the operation with a reference and hands it to the manager's I/O queues.
   void QueueOp(bool retry, const std::function<void(ClusterDatastore &)> &op);
   void AcquireOp();
   // The mount hosts other than the local one, in SelectMountHost's order (slavesOnly: the local
   // entry is passed over everywhere).
   bool SelectRemoteMountHost(Brask::Ref<RemoteMountHost> &out, bool forProxy, bool slavesOnly);
   // The master's local acquire found no agent directory or no list there (lock held).
   void LocalMountShowedNothing(const AcquireResult &result);
   // On the I/O worker, after the local mount showed nothing: fills the result's probed and
   // mountHolds.
   void ProbeMountThatShowedNothing(AcquireResult &result);
   // Within one acquire period of the local mount showing nothing, and of a take-over of the list
   // from a proxy by the local mount.
   bool LocalShowsNothing(uint64_t now) const;
   bool InLocalTakeOver(uint64_t now) const;
   // While a proxy holds the list that the local mount did not show: on the acquire period, whether
   // the local mount shows it again (lock held, and the look on the I/O queue).
   void LookAtLocalMountIfDue(uint64_t now);
   // Under the lock: a mount host that can reach the datastore comes (before: its entry until now,
   // null for none).
   void MountHostCameLocked(const RemoteMountHost *before);
   void LookAtLocalMountOp();
   AcquireStep AcquireLocal(bool secondTry, AcquireResult &result, Brask::Ref<ProtectedListInfo> &list);
   void FinishLocalAcquire(const AcquireResult &result, const Brask::Ref<ProtectedListInfo> &list);
   void AcquirePelvo();
   void SendReleasedMsg(MsgConnection *connection);
   void QueueUpdatePass(bool retryQueue);
   bool IsSlaveLive(ClusterSlave *slave) const;
   std::string LocalHostId();
   std::string HostIdOf(RemoteMountHost *entry);

   // The update pass, the Pelvo metadata read, and the I/O and power-off time-outs.
   void ProcessPendingUpdates();
   void VerifyLockOp();
   // Gives back the slots reserved for VMs new to the list whose protect did not complete (lock
   // held): otherwise each failed pass would leave a slot taken that no VM points at.
   void ReleaseReservedSlots(const ProtectionCompletions &reserved);
   // The state dump's part that the datastore's lock guards.
   void DumpLocked(Brask::Writer &writer, const std::string &prefix, bool brief);
   // The Pelvo metadata lines of the state dump, read without the datastore's lock.
   void DumpPelvoMetadata(Brask::Writer &writer, const std::string &prefix);
   // The proxy road: true when a request went to the slave, whose reply then ends the pass.
   bool SendProtectionChangesViaSlave(const ProtectionChanges &changes);
   void CheckIoTimeout();
   // Heartbeat reads (lock held where said).
   void SendReadHbRequest(RemoteMountHost &host, uint64_t now);  // lock held
   TimestampMap GetTimestamps();  // lock held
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
   // The last acquire found no host to take the lock through.
   uint8_t _noHostAtLastTry = 0;
   // Since when this master has held no lock of the datastore although it has protected VMs (0:
   // it holds it, or there is nothing to protect), and whether that was said.
   uint64_t _unheldSince = 0;
   uint8_t _unheldWarned = 0;
   // The failure time of the last lost lock that the verification proved (0: none); while it is the
   // datastore's last error, the datastore is no worse than before.
   uint64_t _lockLostFailTime = 0;
   // When the master's local mount last showed no agent directory or list of the datastore (0:
   // it showed one, or was not looked at), and when the local mount took the list over from the
   // proxy that held it meanwhile.
   uint64_t _localShownNothing = 0;
   uint64_t _localTakeOverTime = 0;
   uint8_t _pelvoRecheck = 0;
   // Changes marked PELVO_RETRY wait until this time; VMs whose metadata could not be reached wait
   // in the set until a mount, accessibility or host-state change empties it.
   uint64_t _pelvoRetryTime = 0;
   std::unordered_set<std::string> _pelvoInaccessibleVms;
   std::unordered_map<std::string, uint32_t> _hostStates;
   std::unordered_map<std::string, Brask::Ref<HeartbeatSlave>> _hbSlaves;
   std::unordered_map<std::string, Brask::Ref<HeartbeatSlave>> _hbSlavesByMac;
   uint64_t _lastHbCheckTime = 0;
   uint8_t _localHbCheckInProgress = 0;
   std::list<Brask::Ref<CreatePowerOffFileOp>> _createPowerOffFileList;
   std::unordered_map<std::string, Brask::Ref<CreatePowerOffFileOp>> _createPowerOffFileMap;
   std::list<std::string> _removePowerOffFileList;
   uint8_t _powerOffFileThreadRunning = 0;
   // The list file this host held as master and kept open on stepping down, and since when; the
   // next acquire here takes it rather than opening the file again.
   Brask::Ref<ClusterFileIO::File> _parkedFile;
   std::string _parkedPath;
   uint64_t _parkedSince = 0;
   uint8_t _parkOnRelease = 0;
   // A host that held the list let it go for this master: tried for at once. Heard while this
   // master still takes its own lock for held (resumed, its I/O not yet failed), it stands for an
   // acquire period, until the loss is found.
   uint8_t _releaseHeard = 0;
   uint64_t _releaseHeardAt = 0;

   bool TakeParkedFileLocked(const std::string &filePath, Brask::Ref<ClusterFileIO::File> &file);
   void LetParkedGoLocked(const char *why, const Brask::Ref<MsgConnection> &tell);
   void DropStaleParkedLocked(uint64_t now);
};

}  // namespace Cluster
}  // namespace Vask
