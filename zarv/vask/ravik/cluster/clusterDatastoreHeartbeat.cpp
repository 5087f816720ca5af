// The master's reads of its slaves' heartbeats on a datastore, made locally or through a slave that
// mounts it (messages 24 and 25), the power-on lists of partitioned slaves, the verification of a
// held datastore lock (with message 23 from a proxy slave), and the bookkeeping of the hosts that
// mount the datastore. File reads run on the I/O queues without "datastoreLock"; their results are
// applied under it.

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "lib/misc/err.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/thread.h"
#include "vask/vaskTypes.h"
#include "zarv/common/agentUtil.h"
#include "zarv/common/clusterBytes.h"
#include "zarv/vask/ravik/cluster/clusterDatastore.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"
#include "zarv/vask/ravik/cluster/clusterManagerServices.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"
#include "zarv/vask/ravik/cluster/dunmarUtils.h"
#include "zarv/vask/ravik/msg/msgConnection.h"
#include "zarv/vask/ravik/msg/msgLib.h"
#include "zarv/vask/ravik/inventory/hostStateChange.h"

using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace Vask {
namespace Cluster {

namespace {

// Microseconds on a monotonic clock, so intervals and read start times do not move with the wall
// clock. File modification times are another scale and must not be mixed with these: they are
// compared with earlier values of the same file.
uint64_t Now() { return static_cast<uint64_t>(Brask::System::GetMonotonicMicros()); }

std::string ErrorText(int error) {
   char buffer[100];
   // The function returns a std::string, so the text has its own storage before the stack buffer
   // goes out of scope.
   return Err_ErrnoTextInto(error, buffer, sizeof(buffer));
}

// Reads one value of a request or reply; false (with the line that names the field) when the
// stream runs out or the token is not a number.
template <class T>
bool ReadField(std::istream &in, T &value, const char *name) {
   // Extraction skips leading blanks, so fields may be parted by any whitespace. After a failure
   // the stream stays failed, and a later read from it fails too.
   if (in >> value) {
      return true;
   }
   LogCluster(kLogError, "Invalid input stream: %1", name);
   return false;
}

// A master's stream error ends the exchange: the connection goes, nothing is answered.
bool ReadRequestField(MsgConnection *connection, std::istream &in, std::string &value, const char *name) {
   if (ReadField(in, value, name)) {
      return true;
   }
   connection->CloseAsync();
   return false;
}
// Numbers take this template; a std::string argument picks the plain overload above. On false the
// connection is already closing, so the caller has to stop reading.
template <class T>
bool ReadRequestField(MsgConnection *connection, std::istream &in, T &value, const char *name) {
   if (ReadField(in, value, name)) {
      return true;
   }
   connection->CloseAsync();
   return false;
}

// Ids name files in the agent directory: one with a '/' could reach outside it and is refused.
bool IsFileNameId(const std::string &id) { return id.find('/') == std::string::npos; }

// Sending is the last step of serving a request, so a send that throws is logged and dropped here
// instead of unwinding through the code that did the read.
void SendReply(MsgConnection *connection, bool ok, int error, const std::string &text) {
   Brask::Ref<MsgLib::Msg> msg = BuildReadHbReply(ok, error, text);
   try {
      connection->SendMsg(msg.GetPtr());
   } catch (const Brask::Exception &e) {
      LogCluster(kLogVerbose, "Exception sending heartbeat reply to %1: %2", connection->GetPeerId(), e.GetMessage());
   }
}

}  // namespace

SlavePowerOnListChange::SlavePowerOnListChange() = default;
SlavePowerOnListChange::~SlavePowerOnListChange() = default;
// The entry keeps its own reference to the slave, which lets an I/O worker go on using the entry
// after the slave has been taken out of the tables.
ClusterDatastore::HeartbeatSlave::HeartbeatSlave(const Brask::Ref<ClusterSlave> &slave_) : slave(slave_) {}
ClusterDatastore::HeartbeatSlave::~HeartbeatSlave() = default;

// --- Messages 24 and 25 ----------------------------------------------------------------------------

Brask::Ref<MsgLib::Msg> BuildReadHbRequest(const std::string &text) {
   // The body is the bare text with no header and no closing NUL: its length is the message's size
   // and nothing else marks the end.
   Brask::Ref<MsgLib::Msg> msg(new MsgLib::Msg(static_cast<uint32_t>(text.size()), kReadHbMsgType));
   std::memcpy(msg->GetBody(), text.data(), text.size());
   return msg;
}

// The body is a 12-byte header followed by the text: byte 0 is the ok flag, bytes 4 to 7 the
// error, bytes 8 to 11 the text length. A text of 20 bytes thus makes a body of 32 bytes with the
// text starting at offset 12.
Brask::Ref<MsgLib::Msg> BuildReadHbReply(bool ok, int32_t error, const std::string &text) {
   Brask::Ref<MsgLib::Msg> msg(new MsgLib::Msg(static_cast<uint32_t>(12 + text.size()), kReadHbReplyType));
   char *body = msg->GetBody();
   // Bytes 1 to 3 are padding that no later line writes; clearing the header keeps leftover memory
   // from going out on the wire.
   std::memset(body, 0, 12);
   body[0] = ok ? 1 : 0;
   PutU32(body + 4, static_cast<uint32_t>(error));
   PutU32(body + 8, static_cast<uint32_t>(text.size()));
   std::memcpy(body + 12, text.data(), text.size());
   return msg;
}

// --- Registration ------------------------------------------------------------------------------------

uint32_t ClusterDatastore::StartHBDatastoreChecking(ClusterSlave *slave) {
   // Puts the slave among those whose heartbeats are read here and returns how many are registered
   // now, 0 on a Pelvo datastore. Registering a host id again replaces its entry, so its known
   // timestamps start over.
   if (_type == kPelvo) {
      LogCluster(kLogError, "No HB Datastore Checking for Pelvo datastore %1", _path);
      return 0;
   }
   const std::string hostId = slave->GetHostId();
   LogCluster(kLogVerbose, "path %1 slave %2", _path, hostId);
   Brask::Ref<ClusterSlave> ref(slave);
   // The names under which the file system lists the host, found before the lock is taken.
   std::vector<std::string> macs;
   std::string uuidMac;
   if (_type == kDunmar) {
      // Without a uuid every MAC of the host record is registered, since a heartbeat may be listed
      // under any of them; with a uuid the single MAC derived from it is enough.
      if (!slave->HasUuid()) {
         Brask::Ref<ClusterHostInfo> record = slave->GetHostRecord();
         if (record && record->hostInfo && record->hostInfo->mac) {
            macs = record->hostInfo->mac->GetValues();
         }
      } else {
         DunmarUtils::HostUUID uuid;
         std::memcpy(uuid.bytes, slave->GetUuid(), sizeof(uuid.bytes));
         if (DunmarUtils::GetMacAddr(uuid, uuidMac) != 0) {
            // An empty name means no entry by MAC is made. The host is still in the table by host
            // id, but heartbeat reads on this type go by MAC and will not ask for it.
            uuidMac.clear();
         }
      }
   }

   ZarvMutexHold hold(_datastoreLock.GetPtr());
   Brask::Ref<HeartbeatSlave> entry(new HeartbeatSlave(ref));
   _hbSlaves[hostId] = entry;
   for (size_t i = 0; i < macs.size(); ++i) {
      LogCluster(kLogVerbose, "Slave %1 mac %2", hostId, macs[i]);
      // Each MAC needs its own last timestamp, or a beat under one would be compared with that of
      // another. For MACs A and B, A shares the entry kept by host id, B gets a new one, and the
      // shared entry's set holds both names for the later removal.
      _hbSlavesByMac[macs[i]] = i == 0 ? entry : Brask::Ref<HeartbeatSlave>(new HeartbeatSlave(ref));
      entry->macs.insert(macs[i]);
   }
   if (!uuidMac.empty()) {
      LogCluster(kLogVerbose, "slave %1 uuid.mac %2", hostId, uuidMac);
      _hbSlavesByMac[uuidMac] = Brask::Ref<HeartbeatSlave>(new HeartbeatSlave(ref));
      entry->macs.insert(uuidMac);
   }
   // The slave's wait for its heartbeat starts again at its first reading: read at once, a newly
   // lost slave is judged as fast as the first, whatever the cadence of the reads for the others.
   LogCluster(kLogVerbose, "Forcing heartbeat check on datastore %1 for slave %2", _path, hostId);
   _lastHbCheckTime = 0;
   return static_cast<uint32_t>(_hbSlaves.size());
}

// Undoes StartHBDatastoreChecking and returns how many slaves remain. A slave that is not
// registered changes nothing, so calling it twice does no harm.
uint32_t ClusterDatastore::StopHBDatastoreChecking(ClusterSlave *slave) {
   if (_type == kPelvo) {
      LogCluster(kLogError, "No HB Datastore Checking for Pelvo datastore %1", _path);
      return 0;
   }
   const std::string hostId = slave->GetHostId();
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   auto found = _hbSlaves.find(hostId);
   if (found != _hbSlaves.end()) {
      if (_type == kDunmar) {
         // The MAC names are kept in the host's own entry, so they have to be used before that
         // entry is erased; otherwise the entries by MAC would stay behind and still be asked for.
         for (const std::string &mac : found->second->macs) {
            LogCluster(kLogVerbose, "slave %1 mac %2", hostId, mac);
            _hbSlavesByMac.erase(mac);
         }
      }
      _hbSlaves.erase(found);
   }
   return static_cast<uint32_t>(_hbSlaves.size());
}

// Unlike StopHBDatastoreChecking, this also tells each slave to forget the datastore, and does so
// with the lock held. Both tables are emptied together because they refer to the same slaves.
void ClusterDatastore::DropHeartbeatChecks() {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   for (const auto &[hostId, entry] : _hbSlaves) {
      entry->slave->RemoveHeartbeatDatastore(_path);
   }
   _hbSlaves.clear();
   _hbSlavesByMac.clear();
}

size_t ClusterDatastore::GetHeartbeatSlaveCount() {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   return _hbSlaves.size();
}

// Gives a null reference when the key is unknown. The MAC table is filled on Dunmar datastores
// alone, so a lookup by MAC finds nothing on other types. The entry outlives the lock, but its
// fields are still guarded by it.
Brask::Ref<ClusterDatastore::HeartbeatSlave> ClusterDatastore::GetHeartbeatSlave(const std::string &key, bool byMac) {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   const auto &table = byMac ? _hbSlavesByMac : _hbSlaves;
   auto found = table.find(key);
   return found != table.end() ? found->second : Brask::Ref<HeartbeatSlave>();
}

// --- Starting a check (master) ------------------------------------------------------------------------

void ClusterDatastore::CheckSlaveHeartbeats(uint64_t now) {
   // One pass starts at most one read, either through a slave or on this host's I/O queue, and
   // returns without waiting for it. The lock is held throughout, which SendReadHbRequest and the
   // table helpers rely on.
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   // A time of 0 forces the check.
   const bool forced = _lastHbCheckTime == 0;
   if (!forced && now - _lastHbCheckTime < static_cast<uint64_t>(_settings.heartbeatCheckInterval)) {
      return;
   }
   // Stamped before a host is chosen, so a pass that finds no mount host also uses up the
   // interval, and a forced check is forced once.
   _lastHbCheckTime = now;
   Brask::Ref<RemoteMountHost> host;
   if (!SelectMountHost(host, true)) {
      LogCluster(kLogVerbose, "No mount host found");
      return;
   }
   // An entry with a slave is read by message; one without stands for this host, which reads the
   // files itself.
   if (host->slave) {
      LogCluster(kLogVerbose, "Checking heartbeat datastore %1 via slave %2", _path, host->slave->GetHostId());
      SendReadHbRequest(*host, now);
      return;
   }
   // After a failed I/O the local read rests for the time IoRestAfter gives, so a failing
   // datastore does not tie up a worker at each interval. A fail time of 0 means there is nothing
   // to rest from.
   const uint64_t failTime = ioFailTime.load();
   if (_localHbCheckInProgress || (failTime != 0 && now - failTime < static_cast<uint64_t>(IoRestAfter(failTime)))) {
      // A read still running may have taken its slaves before a newly checked one came: the forced
      // check waits for its end, not for the next interval.
      if (forced && _localHbCheckInProgress) {
         _lastHbCheckTime = 0;
      }
      return;
   }
   LogCluster(kLogVerbose, "Checking heartbeat datastore %1 on localhost", _path);
   // Set under the lock before the operation is queued, and cleared at the end of
   // CheckHeartbeatsLocally. A later pass that finds it set does not queue a second read beside
   // the first.
   _localHbCheckInProgress = 1;
   QueueOp(ioError.load() != 0, [](ClusterDatastore &ds) { ds.CheckHeartbeatsLocally(); });
}

void ClusterDatastore::SendReadHbRequest(RemoteMountHost &host, uint64_t now) {
   // The caller holds the datastore lock. After the path and the I/O error flag come a counted
   // list of id and timestamp pairs and a counted list of host id, instance id and list
   // modification time. Two heartbeats and one list could read "0 2 h1 100 h2 0 1 h3 7 55": no
   // error, h1 known at 100, h2 not seen yet, and h3 of instance 7 with a list known from 55.
   std::ostringstream text;
   Vask::WriteString(_path, text);
   text << ' ' << (ioError.load() != 0 ? 1 : 0);
   const TimestampMap timestamps = GetTimestamps();
   text << ' ' << timestamps.size();
   for (const auto &[id, timestamp] : timestamps) {
      text << ' ' << id << ' ' << timestamp;
   }
   // Collecting stamps the entries as checked, so they count as asked for this interval even if
   // the reply fails or does not come.
   const std::vector<Brask::Ref<HeartbeatSlave>> due = CollectDuePowerOnListChecks(now);
   text << ' ' << due.size();
   for (const auto &entry : due) {
      text << ' ' << entry->slave->GetHostId() << ' ' << entry->slave->GetInstanceId() << ' '
           << entry->powerOnListModTime;
   }
   Brask::Ref<MsgLib::Msg> msg = BuildReadHbRequest(text.str());
   // Taken now, not at the pass's start: a read asked for after a stop was noticed is one made
   // after it.
   host.hbCheckStart = Now();
   // The reply names changed heartbeats alone. The ids asked for are kept here so that
   // NoteHeartbeatsRead can also tell the slaves whose heartbeat stood still that it was looked
   // at.
   host.hbCheckIds.clear();
   for (const auto &[id, timestamp] : timestamps) {
      host.hbCheckIds.push_back(id);
   }
   host.slave->SendMsg(msg.GetPtr());
   // Set after the send, so a send that throws leaves no read marked as running. The reply cannot
   // get ahead of the flag, because HandleReadHbReply needs the lock held here.
   host.hbCheckInProgress = 1;
}

// The caller holds the lock. The result is a copy, which lets the file reads run without it; the
// keys are MACs on a Dunmar datastore and host ids on others, as ReadHeartbeats and
// ApplyTimestamps expect.
ClusterDatastore::TimestampMap ClusterDatastore::GetTimestamps() {
   TimestampMap timestamps;
   for (const auto &[id, entry] : _type == kDunmar ? _hbSlavesByMac : _hbSlaves) {
      timestamps[id] = entry->lastTimestamp;
   }
   return timestamps;
}

// The caller holds the lock. Choosing an entry also stamps it, so each call has to be followed by
// a real read or request, or the entry waits an interval for nothing.
std::vector<Brask::Ref<ClusterDatastore::HeartbeatSlave>> ClusterDatastore::CollectDuePowerOnListChecks(uint64_t now) {
   std::vector<Brask::Ref<HeartbeatSlave>> due;
   for (const auto &[hostId, entry] : _hbSlaves) {
      // An unreachable slave's list too: the VMs it ran when it last wrote it are where this
      // master may not place them again (a host whose agent is down, or out of the election for
      // want of a datastore, runs them still).
      const uint32_t state = entry->slave->GetState();
      if (state != kSlavePartitioned && state != kSlaveUnreachable) {
         continue;
      }
      if (entry->powerOnListAskedIn != state) {
         // What an unreachable slave's list said goes no further than its VMs; once the slave is
         // partitioned the same list says whether it is isolated, so it is read again at once.
         entry->powerOnListAskedIn = state;
         // A known time of 0 differs from that of an ordinary file, so the list is sent again even
         // though it has not changed since the last reading.
         entry->powerOnListModTime = 0;
         entry->lastPowerOnListCheck = 0;
      }
      // A stamp of 0 makes the entry due at once. With an interval of 30 seconds, for instance, an
      // entry asked at second 100 is passed over at 120 and taken again at 130.
      if (entry->lastPowerOnListCheck != 0 &&
          now - entry->lastPowerOnListCheck < static_cast<uint64_t>(_settings.powerOnListCheckInterval)) {
         continue;
      }
      entry->lastPowerOnListCheck = now;
      due.push_back(entry);
   }
   return due;
}

// --- The mount host's read (slave) -------------------------------------------------------------------------

void ClusterDatastore::ProcessReadHbRequest(const Brask::Ref<MsgStream> &stream) {
   MsgConnection *connection = stream->connection.GetPtr();
   std::istream &in = stream->in;
   std::ostringstream reply;
   // The path opens the reply in every case, failures included; the counts that HandleReadHbReply
   // parses come after it.
   Vask::WriteString(_path, reply);

   // The count is read as signed so that a negative number shows as one; an unsigned type would
   // turn it into a huge loop bound.
   int64_t count = 0;
   if (!ReadRequestField(connection, in, count, "idTsCount")) {
      return;
   }
   if (count < 0) {
      LogCluster(kLogError, "Invalid value for idTsCount: %1", count);
      return;
   }
   TimestampMap requested;
   for (int64_t i = 0; i < count; ++i) {
      std::string id;
      uint64_t timestamp = 0;
      if (!ReadRequestField(connection, in, id, "id") || !ReadRequestField(connection, in, timestamp, "timestamp")) {
         return;
      }
      if (id.empty()) {
         LogCluster(kLogVerbose, "Missing id for id-ts map");
         SendReply(connection, false, 0, reply.str());
         return;
      }
      if (!IsFileNameId(id)) {
         LogCluster(kLogWarning, "Invalid id %1 in heartbeat request", id);
         SendReply(connection, false, 0, reply.str());
         return;
      }
      // An id that comes twice keeps its last timestamp.
      requested[id] = timestamp;
   }
   std::string directory;
   if (GetRavikPath(true, directory) != 0) {
      LogCluster(kLogVerbose, "Invalid datastore path %1", _path);
      SendReply(connection, false, 0, reply.str());
      return;
   }
   TimestampMap changed;
   // Runs without the datastore lock: it works on the timestamps the master sent, not on this
   // host's own tables.
   int error = ReadHeartbeats(directory, requested, changed);
   bool ok = false;
   if (error == 0) {
      ok = true;
      // Only differences are sent, so an id left out means "as you know it". If the master knows
      // h1 at 100 and h2 at 200 and the file of h2 is now at 260, this part reads " 1 h2 260".
      reply << ' ' << changed.size();
      for (const auto &[id, timestamp] : changed) {
         reply << ' ' << id << ' ' << timestamp;
      }
      // ReadPowerOnLists puts the marker 1 before the first list it writes. When it wrote none the
      // marker is still missing, and the 0 here fills the place where ParsePowerOnLists looks for
      // it.
      if (ReadPowerOnLists(directory, *stream, reply, ok, error) == 0) {
         reply << " 0";
      }
   }
   // The same error goes into this host's own record of the datastore and, in the reply, to the
   // master, which books it against this mount host.
   IOError::Update(static_cast<uint32_t>(error));
   SendReply(connection, ok, error, reply.str());
}

int ClusterDatastore::ReadHeartbeats(const std::string &directory, const TimestampMap &requested,
                                     TimestampMap &changed) {
   // Dunmar hosts are found through the file system's own listing of active hosts; the other types
   // need one file per host, whose modification time is the heartbeat.
   if (_type == kDunmar) {
      return DunmarUtils::ActiveHostIter(_path, _devicePath, requested, changed);
   }
   for (const auto &[id, known] : requested) {
      const std::string path = ClusterManagerServices::GetHeartbeatFilePath(directory, id);
      ClusterFileIO::StatRecord record;
      uint64_t timestamp = 0;
      int error = ClusterFileIO::Stat(path, record);
      // A missing file is not an error and leaves the timestamp at 0. If 100 was known, the file
      // going away is reported as 0; if 0 was known, nothing is reported.
      if (error == 0) {
         timestamp = static_cast<uint64_t>(record.st_mtime);
      } else if (error != ENOENT) {
         LogCluster(kLogWarning, "Failed to stat heartbeat file %1: %2", path, ErrorText(error));
         LogCluster(kLogVerbose, "Failed to read heartbeat for %1, error %2", id, error);
         // The first real error ends the read with "changed" half filled. Both callers look at the
         // result first and use the map on 0 alone.
         return error;
      }
      if (timestamp != known) {
         changed[id] = timestamp;
      }
   }
   return 0;
}

uint32_t ClusterDatastore::ReadPowerOnLists(const std::string &directory, MsgStream &stream, std::ostringstream &reply,
                                            bool &ok, int &error) {
   MsgConnection *connection = stream.connection.GetPtr();
   std::istream &in = stream.in;
   // Reads the second half of the request and returns how many lists it wrote. "ok" and "error"
   // come in with the result of the heartbeat read and are left as they are unless a list gives
   // cause to change them.
   int64_t count = 0;
   if (!ReadRequestField(connection, in, count, "powerOnListHostCount")) {
      return 0;
   }
   if (count < 0) {
      LogCluster(kLogError, "Invalid value for powerOnListHostCount: %1", count);
      return 0;
   }
   uint32_t written = 0;
   for (int64_t i = 0; i < count; ++i) {
      std::string hostId;
      uint64_t instanceId = 0;
      uint64_t modTime = 0;
      if (!ReadRequestField(connection, in, hostId, "hostId") ||
          !ReadRequestField(connection, in, instanceId, "instanceId") ||
          !ReadRequestField(connection, in, modTime, "powerOnListFileModTime")) {
         return written;
      }
      if (hostId.empty()) {
         LogCluster(kLogVerbose, "Missing id for power-ons to read - aborting operation");
         ok = false;
         return written;
      }
      if (!IsFileNameId(hostId)) {
         LogCluster(kLogWarning, "Invalid id %1 in heartbeat request", hostId);
         ok = false;
         return written;
      }
      PowerOnListRead read;
      ReadPowerOnListFile(directory, hostId, modTime, read);
      if (read.status == 0) {
         // The marker goes out once, with the first list. The instance id is echoed unchanged so
         // that the master can drop a list asked for while the slave was another instance.
         reply << (written == 0 ? " 1" : "") << ' ' << hostId << ' ' << instanceId << ' ' << (read.isolated ? 1 : 0)
               << ' ' << read.modTime << ' ' << read.version << ' ' << read.paths.size();
         // Length-prefixed: configuration paths often hold blanks.
         for (const std::string &path : read.paths) {
            reply << ' ';
            Vask::WriteString(path, reply);
         }
         ++written;
         continue;
      }
      // With "ok" false the master drops the whole reply, the heartbeats in it too. Status 1, an
      // unchanged list, just adds nothing.
      if (read.status == 2) {
         ok = false;
      }
      // An I/O error would likely meet the next file as well, so the loop ends; lists already
      // written stay in the reply.
      if (read.error != 0) {
         error = read.error;
         break;
      }
   }
   return written;
}

void ClusterDatastore::ReadPowerOnListFile(const std::string &directory, const std::string &hostId,
                                           uint64_t knownModTime, PowerOnListRead &out) {
   // Starts from defaults, so nothing of an earlier read shows through. Status 0 stands for a list
   // that was read and parsed, 1 for one not changed since "knownModTime"; "error" is set for I/O
   // failures and for nothing else.
   out = PowerOnListRead();
   const std::string path = ClusterManagerServices::GetPowerOnListPath(directory, hostId);
   ClusterFileIO::StatRecord record;
   int error = ClusterFileIO::Stat(path, record);
   // A file that is missing or busy leaves the defaults without an error: it says nothing against
   // the datastore, and the next due check looks again.
   if (error == ENOENT || error == EBUSY) {
      return;
   }
   if (error != 0) {
      LogCluster(kLogWarning, "Failed to stat file %1: %2 - will retry later", path, ErrorText(error));
      out.error = error;
      return;
   }
   // An unchanged file is not opened at all, which keeps the usual check down to a single stat.
   if (static_cast<uint64_t>(record.st_mtime) == knownModTime) {
      out.status = 1;
      return;
   }
   Brask::Ref<ClusterFileIO::File> file;
   error = ClusterFileIO::OpenFile(path, O_RDONLY | kHostOpenFlag, 0, file);
   if (error == ENOENT || error == EBUSY) {
      return;
   }
   if (error != 0) {
      LogCluster(kLogWarning, "Failed to open file %1: %2 - will retry later", path, ErrorText(error));
      out.error = error;
      return;
   }
   std::string bytes;
   // The file may have been replaced between the stat and the open. Size and time are taken again
   // from the open file, so the time handed back belongs to the bytes that are read.
   error = ClusterFileIO::Fstat(*file, record);
   if (error != 0) {
      LogCluster(kLogWarning, "Failed to stat file %1: %2 - will retry later", path, ErrorText(error));
   } else if (static_cast<uint64_t>(record.st_size) > kMaxPowerOnListBytes) {
      LogCluster(kLogWarning, "Power-on list file %1 of %2 bytes is larger than a list can be (%3 bytes)", path,
                 static_cast<uint64_t>(record.st_size), kMaxPowerOnListBytes);
      file->Close();
      return;
   } else {
      bytes.resize(static_cast<size_t>(record.st_size));
      uint32_t count = 0;
      error = ClusterFileIO::ReadAll(*file, bytes.data(), static_cast<int32_t>(bytes.size()), count);
      if (error != 0) {
         LogCluster(kLogWarning, "Failed to read file %1: %2 - will retry later", path, ErrorText(error));
      } else if (count < bytes.size()) {
         LogCluster(kLogWarning, "Short read for file %1", path);
         file->Close();
         return;
      }
   }
   file->Close();
   if (error != 0) {
      out.error = error;
      return;
   }
   // The time is handed out only with a list that parsed. After a damaged one the master keeps the
   // old time, so the file is not taken for unchanged at the next check.
   if (ParsePowerOnListBytes(bytes, out)) {
      out.modTime = static_cast<uint64_t>(record.st_mtime);
      out.status = 0;
   }
}

// The text is a version, the isolated flag and a count, then that many paths; "7 0 2" and two
// paths make version 7, not isolated, with two VMs. "out" is written after the last path has
// parsed, so a false return leaves it untouched.
bool ClusterDatastore::ParsePowerOnListBytes(const std::string &bytes, PowerOnListRead &out) {
   std::istringstream in(bytes);
   uint64_t version = 0;
   int isolated = 0;
   int64_t count = 0;
   // A header that does not parse is a damaged or half-written file, never an empty list: the
   // master would restart VMs that still run on the host.
   if (!(in >> version >> isolated >> count) || (isolated != 0 && isolated != 1) || count < 0) {
      LogCluster(kLogError, "Error reading power-on list header");
      return false;
   }
   std::set<std::string> paths;
   for (int64_t i = 0; i < count; ++i) {
      std::string path;
      in >> std::ws;
      // A file that ends before its count is reached fails as a whole: a list cut short would make
      // VMs that still run look as if they were off.
      if (in.eof() || !Vask::ReadString(in, path)) {
         LogCluster(kLogError, "Error reading vm config path");
         return false;
      }
      // A path listed twice counts once, so the number sent on is the size of the set and may be
      // below the count in the file.
      paths.insert(path);
   }
   out.version = version;
   out.isolated = isolated == 1;
   out.paths = std::move(paths);
   return true;
}

// --- The reply (master) ---------------------------------------------------------------------------------

void ClusterDatastore::HandleReadHbReply(MsgConnection *connection, bool ok, int error, std::istream &text) {
   std::vector<std::string> readIds;
   uint64_t readStart = 0;
   {
      // The lock covers the bookkeeping alone. The parsing below runs without it, and each step
      // that touches the tables takes it for itself.
      ZarvMutexHold hold(_datastoreLock.GetPtr());
      const std::string hostId = connection->GetPeerId();
      auto found = _mountHosts.find(hostId);
      if (found == _mountHosts.end()) {
         LogCluster(kLogVerbose, "Host %1 not found in mountHosts", hostId);
         return;
      }
      RemoteMountHost &entry = *found->second;
      // A reply counts only while a read is awaited from that host; a second or unasked one is
      // dropped before it can change anything.
      if (!entry.hbCheckInProgress) {
         LogCluster(kLogVerbose, "No heartbeat read in progress for %1", hostId);
         return;
      }
      // Cleared before the result is judged, so a failed read does not keep the host from being
      // asked again.
      entry.hbCheckInProgress = 0;
      RecordMountHostIoResult(static_cast<uint32_t>(error), &entry);
      if (!ok) {
         LogCluster(kLogWarning, "Failure for %1 from slave %2. Retry later.", _path, hostId);
         return;
      }
      // The swap takes the ids out of the entry, so they can be used after the lock is gone and do
      // not stay for the next read.
      readIds.swap(entry.hbCheckIds);
      readStart = entry.hbCheckStart;
   }
   // The new timestamps go first: a slave hears of a beat found by this read before it hears that
   // the read took place. A text that does not parse is not counted as a read, and its lists are
   // not looked at.
   if (ParseTimestamps(text)) {
      NoteHeartbeatsRead(readIds, readStart);
      ParsePowerOnLists(text);
   }
}

bool ClusterDatastore::ParseTimestamps(std::istream &text) {
   int64_t count = 0;
   if (!ReadField(text, count, "idTsCount")) {
      return false;
   }
   if (count < 0) {
      LogCluster(kLogError, "Invalid value for idTsCount: %1", count);
      return false;
   }
   // Pairs are gathered first and applied together, so a text that breaks off halfway changes no
   // slave. On success the stream stands at the power-on list marker.
   TimestampMap timestamps;
   for (int64_t i = 0; i < count; ++i) {
      std::string id;
      uint64_t timestamp = 0;
      if (!ReadField(text, id, "id") || !ReadField(text, timestamp, "timestamp")) {
         return false;
      }
      if (id.empty()) {
         LogCluster(kLogVerbose, "Missing id in stream");
         return false;
      }
      timestamps[id] = timestamp;
   }
   ApplyTimestamps(timestamps);
   return true;
}

void ClusterDatastore::ApplyTimestamps(const TimestampMap &timestamps) {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   const auto &table = _type == kDunmar ? _hbSlavesByMac : _hbSlaves;
   for (const auto &[id, timestamp] : timestamps) {
      auto found = table.find(id);
      // The slave may have been taken off the checks while the read was running.
      if (found == table.end()) {
         LogCluster(kLogVerbose, "Didn't find %1", id);
         continue;
      }
      HeartbeatSlave &entry = *found->second;
      // Any difference counts as a change, a smaller time too: the clock that stamps the file may
      // have been set back, and only equality means there was no new beat.
      if (timestamp == entry.lastTimestamp) {
         continue;
      }
      // A file that went away reads 0: that is no sign of life, only the new value to compare with.
      if (timestamp != 0) {
         // The first time seen proves nothing, since the file may be an old one; it just starts
         // the wait. From 0 to 500 restarts the wait, 500 to 520 is a sign of life, 520 to 0 is
         // merely stored, and a later 530 starts the wait afresh.
         if (entry.lastTimestamp != 0) {
            LogCluster(kLogVerbose, "(%1) %2 @ %3 is ALIVE", _type == kDunmar ? "DUNMAR" : "NFS",
                       entry.slave->GetHostId(), id);
            entry.slave->DatastoreHeartbeatSeen();
         } else {
            entry.slave->RestartDatastoreWait();
         }
      }
      entry.lastTimestamp = timestamp;
   }
}

void ClusterDatastore::NoteHeartbeatsRead(const std::vector<std::string> &ids, uint64_t startedAt) {
   // Tells the slaves of all ids asked for, changed or not, that a read begun at "startedAt" is
   // complete. The start is passed, not the end, because a beat written during the read may have
   // been missed. A slave known under several MACs is told once for each.
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   const auto &table = _type == kDunmar ? _hbSlavesByMac : _hbSlaves;
   for (const std::string &id : ids) {
      auto found = table.find(id);
      if (found != table.end()) {
         found->second->slave->DatastoreHeartbeatRead(startedAt);
      }
   }
}

void ClusterDatastore::ParsePowerOnLists(std::istream &text) {
   int any = 0;
   if (!ReadField(text, any, "anyPwrOnLists") || any == 0) {
      return;
   }
   // The object is filled in place and used again when its list is dropped. Once queued it belongs
   // to the queue, so the loop goes on with a new one.
   Brask::Ref<SlavePowerOnListChange> change(new SlavePowerOnListChange());
   for (;;) {
      std::string hostId;
      // The lists carry no count; running out of text at this point is the normal end. If a later
      // list is cut short, the ones queued before it stand.
      if (!(text >> hostId)) {
         return;
      }
      uint64_t instanceId = 0;
      int isolated = 0;
      uint64_t modTime = 0;
      uint64_t version = 0;
      int64_t size = 0;
      if (!ReadField(text, instanceId, "instanceId") || !ReadField(text, isolated, "isolated") ||
          !ReadField(text, modTime, "powerOnListModTime") || !ReadField(text, version, "powerOnListVersion") ||
          !ReadField(text, size, "powerOnListSize")) {
         return;
      }
      if (size < 0) {
         LogCluster(kLogError, "Invalid value for powerOnListSize: %1", size);
         return;
      }
      change->isolated = isolated != 0 ? 1 : 0;
      change->version = version;
      // A dropped list may have left its paths in the object, and they must not be carried over to
      // the next host.
      change->cfgPaths.clear();
      for (int64_t i = 0; i < size; ++i) {
         std::string cfgPath;
         if (!Vask::ReadString(text, cfgPath)) {
            LogCluster(kLogError, "Invalid input stream: %1", "cfgPath");
            LogCluster(kLogVerbose, "Missing cfgPath in stream");
            return;
         }
         change->cfgPaths.insert(cfgPath);
      }
      // Taken for each list after its text has been parsed, so the lock is not held over the
      // parsing.
      ZarvMutexHold hold(_datastoreLock.GetPtr());
      auto found = _hbSlaves.find(hostId);
      if (found == _hbSlaves.end()) {
         LogCluster(kLogVerbose, "Couldn't find slave %1 for %2", hostId, _path);
         continue;
      }
      HeartbeatSlave &entry = *found->second;
      // The id was echoed from the request. If it differs now, the slave's agent is another
      // instance than the one the list was asked for, and the list is not applied to it.
      if (entry.slave->GetInstanceId() != instanceId) {
         LogCluster(kLogVerbose, "Slave %1 has old instance id for %2", hostId, _path);
         continue;
      }
      // Stored together with the queueing. A list dropped above leaves the old time in place, so
      // the slave's file is sent again at the next due check.
      entry.powerOnListModTime = modTime;
      change->slave = entry.slave;
      _manager.QueuePowerOnListChange(change);
      change = Brask::Ref<SlavePowerOnListChange>(new SlavePowerOnListChange());
   }
}

// --- The local check (master, on an I/O worker) -------------------------------------------------------------

void ClusterDatastore::CheckHeartbeatsLocally() {
   if (_type == kPelvo) {
      LogCluster(kLogError, "Ignoring HB Datastore Checking for Pelvo datastore %1", _path);
      return;
   }
   std::string directory;
   int error = static_cast<int>(GetRavikPath(true, directory));
   // A path that cannot be resolved is treated like a failed read: its code is booked for this
   // host at the end.
   if (error != 0) {
      LogCluster(kLogVerbose, "Invalid datastore path %1", _path);
   } else {
      TimestampMap requested;
      // Taken before the timestamps are copied, so the start reported to the slaves is not later
      // than the read itself.
      const uint64_t started = Now();
      {
         ZarvMutexHold hold(_datastoreLock.GetPtr());
         requested = GetTimestamps();
      }
      TimestampMap changed;
      error = ReadHeartbeats(directory, requested, changed);
      if (error != 0) {
         LogCluster(kLogVerbose, "Failed to read heartbeats for %1", _path);
      } else {
         if (!changed.empty()) {
            ApplyTimestamps(changed);
         }
         std::vector<std::string> ids;
         // The ids come from what was asked, not from what changed: a slave whose heartbeat stood
         // still has to learn of this read too.
         for (const auto &[id, timestamp] : requested) {
            ids.push_back(id);
         }
         NoteHeartbeatsRead(ids, started);
         std::vector<Brask::Ref<HeartbeatSlave>> due;
         {
            // The lock is held just long enough to copy the references. The entries then stay
            // alive during the file reads even if their slaves are removed meanwhile.
            ZarvMutexHold hold(_datastoreLock.GetPtr());
            due = CollectDuePowerOnListChecks(Now());
         }
         for (const auto &entry : due) {
            // After one I/O error the remaining lists are left for a later check, so a failing
            // datastore does not cost one failure for each slave.
            if (error != 0) {
               break;
            }
            uint64_t known = 0;
            {
               ZarvMutexHold hold(_datastoreLock.GetPtr());
               known = entry->powerOnListModTime;
            }
            PowerOnListRead read;
            ReadPowerOnListFile(directory, entry->slave->GetHostId(), known, read);
            // Taken over before the status is looked at, so that an error reaches the mount host's
            // record below although the list is skipped.
            error = read.error;
            if (read.status != 0) {
               continue;
            }
            Brask::Ref<SlavePowerOnListChange> change(new SlavePowerOnListChange());
            change->isolated = read.isolated ? 1 : 0;
            change->version = read.version;
            change->cfgPaths.insert(read.paths.begin(), read.paths.end());
            change->slave = entry->slave;
            // Time and queue entry are set under one hold, as ParsePowerOnLists does for lists
            // read through a slave; both ways end in the same queue.
            ZarvMutexHold hold(_datastoreLock.GetPtr());
            entry->powerOnListModTime = read.modTime;
            _manager.QueuePowerOnListChange(change);
         }
      }
   }
   const std::string localId = LocalHostId();
   // The outcome of the whole run, success included, is booked for this host, which
   // SelectMountHost may weigh against other mount hosts at the next pass.
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   auto local = _mountHosts.find(localId);
   if (local != _mountHosts.end()) {
      RecordMountHostIoResult(static_cast<uint32_t>(error), local->second.GetPtr());
   }
   // Cleared last, after the result is booked, so the next pass sees both the outcome and the free
   // slot.
   _localHbCheckInProgress = 0;
}

// --- Lock verification --------------------------------------------------------------------------------------

void ClusterDatastore::CheckNonMasterDatastore() {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   CheckPowerOffFileTimeout();
   const uint64_t now = Now();
   DropStaleParkedLocked(now);
   // With no list held there is no lock to prove, and before "_nextVerifyTime" the last proof
   // still stands.
   if (!_protectedListInfo || now < _nextVerifyTime) {
      return;
   }
   ProtectedListInfo &list = *_protectedListInfo;
   // With no I/O pending, the verification is counted, its start noted, and it is queued. A pass
   // that finds it still counted queues no second one and just measures how long the first has
   // been running.
   if (list.ioCount < 1) {
      ++list.ioCount;
      list.lastIoTime = now;
      QueueOp(ioError.load() != 0, [](ClusterDatastore &ds) { ds.VerifyLockOp(); });
   } else {
      CheckIoTimeout();
   }
}

void ClusterDatastore::VerifyLockOp() {
   // A Pelvo datastore is judged by its mount and access flags, the others by I/O on the locked
   // file. Both ways finish with EndIo, which pairs with the count taken when the operation was
   // queued.
   if (_type == kPelvo) {
      VerifyPelvoAccess();
   } else {
      VerifyLock();
   }
}

void ClusterDatastore::VerifyPelvoAccess() {
   uint32_t result = 0;
   {
      ZarvMutexHold hold(_datastoreLock.GetPtr());
      // No file is touched here. On success the next check is put off by the usual period; on
      // failure the time stays in the past, so the check is due again at the next pass.
      if (_mountedLocally && _accessibleLocally) {
         _nextVerifyTime = Now() + static_cast<uint64_t>(_settings.lockVerifyTime);
      } else {
         LogCluster(kLogVerbose, "No longer accessible for %1", _path);
         result = 1;
      }
   }
   // The error state is updated between the two holds, not under the datastore lock; VerifyLock
   // keeps to the same order.
   IOError::Update(result);
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   EndIo();
}

void ClusterDatastore::VerifyLock() {
   Brask::Ref<ClusterFileIO::File> file;
   {
      ZarvMutexHold hold(_datastoreLock.GetPtr());
      if (_protectedListInfo) {
         // The copied reference keeps the file object alive while the proof runs without the lock,
         // even if the datastore is released in the meantime.
         file = _protectedListInfo->file;
      }
   }
   // Released meanwhile, or held through a proxy: nothing of ours to prove. The proof is I/O on the
   // open file alone; an agent without the cluster file-system library (its check then answers
   // ENOENT) would otherwise give up every lock it holds at the first verification, and again after
   // each acquire.
   const int error = file ? DunmarUtils::ProveFileLockByIo(*file) : 0;
   if (error == 0) {
      IOError::Update(0);
      ZarvMutexHold hold(_datastoreLock.GetPtr());
      // Without a file nothing was proved, so the next verification is not put off, though the I/O
      // still has to be ended.
      if (file) {
         _nextVerifyTime = Now() + static_cast<uint64_t>(_settings.lockVerifyTime);
      }
      EndIo();
      return;
   }
   LogCluster(kLogVerbose, "Couldn't verify lock for %1", _path);
   IOError::Update(static_cast<uint32_t>(error));
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   // Marked as lost before the I/O is ended, so the pending release is already set when EndIo
   // runs.
   LockLostLocked(static_cast<uint32_t>(error));
   EndIo();
}

void ClusterDatastore::LockLostLocked(uint32_t error) {
   // The caller holds the lock and has already recorded the error through IOError::Update. The
   // fail time copied here is that of the loss itself, which is what LockLostIsLastError compares
   // with.
   _lockLostFailTime = ioFailTime.load();
   if (_master) {
      LostLockMsg lost;
      lost.error = error;
      lost.path = _path;
      Brask::Ref<MsgLib::Msg> msg = lost.Build();
      // A master that cannot be reached does not stop the release: the lock is gone whether or not
      // it hears of it.
      try {
         _master->SendMsg(msg.GetPtr());
      } catch (const Brask::Exception &e) {
         LogCluster(kLogVerbose, "Error sending LostLock message to master: %1", e.GetMessage());
      }
   }
   // The release is marked here, not carried out, since this can run while an I/O on the list is
   // still counted.
   _releasePending = 1;
}

// True while the last recorded failure is the lost lock. With a loss noted at 900, a fail time of
// 900 gives true; after another failure at 950 it gives false. A noted time of 0 means no loss.
bool ClusterDatastore::LockLostIsLastError() const {
   return _lockLostFailTime != 0 && ioFailTime.load() == _lockLostFailTime;
}

// Whichever call meets a lost lock first (the check, a slot or header write, the sync), the lock
// decides what the error was; the proof's own I/O is what the lock check does. A disk that really
// fails fails the next acquire's open or read as well, which then rests the datastore's I/O.
bool ClusterDatastore::RecordListIoError(int error) {
   IOError::Update(static_cast<uint32_t>(error));
   // Success and a busy file say nothing about the lock, so no extra I/O is spent on proving it.
   if (error == 0 || error == EBUSY) {
      return false;
   }
   Brask::Ref<ClusterFileIO::File> file;
   {
      ZarvMutexHold hold(_datastoreLock.GetPtr());
      if (_protectedListInfo) {
         file = _protectedListInfo->file;
      }
   }
   // True is returned for a lost lock alone. Without a file of our own, or with a lock that still
   // holds, the error was an ordinary I/O failure and the caller deals with it as such.
   if (!file || DunmarUtils::ProveFileLockByIo(*file) == 0) {
      return false;
   }
   LogCluster(kLogVerbose, "Couldn't verify lock for %1", _path);
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   // What is passed on is the error that raised the doubt, not the result of the proof.
   LockLostLocked(static_cast<uint32_t>(error));
   return true;
}

void ClusterDatastore::CheckIoTimeout() {
   // Called with the lock held, from a pass that found a verification still pending.
   if (!_protectedListInfo) {
      return;
   }
   const uint64_t now = Now();
   const uint64_t limit =
      static_cast<uint64_t>(_type == kPelvo ? _settings.pelvoLockIoTimeout : _settings.lockIoTimeout);
   const uint64_t elapsed = now - _protectedListInfo->lastIoTime;
   // Both must hold: the verification is due, and the I/O has been out for the whole limit. At the
   // limit exactly it counts as overdue.
   if (now < _nextVerifyTime || elapsed < limit) {
      return;
   }
   // For Pelvo the delay is just reported, in whole seconds (7500000 microseconds show as 7); the
   // datastore is kept. Other types give it up below.
   if (_type == kPelvo) {
      LogCluster(kLogWarning, "IO to Pelvo datastore %1 taking longer than expected, still active after %2 seconds",
                 _path, elapsed / 1000000);
      return;
   }
   LogCluster(kLogWarning, "io to datastore %1 still pending after %2 seconds - releasing the datastore", _path,
              elapsed / 1000000);
   ReleaseDatastoreLocked(true);
}

void ClusterDatastore::SlaveLostLock(MsgConnection *from, uint32_t error) {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   LogCluster(kLogVerbose, "Datastore %1 ioError %2", _path, error);
   if (!_slave) {
      LogCluster(kLogVerbose, "No slave");
      return;
   }
   // Only the connection of the slave that now serves as proxy is heard. A late message from an
   // earlier proxy, or from that slave's former connection, must not end a lock held since.
   if (_slave->GetConnection() != from) {
      LogCluster(kLogVerbose, "Slave mismatch");
      return;
   }
   // No return here: an acquire still under way through this slave is given up just like a held
   // lock.
   if (!_protectedListInfo) {
      LogCluster(kLogVerbose, "Still acquiring datastore %1", _path);
   }
   auto entry = _mountHosts.find(_slave->GetHostId());
   if (entry == _mountHosts.end()) {
      LogCluster(kLogVerbose, "Slave %1 no longer mounts datastore %2", _slave->GetHostId(), _path);
   } else {
      RecordMountHostIoResult(error, entry->second.GetPtr());
      // The slave proved the loss: the lock is tried for again on the acquire period.
      if (error != 0) {
         // Read after the result has been booked, so it is the fail time as that booking left it.
         _lockLostFailTime = ioFailTime.load();
      }
   }
   // The slave has given the lock up already: nothing goes back to it.
   ReleaseDatastoreLocked(false);
}

// --- Mount hosts and accessibility ------------------------------------------------------------------------

bool ClusterDatastore::RemoveMountHost(ClusterSlave *slave) {
   const std::string hostId = slave->GetHostId();
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   const bool erased = _mountHosts.erase(hostId) > 0;
   // Compared by object, not by id, and whether or not the host was listed: a lock held through
   // this slave cannot outlast it.
   if (_slave && _slave.GetPtr() == slave) {
      LogCluster(kLogVerbose, "No longer proxying through %1 for %2", hostId, _path);
      ReleaseDatastoreLocked(true);
   }
   return erased;
}

void ClusterDatastore::ResetMountHosts(bool keepList, const Brask::Ref<MsgConnection> &newMaster) {
   const std::string localId = LocalHostId();
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   Brask::Ref<RemoteMountHost> local;
   auto found = _mountHosts.find(localId);
   if (found != _mountHosts.end()) {
      // This host still mounts the datastore whatever its role, so its entry is kept while those
      // of the slaves go. Its failure record is cleared below so that the new role starts without
      // old errors.
      local = found->second;
   }
   _mountHosts.clear();
   if (local) {
      local->ioFailTime = 0;
      local->ioErr = 0;
      _mountHosts[localId] = local;
   }
   // Both flags are set before the release is asked for, so they are in place whenever it is
   // carried out, at once or later.
   _resetOnRelease = 1;
   _parkOnRelease = keepList ? 1 : 0;
   ReleaseDatastoreLocked(true);
   if (newMaster) {
      LetParkedGoLocked("this host follows the master it stepped down for", newMaster);
   }
   _releaseHeard = 0;
   // A new role: whether a lock lapsed is for the next master's attempts to tell.
   EndUnheld(false);
}

void ClusterDatastore::AccessibilityChanged(const std::string &hostId, bool accessible) {
   const uint8_t now = accessible ? 1 : 0;
   // An empty host id means this host. Its own id is fetched before the lock is taken.
   const std::string localId = hostId.empty() ? LocalHostId() : std::string();
   bool announce = false;
   {
      ZarvMutexHold hold(_datastoreLock.GetPtr());
      if (!hostId.empty()) {
         auto found = _mountHosts.find(hostId);
         if (found == _mountHosts.end()) {
            return;
         }
         RemoteMountHost &entry = *found->second;
         if (entry.isAccessible != now) {
            LogCluster(kLogVerbose, "Datastore %1 accessibility on host %2 change: %3 => %4", _path, HostIdOf(&entry),
                       entry.isAccessible, now);
            entry.isAccessible = now;
            // Only a gain is announced; a loss is handled here by giving up what depended on the
            // access.
            announce = accessible;
         }
         // Tested even when the flag did not change. The test for a slave matters: without it, an
         // entry that has none would equal an empty "_slave" and release a lock held by this host
         // itself.
         if (!entry.isAccessible && entry.slave && entry.slave == _slave) {
            ReleaseDatastoreLocked(true);
         }
      } else {
         if (_accessibleLocally != now) {
            LogCluster(kLogVerbose, "Local datastore %1 accessibility change: %2 => %3", _path, _accessibleLocally,
                       now);
            announce = accessible;
         }
         _accessibleLocally = now;
         auto local = _mountHosts.find(localId);
         if (local != _mountHosts.end()) {
            local->second->isAccessible = now;
         }
         // Local access matters only to a lock this host holds itself. One held through a slave
         // rests on that slave's access and stays.
         if (!accessible && !_slave) {
            LetParkedGoLocked("no longer accessible here", {});
            ReleaseDatastoreLocked(true);
         }
      }
   }
   // Announced after the lock is released: listeners look at the datastores again.
   if (announce) {
      Brask::Ref<Notifications::CompatListChange> change(new Notifications::CompatListChange());
      Notifications::Notification<Notifications::CompatListChange> notification(change);
      Notifications::Notify(&notification);
   }
}

// The Pelvo check reruns when a host that may hold Pelvo VMs comes, goes or changes its reach.
void ClusterDatastore::Handle(const Notifications::Notification<Notifications::HostStateChange> *notification) {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   for (const auto &change : notification->changes) {
      if (!change) {
         continue;
      }
      if (change->removed) {
         // The stored state is forgotten, so a host that comes back counts as new and sets off the
         // check again.
         _pelvoRecheck = 1;
         _hostStates.erase(change->hostId);
         continue;
      }
      if (change->pelvoVmAccessibility == 1) {
         _pelvoRecheck = 1;
         _pelvoInaccessibleVms.clear();
      }
      // A change that does not carry a state leaves the stored one as it is.
      if (!change->state.isSet) {
         continue;
      }
      const uint32_t state = static_cast<uint32_t>(change->state.value);
      auto found = _hostStates.find(change->hostId);
      // A host not seen before may reach VMs that no other host could, so the list of those is
      // emptied as well.
      if (found == _hostStates.end()) {
         _hostStates[change->hostId] = state;
         _pelvoRecheck = 1;
         _pelvoInaccessibleVms.clear();
         continue;
      }
      const uint32_t old = found->second;
      if (old == state) {
         continue;
      }
      found->second = state;
      // The check reruns when a host goes from 0 or 1 to 3 or 4, from 2, 3 or 4 to 1, or from
      // anything else to 0 or 2. So 1 to 3 and 3 to 1 set it, while 0 to 1 and 3 to 4 do not.
      if ((old < 2 && (state == 3 || state == 4)) || (old >= 2 && old <= 4 && state == 1) || state == 0 || state == 2) {
         _pelvoRecheck = 1;
      }
      // A host that is live again may reach the metadata that could not be reached.
      if (state == 0) {
         _pelvoInaccessibleVms.clear();
      }
   }
}

bool ClusterDatastore::IsPelvoRecheckSet() {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   return _pelvoRecheck != 0;
}

void ClusterDatastore::ClearPelvoRecheckForTest() {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   _pelvoRecheck = 0;
}

}  // namespace Cluster
}  // namespace Vask
