// Protection changes of a datastore whose lock a slave holds for the master: the master prepares
// the slots as the local road does, sends every change in one request (message 21) and completes
// them when the answer (message 22) comes; the slave writes the records, commits them with one
// header write and one sync, and answers. Both sides count the request so that a release of the
// lock waits for it.

#include <algorithm>
#include <iterator>
#include <optional>
#include <sstream>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/system/thread.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/cluster/clusterDatastore.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"
#include "zarv/vask/ravik/cluster/clusterManagerServices.h"
#include "zarv/vask/ravik/cluster/clusterProtectionText.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"
#include "zarv/vask/ravik/msg/msgConnection.h"
#include "zarv/vask/ravik/msg/msgLib.h"

using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace Vask {
namespace Cluster {

namespace {

uint64_t Now() { return static_cast<uint64_t>(Brask::System::GetMonotonicMicros()); }

bool AtEnd(std::istream &in) {
   in >> std::ws;
   return in.eof();
}

}  // namespace

// --- The master sends ---------------------------------------------------------------------------

std::string ClusterDatastore::BuildProtectionChangeText(const std::string &path, bool retry, uint64_t numRecords,
                                                        const std::vector<Brask::Ref<ProtectionCompletion>> &updates) {
   std::string text;
   Brask::FormatAppend(text, "%1 %2 %3 %4 %5", static_cast<uint64_t>(path.size()), path, retry ? 1 : 0, numRecords,
                       static_cast<uint64_t>(updates.size()));
   for (const auto &update : updates) {
      const VmProtectionChange &change = *update->change;
      const bool protect = (change.flags & VmProtectionChange::kProtect) != 0;
      Brask::FormatAppend(text, " %1 %2 %3 %4 %5", static_cast<uint64_t>(change.cfgPath.size()), change.cfgPath,
                          update->index, protect ? 1 : 0, change.version);
      if (!protect) {
         continue;
      }
      const VmProtectionState &state = *update->state;
      AppendProtectionValue(text, state.memSet, state.mem);
      AppendProtectionValue(text, state.cpuSet, state.cpu);
      AppendProtectionValue(text, state.overheadSet, state.overhead);
      if (state.vmFdIdSet) {
         Brask::FormatAppend(text, " %1 %2", static_cast<uint64_t>(state.vmFdId.size()), state.vmFdId);
      } else {
         Brask::FormatAppend(text, " %1 ", 0);
      }
   }
   return text;
}

bool ClusterDatastore::SendProtectionChangesViaSlave(const ProtectionChanges &changes) {
   std::vector<Brask::Ref<ProtectionCompletion>> updates;
   for (const auto &change : changes) {
      Brask::Ref<ProtectionCompletion> update(new ProtectionCompletion());
      update->change = change;
      if ((change->flags & VmProtectionChange::kProtect) != 0) {
         bool newSlot = false;
         if (!PrepareProtect(*change, update->state, update->index, update->changed, newSlot)) {
            LogCluster(kLogWarning, "Failed to protect VM %1", change->cfgPath);
            ZarvMutexHold hold(_datastoreLock.GetPtr());
            if (_protectedListInfo) {
               _protectedListInfo->remoteUpdateList.clear();
            }
            return false;
         }
         if (update->index == -1) {
            CompleteProtectLocked(change, Brask::Ref<VmProtectionState>(), -1, false);
            continue;
         }
      } else {
         PrepareUnprotect(*change, update->index);
         if (update->index == -1) {
            CompleteUnprotectLocked(change, -1);
            continue;
         }
      }
      updates.push_back(update);
   }
   if (updates.empty()) {
      return false;
   }
   std::string hostId;
   std::string text;
   {
      ZarvMutexHold hold(_datastoreLock.GetPtr());
      if (!_protectedListInfo) {
         return false;
      }
      _protectedListInfo->remoteUpdateList = updates;
      text = BuildProtectionChangeText(_path, ioError.load() != 0, _protectedListInfo->entries.size(), updates);
      hostId = _slave ? _slave->GetHostId() : std::string();
   }
   Brask::Ref<MsgLib::Msg> msg(new MsgLib::Msg(static_cast<uint32_t>(text.size()), kProtectionChangeMsg));
   text.copy(msg->GetBody(), text.size());
   LogCluster(kLogVerbose, "Sending update to %1 for %2 via proxy route", hostId, _path);
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   try {
      if (!BeginRemoteIo()) {
         return false;
      }
      if (!_slave) {
         LogCluster(kLogVerbose, "Failed sending request to slave: _slave is null");
         EndRemoteIo();
         return false;
      }
      _slave->SendMsg(msg.GetPtr());
      return true;
   } catch (const Brask::Exception &e) {
      LogCluster(kLogVerbose, "Failed sending request to slave: %1", e.GetMessage());
      EndRemoteIo();
      return false;
   }
}

bool ClusterDatastore::BeginRemoteIo() {
   if (!_protectedListInfo) {
      return false;
   }
   ProtectedListInfo &list = *_protectedListInfo;
   ++list.remoteIoCount;
   if (!_releasePending) {
      return true;
   }
   if (list.remoteIoCount == list.ioCount) {
      ReleaseDatastoreLocked(true);
      return false;
   }
   return true;
}

void ClusterDatastore::EndRemoteIo() {
   if (_protectedListInfo) {
      if (_protectedListInfo->remoteIoCount > 0) {
         --_protectedListInfo->remoteIoCount;
      }
   } else {
      LogCluster(kLogWarning, "_protectedListInfo is NULL");
   }
   // A request that did not go out gives the proxy lock up, once the pass has ended.
   ReleaseDatastoreLocked(true);
}

// --- The master's answer ------------------------------------------------------------------------

void ClusterDatastore::HandleProtectionChangeReply(MsgConnection *from, ProtectMsgStream &stream) {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   if (!_slave) {
      LogCluster(kLogError, "No slave");
      return;
   }
   if (_slave->GetConnection() != from) {
      LogCluster(kLogError, "Slave mismatch");
      return;
   }
   const std::string hostId = _slave->GetHostId();
   auto host = _mountHosts.find(hostId);
   if (host == _mountHosts.end()) {
      LogCluster(kLogError, "Slave %1 no longer mounts datastore %2", hostId, _path);
      return;
   }
   if (!_protectedListInfo) {
      LogCluster(kLogWarning, "_protectedListInfo is NULL");
      return;
   }
   ProtectedListInfo &list = *_protectedListInfo;
   const std::vector<Brask::Ref<ProtectionCompletion>> updates = std::move(list.remoteUpdateList);
   list.remoteUpdateList.clear();
   LogCluster(kLogVerbose, "From %1 remoteUpdateList %2", hostId, updates.size());
   bool success = false;
   int32_t error = 0;
   int32_t good = 0;
   // A reply that does not read completes nothing.
   if (stream >> success && success) {
      good = static_cast<int32_t>(updates.size());
   } else {
      success = false;
      if (stream >> error && error != 0) {
         LogCluster(kLogVerbose, "Slave %1 returned error %2", hostId, error);
      }
      stream >> good;
      if (good < 0 || static_cast<size_t>(good) >= updates.size()) {
         LogCluster(kLogWarning, "Bad good count (%1, %2) from protection change reply", good, updates.size());
      }
   }
   for (size_t i = 0; i < updates.size(); ++i) {
      const ProtectionCompletion &update = *updates[i];
      if (good > 0 && i < static_cast<size_t>(good)) {
         LogCluster(kLogVerbose, "Protection change complete for %1", update.change->cfgPath);
         if ((update.change->flags & VmProtectionChange::kProtect) != 0) {
            CompleteProtect(update.change, update.state, update.index, update.changed);
         } else {
            CompleteUnprotect(update.change, update.index);
         }
      } else {
         LogCluster(kLogVerbose, "Protection change failed for %1", update.change->cfgPath);
      }
   }
   RecordMountHostIoResult(static_cast<uint32_t>(error), host->second.GetPtr());
   if (!success) {
      _releasePending = 1;
   }
   if (list.remoteIoCount > 0) {
      --list.remoteIoCount;
   }
   EndIo();
}

// --- The slave applies --------------------------------------------------------------------------

bool ClusterDatastore::BeginRemoteProtectionChange(MsgConnection *master, ProtectMsgStream &stream) {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   if (master == nullptr || master != _master.GetPtr() || !_protectedListInfo) {
      LogCluster(kLogVerbose, "Remote protection failed - msg from non-master or unlocked datastore");
      return false;
   }
   bool retry = false;
   if (!(stream >> retry)) {
      LogCluster(kLogError, "Invalid input stream: %1", "retry");
      return false;
   }
   ++_protectedListInfo->ioCount;
   _protectedListInfo->lastIoTime = Now();
   // The work item outlives the caller's stream: it takes the rest of the text with it.
   std::string rest((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
   Brask::Ref<MsgStream> copy(new MsgStream(Brask::Ref<MsgConnection>(master), rest));
   QueueOp(retry, [copy](ClusterDatastore &ds) { ds.DoRemoteProtectionChange(*copy); });
   return true;
}

namespace {

// One record of a request as read, before anything of it is written.
struct RemoteRecord {
   std::string cfgPath;
   int32_t index = -1;
   bool protect = false;
   Brask::Ref<VmProtectionState> state;
};

// The shortest text a record can have ("0  0 0 0" with its blank): no frame carries more records
// than its length allows, and a request naming more is not one the master built.
constexpr uint32_t kShortestRecordText = 8;
constexpr int64_t kMostRecords = MsgLib::kMaxMsgLength / kShortestRecordText;

}  // namespace

void ClusterDatastore::DoRemoteProtectionChange(MsgStream &message) {
   std::istream &in = message.in;
   std::ostringstream reply;
   Vask::WriteString(_path, reply);
   int32_t numRecords = -1;
   int32_t count = -1;
   in >> numRecords >> count;
   if (!in || numRecords < 0 || count < 0) {
      LogCluster(kLogError, "Invalid value for numRecords (%1) or count (%2)", numRecords, count);
      // No reply, as for every malformed request, but the request is ended so that the lock can go.
      EndRemoteProtectionChange(false);
      return;
   }
   // A request that does not fit the list is answered as a failure with nothing written: every
   // check comes before the first write, so that no message can cut, shift or overwrite the slots
   // of VMs it does not name.
   auto refuse = [&](const std::string &why) {
      LogCluster(kLogError, "Refusing protection change from %1 for datastore %2: %3", message.connection->GetPeerId(),
                 _path, why);
      if (!ReleaseReported()) {
         _manager.SendChangeProtectReply(message.connection.GetPtr(), false, 0, 0, reply);
      }
      EndRemoteProtectionChange(false);
   };
   size_t slots = 0;
   {
      ZarvMutexHold hold(_datastoreLock.GetPtr());
      slots = _protectedListInfo ? _protectedListInfo->entries.size() : 0;
   }
   if (count > kMostRecords || count > numRecords || static_cast<uint64_t>(numRecords) > slots + count) {
      refuse(Brask::FormatToString("%1 records for %2 slots where the list has %3", count, numRecords, slots));
      return;
   }
   std::vector<RemoteRecord> records;
   bool ok = true;
   // A field that does not read: the request is dropped without a reply.
   auto invalid = [&](const char *field) {
      LogCluster(kLogError, "Invalid input stream: %1", field);
      message.connection->CloseAsync();
      EndRemoteProtectionChange(false);
   };
   int64_t maxVersion = 0;
   bool more = count >= 1 && !AtEnd(in);
   while (more) {
      RemoteRecord record;
      if (!Vask::ReadString(in, record.cfgPath)) {
         LogCluster(kLogWarning, "Missing cfgPath - dropping request");
         ok = false;
         break;
      }
      if (!(in >> record.index) || record.index < 0 || record.index >= numRecords) {
         refuse(Brask::FormatToString("record %1 names slot %2 of %3", records.size(), record.index, numRecords));
         return;
      }
      if (!(in >> record.protect)) {
         invalid("vmProtected");
         return;
      }
      int64_t version = 0;
      if (!(in >> version)) {
         invalid("version");
         return;
      }
      maxVersion = std::max(maxVersion, version);
      if (record.protect) {
         Brask::Ref<VmProtectionState> state(new VmProtectionState());
         if (!ReadProtectionValue(in, state->memSet, state->mem)) {
            invalid("memReservation");
            return;
         }
         if (!ReadProtectionValue(in, state->cpuSet, state->cpu)) {
            invalid("cpuReservation");
            return;
         }
         if (!ReadProtectionValue(in, state->overheadSet, state->overhead)) {
            invalid("staticMemOverhead");
            return;
         }
         if (!Vask::ReadString(in, state->vmFdId)) {
            LogCluster(kLogWarning, "Missing vmFdId");
            EndRemoteProtectionChange(false);
            return;
         }
         state->cfgPath = record.cfgPath;
         state->version = version;
         state->isProtected = true;
         state->vmFdIdSet = 1;
         record.state = state;
      }
      records.push_back(std::move(record));
      more = records.size() < static_cast<size_t>(count) && !AtEnd(in);
   }
   Brask::Ref<ClusterFileIO::File> file;
   std::optional<size_t> dropped;
   {
      ZarvMutexHold hold(_datastoreLock.GetPtr());
      if (_protectedListInfo) {
         std::vector<Brask::Ref<VmProtectionState>> &entries = _protectedListInfo->entries;
         // Slots past the request's count may go from memory only while they hold no VM.
         for (size_t slot = static_cast<size_t>(numRecords); slot < entries.size() && !dropped; ++slot) {
            if (entries[slot]) {
               dropped = slot;
            }
         }
         if (!dropped) {
            entries.resize(static_cast<size_t>(numRecords));
            file = _protectedListInfo->file;
         }
      }
   }
   if (dropped) {
      refuse(Brask::FormatToString("%1 slots would drop the VM in slot %2", numRecords, *dropped));
      return;
   }
   uint32_t good = 0;
   int error = 0;
   bool answer = true;
   for (const RemoteRecord &record : records) {
      const uint32_t index = static_cast<uint32_t>(record.index);
      if (record.protect) {
         error = WriteProtectedRecord(record.cfgPath, *record.state, index);
         if (error != 0) {
            LogCluster(kLogWarning, "Failed to protect vm %1", record.cfgPath);
            answer = false;
            break;
         }
         ZarvMutexHold hold(_datastoreLock.GetPtr());
         if (_protectedListInfo && index < _protectedListInfo->entries.size()) {
            _protectedListInfo->entries[index] = record.state;
            _protectedListInfo->pathToIndex[record.cfgPath] = record.index;
         }
      } else {
         error = file ? ClearProtectedRecord(*file, index) : EBADF;
         if (error != 0) {
            LogCluster(kLogWarning, "Failed to unprotect vm %1", record.cfgPath);
            answer = false;
            break;
         }
         LogCluster(kLogVerbose, "unprotected vm %1 at index %2", record.cfgPath, record.index);
         ZarvMutexHold hold(_datastoreLock.GetPtr());
         if (_protectedListInfo && index < _protectedListInfo->entries.size()) {
            _protectedListInfo->pathToIndex.erase(record.cfgPath);
            _protectedListInfo->entries[index].Reset();
         }
      }
      ++good;
   }
   // A failed record write answers at once: nothing more is committed.
   if (answer) {
      error = UpdateHeaderVersion(maxVersion);
      if (error != 0) {
         good = 0;
      } else {
         error = file ? ClusterFileIO::Fsync(*file) : EBADF;
         if (error != 0) {
            LogCluster(kLogWarning,
                       "Failed to sync protected list file for datastore %1 - master will release the datastore",
                       _path);
            good = 0;
         }
      }
   }
   // A lost lock was told the master with message 23, which gives the list up there: a reply
   // would only meet a master that holds no list any more.
   const bool lost = RecordListIoError(error);
   if (!lost && !ReleaseReported()) {
      _manager.SendChangeProtectReply(message.connection.GetPtr(), ok && error == 0, error, good, reply);
   }
   EndRemoteProtectionChange(ok);
}

bool ClusterDatastore::ReleaseReported() {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   return _releaseSentToMaster != 0;
}

void ClusterDatastore::EndRemoteProtectionChange(bool ok) {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   _nextVerifyTime = Now() + static_cast<uint64_t>(_settings.lockVerifyTime);
   if (!ok) {
      _releasePending = 1;
   }
   EndIo();
}

}  // namespace Cluster
}  // namespace Vask
