#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"

#include "tamsk/lib/brask/system/thread.h"
#include "vask/vaskTypes.h"
#include "zarv/vask/ravik/agentUtil.h"
#include "zarv/vask/ravik/cluster/clusterAgentDirectory.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"
#include "zarv/vask/ravik/cluster/clusterPing.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"
#include "zarv/vask/ravik/cluster/msgConnection.h"
#include "zarv/vask/ravik/cluster/ravikData.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/vask/ravik/kelmarkLink.h"

using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;

namespace Vask {
namespace Cluster {

namespace {

// The process-wide references; set once by the module start and never cleared.
Brask::Ref<ClusterManagerImpl> &ImplReference() {
   static Brask::Ref<ClusterManagerImpl> impl;
   return impl;
}

Brask::Ref<ClusterManager> &InterfaceReference() {
   static Brask::Ref<ClusterManager> manager;
   return manager;
}

}  // namespace

Brask::Service::Logger *ClusterLogger() {
   // Kept for the life of the process.
   static Brask::Service::Logger *logger = Vask::GetLogger("Cluster").Detach();
   return logger;
}

// --- Module start and the published references ------------------------------------------------

bool ClusterManager::Create() {
   ClusterLogger();
   Brask::Ref<ClusterManagerImpl> impl(new ClusterManagerImpl());
   ImplReference() = impl;
   impl->Init();
   InterfaceReference() = Brask::Ref<ClusterManager>(impl.GetPtr());
   Notifications::AddListener<Notifications::DsStateChange>(impl.GetPtr());
   Notifications::AddListener<Notifications::VmStateChange>(impl.GetPtr());
   Notifications::AddListener<Notifications::DumpStateChange>(impl.GetPtr());
   Notifications::AddListener<Notifications::ClusterConfigChange>(impl.GetPtr());
   Notifications::AddListener<Notifications::HostAgentCnxChange>(impl.GetPtr());
   return true;
}

Brask::Ref<ClusterManager> ClusterManager::Get() { return InterfaceReference(); }

Brask::Ref<ClusterManagerImpl> ClusterManagerImpl::GetImpl() { return ImplReference(); }

// --- Handles on other agents ----------------------------------------------------------------

ClusterMaster::ClusterMaster(const Brask::Ref<MsgConnection> &connection, const std::string &hostId)
    : _connection(connection), _hostId(hostId) {}

ClusterMaster::~ClusterMaster() = default;

void ClusterMaster::SendMsg(MsgLib::Msg *msg) { _connection->SendMsg(msg); }

// --- Neighbours -------------------------------------------------------------------------------

Brask::Ref<ClusterElection> ClusterManagerFactory::CreateElection(ClusterManagerImpl &owner) {
   return Brask::Ref<ClusterElection>(new ClusterElection(&owner));
}

Brask::Ref<ClusterPersistence> ClusterManagerFactory::CreatePersistence(ClusterManagerImpl &owner) {
   return Brask::Ref<ClusterPersistence>(new ClusterPersistence(&owner, std::string(), GetKelmarkLink()));
}

Brask::Ref<ClusterPing> ClusterManagerFactory::CreatePing() { return Brask::Ref<ClusterPing>(new ClusterPing()); }

Vask::KelmarkLink *ClusterManagerFactory::GetKelmarkLink() { return &Vask::KelmarkLink::Get(); }

// The inventory's timer comes with the inventory; there is nothing to re-arm before it.
void ClusterManagerFactory::RescheduleBackup() {}

// --- Records ----------------------------------------------------------------------------------

ClusterManagerImpl::ElectionChange::ElectionChange(uint64_t electionId_, uint32_t state_,
                                                   const Brask::Ref<ClusterMaster> &master_)
    : electionId(electionId_), state(state_), master(master_) {}
ClusterManagerImpl::ElectionChange::~ElectionChange() = default;

ClusterManagerImpl::SlaveStateChange::SlaveStateChange(const Brask::Ref<ClusterSlave> &slave_, uint32_t state_,
                                                       uint8_t newSlave_)
    : slave(slave_), state(state_), newSlave(newSlave_) {}
ClusterManagerImpl::SlaveStateChange::~SlaveStateChange() = default;

// --- Construction -----------------------------------------------------------------------------

ClusterManagerImpl::ClusterManagerImpl(const Brask::Ref<ClusterManagerFactory> &factory)
    : _factory(factory ? factory : Brask::Ref<ClusterManagerFactory>(new ClusterManagerFactory())),
      _hostList(ClusterHostList::Create(Brask::Ref<Vask::HostList>(), std::string())) {
   int64_t now = Brask::System::GetMonotonicMicros();
   _lastStateSummary.store(now);
   _localPoweredOnVersion.store(static_cast<uint64_t>(now));
   _changeListLock = Brask::MakeRef<ZarvMutex>("changeListLock", 1);
   _hostListLock = Brask::MakeRef<ZarvMutex>("hostlistLock", 5);
   _listenLock = Brask::MakeRef<ZarvMutex>("listenLock", 3);
   _badIPLock = Brask::MakeRef<ZarvMutex>("badIPLock", 1);
   _clusterLock = Brask::MakeRef<ZarvMutex>("clusterLock", 6);
   _kvStoreLock = Brask::MakeRef<ZarvMutex>("kvStoreLock", 7);
   _kvQuorumStoreLock = Brask::MakeRef<ZarvMutex>("kvQuorumStoreLock", 6);
   _ioWorkQueue = Brask::MakeRef<Vask::WorkQueue>(
      "IoWorkQueue", static_cast<uint32_t>(ZarvConfig::GetLong(20, "ravik.ioThreads")));
   _ioRetryWorkQueue = Brask::MakeRef<Vask::WorkQueue>(
      "IoRetryWorkQueue", static_cast<uint32_t>(ZarvConfig::GetLong(5, "ravik.ioRetryThreads")));
   _membershipQueue = Brask::MakeRef<Vask::WorkQueue>("MembershipChangeNotificationQueue", 1);
}

// Members go in the reverse order of their declaration; the queues and listeners are left alone.
ClusterManagerImpl::~ClusterManagerImpl() = default;

// Of the initialisation, only the making of the neighbours so far.
bool ClusterManagerImpl::Init() {
   _election = _factory->CreateElection(*this);
   _election->SetNewMastership(false);
   _persistence = _factory->CreatePersistence(*this);
   _ping = _factory->CreatePing();
   _clusterConfig = Brask::Ref<Vask::ConfigInfoEx>(new Vask::ConfigInfoEx());
   _vmMetadata = Brask::Ref<Vask::VirtualMachineMetadata>(new Vask::VirtualMachineMetadata());
   _kvStore = Brask::Ref<Vask::KvStore>(new Vask::KvStore());
   return true;
}

// --- Host list --------------------------------------------------------------------------------

void ClusterManagerImpl::ReplaceHostList(const Brask::Ref<ClusterHostList> &hostList) {
   Brask::Ref<ClusterHostList> previous;
   ZarvMutexHold hold(_hostListLock.GetPtr());
   previous = std::move(_hostList);
   _hostList = hostList;
}

void ClusterManagerImpl::SetHostId(const std::string &hostId) {
   {
      ZarvMutexHold hold(_hostListLock.GetPtr());
      _hostId = hostId;
   }
   if (_election) {
      _election->SetHostId(hostId);
   }
}

void ClusterManagerImpl::GetHostId(std::string &hostId) {
   ZarvMutexHold hold(_hostListLock.GetPtr());
   hostId = _hostId;
}

std::string ClusterManagerImpl::GetFaultDomainId() {
   ZarvMutexHold hold(_hostListLock.GetPtr());
   return _hostList->GetFaultDomainId();
}

void ClusterManagerImpl::GetHostList(Brask::Ref<Vask::HostList> &hostList) {
   ZarvMutexHold hold(_hostListLock.GetPtr());
   hostList = _hostList->GetList();
}

void ClusterManagerImpl::GetHostMap(HostMap &) {}

uint64_t ClusterManagerImpl::GetHostListVersion() {
   ZarvMutexHold hold(_hostListLock.GetPtr());
   return static_cast<uint64_t>(_hostList->GetVersion());
}

void ClusterManagerImpl::SetHostList(Vask::HostList *) {}

bool ClusterManagerImpl::GetHostInfo(const std::string &hostId, Brask::Ref<Vask::HostInfo> &info) {
   Brask::Ref<ClusterHostInfo> host;
   {
      ZarvMutexHold hold(_hostListLock.GetPtr());
      if (!_hostList->FindHost(hostId, host)) {
         return false;
      }
   }
   info = host->hostInfo;
   return true;
}

void ClusterManagerImpl::GetLocalSkarnics(std::vector<std::string> &) {}

// --- Roles ------------------------------------------------------------------------------------

void ClusterManagerImpl::ChangeElectionState(uint64_t electionId, uint32_t state,
                                             const Brask::Ref<ClusterMaster> &master) {
   LogCluster(kLogInfo, "Change election state to %1:%2", ClusterElection::StateName(state), electionId);
   Brask::Ref<ElectionChange> change(new ElectionChange(electionId, state, master));
   ZarvMutexHold hold(_clusterLock.GetPtr());
   _electionChanges.push_back(change);
   _clusterLock->Signal();
}

// Of the main loop's role transition, only the taking over of the reported state: the id, the state
// and the master handle, which is kept only while this host is a slave.
void ClusterManagerImpl::CheckElectionStateChange() {
   std::deque<Brask::Ref<ElectionChange>> changes;
   Brask::Ref<ClusterMaster> dropped;
   ZarvMutexHold hold(_clusterLock.GetPtr());
   changes.swap(_electionChanges);
   for (const auto &change : changes) {
      _electionId = change->electionId;
      _electionState = change->state;
      dropped = std::move(_master);
      if (change->state == ClusterElection::kSlave) {
         _master = change->master;
      }
   }
}

uint32_t ClusterManagerImpl::GetElectionState() {
   ZarvMutexHold hold(_clusterLock.GetPtr());
   return _electionState;
}

void ClusterManagerImpl::GetMaster(Brask::Ref<ClusterMaster> &master) {
   ZarvMutexHold hold(_clusterLock.GetPtr());
   if (_electionState == ClusterElection::kSlave) {
      master = _master;
   }
}

void ClusterManagerImpl::GetSlaves(SlaveMap &slaves) {
   ZarvMutexHold hold(_clusterLock.GetPtr());
   if (_electionState != ClusterElection::kMaster) {
      LogCluster(kLogVerbose, "GetSlaves: I am not master");
      return;
   }
   slaves.insert(_slaves.begin(), _slaves.end());
}

void ClusterManagerImpl::QueueSlaveStateChange(ClusterSlave *slave, uint32_t state) {
   Brask::Ref<SlaveStateChange> change(new SlaveStateChange(Brask::Ref<ClusterSlave>(slave), state, 1));
   ZarvMutexHold hold(_changeListLock.GetPtr());
   _slaveStateChanges.push_back(change);
}

void ClusterManagerImpl::GetSlaveStateChanges(std::vector<Brask::Ref<SlaveStateChange>> &changes) {
   ZarvMutexHold hold(_changeListLock.GetPtr());
   changes.assign(_slaveStateChanges.begin(), _slaveStateChanges.end());
}

void ClusterManagerImpl::MarkSlaveUnreachable(ClusterSlave *slave) {
   ZarvMutexHold hold(_clusterLock.GetPtr());
   slave->MarkUnreachableOrDead();
}

// --- Files on datastores -----------------------------------------------------------------------

void ClusterManagerImpl::QueueIo(bool retry, const std::string &, const IoWork &work) {
   (retry ? _ioRetryWorkQueue : _ioWorkQueue)->Enqueue(work);
}

std::string ClusterManagerImpl::BuildAgentDirectoryPath(const std::string &datastorePath) {
   return Vask::GetAgentDirectoryPath(datastorePath, GetFaultDomainId());
}

int ClusterManagerImpl::GetAgentDirectory(const std::string &datastorePath, bool create, std::string &directory) {
   return EnsureAgentDirectory(datastorePath, BuildAgentDirectoryPath(datastorePath), create, directory);
}

bool ClusterManagerImpl::GetLocalPoweredOnVms(uint64_t version, bool &isolated, std::set<std::string> &paths,
                                              uint64_t &newVersion) {
   if (_localPoweredOnVersion.load() == version) {
      return false;
   }
   ZarvMutexHold hold(_clusterLock.GetPtr());
   isolated = _isolated.load() != 0;
   paths.insert(_localPoweredOnVms.begin(), _localPoweredOnVms.end());
   newVersion = _localPoweredOnVersion.load();
   _handedOutPoweredOnVersion = newVersion;
   return true;
}

void ClusterManagerImpl::CleanupHBDatastoresDone() { _cleanupRunning.store(0); }

// The host's product record comes with the inventory; until then there is none.
bool ClusterManagerImpl::GetHostProduct(std::string &, std::string &) { return false; }

bool ClusterManagerImpl::AllSlavesLive() { return _allSlavesLive.load() != 0; }
bool ClusterManagerImpl::HasPartitionedSlaves() { return _partitionedSlaves.load() != 0; }
bool ClusterManagerImpl::HasQuorum() { return _quorum.load() != 0; }
bool ClusterManagerImpl::IsIsolated() { return _isolated.load() != 0; }

void ClusterManagerImpl::EnableElection(bool enable) { _election->EnableElection(enable); }
void ClusterManagerImpl::ForceMaster() { _election->ForceMaster(); }
void ClusterManagerImpl::SetElectionHold() { _election->SetElectionHold(); }

// --- Operations that their own code fills in ---------------------------------------------------

void ClusterManagerImpl::Start() {}
void ClusterManagerImpl::SetVmMetadata(Vask::VirtualMachineMetadata *, bool) {}
void ClusterManagerImpl::SetClusterConfig(Vask::ConfigInfoEx *) {}
void ClusterManagerImpl::SetKvStore(Vask::KvStore *, const std::string &, bool) {}
void ClusterManagerImpl::SetKey(const std::string &, const std::string &) {}
bool ClusterManagerImpl::GetKey(const std::string &, std::string &) { return false; }
void ClusterManagerImpl::DeleteKey(const std::string &) {}
void ClusterManagerImpl::WatchKey(const std::string &, const KeyWatcher &, bool) {}
void ClusterManagerImpl::GetHeartbeatDatastoreCounts(uint32_t &total, uint32_t &active) { total = active = 0; }
bool ClusterManagerImpl::CheckIfDatastoreLocked(const std::string &, const LockStateCallback &) { return false; }
void ClusterManagerImpl::GetIsolationAddresses(std::set<std::string> &) {}
void ClusterManagerImpl::UpdateIsolationAddresses(const Vask::ClusterOptions &) {}
bool ClusterManagerImpl::IsHeartbeatDatastore(const std::string &) { return false; }
bool ClusterManagerImpl::CreatePowerOffFile(const std::string &, const PowerOffFileCallback &) { return false; }
uint32_t ClusterManagerImpl::CancelStatus(const std::string &) { return 1; }
bool ClusterManagerImpl::CheckPowerOffFile(const std::string &, const PowerOffFileCallback &) { return false; }
void ClusterManagerImpl::RemovePowerOffFile(const std::string &) {}
bool ClusterManagerImpl::IsPelvoEnabled() { return false; }
bool ClusterManagerImpl::HasRecentLockChange(const std::string &) { return false; }

uint64_t ClusterManagerImpl::GetVmMetadataVersion() {
   ZarvMutexHold hold(_clusterLock.GetPtr());
   return _vmMetadata ? static_cast<uint64_t>(_vmMetadata->version) : 0;
}

uint64_t ClusterManagerImpl::GetClusterConfigVersion() {
   ZarvMutexHold hold(_clusterLock.GetPtr());
   return _clusterConfig ? static_cast<uint64_t>(_clusterConfig->version) : 0;
}

void ClusterManagerImpl::Handle(const Notifications::Notification<Notifications::DsStateChange> *) {}
void ClusterManagerImpl::Handle(const Notifications::Notification<Notifications::VmStateChange> *) {}
void ClusterManagerImpl::Handle(const Notifications::Notification<Notifications::DumpStateChange> *) {}
void ClusterManagerImpl::Handle(const Notifications::Notification<Notifications::ClusterConfigChange> *) {}
void ClusterManagerImpl::Handle(const Notifications::Notification<Notifications::HostAgentCnxChange> *) {}

// --- What the election calls, in their least form until the bad-address map, the slave's
// connection, the isolation check, the datastore count, the inventory and the event manager come --

void ClusterManagerImpl::ClearIsolation() {}
bool ClusterManagerImpl::ConnectToMaster(const std::string &, uint32_t, uint64_t, const std::string &,
                                         Brask::Ref<ClusterMaster> &) {
   return false;
}
bool ClusterManagerImpl::IsBadIP(const std::string &, uint8_t &) { return false; }
void ClusterManagerImpl::MarkUnreachable(const std::string &) {}
void ClusterManagerImpl::ClearUnreachable(const std::string &) {}
int32_t ClusterManagerImpl::GetAccessibleDatastoreCount() { return 0; }
bool ClusterManagerImpl::ConfigureFirewall(bool, uint32_t, uint32_t) { return true; }
void ClusterManagerImpl::LogEvent(Tamsk::Event::EventEx *) {}
void ClusterManagerImpl::LogEventAsync(const Brask::Ref<Tamsk::Event::EventEx> &) {}

}  // namespace Cluster
}  // namespace Vask
