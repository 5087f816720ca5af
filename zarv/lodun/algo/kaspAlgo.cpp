// Per-resource balance state and move scoring of a balancing run, and the cluster admission limits.

#include <algorithm>
#include <cmath>

#include "tamsk/tamskTypes.h"
#include "zarv/lodun/algo/kaspDomain.h"
#include "zarv/lodun/algo/kaspLog.h"
#include "zarv/lodun/algo/kaspModule.h"
#include "zarv/lodun/algo/kaspRebalanceAlgorithm.h"

namespace {

// Maps the resource that contributed most to a move to the reason code shown with it;
// EvaluateCandidate uses the same 17 when no resource is balanced.
uint32_t FairnessReason(uint32_t resource) {
   switch (resource) {
   case 0:
      return 10;
   case 1:
      return 9;
   case 2:
      return 15;
   case 4:
      return 16;
   default:
      return 17;
   }
}

// The larger of two loads; one that is not a number gives way to the other.
float MaxLoad(float a, float b) { return std::fmax(a, b); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Admission

void KaspAdmissionState::SetLimits(const KaspOptions &options) {
   // A percentage of -1 switches the matching check off.
   maxVcpusPct = options.IntOption(KaspOptions::kMaxVcpusPerClusterPct);
   maxMemOvercommitPct = options.IntOption(KaspOptions::kMaxClusterMemOvercommitPct);
}

void KaspAdmissionState::AddHost(const KaspHost &host) {
   cores += host._cpuCountA;
   // Cores and capacities add up over the hosts, but the per-core speed keeps the fastest host's
   // value.
   maxPerCoreMhz = std::max(maxPerCoreMhz, host._cpuUnitMhz);
   cpuMhz += static_cast<int32_t>(host._capacity.amounts[kKaspCpu]);
   memMb += static_cast<int32_t>(host._capacity.amounts[kKaspMem]);
}

void KaspAdmissionState::AddVm(const KaspVm &vm) {
   vmVcpus += vm._numVcpus;
   vmMemMb += vm._memSizeMb;
}

bool KaspAdmissionState::CheckVcpus(const KaspResourceConsumerInfo &consumer, KaspFaultEntry &fault) const {
   if (maxVcpusPct == -1) {
      return true;
   }
   // Widened to 64 bits before multiplying, then rounded down. With 500 percent and 16 cores the
   // limit is 80: 70 VCPUs in use plus 10 more pass, plus 11 fail.
   int64_t limit = static_cast<int64_t>(maxVcpusPct) * cores / 100;
   int64_t vcpus = 0;
   for (const KaspRebalVm *vm : consumer.MemberVms()) {
      vcpus += vm->GetVcpuCount();
   }
   if (limit >= vmVcpus + vcpus) {
      return true;
   }
   // The fault is written only on refusal, so a caller's earlier entry survives a pass.
   auto f = Brask::MakeRef<Tamsk::Fault::NumVirtualCpusExceedsLimit>();
   f->maxSupportedVcpus = static_cast<int32_t>(limit);
   fault = {f, nullptr};
   return false;
}

bool KaspAdmissionState::CheckMemoryOvercommit(const KaspResourceConsumerInfo &consumer, KaspFaultEntry &fault) const {
   if (maxMemOvercommitPct == -1) {
      return true;
   }
   // The option is the share allowed on top of the real memory: 50 with 1000 MB gives a factor of
   // 1.5 and a limit of 1500 MB, while 0 allows exactly the real memory.
   float factor = static_cast<float>(maxMemOvercommitPct / 100.0 + 1.0);
   int64_t limit = static_cast<int64_t>(factor * static_cast<float>(memMb));
   int64_t sum = 0;
   for (const KaspRebalVm *vm : consumer.MemberVms()) {
      sum += vm->GetMemSizeMb();
   }
   if (limit >= vmMemMb + sum) {
      return true;
   }
   Brask::Service::Log(KaspLogger(), Brask::Service::kLogInfo, "Check memory overcommit %1 %2 %3", vmMemMb, sum, limit);
   fault = {Brask::MakeRef<Tamsk::Fault::InsufficientResourcesFault>(), nullptr};
   return false;
}

bool KaspAdmissionState::Check(const KaspResourceConsumerInfo &consumer, KaspFaultEntry &fault) const {
   // The VCPU check comes first, so when both limits are exceeded its fault is the one reported.
   return CheckVcpus(consumer, fault) && CheckMemoryOvercommit(consumer, fault);
}

// ---------------------------------------------------------------------------------------------
// Balance state

KaspAlgo::KaspAlgo(KaspRebalanceModule *owner, KaspDomainConfig *snapshot) : module(owner), domain(snapshot) {
   // Must be set before CreateMetrics, which creates one metric for each listed resource.
   resources = owner->resources;
   CreateMetrics();
}

KaspAlgo::~KaspAlgo() = default;

const KaspOptions &KaspAlgo::GetOptions() const { return module->GetOptions(); }

// Gives nullptr for an unknown id. The pointer is borrowed; the map holds the reference.
KaspRebalHost *KaspAlgo::FindHost(uint64_t id) const {
   auto it = hosts.find(id);
   return it == hosts.end() ? nullptr : it->second.GetPtr();
}

KaspRebalVm *KaspAlgo::FindVm(uint64_t id) const {
   auto it = vms.find(id);
   return it == vms.end() ? nullptr : it->second.GetPtr();
}

void KaspAlgo::CreateMetrics() {
   for (uint32_t r : resources) {
      metric[r] = KaspGoodnessMetric::Create(GetOptions().EnumOption(0));
   }
}

void KaspAlgo::ComputeMetrics() {
   // With no hosts at all the metrics keep their former values.
   if (hosts.empty()) {
      return;
   }
   // Failover hosts are left out only if the option is on and resource 0 is first in the list;
   // CollectBalancedHosts applies the same test.
   bool excludeFailover = GetOptions().BoolOption(KaspOptions::kExcludeFailoverHostFromSD) && !resources.empty() &&
                          resources[0] == 0;
   for (uint32_t r : resources) {
      std::vector<float> loads;
      for (const auto &[id, host] : hosts) {
         // Only powered-on hosts count, so a host's state must be up to date before this runs.
         if (host->state != kKaspHostPoweredOn || (excludeFailover && host->GetModelHost()->_isFailoverHost)) {
            continue;
         }
         loads.push_back(host->GetNormalizedLoad(r, missingHostStats, 0));
      }
      metric[r]->Compute(loads);
   }
}

void KaspAlgo::SetMinGoodness() {
   minGoodness = static_cast<float>(GetOptions().IntOption(KaspOptions::kMinGoodness)) / 1000.0f;
   KaspIdSet balanced;
   CollectBalancedHosts(kKaspHostPoweredOn, balanced);
   int32_t n = static_cast<int32_t>(balanced.size());
   int32_t k = GetVmCount();
   // A zero or negative option is a fixed threshold: the sign is dropped and the cluster size
   // plays no part, so -50 gives 0.05.
   if (minGoodness <= 0.0f) {
      minGoodness = -minGoodness;
      return;
   }
   if (k > 0 && n > 0) {
      // Computes sqrt(n / 2) / (4 * k) for n hosts and k VMs. With 8 hosts and 10 VMs that is 2 /
      // 40 = 0.05, so an option of 100, or 0.1, comes down to 0.05.
      double root = std::sqrt(static_cast<double>(static_cast<float>(n)) * 0.5);
      double twice = static_cast<double>(2 * k);
      double fourK = static_cast<double>(static_cast<float>(twice + twice));
      float t = static_cast<float>(1.0 / fourK * root);
      // Keeps the threshold from vanishing in clusters with many VMs: 8 hosts and 10000 VMs give
      // 0.00005, which becomes 0.0002.
      if (t >= -0.0001f && t <= 0.0001f) {
         t = 0.0002f;
      }
      // The size can only lower the configured threshold, not raise it.
      if (t < minGoodness) {
         minGoodness = t;
      }
   }
}

float KaspAlgo::GetStarThreshold(int32_t stars) const {
   // With resource 2 first, all thresholds are 0, so GoodnessToStars gives 0 stars up to zero and
   // 4 for anything above it.
   if (!resources.empty() && resources[0] == 2) {
      return 0.0f;
   }
   const KaspOptions &options = GetOptions();
   float base = stars == 0 ? static_cast<float>(options.IntOption(KaspOptions::kMinImbalance)) / 1000.0f
                           : static_cast<float>(options.IntOption(KaspOptions::kGoodnessPerStar)) / 1000.0f *
                                static_cast<float>(stars);
   // The thresholds follow the metric of resource 0, which CreateMetrics makes only if that
   // resource is listed; otherwise the base is used unscaled.
   return metric[0] ? metric[0]->ScaleThreshold(base) : base;
}

int32_t KaspAlgo::GoodnessToStars(float goodness) const {
   // NaN fails every comparison, so its rating is stated outright.
   if (std::isnan(goodness)) {
      return 4;
   }
   // The first threshold that is not exceeded decides. With unscaled thresholds 0.01, 0.02, 0.04
   // and 0.06, a goodness of 0.03 gets 2 stars and 0.07 gets 4.
   for (int32_t s = 0; s < 4; ++s) {
      if (goodness <= GetStarThreshold(s)) {
         return s;
      }
   }
   return 4;
}

KaspMetricMove KaspAlgo::MakeMetricMove(const KaspRebalHost *source, const KaspRebalHost &target,
                                        const KaspResourceConsumerInfo &consumer, uint32_t resource) const {
   int32_t e = consumer.GetEntitlement(resource == kKaspMem);
   KaspMetricMove m;
   // A missing or powered-off source leaves the source fields at their defaults, so only the
   // target's side of the move is described.
   if (source && source->state == kKaspHostPoweredOn) {
      m.sourceBefore = source->GetNormalizedLoad(resource, missingHostStats, 0);
      m.sourceAfter = source->GetNormalizedLoad(resource, missingHostStats, -e);
      m.sourceId = source->GetId();
   }
   // The loads are projected from what the hosts hold now, so callers build the move before they
   // shift any VM.
   m.targetBefore = target.GetNormalizedLoad(resource, missingHostStats, 0);
   m.targetAfter = target.GetNormalizedLoad(resource, missingHostStats, e);
   m.targetId = target.GetId();
   return m;
}

float KaspAlgo::GetMoveGain(const KaspMove &move, uint32_t resource, float &sourceBefore, float &targetAfter) const {
   // A set may draw its members from several hosts, so it cannot be described by a single source
   // and target pair.
   if (move.consumer->GetKind() == kKaspConsumerAffinSet) {
      return GetGroupMoveGain(move, resource, sourceBefore, targetAfter);
   }
   const KaspRebalHost *target = FindHost(move.targetHost);
   if (!target) {
      sourceBefore = targetAfter = 0.0f;
      return 0.0f;
   }
   KaspMetricMove m = MakeMetricMove(FindHost(move.consumer->GetHost()), *target, *move.consumer, resource);
   float gain = metric[resource]->GetMoveGain(m);
   sourceBefore = m.sourceBefore;
   if (resource == kKaspStorageIo) {
      // For storage I/O the reported source load is at least 1. NaN is tested apart because
      // std::max with NaN as its first argument would return NaN.
      sourceBefore = std::isnan(m.sourceBefore) ? 1.0f : std::max(m.sourceBefore, 1.0f);
   }
   targetAfter = m.targetAfter;
   return gain;
}

float KaspAlgo::GetGroupMoveGain(const KaspMove &move, uint32_t resource, float &sourceBefore,
                                 float &targetAfter) const {
   const KaspRebalHost *target = FindHost(move.targetHost);
   if (!target) {
      sourceBefore = targetAfter = 0.0f;
      return 0.0f;
   }
   const KaspGoodnessMetric &own = *metric[resource];
   // Works on a copy of the metric, so trying out a candidate leaves the balance state untouched.
   Brask::Ref<KaspGoodnessMetric> scratch = KaspGoodnessMetric::Create(own.GetKind());
   scratch->CopyFrom(own);
   float b = target->GetNormalizedLoad(resource, missingHostStats, 0);
   float acc = 0.0f;
   sourceBefore = 0.0f;
   for (const auto &member : move.consumer->members) {
      KaspMetricMove m = MakeMetricMove(FindHost(member->GetCurrentHost()), *target, *member, resource);
      // Each member is projected onto the same unchanged target, so only its increment is kept.
      // The target fields are then zeroed, so this step applies the source side alone.
      acc += m.targetAfter - m.targetBefore;
      m.targetBefore = m.targetAfter = 0.0f;
      scratch->ApplyMove(m);
      sourceBefore = resource == kKaspStorageIo ? 1.0f : std::max(sourceBefore, m.sourceBefore);
   }
   KaspMetricMove last;
   // The target changes once, by the sum: a load of 0.5 with members adding 0.1 and 0.2 ends at
   // 0.8. Applied one by one, each member would start from 0.5 again.
   last.targetBefore = b;
   last.targetAfter = b + acc;
   last.sourceId = 0;
   last.targetId = 0;
   scratch->ApplyMove(last);
   targetAfter = b + acc;
   // The gain is the fall of the metric's value, so a move that raises the value scores negative.
   return own.ToGoodness(own.GetValue() - scratch->GetValue());
}

float KaspAlgo::EvaluateCandidate(KaspMove &move) const {
   float gain[5] = {};
   float sourceBefore[5] = {};
   float targetAfter[5] = {};
   float peak[5] = {};
   for (uint32_t r : resources) {
      gain[r] = GetMoveGain(move, r, sourceBefore[r], targetAfter[r]);
      // The highest load the move involves, or the cluster's present peak if that is higher; it
      // decides which resource counts as scarce.
      peak[r] = MaxLoad(MaxLoad(sourceBefore[r], targetAfter[r]), maxNormalizedLoad[r]);
   }
   float ratio[2] = {peak[0], peak[1]};
   float weights[2];
   GetResourceWeights(ratio, weights);
   float g = HasBaseGoodness() ? GetBaseGoodness(targetAfter) : 0.0f;
   bool haveStrongest = false;
   uint32_t strongest = 0;
   for (uint32_t r : resources) {
      // Only resources 0 and 1 share the weights; the others count in full.
      gain[r] = gain[r] * (r < 2 ? weights[r] : 1.0f);
      g = g + gain[r];
      // Compares weighted sizes regardless of sign, and a tie keeps the earlier resource. Gains of
      // 0.2 and 0.3 at weight 0.5 add up to 0.25 without a base goodness, and resource 1 sets the
      // reason, 9.
      if (!haveStrongest || std::fabs(gain[r]) > std::fabs(gain[strongest])) {
         haveStrongest = true;
         strongest = r;
      }
   }
   move.goodness = g;
   move.stars = GoodnessToStars(g);
   // A reason already set on the move is kept.
   if (move.reason == kKaspReasonNotNamed) {
      move.reason = haveStrongest ? FairnessReason(strongest) : 17;
   }
   return g;
}

float KaspAlgo::GetWeightedImbalance() const {
   // Uses the stored peaks, so maxNormalizedLoad has to be current before this is called.
   float ratio[2] = {maxNormalizedLoad[0], maxNormalizedLoad[1]};
   float weights[2];
   GetResourceWeights(ratio, weights);
   float sum = 0.0f;
   for (uint32_t r : resources) {
      sum = std::fma(r < 2 ? weights[r] : 1.0f, metric[r]->GetValue(), sum);
   }
   return sum;
}

void KaspAlgo::GetResourceWeights(const float ratio[2], float weights[2]) const {
   // While neither peak is above 1, both resources weigh the same.
   if (ratio[0] <= 1.0f && ratio[1] <= 1.0f) {
      weights[0] = weights[1] = 0.5f;
      return;
   }
   float w = static_cast<float>(GetOptions().IntOption(KaspOptions::kSecondaryMetricWeight) / 100.0);
   // Resource 1 is favoured whenever its peak is above 1, even if resource 0 is too. With an
   // option of 25 the weights are then 0.25 and 0.75; otherwise they swap.
   if (ratio[1] > 1.0f) {
      weights[0] = w;
      weights[1] = 1.0f - w;
   } else {
      weights[0] = 1.0f - w;
      weights[1] = w;
   }
}

void KaspAlgo::ComputeMaxNormalizedLoad() {
   for (uint32_t r : resources) {
      maxNormalizedLoad[r] = 0.0f;
      for (const auto &[id, host] : hosts) {
         // The running peak is the first argument so that a NaN load loses the comparison and
         // leaves the peak as it was.
         maxNormalizedLoad[r] = std::max(maxNormalizedLoad[r], host->GetNormalizedLoad(r, missingHostStats, 0));
      }
   }
}

void KaspAlgo::UpdatePeaks(const KaspMetricMove moves[5]) {
   for (uint32_t r : resources) {
      const KaspMetricMove &m = moves[r];
      // If the source held the peak and drops below it, another host may now be highest, which
      // only a scan of the hosts can tell. For a peak of 0.9, a source going from 0.9 to 0.6
      // triggers the scan.
      if (m.sourceBefore >= maxNormalizedLoad[r] && maxNormalizedLoad[r] > m.sourceAfter) {
         ComputeMaxNormalizedLoad();
         continue;
      }
      maxNormalizedLoad[r] = std::max(maxNormalizedLoad[r], m.targetAfter);
   }
}

void KaspAlgo::ApplyMove(KaspResourceConsumerInfo &consumer, KaspRebalHost *target, KaspRecommendation *rec) {
   if (consumer.GetKind() == kKaspConsumerAffinSet) {
      // Iterates over a copy, because the recursive calls regroup VMs and may change the member
      // list.
      std::vector<Brask::Ref<KaspResourceConsumerInfo>> members(consumer.members.begin(), consumer.members.end());
      for (const auto &member : members) {
         ApplyMove(*member, target, rec);
      }
      return;
   }
   if (!target) {
      return;
   }
   KaspRebalHost *source = FindHost(consumer.GetHost());
   KaspMetricMove m[5];
   // The metrics are updated first, while the hosts still show the loads from before the move.
   for (uint32_t r : resources) {
      m[r] = MakeMetricMove(source, *target, consumer, r);
      metric[r]->ApplyMove(m[r]);
   }
   // Where each VM is held before its target changes what GetHost answers.
   std::vector<std::pair<Brask::Ref<KaspRebalVm>, KaspRebalHost *>> moved;
   for (KaspRebalVm *vm : consumer.MemberVms()) {
      moved.emplace_back(vm, FindHost(vm->GetHost()));
   }
   if (rec) {
      // Only VMs that the recommendation involves get the target recorded; for the others it is
      // cleared.
      for (auto &[vm, from] : moved) {
         bool involved = rec->Involves(kKaspInvolvesVm, vm->GetId());
         vm->SetTargetHost(involved ? target->GetId() : kKaspNoId);
         // A VM with a recorded target answers it as its host from now on.
         if (involved) {
            // A VM sent back to the host it runs on is not relocating.
            vm->relocating = vm->GetCurrentHost() != target->GetId();
         }
      }
   } else {
      consumer.SetTargetHost(kKaspNoId);
   }
   // Looked up once for the whole consumer, so all its VMs join the same group.
   Brask::Ref<KaspAffinGroupInfo> group = FindOrCreateFor(consumer, vms, target->GetId());
   if (group && std::find(affinGroups.begin(), affinGroups.end(), group) == affinGroups.end()) {
      affinGroups.push_back(group);
   }
   for (auto &[vm, from] : moved) {
      if (group) {
         vm->MoveToGroup(group.GetPtr());
      }
      // A VM without a known host has nothing to be removed from and is simply added to the
      // target.
      if (from) {
         from->RemoveVm(vm, !inRecursion);
      }
      target->AddVm(vm, true, !inRecursion);
   }
   // Comes last, because a rescan reads the hosts as they stand at that moment.
   UpdatePeaks(m);
}

void KaspAlgo::MoveVm(KaspRebalVm &vm, KaspRebalHost &source, KaspRebalHost &target) {
   // Holds a reference of its own while the VM is taken off source and added to target.
   Brask::Ref<KaspRebalVm> held(&vm);
   // Unlike ApplyMove, leaves metrics and peaks alone unless both hosts are powered on; the VM
   // itself moves either way.
   if (source.state == kKaspHostPoweredOn && target.state == kKaspHostPoweredOn) {
      KaspMetricMove m[5];
      for (uint32_t r : resources) {
         m[r] = MakeMetricMove(&source, target, vm, r);
         metric[r]->ApplyMove(m[r]);
      }
      UpdatePeaks(m);
   }
   vm.SetTargetHost(target.GetId());
   vm.relocating = vm.GetCurrentHost() != target.GetId();
   Brask::Ref<KaspAffinGroupInfo> group = FindOrCreateFor(vm, vms, target.GetId());
   if (group) {
      if (std::find(affinGroups.begin(), affinGroups.end(), group) == affinGroups.end()) {
         affinGroups.push_back(group);
      }
      vm.MoveToGroup(group.GetPtr());
   }
   source.RemoveVm(held, !inRecursion);
   target.AddVm(held, true, !inRecursion);
}

void KaspAlgo::AssignToHost(KaspResourceConsumerInfo &consumer, uint64_t hostId) {
   KaspRebalHost *target = FindHost(hostId);
   if (!target) {
      return;
   }
   std::vector<KaspRebalVm *> members = consumer.MemberVms();
   // Keeps a repeated placement from adding the same load to the metrics twice. It also returns
   // for a consumer without VMs.
   if (std::all_of(members.begin(), members.end(), [&](KaspRebalVm *vm) { return target->vms.count(vm->GetId()); })) {
      return;  // placed there already, by an attempt whose state was adopted
   }
   const KaspRebalHost *source = FindHost(consumer.GetCurrentHost());
   for (uint32_t r : resources) {
      metric[r]->ApplyMove(MakeMetricMove(source, *target, consumer, r));
   }
   for (KaspRebalVm *member : members) {
      // Looks the VM up by id to change this state's own object, as the consumer may refer to
      // another one; ids unknown here are skipped.
      KaspRebalVm *vm = FindVm(member->GetId());
      if (!vm) {
         continue;
      }
      // The host is where the VM now runs and what it answers as its host while being placed.
      vm->currentHostId = hostId;
      vm->SetTargetHost(hostId);
      target->AddVm(vm, true, !inRecursion);
      Brask::Ref<KaspAffinGroupInfo> group = FindOrCreateFor(*vm, vms, hostId);
      if (group) {
         if (std::find(affinGroups.begin(), affinGroups.end(), group) == affinGroups.end()) {
            affinGroups.push_back(group);
         }
         vm->MoveToGroup(group.GetPtr());
      }
   }
   for (uint32_t r : resources) {
      // No host gives up load here, so only the target can raise the peak and no full scan is
      // needed.
      maxNormalizedLoad[r] = std::max(target->GetNormalizedLoad(r, missingHostStats, 0), maxNormalizedLoad[r]);
   }
}

// Adds to out without clearing it, as do the two collectors below.
void KaspAlgo::CollectHosts(uint32_t state, KaspIdSet &out) const {
   for (const auto &[id, host] : hosts) {
      if (host->state == state) {
         out.insert(id);
      }
   }
}

void KaspAlgo::CollectBalancedHosts(uint32_t state, KaspIdSet &out) const {
   bool excludeFailover = GetOptions().BoolOption(KaspOptions::kExcludeFailoverHostFromSD) && !resources.empty() &&
                          resources[0] == 0;
   for (const auto &[id, host] : hosts) {
      // State 7 matches hosts in any state; the failover exclusion still applies to them.
      if ((state == 7 || host->state == state) && !(excludeFailover && host->GetModelHost()->_isFailoverHost)) {
         out.insert(id);
      }
   }
}

void KaspAlgo::CollectActiveHosts(KaspIdSet &out) const {
   for (const auto &[id, host] : hosts) {
      if (host->state == kKaspHostPoweredOn || host->state == kKaspHostStandby ||
          host->state == kKaspHostPowerOnProposed) {
         out.insert(id);
      }
   }
}

uint32_t KaspAlgo::SumCapacity(uint32_t state, uint32_t resource) const {
   uint32_t sum = 0;
   for (const auto &[id, host] : hosts) {
      if (host->state == state) {
         // Only exact matches of the state are added, so proposed hosts are not included when
         // asking for powered-on ones.
         sum += static_cast<uint32_t>(host->capacity[resource]);
      }
   }
   return sum;
}

void KaspAlgo::SetHostState(KaspRebalHost &host, uint32_t state) {
   // A host proposed for power-on already counts towards the capacity, so going from proposed to
   // powered on leaves poweredOnCapacity unchanged.
   auto counts = [](uint32_t s) { return s == kKaspHostPoweredOn || s == kKaspHostPowerOnProposed; };
   uint32_t old = host.state;
   // Setting the same state again is a no-op and does not recompute the metrics.
   if (old == state) {
      return;
   }
   if (counts(state) && !counts(old)) {
      for (uint32_t r : resources) {
         poweredOnCapacity[r] += host.capacity[r];
      }
   } else if (!counts(state) && counts(old)) {
      for (uint32_t r : resources) {
         poweredOnCapacity[r] -= host.capacity[r];
      }
   }
   // Set before ComputeMetrics, which selects hosts by their state. Going from standby to proposed
   // adds capacity without touching the metrics, as only powered-on hosts enter them.
   host.state = state;
   if (old == kKaspHostPoweredOn || state == kKaspHostPoweredOn) {
      ComputeMetrics();
   }
}
