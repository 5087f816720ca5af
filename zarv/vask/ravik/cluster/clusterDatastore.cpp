#include "zarv/vask/ravik/cluster/clusterDatastore.h"

#include <endian.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/system/thread.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/common/clusterBytes.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"
#include "zarv/vask/ravik/cluster/clusterManagerServices.h"
#include "zarv/vask/ravik/cluster/clusterSettings.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"
#include "zarv/vask/ravik/msg/msgConnection.h"
#include "zarv/vask/ravik/msg/msgLib.h"

using Brask::Format;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace Vask {
namespace Cluster {

namespace {

constexpr uint32_t kMaxPathLength = 512;
constexpr uint32_t kPathField = 512;

uint64_t Now() { return static_cast<uint64_t>(Brask::System::GetMonotonicMicros()); }

// A message of the given total length with a zeroed body.
Brask::Ref<MsgLib::Msg> NewMsg(uint32_t length, uint32_t type) {
   Brask::Ref<MsgLib::Msg> msg(new MsgLib::Msg(length - sizeof(MsgLib::MsgHdr), type));
   std::memset(msg->GetBody(), 0, msg->GetBodyLength());
   return msg;
}

// The path and its length; a path longer than its field does not occur for real datastores and is
// cut to the field.
void PutPath(char *buffer, uint32_t at, uint32_t field, uint32_t lengthAt, const std::string &path) {
   uint32_t length = static_cast<uint32_t>(std::min<size_t>(path.size(), std::min(field, kMaxPathLength)));
   std::memcpy(buffer + at, path.data(), length);
   PutU32(buffer + lengthAt, length);
}

bool GetPath(const char *buffer, uint32_t at, uint32_t lengthAt, std::string &path) {
   uint32_t length = GetU32(buffer + lengthAt);
   if (length > kMaxPathLength) {
      return false;
   }
   path.assign(buffer + at, length);
   return true;
}

// Message 18; a send that fails leaves the connection to its owner, who sees it closed.
void SendReleased(MsgConnection *connection, uint32_t instanceId, const std::string &path) {
   DatastoreReleasedMsg released;
   released.instanceId = instanceId;
   released.path = path;
   Brask::Ref<MsgLib::Msg> msg = released.Build();
   try {
      connection->SendMsg(msg.GetPtr());
   } catch (const Brask::Exception &e) {
      LogCluster(kLogWarning, "Exception sending datastore release msg to %1: %2", connection->GetPeerId(),
                 e.GetMessage());
   }
}

}  // namespace

// --- Messages ---------------------------------------------------------------------------------

Brask::Ref<MsgLib::Msg> AcquireDatastoreMsg::Build() const {
   Brask::Ref<MsgLib::Msg> msg = NewMsg(kLength, kAcquireDatastoreMsg);
   char *b = msg->GetBuffer();
   PutU32(b + 8, instanceId);
   b[12] = onlyIfProtectedList ? 1 : 0;
   b[13] = retry ? 1 : 0;
   PutPath(b, 14, kPathField, 528, path);
   return msg;
}

bool AcquireDatastoreMsg::Parse(const char *body, uint32_t length) {
   if (length + 8 < kLength) {
      return false;
   }
   const char *b = body - 8;
   instanceId = GetU32(b + 8);
   onlyIfProtectedList = b[12] != 0;
   retry = b[13] != 0;
   return GetPath(b, 14, 528, path);
}

Brask::Ref<MsgLib::Msg> DatastoreReleasedMsg::Build() const {
   Brask::Ref<MsgLib::Msg> msg = NewMsg(kLength, kDatastoreReleasedMsg);
   char *b = msg->GetBuffer();
   PutU32(b + 8, instanceId);
   PutPath(b, 12, kPathField, 524, path);
   return msg;
}

bool DatastoreReleasedMsg::Parse(const char *body, uint32_t length) {
   if (length + 8 < kLength) {
      return false;
   }
   const char *b = body - 8;
   instanceId = GetU32(b + 8);
   return GetPath(b, 12, 524, path);
}

Brask::Ref<MsgLib::Msg> AcquireDatastoreReply::Build() const {
   Brask::Ref<MsgLib::Msg> msg = NewMsg(kHeaderLength, kAcquireDatastoreReply);
   char *b = msg->GetBuffer();
   PutU32(b + 8, status);
   PutU32(b + 12, error);
   PutU64(b + 16, version);
   PutPath(b, 24, kPathField, 536, path);
   PutU32(b + 540, 0);
   return msg;
}

bool AcquireDatastoreReply::Parse(const char *body, uint32_t length) {
   if (length + 8 < kHeaderLength) {
      return false;
   }
   const char *b = body - 8;
   status = GetU32(b + 8);
   error = GetU32(b + 12);
   version = GetU64(b + 16);
   slotCount = GetU32(b + 540);
   if (!GetPath(b, 24, 536, path) || slotCount > (MsgLib::kMaxMsgLength / kSlotLength)) {
      LogCluster(kLogError, "ProcessAcquireDatastoreReply: Bad hostId, path length or protectedListLength");
      return false;
   }
   uint32_t expected = kHeaderLength - 8 + kSlotLength * slotCount;
   if (length != expected) {
      LogCluster(kLogError, "Size mismatch %1 != %2", length, expected);
      return false;
   }
   return true;
}

Brask::Ref<MsgLib::Msg> LostLockMsg::Build() const {
   Brask::Ref<MsgLib::Msg> msg = NewMsg(kLength, kLostLockMsg);
   char *b = msg->GetBuffer();
   PutU32(b + 8, error);
   PutPath(b, 12, kPathField, 524, path);
   return msg;
}

bool LostLockMsg::Parse(const char *body, uint32_t length) {
   if (length + 8 < kLength) {
      return false;
   }
   const char *b = body - 8;
   error = GetU32(b + 8);
   return GetPath(b, 12, 524, path);
}

uint32_t ProtectedListEntry::CfgPathLength(const char *record) { return GetU32(record + 48); }

// The id's length is checked too: its field ends the record, so a longer one would be read from
// the next record or past the message.
bool ProtectedListEntry::Parse(const char *record) {
   const uint32_t pathLength = CfgPathLength(record);
   const uint32_t idLength = GetU32(record + 564);
   if (pathLength > kMaxPathLength || idLength > kMaxVmFdIdLength) {
      return false;
   }
   memSet = record[0] != 0 ? 1 : 0;
   mem = GetU64(record + 8);
   cpuSet = record[16] != 0 ? 1 : 0;
   cpu = GetU64(record + 24);
   overheadSet = record[32] != 0 ? 1 : 0;
   overhead = GetU64(record + 40);
   cfgPath.assign(record + 52, pathLength);
   vmFdId.assign(record + 568, idLength);
   return true;
}

// --- The list and the object --------------------------------------------------------------------

size_t ProtectedListInfo::CountProtected() const {
   size_t count = 0;
   for (const auto &entry : entries) {
      if (entry && entry->isProtected) {
         ++count;
      }
   }
   return count;
}

ClusterDatastore::Settings ClusterDatastore::Settings::Read() {
   ClusterSettings cluster = GetClusterSettings();
   Settings settings;
   settings.acquireRetryTime = cluster.datastoreAcquireRetryTime;
   settings.ioRetryTime = cluster.ioRetryTime;
   settings.lockVerifyTime = cluster.datastoreLockVerifyTime;
   settings.heartbeatCheckInterval = cluster.datastoreHeartbeatCheckInterval;
   settings.powerOnListCheckInterval = cluster.powerOnListCheckInterval;
   settings.lockIoTimeout = cluster.datastoreLockIOTimeout;
   settings.pelvoLockIoTimeout = cluster.pelvoDatastoreLockIOTimeout;
   settings.powerOffFileCreateTimeout = cluster.powerOffFileCreateTimeout;
   settings.pelvoMetadataRetryDelay = cluster.pelvoMetadataRetryDelay;
   settings.maxProtectedListSlots = static_cast<uint64_t>(cluster.maxProtectedListSlots);
   return settings;
}

ClusterDatastore::ClusterDatastore(ClusterManagerServices &manager, const std::string &path, uint32_t type,
                                   const std::string &devicePath, const Settings &settings)
    : _manager(manager),
      _settings(settings),
      _datastoreLock(Brask::MakeRef<ZarvMutex>("datastoreLock", 3)),
      _devicePath(devicePath),
      _type(type),
      _path(path) {}

ClusterDatastore::~ClusterDatastore() = default;

uint32_t ClusterDatastore::ReportedState(uint32_t status, uint32_t error) {
   if (status == kAcquired) {
      return ClusterManager::kLockedByThisHost;
   }
   if (status == kAcquireNoList) {
      return ClusterManager::kLockNone;
   }
   return error == EBUSY ? ClusterManager::kLockedByOtherHost : ClusterManager::kLockError;
}

void ClusterDatastore::ReportLockResult(uint32_t status, uint32_t error) {
   const uint32_t state = ReportedState(status, error);
   if (state == ClusterManager::kLockedByThisHost || state == ClusterManager::kLockNone) {
      EndUnheld(state == ClusterManager::kLockedByThisHost);
   } else {
      // A list that another host holds has VMs to protect, as far as this master can tell.
      if (state == ClusterManager::kLockedByOtherHost) {
         BeginUnheld(Now());
      }
      if (_unheldSince != 0) {
         WarnUnheld();
      }
   }
   _manager.ReportDatastoreLockChange(this, state, {}, {});
}

void ClusterDatastore::BeginUnheld(uint64_t now) {
   if (_unheldSince == 0) {
      _unheldSince = now != 0 ? now : 1;
   }
}

// Once for each time the lock lapses: the attempts go on quietly on the acquire period.
void ClusterDatastore::WarnUnheld() {
   if (_unheldWarned) {
      return;
   }
   _unheldWarned = 1;
   LogCluster(kLogWarning, "No lock of datastore %1 is held: its VMs stay unprotected until it is acquired", _path);
}

// A lost lock is not a failing disk: the lock is tried for again on the acquire period. A disk that
// does fail fails that attempt too, which rests the I/O as any error does.
int64_t ClusterDatastore::IoRestAfter(uint64_t failTime) const {
   if (failTime == 0) {
      return 0;
   }
   return failTime == _lockLostFailTime ? _settings.acquireRetryTime : _settings.ioRetryTime;
}

void ClusterDatastore::EndUnheld(bool acquired) {
   if (acquired && _unheldWarned) {
      LogCluster(kLogInfo, "Datastore %1 is locked again", _path);
   }
   _unheldSince = 0;
   _unheldWarned = 0;
}

void ClusterDatastore::QueueOp(bool retry, const std::function<void(ClusterDatastore &)> &op) {
   Brask::Ref<ClusterDatastore> self(this);
   _manager.QueueIo(retry, _path, [self, op] { op(*self); });
}

bool ClusterDatastore::IsSlaveLive(ClusterSlave *slave) const {
   return slave != nullptr && slave->GetState() == kSlaveLive;
}

std::string ClusterDatastore::LocalHostId() { return _manager.GetLocalHostId(); }

std::string ClusterDatastore::HostIdOf(RemoteMountHost *entry) {
   return entry->slave ? entry->slave->GetHostId() : LocalHostId();
}

// --- The master's pass --------------------------------------------------------------------------

void ClusterDatastore::CheckMasterDatastore(std::set<std::string> &protectedChanges,
                                            std::set<std::string> &unprotectedChanges,
                                            std::set<std::string> &protectedVerified,
                                            std::set<std::string> &unprotectedVerified) {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   CheckPowerOffFileTimeout();
   if (_releasePending) {
      LogCluster(kLogVerbose, "Still releasing datastore %1", _path);
      return;
   }
   const uint64_t now = Now();
   if (_protectedListInfo) {
      if (_releaseHeard != 0 && now - _releaseHeardAt >= static_cast<uint64_t>(_settings.acquireRetryTime)) {
         _releaseHeard = 0;
      }
      if (_parkedFile) {
         LetParkedGoLocked("its list is held another way", {});
      }
      ProtectedListInfo &list = *_protectedListInfo;
      if (list.trackingProtectionChanges) {
         // Handed over, not copied: the inventory takes each set as news, so a set kept would
         // replay an old unprotect over a later protect of the same VM, and every protect, on
         // every pass.
         protectedChanges = std::exchange(list.protectedChangeSet, {});
         unprotectedChanges = std::exchange(list.unprotectedChangeSet, {});
         protectedVerified = std::exchange(list.protectRequestSet, {});
         unprotectedVerified = std::exchange(list.unprotectRequestSet, {});
      }
      if (list.ioCount > 0) {
         if (!_slave) {
            CheckIoTimeout();
         }
         return;
      }
      if (_type == kPelvo && _pelvoRecheck) {
         if (!_protectUpdateMap.empty()) {
            LogCluster(kLogInfo, "Check Pelvo for protected VMs prior to processing %1 pending protections on %2",
                       _protectUpdateMap.size(), _path);
         }
         ++list.ioCount;
         list.lastIoTime = now;
         // The read ends the I/O itself: through the update pass when it read the list.
         QueueOp(ioError.load() != 0, [](ClusterDatastore &ds) { ds.ReadProtectionList(); });
         return;
      }
      if (_protectUpdateMap.empty() && list.verified) {
         if (_type != kPelvo && list.CountProtected() == 0) {
            LogCluster(kLogVerbose, "Unlocking datastore %1 since no remaining or pending protected vms", _path);
            _unlockRequested = 1;
            EndUnheld(false);
         } else if (_slave) {
            if (_type == kPelvo) {
               return;
            }
            LookAtLocalMountIfDue(now);
         } else if (now >= _nextVerifyTime) {
            ++list.ioCount;
            list.lastIoTime = now;
            QueueOp(ioError.load() != 0, [](ClusterDatastore &ds) { ds.VerifyLockOp(); });
         }
      } else {
         ++list.ioCount;
         list.lastIoTime = now;
         QueueUpdatePass(ioError.load() != 0);
      }
      if (_type != kPelvo && _unlockRequested) {
         ReleaseDatastoreLocked(true);
      }
      return;
   }

   if (_acquiring && _slave) {
      // A slave that went away, or one that never answers (a request lost at a merge, an
      // acquisition stuck on its side), would otherwise hold this acquire, and every later one,
      // for good: the lock is then taken another way.
      const uint64_t bound = static_cast<uint64_t>(std::max(_settings.acquireRetryTime, _settings.lockIoTimeout));
      const bool live = IsSlaveLive(_slave.GetPtr());
      if (!live || now - _lastAcquireTryTime >= bound) {
         LogCluster(kLogInfo, "Acquire of %1 through slave %2 unanswered - trying again", _path, _slave->GetHostId());
         auto entry = _mountHosts.find(_slave->GetHostId());
         if (live && entry != _mountHosts.end() && entry->second->slave == _slave) {
            RecordMountHostIoResult(ETIMEDOUT, entry->second.GetPtr());
         }
         ReleaseDatastoreLocked(true);
         if (_unheldSince != 0) {
            WarnUnheld();
         }
      }
   }
   const bool wanted = _pendingDovcProtectList && !_pendingDovcProtectList->vms.empty();
   if (wanted) {
      BeginUnheld(now);
   }
   // Whatever keeps the lock from being taken, the lapse is told once it lasts.
   if (_unheldSince != 0 && now - _unheldSince >= 2 * static_cast<uint64_t>(_settings.acquireRetryTime)) {
      WarnUnheld();
   }
   // A time of 0 is "never".
   const bool heard = _releaseHeard != 0 && !_acquiring;
   const bool retryDue = !_unlockRequested &&
                         (heard || _lastAcquireTryTime == 0 ||
                          now - _lastAcquireTryTime >= static_cast<uint64_t>(_settings.acquireRetryTime));
   if (_manager.IsUnlockPending(_path)) {
      LogCluster(kLogVerbose, "Unlock state change pending for %1", _path);
      return;
   }
   const uint64_t failTime = ioFailTime.load();
   // A lost lock rests the attempts only until the host that took it lets it go; a failing disk
   // rests them whatever is heard.
   bool ioRested = failTime == 0 || now - failTime >= static_cast<uint64_t>(IoRestAfter(failTime)) ||
                   (heard && failTime == _lockLostFailTime);
   if (!ioRested && !_acquiring && (wanted || retryDue) && !_ioFailSlave.empty() && _type != kPelvo) {
      // The error was one host's, a proxy slave's lost lock say: another host that mounts the
      // datastore without one takes the lock on the acquire period.
      Brask::Ref<RemoteMountHost> other;
      ioRested = SelectMountHost(other, false) && HostIdOf(other.GetPtr()) != _ioFailSlave;
   }
   if (!_acquiring && (wanted || retryDue) && ioRested) {
      _releasePending = 0;
      _unlockRequested = 0;
      _acquiring = 1;
      _onlyIfProtectedList =
         (_type != kPelvo && !wanted && ZarvConfig::GetBool(true, "ravik.acquireOnlyIfProtectedList")) ? 1 : 0;
      Acquire();
   }
   // A local acquire takes the kept file; nothing else will.
   if (!_acquiring) {
      DropStaleParkedLocked(now);
   }
}

void ClusterDatastore::QueueUpdatePass(bool retryQueue) {
   QueueOp(retryQueue, [](ClusterDatastore &ds) { ds.ProcessPendingUpdates(); });
}

void ClusterDatastore::Acquire() {
   Brask::Ref<RemoteMountHost> host;
   _noHostAtLastTry = 0;
   _releaseHeard = 0;
   if (SelectMountHost(host, false)) {
      if (host->slave) {
         // The slave's open would find the file held here.
         LetParkedGoLocked("its list is looked for through another host", {});
         if (_onlyIfProtectedList) {
            LogCluster(kLogTrivia, "Acquiring remote datastore %1 %2", _path, "only if protectedList");
         } else {
            LogCluster(kLogVerbose, "Acquiring remote datastore %1", _path);
         }
         // The reply may take long; the next attempt still waits its retry time from here.
         _lastAcquireTryTime = Now();
         if (AcquireViaSlave(*host)) {
            return;
         }
      } else {
         if (!_onlyIfProtectedList) {
            LogCluster(kLogVerbose, "Acquiring local datastore %1", _path);
         }
         QueueOp(ioError.load() != 0, [](ClusterDatastore &ds) { ds.AcquireOp(); });
         return;
      }
   } else if (!_noHostLogged) {
      _noHostLogged = 1;
      LogCluster(kLogVerbose, "Didn't find a host - will continue trying for %1", _path);
   }
   _acquiring = 0;
   _lastAcquireTryTime = Now();
   _noHostAtLastTry = host ? 0 : 1;
   if (_unheldSince != 0) {
      WarnUnheld();
   }
}

// A try that found no host to take the lock through waits for the first one that can: a new
// master hears of its slaves' mounts a moment after it stands, and the datastore's VMs must not
// wait a whole acquire period for that.
void ClusterDatastore::MountHostCameLocked(const RemoteMountHost *before) {
   if (_noHostAtLastTry && (before == nullptr || !before->isAccessible) && !_protectedListInfo && !_acquiring) {
      LogCluster(kLogVerbose, "A host can reach datastore %1 now - acquiring at the next check", _path);
      _noHostAtLastTry = 0;
      _lastAcquireTryTime = 0;
   }
}

bool ClusterDatastore::SelectMountHost(Brask::Ref<RemoteMountHost> &out, bool forProxy) {
   const uint64_t now = Now();
   const std::string localId = LocalHostId();
   auto local = _mountHosts.find(localId);
   if (local != _mountHosts.end() && local->second->isAccessible) {
      RemoteMountHost &entry = *local->second;
      const uint64_t timeout =
         static_cast<uint64_t>(ZarvConfig::GetLong(600, "ravik.cluster.datastoreErrorTimeoutSec")) * 1000000u;
      if (entry.ioErr != 0 && now - entry.ioFailTime > timeout) {
         LogCluster(kLogInfo, "Timing out I/O error on local datastore %1", _path);
         entry.ioFailTime = 0;
         entry.ioErr = 0;
         _ioFailSlave.clear();
      }
      if (entry.ioFailTime == 0) {
         // A mount that showed no list says nothing of the heartbeat files there, which a read
         // for the slaves' heartbeats (forProxy) looks at: only the list is looked for elsewhere.
         if (forProxy || !LocalShowsNothing(now)) {
            out = local->second;
            return true;
         }
         // Another host may see what this mount does not; failing that, this mount is looked at.
         Brask::Ref<RemoteMountHost> fallback = local->second;
         if (SelectRemoteMountHost(out, forProxy, true)) {
            return true;
         }
         out = fallback;
         return true;
      }
   }
   if (local == _mountHosts.end() && _type == kPelvo) {
      LogCluster(kLogInfo, "Pelvo datastore not mounted - no proxy. Awaiting remount");
      return false;
   }
   return SelectRemoteMountHost(out, forProxy, false);
}

bool ClusterDatastore::SelectRemoteMountHost(Brask::Ref<RemoteMountHost> &out, bool forProxy, bool slavesOnly) {
   if (!_ioSuccessSlave.empty() && !(slavesOnly && _ioSuccessSlave == LocalHostId())) {
      auto success = _mountHosts.find(_ioSuccessSlave);
      if (success != _mountHosts.end()) {
         const Brask::Ref<ClusterSlave> &slave = success->second->slave;
         if (!success->second->isAccessible) {
            _ioSuccessSlave.clear();
         } else if (!(forProxy && success->second->hbCheckInProgress) && (!slave || IsSlaveLive(slave.GetPtr()))) {
            // The last good slave, while it is one: an unreachable, partitioned, isolated or dead
            // one would take a request that nobody answers.
            out = success->second;
            return true;
         }
      }
   }
   Brask::Ref<RemoteMountHost> best;
   uint64_t bestTime = std::numeric_limits<uint64_t>::max();
   for (const auto &[hostId, entry] : _mountHosts) {
      if ((slavesOnly && !entry->slave) || !entry->isAccessible ||
          (entry->slave && !IsSlaveLive(entry->slave.GetPtr()))) {
         continue;
      }
      if (forProxy && entry->hbCheckInProgress) {
         LogCluster(kLogVerbose, "Skipping host %1 for remote slave proxy", hostId);
         continue;
      }
      if (entry->ioFailTime == 0) {
         out = entry;
         return true;
      }
      if (entry->ioFailTime < bestTime) {
         bestTime = entry->ioFailTime;
         best = entry;
      }
   }
   if (best) {
      out = best;
      return true;
   }
   return false;
}

bool ClusterDatastore::LocalShowsNothing(uint64_t now) const {
   return _localShownNothing != 0 && now - _localShownNothing < static_cast<uint64_t>(_settings.acquireRetryTime);
}

bool ClusterDatastore::InLocalTakeOver(uint64_t now) const {
   return _localTakeOverTime != 0 && now - _localTakeOverTime < static_cast<uint64_t>(_settings.acquireRetryTime);
}

// No agent directory or no list at the local mount is no proof that the datastore holds none: a
// cut or read-only mount shows nothing either. A mount that lets the list be made is neither, and
// what it shows stands: a fresh datastore has no list until its first protected VM, and handing
// its list to a slave would lose it with that slave. Otherwise another host that mounts the
// datastore is asked at once, and the local mount again on the acquire period; a master that held
// protected VMs there keeps trying on that period even alone, and says once that it holds no list.
// Only where no other host mounts the datastore and nothing was protected there is the answer
// taken as it stands.
void ClusterDatastore::LocalMountShowedNothing(const AcquireResult &result) {
   const uint64_t now = Now();
   Brask::Ref<RemoteMountHost> other;
   const bool another = !result.mountHolds && _type != kPelvo && SelectRemoteMountHost(other, false, true);
   if (another && !result.probed) {
      // The host came while the mount was looked at, which was not tried for the create then.
      LogCluster(kLogVerbose, "A host can reach datastore %1 now - looking at the local mount again", _path);
      _lastAcquireTryTime = 0;
      return;
   }
   const bool first = _localShownNothing == 0;
   _localShownNothing = result.mountHolds ? 0 : (now != 0 ? now : 1);
   if (another) {
      LogCluster(first ? kLogInfo : kLogVerbose, "No list of datastore %1 shows at the local mount - asking host %2",
                 _path, HostIdOf(other.GetPtr()));
      _lastAcquireTryTime = 0;
   } else {
      _lastAcquireTryTime = now;
   }
   if (_unheldSince != 0) {
      // Counted as a failed attempt: the lapse is told.
      ReportLockResult(kAcquireNoAgentDirectory, 0);
      return;
   }
   if (!another) {
      _unlockRequested = 1;
      _localShownNothing = 0;
   }
   ReportLockResult(kAcquireNoList, 0);
}

// Only a master's own look is tried, and only where its answer decides whether another host is
// asked: the create makes the agent directory, which a datastore that no other host mounts keeps
// without until a VM there is protected.
void ClusterDatastore::ProbeMountThatShowedNothing(AcquireResult &result) {
   {
      ZarvMutexHold hold(_datastoreLock.GetPtr());
      Brask::Ref<RemoteMountHost> other;
      if (_master || _type == kPelvo || !SelectRemoteMountHost(other, false, true)) {
         return;
      }
   }
   result.probed = true;
   const int refused = ProbeListCreate();
   result.mountHolds = refused == 0;
   if (refused != 0) {
      LogCluster(kLogVerbose, "The local mount of datastore %1 cannot hold its list: %2", _path,
                 Brask::SystemErrorText(refused));
   }
}

void ClusterDatastore::LookAtLocalMountIfDue(uint64_t now) {
   if (_localShownNothing == 0 || LocalShowsNothing(now)) {
      return;
   }
   auto local = _mountHosts.find(LocalHostId());
   if (local == _mountHosts.end() || !local->second->isAccessible || local->second->ioFailTime != 0) {
      return;
   }
   _localShownNothing = now != 0 ? now : 1;
   QueueOp(false, [](ClusterDatastore &ds) { ds.LookAtLocalMountOp(); });
}

// The list goes back to the master's own mount: a proxy slave is one more host that can go away
// with it. The release lets the slave close the file; the next check opens it here.
void ClusterDatastore::LookAtLocalMountOp() {
   std::string directory;
   ClusterFileIO::StatRecord record;
   const bool shows = GetRavikPath(false, directory) == 0 &&
                      ClusterFileIO::Stat(directory + "/" + kListFileName, record) == 0;
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   if (!shows || !_slave || !_protectedListInfo || _releasePending) {
      return;
   }
   if (_protectedListInfo->ioCount > 0 || !_protectUpdateMap.empty()) {
      // Changes are under way through the proxy: looked at again at the next check.
      _localShownNothing = 1;
      return;
   }
   LogCluster(kLogInfo, "Datastore %1 shows its list at the local mount again - taking it over from host %2", _path,
              _slave->GetHostId());
   const uint64_t now = Now();
   _localShownNothing = 0;
   _localTakeOverTime = now != 0 ? now : 1;
   _lastAcquireTryTime = 0;
   ReleaseDatastoreLocked(true);
}

bool ClusterDatastore::AcquireViaSlave(RemoteMountHost &host) {
   const std::string hostId = host.slave->GetHostId();
   LogCluster(kLogVerbose, "AcquireViaSlave: Selected slave %1", hostId);
   _noHostLogged = 0;
   ++_instanceId;
   AcquireDatastoreMsg request;
   request.instanceId = _instanceId;
   request.onlyIfProtectedList = _onlyIfProtectedList != 0;
   request.retry = ioError.load() != 0;
   request.path = _path;
   Brask::Ref<MsgLib::Msg> msg = request.Build();
   LogCluster(kLogVerbose, "AcquireViaSlave: Acquiring from slave %1", hostId);
   try {
      host.slave->SendMsg(msg.GetPtr());
   } catch (const Brask::Exception &e) {
      LogCluster(kLogWarning, "AcquireViaSlave: Exception sending to %1: %2", hostId, e.GetMessage());
      return false;
   }
   _slave = host.slave;
   return true;
}

// --- The slave's side of message 19 --------------------------------------------------------------

uint32_t ClusterDatastore::BeginRemoteAcquire(uint32_t instanceId, bool onlyIfProtectedList, bool retry,
                                              MsgConnection *master, std::string &pathOut) {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   pathOut = _path;
   if (_acquiring || _protectedListInfo) {
      return kAcquireBusy;
   }
   _onlyIfProtectedList = onlyIfProtectedList ? 1 : 0;
   _instanceId = instanceId;
   _acquiring = 1;
   _master = Brask::Ref<MsgConnection>(master);
   QueueOp(retry, [](ClusterDatastore &ds) { ds.AcquireOp(); });
   return kAcquired;
}

void ClusterDatastore::ClearReleaseSentToMaster() {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   _releaseSentToMaster = 0;
}

// --- One attempt on the I/O queue ------------------------------------------------------------------

void ClusterDatastore::AcquireOp() {
   if (_type == kPelvo) {
      AcquirePelvo();
      return;
   }
   AcquireResult result;
   Brask::Ref<ProtectedListInfo> list;
   if (AcquireLocal(false, result, list) == kNotDone) {
      result = AcquireResult();
      list.Reset();
      if (AcquireLocal(true, result, list) == kNotDone) {
         result.status = kAcquireOpenFailed;
      }
   }
   FinishLocalAcquire(result, list);
}

ClusterDatastore::AcquireStep ClusterDatastore::AcquireLocal(bool secondTry, AcquireResult &result,
                                                             Brask::Ref<ProtectedListInfo> &list) {
   bool onlyIfList = false;
   {
      ZarvMutexHold hold(_datastoreLock.GetPtr());
      onlyIfList = _onlyIfProtectedList != 0;
   }
   std::string directory;
   uint32_t code = GetRavikPath(!onlyIfList, directory);
   if (code == ENOENT && onlyIfList) {
      result = {kAcquireNoList, 0, true};
      ProbeMountThatShowedNothing(result);
      return kDone;
   }
   if (code != 0) {
      ZarvMutexHold hold(_datastoreLock.GetPtr());
      result = {kAcquireNoAgentDirectory, code};
      _lastAcquireTryTime = Now();
      return kDone;
   }
   const std::string filePath = directory + "/" + kListFileName;
   LogCluster(kLogInfo, "Acquiring datastore %1 @ %2", _path, filePath);
   Brask::Ref<ClusterFileIO::File> file;
   bool parked = false;
   {
      ZarvMutexHold hold(_datastoreLock.GetPtr());
      _lastAcquireTryTime = Now();
      parked = TakeParkedFileLocked(filePath, file);
   }
   // The file kept open since this host stepped down as master still holds the lock: what it reads
   // says whether it does.
   int opened = parked ? 0 : ClusterFileIO::OpenFile(filePath, kLockOpenFlags, 0, file);
   if (opened == ENOENT && onlyIfList) {
      LogCluster(kLogInfo, "No protectedList for datastore %1", _path);
      result = {kAcquireNoList, 0, true};
      ProbeMountThatShowedNothing(result);
      return kDone;
   }
   if (opened == ENOENT) {
      int created = CreateProtectedListFile(filePath);
      if (created == 0) {
         opened = ClusterFileIO::OpenFile(filePath, kLockOpenFlags, 0, file);
      } else if (created == ENOENT) {
         {
            ZarvMutexHold hold(_datastoreLock.GetPtr());
            _ravikPath.clear();
         }
         if (!secondTry) {
            return kNotDone;
         }
         result = {kAcquireCreateFailed, 0};
         return kDone;
      } else {
         result = {kAcquireCreateFailed, static_cast<uint32_t>(created)};
         return kDone;
      }
   }
   if (opened != 0) {
      // EBUSY: another host holds the list, as the master of the other side of a partition does.
      // That is the lock doing its work, no failure of this host's; every other error is one. Once
      // the master has said that it holds no lock of the datastore, each refused try is only traced.
      bool told = false;
      {
         ZarvMutexHold hold(_datastoreLock.GetPtr());
         told = _unheldWarned != 0 || (opened == EBUSY && InLocalTakeOver(Now()));
      }
      LogCluster(opened != EBUSY ? kLogError
                 : told          ? kLogVerbose
                                 : kLogWarning,
                 "open(%1) failed: %2", filePath, Brask::SystemErrorText(opened));
      result = {kAcquireOpenFailed, static_cast<uint32_t>(opened)};
      return kDone;
   }

   Brask::Ref<ProtectedListInfo> read(new ProtectedListInfo(filePath, file));
   int32_t readResult = 3;
   int readError = 0;
   ReadProtectedList(*read, readResult, readError);
   if (readResult == 1 || readResult == 2) {
      int replaced = ReplaceDamagedProtectedList(*file, filePath);
      if (replaced != 0 || secondTry) {
         result = {kAcquireOpenFailed, static_cast<uint32_t>(replaced)};
         return kDone;
      }
      return kNotDone;
   }
   if (readResult != 0) {
      file->Close();
      if (parked && !secondTry) {
         // The kept file lost its lock meanwhile: the file is opened again.
         return kNotDone;
      }
      // The lock was just taken: a read that fails now is the disk's, and rests its I/O.
      result = {kAcquireInvalidList, static_cast<uint32_t>(readError)};
      return kDone;
   }
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   if (_onlyIfProtectedList && read->CountProtected() == 0) {
      result = {kAcquireNoList, 0};
      _unlockRequested = 1;
      // The list is dropped after the lock, which closes the file.
      list = read;
      return kDone;
   }
   result = {kAcquired, 0};
   _nextVerifyTime = Now() + static_cast<uint64_t>(_settings.lockVerifyTime);
   LogCluster(kLogVerbose, "Acquired datastore %1", filePath);
   list = read;
   return kDone;
}

void ClusterDatastore::FinishLocalAcquire(const AcquireResult &outcome, const Brask::Ref<ProtectedListInfo> &list) {
   AcquireResult result = outcome;
   bool runUpdates = false;
   bool sentToMaster = false;
   // Dropped after the lock: the last reference to an unkept list closes its file.
   Brask::Ref<ProtectedListInfo> unkept = list;
   Brask::Ref<MsgConnection> master;
   {
      ZarvMutexHold hold(_datastoreLock.GetPtr());
      _acquiring = 0;
      if (result.status == kAcquired && !_releasePending) {
         _protectedListInfo = list;
         if (_master) {
            int sent = SendProtectedListToMaster();
            if (sent == 0) {
               sentToMaster = true;
            } else {
               result = {static_cast<uint32_t>(sent), 0};
               _protectedListInfo.Reset();
            }
         } else {
            ApplyStoredDovcProtectList();
            ++_protectedListInfo->ioCount;
            _protectedListInfo->lastIoTime = Now();
            runUpdates = true;
         }
         if (_protectedListInfo) {
            unkept.Reset();
         }
      } else if (result.status == kAcquired) {
         result.status = kAcquireReleased;
      }
      if (!sentToMaster && result.status != kAcquired) {
         master = _master;
         if (master) {
            _manager.SendFailedAcquire(master.GetPtr(), _path, result.status, result.error);
         }
         ReleaseDatastoreLocked(false);
         if (master) {
            IOError::Update(result.error);
         }
      }
      if (!sentToMaster && !master) {
         auto local = _mountHosts.find(LocalHostId());
         if (local != _mountHosts.end()) {
            RecordMountHostIoResult(result.error, local->second.GetPtr());
         }
         if (result.nothingShown) {
            LocalMountShowedNothing(result);
         } else if (result.error == EBUSY && InLocalTakeOver(Now())) {
            // The slave that held the list for this master closes it at the release: the lock is
            // asked for again at the next check, not an acquire period later.
            LogCluster(kLogVerbose, "List of datastore %1 not yet let go by the proxy - trying again", _path);
            _lastAcquireTryTime = 0;
         } else {
            _localShownNothing = 0;
            if (result.status == kAcquired) {
               _localTakeOverTime = 0;
            }
            // Under the lock, as every report is, so that the path it reads stays put.
            ReportLockResult(result.status, result.error);
         }
      } else if (result.nothingShown) {
         _unlockRequested = 1;
      }
   }
   if (sentToMaster) {
      IOError::Update(0);
      return;
   }
   if (master) {
      return;
   }
   if (runUpdates) {
      ProcessPendingUpdates();
   }
}

void ClusterDatastore::AcquirePelvo() {
   LogCluster(kLogInfo, "Acquiring PELVO datastore %1", _path);
   {
      ZarvMutexHold hold(_datastoreLock.GetPtr());
      _lastAcquireTryTime = Now();
   }
   // A successful read installs the list and applies the kept management-server list.
   bool read = ReadProtectionList();
   {
      ZarvMutexHold hold(_datastoreLock.GetPtr());
      _acquiring = 0;
      if (_releasePending) {
         // The release waited for this read; without finishing it the datastore would stay
         // "still releasing" for good.
         ReleaseDatastoreLocked(false);
         return;
      }
      if (!read) {
         return;
      }
      _pelvoRecheck = 0;
      ReportLockResult(kAcquired, 0);
   }
}

// --- The master receives the reply ------------------------------------------------------------------

uint32_t ClusterDatastore::SlaveDatastoreAcquireComplete(MsgConnection *from, uint32_t status, int error,
                                                         const std::string &path, ProtectedListInfo *list) {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   if (!_slave) {
      LogCluster(kLogWarning, "SlaveDatastoreAcquireComplete: No slave");
      return 1;
   }
   if (_slave->GetConnection() != from) {
      LogCluster(kLogVerbose, "Slave mismatch");
      return 1;
   }
   _acquiring = 0;
   auto entry = _mountHosts.find(_slave->GetHostId());
   if (entry == _mountHosts.end()) {
      LogCluster(kLogVerbose, "Slave %1 no longer mounts datastore %2", _slave->GetHostId(), _path);
      ReleaseDatastoreLocked(true);
      return 1;
   }
   RecordMountHostIoResult(static_cast<uint32_t>(error), entry->second.GetPtr());
   if (status == kAcquireNoList) {
      LogCluster(kLogVerbose, "Datastore %1 has no vm list", path);
      _unlockRequested = 1;
      ReleaseDatastoreLocked(false);
   } else if (status != kAcquired) {
      LogCluster(kLogVerbose, "Datastore acquisition failed for %1 at %2 err %3", path, from->GetPeerId(), error);
      ReleaseDatastoreLocked(false);
   } else {
      if (_path != path) {
         _path = path;
      }
      _protectedListInfo = Brask::Ref<ProtectedListInfo>(list);
      ApplyStoredDovcProtectList();
      ++_protectedListInfo->ioCount;
      _protectedListInfo->lastIoTime = Now();
      QueueUpdatePass(false);
   }
   ReportLockResult(status, static_cast<uint32_t>(error));
   return status;
}

void ClusterDatastore::RecordMountHostIoResult(uint32_t error, RemoteMountHost *entry) {
   IOError::Update(error);
   const std::string id = HostIdOf(entry);
   // A list that another host holds (EBUSY) was reached: this host is no worse a way to it than any
   // other, and avoiding it would send a master that merged after a partition through a slave.
   if (error != 0 && error != EBUSY) {
      if (_ioSuccessSlave == id) {
         _ioSuccessSlave.clear();
      }
      entry->ioErr = error;
      entry->ioFailTime = Now();
      _ioFailSlave = id;
   } else {
      if (_ioSuccessSlave != id) {
         _ioSuccessSlave = id;
         entry->ioFailTime = 0;
         entry->ioErr = 0;
      }
      _ioFailSlave.clear();
   }
}

// --- Releasing -------------------------------------------------------------------------------------

void ClusterDatastore::SendReleasedMsg(MsgConnection *connection) { SendReleased(connection, _instanceId, _path); }

void ClusterDatastore::ReleaseDatastoreLocked(bool notifyPeer) {
   if (_protectedListInfo) {
      ProtectedListInfo &list = *_protectedListInfo;
      LogCluster(kLogInfo, "Releasing datastore %1", _path);
      if (!list.releasing) {
         if (_master) {
            if (notifyPeer) {
               SendReleasedMsg(_master.GetPtr());
               _releaseSentToMaster = 1;
            }
         } else {
            std::set<std::string> wasProtected;
            std::set<std::string> toProtect;
            for (const auto &entry : list.entries) {
               if (entry && entry->isProtected) {
                  wasProtected.insert(entry->cfgPath);
               }
            }
            // Protected VMs with no lock held from here on: the lock is to be taken again. A lost
            // lock lets them go for an acquire period at least, which is said now.
            if (!wasProtected.empty()) {
               BeginUnheld(Now());
            }
            if (_unheldSince != 0 && LockLostIsLastError()) {
               WarnUnheld();
            }
            wasProtected.insert(list.unprotectedChangeSet.begin(), list.unprotectedChangeSet.end());
            for (const auto &[cfgPath, change] : _protectUpdateMap) {
               if (change && (change->flags & VmProtectionChange::kProtect) != 0) {
                  toProtect.insert(cfgPath);
               }
            }
            _manager.ReportDatastoreLockChange(this, ClusterManager::kUnlocked, wasProtected, toProtect);
         }
         if (!_master && _slave && notifyPeer && IsSlaveLive(_slave.GetPtr()) && _slave->GetConnection()) {
            SendReleasedMsg(_slave->GetConnection());
         }
         list.releasing = true;
      }
      if (list.ioCount > 0 && list.remoteIoCount < list.ioCount) {
         LogCluster(kLogInfo, "Deferring datastore release (ioCount %1) (remoteIOCount %2) for %3", list.ioCount,
                    list.remoteIoCount, _path);
         _releasePending = 1;
         return;
      }
      if (list.file) {
         Brask::Ref<ClusterFileIO::File> file = list.file;
         list.file.Reset();
         if (_parkOnRelease && !_master && !_slave && _type != kPelvo) {
            if (_parkedFile) {
               LetParkedGoLocked("a newer list is kept", {});
            }
            LogCluster(kLogInfo, "Keeping datastore %1 open until the next master takes its list", _path);
            _parkedFile = file;
            _parkedPath = list.path;
            const uint64_t now = Now();
            _parkedSince = now != 0 ? now : 1;
         } else {
            QueueOp(ioError.load() != 0, [file](ClusterDatastore &) { file->Close(); });
         }
      }
      _protectedListInfo.Reset();
   } else if (_acquiring) {
      LogCluster(kLogInfo, "Releasing %1 while acquire in progress", _path);
      if (!_slave) {
         LogCluster(kLogInfo, "Deferring release of %1 while acquire in progress", _path);
         _releasePending = 1;
         return;
      }
      if (notifyPeer && IsSlaveLive(_slave.GetPtr()) && _slave->GetConnection()) {
         LogCluster(kLogInfo, "Canceling remote acquire of %1 on slave %2", _path, _slave->GetHostId());
         SendReleasedMsg(_slave->GetConnection());
      }
   }
   _releasePending = 0;
   _parkOnRelease = 0;
   _acquiring = 0;
   _slave.Reset();
   _master.Reset();
   _protectUpdateMap.clear();
   if (_resetOnRelease) {
      _lastAcquireTryTime = 0;
      _nextVerifyTime = 0;
      _unlockRequested = 0;
      IOError::Update(0);
      _resetOnRelease = 0;
   }
   _manager.DatastoreUnlockedLocally(_path);
}

bool ClusterDatastore::TakeParkedFileLocked(const std::string &filePath, Brask::Ref<ClusterFileIO::File> &file) {
   if (!_parkedFile) {
      return false;
   }
   if (_parkedPath != filePath) {
      LetParkedGoLocked("its list is looked for elsewhere now", {});
      return false;
   }
   file = std::move(_parkedFile);
   _parkedFile.Reset();
   _parkedSince = 0;
   LogCluster(kLogVerbose, "Taking the list of datastore %1 kept open since this host stepped down", _path);
   return true;
}

// Closed on the I/O queue, as every list file is, and only then told: the master's open that the
// message starts must find the file free.
void ClusterDatastore::LetParkedGoLocked(const char *why, const Brask::Ref<MsgConnection> &tell) {
   if (!_parkedFile) {
      return;
   }
   Brask::Ref<ClusterFileIO::File> file = std::move(_parkedFile);
   _parkedFile.Reset();
   _parkedSince = 0;
   LogCluster(kLogInfo, "Releasing datastore %1 kept open since this host stepped down: %2", _path, why);
   const std::string path = _path;
   QueueOp(ioError.load() != 0, [file, tell, path](ClusterDatastore &) {
      file->Close();
      if (tell) {
         SendReleased(tell.GetPtr(), 0, path);
      }
   });
}

// A host that steps down is a slave or master again within seconds; a list kept longer would keep
// every other master from it, so it goes once a lock I/O time-out has passed, and whatever that is
// set to, within an acquire period of the default.
void ClusterDatastore::DropStaleParkedLocked(uint64_t now) {
   constexpr int64_t kLongestKeep = 30 * 1000000;
   const int64_t keep = std::clamp<int64_t>(_settings.lockIoTimeout, 0, kLongestKeep);
   if (_parkedFile && now - _parkedSince >= static_cast<uint64_t>(keep)) {
      LetParkedGoLocked("no master took it", {});
   }
}

void ClusterDatastore::HandParkedList(const Brask::Ref<MsgConnection> &master) {
   if (!master) {
      return;
   }
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   LetParkedGoLocked("this host follows another master", master);
}

bool ClusterDatastore::HasParkedListForTest() {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   return static_cast<bool>(_parkedFile);
}

// Reset on release, so that the next pass takes the lock another way at once; a heartbeat read
// that waits on the slave no longer holds up the next one.
bool ClusterDatastore::ReleaseProxySlave(ClusterSlave *slave) {
   const std::string hostId = slave->GetHostId();
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   auto entry = _mountHosts.find(hostId);
   if (entry != _mountHosts.end() && entry->second->slave.GetPtr() == slave) {
      entry->second->hbCheckInProgress = 0;
   }
   if (!_slave || _slave.GetPtr() != slave) {
      return false;
   }
   LogCluster(kLogVerbose, "No longer proxying through %1 for %2", hostId, _path);
   _resetOnRelease = 1;
   ReleaseDatastoreLocked(true);
   return true;
}

bool ClusterDatastore::ReleasedByPeer(uint32_t instanceId, MsgConnection *from, bool atMaster) {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   const bool forThisMaster = atMaster && instanceId == 0 && from != nullptr && !_master;
   if (_protectedListInfo && forThisMaster && !_slave) {
      // Another host held this list, so the lock this master takes for its own is gone: its next
      // list I/O finds that and lets the list go, and the list is tried for again at once then.
      LogCluster(kLogInfo,
                 "Host %1 let datastore %2 go for this master - acquiring it again once its own lock is found lost",
                 from->GetPeerId(), _path);
      _releaseHeard = 1;
      _releaseHeardAt = Now();
      return false;
   }
   if (_protectedListInfo) {
      if (_instanceId != instanceId) {
         LogCluster(kLogVerbose, "Instance id mismatch (%1 != %2) for datastore %3", _instanceId, instanceId, _path);
         return false;
      }
      if (_master) {
         LogCluster(kLogVerbose, "Datastore %1 was released by the master", _path);
      } else if (_slave) {
         LogCluster(kLogVerbose, "Datastore %1 was released by slave", _path);
      } else {
         LogCluster(kLogVerbose, "Datastore %1 is not locked remotely", _path);
         return false;
      }
      ReleaseDatastoreLocked(false);
      return false;
   }
   if (forThisMaster) {
      // The master that stepped down for this one let the list go only now that it follows it:
      // taken at a check made at once, whatever rest the last failure set, before a cut-off host's
      // periodic try can find it free.
      LogCluster(kLogInfo, "Host %1 let datastore %2 go for this master - acquiring it now", from->GetPeerId(), _path);
      _releaseHeard = 1;
      _releaseHeardAt = Now();
      _lastAcquireTryTime = 0;
      return true;
   }
   LogCluster(kLogVerbose, "Datastore %1 isn't locked", _path);
   if (_master && _acquiring) {
      LogCluster(kLogVerbose, "Master released datastore %1 that we are still acquiring - deferring release", _path);
      _releasePending = 1;
   }
   return false;
}

void ClusterDatastore::EndIo() {
   if (!_protectedListInfo) {
      LogCluster(kLogWarning, "_protectedListInfo is NULL");
      return;
   }
   if (_protectedListInfo->ioCount > 0) {
      --_protectedListInfo->ioCount;
   }
   if (_protectedListInfo->ioCount == 0 && _releasePending) {
      ReleaseDatastoreLocked(true);
   }
}

// --- Queries -------------------------------------------------------------------------------------

void ClusterDatastore::CheckIfLocked(const LockStateCallback &callback) {
   bool retry = ioError.load() != 0;
   QueueOp(retry, [callback](ClusterDatastore &ds) {
      LogCluster(kLogVerbose, "Checking if datastore %1 is locked", ds._path);
      uint32_t state = ClusterManager::kLockError;
      std::string directory;
      if (ds.GetRavikPath(true, directory) == 0) {
         const int flags = (ds._type == kNfs || ds._type == kMarro) ? kHostOpenFlag : O_RDONLY;
         Brask::Ref<ClusterFileIO::File> file;
         int opened = ClusterFileIO::OpenFile(directory + "/" + kListFileName, flags, 0, file);
         if (file) {
            file->Close();
         }
         if (opened == 0 || opened == ENOENT) {
            state = ClusterManager::kUnlocked;
         } else if (opened == EBUSY) {
            ZarvMutexHold hold(ds._datastoreLock.GetPtr());
            state = ds._protectedListInfo ? ClusterManager::kLockedByThisHost : ClusterManager::kLockedByOtherHost;
         }
      }
      LogCluster(kLogVerbose, "Checking if datastore %1 lock state is %2", ds._path, state);
      callback(ds._path, static_cast<ClusterManager::LockState>(state));
   });
}

uint32_t ClusterDatastore::GetRavikPath(bool create, std::string &out) {
   {
      ZarvMutexHold hold(_datastoreLock.GetPtr());
      if (!_ravikPath.empty()) {
         out = _ravikPath;
      }
   }
   int code = _manager.GetAgentDirectory(_path, create, out);
   if (code != 0) {
      return static_cast<uint32_t>(code);
   }
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   if (out != _ravikPath) {
      if (!_ravikPath.empty()) {
         LogCluster(kLogInfo, "ravik path changed from %1 to %2", _ravikPath, out);
      }
      _ravikPath = out;
   }
   return 0;
}

void ClusterDatastore::TakePendingDovcProtectList(Brask::Ref<DovcProtectList> &out) {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   out = std::move(_pendingDovcProtectList);
   _pendingDovcProtectList.Reset();
}

uint32_t ClusterDatastore::GetMountHostCount() {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   return static_cast<uint32_t>(_mountHosts.size());
}

bool ClusterDatastore::IsLocked() {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   return static_cast<bool>(_protectedListInfo);
}
bool ClusterDatastore::IsAcquiring() {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   return _acquiring != 0;
}
bool ClusterDatastore::IsUnlockRequested() {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   return _unlockRequested != 0;
}
bool ClusterDatastore::IsReleasePending() {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   return _releasePending != 0;
}
uint32_t ClusterDatastore::GetInstanceId() {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   return _instanceId;
}
void ClusterDatastore::SetInstanceIdForTest(uint32_t id) {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   _instanceId = id;
}
bool ClusterDatastore::IsReleaseSentToMaster() {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   return _releaseSentToMaster != 0;
}
Brask::Ref<ProtectedListInfo> ClusterDatastore::GetProtectedListInfo() {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   return _protectedListInfo;
}

Brask::Ref<ClusterDatastore::RemoteMountHost> ClusterDatastore::GetMountHost(const std::string &hostId) {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   auto found = _mountHosts.find(hostId);
   return found != _mountHosts.end() ? found->second : Brask::Ref<RemoteMountHost>();
}

// --- Mount hosts ------------------------------------------------------------------------------------

void ClusterDatastore::AddRemoteMountHost(ClusterSlave *slave, bool accessible) {
   Brask::Ref<RemoteMountHost> entry(new RemoteMountHost());
   entry->slave = Brask::Ref<ClusterSlave>(slave);
   entry->isAccessible = accessible ? 1 : 0;
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   Brask::Ref<RemoteMountHost> &slot = _mountHosts[slave->GetHostId()];
   if (accessible) {
      MountHostCameLocked(slot.GetPtr());
   }
   slot = entry;
   if (accessible) {
      _pelvoRecheck = 1;
      _pelvoInaccessibleVms.clear();
   }
}

void ClusterDatastore::SetMountedLocally(bool mounted, bool accessible) {
   const std::string localId = LocalHostId();
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   _mountedLocally = mounted ? 1 : 0;
   _accessibleLocally = accessible ? 1 : 0;
   _pelvoRecheck = 1;
   if (mounted && accessible) {
      _pelvoInaccessibleVms.clear();
   }
   if (mounted) {
      Brask::Ref<RemoteMountHost> entry(new RemoteMountHost());
      entry->isAccessible = accessible ? 1 : 0;
      Brask::Ref<RemoteMountHost> &slot = _mountHosts[localId];
      if (accessible) {
         MountHostCameLocked(slot.GetPtr());
      }
      slot = entry;
      return;
   }
   if (_parkedFile) {
      LetParkedGoLocked("no longer mounted here", {});
   }
   if ((_protectedListInfo || _acquiring) && !_slave) {
      ReleaseDatastoreLocked(true);
   } else {
      LogCluster(kLogInfo, "Invoke DatastoreUnlockedLocally for unmounted local datastore path=%1", _path);
      _manager.DatastoreUnlockedLocally(_path);
   }
   _mountHosts.erase(localId);
}

bool ClusterDatastore::IsMountedLocally() {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   return _mountedLocally != 0;
}

bool ClusterDatastore::IsAccessibleLocally() {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   return _mountedLocally != 0 && _accessibleLocally != 0;
}

void ClusterDatastore::SetLastAcquireTryTime(uint64_t time) {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   _lastAcquireTryTime = time;
}

// --- The state dump -------------------------------------------------------------------------------

void ClusterDatastore::Dump(Brask::Writer &writer, const std::string &prefix, bool brief) {
   DumpLocked(writer, prefix, brief);
   // The metadata read takes the datastore's lock itself.
   if (_type == kPelvo && ZarvConfig::GetBool(false, "ravik.dumpPelvoMetadata")) {
      DumpPelvoMetadata(writer, prefix + "   ");
   }
}

void ClusterDatastore::DumpLocked(Brask::Writer &writer, const std::string &prefix, bool brief) {
   const std::string inner = prefix + "   ";
   const std::string next = inner + "   ";
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   Format(writer, "%1Datastore @ path %2\n", prefix, _path);
   Format(writer, "%1locked=%2 acquiring=%3 release=%4", inner, _protectedListInfo ? 1 : 0, _acquiring,
          _releasePending);
   if (_lastAcquireTryTime != 0 || !brief) {
      Format(writer, " lastAcquireTryTime=%1", _lastAcquireTryTime);
   }
   writer.Write("\n", 1);

   std::string errors;
   const uint64_t values[4] = {ioError.load(), ioFailTime.load(), lastIOError.load(), lastIOFailTime.load()};
   const char *names[4] = {"ioError=%1 ", "ioFailTime=%1 ", "lastIOError=%1 ", "lastIOFailTime=%1 "};
   for (int i = 0; i < 4; ++i) {
      if (values[i] != 0 || !brief) {
         Brask::FormatAppend(errors, names[i], values[i]);
      }
   }
   if (!errors.empty()) {
      Format(writer, "%1%2\n", inner, errors);
   }
   if (!_ioFailSlave.empty() || !_ioSuccessSlave.empty()) {
      Format(writer, "%1 _ioFailSlave=%2 _ioSuccessSlave=%3\n", inner, _ioFailSlave, _ioSuccessSlave);
   }
   if (!brief) {
      Format(writer, "%1mountHosts:\n", inner);
      if (_mountedLocally) {
         Format(writer, "%1Mounted locally: accessible=%2\n", next, _accessibleLocally);
      }
      for (const auto &[hostId, entry] : _mountHosts) {
         Format(writer, "%1%2(%3): hbCheckInProgress %4 isAccessible %5 ioFailTime %6 ioErr %7\n", next, hostId,
                entry->slave ? SlaveStateToString(entry->slave->GetState()) : "n/a", entry->hbCheckInProgress,
                entry->isAccessible, entry->ioFailTime, entry->ioErr);
      }
   }
   if (_protectedListInfo) {
      const ProtectedListInfo &list = *_protectedListInfo;
      Format(writer, "%1protected list @ %2:\n", inner, list.path);
      Format(writer, "%1ioCount=%2 trackingProtectionChanges=%3\n", next, list.ioCount,
             list.trackingProtectionChanges ? 1 : 0);
      if (_slave) {
         Format(writer, "%1Proxying datastore through slave %2\n", next, _slave->GetHostId());
      }
      if (_master) {
         Format(writer, "%1Proxying datastore for master %2\n", next, _master->GetPeerId());
      }
      if (!brief) {
         Format(writer, "%1protectedList:\n", next);
         for (const auto &[cfgPath, slot] : list.pathToIndex) {
            Format(writer, "%1[%2] index=%3\n", next + "   ", cfgPath, slot);
         }
      }
      if (list.trackingProtectionChanges) {
         const std::pair<const char *, const std::set<std::string> *> sets[2] = {
            {"%1protectedChangeSet:\n", &list.protectedChangeSet},
            {"%1unprotectedChangeSet:\n", &list.unprotectedChangeSet}};
         for (const auto &[title, members] : sets) {
            if (members->empty()) {
               continue;
            }
            Format(writer, title, next);
            for (const std::string &member : *members) {
               Format(writer, "%1%2\n", next + "   ", member);
            }
         }
      }
   }
   if (!_protectUpdateMap.empty()) {
      Format(writer, "%1protectUpdateMap:\n", inner);
      for (const auto &[cfgPath, change] : _protectUpdateMap) {
         const uint32_t flags = change ? change->flags : 0;
         Format(writer, "%1%2: %3 %4 %5 %6\n", next, cfgPath, (flags & VmProtectionChange::kProtect) ? "PROTECTED" : "",
                (flags & VmProtectionChange::kUnprotect) ? "UNPROTECTED" : "",
                (flags & VmProtectionChange::kVerify) ? "VERIFY" : "",
                (flags & VmProtectionChange::kPelvoRetry) ? "PELVO_RETRY" : "");
      }
   }
}

}  // namespace Cluster
}  // namespace Vask
