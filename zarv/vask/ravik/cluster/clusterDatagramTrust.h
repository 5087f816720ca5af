#pragma once

// What an election datagram may make this host do before anything has proved it: anyone on the
// cluster's network can write one whole, with a member's address and the election port as its
// source, so nothing it names is taken on its word. Here are the datagram's admission (it came from
// its host's election port and address) and the budgets of what an admitted one may still cause:
//
//  - the cluster port a host is connected to (a check of its claim, a fetch of what it announces,
//    the slave's connection to it). A host's datagrams name its port; the one it answered at over
//    TLS with its pinned thumbprint is kept until another port answers, and a port only named is
//    tried at most once an interval per host, so that ports named in its name neither take this
//    host's connections away from the proven one nor keep it from finding a port the host really
//    moved to (the port named in the most seconds is tried first, and one that went unanswered
//    waits longer each time);
//  - how often a host is asked for a kind of replicated data: once a fetch time-out at most.
//
// An unanswered try says nothing of the host (anyone could have named the port): it marks nothing
// bad and undoes no proof; it is said at warning, summed up.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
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
   static constexpr uint32_t kKinds = 4;
   // A port only named is tried this often per host at most, and waits this long at most after it
   // went unanswered again and again.
   static constexpr int64_t kTryInterval = 2 * 1000000LL;
   static constexpr int64_t kLongestRetry = 60 * 1000000LL;
   // The ports only named are remembered per host in a table of this many slots, a port's slot
   // chosen by a hash with a salt of this process's: a flood of ports named once churns through
   // the slots it happens to hit, while a port named again within two seconds keeps its slot.
   static constexpr size_t kSlots = 1024;

   // ownPort: this host's cluster port, which a host that answered nowhere yet is tried at first
   // when its datagrams name it (0: none). salt 0: a random one.
   explicit DatagramTrust(uint32_t ownPort = 0, uint32_t salt = 0);
   ~DatagramTrust() override;
   DatagramTrust(const DatagramTrust &) = delete;
   DatagramTrust &operator=(const DatagramTrust &) = delete;

   // Whether a datagram came from the election port (electionPort) of an address that host lists
   // (host null: a host not in the list, which has no address to hold it to).
   static Origin Admit(const ClusterHostInfo *host, const sockaddr *sender, uint32_t electionPort);
   static uint16_t PortOf(const sockaddr *address);

   // An admitted datagram of the host named that cluster port (now: monotonic microseconds).
   void Named(const std::string &hostId, uint32_t port, int64_t now);
   // Where a new connection to the host goes: its proven port, now and then a port only named
   // beside it (trial true), the port most named while none is proven; 0 when no datagram of the
   // host named one.
   uint32_t PortFor(const std::string &hostId, int64_t now, bool &trial);
   // Whether the host answered nowhere yet and its datagrams name this host's own port, which was
   // never tried for it: such a try is made once without the wait after an unanswered one.
   bool OwnPortUntried(const std::string &hostId, int64_t now);
   // The port the host answered at last (0: none yet).
   uint32_t ProvenPort(const std::string &hostId);
   // The host answered at the port over TLS with its pinned thumbprint.
   void Answered(const std::string &hostId, uint32_t port);
   // A connection to the host at that port came to nothing (refused, never answered).
   void Unanswered(const std::string &hostId, uint32_t port, int64_t now);
   // Whether the host may be asked for a kind now: once an interval at most. A yes counts as the
   // ask.
   bool MayAsk(uint32_t kind, const std::string &hostId, int64_t now, int64_t interval);
   void Dump(std::ostream &out, const std::string &prefix);

private:
   struct Candidate {
      uint32_t port = 0;
      // In how many whole seconds it was named, and the last of them.
      uint32_t seconds = 0;
      int64_t lastSecond = 0;
      uint32_t failures = 0;
      int64_t retryAt = 0;
   };
   struct Host {
      uint32_t proven = 0;
      int64_t lastTrial = INT64_MIN;
      // Empty until a port other than the proven one is named.
      std::vector<Candidate> candidates;
   };
   size_t SlotOf(uint32_t port) const;
   // Under _mutex: the candidate to try now, or null.
   static Candidate *Best(Host &host, int64_t now, uint32_t leastSeconds);

   const uint32_t _ownPort;
   const uint32_t _salt;
   std::mutex _mutex;
   std::map<std::string, Host> _hosts;
   // When each host was last asked for each kind, by host id.
   std::map<std::string, int64_t> _asked[kKinds];
   Brask::Ref<ZarvSummedLines> _unreached;
};

}  // namespace Cluster
}  // namespace Vask
