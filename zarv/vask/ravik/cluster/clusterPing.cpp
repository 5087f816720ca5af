/*
 * Pings cluster hosts over ICMP and hands each accepted echo reply to the callback of the pinger
 * that asked for it. A HostPinger holds one host's targets and schedule and delegates starting and
 * stopping to its ClusterPing, which owns the sockets, the pinger table and one shared timer. Data
 * goes out through SendCycle, at start and from the timer, and comes back through OnReadable,
 * HandleDatagram and HandleReply, which finds the pinger by the id echoed in the payload. One lock
 * guards the table, schedules, pending counts and poll slots; replies are delivered without it.
 */
#include "zarv/vask/ravik/cluster/clusterPing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/skarnsock/skarnsock.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/system/thread.h"
#include "tamsk/lib/brask/system/threadPool.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"
#include "zarv/vask/ravik/cluster/electionLog.h"
#include "zarv/vask/ravik/core/kelmarkLink.h"
#include "zarv/common/workItems.h"

using namespace Brask;
using Brask::Service::kLogError;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace Vask {
namespace Cluster {

namespace {

// The signed maximum rather than the unsigned one, so that the distance from now to this time
// still fits the int64_t delay computed in ScheduleTimer.
constexpr uint64_t kNoPingTime = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
// A longer datagram is cut to this many bytes by recvfrom; its name length then no longer matches
// and HandleReply drops it.
constexpr size_t kReceiveBufferSize = 1000;
constexpr size_t kAddressTextSize = sizeof(ClusterPingData::address);

// In microseconds and shared by all ClusterPing objects. It is both the shortest delay for a ping
// time that lies ahead and, halved, the window in which OnTimer groups pingers.
std::atomic<int64_t> gMinPingTimerTime{1000000};
std::atomic<ClusterPing::SocketFunction> gSocketFunction{nullptr};

// The replacement function is looked up at each open, so it has to be set before Create, which
// opens all the sockets.
int OpenIcmpSocket(int domain, int type, int protocol) {
   ClusterPing::SocketFunction open = gSocketFunction.load();
   return open != nullptr ? open(domain, type, protocol) : ::socket(domain, type, protocol);
}

uint64_t Now() { return static_cast<uint64_t>(System::GetMonotonicMicros()); }

// Holds a counted reference, so the newest instance stays alive until another Create replaces it.
// Access it only with LatestMutex held.
Ref<ClusterPing> &Latest() {
   static Ref<ClusterPing> latest;
   return latest;
}

System::Mutex &LatestMutex() {
   static System::Mutex mutex;
   return mutex;
}

// The address the payload names, read as a socket would report a reply from it; a scope suffix
// ("%eth0") is not part of the address.
bool SourceMatches(const std::string &text, const sockaddr *from, socklen_t fromLength) {
   if (from == nullptr) {
      return false;
   }
   std::string address = text.substr(0, text.find('%'));
   if (from->sa_family == AF_INET && fromLength >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
      in_addr parsed{};
      return inet_pton(AF_INET, address.c_str(), &parsed) == 1 &&
             parsed.s_addr == reinterpret_cast<const sockaddr_in *>(from)->sin_addr.s_addr;
   }
   if (from->sa_family == AF_INET6 && fromLength >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
      in6_addr parsed{};
      return inet_pton(AF_INET6, address.c_str(), &parsed) == 1 &&
             std::memcmp(&parsed, &reinterpret_cast<const sockaddr_in6 *>(from)->sin6_addr, sizeof(parsed)) == 0;
   }
   return false;
}

}  // namespace

// Sums 16-bit words in memory order, so the result must be copied into the packet as it is,
// without htons. The 32-bit sum cannot overflow for inputs up to 128 KiB.
uint16_t InternetChecksum(const void *data, size_t length) noexcept {
   const auto *bytes = static_cast<const uint8_t *>(data);
   uint32_t sum = 0;
   size_t i = 0;
   for (; i + 1 < length; i += 2) {
      uint16_t word;
      std::memcpy(&word, bytes + i, 2);
      sum += word;
   }
   if (i < length) {
      // Loaded in memory order, the lone byte is the word it starts padded with a zero byte.
      uint16_t word = 0;
      std::memcpy(&word, bytes + i, 1);
      sum += word;
   }
   // The first fold can carry again, which the second one absorbs: 0x2ffff becomes 0x2 + 0xffff =
   // 0x10001, then 0x10002, whose low half 0x0002 is inverted to 0xfffd.
   sum = (sum >> 16) + (sum & 0xffff);
   sum += sum >> 16;
   return static_cast<uint16_t>(~sum);
}

// --- HostPinger -------------------------------------------------------------------------------

HostPinger::HostPinger(ClusterPing *owner, uint32_t id, const std::vector<Ref<HostAddrInfo>> &targets,
                       const std::string &name, const Callback &callback)
    : _owner(owner), _targets(targets), _name(name), _callback(callback), _id(id) {}

HostPinger::~HostPinger() {
   // A running pinger is held by its owner's table, so only a stopped one gets here.
   if (_owner) {
      _owner->StopPinger(this);
   }
}

void HostPinger::Start(uint32_t interval) { _owner->Start(this, interval); }

void HostPinger::Stop() { _owner->StopPinger(this); }

// The pinger has no lock of its own; its schedule fields are guarded by the owner's lock, so the
// getters take that one.
bool HostPinger::IsRunning() const {
   ZarvMutexHold hold(_owner->_lock.GetPtr());
   return _running;
}

uint32_t HostPinger::GetInterval() const {
   ZarvMutexHold hold(_owner->_lock.GetPtr());
   return _interval;
}

uint64_t HostPinger::GetNextPingTime() const {
   ZarvMutexHold hold(_owner->_lock.GetPtr());
   return _nextPingTime;
}

// Must be called with the owner's lock held. A running pinger keeps the phase of its last ping:
// going from 5000000 to 2000000 with the next ping at 10000000 moves it to 7000000. The comparison
// guards the unsigned subtraction, falling back to now. A stopped pinger only stores the interval,
// since Start sets the next time.
void HostPinger::SetInterval(uint32_t interval, uint64_t now) {
   if (_running) {
      if (interval > _interval) {
         _nextPingTime += interval - _interval;
      } else {
         uint64_t earlier = _interval - interval;
         _nextPingTime = earlier > _nextPingTime ? now : _nextPingTime - earlier;
      }
   }
   _interval = interval;
}

// Called by ClusterPing::Dump, which holds the owner's lock.
void HostPinger::Dump(Writer &writer, const std::string &prefix, uint64_t now) {
   if (!_running) {
      return;
   }
   Format(writer, "%1Pinging host %2 @", prefix, _name);
   for (const Ref<HostAddrInfo> &target : _targets) {
      Format(writer, " %1", target->GetText());
   }
   writer.Write("\n", 1);
   // The unsigned difference is cast to signed so that an overdue ping shows as negative: next 900
   // at now 1000 prints -100.
   Format(writer, "%1interval=%2 timePinging=%3 timeSinceLastPing=%4 timeToNextPing=%5 pingNum=%6 id=%7\n",
          prefix + "   ", _interval, now - _startTime, now - _lastPingTime, static_cast<int64_t>(_nextPingTime - now),
          _sequence.load(), _id);
}

// --- ClusterPing: creation and sockets --------------------------------------------------------

void ClusterPing::SetMinPingTimerTime(int64_t micros) noexcept { gMinPingTimerTime.store(micros); }

int64_t ClusterPing::GetMinPingTimerTime() noexcept { return gMinPingTimerTime.load(); }

void ClusterPing::SetSocketFunctionForTest(SocketFunction open) noexcept { gSocketFunction.store(open); }

// Ranges from 0 to 65534, for example process id 70000 gives 4465. Process ids can exceed 16 bits,
// so two processes may share a value; the checks in HandleReply still apply after this one.
uint16_t ClusterPing::Identifier() noexcept { return static_cast<uint16_t>(getpid() % 65535); }

ClusterPing::ClusterPing() : _lock(MakeRef<ZarvMutex>("ClusterPing", 1)) {}

Ref<ClusterPing> ClusterPing::Create(const std::vector<std::string> &skarnics) {
   Ref<ClusterPing> ping(new ClusterPing());
   {
      System::LockHolder<System::Mutex> hold(LatestMutex());
      Latest() = ping;
   }
   ping->Init(skarnics);
   return ping;
}

Ref<ClusterPing> ClusterPing::GetLatest() {
   System::LockHolder<System::Mutex> hold(LatestMutex());
   return Latest();
}

ClusterPing::~ClusterPing() {
   // Nothing else reaches the object any more: the callbacks only hold weak links to it. A pending
   // readability callback is withdrawn before its descriptor is closed, so that no poll watches a
   // descriptor that may be reused.
   if (_timer) {
      _timer->Cancel();
   }
   for (auto *polls : {&_ipv4Polls, &_ipv6Polls}) {
      for (auto &poll : *polls) {
         if (poll.second) {
            poll.second->Cancel();
         }
      }
   }
   for (auto *sockets : {&_ipv4Sockets, &_ipv6Sockets}) {
      for (const PingSocket &socket : *sockets) {
         ::close(socket.fd);
      }
   }
}

// Opens one unbound socket per family and then one more per family for each name. SendCycle sends
// through all sockets of a family, so with two names a target can get three requests per cycle and
// the callback may run once for each reply.
void ClusterPing::Init(const std::vector<std::string> &skarnics) {
   std::vector<std::string> names = skarnics;
   if (names.empty()) {
      std::string configured = Vask::KelmarkLink::Get().GetString("", "ravik.bindToSkarnic");
      size_t start = 0;
      // Splits at commas and skips empty pieces: "a,,b" gives "a" and "b". An empty setting runs
      // the loop once and adds nothing. Spaces are not trimmed.
      while (start <= configured.size()) {
         size_t comma = std::min(configured.find(',', start), configured.size());
         if (comma > start) {
            names.push_back(configured.substr(start, comma - start));
         }
         start = comma + 1;
      }
   }
   bool datagram = false;
   int fd = OpenSocket(AF_INET, std::string(), datagram);
   LogCluster(kLogVerbose, "Created IPv4 ICMP ping socket:%1.", fd);
   AddSocket(AF_INET, fd, datagram);
   fd = OpenSocket(AF_INET6, std::string(), datagram);
   LogCluster(kLogVerbose, "Created IPv6 ICMP ping socket:%1.", fd);
   AddSocket(AF_INET6, fd, datagram);
   for (const std::string &name : names) {
      fd = OpenSocket(AF_INET, name, datagram);
      LogCluster(kLogVerbose, "Created IPv4 ICMP ping socket:%1 from skarnic:%2", fd, name);
      AddSocket(AF_INET, fd, datagram);
      fd = OpenSocket(AF_INET6, name, datagram);
      LogCluster(kLogVerbose, "Created IPv6 ICMP ping socket:%1 from skarnic:%2", fd, name);
      AddSocket(AF_INET6, fd, datagram);
   }
   ZarvMutexHold hold(_lock.GetPtr());
   // Sockets that failed to open were skipped by AddSocket, so one working IPv4 socket is enough.
   // IPv6 is optional: without it, Start refuses IPv6 targets.
   if (_ipv4Sockets.empty()) {
      throw IOException();
   }
   if (_ipv6Sockets.empty()) {
      _kernelV6Checksum = false;
   }
}

void ClusterPing::AddSocket(int family, int fd, bool datagram) {
   if (fd < 0) {
      return;
   }
   ZarvMutexHold hold(_lock.GetPtr());
   if (family == AF_INET) {
      _ipv4Sockets.push_back({fd, datagram});
      // Creates an empty slot. Empty means that no readability callback is registered for this
      // descriptor, which is what Start tests.
      _ipv4Polls[fd];
   } else {
      _ipv6Sockets.push_back({fd, datagram});
      _ipv6Polls[fd];
   }
}

// Raw sockets as the kernel allows them to privileged processes; where it refuses them, the ICMP
// datagram sockets that net.ipv4.ping_group_range opens to unprivileged groups.
int ClusterPing::OpenSocket(int family, const std::string &skarnic, bool &datagram) {
   const bool ipv4 = family == AF_INET;
   const int protocol = ipv4 ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
   datagram = false;
   int fd = OpenIcmpSocket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
   // Only a refusal for lack of privilege leads to the datagram socket; any other error, such as
   // an unsupported family, is final.
   if (fd < 0 && (errno == EPERM || errno == EACCES)) {
      fd = OpenIcmpSocket(family, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
      datagram = fd >= 0;
   }
   if (fd < 0) {
      if (ipv4) {
         LogCluster(kLogError, "Failed to create ipv4 icmp ping socket");
      } else {
         LogCluster(kLogWarning, "Failed to create ipv6 icmp ping socket");
      }
      return -1;
   }
   // An empty name, or one longer than 16 characters, leaves the socket unbound. Failures to bind
   // below are only logged, and the socket is still returned.
   const bool named = !skarnic.empty() && skarnic.size() <= 16;
   if (ipv4 && named) {
      if (SkarnSetSockOpt(fd, SOL_SOCKET, UW_SOCKET_SO_BINDTOSKARN, skarnic.c_str(),
                          static_cast<socklen_t>(skarnic.size() + 1)) != 0) {
         LogCluster(kLogWarning, "UW_SOCKET_SO_BINDTOSKARN: %1", SystemErrorText(errno));
      }
   } else if (named) {
      // IPv6 selects the interface by index, so the name is resolved first. The zeroed structure
      // supplies the terminator after the copied name.
      ifreq request{};
      int result = -1;
      // A name that fills the whole field names no interface; cutting it would name another one.
      if (skarnic.size() < sizeof(request.ifr_name)) {
         std::memcpy(request.ifr_name, skarnic.data(), skarnic.size());
         result = ::ioctl(fd, SIOCGIFINDEX, &request);
      }
      if (result != 0) {
         LogElection(kLogWarning, "Unknown Interface: %1", skarnic);
      } else {
         in6_pktinfo info{};
         info.ipi6_ifindex = static_cast<unsigned>(request.ifr_ifindex);
         if (::setsockopt(fd, IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof(info)) != 0) {
            LogCluster(kLogWarning, "IPV6_PKTINFO: %1", SystemErrorText(errno));
         }
      }
   }
   // SendCycle may run under the lock when called from Start, so a send must fail rather than
   // block on a full socket buffer.
   int flags = ::fcntl(fd, F_GETFL);
   if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      if (ipv4) {
         LogCluster(kLogError, "fcntl(O_NONBLOCK) on ipv4 ping socket: %1", SystemErrorText(errno));
      } else {
         LogCluster(kLogWarning, "fcntl(O_NONBLOCK) on ipv6 ping socket: %1", SystemErrorText(errno));
      }
      ::close(fd);
      return -1;
   }
   // Datagram sockets always get their checksum from the kernel. So do raw ICMPv6 sockets on Linux,
   // which refuses to be asked for it (EINVAL): that refusal is the kernel filling it anyway.
   if (!ipv4 && !datagram) {
      // Byte offset of the checksum within the ICMPv6 header, the same place SendCycle fills at
      // request + 2.
      int offset = 2;
      if (::setsockopt(fd, IPPROTO_IPV6, IPV6_CHECKSUM, &offset, sizeof(offset)) != 0 && errno != EINVAL) {
         LogCluster(kLogWarning, "setsockopt() IPV6_CHECKSUM failed");
         ZarvMutexHold hold(_lock.GetPtr());
         _kernelV6Checksum = false;
      }
   }
   return fd;
}

// --- Pingers ----------------------------------------------------------------------------------

void ClusterPing::CreatePinger(const std::vector<Ref<HostAddrInfo>> &targets, const std::string &name,
                               const HostPinger::Callback &callback, Ref<HostPinger> &pinger) {
   // A running pinger is also referenced by the table, so dropping the caller's reference alone
   // would leave it pinging. Stop takes the lock itself and therefore comes before the hold below.
   if (pinger) {
      pinger->Stop();
      pinger.Reset();
   }
   ZarvMutexHold hold(_lock.GetPtr());
   uint32_t id = _nextId++;
   pinger = Ref<HostPinger>(new HostPinger(this, id, targets, name, callback));
}

// Starting a pinger that already runs only changes its interval and, if needed, the timer; no
// extra ping is sent. Otherwise the first ping goes out at once, before the pinger enters the
// table. The lock is held throughout, so OnTimer and HandleReply cannot see the half-started
// state.
void ClusterPing::Start(HostPinger *pinger, uint32_t interval) {
   ZarvMutexHold hold(_lock.GetPtr());
   uint64_t now = Now();
   pinger->SetInterval(interval, now);
   if (pinger->_running) {
      RescheduleTimer(*pinger, now);
      return;
   }
   uint32_t ipv4Count = 0;
   uint32_t ipv6Count = 0;
   for (const Ref<HostAddrInfo> &target : pinger->_targets) {
      if (target->GetFamily() == AF_INET) {
         ++ipv4Count;
      } else if (_ipv6Sockets.empty()) {
         LogCluster(kLogWarning, "ClusterPing::Start: Can't ping ipv6 host %1", pinger->_name);
         throw NotSupportedException();
      } else {
         ++ipv6Count;
      }
   }
   // Raised before the loop below, which copies the totals to decide whether a family needs its
   // sockets watched.
   _ipv4Pending += ipv4Count;
   _ipv6Pending += ipv6Count;
   pinger->_lastPingTime = now;
   pinger->_nextPingTime = now + interval;
   SendCycle(*pinger);
   try {
      RescheduleTimer(*pinger, now);
      for (auto [sockets, polls, pending, family] :
           {std::make_tuple(&_ipv4Sockets, &_ipv4Polls, _ipv4Pending, AF_INET),
            std::make_tuple(&_ipv6Sockets, &_ipv6Polls, _ipv6Pending, AF_INET6)}) {
         for (const PingSocket &socket : *sockets) {
            // Pollers are shared by all pingers, so a slot that is already filled is left alone
            // instead of being registered twice.
            if (pending >= 1 && !(*polls)[socket.fd]) {
               RegisterPoll(family, socket.fd);
            }
         }
      }
   } catch (...) {
      // The pinger stays stopped, so it must not stay counted.
      _ipv4Pending -= ipv4Count;
      _ipv6Pending -= ipv6Count;
      throw;
   }
   // Remembered so that StopPinger subtracts exactly what was added here.
   pinger->_ipv4Count = ipv4Count;
   pinger->_ipv6Count = ipv6Count;
   pinger->_startTime = now;
   pinger->_running = true;
   // This reference keeps a running pinger alive even if the caller drops its own.
   _pingers[pinger->_id] = Ref<HostPinger>(pinger);
}

// Does nothing for a pinger that is not running, so it can be called repeatedly. Timer and polls
// are left in place: OnTimer clears the timer once the table is empty, and OnReadable stops
// registering once the family's count is zero.
void ClusterPing::StopPinger(HostPinger *pinger) {
   // Declared before the lock holder so that it is destroyed after it. Destroying the last
   // reference runs ~HostPinger, which calls StopPinger and takes the lock again.
   Ref<HostPinger> removed;
   ZarvMutexHold hold(_lock.GetPtr());
   if (!pinger->_running) {
      return;
   }
   _ipv4Pending -= pinger->_ipv4Count;
   _ipv6Pending -= pinger->_ipv6Count;
   auto found = _pingers.find(pinger->_id);
   if (found != _pingers.end()) {
      // Released after the lock: it may be the pinger's last reference.
      removed = std::move(found->second);
      _pingers.erase(found);
   }
   pinger->_running = false;
}

// --- Sending ----------------------------------------------------------------------------------

void ClusterPing::SendCycle(HostPinger &pinger) {
   uint32_t seq = pinger._sequence.fetch_add(1);
   if (pinger._targets.empty()) {
      return;
   }
   const size_t nameLength = pinger._name.size();
   const size_t size = kIcmpHeaderSize + sizeof(ClusterPingData) + nameLength;
   uint8_t onStack[1024];
   std::vector<uint8_t> onHeap;
   uint8_t *request = onStack;
   if (size > sizeof(onStack)) {
      onHeap.resize(size);
      request = onHeap.data();
   }
   const uint16_t identifier = htons(Identifier());
   // Only the low 16 bits travel, so 65536 is sent as 0. Replies are matched by the pinger id in
   // the payload, not by this number.
   const uint16_t sequence = htons(static_cast<uint16_t>(seq));
   // The socket lists are complete before the first pinger starts and never change afterwards.
   const std::vector<PingSocket> ipv4Sockets = _ipv4Sockets;
   const std::vector<PingSocket> ipv6Sockets = _ipv6Sockets;
   for (const Ref<HostAddrInfo> &target : pinger._targets) {
      const bool ipv4 = target->GetFamily() == AF_INET;
      request[0] = ipv4 ? kIcmpEchoRequest : kIcmp6EchoRequest;
      request[1] = 0;
      // The buffer is reused for each target, and the checksum must be computed over a zero field,
      // so the previous target's value is cleared first.
      std::memset(request + 2, 0, 2);
      std::memcpy(request + 4, &identifier, 2);
      std::memcpy(request + 6, &sequence, 2);
      ClusterPingData data{};
      // Taken anew for each target so that time spent on earlier sends does not count towards this
      // one. The reply echoes it back to the callback.
      data.sendTime = Now();
      data.pingerId = pinger._id;
      PutAddressText(data, target->GetText());
      data.nameLength = static_cast<uint32_t>(nameLength);
      std::memcpy(request + kIcmpHeaderSize, &data, sizeof(data));
      std::memcpy(request + kIcmpHeaderSize + sizeof(data), pinger._name.data(), nameLength);
      if (ipv4 || !_kernelV6Checksum) {
         uint16_t checksum = InternetChecksum(request, size);
         std::memcpy(request + 2, &checksum, 2);
      }
      for (const PingSocket &socket : ipv4 ? ipv4Sockets : ipv6Sockets) {
         // A failed send does not stop the cycle. An unreachable network is passed over silently,
         // as it would otherwise be logged on every cycle.
         if (::sendto(socket.fd, request, size, 0, target->GetAddress(), target->GetLength()) < 0 &&
             errno != ENETUNREACH) {
            LogCluster(kLogWarning, ipv4 ? "Sendto[ipv4] %1: %2" : "Sendto[ipv6] %1: %2", target->GetText(),
                       SystemErrorText(errno));
         }
      }
   }
}

// --- The timer --------------------------------------------------------------------------------

void ClusterPing::ScheduleTimer(uint64_t now) {
   int64_t delay;
   if (now < _nextPingTime) {
      delay = std::max<int64_t>(static_cast<int64_t>(_nextPingTime - now), gMinPingTimerTime.load());
   } else {
      LogCluster(kLogVerbose, "Next ping time was in the past (%1 < %2) - scheduling timer at 1 us", _nextPingTime,
                 now);
      delay = 1;
   }
   // The callback holds only a weak link, so a pending timer does not keep the object alive and
   // does nothing once it is gone.
   Ref<WeakLink> weak;
   GetWeakLink(weak);
   // A cancelled timer may already be on its way to OnTimer; the new number lets that late call be
   // recognised and ignored.
   uint64_t token = ++_timerToken;
   ZarvUtil_ScheduleTimerWrapper(
      [weak, token] {
         Ref<ClusterPing> self;
         if (weak->GetAs(self)) {
            self->OnTimer(token);
         }
      },
      delay, _timer, false);
}

void ClusterPing::RescheduleTimer(HostPinger &pinger, uint64_t now) {
   // A timer that fires no later than this pinger needs is kept. If it proves too early, for
   // instance after an interval was lengthened, OnTimer finds nothing due and schedules the next
   // one.
   if (_timer && _nextPingTime <= pinger._nextPingTime) {
      return;
   }
   if (_timer) {
      // Cancelling a timer item never waits, so it may happen under the lock.
      _timer->Cancel();
      _timer.Reset();
   }
   _nextPingTime = pinger._nextPingTime;
   ScheduleTimer(now);
}

void ClusterPing::OnTimer(uint64_t token) {
   std::vector<Ref<HostPinger>> due;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      if (!_timer || token != _timerToken) {
         LogCluster(kLogVerbose, "Not the scheduled ping timer");
         return;
      }
      if (_pingers.empty()) {
         LogCluster(kLogTrivia, "Not rescheduling ping timer");
         _timer.Reset();
         return;
      }
      // Recomputed from scratch as the minimum over all pingers, so times of stopped pingers drop
      // out.
      _nextPingTime = kNoPingTime;
      // Pings due within half the minimum delay are sent now, because the next timer could not
      // fire that soon. By default, one due in 400000 us goes out early instead of waiting 1000000
      // us.
      uint64_t window = Now() + static_cast<uint64_t>(gMinPingTimerTime.load() / 2);
      for (auto &entry : _pingers) {
         HostPinger &pinger = *entry.second;
         if (pinger._nextPingTime < window) {
            pinger._lastPingTime = Now();
            // Counted from the actual send and not from the planned time, so a late timer does not
            // cause a burst of catch-up pings.
            pinger._nextPingTime = pinger._lastPingTime + pinger._interval;
            due.push_back(entry.second);
         }
         _nextPingTime = std::min(_nextPingTime, pinger._nextPingTime);
      }
      ScheduleTimer(Now());
   }
   // Sent without the lock so that slow sends do not hold up the other methods. The references in
   // due keep the pingers alive, but one stopped in the meantime still sends this last cycle.
   for (const Ref<HostPinger> &pinger : due) {
      SendCycle(*pinger);
   }
}

// --- Receiving --------------------------------------------------------------------------------

void ClusterPing::RegisterPoll(int family, int fd) {
   bool datagram = false;
   for (const PingSocket &socket : family == AF_INET ? _ipv4Sockets : _ipv6Sockets) {
      if (socket.fd == fd) {
         datagram = socket.datagram;
      }
   }
   Ref<WeakLink> weak;
   GetWeakLink(weak);
   System::ThreadPool *pool = ZarvUtil_ProcessPool();
   auto &polls = family == AF_INET ? _ipv4Polls : _ipv6Polls;
   pool->SchedulePollableRead(
      [weak, family, fd, datagram] {
         Ref<ClusterPing> self;
         if (weak->GetAs(self)) {
            self->OnReadable(family, fd, datagram);
         }
      },
      pool->GetLongTaskQueue(), fd, polls[fd]);
}

// Reads until recvfrom reports an error, normally that nothing is left, or an empty datagram. The
// lock is taken only after this loop, because HandleReply takes it itself and runs the callback.
void ClusterPing::OnReadable(int family, int fd, bool datagram) {
   uint8_t buffer[kReceiveBufferSize];
   for (;;) {
      sockaddr_storage from{};
      socklen_t fromLength = sizeof(from);
      ssize_t length =
         ::recvfrom(fd, buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fromLength);
      if (length < 1) {
         break;
      }
      HandleDatagram(family, datagram, buffer, static_cast<size_t>(length), reinterpret_cast<sockaddr *>(&from),
                     fromLength);
   }
   // Declared before the lock holder, so the finished poll item is released after the lock. Moving
   // it out empties the slot, so a later Start can register again if this method returns without
   // doing so.
   Ref<System::ScheduledItem> spent;
   ZarvMutexHold hold(_lock.GetPtr());
   auto &polls = family == AF_INET ? _ipv4Polls : _ipv6Polls;
   spent = std::move(polls[fd]);
   if ((family == AF_INET ? _ipv4Pending : _ipv6Pending) < 1) {
      return;
   }
   try {
      RegisterPoll(family, fd);
   } catch (const Exception &e) {
      LogCluster(
         kLogWarning,
         family == AF_INET ? "Failed to schedule IPv4 poll callback %1" : "Failed to schedule IPv6 poll callback %1",
         &e);
      // An empty slot lets the next Start of a pinger try the registration again.
      polls[fd].Reset();
   }
}

void ClusterPing::HandleDatagram(int family, bool datagramSocket, const uint8_t *data, size_t length,
                                 const sockaddr *from, socklen_t fromLength) {
   if (family == AF_INET) {
      // Raw sockets deliver the IP header; datagram sockets strip it and deliver only our replies.
      size_t headerLength = datagramSocket ? 0 : (length > 0 ? 4u * (data[0] & 0x0f) : 0);
      if (length == 0 || headerLength + kIcmpHeaderSize > length) {
         LogCluster(kLogVerbose, "ICMP packet length %1 too short", length);
         return;
      }
      const uint8_t *icmp = data + headerLength;
      if (icmp[0] != kIcmpEchoReply) {
         return;
      }
      // A raw socket sees every echo reply that reaches the host, also those of other processes.
      uint16_t identifier;
      std::memcpy(&identifier, icmp + 4, 2);
      // For ICMP datagram sockets Linux puts its own identifier into the request, so comparing it
      // with ours would drop valid replies.
      if (!datagramSocket && ntohs(identifier) != Identifier()) {
         return;
      }
      HandleReply(icmp + kIcmpHeaderSize, length - headerLength - kIcmpHeaderSize, from, fromLength);
      return;
   }
   // ICMPv6 sockets of either kind deliver no IP header, so the message starts at the first byte.
   if (length < kIcmpHeaderSize || data[0] != kIcmp6EchoReply) {
      return;
   }
   HandleReply(data + kIcmpHeaderSize, length - kIcmpHeaderSize, from, fromLength);
}

void ClusterPing::HandleReply(const uint8_t *data, size_t length, const sockaddr *from, socklen_t fromLength) {
   if (length <= sizeof(ClusterPingData) - 1) {
      LogCluster(kLogVerbose, "ICMP data length %1 smaller than sizeof(ClusterPingData) %2", length,
                 sizeof(ClusterPingData));
      return;
   }
   ClusterPingData payload;
   // Copied out because the payload may not be aligned within the receive buffer.
   std::memcpy(&payload, data, sizeof(payload));
   // The name must fill the rest of the message exactly. This also keeps the string built below
   // from reading past the received data.
   if (length - sizeof(payload) != payload.nameLength) {
      return;
   }
   std::string name(reinterpret_cast<const char *>(data) + sizeof(payload), payload.nameLength);
   // The address may fill its field without a terminator, hence the bounded length.
   std::string address(payload.address, strnlen(payload.address, kAddressTextSize));
   // The payload alone proves nothing: anyone can echo it. Only the target itself answers for it.
   if (!SourceMatches(address, from, fromLength)) {
      LogCluster(kLogVerbose, "ICMP reply for %1 from another address dropped", address);
      return;
   }
   Ref<HostPinger> pinger;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      auto found = _pingers.find(payload.pingerId);
      if (found == _pingers.end()) {
         LogCluster(kLogVerbose, "ICMP reply for non-existent pinger %1 (id=%2)", payload.pingerId, name);
         return;
      }
      // Ids start again in every process and instance, so the name is compared as well before the
      // reply is accepted.
      if (name != found->second->_name) {
         LogCluster(kLogVerbose, "ICMP reply with bad id (%1). Expected id: %2", name, found->second->_name);
         return;
      }
      pinger = found->second;
   }
   // Runs without the lock, so the callback may call Stop or the getters. The local reference
   // keeps the pinger alive, but the callback can still arrive just after another thread has
   // stopped it.
   pinger->_callback(pinger.GetPtr(), name, address, payload.sendTime);
}

// --- State ------------------------------------------------------------------------------------

void ClusterPing::Dump(Writer &writer, const std::string &prefix) {
   ZarvMutexHold hold(_lock.GetPtr());
   uint64_t now = Now();
   Format(writer, "%1ClusterPing:\n", prefix);
   std::string indent = prefix + "   ";
   Format(writer, "%1 ipv4Pending=%2 ipv6Pending=%3 nextId=%4\n", indent, _ipv4Pending, _ipv6Pending, _nextId);
   if (!_pingers.empty()) {
      Format(writer, "%1 _nextPingTime=%2 timeToNextPing=%3\n", indent, _nextPingTime,
             static_cast<int64_t>(_nextPingTime - now));
      for (auto &entry : _pingers) {
         entry.second->Dump(writer, indent, now);
      }
   }
}

size_t ClusterPing::GetIpv4SocketCount() const {
   ZarvMutexHold hold(_lock.GetPtr());
   return _ipv4Sockets.size();
}

size_t ClusterPing::GetIpv6SocketCount() const {
   ZarvMutexHold hold(_lock.GetPtr());
   return _ipv6Sockets.size();
}

// Judges by the first socket in the list only; a family without sockets gives false.
bool ClusterPing::UsesDatagramSockets(int family) const {
   ZarvMutexHold hold(_lock.GetPtr());
   const std::vector<PingSocket> &sockets = family == AF_INET ? _ipv4Sockets : _ipv6Sockets;
   return !sockets.empty() && sockets.front().datagram;
}

// Counts the IPv4 targets of running pingers, not replies still awaited; a reply does not lower
// it.
uint32_t ClusterPing::GetIpv4Pending() const {
   ZarvMutexHold hold(_lock.GetPtr());
   return _ipv4Pending;
}

uint32_t ClusterPing::GetIpv6Pending() const {
   ZarvMutexHold hold(_lock.GetPtr());
   return _ipv6Pending;
}

// Can still be true after the last pinger has stopped, until the timer fires and OnTimer clears
// it.
bool ClusterPing::HasTimer() const {
   ZarvMutexHold hold(_lock.GetPtr());
   return static_cast<bool>(_timer);
}

}  // namespace Cluster
}  // namespace Vask
