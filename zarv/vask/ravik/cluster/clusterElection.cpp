#include "zarv/vask/ravik/cluster/clusterElection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <thread>

#include "tamsk/lib/brask/asio/genericServerSocket.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/dateTime.h"
#include "tamsk/lib/brask/system/thread.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/tamskTypes.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/common/zarvTime.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/cluster/clusterDatagramTrust.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/clusterManagerServices.h"
#include "zarv/vask/ravik/cluster/clusterPersistence.h"
#include "zarv/vask/ravik/cluster/clusterSettings.h"
#include "zarv/vask/ravik/cluster/electionLog.h"
#include "zarv/vask/ravik/cluster/hostAddrInfo.h"
#include "zarv/vask/ravik/core/kelmarkLink.h"
#include "zarv/vask/ravik/msg/msgConnectionImpl.h"
#include "zarv/common/vaskWorkQueue.h"

#ifndef RAVIK_BUILD_NUMBER
#define RAVIK_BUILD_NUMBER "0"
#endif

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace Vask {
namespace Cluster {

namespace {

using ZarvCommon::kSecond;
constexpr uint32_t kDatagramSize = sizeof(ElectionDatagram);
std::string ListedThumbprint(const ClusterHostList &list, const std::string &hostId);
// How long a "better master" line keeps its successors quiet.
constexpr int64_t kBetterMasterLogInterval = 60 * kSecond;
// How long after a check of a claimed master that got no answer, or a denial, it is checked again
// at the soonest. Each further denial in a row doubles it; an unanswered check never does, nor
// counts: it says nothing of the host, and anyone may send the datagram that starts one.
constexpr int64_t kVerifyRetryDelay = 2 * kSecond;
// The longest wait before a host that denied a claim made in its name is asked again. A host that
// answers costs one short connection a check, and the claims anyone may make in its name must not
// keep this host from hearing, within seconds, the election it then stands in or is master of.
constexpr int64_t kDeniedRetryCap = 4 * kSecond;
// A receive socket that cannot be bound is tried again this often, for as long as it fails; its
// error is said again once in so many tries.
constexpr uint32_t kBindAttempts = 19;
constexpr int64_t kBindRetryDelay = 10 * kSecond;
constexpr int64_t kNeverSent = INT64_MIN;
// How often a Startup that waits for the isolation check's verdict asks for it again.
constexpr int64_t kIsolationWaitSlice = 100000;

// The kinds of datagram refused, and the lines that other datagrams write one each; anyone can
// send them as often as they like, from as many addresses, so their lines are summed up (but a
// host of the list has its own lines: see InFull).
enum RefusedKind : size_t {
   kFromOtherPort,
   kFromOtherAddress,
   kForceUnconfirmed,
   kAnnounceUnconfirmed,
   kBadLength,
   kBadIdLength,
   kOtherBuild,
   kOtherFaultDomain,
   kFromBadAddress,
   kUnlistedHost,
   kUnlistedVersions,
   kReplyNotSent,
   kBetterStartup,
   kWorseStartup,
   kIgnoredInStartup,
   kIgnoredWhileChosen,
};

}  // namespace

Brask::Service::Logger *ElectionLogger() {
   static Brask::Service::Logger *logger = Vask::GetLogger("Election").Detach();
   return logger;
}

namespace {

std::string ErrorText(int error) { return std::strerror(error); }

// Times are products of seconds and a million: a long time-out overflows 32 bits, so they are
// made in 64 and a field of 32 takes the largest value it can hold.
uint32_t Saturated32(int64_t micros) {
   return static_cast<uint32_t>(std::clamp<int64_t>(micros, 0, std::numeric_limits<uint32_t>::max()));
}
int32_t SaturatedInt32(int64_t micros) {
   return static_cast<int32_t>(std::clamp<int64_t>(micros, 0, std::numeric_limits<int32_t>::max()));
}

// Ids longer than the receivers accept are cut; the field keeps its NUL.
void CopyId(uint32_t &length, char *field, const std::string &id) {
   size_t n = std::min<size_t>(id.size(), ClusterElection::kMaxIdLength);
   std::memcpy(field, id.data(), n);
   field[n] = '\0';
   length = static_cast<uint32_t>(n);
}

std::string FieldText(const char *field, size_t capacity) { return std::string(field, ::strnlen(field, capacity)); }

std::string Join(const std::vector<std::string> &names) {
   std::string text;
   for (const std::string &name : names) {
      text += text.empty() ? "" : ",";
      text += name;
   }
   return text;
}

struct ReasonInfo {
   uint32_t bit;
   const char *setName;
   const char *clearName;
   const char *text;
};

constexpr ReasonInfo kReasons[] = {
   {ClusterElection::kReasonHostAgent, "calydNotConnected", "calydConnected", "Not connected to host agent"},
   {ClusterElection::kReasonTcpSockets, "tcpSocketsNotSetup", "tcpSocketsSetup", "Tcp sockets not setup"},
   {ClusterElection::kReasonLocalStore, "localStoreInaccessible", "localStoreAccessible",
    "Local datastore inaccessible"},
   {ClusterElection::kReasonGoodnessUnknown, "unknownElectionGoodness", "knownElectionGoodness",
    "The node goodness has not been determined"},
   {ClusterElection::kReasonFirewall, "firewallClosed", "firewallOpen", "Firewall closed"},
};

}  // namespace

// --- Records ----------------------------------------------------------------------------------

ElectionRecord::ElectionRecord() { Clear(); }

void ElectionRecord::Clear() {
   address.clear();
   hostId.clear();
   std::memset(&msg, 0, sizeof msg);
}

ClusterElection::SendToInfo::SendToInfo(const HostAddrInfo &info, uint32_t udpPort)
    : sockAddr(static_cast<sockaddr *>(std::calloc(1, info.GetLength()))),
      sockAddrLen(info.GetLength()),
      address(info.GetText()) {
   std::memcpy(sockAddr, info.GetAddress(), info.GetLength());
   uint16_t port = htons(static_cast<uint16_t>(udpPort));
   if (sockAddr->sa_family == AF_INET) {
      reinterpret_cast<sockaddr_in *>(sockAddr)->sin_port = port;
   } else if (sockAddr->sa_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6 *>(sockAddr)->sin6_port = port;
   }
}

ClusterElection::SendToInfo::~SendToInfo() { std::free(sockAddr); }

ElectionSettings ElectionSettings::From(const ClusterSettings &cluster) {
   ElectionSettings settings;
   settings.startup = static_cast<uint32_t>(cluster.startupTimeoutSecs);
   settings.delay = static_cast<uint32_t>(cluster.startupDelaySecs);
   settings.master = static_cast<uint32_t>(cluster.hostTimeoutSecs);
   settings.election = static_cast<uint32_t>(cluster.electionTimeoutSecs);
   settings.electionMsgFrequency = static_cast<uint32_t>(cluster.electionMsgFrequency);
   settings.electionDebugLevel = static_cast<uint32_t>(cluster.electionDebugLevel);
   settings.udpPort = static_cast<uint32_t>(cluster.electionPort);
   settings.tcpPort = static_cast<uint32_t>(cluster.tcpPort);
   settings.ipErrorLogThrottleLevel = static_cast<uint32_t>(cluster.ipErrorLogThrottleLevel);
   settings.ipErrorLogInterval = static_cast<uint32_t>(cluster.ipErrorLogInterval / kSecond);
   settings.masterValidTimeout = static_cast<uint32_t>(cluster.masterValidTimeout / kSecond);
   settings.masterInvalidTimeout = static_cast<uint32_t>(cluster.masterInvalidTimeout / kSecond);
   settings.masterVerifyTimeout = static_cast<uint32_t>(cluster.masterVerifyTimeout / kSecond);
   settings.invalidMasterEventThreshold = static_cast<uint32_t>(cluster.invalidMasterEventThreshold);
   return settings;
}

// --- Construction and what other threads call ----------------------------------------------------

ClusterElection::ClusterElection(ClusterManagerServices *manager, const ElectionSettings &settings,
                                 const Brask::Ref<ClusterHostList> &hostList, const std::string &hostId)
    : _manager(manager),
      _settings(settings),
      _lock(new ZarvMutex("ClusterElectionLock", 2)),
      _hostList(hostList ? hostList : ClusterHostList::Create(Brask::Ref<Vask::HostList>(), std::string())),
      _hostId(hostId),
      _refused(Brask::MakeRef<ZarvSummedLines>(
         ElectionLogger(),
         std::vector<ZarvSummedLines::Kind>{
            {kLogWarning, "election datagrams came from another port than the election port"},
            {kLogWarning, "election datagrams came from an address that is not their host's"},
            {kLogWarning, "ForceMaster datagrams were not followed, their sender unconfirmed"},
            {kLogInfo, "AmMaster and StartElection datagrams were not followed, their sender unconfirmed"},
            {kLogError, "election datagrams were of a wrong length"},
            {kLogError, "election datagrams carried a host id longer than the field"},
            {kLogWarning, "election datagrams came from another build"},
            {kLogError, "election datagrams came from another fault domain"},
            {kLogWarning, "election datagrams came from an address marked bad"},
            {kLogWarning, "election datagrams came from hosts not in the host list"},
            {kLogInfo, "election datagrams of hosts not in the host list were not looked at for their versions"},
            {kLogError, "replies to election datagrams could not be sent"},
            {kLogInfo, "Startup datagrams came from better hosts"},
            {kLogInfo, "Startup datagrams came from hosts no better than this one"},
            {kLogInfo, "election datagrams were ignored in Startup"},
            {kLogInfo, "election datagrams were ignored while the chosen master's election was awaited"}})),
      _trust(Brask::MakeRef<DatagramTrust>(settings.tcpPort, settings.electionMsgFrequency)),
      _eventQueue(Brask::MakeRef<Vask::WorkQueue>("ElectionEventWorkQueue", 1)) {
   ElectionLogger();
}

ClusterElection::CheckOwner::CheckOwner(ClusterElection *election_)
    : lock(Brask::MakeRef<ZarvMutex>("ClusterElectionCheckOwnerLock", 1)), election(election_) {}

ClusterElection::CheckOwner::~CheckOwner() = default;

ClusterElection::~ClusterElection() {
   {
      // No callback of a check's connection runs from here on, and none is still running.
      ZarvMutexHold hold(_checkOwner->lock.GetPtr());
      _checkOwner->election = nullptr;
   }
   _refused->Close();
   CloseSockets();
   // The connection's callbacks hold the verification, which points back here: a connection that
   // is closing reports no death, and letting go of it ends the cycle.
   for (auto &pending : _verifying) {
      if (pending.second->connection) {
         pending.second->connection->CloseAsync();
      }
      pending.second->connection = Brask::Ref<MsgConnection>();
   }
   for (auto &kept : _verifyLinks) {
      kept.second.connection->CloseAsync();
   }
   _verifyLinks.clear();
   for (auto &trying : _tries) {
      if (trying.second->connection) {
         trying.second->connection->CloseAsync();
      }
      trying.second->connection = Brask::Ref<MsgConnection>();
   }
   _tries.clear();
}

const char *ClusterElection::StateName(uint32_t state) {
   static const char *const names[] = {"Uninitialized", "Startup",   "ChoseMaster", "SlaveConnecting",
                                       "Slave",         "Candidate", "Master"};
   return state < sizeof(names) / sizeof(names[0]) ? names[state] : "Bad state";
}

const char *ClusterElection::MsgTypeName(uint32_t type) {
   static const char *const names[] = {"StartupMsg", "StartElectionMsg", "AmMasterMsg", "HostListVersionMsg",
                                       "ForceMasterMsg"};
   return type < sizeof(names) / sizeof(names[0]) ? names[type] : "UnknownMsg";
}

uint64_t ClusterElection::GetBuildNumber() {
   static const uint64_t build = std::strtoull(RAVIK_BUILD_NUMBER, nullptr, 10);
   return build;
}

void ClusterElection::Init() {
   ElectionLogger();
   Notifications::AddListener<Notifications::HostAgentCnxChange>(this);
   Notifications::AddListener<Notifications::ZephanStateChange>(this);
   Brask::Ref<ClusterElection> self(this);
   MsgLib::Listener verify(
      [self](MsgConnection *connection, MsgLib::Msg *msg) { self->HandleVerifyMsg(connection, msg); });
   MsgLib::RegisterMsgTypeListener(26, verify);
   MsgLib::RegisterMsgTypeListener(27, verify);
   ZarvMutexHold hold(_lock.GetPtr());
   _version[0] = _pendingVersion[0] = _hostList->GetVersion();
}

void ClusterElection::Start() {
   if (_manager == nullptr || _running.exchange(true)) {
      return;
   }
   Brask::Ref<ClusterElection> self(this);
   ZarvUtilScheduleWorkItem(
      "Election", [self] { self->Run(); }, false);
   _eventQueue->Start(true);
}

void ClusterElection::Shutdown() {
   _stop.store(true);
   {
      ZarvMutexHold hold(_lock.GetPtr());
      _lock->Broadcast();
   }
   // Not on the election's condition: a second waiter there could take the wake-up meant for the
   // loop.
   std::unique_lock<std::mutex> hold(_runMutex);
   _runEnded.wait(hold, [this] { return !_running.load(); });
}

void ClusterElection::SetNewHostList(const Brask::Ref<ClusterHostList> &hostList) {
   Brask::Ref<ClusterHostList> replaced;
   ZarvMutexHold hold(_lock.GetPtr());
   replaced = std::move(_newHostList);
   _newHostList = hostList;
   _pendingVersion[0] = hostList->GetVersion();
   _versionChangePending = true;
   _lock->Broadcast();
}

void ClusterElection::SetNewHostId(const std::string &hostId) {
   ZarvMutexHold hold(_lock.GetPtr());
   _newHostId = hostId;
   // A loop parked because this host was not in its list may find itself under the new id.
   _lock->Broadcast();
}

void ClusterElection::SetHostId(const std::string &hostId) { SetNewHostId(hostId); }

void ClusterElection::SetCandidacy(bool candidate) { _candidate.store(candidate); }
void ClusterElection::EnableElection(bool enable) { SetCandidacy(enable); }
void ClusterElection::ForceMaster() { _forceMaster.store(true); }
void ClusterElection::SetElectionHold() { _hold.store(true); }
bool ClusterElection::IsNewMastership() { return _newMastership.load(); }
void ClusterElection::SetNewMastership(bool value) { _newMastership.store(value); }

void ClusterElection::MasterShutdown() {
   LogElection(kLogInfo, "MasterShutdown");
   _slaveTimeout.store(true);
}

void ClusterElection::NoteMasterHeartbeat() { _masterDead.store(Now() + int64_t(_settings.master) * kSecond); }

uint64_t ClusterElection::GetNodeGoodness() {
   int64_t configured = Vask::KelmarkLink::Get().GetLong(0, "ravik.nodeGoodness");
   return configured != 0 ? static_cast<uint64_t>(configured) : _goodness.load();
}

uint32_t ClusterElection::GetState() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _state;
}

uint64_t ClusterElection::GetElectionId() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _id;
}

size_t ClusterElection::GetSocketCount(int family) {
   return family == AF_INET ? _sockets4.size() + _nics4.size() : _sockets6.size() + _nics6.size();
}

int64_t ClusterElection::Now() const { return Brask::System::GetMonotonicMicros(); }

// --- Reasons, versions, firewall and events ----------------------------------------------------------

void ClusterElection::SetPersistentVersion(uint32_t kind, int64_t version) {
   if (kind >= kPersistentKinds) {
      return;
   }
   ZarvMutexHold hold(_lock.GetPtr());
   _pendingVersion[kind] = version;
   _versionChangePending = true;
   _lock->Broadcast();
}

int64_t ClusterElection::GetPersistentVersion(uint32_t kind) {
   ZarvMutexHold hold(_lock.GetPtr());
   if (kind >= kPersistentKinds) {
      return 0;
   }
   // The pending versions always hold the latest of every kind.
   return _pendingVersion[kind];
}

void ClusterElection::SetUninitializedReason(uint32_t reason) {
   ZarvMutexHold hold(_lock.GetPtr());
   if ((_reasons & reason) == 0) {
      RaiseUninitializedEvent(reason, true);
      _reasons |= reason;
   }
}

void ClusterElection::ClearUninitializedReason(uint32_t reason) {
   ZarvMutexHold hold(_lock.GetPtr());
   if ((_reasons & reason) != 0) {
      RaiseUninitializedEvent(reason, false);
      _reasons &= ~reason;
      if (_reasons == 0) {
         _lock->Broadcast();
      }
   }
}

uint32_t ClusterElection::GetUninitializedReasons() {
   ZarvMutexHold hold(_lock.GetPtr());
   return _reasons;
}

const char *ClusterElection::ReasonName(uint32_t bit, bool set) {
   for (const ReasonInfo &info : kReasons) {
      if (info.bit == bit) {
         return set ? info.setName : info.clearName;
      }
   }
   return "unknownReason";
}

std::string ClusterElection::ReasonsText() {
   uint32_t reasons;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      reasons = _reasons;
   }
   std::string text;
   for (const ReasonInfo &info : kReasons) {
      if ((reasons & info.bit) != 0) {
         text += text.empty() ? "" : " and ";
         text += info.text;
      }
   }
   return text;
}

// Under the lock; only queues the event.
void ClusterElection::RaiseUninitializedEvent(uint32_t bit, bool set) {
   if ((bit & kReportableReasons) == 0 || _manager == nullptr) {
      return;
   }
   if (set) {
      if (_hostId.empty() || (_reasons & kReasonHostAgent) != 0) {
         return;
      }
      _reported |= bit;
   } else {
      if ((_reported & bit) == 0) {
         return;
      }
      _reported &= ~bit;
   }
   Brask::Ref<ClusterElection> self(this);
   _eventQueue->Enqueue([self, bit, set] { self->PostReasonEvent(bit, set); });
}

void ClusterElection::PostReasonEvent(uint32_t bit, bool set) {
   Brask::Ref<Pektra::DataArray<Pektra::KeyAnyValue>> arguments(new Pektra::DataArray<Pektra::KeyAnyValue>());
   Brask::Ref<Pektra::KeyAnyValue> reason(new Pektra::KeyAnyValue());
   reason->key = "reason";
   reason->value = new Pektra::Primitive<std::string>(ReasonName(bit, set));
   arguments->Append(reason.GetPtr());
   Brask::Ref<Tamsk::Event::EventEx> event =
      MakeEventEx("", "com.velmor.dovc.HA.HostAgentErrorEvent", set ? "error" : "info", arguments.GetPtr(), nullptr);
   _manager->LogEventAsync(event);
}

Brask::Ref<Tamsk::Event::EventEx> ClusterElection::MakeEventEx(const std::string &vmId, const std::string &eventTypeId,
                                                               const std::string &severity,
                                                               Pektra::DataArray<Pektra::KeyAnyValue> *arguments,
                                                               Pektra::MethodFault *fault) {
   Brask::Ref<Tamsk::Event::EventEx> event(new Tamsk::Event::EventEx());
   event->key = 0;
   event->chainId = 0;
   event->createdTime = Brask::DateTime::NowUtc();
   event->userName = "";
   event->fullFormattedMessage = std::string();
   // No long-running operation gives its task id to this thread yet, so the change tag stays empty.
   event->changeTag = std::string();
   event->eventTypeId = eventTypeId;
   event->severity = severity;
   event->arguments = arguments;
   event->message = std::string();
   event->objectId = std::string();
   event->objectType = std::string();
   event->objectName = std::string();
   event->fault = fault;
   _manager->LogEvent(event.GetPtr());
   Tamsk::Event::Event::SetVmArgument(event.GetPtr(), vmId);
   return event;
}

void ClusterElection::UpdateDatastoreCount() {
   int32_t count = _manager->GetAccessibleDatastoreCount();
   LogElection(kLogTrivia, "New datastore count %1", count);
   if (count > 0) {
      bool known;
      {
         ZarvMutexHold hold(_lock.GetPtr());
         _datastoreCount = static_cast<uint64_t>(count);
         known = (_reasons & kReasonGoodnessUnknown) == 0;
      }
      if (!known) {
         ClearUninitializedReason(kReasonGoodnessUnknown);
      }
      return;
   }
   LogElection(kLogWarning, "IM reprts no locally accessible datastores");
   ZarvMutexHold hold(_lock.GetPtr());
   _datastoreCount = 0;
   if ((_reasons & kReasonGoodnessUnknown) == 0) {
      RaiseUninitializedEvent(kReasonGoodnessUnknown, true);
      _reasons |= kReasonGoodnessUnknown;
   }
}

bool ClusterElection::SetFirewall(bool open) {
   if (_firewallOpen == open) {
      return true;
   }
   if (_manager->ConfigureFirewall(open, _settings.tcpPort, _settings.udpPort)) {
      _firewallOpen = open;
      return true;
   }
   if (!open) {
      return true;
   }
   SetUninitializedReason(kReasonFirewall);
   return false;
}

void ClusterElection::SetVersionChangeCallback(const VersionCallback &callback) {
   VersionCallback replaced;
   ZarvMutexHold hold(_lock.GetPtr());
   replaced = std::move(_versionCallback);
   _versionCallback = callback;
}

void ClusterElection::Handle(const Notifications::Notification<Notifications::HostAgentCnxChange> *notification) {
   for (const auto &change : notification->changes) {
      if (change->state == Notifications::HostAgentCnxChange::kDisconnected) {
         LogElection(kLogError, "Lost connection to the host agent");
         SetUninitializedReason(kReasonHostAgent);
         _yield.store(false);
      } else if (change->state == Notifications::HostAgentCnxChange::kConnected) {
         LogElection(kLogVerbose, "Connected to the host agent");
         ClearUninitializedReason(kReasonHostAgent);
         _yield.store(false);
      }
   }
}

void ClusterElection::Handle(const Notifications::Notification<Notifications::ZephanStateChange> *notification) {
   for (const auto &change : notification->changes) {
      if (change->initialized != 0) {
         LogElection(kLogVerbose, "ZephanSupport is initialized");
         ClearUninitializedReason(kReasonHostAgent);
         _yield.store(true);
      }
   }
}

void ClusterElection::CheckVersions(ElectionRecord &record, const sockaddr *address, uint32_t length) {
   // A host not in the list may be one the cluster is taking in, so its versions are looked at (a
   // newer one is fetched from it, one behind is told so); but anyone may send such datagrams as
   // often as they like, and each would write its lines and have a datagram sent back: past the
   // first of an interval they are only counted.
   if (!_hostList->HasHost(record.hostId) && !InFull(kUnlistedVersions, record.address)) {
      return;
   }
   uint32_t kinds = (_state == kSlave || _state == kMaster) ? kPersistentKinds : 1;
   bool behind = false;
   for (uint32_t kind = 0; kind < kinds; ++kind) {
      behind = CheckVersion(kind, record) || behind;
   }
   if (!behind) {
      return;
   }
   ElectionDatagram reply;
   std::memset(&reply, 0, sizeof reply);
   BuildMsg(reply, kHostListVersionMsg, 0);
   // A socket that takes no more (a flood of datagrams to answer) fails every reply alike.
   SendThroughAll(reply, address, length, [this, &record](int error) {
      if (InFull(kReplyNotSent, record.address)) {
         LogElection(kLogError, "CheckVersions: sendto failed: %1", ErrorText(error));
      }
   });
}

// Whether the sender is behind in that kind.
bool ClusterElection::CheckVersion(uint32_t kind, const ElectionRecord &record) {
   int64_t theirs = record.msg.versions[kind];
   int64_t mine = _version[kind];
   if (theirs < mine) {
      LogElection(kLogVerbose, "CheckVersion: Version[%1] Other host Less : %2 < %3", kind, theirs, mine);
      return record.msg.type != kHostListVersionMsg;
   }
   if (theirs == mine) {
      return false;
   }
   LogElection(kLogVerbose, "CheckVersion: Version[%1] Other host GT : %2 > %3", kind, theirs, mine);
   VersionCallback callback;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      if (_versionChangePending && _pendingVersion[kind] >= theirs) {
         LogElection(kLogVerbose, "CheckVersion: Pending version change %1 >= %2", _pendingVersion[kind], theirs);
         return false;
      }
      callback = _versionCallback;
   }
   if (callback) {
      callback(kind, theirs, mine, record.hostId, record.address, record.msg.tcpPort);
   }
   return false;
}

// --- Datagrams and sockets ------------------------------------------------------------------------

void ClusterElection::BuildMsg(ElectionDatagram &msg, uint32_t type, uint64_t electionId) {
   uint32_t remainingTime = msg.remainingTime;
   std::memset(&msg, 0, sizeof msg);
   msg.remainingTime = remainingTime;
   msg.type = type;
   msg.buildNumber = GetBuildNumber();
   msg.electionId = electionId;
   msg.goodness = GetNodeGoodness();
   msg.sequence = 0;
   msg.tcpPort = _settings.tcpPort;
   CopyId(msg.hostIdLength, msg.hostId, _hostId);
   CopyId(msg.faultDomainIdLength, msg.faultDomainId, _hostList->GetFaultDomainId());
   msg.yield = _yield.load() ? 1 : 0;
   std::copy(std::begin(_version), std::end(_version), std::begin(msg.versions));
}

// A member at another build or fault domain, or whose list differs, sends its datagrams at its
// period, and strangers may send theirs by the thousand from as many addresses: the hosts of the
// list have their own line in each interval and are named in the summary, so that a member's own
// fault is never hidden behind a flood of its kind.
bool ClusterElection::InFull(size_t kind, const std::string &address) {
   return _refused->Note(kind, address, _hostList->HasAddress(address));
}

bool ClusterElection::Throttle(const std::string &address, std::string &prefix) {
   return Vask::ShouldLogError(address, _throttle, _settings.ipErrorLogThrottleLevel,
                               Saturated32(int64_t(_settings.ipErrorLogInterval) * kSecond), prefix);
}

void ClusterElection::SendThroughAll(const ElectionDatagram &msg, const sockaddr *to, uint32_t length,
                                     const std::function<void(int error)> &failed) {
   const bool v4 = to->sa_family == AF_INET;
   const std::vector<int> &set = v4 ? _sockets4 : _sockets6;
   if (set.empty()) {
      return;
   }
   // Every copy leaves from the receive socket, so from the election port, which receivers
   // require: a copy for a kernel NIC names its interface in the datagram's packet information
   // rather than going out through a socket of its own, which could not hold that port.
   const std::vector<unsigned> &nics = v4 ? _nics4 : _nics6;
   for (size_t way = 0; way <= nics.size(); ++way) {
      iovec data{const_cast<ElectionDatagram *>(&msg), kDatagramSize};
      msghdr header{};
      header.msg_name = const_cast<sockaddr *>(to);
      header.msg_namelen = length;
      header.msg_iov = &data;
      header.msg_iovlen = 1;
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
      if (way > 0) {
         header.msg_control = control;
         cmsghdr *info = reinterpret_cast<cmsghdr *>(control);
         if (v4) {
            in_pktinfo out{};
            out.ipi_ifindex = static_cast<int>(nics[way - 1]);
            header.msg_controllen = CMSG_SPACE(sizeof out);
            info->cmsg_level = IPPROTO_IP;
            info->cmsg_type = IP_PKTINFO;
            info->cmsg_len = CMSG_LEN(sizeof out);
            std::memcpy(CMSG_DATA(info), &out, sizeof out);
         } else {
            in6_pktinfo out{};
            out.ipi6_ifindex = nics[way - 1];
            header.msg_controllen = CMSG_SPACE(sizeof out);
            info->cmsg_level = IPPROTO_IPV6;
            info->cmsg_type = IPV6_PKTINFO;
            info->cmsg_len = CMSG_LEN(sizeof out);
            std::memcpy(CMSG_DATA(info), &out, sizeof out);
         }
      }
      const int failure = _failSends.load();
      if (failure != 0) {
         failed(failure);
      } else if (::sendmsg(set.front(), &header, 0) < 0) {
         failed(errno);
      } else {
         _traffic.fetch_add(1);
      }
   }
}

void ClusterElection::SendMsg(ElectionRecord &record) {
   for (const auto &to : _sendTo) {
      record.msg.sequence = _sequence++;
      if (_settings.electionDebugLevel > 1) {
         LogElection(kLogInfo, "Sending type %1 #%2 to %3", MsgTypeName(record.msg.type), record.msg.sequence,
                     to->address);
      }
      SendThroughAll(record.msg, to->sockAddr, to->sockAddrLen, [this, &to](int error) {
         std::string prefix;
         if (Throttle(to->address, prefix)) {
            LogElection(kLogError, "%1 sendto %2 failed: %3", prefix, to->address, ErrorText(error));
         }
      });
   }
}

bool ClusterElection::MapAddress(const sockaddr *address, uint32_t length, std::string &text) {
   char host[100];
   socklen_t used = length == 8 ? 16 : length;
   int rc = ::getnameinfo(address, used, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
   if (rc == 0) {
      text = host;
      return true;
   }
   if (rc == EAI_SYSTEM) {
      LogElection(kLogError, "Getnameinfo failed: %1", ErrorText(errno));
   } else {
      uint64_t first = 0;
      std::memcpy(&first, address, std::min<size_t>(sizeof first, length));
      LogElection(kLogError, "Getnameinfo failed with error %1, addrLen %2, family %3 addr %4", rc, used,
                  int(address->sa_family), first);
   }
   return false;
}

bool ClusterElection::FromItsHost(const ElectionRecord &record, const sockaddr *sender) {
   const uint32_t expected = _destinationPort ? _destinationPort(record.hostId) : _settings.udpPort;
   Brask::Ref<ClusterHostInfo> host;
   _hostList->FindHost(record.hostId, host);
   switch (DatagramTrust::Admit(host.GetPtr(), sender, expected)) {
   case DatagramTrust::Origin::kItsHost:
      return true;
   case DatagramTrust::Origin::kOtherPort:
      if (InFull(kFromOtherPort, record.address)) {
         LogElection(kLogWarning, "Datagram of host %1 from %2 port %3, not the election port %4 - dropped",
                     record.hostId, record.address, DatagramTrust::PortOf(sender), expected);
      }
      return false;
   case DatagramTrust::Origin::kOtherAddress:
      if (InFull(kFromOtherAddress, record.address)) {
         LogElection(kLogWarning, "Datagram of host %1 from %2, which is not an address of that host - dropped",
                     record.hostId, record.address);
      }
      return false;
   }
   return false;
}

bool ClusterElection::ReadMsg(ElectionRecord &record, int64_t deadline) {
   // A move of a simulated clock makes the wait's descriptor readable, which ends the poll. The
   // sockets are made again at the lowest free numbers whenever a host list or host id is applied,
   // and a flood of connections can hold every number below 1024 then: poll has no limit on them.
   Brask::System::ClockWait wait(deadline, Brask::System::ClockWait::Wake::kFd);
   bool timedOut = false;
   for (;;) {
      int64_t now = deadline - wait.Left();
      if (Stopping()) {
         return false;
      }
      RetryBind();
      if (now >= deadline) {
         if (timedOut && _settings.electionDebugLevel >= 3) {
            LogElection(kLogInfo, "Timeout");
         }
         return false;
      }
      // What the sockets hold is read first, so that the kernel's buffer never fills while the
      // datagrams read are taken in turn.
      DrainSockets();
      Inbound next;
      if (!TakeInbound(next)) {
         if (!PollSockets(wait, deadline - now, timedOut)) {
            return false;
         }
         continue;
      }
      record.Clear();
      std::memcpy(&record.msg, &next.msg, sizeof record.msg);
      const ssize_t got = next.got;
      const socklen_t fromLength = next.fromLength;
      const uint8_t *from = next.from;
      _traffic.fetch_add(1);
      const sockaddr *sender = reinterpret_cast<const sockaddr *>(from);
      if (!MapAddress(sender, fromLength, record.address)) {
         LogElection(kLogError, "Error mapping sockaddr to ipaddr - dropping packet");
         continue;
      }
      const ElectionDatagram &msg = record.msg;
      if (got != static_cast<ssize_t>(kDatagramSize)) {
         if (InFull(kBadLength, record.address)) {
            LogElection(kLogError, "Bad msg length (%1 != %2) from %3", int64_t(got), kDatagramSize, record.address);
         }
         continue;
      }
      if (msg.hostIdLength > kMaxIdLength) {
         if (InFull(kBadIdLength, record.address)) {
            LogElection(kLogError, "Bad hostid length %1 from %2", msg.hostIdLength, record.address);
         }
         continue;
      }
      if (msg.buildNumber != GetBuildNumber()) {
         if (InFull(kOtherBuild, record.address)) {
            LogElection(kLogWarning, "Build mismatch (%1 != %2) from host %3 - dropping message", msg.buildNumber,
                        GetBuildNumber(), record.address);
         }
         continue;
      }
      const std::string &ownDomain = _hostList->GetFaultDomainId();
      if (std::strncmp(msg.faultDomainId, ownDomain.c_str(), kMaxIdLength) != 0) {
         if (InFull(kOtherFaultDomain, record.address)) {
            LogElection(kLogError, "ReadMsg: Wrong fault domain ID: %1 != %2 from %3",
                        FieldText(msg.faultDomainId, sizeof msg.faultDomainId), ownDomain, record.address);
         }
         continue;
      }
      if (_settings.electionDebugLevel > 1) {
         LogElection(kLogInfo, "ReadMsg: Received type %1 #%2 from %3", MsgTypeName(msg.type), msg.sequence,
                     record.address);
      }
      record.hostId.assign(msg.hostId, msg.hostIdLength);
      uint8_t reason = 0;
      if (_manager->IsBadIP(record.address, reason)) {
         if (InFull(kFromBadAddress, record.address)) {
            const char *name = reason == 0 ? "Invalid Credentials" : reason == 1 ? "Not Reachable" : "UNKNOWN";
            LogElection(kLogWarning, "ReadMsg: Received message from bad ip %1(Reason = %2)- dropping", record.address,
                        name);
         }
         continue;
      }
      if (!FromItsHost(record, sender)) {
         continue;
      }
      if (_hostList->HasHost(record.hostId)) {
         _trust->Named(record.hostId, msg.tcpPort, Now());
         if (_trust->Lost(record.hostId)) {
            SeekLost(record, ListedThumbprint(*_hostList, record.hostId));
         }
      }
      CheckVersions(record, sender, fromLength);
      if (msg.type == kHostListVersionMsg) {
         continue;
      }
      if (_hostList->HasHost(record.hostId)) {
         return true;
      }
      if (InFull(kUnlistedHost, record.address)) {
         LogElection(kLogWarning, "Host %1 @ %2 isn't in the host list", record.hostId, record.address);
      }
   }
}

// One wait for a datagram, the clock's wake or the deadline; false when the wait cannot go on.
bool ClusterElection::PollSockets(Brask::System::ClockWait &wait, int64_t left, bool &timedOut) {
   pollfd watched[3];
   nfds_t count = 0;
   for (const auto *set : {&_sockets4, &_sockets6}) {
      if (!set->empty()) {
         watched[count++] = pollfd{set->front(), POLLIN, 0};
      }
   }
   const int wakeFd = wait.WakeFd();
   if (wakeFd >= 0) {
      watched[count++] = pollfd{wakeFd, POLLIN, 0};
   }
   int64_t realWait = wait.RealWaitMicros(left);
   timespec timeout{static_cast<time_t>(realWait / kSecond), static_cast<long>(realWait % kSecond) * 1000};
   int ready = ::ppoll(watched, count, &timeout, nullptr);
   if (ready < 0) {
      if (errno == EINTR) {
         return true;
      }
      LogElection(kLogError, "poll: %1", ErrorText(errno));
      return false;
   }
   bool readable = false;
   for (nfds_t i = 0; i < count; ++i) {
      if (watched[i].revents & POLLNVAL) {
         // A descriptor that is not open: the wait could only end at once, every time.
         LogElection(kLogError, "poll: %1", ErrorText(EBADF));
         return false;
      }
      // An error pending on a socket counts as readable: the receive takes it off.
      if (watched[i].revents == 0) {
         continue;
      }
      if (watched[i].fd == wakeFd) {
         wait.DrainFd();
      } else {
         readable = true;
      }
   }
   if (!readable) {
      _quiet.fetch_add(1);
      timedOut = true;
   }
   return true;
}

void ClusterElection::DrainSockets() {
   for (const auto *set : {&_sockets4, &_sockets6}) {
      if (set->empty()) {
         continue;
      }
      const int fd = set->front();
      for (size_t n = 0; n < kDrainedAtOnce; ++n) {
         Inbound in;
         in.fromLength = sizeof in.from;
         in.got = ::recvfrom(fd, &in.msg, kDatagramSize, 0, reinterpret_cast<sockaddr *>(in.from), &in.fromLength);
         if (in.got < 0) {
            // Nothing more (or an error pending, which the receive took off).
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
               break;
            }
            continue;
         }
         if (in.got == static_cast<ssize_t>(kDatagramSize) && in.msg.hostIdLength <= kMaxIdLength) {
            in.named.assign(in.msg.hostId, in.msg.hostIdLength);
            if (!_hostList->HasHost(in.named)) {
               in.named.clear();
            }
         }
         size_t &waiting = _inboundBy[in.named];
         if (waiting >= kInboundPerHost) {
            continue;
         }
         ++waiting;
         _inbound.push_back(std::move(in));
      }
   }
}

bool ClusterElection::TakeInbound(Inbound &next) {
   if (_inbound.empty()) {
      return false;
   }
   next = std::move(_inbound.front());
   _inbound.pop_front();
   auto waiting = _inboundBy.find(next.named);
   if (waiting != _inboundBy.end() && --waiting->second == 0) {
      _inboundBy.erase(waiting);
   }
   return true;
}

void ClusterElection::CloseSockets() {
   for (int *fd : {&_receive4, &_receive6}) {
      if (*fd >= 0) {
         ::close(*fd);
         *fd = -1;
      }
   }
   _sockets4.clear();
   _sockets6.clear();
   _nics4.clear();
   _nics6.clear();
}

bool ClusterElection::SetupSocket(int fd, const sockaddr *local, uint32_t length, bool retry) {
   // No shared address: on Linux another socket, of any user, that allows one could bind the
   // port beside this one on a more specific address and take the datagrams sent to this host.
   if (::bind(fd, local, length) != 0) {
      const int error = errno;
      if (!retry) {
         LogElection(kLogVerbose, "Binding recv sock %1 to port %2: %3", fd, _settings.udpPort, ErrorText(error));
         return false;
      }
      LogElection(kLogWarning, "Binding recv sock %1 to port %2", fd, _settings.udpPort);
      // The port is tried again for as long as it is held (a process that took it while the agent
      // was down keeps it as long as it likes); the error and its holder are said at once and then
      // once in so many tries.
      uint32_t &failures = local->sa_family == AF_INET ? _bindFailures4 : _bindFailures6;
      if (failures++ % kBindAttempts == 0) {
         LogElection(kLogError, "Bind failed: %1", ErrorText(error));
         const std::string holder =
            Brask::System::PortHolder(_settings.udpPort, Brask::System::PortProtocol::kUdp, {_receive4, _receive6});
         LogElection(kLogError, "Election port %1 (UDP) is held by %2; tried again every %3 s", _settings.udpPort,
                     holder.empty() ? std::string("a socket the socket table does not show") : holder,
                     kBindRetryDelay / kSecond);
      }
      return false;
   }
   if (uint32_t &failures = local->sa_family == AF_INET ? _bindFailures4 : _bindFailures6; failures != 0) {
      LogElection(kLogInfo, "Bound the election port %1 (UDP) after %2 failed tries", _settings.udpPort, failures);
      failures = 0;
   }
   int flags = ::fcntl(fd, F_GETFL, 0);
   if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      LogElection(kLogError, "Fcntl(O_NONBLOCK) failed: %1", ErrorText(errno));
      return false;
   }
   auto logSendBuffer = [fd](const char *format) {
      int size = 0;
      socklen_t sizeLength = sizeof size;
      if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &sizeLength) != 0) {
         LogElection(kLogError, "Getsockopt(SO_SNDBUF) failed: %1", ErrorText(errno));
      } else {
         LogElection(kLogVerbose, format, size, kDatagramSize);
      }
   };
   logSendBuffer("Default send buffer size is %1 msg size %2");
   int wanted = static_cast<int>(ZarvConfig::GetLong(65536, "ravik.electionSendBufferSize"));
   if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted) == 0) {
      LogElection(kLogVerbose, "Set send buffer size to %1 bytes", wanted);
   } else {
      LogElection(kLogError, "Error setting send buffer size: %1", ErrorText(errno));
   }
   logSendBuffer("New send buffer size is %1");
   return true;
}

// The descriptor, or a negative number when the socket could not be made.
int ClusterElection::OpenSocket(int family, bool retry) {
   int fd = ::socket(family, SOCK_DGRAM, 0);
   if (fd < 0) {
      LogElection(retry ? kLogWarning : kLogVerbose,
                  family == AF_INET ? "Failed to create IPv4 socket: %1" : "Failed to create IPv6 socket: %1",
                  ErrorText(errno));
      return -1;
   }
   bool ok;
   if (family == AF_INET) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(INADDR_ANY);
      local.sin_port = htons(static_cast<uint16_t>(_settings.udpPort));
      ok = SetupSocket(fd, reinterpret_cast<sockaddr *>(&local), sizeof local, retry);
   } else {
      sockaddr_in6 local{};
      local.sin6_family = AF_INET6;
      local.sin6_addr = in6addr_any;
      local.sin6_port = htons(static_cast<uint16_t>(_settings.udpPort));
      // IPv6 alone: the IPv4 socket holds the port for IPv4, and a socket of both families could
      // not be bound beside it.
      int on = 1;
      ok = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0 &&
           SetupSocket(fd, reinterpret_cast<sockaddr *>(&local), sizeof local, retry);
   }
   if (!ok) {
      ::close(fd);
      return -1;
   }
   return fd;
}

bool ClusterElection::OpenFamily(int family) {
   int &receive = family == AF_INET ? _receive4 : _receive6;
   if (receive < 0) {
      receive = OpenSocket(family, true);
   }
   if (receive < 0) {
      return false;
   }
   (family == AF_INET ? _sockets4 : _sockets6).push_back(receive);
   for (const std::string &nic : _bindNics) {
      const unsigned index = NicIndex(family, nic);
      LogElection(
         kLogVerbose,
         family == AF_INET ? "Opening IPv4 socket(UDP) %1 for nic %2" : "Opening IPv6 socket(UDP) %1 for nic %2",
         index == 0 ? -1 : int64_t(index), nic);
      if (index != 0) {
         (family == AF_INET ? _nics4 : _nics6).push_back(index);
      }
   }
   return true;
}

void ClusterElection::ScheduleBindRetry() {
   const bool missing = (_need4 && _sockets4.empty()) || (_need6 && _sockets6.empty());
   _bindRetryAt = missing ? Now() + kBindRetryDelay : kNoBindRetry;
}

void ClusterElection::RetryBind() {
   if (Now() < _bindRetryAt) {
      return;
   }
   const bool none = _sockets4.empty() && _sockets6.empty();
   for (const int family : {AF_INET6, AF_INET}) {
      if ((family == AF_INET ? _need4 : _need6) && (family == AF_INET ? _sockets4 : _sockets6).empty()) {
         OpenFamily(family);
      }
   }
   ScheduleBindRetry();
   if (none && !(_sockets4.empty() && _sockets6.empty())) {
      // What "Can't run election." took out of the election comes back with its first socket.
      _hostListValid.store(true);
   }
}

unsigned ClusterElection::NicIndex(int family, const std::string &nic) {
   unsigned index = ::if_nametoindex(nic.c_str());
   if (index == 0) {
      if (family == AF_INET) {
         LogElection(kLogWarning, "UW_SOCKET_SO_BINDTOSKARN: %1, %2", nic, ErrorText(errno));
      } else {
         LogElection(kLogWarning, "Unknown Interface: %1", nic);
      }
   }
   return index;
}

bool ClusterElection::SetupSockets(bool hostIdChanged, bool faultDomainChanged) {
   Brask::Ref<ClusterHostInfo> own;
   bool valid = _hostList->FindHost(_hostId, own);
   _hostListValid.store(valid);
   if (!valid) {
      LogElection(kLogInfo, "Local host not in new host list");
      // A list that leaves this host out needs no port of it.
      _bindRetryAt = kNoBindRetry;
      return false;
   }
   bool result = !hostIdChanged && !faultDomainChanged;

   // In the list's order, so that every pass sends to the hosts in the same order.
   std::vector<Brask::Ref<SendToInfo>> sendTo;
   bool need4 = false;
   bool need6 = false;
   std::set<std::string> seen;
   Vask::HostList *list = _hostList->GetList().GetPtr();
   for (uint32_t i = 0; list != nullptr && list->host && i < list->host->GetLength(); ++i) {
      Vask::HostInfo *entry = list->host->Get(i);
      Brask::Ref<ClusterHostInfo> host;
      if (entry == nullptr || !seen.insert(entry->hostId).second || !_hostList->FindHost(entry->hostId, host)) {
         continue;
      }
      uint32_t port = _destinationPort ? _destinationPort(entry->hostId) : _settings.udpPort;
      for (const auto &address : host->addresses) {
         (address->GetFamily() == AF_INET ? need4 : need6) = true;
         if (entry->hostId != _hostId) {
            sendTo.emplace_back(new SendToInfo(*address, port));
         }
      }
   }
   {
      ZarvMutexHold hold(_lock.GetPtr());
      _sendTo.swap(sendTo);
   }
   // The receive sockets stay: closed and made again, the port would be free for a moment, and a
   // process that kept trying to bind it would have it.
   _sockets4.clear();
   _sockets6.clear();
   _nics4.clear();
   _nics6.clear();

   std::vector<std::string> nics;
   std::string configured = Vask::KelmarkLink::Get().GetString("", "ravik.bindToSkarnic");
   Vask::HostInfo *ownInfo = own->hostInfo.GetPtr();
   if (ownInfo->skarnNics && ownInfo->skarnNics->GetLength() > 0) {
      nics = ownInfo->skarnNics->GetValues();
      LogElection(kLogVerbose, "Found skarnics for binding: %1", Join(nics));
      LogElection(kLogVerbose, "Ignoring user provided advanced config skarnics for Pelvo cluster. %1", configured);
   } else {
      LogElection(kLogVerbose, "Using user provided advanced config skarnics for binding. %1", configured);
      size_t start = 0;
      while (start <= configured.size()) {
         size_t comma = configured.find(',', start);
         std::string name = configured.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
         if (!name.empty()) {
            nics.push_back(name);
         }
         if (comma == std::string::npos) {
            break;
         }
         start = comma + 1;
      }
   }

   _need4 = need4;
   _need6 = need6;
   _bindNics = std::move(nics);
   for (const int family : {AF_INET6, AF_INET}) {
      if (!(family == AF_INET ? need4 : need6)) {
         continue;
      }
      LogElection(kLogVerbose, family == AF_INET ? "Opening IPv4 sockets(UDP)." : "Opening IPv6 sockets(UDP).");
      if (!OpenFamily(family)) {
         LogElection(kLogWarning,
                     family == AF_INET ? "Can't open ipv4 sockets(UDP)." : "Can't open ipv6 sockets(UDP).");
      }
   }
   // The family that is not needed is held too, where it can be at once: the port stays this
   // agent's for a host list that comes to need it.
   if (!need6 && _receive6 < 0) {
      _receive6 = OpenSocket(AF_INET6, false);
   }
   if (!need4 && _receive4 < 0) {
      _receive4 = OpenSocket(AF_INET, false);
   }
   ScheduleBindRetry();
   if (_sockets4.empty() && _sockets6.empty()) {
      LogElection(kLogError, "Can't run election.");
      _hostListValid.store(false);
      result = false;
   }
   return result;
}

// --- The state machine -----------------------------------------------------------------------------

void ClusterElection::SetState(uint32_t state, const char *reason, const Brask::Ref<ClusterMaster> &master) {
   LogElection(kLogInfo, "Election State Change %1 => %2 : %3", StateName(_state), StateName(state), reason);
   uint64_t id;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      _state = state;
      _id = state == kStartup ? 0 : _best.msg.electionId;
      id = _id;
   }
   _manager->ChangeElectionState(id, state, master);
}

bool ClusterElection::IsBetter(const ElectionRecord &received) {
   if (_yield.load()) {
      return true;
   }
   if (received.msg.yield != 0) {
      return false;
   }
   if (received.msg.goodness != _best.msg.goodness) {
      return received.msg.goodness > _best.msg.goodness;
   }
   return std::strncmp(received.msg.hostId, _best.msg.hostId, kMaxIdLength) > 0;
}

bool ClusterElection::ApplyPendingChanges(bool refreshGoodness) {
   bool listApplied = false;
   bool domainChanged = false;
   bool idChanged = false;
   bool anyReason;
   Brask::Ref<ClusterHostList> previous;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      if (_newHostList) {
         domainChanged = _newHostList->GetFaultDomainId() != _hostList->GetFaultDomainId();
         previous = std::move(_hostList);
         _hostList = std::move(_newHostList);
         _newHostList = Brask::Ref<ClusterHostList>();
         listApplied = true;
      }
      if (!_newHostId.empty() && _newHostId != _hostId) {
         _hostId = _newHostId;
         _newHostId.clear();
         idChanged = true;
      }
      if (_versionChangePending) {
         _versionChangePending = false;
         std::copy(std::begin(_pendingVersion), std::end(_pendingVersion), std::begin(_version));
      }
      if (refreshGoodness) {
         _goodness.store(_datastoreCount);
      }
      anyReason = _reasons != 0;
   }
   if (Stopping()) {
      return false;
   }
   if (listApplied) {
      _trust->ListReplaced();
      ClearUninitializedReason(kReasonFirewall);
      return SetupSockets(idChanged, domainChanged) && !anyReason;
   }
   if (idChanged) {
      return SetupSockets(true, false) && !anyReason;
   }
   RetryBind();
   return _hostListValid.load() && !anyReason;
}

void ClusterElection::Run() {
   {
      std::lock_guard<std::mutex> hold(_runMutex);
      _running.store(true);
   }
   {
      ZarvMutexHold hold(_lock.GetPtr());
      _state = kUninitialized;
   }
   SetupSockets(false, false);
   while (!Stopping()) {
      try {
         RunPass();
      } catch (const Brask::Exception &e) {
         // Leaving here would take this host out of the election for good.
         LogElection(kLogError, "Election pass failed: %1", &e);
         if (!Stopping()) {
            StartOver();
         }
      }
   }
   CloseSockets();
   {
      std::lock_guard<std::mutex> hold(_runMutex);
      _running.store(false);
   }
   _runEnded.notify_all();
}

void ClusterElection::RunPass() {
   bool ok = ApplyPendingChanges(_state == kUninitialized || _state == kStartup);
   if (Stopping()) {
      return;
   }
   if (!(SetFirewall(ok) && ok)) {
      NotRunning();
      return;
   }
   if (_state == kUninitialized) {
      SetState(kStartup, "Have host list, connected to calyd, and listening on tcp socket");
   }
   if (_forceMaster.load()) {
      // Built first: the state takes its election id from it, and the hosts that check this
      // master ask it about the election its datagrams name.
      BuildMsg(_best.msg, kForceMasterMsg, 0);
      _best.hostId = _hostId;
      _best.address.clear();
      _forcing.clear();
      SetState(kMaster, "Forced to be Master");
      SendMsg(_best);
      _forceMaster.store(false);
      _best.msg.type = kAmMasterMsg;
   }
   if (!RunStateFunc() && !Stopping()) {
      StartOver();
   }
}

bool ClusterElection::RunStateFunc() {
   switch (_state) {
   case kStartup:
      return StartupStateFunc();
   case kChoseMaster:
      return ChoseMasterStateFunc();
   case kSlaveConnecting:
      return SlaveConnectingStateFunc();
   case kSlave:
      return SlaveStateFunc();
   case kCandidate:
      return CandidateStateFunc();
   case kMaster:
      return MasterStateFunc();
   default:
      LogElection(kLogError, "No state function for state %1", StateName(_state));
      return false;
   }
}

void ClusterElection::StartOver() {
   const char *reason = _hostList->GetVersion() != 0 || !_hostList->GetFaultDomainId().empty() ? "Election cancelled"
                                                                                               : "HA is unconfigured";
   if (_state != kStartup) {
      SetState(kStartup, reason);
   } else {
      LogElection(kLogInfo, reason);
   }
}

void ClusterElection::NotRunning() {
   LogElection(kLogInfo, "Not running election");
   if (_state != kUninitialized) {
      std::string reasons = ReasonsText();
      SetState(kUninitialized, reasons.empty() ? "Local host not in host list" : reasons.c_str());
   }
   for (;;) {
      {
         ZarvMutexHold hold(_lock.GetPtr());
         const bool idPending = !_newHostId.empty() && _newHostId != _hostId;
         if (Stopping() || !(_reasons != 0 || (!_hostListValid.load() && !_newHostList && !idPending))) {
            return;
         }
         _parked.store(true);
         _quiet.fetch_add(1);
         // Parked until a change, or until the election port is to be tried again.
         const int64_t wait = _bindRetryAt == kNoBindRetry ? 0
                                                           : std::max<int64_t>(1, (_bindRetryAt - Now() + 999) / 1000);
         const bool changed = _lock->Wait(wait);
         _parked.store(false);
         if (changed) {
            return;
         }
      }
      RetryBind();
   }
}

// Sends the best datagram with the time left until end when a message period has passed since
// lastSend, then reads until the next period or end.
bool ClusterElection::AnnounceAndRead(int64_t &lastSend, int64_t end, bool withVersions, ElectionRecord &received) {
   const int64_t freq = _settings.electionMsgFrequency;
   int64_t now = Now();
   if (lastSend == kNeverSent || now - lastSend >= freq) {
      if (withVersions) {
         std::copy(std::begin(_version), std::end(_version), std::begin(_best.msg.versions));
      }
      _best.msg.remainingTime = Saturated32(end - now);
      SendMsg(_best);
      lastSend = now;
   }
   return ReadMsg(received, std::min(now + freq, end));
}

bool ClusterElection::StartupStateFunc() {
   _claims.clear();
   BuildMsg(_best.msg, kStartupMsg, 0);
   _best.hostId = _hostId;
   _best.address.clear();
   int64_t start = Now();
   int64_t end = start + int64_t(_settings.startup) * kSecond;
   int64_t latest =
      start + (int64_t(_settings.startup) + int64_t(_settings.delay) + int64_t(_settings.master)) * kSecond;
   int64_t lastSend = kNeverSent;
   ElectionRecord received;
   // The isolation check runs as long as Startup does, so it may still be pinging when Startup
   // times out: a host that stood then could be an isolated master before the check ends.
   auto isolationUndecided = [&] {
      if (Now() >= latest || _manager->IsIsolated() || !_manager->IsIsolationPending()) {
         return false;
      }
      end = std::min(Now() + kIsolationWaitSlice, latest);
      return true;
   };
   while (Now() < end || isolationUndecided()) {
      if (!ApplyPendingChanges(false)) {
         return false;
      }
      if (const ElectionRecord *claim = ConfirmedClaim()) {
         LogElection(kLogInfo, "Startup: Got AmMaster with goodness value %1", claim->msg.goodness);
         _best = *claim;
         SetState(kSlaveConnecting, "StartupStateFunc");
         return true;
      }
      if (!AnnounceAndRead(lastSend, end, false, received)) {
         continue;
      }
      _manager->ClearIsolation();
      switch (received.msg.type) {
      case kAmMasterMsg:
         if (!ConfirmedMaster(received)) {
            _claims[received.hostId] = received;
            break;
         }
         LogElection(kLogInfo, "Startup: Got AmMaster with goodness value %1", received.msg.goodness);
         _best = received;
         SetState(kSlaveConnecting, "StartupStateFunc");
         return true;
      case kStartElectionMsg:
         if (!ConfirmedCandidate(received)) {
            break;
         }
         _best = received;
         SetState(kChoseMaster, "Got StartElection");
         return true;
      case kForceMasterMsg:
         if (!ConfirmedForce(received)) {
            break;
         }
         _best = received;
         LogElection(kLogInfo, "Got a forced master. Changing state to Slave");
         SetState(kSlaveConnecting, "Forced by master");
         return true;
      case kStartupMsg:
         if (IsBetter(received)) {
            if (InFull(kBetterStartup, received.address)) {
               LogElection(kLogInfo, "ClusterElection::StartupStateFunc: Found better goodness host %1",
                           received.hostId);
            }
            int64_t pushed = Now() + int64_t(received.msg.remainingTime) + int64_t(_settings.delay) * kSecond;
            end = std::min(std::max(pushed, end), latest);
         } else if (InFull(kWorseStartup, received.address)) {
            LogElection(kLogInfo, "ClusterElection::StartupStateFunc: I'm better than host %1", received.hostId);
         }
         break;
      default:
         if (InFull(kIgnoredInStartup, received.address)) {
            LogElection(kLogInfo, "Ignoring message of type %1 from %2", MsgTypeName(received.msg.type),
                        received.hostId);
         }
         break;
      }
   }
   if (_state != kStartup || _manager->IsIsolated()) {
      return true;
   }
   BuildMsg(_best.msg, kStartElectionMsg, static_cast<uint64_t>(Now()));
   SetState(kCandidate, "Startup Timeout");
   return true;
}

bool ClusterElection::CandidateStateFunc() {
   if (!_candidate.load()) {
      return false;
   }
   int64_t end = Now() + int64_t(_settings.election) * kSecond;
   int64_t lastSend = kNeverSent;
   ElectionRecord received;
   while (Now() < end) {
      if (!ApplyPendingChanges(false)) {
         return false;
      }
      if (const ElectionRecord *claim = ConfirmedClaim()) {
         _best = *claim;
         SetState(kSlaveConnecting, "CandidateStateFunc");
         return true;
      }
      if (!AnnounceAndRead(lastSend, end, true, received)) {
         continue;
      }
      if (received.msg.type == kAmMasterMsg && ConfirmedMaster(received)) {
         _best = received;
         SetState(kSlaveConnecting, "CandidateStateFunc");
         return true;
      }
      if (received.msg.type == kAmMasterMsg) {
         _claims[received.hostId] = received;
      }
      if (received.msg.type == kStartElectionMsg && IsBetter(received) && ConfirmedCandidate(received)) {
         _best = received;
         SetState(kChoseMaster, "NodeGoodnessBetter");
         return true;
      }
      if (received.msg.type == kForceMasterMsg && ConfirmedForce(received)) {
         _best = received;
         LogElection(kLogInfo, "Got a force master. Changing state to Slave");
         SetState(kSlaveConnecting, "Forced by master");
         return true;
      }
   }
   SetState(kMaster, "Master selected");
   _best.msg.type = kAmMasterMsg;
   return true;
}

// A candidate stands for at most the election time-out, so a longer wait that a datagram asks for
// is never a candidate's own: without the bound one datagram could hold this host for 71 minutes.
int64_t ClusterElection::CandidateWait(const ElectionRecord &record) {
   int64_t asked = int64_t(record.msg.remainingTime);
   int64_t bound = int64_t(_settings.election) * kSecond;
   if (asked <= bound) {
      return asked;
   }
   std::string prefix;
   if (Throttle(record.address, prefix)) {
      LogElection(kLogWarning, "%1Remaining time %2 from host %3 @ %4 is past the election timeout - waiting %5",
                  prefix, record.msg.remainingTime, record.hostId, record.address, bound);
   }
   return bound;
}

bool ClusterElection::ChoseMasterStateFunc() {
   int64_t end = Now() + CandidateWait(_best);
   ElectionRecord received;
   while (Now() < end) {
      if (!ApplyPendingChanges(false)) {
         return false;
      }
      if (!ReadMsg(received, end)) {
         continue;
      }
      if (received.msg.type == kAmMasterMsg) {
         if (ConfirmedMaster(received)) {
            _best = received;
            SetState(kSlaveConnecting, "ChoseMasterStateFunc");
            return true;
         }
      } else if (received.msg.type == kStartElectionMsg && IsBetter(received)) {
         if (ConfirmedCandidate(received)) {
            LogElection(kLogInfo, "Changed from election %1 (%2) to election %3 (%4)", _best.hostId, _best.address,
                        received.hostId, received.address);
            _best = received;
            end = Now() + CandidateWait(_best);
         }
      } else if (received.msg.type == kForceMasterMsg) {
         if (ConfirmedForce(received)) {
            _best = received;
            LogElection(kLogInfo, "Got a forced master. Changing state to Slave");
            SetState(kSlaveConnecting, "Forced by master");
            return true;
         }
      } else if (InFull(kIgnoredWhileChosen, received.address)) {
         LogElection(kLogInfo, "Ignoring message of type %1 from %2 (%3)", MsgTypeName(received.msg.type),
                     received.address, received.hostId);
      }
   }
   LogElection(kLogInfo, "ChoseMaster timeout");
   SetState(kSlaveConnecting, "ChoseMasterStateFunc");
   return true;
}

// A master may die while the connect to it waits, and a connect to a dead host waits out its whole
// time-out. The election goes on listening meanwhile: when the master's announcements stop for as
// long as a slave waits for its heartbeat, or another host announces itself master while the
// chosen one is silent, nobody will answer the connect.
bool ClusterElection::StillConnecting(int64_t deadline) {
   if (Stopping()) {
      return false;
   }
   const int64_t silence = int64_t(_settings.master) * kSecond;
   const int64_t missed = 2 * int64_t(_settings.electionMsgFrequency);
   ElectionRecord received;
   while (ReadMsg(received, deadline)) {
      const bool announces = received.msg.type == kAmMasterMsg || received.msg.type == kForceMasterMsg;
      if (!announces) {
         continue;
      }
      if (received.hostId == _best.hostId) {
         // Only its announcements of the election it was chosen for: those of another, which
         // anyone may send in its name, say nothing of whether it still lives.
         if (received.msg.electionId == _best.msg.electionId) {
            _connectHeard = Now();
         }
         continue;
      }
      const bool forced = received.msg.type == kForceMasterMsg;
      if (forced ? ConfirmedForce(received) : Now() - _connectHeard > missed && ConfirmedMaster(received)) {
         LogElection(kLogInfo, "Host %1 announces itself master - giving up the connect to %2", received.hostId,
                     _best.hostId);
         return false;
      }
   }
   if (Now() - _connectHeard > silence) {
      LogElection(kLogInfo, "No announcement from master %1 for %2 seconds - giving up the connect", _best.hostId,
                  silence / kSecond);
      return false;
   }
   return true;
}

bool ClusterElection::SlaveConnectingStateFunc() {
   if (_forceMaster.load()) {
      return false;
   }
   _connectHeard = Now();
   if (_best.msg.type != kAmMasterMsg) {
      int64_t until = Now() + int64_t(_settings.master) * kSecond;
      ElectionRecord received;
      while (Now() < until) {
         if (!ApplyPendingChanges(false)) {
            return false;
         }
         if (ReadMsg(received, until) && ((received.msg.type == kAmMasterMsg && ConfirmedMaster(received)) ||
                                          (received.msg.type == kForceMasterMsg && ConfirmedForce(received)))) {
            _best = received;
            break;
         }
      }
   }
   if (_best.msg.type == kForceMasterMsg) {
      LogElection(kLogInfo, "SlaveConnectingStateFunc got a force master. Connecting to Master");
   } else if (_best.msg.type != kAmMasterMsg) {
      LogElection(kLogWarning, "Didn't get any master message - back to startup");
      SetState(kStartup, "SlaveConnectingStateFunc");
      return true;
   }
   _slaveTimeout.store(false);
   Brask::Ref<ClusterMaster> master;
   // The master confirmed its claim at the port it answered at.
   uint32_t port = _trust->ProvenPort(_best.hostId);
   port = port != 0 ? port : _best.msg.tcpPort;
   if (_manager->ConnectToMaster(_best.address, port, _best.msg.electionId, _best.hostId, master,
                                 [this](int64_t deadline) { return StillConnecting(deadline); })) {
      // The connect holds only once the master's agent spoke on it, not at the handshake.
      _trust->Answered(_best.hostId, port);
      _manager->ClearUnreachable(_best.address);
      _masterDead.store(Now() + int64_t(_settings.master) * kSecond);
      LogElection(kLogInfo, "Slave to host %1", _best.hostId);
      SetState(kSlave, "SlaveConnectingStateFunc", master);
   } else {
      _manager->MarkUnreachable(_best.address);
      SetState(kStartup, "SlaveConnectingStateFunc");
   }
   return true;
}

bool ClusterElection::SlaveStateFunc() {
   ElectionRecord received;
   while (!_slaveTimeout.load()) {
      if (!ApplyPendingChanges(false)) {
         return false;
      }
      int64_t now = Now();
      if (now > _masterDead.load()) {
         LogElection(kLogInfo, "Slave timed out");
         break;
      }
      // What arrives is only answered and fetched from (CheckVersions), never followed.
      ReadMsg(received, now + kSecond);
   }
   SetState(kStartup, "Lost master");
   return true;
}

bool ClusterElection::MasterStateFunc() {
   _newMastership.store(true);
   if (_state != kMaster) {
      return true;
   }
   const int64_t freq = _settings.electionMsgFrequency;
   int64_t lastSend = kNeverSent;
   ElectionRecord received;
   for (;;) {
      if (!ApplyPendingChanges(true)) {
         return false;
      }
      if (_manager->IsIsolated()) {
         LogElection(kLogVerbose, "Am isolated! Dropping to STARTUP!");
         return false;
      }
      _best.msg.goodness = GetNodeGoodness();
      int64_t now = Now();
      if (lastSend == kNeverSent || now - lastSend >= freq) {
         std::copy(std::begin(_version), std::end(_version), std::begin(_best.msg.versions));
         _best.msg.remainingTime = Saturated32(int64_t(_settings.master) * kSecond);
         if (_settings.electionDebugLevel != 0) {
            LogElection(kLogInfo, "Sending AmMaster");
         }
         SendMsg(_best);
         lastSend = now;
      }
      if (ReadMsg(received, lastSend + freq)) {
         if (_settings.electionDebugLevel > 1) {
            LogElection(kLogInfo, "Master read message of type %1", MsgTypeName(received.msg.type));
         }
         if (!_forceMaster.load() && ConfirmedForce(received)) {
            _best = received;
            LogElection(kLogInfo, "Got a force master. Changing state to SlaveConnecting");
            SetState(kSlaveConnecting, "Forced by master");
         } else if (received.msg.type == kAmMasterMsg && IsBetter(received)) {
            // A host list taken while this datagram was awaited decides how its sender is checked:
            // under the list it replaced, a master whose thumbprint it corrects fails its handshake.
            if (!ApplyPendingChanges(true)) {
               return false;
            }
            int64_t at = Now();
            bool logNow = _lastBetterMasterLog == 0 || at - _lastBetterMasterLog > kBetterMasterLogInterval;
            if (logNow) {
               LogElection(kLogInfo,
                           "A better master was detected at %1 with goodness value %2. My goodness value is %3",
                           received.hostId, received.msg.goodness, _best.msg.goodness);
               _lastBetterMasterLog = at;
            }
            if (VerifyMaster(received)) {
               LogElection(kLogVerbose, "Master at %1 has been verified", received.hostId);
               SetState(kStartup, "Another master detected");
            } else if (logNow) {
               LogElection(kLogVerbose, "Master at %1 hasn't been verified", received.hostId);
            }
         }
      }
      if (_state != kMaster) {
         return true;
      }
   }
}

// A ForceMaster goes out once, and every host that reads it obeyed at once: anyone who can send a
// datagram could take the cluster's master away. It is followed only once the forced host has
// said over its cluster port, behind its certificate, that it is master of the election the
// datagram names; the announcements that follow it carry its claim on until then.
bool ClusterElection::ConfirmedForce(const ElectionRecord &received) {
   const bool force = received.msg.type == kForceMasterMsg;
   if (force) {
      _forcing = received.hostId;
      _forcingId = received.msg.electionId;
   } else if (received.msg.type != kAmMasterMsg || _forcing.empty() || received.hostId != _forcing ||
              received.msg.electionId != _forcingId) {
      return false;
   }
   if (VerifyMaster(received)) {
      _forcing.clear();
      return true;
   }
   if (force && InFull(kForceUnconfirmed, received.address)) {
      LogElection(kLogWarning, "ForceMaster of host %1 @ %2 is not followed until that host confirms it is master",
                  received.hostId, received.address);
   }
   return false;
}

// --- Master verification ----------------------------------------------------------------------

namespace {

constexpr uint32_t kVerifyMasterMsg = 26;
constexpr uint32_t kVerifyMasterReply = 27;

// The thumbprint a host list gives the host; empty when it lists no such host.
std::string ListedThumbprint(const ClusterHostList &list, const std::string &hostId) {
   Brask::Ref<ClusterHostInfo> host;
   if (!list.FindHost(hostId, host) || !host->hostInfo) {
      return std::string();
   }
   return host->hostInfo->sslThumbprint;
}

// The back-off after the failures-th denial of a host in a row, up to cap.
int64_t VerifyRetryDelay(uint32_t failures, int64_t cap) {
   int64_t delay = kVerifyRetryDelay;
   for (uint32_t n = 1; n < failures && delay < cap; ++n) {
      delay *= 2;
   }
   return std::min(delay, cap);
}

template <class T>
T ReadAt(const char *buffer, size_t offset) {
   T value;
   std::memcpy(&value, buffer + offset, sizeof value);
   return value;
}

template <class T>
void WriteAt(char *buffer, size_t offset, T value) {
   std::memcpy(buffer + offset, &value, sizeof value);
}

}  // namespace

ClusterElection::MasterVerificationInfo::MasterVerificationInfo(ClusterElection *election_,
                                                                const std::string &localHostId_,
                                                                const std::string &hostId_,
                                                                const std::string &hostName_, uint64_t electionId_,
                                                                int64_t start_)
    : election(election_),
      owner(election_->_checkOwner),
      localHostId(localHostId_),
      hostId(hostId_),
      hostName(hostName_),
      electionId(electionId_),
      start(start_) {}

ClusterElection::MasterVerificationInfo::~MasterVerificationInfo() = default;

void ClusterElection::MasterVerificationInfo::ConnectDone(MsgConnection *connected, bool success) {
   ZarvMutexHold gone(owner->lock.GetPtr());
   if (owner->election == nullptr) {
      return;
   }
   if (!success) {
      // A try at a port only named is said with the other unanswered tries of the host. One that
      // a connection took (its handshake failed there) may leave a source port in TIME_WAIT.
      LogElection(trial ? kLogVerbose : kLogWarning, "Failed to connect to master %1", hostId);
      if (trial) {
         auto *made = dynamic_cast<MsgConnectionImpl *>(connected);
         election->EndTry(this, made != nullptr && made->GetHandshakeError() ? DatagramTrust::TryEnd::kUnanswered
                                                                             : DatagramTrust::TryEnd::kRefused);
         return;
      }
      election->MarkMasterInvalid(this);
      return;
   }
   if (!election->_manager->VerifyThumbprint(connected)) {
      if (trial) {
         // Another certificate at a port anyone may have named: not the host, and nothing of it.
         election->EndTry(this, DatagramTrust::TryEnd::kUnanswered);
         return;
      }
      std::string address;
      uint32_t port = 0;
      connected->GetPeerAddress(address, port);
      if (!ClusterManagerServices::HeldByItsRoot(port)) {
         // Any process of the host may hold an ordinary port its agent left: no answer of the
         // host's, so the port counts as silent and the host is sought where its datagrams say.
         LogElection(kLogWarning, "Master %1 showed another certificate at %2:%3 - not reached there", hostId, address,
                     port);
         election->MarkMasterInvalid(this);
         return;
      }
      LogElection(kLogError, "Master %1 has invalid credentials - marking as invalid", hostId);
      election->MarkMasterInvalid(this, true);
      return;
   }
   {
      // The reply is taken only on this connection, and it may come back before the asking side
      // has stored the connection it opened.
      ZarvMutexHold hold(election->_lock.GetPtr());
      if (trial) {
         auto tries = election->_tries.equal_range(hostId);
         for (auto t = tries.first; t != tries.second; ++t) {
            if (t->second.GetPtr() == this && !connection) {
               connection = connected;
            }
         }
      } else if (election->Pending(this) && !connection) {
         connection = connected;
      }
   }
   election->AskMaster(this, connected);
}

void ClusterElection::MasterVerificationInfo::ConnectionDied(MsgConnection *died) {
   // A connection that is closing was let go of here, perhaps with the election itself.
   if (died->IsClosing()) {
      return;
   }
   ZarvMutexHold gone(owner->lock.GetPtr());
   if (owner->election == nullptr) {
      return;
   }
   // A try's answer did not come in its short wait, or the other end closed; a try that was
   // answered left its connection for the host's next check, which this death reaches.
   if (!trial || !election->EndTry(this, DatagramTrust::TryEnd::kUnanswered)) {
      election->CheckConnectionDied(hostId, died);
   }
}

void ClusterElection::AskMaster(MasterVerificationInfo *info, MsgConnection *connection) {
   try {
      // The asking host's id, then four zero bytes that both sides count in the length.
      uint32_t n = static_cast<uint32_t>(info->localHostId.size());
      Brask::Ref<MsgLib::Msg> msg(new MsgLib::Msg(16 + n, kVerifyMasterMsg));
      char *buffer = msg->GetBuffer();
      WriteAt<uint64_t>(buffer, 8, info->electionId);
      WriteAt<uint32_t>(buffer, 16, n);
      std::memcpy(buffer + 20, info->localHostId.data(), n);
      std::memset(buffer + 20 + n, 0, 4);
      // A try waits briefly: a service that takes the connection and never answers costs no more
      // than a port that refuses it, and holds no check of the host.
      connection->SetReadTimeout(SaturatedInt32(info->trial ? DatagramTrust::kTryAnswerWait
                                                            : int64_t(_settings.masterVerifyTimeout) * kSecond));
      connection->SendMsg(msg.GetPtr());
      if (!info->reused) {
         // A kept connection reads already.
         connection->StartRead();
      }
   } catch (const Brask::Exception &e) {
      if (info->trial) {
         EndTry(info, DatagramTrust::TryEnd::kUnanswered);
         return;
      }
      if (info->reused) {
         // The kept connection was closed under this check: that says nothing of the host.
         CheckConnectionDied(info->hostId, connection);
         return;
      }
      LogElection(kLogError, "Error sending to %1 : %2", info->hostId, &e);
      MarkMasterInvalid(info);
   }
}

void ClusterElection::ConnectForCheck(const Brask::Ref<MasterVerificationInfo> &info) {
   Brask::Ref<MsgConnection> connection;
   try {
      MsgLib::CreateConnection(
         info->hostId, info->thumbprint, info->address, info->port,
         [info](MsgConnection *c, bool success) { info->ConnectDone(c, success); },
         [info](MsgConnection *c) { info->ConnectionDied(c); }, connection);
   } catch (const Brask::Exception &e) {
      LogElection(kLogVerbose, "Async connect to master %1 failed - marking as invalid: %2", info->hostId, &e);
      if (info->trial) {
         EndTry(info.GetPtr(), DatagramTrust::TryEnd::kRefused);
      } else {
         MarkMasterInvalid(info.GetPtr());
      }
      return;
   }
   ZarvMutexHold hold(_lock.GetPtr());
   if (info->trial) {
      auto tries = _tries.equal_range(info->hostId);
      for (auto t = tries.first; t != tries.second; ++t) {
         if (t->second == info) {
            info->connection = connection;
            return;
         }
      }
      // Ended already (its budget ran out, or it failed at once); one that was answered at once
      // is kept for the host's next check.
      auto kept = _verifyLinks.find(info->hostId);
      if (kept == _verifyLinks.end() || kept->second.connection.GetPtr() != connection.GetPtr()) {
         connection->CloseAsync();
      }
   } else if (Pending(info.GetPtr())) {
      info->connection = connection;
   }
}

void ClusterElection::CheckConnectionDied(const std::string &hostId, MsgConnection *died) {
   Brask::Ref<MasterVerificationInfo> asking;
   bool anew = false;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      CloseVerifyLinkLocked(hostId, died);
      auto pending = _verifying.find(hostId);
      if (pending != _verifying.end() && pending->second->connection.GetPtr() == died) {
         asking = pending->second;
         // A kept connection that the host (or the way to it) closed while idle is no answer:
         // the check is let go untold, and the host's next claim is checked over a connection of
         // its own, as a first one is.
         anew = asking->reused;
         if (anew) {
            DropVerification(asking.GetPtr());
         }
      }
   }
   if (!asking) {
      return;
   }
   if (anew) {
      LogElection(kLogVerbose, "Kept connection to %1 is gone - its next claim connects anew", hostId);
      return;
   }
   LogElection(kLogWarning, "Connection to master %1 died", hostId);
   MarkMasterInvalid(asking.GetPtr());
}

Brask::Ref<MsgConnection> ClusterElection::TakeVerifyLinkLocked(const std::string &hostId,
                                                                const std::string &thumbprint,
                                                                const std::string &address, uint32_t port) {
   auto kept = _verifyLinks.find(hostId);
   if (kept == _verifyLinks.end()) {
      return Brask::Ref<MsgConnection>();
   }
   if (kept->second.thumbprint == thumbprint && kept->second.address == address && kept->second.port == port &&
       !kept->second.connection->IsClosing()) {
      return kept->second.connection;
   }
   CloseVerifyLinkLocked(hostId, nullptr);
   return Brask::Ref<MsgConnection>();
}

void ClusterElection::CloseVerifyLinkLocked(const std::string &hostId, MsgConnection *connection) {
   auto kept = _verifyLinks.find(hostId);
   if (kept == _verifyLinks.end() || (connection != nullptr && kept->second.connection.GetPtr() != connection)) {
      return;
   }
   kept->second.connection->CloseAsync();
   _verifyLinks.erase(kept);
}

ClusterElection::CheckStep ClusterElection::PrepareCheckLocked(const ElectionRecord &record, int64_t now,
                                                               Brask::Ref<MasterVerificationInfo> &info,
                                                               Brask::Ref<MsgConnection> &kept,
                                                               std::vector<Brask::Ref<MasterVerificationInfo>> &tries) {
   Brask::Ref<ClusterHostInfo> host;
   const std::string thumbprint = ListedThumbprint(*_hostList, record.hostId);
   const int64_t invalidTimeout = int64_t(_settings.masterInvalidTimeout) * kSecond;
   auto cached = _verifications.find(record.hostId);
   if (cached != _verifications.end()) {
      const MasterVerificationInfo &entry = *cached->second;
      int64_t age = now - entry.start;
      const bool inElection = entry.answeredId != 0 && entry.answeredId == record.msg.electionId;
      const bool saidSo = entry.answered && entry.answeredId == record.msg.electionId;
      if (entry.electionId == record.msg.electionId && entry.thumbprint == thumbprint) {
         if (entry.valid && age < int64_t(_settings.masterValidTimeout) * kSecond) {
            return CheckStep::kConfirmed;
         }
         // Only a host that answered is kept here: one that could not be reached says nothing
         // of itself. A host that stands in the election but is not its master yet is asked
         // again after the shortest wait.
         if (!entry.valid && entry.answered && age < (inElection ? kVerifyRetryDelay : invalidTimeout)) {
            return CheckStep::kNotNow;
         }
      }
      // Whatever election its datagrams name, they make this host connect out no sooner; but
      // for the election the host said it is in, which a datagram naming another one (anyone
      // may send it) must not keep this host from asking about.
      auto failures = _invalidCounts.find(record.hostId);
      if (!entry.valid && !saidSo && entry.thumbprint == thumbprint && failures != _invalidCounts.end() &&
          now - entry.end < VerifyRetryDelay(failures->second, kDeniedRetryCap)) {
         return CheckStep::kNotNow;
      }
      LogElection(kLogVerbose, "Master verification is stale for %1", record.hostId);
      // A confirmed master stays confirmed for its election while another one is asked about:
      // a datagram naming another election (anyone may send one) must not undo what its
      // agent said.
      if (!(entry.valid && entry.thumbprint == thumbprint && age < int64_t(_settings.masterValidTimeout) * kSecond)) {
         _verifications.erase(cached);
      }
   }
   // A host that answered nowhere yet, or no longer where it answered (it may have moved), is
   // sought among the ports named in its name: tries of their own beside its check, whatever
   // holds the check back. A host with nothing proven has no check but them. One that no longer
   // answers where it answered is sought at its other datagrams too (ReadMsg).
   if (_trust->Sought(record.hostId)) {
      TakeTriesLocked(record, thumbprint, now, tries);
   }
   const uint32_t proven = _trust->ProvenPort(record.hostId);
   if (proven == 0) {
      return CheckStep::kTriesOnly;
   }
   // A host not reached is asked again after the shortest wait, whatever its datagrams name:
   // that bounds the connections they make, and holds nothing against the host.
   auto silent = _unanswered.find(record.hostId);
   if (silent != _unanswered.end() && silent->second.second == thumbprint &&
       now - silent->second.first < kVerifyRetryDelay) {
      return CheckStep::kNotNow;
   }
   auto pending = _verifying.find(record.hostId);
   if (pending != _verifying.end() && pending->second->thumbprint != thumbprint) {
      // Asked with a thumbprint the host list no longer gives: its answer would say nothing.
      LogElection(kLogVerbose, "Verification of master %1 used a replaced thumbprint - dropped", record.hostId);
      if (pending->second->connection) {
         CloseVerifyLinkLocked(record.hostId, pending->second->connection.GetPtr());
         pending->second->connection->CloseAsync();
      }
      DropVerification(pending->second.GetPtr());
      pending = _verifying.end();
   }
   if (pending != _verifying.end()) {
      Brask::Ref<MasterVerificationInfo> under = pending->second;
      if (now - under->start < int64_t(_settings.masterVerifyTimeout) * kSecond) {
         return CheckStep::kNotNow;
      }
      LogElection(kLogVerbose, "Timeout verifying master %1", record.hostId);
      if (under->connection) {
         // An answer that comes late must not be taken for the next question's.
         CloseVerifyLinkLocked(record.hostId, under->connection.GetPtr());
         under->connection->CloseAsync();
      }
      FinishVerification(under.GetPtr(), false);
      return CheckStep::kNotNow;
   }
   if (!_hostList->FindHost(record.hostId, host)) {
      LogElection(kLogError, "Unknown host %1", record.hostId);
      return CheckStep::kNotNow;
   }
   info =
      new MasterVerificationInfo(this, _hostId, record.hostId, host->hostInfo->hostName, record.msg.electionId, now);
   info->thumbprint = thumbprint;
   info->address = record.address;
   _verifying[record.hostId] = info;
   kept = TakeVerifyLinkLocked(record.hostId, info->thumbprint, record.address, proven);
   info->reused = static_cast<bool>(kept);
   info->connection = kept;
   return CheckStep::kAsk;
}

bool ClusterElection::VerifyMaster(const ElectionRecord &record) {
   int64_t now = Now();
   Brask::Ref<MasterVerificationInfo> info;
   Brask::Ref<MsgConnection> kept;
   std::vector<Brask::Ref<MasterVerificationInfo>> tries;
   CheckStep step;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      step = PrepareCheckLocked(record, now, info, kept, tries);
   }
   // Outside the lock, as the check's own: a completion that runs at once takes it.
   for (const auto &t : tries) {
      StartTry(t);
   }
   if (step == CheckStep::kTriesOnly) {
      // A try's answer is the check's, and may be in already.
      return ConfirmedSince(record);
   }
   if (step != CheckStep::kAsk) {
      return step == CheckStep::kConfirmed;
   }
   // A kept connection is asked whatever port the datagram names; a new one goes where the host
   // answered, whatever its datagrams name.
   uint32_t clusterPort = _trust->PortFor(record.hostId, now);
   clusterPort = clusterPort != 0 ? clusterPort : record.msg.tcpPort;
   info->port = clusterPort;
   LogElection(kLogVerbose, "Starting async verify of master %1 @ %2:%3", record.hostId, record.address, clusterPort);
   if (_verifyAnswer) {
      bool master = false;
      uint64_t id = 0;
      switch (_verifyAnswer(record.hostId, record.msg.electionId, clusterPort, master, id)) {
      case TestAnswer::kAnswered:
         MasterVerified(record.hostId, master, id);
         break;
      case TestAnswer::kUnreachable:
         MarkMasterInvalid(info.GetPtr());
         break;
      case TestAnswer::kConnect:
         break;
      case TestAnswer::kLater:
         return false;
      }
      ZarvMutexHold hold(_lock.GetPtr());
      if (!Pending(info.GetPtr())) {
         auto done = _verifications.find(record.hostId);
         return done != _verifications.end() && done->second == info && info->valid;
      }
   }
   // Outside the lock: a completion that runs at once takes it.
   if (info->reused) {
      AskMaster(info.GetPtr(), kept.GetPtr());
   } else {
      ConnectForCheck(info);
   }
   return false;
}

bool ClusterElection::ConfirmedSince(const ElectionRecord &claim) {
   ZarvMutexHold hold(_lock.GetPtr());
   auto done = _verifications.find(claim.hostId);
   return done != _verifications.end() && done->second->valid && done->second->electionId == claim.msg.electionId &&
          done->second->thumbprint == ListedThumbprint(*_hostList, claim.hostId);
}

const ElectionRecord *ClusterElection::ConfirmedClaim() {
   for (const auto &[hostId, claim] : _claims) {
      if (ConfirmedSince(claim)) {
         return &claim;
      }
   }
   return nullptr;
}

bool ClusterElection::ConfirmedMaster(const ElectionRecord &received) {
   if (VerifyMaster(received)) {
      return true;
   }
   NoteUnconfirmed(received);
   return false;
}

// A host in Startup joins the election it hears of, and a candidate gives way to a better one:
// anyone could name a host that stands in no election and keep every host from standing. The
// host's own answer names the election it is in; a candidacy lasts no longer than an election.
bool ClusterElection::ConfirmedCandidate(const ElectionRecord &received) {
   auto standing = [&] {
      ZarvMutexHold hold(_lock.GetPtr());
      auto cached = _verifications.find(received.hostId);
      if (cached == _verifications.end()) {
         return false;
      }
      const MasterVerificationInfo &entry = *cached->second;
      return entry.answered && entry.answeredId != 0 && entry.answeredId == received.msg.electionId &&
             entry.thumbprint == ListedThumbprint(*_hostList, received.hostId) &&
             Now() - entry.end < int64_t(_settings.election) * kSecond;
   };
   // The check a datagram starts may have its answer at once.
   if (standing() || VerifyMaster(received) || standing()) {
      return true;
   }
   NoteUnconfirmed(received);
   return false;
}

void ClusterElection::NoteUnconfirmed(const ElectionRecord &received) {
   if (InFull(kAnnounceUnconfirmed, received.address)) {
      LogElection(kLogInfo, "%1 of host %2 @ %3 is not followed until that host confirms it",
                  MsgTypeName(received.msg.type), received.hostId, received.address);
   }
}

void ClusterElection::MarkMasterInvalid(MasterVerificationInfo *info, bool answered) {
   ZarvMutexHold hold(_lock.GetPtr());
   if (!Pending(info)) {
      LogElection(kLogVerbose, "Master entry for %1 has been replaced", info->hostId);
      return;
   }
   if (info->thumbprint != LatestThumbprint(info->hostId)) {
      // The check failed against a host list that has been replaced since it began (a handshake
      // refused under a wrong thumbprint most likely): that says nothing about the master, so it
      // is neither held against it nor counted, and its next datagram is checked anew.
      LogElection(kLogVerbose, "Verification of master %1 used a replaced thumbprint - not marking as invalid",
                  info->hostId);
      DropVerification(info);
      return;
   }
   LogElection(kLogVerbose, "Added invalid master %1", info->hostId);
   info->valid = false;
   FinishVerification(info, answered);
}

std::string ClusterElection::LatestThumbprint(const std::string &hostId) {
   return ListedThumbprint(_newHostList ? *_newHostList : *_hostList, hostId);
}

void ClusterElection::MasterVerified(const std::string &hostId, bool master, uint64_t electionId) {
   // The line under the lock: whoever has read it and asks next finds the answer recorded.
   ZarvMutexHold hold(_lock.GetPtr());
   LogElection(kLogVerbose, "Master %1 is %2", hostId, master ? "valid" : "invalid");
   auto pending = _verifying.find(hostId);
   if (pending != _verifying.end()) {
      // Only the connection that asked brings a reply: one for another election than asked about
      // says the host is not its master, and which election it is in.
      Brask::Ref<MasterVerificationInfo> info = pending->second;
      info->valid = master && info->electionId == electionId;
      info->answeredId = electionId;
      // Its agent answered there, over TLS with its pinned thumbprint (a kept connection is one
      // to the port it answered at).
      _trust->Answered(hostId, info->port);
      FinishVerification(info.GetPtr(), true);
   } else {
      LogElection(kLogVerbose, "No match for host %1", hostId);
   }
}

void ClusterElection::FinishVerification(MasterVerificationInfo *info, bool answered) {
   info->end = Now();
   info->answered = answered;
   if (!answered) {
      // No answer (not reached, not in time, the connection lost) says nothing of the host: it is
      // neither held invalid nor counted, and what its agent said stands.
      _unanswered[info->hostId] = {info->end, info->thumbprint};
      if (!info->reused) {
         _trust->Unanswered(info->hostId, info->port, info->end);
      }
      DropVerification(info);
      return;
   }
   _unanswered.erase(info->hostId);
   auto kept = _verifications.find(info->hostId);
   if (!info->valid && kept != _verifications.end() && kept->second->valid &&
       kept->second->thumbprint == info->thumbprint && kept->second->electionId == info->answeredId) {
      // The host denied another election and said it is still in the one it is master of.
      DropVerification(info);
      return;
   }
   CountInvalidMaster(info);
   _verifications[info->hostId] = info;
   DropVerification(info);
}

void ClusterElection::DropVerification(MasterVerificationInfo *info) {
   info->connection = Brask::Ref<MsgConnection>();
   auto pending = _verifying.find(info->hostId);
   if (pending != _verifying.end() && pending->second.GetPtr() == info) {
      _verifying.erase(pending);
   }
}

bool ClusterElection::Pending(const MasterVerificationInfo *info) const {
   auto pending = _verifying.find(info->hostId);
   return pending != _verifying.end() && pending->second.GetPtr() == info;
}

void ClusterElection::CountInvalidMaster(MasterVerificationInfo *info) {
   // A candidate of the election asked about is not yet its master, and no invalid one.
   if (info->valid || (info->answeredId != 0 && info->answeredId == info->electionId)) {
      _invalidCounts.erase(info->hostId);
      return;
   }
   auto counted = _invalidCounts.find(info->hostId);
   if (counted == _invalidCounts.end()) {
      _invalidCounts[info->hostId] = 1;
      return;
   }
   uint32_t count = ++counted->second;
   LogElection(kLogWarning, "Host %1 has been declared invalid %2 times", info->hostId, count);
   if (count == _settings.invalidMasterEventThreshold && _manager != nullptr) {
      Brask::Ref<ClusterElection> self(this);
      std::string hostName = info->hostName;
      _eventQueue->Enqueue([self, hostName] {
         Brask::Ref<Pektra::DataArray<Pektra::KeyAnyValue>> arguments(new Pektra::DataArray<Pektra::KeyAnyValue>());
         Brask::Ref<Pektra::KeyAnyValue> remote(new Pektra::KeyAnyValue());
         remote->key = "remoteHostname";
         remote->value = new Pektra::Primitive<std::string>(hostName);
         arguments->Append(remote.GetPtr());
         self->_manager->LogEventAsync(
            self->MakeEventEx("", "com.velmor.dovc.HA.InvalidMaster", "warning", arguments.GetPtr(), nullptr));
      });
   }
}

void ClusterElection::RefuseVerifyMsg(MsgConnection *connection, const char *name, const char *why) {
   std::string address;
   uint32_t port = 0;
   connection->GetPeerAddress(address, port);
   LogElection(kLogError, "%1 from %2 (%3) on a connection that %4 - dropped", name, connection->GetPeerId(), address,
               why);
}

void ClusterElection::HandleVerifyMsg(MsgConnection *connection, MsgLib::Msg *msg) {
   const char *buffer = msg->GetBuffer();
   uint64_t body = msg->GetBodyLength();
   if (msg->GetType() == kVerifyMasterMsg) {
      // Only a connection nobody has named yet asks: one this agent opened, and one a slave named
      // by its first message, carry another conversation, and a question there is a confused or
      // hostile peer.
      if (!connection->GetPeerId().empty()) {
         RefuseVerifyMsg(connection, "RAVIKVerifyMasterMsg", "is not new");
         connection->CloseAsync();
         return;
      }
      if (body < 16) {
         LogElection(kLogError, "Message size mismatch (%1 != %2) for RAVIKVerifyMasterMsg - dropping message", body,
                     16u);
         connection->CloseAsync();
         return;
      }
      uint64_t n = ReadAt<uint32_t>(buffer, 16);
      if (body != 16 + n) {
         LogElection(kLogError,
                     "Message size mismatch for (%1 != %2) for RAVIKVerifyMasterMsg hostid - dropping message", body,
                     16 + n);
         connection->CloseAsync();
         return;
      }
      // The asking host's id is only its word: no check vouches for it, so it never names the
      // connection.
      uint64_t requested = ReadAt<uint64_t>(buffer, 8);
      Brask::Ref<MsgLib::Msg> reply(new MsgLib::Msg(16, kVerifyMasterReply));
      std::memset(reply->GetBody(), 0, 16);
      {
         ZarvMutexHold hold(_lock.GetPtr());
         reply->GetBuffer()[8] = _state == kMaster && _id == requested ? 1 : 0;
         WriteAt<uint64_t>(reply->GetBuffer(), 16, _id);
      }
      try {
         connection->SendMsg(reply.GetPtr());
      } catch (const Brask::Exception &) {
         LogElection(kLogError, "Error sending reply");
         connection->CloseAsync();
      }
      return;
   }
   if (msg->GetType() == kVerifyMasterReply) {
      Brask::Ref<MasterVerificationInfo> asked;
      {
         ZarvMutexHold hold(_lock.GetPtr());
         auto pending = _verifying.find(connection->GetPeerId());
         if (pending != _verifying.end() && pending->second->connection.GetPtr() == connection) {
            asked = pending->second;
         }
         auto tries = _tries.equal_range(connection->GetPeerId());
         for (auto t = tries.first; !asked && t != tries.second; ++t) {
            if (t->second->connection.GetPtr() == connection) {
               asked = t->second;
            }
         }
      }
      if (!asked) {
         RefuseVerifyMsg(connection, "RAVIKVerifyMasterReply", "did not ask");
         return;
      }
      if (msg->GetLength() != 24) {
         LogElection(kLogError, "Message size mismatch (%1 != %2) for RAVIKVerifyMasterReply", body, 16u);
         return;
      }
      if (asked->trial) {
         TryAnswered(asked.GetPtr(), buffer[8] != 0, ReadAt<uint64_t>(buffer, 16));
      } else {
         MasterVerified(connection->GetPeerId(), buffer[8] != 0, ReadAt<uint64_t>(buffer, 16));
      }
      // The connection stays for the host's next check, for as long as a confirmation holds and
      // its renewal takes; one made under a thumbprint replaced since is let go.
      bool keep;
      {
         ZarvMutexHold hold(_lock.GetPtr());
         keep = asked->thumbprint == LatestThumbprint(asked->hostId) && !connection->IsClosing();
         auto kept = _verifyLinks.find(asked->hostId);
         if (kept != _verifyLinks.end() && kept->second.connection.GetPtr() != connection) {
            CloseVerifyLinkLocked(asked->hostId, nullptr);
         }
         if (keep) {
            _verifyLinks[asked->hostId] =
               VerifyLink{Brask::Ref<MsgConnection>(connection), asked->thumbprint, asked->address, asked->port};
         }
      }
      if (keep) {
         connection->SetReadTimeout(SaturatedInt32(int64_t(_settings.masterValidTimeout) * kSecond +
                                                   int64_t(_settings.masterVerifyTimeout) * kSecond));
      } else {
         connection->CloseAsync();
      }
      return;
   }
   LogElection(kLogError, "Unexpected message of type %1", msg->GetType());
}

// --- State dump ------------------------------------------------------------------------------------

void ClusterElection::Dump(std::ostream &out, const std::string &prefix) {
   std::string p3 = prefix + "   ";
   std::string p6 = prefix + "      ";
   ZarvMutexHold hold(_lock.GetPtr());
   out << Brask::FormatToString("%1ClusterElection:\n", prefix);
   out << Brask::FormatToString("%1hostListValid=%2 state=%3 id=%4\n", p3, int(_hostListValid.load()),
                                StateName(_state), _id);
   if (_reasons != 0) {
      std::string text;
      for (const ReasonInfo &info : kReasons) {
         if ((_reasons & info.bit) != 0) {
            text += text.empty() ? "" : " and ";
            text += info.text;
         }
      }
      out << Brask::FormatToString("%1UninitializedReasons: %2\n", p3, text);
   }
   out << Brask::FormatToString("%1Timeouts: startup=%2 delay=%3 master=%4 election %5\n", p3, _settings.startup,
                                _settings.delay, _settings.master, _settings.election);
   out << Brask::FormatToString("%1electionMsgFrequency=%2 hostId=%3 udpPort=%4 tcpPort=%5\n", p3,
                                _settings.electionMsgFrequency, _hostId, _settings.udpPort, _settings.tcpPort);
   if (_state == kSlave) {
      out << Brask::FormatToString("%1slaveTimeout=%2 masterDead=%3\n", p3, int(_slaveTimeout.load()),
                                   _masterDead.load());
   }
   if (_newHostList) {
      out << Brask::FormatToString("%1newHostList: version=%2\n", p3, _newHostList->GetVersion());
   }
   if (!_newHostId.empty()) {
      out << Brask::FormatToString("%1newHostId: %2\n", p3, _newHostId);
   }
   if (_versionChangePending) {
      out << Brask::FormatToString("%1version change pending:", p3);
      for (uint32_t kind = 0; kind < kPersistentKinds; ++kind) {
         if (_pendingVersion[kind] != 0) {
            out << Brask::FormatToString("%1newVersion[%2]: %3", p6, ClusterPersistence::TypeToString(kind),
                                         _pendingVersion[kind]);
         }
      }
      out << "\n";
   }
   for (uint32_t kind = 0; kind < kPersistentKinds; ++kind) {
      out << Brask::FormatToString("%1version[%2]: %3\n", p3, ClusterPersistence::TypeToString(kind), _version[kind]);
   }
   out << Brask::FormatToString("%1SendToList:\n", p3);
   for (const auto &to : _sendTo) {
      out << Brask::FormatToString("%1%2\n", p6, to->address);
   }
   out << Brask::FormatToString("%1ClusterPorts:\n", p3);
   _trust->Dump(out, p6);
}

}  // namespace Cluster
}  // namespace Vask
