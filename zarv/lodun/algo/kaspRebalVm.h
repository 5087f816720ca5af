#pragma once

// The algorithm's what-if state of one model VM: its demand as the statistics give it, its
// allocation block, migration cost and the host sets the placement passes use. The model VM
// itself is never changed here except for its two demand figures, written once at construction.

#include <cstdint>
#include <string>

#include "zarv/lodun/algo/kaspObject.h"
#include "zarv/lodun/algo/kaspResourceConsumer.h"

class KaspOptions;
struct KaspObjectStats;

// What the algorithm supplies to a VM's construction.
struct KaspRebalVmSetup {
   const KaspOptions *options = nullptr;
   // Of the VM's host; for a VM being placed of its pending host, else the cluster average.
   int32_t perCoreMhz = 0;
   bool domainFlag = false;  // the domain's proactive demand applies
   bool balancesCpuAndMem = true;  // running VMs take their demand from the statistics
   int32_t memGrowthMb = 0;
   uint32_t migrationNetFigure = 0;  // of the VM's current host
   const KaspIdSet *quarantinedHosts = nullptr;
};

// The copyable state of a VM wrapper, apart from its counted bases.
struct KaspRebalVmFields {
   Brask::Ref<KaspVm> _vm;
   KaspAlloc::Block allocRecords[2];  // CPU, memory, as the model has them
   uint64_t currentHostId = kKaspNoId;  // the model's, until the run assigns the VM a host
   uint64_t targetHostId = kKaspNoId;
   bool hasTarget = false;
   KaspNode *group = nullptr;  // the pool node; the algorithm's tree holds the counts
   KaspAffinGroupInfo *affinGroup = nullptr;  // owned by the algorithm's affinity structures
   KaspIdSet affineVms;

   int32_t cpuDemand = 0;
   int32_t cpuHistory[4] = {0, 0, 0, 0};
   uint32_t cpuUsage = 0;
   uint32_t m0 = 0;
   uint32_t m3 = 0;
   uint32_t memStat = 0;  // m5
   uint32_t memFigure48 = 0;  // m8
   int32_t memDemand = 0;
   int32_t memHistory[4] = {0, 0, 0, 0};
   float stableSecs[2] = {0.0f, 0.0f};
   int32_t cpuStandby = 0;
   int32_t memStandby = 0;
   bool hasProactiveDemand = false;
   bool domainFlag = false;
   int32_t net[4] = {0, 0, 0, 0};
   int32_t memGrowthMb = 0;
   KaspAllocation allocation;

   int32_t migrationSecs = 0;
   int32_t downtimeMs = 0;

   KaspIdSet overrideHosts;
   KaspIdSet nonQuarantinedPreferred;
   KaspIdSet quarantineExempt;
   bool softRulesEnforced = false;
   bool useNonQuarantined = false;
   bool quarantineCorrected = false;
};

class KaspRebalVm final : public KaspResourceConsumerInfo,
                          public KaspVmConsumer,
                          public KaspNode,
                          public KaspRebalVmFields {
public:
   // stats may be null: the VM then has no figures of its own.
   KaspRebalVm(const Brask::Ref<KaspVm> &vm, const KaspObjectStats *stats, const KaspRebalVmSetup &setup);
   KaspRebalVm(const KaspRebalVm &other);
   ~KaspRebalVm() override;

   Brask::Ref<KaspRebalVm> Clone() const;
   Brask::Ref<KaspResourceConsumerInfo> CloneConsumer() const override;

   // Consumer operations.
   uint64_t GetHost() const override;
   uint32_t GetKind() const override { return kKaspConsumerVm; }
   bool IsModelState3() const override { return GetBalancingMode() == 3; }
   bool IsPinned() const override { return GetBalancingMode() == 0; }
   void SetTargetHost(uint64_t hostId) override;
   uint64_t GetCurrentHost() const override;
   bool CheckPlacement(const KaspRebalHost &host, KaspFaultEntry &fault) const override;
   int32_t GetModelReservation(uint32_t resource) const override;
   int32_t GetReservationOnHost(uint32_t resource, const KaspRebalHost &host) const override;
   int32_t GetAllocation(bool isMemory) const override;
   bool IsFaultTolerant() const override;
   int32_t GetEntitlement(bool isMemory) const override;
   float GetMigrationSecs() const override { return static_cast<float>(migrationSecs); }
   bool HasId(uint64_t vmId) const override { return vmId == _id; }
   uint32_t GetUsageFigure(bool isMemory) const override;
   uint64_t GetId() const override { return _id; }
   const KaspIdSet &GetCompatibleHosts() const override;
   const KaspIdSet &GetCompatibleHostsNoHardRules() const override;
   const KaspIdSet &GetAffineVms() const override { return affineVms; }
   const std::string &GetName() const override { return _name; }
   KaspAffinGroupInfo *GetAffinGroup() const override { return affinGroup; }
   bool IsUnplacedInitial() const override;
   KaspVm *GetModelVm() const override { return _vm.GetPtr(); }
   uint32_t GetBalancingMode() const override;
   uint64_t GetPendingHost() const override;
   const KaspIdSet &GetIncompatibleVms() const override;
   uint32_t GetResourceFigure(uint32_t resource) const override;

   // The VM-consumer interface.
   uint32_t GetFtCount() const override { return IsFaultTolerant() ? 1 : 0; }
   int32_t GetAllocationEntry(uint32_t kind) const override;
   int32_t GetReservationOn(bool isMemory, const KaspHost *modelHost) const override;
   int32_t GetVcpuCount() const override;
   bool IsAgentVm() const override;

   // Node operations.
   uint32_t GetType() const override { return kKaspTypeVm; }
   int32_t GetSize(uint32_t resource) const override;
   int32_t GetReservation(uint32_t resource) const override { return GetModelReservation(resource); }

   // Figures of the model and the statistics.
   uint32_t GetMemFigure3() const { return m3; }
   uint32_t GetMemFigure0() const { return m0; }
   uint32_t GetMemFigure8() const { return memFigure48; }
   int32_t GetMemOverheadMb() const;
   int32_t GetMemReservationMb() const;
   float GetDowntimeMs() const { return static_cast<float>(downtimeMs); }
   int32_t GetMemSizeMb() const;
   uint32_t GetPlimsaReservationMb() const;
   const Brask::Ref<KaspNetVm> &GetNetVm() const;
   const KaspIdSet &GetPreferredHosts() const;
   int32_t GetNet(uint32_t i) const { return net[i]; }
   float GetStableSecs(uint32_t resource) const { return stableSecs[resource == 0 ? 0 : 1]; }

   bool UsesProactiveDemand() const { return domainFlag && hasProactiveDemand; }
   // The demand of history window w (0..3) for resource r, capped by the kind-0 or kind-6
   // entitlement.
   int32_t WindowDemand(uint32_t w, uint32_t r) const;
   void SetGroup(KaspNode *node) { group = node; }
   void SetAffinGroup(KaspAffinGroupInfo *info) { affinGroup = info; }
   // Leaves the affinity group the VM is in for info, whose member it becomes.
   void MoveToGroup(KaspAffinGroupInfo *info);

private:
   void InitDemand(const KaspObjectStats *stats, const KaspRebalVmSetup &setup);
   void InitMigrationCost(const KaspRebalVmSetup &setup);
};
