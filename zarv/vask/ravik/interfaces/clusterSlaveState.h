#pragma once

// What the master tells the inventory of its slaves: the state the liveness checks judge for each,
// and the power-on list a partitioned or isolated host left on a datastore.

#include <cstdint>
#include <string>
#include <unordered_set>

#include "tamsk/lib/brask/main/object.h"

namespace Vask {
namespace Cluster {

enum SlaveState : uint32_t {
   kSlaveLive = 0,
   kSlaveUnreachable = 1,
   kSlaveDead = 2,
   kSlavePartitioned = 3,
   kSlaveIsolated = 4,
};

const char *SlaveStateToString(uint32_t state);

// One power-on list file's content on its way to the cluster manager.
class PartitionedHostStateChange : public Brask::ObjectImpl {
public:
   std::string hostId;
   uint8_t isolated = 0;
   uint64_t version = 0;
   std::unordered_set<std::string> cfgPaths;
};

}  // namespace Cluster
}  // namespace Vask
