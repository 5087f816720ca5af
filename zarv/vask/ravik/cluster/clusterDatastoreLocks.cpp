// The cluster manager's side of the datastore lock: the lock-change records the main loop hands to
// the inventory, the cache of recently acquired datastores, the lock check offered to others, and
// the messages a master and a proxy slave exchange for a datastore the master does not mount
// (acquire 19/20, release 18, protection change 21/22, lost lock 23). The datastore objects decide
// when to send them and keep the lock state; these handlers only parse, look up and hand over.

#include <sstream>

#include "tamsk/lib/brask/main/exception.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/cluster/clusterDatastore.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"
#include "zarv/vask/ravik/msg/msgConnection.h"
#include "zarv/vask/ravik/msg/msgLib.h"

using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace Vask {
namespace Cluster {

// --- Datastore lock changes ---------------------------------------------------------------------

ClusterManagerImpl::DatastoreLockChange::DatastoreLockChange(const Brask::Ref<ClusterDatastore> &datastore_,
                                                             uint32_t state_,
                                                             const std::set<std::string> &protectedVms_,
                                                             const std::set<std::string> &protectingVms_)
    : datastore(datastore_), state(state_), protectedVms(protectedVms_), protectingVms(protectingVms_) {}

ClusterManagerImpl::DatastoreLockChange::~DatastoreLockChange() = default;

// Keeps at most one waiting record per datastore path, so the main loop sees the net result and
// not each step. A newer state takes the place of the waiting one, except that an unlock cancels
// whatever waits for that path: state 1 then 4 leaves a record with 4, state 1 then 3 leaves none.
// An unlock with nothing waiting is recorded together with its two VM sets.
void ClusterManagerImpl::ReportDatastoreLockChange(ClusterDatastore *datastore, uint32_t state,
                                                   const std::set<std::string> &protectedVms,
                                                   const std::set<std::string> &protectingVms) {
   const std::string &path = datastore->GetPath();
   // A replaced record is released after the lock.
   Brask::Ref<DatastoreLockChange> replaced;
   ZarvMutexHold hold(_changeListLock.GetPtr());
   auto pending = _pendingLockChanges.find(path);
   if (pending != _pendingLockChanges.end()) {
      LogCluster(kLogVerbose, "Pending lock state change for %1: pending state %2 new state %3", path,
                 pending->second->state, state);
      if (state == kUnlocked) {
         // Acquired and released again before the main loop saw it: nothing to process.
         replaced = std::move(pending->second);
         // The map's reference was moved out just above, so the erase removes an empty slot and
         // the record itself ends with the local reference. The early return leaves the
         // recent-change cache as it was: an acquire reported before this unlock still counts as
         // recent.
         _pendingLockChanges.erase(pending);
         return;
      }
      replaced = std::move(pending->second);
   }
   // The record holds a counted reference to the datastore, so the object outlives its removal
   // from the manager's table until the main loop has dealt with the change.
   _pendingLockChanges[path] = Brask::Ref<DatastoreLockChange>(
      new DatastoreLockChange(Brask::Ref<ClusterDatastore>(datastore), state, protectedVms, protectingVms));
   // Other states do not enter the cache. The null check covers reports that come while the
   // manager has no cache; HasRecentLockChange then answers false for the same reason.
   if (state == kLockedByThisHost && _recentLockChanges) {
      _recentLockChanges->Add(path);
   }
}

bool ClusterManagerImpl::HasRecentLockChange(const std::string &datastorePath) {
   return _recentLockChanges && _recentLockChanges->Contains(datastorePath);
}

// The lock is held just for the swap, so the slow part, telling the inventory, runs without it and
// datastores can go on reporting. Whatever the caller's map held before the call lands in the
// pending map through the swap, and the clear throws it away rather than letting it be taken for
// new changes.
void ClusterManagerImpl::TakeDatastoreLockChanges(DatastoreLockChanges &changes) {
   ZarvMutexHold hold(_changeListLock.GetPtr());
   changes.swap(_pendingLockChanges);
   _pendingLockChanges.clear();
}

void ClusterManagerImpl::ApplyDatastoreLockChanges() {
   DatastoreLockChanges changes;
   TakeDatastoreLockChanges(changes);
   UpdateInventoryLockStates(changes);
}

// Works in two passes. The states of all datastores go over in one call first, and the VM lists
// follow, so the inventory knows the state of a datastore before it gets lists that depend on it.
// States other than locked by this host and unlocked pass on nothing but the state.
void ClusterManagerImpl::UpdateInventoryLockStates(const DatastoreLockChanges &changes) {
   if (changes.empty()) {
      return;
   }
   std::map<std::string, uint32_t> states;
   for (const auto &[path, change] : changes) {
      states[path] = change->state;
   }
   LogCluster(kLogVerbose, "Updating inventory manager with %1 datastores", states.size());
   _factory->SetDatastoreLockState(states);
   for (const auto &[path, change] : changes) {
      if (change->state == kLockedByThisHost) {
         std::vector<Brask::Ref<Vask::Inventory::Vm>> vms;
         std::set<std::string> protecting;
         std::set<std::string> unprotecting;
         // For a lock held here the sets are asked of the datastore at this moment, not taken from
         // the record, so they show how it stands in this pass and not when the lock was reported.
         // The unlock branch below uses the sets stored at the report instead.
         change->datastore->GetProtectionState(vms, protecting, unprotecting);
         _factory->QueueInitialProtectedList(path, vms);
         _factory->QueueDesiredProtectionChanges(protecting, true);
         _factory->QueueDesiredProtectionChanges(unprotecting, false);
      } else if (change->state == kUnlocked) {
         _factory->QueueUnprotectedVms(change->protectedVms);
         _factory->QueueDesiredProtectionChanges(change->protectingVms, false);
      }
   }
}

// True from the report of the unlock until TakeDatastoreLockChanges empties the map, which is
// before the inventory has been told. An unlock that cancelled a waiting record left nothing
// behind, so it does not count as pending either.
bool ClusterManagerImpl::IsUnlockStateChangePending(const std::string &datastorePath) {
   ZarvMutexHold hold(_changeListLock.GetPtr());
   auto pending = _pendingLockChanges.find(datastorePath);
   return pending != _pendingLockChanges.end() && pending->second->state == kUnlocked;
}

bool ClusterManagerImpl::IsUnlockPending(const std::string &datastorePath) {
   return IsUnlockStateChangePending(datastorePath);
}

// Straight to the inventory, on the caller's thread: whoever waits there for the datastore to be
// unlocked here should not wait for the main loop's next pass.
void ClusterManagerImpl::DatastoreUnlockedLocally(const std::string &datastorePath) {
   _factory->NotifyDatastoreLock(datastorePath);
}

void NotifyDatastoreLocally(const std::string &datastorePath) {
   // Does nothing when there is no manager. The reference taken here keeps the manager alive for
   // the length of the call.
   if (Brask::Ref<ClusterManagerImpl> impl = ClusterManagerImpl::GetImpl()) {
      impl->DatastoreUnlockedLocally(datastorePath);
   }
}

// --- The lock check -------------------------------------------------------------------------------

bool ClusterManagerImpl::CheckIfDatastoreLocked(const std::string &datastorePath, const LockStateCallback &callback) {
   Brask::Ref<ClusterDatastore> datastore = FindDatastore(datastorePath);
   if (!datastore) {
      LogCluster(kLogVerbose, "%1 not found during datastore lock check", datastorePath);
      return false;
   }
   // From here the answer goes through the callback, and true just means that the check was handed
   // over. On the false return above the callback has not been used, so the caller must settle the
   // matter itself.
   datastore->CheckIfLocked(callback);
   return true;
}

// --- Protected-list records -----------------------------------------------------------------------

bool ClusterManagerImpl::AddProtectedListEntry(ProtectedListInfo &list, int32_t slot, const char *entry) {
   // False is for a negative slot or a record that does not parse. The list is then unchanged, and
   // the reply handler takes it as a malformed message.
   ProtectedListEntry record;
   if (slot < 0 || !record.Parse(entry)) {
      return false;
   }
   // A value whose flag is clear is logged as -1, so that it can be told from a real 0: a record
   // with just its memory set to 2048 shows mem=2048 cpu=-1 overhead=-1.
   auto shown = [](uint8_t set, uint64_t value) { return set ? static_cast<int64_t>(value) : int64_t{-1}; };
   LogCluster(kLogVerbose, "AddProtectedListEntry: Protected VM %1 in slot %2: mem=%3 cpu=%4 overhead=%5 vmFdId=%6",
              record.cfgPath, slot, shown(record.memSet, record.mem), shown(record.cpuSet, record.cpu),
              shown(record.overheadSet, record.overhead), record.vmFdId);
   // The first slot of a VM wins. With the same path in slots 0 and 3, the index stays at 0 and
   // slot 3 gets no entry. Returning true lets the caller carry on with the other records; false
   // would make it reject the whole reply.
   if (list.pathToIndex.count(record.cfgPath) != 0) {
      LogCluster(kLogError, "Duplicate VM %1 in protected list file", record.cfgPath);
      return true;
   }
   Brask::Ref<VmProtectionState> state(new VmProtectionState());
   state->cfgPath = record.cfgPath;
   // Taken from the list, so the caller has to set the list's version before it adds entries.
   state->version = static_cast<int64_t>(list.version);
   state->isProtected = true;
   state->mem = record.mem;
   state->memSet = record.memSet;
   state->cpu = record.cpu;
   state->cpuSet = record.cpuSet;
   state->overhead = record.overhead;
   state->overheadSet = record.overheadSet;
   state->vmFdId = record.vmFdId;
   state->vmFdIdSet = record.vmFdId.empty() ? 0 : 1;
   // Grows the list when the slot lies past its end, for example from 2 to 6 entries for slot 5;
   // the slots in between hold null references. A list built from a reply has its full size
   // already and does not grow here.
   if (list.entries.size() <= static_cast<size_t>(slot)) {
      list.entries.resize(static_cast<size_t>(slot) + 1);
   }
   list.entries[static_cast<size_t>(slot)] = state;
   list.pathToIndex[record.cfgPath] = slot;
   return true;
}

// --- Acquire, release and lost lock (18, 19, 20, 23) ----------------------------------------------

void ClusterManagerImpl::SendFailedAcquire(MsgConnection *master, const std::string &datastorePath, uint32_t status,
                                           uint32_t error) {
   LogCluster(kLogVerbose, "SendFailedAcquire: %1", status);
   AcquireDatastoreReply reply;
   reply.status = status;
   reply.error = error;
   reply.path = datastorePath;
   Brask::Ref<MsgLib::Msg> msg = reply.Build();
   try {
      // A failed send is logged and goes no further: the master gets no answer, and the message
      // handler that called this carries on.
      master->SendMsg(msg.GetPtr());
   } catch (const Brask::Exception &e) {
      LogCluster(kLogVerbose, "SendFailedAcquire: Exception sending to master: %1", e.GetMessage());
   }
}

void ClusterManagerImpl::ProcessReleasedDatastoreMsg(MsgConnection *connection, const char *payload, uint32_t length) {
   DatastoreReleasedMsg released;
   if (!released.Parse(payload, length)) {
      LogCluster(kLogVerbose, "ProcessReleasedDatastoreMsg: Bad path");
      return;
   }
   LogCluster(kLogVerbose, "Datastore %1 has been released", released.path);
   Brask::Ref<ClusterDatastore> datastore = FindDatastore(released.path);
   if (!datastore) {
      LogCluster(kLogWarning, "Couldn't find datastore %1", released.path);
      return;
   }
   // A list let go for this master is free until it is opened: a cut-off host's periodic try must not
   // find it so at the next check, seconds on.
   if (datastore->ReleasedByPeer(released.instanceId, connection, GetElectionState() == ClusterElection::kMaster)) {
      RequestDatastoreCheck();
   }
}

// The checks run in a fixed order: election state, then the connection, then the datastore. A host
// that is not a slave answers even when it does not know the datastore, while a slave leaves a
// request from a connection other than its master's unanswered.
void ClusterManagerImpl::ProcessAcquireDatastoreMsg(MsgConnection *connection, const char *payload, uint32_t length) {
   AcquireDatastoreMsg request;
   if (!request.Parse(payload, length)) {
      LogCluster(kLogVerbose, "ProcessAcquireDatastoreMsg: Bad path");
      return;
   }
   LogCluster(kLogVerbose, "ProcessAcquireDatastoreMsg: Acquiring datastore %1", request.path);
   if (GetElectionState() != ClusterElection::kSlave) {
      LogCluster(kLogError, "ProcessAcquireDatastoreMsg: Non-slave for datastore %1", request.path);
      SendFailedAcquire(connection, request.path, kAcquireNotSlave, 0);
      return;
   }
   // A slave acquires for its master alone.
   if (!OnMasterCnx(connection, "RAVIK_SM_ACQUIRE_DATASTORE_MSG")) {
      return;
   }
   Brask::Ref<ClusterDatastore> datastore = FindDatastore(request.path);
   if (!datastore) {
      LogCluster(kLogWarning, "ProcessAcquireDatastoreMsg: Couldn't find datastore %1", request.path);
      SendFailedAcquire(connection, request.path, kAcquireNoAgentDirectory, 0);
      return;
   }
   std::string path;
   // Here kAcquired means that the acquisition has started, so no reply goes out from this method;
   // the datastore sends it when the work ends. Any other status is answered at once, with the
   // path that the datastore filled in rather than the one requested.
   uint32_t status =
      datastore->BeginRemoteAcquire(request.instanceId, request.onlyIfProtectedList, request.retry, connection, path);
   if (status != kAcquired) {
      SendFailedAcquire(connection, path, status, 0);
      return;
   }
   datastore->ClearReleaseSentToMaster();
}

// A malformed reply closes the connection: the datastore then sees no answer and tries again later.
void ClusterManagerImpl::ProcessAcquireDatastoreReply(MsgConnection *connection, const char *payload, uint32_t length) {
   AcquireDatastoreReply reply;
   if (!reply.Parse(payload, length)) {
      connection->CloseAsync();
      return;
   }
   LogCluster(kLogVerbose, "ProcessAcquireDatastoreReply: path %1", reply.path);
   // Stays null unless the status is kAcquired, and is handed on as null, so the datastore gets a
   // list just for a successful acquire.
   Brask::Ref<ProtectedListInfo> list;
   if (reply.status == kAcquired) {
      // The empty file reference is due to the list coming over the wire: this host has no open
      // file behind it.
      list = Brask::Ref<ProtectedListInfo>(new ProtectedListInfo(reply.path, Brask::Ref<ClusterFileIO::File>()));
      list->version = reply.version;
      list->entries.resize(reply.slotCount);
      // The payload starts after the 8-byte message header, but kHeaderLength counts from the
      // start of the message, hence the step back. With a 544-byte header and 696-byte records,
      // slot 2 starts at byte 544 + 2 * 696 = 1936 of the message.
      const char *records = payload - 8 + AcquireDatastoreReply::kHeaderLength;
      for (uint32_t slot = 0; slot < reply.slotCount; ++slot) {
         const char *record = records + static_cast<size_t>(slot) * ProtectedListEntry::kLength;
         // A path length of 0 marks a free slot. It is skipped but keeps its place as a null
         // entry, because an entry's position is its slot number.
         if (ProtectedListEntry::CfgPathLength(record) == 0) {
            continue;
         }
         if (!AddProtectedListEntry(*list, static_cast<int32_t>(slot), record)) {
            LogCluster(kLogError, "Bad protectedList entry %1", slot);
            // The half-built list goes with its local reference. The datastore has not been called
            // yet, so it is still waiting for an answer.
            connection->CloseAsync();
            return;
         }
      }
   }
   Brask::Ref<ClusterDatastore> datastore = FindDatastore(reply.path);
   if (!datastore) {
      LogCluster(kLogError, "Non-existent datastore");
      return;
   }
   datastore->SlaveDatastoreAcquireComplete(connection, reply.status, static_cast<int>(reply.error), reply.path,
                                            list.GetPtr());
}

void ClusterManagerImpl::ProcessLostLockMsg(MsgConnection *connection, const char *payload, uint32_t length) {
   LostLockMsg lost;
   if (!lost.Parse(payload, length)) {
      LogCluster(kLogVerbose, "ProcessLostLockMsg: Bad path");
      return;
   }
   Brask::Ref<ClusterDatastore> datastore = FindDatastore(lost.path);
   if (!datastore) {
      LogCluster(kLogWarning, "ProcessLostLockMsg: Couldn't find datastore %1", lost.path);
      return;
   }
   datastore->SlaveLostLock(connection, lost.error);
}

// --- Protection changes through a proxy slave (21, 22) ---------------------------------------------

void ClusterManagerImpl::SendChangeProtectReply(MsgConnection *master, bool success, int32_t error, uint32_t second,
                                                std::ostringstream &stream) {
   // The stream already holds the path, and the outcome is appended to it: " 1" for success, or "
   // 0" followed by the two numbers. On success both numbers are ignored.
   if (success) {
      stream << " 1";
   } else {
      stream << " 0 " << error << " " << second;
   }
   const std::string text = stream.str();
   Brask::Ref<MsgLib::Msg> msg(new MsgLib::Msg(static_cast<uint32_t>(text.size()), kProtectionChangeReply));
   text.copy(msg->GetBody(), text.size());
   try {
      master->SendMsg(msg.GetPtr());
   } catch (const Brask::Exception &e) {
      LogCluster(kLogVerbose, "Couldn't send reply: %1", e.GetMessage());
   }
}

void ClusterManagerImpl::ProcessChangeProtectMsg(MsgConnection *connection, const std::string &text) {
   ClusterDatastore::ProtectMsgStream stream(connection, text);
   std::string path;
   if (!Vask::ReadString(stream, path)) {
      LogCluster(kLogError, "Missing path");
      // Drops whatever was read so far and goes on instead of returning, so that a request without
      // a path is not simply left unanswered.
      path.clear();
   }
   Brask::Ref<ClusterDatastore> datastore = FindDatastore(path);
   if (datastore) {
      // True means that the datastore has taken the request over and owes the master the reply. On
      // false the refusal below is sent from here, so a datastore that returns false must not have
      // replied itself.
      if (datastore->BeginRemoteProtectionChange(connection, stream)) {
         return;
      }
   } else {
      LogCluster(kLogWarning, "Couldn't find datastore %1 so slave rejects the request", path);
   }
   std::ostringstream refusal;
   Vask::WriteString(path, refusal);
   SendChangeProtectReply(connection, false, 0, 0, refusal);
}

void ClusterManagerImpl::ProcessChangeProtectReply(MsgConnection *connection, const std::string &text) {
   ClusterDatastore::ProtectMsgStream stream(connection, text);
   std::string path;
   if (!Vask::ReadString(stream, path)) {
      LogCluster(kLogWarning, "ProcessChangeProtectReply: No datastore path");
      return;
   }
   Brask::Ref<ClusterDatastore> datastore = FindDatastore(path);
   if (!datastore) {
      LogCluster(kLogWarning, "ProcessChangeProtectReply: Couldn't find datastore %1", path);
      return;
   }
   // The path has been read off the stream by now, so the datastore goes on reading at the
   // outcome.
   datastore->HandleProtectionChangeReply(connection, stream);
}

}  // namespace Cluster
}  // namespace Vask
