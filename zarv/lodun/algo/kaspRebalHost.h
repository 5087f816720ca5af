#pragma once

// The algorithm's what-if state of one model host: the totals of the VMs placed on it, its
// counters and limits, and the capacity check that decides whether a consumer fits.

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "zarv/lodun/algo/kaspObject.h"
#include "zarv/lodun/algo/kaspRebalVm.h"

class KaspOptions;
class KaspDomainStats;
class KaspFaultMap;

// Host states inside the algorithm; only 1 and 6 count as capacity.
enum KaspRebalHostState : uint32_t {
   kKaspHostPoweredOn = 1,
   kKaspHostExcluded = 3,
   kKaspHostPoweredOff = 4,
   kKaspHostStandby = 5,
   kKaspHostPowerOnProposed = 6,
};

constexpr int32_t kKaspNoLimit = 2147483647;

struct KaspHostCapacityState {
   Brask::Ref<KaspHost> host;
   int32_t numVms = 0;
   int32_t numVcpus = 0;
   int32_t numAgentVms = 0;
   int32_t numFtVms = 0;
   int32_t numFtVcpus = 0;
   int32_t freePlimsaMb = 0;
   int64_t memPlacedMb = 0;
   Brask::Ref<KaspNetHost> netHost;
   int32_t maxVms = 0;
   int32_t maxVcpus = 0;
   int32_t requiredAgentVms = 0;
   int32_t maxFtVms = 0;
   int32_t maxFtVcpus = 0;
   int32_t logicalCpus = 0;
   int64_t memHeadroomMb = 0;
   int64_t memOvercommitLimitMb = -1;
   int32_t maxVmsForBalancing = kKaspNoLimit;
};

// What the algorithm supplies to a host's construction.
struct KaspRebalHostSetup {
   const KaspOptions *options = nullptr;
   float avgVmsPerHost = 0.0f;
   int32_t perCoreMhz = 0;  // for the per-vCPU capacity check
   bool networkAware = false;
};

// The capacity side of a host; kept apart so that other providers can share the checks' callers.
class KaspResourceProvider : public KaspObject {
public:
   using KaspObject::KaspObject;
};

// The copyable state of a host wrapper, apart from its counted base.
struct KaspRebalHostFields {
   Brask::Ref<KaspHost> _model;
   uint32_t state = kKaspHostPoweredOn;
   bool networkAware = false;
   int32_t perCoreMhz = 0;
   std::vector<uint32_t> resources;
   static constexpr uint32_t kMaxResources = 5;
   int32_t capacity[kMaxResources] = {};
   int32_t rawCapacity[kMaxResources] = {};
   int32_t demand[kMaxResources] = {};
   int32_t reserved[kMaxResources] = {};
   int32_t hostReservation[kMaxResources] = {};
   int32_t allocated[kMaxResources] = {};
   int32_t figureASum[kMaxResources] = {};
   int32_t figureBSum[kMaxResources] = {};
   float minStable[kMaxResources] = {};
   float peakLoad[kMaxResources] = {};
   std::map<uint64_t, Brask::Ref<KaspRebalVm>> vms;
   int32_t avgUserAvailCpu = 0;
   int32_t avgAvailMem = 0;
   int32_t unreservedMem = 0;
   int32_t usage0 = 0;
   int32_t usage1 = 0;
   int32_t reservedMemMark = 0;
   KaspHostCapacityState capacityState;
};

class KaspRebalHost : public KaspResourceProvider, public KaspRebalHostFields {
public:
   using VmMap = std::map<uint64_t, Brask::Ref<KaspRebalVm>>;

   KaspRebalHost(const Brask::Ref<KaspHost> &host, const KaspRebalHostSetup &setup);
   KaspRebalHost(const KaspRebalHost &other);
   ~KaspRebalHost() override;

   uint32_t GetType() const override { return kKaspTypeHost; }
   // The capacity state's limits from the options and the cluster's VMs per host.
   void SetLimits(const KaspOptions &options, float avgVmsPerHost);
   Brask::Ref<KaspRebalHost> Clone() const;
   // The first id of hostSet that is one of the placed VMs; -1 when none.
   uint64_t FirstCommonHost(const KaspIdSet &vmIds) const;

   void AddVm(const Brask::Ref<KaspRebalVm> &vm, bool withReservations, bool withAllocation);
   void RemoveVm(const Brask::Ref<KaspRebalVm> &vm, bool updateAllocation);
   // The first failing of the fourteen checks decides and leaves its fault.
   bool CanHost(const KaspResourceConsumerInfo &consumer, KaspFaultEntry &fault) const;
   bool CheckReservations(const KaspResourceConsumerInfo &consumer, KaspFaultEntry &fault, bool checkAllocated) const;
   uint32_t GetPowerFlag() const { return _model->_powerFlag; }
   float GetNormalizedLoad(uint32_t resource, bool useRaw, int32_t delta) const;

   void Reset();
   void RecomputeTotals();
   // Recomputes the allocated totals from the placed VMs (as AddVm with the allocation flag).
   void RecomputeAllocated();
   bool IsOverReserved(float ratios[kMaxResources]) const;
   bool IsHostReservationViolated() const;
   bool IsAdmissible(bool checkAffinity) const;
   // Takes the statistics' figures; false when the host has none or reports no CPU or memory.
   bool InitStats(KaspDomainStats &stats);

   const Brask::Ref<KaspHost> &GetModelHost() const { return _model; }

   std::atomic<bool> flag{false};

private:
   void LowerMinStable(uint32_t resource, float secs);
   void RecomputeMinStable(uint32_t resource);
};
