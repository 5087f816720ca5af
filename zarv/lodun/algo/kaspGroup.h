#pragma once

// Resource-pool groups of the model and the check that makes the reservations of a resource tree
// fit before a placement run.

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <utility>

#include "zarv/lodun/algo/kaspObject.h"

class KaspFaultMap;
class KaspVm;

// The working record of one capacity check.
struct KaspReservationSum {
   int32_t _effectiveMin[kKaspNumResources] = {0, 0, 0, 0, 0};  // what the subtree really claims
   int32_t _vmMin[kKaspNumResources] = {0, 0, 0, 0, 0};  // the VMs' own reservations only
   std::list<Brask::Ref<KaspVm>> _poweringOnVms;  // powering on without a host yet
};

class KaspGroup : public KaspNode {
public:
   using KaspNode::KaspNode;
   ~KaspGroup() override;

   struct HostAlloc {
      bool flag = false;
      KaspAlloc alloc;
   };

   uint32_t GetType() const override { return kKaspTypeGroup; }
   int32_t GetSize(uint32_t resource) const override { return resource == kKaspCpu ? 4 : 16384; }
   int32_t GetReservation(uint32_t resource) const override;
   void Dump(FILE *file) const override;
   bool Read(FILE *file) override;

   void AddChild(KaspNode *node);
   bool RemoveChild(KaspNode *node);
   int32_t GetAvailableReservation(uint32_t resource, bool alwaysIncludeParent) const;
   int32_t GetUnreserved(uint32_t resource, bool alwaysIncludeParent) const {
      return GetAvailableReservation(resource, alwaysIncludeParent);
   }

   void CheckAndFix(KaspReservationSum &out, KaspFaultMap &faults);
   bool RemovePoweringOnVms(const int32_t cap[kKaspNumResources], KaspReservationSum &sum, KaspFaultMap &faults);
   bool RepairRedGroup(uint32_t resource, int32_t cap, KaspReservationSum &sum);
   void ScaleChildrenReservations(uint32_t resource, double factor);

   std::map<uint64_t, Brask::Ref<KaspNode>> _children;  // by id
   std::map<uint64_t, HostAlloc> _curAllocOnHost;
   std::map<uint64_t, std::pair<int32_t, int32_t>> _usageById;

private:
   // Step 2 of the check: the children's sums into acc and their usage into _usageById.
   void SumChildren(KaspReservationSum &acc, KaspFaultMap &faults);
   int32_t ChildrenReservation(uint32_t resource) const;
   int8_t Expandable(uint32_t resource) const { return _alloc.blocks[resource == kKaspCpu ? 0 : 1].expandable; }
   const KaspAlloc::Block &Block(uint32_t resource) const { return _alloc.blocks[resource == kKaspCpu ? 0 : 1]; }
   KaspAlloc::Block &Block(uint32_t resource) { return _alloc.blocks[resource == kKaspCpu ? 0 : 1]; }
};
