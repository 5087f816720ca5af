/*
 * Keeps the algorithm's working picture of one host and decides whether a consumer fits on it. The
 * constructor takes capacities and limits from the model, and InitStats adds the measured figures
 * that the load and incoming-memory checks use. AddVm and RemoveVm then adjust running totals,
 * which CanHost and CheckReservations read without changing them. Because the totals are kept step
 * by step, a VM's state, entitlement and reservations should be the same when it is removed as
 * when it was added; the Recompute methods rebuild some totals from the VM map.
 */
#include "zarv/lodun/algo/kaspRebalHost.h"

#include <algorithm>
#include <cmath>

#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/tamskTypes.h"
#include "zarv/lodun/algo/kaspDomainStats.h"
#include "zarv/lodun/algo/kaspLog.h"
#include "zarv/lodun/algo/kaspNetwork.h"
#include "zarv/lodun/algo/kaspOptions.h"
#include "zarv/lodun/algo/kaspVm.h"

namespace {

using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;

constexpr int64_t kMiB = 1048576;

// Rounds up to whole megabytes: 1 byte gives 1, 1048576 bytes give 1 and 1048577 give 2.
int32_t Mb(int64_t bytes) { return static_cast<int32_t>((bytes + 0xFFFFF) >> 20); }

// Takes amount off total, stopping at 0.
void TakeOff(int32_t &total, int32_t amount) { total = amount > total ? 0 : total - amount; }
void TakeOff(int64_t &total, int64_t amount) { total = amount > total ? 0 : total - amount; }

// Any model state other than these three leaves the host excluded from the run.
uint32_t StateOf(uint32_t modelState) {
   switch (modelState) {
   case kKaspHostPoweredOn:
   case kKaspHostPoweredOff:
   case kKaspHostStandby:
      return modelState;
   default:
      return kKaspHostExcluded;
   }
}

// AddVm and RemoveVm both ask this with the state the VM has at that moment, so memPlacedMb
// balances only if the answer is the same both times.
bool CountsMemoryPlaced(uint32_t vmState) {
   return vmState == kKaspRunning || vmState == kKaspHasTarget || vmState == kKaspStaysPut;
}

template <class Fault>
Brask::Ref<Fault> New() {
   return Brask::MakeRef<Fault>();
}

}  // namespace

KaspRebalHost::KaspRebalHost(const Brask::Ref<KaspHost> &host, const KaspRebalHostSetup &setup)
    : KaspResourceProvider(host->_id, host->_moRef, host->_name) {
   _model = host;
   state = StateOf(host->GetPowerState());
   networkAware = setup.networkAware;
   // A per-core speed from the setup wins; zero or less falls back to the host's own figure.
   perCoreMhz = setup.perCoreMhz > 0 ? setup.perCoreMhz : host->_cpuUnitMhz;
   resources = {kKaspCpu, kKaspMem};
   for (uint32_t r : resources) {
      capacity[r] = static_cast<int32_t>(host->_capacity.amounts[r]);
      rawCapacity[r] = host->_rawCapacity[r];
   }
   reservedMemMark = static_cast<int32_t>(host->_committedMemMb);

   KaspHostCapacityState &cs = capacityState;
   cs.host = host;
   cs.freePlimsaMb = static_cast<int32_t>(host->_plimsaCapacityMb);
   if (host->_netHost) {
      // The host gets its own network object, so adding and removing VMs here does not alter the
      // model's.
      cs.netHost = Brask::MakeRef<KaspNetHost>(*host->_netHost);
   }
   // Has to come after _model is set, since the limits are worked out from it.
   SetLimits(*setup.options, setup.avgVmsPerHost);
}

// The VM limit starts from the host's own figure and each option can only tighten it. With a host
// limit of 100, 50 percent over an average of 10 gives 15, and an absolute limit of 12 then brings
// it down to 12.
void KaspRebalHost::SetLimits(const KaspOptions &options, float avgVmsPerHost) {
   KaspHostCapacityState &cs = capacityState;
   // A limit the host does not report stands for none.
   int32_t vmLimit = _model->_hostPairB[1] > 0 ? _model->_hostPairB[1] : kKaspNoLimit;
   int32_t pct = options.IntOption(KaspOptions::kLimitVMsPerPirranHostPercent);
   if (pct != kKaspNoLimit) {
      double byAverage = std::ceil((pct / 100.0 + 1.0) * avgVmsPerHost);
      vmLimit = static_cast<int32_t>(std::min<double>(vmLimit, byAverage));
   }
   int32_t absolute = options.IntOption(KaspOptions::kLimitVMsPerPirranHost);
   if (absolute > 0) {
      vmLimit = std::min(absolute, vmLimit);
   }
   cs.maxVms = vmLimit;
   cs.maxVmsForBalancing = options.BoolOption(KaspOptions::kTryBalanceVmsPerHost)
                              ? static_cast<int32_t>(std::ceil(avgVmsPerHost))
                              : kKaspNoLimit;
   // The product is formed in 64 bits so that a large per-core option cannot overflow before the
   // host's own limit caps it.
   int64_t byCores = static_cast<int64_t>(_model->_cpuCountA) * options.IntOption(KaspOptions::kMaxVcpusPerCore);
   cs.maxVcpus = static_cast<int32_t>(std::min<int64_t>(byCores, _model->_hostPairB[0]));
   cs.requiredAgentVms = options.IntOption(KaspOptions::kNumAgentVmsRequired);
   cs.maxFtVms = options.IntOption(KaspOptions::kMaxFtVmsPerHost);
   cs.maxFtVcpus = options.IntOption(KaspOptions::kMaxFtVcpusPerHost);
   // Five percent of memory, capped by the option: 100000 MB gives 5000, or 3000 if the option is
   // 3000.
   int64_t memCapacity = _model->_capacity.amounts[kKaspMem];
   cs.memHeadroomMb =
      std::min<int64_t>(memCapacity * 5 / 100, options.IntOption(KaspOptions::kMaxMemMBHeadroomPerHost));
   // The percentage comes on top of capacity: 50 on 100000 MB allows 150000, and 0 allows just the
   // capacity. The value -1 is passed through as the mark that CanHost reads as no check.
   int32_t overcommit = options.IntOption(KaspOptions::kMaxHostMemOvercommitPct);
   cs.memOvercommitLimitMb = overcommit == -1 ? -1 : static_cast<int64_t>((overcommit / 100.0 + 1.0) * memCapacity);
   cs.logicalCpus = _model->_cpuCountB;
}

KaspRebalHost::KaspRebalHost(const KaspRebalHost &other)
    : KaspResourceProvider(other._id, other._moRef, other._name), KaspRebalHostFields(other) {
   // The flag is read with load() and assigned on its own because an atomic cannot be copied along
   // with the other fields.
   flag = other.flag.load();
}

KaspRebalHost::~KaspRebalHost() = default;

Brask::Ref<KaspRebalHost> KaspRebalHost::Clone() const { return Brask::MakeRef<KaspRebalHost>(*this); }

// Returns a VM id, not a host id: the first one in the set that is placed on this host, or
// kKaspNoId if there is none or the set is empty.
uint64_t KaspRebalHost::FirstCommonHost(const KaspIdSet &vmIds) const {
   for (uint64_t id : vmIds) {
      if (vms.count(id) != 0) {
         return id;
      }
   }
   return kKaspNoId;
}

// Zero in minStable means that nothing is recorded yet, so it is replaced by the first positive
// time, and times of zero or less are ignored. Starting from 0, the times 300, 120 and 400 leave
// 300, then 120, then 120.
void KaspRebalHost::LowerMinStable(uint32_t resource, float secs) {
   if (secs > 0.0f && (minStable[resource] == 0.0f || secs < minStable[resource])) {
      minStable[resource] = secs;
   }
}

// A minimum cannot be taken back by subtraction, so the remaining VMs are scanned again. VMs that
// stay put are skipped, as in AddVm.
void KaspRebalHost::RecomputeMinStable(uint32_t resource) {
   minStable[resource] = 0.0f;
   for (const auto &[id, vm] : vms) {
      if (vm->state != kKaspStaysPut) {
         LowerMinStable(resource, vm->GetStableSecs(resource));
      }
   }
}

// The model reservation and the VM counts are always added; the two flags choose whether the
// reservation and allocation totals follow. Adding a VM that is already here would replace its map
// entry but count it twice in the totals, so it must be removed first.
void KaspRebalHost::AddVm(const Brask::Ref<KaspRebalVm> &vm, bool withReservations, bool withAllocation) {
   vms[vm->GetId()] = vm;
   bool staysPut = vm->state == kKaspStaysPut;
   for (uint32_t r : resources) {
      int32_t modelReservation = vm->GetModelReservation(r);
      hostReservation[r] += modelReservation;
      if (withReservations) {
         reserved[r] += vm->GetReservationOnHost(r, *this);
         demand[r] += vm->GetEntitlement(r == kKaspMem);
      }
      // A VM that stays put still uses up reservations but takes no part in the allocation totals.
      if (!staysPut && withAllocation) {
         allocated[r] += modelReservation;
         figureASum[r] += static_cast<int32_t>(vm->GetFigureA(r));
         figureBSum[r] += static_cast<int32_t>(vm->GetFigureB(r));
         LowerMinStable(r, vm->GetStableSecs(r));
      }
   }
   KaspHostCapacityState &cs = capacityState;
   if (!staysPut) {
      cs.numVms += 1;
      cs.numVcpus += vm->GetVcpuCount();
      if (vm->IsAgentVm()) {
         cs.numAgentVms += 1;
      }
   }
   // Unlike the VM and vCPU counts above, the fault tolerance counts include VMs that stay put.
   if (vm->IsFaultTolerant()) {
      cs.numFtVms += 1;
      cs.numFtVcpus += vm->GetVcpuCount();
   }
   if (withReservations) {
      cs.freePlimsaMb -= static_cast<int32_t>(vm->GetPlimsaReservationMb());
   }
   if (vm->GetNetVm() && cs.netHost) {
      cs.netHost->AddVm(vm->GetNetVm());
   }
   if (CountsMemoryPlaced(vm->state)) {
      cs.memPlacedMb += vm->GetMemSizeMb();
   }
   if (withReservations) {
      if (networkAware) {
         usage0 += vm->GetNet(0);
         usage1 += vm->GetNet(1);
      }
      uint64_t current = vm->GetCurrentHost();
      // Overhead is charged only for a VM that comes from another host. One that is already here,
      // or has no current host, leaves unreservedMem alone.
      if (current != kKaspNoId && current != GetId()) {
         unreservedMem -= vm->GetMemOverheadMb();
      }
   }
}

// The reverse of AddVm. After Initialize every placed VM counts in the reservation totals, so those
// always go; the flag says whether the allocation totals follow (not while a recursive attempt runs).
void KaspRebalHost::RemoveVm(const Brask::Ref<KaspRebalVm> &vmRef, bool updateAllocation) {
   Brask::Ref<KaspRebalVm> vm = vmRef;  // the map may hold the last count
   vms.erase(vm->GetId());
   bool staysPut = vm->state == kKaspStaysPut;
   for (uint32_t r : resources) {
      int32_t modelReservation = vm->GetModelReservation(r);
      TakeOff(hostReservation[r], modelReservation);
      TakeOff(reserved[r], vm->GetReservationOnHost(r, *this));
      TakeOff(demand[r], vm->GetEntitlement(r == kKaspMem));
      if (!staysPut && updateAllocation) {
         TakeOff(allocated[r], modelReservation);
         TakeOff(figureASum[r], static_cast<int32_t>(vm->GetFigureA(r)));
         TakeOff(figureBSum[r], static_cast<int32_t>(vm->GetFigureB(r)));
      }
      // The times are floats, so a small tolerance decides whether the leaving VM held the
      // minimum. The VM is already out of the map, so the new scan cannot pick it up again.
      if (std::fabs(vm->GetStableSecs(r) - minStable[r]) <= 0.0001f) {
         RecomputeMinStable(r);
      }
   }
   KaspHostCapacityState &cs = capacityState;
   if (!staysPut) {
      TakeOff(cs.numVms, 1);
      TakeOff(cs.numVcpus, vm->GetVcpuCount());
      if (vm->IsAgentVm()) {
         TakeOff(cs.numAgentVms, 1);
      }
   }
   if (vm->IsFaultTolerant()) {
      TakeOff(cs.numFtVms, 1);
      TakeOff(cs.numFtVcpus, vm->GetVcpuCount());
   }
   cs.freePlimsaMb += static_cast<int32_t>(vm->GetPlimsaReservationMb());
   if (vm->GetNetVm() && cs.netHost) {
      cs.netHost->RemoveVm(vm->GetNetVm());
   }
   if (CountsMemoryPlaced(vm->state)) {
      TakeOff(cs.memPlacedMb, vm->GetMemSizeMb());
   }
   if (networkAware) {
      // Plain 32-bit arithmetic: the sums are estimates that may go negative.
      int32_t u0 = usage0 - vm->GetNet(2) + (vm->GetNet(1) - vm->GetNet(3));
      int32_t u1 = usage1 - vm->GetNet(3) + (vm->GetNet(0) - vm->GetNet(2));
      usage0 = u0;
      usage1 = u1;
   }
   // Mirrors the charge made in AddVm, and relies on the VM's current host not having changed in
   // between.
   uint64_t current = vm->GetCurrentHost();
   if (current != kKaspNoId && current != GetId()) {
      unreservedMem += vm->GetMemOverheadMb();
   }
}

// The checks run in order and the first failure decides the fault; on success fault is left as it
// was. A consumer can stand for several VMs, so most checks add up its members. A consumer that is
// not a VM consumer counts as having 0 vCPUs in the checks that use vcpus.
bool KaspRebalHost::CanHost(const KaspResourceConsumerInfo &consumer, KaspFaultEntry &fault) const {
   const KaspHostCapacityState &cs = capacityState;
   const KaspVmConsumer *vmConsumer = consumer.AsVmConsumer();
   std::vector<KaspRebalVm *> members = consumer.MemberVms();
   int32_t vcpus = vmConsumer ? vmConsumer->GetVcpuCount() : 0;
   auto fail = [&](const Brask::Ref<Pektra::MethodFault> &f, const Brask::Ref<FaultArgument> &argument = nullptr) {
      fault = {f, argument};
      Brask::Service::LogIfEnabled(KaspLogger(), kLogVerbose, "%1 doesn't have enough capacity", GetName());
      return false;
   };

   // 1
   if (state != kKaspHostPoweredOn) {
      // A host whose power-on is only proposed is refused here too.
      auto f = New<Tamsk::Fault::InvalidHostState>();
      f->host = _moRef;
      return fail(f);
   }
   // 2
   if (_model->_notAccepting) {
      return fail(New<Tamsk::Fault::InsufficientResourcesFault>());
   }
   // 3: only VMs that come from another host bring their overhead along.
   int64_t incoming = 0;
   for (const KaspRebalVm *vm : members) {
      uint64_t current = vm->GetCurrentHost();
      if (current != kKaspNoId && current != GetId()) {
         incoming += vm->GetMemOverheadMb() + vm->GetMemReservationMb();
      }
   }
   // Moving nothing in passes even when the host is already below its mark. With 10000 MB
   // unreserved and a mark of 2000, 8000 MB incoming still fits, but 9000 would need 11000 and
   // fails.
   if (incoming > 0 && unreservedMem < reservedMemMark + incoming) {
      auto f = New<Tamsk::Fault::InsufficientMemoryResourcesFault>();
      f->unreserved = static_cast<int64_t>(unreservedMem) * kMiB;
      f->requested = incoming * kMiB;
      return fail(f);
   }
   // 4
   if (!consumer.IsStayPut()) {
      uint64_t count = static_cast<uint64_t>(static_cast<int64_t>(cs.numVms)) + members.size();
      // Compared as unsigned numbers, so a negative maxVms becomes a huge value and sets no bound.
      if (count > static_cast<uint64_t>(static_cast<int64_t>(cs.maxVms))) {
         return fail(New<Tamsk::Fault::InsufficientResourcesFault>());
      }
   }
   // 5
   if (!consumer.IsStayPut() && cs.maxVcpus >= 1 && cs.numVcpus + vcpus > cs.maxVcpus) {
      // A vCPU limit below 1 switches this check off, so a host limit of 0 does not refuse every
      // VM.
      auto f = New<Tamsk::Fault::NumVirtualCpusExceedsLimit>();
      f->maxSupportedVcpus = cs.maxVcpus;
      return fail(f);
   }
   // 6: an agent VM never waits for agent VMs.
   bool agentItself = consumer.GetKind() != kKaspConsumerAffinSet && vmConsumer && vmConsumer->IsAgentVm();
   // The exemption is for a single agent VM; an affinity set has to meet the requirement even if
   // it contains one.
   if (!agentItself && cs.requiredAgentVms > cs.numAgentVms) {
      auto f = New<Tamsk::Fault::InsufficientAgentVmsDeployed>();
      f->hostName = GetName();
      f->requiredNumAgentVms = cs.requiredAgentVms;
      f->currentNumAgentVms = cs.numAgentVms;
      return fail(f, Brask::MakeRef<ResourceFaultArgument>(cs.numAgentVms, cs.requiredAgentVms));
   }
   if (consumer.IsFaultTolerant()) {
      // 7
      uint32_t ftCount = vmConsumer ? vmConsumer->GetFtCount() : 0;
      // Limits of zero or less mean no limit, both here and for the vCPUs below.
      if (cs.maxFtVms > 0 && cs.numFtVms + static_cast<int64_t>(ftCount) > cs.maxFtVms) {
         auto f = New<Tamsk::Fault::VmFaultToleranceTooManyVMsOnHost>();
         f->hostName = GetName();
         f->maxNumFtVms = cs.maxFtVms;
         return fail(f);
      }
      // 8
      if (cs.maxFtVcpus > 0 && cs.numFtVcpus + vcpus > cs.maxFtVcpus) {
         auto f = New<Tamsk::Fault::VmFaultToleranceTooManyFtVcpusOnHost>();
         f->hostName = GetName();
         f->maxNumFtVcpus = cs.maxFtVcpus;
         return fail(f);
      }
   }
   // 9
   int64_t memReservation = vmConsumer ? vmConsumer->GetReservationOn(true, _model.GetPtr()) : 0;
   // Measured against the whole capacity less headroom, whatever is already reserved: with 100000
   // MB and 5000 headroom, a VM may ask for up to 95000. CheckReservations deals with what other
   // VMs hold.
   int64_t memRoom = static_cast<int64_t>(_model->_capacity.amounts[kKaspMem]) - cs.memHeadroomMb;
   if (memReservation > memRoom) {
      auto f = New<Tamsk::Fault::InsufficientHostMemoryCapacityFault>();
      f->unreserved = memRoom * kMiB;
      f->requested = memReservation * kMiB;
      return fail(f, Brask::MakeRef<ResourceFaultArgument>(memRoom * kMiB, memReservation * kMiB));
   }
   // 10: the VMs of a group count together on one working copy of the usage.
   KaspPnicUsage usage;
   if (cs.netHost) {
      usage = cs.netHost->_pnicReservedUsage;
   }
   for (const KaspRebalVm *vm : members) {
      const Brask::Ref<KaspNetVm> &netVm = vm->GetNetVm();
      // A VM with network needs is refused outright on a host that has no network object.
      if (netVm && (!cs.netHost || !cs.netHost->CheckVm(netVm, usage))) {
         return fail(New<Tamsk::Fault::InsufficientNetworkCapacity>());
      }
   }
   // 11
   if (cs.memOvercommitLimitMb != -1) {
      uint64_t sizes = static_cast<uint64_t>(cs.memPlacedMb);
      for (const KaspRebalVm *vm : members) {
         sizes += static_cast<uint64_t>(static_cast<int64_t>(vm->GetMemSizeMb()));
      }
      // With a limit of 150000 MB and 140000 already placed, 10000 more still fits and 12000 does
      // not.
      if (sizes > static_cast<uint64_t>(cs.memOvercommitLimitMb)) {
         return fail(New<Tamsk::Fault::InsufficientResourcesFault>());
      }
   }
   // 12
   for (const KaspRebalVm *vm : members) {
      // Compared for each VM on its own: two VMs of 8 vCPUs both pass on 8 logical CPUs.
      if (vm->GetVcpuCount() > cs.logicalCpus) {
         auto f = New<Tamsk::Fault::NotEnoughLogicalCpus>();
         f->numCpuHost = cs.logicalCpus;
         f->numCpuVm = vm->GetVcpuCount();
         return fail(f);
      }
   }
   // 13
   for (const KaspRebalVm *vm : members) {
      // A VM cannot draw on more cores than it has vCPUs. On 16 cores of 2000 MHz a VM with 4
      // vCPUs reaches 8000 MHz, so a reservation of 9000 fails although the host has 32000 in all.
      int64_t perVcpu = static_cast<int64_t>(std::min(vm->GetVcpuCount(), _model->_cpuCountA)) * perCoreMhz;
      if (perVcpu < vm->GetReservationOn(false, _model.GetPtr())) {
         return fail(New<Tamsk::Fault::InsufficientPerCpuCapacity>());
      }
   }
   // 14
   int64_t plimsa = 0;
   for (const KaspRebalVm *vm : members) {
      plimsa += vm->GetPlimsaReservationMb();
   }
   // The members' needs are summed first, since each could fit alone while the group does not.
   if (plimsa > cs.freePlimsaMb) {
      auto f = New<Tamsk::Fault::InsufficientPlimsaResourcesFault>();
      f->unreserved = static_cast<int64_t>(cs.freePlimsaMb) * kMiB;
      f->requested = plimsa * kMiB;
      return fail(f);
   }
   return true;
}

// Runs the CanHost checks first and then compares capacity for each resource, stopping at the
// first one that is short. The allocation test is optional because it uses model reservations, a
// different measure from the reservation on this host tested after it.
bool KaspRebalHost::CheckReservations(const KaspResourceConsumerInfo &consumer, KaspFaultEntry &fault,
                                      bool checkAllocated) const {
   if (!CanHost(consumer, fault)) {
      return false;
   }
   std::vector<KaspRebalVm *> members = consumer.MemberVms();
   for (uint32_t r : resources) {
      if (checkAllocated) {
         int64_t sum = allocated[r];
         for (const KaspRebalVm *vm : members) {
            // VMs that stay put are not part of allocated, so they must not be added here either.
            if (vm->state != kKaspStaysPut) {
               sum += vm->GetModelReservation(r);
            }
         }
         if (sum > capacity[r]) {
            fault = {New<Tamsk::Fault::InsufficientResourcesFault>(), nullptr};
            return false;
         }
      }
      int64_t requested = consumer.GetReservationOnHost(r, *this);
      // An exact fit is accepted: with capacity 10000 and 7000 reserved, 3000 passes and 3001
      // fails.
      if (requested + reserved[r] <= capacity[r]) {
         continue;
      }
      int64_t scale = r == kKaspCpu ? 1 : kMiB;
      Brask::Ref<FaultArgument> argument =
         Brask::MakeRef<ResourceFaultArgument>(capacity[r] * scale, requested * scale);
      if (r == kKaspCpu) {
         auto f = New<Tamsk::Fault::InsufficientHostCpuCapacityFault>();
         f->unreserved = capacity[r];
         f->requested = requested;
         fault = {f, argument};
      } else if (r == kKaspMem) {
         auto f = New<Tamsk::Fault::InsufficientHostMemoryCapacityFault>();
         f->unreserved = capacity[r] * kMiB;
         f->requested = requested * kMiB;
         fault = {f, argument};
      } else if (r == kKaspReservedIops) {
         fault = {New<Tamsk::Fault::InsufficientStorageIops>(), argument};
      } else {
         fault = {New<Tamsk::Fault::NoDiskSpace>(), argument};
      }
      return false;
   }
   return true;
}

// The delta lets a caller ask about a move without making it: demand 6000 with delta -1000 over
// 10000 gives 0.5. A result below zero counts as 0. A zero divisor also gives 0, which looks the
// same as an idle host.
float KaspRebalHost::GetNormalizedLoad(uint32_t resource, bool useRaw, int32_t delta) const {
   int32_t divisor = useRaw ? rawCapacity[resource] : (resource == kKaspCpu ? avgUserAvailCpu : avgAvailMem);
   if (divisor == 0) {
      return 0.0f;
   }
   return static_cast<float>(std::max(0, demand[resource] + delta)) / static_cast<float>(divisor);
}

// Empties the host and treats it as powered on, whatever state the model reports. All
// kMaxResources slots are cleared, not just those in resources. The limits from SetLimits and the
// figures from InitStats are kept.
void KaspRebalHost::Reset() {
   for (uint32_t r = 0; r < kMaxResources; ++r) {
      demand[r] = reserved[r] = hostReservation[r] = allocated[r] = figureASum[r] = figureBSum[r] = 0;
      minStable[r] = peakLoad[r] = 0.0f;
   }
   vms.clear();
   KaspHostCapacityState &cs = capacityState;
   cs.numVms = cs.numVcpus = cs.numAgentVms = cs.numFtVms = cs.numFtVcpus = 0;
   cs.freePlimsaMb = static_cast<int32_t>(_model->_plimsaCapacityMb);
   cs.memPlacedMb = 0;
   state = kKaspHostPoweredOn;
}

// Counts VMs that stay put as well, just as AddVm does for these two totals.
void KaspRebalHost::RecomputeTotals() {
   for (uint32_t r : resources) {
      reserved[r] = demand[r] = 0;
      for (const auto &[id, vm] : vms) {
         reserved[r] += vm->GetReservationOnHost(r, *this);
         demand[r] += vm->GetEntitlement(r == kKaspMem);
      }
   }
}

void KaspRebalHost::RecomputeAllocated() {
   for (uint32_t r : resources) {
      allocated[r] = 0;
      for (const auto &[id, vm] : vms) {
         // Stay-put VMs are left out to match AddVm; counting them would make the rebuilt total
         // differ from the running one.
         if (vm->state != kKaspStaysPut) {
            allocated[r] += vm->GetModelReservation(r);
         }
      }
   }
}

// The ratio is stored for each resource in the list even after one is found over, so callers can
// compare them. Reserving 12000 of 10000 gives 1.2 and true; exactly full is not over.
bool KaspRebalHost::IsOverReserved(float ratios[kMaxResources]) const {
   bool over = false;
   for (uint32_t r : resources) {
      ratios[r] = static_cast<float>(reserved[r]) / static_cast<float>(capacity[r]);
      over = over || capacity[r] < reserved[r];
   }
   return over;
}

// Tests the plain sum of model reservations, which AddVm keeps whatever its flags, so it also
// covers VMs added without the reservation totals.
bool KaspRebalHost::IsHostReservationViolated() const {
   for (uint32_t r : resources) {
      if (hostReservation[r] > capacity[r]) {
         Brask::Service::LogIfEnabled(KaspLogger(), kLogVerbose, "Host reservation violated");
         return true;
      }
   }
   return false;
}

bool KaspRebalHost::IsAdmissible(bool checkAffinity) const {
   // The state matters only while the host holds VMs; an empty host passes in any state.
   if (!vms.empty() && state != kKaspHostPoweredOn && state != kKaspHostPoweredOff &&
       state != kKaspHostPowerOnProposed) {
      return false;
   }
   for (uint32_t r : resources) {
      if (reserved[r] > capacity[r]) {
         return false;
      }
   }
   for (const auto &[id, vm] : vms) {
      // Incompatible VMs are looked up among those on this host, and a single hit is enough to
      // refuse.
      if (FirstCommonHost(vm->GetIncompatibleVms()) != kKaspNoId) {
         return false;
      }
   }
   if (checkAffinity) {
      KaspIdSet checked;
      for (const auto &[id, vm] : vms) {
         const KaspIdSet &affine = vm->GetAffineVms();
         if (affine.empty()) {
            continue;
         }
         // The smallest id stands for the group, so it is checked only once. If 5, 7 and 9 belong
         // together, each of them gives key 5. This relies on the set being in ascending order and
         // on all members naming the same group.
         uint64_t key = std::min(id, *affine.begin());
         if (!checked.insert(key).second) {
            continue;
         }
         for (uint64_t other : affine) {
            if (vms.count(other) == 0) {
               return false;
            }
         }
      }
   }
   return true;
}

// Returns false when the host has no record or when either average is zero. In the second case the
// fields have already been overwritten.
bool KaspRebalHost::InitStats(KaspDomainStats &stats) {
   const LodunHostStats *record = stats.FindHostStats(GetId());
   if (!record) {
      return false;
   }
   avgUserAvailCpu = static_cast<int32_t>(record->cpuUserAvail.load());
   avgAvailMem = Mb(record->memAvail.load());
   unreservedMem = Mb(record->memUnreserved.load());
   usage0 = static_cast<int32_t>(record->net0.load());
   usage1 = static_cast<int32_t>(record->net1.load());
   // These averages are the divisors in GetNormalizedLoad, where a zero would pass for no load, so
   // such a host is rejected.
   if (avgUserAvailCpu == 0 || avgAvailMem == 0) {
      return false;
   }
   int32_t uncapped = _model->_uncappedRawCapacity[kKaspCpu];
   // Measured CPU above the uncapped raw capacity is logged and cut back: 21000 against 20000
   // becomes 20000. Otherwise the larger divisor would make the load look too low.
   if (avgUserAvailCpu > uncapped) {
      Brask::Service::Log(KaspLogger(), kLogError, "Capacity Error for CPU: _avgUserAvail %1, UncapRawCapacity %2",
                          avgUserAvailCpu, uncapped);
      avgUserAvailCpu = uncapped;
   }
   // Memory is capped in the same way, but against this host's rawCapacity.
   if (avgAvailMem > rawCapacity[kKaspMem]) {
      Brask::Service::Log(KaspLogger(), kLogError, "Capacity Error for MEM: _avgUserAvail %1, RawCapacity %2",
                          avgAvailMem, rawCapacity[kKaspMem]);
      avgAvailMem = rawCapacity[kKaspMem];
   }
   return true;
}
