// The isolation check: a host that hears no other agent pings its isolation addresses and, when
// none answers within the ping timeout, declares itself isolated until an answer or another agent
// is heard again. Changes of the flag are announced after the cluster lock is released.

#include <optional>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/clock.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"
#include "zarv/vask/ravik/cluster/clusterPing.h"
#include "zarv/vask/ravik/cluster/clusterSettings.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"

namespace Vask {
namespace Cluster {

using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;

bool ClusterManagerImpl::IsIsolated() { return _isolated.load() != 0; }

bool ClusterManagerImpl::IsPowerOnListIsolated() {
   ZarvMutexHold hold(_clusterLock.GetPtr());
   return _powerOnListIsolated != 0;
}

void ClusterManagerImpl::SetPowerOnListIsolated(bool isolated) {
   if ((_powerOnListIsolated != 0) == isolated) {
      return;
   }
   _powerOnListIsolated = isolated ? 1 : 0;
   // Several changes between two reads by the writers raise the version once.
   if (_localPoweredOnVersion.load() == _handedOutPoweredOnVersion) {
      _localPoweredOnVersion.fetch_add(1);
   }
}

bool ClusterManagerImpl::ClearIsolationState() {
   const bool wasIsolated = _isolated.exchange(0) != 0;
   SetPowerOnListIsolated(false);
   if (_isolationPinger && _ping) {
      _ping->StopPinger(_isolationPinger.GetPtr());
   }
   return wasIsolated;
}

void ClusterManagerImpl::AnnounceIsolationChange(bool isolated) {
   Notifications::Announce(new Notifications::IsolationChange(isolated ? 1 : 0));
}

bool ClusterManagerImpl::IsIsolationPending() {
   const int64_t timeout = GetClusterSettings().icmpPingTimeout;
   ZarvMutexHold hold(_clusterLock.GetPtr());
   if (_isolated.load() != 0 || !_isolationPinger || !_ping || !_isolationPinger->IsRunning()) {
      return false;
   }
   // An answer within the last time-out already says that the network works.
   return _isolationHeardTime == 0 || Brask::System::GetMonotonicMicros() - _isolationHeardTime > timeout;
}

void ClusterManagerImpl::ClearIsolation() {
   bool wasIsolated = false;
   {
      ZarvMutexHold hold(_clusterLock.GetPtr());
      _isolationHeardTime = Brask::System::GetMonotonicMicros();
      wasIsolated = ClearIsolationState();
   }
   if (wasIsolated) {
      AnnounceIsolationChange(false);
   }
}

void ClusterManagerImpl::PingReply(HostPinger *pinger, const std::string &name, const std::string &, uint64_t) {
   bool wasIsolated = false;
   {
      ZarvMutexHold hold(_clusterLock.GetPtr());
      if (_isolationPinger && pinger == _isolationPinger.GetPtr()) {
         _isolationPingTime = Brask::System::GetMonotonicMicros();
         _isolationHeardTime = _isolationPingTime;
         wasIsolated = ClearIsolationState();
      } else {
         auto found = _slaves.find(name);
         if (found == _slaves.end() || !found->second) {
            LogCluster(kLogVerbose,
                       "[ClusterPingReplyHandler::PingReply] didn't find host %1 for pinger %2  isolation pinger is %3",
                       name, pinger, _isolationPinger);
            return;
         }
         found->second->IcmpReplied();
      }
   }
   if (wasIsolated) {
      AnnounceIsolationChange(false);
   }
}

void ClusterManagerImpl::CheckIsolation(uint32_t reachableSlaves) {
   const ClusterSettings settings = GetClusterSettings();
   std::optional<bool> change;
   {
      ZarvMutexHold hold(_clusterLock.GetPtr());
      const int64_t now = Brask::System::GetMonotonicMicros();
      uint32_t hostCount = 0;
      {
         ZarvMutexHold hostListHold(_hostListLock.GetPtr());
         hostCount = _hostList ? _hostList->GetHostCount() : 0;
      }
      const bool withPeers = _electionState == ClusterElection::kSlave ||
                             (_electionState == ClusterElection::kMaster && (reachableSlaves != 0 || hostCount == 1));
      const bool notIsolated = withPeers || !_isolationPinger || !_ping;
      if (withPeers) {
         // A role with peers pings nothing: an answer from before it says nothing of the next check.
         _isolationHeardTime = 0;
      }
      if (notIsolated) {
         if (ClearIsolationState()) {
            change = false;
         }
      } else if (!_isolationPinger->IsRunning()) {
         try {
            _ping->Start(_isolationPinger.GetPtr(), static_cast<uint32_t>(settings.icmpPingInterval));
            _isolationPingTime = now;
         } catch (const Brask::Exception &e) {
            LogCluster(kLogError, "Failed to create isolation pinger: %1. Not getting isolation detection!",
                       e.GetMessage());
         }
      } else if (now - _isolationPingTime > settings.icmpPingTimeout) {
         if (_isolated.load() == 0) {
            LogCluster(kLogVerbose, "Waited %1 seconds for isolation icmp ping reply. Isolated",
                       settings.icmpPingTimeout / 1000000);
            change = true;
         }
         _isolated.store(1);
         SetPowerOnListIsolated(true);
         // The next pass starts it again: an isolated host keeps asking.
         _ping->StopPinger(_isolationPinger.GetPtr());
      }
   }
   if (change) {
      AnnounceIsolationChange(*change);
   }
}

}  // namespace Cluster
}  // namespace Vask
