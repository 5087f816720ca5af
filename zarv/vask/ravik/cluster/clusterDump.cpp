// Two read-only views of the cluster manager for people reading the logs: its section of the
// agent's state dump and the periodic one-line summary.

#include <sstream>
#include <string>

#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/system/clock.h"
#include "vask/vaskTypes.h"
#include "zarv/vask/ravik/cluster/clusterDatastore.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"
#include "zarv/vask/ravik/cluster/clusterPersistence.h"
#include "zarv/vask/ravik/cluster/clusterPing.h"
#include "zarv/vask/ravik/cluster/clusterSettings.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"
#include "zarv/vask/ravik/cluster/dunmarUtils.h"
#include "zarv/vask/ravik/msg/msgConnection.h"
#include "zarv/vask/ravik/msg/msgLib.h"

namespace Vask {
namespace Cluster {

using Brask::Format;
using Brask::Service::kLogInfo;

namespace {

// One level of indentation. Nested sections use it twice, which makes six spaces.
constexpr const char *kPrefix = "   ";

// Passes the text on as it is, without interpreting placeholders. The length is narrowed to 32
// bits, so a single text must stay below 2 GiB.
void Write(Brask::Writer &writer, const std::string &text) {
   writer.Write(text.data(), static_cast<int32_t>(text.size()));
}

// Several neighbours write their dumps to a stream.
template <class F>
void WriteStream(Brask::Writer &writer, F &&dump) {
   // The text is collected in memory first, and the writer receives it in one call after the dump
   // function has returned.
   std::ostringstream text;
   dump(text);
   Write(writer, text.str());
}

}  // namespace

void ClusterManagerImpl::Handle(const Notifications::Notification<Notifications::DumpStateChange> *notification) {
   // One notification can carry several requests. Each one with a writer gets a complete dump of
   // its own, and empty requests or those without a writer are skipped.
   for (const auto &request : notification->changes) {
      if (request && request->writer) {
         DumpState(*request->writer, request->reason);
      }
   }
}

// Writes the manager's own state under the cluster lock, then lets go of it before asking the
// election, persistence, ping and message library for theirs. The role, the slave lists and the
// master are thus read as one consistent picture, while the later sections may already reflect a
// newer moment.
void ClusterManagerImpl::DumpState(Brask::Writer &writer, uint32_t reason) {
   const std::string prefix = kPrefix;
   const std::string nested = prefix + kPrefix;
   Write(writer, "\nMODULE=ClusterManager\n");
   {
      ZarvMutexHold hold(_clusterLock.GetPtr());
      std::string hostId;
      GetHostId(hostId);
      Format(writer, "%1hostId=%2\n", prefix, hostId);
      Format(writer, "%1ElectionInfo: state=%2 id=%3\n", prefix, ClusterElection::StateName(_electionState),
             _electionId);
      Format(writer, "%1ravikTcpPort=%2\n", prefix, _tcpPort);
      DunmarUtils::HostUUID uuid;
      // Zero means success; without a host UUID the section is left out.
      if (DunmarUtils::GetHostUUID(uuid) == 0) {
         WriteStream(writer, [&](std::ostream &out) { DunmarUtils::DumpHostUUID(uuid, out, prefix); });
      }
      // The heading is written even when the queue does not exist, so an empty section tells the
      // reader that there is none. The queue takes its indentation as a number of columns, here 6.
      Format(writer, "%1_ioWorkQueue\n", prefix);
      if (_ioWorkQueue) {
         _ioWorkQueue->DumpState(writer, static_cast<uint32_t>(nested.size()));
      }
      Format(writer, "%1_ioRetryWorkQueue\n", prefix);
      if (_ioRetryWorkQueue) {
         _ioRetryWorkQueue->DumpState(writer, static_cast<uint32_t>(nested.size()));
      }
      Format(writer, "%1poweredOnSetVersion=%2\n", prefix, _localPoweredOnVersion.load());
      // The list of paths can be long, so it appears only in dumps a user asked for; for other
      // reasons the version above has to do.
      if (reason == Notifications::DumpStateChange::kUser) {
         Format(writer, "%1Locally powered-on vms\n", prefix);
         for (const std::string &path : _localPoweredOnVms) {
            Format(writer, "%1%2\n", nested, path);
         }
      }
      {
         // The host list lock is taken while the cluster lock is held. Code that needs both must
         // take them in this same order, or two threads could block each other.
         ZarvMutexHold hostListHold(_hostListLock.GetPtr());
         WriteStream(writer, [&](std::ostream &out) { _hostList->Dump(out, prefix); });
      }
      // Version 0 also stands for a configuration or metadata that has not been loaded.
      Format(writer, "%1clusterConfig version=%2\n", prefix, _clusterConfig ? _clusterConfig->version : 0);
      Format(writer, "%1vmMetadata version=%2\n", prefix, _vmMetadata ? _vmMetadata->version : 0);
      // Collected separately so that the heading appears only if there is at least one entry to
      // put under it.
      std::ostringstream badIPs;
      DumpBadIPs(badIPs, prefix);
      if (!badIPs.str().empty()) {
         Format(writer, "%1Bad IPs:\n", prefix);
         Write(writer, badIPs.str());
      }
      if (_electionState == ClusterElection::kMaster) {
         // Both times come from the monotonic clock in microseconds, so changes to the wall clock
         // do not matter. The division drops fractions: 2500000 us is shown as 2 seconds.
         const int64_t since = Brask::System::GetMonotonicMicros() - _masterSince.load();
         Format(writer, "%1Master for %2 seconds\n", prefix, since / 1000000);
         Format(writer, "%1addedAllHosts=%2\n", prefix, static_cast<uint32_t>(_allHostsAdded.load()));
         // The number is the size of the map, so it also counts entries without a slave object,
         // which the loop passes over.
         Format(writer, "%1Slaves (%2):\n", prefix, static_cast<uint64_t>(_slaves.size()));
         for (const auto &[id, slave] : _slaves) {
            if (slave) {
               slave->Dump(writer, nested);
            }
         }
         if (!_newSlaves.empty()) {
            Format(writer, "%1New slaves:\n", prefix);
            for (const Brask::Ref<ClusterSlave> &slave : _newSlaves) {
               slave->Dump(writer, nested);
            }
         }
      } else if (_electionState == ClusterElection::kSlave) {
         if (!_master) {
            Format(writer, "%1Master: NULL\n", prefix);
         } else {
            std::string address;
            uint32_t port = 0;
            if (MsgConnection *connection = _master->GetConnection()) {
               connection->GetPeerAddress(address, port);
            }
            // An empty address covers two cases: the master has no connection, or its connection
            // reported no address.
            if (address.empty()) {
               Format(writer, "%1Master: hostid=%2 InvalidConnection\n", prefix, _master->GetHostId());
            } else {
               Format(writer, "%1Master: hostid=%2 ipAddr=%3 port=%4\n", prefix, _master->GetHostId(), address, port);
            }
            Format(writer, "%1receivedMasterConfirm=%2\n", prefix,
                   static_cast<uint32_t>(_receivedMasterConfirm.load()));
         }
      }
      // Called inside the lock's scope, because the function walks the datastore map without
      // taking a lock itself.
      DumpDatastores(writer, prefix);
   }
   if (_election) {
      WriteStream(writer, [&](std::ostream &out) { _election->Dump(out, prefix); });
   }
   if (_persistence) {
      WriteStream(writer, [&](std::ostream &out) { _persistence->Dump(out, prefix); });
   }
   if (_ping) {
      _ping->Dump(writer, prefix);
   }
   MsgLib::Dump(writer, prefix);
}

// The caller must hold the cluster lock. The count covers all entries of the map, but details are
// written only for those that are a ClusterDatastore; with three entries, one of another type, the
// heading says 3 and two blocks follow.
void ClusterManagerImpl::DumpDatastores(Brask::Writer &writer, const std::string &prefix) {
   Format(writer, "%1Datastores (%2):\n", prefix, static_cast<uint64_t>(_datastores.size()));
   const std::string nested = prefix + kPrefix;
   for (const auto &[path, object] : _datastores) {
      if (auto *datastore = dynamic_cast<ClusterDatastore *>(object.GetPtr())) {
         datastore->Dump(writer, nested, false);
      }
   }
}

void ClusterManagerImpl::LogStateSummary() {
   const int64_t now = Brask::System::GetMonotonicMicros();
   // Limits how often the summary is written. The interval is in microseconds like the clock, and
   // a call exactly at the interval still returns without writing.
   if (now - _lastStateSummary.load() <= GetClusterSettings().stateLogInterval) {
      return;
   }
   // Stored before the summary is written, so the time spent waiting for the lock and logging does
   // not lengthen the next interval.
   _lastStateSummary.store(now);
   WriteStateSummary();
}

// Copies the guarded values under the cluster lock and formats the line after releasing it, so the
// lock is not held while logging. The defaults are what appears when there is no master,
// configuration or metadata.
void ClusterManagerImpl::WriteStateSummary() {
   int32_t clockDifference = 0;
   int64_t vmMetadataVersion = 0;
   int64_t configVersion = 0;
   uint32_t state = 0;
   std::string master = "None";
   {
      ZarvMutexHold hold(_clusterLock.GetPtr());
      clockDifference = _slaveClockDifference;
      vmMetadataVersion = _vmMetadata ? _vmMetadata->version : 0;
      configVersion = _clusterConfig ? _clusterConfig->version : 0;
      state = _electionState;
      if (_master) {
         master = _master->GetHostId();
      }
   }
   // The host id, the isolated flag and the host list version are read without the cluster lock,
   // so they can be slightly newer than the state copied above.
   std::string hostId;
   GetHostId(hostId);
   LogCluster(kLogInfo,
              "hostId=%1 state=%2 master=%3 isolated=%4 host-list-version=%5 config-version=%6 "
              "vm-metadata-version=%7 slv-mst-tdiff-sec=%8",
              hostId, ClusterElection::StateName(state), master, static_cast<uint32_t>(_isolated.load()),
              GetHostListVersion(), configVersion, vmMetadataVersion, clockDifference);
}

}  // namespace Cluster
}  // namespace Vask
