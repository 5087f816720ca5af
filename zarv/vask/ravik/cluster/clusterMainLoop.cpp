// The cluster manager's main loop: it takes over the election's results, makes this host master or
// slave, admits and removes slaves on the master, reports every membership change to the inventory
// and to the listeners of the complete cluster state, and drives both roles' periodic work. Only
// this loop changes the role, the slave map and the master handle; other threads queue work for it
// under the cluster lock and wake it through the lock's condition.

#include <thread>
#include <utility>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/thread.h"
#include "vask/vaskTypes.h"
#include "zarv/common/earlyInit.h"
#include "zarv/vask/ravik/cluster/clusterDatastore.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"
#include "zarv/vask/ravik/cluster/clusterSettings.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"
#include "zarv/vask/ravik/cluster/dunmarUtils.h"
#include "zarv/vask/ravik/cluster/hbDatastore.h"
#include "zarv/vask/ravik/msg/msgConnection.h"
#include "zarv/common/workItems.h"

using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace Vask {
namespace Cluster {

namespace {

constexpr uint32_t kConfirmMsg = 1;

int64_t Now() { return Brask::System::GetMonotonicMicros(); }

// Outside every lock: a close waits until the connection's callbacks have ended, and those take
// the cluster lock.
void CloseConnections(const ClusterManagerImpl::SlaveList &slaves) {
   for (const Brask::Ref<ClusterSlave> &slave : slaves) {
      if (MsgConnection *connection = slave->GetConnection()) {
         connection->Close();
      }
   }
}

}  // namespace

// --- Start ------------------------------------------------------------------------------------

void ClusterManagerImpl::Start() {
   MsgLib::Start();
   Listen();
   _persistence->Start(_election.GetPtr());
   _election->Start();
   _ioWorkQueue->Start(true);
   _ioRetryWorkQueue->Start(true);
   _membershipQueue->Start(true);
   Brask::Ref<ClusterManagerImpl> self(this);
   ZarvUtilScheduleWorkItem(
      "ClusterMainLoop", [self] { self->MainLoop(); }, false);

   Brask::Ref<Vask::ConfigInfoEx> config;
   Brask::Ref<Vask::VirtualMachineMetadata> metadata;
   Brask::Ref<Vask::KvStore> store;
   {
      ZarvMutexHold hold(_clusterLock.GetPtr());
      config = _clusterConfig;
      metadata = _vmMetadata;
      store = _kvStore;
   }
   ApplyClusterConfig(config);

   Brask::Ref<ClusterHostList> hostList;
   {
      ZarvMutexHold hold(_hostListLock.GetPtr());
      hostList = _hostList;
   }
   Notifications::Announce(new Notifications::ClusterMembershipChange(hostList->GetList()->host));

   if (metadata) {
      _factory->QueueVmCompatMatrixChange(metadata->compatMatrix,
                                          *Brask::Ref<VmMetadataUtils::QuickDictionary>(
                                             new VmMetadataUtils::QuickDictionary(metadata->dictionary.GetPtr())));
   }
   if (store) {
      // The index holds the stored store before anyone hears of it.
      ZarvMutexHold hold(_clusterLock.GetPtr());
      UpdateKvStoreFastLookup(store.GetPtr());
   }
   Notifications::Announce(new Notifications::KvStoreChange(store));
}

// --- The loop ---------------------------------------------------------------------------------

uint32_t ClusterManagerImpl::ToClusterState(uint32_t electionState) {
   switch (electionState) {
   case ClusterElection::kUninitialized:
      return 0;
   case ClusterElection::kSlave:
      return 2;
   case ClusterElection::kMaster:
      return 3;
   default:
      return 1;
   }
}

void ClusterManagerImpl::MainLoop() {
   while (!_stopMainLoop.load()) {
      MainLoopPass();
   }
}

void ClusterManagerImpl::StopMainLoopForTest() {
   _stopMainLoop.store(true);
   ZarvMutexHold hold(_clusterLock.GetPtr());
   _clusterLock->Broadcast();
}

void ClusterManagerImpl::RequestDatastoreCheck() {
   _datastoreCheckRequested.store(1);
   ZarvMutexHold hold(_clusterLock.GetPtr());
   _clusterLock->Broadcast();
}

void ClusterManagerImpl::CheckDatastoresForTest() { RequestDatastoreCheck(); }

void ClusterManagerImpl::MainLoopPass() {
   if (!_mainLoopStarted) {
      _mainLoopStarted = true;
      _mainLoopThread.store(std::this_thread::get_id());
      ZarvMutexHold hold(_hostListLock.GetPtr());
      _previousHostList = _hostList;
   }
   Brask::Ref<ClusterHostList> hostList;
   std::string hostId;
   {
      ZarvMutexHold hold(_hostListLock.GetPtr());
      hostList = _hostList;
      hostId = _hostId;
   }
   SlaveList dropped;
   const uint32_t state = CheckElectionStateChange(dropped);
   CloseConnections(dropped);
   dropped.clear();

   // The state goes to the inventory once per change; a slave's only once its master confirmed it.
   const bool reported = _stateReported.load() != 0;
   const uint32_t last = _lastReportedState.load();
   if (!reported || state != last) {
      if (!reported) {
         LogCluster(kLogInfo, "curState %1 lastState %2", state, "<unset>");
      } else {
         LogCluster(kLogInfo, "curState %1 lastState %2", state, last);
      }
      if (state != ClusterElection::kSlave || _receivedMasterConfirm.load() != 0) {
         _factory->QueueClusterChange(ToClusterState(state));
         QueueCompleteClusterState();
         _lastReportedState.store(state);
         _stateReported.store(1);
      }
   }

   int64_t now = Now();
   if (state == ClusterElection::kMaster && !_wasMaster) {
      LogCluster(kLogInfo, "Am now master");
      _allHostsAdded.store(0);
      _masterSince.store(now);
      _hostListChangeTime.store(now);
   }

   ProcessDsVmNotifications();
   if (hostList != _previousHostList) {
      UpdateLocalHeartbeatInfo();
   }
   if (!_heartbeatStarted.load()) {
      ZarvMutexHold hold(_clusterLock.GetPtr());
      if (state == ClusterElection::kSlave || state == ClusterElection::kMaster || !_localPoweredOnVms.empty()) {
         _heartbeatStarted.store(1);
      }
   }
   if (_heartbeatStarted.load()) {
      HeartbeatLocalDatastores();
   }
   LogStateSummary();

   const ClusterSettings settings = GetClusterSettings();
   if (state == ClusterElection::kMaster) {
      now = Now();
      if (hostList != _previousHostList) {
         _hostListChangeTime.store(now);
         _allHostsAdded.store(0);
         SlaveList removed;
         {
            ZarvMutexHold hold(_clusterLock.GetPtr());
            for (const auto &[id, record] : _previousHostList->GetHosts()) {
               Brask::Ref<ClusterHostInfo> kept;
               if (hostList->FindHost(id, kept)) {
                  continue;
               }
               LogCluster(kLogVerbose, "Host %1 deleted", id);
               if (Brask::Ref<ClusterSlave> slave = RemoveSlave(id)) {
                  removed.push_back(slave);
               }
            }
            for (const auto &[id, slave] : _slaves) {
               Brask::Ref<ClusterHostInfo> record;
               hostList->FindHost(id, record);
               slave->UpdateHostRecord(record);
            }
         }
         CloseConnections(removed);
      }

      // Only this thread changes the map, so it is walked without the lock.
      uint32_t live = 0;
      uint32_t reachable = 0;
      bool partitioned = false;
      SkipSlaveStall(TakeSlaveCheckStall());
      for (const auto &[id, slave] : _slaves) {
         // The process may have stopped during the checks before.
         SkipSlaveStall(TakeSlaveCheckStall());
         slave->Check();
         const uint32_t slaveState = slave->GetState();
         live += slaveState == kSlaveLive ? 1 : 0;
         // An unreachable slave whose pings went unanswered waits only for its datastore verdict:
         // whatever that says, the network reaches it no more.
         reachable += slaveState == kSlaveLive || (slaveState == kSlaveUnreachable && slave->IsIcmpPinging()) ? 1 : 0;
         partitioned = partitioned || slaveState == kSlavePartitioned || slaveState == kSlaveIsolated;
      }
      _allSlavesLive.store(live + 1 == hostList->GetHostCount() ? 1 : 0);
      _partitionedSlaves.store(partitioned ? 1 : 0);

      {
         ZarvMutexHold hold(_clusterLock.GetPtr());
         std::list<Brask::Ref<ClusterSlave>> waiting;
         waiting.swap(_newSlaves);
         for (const Brask::Ref<ClusterSlave> &slave : waiting) {
            Brask::Ref<ClusterHostInfo> record;
            if (hostList->FindHost(slave->GetHostId(), record) && slave->GetElectionId() == _electionId) {
               AddSlave(slave, dropped);
               QueueSlaveStateChange(slave.GetPtr(), kSlaveLive);
            } else {
               // A slave of an earlier term or of a host no longer listed: its peer starts over.
               dropped.push_back(slave);
            }
         }
      }
      CloseConnections(dropped);
      dropped.clear();

      if (!_allHostsAdded.load() && now - _hostListChangeTime.load() >= settings.hostTimeout) {
         LogCluster(kLogVerbose, "Checking for not-present slave hosts");
         for (const auto &[id, record] : hostList->GetHosts()) {
            if (id == hostId) {
               continue;
            }
            ZarvMutexHold hold(_clusterLock.GetPtr());
            if (_slaves.count(id) != 0) {
               continue;
            }
            LogCluster(kLogVerbose, "Adding not-present slave host %1", id);
            ++_slaveSequence;
            Brask::Ref<ClusterSlave> slave(
               new ClusterSlave(this, _slaveSequence, Brask::Ref<MsgConnection>(), record, _electionId, now));
            slave->MarkUnreachableOrDead();
            _slaves[id] = slave;
            _slaveCount = static_cast<uint32_t>(_slaves.size());
         }
         _allHostsAdded.store(1);
      }

      ReportSlaveStateChanges();
      ApplyDatastoreLockChanges();
      if (reachable == 0 || _isolated.load() != 0) {
         CheckIsolation(reachable);
      }
      ProcessSlavePowerOnListChanges();
      if (_datastoreCheckRequested.exchange(0) != 0 ||
          now - _lastDatastoreCheck.load() >= settings.datastoreCheckTime) {
         _lastDatastoreCheck.store(now);
         std::vector<MasterDatastoreCheck> checks;
         CheckMasterDatastores(checks);
         std::set<std::string> third;
         std::set<std::string> fourth;
         for (const MasterDatastoreCheck &check : checks) {
            _factory->QueueDesiredProtectionChanges(check.protect, true);
            _factory->QueueDesiredProtectionChanges(check.unprotect, false);
            third.insert(check.third.begin(), check.third.end());
            fourth.insert(check.fourth.begin(), check.fourth.end());
         }
         if (!third.empty()) {
            _factory->QueueProtectedVms(third);
         }
         if (!fourth.empty()) {
            _factory->QueueUnprotectedVms(fourth);
         }
      }
      CheckHeartbeatDatastores(now);
      CleanupHBDatastores(hostList);
      _previousHostList = hostList;
      _wasMaster = true;
      _wasSlave = false;
   } else {
      _previousHostList = hostList;
      if (state != ClusterElection::kCandidate) {
         // The slaves are gone; a candidate keeps them, unasked, until it is master again.
         _lastSlaveCheckStopped = -1;
      }
      now = Now();
      if (now - _lastDatastoreCheck.load() >= settings.datastoreCheckTime) {
         _lastDatastoreCheck.store(now);
         CheckNonMasterDatastores();
      }
      if ((state == ClusterElection::kSlave && !_wasSlave) || state == ClusterElection::kStartup) {
         CheckIsolation(0);
      }
      _wasSlave = state == ClusterElection::kSlave;
      _wasMaster = false;
   }
   _mainLoopPasses.fetch_add(1);
}

uint32_t ClusterManagerImpl::CheckElectionStateChange(SlaveList &dropped) {
   // Declared before the hold: what the role change discards is released after the lock.
   std::vector<Brask::Ref<Brask::Object>> discarded;
   Brask::Ref<ElectionChange> change;
   ZarvMutexHold hold(_clusterLock.GetPtr());
   if (_electionChanges.empty() && _newSlaves.empty() && _dsVmPending.load() == 0 && !_stopMainLoop.load()) {
      _clusterLock->Wait(GetClusterSettings().clusterPollIntervalMs);
   }
   if (!_electionChanges.empty()) {
      change = _electionChanges.front();
      _electionChanges.pop_front();
      if (change->state != _electionState) {
         if (_master) {
            Brask::Ref<ClusterMaster> master = std::move(_master);
            ZarvUtilScheduleWorkItem(
               "CloseMasterCnx",
               [master] {
                  if (MsgConnection *connection = master->GetConnection()) {
                     connection->Close();
                  }
               },
               false);
         }
         if (change->state == ClusterElection::kSlave) {
            _master = change->master;
         }
      }
      _electionId = change->electionId;
      _electionState = change->state;
   }
   if (_electionState != ClusterElection::kCandidate && _electionState != ClusterElection::kMaster) {
      for (const auto &[id, slave] : _slaves) {
         slave->StopHeartbeatChecks();
         dropped.push_back(slave);
      }
      dropped.insert(dropped.end(), _newSlaves.begin(), _newSlaves.end());
      _slaves.clear();
      _slaveCount = 0;
      _newSlaves.clear();
   }
   const uint32_t state = _electionState;
   const uint32_t previous = _lastElectionState.load();
   if (state != previous) {
      LogCluster(kLogVerbose, "Transitioned from election state %1 to %2", ClusterElection::StateName(previous),
                 ClusterElection::StateName(state));
      RoleTransition(discarded, previous, state);
      _lastElectionState.store(state);
   }
   return state;
}

// A master that steps down keeps its lists open until it follows the master it stepped down for
// (or is master again): let go at once, they would be free for a cut-off host's periodic try until
// the new master hears of it. An isolated host lets them go as it always did.
void ClusterManagerImpl::RoleTransition(std::vector<Brask::Ref<Brask::Object>> &discarded, uint32_t previous,
                                        uint32_t state) {
   const bool steppingDown = previous == ClusterElection::kMaster && state == ClusterElection::kStartup &&
                             !IsIsolated();
   Brask::Ref<MsgConnection> newMaster;
   if (state == ClusterElection::kSlave && _master) {
      newMaster = Brask::Ref<MsgConnection>(_master->GetConnection());
   }
   RefreshDatastoresOnRoleChange(steppingDown, newMaster);
   _heartbeatCheckDatastores.clear();
   std::map<std::string, Brask::Ref<DatastoreLockChange>> lockChanges;
   std::list<Brask::Ref<SlavePowerOnListChange>> powerOnChanges;
   std::list<Brask::Ref<SlaveStateChange>> stateChanges;
   {
      ZarvMutexHold hold(_changeListLock.GetPtr());
      lockChanges.swap(_pendingLockChanges);
      powerOnChanges.swap(_powerOnListChanges);
      stateChanges.swap(_slaveStateChanges);
   }
   for (auto &[path, change] : lockChanges) {
      discarded.push_back(change);
   }
   discarded.insert(discarded.end(), powerOnChanges.begin(), powerOnChanges.end());
   discarded.insert(discarded.end(), stateChanges.begin(), stateChanges.end());
}

// --- Slaves -----------------------------------------------------------------------------------

int64_t ClusterManagerImpl::TakeSlaveCheckStall() {
   const int64_t stopped = _stallWatch.StoppedMicros();
   const int64_t last = std::exchange(_lastSlaveCheckStopped, stopped);
   return last < 0 ? 0 : stopped - last;
}

void ClusterManagerImpl::SkipSlaveStall(int64_t lost) {
   if (lost <= 0 || _slaves.empty()) {
      return;
   }
   LogCluster(kLogWarning, "Slave checks were held up %1 ms: no slave's time-out counts that time", lost / 1000);
   for (const auto &[id, slave] : _slaves) {
      slave->SkipStall(lost);
   }
}

void ClusterManagerImpl::AddSlave(const Brask::Ref<ClusterSlave> &slave, SlaveList &dropped) {
   const std::string hostId = slave->GetHostId();
   auto found = _slaves.find(hostId);
   if (found != _slaves.end()) {
      LogCluster(Brask::Service::kLogInfo, "Slave %1 is already registered", hostId);
      Brask::Ref<ClusterSlave> old = found->second;
      if (old->GetState() == kSlaveLive) {
         // Marking queues the old slave's change of state itself; a second record would report it
         // twice.
         old->MarkUnreachableOrDead();
      }
      old->StopHeartbeatChecks();
      ReleaseSlaveProxies(old.GetPtr());
      _slaves.erase(found);
      // Its connection is no longer watched by anyone.
      dropped.push_back(old);
   }
   LogCluster(kLogVerbose, "ClusterManagerImpl::AddSlave: Adding slave @ %1", hostId);
   _slaves[hostId] = slave;
   _slaveCount = static_cast<uint32_t>(_slaves.size());
}

Brask::Ref<ClusterSlave> ClusterManagerImpl::RemoveSlave(const std::string &hostId) {
   auto found = _slaves.find(hostId);
   if (found == _slaves.end()) {
      return Brask::Ref<ClusterSlave>();
   }
   Brask::Ref<ClusterSlave> slave = found->second;
   LogCluster(kLogVerbose, "Removing slave %1 with state %2", hostId, SlaveStateToString(slave->GetState()));
   {
      Brask::Ref<SlaveStateChange> change(new SlaveStateChange(slave, kSlaveLive, 0));
      ZarvMutexHold hold(_changeListLock.GetPtr());
      _slaveStateChanges.push_back(change);
   }
   slave->StopHeartbeatChecks();
   ReleaseSlaveProxies(slave.GetPtr());
   _slaves.erase(found);
   _slaveCount = static_cast<uint32_t>(_slaves.size());
   return slave;
}

void ClusterManagerImpl::ReportSlaveStateChanges() {
   std::list<Brask::Ref<SlaveStateChange>> changes;
   {
      ZarvMutexHold hold(_changeListLock.GetPtr());
      changes.swap(_slaveStateChanges);
   }
   for (const Brask::Ref<SlaveStateChange> &change : changes) {
      const std::string hostId = change->slave->GetHostId();
      if (change->newSlave && change->state == kSlaveLive) {
         // The inventory knows the slave before the slave learns it was admitted.
         _factory->UpdateSlaveState(hostId, change->state);
         Brask::Ref<MsgLib::Msg> confirm(new MsgLib::Msg(0, kConfirmMsg));
         try {
            change->slave->SendMsg(confirm.GetPtr());
         } catch (const Brask::Exception &e) {
            LogCluster(kLogVerbose, "ReportSlaveStateChanges: Can't send confirm message to new slave: %1", &e);
         }
      } else {
         if (MsgConnection *connection = change->slave->GetConnection()) {
            connection->Close();
         }
         _factory->UpdateSlaveState(hostId, change->state);
      }
      QueueCompleteClusterState();
   }
}

// --- The complete cluster state ---------------------------------------------------------------

Notifications::CompleteClusterState ClusterManagerImpl::BuildCompleteClusterState() {
   Brask::Ref<ClusterHostList> hostList;
   std::string hostId;
   {
      ZarvMutexHold hold(_hostListLock.GetPtr());
      hostList = _hostList;
      hostId = _hostId;
   }
   Notifications::CompleteClusterState state;
   ZarvMutexHold hold(_clusterLock.GetPtr());
   bool quorum = false;
   for (const auto &[id, record] : hostList->GetHosts()) {
      auto found = _slaves.find(id);
      if (found == _slaves.end() || !found->second) {
         continue;
      }
      const uint32_t slaveState = found->second->GetState();
      state.slaveStates[id] = static_cast<int32_t>(slaveState);
      quorum = quorum || slaveState == kSlaveLive;
   }
   _quorum.store(quorum ? 1 : 0);
   state.clusterState = static_cast<int32_t>(ToClusterState(_electionState));
   if (_electionState == ClusterElection::kMaster) {
      state.masterHostId = hostId;
      state.quorum = HasQuorum();
   } else if (_electionState == ClusterElection::kSlave && _master) {
      state.masterHostId = _master->GetHostId();
   }
   return state;
}

void ClusterManagerImpl::QueueCompleteClusterState() {
   Brask::Ref<ClusterManagerImpl> self(this);
   _membershipQueue->Enqueue([self] {
      Notifications::CompleteClusterState state = self->BuildCompleteClusterState();
      Notifications::Announce(new Notifications::CompleteClusterStateChange(state));
   });
}

// --- Periodic work ----------------------------------------------------------------------------

void ClusterManagerImpl::CleanupHBDatastores(const Brask::Ref<ClusterHostList> &hostList) {
   if (_cleanupRunning.load() != 0) {
      return;
   }
   const int64_t now = Now();
   const int64_t last = _lastStaleCleanup.load();
   if (last != 0 && now - last < GetClusterSettings().hbDatastoreCleanupInterval) {
      return;
   }
   _lastStaleCleanup.store(now);
   _cleanupRunning.store(1);
   Brask::Ref<ClusterManagerImpl> self(this);
   Brask::Ref<Vask::HostList> list = hostList->GetList();
   ZarvUtilScheduleWorkItem(
      "CleanupHBDatastores", [self, list] { HBDatastore::CleanupStaleFiles(*self, list.GetPtr()); }, false);
}

void ClusterManagerImpl::Handle(const Notifications::Notification<Notifications::HostAgentCnxChange> *notification) {
   for (const auto &change : notification->changes) {
      LogCluster(kLogVerbose, "Processing host cnx notification");
      if (change->state != Notifications::HostAgentCnxChange::kConnected) {
         continue;
      }
      DunmarUtils::LoadLibrary(*this, DunmarUtils::kLibraryPath, Vask::IsSimulator());
      RefreshIsolationAddresses();
      Brask::Ref<ClusterManagerImpl> self(this);
      ZarvUtilScheduleWorkItem(
         "PushAllThumbprints", [self] { self->PushAllThumbprints(); }, false);
   }
}

// --- The datastore checks of a pass ----------------------------------------------------------

// A slave or an agent without a role still proves the locks it holds for a master and times out
// its power-off files. The datastores are called outside the cluster lock: each takes its own and
// queues its file work on the I/O queues. One that fails must not keep the others from their checks.
void ClusterManagerImpl::CheckNonMasterDatastores() {
   Brask::Ref<ClusterMaster> master;
   GetMaster(master);
   Brask::Ref<MsgConnection> connection;
   if (master) {
      connection = Brask::Ref<MsgConnection>(master->GetConnection());
   }
   for (const auto &datastore : CopyDatastores(_datastores)) {
      try {
         datastore->HandParkedList(connection);
         datastore->CheckNonMasterDatastore();
      } catch (const Brask::Exception &e) {
         LogCluster(kLogWarning, "Check of datastore %1 failed: %2", datastore->GetPath(), e.GetMessage());
      }
   }
}

// The checked set is guarded by the cluster lock, but a check may send to the mount host and
// takes the datastore's own lock, so the datastores are called after it is released. A send that
// fails has already marked its slave; the other datastores are still checked.
void ClusterManagerImpl::CheckHeartbeatDatastores(int64_t now) {
   for (const auto &datastore : CopyDatastores(_heartbeatCheckDatastores)) {
      try {
         datastore->CheckSlaveHeartbeats(static_cast<uint64_t>(now));
      } catch (const Brask::Exception &e) {
         LogCluster(kLogVerbose, "Heartbeat check of datastore %1 failed: %2", datastore->GetPath(), e.GetMessage());
      }
   }
}

}  // namespace Cluster
}  // namespace Vask
