// The cluster manager's one listener for the messages between agents: it checks each message's
// length, handles the slave, confirm, heartbeat, timestamp and test-ping messages itself and hands
// the others to their handlers. It runs on the thread that completed the read, so it never blocks
// on the network and holds the host-list lock and the cluster lock only briefly, never both.

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/ssl/sslBindingInfo.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/thread.h"
#include "vask/vaskTypes.h"
#include "zarv/common/clusterBytes.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"
#include "zarv/vask/ravik/cluster/clusterSettings.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"
#include "zarv/vask/ravik/cluster/dunmarUtils.h"
#include "zarv/vask/ravik/msg/msgConnection.h"

using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;

namespace Vask {
namespace Cluster {

namespace {

enum MsgType : uint32_t {
   kSlaveMsg = 0,
   kConfirmMsg = 1,
   kHeartbeatReply = 2,
   kHeartbeat = 3,
   kTimestamp = 4,
   kPing = 15,
   kPingReply = 16,
   kDatastoreReleased = 18,
   kAcquireDatastore = 19,
   kAcquireDatastoreReply = 20,
   kProtectionChange = 21,
   kProtectionChangeReply = 22,
   kLostLock = 23,
   kReadHeartbeat = 24,
   kReadHeartbeatReply = 25,
   kKvStoreProposal = 30,
   kKvStoreProposalReply = 31,
};

// In the order they are registered.
constexpr uint32_t kTypes[] = {0, 2, 3, 4, 1, 15, 16, 18, 19, 20, 21, 22, 23, 24, 25, 30, 31};

// The slave message's fixed part after the header: election id, UUID flag and bytes, padding and
// the host id's length.
constexpr uint32_t kSlaveFixed = 32;
constexpr uint32_t kPingFixed = 16;

bool IsDispatchedType(uint32_t type) {
   for (uint32_t known : kTypes) {
      if (known == type) {
         return true;
      }
   }
   return false;
}

// Whether a fixed-length datastore message has its length; a bad one is logged.
bool ExactLength(uint32_t payload, uint32_t required, const char *name) {
   if (payload == required) {
      return true;
   }
   LogCluster(kLogVerbose, "Bad length (%1 != %2) for %3 message", payload, required, name);
   return false;
}

}  // namespace

void ClusterManagerImpl::RegisterMessageTypes() {
   // The manager lives as long as the process, so the listener may hold it bare.
   MsgLib::Listener listener([this](MsgConnection *connection, MsgLib::Msg *msg) { ReadComplete(connection, msg); });
   for (uint32_t type : kTypes) {
      MsgLib::RegisterMsgTypeListener(type, listener);
   }
}

std::string ClusterManagerImpl::PeerThumbprint(MsgConnection *connection) {
   Brask::Ref<Brask::System::BindingInfo> binding;
   connection->GetPeerBinding(binding);
   if (auto *tls = dynamic_cast<Brask::System::SSLBindingInfo *>(binding.GetPtr())) {
      return tls->GetThumbprint();
   }
   return std::string();
}

void ClusterManagerImpl::SendTestPing(MsgConnection *connection, uint64_t start, uint32_t count, uint32_t sequence) {
   const uint32_t filler = static_cast<uint32_t>(GetClusterSettings().testPingSize);
   Brask::Ref<MsgLib::Msg> ping(new MsgLib::Msg(kPingFixed + filler, kPing));
   char *body = ping->GetBody();
   std::memset(body, 0, kPingFixed + filler);
   PutU64(body, start);
   PutU32(body + 8, count);
   PutU32(body + 12, sequence);
   connection->SendMsg(ping.GetPtr());
}

int32_t ClusterManagerImpl::GetSlaveClockDifference() {
   ZarvMutexHold hold(_clusterLock.GetPtr());
   return _slaveClockDifference;
}

ClusterManagerImpl::SlaveList ClusterManagerImpl::GetNewSlaves() {
   ZarvMutexHold hold(_clusterLock.GetPtr());
   return SlaveList(_newSlaves.begin(), _newSlaves.end());
}

bool ClusterManagerImpl::OnMasterCnx(MsgConnection *connection, const char *name, bool confirm) {
   {
      ZarvMutexHold hold(_clusterLock.GetPtr());
      // The connection just opened to the master, and one in a change the main loop has not taken
      // yet, count too: the master may confirm before the main loop installs it.
      const bool opened = _openedMasterCnx.GetPtr() == connection;
      bool ours = opened || (_master && _master->GetConnection() == connection);
      for (auto change = _electionChanges.begin(); !ours && change != _electionChanges.end(); ++change) {
         ours = (*change)->master && (*change)->master->GetConnection() == connection;
      }
      if (ours && confirm) {
         // Before the connect that waits on this connection ends: it holds with the confirm in.
         _receivedMasterConfirm.store(1);
      }
      if (opened && _masterAnswer) {
         // The master's agent spoke on the connection the connect waits on.
         _masterAnswer->Note(true);
      }
      if (ours) {
         return true;
      }
   }
   std::string address;
   uint32_t port = 0;
   connection->GetPeerAddress(address, port);
   LogCluster(kLogError, "%1 from %2 (%3) on a connection that is not the master's - dropped", name,
              connection->GetPeerId(), address);
   return false;
}

void ClusterManagerImpl::ReadComplete(MsgConnection *connection, MsgLib::Msg *msg) {
   const uint32_t type = msg->GetType();
   if (type >= 32 || !IsDispatchedType(type)) {
      LogCluster(kLogError, "ReadComplete: Expected message of type %1", type);
      return;
   }
   const uint32_t payload = msg->GetBodyLength();
   const char *body = msg->GetBody();
   switch (type) {
   case kSlaveMsg: {
      const uint32_t idLength = payload >= kSlaveFixed ? GetU32(body + 28) : 0;
      if (payload < kSlaveFixed || idLength != payload - kSlaveFixed) {
         LogCluster(kLogError, "RAVIK_SM_SLAVE_MSG with bad host id length: %1 != %2", idLength,
                    payload >= kSlaveFixed ? payload - kSlaveFixed : 0);
         connection->CloseAsync();
         return;
      }
      const std::string hostId(body + kSlaveFixed, idLength);
      // A connection keeps the one name it was given: a peer that named itself otherwise before
      // (an opened connection's host, an earlier message) cannot become this slave.
      if (!connection->GetPeerId().empty() && connection->GetPeerId() != hostId) {
         LogCluster(kLogError, "Connection of %1 names itself %2 - closing connection", connection->GetPeerId(),
                    hostId);
         connection->CloseAsync();
         return;
      }
      Brask::Ref<ClusterHostInfo> record;
      bool known;
      {
         ZarvMutexHold hold(_hostListLock.GetPtr());
         known = _hostList->FindHost(hostId, record);
      }
      if (!known) {
         LogCluster(kLogVerbose, "Unknown host %1 - closing connection", hostId);
         connection->CloseAsync();
         return;
      }
      if (_useSsl) {
         // The certificate let the peer in as some host of the list; it must be this one's.
         const std::string thumbprint = PeerThumbprint(connection);
         const std::string &expected = record->hostInfo ? record->hostInfo->sslThumbprint : std::string();
         if (thumbprint.empty() || ::strcasecmp(thumbprint.c_str(), expected.c_str()) != 0) {
            connection->CloseAsync();
            return;
         }
      }
      // Only a name the host list and the certificate vouch for goes on the connection.
      connection->SetPeerId(hostId);
      std::string address;
      uint32_t port = 0;
      connection->GetPeerAddress(address, port);
      LogCluster(kLogVerbose, "RAVIK_SM_SLAVE_MSG with id %1 (%2)", hostId, address);
      bool hasUuid = body[8] != 0;
      DunmarUtils::HostUUID uuid;
      std::memcpy(uuid.bytes, body + 9, sizeof(uuid.bytes));
      ZarvMutexHold hold(_clusterLock.GetPtr());
      ++_slaveSequence;
      if (hasUuid) {
         std::string mac;
         if (DunmarUtils::GetMacAddr(uuid, mac) != 0) {
            hasUuid = false;
            LogCluster(kLogVerbose, "Couldn't get mac addr out of UUID for host %1 - ignoring since not on 5.0+ host",
                       hostId);
         } else {
            LogCluster(kLogVerbose, "mac addr in UUID for host %1 is %2", hostId, mac);
         }
      } else {
         LogCluster(kLogVerbose, "No UUID for host %1", hostId);
      }
      Brask::Ref<ClusterSlave> slave(new ClusterSlave(this, _slaveSequence, Brask::Ref<MsgConnection>(connection),
                                                      record, _electionId, Brask::System::GetMonotonicMicros(),
                                                      hasUuid ? uuid.bytes : nullptr));
      _newSlaves.push_back(slave);
      _clusterLock->Signal();
      return;
   }
   case kConfirmMsg: {
      if (!OnMasterCnx(connection, "Confirm", true)) {
         return;
      }
      ZarvMutexHold hold(_clusterLock.GetPtr());
      _clusterLock->Signal();
      return;
   }
   case kHeartbeatReply:
      HandleHeartbeatReply(connection);
      return;
   case kHeartbeat: {
      if (!OnMasterCnx(connection, "Heartbeat")) {
         return;
      }
      _election->NoteMasterHeartbeat();
      Brask::Ref<MsgLib::Msg> reply(new MsgLib::Msg(0, kHeartbeatReply));
      try {
         connection->SendMsg(reply.GetPtr());
      } catch (const Brask::Exception &) {
         // The master's next heartbeat tells whether the connection still works.
      }
      return;
   }
   case kTimestamp: {
      if (payload < 8) {
         LogCluster(kLogError, "RAVIK_TIMESTAMP_MSG with length: %1 != %2", payload, 8);
         connection->CloseAsync();
         return;
      }
      if (!OnMasterCnx(connection, "RAVIK_TIMESTAMP_MSG")) {
         connection->CloseAsync();
         return;
      }
      const int64_t masterTime = static_cast<int64_t>(GetU64(body));
      // The master's time is whatever its eight bytes say: the difference is taken in 128 bits and
      // held to what the stored seconds can show.
      const __int128 micros = static_cast<__int128>(Brask::System::GetClock().WallMicros()) - masterTime;
      const __int128 difference = std::clamp<__int128>(micros / 1000000, INT32_MIN, INT32_MAX);
      ZarvMutexHold hold(_clusterLock.GetPtr());
      _slaveClockDifference = static_cast<int32_t>(difference);
      return;
   }
   case kPing: {
      if (payload < kPingFixed) {
         LogCluster(kLogError, "RAVIK_PING_MSG with length: %1 != %2", payload, kPingFixed);
         connection->CloseAsync();
         return;
      }
      Brask::Ref<MsgLib::Msg> reply(new MsgLib::Msg(kPingFixed, kPingReply));
      std::memcpy(reply->GetBody(), body, kPingFixed);
      try {
         connection->SendMsg(reply.GetPtr());
      } catch (const Brask::Exception &) {
         connection->CloseAsync();
      }
      return;
   }
   case kPingReply: {
      if (payload < kPingFixed) {
         LogCluster(kLogError, "RAVIK_PING_REPLY_MSG with length: %1 != %2", payload, kPingFixed);
         connection->CloseAsync();
         return;
      }
      const uint64_t start = GetU64(body);
      const uint32_t count = GetU32(body + 8);
      const uint32_t sequence = GetU32(body + 12);
      const ClusterSettings settings = GetClusterSettings();
      if (sequence != count) {
         try {
            SendTestPing(connection, start, static_cast<uint32_t>(settings.testPingsToSend), sequence + 1);
         } catch (const Brask::Exception &) {
            // A series is only a measurement.
         }
         return;
      }
      const int64_t took = Brask::System::GetMonotonicMicros() - static_cast<int64_t>(start);
      LogCluster(kLogVerbose, "%1 %2 byte pings took %3 us avg %4 us", count, settings.testPingSize, took,
                 count == 0 ? 0 : took / static_cast<int64_t>(count));
      return;
   }
   case kDatastoreReleased:
      if (ExactLength(payload, 520, "RAVIK_DATASTORE_RELEASED_MSG")) {
         ProcessReleasedDatastoreMsg(connection, body, payload);
      }
      return;
   case kAcquireDatastore:
      if (ExactLength(payload, 524, "RAVIK_SM_ACQUIRE_DATASTORE_MSG")) {
         ProcessAcquireDatastoreMsg(connection, body, payload);
      }
      return;
   case kLostLock:
      if (ExactLength(payload, 520, "RAVIK_SM_LOST_LOCK_MSG")) {
         ProcessLostLockMsg(connection, body, payload);
      }
      return;
   case kAcquireDatastoreReply:
      if (payload < 536) {
         LogCluster(kLogVerbose, "Bad length (%1 != %2) for RAVIK_SM_ACQUIRE_DATASTORE_REPLY message", payload, 536);
         return;
      }
      ProcessAcquireDatastoreReply(connection, body, payload);
      return;
   case kProtectionChange: {
      const std::string text(body, payload);
      LogCluster(kLogVerbose, "RAVIK_MS_PROTECTION_CHANGE_MSG: %1 with length %2", text, payload);
      ProcessChangeProtectMsg(connection, text);
      return;
   }
   case kProtectionChangeReply: {
      const std::string text(body, payload);
      LogCluster(kLogVerbose, "RAVIK_SM_PROTECTION_CHANGE_REPLY: %1", text);
      ProcessChangeProtectReply(connection, text);
      return;
   }
   case kReadHeartbeat:
      ProcessReadHBMsg(connection, std::string(body, payload));
      return;
   case kReadHeartbeatReply: {
      if (payload < 12) {
         LogCluster(kLogVerbose, "Bad length (%1 < %2) for RAVIK_SM_READ_HB_REPLY message", payload, 12);
         return;
      }
      // 64 bits, so that a huge length field cannot wrap round to the payload's length.
      const uint64_t expected = 12 + static_cast<uint64_t>(GetU32(body + 8));
      if (payload != expected) {
         LogCluster(kLogVerbose, "Bad length (%1 != %2) for RAVIK_SM_READ_HB_REPLY message", payload, expected);
         return;
      }
      ProcessReadHBReply(connection, body, payload);
      return;
   }
   case kKvStoreProposal:
      if (payload < 16) {
         LogCluster(kLogError, "Bad length (%1 < %2) for RAVIK_MS_KVSTORE_PROPOSAL message", payload, 16);
         return;
      }
      if (!OnMasterCnx(connection, "RAVIK_MS_KVSTORE_PROPOSAL")) {
         return;
      }
      HandleKvStoreProposal(connection, msg);
      return;
   case kKvStoreProposalReply:
      if (msg->GetLength() != 24) {
         LogCluster(kLogError, "Bad length (%1 != %2) for RAVIK_SM_KVSTORE_PROPOSAL_REPLY", payload, 16);
         return;
      }
      HandleKvStoreProposalReply(connection, msg);
      return;
   default:
      LogCluster(kLogError, "ReadComplete: Expected message of type %1", type);
      return;
   }
}

}  // namespace Cluster
}  // namespace Vask
