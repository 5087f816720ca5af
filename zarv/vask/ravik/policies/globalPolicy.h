#pragma once

// The master's failure processing of protected VMs. While this host is the master, every VM state
// change the inventory announces becomes placement, cancel and power-monitoring events of the
// global VM operations manager: a protected VM powered off uncleanly, or whose power state became
// unknown, is watched for a while (its monitor state then decides on a failover); a VM that powers
// on or is no longer desired protected has its placements cancelled; an FT pair gets a secondary or
// a primary restart, or their cancel, from its power and FT states.
//
// The policy keeps no state of a VM: every decision is taken from the record, the inventory and
// the cluster configuration cache when the batch runs on the policy manager's queue.

#include <cstdint>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/inventory/vm.h"
#include "zarv/vask/ravik/policies/policy.h"
#include "zarv/common/vaskWorkQueue.h"

namespace Vask {
namespace Policies {

class ClusterConfigCache;
namespace VmOperations {
class VmOperationsManager;
}

class GlobalPolicy : public Policy,
                     public Notifications::QueueingListener<Notifications::VmStateChange>,
                     public Brask::ObjectImpl {
public:
   GlobalPolicy(const Brask::Ref<Vask::WorkQueue> &workQueue,
                const Brask::Ref<VmOperations::VmOperationsManager> &vmOpManager,
                const Brask::Ref<ClusterConfigCache> &clusterConfigCache);
   ~GlobalPolicy() override;

   // Under the lock; the queue and the bases only in the full (user's) dump.
   void Dump(const Notifications::DumpStateChange &request, uint32_t indent) override;

   void ProcessChanges(const std::vector<Brask::Ref<Notifications::VmStateChange>> &batch) override {
      HandleQueued(batch);
   }
   // One batch, record by record; what the inventory or the manager throws ends the batch.
   void HandleQueued(const std::vector<Brask::Ref<Notifications::VmStateChange>> &batch);

   // Drops the VM's queued failover and secondary restart.
   void CancelPlacements(const std::string &vmId);
   // Watches the VM's power, and its FT pair's when the pair is known.
   void MonitorVmAndPair(const std::string &vmId, int64_t seconds);
   void HandlePowerState(const Notifications::VmStateChange &record);
   void HandleFtState(const Notifications::VmStateChange &record);

protected:
   // Only switch the listener registration, on the announcing thread.
   bool OnEnable() override;
   bool OnDisable() override;

private:
   using Listener = Notifications::QueueingListener<Notifications::VmStateChange>;

   void HandlePowerOff(const Notifications::VmStateChange &record);

   Brask::Ref<Vask::WorkQueue> _workQueue;
   Brask::Ref<VmOperations::VmOperationsManager> _vmOpManager;
   Brask::Ref<ClusterConfigCache> _clusterConfigCache;
   // Serialises the calls into the manager and the dump; ranks between the policy manager's and
   // the VM operations manager's.
   Brask::Ref<ZarvMutex> _lock;
};

}  // namespace Policies
}  // namespace Vask
