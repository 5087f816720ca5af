#pragma once

// The master election. Every agent sends fixed-size UDP datagrams to every other host of the host
// list and moves through the election states on one long task of its own until it is the master or
// a slave connected to the master. Other threads only set what the loop picks up on its next pass:
// a new host list or host id, persistent versions, the reasons that keep the host out, the yield,
// candidacy and force-master flags, and the master's heartbeats.

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/clock.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/common/zarvSummedLines.h"
#include "zarv/vask/ravik/cluster/clusterDatagramTrust.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/msg/msgLib.h"
#include "zarv/vask/ravik/inventory/hal/zephanSupport.h"
#include "zarv/vask/ravik/inventory/inventoryNotifications.h"
#include "zarv/common/workItems.h"

namespace Pektra {
class KeyAnyValue;
class MethodFault;
template <class T>
class DataArray;
}  // namespace Pektra

namespace Tamsk::Event {
class EventEx;
}

namespace Vask {
class WorkQueue;
}

namespace Vask {
namespace Cluster {

class ClusterManagerServices;
struct ClusterSettings;
class HostAddrInfo;

// The datagram exactly as it travels: host byte order, gaps zero.
struct ElectionDatagram {
   uint32_t type;
   uint8_t gap0[4];
   uint64_t buildNumber;
   uint64_t sequence;
   uint32_t faultDomainIdLength;
   char faultDomainId[104];
   uint32_t hostIdLength;
   char hostId[104];
   uint64_t electionId;
   uint32_t remainingTime;
   uint8_t gap1[4];
   uint64_t goodness;
   uint32_t tcpPort;
   uint8_t gap2[4];
   int64_t versions[4];
   uint8_t yield;
   uint8_t gap3[7];
};
static_assert(sizeof(ElectionDatagram) == 312);
static_assert(offsetof(ElectionDatagram, buildNumber) == 8);
static_assert(offsetof(ElectionDatagram, sequence) == 16);
static_assert(offsetof(ElectionDatagram, faultDomainIdLength) == 24);
static_assert(offsetof(ElectionDatagram, faultDomainId) == 28);
static_assert(offsetof(ElectionDatagram, hostIdLength) == 132);
static_assert(offsetof(ElectionDatagram, hostId) == 136);
static_assert(offsetof(ElectionDatagram, electionId) == 240);
static_assert(offsetof(ElectionDatagram, remainingTime) == 248);
static_assert(offsetof(ElectionDatagram, goodness) == 256);
static_assert(offsetof(ElectionDatagram, tcpPort) == 264);
static_assert(offsetof(ElectionDatagram, versions) == 272);
static_assert(offsetof(ElectionDatagram, yield) == 304);

// A received or held datagram with its sender's numeric address and host id.
struct ElectionRecord {
   std::string address;
   std::string hostId;
   ElectionDatagram msg;

   ElectionRecord();
   void Clear();
};

// What the cluster manager reads for the election at start-up; the defaults are the options'.
// Times are in seconds except electionMsgFrequency (microseconds).
struct ElectionSettings {
   uint32_t startup = 5;
   uint32_t delay = 5;
   uint32_t master = 10;
   uint32_t election = 10;
   uint32_t electionMsgFrequency = 1000000;
   uint32_t electionDebugLevel = 0;
   uint32_t udpPort = 8182;
   uint32_t tcpPort = 8182;
   uint32_t ipErrorLogThrottleLevel = 5;
   uint32_t ipErrorLogInterval = 60;
   uint32_t masterValidTimeout = 60;
   uint32_t masterInvalidTimeout = 60;
   uint32_t masterVerifyTimeout = 10;
   uint32_t invalidMasterEventThreshold = 2;

   // From the options the cluster manager read at start-up.
   static ElectionSettings From(const ClusterSettings &settings);
};

class ClusterElection : public Brask::ObjectImpl,
                        public Notifications::NotificationHandler<Notifications::HostAgentCnxChange>,
                        public Notifications::NotificationHandler<Notifications::ZephanStateChange> {
public:
   enum State : uint32_t {
      kUninitialized = 0,
      kStartup = 1,
      kChoseMaster = 2,
      kSlaveConnecting = 3,
      kSlave = 4,
      kCandidate = 5,
      kMaster = 6,
   };
   enum MsgType : uint32_t {
      kStartupMsg = 0,
      kStartElectionMsg = 1,
      kAmMasterMsg = 2,
      kHostListVersionMsg = 3,
      kForceMasterMsg = 4,
   };
   // Reasons that keep this host in the Uninitialized state.
   static constexpr uint32_t kReasonHostAgent = 1;
   static constexpr uint32_t kReasonTcpSockets = 2;
   static constexpr uint32_t kReasonLocalStore = 4;
   static constexpr uint32_t kReasonGoodnessUnknown = 8;
   static constexpr uint32_t kReasonFirewall = 16;
   static constexpr uint32_t kReportableReasons = 2 | 4 | 8 | 16;
   static constexpr uint32_t kPersistentKinds = 4;
   static constexpr uint32_t kMaxIdLength = 100;

   // One destination of the datagrams.
   class SendToInfo : public Brask::ObjectImpl {
   public:
      SendToInfo(const HostAddrInfo &address, uint32_t udpPort);
      ~SendToInfo() override;

      sockaddr *sockAddr;
      uint32_t sockAddrLen;
      std::string address;
   };

   // Through this cell a check's connection reaches the election for as long as the election lives:
   // a connection kept for the next check may end after it.
   class CheckOwner : public Brask::ObjectImpl {
   public:
      explicit CheckOwner(ClusterElection *election_);
      ~CheckOwner() override;
      Brask::Ref<ZarvMutex> lock;
      // Guarded by lock; null once the election goes.
      ClusterElection *election;
   };

   // One check of another host's claim to be master, from the ask until its result.
   class MasterVerificationInfo : public Brask::ObjectImpl {
   public:
      MasterVerificationInfo(ClusterElection *election, const std::string &localHostId, const std::string &hostId,
                             const std::string &hostName, uint64_t electionId, int64_t start);
      ~MasterVerificationInfo() override;

      void ConnectDone(MsgConnection *connection, bool success);
      void ConnectionDied(MsgConnection *connection);

      // Not counted; the connection's callbacks reach it only through owner.
      ClusterElection *election;
      Brask::Ref<CheckOwner> owner;
      Brask::Ref<MsgConnection> connection;
      std::string localHostId;
      std::string hostId;
      std::string hostName;
      uint64_t electionId;
      int64_t start;
      // The certificate thumbprint the check connects with: its verdict holds only while the host
      // list still gives the host that thumbprint.
      std::string thumbprint;
      bool valid = false;
      // When the check ended, and whether the host answered it (rather than not being reached,
      // or not in time): only an answer says anything of the host itself.
      int64_t end = 0;
      bool answered = false;
      // The election the host said it is in when it answered (0: none, or it did not answer).
      uint64_t answeredId = 0;
      // Where the check connects (the datagram's sender, the host's cluster port), whether it is
      // a try of a port only named (beside the host's check, never in its place), and whether it
      // asks over the connection an earlier check of the host left open.
      std::string address;
      uint32_t port = 0;
      bool trial = false;
      bool reused = false;
      // A try started by a datagram that claims nothing (the host is sought after its port went
      // unanswered): its answer proves the port and is no check's.
      bool seekOnly = false;
   };

   // The connection to a host that its last answered check leaves open, for the next check of that
   // host: a datagram can make this host ask again and again, but never open a connection each time.
   struct VerifyLink {
      Brask::Ref<MsgConnection> connection;
      std::string thumbprint;
      std::string address;
      uint32_t port = 0;
   };

   // A newer version announced (have: this host's), with the cluster port the datagram named.
   using VersionCallback = std::function<void(uint32_t kind, int64_t version, int64_t have, const std::string &hostId,
                                              const std::string &address, uint32_t tcpPort)>;
   // Only for tests that run several elections on one address: the UDP port of a destination host.
   using DestinationPort = std::function<uint32_t(const std::string &hostId)>;
   // Only for tests whose hosts have no cluster port: answers the check of a claimed master in
   // place of the connection to it (at that TCP port), with whether the host is master of that
   // election and its own election id, as its agent would; or says that the host cannot be
   // reached, that the check connects to it after all, or that the host answers later, when the
   // test says (AnswerLaterForTest).
   enum class TestAnswer { kConnect, kUnreachable, kAnswered, kLater };
   using VerifyAnswer = std::function<TestAnswer(const std::string &hostId, uint64_t electionId, uint32_t tcpPort,
                                                 bool &master, uint64_t &id)>;

   // manager null: an election that only records what it is told and never runs.
   explicit ClusterElection(ClusterManagerServices *manager = nullptr,
                            const ElectionSettings &settings = ElectionSettings(),
                            const Brask::Ref<ClusterHostList> &hostList = Brask::Ref<ClusterHostList>(),
                            const std::string &hostId = std::string());
   ~ClusterElection() override;

   static const char *StateName(uint32_t state);
   static const char *MsgTypeName(uint32_t type);
   static uint64_t GetBuildNumber();

   void Init();
   // Posts the loop as a long task and starts the event queue with what it holds.
   void Start();
   // Ends the loop and waits for it; the process never does, its tests do.
   void Shutdown();

   void SetNewHostId(const std::string &hostId);
   void SetCandidacy(bool candidate);
   void MasterShutdown();
   void NoteMasterHeartbeat();
   uint64_t GetNodeGoodness();
   void Dump(std::ostream &out, const std::string &prefix);
   uint32_t GetState();
   uint64_t GetElectionId();

   // What the cluster manager calls; virtual for its tests.
   virtual void SetPersistentVersion(uint32_t kind, int64_t version);
   virtual int64_t GetPersistentVersion(uint32_t kind);
   virtual void SetUninitializedReason(uint32_t reason);
   virtual void ClearUninitializedReason(uint32_t reason);
   virtual uint32_t GetUninitializedReasons();
   // Set each time the master state starts; read and cleared by the cluster manager's versioning.
   virtual bool IsNewMastership();
   virtual void SetNewMastership(bool value);
   virtual void SetHostId(const std::string &hostId);
   virtual void SetNewHostList(const Brask::Ref<ClusterHostList> &hostList);
   virtual void EnableElection(bool enable);
   virtual void ForceMaster();
   // Recorded only: nothing in the election reads it yet.
   virtual void SetElectionHold();

   // Reads the manager's accessible datastore count anew.
   virtual void UpdateDatastoreCount();
   bool SetFirewall(bool open);
   void SetVersionChangeCallback(const VersionCallback &callback);
   void Handle(const Notifications::Notification<Notifications::HostAgentCnxChange> *notification) override;
   void Handle(const Notifications::Notification<Notifications::ZephanStateChange> *notification) override;
   static const char *ReasonName(uint32_t bit, bool set);
   std::string ReasonsText();
   Brask::Ref<Tamsk::Event::EventEx> MakeEventEx(const std::string &vmId, const std::string &eventTypeId,
                                                 const std::string &severity,
                                                 Pektra::DataArray<Pektra::KeyAnyValue> *arguments,
                                                 Pektra::MethodFault *fault);

   // The datagram side, on the election thread.
   void BuildMsg(ElectionDatagram &msg, uint32_t type, uint64_t electionId);
   void SendMsg(ElectionRecord &record);
   bool ReadMsg(ElectionRecord &record, int64_t deadline);
   bool SetupSockets(bool hostIdChanged, bool faultDomainChanged);
   void CloseSockets();
   static bool MapAddress(const sockaddr *address, uint32_t length, std::string &text);
   // Whether the datagram came from the election port of the host it names and from an address
   // the host list gives that host; a refusal is summed up with the others of its kind.
   bool FromItsHost(const ElectionRecord &record, const sockaddr *sender);
   // What datagrams not yet proved may make this host do; the persistence asks it too.
   const Brask::Ref<DatagramTrust> &GetDatagramTrust() const noexcept { return _trust; }
   void CheckVersions(ElectionRecord &record, const sockaddr *address, uint32_t length);

   // Master verification.
   bool VerifyMaster(const ElectionRecord &record);
   void HandleVerifyMsg(MsgConnection *connection, MsgLib::Msg *msg);
   // One error line for a verification message on a connection that may not carry it.
   static void RefuseVerifyMsg(MsgConnection *connection, const char *name, const char *why);
   // answered: the host answered (its credentials were refused), rather than not at all.
   void MarkMasterInvalid(MasterVerificationInfo *info, bool answered = false);
   void MasterVerified(const std::string &hostId, bool master, uint64_t electionId);

   // The state machine, on the election thread.
   void Run();
   bool ApplyPendingChanges(bool refreshGoodness);
   bool IsBetter(const ElectionRecord &received);
   // How long to wait for the chosen candidate: its remaining time, bounded by the election time-out.
   int64_t CandidateWait(const ElectionRecord &record);
   void SetState(uint32_t state, const char *reason,
                 const Brask::Ref<ClusterMaster> &master = Brask::Ref<ClusterMaster>());

   // Test hooks. Set before the loop starts.
   void SetDestinationPortForTest(const DestinationPort &port) { _destinationPort = port; }
   void SetVerifyAnswerForTest(const VerifyAnswer &answer) { _verifyAnswer = answer; }
   // The host answers every check and try of it under way whose answer was kLater, as
   // SetVerifyAnswerForTest's answer would have.
   void AnswerLaterForTest(const std::string &hostId, bool master, uint64_t id);
   // Every datagram sent fails with that errno (0: they are sent), as on a socket that takes none.
   void FailSendsForTest(int error) { _failSends.store(error); }
   // Counts the loop's quiet moments (a receive slice that found nothing, or a wait for a change)
   // and its datagrams in and out, so that a test can move a simulated clock once all is quiet.
   uint64_t GetQuietCount() const noexcept { return _quiet.load(); }
   uint64_t GetTrafficCount() const noexcept { return _traffic.load(); }
   bool IsParked() const noexcept { return _parked.load(); }
   // When the master counts as dead without another heartbeat (monotonic microseconds).
   int64_t GetMasterDeadline() const noexcept { return _masterDead.load(); }
   // The ways out of a family: its receive socket, which sends too, and each kernel NIC that a
   // datagram is also sent through from that socket.
   size_t GetSocketCount(int family);
   uint32_t GetUdpPort() const noexcept { return _settings.udpPort; }
   uint32_t GetTcpPort() const noexcept { return _settings.tcpPort; }

private:
   bool AnnounceAndRead(int64_t &lastSend, int64_t end, bool withVersions, ElectionRecord &received);
   bool StartupStateFunc();
   bool CandidateStateFunc();
   bool ChoseMasterStateFunc();
   bool SlaveConnectingStateFunc();
   // The watch of the connect to the chosen master: reads until the deadline; false once the
   // connect is no longer worth waiting for.
   bool StillConnecting(int64_t deadline);
   bool SlaveStateFunc();
   bool MasterStateFunc();
   // Whether the datagram is a forced master's that this host may follow: a ForceMaster, or an
   // announcement of the host whose ForceMaster was seen last, once that host has confirmed over
   // its cluster port that it is master. Until then it is refused, and summed up.
   bool ConfirmedForce(const ElectionRecord &received);
   // Whether the datagram's host has confirmed over its cluster port what the datagram says: an
   // AmMaster that it is master of that election, a StartElection that it stands in that election
   // (as its candidate, or already its master). A host follows neither before that; each refused
   // one is summed up, and the check it starts lets a later datagram of that host through.
   bool ConfirmedMaster(const ElectionRecord &received);
   // Whether the host's agent said (a check's or a try's answer, cached) it is master of the
   // election the claim names; asks nothing.
   bool ConfirmedSince(const ElectionRecord &claim);
   // The first of the claims kept since Startup that its host has confirmed since it was read
   // (null: none).
   const ElectionRecord *ConfirmedClaim();
   bool ConfirmedCandidate(const ElectionRecord &received);
   void NoteUnconfirmed(const ElectionRecord &received);
   // Under the lock; answered as for MarkMasterInvalid.
   void FinishVerification(MasterVerificationInfo *info, bool answered);
   // Under the lock: lets go of the host's check under way and of its connection.
   void DropVerification(MasterVerificationInfo *info);
   // Under the lock: whether the check is the one under way for its host.
   bool Pending(const MasterVerificationInfo *info) const;
   // Asks the question of the check over a connection to its host that is ready for it.
   void AskMaster(MasterVerificationInfo *info, MsgConnection *connection);
   // Opens the check's (or try's) own connection to its host.
   void ConnectForCheck(const Brask::Ref<MasterVerificationInfo> &info);
   // What a check of the claim is, as VerifyMaster decides under the lock.
   enum class CheckStep { kConfirmed, kNotNow, kTriesOnly, kAsk };
   CheckStep PrepareCheckLocked(const ElectionRecord &record, int64_t now, Brask::Ref<MasterVerificationInfo> &info,
                                Brask::Ref<MsgConnection> &kept,
                                std::vector<Brask::Ref<MasterVerificationInfo>> &tries);
   // Under the lock: the tries of ports named in the host's name that may start now, asking about
   // the claim's election; tries past their budget are ended first.
   void TakeTriesLocked(const ElectionRecord &record, const std::string &thumbprint, int64_t now,
                        std::vector<Brask::Ref<MasterVerificationInfo>> &tries);
   void StartTry(const Brask::Ref<MasterVerificationInfo> &info);
   // The tries that a datagram of a host whose port went unanswered starts, whatever it says: a
   // host that moved is found whether it claims or not.
   void SeekLost(const ElectionRecord &record, const std::string &thumbprint);
   // A try ended without its host's answer, or with it: the answer proves the port and is the
   // check's, in place of one under way at the port that no longer answers. EndTry: whether the
   // try was still under way.
   bool EndTry(MasterVerificationInfo *info, DatagramTrust::TryEnd end);
   void TryAnswered(MasterVerificationInfo *info, bool master, uint64_t electionId);
   // Under the lock: whether the try was under way (it is no longer).
   bool RemoveTryLocked(MasterVerificationInfo *info);
   // The connection a check of hostId went over has died (or timed out while kept).
   void CheckConnectionDied(const std::string &hostId, MsgConnection *died);
   // Under the lock: the kept connection to the host, if it was made with that thumbprint to that
   // address and port and is still open; any other kept one is closed.
   Brask::Ref<MsgConnection> TakeVerifyLinkLocked(const std::string &hostId, const std::string &thumbprint,
                                                  const std::string &address, uint32_t port);
   // Under the lock: closes and forgets the kept connection to the host if it is that one (any, when
   // connection is null).
   void CloseVerifyLinkLocked(const std::string &hostId, MsgConnection *connection);
   // Under the lock: the thumbprint of the newest host list this election holds, pending or taken.
   std::string LatestThumbprint(const std::string &hostId);
   void CountInvalidMaster(MasterVerificationInfo *info);
   bool RunStateFunc();
   void RunPass();
   void NotRunning();
   // The state function's false return.
   void StartOver();

   void RaiseUninitializedEvent(uint32_t bit, bool set);
   void PostReasonEvent(uint32_t bit, bool set);
   bool CheckVersion(uint32_t kind, const ElectionRecord &record);
   // The family's receive socket, bound to the election port alone; a failed bind is said (and
   // tried again later by the caller) when retry.
   int OpenSocket(int family, bool retry);
   bool SetupSocket(int fd, const sockaddr *local, uint32_t length, bool retry);
   // Opens the family's receive socket where it is missing and puts it, and the kernel NICs it
   // sends through as well, in the family's empty set; whether the family has a way out.
   bool OpenFamily(int family);
   // The next try of the receive sockets the host list needs and lacks: a bind retry from now, or
   // none when it lacks none.
   void ScheduleBindRetry();
   // Tries them once that time has come.
   void RetryBind();
   // The interface index of a kernel NIC, or 0 when the family cannot send through it.
   unsigned NicIndex(int family, const std::string &nic);
   // Sends the datagram to the address through every way out of its family; the errors of those
   // that failed go to failed.
   void SendThroughAll(const ElectionDatagram &msg, const sockaddr *to, uint32_t length,
                       const std::function<void(int error)> &failed);
   // One line of a refused or ignored datagram from the address: true when it is to be written in
   // full now, false when it was counted (election thread).
   bool InFull(size_t kind, const std::string &address);
   bool Throttle(const std::string &address, std::string &prefix);
   int64_t Now() const;
   bool Stopping() const noexcept { return _stop.load(); }

   ClusterManagerServices *_manager;
   const ElectionSettings _settings;
   Brask::Ref<ZarvMutex> _lock;

   // Swapped under the lock on the election thread, read there without it.
   Brask::Ref<ClusterHostList> _hostList;
   std::string _hostId;
   std::vector<Brask::Ref<SendToInfo>> _sendTo;

   ElectionRecord _best;
   // The latest claim of each host since Startup began, while unconfirmed: a try's answer may
   // confirm it after it was read, and a master at a longer period than this host's claims again
   // only one of its periods later, maybe after this host's Startup or candidacy ended. On the
   // election thread.
   std::map<std::string, ElectionRecord> _claims;
   uint64_t _id = 0;
   uint32_t _state = kUninitialized;

   // Guarded by the lock.
   Brask::Ref<ClusterHostList> _newHostList;
   std::string _newHostId;
   int64_t _version[kPersistentKinds] = {0, 0, 0, 0};
   int64_t _pendingVersion[kPersistentKinds] = {0, 0, 0, 0};
   bool _versionChangePending = false;
   VersionCallback _versionCallback;
   uint32_t _reasons = kReasonHostAgent | kReasonTcpSockets | kReasonGoodnessUnknown;
   uint32_t _reported = 0;
   uint64_t _datastoreCount = 0;
   std::map<std::string, Brask::Ref<MasterVerificationInfo>> _verifications;
   // Denials in a row, by host id: only what a host's agent answered is counted.
   std::unordered_map<std::string, uint32_t> _invalidCounts;
   // When a check of a host last ended without its answer (monotonic microseconds), and the
   // thumbprint it was made with, by host id.
   std::unordered_map<std::string, std::pair<int64_t, std::string>> _unanswered;
   // The checks under way, one per host at most: a host that cannot be reached holds only its own
   // for the check's time-out, never another host's.
   std::map<std::string, Brask::Ref<MasterVerificationInfo>> _verifying;
   // The connections kept for the next check, one per host at most.
   std::map<std::string, VerifyLink> _verifyLinks;
   // The tries of ports only named under way, by host id (a few per host, DatagramTrust's budget).
   std::multimap<std::string, Brask::Ref<MasterVerificationInfo>> _tries;
   Brask::Ref<CheckOwner> _checkOwner{Brask::MakeRef<CheckOwner>(this)};

   // Written by other threads without the lock.
   std::atomic<int64_t> _masterDead{0};
   std::atomic<bool> _slaveTimeout{false};
   std::atomic<bool> _candidate{true};
   std::atomic<bool> _forceMaster{false};
   std::atomic<bool> _yield{false};
   std::atomic<bool> _newMastership{false};
   std::atomic<bool> _hold{false};
   std::atomic<bool> _hostListValid{false};
   std::atomic<uint64_t> _goodness{0};

   // The election thread's own. A family's set holds its receive socket while the host list
   // needs that family; the receive sockets of both families are held for the life of the loop,
   // needed or not, so that no other socket of this host binds the election port meanwhile.
   std::vector<int> _sockets4;
   std::vector<int> _sockets6;
   int _receive4 = -1;
   int _receive6 = -1;
   // The interface indexes of the kernel NICs each datagram is sent through as well.
   std::vector<unsigned> _nics4;
   std::vector<unsigned> _nics6;
   // Datagrams read off the receive sockets and not yet taken, in the order they came, and how
   // many of them name each listed host ("" for any other name). The sockets are read before each
   // datagram is taken, so the kernel's buffer does not fill and drop what comes at random when a
   // flood in one name is more than this thread can take (each datagram's lines at verbose, on a
   // loaded machine); past kInboundPerHost waiting in one name (about what the kernel's buffer
   // holds), that name's next ones are dropped, and no other host's.
   struct Inbound {
      ElectionDatagram msg;
      alignas(sockaddr_storage) uint8_t from[128];
      socklen_t fromLength = 0;
      ssize_t got = 0;
      std::string named;
   };
   static constexpr size_t kInboundPerHost = 256;
   static constexpr size_t kDrainedAtOnce = 64;
   std::deque<Inbound> _inbound;
   std::map<std::string, size_t> _inboundBy;
   // Reads what the receive sockets hold now (at most kDrainedAtOnce each), without waiting.
   void DrainSockets();
   bool PollSockets(Brask::System::ClockWait &wait, int64_t left, bool &timedOut);
   // The oldest datagram read and not yet taken (false: none waits).
   bool TakeInbound(Inbound &next);
   // What the host list applied last asks of the sockets, for a receive socket bound late.
   bool _need4 = false;
   bool _need6 = false;
   std::vector<std::string> _bindNics;
   // When a needed receive socket that could not be bound is tried again (monotonic microseconds),
   // and the failed tries in a row of each family.
   static constexpr int64_t kNoBindRetry = std::numeric_limits<int64_t>::max();
   int64_t _bindRetryAt = kNoBindRetry;
   uint32_t _bindFailures4 = 0;
   uint32_t _bindFailures6 = 0;
   // The host whose ForceMaster was seen last, until it is followed.
   std::string _forcing;
   uint64_t _forcingId = 0;
   Brask::Ref<ZarvSummedLines> _refused;
   VerifyAnswer _verifyAnswer;
   uint64_t _sequence = 0;
   Vask::LogErrorEntries _throttle;
   bool _firewallOpen = false;
   int64_t _lastBetterMasterLog = 0;
   // When the master being connected to last announced itself (or the connect began).
   int64_t _connectHeard = 0;
   DestinationPort _destinationPort;
   std::atomic<int> _failSends{0};
   Brask::Ref<DatagramTrust> _trust;

   Brask::Ref<Vask::WorkQueue> _eventQueue;

   std::atomic<bool> _stop{false};
   std::atomic<bool> _running{false};
   std::mutex _runMutex;
   std::condition_variable _runEnded;
   std::atomic<bool> _parked{false};
   std::atomic<uint64_t> _quiet{0};
   std::atomic<uint64_t> _traffic{0};
};

}  // namespace Cluster
}  // namespace Vask
