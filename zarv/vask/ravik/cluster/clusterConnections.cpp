// The cluster manager's side of the agents' connections: the listening socket, the trust check of
// every accepted peer, the slave's connection to its master, and the certificate thumbprints that
// the host-management service is told to trust.

#include <endian.h>

#include <cstring>
#include <set>
#include <unordered_set>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/asio/genericServerSocket.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/ssl/sslBindingInfo.h"
#include "tamsk/lib/brask/ssl/sslException.h"
#include "tamsk/lib/brask/system/thread.h"
#include "vask/vaskTypes.h"
#include "zarv/common/workItems.h"
#include "zarv/vask/ravik/cluster/clusterBadIp.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"
#include "zarv/vask/ravik/cluster/clusterSettings.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"
#include "zarv/vask/ravik/cluster/dunmarUtils.h"
#include "zarv/vask/ravik/msg/msgConnection.h"
#include "zarv/vask/ravik/msg/msgLib.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace Vask {
namespace Cluster {

namespace {

// The kinds of StrangerCertificateLines: a peer can connect as often as it likes.
enum StrangerLine : size_t { kStrangersCertificate, kRootsCertificate, kRootsUnverified };

}  // namespace

void ClusterManagerFactory::PushFtThumbprints(const std::set<std::string> &add, const std::set<std::string> &remove) {
   Vask::Inventory::InventoryManagerImpl::GetInstance()->PushFtThumbprints(
      std::unordered_set<std::string>(add.begin(), add.end()),
      std::unordered_set<std::string>(remove.begin(), remove.end()));
}

// --- The listening socket ---------------------------------------------------------------------

void ClusterManagerImpl::Listen() {
   ZarvMutexHold hold(_listenLock.GetPtr());
   if (!_portCheck) {
      // The first listen starts the periodic look at the host's low ports.
      Brask::Ref<ClusterManagerImpl> self(this);
      ZarvUtil_ScheduleTimerWrapper([self] { self->CheckPrivilegedPorts(); }, 0, _portCheck, false);
   }
   if (_acceptor) {
      return;
   }
   LogCluster(kLogInfo, "Listening for connections on port %1", _tcpPort);
   try {
      uint32_t port = _tcpPort;
      Brask::Ref<MsgLib::Acceptor> acceptor;
      // The manager lives as long as the process, so the callbacks may hold it bare.
      MsgLib::CreateAcceptor(
         "", port,
         [this](MsgLib::Acceptor *a, MsgConnection *c, MsgLib::DeadConnectionCallback &dead) {
            AcceptConnection(a, c, dead);
         },
         acceptor);
      acceptor->SetMemberAddresses(_memberAddresses);
      _acceptor = acceptor;
      _election->ClearUninitializedReason(ClusterElection::kReasonTcpSockets);
   } catch (const Brask::Exception &e) {
      // What failed, in one line: a taken port is the operator's to free, not a crash to trace.
      LogCluster(kLogError, "Going to Uninitialized state - unable to listen for connections on port %1, error %2",
                 _tcpPort, Brask::System::ListenFailureReason(e));
      // Whoever holds the port while this agent cannot listen may be taken for it.
      const std::string holder = Brask::System::PortHolder(_tcpPort);
      if (!holder.empty()) {
         LogCluster(kLogError, "Port %1 is held by %2", _tcpPort, holder);
      }
      // What others' closed connections leave would keep the port a minute more: the next try
      // finds it free.
      if (const size_t ended = Brask::System::EndClosedConnections(_tcpPort)) {
         LogCluster(kLogInfo, "Ended %1 closed connections that kept port %2 (TIME_WAIT)", ended, _tcpPort);
      }
      _election->SetUninitializedReason(ClusterElection::kReasonTcpSockets);
      ScheduleListenRetryLocked();
   }
}

void ClusterManagerImpl::ScheduleListenRetryLocked() {
   if (_listenRetry) {
      return;
   }
   Brask::Ref<ClusterManagerImpl> self(this);
   const uint64_t closes = _listenCloses;
   ZarvUtil_ScheduleTimerWrapper(
      [self, closes] {
         {
            ZarvMutexHold hold(self->_listenLock.GetPtr());
            if (self->_listenCloses != closes) {
               return;
            }
            self->_listenRetry = Brask::Ref<Brask::System::ScheduledItem>();
         }
         self->Listen();
      },
      kListenRetryMicros, _listenRetry, false);
}

void ClusterManagerImpl::CheckPrivilegedPorts() {
   MsgLib::SayWhetherLowPortsArePrivileged();
   ZarvMutexHold hold(_listenLock.GetPtr());
   if (_listenCloses != 0) {
      return;
   }
   Brask::Ref<ClusterManagerImpl> self(this);
   ZarvUtil_ScheduleTimerWrapper([self] { self->CheckPrivilegedPorts(); }, kPortCheckMicros, _portCheck, false);
}

void ClusterManagerImpl::CloseListener() {
   Brask::Ref<MsgLib::Acceptor> acceptor;
   Brask::Ref<Brask::System::ScheduledItem> retry;
   Brask::Ref<Brask::System::ScheduledItem> check;
   {
      ZarvMutexHold hold(_listenLock.GetPtr());
      ++_listenCloses;
      acceptor.Swap(_acceptor);
      retry.Swap(_listenRetry);
      check.Swap(_portCheck);
   }
   // With no lock held: the close waits for the deliveries under way, which take the host list's
   // lock, whose holders may wait for the listen lock.
   if (retry) {
      retry->Cancel();
   }
   if (check) {
      check->Cancel();
   }
   if (acceptor) {
      acceptor->Close();
   }
}

uint32_t ClusterManagerImpl::GetListenPort() {
   ZarvMutexHold hold(_listenLock.GetPtr());
   return _acceptor ? _acceptor->GetPort() : 0;
}

void ClusterManagerImpl::AcceptConnection(MsgLib::Acceptor *acceptor, MsgConnection *connection,
                                          MsgLib::DeadConnectionCallback &dead) {
   if (connection == nullptr) {
      LogCluster(kLogError, "Listening socket died - going to uninitialized");
      Brask::Ref<MsgLib::Acceptor> gone;
      {
         ZarvMutexHold hold(_listenLock.GetPtr());
         if (_acceptor && (acceptor == nullptr || _acceptor.GetPtr() == acceptor)) {
            gone.Swap(_acceptor);
            _election->SetUninitializedReason(ClusterElection::kReasonTcpSockets);
            ScheduleListenRetryLocked();
         }
      }
      // Closed once the lock is let go: the close waits for the deliveries under way, and those
      // wait for the host list's lock, whose holders may wait for this one.
      if (gone) {
         gone->Close();
      }
      return;
   }
   if (VerifyThumbprint(connection)) {
      NoteMemberPort(connection);
      dead = [this](MsgConnection *c) { DeadSlaveCnx(c); };
      return;
   }
   std::string address;
   uint32_t port = 0;
   connection->GetPeerAddress(address, port);
   // A stranger's certificate was said with the others of its kind: it may come again at once. The
   // root of any host on the network may come as often from its privileged ports.
   if (HeldByItsRoot(port) && CertificateLineInFull(kRootsUnverified, address)) {
      LogCluster(kLogWarning, "Failed to verify host %1 (%2) - closing connection", connection->GetPeerId(), address);
   }
   connection->CloseAsync();
   Brask::Ref<Pektra::Fault::SecurityError> fault = Brask::MakeRef<Pektra::Fault::SecurityError>();
   throw Pektra::Fault::SecurityError::Exception(fault.GetPtr());
}

void ClusterManagerImpl::NoteMemberPort(MsgConnection *connection) {
   std::string address;
   uint32_t port = 0;
   connection->GetPeerAddress(address, port);
   const bool ordinary = port >= MsgLib::kPrivilegedPortEnd;
   {
      ZarvMutexHold hold(_listenLock.GetPtr());
      if (!ordinary) {
         _ordinaryPortMembers.erase(address);
         return;
      }
      if (!_ordinaryPortMembers.insert(address).second) {
         return;
      }
   }
   // Any process of that host could have come the same way: the port cannot tell the member.
   LogCluster(kLogError,
              "The member at %1 connects from the ordinary port %2: any process of its host can connect as it, and "
              "strangers there can keep it out",
              address, port);
}

// --- Peer trust -------------------------------------------------------------------------------

Brask::Ref<ZarvSummedLines> ClusterManagerImpl::StrangerCertificateLines() {
   return Brask::MakeRef<ZarvSummedLines>(
      ClusterLogger(),
      std::vector<ZarvSummedLines::Kind>{
         {kLogWarning, "connections at ordinary ports showed certificates that are not in the host list"},
         {kLogInfo, "connections at privileged ports showed certificates that are not in the host list"},
         {kLogWarning, "connections at privileged ports that failed the verify were closed"}});
}

// A member whose certificate changed comes from its own address as often as it tries, and strangers
// may come from any number of others: a host of the list has its own line in each interval and is
// named in the summary, so that its fault is not hidden behind theirs.
bool ClusterManagerImpl::CertificateLineInFull(size_t kind, const std::string &address) {
   bool listed = false;
   {
      ZarvMutexHold hold(_hostListLock.GetPtr());
      listed = _hostList->HasAddress(address);
   }
   return _strangerCertificates->Note(kind, address, listed);
}

bool ClusterManagerImpl::VerifyThumbprint(MsgConnection *connection) {
   if (!_useSsl) {
      return true;
   }
   std::string address;
   uint32_t port = 0;
   connection->GetPeerAddress(address, port);
   const std::string peerId = connection->GetPeerId();
   const std::string thumbprint = PeerThumbprint(connection);
   // A peer that showed no certificate has no thumbprint; a host record without one must not let
   // it in.
   bool trusted = false;
   if (!thumbprint.empty()) {
      ZarvMutexHold hold(_hostListLock.GetPtr());
      trusted = _hostList->GetThumbprints().count(thumbprint) != 0;
   }
   if (!trusted) {
      if (HeldByItsRoot(port)) {
         if (CertificateLineInFull(kRootsCertificate, address)) {
            LogCluster(kLogInfo, "Untrusted thumbprint (%1) for host %2 (%3)- failing verify", thumbprint, address,
                       peerId);
         }
         AddBadIP(address, kInvalidCredentials);
      } else if (CertificateLineInFull(kStrangersCertificate, address)) {
         // Any process of that host may be there, as often as it likes: were the address marked,
         // this host would drop its agent's datagrams and connections.
         LogCluster(kLogWarning,
                    "A peer at %1 port %2 showed a certificate that is not in the host list (%3) - closing the "
                    "connection; that port is not privileged, so %1 is not marked bad",
                    address, port, thumbprint);
      }
      return false;
   }
   ClearBadIP(address, kInvalidCredentials);
   return true;
}

// --- The slave's connection to its master ------------------------------------------------------

namespace {

// The slave message: election id, the host-UUID flag and bytes, padding, the host id's length and
// the host id, all little-endian.
constexpr uint32_t kSlaveMsg = 0;
constexpr uint32_t kSlaveMsgFixedBody = 32;

Brask::Ref<MsgLib::Msg> BuildSlaveMsg(uint64_t electionId, const std::string &hostId) {
   const uint32_t length = static_cast<uint32_t>(hostId.size());
   Brask::Ref<MsgLib::Msg> msg(new MsgLib::Msg(kSlaveMsgFixedBody + length, kSlaveMsg));
   char *body = msg->GetBody();
   std::memset(body, 0, kSlaveMsgFixedBody);
   const uint64_t id = htole64(electionId);
   std::memcpy(body, &id, sizeof(id));
   DunmarUtils::HostUUID uuid;
   if (DunmarUtils::GetHostUUID(uuid) == 0) {
      body[8] = 1;
      std::memcpy(body + 9, uuid.bytes, sizeof(uuid.bytes));
   }
   const uint32_t n = htole32(length);
   std::memcpy(body + 28, &n, sizeof(n));
   std::memcpy(body + kSlaveMsgFixedBody, hostId.data(), length);
   return msg;
}

}  // namespace

bool ClusterManagerImpl::ConnectToMaster(const std::string &address, uint32_t tcpPort, uint64_t electionId,
                                         const std::string &masterHostId, Brask::Ref<ClusterMaster> &master,
                                         const ConnectWatch &watch) {
   LogCluster(kLogInfo, "Connecting to master %1 @ %2:%3", masterHostId, address, tcpPort);
   std::string thumbprint;
   {
      ZarvMutexHold hold(_hostListLock.GetPtr());
      Brask::Ref<ClusterHostInfo> record;
      if (!_hostList->FindHost(masterHostId, record)) {
         LogCluster(kLogWarning, "Master %1 has been removed from the host list - aborting connect", masterHostId);
         return false;
      }
      thumbprint = record->hostInfo->sslThumbprint;
   }
   Brask::Ref<MsgConnection> connection;
   const uint32_t timeoutMs = static_cast<uint32_t>(GetClusterSettings().masterConnectTimeoutMs);
   bool givenUp = false;
   MsgLib::ConnectWatch watched;
   if (watch) {
      watched = [&watch, &givenUp](int64_t deadline) {
         givenUp = !watch(deadline);
         return !givenUp;
      };
   }
   const int64_t started = Brask::System::GetMonotonicMicros();
   Brask::Ref<MasterAnswer> answer = Brask::MakeRef<MasterAnswer>();
   try {
      MsgLib::Connect(
         masterHostId, thumbprint, address, tcpPort, {}, timeoutMs,
         [this, answer](MsgConnection *) {
            answer->Note(false);
            _election->MasterShutdown();
         },
         connection, watched);
   } catch (const Brask::Ssl::SSLVerifyException &e) {
      if (HeldByItsRoot(tcpPort)) {
         LogCluster(kLogError, "Couldn't connect to master: %1. Blacklisting IP %2", &e, address);
         AddBadIP(address, kInvalidCredentials);
         return false;
      }
      // Any process of the master's host may hold an ordinary port its agent left (it moved, or is
      // restarting): this connect failed, as a refused one does, and says nothing of the host.
      LogCluster(kLogError,
                 "Couldn't connect to master %1 @ %2:%3: a certificate that is not the master's was shown there, at "
                 "a port any process of its host may hold (%4)",
                 masterHostId, address, tcpPort, e.GetMessage());
      return false;
   } catch (const MsgLib::HandshakeEndedByPeerException &e) {
      // A master at its bound of waiting handshakes drops the connection at once: no time-out.
      LogCluster(kLogError,
                 "Couldn't connect to master %1 @ %2: the connection was closed by the master during the handshake "
                 "(%3)",
                 masterHostId, address, e.GetMessage());
      return false;
   } catch (const Brask::TimeoutException &) {
      // The connector tells a connection that failed at once as a time-out too.
      const int64_t waited = Brask::System::GetMonotonicMicros() - started;
      const char *reason = givenUp                              ? "the connect was given up, as the election moved on"
                           : waited < int64_t(timeoutMs) * 1000 ? "the connection could not be made"
                                                                : "it did not answer in time";
      LogCluster(kLogError, "Couldn't connect to master %1 @ %2:%3: %4 (after %5 ms)", masterHostId, address, tcpPort,
                 reason, waited / 1000);
      return false;
   } catch (const Brask::Exception &e) {
      LogCluster(kLogError, "Couldn't connect to master %1 @ %2:%3: %4", masterHostId, address, tcpPort,
                 e.GetMessage());
      return false;
   }
   ClearBadIP(address, kInvalidCredentials);
   _receivedMasterConfirm.store(0);

   std::string hostId;
   GetHostId(hostId);
   Brask::Ref<MsgLib::Msg> msg = BuildSlaveMsg(electionId, hostId);
   try {
      connection->SendMsg(msg.GetPtr());
   } catch (const Brask::Exception &e) {
      LogCluster(kLogError, "Error %1 sending to master ", &e);
      connection->Close();
      return false;
   }
   {
      ZarvMutexHold hold(_clusterLock.GetPtr());
      _openedMasterCnx = connection;
      _masterAnswer = answer;
   }
   // Let go of whatever the connect left: the connection on failure, the wait in any case.
   auto release = [&](bool failed) {
      {
         ZarvMutexHold hold(_clusterLock.GetPtr());
         if (_masterAnswer == answer) {
            _masterAnswer.Reset();
         }
         if (failed && _openedMasterCnx.GetPtr() == connection.GetPtr()) {
            _openedMasterCnx.Reset();
         }
      }
      if (failed) {
         connection->Close();
      }
   };
   try {
      connection->StartRead();
   } catch (const Brask::Exception &e) {
      LogCluster(kLogError, "Error from AsyncRead on master connection: %1", &e);
      release(true);
      return false;
   }
   // The handshake and the send prove only a TLS service with the host's certificate at the port:
   // this host is the master's slave once its agent answered there, in the connect's own time.
   MsgLib::WaitWatched(
      *answer->lock, [&answer] { return answer->answered || answer->ended; }, started + int64_t(timeoutMs) * 1000,
      watched);
   bool answered = false;
   bool ended = false;
   {
      ZarvMutexHold hold(answer->lock.GetPtr());
      answered = answer->answered;
      ended = answer->ended;
   }
   release(!answered);
   if (!answered) {
      const char *reason = ended     ? "the connection ended before the master answered"
                           : givenUp ? "the connect was given up, as the election moved on"
                                     : "it did not answer in time";
      LogCluster(kLogError, "Couldn't connect to master %1 @ %2:%3: %4 (after %5 ms)", masterHostId, address, tcpPort,
                 reason, (Brask::System::GetMonotonicMicros() - started) / 1000);
      return false;
   }
   LogCluster(kLogInfo, "Connected to master @ %1", masterHostId);
   master = Brask::MakeRef<ClusterMaster>(connection, masterHostId);
   const uint32_t pings = static_cast<uint32_t>(GetClusterSettings().testPingsToSend);
   if (pings != 0) {
      try {
         SendTestPing(connection.GetPtr(), static_cast<uint64_t>(Brask::System::GetMonotonicMicros()), pings, 1);
      } catch (const Brask::Exception &) {
         // A series is only a measurement.
      }
   }
   return true;
}

// --- Accepted connections ---------------------------------------------------------------------

void ClusterManagerImpl::DeadSlaveCnx(MsgConnection *connection) {
   ZarvMutexHold hold(_clusterLock.GetPtr());
   LogCluster(kLogInfo, "DeadSlaveCnx: Dead connection");
   // The host id alone would name the slave's current connection too: the end of a connection
   // it replaced, or of a duplicate that was refused, must leave the live one alone.
   auto found = _slaves.find(connection->GetPeerId());
   if (found != _slaves.end() && found->second && found->second->GetConnection() == connection) {
      found->second->SetConnectionDead();
   }
}

void ClusterManagerImpl::AddSlaveForTest(const Brask::Ref<ClusterSlave> &slave) {
   ZarvMutexHold hold(_clusterLock.GetPtr());
   _slaves[slave->GetHostId()] = slave;
}

void ClusterManagerImpl::HandleHeartbeatReply(MsgConnection *connection) {
   ZarvMutexHold hold(_clusterLock.GetPtr());
   auto found = _slaves.find(connection->GetPeerId());
   if (found == _slaves.end() || !found->second || found->second->GetConnection() != connection) {
      LogCluster(kLogVerbose, "Heartbeat message from non-slave");
      return;
   }
   found->second->HeartbeatReplied();
}

// --- Thumbprints for the host-management service -----------------------------------------------

void ClusterManagerImpl::PushThumbprintChanges(const Brask::Ref<ClusterHostList> &newList,
                                               const Brask::Ref<ClusterHostList> &oldList) {
   const std::set<std::string> previous(oldList->GetThumbprints().begin(), oldList->GetThumbprints().end());
   const std::set<std::string> current(newList->GetThumbprints().begin(), newList->GetThumbprints().end());
   std::set<std::string> toRemove;
   for (const std::string &thumbprint : previous) {
      if (current.count(thumbprint) == 0) {
         toRemove.insert(thumbprint);
      }
   }
   LogCluster(kLogVerbose,
              "%1 thumbprints are to be added, %2 thumbprints are to be removed, number thumbprints changes from %3 "
              "to %4",
              current.size(), toRemove.size(), previous.size(), current.size());
   try {
      // Every current thumbprint goes as an addition, so a service that missed a push catches up.
      _factory->PushFtThumbprints(current, toRemove);
   } catch (const Brask::Exception &e) {
      LogCluster(kLogError, "Failed to push SSL thumbprints to calyd,(%1), we will retry when connected to calyd again",
                 &e);
   }
}

void ClusterManagerImpl::PushAllThumbprints() {
   Brask::Ref<ClusterHostList> current;
   {
      ZarvMutexHold hold(_hostListLock.GetPtr());
      current = _hostList;
   }
   Brask::Ref<ClusterHostList> empty =
      ClusterHostList::Create(Brask::Ref<Vask::HostList>(new Vask::HostList()), std::string());
   PushThumbprintChanges(current, empty);
}

}  // namespace Cluster
}  // namespace Vask
