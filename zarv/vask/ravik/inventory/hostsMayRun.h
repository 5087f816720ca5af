#pragma once

// On the master: the VMs whose failover may have to wait because a host that has not answered
// for them may still run them, and for which hosts. Kept apart from the inventory's header so that
// the placement records can name it without it.

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>

namespace Vask {
namespace Inventory {

struct HostsMayRun {
   // With known, the hosts known to run the VM (this master saw it there, or the host's power-on
   // list shows it): it waits until they say otherwise or are dead. Without, the hosts whose VMs
   // this master does not know yet, any of which may run it: it waits a while, not for good.
   std::set<std::string> hosts;
   bool known = false;
};

// VM id -> the hosts it waits for.
using VmsHostsMayRun = std::unordered_map<std::string, HostsMayRun>;

// How long a VM waits for a host that may run it but is not known to: the VMs a host back Live ran
// for its report, and a VM that no host is known to run from its failover on. Far longer than a
// slave takes to report its VMs or a partitioned host's power-on list takes to be read.
constexpr int64_t kVmsAwaitingReportMicros = 60 * 1000000LL;

}  // namespace Inventory
}  // namespace Vask
