/*
 * Brings up the process's single cluster manager and answers for its election role, master, slaves
 * and replicated data. Create builds the manager and calls Init, which reads the settings and the
 * stored host list first, builds the election, the pinger and the stored objects on them, and
 * connects the persistence handlers last. Neighbours are made through a factory, which a caller
 * can replace with its own. Role changes from the election are queued under the cluster lock,
 * which also guards the master, the slaves and the versions; the host list and the slave settings
 * have locks of their own.
 */
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"

#include <sys/prctl.h>

#include <cerrno>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/thread.h"
#include "vask/vaskTypes.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"
#include "zarv/vask/ravik/inventory/hal/halHost.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/cluster/clusterAgentDirectory.h"
#include "zarv/vask/ravik/cluster/clusterBadIp.h"
#include "zarv/vask/ravik/cluster/clusterDatastore.h"
#include "zarv/vask/ravik/cluster/clusterFileIO.h"
#include "zarv/vask/ravik/cluster/clusterSettings.h"
#include "zarv/vask/ravik/cluster/dunmarUtils.h"
#include "zarv/vask/ravik/msg/msgLib.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"
#include "zarv/vask/ravik/cluster/clusterPing.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"
#include "zarv/vask/ravik/msg/msgConnection.h"
#include "zarv/vask/ravik/cluster/ravikData.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/common/zarvPublished.h"
#include "zarv/vask/ravik/core/eventManager.h"
#include "zarv/vask/ravik/core/kelmarkLink.h"

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace Vask {
namespace Cluster {

namespace {

// The process-wide references; set once by the module start and never cleared.
ZarvPublished<ClusterManagerImpl> &ImplReference() {
   // A local static is built on the first call, so no other static initialiser can meet it
   // unbuilt, and C++ guards that first call against concurrent threads.
   static ZarvPublished<ClusterManagerImpl> impl;
   return impl;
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
   // Set before Init, so GetImpl already answers while Init runs. The public reference follows
   // only after Init, so its users find a manager with its election, pinger and stored data in
   // place.
   ImplReference().Set(impl);
   impl->Init();
   Publish(Brask::Ref<ClusterManager>(impl.GetPtr()));
   // The manager starts listening only now, when what its handlers may touch has been set up by
   // Init.
   Notifications::AddListener<Notifications::DsStateChange>(impl.GetPtr());
   Notifications::AddListener<Notifications::VmStateChange>(impl.GetPtr());
   Notifications::AddListener<Notifications::DumpStateChange>(impl.GetPtr());
   Notifications::AddListener<Notifications::ClusterConfigChange>(impl.GetPtr());
   Notifications::AddListener<Notifications::HostAgentCnxChange>(impl.GetPtr());
   return true;
}

Brask::Ref<ClusterManagerImpl> ClusterManagerImpl::GetImpl() { return ImplReference().Get(); }

// --- Neighbours -------------------------------------------------------------------------------

Brask::Ref<ClusterElection> ClusterManagerFactory::CreateElection(ClusterManagerImpl &owner) {
   // Built on the list and id the start read: the loop's first pass sets its sockets up before it
   // applies the list handed over after, and on an empty list would log this host as not in it.
   std::string hostId;
   // Relies on Init having read the stored host list already; called earlier, the election would
   // get an empty list and no id.
   owner.GetHostId(hostId);
   Brask::Ref<ClusterElection> election(
      new ClusterElection(&owner, ElectionSettings::From(GetClusterSettings()), owner.GetClusterHostList(), hostId));
   election->Init();
   return election;
}

Brask::Ref<ClusterPersistence> ClusterManagerFactory::CreatePersistence(ClusterManagerImpl &owner) {
   return Brask::Ref<ClusterPersistence>(new ClusterPersistence(&owner, std::string(), GetKelmarkLink()));
}

Brask::Ref<ClusterPing> ClusterManagerFactory::CreatePing(const std::vector<std::string> &skarnics) {
   return ClusterPing::Create(skarnics);
}

Vask::KelmarkLink *ClusterManagerFactory::GetKelmarkLink() { return &Vask::KelmarkLink::Get(); }

void ClusterManagerFactory::SetHostId(const std::string &hostId) { EventManagerImpl::Get()->SetHostId(hostId); }

bool ClusterManagerFactory::IsHostAgentConnected() { return Vask::Inventory::IsHostAgentConnected(); }

// The gateways are read afresh from the host's route configuration: a cached copy would hide a
// route changed since the last connection.
void ClusterManagerFactory::GetDefaultGateways(std::vector<std::string> &gateways) {
   Brask::Ref<HalHost> host = HalHost::Get();
   // ThrowFault leaves by exception, here and below, so the code after each check can use the
   // pointer. A missing host or network system counts as not supported, a missing connection as
   // host not reachable.
   if (!host) {
      Brask::Ref<Pektra::Fault::NotSupported> fault(new Pektra::Fault::NotSupported());
      fault->ThrowFault();
   }
   host->GetNetworkSystem();
   Brask::Ref<Tamsk::Host::ConfigManager> config;
   host->GetConfigManager(config);
   Brask::Ref<Pektra::StubAdapter> adapter;
   if (!HalCnx::GetStubAdapter(adapter)) {
      HalCnx::ThrowHostNotReachable();
   }
   if (!config->networkSystem) {
      Brask::Ref<Pektra::Fault::NotSupported> fault(new Pektra::Fault::NotSupported());
      fault->ThrowFault();
   }
   Brask::Ref<Tamsk::Host::NetworkSystem> network;
   HalCnx::GetStubOnAdapter<Tamsk::Host::NetworkSystem>(config->networkSystem->GetId(), adapter.GetPtr(), network);
   Brask::Ref<Pektra::Any> value = HalCnx::ReadProperty(adapter.GetPtr(), HalCnx::GetServiceContent().GetPtr(),
                                                        network->_GetMoRef(), "ipRouteConfig");
   // The property arrives as a general object. The cast gives null both for an unset value and for
   // one of another type, and either way the caller's vector stays as it was.
   const auto *routes = dynamic_cast<const Tamsk::Host::IpRouteConfig *>(value.GetPtr());
   if (routes == nullptr) {
      return;
   }
   // IPv4 comes before IPv6, and an unset or empty gateway is skipped: a host with only an IPv4
   // route adds one entry. Entries are appended, so what the caller already had in the vector
   // stays.
   for (const Pektra::Optional<std::string> *gateway : {&routes->defaultGateway, &routes->ipV6DefaultGateway}) {
      if (gateway->isSet && !gateway->value.empty()) {
         gateways.push_back(gateway->value);
      }
   }
}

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
   // Starts at the clock, not at 0, so a caller of GetLocalPoweredOnVms that passes 0 for "nothing
   // seen yet" gets an answer on its first call, even if the list is empty.
   _localPoweredOnVersion.store(static_cast<uint64_t>(now));
   _changeListLock = Brask::MakeRef<ZarvMutex>("changeListLock", 1);
   _hostListLock = Brask::MakeRef<ZarvMutex>("hostlistLock", 5);
   _listenLock = Brask::MakeRef<ZarvMutex>("listenLock", 3);
   _badIPLock = Brask::MakeRef<ZarvMutex>("badIPLock", 1);
   _clusterLock = Brask::MakeRef<ZarvMutex>("clusterLock", 6);
   _kvStoreLock = Brask::MakeRef<ZarvMutex>("kvStoreLock", 7);
   _kvQuorumStoreLock = Brask::MakeRef<ZarvMutex>("kvQuorumStoreLock", 6);
   // First tries and retries have separate pools, 20 and 5 threads unless configured otherwise, so
   // retries blocked on a slow datastore can't use up the threads of the first tries.
   _ioWorkQueue =
      Brask::MakeRef<Vask::WorkQueue>("IoWorkQueue", static_cast<uint32_t>(ZarvConfig::GetLong(20, "ravik.ioThreads")));
   _ioRetryWorkQueue = Brask::MakeRef<Vask::WorkQueue>(
      "IoRetryWorkQueue", static_cast<uint32_t>(ZarvConfig::GetLong(5, "ravik.ioRetryThreads")));
   // With a single thread, announcements are handled one after another in the order they were
   // queued; a second thread could deliver a newer host list before an older one.
   _membershipQueue = Brask::MakeRef<Vask::WorkQueue>("MembershipChangeNotificationQueue", 1);
}

// Members go in the reverse order of their declaration; the queues and listeners are left alone.
ClusterManagerImpl::~ClusterManagerImpl() = default;

namespace {

// The hypervisor kernel's process-control option that bounds how long a file-system operation of
// this process may block.
constexpr int kSetFssTimeout = 4097;

void SetFileOperationTimeout(int64_t timeout) {
   // 0 leaves the kernel's own limit in place.
   if (timeout == 0) {
      return;
   }
   uint64_t argument[2] = {static_cast<uint64_t>(timeout), 0};
   if (::prctl(kSetFssTimeout, argument, 0, 0, 0) != 0) {
      // Saved at once, because the logging below may itself change errno.
      int error = errno;
      // prctl answers EINVAL for an option the kernel doesn't know. The process then goes on
      // quietly without the limit; other errors are worth a warning.
      if (error != EINVAL) {
         LogCluster(kLogWarning, "UW_PRCTL_SET_FSS_TIMEOUT failed with error %1", Brask::SystemErrorText(error));
      }
      return;
   }
   LogCluster(kLogVerbose, "Set file system timeout to %1", timeout);
}

}  // namespace

// The order of the steps matters: settings, then host list, then election, then the other stored
// objects, which are checked against the host list's fault domain and report read errors to the
// election. Failed reads don't stop it: the manager goes on with empty objects and the result is
// still true.
bool ClusterManagerImpl::Init() {
   Vask::KelmarkLink *link = _factory->GetKelmarkLink();
   ClusterSettings settings = ClusterSettings::Read(link);
   // Makes the settings process-wide. ReadSlaveLivenessSettings and the factory's CreateElection
   // read them back from there, so this has to come before both.
   SetClusterSettings(settings);
   _tcpPort = static_cast<uint32_t>(settings.tcpPort);
   _useSsl = settings.useSsl ? 1 : 0;
   MsgLib::Init(settings.useSsl);
   // Done before the first stored file is read, so that the limit covers the reads below too.
   SetFileOperationTimeout(settings.maxFileOpWaitTime);
   ClusterFileIO::Init();
   DunmarUtils::Init();
   _persistence = _factory->CreatePersistence(*this);
   _persistence->Init();
   ReadSlaveLivenessSettings();
   ClusterPing::SetMinPingTimerTime(settings.minPingTimerTimeUS);
   _recentLockChanges = Brask::MakeRef<TemporalObjectCache<std::string>>(settings.datastoreAcquireThreshold);

   uint8_t found = 0;
   uint32_t ioError = 0;
   // found and ioError are separate answers. A file that is missing or can't be parsed leads to an
   // empty list and a warning; only a non-zero ioError goes on to the election.
   ReadHostList("hostlist", found, ioError);
   // The election doesn't exist yet at this point, so the error is kept here and passed on once it
   // has been created.
   bool hostListIoError = false;
   if (!found) {
      LogCluster(kLogWarning, "Failed to read host file (ioError %1): Starting with NULL hostlist", ioError);
      // A real but empty list, unlike the null one the constructor starts with.
      ReplaceHostList(ClusterHostList::Create(Brask::Ref<Vask::HostList>(new Vask::HostList()), std::string()));
      if (ioError != 0) {
         LogCluster(kLogError, "Got IO Error %1 reading host list - going to Uninitialized", ioError);
         hostListIoError = true;
      }
   }

   UpdateLocalHeartbeatInfo();

   RegisterMessageTypes();
   _election = _factory->CreateElection(*this);
   _election->SetNewMastership(false);
   if (hostListIoError) {
      _election->SetUninitializedReason(ClusterElection::kReasonLocalStore);
   }
   Brask::Ref<ClusterHostList> hostList;
   std::string hostId;
   {
      // List and id are copied under one hold, so they belong together, and the election is called
      // after the lock is released.
      ZarvMutexHold hold(_hostListLock.GetPtr());
      hostList = _hostList;
      hostId = _hostId;
   }
   _election->SetNewHostList(hostList);
   _election->SetHostId(hostId);

   std::vector<std::string> skarnics;
   // GetLocalSkarnics appends, hence the fresh vector. The pinger and the message library get the
   // same interfaces.
   GetLocalSkarnics(skarnics);
   _ping = _factory->CreatePing(skarnics);
   MsgLib::SetLocalPelvoSkarnics(skarnics);

   // Taken once from the copied list, so the three stored kinds are judged against the same id.
   const std::string faultDomainId = hostList->GetFaultDomainId();
   ReadStoredKind<Vask::ConfigInfoEx>("clusterconfig", ClusterPersistence::kClusterConfig, faultDomainId,
                                      _clusterConfig, _clusterConfigData,
                                      "Cluster config fault domain id %1 != host list fault domain id %2 - creating "
                                      "empty cluster config",
                                      "Got IO Error %1 reading cluster config - going to Uninitialized");
   ReadStoredKind<Vask::VirtualMachineMetadata>(
      "vmmetadata", ClusterPersistence::kVmMetadata, faultDomainId, _vmMetadata, _vmMetadataData,
      "Virtual machine metadata fault domain id %1 != host list fault domain id %2 - creating empty virtual machine "
      "metadata object",
      "Got IO Error %1 reading virtual machine metadata - going to Uninitialized");
   ReadStoredKind<Vask::KvStore>(settings.kvStoreFileName, ClusterPersistence::kKvStore, faultDomainId, _kvStore,
                                 _kvStoreData,
                                 "Key value store fault domain id %1 != host list fault domain id %2 - creating empty "
                                 "key value store object",
                                 "Got IO Error %1 reading key value store - going to Uninitialized");
   // No data means that the store was just created empty. It gets the fault domain now; written
   // out without one, it would be dropped as foreign at the next start, when ReadStoredKind
   // compares the ids.
   if (!_kvStoreData) {
      _kvStore->faultDomainId = faultDomainId;
   }

   // The manager outlives its persistence, which it owns.
   _persistence->SetHandlers(
      ClusterPersistence::kHostList,
      [this](uint32_t k, int64_t v, const uint8_t *d, uint32_t n, bool c, uint32_t u) {
         NewHostList(k, v, d, n, c, u);
      },
      [this](uint32_t k, int64_t r, const ClusterPersistence::FetchReply &reply, MsgLib::Msg *m) {
         FetchHostList(k, r, reply, m);
      });
   // Handlers are set only after the stored objects have been read, so incoming data and fetches
   // never meet an object that isn't there yet. The same holds for each kind.
   _persistence->SetHandlers(
      ClusterPersistence::kClusterConfig,
      [this](uint32_t k, int64_t v, const uint8_t *d, uint32_t n, bool c, uint32_t u) {
         NewClusterConfig(k, v, d, n, c, u);
      },
      [this](uint32_t k, int64_t r, const ClusterPersistence::FetchReply &reply, MsgLib::Msg *m) {
         FetchClusterConfig(k, r, reply, m);
      });
   _persistence->SetHandlers(
      ClusterPersistence::kVmMetadata,
      [this](uint32_t k, int64_t v, const uint8_t *d, uint32_t n, bool c, uint32_t u) {
         NewVmMetadata(k, v, d, n, c, u);
      },
      [this](uint32_t k, int64_t r, const ClusterPersistence::FetchReply &reply, MsgLib::Msg *m) {
         FetchVmMetadata(k, r, reply, m);
      });
   _persistence->SetHandlers(
      ClusterPersistence::kKvStore,
      [this](uint32_t k, int64_t v, const uint8_t *d, uint32_t n, bool c, uint32_t u) { NewKvStore(k, v, d, n, c, u); },
      [this](uint32_t k, int64_t r, const ClusterPersistence::FetchReply &reply, MsgLib::Msg *m) {
         FetchKvStore(k, r, reply, m);
      });
   // Read errors aren't reflected here; they reach the election as an uninitialised reason.
   return true;
}

// Loads one stored object and takes it only if its fault domain is the host list's. With a host
// list of fd-2, a file from fd-1 is logged and replaced by an empty object without counting as an
// I/O error. current is never left null, while a null currentData says that nothing usable was
// stored.
template <class T>
void ClusterManagerImpl::ReadStoredKind(const std::string &name, uint32_t kind, const std::string &faultDomainId,
                                        Brask::Ref<T> &current, Brask::Ref<RAVIKData> &currentData,
                                        const char *foreignLine, const char *ioErrorLine) {
   uint8_t found = 0;
   uint32_t ioError = 0;
   Brask::Ref<T> object;
   Brask::Ref<RAVIKData> data;
   ReadPersistentData<T>(name, kind, true, found, ioError, object, data);
   // found is tested first, because object may be null when nothing was read.
   if (found && object->faultDomainId != faultDomainId) {
      LogCluster(kLogWarning, foreignLine, object->faultDomainId, faultDomainId);
      found = 0;
   }
   if (found) {
      current = object;
      currentData = data;
   } else {
      current = Brask::Ref<T>(new T());
      currentData = Brask::Ref<RAVIKData>();
   }
   // Needs _election, so the function can run only after Init has created it.
   if (ioError != 0) {
      LogCluster(kLogError, ioErrorLine, ioError);
      _election->SetUninitializedReason(ClusterElection::kReasonLocalStore);
   }
}

// --- Roles ------------------------------------------------------------------------------------

void ClusterManagerImpl::ChangeElectionState(uint64_t electionId, uint32_t state,
                                             const Brask::Ref<ClusterMaster> &master) {
   // Only queues the change. GetElectionState, GetMaster and GetSlaves go on answering for the old
   // role until the queued change has been applied.
   LogCluster(kLogInfo, "Change election state to %1:%2", ClusterElection::StateName(state), electionId);
   Brask::Ref<ElectionChange> change(new ElectionChange(electionId, state, master));
   ZarvMutexHold hold(_clusterLock.GetPtr());
   // The election reports every connect to a master next; from here the queued change vouches for it.
   _openedMasterCnx.Reset();
   _electionChanges.push_back(change);
   // Wakes a thread that waits on the cluster lock; the change is already in the queue by then.
   _clusterLock->Signal();
}

uint32_t ClusterManagerImpl::GetElectionState() {
   ZarvMutexHold hold(_clusterLock.GetPtr());
   return _electionState;
}

// Leaves the argument untouched unless this host is a slave, so a caller should pass an empty
// reference and test it afterwards.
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
   // Adds to the caller's map and keeps entries it already has under the same key. The references
   // stay valid after the lock is released, but the role may have changed by then.
   slaves.insert(_slaves.begin(), _slaves.end());
}

void ClusterManagerImpl::QueueSlaveStateChange(ClusterSlave *slave, uint32_t state) {
   // The counted reference keeps the slave alive for as long as the change is queued, even if it
   // leaves the slave map meanwhile.
   Brask::Ref<SlaveStateChange> change(new SlaveStateChange(Brask::Ref<ClusterSlave>(slave), state, 1));
   ZarvMutexHold hold(_changeListLock.GetPtr());
   // Unlike ChangeElectionState this takes the change list's own lock and signals nobody; the
   // change waits until someone looks.
   _slaveStateChanges.push_back(change);
}

// Replaces the caller's vector with a copy and leaves the queue as it is, so a second call returns
// the same changes again.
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

// The path depends on the current fault domain, so a path kept from before a change from fd-1 to
// fd-2 no longer names the agent's directory.
std::string ClusterManagerImpl::BuildAgentDirectoryPath(const std::string &datastorePath) {
   return Vask::GetAgentDirectoryPath(datastorePath, GetFaultDomainId());
}

int ClusterManagerImpl::GetAgentDirectory(const std::string &datastorePath, bool create, std::string &directory) {
   return EnsureAgentDirectory(datastorePath, BuildAgentDirectoryPath(datastorePath), create, directory);
}

bool ClusterManagerImpl::GetLocalPoweredOnVms(uint64_t version, bool &isolated, std::set<std::string> &paths,
                                              uint64_t &newVersion) {
   // Read without the lock, so a caller that is up to date costs almost nothing. On false the
   // outputs aren't written; a change that comes just after this test shows at the next call, when
   // the versions differ.
   if (_localPoweredOnVersion.load() == version) {
      return false;
   }
   ZarvMutexHold hold(_clusterLock.GetPtr());
   isolated = _powerOnListIsolated != 0;
   // Paths are added to the caller's set, not exchanged for its contents, so a caller that wants
   // the exact list passes an empty set.
   paths.insert(_localPoweredOnVms.begin(), _localPoweredOnVms.end());
   // Read again under the lock, since the version may have moved on since the test above; it goes
   // out with the paths read under the same hold.
   newVersion = _localPoweredOnVersion.load();
   _handedOutPoweredOnVersion = newVersion;
   return true;
}

void ClusterManagerImpl::CleanupHBDatastoresDone() { _cleanupRunning.store(0); }

bool ClusterManagerImpl::GetHostProduct(std::string &version, std::string &build) {
   return _factory->GetHostProduct(version, build);
}

// These three read atomics without the cluster lock, so a thread that already holds it can call
// them. Values from separate calls may belong to different moments.
bool ClusterManagerImpl::AllSlavesLive() { return _allSlavesLive.load() != 0; }
bool ClusterManagerImpl::HasPartitionedSlaves() { return _partitionedSlaves.load() != 0; }
bool ClusterManagerImpl::HasQuorum() { return _quorum.load() != 0; }

// This and the next two need the election that Init creates, so they must not be called before it.
void ClusterManagerImpl::EnableElection(bool enable) { _election->EnableElection(enable); }
void ClusterManagerImpl::ForceMaster() { _election->ForceMaster(); }
void ClusterManagerImpl::SetElectionHold() { _election->SetElectionHold(); }

// --- What the master's slave objects use -------------------------------------------------------

Brask::Ref<ClusterPing> ClusterManagerImpl::GetPing() { return _ping; }

// The cluster manager lives as long as the process, so its pingers' callbacks may hold it bare.
HostPinger::Callback ClusterManagerImpl::GetPingReplyCallback() {
   return [this](HostPinger *pinger, const std::string &name, const std::string &address, uint64_t sendTime) {
      PingReply(pinger, name, address, sendTime);
   };
}

// Returns a copy taken under the mutex, so a caller works on one consistent set even if a new
// configuration is applied meanwhile.
SlaveLivenessSettings ClusterManagerImpl::GetSlaveLivenessSettings() {
   std::lock_guard<std::mutex> hold(_slaveSettingsMutex);
   return _slaveSettings;
}

// The slaves' view of the process-wide settings, which the initialisation reads and every applied
// configuration refreshes.
void ClusterManagerImpl::ReadSlaveLivenessSettings() {
   // Fetched before the mutex is taken, which is then held only for the copying. A setting added
   // to SlaveLivenessSettings must also be copied below, or the slaves never see its configured
   // value.
   const ClusterSettings cluster = GetClusterSettings();
   std::lock_guard<std::mutex> hold(_slaveSettingsMutex);
   SlaveLivenessSettings &s = _slaveSettings;
   s.hostTimeout = cluster.hostTimeout;
   s.datastoreHBCheckingStartTime = cluster.datastoreHBCheckingStartTime;
   s.stateLogInterval = cluster.stateLogIntervalUS;
   s.icmpPingInterval = cluster.icmpPingInterval;
   s.datastoreHeartbeatTimeout = cluster.datastoreHeartbeatCheckCompletionTime;
   s.afterDeathHeartbeatTimeout = cluster.afterDeathHeartbeatTimeout;
   s.icmpPingTimeout = cluster.icmpPingTimeout;
   s.deadIcmpPingInterval = cluster.deadIcmpPingInterval;
}

// No datastore is reached through a slave until the datastore code is here.
// Under the cluster lock, once per slave object.
void ClusterManagerImpl::ReleaseSlaveProxies(ClusterSlave *slave) {
   // A repeated call for the same slave ends here. The mark is set only after the whole loop, and
   // the cluster lock held by the caller keeps two calls from both getting past it.
   if (slave->GetProxiesReleased()) {
      return;
   }
   for (const auto &[path, object] : _datastores) {
      // The map holds objects by a base type; entries that aren't ClusterDatastore have no proxy
      // to release and are passed over.
      if (auto *datastore = dynamic_cast<ClusterDatastore *>(object.GetPtr())) {
         datastore->ReleaseProxySlave(slave);
      }
   }
   slave->SetProxiesReleased();
}

// --- Versions of the replicated data ------------------------------------------------------------

uint64_t ClusterManagerImpl::GetVmMetadataVersion() {
   // Gives 0 when there is no object yet, the same answer as after a fault domain change, which
   // empties the metadata. GetClusterConfigVersion follows the same rule.
   ZarvMutexHold hold(_clusterLock.GetPtr());
   return _vmMetadata ? static_cast<uint64_t>(_vmMetadata->version) : 0;
}

uint64_t ClusterManagerImpl::GetClusterConfigVersion() {
   ZarvMutexHold hold(_clusterLock.GetPtr());
   return _clusterConfig ? static_cast<uint64_t>(_clusterConfig->version) : 0;
}

// --- What the election calls ---

bool ClusterManagerImpl::ConfigureFirewall(bool open, uint32_t tcpPort, uint32_t udpPort) {
   return HalCnx::ConfigureFirewall(open, tcpPort, udpPort);
}
void ClusterManagerImpl::LogEvent(Tamsk::Event::EventEx *event) { EventManagerImpl::Get()->LogEvent(event); }
// Takes a counted reference where LogEvent takes a bare pointer, so the event can outlive the
// caller's own hold on it.
void ClusterManagerImpl::LogEventAsync(const Brask::Ref<Tamsk::Event::EventEx> &event) {
   EventManagerImpl::Get()->LogEventAsync(event);
}

}  // namespace Cluster
}  // namespace Vask
