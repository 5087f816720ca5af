// The tries of cluster ports only named in a host's datagrams: they run beside the host's check,
// on connections of their own, within the host's share of DatagramTrust's budgets, and end at the
// host's answer, a refusal, or their budget. An answered try proves the port, and its answer is
// the check's when the datagram that started it was a claim.

#include "tamsk/lib/brask/main/logger.h"
#include "zarv/vask/ravik/cluster/clusterDatagramTrust.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/electionLog.h"
#include "zarv/vask/ravik/msg/msgConnection.h"

using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;

namespace Vask {
namespace Cluster {

namespace {

// What a host says of an election: tries of its port ask what its check would.
bool IsClaim(uint32_t type) {
   return type == ClusterElection::kAmMasterMsg || type == ClusterElection::kStartElectionMsg ||
          type == ClusterElection::kForceMasterMsg;
}

}  // namespace

void ClusterElection::SeekLost(const ElectionRecord &record, const std::string &thumbprint) {
   std::vector<Brask::Ref<MasterVerificationInfo>> tries;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      TakeTriesLocked(record, thumbprint, Now(), tries);
   }
   // Outside the lock: a completion that runs at once takes it.
   for (const auto &t : tries) {
      StartTry(t);
   }
}

void ClusterElection::TakeTriesLocked(const ElectionRecord &record, const std::string &thumbprint, int64_t now,
                                      std::vector<Brask::Ref<MasterVerificationInfo>> &tries) {
   // A try whose connection neither failed nor was answered within its budget (a connect that
   // hangs, a handshake that stalls) ends here.
   for (auto t = _tries.begin(); t != _tries.end();) {
      Brask::Ref<MasterVerificationInfo> under = t->second;
      if (now - under->start < DatagramTrust::kTryBudget) {
         ++t;
         continue;
      }
      t = _tries.erase(t);
      if (under->connection) {
         under->connection->Abort();
         under->connection = Brask::Ref<MsgConnection>();
      }
      _trust->TryEnded(under->hostId, under->port, DatagramTrust::TryEnd::kUnanswered, now);
   }
   Brask::Ref<ClusterHostInfo> host;
   if (!_hostList->FindHost(record.hostId, host)) {
      return;
   }
   for (uint32_t port : _trust->TriesDue(record.hostId, now, record.msg.tcpPort)) {
      Brask::Ref<MasterVerificationInfo> info(new MasterVerificationInfo(
         this, _hostId, record.hostId, host->hostInfo->hostName, record.msg.electionId, now));
      info->thumbprint = thumbprint;
      info->address = record.address;
      info->port = port;
      info->trial = true;
      info->seekOnly = !IsClaim(record.msg.type);
      _tries.emplace(record.hostId, info);
      tries.push_back(info);
   }
}

void ClusterElection::StartTry(const Brask::Ref<MasterVerificationInfo> &info) {
   LogElection(kLogVerbose, "Trying master %1 @ %2:%3, named in its datagrams", info->hostId, info->address,
               info->port);
   if (_verifyAnswer) {
      bool master = false;
      uint64_t id = 0;
      switch (_verifyAnswer(info->hostId, info->electionId, info->port, master, id)) {
      case TestAnswer::kAnswered:
         TryAnswered(info.GetPtr(), master, id);
         return;
      case TestAnswer::kUnreachable:
         EndTry(info.GetPtr(), DatagramTrust::TryEnd::kRefused);
         return;
      case TestAnswer::kConnect:
         break;
      case TestAnswer::kLater:
         return;
      }
   }
   ConnectForCheck(info);
}

void ClusterElection::AnswerLaterForTest(const std::string &hostId, bool master, uint64_t id) {
   std::vector<Brask::Ref<MasterVerificationInfo>> tries;
   bool checked = false;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      auto range = _tries.equal_range(hostId);
      for (auto t = range.first; t != range.second; ++t) {
         tries.push_back(t->second);
      }
      checked = _verifying.count(hostId) != 0;
   }
   for (const auto &t : tries) {
      TryAnswered(t.GetPtr(), master, id);
   }
   if (checked) {
      MasterVerified(hostId, master, id);
   }
}

bool ClusterElection::RemoveTryLocked(MasterVerificationInfo *info) {
   auto tries = _tries.equal_range(info->hostId);
   for (auto t = tries.first; t != tries.second; ++t) {
      if (t->second.GetPtr() == info) {
         _tries.erase(t);
         return true;
      }
   }
   return false;
}

bool ClusterElection::EndTry(MasterVerificationInfo *info, DatagramTrust::TryEnd end) {
   ZarvMutexHold hold(_lock.GetPtr());
   if (!RemoveTryLocked(info)) {
      return false;
   }
   if (info->connection) {
      // Whatever took the connection and left it unanswered is not the host's agent: the reset
      // keeps no source port of this host in TIME_WAIT for it.
      info->connection->Abort();
      info->connection = Brask::Ref<MsgConnection>();
   }
   _trust->TryEnded(info->hostId, info->port, end, Now());
   return true;
}

void ClusterElection::TryAnswered(MasterVerificationInfo *info, bool master, uint64_t electionId) {
   ZarvMutexHold hold(_lock.GetPtr());
   if (!RemoveTryLocked(info)) {
      return;
   }
   LogElection(kLogVerbose, "Master %1 is %2", info->hostId, master ? "valid" : "invalid");
   LogElection(kLogInfo, "Host %1 answered at cluster port %2", info->hostId, info->port);
   _trust->TryEnded(info->hostId, info->port, DatagramTrust::TryEnd::kAnswered, Now());
   // The host's check now goes to the port that answered, at once: one under way at the port it
   // left is let go, and so is a connection kept there.
   auto pending = _verifying.find(info->hostId);
   if (pending != _verifying.end()) {
      Brask::Ref<MasterVerificationInfo> left = pending->second;
      if (left->connection) {
         CloseVerifyLinkLocked(info->hostId, left->connection.GetPtr());
         left->connection->CloseAsync();
      }
      DropVerification(left.GetPtr());
   }
   CloseVerifyLinkLocked(info->hostId, nullptr);
   _unanswered.erase(info->hostId);
   if (info->seekOnly || info->thumbprint != LatestThumbprint(info->hostId)) {
      // A try of a datagram that claimed nothing proves the port and confirms nothing.
      info->connection = Brask::Ref<MsgConnection>();
      return;
   }
   // The try asked what the check asks, and the host's agent answered it.
   info->valid = master && info->electionId == electionId;
   info->answeredId = electionId;
   info->connection = Brask::Ref<MsgConnection>();
   FinishVerification(info, true);
}

}  // namespace Cluster
}  // namespace Vask
