#include "zarv/vask/ravik/cluster/clusterDatagramTrust.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "tamsk/lib/brask/main/logger.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/electionLog.h"
#include "zarv/vask/ravik/cluster/hostAddrInfo.h"

using Brask::Service::kLogWarning;

namespace Vask {
namespace Cluster {

namespace {

constexpr int64_t kSecondMicros = 1000000;
// A port not named for this long is forgotten, however often it was named before.
constexpr int64_t kForgetAfter = 120 * kSecondMicros;
// A port only named is tried beside a proven one once it was named in this many seconds: one
// named once (anyone may name a new one in every datagram) never takes a proven port's turn.
constexpr uint32_t kSecondsBesideProven = 2;
// The seconds a port was named in count up to this, so that the port a host moved to overtakes
// one named for long before.
constexpr uint32_t kMostSeconds = 60;

// The same host address, whatever the ports.
bool SameAddress(const HostAddrInfo &listed, const sockaddr *address) {
   const sockaddr *own = listed.GetAddress();
   if (own->sa_family != address->sa_family) {
      return false;
   }
   if (own->sa_family == AF_INET) {
      return reinterpret_cast<const sockaddr_in *>(own)->sin_addr.s_addr ==
             reinterpret_cast<const sockaddr_in *>(address)->sin_addr.s_addr;
   }
   return own->sa_family == AF_INET6 &&
          std::memcmp(&reinterpret_cast<const sockaddr_in6 *>(own)->sin6_addr,
                      &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, sizeof(in6_addr)) == 0;
}

}  // namespace

DatagramTrust::DatagramTrust(uint32_t ownPort, uint32_t salt)
    : _ownPort(ownPort),
      _salt(salt != 0 ? salt : std::random_device()() | 1),
      _unreached(Brask::MakeRef<ZarvSummedLines>(
         ElectionLogger(),
         std::vector<ZarvSummedLines::Kind>{
            {kLogWarning, "tries of members at the cluster port their datagrams name went unanswered"}})) {}

DatagramTrust::~DatagramTrust() { _unreached->Close(); }

uint16_t DatagramTrust::PortOf(const sockaddr *address) {
   if (address->sa_family == AF_INET) {
      return ntohs(reinterpret_cast<const sockaddr_in *>(address)->sin_port);
   }
   if (address->sa_family == AF_INET6) {
      return ntohs(reinterpret_cast<const sockaddr_in6 *>(address)->sin6_port);
   }
   return 0;
}

// Every agent sends from the election port, which no other socket of its host can bind: a
// datagram from another port is no agent's, and one from another address is not the host's it
// names.
DatagramTrust::Origin DatagramTrust::Admit(const ClusterHostInfo *host, const sockaddr *sender, uint32_t electionPort) {
   if (PortOf(sender) != electionPort) {
      return Origin::kOtherPort;
   }
   if (host == nullptr) {
      return Origin::kItsHost;
   }
   for (const auto &address : host->addresses) {
      if (SameAddress(*address, sender)) {
         return Origin::kItsHost;
      }
   }
   return Origin::kOtherAddress;
}

size_t DatagramTrust::SlotOf(uint32_t port) const {
   return static_cast<size_t>(((port ^ _salt) * 0x9E3779B1u) >> 22) % kSlots;
}

void DatagramTrust::Named(const std::string &hostId, uint32_t port, int64_t now) {
   if (port == 0 || port > 65535) {
      return;
   }
   std::lock_guard<std::mutex> hold(_mutex);
   Host &host = _hosts[hostId];
   if (port == host.proven) {
      return;
   }
   if (host.candidates.empty()) {
      host.candidates.resize(kSlots);
   }
   const int64_t second = now / kSecondMicros;
   Candidate &slot = host.candidates[SlotOf(port)];
   if (slot.port == port) {
      if (slot.lastSecond != second) {
         slot.lastSecond = second;
         slot.seconds = std::min(slot.seconds + 1, kMostSeconds);
      }
      return;
   }
   // Another port holds the slot: it gives way once it is forgotten, or when it was named in one
   // second only and not again within two.
   const bool forgotten = (second - slot.lastSecond) * kSecondMicros > kForgetAfter;
   if (slot.port != 0 && !forgotten && !(slot.seconds < kSecondsBesideProven && second - slot.lastSecond >= 2)) {
      return;
   }
   slot = Candidate();
   slot.port = port;
   slot.seconds = 1;
   slot.lastSecond = second;
}

DatagramTrust::Candidate *DatagramTrust::Best(Host &host, int64_t now, uint32_t leastSeconds) {
   Candidate *best = nullptr;
   const int64_t second = now / kSecondMicros;
   for (Candidate &c : host.candidates) {
      if (c.port == 0 || c.retryAt > now || c.seconds < leastSeconds ||
          (second - c.lastSecond) * kSecondMicros > kForgetAfter) {
         continue;
      }
      if (best == nullptr || c.seconds > best->seconds ||
          (c.seconds == best->seconds && c.lastSecond > best->lastSecond)) {
         best = &c;
      }
   }
   return best;
}

uint32_t DatagramTrust::PortFor(const std::string &hostId, int64_t now, bool &trial) {
   trial = false;
   std::lock_guard<std::mutex> hold(_mutex);
   auto found = _hosts.find(hostId);
   if (found == _hosts.end()) {
      return 0;
   }
   Host &host = found->second;
   const bool due = host.lastTrial == INT64_MIN || now - host.lastTrial >= kTryInterval;
   if (host.proven != 0) {
      Candidate *best = due ? Best(host, now, kSecondsBesideProven) : nullptr;
      if (best == nullptr) {
         return host.proven;
      }
      host.lastTrial = now;
      trial = true;
      return best->port;
   }
   // Nothing answered yet: this host's own cluster port first, where the host's datagrams name it
   // (most members share it, and ports named in the host's name must not hold a restarted member
   // off it), then the port most named; one that waits after going unanswered is still better
   // than none.
   Candidate *best = nullptr;
   if (_ownPort != 0 && !host.candidates.empty()) {
      Candidate &own = host.candidates[SlotOf(_ownPort)];
      best = own.port == _ownPort && own.retryAt <= now ? &own : nullptr;
   }
   best = best != nullptr ? best : Best(host, now, 0);
   if (best == nullptr) {
      for (Candidate &c : host.candidates) {
         if (c.port != 0 && (best == nullptr || c.retryAt < best->retryAt)) {
            best = &c;
         }
      }
   }
   if (best == nullptr) {
      return 0;
   }
   host.lastTrial = now;
   return best->port;
}

bool DatagramTrust::OwnPortUntried(const std::string &hostId, int64_t now) {
   if (_ownPort == 0) {
      return false;
   }
   std::lock_guard<std::mutex> hold(_mutex);
   auto found = _hosts.find(hostId);
   if (found == _hosts.end() || found->second.proven != 0 || found->second.candidates.empty()) {
      return false;
   }
   const Candidate &own = found->second.candidates[SlotOf(_ownPort)];
   return own.port == _ownPort && own.failures == 0 && own.retryAt <= now;
}

uint32_t DatagramTrust::ProvenPort(const std::string &hostId) {
   std::lock_guard<std::mutex> hold(_mutex);
   auto found = _hosts.find(hostId);
   return found == _hosts.end() ? 0 : found->second.proven;
}

void DatagramTrust::Answered(const std::string &hostId, uint32_t port) {
   if (port == 0) {
      return;
   }
   std::lock_guard<std::mutex> hold(_mutex);
   Host &host = _hosts[hostId];
   host.proven = port;
   if (!host.candidates.empty() && host.candidates[SlotOf(port)].port == port) {
      host.candidates[SlotOf(port)] = Candidate();
   }
}

void DatagramTrust::Unanswered(const std::string &hostId, uint32_t port, int64_t now) {
   if (port == 0) {
      return;
   }
   {
      std::lock_guard<std::mutex> hold(_mutex);
      auto found = _hosts.find(hostId);
      if (found != _hosts.end() && !found->second.candidates.empty()) {
         Candidate &c = found->second.candidates[SlotOf(port)];
         if (c.port == port) {
            c.failures = std::min<uint32_t>(c.failures + 1, 16);
            c.retryAt = now + std::min<int64_t>(kTryInterval << c.failures, kLongestRetry);
         }
      }
   }
   // One line a host and port: the counts are of host and port, not of the sender's address.
   const std::string where = hostId + ":" + std::to_string(port);
   if (_unreached->Note(0, where)) {
      LogElection(kLogWarning, "Host %1 cannot be reached at cluster port %2, which its datagrams name", hostId, port);
   }
}

bool DatagramTrust::MayAsk(uint32_t kind, const std::string &hostId, int64_t now, int64_t interval) {
   if (kind >= kKinds) {
      return false;
   }
   std::lock_guard<std::mutex> hold(_mutex);
   auto asked = _asked[kind].find(hostId);
   if (asked != _asked[kind].end() && now - asked->second < interval) {
      return false;
   }
   _asked[kind][hostId] = now;
   return true;
}

void DatagramTrust::Dump(std::ostream &out, const std::string &prefix) {
   std::lock_guard<std::mutex> hold(_mutex);
   for (const auto &[id, host] : _hosts) {
      out << prefix << "host=" << id << " provenPort=" << host.proven;
      for (const Candidate &c : host.candidates) {
         if (c.port != 0 && c.seconds >= kSecondsBesideProven) {
            out << " named=" << c.port << "(" << c.seconds << "s," << c.failures << " unanswered)";
         }
      }
      out << "\n";
   }
}

}  // namespace Cluster
}  // namespace Vask
