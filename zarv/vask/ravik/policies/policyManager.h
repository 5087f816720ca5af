#pragma once

// The module object of the policies. It owns the policies, the cluster configuration cache, the VM
// operations managers and the one work queue "PolicyManager" on which all of them run; it switches
// the policies with this host's role in the cluster, runs the managers' pending-work passes after
// every batch of that queue, and writes the "Policy Management" section of the state dump.

#include <cstdint>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/weakLink.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/interfaces/dumpStateChange.h"
#include "zarv/common/vaskWorkQueue.h"

namespace Vask {
namespace Policies {

class ClusterConfigCache;
class GlobalPolicy;
class LocalIsolationPolicy;
class LocalVmMonitoringPolicy;
class LocalVmcpPolicy;
namespace VmOperations {
class VmOperationsManager;
}

class PolicyManager : public Notifications::NotificationHandler<Notifications::ClusterStateChange>,
                      public Notifications::NotificationHandler<Notifications::DumpStateChange>,
                      public Brask::WeakLinkableImpl<Brask::ObjectImpl> {
public:
   // This host's role, as the cluster-state records carry it.
   enum ClusterState : uint32_t { kUninitialized = 0, kStartup = 1, kSlave = 2, kMaster = 3, kIsolatedMaster = 4 };

   // The module start: the "Policy" logger, then a new process-wide manager (replacing any earlier
   // one) and its Initialize. True; what Initialize throws reaches the module start.
   static bool Create();
   // The process-wide manager; empty before Create.
   static Brask::Ref<PolicyManager> Get();
   // For tests: the process-wide manager stops listening and is dropped.
   static void ReleaseForTest();

   PolicyManager();
   ~PolicyManager() override;

   // Builds and starts everything the manager owns; every policy stays disabled until the first
   // cluster state arrives.
   void Initialize();

   // On the announcing thread: the first record's state switches the policies.
   void Handle(const Notifications::Notification<Notifications::ClusterStateChange> *notification) override;
   // On the requesting thread: the first record is the request.
   void Handle(const Notifications::Notification<Notifications::DumpStateChange> *notification) override;

   // The cluster-state table; false for a value that is no cluster state (nothing is switched).
   bool ApplyClusterState(uint32_t state);
   void Dump(const Notifications::DumpStateChange &request, uint32_t indent);

   const Brask::Ref<Vask::WorkQueue> &GetWorkQueue() const { return _workQueue; }
   const Brask::Ref<GlobalPolicy> &GetGlobalPolicy() const { return _globalPolicy; }
   const Brask::Ref<LocalVmMonitoringPolicy> &GetLocalVmMonitoringPolicy() const { return _localVmMonitoringPolicy; }
   const Brask::Ref<LocalVmcpPolicy> &GetLocalVmcpPolicy() const { return _localVmcpPolicy; }
   const Brask::Ref<ClusterConfigCache> &GetClusterConfigCache() const { return _clusterConfigCache; }
   const Brask::Ref<LocalIsolationPolicy> &GetLocalIsolationPolicy() const { return _localIsolationPolicy; }
   const Brask::Ref<VmOperations::VmOperationsManager> &GetGlobalVmOpManager() const { return _globalVmOpManager; }
   const Brask::Ref<VmOperations::VmOperationsManager> &GetLocalVmOpManager() const { return _localVmOpManager; }
   const Brask::Ref<VmOperations::VmOperationsManager> &GetVmcpVmOpManager() const { return _vmcpVmOpManager; }

private:
   friend class PolicyManagerTestAccess;
   using ClusterStateHandler = Notifications::NotificationHandler<Notifications::ClusterStateChange>;
   using DumpHandler = Notifications::NotificationHandler<Notifications::DumpStateChange>;

   // Initialize's two halves: every object made (the queue not started yet), then the queue's start
   // and the manager's listeners.
   void MakeObjects();
   void StartObjects();
   // After each batch of the queue, on its worker.
   void RunPendingWork();
   // Undoes the registrations of Initialize.
   void StopListening();

   Brask::Ref<Vask::WorkQueue> _workQueue;
   // The process-wide one.
   Brask::Ref<LocalVmcpPolicy> _localVmcpPolicy;
   Brask::Ref<GlobalPolicy> _globalPolicy;
   Brask::Ref<LocalIsolationPolicy> _localIsolationPolicy;
   Brask::Ref<LocalVmMonitoringPolicy> _localVmMonitoringPolicy;
   Brask::Ref<VmOperations::VmOperationsManager> _globalVmOpManager;
   Brask::Ref<VmOperations::VmOperationsManager> _localVmOpManager;
   // Also receives the reservation results and every cluster state.
   Brask::Ref<VmOperations::VmOperationsManager> _vmcpVmOpManager;
   Brask::Ref<ClusterConfigCache> _clusterConfigCache;
   // Held for the whole dump; ranks above the policies' locks.
   Brask::Ref<ZarvMutex> _lock;
};

}  // namespace Policies
}  // namespace Vask
