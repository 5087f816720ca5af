#pragma once

// What takes resources from a host inside the balancing algorithm: a single VM or a group of VMs
// handled together, with the allocation records entitlements are distributed into and the host
// check every consumer runs before it goes onto a host.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "zarv/lodun/algo/kaspFault.h"
#include "zarv/lodun/algo/kaspIdSet.h"

class KaspHost;
class KaspVm;
class KaspNetVm;
class KaspRebalHost;
class KaspRebalVm;
class KaspAffinGroupInfo;

// Placement states of a consumer.
enum KaspConsumerState : uint32_t {
   kKaspRunning = 1,
   kKaspNotPlaceable = 2,
   kKaspNotPlaceable3 = 3,
   kKaspHasTarget = 4,
   kKaspToPlace = 5,
   kKaspStaysPut = 6,
};

enum KaspConsumerKind : uint32_t { kKaspConsumerVm = 0, kKaspConsumerAffinGroup = 1, kKaspConsumerAffinSet = 2 };

// Allocation kinds 0..4 are CPU (MHz), 5..10 memory (MB).
constexpr uint32_t kKaspAllocKinds = 11;
constexpr uint32_t kKaspFirstMemKind = 5;

// One kind's record; kinds that lack a field leave it at 0.
struct KaspAllocRecord {
   int32_t max = 0;
   int32_t min = 0;
   int32_t entitled = 0;
   int32_t shares = 0;
   float active = 0.0f;  // kinds 0, 5, 6, 8, 9, 10
   int32_t cap = 0;  // kind 3
   float idleTax = 0.0f;  // kinds 0, 5, 6, 8, 9, 10
   int32_t cap2 = 0;  // kinds 9, 10
};

struct KaspAllocation {
   KaspAllocRecord records[kKaspAllocKinds];
};

// A kind above 9 selects the record of kind 10.
KaspAllocRecord &GetAllocationRecord(KaspAllocation &block, uint32_t kind);
const KaspAllocRecord &GetAllocationRecord(const KaspAllocation &block, uint32_t kind);

// The per-VM figures of consumers that stand for VMs; a group answers the sums over its members.
class KaspVmConsumer {
public:
   virtual uint32_t GetFtCount() const = 0;
   virtual int32_t GetAllocationEntry(uint32_t kind) const = 0;
   virtual int32_t GetReservationOn(bool isMemory, const KaspHost *modelHost) const = 0;
   virtual int32_t GetVcpuCount() const = 0;
   virtual bool IsAgentVm() const = 0;

protected:
   ~KaspVmConsumer() = default;
};

class KaspResourceConsumerInfo : public virtual Brask::Object {
public:
   struct ById {
      bool operator()(const Brask::Ref<KaspResourceConsumerInfo> &a,
                      const Brask::Ref<KaspResourceConsumerInfo> &b) const {
         return a->GetId() < b->GetId();
      }
   };
   using MemberSet = std::set<Brask::Ref<KaspResourceConsumerInfo>, ById>;

   virtual Brask::Ref<KaspResourceConsumerInfo> CloneConsumer() const = 0;
   virtual uint64_t GetHost() const = 0;
   virtual uint32_t GetKind() const = 0;
   virtual bool IsModelState3() const = 0;
   virtual bool IsPinned() const = 0;
   virtual bool IsMovable() const { return state == kKaspHasTarget; }
   virtual bool IsRelocating() const { return state == kKaspHasTarget || relocating; }
   virtual void SetTargetHost(uint64_t hostId) = 0;
   virtual uint64_t GetCurrentHost() const = 0;
   virtual bool CheckPlacement(const KaspRebalHost &host, KaspFaultEntry &fault) const = 0;
   virtual bool AllowsHost(const KaspRebalHost &) const { return true; }
   virtual int32_t GetModelReservation(uint32_t resource) const = 0;
   virtual int32_t GetReservationOnHost(uint32_t resource, const KaspRebalHost &host) const = 0;
   virtual int32_t GetAllocation(bool isMemory) const = 0;
   virtual bool IsBeingPlaced() const { return state == kKaspToPlace; }
   virtual bool IsFaultTolerant() const = 0;
   virtual int32_t GetEntitlement(bool isMemory) const = 0;
   virtual int32_t GetEntitlement2(bool isMemory) const { return GetEntitlement(isMemory); }
   virtual uint32_t GetFigureA(uint32_t resource) const { return figureA[resource]; }
   virtual uint32_t GetFigureB(uint32_t resource) const { return figureB[resource]; }
   virtual uint32_t GetResourceFigure(uint32_t) const { return 0; }
   virtual float GetMigrationSecs() const = 0;
   virtual bool HasId(uint64_t vmId) const = 0;
   virtual uint32_t GetUsageFigure(bool isMemory) const = 0;
   virtual void SetMarked(uint8_t flag) { marked = flag; }
   virtual bool IsMarkedOrPinned() const { return marked != 0 ? true : IsPinned(); }
   virtual uint64_t GetId() const = 0;
   virtual bool IsStayPut() const { return state == kKaspStaysPut; }
   virtual const KaspIdSet &GetCompatibleHosts() const = 0;
   virtual const KaspIdSet &GetCompatibleHostsNoHardRules() const = 0;
   virtual const KaspIdSet &GetAffineVms() const = 0;
   virtual const std::string &GetName() const = 0;
   virtual KaspAffinGroupInfo *GetAffinGroup() const = 0;
   virtual bool IsUnplacedInitial() const = 0;
   virtual KaspVm *GetModelVm() const = 0;
   virtual uint32_t GetBalancingMode() const = 0;
   virtual uint64_t GetPendingHost() const = 0;
   virtual const KaspIdSet &GetIncompatibleVms() const = 0;

   // The VMs the consumer stands for, in ascending id: a VM itself, a group its members. A VM
   // does not hold itself in members, which would keep it alive through its own reference.
   std::vector<KaspRebalVm *> MemberVms() const;
   // The consumer's second interface, or none.
   const KaspVmConsumer *AsVmConsumer() const { return dynamic_cast<const KaspVmConsumer *>(this); }

   MemberSet members;
   uint32_t state = kKaspRunning;
   bool relocating = false;
   uint8_t marked = 0;
   uint32_t figureA[5] = {0, 0, 0, 0, 0};
   uint32_t figureB[5] = {0, 0, 0, 0, 0};
};

// The host check of a consumer: pinned to its current host, compatible hosts, incompatible VMs
// already on the host, migration conflicts; the first failure leaves its fault.
bool CheckPlacement(const KaspResourceConsumerInfo &consumer, const KaspRebalHost &host,
                    const KaspIdSet &compatibleHosts, const KaspIdSet &incompatibleVms,
                    const KaspIdSet &migrationConflicts, bool pinned, KaspFaultEntry &fault);
