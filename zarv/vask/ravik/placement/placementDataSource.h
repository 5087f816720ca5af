#pragma once

// What the placement engines may know of the cluster. Engines never touch the inventory, the
// record repository or the policy settings themselves: they ask the one data source the placement
// manager gives them, which takes the manager's lock each answer needs for that answer only.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tamsk/lib/brask/main/functor.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/vask/ravik/interfaces/clusterOptions.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/placement/placementManager.h"

namespace Vask {

namespace Inventory {
class Host;
class Vm;
}  // namespace Inventory

namespace Placement {

class PlacementDataSource : public Brask::ObjectImpl {
public:
   using Hosts = std::unordered_map<std::string, Brask::Ref<Inventory::Host>>;
   using VmsByHost = std::unordered_map<std::string, std::vector<Brask::Ref<Inventory::Vm>>>;
   // Agent VM id -> its host.
   using AgentVms = std::unordered_map<std::string, std::string>;
   using CompatHostSets = Inventory::InventoryManagerImpl::CompatHostSets;
   using HostSet = std::unordered_set<std::string>;
   using VmSet = std::unordered_set<std::string>;
   using ExecutingVms = PlacementManager::ExecutingVms;

   // Restart priorities beyond the settings' 0..5: every fault-tolerance placement, and agent VMs,
   // which start before everything else.
   static constexpr uint32_t kFtRestartPriority = 6;
   static constexpr uint32_t kAgentVmRestartPriority = 7;

   ~PlacementDataSource() override = default;

   // The inventory's placement snapshot.
   virtual void GetAllState(Hosts &hosts, VmsByHost &vmsByHost, AgentVms &agentVms) = 0;
   // A private copy of the VM; isAgentVm is left alone when the VM is unknown.
   virtual bool GetVm(const std::string &vmId, Brask::Ref<Inventory::Vm> &vm, bool &isAgentVm) = 0;
   virtual int32_t GetRequiredAgentVmCount() = 0;
   // Restart compatibility when restart is true, live-migration compatibility otherwise.
   virtual void GetCompatibleHosts(const VmSet &vmIds, bool restart, CompatHostSets &out) = 0;
   virtual void GetRestartPriority(const std::string &vmId, bool &restartEnabled, uint32_t &priority) = 0;
   virtual uint32_t GetFtRestartPriority(const std::string &vmId, uint32_t defaultPriority) = 0;
   // The settings' priorities only (no agent-VM or fault-tolerance adjustment); entries are added
   // or overwritten.
   virtual void GetRestartPriorities(const VmSet &vmIds, std::unordered_map<std::string, bool> &restartEnabled,
                                     std::unordered_map<std::string, uint32_t> &priorities) = 0;
   // 0 none, 1 powered on, 2 guest heartbeat green, 3 application heartbeat green.
   virtual uint32_t GetReadinessCondition(const std::string &vmId) = 0;
   virtual bool IsVmReady(const std::string &vmId) = 0;
   // Seconds.
   virtual uint32_t GetReadinessTimeout(const std::string &vmId) = 0;
   virtual uint32_t GetReadinessPostDelay(const std::string &vmId) = 0;
   // The VMs that must be ready first; out is left alone for a VM without dependencies.
   virtual void GetVmDependencies(const std::string &vmId, std::vector<std::string> &out) = 0;
   virtual void SetReadinessOrderingEnabled(bool enabled) = 0;
   virtual bool IsReadinessOrderingEnabled() = 0;
   // This host appears under the inventory's local host id.
   virtual void GetFailoverHosts(HostSet &out) = 0;
   // The VMs with a running execution attempt.
   virtual void GetPendingPlacements(ExecutingVms &out) = 0;
   // The hosts where earlier attempts of the VM's placement type ran; typeNames maps VM ids to
   // placement type names. InvalidArgumentException for a name that is no placement type.
   virtual void GetNotPreferredHosts(const VmSet &vmIds, const std::unordered_map<std::string, std::string> &typeNames,
                                     std::unordered_map<std::string, HostSet> &out) = 0;
   // Kept for the engines; the data source never calls it.
   virtual void SetCallback(const Brask::Functor<void> &callback) = 0;
   virtual void GetClusterOptions(Vask::ClusterOptions &out) = 0;
};

// 0 for "none" and every name it does not know.
uint32_t ParseReadinessCondition(const std::string &condition);

class PlacementManagerImpl::PlacementDataSourceImpl : public PlacementDataSource {
public:
   PlacementDataSourceImpl(const Brask::Ref<PlacementManagerImpl> &owner,
                           const Brask::Ref<Inventory::InventoryManagerImpl> &inventory);
   ~PlacementDataSourceImpl() override;

   void GetAllState(Hosts &hosts, VmsByHost &vmsByHost, AgentVms &agentVms) override;
   bool GetVm(const std::string &vmId, Brask::Ref<Inventory::Vm> &vm, bool &isAgentVm) override;
   int32_t GetRequiredAgentVmCount() override;
   void GetCompatibleHosts(const VmSet &vmIds, bool restart, CompatHostSets &out) override;
   void GetRestartPriority(const std::string &vmId, bool &restartEnabled, uint32_t &priority) override;
   uint32_t GetFtRestartPriority(const std::string &vmId, uint32_t defaultPriority) override;
   void GetRestartPriorities(const VmSet &vmIds, std::unordered_map<std::string, bool> &restartEnabled,
                             std::unordered_map<std::string, uint32_t> &priorities) override;
   uint32_t GetReadinessCondition(const std::string &vmId) override;
   bool IsVmReady(const std::string &vmId) override;
   uint32_t GetReadinessTimeout(const std::string &vmId) override;
   uint32_t GetReadinessPostDelay(const std::string &vmId) override;
   void GetVmDependencies(const std::string &vmId, std::vector<std::string> &out) override;
   void SetReadinessOrderingEnabled(bool enabled) override;
   bool IsReadinessOrderingEnabled() override;
   void GetFailoverHosts(HostSet &out) override;
   void GetPendingPlacements(ExecutingVms &out) override;
   void GetNotPreferredHosts(const VmSet &vmIds, const std::unordered_map<std::string, std::string> &typeNames,
                             std::unordered_map<std::string, HostSet> &out) override;
   void SetCallback(const Brask::Functor<void> &callback) override;
   void GetClusterOptions(Vask::ClusterOptions &out) override;

   // The manager and the data source hold each other for the life of the process; a manager that
   // goes away (tests) breaks the cycle through this.
   void ReleaseOwner();

private:
   Brask::Ref<PlacementManagerImpl> _owner;
   Brask::Ref<Inventory::InventoryManagerImpl> _inventory;
   Brask::Functor<void> _callback;
   std::atomic<bool> _readinessOrderingEnabled{false};
};

}  // namespace Placement
}  // namespace Vask
