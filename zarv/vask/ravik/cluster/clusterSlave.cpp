#include "zarv/vask/ravik/cluster/clusterSlave.h"

#include <endian.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/thread.h"
#include "vask/vaskTypes.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"
#include "zarv/vask/ravik/cluster/dunmarUtils.h"
#include "zarv/vask/ravik/msg/msgConnection.h"
#include "zarv/vask/ravik/msg/msgLib.h"

using namespace Brask;
using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;

namespace Vask {
namespace Cluster {

namespace {

uint64_t Now() { return static_cast<uint64_t>(System::GetMonotonicMicros()); }

// Elapsed time as a signed value, so that a time taken after now (a racing event) reads as negative.
int64_t Since(uint64_t now, uint64_t then) { return static_cast<int64_t>(now - then); }

std::vector<std::string> Strings(const Ref<Pektra::Array<std::string>> &array) {
   return array ? array->GetValues() : std::vector<std::string>();
}

// The record's lists are read without the creating accessors: records are shared and never changed.
std::vector<std::string> HeartbeatDatastoresOf(const ClusterHostInfo *record) {
   return record && record->hostInfo ? Strings(record->hostInfo->heartbeatDatastore) : std::vector<std::string>();
}

std::vector<std::string> MacsOf(const ClusterHostInfo *record) {
   return record && record->hostInfo ? Strings(record->hostInfo->mac) : std::vector<std::string>();
}

int64_t WholeSeconds(int64_t micros) { return micros / 1000000; }

// Moves a time taken before a stall of lost microseconds on by the stall, never past now. A time
// that another thread has taken since (after the return) is not replaced.
void SkipStallOf(std::atomic<uint64_t> &time, uint64_t lost, uint64_t now) {
   uint64_t then = time.load();
   if (then < now) {
      time.compare_exchange_strong(then, now - then > lost ? then + lost : now);
   }
}

}  // namespace

ClusterSlave::ClusterSlave(ClusterManagerServices *manager, uint64_t serial, const Ref<MsgConnection> &connection,
                           const Ref<ClusterHostInfo> &record, uint64_t electionId, int64_t creationTime,
                           const uint8_t *uuid)
    : _manager(manager),
      _serial(serial),
      _connection(connection),
      _hostId(record && record->hostInfo ? record->hostInfo->hostId : std::string()),
      _lastHeartbeatReply(Now()),
      _electionId(electionId),
      _creationTime(creationTime),
      _hostRecord(record) {
   if (uuid != nullptr) {
      std::memcpy(_uuid, uuid, sizeof(_uuid));
      _hasUuid = true;
   }
   Ref<ClusterPing> ping = _manager->GetPing();
   if (ping) {
      ping->CreatePinger(record ? record->addresses : std::vector<Ref<HostAddrInfo>>(), _hostId,
                         _manager->GetPingReplyCallback(), _pinger);
   }
}

ClusterSlave::~ClusterSlave() {
   if (_pinger) {
      _pinger->Stop();
   }
}

// --- Messages ---------------------------------------------------------------------------------

void ClusterSlave::SendToConnection(MsgLib::Msg *msg) {
   if (!_connection) {
      throw NotInitializedException();
   }
   _connection->SendMsg(msg);
}

void ClusterSlave::SendMsg(MsgLib::Msg *msg) {
   try {
      SendToConnection(msg);
   } catch (const Exception &e) {
      LogCluster(kLogError, "Error %1 sending message to slave @ %2", &e, _hostId);
      _connectionDead.store(true);
      throw;
   }
}

// --- Events -----------------------------------------------------------------------------------

void ClusterSlave::HeartbeatReplied() {
   _heartbeatReplies.fetch_add(1);
   _lastHeartbeatReply.store(Now());
   _heartbeatPending.store(false);
}

void ClusterSlave::SetConnectionDead() { _connectionDead.store(true); }

void ClusterSlave::IcmpReplied() {
   _icmpReplied.store(true);
   _icmpTime.store(Now());
}

void ClusterSlave::DatastoreHeartbeatSeen() {
   _datastoreCheckTime.store(Now());
   _datastoreHeartbeating.store(true);
}

void ClusterSlave::RestartDatastoreWait() { _datastoreCheckTime.store(Now()); }

void ClusterSlave::DatastoreHeartbeatRead(uint64_t startedAt) {
   uint64_t last = _lastDatastoreRead.load();
   while (last < startedAt && !_lastDatastoreRead.compare_exchange_weak(last, startedAt)) {
   }
}

bool ClusterSlave::RemoveHeartbeatDatastore(const std::string &datastore) {
   std::lock_guard<std::mutex> hold(_recordLock);
   return _heartbeatDatastores.erase(datastore) != 0;
}

// --- The decision pass ------------------------------------------------------------------------

void ClusterSlave::Check() {
   const SlaveLivenessSettings settings = _manager->GetSlaveLivenessSettings();
   if (_state.load() == kSlaveLive) {
      CheckNetworkHeartbeat(settings, Now());
   }
   if (_icmpPinging.load()) {
      CheckIcmp(settings, Now());
   }
   if (_state.load() == kSlaveDead && _icmpReplied.load()) {
      CheckDeadSlaveAnswers();
   }
   if (_datastoreChecking.load() && !_icmpPinging.load()) {
      CheckDatastores(settings, Now());
   }
}

void ClusterSlave::CheckNetworkHeartbeat(const SlaveLivenessSettings &settings, uint64_t now) {
   if (_connectionDead.load()) {
      LogCluster(kLogError, "Dead connection for slave @ %1", _hostId);
      _manager->MarkSlaveUnreachable(this);
      return;
   }
   int64_t elapsed = Since(now, _lastHeartbeatReply.load());
   if (elapsed > settings.hostTimeout) {
      LogCluster(kLogError, "Timeout for slave @ %1", _hostId);
      _manager->MarkSlaveUnreachable(this);
      return;
   }
   if (_heartbeatPending.load()) {
      LogCluster(kLogVerbose, "Heartbeat still pending for slave @ %1", _hostId);
      if (elapsed > settings.datastoreHBCheckingStartTime) {
         StartHeartbeatChecks();
      }
      return;
   }
   if (_datastoreChecking.load()) {
      StopHeartbeatChecks();  // the slave answers again
   }
   _heartbeatPending.store(true);
   try {
      Ref<MsgLib::Msg> heartbeat(new MsgLib::Msg(0, kHeartbeatMsg));
      SendToConnection(heartbeat.GetPtr());
   } catch (const Exception &e) {
      LogCluster(kLogError, "Error %1 sending message to slave @ %2", &e, _hostId);
      _heartbeatPending.store(false);
      _manager->MarkSlaveUnreachable(this);
      return;
   }
   if (Since(now, _lastTimeMessage.load()) > settings.stateLogInterval) {
      _lastTimeMessage.store(now);
      try {
         Ref<MsgLib::Msg> stamp(new MsgLib::Msg(8, kTimestampMsg));
         uint64_t wall = htole64(static_cast<uint64_t>(System::GetClock().WallMicros()));
         std::memcpy(stamp->GetBody(), &wall, sizeof(wall));
         SendToConnection(stamp.GetPtr());
      } catch (const Exception &e) {
         LogCluster(kLogError, "Error %1 sending message to slave @ %2", &e, _hostId);
      }
   }
}

void ClusterSlave::CheckIcmp(const SlaveLivenessSettings &settings, uint64_t now) {
   StartHeartbeatChecks();  // datastore checks run beside the ICMP phase
   if (_pinger && _pinger->IsRunning()) {
      if (Since(now, _icmpTime.load()) > settings.icmpPingTimeout) {
         EndIcmpPhase(settings);
      }
      return;
   }
   if (settings.icmpPingTimeout <= 0) {
      if (Since(now, _icmpTime.load()) > settings.icmpPingTimeout) {
         EndIcmpPhase(settings);
      }
      return;
   }
   LogCluster(kLogVerbose, "Beginning ICMP pings every %1 microseconds to %2", settings.icmpPingInterval, _hostId);
   try {
      if (!_pinger) {
         throw NotInitializedException();
      }
      _pinger->Start(static_cast<uint32_t>(settings.icmpPingInterval));
   } catch (const Exception &e) {
      LogCluster(kLogError, "Failed to create pinger for %1 : %2", _hostId, &e);
      // A pinger that cannot start would keep the phase open for ever: it counts from the first
      // failure instead, and its time-out ends it as silence would.
      if (!_icmpStartFailing.exchange(true)) {
         _icmpTime.store(now);
      } else if (Since(now, _icmpTime.load()) > settings.icmpPingTimeout) {
         _icmpStartFailing.store(false);
         EndIcmpPhase(settings);
      }
      return;
   }
   _icmpStartFailing.store(false);
   _icmpReplied.store(false);
   _icmpTime.store(now);
}

void ClusterSlave::EndIcmpPhase(const SlaveLivenessSettings &settings) {
   LogCluster(kLogVerbose, "Waited %1 seconds for icmp ping reply for host %2", WholeSeconds(settings.icmpPingTimeout),
              _hostId);
   if (_pinger) {
      _pinger->Stop();
   }
   if (_datastoreChecking.load()) {
      LogCluster(kLogVerbose, "Checking for Partition");
   } else {
      LogCluster(kLogVerbose, "No datastore heartbeat checking => Dead");
      DeclareDead(settings);
   }
   _icmpPinging.store(false);
}

void ClusterSlave::CheckDeadSlaveAnswers() {
   LogCluster(kLogVerbose, "Dead slave %1 responded to icmp ping - going to RAVIKUnreachable", _hostId);
   ChangeState(kSlaveUnreachable);
   _icmpPinging.store(true);
   if (_pinger) {
      _pinger->Stop();  // the next ICMP step starts it again at the ICMP phase's interval
   }
}

void ClusterSlave::CheckDatastores(const SlaveLivenessSettings &settings, uint64_t now) {
   const int64_t afterDeath = settings.afterDeathHeartbeatTimeout;
   if (_state.load() != kSlaveDead) {
      if (Since(now, _datastoreCheckTime.load()) > settings.datastoreHeartbeatTimeout &&
          !AwaitsReadAfterStall(settings, now)) {
         LogCluster(kLogVerbose, "Waited %1 seconds for disk heartbeat for host %2 - declaring dead",
                    WholeSeconds(settings.datastoreHeartbeatTimeout), _hostId);
         DeclareDead(settings);
         if (afterDeath == 0) {
            StopHeartbeatChecks();
            return;
         }
         _datastoreHeartbeating.store(false);
         _deathTime.store(now);
      } else if (_state.load() != kSlavePartitioned && _datastoreHeartbeating.load()) {
         ChangeState(kSlavePartitioned);
      }
   } else if (_datastoreHeartbeating.load()) {
      LogCluster(kLogVerbose, "Slave %1 heartbeating again => Dead to Partitioned", _hostId);
      ChangeState(kSlavePartitioned);
      StopHeartbeatChecks();
      StartHeartbeatChecks();  // with a fresh check time
   } else if (Since(now, _deathTime.load()) > afterDeath) {
      LogCluster(kLogVerbose, "No heartbeat for %1 for %2 seconds - stop checking for partition", _hostId,
                 WholeSeconds(afterDeath));
      StopHeartbeatChecks();
   }
   if (_datastoreChecking.load()) {
      size_t listed = HeartbeatDatastoresOf(GetHostRecord().GetPtr()).size();
      size_t checked;
      {
         std::lock_guard<std::mutex> hold(_recordLock);
         checked = _heartbeatDatastores.size();
      }
      if (listed > checked) {
         StartHeartbeatChecks();
      }
   }
}

// --- State changes ----------------------------------------------------------------------------

void ClusterSlave::SkipStall(int64_t lost) {
   if (lost <= 0) {
      return;
   }
   const uint64_t now = Now();
   SkipStallOf(_lastHeartbeatReply, static_cast<uint64_t>(lost), now);
   SkipStallOf(_icmpTime, static_cast<uint64_t>(lost), now);
   SkipStallOf(_deathTime, static_cast<uint64_t>(lost), now);
   // Not started again: a wait started anew at every stop would never end under stops that come
   // more often than it lasts.
   SkipStallOf(_datastoreCheckTime, static_cast<uint64_t>(lost), now);
   const uint64_t last = _stallEnd.exchange(now);
   if (last == 0 || _lastDatastoreRead.load() >= last) {
      _unreadSince.store(now);
   } else {
      SkipStallOf(_unreadSince, static_cast<uint64_t>(lost), now);
   }
}

bool ClusterSlave::AwaitsReadAfterStall(const SlaveLivenessSettings &settings, uint64_t now) const {
   // The slave's heartbeats written while the master was stopped have not been read: only a read
   // begun since the return can tell they stopped. Reads that keep failing hold the verdict no
   // longer than a whole wait of the master's running time, as they would have without the stops.
   return _lastDatastoreRead.load() < _stallEnd.load() &&
          Since(now, _unreadSince.load()) <= settings.datastoreHeartbeatTimeout;
}

void ClusterSlave::ChangeState(uint32_t state) {
   _state.store(state);
   _manager->QueueSlaveStateChange(this, state);
}

void ClusterSlave::MarkUnreachableOrDead() {
   if (_state.load() != kSlaveLive) {
      return;
   }
   const SlaveLivenessSettings settings = _manager->GetSlaveLivenessSettings();
   if (settings.icmpPingTimeout != 0) {
      LogCluster(kLogVerbose, "Marking slave %1 as unreachable", _hostId);
      ChangeState(kSlaveUnreachable);
      _icmpPinging.store(true);
   } else {
      LogCluster(kLogVerbose, "Marking slave %1 as dead", _hostId);
      StopHeartbeatChecks();
      DeclareDead(settings);
   }
   _manager->ReleaseSlaveProxies(this);
}

void ClusterSlave::DeclareDead(const SlaveLivenessSettings &settings) {
   if (settings.deadIcmpPingInterval > 0) {
      try {
         if (!_pinger) {
            throw NotInitializedException();
         }
         _pinger->Start(static_cast<uint32_t>(settings.deadIcmpPingInterval));
      } catch (const Exception &e) {
         // Unpinged, the slave is still dead; only an answer could have told otherwise.
         LogCluster(kLogError, "Failed to create pinger for %1 : %2", _hostId, &e);
      }
      _icmpReplied.store(false);
   }
   ChangeState(kSlaveDead);
}

// --- Datastore heartbeat checks ---------------------------------------------------------------

void ClusterSlave::StartListedDatastores(const std::vector<std::string> &names) {
   for (const std::string &name : names) {
      {
         std::lock_guard<std::mutex> hold(_recordLock);
         if (_heartbeatDatastores.count(name) != 0) {
            continue;
         }
      }
      if (_manager->StartHBDatastoreChecking(name, this)) {
         std::lock_guard<std::mutex> hold(_recordLock);
         _heartbeatDatastores.insert(name);
         _datastoreCheckTime.store(Now());
      }
   }
}

void ClusterSlave::StartHeartbeatChecks() {
   std::vector<std::string> listed = HeartbeatDatastoresOf(GetHostRecord().GetPtr());
   if (listed.empty()) {
      return;
   }
   size_t checked;
   {
      std::lock_guard<std::mutex> hold(_recordLock);
      checked = _heartbeatDatastores.size();
   }
   if (checked < listed.size()) {
      StartListedDatastores(listed);
   }
   if (!_datastoreChecking.load()) {
      LogCluster(kLogVerbose, "Starting datastore heartbeat checking for slave %1", _hostId);
      _datastoreChecking.store(true);
      _datastoreCheckTime.store(Now());
   }
}

void ClusterSlave::StopDatastore(const std::string &name) {
   LogCluster(kLogVerbose, "%1 %2", _hostId, name);
   _manager->StopHBDatastoreChecking(name, this);
}

void ClusterSlave::StopHeartbeatChecks() {
   if (!_datastoreChecking.load()) {
      return;
   }
   LogCluster(kLogVerbose, "Stopping datastore heartbeat checks for slave %1", _hostId);
   std::unordered_set<std::string> names;
   {
      std::lock_guard<std::mutex> hold(_recordLock);
      names.swap(_heartbeatDatastores);
   }
   for (const std::string &name : names) {
      StopDatastore(name);
   }
   _datastoreChecking.store(false);
}

void ClusterSlave::UpdateHostRecord(const Ref<ClusterHostInfo> &record) {
   Ref<ClusterHostInfo> current = GetHostRecord();
   if (!_datastoreChecking.load()) {
      std::lock_guard<std::mutex> hold(_recordLock);
      _hostRecord = record;
      return;
   }
   // The datastore checks know the slave's heartbeat by its MACs: another MAC list restarts them.
   std::vector<std::string> oldMacs = MacsOf(current.GetPtr());
   std::vector<std::string> newMacs = MacsOf(record.GetPtr());
   bool macsChanged = oldMacs.size() != newMacs.size();
   for (const std::string &mac : oldMacs) {
      if (std::find(newMacs.begin(), newMacs.end(), mac) == newMacs.end()) {
         LogCluster(kLogVerbose, "Mac %1 not present in new mac list", mac);
         macsChanged = true;
         break;
      }
   }
   if (macsChanged) {
      StopHeartbeatChecks();
      {
         std::lock_guard<std::mutex> hold(_recordLock);
         _hostRecord = record;
      }
      StartHeartbeatChecks();
      return;
   }
   std::vector<std::string> oldNames = HeartbeatDatastoresOf(current.GetPtr());
   std::vector<std::string> newNames = HeartbeatDatastoresOf(record.GetPtr());
   std::vector<std::string> added;
   for (const std::string &name : newNames) {
      if (std::find(oldNames.begin(), oldNames.end(), name) == oldNames.end()) {
         added.push_back(name);
      }
   }
   StartListedDatastores(added);
   for (const std::string &name : oldNames) {
      if (std::find(newNames.begin(), newNames.end(), name) != newNames.end()) {
         continue;
      }
      bool wasChecked;
      {
         std::lock_guard<std::mutex> hold(_recordLock);
         wasChecked = _heartbeatDatastores.erase(name) != 0;
      }
      if (wasChecked) {
         _manager->StopHBDatastoreChecking(name, this);
      }
   }
   std::lock_guard<std::mutex> hold(_recordLock);
   _hostRecord = record;
}

// --- State ------------------------------------------------------------------------------------

Ref<ClusterHostInfo> ClusterSlave::GetHostRecord() const {
   std::lock_guard<std::mutex> hold(_recordLock);
   return _hostRecord;
}

std::vector<std::string> ClusterSlave::GetHeartbeatDatastores() const {
   std::lock_guard<std::mutex> hold(_recordLock);
   std::vector<std::string> names(_heartbeatDatastores.begin(), _heartbeatDatastores.end());
   std::sort(names.begin(), names.end());
   return names;
}

void ClusterSlave::Dump(Writer &writer, const std::string &prefix) {
   uint64_t now = Now();
   Format(writer, "%1Slave @ hostId=%2", prefix, _hostId);
   if (_connection) {
      std::string address;
      uint32_t port = 0;
      _connection->GetPeerAddress(address, port);
      if (!address.empty()) {
         Format(writer, " ipAddr=%1 port=%2", address, port);
      }
   }
   writer.Write("\n", 1);
   std::string indent = prefix + "   ";
   uint32_t state = _state.load();
   Format(writer, "%1state=%2 electionId=%3\n", indent, SlaveStateToString(state), _electionId);
   if (state == kSlaveLive) {
      Format(writer, "%1netHeartbeat: timeSinceLastReply=%2 pending=%3 count=%4\n", indent,
             Since(now, _lastHeartbeatReply.load()), _heartbeatPending.load(), _heartbeatReplies.load());
      if (_hasUuid) {
         DunmarUtils::HostUUID uuid;
         std::memcpy(uuid.bytes, _uuid, sizeof(uuid.bytes));
         std::ostringstream text;
         DunmarUtils::DumpHostUUID(uuid, text, indent);
         writer.Write(text.str().data(), static_cast<int32_t>(text.str().size()));
      }
   } else if (state == kSlaveUnreachable) {
      Format(writer, "%1icmpPing: timeSinceLastReply=%2\n", indent, Since(now, _icmpTime.load()));
   }
}

}  // namespace Cluster
}  // namespace Vask
