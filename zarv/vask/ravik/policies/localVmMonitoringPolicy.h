#pragma once

// Heartbeat monitoring of the VMs registered on this host. The guest heartbeat, the application
// heartbeat, the application state and the guest-OS-crash flag that the inventory announces become
// heartbeat events, immediate resets and their cancels of the local VM operations manager, whose
// heartbeat states decide when a VM is reset. A red guest heartbeat is never passed on as such: the
// policy subscribes to the VM's quick statistics and lets their heartbeat counter and the VM's
// uptime decide.
//
// Every handler runs on the policy manager's work queue; only the dump and the statistics
// provider's callback run elsewhere. The fields the dump reads are written under the policy lock.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/weakLink.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/inventory/dsStateChange.h"
#include "zarv/vask/ravik/inventory/inventoryNotifications.h"
#include "zarv/vask/ravik/inventory/statsProvider.h"
#include "zarv/vask/ravik/inventory/vm.h"
#include "zarv/vask/ravik/policies/policy.h"
#include "zarv/vask/ravik/policies/vmOperations/vmOpConfigProviders.h"
#include "zarv/vask/ravik/policies/vmOperations/vmOpStates.h"
#include "zarv/common/vaskWorkQueue.h"

namespace Vask {
namespace Policies {

class ClusterConfigCache;
namespace VmOperations {
class VmOperationsManager;
}

class LocalVmMonitoringPolicy : public Policy,
                                public Notifications::QueueingListener<Notifications::ClusterConfigChange>,
                                public Notifications::QueueingListener<Notifications::VmHeartbeatStateChange>,
                                public Notifications::QueueingListener<Notifications::VmAppStateChange>,
                                public Notifications::QueueingListener<Notifications::HostAgentCnxChange>,
                                public Notifications::QueueingListener<Notifications::VmStateChange>,
                                public Notifications::QueueingListener<Notifications::DsStateChange>,
                                public Brask::WeakLinkableImpl<Brask::ObjectImpl> {
public:
   using HeartbeatType = VmOperations::HeartbeatType;
   using HeartbeatValue = VmOperations::HeartbeatValue;
   // One sample's verdict; green and red are sent unchanged as heartbeat values.
   enum Verdict : uint32_t { kVerdictNone = 0, kVerdictGreen = 1, kVerdictRed = 2 };

   LocalVmMonitoringPolicy(const Brask::Ref<Vask::WorkQueue> &workQueue,
                           const Brask::Ref<VmOperations::VmOperationsManager> &vmOpManager,
                           const Brask::Ref<ClusterConfigCache> &clusterConfigCache);
   // Ends every quick-statistics subscription, so that no provider callback outlives the policy.
   ~LocalVmMonitoringPolicy() override;

   void StartClusterConfigListener();
   // The registration holds the policy, so the owner ends it before letting the policy go.
   void StopClusterConfigListener();

   void Dump(const Notifications::DumpStateChange &request, uint32_t indent) override;

   void HandleQueued(const std::vector<Brask::Ref<Notifications::ClusterConfigChange>> &batch);
   void HandleQueued(const std::vector<Brask::Ref<Notifications::VmHeartbeatStateChange>> &batch);
   void HandleQueued(const std::vector<Brask::Ref<Notifications::VmAppStateChange>> &batch);
   void HandleQueued(const std::vector<Brask::Ref<Notifications::HostAgentCnxChange>> &batch);
   void HandleQueued(const std::vector<Brask::Ref<Notifications::VmStateChange>> &batch);
   void HandleQueued(const std::vector<Brask::Ref<Notifications::DsStateChange>> &batch);

   void ProcessChanges(const std::vector<Brask::Ref<Notifications::ClusterConfigChange>> &b) override {
      HandleQueued(b);
   }
   void ProcessChanges(const std::vector<Brask::Ref<Notifications::VmHeartbeatStateChange>> &b) override {
      HandleQueued(b);
   }
   void ProcessChanges(const std::vector<Brask::Ref<Notifications::VmAppStateChange>> &b) override { HandleQueued(b); }
   void ProcessChanges(const std::vector<Brask::Ref<Notifications::HostAgentCnxChange>> &b) override {
      HandleQueued(b);
   }
   void ProcessChanges(const std::vector<Brask::Ref<Notifications::VmStateChange>> &b) override { HandleQueued(b); }
   void ProcessChanges(const std::vector<Brask::Ref<Notifications::DsStateChange>> &b) override { HandleQueued(b); }

   // Brings every VM of this host in line with the inventory.
   void MonitorAllLocalVms();
   // The VMs of this host on datastores whose access came back get their heartbeat (or their
   // application state asking for a reset) judged again.
   void ReevaluateVmsOnDatastores(const std::set<std::string> &datastoreMoIds);

   // --- Quick statistics of VMs whose guest heartbeat is red ---
   // False when the VM has a subscription already (also one the provider refused).
   bool SubscribeForQuickStats(const std::string &vmId);
   // Whether the VM had a subscription; the provider's callbacks of the VM go in any case.
   bool UnsubscribeForQuickStats(const std::string &vmId);
   void UnsubscribeAllQuickStats();
   // The provider's thread: copies and posts.
   void QueueQuickStats(const std::shared_ptr<bool> &flag, const std::string &vmId, Inventory::QuickStats *stats,
                        Brask::Exception *error);
   void ProcessQuickStats(const std::shared_ptr<bool> &flag, const std::string &vmId,
                          const Brask::Ref<Inventory::QuickStats> &stats,
                          const std::shared_ptr<Brask::Exception> &error);
   Verdict EvaluateQuickStats(const std::string &vmId, const Inventory::QuickStats &stats);

   bool IsPolicyEnabled();
   bool IsConnected();
   size_t GetQuickStatsSubscriptionCount();
   // The process-wide inventory's provider unless a test put its own (null: the inventory's again).
   void SetStatsProvider(const Brask::Ref<Inventory::StatsProvider> &provider);
   Brask::Ref<Inventory::StatsProvider> GetStatsProvider();

protected:
   // Each posts its work item and returns true.
   bool OnEnable() override;
   bool OnDisable() override;

   // The seams towards the host: the connection flag of the host-agent link; tests put their own.
   virtual bool IsHostAgentConnected();
   // The events towards the local VM operations manager (their results are not used); tests
   // record them instead.
   virtual void MonitorHeartbeat(const std::string &vmId, HeartbeatType type, HeartbeatValue value, bool crashed);
   virtual void MonitorHeartbeatList(HeartbeatType type, HeartbeatValue value, bool crashed);
   virtual void ImmediateReset(const std::string &vmId);
   virtual void CancelImmediateReset(const std::string &vmId);

private:
   template <class T>
   using Listener = Notifications::QueueingListener<T>;

   void EnableWork();
   void DisableWork();
   void UpdateConfigProvider();
   void ProcessVmMonitoringChange();
   void InitializeVmMonitoring();
   void StopMonitoringAllHeartbeats();
   void MoveAllVmsToHeartbeatState(HeartbeatValue value, bool guestKernelCrashed);
   void StopMonitoringAppHeartbeat(const std::string &vmId);
   void StopMonitoringGuestHeartbeat(const std::string &vmId);
   // Monitoring is on: enabled, and the cluster's VM-monitoring switch is on.
   bool IsMonitoringOn() const;
   std::shared_ptr<VmOperations::VmMonitoringConfigProvider::VmMonitoringSettings> Settings(const std::string &vmId);
   // The record's guest heartbeat (gray when unset), as a change to be judged again.
   static Brask::Ref<Notifications::VmHeartbeatStateChange> ReevaluationChange(const Inventory::Vm &vm);
   void SetConnected(bool connected);
   // Ends one table entry; the caller holds the lock.
   static void EndSubscription(std::shared_ptr<bool> &flag);

   Brask::Ref<Vask::WorkQueue> _workQueue;
   Brask::Ref<VmOperations::VmOperationsManager> _vmOpManager;
   Brask::Ref<ClusterConfigCache> _clusterConfigCache;
   bool _isEnabled = false;
   bool _isConnected = false;
   Brask::Ref<VmOperations::VmMonitoringConfigProvider> _configProvider;
   // Ranks below the policy manager's; held for the dump and for writes of what the dump reads.
   Brask::Ref<ZarvMutex> _lock;
   std::unordered_map<std::string, std::shared_ptr<bool>> _quickStatsSubscriptions;
   std::unordered_set<std::string> _inaccessibleDs;
   Brask::Ref<Inventory::StatsProvider> _statsProvider;
};

}  // namespace Policies
}  // namespace Vask
