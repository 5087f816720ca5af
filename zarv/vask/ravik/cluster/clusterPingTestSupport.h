#pragma once

// For the tests of the pinger and of the slaves that use it: whether this process may open ICMP
// sockets, numeric target addresses, a recorder of reply callbacks and a raw socket that sees the
// echo requests this process sends.

#include <sys/socket.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/ref.h"
#include "zarv/vask/ravik/cluster/clusterPing.h"

namespace PingTesting {

// Raw ICMP sockets (root), or at least ICMP datagram sockets (net.ipv4.ping_group_range).
bool CanOpenRawIcmp();
bool CanOpenIcmp();
// The cluster manager's initialisation fails without them, so its tests skip with this.
inline constexpr const char *kNoIcmpReason =
   "the cluster manager needs ICMP sockets: root or a net.ipv4.ping_group_range that admits this process";

// A numeric IPv4 or IPv6 address; text, when given, replaces the address text.
Brask::Ref<Vask::Cluster::HostAddrInfo> Address(const std::string &numeric, const std::string &text = "");
sockaddr_storage SocketAddress(const std::string &numeric, socklen_t &length);

struct Reply {
   Vask::Cluster::HostPinger *pinger;
   std::string name;
   std::string address;
   uint64_t sendTime;
};

// A callback may still run for a pinger that was stopped, so what it records outlives the recorder.
class ReplyRecorder {
public:
   Vask::Cluster::HostPinger::Callback Callback();
   // Up to a generous deadline.
   bool WaitFor(size_t count);
   std::vector<Reply> Replies();
   size_t Count();

private:
   struct State {
      std::mutex mutex;
      std::condition_variable changed;
      std::vector<Reply> replies;
   };
   std::shared_ptr<State> _state = std::make_shared<State>();
};

// A raw ICMP socket: it receives a copy of every ICMP message the host takes in, so also the echo
// requests this process sends to a local address.
class RequestCapture {
public:
   RequestCapture();
   ~RequestCapture();
   RequestCapture(const RequestCapture &) = delete;
   RequestCapture &operator=(const RequestCapture &) = delete;

   // The ICMP part of the next echo requests of this process that carry the pinger name, until
   // count were seen or a generous deadline passed.
   std::vector<std::string> Requests(const std::string &name, size_t count);

private:
   int _fd;
};

// For one scope the pinger's sockets are opened as a kernel without that family would (refused
// family), or as an unprivileged process would (raw sockets refused, ICMP datagram sockets not).
class ScopedSocketRefusal {
public:
   explicit ScopedSocketRefusal(int refusedFamily);
   static ScopedSocketRefusal RawOnly() { return ScopedSocketRefusal(-1); }
   ~ScopedSocketRefusal();
   ScopedSocketRefusal(const ScopedSocketRefusal &) = delete;
   ScopedSocketRefusal &operator=(const ScopedSocketRefusal &) = delete;
};

// An echo reply as a raw IPv4 socket delivers it: a 20-byte IP header, the ICMP header with
// type 0 and this process's identifier, the payload and the name.
std::string RawIpv4Reply(uint32_t pingerId, const std::string &address, const std::string &name,
                         uint64_t sendTime = 1234, uint32_t nameLength = UINT32_MAX);

}  // namespace PingTesting
