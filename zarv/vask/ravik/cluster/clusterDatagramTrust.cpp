#include "zarv/vask/ravik/cluster/clusterDatagramTrust.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "tamsk/lib/brask/main/logger.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/electionLog.h"
#include "zarv/vask/ravik/cluster/hostAddrInfo.h"

using Brask::Service::kLogWarning;

namespace Vask {
namespace Cluster {

namespace {

constexpr int64_t kSecondMicros = 1000000;
// A port not named for this long is forgotten, with whatever its tries met.
constexpr int64_t kForgetAfter = 120 * kSecondMicros;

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

DatagramTrust::DatagramTrust(uint32_t ownPort, int64_t period)
    : _ownPort(ownPort),
      _turnHeld(TurnHeld(period)),
      _unreached(Brask::MakeRef<ZarvSummedLines>(
         ElectionLogger(),
         std::vector<ZarvSummedLines::Kind>{{kLogWarning,
                                             "tries of members at cluster ports only named in their datagrams went "
                                             "unanswered"}})) {
   _starts.fill(INT64_MIN);
}

DatagramTrust::~DatagramTrust() { _unreached->Close(); }

int64_t DatagramTrust::TurnHeld(int64_t period) {
   // A period past what the longest hold covers is held the longest (and the product cannot
   // overflow).
   if (period >= kTurnHeldMost) {
      return kTurnHeldMost;
   }
   return std::clamp(std::max<int64_t>(period, 0) * kTurnHeldHalfPeriods / 2, kTurnHeldLeast, kTurnHeldMost);
}

void DatagramTrust::Gaps::Ask(int64_t now) {
   if (last != INT64_MIN && now > last && now - last <= kTurnHeldMost) {
      const int64_t at = now / kGapSpan;
      const size_t i = static_cast<size_t>(at % 2);
      if (span[i] != at) {
         span[i] = at;
         longest[i] = 0;
      }
      longest[i] = std::max(longest[i], now - last);
   }
   last = std::max(last, now);
}

int64_t DatagramTrust::Gaps::Longest(int64_t now) const {
   const int64_t at = now / kGapSpan;
   int64_t most = 0;
   for (size_t i = 0; i < span.size(); ++i) {
      if (span[i] == at || span[i] == at - 1) {
         most = std::max(most, longest[i]);
      }
   }
   return most;
}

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

uint32_t DatagramTrust::SecondsNamed(const Host &host, uint32_t port, int64_t now) const {
   if (!host.window) {
      return 0;
   }
   const int64_t second = now / kSecondMicros;
   uint32_t seconds = 0;
   for (size_t i = 0; i < kWindow; ++i) {
      const int64_t at = host.window->second[i];
      if (at != INT64_MIN && at > second - static_cast<int64_t>(kWindow) && at <= second &&
          (host.window->bits[i][port / 64] >> (port % 64) & 1) != 0) {
         ++seconds;
      }
   }
   return seconds;
}

// This host's own port, where a host that answered nowhere yet most likely listens (most members
// share it), counts from its first naming while the host names it: ports named in the host's name
// must not hold a restarted member off it, and one the host named only before it moved goes
// nowhere first.
bool DatagramTrust::Eligible(const Host &host, uint32_t port, int64_t now) const {
   const uint32_t seconds = SecondsNamed(host, port, now);
   return (port == _ownPort && host.proven == 0 && seconds != 0) || seconds >= kEligibleSeconds;
}

// Untried before tried, fewer unanswered tries before more, then the port named in more of the
// last seconds, then the one named last: no port gains for having been named longer than the
// window, and the own port of a host not yet answered goes first.
bool DatagramTrust::Before(const Host &host, uint32_t a, const Candidate &ca, uint32_t b, const Candidate &cb,
                           int64_t now) const {
   const bool ownA = a == _ownPort && host.proven == 0 && ca.failures == 0;
   const bool ownB = b == _ownPort && host.proven == 0 && cb.failures == 0;
   if (ownA != ownB) {
      return ownA;
   }
   if (ca.failures != cb.failures) {
      return ca.failures < cb.failures;
   }
   const uint32_t sa = SecondsNamed(host, a, now);
   const uint32_t sb = SecondsNamed(host, b, now);
   if (sa != sb) {
      return sa > sb;
   }
   return ca.lastNamed > cb.lastNamed;
}

// A full table makes room by letting go of a port that is no longer tried (not named in enough of
// the last seconds) or that was tried and went unanswered, the one named longest ago first: the
// ports that fill it are tried in their turn, and then give way to a port named since.
void DatagramTrust::Admit(Host &host, uint32_t port, int64_t now, bool tried) {
   while (!tried && host.candidates.size() >= kMostCandidates && !host.unanswered.empty()) {
      auto c = host.candidates.find(host.unanswered.front());
      host.unanswered.pop_front();
      if (c != host.candidates.end() && !c->second.underWay && c->second.failures > 0) {
         host.candidates.erase(c);
      }
   }
   if (host.candidates.size() >= kMostCandidates) {
      // A table that had no room is looked through again a second later at the soonest: ports
      // named beyond it must not cost a look through it each.
      if (now < host.fullUntil) {
         return;
      }
      auto victim = host.candidates.end();
      for (auto c = host.candidates.begin(); c != host.candidates.end(); ++c) {
         const bool stale = now - c->second.lastNamed > kForgetAfter || !Eligible(host, c->first, now);
         if (c->second.underWay || (!stale && (tried || c->second.failures == 0))) {
            continue;
         }
         if (victim == host.candidates.end() || c->second.lastNamed < victim->second.lastNamed) {
            victim = c;
         }
      }
      if (victim == host.candidates.end()) {
         host.fullUntil = now + kSecondMicros;
         return;
      }
      host.candidates.erase(victim);
   }
   Candidate &admitted = host.candidates[port];
   admitted.lastNamed = now;
   admitted.failures = tried ? 1 : 0;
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
   if (!host.window) {
      host.window = std::make_unique<Window>();
   }
   const int64_t second = now / kSecondMicros;
   const size_t at = static_cast<size_t>(second % kWindow);
   if (host.window->second[at] != second) {
      host.window->second[at] = second;
      host.window->bits[at].fill(0);
   }
   const uint64_t bit = uint64_t(1) << (port % 64);
   if (SecondsNamed(host, port, now) == 0) {
      // Named anew after a pause: what its tries met before says nothing of it now (the host may
      // have come back to it).
      host.window->unanswered[port / 64] &= ~bit;
   }
   host.window->bits[at][port / 64] |= bit;
   auto known = host.candidates.find(port);
   if (known != host.candidates.end()) {
      // Named again after a pause: what its tries met before says nothing of it now (the host may
      // have come back to it).
      if (now - known->second.lastNamed > static_cast<int64_t>(kWindow) * kSecondMicros) {
         known->second.failures = 0;
         known->second.retryAt = 0;
      }
      known->second.lastNamed = now;
      return;
   }
   if (Eligible(host, port, now)) {
      Admit(host, port, now, (host.window->unanswered[port / 64] & bit) != 0);
   }
}

uint32_t DatagramTrust::PortFor(const std::string &hostId, int64_t now, uint32_t named) {
   std::lock_guard<std::mutex> hold(_mutex);
   auto found = _hosts.find(hostId);
   if (found == _hosts.end()) {
      return named;
   }
   Host &host = found->second;
   if (host.proven != 0) {
      return host.proven;
   }
   // Nothing answered yet: the port a try would take first. A port that went unanswered waits its
   // retry, for a fetch link as for a try.
   const std::pair<const uint32_t, Candidate> *best = nullptr;
   for (const auto &c : host.candidates) {
      if (now - c.second.lastNamed > kForgetAfter || c.second.retryAt > now || !Eligible(host, c.first, now)) {
         continue;
      }
      if (best == nullptr || Before(host, c.first, c.second, best->first, best->second, now)) {
         best = &c;
      }
   }
   if (best != nullptr) {
      return best->first;
   }
   auto c = host.candidates.find(named);
   return c == host.candidates.end() || c->second.retryAt <= now ? named : 0;
}

uint32_t DatagramTrust::ProvenPort(const std::string &hostId) {
   std::lock_guard<std::mutex> hold(_mutex);
   auto found = _hosts.find(hostId);
   return found == _hosts.end() ? 0 : found->second.proven;
}

bool DatagramTrust::Sought(const std::string &hostId) {
   std::lock_guard<std::mutex> hold(_mutex);
   auto found = _hosts.find(hostId);
   return found == _hosts.end() || found->second.proven == 0 || found->second.provenSilent;
}

bool DatagramTrust::Lost(const std::string &hostId) {
   std::lock_guard<std::mutex> hold(_mutex);
   auto found = _hosts.find(hostId);
   return found != _hosts.end() && found->second.proven != 0 && found->second.provenSilent;
}

// A host whose try found no start free keeps its turn before every host that started one since
// its own last: the starts that free up meanwhile wait for it, and it takes one at its next ask.
bool DatagramTrust::MayStart(const Host &host, int64_t now) const {
   size_t free = 0;
   for (int64_t at : _starts) {
      if (at == INT64_MIN || now - at >= kSecondMicros) {
         ++free;
      }
   }
   free = std::min(free, kTriesAtOnce - _underWay);
   if (free == 0) {
      return false;
   }
   size_t ahead = 0;
   for (const auto &[id, other] : _hosts) {
      if (&other != &host && other.turnAskedAt != INT64_MIN && now - other.turnAskedAt < other.turnHeld &&
          other.lastStart < host.lastStart && (other.proven == 0 || other.provenSilent)) {
         ++ahead;
      }
   }
   return free > ahead;
}

// Asks forged in the host's name at other ports cannot shorten the gaps of those naming its likely
// port, and forged at that port they take its turns to try it: the hold is the longer of the two.
// A host heard at its likely port once only (a restarted member's first sight of its master) may
// run at any period up to the longest a turn lasts: its turn lasts that long, until its next ask
// tells its gap.
int64_t DatagramTrust::Asked(Host &host, uint32_t named, int64_t now) {
   host.asks.Ask(now);
   if (named != 0 && named == (host.proven != 0 ? host.proven : _ownPort)) {
      host.likelyAsks.Ask(now);
   }
   const int64_t likely = host.likelyAsks.Longest(now);
   return std::max({_turnHeld, TurnHeld(host.asks.Longest(now)), likely == 0 ? kTurnHeldMost : TurnHeld(likely)});
}

void DatagramTrust::Start(Host &host, uint32_t port, Candidate &candidate, int64_t now, std::vector<uint32_t> &due) {
   _starts[_nextStart] = now;
   _nextStart = (_nextStart + 1) % kTryStartsPerSecond;
   host.lastStart = now;
   host.turnAskedAt = INT64_MIN;
   candidate.underWay = true;
   candidate.triedUnder = _lists;
   ++host.underWay;
   ++_underWay;
   due.push_back(port);
}

std::vector<uint32_t> DatagramTrust::TriesDue(const std::string &hostId, int64_t now, uint32_t named) {
   std::vector<uint32_t> due;
   std::lock_guard<std::mutex> hold(_mutex);
   Host &host = _hosts[hostId];
   if (host.proven != 0 && !host.provenSilent) {
      return due;
   }
   const int64_t held = Asked(host, named, now);
   // A claim in the host's name may come at any rate: the table is looked through only when a try
   // may start. One that may not keeps the host's turn.
   if (!MayStart(host, now)) {
      if (!host.candidates.empty() || named != 0) {
         host.turnAskedAt = now;
         host.turnHeld = held;
      }
      return due;
   }
   while (MayStart(host, now)) {
      std::pair<const uint32_t, Candidate> *best = nullptr;
      for (auto &c : host.candidates) {
         if (c.second.underWay || c.second.retryAt > now || c.first == host.proven || !Eligible(host, c.first, now)) {
            continue;
         }
         if (best == nullptr || Before(host, c.first, c.second, best->first, best->second, now)) {
            best = &c;
         }
      }
      if (best == nullptr) {
         break;
      }
      Start(host, best->first, best->second, now, due);
   }
   if (due.empty() && host.underWay == 0 && named != 0 && named <= 65535 && named != host.proven) {
      auto c = host.candidates.find(named);
      if (c == host.candidates.end()) {
         if (!host.window) {
            host.window = std::make_unique<Window>();
         }
         Admit(host, named, now, (host.window->unanswered[named / 64] >> (named % 64) & 1) != 0);
         c = host.candidates.find(named);
      }
      if (c != host.candidates.end() && !c->second.underWay && c->second.retryAt <= now) {
         Start(host, named, c->second, now, due);
      }
   }
   if (due.empty()) {
      // Nothing was due: the host holds no turn.
      host.turnAskedAt = INT64_MIN;
   }
   return due;
}

void DatagramTrust::TryEnded(const std::string &hostId, uint32_t port, TryEnd end, int64_t now) {
   bool counts = true;
   {
      std::lock_guard<std::mutex> hold(_mutex);
      auto found = _hosts.find(hostId);
      if (found != _hosts.end()) {
         auto c = found->second.candidates.find(port);
         if (c != found->second.candidates.end() && c->second.underWay) {
            c->second.underWay = false;
            --found->second.underWay;
            --_underWay;
            counts = c->second.triedUnder == _lists;
         }
      }
   }
   if (end == TryEnd::kAnswered) {
      Answered(hostId, port);
   } else if (counts) {
      Unanswered(hostId, port, now);
   }
}

void DatagramTrust::Answered(const std::string &hostId, uint32_t port) {
   if (port == 0) {
      return;
   }
   std::lock_guard<std::mutex> hold(_mutex);
   Host &host = _hosts[hostId];
   host.proven = port;
   host.provenSilent = false;
   host.turnAskedAt = INT64_MIN;
   auto c = host.candidates.find(port);
   if (c != host.candidates.end() && !c->second.underWay) {
      host.candidates.erase(c);
   }
}

void DatagramTrust::ListReplaced() {
   std::lock_guard<std::mutex> hold(_mutex);
   ++_lists;
   for (auto &[id, host] : _hosts) {
      for (auto &[port, candidate] : host.candidates) {
         candidate.failures = 0;
         candidate.retryAt = 0;
      }
      if (host.window) {
         host.window->unanswered.fill(0);
      }
      host.unanswered.clear();
   }
}

void DatagramTrust::Failed(Host &host, uint32_t port, int64_t now) {
   if (host.window) {
      host.window->unanswered[port / 64] |= uint64_t(1) << (port % 64);
   }
   auto c = host.candidates.find(port);
   if (c == host.candidates.end()) {
      // A port that only the datagram at hand named (a fetch link's) waits its retry as any other.
      Admit(host, port, now, false);
      c = host.candidates.find(port);
      if (c == host.candidates.end()) {
         return;
      }
   }
   c->second.failures = std::min<uint32_t>(c->second.failures + 1, 16);
   host.unanswered.push_back(port);
   if (host.unanswered.size() > 2 * kMostCandidates) {
      host.unanswered.pop_front();
   }
   c->second.retryAt = now + std::min<int64_t>(kFirstRetry << (c->second.failures - 1), kLongestRetry);
}

bool DatagramTrust::NamedLately(const Host &host, uint32_t port, int64_t now) const {
   return host.candidates.count(port) != 0 || SecondsNamed(host, port, now) != 0;
}

void DatagramTrust::Unanswered(const std::string &hostId, uint32_t port, int64_t now) {
   if (port == 0) {
      return;
   }
   uint32_t proven = 0;
   bool named = false;
   {
      std::lock_guard<std::mutex> hold(_mutex);
      auto found = _hosts.find(hostId);
      if (found != _hosts.end()) {
         Host &host = found->second;
         proven = host.proven;
         if (port == host.proven) {
            // The host may have moved: it is sought beside its port from now on, which is still
            // asked, whatever was named meanwhile.
            host.provenSilent = true;
            return;
         }
         named = NamedLately(host, port, now);
         Failed(host, port, now);
      }
   }
   // One line a host and port (the counts are of host and port, not of the sender's address),
   // with the port the host answered at.
   const std::string where =
      hostId + ":" + std::to_string(port) + (proven != 0 ? ", answered at " + std::to_string(proven) : "");
   if (_unreached->Note(0, where)) {
      if (named) {
         LogElection(kLogWarning, "Host %1 cannot be reached at cluster port %2, named in %1's datagrams", hostId,
                     port);
      } else {
         LogElection(kLogWarning, "Host %1 cannot be reached at cluster port %2", hostId, port);
      }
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
      out << prefix << "host=" << id << " provenPort=" << host.proven << (host.provenSilent ? " (unanswered)" : "")
          << " named=" << host.candidates.size() << " tries=" << host.underWay;
      size_t shown = 0;
      for (const auto &[port, c] : host.candidates) {
         if (shown++ == 16) {
            break;
         }
         out << " " << port << "(" << c.failures << " unanswered)";
      }
      out << "\n";
   }
}

}  // namespace Cluster
}  // namespace Vask
