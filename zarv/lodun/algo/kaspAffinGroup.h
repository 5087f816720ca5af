#pragma once

// VMs bound by affinity rules, handled as one consumer: an affinity group of VMs, and an affinity
// set made of several groups that the spare-capacity passes use.

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "zarv/lodun/algo/kaspObject.h"
#include "zarv/lodun/algo/kaspRebalVm.h"

class KaspAffinGroupInfo : public KaspResourceConsumerInfo, public KaspObject {
public:
   KaspAffinGroupInfo();
   ~KaspAffinGroupInfo() override;

   Brask::Ref<KaspResourceConsumerInfo> CloneConsumer() const override { return nullptr; }
   uint64_t GetHost() const override;
   uint32_t GetKind() const override { return kKaspConsumerAffinGroup; }
   bool IsModelState3() const override;
   bool IsPinned() const override;
   bool IsMovable() const override;
   bool IsRelocating() const override;
   void SetTargetHost(uint64_t hostId) override;
   uint64_t GetCurrentHost() const override;
   bool CheckPlacement(const KaspRebalHost &host, KaspFaultEntry &fault) const override;
   bool AllowsHost(const KaspRebalHost &host) const override;
   int32_t GetModelReservation(uint32_t) const override { return 0; }
   int32_t GetReservationOnHost(uint32_t resource, const KaspRebalHost &host) const override;
   int32_t GetAllocation(bool isMemory) const override;
   bool IsBeingPlaced() const override;
   bool IsFaultTolerant() const override;
   int32_t GetEntitlement(bool isMemory) const override;
   uint32_t GetFigureA(uint32_t resource) const override;
   uint32_t GetFigureB(uint32_t resource) const override;
   uint32_t GetResourceFigure(uint32_t resource) const override;
   float GetMigrationSecs() const override;
   bool HasId(uint64_t vmId) const override;
   uint32_t GetUsageFigure(bool isMemory) const override;
   void SetMarked(uint8_t flag) override;
   bool IsMarkedOrPinned() const override;
   uint64_t GetId() const override;
   bool IsStayPut() const override;
   const KaspIdSet &GetCompatibleHosts() const override { return compatibleHosts; }
   const KaspIdSet &GetCompatibleHostsNoHardRules() const override { return compatibleHostsNoHardRules; }
   const KaspIdSet &GetAffineVms() const override { return pendingAffineVms; }
   const std::string &GetName() const override;
   KaspAffinGroupInfo *GetAffinGroup() const override { return nullptr; }
   bool IsUnplacedInitial() const override;
   KaspVm *GetModelVm() const override { return nullptr; }
   uint32_t GetBalancingMode() const override { return 0; }
   uint64_t GetPendingHost() const override { return 0; }
   // A group has no model VM; the union of its members' sets stands in.
   const KaspIdSet &GetIncompatibleVms() const override { return incompatibleVms; }
   uint32_t GetType() const override { return 4; }

   virtual void AddMember(const Brask::Ref<KaspResourceConsumerInfo> &consumer);
   virtual void RemoveMember(const Brask::Ref<KaspResourceConsumerInfo> &consumer, bool rebuild);
   virtual void SetCompatibleHosts(const KaspIdSet &hosts) { compatibleHosts = hosts; }
   virtual const KaspIdSet &GetMemberIds() const { return memberIds; }
   virtual void MergeMemberSets(const KaspResourceConsumerInfo &member);

   KaspIdSet memberIds;
   KaspIdSet compatibleHosts;
   KaspIdSet compatibleHostsNoHardRules;
   KaspIdSet incompatibleVms;
   KaspIdSet migrationConflicts;
   KaspIdSet pendingAffineVms;

protected:
   template <class F>
   bool Any(F f) const;
   template <class F>
   bool All(F f) const;
   template <class F>
   uint32_t Sum(F f) const;
};

// A group whose members are VMs; its VM figures are the sums over the members.
class KaspVmAffinGroupInfo : public KaspAffinGroupInfo, public KaspVmConsumer {
public:
   uint32_t GetMemFigure3() const;
   uint32_t GetMemFigure0() const;
   uint32_t GetMemFigure8() const;
   uint32_t GetFtCount() const override;
   int32_t GetAllocationEntry(uint32_t kind) const override;
   int32_t GetReservationOn(bool isMemory, const KaspHost *modelHost) const override;
   int32_t GetVcpuCount() const override;
   bool IsAgentVm() const override;
   int32_t GetMemOverheadMb() const;
   int32_t GetMemReservationMb() const;
   float GetDowntimeMs() const;
   int32_t GetNet(uint32_t i) const;

private:
   template <class F>
   int32_t SumVms(F f) const;
};

class KaspAffinSetInfo : public KaspAffinGroupInfo {
public:
   struct BySizeThenId {
      bool operator()(const Brask::Ref<KaspAffinGroupInfo> &a, const Brask::Ref<KaspAffinGroupInfo> &b) const;
   };
   using GroupSet = std::multiset<Brask::Ref<KaspAffinGroupInfo>, BySizeThenId>;

   explicit KaspAffinSetInfo(const GroupSet &groups);

   uint64_t GetHost() const override;
   uint32_t GetKind() const override { return kKaspConsumerAffinSet; }

   GroupSet groups;
};

// The group a consumer joins on host: the group of an affine VM already there, or a new empty
// group when the consumer is a VM whose own group has two members or more; else none.
Brask::Ref<KaspAffinGroupInfo> FindOrCreateFor(const KaspResourceConsumerInfo &consumer,
                                               const std::map<uint64_t, Brask::Ref<KaspRebalVm>> &vms, uint64_t hostId);
void RemoveGroup(KaspAffinSetInfo &set, const Brask::Ref<KaspAffinGroupInfo> &group);
// Drops the groups that may not count as spare capacity on the host; true when one was filtered.
bool FilterNonSpareGroups(KaspAffinSetInfo &set, uint64_t hostId);
// Every known affine VM of the consumer that is not an unplaced initial VM is on the host.
bool AffineVmsOnHost(const KaspResourceConsumerInfo &consumer, uint64_t hostId,
                     const std::map<uint64_t, Brask::Ref<KaspRebalVm>> &vms);
