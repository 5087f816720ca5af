#pragma once

// The agent's ICMP echo service: one process-wide ClusterPing owns the ICMP and ICMPv6 sockets (one
// unbound pair and one pair per kernel network interface) and runs any number of HostPingers, each
// sending one echo request per interval to each of its targets on every socket of the target's
// family. Replies are recognised by the ClusterPingData payload that the peer's kernel echoes back.

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/weakLink.h"
#include "tamsk/lib/brask/system/scheduledItem.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/vask/ravik/cluster/hostAddrInfo.h"

namespace Brask {
class Writer;
}

namespace Vask {
namespace Cluster {

class ClusterPing;

// The payload of every echo request, in host byte order: it only travels to a peer's kernel and back.
struct ClusterPingData {
   uint64_t sendTime;  // monotonic microseconds of the sender
   uint32_t pingerId;
   char address[46];  // the target's address text; not terminated when it fills all 46 bytes
   uint8_t filler[2];
   uint32_t nameLength;  // the pinger's name follows the payload
};
static_assert(sizeof(ClusterPingData) == 64, "the payload's layout is what peers echo");
static_assert(offsetof(ClusterPingData, address) == 12 && offsetof(ClusterPingData, nameLength) == 60,
              "the payload's layout is what peers echo");

// Writes the address text into a zero-filled payload: a shorter text ends terminated, a longer one
// is cut to the field and left unterminated, which readers allow for by taking strnlen of the field.
inline void PutAddressText(ClusterPingData &data, const std::string &text) {
   std::memcpy(data.address, text.data(), std::min(text.size(), sizeof(data.address)));
}

// The 8-byte ICMP and ICMPv6 echo header.
constexpr size_t kIcmpHeaderSize = 8;
constexpr uint8_t kIcmpEchoRequest = 8;
constexpr uint8_t kIcmpEchoReply = 0;
constexpr uint8_t kIcmp6EchoRequest = 128;
constexpr uint8_t kIcmp6EchoReply = 129;

// The Internet checksum: 16-bit words summed, an odd last byte added alone, the carries folded and
// the sum complemented. The result is in the byte order of the data.
uint16_t InternetChecksum(const void *data, size_t length) noexcept;

class HostPinger : public Brask::ObjectImpl {
public:
   // (pinger, name and address text from the reply, send time from the reply); called on a pool
   // thread without the ClusterPing lock.
   using Callback =
      std::function<void(HostPinger *pinger, const std::string &name, const std::string &address, uint64_t sendTime)>;

   ~HostPinger() override;

   void Start(uint32_t interval);
   void Stop();
   void Dump(Brask::Writer &writer, const std::string &prefix, uint64_t now);

   uint32_t GetId() const noexcept { return _id; }
   const std::string &GetName() const noexcept { return _name; }
   const std::vector<Brask::Ref<HostAddrInfo>> &GetTargets() const noexcept { return _targets; }
   // Cycles sent since creation.
   uint32_t GetSequence() const noexcept { return _sequence.load(); }
   bool IsRunning() const;
   uint32_t GetInterval() const;
   uint64_t GetNextPingTime() const;

private:
   friend class ClusterPing;
   HostPinger(ClusterPing *owner, uint32_t id, const std::vector<Brask::Ref<HostAddrInfo>> &targets,
              const std::string &name, const Callback &callback);

   // Under the owner's lock.
   void SetInterval(uint32_t interval, uint64_t now);

   Brask::Ref<ClusterPing> _owner;
   const std::vector<Brask::Ref<HostAddrInfo>> _targets;
   // The fields up to _startTime are guarded by the owner's lock.
   bool _running = false;
   const std::string _name;
   uint32_t _interval = 0;
   const Callback _callback;
   uint64_t _lastPingTime = 0;
   uint64_t _nextPingTime = 0;
   std::atomic<uint32_t> _sequence{0};
   uint32_t _ipv4Count = 0;
   uint32_t _ipv6Count = 0;
   uint64_t _startTime = 0;
   const uint32_t _id;
};

// Weakly linkable so that the timer and the readability callbacks, which outlive any caller's
// hold, never keep it alive or reach it once it is gone.
class ClusterPing : public Brask::WeakLinkableImpl<Brask::ObjectImpl> {
public:
   // Builds an instance, publishes it as the latest one and opens its sockets (Init). With an empty
   // list the interfaces come from "ravik.bindToSkarnic". Without any IPv4 socket it throws
   // IOException.
   static Brask::Ref<ClusterPing> Create(const std::vector<std::string> &skarnics);
   // The instance the latest Create built; empty before.
   static Brask::Ref<ClusterPing> GetLatest();

   // The smallest delay of the ping timer (microseconds); half of it is the early window of a
   // pass. Process-wide, set by the cluster manager from "ravik.minPingTimerTimeUS".
   static void SetMinPingTimerTime(int64_t micros) noexcept;
   static int64_t GetMinPingTimerTime() noexcept;

   ~ClusterPing() override;

   void Init(const std::vector<std::string> &skarnics);

   // Stops and releases what pinger holds, then stores a new stopped pinger in it.
   void CreatePinger(const std::vector<Brask::Ref<HostAddrInfo>> &targets, const std::string &name,
                     const HostPinger::Callback &callback, Brask::Ref<HostPinger> &pinger);
   // Starts a stopped pinger, or gives a running one the new interval (microseconds). Throws
   // NotSupportedException for an IPv6 target without an IPv6 socket.
   void Start(HostPinger *pinger, uint32_t interval);
   void StopPinger(HostPinger *pinger);
   void Dump(Brask::Writer &writer, const std::string &prefix);

   // One datagram as a socket of that family and kind delivered it, with its source address. The
   // readability callback's work; public so that tests can hand it datagrams no peer would send.
   void HandleDatagram(int family, bool datagramSocket, const uint8_t *data, size_t length, const sockaddr *from,
                       socklen_t fromLength);

   size_t GetIpv4SocketCount() const;
   size_t GetIpv6SocketCount() const;
   // Whether the sockets of a family are ICMP datagram sockets (the kernel sets identifier and
   // checksum) rather than raw ones.
   bool UsesDatagramSockets(int family) const;
   uint32_t GetIpv4Pending() const;
   uint32_t GetIpv6Pending() const;
   bool HasTimer() const;

   // For tests: opens the sockets through `open` instead of socket(2) (null restores it), so that a
   // test can refuse a family or a kind of socket.
   using SocketFunction = int (*)(int domain, int type, int protocol);
   static void SetSocketFunctionForTest(SocketFunction open) noexcept;

   // The identifier of every request this process sends on raw sockets.
   static uint16_t Identifier() noexcept;

private:
   friend class HostPinger;
   ClusterPing();

   struct PingSocket {
      int fd;
      bool datagram;
   };

   int OpenSocket(int family, const std::string &skarnic, bool &datagram);
   void AddSocket(int family, int fd, bool datagram);
   void SendCycle(HostPinger &pinger);
   // Under the lock.
   void ScheduleTimer(uint64_t now);
   void RescheduleTimer(HostPinger &pinger, uint64_t now);
   void RegisterPoll(int family, int fd);
   void OnTimer(uint64_t token);
   void OnReadable(int family, int fd, bool datagram);
   void HandleReply(const uint8_t *data, size_t length, const sockaddr *from, socklen_t fromLength);

   Brask::Ref<ZarvMutex> _lock;
   // Running pingers only; ordered, so that a pass sends in id order.
   std::map<uint32_t, Brask::Ref<HostPinger>> _pingers;
   std::vector<PingSocket> _ipv4Sockets;
   std::vector<PingSocket> _ipv6Sockets;
   bool _kernelV6Checksum = true;
   uint32_t _ipv4Pending = 0;
   uint32_t _ipv6Pending = 0;
   uint32_t _nextId = 1;
   uint64_t _nextPingTime = 0;
   Brask::Ref<Brask::System::ScheduledItem> _timer;
   // Tells the held timer item from items it replaced.
   uint64_t _timerToken = 0;
   std::map<int, Brask::Ref<Brask::System::ScheduledItem>> _ipv4Polls;
   std::map<int, Brask::Ref<Brask::System::ScheduledItem>> _ipv6Polls;
};

}  // namespace Cluster
}  // namespace Vask
