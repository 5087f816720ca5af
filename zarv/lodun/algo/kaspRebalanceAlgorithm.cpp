/*
 * Sets up and maintains one what-if run over a domain snapshot: wrappers for hosts, VMs and pools,
 * linked to one another, plus the averages and limits the balancing works with. The constructor
 * builds hosts first, then VMs, then the pool tree and host attachments, and derives limits and
 * entitlements from the result. Initialize refreshes entitlements, host totals and metrics in that
 * order. Recommendations can be replayed onto the run, and Clone gives an independent copy to
 * experiment on, in which links between wrappers are redirected to the copied objects while the
 * model objects stay shared.
 */
#include "zarv/lodun/algo/kaspRebalanceAlgorithm.h"

#include <algorithm>
#include <cmath>

#include "tamsk/tamskTypes.h"
#include "zarv/lodun/algo/kaspDomain.h"
#include "zarv/lodun/algo/kaspDomainStats.h"
#include "zarv/lodun/algo/kaspModule.h"

namespace {

// A VM that is not placeable still takes part if it keeps its reservation and has a host, because
// it goes on occupying that host. everyVm is passed when the first resource is 2, and then the
// state is not looked at.
bool TakesPart(const KaspVm &vm, bool everyVm) {
   if (everyVm) {
      return true;
   }
   switch (vm._state) {
   case kKaspRunning:
   case kKaspHasTarget:
   case kKaspToPlace:
   case kKaspStaysPut:
      return true;
   case kKaspNotPlaceable:
   case kKaspNotPlaceable3:
      return vm._keepsReservation && vm._currentHostId != kKaspNoId;
   default:
      return false;
   }
}

// Narrower than TakesPart: VMs that stay put and agent VMs that are not placeable occupy hosts,
// but they do not shape the averages, the stability samples or admission's VM figures.
bool CountsForAverages(const KaspRebalVm &vm) {
   return vm.state == kKaspRunning || vm.state == kKaspHasTarget || vm.state == kKaspToPlace;
}

}  // namespace

// The unnamed bool merely selects this overload. Clone uses it to get a bare object without the
// set-up below, which Assign would overwrite anyway.
KaspRebalanceAlgorithm::KaspRebalanceAlgorithm(KaspRebalanceModule *owner, KaspDomainConfig *snapshot,
                                               const Brask::Ref<ClusterConfigInternal> &options, bool)
    : KaspAlgo(owner, snapshot), optionsHolder(options) {}

KaspRebalanceAlgorithm::KaspRebalanceAlgorithm(KaspRebalanceModule *owner, KaspDomainConfig *snapshot,
                                               const Brask::Ref<ClusterConfigInternal> &options)
    : KaspAlgo(owner, snapshot), optionsHolder(options) {
   const KaspOptions &opts = GetOptions();
   KaspDomainStats *stats = module->spi ? module->spi->stats.GetPtr() : nullptr;
   admission.Init();
   maxMovesPerHost = -1;
   recursionAllowed = module->recursionAllowed;
   domainFlag = domain->_proactiveLodunEnabled;

   // 2: the hosts, and what admission knows of them, which the VMs being placed need for their
   // per-core MHz.
   bool balancesCpuAndMem = !resources.empty() && resources[0] == 0;
   int32_t countedHosts = 0;
   if (balancesCpuAndMem) {
      KaspRebalHostSetup setup;
      setup.options = &opts;
      setup.networkAware = module->networkAware;
      for (const auto &[id, model] : domain->_hosts) {
         hosts[id] = Brask::MakeRef<KaspRebalHost>(model, setup);
         // A host in power state 2 still gets a wrapper but is left out of the divisor for the
         // average VMs per host.
         if (model->GetPowerState() != 2) {
            ++countedHosts;
         }
      }
   }
   for (const auto &[id, host] : hosts) {
      if (host->GetModelHost()->GetPowerState() != kKaspHostExcluded) {
         admission.AddHost(*host->GetModelHost());
      }
   }

   // 3 and 6: the VMs with their demand.
   bool quarantine = module->spi && module->spi->quarantine;
   int32_t averaged = 0;
   for (const auto &[id, model] : domain->_vms) {
      if (!TakesPart(*model, !resources.empty() && resources[0] == 2)) {
         continue;
      }
      KaspRebalVmSetup setup;
      setup.options = &opts;
      setup.domainFlag = domainFlag;
      setup.balancesCpuAndMem = balancesCpuAndMem;
      setup.quarantinedHosts = quarantine ? &domain->_inQuarantine : nullptr;
      const KaspObjectStats *vmStats = stats ? stats->FindVmStats(id) : nullptr;
      // Without statistics for the VM, a growth rate of -1 is passed on in place of a measured
      // one.
      float growthRate = vmStats ? vmStats->vmStats.ewmaValue : -1.0f;
      setup.memGrowthMb = static_cast<int32_t>(module->GetMemOverheadGrowthMb(growthRate));
      // A VM being placed does not run anywhere yet, so its pending host supplies the core speed.
      // If that host is not found either, admission's highest per-core figure is used.
      uint64_t hostId = model->_state == kKaspToPlace ? model->_pendingHostId : model->_currentHostId;
      const KaspHost *host = domain->FindHost(hostId);
      setup.perCoreMhz = host ? host->_cpuUnitMhz : admission.maxPerCoreMhz;
      setup.migrationNetFigure = host ? host->_migrationNetFigure : 0;
      auto vm = Brask::MakeRef<KaspRebalVm>(model, vmStats, setup);
      vms[id] = vm;
      if (model->_state != kKaspStaysPut) {
         ++averaged;
      }
   }
   // For example, 30 VMs over 4 counted hosts give 7.5. VMs that stay put are not in the 30, but
   // agent VMs that take part are. SetLimits on the hosts below needs this figure.
   avgVmsPerHost = countedHosts > 0 ? static_cast<float>(averaged) / static_cast<float>(countedHosts) : 0.0f;

   // 4
   if (domain->_rootGroup) {
      // The tree can be built now because its leaves are looked up among the VM wrappers created
      // above.
      rootGroup = BuildGroupTree(domain->_rootGroup);
   }
   AttachVmsToHosts();

   // 5
   int64_t overheadSum = 0;
   for (const auto &[id, host] : hosts) {
      if (host->GetModelHost()->GetPowerState() != kKaspHostExcluded) {
         for (uint32_t r : resources) {
            totalCapacity[r] += host->capacity[r];
            if (host->state == kKaspHostPoweredOn || host->state == kKaspHostPowerOnProposed) {
               poweredOnCapacity[r] += host->capacity[r];
            }
         }
         // One host without statistics, or a run without any, is enough to set the flag; the loop
         // carries on with the other hosts.
         if (!stats || !host->InitStats(*stats)) {
            missingHostStats = true;
         }
         host->SetLimits(opts, avgVmsPerHost);
      }
      // Excluded hosts get a zero entry and count towards the overhead average too, unlike in the
      // capacity sums above.
      movesPerHost[id] = {0, 0};
      // Takes 30 percent of one core on each host. Hosts of 2600 and 3000 MHz give 780 + 900 =
      // 1680, and the average below becomes 840 + 1 = 841. The added 1 keeps the result above
      // zero.
      overheadSum += static_cast<int32_t>(host->GetModelHost()->_cpuUnitMhz * 0.3);
   }
   // Without hosts there is nothing to divide by; one MHz stands for the unknown overhead.
   avgMigrationCpuOverhead = hosts.empty() ? 1
                                           : static_cast<int32_t>(overheadSum / static_cast<int64_t>(hosts.size())) + 1;

   std::vector<float> stable[5];
   // These four steps depend on their order: the first collects the stability samples, tells
   // admission of the VMs and sets vmCount and avgMigrationSecs. The percentiles need the samples,
   // and the move limit needs the count and the average.
   InitVmDemandAndAverages(stable);
   SetStablePercentiles(stable);
   admission.SetLimits(opts);
   SetMaxMovesPerHost();

   for (uint32_t kind = 0; kind < kKaspAllocKinds; ++kind) {
      DistributeEntitlements(kind);
   }
   BuildVmAffinityGroups();
   checkPairwiseImbalance = opts.BoolOption(KaspOptions::kCheckPairwiseImbalance);
}

KaspRebalanceAlgorithm::~KaspRebalanceAlgorithm() {
   recommendations.clear();
   faults = KaspFaultMap();
}

void KaspRebalanceAlgorithm::InitVmDemandAndAverages(std::vector<float> stable[5]) {
   double migrationSum = 0.0;
   int32_t migrationCount = 0;
   int64_t memDeltaSum = 0;
   for (const auto &[id, vm] : vms) {
      if (!CountsForAverages(*vm)) {
         continue;
      }
      admission.AddVm(*vm->GetModelVm());
      for (uint32_t r : resources) {
         // A VM being placed has no stable period behind it, so it enters as 0 and pulls the
         // percentile down.
         stable[r].push_back(vm->state == kKaspToPlace ? 0.0f : vm->GetStableSecs(r));
      }
      // VMs without a positive migration time are left out of both sum and count, so they do not
      // dilute the average.
      if (vm->migrationSecs > 0) {
         migrationSum += vm->migrationSecs;
         ++migrationCount;
      }
      ++vmCount;
      // The first operand is widened so that the unsigned fields are combined in 64 bits. With m0
      // at 100, memFigure48 at 0 and m3 at 300, the result is -200 and not a wrapped value near 4
      // billion.
      memDeltaSum += static_cast<int64_t>(vm->m0) + vm->memFigure48 - vm->m3;
   }
   avgMigrationSecs = migrationCount > 0 ? static_cast<float>(migrationSum / migrationCount) : 0.0f;
   avgMemDelta = vmCount > 0 ? static_cast<int32_t>(memDeltaSum / vmCount) : 0;
}

// Picks, per resource, the stability time at a percentile set by the migration threshold. A
// threshold of 3 with a multiplier of 20 gives p = 40; among 11 samples the index is 10 * 40 / 100
// = 4, the fifth smallest. A threshold of 5 gives p = 0, the smallest sample. The caller's vectors
// are sorted in place.
void KaspRebalanceAlgorithm::SetStablePercentiles(std::vector<float> stable[5]) {
   int32_t threshold = static_cast<int32_t>(domain->_migrationThreshold);
   int32_t multiplier = GetOptions().IntOption(KaspOptions::kPowerPerformancePercentileMultiplier);
   int32_t p = std::min((5 - threshold) * multiplier, 100);
   for (uint32_t r : resources) {
      std::vector<float> &values = stable[r];
      if (values.empty()) {
         stablePercentile[r] = 0.0f;
         continue;
      }
      std::sort(values.begin(), values.end());
      size_t index = static_cast<size_t>(static_cast<double>(values.size() - 1) * p / 100.0);
      stablePercentile[r] = values[std::min(index, values.size() - 1)];
   }
}

void KaspRebalanceAlgorithm::SetMaxMovesPerHost() {
   int32_t option = GetOptions().IntOption(KaspOptions::kMaxMovesPerHost);
   maxMovesPerHost = option;
   // An option of zero or below is a fixed limit with its sign dropped: -3 allows 3 moves and 0
   // allows none, whatever the migration times are.
   if (option < 1) {
      maxMovesPerHost = -option;
      return;
   }
   // A positive option is a lower bound. With an average migration of 60 seconds, h is 30, and a
   // period of 300 seconds allows 10 moves, so an option of 8 is raised to 10. An average below 2
   // seconds makes h zero; the option then stands, which also avoids dividing by zero.
   if (vmCount > 0 && avgMigrationSecs > 0.0f) {
      int32_t h = static_cast<int32_t>(avgMigrationSecs * 0.5);
      if (h >= 1) {
         int32_t period = module->spi ? module->spi->periodSecs : 300;
         maxMovesPerHost = std::max(option, period / h);
      }
   }
}

// Entitlements come first because WindowDemand caps its result with them, so the cluster sums
// would otherwise rest on stale limits.
void KaspRebalanceAlgorithm::Initialize(bool) {
   for (uint32_t kind = 0; kind < kKaspAllocKinds; ++kind) {
      DistributeEntitlements(kind);
   }
   for (const auto &[id, host] : hosts) {
      host->RecomputeTotals();
   }
   ComputeMetrics();
   ComputeMaxNormalizedLoad();
   for (const auto &[id, vm] : vms) {
      for (uint32_t w : {0u, 3u, 2u}) {
         for (uint32_t r : resources) {
            // WindowDemand treats any resource other than CPU as memory, so indexes from 2 upwards
            // must not reach it. The sums are added to what clusterDemand already holds.
            if (r < 2) {
               clusterDemand[w][r] += vm->WindowDemand(w, r);
            }
         }
      }
   }
}

// Expresses each host's free capacity as a share of the whole cluster and not of the host itself:
// 4000 MHz free in a cluster of 40000 gives 0.1. Two passes are needed because the divisors are
// known once the last host has been added.
void KaspRebalanceAlgorithm::BuildNetworkTable() {
   networkTable.clear();
   float sums[3] = {0.0f, 0.0f, 0.0f};
   for (const auto &[id, host] : hosts) {
      // Tests the run's own state and not the model's power state, so the table follows states
      // changed during the run.
      if (host->state == kKaspHostExcluded) {
         continue;
      }
      float netCapacity = static_cast<float>(host->GetModelHost()->_netCapacity);
      sums[0] += static_cast<float>(host->capacity[kKaspCpu]);
      sums[1] += static_cast<float>(host->capacity[kKaspMem]);
      sums[2] += netCapacity;
      KaspNetworkEntry entry;
      entry.hostId = id;
      // Demand can exceed capacity; such a host shows as having nothing free and not as a negative
      // share.
      entry.freeCpu = static_cast<float>(std::max(0, host->capacity[kKaspCpu] - host->demand[kKaspCpu]));
      entry.freeMem = static_cast<float>(std::max(0, host->capacity[kKaspMem] - host->demand[kKaspMem]));
      entry.freeNet0 = std::max(0.0f, netCapacity - static_cast<float>(host->usage0));
      entry.freeNet1 = std::max(0.0f, netCapacity - static_cast<float>(host->usage1));
      networkTable.push_back(entry);
   }
   // If no host reports network capacity, the free figures are 0 already, and a non-zero divisor
   // keeps them 0 where 0 / 0 would give NaN. The substitute is also what ends up in networkSums.
   if (sums[2] == 0.0f) {
      sums[2] = 10000.0f;
   }
   for (KaspNetworkEntry &entry : networkTable) {
      entry.freeCpu /= sums[0];
      entry.freeMem /= sums[1];
      entry.freeNet0 /= sums[2];
      entry.freeNet1 /= sums[2];
      entry.valid = true;
   }
   for (int i = 0; i < 3; ++i) {
      networkSums[i] = sums[i];
   }
}

// ---------------------------------------------------------------------------------------------
// Set-up

Brask::Ref<KaspRebalGroup> KaspRebalanceAlgorithm::BuildGroupTree(const Brask::Ref<KaspGroup> &modelGroup) {
   // Mirrors the model's pool tree, entering each pool in groups before its children are visited.
   // A VM that does not take part has no wrapper and is left out of the tree.
   auto g = Brask::MakeRef<KaspRebalGroup>(modelGroup);
   groups[modelGroup->GetId()] = g;
   for (const auto &[childId, child] : modelGroup->_children) {
      if (child->GetType() == kKaspTypeGroup) {
         auto *sub = dynamic_cast<KaspGroup *>(child.GetPtr());
         if (sub) {
            g->children.push_back(BuildGroupTree(Brask::Ref<KaspGroup>(sub)));
         }
         continue;
      }
      if (KaspRebalVm *vm = FindVm(child->GetId())) {
         g->children.push_back(Brask::Ref<KaspNode>(vm));
         // A plain back pointer: the tree holds the count on the pool, so the pool must outlive
         // the VM's use of it.
         vm->SetGroup(g.GetPtr());
      }
   }
   return g;
}

void KaspRebalanceAlgorithm::AttachVmsToHosts() {
   for (const auto &[id, vm] : vms) {
      // For a VM being placed this is its pending host, so its load is already counted there. A VM
      // without a host, or on one that has no wrapper, stays unattached.
      uint64_t h = vm->GetHost();
      if (h == kKaspNoId) {
         continue;
      }
      if (KaspRebalHost *host = FindHost(h)) {
         host->AddVm(vm, false, true);
      }
   }
}

void KaspRebalanceAlgorithm::SetMarkedForSet(const KaspIdSet &vmIds, uint8_t flag) {
   for (uint64_t id : vmIds) {
      if (KaspRebalVm *vm = FindVm(id)) {
         vm->SetMarked(flag);
      }
   }
}

void KaspRebalanceAlgorithm::RecomputeAllocatedTotals() {
   for (const auto &[id, host] : hosts) {
      host->RecomputeAllocated();
   }
}

// The result refers to the live group or consumer, so changes made through it take effect in the
// run. A consumer without a group stands for itself even when useGroup is set.
KaspResourceConsumerInfo &KaspRebalanceAlgorithm::ConsumerOrGroup(KaspResourceConsumerInfo &consumer, bool useGroup) {
   if (useGroup) {
      if (KaspAffinGroupInfo *group = consumer.GetAffinGroup()) {
         return *group;
      }
   }
   return consumer;
}

// Gathers affine VMs that share a host. If A names B and C, with A and B on host 1 and C on host
// 2, then A and B form a group; C starts another one if it has affine VMs of its own. Two VMs
// without any host compare as equal and are grouped as well.
void KaspRebalanceAlgorithm::BuildVmAffinityGroups() {
   for (const auto &[id, vm] : vms) {
      if (vm->affineVms.empty() || vm->GetAffinGroup()) {
         continue;
      }
      auto group = Brask::MakeRef<KaspVmAffinGroupInfo>();
      // The list holds the counted reference; the VMs store plain pointers, so the group has to be
      // kept here.
      affinGroups.push_back(group);
      vm->MoveToGroup(group.GetPtr());
      for (uint64_t other : vm->affineVms) {
         KaspRebalVm *affine = FindVm(other);
         if (affine && affine->GetHost() == vm->GetHost()) {
            affine->MoveToGroup(group.GetPtr());
         }
      }
   }
}

// ---------------------------------------------------------------------------------------------
// Recommendations

void KaspRebalanceAlgorithm::CountMoves(const KaspRecommendation &rec, int32_t delta) {
   // The sign of delta decides whether the recommendation's moves are counted or taken back. A
   // move raises the source's first figure and the destination's second one, but totalMoves just
   // once. Actions of the two type codes that are not of the glimov class are skipped.
   for (const auto &action : rec._actions) {
      uint32_t type = action->GetTypeCode();
      if (type != kKaspActionGlimov && type != kKaspActionStorageGlimov) {
         continue;
      }
      const auto *glimov = dynamic_cast<const KaspActionGlimov *>(action.GetPtr());
      if (!glimov) {
         continue;
      }
      movesPerHost[glimov->GetSourceHostId()].first += delta;
      movesPerHost[glimov->GetDestinationHostId()].second += delta;
      totalMoves += delta;
   }
}

// Replays a recommendation's actions onto the run. An action whose VM or host is unknown makes the
// result false but does not stop the loop, so the actions after it are still applied and a false
// result can leave a partly changed run.
bool KaspRebalanceAlgorithm::ApplyActions(const KaspRecommendation &rec) {
   bool allFound = true;
   for (const auto &action : rec._actions) {
      if (action->_state == 1 || action->_state == kKaspActionFinished) {
         continue;
      }
      switch (action->GetTypeCode()) {
      case kKaspActionGlimov: {
         const auto &glimov = static_cast<const KaspActionGlimov &>(*action);
         KaspRebalVm *vm = FindVm(glimov.GetVmId());
         KaspRebalHost *target = FindHost(glimov.GetDestinationHostId());
         if (!vm || !target) {
            allFound = false;
            break;
         }
         // Not a failure. A second migration of the same VM ends here too, since the first one
         // changes the state to kKaspHasTarget.
         if (vm->state != kKaspRunning) {
            break;
         }
         KaspRebalHost *source = FindHost(vm->GetCurrentHost());
         if (source && source != target) {
            MoveVm(*vm, *source, *target);
         }
         // Set even if the VM was already on the target or its source host is unknown. With
         // hasTarget off, GetHost does not return the targetHostId stored here.
         vm->state = kKaspHasTarget;
         vm->targetHostId = target->GetId();
         vm->hasTarget = false;
         break;
      }
      case kKaspActionInitPlace: {
         const auto &place = static_cast<const KaspActionInitPlace &>(*action);
         KaspRebalVm *vm = FindVm(place._vmId);
         if (!vm || !FindHost(place._hostId)) {
            allFound = false;
            break;
         }
         AssignToHost(*vm, place._hostId);
         break;
      }
      case kKaspActionPower: {
         const auto &power = static_cast<const KaspActionPower &>(*action);
         KaspRebalHost *host = nullptr;
         // The action identifies its host by the hash of the managed object reference and not by
         // the run's id, hence the search. A host without a reference cannot match.
         for (const auto &[id, candidate] : hosts) {
            if (candidate->_moRef &&
                power.Involves(kKaspInvolvesPowerHost, static_cast<uint64_t>(candidate->_moRef->GetHash()))) {
               host = candidate.GetPtr();
               break;
            }
         }
         if (!host) {
            allFound = false;
            break;
         }
         bool on = host->state == kKaspHostPoweredOn || host->state == kKaspHostPowerOnProposed;
         // A proposed power-on counts as on, so replaying the same action changes nothing.
         // Powering on leads to the proposed state and not to powered on.
         if (!power._powerOn && on) {
            SetHostState(*host, kKaspHostPoweredOff);
         } else if (power._powerOn && !on) {
            SetHostState(*host, kKaspHostPowerOnProposed);
         }
         break;
      }
      default:
         break;
      }
   }
   return allFound;
}

// Emits one action per member that needs to move: if two of a group's three members are on the
// target host already, at most one action is added. The last argument marks VMs in balancing mode
// 3. Existing entries in out are kept.
void KaspRebalanceAlgorithm::MakeMigrationActions(const KaspResourceConsumerInfo &consumer, uint64_t targetHostId,
                                                  std::vector<Brask::Ref<KaspActionBase>> &out) const {
   for (const KaspRebalVm *vm : consumer.MemberVms()) {
      if (vm->IsBeingPlaced() || vm->IsMovable() || vm->IsMarkedOrPinned() || vm->GetCurrentHost() == targetHostId) {
         continue;
      }
      out.push_back(Brask::MakeRef<KaspActionGlimov>(vm->GetId(), vm->GetCurrentHost(), targetHostId,
                                                     vm->GetBalancingMode() == 3));
   }
}

// Just the hard-affinity fault carries the VM's name. Whatever out held before is replaced.
void KaspRebalanceAlgorithm::MakeNoCompatibleHostFault(bool notRuleCaused, const std::string &vmName,
                                                       Brask::Ref<Pektra::MethodFault> &out) const {
   if (notRuleCaused) {
      out = Brask::MakeRef<Tamsk::Fault::NoCompatibleHost>();
      return;
   }
   auto fault = Brask::MakeRef<Tamsk::Fault::NoCompatibleHardAffinityHost>();
   fault->vmName = vmName;
   out = fault;
}

// Makes the actions in into that equal an action of from prerequisites of those with the given
// type. With copy set, from's actions are cloned in first: a power-on from from then becomes a
// prerequisite of a migration in into. Without copy, just the actions already present are linked.
void KaspRebalanceAlgorithm::AppendRecommendations(uint32_t actionType, KaspRecommendation &into,
                                                   const KaspRecommendation &from, bool copy) {
   if (copy) {
      for (const auto &action : from._actions) {
         into.AddActionUnique(KaspActionBase::Clone(*action));
      }
   }
   for (const auto &action : into._actions) {
      if (action->GetTypeCode() != actionType) {
         continue;
      }
      for (const auto &source : from._actions) {
         for (const auto &match : into._actions) {
            // The pointer test keeps an action from becoming its own prerequisite. The links join
            // actions owned by into, never those of from.
            if (match.GetPtr() != action.GetPtr() && match->IsEqual(*source)) {
               KaspActionBase::AddPrerequisite(action.GetPtr(), match.GetPtr());
            }
         }
      }
   }
}

void KaspRebalanceAlgorithm::CopyRecommendationList(const KaspRecommendationList::List &from,
                                                    KaspRecommendationList::List &to) {
   // Maps sequence numbers to the new copies. Linking waits for a second pass because a
   // prerequisite may stand later in the list than the recommendation that needs it.
   std::map<uint64_t, KaspRecommendation *> copies;
   // The copies are appended, so from[0] lands at this offset: with 2 entries already in to, its
   // copy is to[2].
   size_t first = to.size();
   for (const auto &rec : from) {
      auto copy = Brask::MakeRef<KaspRecommendation>(*rec);
      copies[copy->_sequence] = copy.GetPtr();
      to.push_back(copy);
   }
   for (size_t i = 0; i < from.size(); ++i) {
      for (const auto &prerequisite : from[i]->_prerequisites) {
         auto it = copies.find(prerequisite->_sequence);
         // A prerequisite that is not in from has no copy and gets no link here.
         if (it != copies.end()) {
            KaspRecommendation::AddPrerequisite(to[first + i].GetPtr(), it->second);
         }
      }
   }
}

// ---------------------------------------------------------------------------------------------
// Copies

Brask::Ref<KaspRebalanceAlgorithm> KaspRebalanceAlgorithm::Clone() const {
   // Module, domain snapshot and options are shared with the copy; the run's own state is brought
   // over by Assign.
   Brask::Ref<KaspRebalanceAlgorithm> copy(new KaspRebalanceAlgorithm(module, domain, optionsHolder, true));
   copy->Assign(*this);
   return copy;
}

namespace {

Brask::Ref<KaspRebalGroup> CloneTree(const KaspRebalGroup &source,
                                     std::map<uint64_t, Brask::Ref<KaspRebalGroup>> &groups,
                                     const std::map<uint64_t, Brask::Ref<KaspRebalVm>> &vms) {
   // Rebuilds the pool tree for a copied run. VM leaves are taken from the copied wrappers by id
   // and their group pointers set to the new pools, so no leaf refers to the source run.
   auto g = Brask::MakeRef<KaspRebalGroup>(source._model);
   g->allocation = source.allocation;
   groups[g->GetId()] = g;
   for (const auto &child : source.children) {
      if (const auto *sub = dynamic_cast<const KaspRebalGroup *>(child.GetPtr())) {
         g->children.push_back(CloneTree(*sub, groups, vms));
         continue;
      }
      auto it = vms.find(child->GetId());
      if (it != vms.end()) {
         g->children.push_back(Brask::Ref<KaspNode>(it->second.GetPtr()));
         it->second->SetGroup(g.GetPtr());
      }
   }
   return g;
}

}  // namespace

// Copies a run so that the copy can be changed without touching the source. VMs are cloned first,
// because hosts, pools and affinity groups are then all pointed at the new wrappers by id.
void KaspRebalanceAlgorithm::AssignState(const KaspRebalanceAlgorithm &other) {
   // Assigning a run to itself would clear the maps it is about to read from.
   if (&other == this) {
      return;
   }
   static_cast<KaspAlgoFields &>(*this) = other;
   module = other.module;
   domain = other.domain;
   optionsHolder = other.optionsHolder;
   for (uint32_t r = 0; r < 5; ++r) {
      // Metrics differ in class, so a new one of the same kind is created and filled; sharing the
      // object would let one run alter the other's figures.
      metric[r] = nullptr;
      if (other.metric[r]) {
         metric[r] = KaspGoodnessMetric::Create(other.metric[r]->GetKind());
         metric[r]->CopyFrom(*other.metric[r]);
      }
   }
   vms.clear();
   for (const auto &[id, vm] : other.vms) {
      auto copy = vm->Clone();
      // Clone has copied the plain pointers into the source's pools and groups. They are cleared
      // here and set again below, so a VM that belongs to neither is left with null and not with a
      // pointer into the source.
      copy->SetGroup(nullptr);
      copy->SetAffinGroup(nullptr);
      vms[id] = copy;
   }
   hosts.clear();
   for (const auto &[id, host] : other.hosts) {
      auto copy = host->Clone();
      // Taken by reference so that the host's map entry itself is replaced. Host and algorithm
      // then share one wrapper per VM, and a change made through either is seen by both.
      for (auto &[vmId, vm] : copy->vms) {
         auto it = vms.find(vmId);
         if (it != vms.end()) {
            vm = it->second;
         }
      }
      hosts[id] = copy;
   }
   groups.clear();
   rootGroup = other.rootGroup ? CloneTree(*other.rootGroup, groups, vms) : nullptr;
   affinGroups.clear();
   for (const auto &group : other.affinGroups) {
      // Keeps the group's class, since the derived type would be lost if a base object were made
      // for each entry.
      Brask::Ref<KaspAffinGroupInfo> copy = dynamic_cast<const KaspVmAffinGroupInfo *>(group.GetPtr())
                                               ? Brask::Ref<KaspAffinGroupInfo>(Brask::MakeRef<KaspVmAffinGroupInfo>())
                                               : Brask::MakeRef<KaspAffinGroupInfo>();
      copy->memberIds = group->memberIds;
      copy->compatibleHosts = group->compatibleHosts;
      copy->compatibleHostsNoHardRules = group->compatibleHostsNoHardRules;
      copy->incompatibleVms = group->incompatibleVms;
      copy->migrationConflicts = group->migrationConflicts;
      copy->pendingAffineVms = group->pendingAffineVms;
      copy->state = group->state;
      copy->relocating = group->relocating;
      copy->marked = group->marked;
      // Members go straight into the set, with the group's id and host sets copied above, and not
      // through MoveToGroup. The back pointer stays valid because affinGroups holds the new group.
      for (const auto &member : group->members) {
         auto it = vms.find(member->GetId());
         if (it != vms.end()) {
            copy->members.insert(Brask::Ref<KaspResourceConsumerInfo>(it->second.GetPtr()));
            it->second->SetAffinGroup(copy.GetPtr());
         }
      }
      affinGroups.push_back(copy);
   }
   // CopyRecommendationList appends, so the old entries must go first.
   recommendations.clear();
   CopyRecommendationList(other.recommendations, recommendations);
}
