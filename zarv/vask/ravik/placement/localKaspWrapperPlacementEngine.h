#pragma once

// The placement engine that runs inside the agent: it queues placement requests, takes all queued
// ones as one batch on a long task of the process pool, builds a fresh instance of the
// resource-balancing library with a snapshot of the cluster in its model for the batch, lets the
// library's initial placement choose hosts and reports one update per request. Everything of a
// batch lives on the batch worker's thread; only the pending list and the processing flag are
// shared with the callers, under the request lock.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "vask/vaskTypes.h"
#include "zarv/lodun/algo/kaspModule.h"
#include "zarv/lodun/algo/kaspVm.h"
#include "zarv/vask/ravik/placement/placementDataSource.h"
#include "zarv/vask/ravik/placement/placementEngine.h"
#include "zarv/vask/ravik/placement/placementManager.h"
#include "zarv/vask/ravik/placement/placementPreparationSteps.h"
#include "zarv/vask/ravik/placement/placementService.h"

class KaspDomainConfig;
class KaspDomainStats;
class KaspFaultMap;
class KaspGroup;
class KaspHost;
class KaspOptions;
class KaspRecommendation;
class KaspSpi;
class KaspVm;
class ZarvMutex;

namespace Tamsk {
namespace Cluster {
class ClusterConfigInfoEx;
class GroupInfo;
class HostGroup;
class RuleInfo;
}  // namespace Cluster
}  // namespace Tamsk

namespace Vask {
namespace Inventory {
class Host;
class Vm;
}  // namespace Inventory

namespace Vmcp {
class VmcpVmReservationManagerImpl;
}  // namespace Vmcp

namespace Placement {

class LocalKaspWrapperPlacementEngine : public PlacementEngineImpl {
public:
   // --- Tables of one batch ---
   // Host id -> its model host; ordered by host id, which decides the nominal host of a VM to place.
   using KaspHostTable = std::map<std::string, Brask::Ref<KaspHost>>;
   // Host id -> the inventory's record, as the data source's full state hands it.
   using InventoryHostTable = std::unordered_map<std::string, Brask::Ref<Inventory::Host>>;
   using VmsByHost = std::unordered_map<std::string, std::vector<Brask::Ref<Inventory::Vm>>>;
   // VM id -> its model VM, and model id -> model VM.
   using KaspVmsByName = std::map<std::string, Brask::Ref<KaspVm>>;
   using KaspVmsById = std::map<uint64_t, Brask::Ref<KaspVm>>;
   using KaspHostsById = std::map<uint64_t, Brask::Ref<KaspHost>>;
   using KaspGroupTable = std::map<uint64_t, Brask::Ref<KaspGroup>>;
   // VM id -> (host id, placement type): pending placements and reservations.
   using HeldVms = PlacementDataSource::ExecutingVms;
   using Batch = std::vector<Brask::Ref<Vask::PlacementRequest>>;
   using NotPlacedList = Pektra::DataArray<Vask::NotPlacedVmInfo>;
   // VM id (as results report it) -> placement type name.
   using TypeTable = std::unordered_map<std::string, std::string>;
   using VmIdSet = std::unordered_set<std::string>;
   using VmList = std::vector<Brask::Ref<Inventory::Vm>>;
   using CompatibleHostTable = std::unordered_map<std::string, std::unordered_set<std::string>>;
   using KaspVmList = std::vector<Brask::Ref<KaspVm>>;
   // One rule: its distinct model VMs (by model id) and whether they are affine.
   using VmVmRule = std::pair<KaspVmsById, bool>;
   using VmVmRules = std::vector<VmVmRule>;
   using Recommendations = KaspRebalanceModule::Recommendations;
   // The restart-priority tiers and readiness records are those the placement service uses too.
   using PriorityTiers = Placement::PriorityTiers;
   using ReadinessRecord = Placement::ReadinessInfo;
   using ReadinessTable = RestartOrdering::Table;

   // VM kinds of CreateKaspVm.
   enum : uint32_t { kVmToPlace = 0, kVmPoweredOn = 1, kVmPending = 2, kVmReserved = 3 };

   // FT states of an inventory VM that the checks look for.
   enum : uint32_t { kFtStateNeedSecondary = 3, kFtStateRunning = 5 };

   static constexpr uint64_t kRootPoolId = 1000000;
   static constexpr uint64_t kFirstVmId = 2000000;

   // --- Requests and batches ---
   explicit LocalKaspWrapperPlacementEngine(const Brask::Ref<PlacementDataSource> &dataSource);
   ~LocalKaspWrapperPlacementEngine() override;

   // Queues the request and starts the worker unless one is posted; always true.
   bool SendPlacementRequest(Vask::PlacementRequest *request) override;
   // The service's request in this engine's form, sent to this engine.
   bool ProcessRequest(PlacementRequestInfo *info) override;
   void ProcessPlacementUpdate(Vask::PlacementUpdate *update) override;
   bool IsLocal() override { return true; }

   // True when none of the VM's dependencies still awaits its readiness.
   bool HasNoWaitingDependencies(const std::string &vmId);
   // Starts the VM's readiness wait, once.
   void NoteReadinessStart(const std::string &vmId);

   // --- Balancing instance, options and model VMs ---
   // A new module, domain, statistics and option set for one batch; kept in _balancingService.
   Brask::Ref<KaspSpi> CreateBalancingInstance();
   Brask::Ref<KaspOptions> BuildKaspOptions();
   // Null when a VM that is not to be placed is not powered on. hostId is empty for kind 0.
   Brask::Ref<KaspVm> CreateKaspVm(uint32_t kind, const Inventory::Vm &vm, const std::string &hostId, uint64_t kaspId,
                                   const KaspHostTable &hosts, const std::unordered_set<std::string> &compatibleHosts,
                                   uint64_t parentPoolId);
   // -1 when the host is not in the table.
   static uint64_t GetKaspHostId(const std::string &hostId, const KaspHostTable &hosts);
   static void PopulateVmVmRules(const VmVmRules &rules);
   // Whether the VM may be placed with this type; otherwise the fault says why. vm is the
   // inventory's copy when it knows the VM.
   bool CheckVmToPlace(KaspSpi &instance, const std::string &vmId, const std::string &placementType,
                       Brask::Ref<Pektra::MethodFault> &fault, Brask::Ref<Inventory::Vm> &vm);
   // A paired FT secondary reports under its primary's name.
   static std::string GetReportedVmName(const KaspVm &vm, const KaspDomainConfig &domain);
   static Tamsk::Cluster::HostGroup *FindHostGroup(Pektra::DataArray<Tamsk::Cluster::GroupInfo> *groups,
                                                   const std::string &name);
   // The ids with this host's cluster id replaced by the inventory's local host id.
   static void TranslateLocalHostIds(const std::vector<std::string> &ids, std::set<std::string> &out);

   // --- Hosts, resource pools, networks, running and held VMs, statistics ---
   Brask::Ref<KaspHost> CreateKaspHost(const Inventory::Host *host, uint64_t kaspId);
   static void BuildHostNetwork(const Inventory::Host &host, KaspHost &kaspHost);
   // Fills groups with the root pool and returns its reference.
   static Brask::Ref<Pektra::MoRef> BuildResourcePools(const InventoryHostTable &inventoryHosts,
                                                       const KaspHostTable &hosts, KaspGroupTable &groups);
   void AddPoweredOnVms(const std::vector<Brask::Ref<Inventory::Vm>> &vms, const Inventory::Host &host,
                        uint64_t parentPoolId, const KaspHostTable &hosts, KaspVmsByName &byName, KaspVmsById &byId,
                        uint64_t &nextVmId);
   void AddHeldVms(bool isPending, const HeldVms &entries, const InventoryHostTable &inventoryHosts,
                   const KaspHostTable &hosts, KaspVmsByName &byName, KaspVmsById &byId, uint64_t &nextVmId);
   void AddStatistics(const KaspHostsById &hosts, const KaspVmsById &vms, uint64_t snapshotTime, KaspDomainStats &stats,
                      KaspDomainConfig &domain);
   // MHz per vCPU times vCPUs, saturated to 32 bits: the option admits any 32-bit value.
   static int32_t CpuDemandMhz(int32_t mhzPerVcpu, int32_t vcpus);

   // --- VMs to place, FT VMs and rules; the balancing run; recommendations and faults ---
   // (built in kaspPlacementSelection.cpp, kaspPlacementRun.cpp and kaspRecommendations.cpp)
   static Brask::Ref<Vask::SimpleHostRecommendation> ConvertRecommendations(KaspSpi &instance,
                                                                            const Recommendations &recommendations,
                                                                            const TypeTable &types);
   static void HandleLodunFault(const KaspFaultMap &faults, const KaspVmList &vms, KaspSpi &instance,
                                const TypeTable &types, NotPlacedList &notPlaced);
   static void RestrictHostsForPass(const std::unordered_set<std::string> &use,
                                    const std::unordered_set<std::string> &avoid, const KaspIdSet &savedCompatible,
                                    const KaspIdSet &savedPreferred, const KaspHostTable &hosts, bool useAll,
                                    KaspVm &vm);

   void CollectVmsToPlace(KaspSpi &instance, const Batch &batch, bool snapshotValid, const VmIdSet &cancelled,
                          NotPlacedList &notPlaced, TypeTable &types, VmList &out);
   void CheckVmFileAccess(const Batch &batch, std::unordered_map<std::string, bool> &accessible);
   void ProcessRestartPriority(const TypeTable &types, const VmIdSet &cancelled, VmList &vms, NotPlacedList &notPlaced);
   void ApplyReadiness(PriorityTiers &tiers, NotPlacedList &notPlaced);
   void UpdateReadiness(const PriorityTiers &tiers);
   void AddReadinessEntry(int32_t priority, const std::string &vmId);
   void ComputeCompatibleHosts(const VmList &vms, const KaspHostTable &hosts, bool restart, CompatibleHostTable &out);
   bool PrepareSecondaryVmObject(const std::string &placementType, const TypeTable &types, const KaspHostTable &hosts,
                                 const Inventory::Vm &primary, NotPlacedList &notPlaced,
                                 CompatibleHostTable &compatible, Brask::Ref<Inventory::Vm> &secondary);
   void AddToBePlacedVmsToSnapshot(KaspSpi &instance, const VmList &vms, const TypeTable &types,
                                   const KaspHostTable &hosts, uint64_t &nextVmId, NotPlacedList &notPlaced,
                                   KaspVmList &out);
   void AddRulesToSnapshot(KaspDomainConfig &domain, const KaspHostTable &hosts, const KaspVmList &vms);
   void ApplyVmHostRule(KaspDomainConfig &domain, Tamsk::Cluster::RuleInfo &rule,
                        Pektra::DataArray<Tamsk::Cluster::GroupInfo> *groups, const KaspHostTable &hosts,
                        const std::set<std::string> &hostNames, const std::set<std::string> &vmNames);

   // The worker: batches until the pending list is empty.
   void ProcessRequests();
   void RunBatch(const Batch &batch);
   bool PlaceBatch(const Batch &batch, Recommendations &recommendations, NotPlacedList &notPlaced, TypeTable &types);
   bool TakeSnapshot(KaspSpi &instance, uint64_t &nextVmId, KaspHostTable &hosts);
   bool RunPlacementPasses(KaspSpi &instance, const KaspVmList &vms, const KaspHostTable &hosts, const TypeTable &types,
                           NotPlacedList &notPlaced, Recommendations &recommendations);
   void InvokeLodunAlgorithmForPlacement(KaspSpi &instance, const KaspVmList &vms, const TypeTable &types,
                                         NotPlacedList &notPlacedLastPass, Recommendations &recommendations);

   // The initial placement a pass runs: the module's own unless a test puts another in its place.
   using MapVmFunction = std::function<uint32_t(KaspRebalanceModule &, const KaspRebalanceModule::Groups &, uint32_t,
                                                Recommendations &, KaspFaultMap &)>;
   static uint32_t ModuleMapVm(KaspRebalanceModule &module, const KaspRebalanceModule::Groups &groups, uint32_t mode,
                               Recommendations &recommendations, KaspFaultMap &faults);
   // Set before the first request; the worker reads it without a lock.
   MapVmFunction mapVm = ModuleMapVm;
   // --- end of the run's block ---

   // The placement module's logger, under the names the engine's files use.
   static Brask::Service::Logger *EngineLogger() { return PlacementLogger(); }
   template <class... A>
   static void Log(int32_t level, const char *format, const A &...args) {
      LogPlacement(level, format, args...);
   }

   // For tests and the batch worker.
   bool IsProcessing() const;
   size_t GetPendingCount() const;
   const Brask::Ref<KaspSpi> &GetBalancingService() const { return _balancingService; }
   ReadinessTable &GetReadinessTable() { return _ordering.GetTable(); }

private:
   Brask::Ref<ZarvMutex> _requestLock;
   Brask::Ref<PlacementDataSource> _dataSource;
   Brask::Ref<Vmcp::VmcpVmReservationManagerImpl> _reservationManager;
   std::vector<Brask::Ref<Vask::PlacementRequest>> _pendingRequests;
   // The readiness table and counters, kept across batches; only the batch worker uses them.
   RestartOrdering _ordering{"KaspPE::ProcessRestartPriority", false};
   bool _processing = false;
   Brask::Ref<KaspSpi> _balancingService;
   // The predicted overheads of the last model VM made, with the host keys (in the table's order)
   // and the overhead they were made from; the snapshot's VMs share them while both are the same.
   struct OverheadTemplate {
      std::vector<std::string> keys;
      uint64_t bytes = 0;
      KaspPredictedOverheadMap overheads;
   } _lastOverheads;
};

}  // namespace Placement
}  // namespace Vask
