/*
 * Builds the algorithm's working picture of one VM and answers the placement passes' questions
 * about it. The constructor copies the state the passes may change, turns the statistics into
 * demand figures and then estimates what a migration would cost. Later calls read a mix of those
 * copies and of the model VM behind _vm, which clones share. Entitlements are read from the
 * allocation block but not filled in here, so WindowDemand, GetEntitlement and GetAllocation
 * depend on a distribution having run first.
 */
#include "zarv/lodun/algo/kaspRebalVm.h"

#include <algorithm>
#include <cmath>

#include "zarv/lodun/algo/kaspAffinGroup.h"
#include "zarv/lodun/algo/kaspDomainStats.h"
#include "zarv/lodun/algo/kaspOptions.h"
#include "zarv/lodun/algo/kaspRebalHost.h"
#include "zarv/lodun/algo/kaspVm.h"

namespace {

// Rounds up to whole megabytes: 1 byte and 1048576 bytes both give 1, and 1048577 bytes give 2.
int32_t Mb(int64_t bytes) { return static_cast<int32_t>((bytes + 0xFFFFF) >> 20); }
int32_t Trunc(float v) { return static_cast<int32_t>(v); }

// The memory figures of the statistics that the demand formulas combine, all in MB.
struct MemFigures {
   int32_t m0, m1, m3, m5, m67, m8;
   int32_t size;  // memory size plus overhead
   int32_t overhead;
   int32_t floor;  // the reservation that active memory is held to, when one is set
   int32_t pct;  // share of idle memory counted as demand

   int32_t Consumed() const { return m0 + m5 + m67 - m3; }

   // Turns a sampled figure v into demand without overhead. With m0 = 1000, m67 = 200 and m3 =
   // 100, active is 1100. A v of 1500 gives 1400, because v less m3 exceeds active; a v of 1150
   // gives 1100 and a v of 800 stays 800. The size caps the result.
   int32_t Base(int32_t v) const {
      int32_t active = m0 + m67 - m3;
      int32_t above = std::max(v - m3, 0);
      int32_t r = above > active ? above : std::min(active, v);
      return std::min(r, size);
   }

   // Adds the overhead and a percentage of the idle memory to a Base result. With Consumed() at
   // 2000, b at 800, no floor, an overhead of 100 and pct at 25, idle is 1200 and the result is
   // 800 + 100 + 300 = 1200. The floor lifts b no higher than m1. An idle figure of zero or less
   // adds nothing.
   int32_t WithIdle(int32_t b) const {
      int32_t x = std::max(b, std::min(m1, floor));
      int32_t idle = Consumed() - x;
      int32_t share = idle >= 1 ? static_cast<int32_t>(pct / 100.0 * idle) : 0;
      return x + overhead + share;
   }
};

}  // namespace

KaspRebalVm::KaspRebalVm(const Brask::Ref<KaspVm> &vm, const KaspObjectStats *stats, const KaspRebalVmSetup &setup)
    : KaspNode(vm->_id, vm->_moRef, vm->_name, nullptr, KaspResourceConfigSpec()) {
   _vm = vm;
   currentHostId = vm->_currentHostId;
   _alloc = vm->_alloc;
   allocRecords[0] = vm->_alloc.blocks[0];
   allocRecords[1] = vm->_alloc.blocks[1];
   state = vm->_state;
   affineVms = vm->_affineVMs;
   domainFlag = setup.domainFlag;
   memGrowthMb = setup.memGrowthMb;
   // GetCompatibleHosts returns this set when useNonQuarantined is on, so it has to be filled even
   // when no quarantine applies.
   if (state == kKaspStaysPut || !setup.quarantinedHosts) {
      nonQuarantinedPreferred = vm->_preferredHosts;
   } else {
      KaspIdSet::DifferenceInto(nonQuarantinedPreferred, vm->_preferredHosts, *setup.quarantinedHosts);
   }
   // Needs state to be set already, and must run before InitMigrationCost, whose last fallback
   // divides the m0 that is read here.
   InitDemand(stats, setup);
   InitMigrationCost(setup);
}

// The node base is rebuilt from an empty spec, which is why _alloc is assigned in the body. The
// field block brings the raw group and affinGroup pointers along, so a clone points into the
// source's structures until its owner resets them.
KaspRebalVm::KaspRebalVm(const KaspRebalVm &other)
    : KaspResourceConsumerInfo(other),
      KaspNode(other._id, other._moRef, other._name, other._parent, KaspResourceConfigSpec()),
      KaspRebalVmFields(other) {
   _alloc = other._alloc;
}

KaspRebalVm::~KaspRebalVm() = default;

Brask::Ref<KaspRebalVm> KaspRebalVm::Clone() const { return Brask::MakeRef<KaspRebalVm>(*this); }

Brask::Ref<KaspResourceConsumerInfo> KaspRebalVm::CloneConsumer() const { return Clone(); }

void KaspRebalVm::InitDemand(const KaspObjectStats *stats, const KaspRebalVmSetup &setup) {
   const KaspVm &vm = *_vm;
   // A VM not yet placed has no history, so it is taken to use its full size in each window: 4
   // vCPUs at 2500 MHz ask for 10000 MHz, along with the whole configured memory.
   if (state == kKaspToPlace) {
      int32_t cpu = vm._numVcpus * setup.perCoreMhz;
      int32_t mem = vm._memSizeMb;
      cpuDemand = cpu;
      memDemand = mem;
      for (int i = 0; i < 4; ++i) {
         cpuHistory[i] = cpu;
         memHistory[i] = mem;
      }
      figureA[0] = figureB[0] = static_cast<uint32_t>(cpu);
      figureA[1] = figureB[1] = static_cast<uint32_t>(mem);
      // Written to the shared model VM, where GetResourceFigure reads it back for this wrapper and
      // its clones.
      _vm->_cpuDemandFigure = static_cast<uint32_t>(cpu);
      _vm->_memDemandFigure = static_cast<uint32_t>(mem);
      return;
   }
   if ((state != kKaspRunning && state != kKaspHasTarget) || !setup.balancesCpuAndMem) {
      // Stays put, or an agent VM that is not placeable: it asks for nothing.
      return;
   }
   LodunDerivedVmStats none;
   const LodunDerivedVmStats &d = stats ? stats->derived : none;
   auto cpuCounter = [&](int i) { return stats ? stats->vmStats.cpu[i].load() : 0; };
   auto memCounter = [&](int i) { return stats ? stats->vmStats.mem[i].load() : int64_t(0); };

   // Upper bound for the demand figures below: a sample of 12000 MHz on 4 vCPUs at 2500 MHz is cut
   // to 10000. The usage counter and the standby figure are stored without this cap.
   int32_t c = vm._numVcpus * setup.perCoreMhz;
   _vm->_cpuDemandFigure = static_cast<uint32_t>(std::min(Trunc(d.demandNow), c));
   cpuDemand = std::min(cpuCounter(4), c);
   for (int i = 0; i < 4; ++i) {
      cpuHistory[i] = std::min(Trunc(d.cpuHistory[i]), c);
   }
   figureA[0] = static_cast<uint32_t>(std::min(Trunc(d.cbDemandHigh), c));
   figureB[0] = static_cast<uint32_t>(std::min(Trunc(d.cbDemandLow), c));
   cpuUsage = static_cast<uint32_t>(cpuCounter(1));

   const KaspAlloc::Block &memBlock = vm._alloc.blocks[1];
   // Counters 6 and 7 are added as bytes before the conversion, so the rounding up happens once;
   // two single bytes give 1 MB and not 2.
   MemFigures f{Mb(memCounter(0)),
                Mb(memCounter(1)),
                Mb(memCounter(3)),
                Mb(memCounter(5)),
                Mb(memCounter(6) + memCounter(7)),
                Mb(memCounter(8)),
                vm._memSizeMb + vm._overheadMb,
                vm._overheadMb,
                memBlock.reservationSet ? memBlock.reservation : 0,
                setup.options ? setup.options->IntOption(KaspOptions::kPercentIdleMBInMemDemand) : 25};
   m0 = static_cast<uint32_t>(f.m0);
   m3 = static_cast<uint32_t>(f.m3);
   memStat = static_cast<uint32_t>(f.m5);
   memFigure48 = static_cast<uint32_t>(f.m8);
   // Kept without overhead or idle share. The model's figure on the next line is derived from it
   // and the history windows get the same additions, so memDemand and memHistory are not directly
   // comparable.
   memDemand = f.Base(Trunc(d.memAvg));
   _vm->_memDemandFigure = static_cast<uint32_t>(f.WithIdle(memDemand));
   for (int i = 0; i < 4; ++i) {
      memHistory[i] = f.WithIdle(f.Base(Trunc(d.memHistory[i])));
   }
   // Uses the raw sample of window 2 and not memHistory[2], which already contains the overhead
   // and the idle share.
   figureA[1] = static_cast<uint32_t>(f.m8 + f.Base(Trunc(d.memHistory[2])));
   figureB[1] = static_cast<uint32_t>(Trunc(d.memMin) + f.m8);

   if (setup.domainFlag) {
      cpuStandby = Trunc(d.mirqaCpu);
      memStandby = Trunc(d.mirqaMem);
      // A standby figure at or above the consumed memory has no idle part to share out and stays
      // as it was sampled, without the overhead.
      if (memStandby > 0 && memStandby < f.Consumed()) {
         memStandby = f.WithIdle(memStandby);
      }
      hasProactiveDemand = cpuStandby >= 1 || memStandby >= 1;
   }
   stableSecs[0] = d.cpuStableSecs;
   stableSecs[1] = d.memStableSecs;
   for (int i = 0; i < 4; ++i) {
      net[i] = stats ? stats->vmStats.net[i].load() : 0;
   }
}

void KaspRebalVm::InitMigrationCost(const KaspRebalVmSetup &setup) {
   const KaspVm &vm = *_vm;
   double intercept = vm.glimovTimes[0];
   double slope = vm.glimovTimes[1];
   double t = vm.glimovTimes[2];
   // A negative third entry means there is no estimate, and the configured defaults apply.
   // Otherwise downtime is linear in memory size: 4096 MB with a slope of 0.5 and an intercept of
   // 200 gives 2248 ms, capped by the migration time itself. A time below one second truncates to
   // 0 and caps the downtime at 0 as well.
   if (t >= 0.0) {
      migrationSecs = static_cast<int32_t>(t);
      downtimeMs = std::min(migrationSecs * 1000, static_cast<int32_t>(vm._memSizeMb * slope + intercept));
   } else {
      migrationSecs = setup.options ? setup.options->IntOption(KaspOptions::kDefaultMigrationTime) : -1;
      downtimeMs = setup.options ? setup.options->IntOption(KaspOptions::kDefaultDownTime) : -1;
   }
   // Reached when the defaults are negative or there are no options. With m0 at 4096 and a network
   // figure of 1000, this gives 65536 / 1000 = 65 seconds. The figure is raised to 1 to avoid
   // dividing by zero, and a VM being placed, whose m0 is still 0, gets the minimum of 1 second.
   if (migrationSecs < 0) {
      int32_t net = static_cast<int32_t>(std::max<uint32_t>(setup.migrationNetFigure, 1));
      migrationSecs = std::max(1, static_cast<int32_t>(m0) * 16 / net);
      downtimeMs = 1000;
   }
}

// A target set during the run wins over the model's pending host, but just for a VM being placed
// or relocating. In other states a target is ignored and the current host is returned.
uint64_t KaspRebalVm::GetHost() const {
   if (state == kKaspToPlace || IsRelocating()) {
      if (hasTarget) {
         return targetHostId;
      }
      return GetPendingHost();
   }
   return GetCurrentHost();
}

void KaspRebalVm::SetTargetHost(uint64_t hostId) {
   targetHostId = hostId;
   hasTarget = hostId != kKaspNoId;
}

uint64_t KaspRebalVm::GetCurrentHost() const { return currentHostId; }

uint64_t KaspRebalVm::GetPendingHost() const { return _vm->_pendingHostId; }

uint32_t KaspRebalVm::GetBalancingMode() const { return _vm->_balancingMode; }

const KaspIdSet &KaspRebalVm::GetIncompatibleVms() const { return _vm->_incompatibleVMs; }

bool KaspRebalVm::CheckPlacement(const KaspRebalHost &host, KaspFaultEntry &fault) const {
   return ::CheckPlacement(*this, host, GetCompatibleHosts(), _vm->_incompatibleVMs, _vm->_migrationConflicts,
                           IsPinned(), fault);
}

int32_t KaspRebalVm::GetModelReservation(uint32_t resource) const { return _vm->GetReservation(resource); }

int32_t KaspRebalVm::GetReservationOnHost(uint32_t resource, const KaspRebalHost &host) const {
   return GetReservationOn(resource == kKaspMem, host.GetModelHost().GetPtr());
}

// Memory carries the VM's overhead on that host in place of its default overhead, unless the
// allocation bounds the overhead.
int32_t KaspRebalVm::GetReservationOn(bool isMemory, const KaspHost *modelHost) const {
   if (!isMemory) {
      return _vm->GetReservation(kKaspCpu);
   }
   int32_t reservation = _vm->GetReservation(kKaspMem);
   // A zero reservation is returned unchanged, so a host with a smaller overhead cannot push it
   // below zero. Otherwise 4196 MB with a delta of 30 becomes 4166 MB.
   if (reservation == 0 || _vm->HasOverheadOverride()) {
      return reservation;
   }
   return reservation - static_cast<int32_t>(_vm->GetOverheadDeltaOnHost(modelHost));
}

int32_t KaspRebalVm::GetAllocation(bool isMemory) const {
   return GetAllocationRecord(allocation, isMemory ? 9 : 3).entitled;
}

bool KaspRebalVm::IsFaultTolerant() const { return static_cast<bool>(_vm->_ftInfo); }

// Memory kinds lie 6 above their CPU counterparts. Proactive demand moves the kind up by 2, so CPU
// reads 2 or 4 and memory 8 or 10.
int32_t KaspRebalVm::GetEntitlement(bool isMemory) const {
   uint32_t kind = isMemory ? 8 : 2;
   if (UsesProactiveDemand()) {
      kind += 2;
   }
   return GetAllocationRecord(allocation, kind).entitled;
}

uint32_t KaspRebalVm::GetUsageFigure(bool isMemory) const { return isMemory ? m0 + memFigure48 : cpuUsage; }

// The order matters: enforced soft rules win over the quarantine choice, and an empty override
// falls back to the preferred hosts. The result is a reference into this object or the model VM,
// so later changes to that set show through it.
const KaspIdSet &KaspRebalVm::GetCompatibleHosts() const {
   if (softRulesEnforced) {
      return overrideHosts.empty() ? _vm->_preferredHosts : overrideHosts;
   }
   if (useNonQuarantined) {
      return nonQuarantinedPreferred;
   }
   return _vm->_compatibleHosts;
}

const KaspIdSet &KaspRebalVm::GetCompatibleHostsNoHardRules() const { return _vm->_compatibleHostsNoHardRules; }

bool KaspRebalVm::IsUnplacedInitial() const {
   return state == kKaspToPlace && GetPendingHost() == kKaspNoId && !hasTarget;
}

uint32_t KaspRebalVm::GetResourceFigure(uint32_t resource) const {
   return resource == kKaspCpu ? _vm->_cpuDemandFigure : _vm->_memDemandFigure;
}

int32_t KaspRebalVm::GetAllocationEntry(uint32_t kind) const { return GetAllocationRecord(allocation, kind).entitled; }

int32_t KaspRebalVm::GetVcpuCount() const { return _vm->_numVcpus; }

bool KaspRebalVm::IsAgentVm() const { return _vm->_keepsReservation; }

int32_t KaspRebalVm::GetSize(uint32_t resource) const { return _vm->GetSize(resource); }

int32_t KaspRebalVm::GetMemOverheadMb() const { return _vm->_overheadMb; }

int32_t KaspRebalVm::GetMemReservationMb() const {
   const KaspAlloc::Block &block = _vm->_alloc.blocks[kKaspMem];
   return block.reservationSet ? block.reservation : 0;
}

int32_t KaspRebalVm::GetMemSizeMb() const { return _vm->_memSizeMb; }

uint32_t KaspRebalVm::GetPlimsaReservationMb() const { return _vm->_plimsaReservationMb; }

const Brask::Ref<KaspNetVm> &KaspRebalVm::GetNetVm() const { return _vm->_netVm; }

const KaspIdSet &KaspRebalVm::GetPreferredHosts() const { return _vm->_preferredHosts; }

// Raises the window to the standby demand if that applies, then caps it by the entitlement. A CPU
// window of 3000 with a standby of 4000 and an entitlement of 3500 gives 3500. For memory,
// memFigure48 is added before the comparison with standby.
int32_t KaspRebalVm::WindowDemand(uint32_t w, uint32_t r) const {
   if (r == kKaspCpu) {
      int32_t x = cpuHistory[w];
      if (UsesProactiveDemand()) {
         x = std::max(x, cpuStandby);
      }
      return std::min(GetAllocationRecord(allocation, 0).entitled, x);
   }
   int32_t x = memHistory[w] + static_cast<int32_t>(memFigure48);
   if (UsesProactiveDemand()) {
      x = std::max(x, memStandby);
   }
   return std::min(GetAllocationRecord(allocation, 6).entitled, x);
}

void KaspRebalVm::MoveToGroup(KaspAffinGroupInfo *info) {
   // Holds a count on the VM for the whole move, since leaving the old group may drop a reference
   // to it. affinGroup itself is a plain pointer, and a null info leaves the VM without a group.
   Brask::Ref<KaspRebalVm> self(this);
   if (affinGroup == info) {
      return;
   }
   if (affinGroup) {
      affinGroup->RemoveMember(self, true);
   }
   if (info) {
      info->AddMember(self);
   }
   affinGroup = info;
}
