/*
 * Gives the pinger tests real ICMP sockets, simulated socket refusals and hand-built packets.
 * Replies flow from pinger callbacks into mutex-guarded state that waiting tests poll through a
 * condition variable, while requests are read back from a raw socket; both waits share one
 * deadline. The reply builder and the request parser rely on the same layout: IP header, ICMP
 * header, ClusterPingData, then the name.
 */
#include "zarv/vask/ravik/cluster/clusterPingTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace PingTesting {

using namespace Vask::Cluster;

namespace {
constexpr auto kDeadline = std::chrono::seconds(30);

bool CanOpen(int type) {
   int fd = ::socket(AF_INET, type, IPPROTO_ICMP);
   if (fd < 0) {
      return false;
   }
   ::close(fd);
   return true;
}
}  // namespace

namespace {
// -1: raw sockets are refused as to an unprivileged process.
std::atomic<int> gRefusedFamily{-1};

int Refuse(int domain, int type, int protocol) {
   int refused = gRefusedFamily.load();
   // The mask strips flags such as SOCK_CLOEXEC that Linux ORs into the type, so SOCK_RAW |
   // SOCK_CLOEXEC still compares equal to SOCK_RAW.
   if (refused < 0 ? (type & 0xf) == SOCK_RAW : domain == refused) {
      errno = refused < 0 ? EPERM : EAFNOSUPPORT;
      return -1;
   }
   return ::socket(domain, type, protocol);
}
}  // namespace

ScopedSocketRefusal::ScopedSocketRefusal(int refusedFamily) {
   // Stored before the hook is installed, so Refuse never runs with the value of an earlier scope.
   // Scopes must not overlap: the destructor sets the hook to nullptr instead of restoring a
   // previous one.
   gRefusedFamily.store(refusedFamily);
   ClusterPing::SetSocketFunctionForTest(&Refuse);
}

ScopedSocketRefusal::~ScopedSocketRefusal() { ClusterPing::SetSocketFunctionForTest(nullptr); }

bool CanOpenRawIcmp() { return CanOpen(SOCK_RAW); }

bool CanOpenIcmp() { return CanOpen(SOCK_RAW) || CanOpen(SOCK_DGRAM); }

// Text that is neither IPv4 nor IPv6 yields length 0 and zeroed storage. The port stays 0.
sockaddr_storage SocketAddress(const std::string &numeric, socklen_t &length) {
   sockaddr_storage storage{};
   auto *v4 = reinterpret_cast<sockaddr_in *>(&storage);
   auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
   if (inet_pton(AF_INET, numeric.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      length = sizeof(sockaddr_in);
   } else if (inet_pton(AF_INET6, numeric.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      length = sizeof(sockaddr_in6);
   } else {
      length = 0;
   }
   return storage;
}

Brask::Ref<HostAddrInfo> Address(const std::string &numeric, const std::string &text) {
   socklen_t length = 0;
   sockaddr_storage storage = SocketAddress(numeric, length);
   return Brask::Ref<HostAddrInfo>(
      new HostAddrInfo(reinterpret_cast<sockaddr *>(&storage), length, text.empty() ? numeric : text));
}

HostPinger::Callback ReplyRecorder::Callback() {
   return [state = _state](HostPinger *pinger, const std::string &name, const std::string &address, uint64_t sendTime) {
      std::lock_guard<std::mutex> hold(state->mutex);
      state->replies.push_back({pinger, name, address, sendTime});
      state->changed.notify_all();
   };
}

bool ReplyRecorder::WaitFor(size_t count) {
   std::unique_lock<std::mutex> hold(_state->mutex);
   // The predicate is tested before sleeping, so replies that came earlier count too; false means
   // the deadline passed with fewer than count.
   return _state->changed.wait_for(hold, kDeadline, [&] { return _state->replies.size() >= count; });
}

std::vector<Reply> ReplyRecorder::Replies() {
   std::lock_guard<std::mutex> hold(_state->mutex);
   return _state->replies;
}

size_t ReplyRecorder::Count() {
   std::lock_guard<std::mutex> hold(_state->mutex);
   return _state->replies.size();
}

// If the socket is refused, _fd is negative and Requests returns an empty list at once.
RequestCapture::RequestCapture() : _fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)) {}

RequestCapture::~RequestCapture() {
   if (_fd >= 0) {
      ::close(_fd);
   }
}

std::vector<std::string> RequestCapture::Requests(const std::string &name, size_t count) {
   std::vector<std::string> found;
   auto end = std::chrono::steady_clock::now() + kDeadline;
   while (_fd >= 0 && found.size() < count && std::chrono::steady_clock::now() < end) {
      pollfd entry{_fd, POLLIN, 0};
      // Short 100 ms waits let the loop recheck the deadline even when no traffic arrives.
      if (::poll(&entry, 1, 100) < 1) {
         continue;
      }
      uint8_t buffer[2048];
      ssize_t length = ::recv(_fd, buffer, sizeof(buffer), 0);
      if (length < 20) {
         continue;
      }
      // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and IP options make it
      // larger.
      size_t header = 4u * (buffer[0] & 0x0f);
      size_t size = static_cast<size_t>(length) - header;
      const uint8_t *icmp = buffer + header;
      if (size < kIcmpHeaderSize + sizeof(ClusterPingData) || icmp[0] != kIcmpEchoRequest ||
          ((icmp[4] << 8) | icmp[5]) != ClusterPing::Identifier()) {
         continue;
      }
      std::string message(reinterpret_cast<const char *>(icmp), size);
      // Compares the whole tail, so a request for "host10" does not match "host1".
      if (message.compare(kIcmpHeaderSize + sizeof(ClusterPingData), std::string::npos, name) == 0) {
         found.push_back(message);
      }
   }
   return found;
}

// UINT32_MAX writes the real name size; any other nameLength is written as given, so a test can
// declare a length that disagrees with the name. Both checksums stay zero.
std::string RawIpv4Reply(uint32_t pingerId, const std::string &address, const std::string &name, uint64_t sendTime,
                         uint32_t nameLength) {
   std::string ip(20, '\0');
   ip[0] = 0x45;
   std::string icmp(kIcmpHeaderSize, '\0');
   icmp[0] = static_cast<char>(kIcmpEchoReply);
   // Network byte order, matching how Requests reassembles bytes 4 and 5.
   uint16_t identifier = htons(ClusterPing::Identifier());
   std::memcpy(&icmp[4], &identifier, 2);
   ClusterPingData payload{};
   payload.sendTime = sendTime;
   payload.pingerId = pingerId;
   PutAddressText(payload, address);
   payload.nameLength = nameLength == UINT32_MAX ? static_cast<uint32_t>(name.size()) : nameLength;
   return ip + icmp + std::string(reinterpret_cast<const char *>(&payload), sizeof(payload)) + name;
}

}  // namespace PingTesting
