#pragma once

// What an election datagram may make this host do before anything has proved it: anyone on the
// cluster's network can write one whole, with a member's address and the election port as its
// source, so nothing it names is taken on its word. Here are the datagram's admission (it came from
// its host's election port and address) and the budgets of what an admitted one may still cause:
//
//  - the cluster port a host is connected to (a check of its claim, a fetch of what it announces,
//    the slave's connection to it). A host's datagrams name its port, but a port is the host's only
//    once its agent answered the cluster protocol there; from then on every connection to the host
//    goes there. A port only named is tried beside it, on a connection of its own, and only while
//    the host is sought: nothing answered yet, or the proven port went unanswered since (the host
//    may have moved). Tries are few at a time and bounded in rate, each waits briefly for the
//    protocol's answer, and the order that picks them (ports untried first, then those named in
//    most of the last few seconds, then the latest named) gives no port a rank for having been
//    named longer than that: a host is found among ports named in its name in a time that grows
//    with how many are named, never held off by them;
//  - how often a host is asked for a kind of replicated data: once a fetch time-out at most.
//
// An unanswered try says nothing of the host (anyone could have named the port): it marks nothing
// bad and undoes no proof; it is said at warning, summed up.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/common/zarvSummedLines.h"

namespace Vask {
namespace Cluster {

class ClusterHostInfo;

class DatagramTrust : public Brask::ObjectImpl {
public:
   // What the admission found.
   enum class Origin { kItsHost, kOtherPort, kOtherAddress };
   // How a try of a port ended: the host's agent answered, nothing took the connection, or it was
   // taken (another service of the host, a handshake that stalled or failed) and left unanswered.
   // The last two count alike: an unanswered try is ended with a reset, so that it keeps no source
   // port of this host in TIME_WAIT and costs no more than a refused one.
   enum class TryEnd { kAnswered, kRefused, kUnanswered };
   static constexpr uint32_t kKinds = 4;
   // Tries started within a second and tries under way at once, in all. Both are shared out among
   // the hosts sought: a host that found none free has the next one before any host that started
   // a try since its own last, for as long as it keeps asking, so that what is named in one host's
   // name holds no other host's tries back. As many may be under way as start within a try's whole
   // time, so that tries that a listener holds to the end of it come as often as refused ones.
   static constexpr size_t kTryStartsPerSecond = 8;
   static constexpr size_t kTriesAtOnce = kTryStartsPerSecond * 3;
   // A host asks at its datagrams, which come once its own election datagram period, which may be
   // longer than this host's: its turn lasts until its next ask even when two are lost and the
   // third is late (kTurnHeldHalfPeriods halves of a period after its last ask), at this host's
   // period or at the longest gap between its recent asks (kGapSpan) if that is longer, and never
   // shorter than kTurnHeldLeast. A host that stopped asking holds its turn kTurnHeldMost at the
   // most, whatever the periods and gaps. Anyone may ask in a host's name, and asks only added can
   // only shorten a gap: the gaps are also measured among the asks that name the port the host is
   // most likely at (the one it answered at, else this host's own), which asks naming other ports
   // leave as they are, and a turn is held as the longer says. A gap longer than the most a turn is
   // held is a pause, not a period: it counts nothing.
   static constexpr int64_t kTurnHeldHalfPeriods = 7;
   static constexpr int64_t kTurnHeldLeast = 2 * 1000000LL;
   static constexpr int64_t kTurnHeldMost = 30 * 1000000LL;
   static constexpr int64_t kGapSpan = 30 * 1000000LL;
   static constexpr int64_t kDefaultPeriod = 1000000LL;
   // A try's whole time (the connect and a handshake that a loaded host makes slow), and its wait
   // for the protocol's answer once it asked.
   static constexpr int64_t kTryBudget = 3 * 1000000LL;
   static constexpr int64_t kTryAnswerWait = 1000000LL;
   // An unanswered port is tried again after this, doubled each time up to the longest.
   static constexpr int64_t kFirstRetry = 2 * 1000000LL;
   static constexpr int64_t kLongestRetry = 30 * 1000000LL;
   // A port is tried once it was named in this many of the last kWindow seconds: a flood of ports
   // named in one datagram each seldom names one in three seconds, while a host names its own
   // every second.
   static constexpr uint32_t kWindow = 5;
   static constexpr uint32_t kEligibleSeconds = 3;
   // The ports remembered per host at most.
   static constexpr size_t kMostCandidates = 1024;

   // ownPort: this host's cluster port, which a host that answered nowhere yet is tried at first
   // when its datagrams name it (0: none); period: the election's datagram period (microseconds).
   explicit DatagramTrust(uint32_t ownPort = 0, int64_t period = kDefaultPeriod);
   // How long a host's turn outlasts its last ask at that datagram period (or gap between asks).
   static int64_t TurnHeld(int64_t period);
   ~DatagramTrust() override;
   DatagramTrust(const DatagramTrust &) = delete;
   DatagramTrust &operator=(const DatagramTrust &) = delete;

   // Whether a datagram came from the election port (electionPort) of an address that host lists
   // (host null: a host not in the list, which has no address to hold it to).
   static Origin Admit(const ClusterHostInfo *host, const sockaddr *sender, uint32_t electionPort);
   static uint16_t PortOf(const sockaddr *address);

   // An admitted datagram of the host named that cluster port (now: monotonic microseconds).
   void Named(const std::string &hostId, uint32_t port, int64_t now);
   // Where a connection of the host's own (a check, a fetch link) goes: the port it answered at;
   // with none, the port a try would take first, else named (the port the datagram at hand names);
   // 0 when there is none, or each of them waits after going unanswered, as a try's port waits.
   uint32_t PortFor(const std::string &hostId, int64_t now, uint32_t named = 0);
   // The port the host answered at last (0: none yet).
   uint32_t ProvenPort(const std::string &hostId);
   // Whether the host is sought among the ports named in its name: nothing proven, or the proven
   // port went unanswered since the host last answered there.
   bool Sought(const std::string &hostId);
   // Whether the port the host answered at went unanswered since: it may have moved, and is sought
   // whatever its datagrams are, claims or not.
   bool Lost(const std::string &hostId);
   // The ports to try now, within the host's share of the budgets: each is under way until
   // TryEnded. With none of them due and none under way, the port the datagram at hand names (a
   // host's first datagram, or its first at a port it moved to) is tried.
   std::vector<uint32_t> TriesDue(const std::string &hostId, int64_t now, uint32_t named = 0);
   // A try begun under a host list that was replaced since counts nothing against its port.
   void TryEnded(const std::string &hostId, uint32_t port, TryEnd end, int64_t now);
   // The host's agent answered the cluster protocol at the port over TLS with its pinned thumbprint.
   void Answered(const std::string &hostId, uint32_t port);
   // A new host list is in force: what went unanswered under the old one (a thumbprint it gave
   // wrong, say) says nothing now, and no port waits for it.
   void ListReplaced();
   // A connection of the host's own to that port came to nothing (refused, never answered).
   void Unanswered(const std::string &hostId, uint32_t port, int64_t now);
   // Whether the host may be asked for a kind now: once an interval at most. A yes counts as the
   // ask.
   bool MayAsk(uint32_t kind, const std::string &hostId, int64_t now, int64_t interval);
   void Dump(std::ostream &out, const std::string &prefix);

private:
   struct Candidate {
      int64_t lastNamed = 0;
      uint32_t failures = 0;
      int64_t retryAt = 0;
      bool underWay = false;
      // The host list in force when its try began (_lists).
      uint64_t triedUnder = 0;
   };
   // Which ports were named in each of the last kWindow seconds, one bit a port; and which went
   // unanswered since they were last named anew, so that one the table let go of is not taken for
   // untried when it comes back.
   struct Window {
      std::array<int64_t, kWindow> second{};
      std::array<std::array<uint64_t, 65536 / 64>, kWindow> bits{};
      std::array<uint64_t, 65536 / 64> unanswered{};
      Window() { second.fill(INT64_MIN); }
   };
   // The longest gap between a host's asks in each of the last two spans of kGapSpan.
   struct Gaps {
      int64_t last = INT64_MIN;
      std::array<int64_t, 2> span{INT64_MIN, INT64_MIN};
      std::array<int64_t, 2> longest{};
      void Ask(int64_t now);
      int64_t Longest(int64_t now) const;
   };
   struct Host {
      uint32_t proven = 0;
      bool provenSilent = false;
      size_t underWay = 0;
      // The host's turn among the hosts sought: when it last started a try, and when it last
      // found no start free for a try that was due.
      int64_t lastStart = INT64_MIN;
      int64_t turnAskedAt = INT64_MIN;
      // How long the turn outlasts turnAskedAt, as the host's gaps said then.
      int64_t turnHeld = 0;
      // Between all the host's asks, and between those naming the port it is most likely at.
      Gaps asks;
      Gaps likelyAsks;
      // Until when a full table is not looked through for room again; the ports that went
      // unanswered in turn, which a port still to be tried may take the room of at once.
      int64_t fullUntil = INT64_MIN;
      std::deque<uint32_t> unanswered;
      // Made once a port other than the proven one is named.
      std::unique_ptr<Window> window;
      std::unordered_map<uint32_t, Candidate> candidates;
   };
   // Under _mutex.
   uint32_t SecondsNamed(const Host &host, uint32_t port, int64_t now) const;
   bool Eligible(const Host &host, uint32_t port, int64_t now) const;
   // The better of two candidates to try first.
   bool Before(const Host &host, uint32_t a, const Candidate &ca, uint32_t b, const Candidate &cb, int64_t now) const;
   // tried: the port went unanswered before; it takes no room from a port still to be tried.
   void Admit(Host &host, uint32_t port, int64_t now, bool tried);
   void Failed(Host &host, uint32_t port, int64_t now);
   bool NamedLately(const Host &host, uint32_t port, int64_t now) const;
   // Whether the host may start a try now: a start is free within the second, and more are free
   // than hosts whose turn comes first.
   bool MayStart(const Host &host, int64_t now) const;
   // Counts the ask (named: the port the datagram names) and says how long a turn it would keep
   // outlasts it.
   int64_t Asked(Host &host, uint32_t named, int64_t now);
   void Start(Host &host, uint32_t port, Candidate &candidate, int64_t now, std::vector<uint32_t> &due);

   const uint32_t _ownPort;
   // At this host's datagram period.
   const int64_t _turnHeld;
   std::mutex _mutex;
   std::map<std::string, Host> _hosts;
   // The starts of the last tries in all, oldest first round the ring.
   std::array<int64_t, kTryStartsPerSecond> _starts;
   size_t _nextStart = 0;
   size_t _underWay = 0;
   // Host lists taken so far.
   uint64_t _lists = 0;
   // When each host was last asked for each kind, by host id.
   std::map<std::string, int64_t> _asked[kKinds];
   Brask::Ref<ZarvSummedLines> _unreached;
};

}  // namespace Cluster
}  // namespace Vask
