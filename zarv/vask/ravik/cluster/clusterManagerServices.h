#pragma once

// What the election, the slaves and the datastore objects call on the cluster manager.

#include <cstdint>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Vask {
namespace Cluster {

class ClusterMaster;
class ClusterSlave;

class ClusterManagerServices : public virtual Brask::Object {
public:
   // The election's state changed; master is the handle it connected through on entering Slave.
   virtual void ChangeElectionState(uint64_t electionId, uint32_t state, const Brask::Ref<ClusterMaster> &master) = 0;
   virtual void QueueSlaveStateChange(ClusterSlave *slave, uint32_t state) = 0;
   // Sending to the slave failed.
   virtual void MarkSlaveUnreachable(ClusterSlave *slave) = 0;
};

}  // namespace Cluster
}  // namespace Vask
