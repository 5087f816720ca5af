// This host's heartbeat datastores, which follow its record in the host list; the local power-on
// list their writers copy; the master's datastores on which slaves are checked by their datastore
// heartbeat; and the read-heartbeat exchange (messages 24 and 25) by which the master has a slave
// read the files on a datastore that the master does not mount.

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "vask/vaskTypes.h"
#include "zarv/common/agentUtil.h"
#include "zarv/common/clusterBytes.h"
#include "zarv/vask/ravik/cluster/clusterDatastore.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"
#include "zarv/vask/ravik/cluster/hbDatastore.h"
#include "zarv/vask/ravik/msg/msgConnection.h"
#include "zarv/vask/ravik/msg/msgLib.h"

using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace Vask {
namespace Cluster {

namespace {

constexpr uint32_t kReadHeartbeatReplyType = 25;

// A missing record, host info or datastore list all give an empty list, which the update below
// treats like a list naming no datastore: every local heartbeat datastore is then removed.
std::vector<std::string> HeartbeatDatastoresOf(const ClusterHostInfo *record) {
   if (record == nullptr || !record->hostInfo || !record->hostInfo->heartbeatDatastore) {
      return {};
   }
   return record->hostInfo->heartbeatDatastore->GetValues();
}

// Copies from the current read position to the end, whatever the stream's error state, since it
// goes to the buffer directly. With nothing left the result is an empty string.
std::string RestOf(std::istream &in) {
   std::ostringstream rest;
   rest << in.rdbuf();
   return rest.str();
}

}  // namespace

// Objects are made, enabled and disabled outside the cluster lock; only the map changes under it.
void ClusterManagerImpl::UpdateLocalHeartbeatInfo() {
   // The list is never changed once built, so a reference taken under the lock is enough to read
   // it afterwards. The host id is copied in the same hold so that the two belong together.
   Brask::Ref<ClusterHostList> hostList;
   std::string hostId;
   {
      ZarvMutexHold hold(_hostListLock.GetPtr());
      hostList = _hostList;
      hostId = _hostId;
   }
   Brask::Ref<ClusterHostInfo> record;
   // A host whose addresses could not be resolved is left out of the list's hosts, so it lands
   // here too, just like a host that was never listed.
   if (!hostList || !hostList->FindHost(hostId, record)) {
      LogCluster(kLogVerbose, "UpdateLocalHeartbeatInfo: local host %1 not in cluster list", hostId);
      std::unordered_map<std::string, Brask::Ref<HBDatastore>> all;
      {
         ZarvMutexHold hold(_clusterLock.GetPtr());
         // The swap empties the map in one step, so other threads see no heartbeat datastores from
         // here on, while the references in all keep the objects alive until they have been
         // disabled outside the lock.
         all.swap(_hbDatastores);
      }
      for (const auto &[path, hbDatastore] : all) {
         hbDatastore->Disable(true);
      }
      return;
   }
   const std::vector<std::string> listed = HeartbeatDatastoresOf(record.GetPtr());
   for (const std::string &path : listed) {
      {
         ZarvMutexHold hold(_clusterLock.GetPtr());
         // The check and the insertion below use separate holds, which works only because a single
         // thread changes this map. A path listed twice is skipped the second time, as the first
         // pass has already added it.
         if (_hbDatastores.count(path) != 0) {
            continue;
         }
      }
      LogCluster(kLogVerbose, "UpdateLocalHeartbeatInfo: Adding hb datastore %1", path);
      Brask::Ref<HBDatastore> hbDatastore(new HBDatastore(*this, hostId, path));
      {
         ZarvMutexHold hold(_clusterLock.GetPtr());
         _hbDatastores[path] = hbDatastore;
      }
      // The entry is in the map before it is enabled. If its datastore is unknown or not
      // accessible yet, it stays there disabled, and a later EnableHBDatastore can find it and
      // start it.
      Brask::Ref<ClusterDatastore> datastore = FindDatastore(path);
      if (datastore && datastore->IsAccessibleLocally()) {
         hbDatastore->Enable(datastore->GetType(), datastore->GetDevicePath(), datastore->GetPath());
      }
   }
   // With A and B in the map and B and C listed, the loop above has added C, this pass collects A,
   // and the map ends with B and C.
   const std::set<std::string> kept(listed.begin(), listed.end());
   std::vector<Brask::Ref<HBDatastore>> removed;
   {
      ZarvMutexHold hold(_clusterLock.GetPtr());
      for (const auto &[path, hbDatastore] : _hbDatastores) {
         if (kept.count(path) == 0) {
            removed.push_back(hbDatastore);
         }
      }
   }
   for (const auto &hbDatastore : removed) {
      LogCluster(kLogVerbose, "UpdateLocalHeartbeatInfo: Removing hb datastore %1", hbDatastore->GetDatastore());
      // Unlike the case where the host is not listed, an entry stays in the map until its Disable
      // has returned, so IsHeartbeatDatastore still answers true for it meanwhile.
      hbDatastore->Disable(true);
   }
   if (!removed.empty()) {
      ZarvMutexHold hold(_clusterLock.GetPtr());
      for (const auto &hbDatastore : removed) {
         // Erasing goes by the name the object reports, so that name must equal the key it was
         // stored under. It is a separate pass because erasing inside the range loop above would
         // invalidate its iterator.
         _hbDatastores.erase(hbDatastore->GetDatastore());
      }
   }
}

void ClusterManagerImpl::HeartbeatLocalDatastores() {
   std::vector<Brask::Ref<HBDatastore>> all;
   uint64_t isolatedListVersion = 0;
   {
      // References are copied so that the lock is not held across the Heartbeat calls, and a
      // datastore removed meanwhile stays alive until its call is done.
      ZarvMutexHold hold(_clusterLock.GetPtr());
      for (const auto &[path, hbDatastore] : _hbDatastores) {
         all.push_back(hbDatastore);
      }
      // The version is passed on only while _powerOnListIsolated is set; otherwise every datastore
      // gets 0. It is read under the lock that UpdateLocalPowerOnList holds when raising it.
      if (_powerOnListIsolated != 0) {
         isolatedListVersion = _localPoweredOnVersion.load();
      }
   }
   for (const auto &hbDatastore : all) {
      hbDatastore->Heartbeat(isolatedListVersion);
   }
}

// Called from the main loop, outside the cluster lock or (from a datastore's deletion) with it held;
// the map is read bare either way, since only the main loop changes it.
void ClusterManagerImpl::EnableHBDatastore(const std::string &datastorePath) {
   auto found = _hbDatastores.find(datastorePath);
   if (found == _hbDatastores.end()) {
      return;
   }
   auto datastore = _datastores.find(datastorePath);
   auto *object = datastore == _datastores.end() ? nullptr
                                                 : dynamic_cast<ClusterDatastore *>(datastore->second.GetPtr());
   // Nothing happens when the datastore is absent or of another type. Accessibility is not asked
   // here, unlike in UpdateLocalHeartbeatInfo, so the caller must call only for a datastore that
   // is ready.
   if (object != nullptr) {
      found->second->Enable(object->GetType(), object->GetDevicePath(), object->GetPath());
   }
}

void ClusterManagerImpl::DisableHBDatastore(const std::string &datastorePath) {
   auto found = _hbDatastores.find(datastorePath);
   if (found != _hbDatastores.end()) {
      // The entry stays in the map, so the same object can be enabled again when the datastore
      // returns. Removal for good passes true instead.
      found->second->Disable(false);
   }
}

bool ClusterManagerImpl::IsHeartbeatDatastore(const std::string &datastorePath) {
   ZarvMutexHold hold(_clusterLock.GetPtr());
   return _hbDatastores.count(datastorePath) != 0;
}

// Both numbers come from one hold of the lock, so active never exceeds total.
void ClusterManagerImpl::GetHeartbeatDatastoreCounts(uint32_t &total, uint32_t &active) {
   ZarvMutexHold hold(_clusterLock.GetPtr());
   total = static_cast<uint32_t>(_hbDatastores.size());
   active = 0;
   for (const auto &[path, hbDatastore] : _hbDatastores) {
      if (hbDatastore->IsHeartbeating()) {
         ++active;
      }
   }
}

// Several changes between two reads by a writer raise the version once: only a version that a
// writer already took is bumped.
void ClusterManagerImpl::UpdateLocalPowerOnList(const std::vector<VmItem> &items, bool full) {
   // An empty partial update changes nothing, but an empty full one must go on: it means that no
   // VM is powered on here and has to clear the set.
   if (!full && items.empty()) {
      return;
   }
   ZarvMutexHold hold(_clusterLock.GetPtr());
   bool changed = false;
   if (full) {
      _localPoweredOnVms.clear();
   }
   // Starting from a and b, a partial update with a off and c on leaves b and c, while a full
   // update with only c on leaves just c. In a full update the set was cleared first, so VMs that
   // are off need no erasing.
   for (const VmItem &item : items) {
      if (item->_pwrLocalHost.IsTrue()) {
         // The insert or erase stands left of the "or" on purpose: with changed first,
         // short-circuiting would skip every modification after the first one.
         changed = _localPoweredOnVms.insert(item->_id).second || changed;
      } else if (!full) {
         changed = _localPoweredOnVms.erase(item->_id) != 0 || changed;
      }
   }
   // With 5 current and handed out, a change makes it 6; a second change finds 6 against 5 and
   // leaves it. Once 6 has been handed out, the next change makes it 7. A full update counts as a
   // change even if the set ends up the same, because the old content is not compared.
   if ((changed || full) && _localPoweredOnVersion.load() == _handedOutPoweredOnVersion) {
      _localPoweredOnVersion.fetch_add(1);
   }
}

std::set<std::string> ClusterManagerImpl::GetLocalPoweredOnSet() {
   ZarvMutexHold hold(_clusterLock.GetPtr());
   return _localPoweredOnVms;
}

std::vector<std::string> ClusterManagerImpl::GetHBDatastorePaths() {
   ZarvMutexHold hold(_clusterLock.GetPtr());
   std::vector<std::string> paths;
   for (const auto &[path, hbDatastore] : _hbDatastores) {
      paths.push_back(path);
   }
   // The map is unordered, so sorting is what gives callers a stable order.
   std::sort(paths.begin(), paths.end());
   return paths;
}

bool ClusterManagerImpl::IsHBDatastoreEnabledForTest(const std::string &datastorePath) {
   ZarvMutexHold hold(_clusterLock.GetPtr());
   auto found = _hbDatastores.find(datastorePath);
   return found != _hbDatastores.end() && found->second->IsEnabled();
}

bool ClusterManagerImpl::IsHeartbeatCheckedForTest(const std::string &datastorePath) {
   ZarvMutexHold hold(_clusterLock.GetPtr());
   return _heartbeatCheckDatastores.count(datastorePath) != 0;
}

// The slaves call both under the cluster lock, where the datastore map cannot change, so neither
// takes it.
bool ClusterManagerImpl::StartHBDatastoreChecking(const std::string &datastore, ClusterSlave *slave) {
   auto found = _datastores.find(datastore);
   auto *object = found == _datastores.end() ? nullptr : dynamic_cast<ClusterDatastore *>(found->second.GetPtr());
   if (object == nullptr) {
      LogCluster(kLogVerbose, "StartHBDatastoreChecking: Couldn't find datastore %1", datastore);
      return false;
   }
   // A result of 1 is taken as the first slave being checked on this datastore, the moment it
   // joins the checked ones; later slaves find it there. The function returns true in either case,
   // meaning only that the datastore was found.
   if (object->StartHBDatastoreChecking(slave) == 1) {
      _heartbeatCheckDatastores[datastore] = found->second;
   }
   return true;
}

void ClusterManagerImpl::StopHBDatastoreChecking(const std::string &datastore, ClusterSlave *slave) {
   LogCluster(kLogVerbose, "StopHBDatastoreChecking datastore %1 slave %2", datastore, slave->GetHostId());
   auto found = _datastores.find(datastore);
   auto *object = found == _datastores.end() ? nullptr : dynamic_cast<ClusterDatastore *>(found->second.GetPtr());
   // Deleting a datastore ends its checks first, so a missing one has none left.
   if (object == nullptr || object->StopHBDatastoreChecking(slave) == 0) {
      _heartbeatCheckDatastores.erase(datastore);
   }
}

// --- The read-heartbeat exchange ---------------------------------------------------------------

void ClusterManagerImpl::ProcessReadHBMsg(MsgConnection *connection, const std::string &text) {
   std::istringstream stream(text);
   std::string path;
   // The lambda holds path by reference, so each refusal echoes the path as it stands at that
   // moment. The master needs it to find the datastore the answer belongs to.
   auto fail = [&] {
      std::ostringstream body;
      Vask::WriteString(path, body);
      SendHbMsgReply(connection, false, 0, body.str());
   };
   if (!Vask::ReadString(stream, path)) {
      LogCluster(kLogWarning, "ProcessReadHBMsg: Missing path");
      // A failed read may have left something in path, and the reply must not name a datastore
      // that was not properly received.
      path.clear();
      fail();
      return;
   }
   Brask::Ref<ClusterDatastore> datastore;
   bool fromMaster = false;
   {
      // One hold covers both questions. The reference taken here keeps the datastore alive after
      // the lock is released and until the queued work has run.
      ZarvMutexHold hold(_clusterLock.GetPtr());
      auto found = _datastores.find(path);
      if (found != _datastores.end()) {
         datastore = Brask::Ref<ClusterDatastore>(dynamic_cast<ClusterDatastore *>(found->second.GetPtr()));
      }
      // Only the connection of the current master may have files read, so a request from any other
      // peer, or one arriving while there is no master, is refused below.
      fromMaster = _master && _master->GetConnection() == connection;
   }
   if (!datastore) {
      LogCluster(kLogWarning, "ProcessReadHBMsg: Couldn't find datastore %1", path);
      fail();
      return;
   }
   if (!fromMaster) {
      LogCluster(kLogWarning, "ProcessReadHBMsg: Master cnx mismatch");
      fail();
      return;
   }
   int retry = 0;
   // A missing or non-numeric field leaves retry at 0, so the request is queued as a first
   // attempt. What follows the number is passed on unparsed.
   stream >> retry;
   const std::string rest = RestOf(stream);
   // The work runs later on another thread, so the raw connection pointer and this manager are
   // turned into references that the lambda holds until it is done.
   Brask::Ref<MsgConnection> held(connection);
   Brask::Ref<ClusterManagerImpl> self(this);
   QueueIo(retry != 0, path,
           [self, datastore, held, rest] { self->ReadHeartbeatFilesForMaster(datastore, held, rest); });
}

void ClusterManagerImpl::SendHbMsgReply(MsgConnection *connection, bool success, uint32_t error,
                                        const std::string &body) {
   // The payload is a 12-byte header and then the body: byte 0 is the success flag, bytes 1 to 3
   // stay zero, the error is at 4 and the body length at 8. A 20-byte body therefore makes a
   // 32-byte payload. ProcessReadHBReply reads the same offsets, so both must change together.
   Brask::Ref<MsgLib::Msg> msg(new MsgLib::Msg(static_cast<uint32_t>(body.size()) + 12, kReadHeartbeatReplyType));
   char *b = msg->GetBody();
   std::memset(b, 0, 12);
   b[0] = success ? 1 : 0;
   PutU32(b + 4, error);
   PutU32(b + 8, static_cast<uint32_t>(body.size()));
   std::memcpy(b + 12, body.data(), body.size());
   try {
      connection->SendMsg(msg.GetPtr());
   } catch (const Brask::Exception &e) {
      // A reply that cannot be sent is only logged: the caller has nothing to undo, and the master
      // simply gets no answer to this request.
      LogCluster(kLogVerbose, "SendHbMsgReply Couldn't send reply: %1", e.GetMessage());
   }
}

void ClusterManagerImpl::ProcessReadHBReply(MsgConnection *connection, const char *payload, uint32_t length) {
   // The dispatch checked that the body length field matches the payload.
   const uint32_t bodyLength = GetU32(payload + 8);
   // The text is bounded by what really arrived: with length 40 at most 28 bytes are taken,
   // whatever the field says. The subtraction is unsigned, so length must be at least 12 on entry.
   std::istringstream stream(std::string(payload + 12, std::min<uint32_t>(bodyLength, length - 12)));
   std::string path;
   if (!Vask::ReadString(stream, path)) {
      LogCluster(kLogWarning, "ProcessReadHBReply: No datastore path");
      return;
   }
   Brask::Ref<ClusterDatastore> datastore = FindDatastore(path);
   if (!datastore) {
      LogCluster(kLogWarning, "ProcessReadHBReply: Couldn't find datastore %1", path);
      return;
   }
   // The path has been consumed, so the datastore gets only the text after it, together with the
   // flag and error from the header.
   ApplyReadHBReply(datastore, connection, payload[0] != 0, GetU32(payload + 4), RestOf(stream));
}

// On an I/O worker: the datastore reads the requested heartbeat and power-on list files and
// answers with message 25 itself.
void ClusterManagerImpl::ReadHeartbeatFilesForMaster(const Brask::Ref<ClusterDatastore> &datastore,
                                                     const Brask::Ref<MsgConnection> &connection,
                                                     const std::string &request) {
   datastore->ProcessReadHbRequest(Brask::MakeRef<ClusterDatastore::MsgStream>(connection, request));
}

void ClusterManagerImpl::ApplyReadHBReply(const Brask::Ref<ClusterDatastore> &datastore, MsgConnection *connection,
                                          bool ok, uint32_t error, const std::string &text) {
   std::istringstream in(text);
   datastore->HandleReadHbReply(connection, ok, static_cast<int>(error), in);
}

}  // namespace Cluster
}  // namespace Vask
