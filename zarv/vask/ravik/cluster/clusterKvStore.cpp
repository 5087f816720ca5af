// The key-value store: written only on the master, and a write counts once one slave has taken it
// over. The master installs and persists the new store before it proposes it, so a missing quorum
// leaves the master's own copy in place; slaves that fall behind take the whole store through the
// persistent-data fetch.

#include <cstring>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/lib/public/pektra/version.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/clusterBytes.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"
#include "zarv/vask/ravik/cluster/clusterSettings.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"
#include "zarv/vask/ravik/msg/msgLib.h"
#include "zarv/vask/ravik/cluster/ravikData.h"
#include "zarv/common/workItems.h"

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;

namespace Vask {
namespace Cluster {

namespace {

// Both messages: n (u32) at 8, the delete and update flags at 12 and 13, the acknowledgement at 14,
// the version (u64) at 16; the proposal's text follows at 24.
constexpr uint32_t kFixedBody = 16;

// The reply in HandleKvStoreProposal fills this by position, so the order of the members is part
// of its use: reordering them would silently swap the flags and the ack.
struct ProposalFields {
   uint32_t n;
   uint8_t deleteFlag;
   uint8_t updateFlag;
   uint8_t ack;
   uint64_t version;
};

// Offsets here count from the body, 8 less than the message offsets given above: the version at 16
// is read at body + 8. Nothing is checked, so callers first make sure that the body holds at least
// kFixedBody bytes.
ProposalFields ReadFields(MsgLib::Msg *msg) {
   const char *body = msg->GetBody();
   ProposalFields fields{};
   fields.n = GetU32(body);
   fields.deleteFlag = static_cast<uint8_t>(body[4]);
   fields.updateFlag = static_cast<uint8_t>(body[5]);
   fields.ack = static_cast<uint8_t>(body[6]);
   fields.version = GetU64(body + 8);
   return fields;
}

// The text goes right behind the fixed part and its size travels in n: a text of 100 bytes makes a
// body of 116 with n = 100, and the receiver drops a proposal where the two disagree. Replies pass
// an empty text and n = 0.
Brask::Ref<MsgLib::Msg> BuildMessage(uint32_t type, const ProposalFields &fields, const std::string &text) {
   Brask::Ref<MsgLib::Msg> msg(new MsgLib::Msg(kFixedBody + static_cast<uint32_t>(text.size()), type));
   char *body = msg->GetBody();
   // The byte at body[7] belongs to no field; clearing the fixed part keeps stray memory from
   // going out in it.
   std::memset(body, 0, kFixedBody);
   PutU32(body, fields.n);
   body[4] = static_cast<char>(fields.deleteFlag);
   body[5] = static_cast<char>(fields.updateFlag);
   body[6] = static_cast<char>(fields.ack);
   PutU64(body + 8, fields.version);
   if (!text.empty()) {
      std::memcpy(body + kFixedBody, text.data(), text.size());
   }
   return msg;
}

// The version is pinned, so the persisted text and the proposed text have the same form. A failure
// surfaces as an exception, which both callers catch and turn into false.
std::string Serialize(Vask::KvStore *store) {
   return ZarvCommon::SerializeObject(store, Pektra::GetVersion("vask.version.version1"));
}

// A store with the given id and version and the entries of another (none when entries is null).
Brask::Ref<Vask::KvStore> CopyStore(const std::string &faultDomainId, int64_t version, Vask::KvStore *entries) {
   Brask::Ref<Vask::KvStore> copy(new Vask::KvStore());
   copy->faultDomainId = faultDomainId;
   copy->version = version;
   if (entries != nullptr) {
      copy->keyValues = entries->keyValues;
   }
   return copy;
}

void AddEntry(Vask::KvStore *store, const std::string &key, const std::string &value) {
   Brask::Ref<Vask::KeyValue> entry(new Vask::KeyValue());
   entry->key = key;
   entry->value = value;
   store->GetKeyValues()->Append(entry.GetPtr());
}

}  // namespace

// --- Interface operations -----------------------------------------------------------------------

bool ClusterManagerImpl::MayWriteKvStore(const char *refusedLine) {
   // The caller holds _clusterLock, as the role and the quorum are read here. The role is tested
   // first, so a slave is refused as "Not a master" whether or not it sees a quorum.
   const char *reason = _electionState != ClusterElection::kMaster ? "Not a master"
                        : !HasQuorum()                             ? "No Quorum"
                                                                   : nullptr;
   if (reason != nullptr) {
      LogCluster(kLogVerbose, refusedLine, reason);
   }
   return reason == nullptr;
}

// The caller holds _kvStoreLock until this returns, because _kvProposalVersion has room for one
// outstanding proposal. False from the last two steps does not undo the first: GetKey on this host
// then already returns the new value.
bool ClusterManagerImpl::SetKvStore(Vask::KvStore *store, const std::string &deletedKey, bool update) {
   if (!SetKvStoreInt(store, deletedKey, update)) {
      return false;
   }
   if (!SendKvStoreProposal(store, deletedKey, update)) {
      return false;
   }
   if (WaitForQuorum()) {
      return true;
   }
   LogCluster(kLogError, "No quorum to accept the proposal");
   return false;
}

bool ClusterManagerImpl::SetKey(const std::string &key, const std::string &value) {
   LogCluster(kLogVerbose, "Setting Key = %1 Value = %2", key, value);
   // Held through the quorum wait, so writers run one after another and the next one takes its
   // version after this one is settled. _clusterLock is taken for short stretches instead, which
   // leaves GetKey usable while this write waits.
   ZarvMutexHold writeHold(_kvStoreLock.GetPtr());
   Brask::Ref<Vask::KvStore> store(new Vask::KvStore());
   {
      ZarvMutexHold hold(_clusterLock.GetPtr());
      if (!MayWriteKvStore("SetKey Write failed. Reason: %1")) {
         return false;
      }
   }
   // The store holds just the changed entry; SetKvStoreInt merges it into the existing entries,
   // here and on the slaves, because update is true.
   AddEntry(store.GetPtr(), key, value);
   {
      ZarvMutexHold hold(_clusterLock.GetPtr());
      store->faultDomainId = _kvStore->faultDomainId;
      store->version = static_cast<int64_t>(NextKvStoreVersion());
   }
   return SetKvStore(store.GetPtr(), std::string(), true);
}

bool ClusterManagerImpl::DeleteKey(const std::string &key) {
   LogCluster(kLogVerbose, "Delete key %1", key);
   ZarvMutexHold writeHold(_kvStoreLock.GetPtr());
   Brask::Ref<Vask::KvStore> store(new Vask::KvStore());
   {
      ZarvMutexHold hold(_clusterLock.GetPtr());
      if (!MayWriteKvStore("DeleteKey Write failed. Reason: %1")) {
         return false;
      }
      // An absent key ends the call before a version is taken, so nothing is persisted or proposed
      // for it.
      if (_kvIndex.count(key) == 0) {
         LogCluster(kLogVerbose, "Cannot delete non-existent key %1", key);
         return false;
      }
      store->version = static_cast<int64_t>(NextKvStoreVersion());
      store->faultDomainId = _kvStore->faultDomainId;
   }
   return SetKvStore(store.GetPtr(), key, true);
}

// Answers from the local lookup without asking another host, so a slave that has fallen behind
// returns its older value. When the key is absent, value is left as it was.
bool ClusterManagerImpl::GetKey(const std::string &key, std::string &value) {
   ZarvMutexHold hold(_clusterLock.GetPtr());
   auto found = _kvIndex.find(key);
   if (found == _kvIndex.end()) {
      return false;
   }
   value = found->second;
   return true;
}

// A key has one watcher: watching it again replaces the callback, and unwatching ignores the
// callback passed in. Registering does not report the current value; the callback runs on later
// changes.
void ClusterManagerImpl::WatchKey(const std::string &key, const KeyWatcher &callback, bool watch) {
   LogCluster(kLogVerbose, "%1 key %2", watch ? "Watching" : "Unwatching", key);
   ZarvMutexHold hold(_clusterLock.GetPtr());
   if (watch) {
      _kvWatchers[key] = callback;
   } else {
      _kvWatchers.erase(key);
   }
}

// --- Local store ----------------------------------------------------------------------------------

bool ClusterManagerImpl::SetKvStoreInt(Vask::KvStore *store, const std::string &deletedKey, bool update) {
   // Builds the complete next store, persists it and then refreshes the lookup. With update the
   // given entries are merged into the present ones; without it they replace them. Master and
   // slave both come through here.
   LogCluster(kLogVerbose, "SetKvStoreInt version: %1 isUpdate: %2", store->version, update);
   Brask::Ref<Vask::KvStore> next;
   {
      ZarvMutexHold hold(_clusterLock.GetPtr());
      if (update) {
         // The change is tried on a copy, so the live index still matches the old store if
         // compressing or persisting fails below.
         KvIndex copy = _kvIndex;
         UpdateKvStore(store, deletedKey, copy, next);
      } else {
         next = CopyStore(store->faultDomainId, store->version, store);
      }
   }
   try {
      Brask::Ref<RAVIKData> blob;
      bool stored = CompressData(Serialize(next.GetPtr()), blob) &&
                    UpdatePersistentData<Vask::KvStore>(GetClusterSettings().kvStoreFileName,
                                                        ClusterPersistence::kKvStore, next.GetPtr(), blob, true,
                                                        _kvStore, _kvStoreData);
      if (!stored) {
         LogCluster(kLogError, "Persisting key value store failed");
         return false;
      }
      // The lookup follows the persisted store, so watchers are not told of a value that could not
      // be stored. _clusterLock is taken again because UpdateKvStoreFastLookup needs it.
      ZarvMutexHold hold(_clusterLock.GetPtr());
      UpdateKvStoreFastLookup(next.GetPtr());
      return true;
   } catch (const Brask::Exception &e) {
      LogCluster(kLogError, "Serialize failed with %1", e.GetMessage());
      return false;
   }
}

// Applies the change to the caller's index and writes the outcome out as a full store with the new
// version. With {a=1, b=2} in the index and b=3 in the store, the result holds a=1 and b=3.
void ClusterManagerImpl::UpdateKvStore(Vask::KvStore *store, const std::string &deletedKey, KvIndex &index,
                                       Brask::Ref<Vask::KvStore> &result) {
   if (store->keyValues) {
      for (uint32_t i = 0; i < store->keyValues->GetLength(); ++i) {
         const Vask::KeyValue *entry = store->keyValues->Get(i);
         index[entry->key] = entry->value;
         LogCluster(kLogTrivia, "UpdateKvStore key=%1 value=%2", entry->key, entry->value);
      }
   }
   // Erasing comes after the merge, so a key that is both set and deleted ends up absent.
   if (!deletedKey.empty()) {
      index.erase(deletedKey);
   }
   result = CopyStore(store->faultDomainId, store->version, nullptr);
   for (const auto &[key, value] : index) {
      AddEntry(result.GetPtr(), key, value);
   }
}

// Turns the lookup into the given store by comparing the two, so watchers hear of real changes.
// Going from {a=1, b=2, d=5} to {b=3, c=4, d=5} reports a, b and c, but not d. The caller holds
// _clusterLock, which guards the index and the watchers.
void ClusterManagerImpl::UpdateKvStoreFastLookup(Vask::KvStore *store) {
   KvIndex latest;
   if (store->keyValues) {
      for (uint32_t i = 0; i < store->keyValues->GetLength(); ++i) {
         latest[store->keyValues->Get(i)->key] = store->keyValues->Get(i)->value;
      }
   }
   auto notify = [this](const std::string &key) {
      auto watcher = _kvWatchers.find(key);
      if (watcher != _kvWatchers.end() && watcher->second) {
         // The work item gets its own copies of callback and key, so it does not depend on the
         // watcher entry, which WatchKey may replace or erase before the item runs. The callback
         // learns the key alone; GetKey tells it the value, or false after a delete.
         KeyWatcher callback = watcher->second;
         ZarvUtil_ScheduleWorkItem("KvWatch", [callback, key] { callback(key); });
      }
   };
   for (auto it = _kvIndex.begin(); it != _kvIndex.end();) {
      if (latest.count(it->first) != 0) {
         ++it;
         continue;
      }
      // Copied before the erase, which destroys the string that the iterator refers to.
      std::string key = it->first;
      it = _kvIndex.erase(it);
      LogCluster(kLogTrivia, "UpdateKvStoreFastLookup Deleted key=%1", key);
      notify(key);
   }
   for (const auto &[key, value] : latest) {
      auto found = _kvIndex.find(key);
      if (found != _kvIndex.end() && found->second == value) {
         continue;
      }
      _kvIndex[key] = value;
      LogCluster(kLogTrivia, "UpdateKvStoreFastLookup Updated key=%1 value=%2", key, value);
      notify(key);
   }
}

// --- The master's proposal ----------------------------------------------------------------------

bool ClusterManagerImpl::SendKvStoreProposal(Vask::KvStore *store, const std::string &deletedKey, bool update) {
   {
      // Set before the first message leaves, since a fast slave may answer while the loop below is
      // still sending; its ack would otherwise match no version.
      ZarvMutexHold hold(_kvQuorumStoreLock.GetPtr());
      _kvProposalVersion = store->version;
   }
   Brask::Ref<Vask::KvStore> proposed;
   ProposalFields fields{};
   if (!deletedKey.empty()) {
      proposed = CopyStore(store->faultDomainId, store->version, nullptr);
      // A delete travels as a store with one entry, the key with an empty value, and deleteFlag
      // tells the slave to read it that way.
      AddEntry(proposed.GetPtr(), deletedKey, std::string());
      fields.deleteFlag = 1;
   } else {
      proposed = CopyStore(store->faultDomainId, store->version, store);
   }
   fields.updateFlag = update ? 1 : 0;
   fields.version = static_cast<uint64_t>(store->version);
   Brask::Ref<MsgLib::Msg> msg;
   try {
      std::string text = Serialize(proposed.GetPtr());
      fields.n = static_cast<uint32_t>(text.size());
      msg = BuildMessage(kKvStoreProposalMsg, fields, text);
   } catch (const Brask::Exception &e) {
      LogCluster(kLogError, "Serialize failed with %1", e.GetMessage());
      return false;
   }
   bool sent = false;
   // Keeps _slaves from changing during the loop. The result is true once one send went through,
   // as one ack is enough; a slave whose send throws is passed over.
   ZarvMutexHold hold(_clusterLock.GetPtr());
   for (const auto &[hostId, slave] : _slaves) {
      if (!slave) {
         continue;
      }
      try {
         slave->SendMsg(msg.GetPtr());
         LogCluster(kLogVerbose, "Sent proposal to %1 (version %2)", hostId, store->version);
         sent = true;
      } catch (const Brask::Exception &) {
         LogCluster(kLogVerbose, "Failed to send proposal to %1 (version %2)", hostId, store->version);
      }
   }
   return sent;
}

// Zero in _kvProposalVersion means accepted: HandleKvStoreProposalReply clears it on a matching
// ack. The version is tested again after each wake-up, because the wait may also end by time.
bool ClusterManagerImpl::WaitForQuorum() {
   Brask::System::Clock &clock = Brask::System::GetClock();
   ZarvMutexHold hold(_kvQuorumStoreLock.GetPtr());
   // The deadline is fixed once, so early wake-ups do not lengthen the total wait.
   int64_t deadline = clock.MonotonicMicros() + GetClusterSettings().quorumTimeoutSecs * 1000000;
   for (int64_t now = clock.MonotonicMicros(); now < deadline; now = clock.MonotonicMicros()) {
      if (_kvProposalVersion == 0) {
         return true;
      }
      // The lock's timed wait runs on the installed clock: a simulated one wakes it when it moves.
      _kvQuorumStoreLock->Wait((deadline - now) / 1000 + 1);
   }
   LogCluster(kLogVerbose, "Timed out awaiting quorum");
   // Catches an ack that arrived while the last wait was running out.
   return _kvProposalVersion == 0;
}

void ClusterManagerImpl::HandleKvStoreProposalReply(MsgConnection *connection, MsgLib::Msg *msg) {
   if (msg->GetBodyLength() < kFixedBody) {
      return;
   }
   ProposalFields fields = ReadFields(msg);
   ZarvMutexHold hold(_kvQuorumStoreLock.GetPtr());
   LogCluster(kLogVerbose, "Received ack=%1 from %2 for kvstore (version %3)", fields.ack,
              connection != nullptr ? connection->GetPeerId() : std::string(), fields.version);
   // The version must match, so a late ack for version 7 does not settle a wait for version 8. A
   // refusal changes nothing here: another slave may still accept before the deadline.
   if (static_cast<uint64_t>(_kvProposalVersion) == fields.version && fields.ack != 0) {
      _kvProposalVersion = 0;
      _kvQuorumStoreLock->Signal();
   }
}

int64_t ClusterManagerImpl::GetKvProposalVersion() {
   ZarvMutexHold hold(_kvQuorumStoreLock.GetPtr());
   return _kvProposalVersion;
}

// Returns a copy, so the caller can go through it without holding _clusterLock.
ClusterManagerImpl::KvIndex ClusterManagerImpl::GetKvIndex() {
   ZarvMutexHold hold(_clusterLock.GetPtr());
   return _kvIndex;
}

// --- The slave's side -----------------------------------------------------------------------------

void ClusterManagerImpl::HandleKvStoreProposal(MsgConnection *connection, MsgLib::Msg *msg) {
   uint32_t bodyLength = msg->GetBodyLength();
   if (bodyLength < kFixedBody) {
      LogCluster(kLogError, "Key value store proposal has wrong length: %1 != %2", kFixedBody, bodyLength);
      return;
   }
   ProposalFields fields = ReadFields(msg);
   const uint64_t v = fields.version;
   LogCluster(kLogVerbose, "Received proposal for kvstore (version %1)", v);
   // Added in 64 bits so that a huge n cannot wrap round to a small sum: 4294967290 + 16 stays
   // 4294967306 instead of becoming 10.
   if (static_cast<uint64_t>(fields.n) + kFixedBody != bodyLength) {
      LogCluster(kLogError, "Key value store proposal has wrong length: %1 != %2",
                 static_cast<uint64_t>(fields.n) + kFixedBody, bodyLength);
      return;
   }
   {
      ZarvMutexHold hold(_clusterLock.GetPtr());
      if (_electionState != ClusterElection::kSlave) {
         LogCluster(kLogVerbose, "Not in slave state. Rejecting the proposal (kvstore version %1)", v);
         return;
      }
   }
   // Stays null when the text cannot be read; a proposal that is next in order is then answered
   // with ack 0.
   Brask::Ref<Vask::KvStore> parsed;
   try {
      parsed = DeserializeKvStore(std::string(msg->GetBody() + kFixedBody, fields.n));
   } catch (const Brask::Exception &e) {
      LogCluster(kLogError, "Couldn't deserialize: %1", e.GetMessage());
   }
   uint64_t c = 0;
   {
      ZarvMutexHold hold(_clusterLock.GetPtr());
      // A host without a store counts as version 0.
      c = static_cast<uint64_t>(_kvStore ? _kvStore->version : 0);
   }
   uint8_t ack = 0;
   // This version is already in place, so it is acknowledged without being applied again.
   if (v == c) {
      ack = 1;
   } else {
      // Two steps count as next: the version plus one, or both 32-bit halves plus one. From
      // 0x0000000200000005 these are 0x0000000200000006 and 0x0000000300000006, while
      // 0x0000000300000005 is out of order. An incremental change applied over a gap would lose
      // the entries between.
      bool next = v == c + 1 || (static_cast<uint32_t>(v >> 32) == static_cast<uint32_t>(c >> 32) + 1 &&
                                 static_cast<uint32_t>(v) == static_cast<uint32_t>(c) + 1);
      if (!next) {
         LogCluster(kLogInfo,
                    "Reject out of order proposal (Current: %1, New: %2). Instead fetch the full kvstore version", c,
                    v);
         // No answer is sent here, so this slave does not count towards the master's quorum.
         return;
      }
      if (parsed && fields.deleteFlag != 0) {
         // The master names exactly one key; a proposal without one deletes nothing.
         std::string key;
         if (parsed->keyValues && parsed->keyValues->GetLength() > 0) {
            key = parsed->keyValues->Get(0)->key;
         }
         {
            ZarvMutexHold hold(_clusterLock.GetPtr());
            // Logged without stopping: erasing an absent key does nothing, and installing the new
            // version keeps this slave in step with the master.
            if (_kvIndex.count(key) == 0) {
               LogCluster(kLogError, "Delete a non-existent key %1 (version %2)", key, v);
            }
         }
         Brask::Ref<Vask::KvStore> empty = CopyStore(parsed->faultDomainId, parsed->version, nullptr);
         ack = SetKvStoreInt(empty.GetPtr(), key, fields.updateFlag != 0) ? 1 : 0;
      } else if (parsed) {
         Brask::Ref<Vask::KvStore> copy = CopyStore(parsed->faultDomainId, parsed->version, parsed.GetPtr());
         ack = SetKvStoreInt(copy.GetPtr(), std::string(), fields.updateFlag != 0) ? 1 : 0;
      }
   }
   ProposalFields reply{0, fields.deleteFlag, fields.updateFlag, ack, v};
   Brask::Ref<MsgLib::Msg> answer = BuildMessage(kKvStoreProposalReplyMsg, reply, std::string());
   // A failed send leaves the installed store as it is; the master just misses this ack.
   try {
      connection->SendMsg(answer.GetPtr());
      LogCluster(kLogVerbose, "Sent ack (=%1) to master (version %2)", ack, v);
   } catch (const Brask::Exception &e) {
      LogCluster(kLogVerbose, "Failed to send ack (=%1) to master (version %2): %3", ack, v, e.GetMessage());
   }
}

// Installs a whole store and merges nothing: keys it lacks leave the lookup, and their watchers
// are told. If it cannot be unpacked, read or persisted, the lookup keeps its contents.
void ClusterManagerImpl::NewKvStore(uint32_t, int64_t version, const uint8_t *data, uint32_t length, bool compressed,
                                    uint32_t uncompressedLength) {
   LogCluster(kLogInfo, "NewKvStore version %1", version);
   if (!compressed) {
      LogCluster(kLogError, "Input key-value store is expected to be compressed");
      return;
   }
   // The received bytes are kept as a blob and persisted as they came, so the store is not
   // compressed a second time.
   Brask::Ref<RAVIKData> blob(new RAVIKData(data, length, true, uncompressedLength));
   std::string text;
   if (!UncompressData(*blob, text)) {
      LogCluster(kLogError, "NewKvStore: Failed to uncompress kv store");
      return;
   }
   Brask::Ref<Vask::KvStore> store;
   try {
      store = DeserializeKvStore(text);
   } catch (const Brask::Exception &e) {
      LogCluster(kLogError, "NewKvStore: Couldn't deserialize: %1", e.GetMessage());
      return;
   }
   if (!store) {
      // Text that holds no store has nothing to install.
      LogCluster(kLogError, "NewKvStore: Couldn't deserialize: %1", "no key value store in the fetched text");
      return;
   }
   if (UpdatePersistentData<Vask::KvStore>(GetClusterSettings().kvStoreFileName, ClusterPersistence::kKvStore,
                                           store.GetPtr(), blob, false, _kvStore, _kvStoreData)) {
      ZarvMutexHold hold(_clusterLock.GetPtr());
      UpdateKvStoreFastLookup(store.GetPtr());
   }
}

// Fails in two ways that callers handle apart: an exception for text that cannot be parsed, and
// null for text that holds something other than a store.
Brask::Ref<Vask::KvStore> ClusterManagerImpl::DeserializeKvStore(const std::string &text) {
   Brask::Ref<Pektra::Any> any = ZarvCommon::DeserializeObject(text, true);
   return Brask::Ref<Vask::KvStore>(Pektra::NarrowValue<Vask::KvStore>(any.GetPtr()));
}

}  // namespace Cluster
}  // namespace Vask
