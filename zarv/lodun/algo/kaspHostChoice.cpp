// The chain of attempts that gives one VM a host: the best powered-on host, then hosts proposed for
// power-on or in standby, then the recursive attempt that moves other VMs first; and the placements
// next to affine VMs, with admission control, and the mandatory move.

#include <algorithm>
#include <cmath>

#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/tamskTypes.h"
#include "zarv/lodun/algo/kaspDomain.h"
#include "zarv/lodun/algo/kaspLog.h"
#include "zarv/lodun/algo/kaspModule.h"
#include "zarv/lodun/algo/kaspRebalanceAlgorithm.h"

namespace {

constexpr int32_t kReasonBookmark = 27;

Brask::Ref<KaspResourceConsumerInfo> RefOf(KaspRebalVm &vm) { return Brask::Ref<KaspResourceConsumerInfo>(&vm); }

// Best goodness first; on equal goodness the larger host id.
bool CandidateOrder(const KaspMove &a, const KaspMove &b) {
   if (a.goodness != b.goodness) {
      return a.goodness > b.goodness;
   }
   return a.targetHost > b.targetHost;
}

}  // namespace

// Attempts run from the least to the most disruptive, and the first host found is returned.
// Refusals before the search go straight into the member faults; those of the search are gathered
// in local and merged only when all attempts fail, so a VM that finds a host late leaves no faults
// from the earlier tries.
uint64_t KaspRebalanceAlgorithm::ChooseHost(uint32_t reason, KaspRebalVm &vm, const KaspIdSet &candidates,
                                            bool applyDirectly, bool tryStandby, int32_t depth) {
   int32_t code = static_cast<int32_t>(reason);
   uint64_t modelHost = vm.GetCurrentHost();
   if (candidates.empty()) {
      faults.Add(code, vm.GetId(), kKaspNoId, {Brask::MakeRef<Tamsk::Fault::NoActiveHostInCluster>(), nullptr});
      return kKaspNoId;
   }
   const KaspIdSet &compatible = vm.GetCompatibleHosts();
   if (compatible.empty()) {
      Brask::Ref<Pektra::MethodFault> fault;
      // The first argument tells whether hosts are missing even with the hard rules ignored, so
      // the fault can separate a rule conflict from a VM that fits nowhere.
      MakeNoCompatibleHostFault(vm.GetCompatibleHostsNoHardRules().empty(), vm.GetName(), fault);
      faults.Add(code, vm.GetId(), modelHost, {fault, nullptr});
      return kKaspNoId;
   }
   if (vm.IsMovable()) {
      return kKaspNoId;
   }
   // A marked VM that is not pinned ends here without a fault. A pinned one goes on only while its
   // initial placement is still open; otherwise the group faults are recorded.
   if (vm.IsMarkedOrPinned()) {
      if (!vm.IsPinned()) {
         return kKaspNoId;
      }
      if (!vm.IsUnplacedInitial()) {
         RecordGroupFaults(reason, vm, faults);
         return kKaspNoId;
      }
   }
   KaspFaultEntry admissionFault;
   if (!admission.Check(vm, admissionFault)) {
      faults.Add(code, vm.GetId(), modelHost, admissionFault);
      return kKaspNoId;
   }
   KaspFaultMap local;
   KaspMove best;
   SearchBestHost(reason, vm, candidates, best, local);
   // With forced affinity and a non-zero balancing mode, the best host counts only if
   // AffineVmsOnHost accepts it. A refusal does not end the search but moves on to the next
   // attempts.
   if (best.consumer && best.targetHost != kKaspNoId) {
      bool affineCheck = GetOptions().BoolOption(KaspOptions::kForceAffinePoweron) && vm.GetBalancingMode() != 0;
      if (!affineCheck || AffineVmsOnHost(vm, best.targetHost, vms)) {
         return best.targetHost;
      }
   }
   uint64_t host = TryProposedHosts(reason, vm, candidates, local);
   if (host != kKaspNoId) {
      return host;
   }
   if (tryStandby) {
      host = TryStandbyHosts(reason, vm, candidates);
      if (host != kKaspNoId) {
         return host;
      }
   }
   // Making room can lead back into placing other VMs, so depth is held below the configured
   // maximum to end the recursion.
   bool recursion = recursionAllowed && depth < GetOptions().IntOption(KaspOptions::kMaxRecursionDepth);
   if (recursion) {
      KaspIdSet targets;
      if (vm.IsPinned()) {
         targets.insert(vm.GetCurrentHost());
      } else {
         // Copied before the erase, since compatible refers to the VM's own set. The host the VM
         // sits on is left out, because making room there would not move it.
         targets = compatible;
         targets.erase(vm.GetHost());
      }
      for (uint64_t h : targets) {
         if (MakeRoom(h, reason, vm, candidates, applyDirectly, fixingSpares, depth)) {
            return h;
         }
      }
   } else {
      Brask::Ref<Pektra::MethodFault> fault;
      MakeNoCompatibleHostFault(KaspIdSet::Includes(compatible, vm.GetCompatibleHostsNoHardRules()), vm.GetName(),
                                fault);
      local.Add(code, vm.GetId(), modelHost, {fault, nullptr});
   }
   // Reached only when no attempt gave a host, so this is where the gathered reasons become
   // visible to the caller.
   faults.MergeFrom(local);
   return kKaspNoId;
}

// Hosts proposed for power-on are treated as powered on for one search. All of them are switched
// before the search, so that they compete with each other under the same cluster state.
uint64_t KaspRebalanceAlgorithm::TryProposedHosts(uint32_t reason, KaspRebalVm &vm, const KaspIdSet &candidates,
                                                  KaspFaultMap &local) {
   KaspIdSet proposed;
   for (uint64_t h : candidates) {
      KaspRebalHost *host = FindHost(h);
      if (host && host->state == kKaspHostPowerOnProposed) {
         proposed.insert(h);
         SetHostState(*host, kKaspHostPoweredOn);
      }
   }
   if (proposed.empty()) {
      return kKaspNoId;
   }
   KaspMove best;
   SearchBestHost(reason, vm, proposed, best, local);
   // The proposed state is put back whether or not a host was found; otherwise later steps would
   // count these hosts as running.
   for (uint64_t h : proposed) {
      SetHostState(*FindHost(h), kKaspHostPowerOnProposed);
   }
   return best.consumer ? best.targetHost : kKaspNoId;
}

// Tries each eligible host as if it were powered on and scores the cluster in that state. Without
// a failover shortfall the score is the demand ratio and should come near the configured target;
// with one it is the share of the shortfall left and should come near 0.
uint64_t KaspRebalanceAlgorithm::TryStandbyHosts(uint32_t reason, KaspRebalVm &vm, const KaspIdSet &candidates) {
   const KaspIdSet &compatible = vm.GetCompatibleHosts();
   if (compatible.empty()) {
      return kKaspNoId;
   }
   bool noShortfall = HasFailoverCapacity();
   // The option is a percentage: 60 becomes a target ratio of 0.6.
   double target = noShortfall ? GetOptions().IntOption(KaspOptions::kDemandCapacityRatioTarget) / 100.0 : 0.0;
   int64_t before[2];
   GetFailoverShortfall(before);
   KaspIdSet hostIds;
   if (vm.IsPinned()) {
      hostIds.insert(vm.GetCurrentHost());
   } else {
      hostIds = compatible;
   }
   KaspRebalHost *best = nullptr;
   double bestDistance = 0.0;
   for (uint64_t h : hostIds) {
      KaspRebalHost *host = FindHost(h);
      if (!candidates.count(h) || !host || host->GetPowerFlag() == 0 ||
          (host->state != kKaspHostPoweredOff && host->state != kKaspHostStandby)) {
         continue;
      }
      uint32_t old = host->state;
      SetHostState(*host, kKaspHostPoweredOn);
      bool passes = PassesPlacementChecks(vm, reason, h);
      KaspFaultEntry fault;
      // Reservations are examined only after the placement checks pass, and while the host still
      // counts as powered on.
      bool fits = passes && host->CheckReservations(vm, fault, false);
      double score;
      if (noShortfall) {
         uint32_t capacity[5] = {};
         uint32_t demand[5] = {};
         for (uint32_t r : resources) {
            // Negative totals are raised to 0 first, as the unsigned cast would turn them into
            // huge values.
            capacity[r] = static_cast<uint32_t>(std::max(poweredOnCapacity[r], 0));
            demand[r] = static_cast<uint32_t>(std::max(clusterDemand[3][r], 0));
         }
         uint32_t index = 0;
         score = KaspMaxDemandRatio(capacity, demand, index);
      } else {
         int64_t after[2];
         GetFailoverShortfall(after);
         score = 0.0;
         // The worse of the two resources decides. A shortfall of 4000 that falls to 1000 scores
         // 0.25; a resource without a shortfall beforehand is left out, which also avoids a
         // division by zero.
         for (int r = 0; r < 2; ++r) {
            if (before[r] > 0) {
               score = std::max(score, static_cast<double>(after[r]) / static_cast<double>(before[r]));
            }
         }
      }
      // The old state returns before any of the exits below, so each host is measured against the
      // same starting cluster.
      SetHostState(*host, old);
      if (old == kKaspHostPoweredOff || !fits) {
         continue;
      }
      // A host with power flag 1 does not displace a best host that has another flag, however good
      // its score.
      if (best && host->GetPowerFlag() == 1 && best->GetPowerFlag() != 1) {
         continue;
      }
      // Distance counts in both directions: with target 0.6, a score of 0.5 is 0.1 away and beats
      // 0.9, which is 0.3 away. On equal distance the earlier host stays, except in the case
      // below.
      double distance = std::fabs(score - target);
      bool wins = !best || distance < bestDistance;
      if (best && !noShortfall && distance == 0.0 && bestDistance == 0.0) {
         // The smaller of two hosts that both cover the shortfall is kept.
         wins = best->rawCapacity[kKaspCpu] > host->rawCapacity[kKaspCpu] &&
                best->rawCapacity[kKaspMem] > host->rawCapacity[kKaspMem];
      }
      if (wins) {
         best = host;
         bestDistance = distance;
      }
   }
   return best ? best->GetId() : kKaspNoId;
}

// Tries compatible hosts that already run an affine VM, then the other compatible hosts, and with
// tryAll finally the whole set including standby hosts. A host found this way is recorded as a
// placement with 5 stars.
uint64_t KaspRebalanceAlgorithm::PlaceWithAffinity(KaspRebalVm &vm, bool tryAll) {
   // The flag is saved rather than simply cleared at the end, so a nested call leaves it set for
   // the outer one. A new early return would have to restore it as well.
   bool savedPlacing = placing;
   placing = true;
   const KaspIdSet &compatible = vm.GetCompatibleHosts();
   KaspIdSet affineHosts;
   for (uint64_t id : vm.GetAffineVms()) {
      const KaspRebalVm *affine = FindVm(id);
      if (affine && affine->GetHost() != kKaspNoId && compatible.count(affine->GetHost())) {
         affineHosts.insert(affine->GetHost());
      }
   }
   KaspIdSet others;
   KaspIdSet::DifferenceInto(others, compatible, affineHosts);
   uint64_t host = kKaspNoId;
   if (!affineHosts.empty()) {
      host = ChooseHost(kKaspReasonPowerOnVm, vm, affineHosts, true, false, 0);
   }
   if (host == kKaspNoId) {
      host = ChooseHost(kKaspReasonPowerOnVm, vm, others, true, false, 0);
   }
   if (host == kKaspNoId && tryAll) {
      host = ChooseHost(kKaspReasonPowerOnVm, vm, compatible, true, true, 0);
   }
   if (host != kKaspNoId) {
      if (!PassesPlacementChecks(vm, kKaspReasonPowerOnVm, host)) {
         KaspFaultEntry fault;
         if (const KaspRebalHost *h = FindHost(host); h && !h->CanHost(vm, fault)) {
            faults.Add(kKaspReasonPowerOnVm, vm.GetId(), host, fault);
         }
      }
      // Under forced affinity the host is dropped again if AffineVmsOnHost refuses it, and the
      // rule violation is filed. This also covers hosts from the later attempts of ChooseHost,
      // which do not ask this question themselves.
      if (GetOptions().BoolOption(KaspOptions::kForceAffinePoweron) && !AffineVmsOnHost(vm, host, vms)) {
         faults.Add(kKaspReasonPowerOnVm, vm.GetId(), host,
                    {Brask::MakeRef<Tamsk::Fault::RuleViolation>(),
                     Brask::MakeRef<RuleInfoArgument>(0, vm.GetId(), kKaspNoId)});
         host = kKaspNoId;
      } else {
         AddPlacement(vm, host, 5, host != vm.GetCurrentHost());
      }
   }
   placing = savedPlacing;
   return host;
}

void KaspRebalanceAlgorithm::AddPlacement(KaspRebalVm &vm, uint64_t hostId, int32_t stars, bool apply) {
   auto rec = Brask::MakeRef<KaspRecommendation>(stars, kKaspReasonPowerOnVm);
   const KaspRebalHost *host = FindHost(hostId);
   // A host that is not running needs its power-on in the same recommendation, ahead of the
   // placement that depends on it.
   if (host && (host->state == kKaspHostStandby || host->state == kKaspHostPowerOnProposed)) {
      if (Brask::Ref<KaspActionPower> power = MakePowerOnAction(hostId)) {
         rec->_actions.push_back(power);
      }
   }
   AddInitialPlacement(vm, hostId, apply, rec);
}

// Ranks the candidates and records them as recommendations, the preferred one first, and returns
// that first host. With apply set just one placement is recorded and applied; without it the whole
// ranking is recorded as alternatives.
uint64_t KaspRebalanceAlgorithm::PlaceOnBestHost(KaspRebalVm &vm, const KaspIdSet &candidates, uint64_t currentHostId,
                                                 bool apply, KaspFaultMap &placementFaults) {
   std::vector<KaspMove> moves;
   for (uint64_t h : candidates) {
      KaspRebalHost *host = FindHost(h);
      if (!host) {
         continue;
      }
      // A host that cannot take the VM is no alternative; its fault explains why.
      KaspFaultEntry fault;
      if (!host->CheckReservations(vm, fault, lastRecursionLevel) || !vm.CheckPlacement(*host, fault)) {
         placementFaults.Add(kKaspReasonPowerOnVm, vm.GetId(), h, fault);
         continue;
      }
      KaspMove move;
      move.consumer = RefOf(vm);
      move.targetHost = h;
      move.reason = kKaspReasonPowerOnVm;
      EvaluateCandidate(move);
      moves.push_back(move);
   }
   std::stable_sort(moves.begin(), moves.end(), CandidateOrder);
   if (module->networkAware && !vm.IsFaultTolerant() && !moves.empty()) {
      KaspMove chosen[2];
      // BestMove fills at most two moves, which then replace the whole ranking and are sorted
      // again. When it returns none, the full ranking stays.
      int32_t n = BestMove(vm, moves, currentHostId, chosen);
      if (n > 0) {
         moves.assign(chosen, chosen + n);
         std::stable_sort(moves.begin(), moves.end(), CandidateOrder);
      }
   }
   if (moves.empty()) {
      return kKaspNoId;
   }
   // Looked up only after the list has its final form, because the assign and sort above would
   // leave a pointer into moves on the wrong element.
   const KaspMove *stay = nullptr;
   for (const KaspMove &m : moves) {
      if (m.targetHost == currentHostId) {
         stay = &m;
      }
   }
   // Without the current host in the list these stay 0, and the loop below then records the moves
   // in plain ranking order, whichever branch they take.
   float th = 0.0f, cur = 0.0f, stayGap = 0.0f;
   if (stay) {
      int32_t threshold = static_cast<int32_t>(domain->_migrationThreshold);
      int32_t relocate = GetOptions().IntOption(KaspOptions::kRelocateThresh);
      // A positive migration threshold caps the star level one below itself: relocate 3 with
      // threshold 3 gives min(3, 2) = 2, while threshold 0 leaves 3.
      th = GetStarThreshold(threshold <= 0 ? relocate : std::min(relocate, threshold - 1));
      cur = GetWeightedImbalance();
      // A gap is the imbalance less a move's goodness, so a smaller gap is better: 0.50 with
      // goodness 0.10 gives 0.40.
      stayGap = cur - stay->goodness;
   }
   uint64_t first = kKaspNoId;
   bool done = false;
   auto record = [&](uint64_t hostId, int32_t stars) {
      if (done) {
         return;
      }
      AddPlacement(vm, hostId, stars + 1, apply);
      if (first == kKaspNoId) {
         first = hostId;
      }
      // Once a placement is applied the VM has its host, so done turns later calls into no-ops and
      // the network shares are taken once.
      if (apply) {
         if (module->networkAware) {
            TakeNetworkShares(hostId, vm);
         }
         done = true;
      }
   };
   bool currentRecorded = false;
   auto recordRest = [&](size_t from) {
      for (size_t i = from; i < moves.size() && !done; ++i) {
         if (moves[i].targetHost != currentHostId) {
            record(moves[i].targetHost, moves[i].stars);
         }
      }
   };
   // Staying is good enough when its gap is below the threshold, so the current host goes first
   // even if another ranks higher. It takes the stars of the top move.
   if (stay && th > stayGap) {
      record(currentHostId, moves.front().stars);
      recordRest(0);
      return first;
   }
   // Here staying is not good enough by itself. Moves come by falling goodness, so gaps only grow:
   // those under the threshold are recorded as they come, and the first at or above it is weighed
   // against staying.
   for (size_t i = 0; i < moves.size() && !done; ++i) {
      const KaspMove &e = moves[i];
      float gap = cur - e.goodness;
      if (e.targetHost == currentHostId || gap < th) {
         record(e.targetHost, e.stars);
         if (e.targetHost == currentHostId) {
            currentRecorded = true;
            recordRest(i + 1);
            break;
         }
         continue;
      }
      // Leaving must gain at least minGoodness. With stayGap 0.40, gap 0.35 and minGoodness 0.10
      // the gain is only 0.05, so the current host is put before this move and the rest follow.
      if (stay && !currentRecorded && stayGap - gap < minGoodness) {
         record(currentHostId, e.stars);
         currentRecorded = true;
         recordRest(i);
         break;
      }
      record(e.targetHost, e.stars);
   }
   return first;
}

// Finds a host for a VM that has to leave its place and records the move. A VM already being
// placed is refused at once, which keeps the recursion through ChooseHost from taking it up twice.
uint64_t KaspRebalanceAlgorithm::MandatoryMove(uint32_t reason, int32_t stars, KaspRebalVm &vm,
                                               const KaspIdSet &candidates, int32_t depth) {
   if (vm.IsBeingPlaced()) {
      return kKaspNoId;
   }
   // The bookmark enters the list before ChooseHost, which can add recommendations of its own
   // while making room. From here on each return must erase it first.
   auto bookmark = Brask::MakeRef<KaspRecommendation>(0, kReasonBookmark);
   recommendations.push_back(bookmark);
   uint64_t host = kKaspNoId;
   if (depth == 0) {
      // At the top level the faults are put back as they were, so these attempts leave none
      // behind. Standby hosts are tried only in a second round, and only while fixing spares;
      // deeper levels make one attempt and keep its faults.
      KaspFaultMap saved = faults;
      host = ChooseHost(reason, vm, candidates, false, false, 0);
      if (host == kKaspNoId && fixingSpares) {
         host = ChooseHost(reason, vm, candidates, false, fixingSpares, depth);
      }
      faults = saved;
   } else {
      host = ChooseHost(reason, vm, candidates, false, fixingSpares, depth);
   }
   if (host == kKaspNoId) {
      EraseEquivalent(*bookmark);
      return kKaspNoId;
   }
   KaspMove move;
   move.consumer = RefOf(vm);
   move.targetHost = host;
   move.reason = reason;
   move.stars = stars;
   // Five stars mark the move as mandatory and skip the cost-benefit check.
   if (stars != 5 && !CostBenefitCheck(move)) {
      LogMove(move, KaspReasonName(static_cast<int32_t>(reason)), "mand", false,
              "Cost-benefit rejects non-mandatory move");
      EraseEquivalent(*bookmark);
      return kKaspNoId;
   }
   // If the chosen host is the current one there is nothing to move, yet the host is still
   // returned as a success.
   if (host != vm.GetCurrentHost()) {
      LogMove(move, KaspReasonName(static_cast<int32_t>(reason)), "mand", true, nullptr);
      FoldIntoRecommendation(move, bookmark);
   }
   EraseEquivalent(*bookmark);
   return host;
}

uint64_t KaspRebalanceAlgorithm::PlaceVmWithAdmission(KaspRebalVm &vm, uint64_t hostId, bool apply,
                                                      KaspFaultMap &placementFaults) {
   uint64_t modelHost = vm.GetCurrentHost();
   if (vm.GetCompatibleHosts().empty()) {
      Brask::Ref<Pektra::MethodFault> fault;
      MakeNoCompatibleHostFault(vm.GetCompatibleHostsNoHardRules().empty(), vm.GetName(), fault);
      placementFaults.Add(kKaspReasonPowerOnVm, vm.GetId(), modelHost, {fault, nullptr});
      return kKaspNoId;
   }
   KaspFaultEntry admissionFault;
   if (!admission.Check(vm, admissionFault)) {
      placementFaults.Add(kKaspReasonPowerOnVm, vm.GetId(), modelHost, admissionFault);
      return kKaspNoId;
   }
   KaspFaultMap copied = placementFaults;
   // The list size serves as the success test: a placement shows up as a recommendation at index n
   // or later.
   size_t n = recommendations.size();
   KaspIdSet candidates = vm.GetCompatibleHosts();
   int64_t next = PlaceNextToAffineVms(vm, candidates, hostId, apply, placementFaults);
   // Under forced affinity this result ends the attempt instead of falling back on the best host
   // without regard to affine VMs.
   if (GetOptions().BoolOption(KaspOptions::kForceAffinePoweron) && next == 1 && recommendations.size() == n) {
      placementFaults = copied;
      return kKaspNoId;
   }
   // The short circuit matters, as _ftInfo is read only for a fault-tolerant VM.
   bool recordReplay = vm.IsFaultTolerant() && vm.GetModelVm()->_ftInfo->_isRr;
   if (recommendations.size() == n && !candidates.empty()) {
      // For a fault-tolerant VM without record-replay nothing is applied here. PlaceOnBestHost
      // then records all alternatives, from which ReturnHostFromRecommendations picks by network
      // capacity.
      bool applyHere = vm.IsFaultTolerant() ? apply && recordReplay : apply;
      PlaceOnBestHost(vm, candidates, hostId, applyHere, placementFaults);
   }
   if (recommendations.size() == n) {
      placementFaults = copied;
      return kKaspNoId;
   }
   if (vm.IsFaultTolerant() && !recordReplay && vm.GetHost() == kKaspNoId) {
      return ReturnHostFromRecommendations(vm, n);
   }
   return HostOfRecommendation(*recommendations[n], vm.GetId());
}

// Chooses among the recommendations from index first on by network capacity relative to load, and
// assigns the VM there.
uint64_t KaspRebalanceAlgorithm::ReturnHostFromRecommendations(KaspRebalVm &vm, size_t first) {
   uint64_t best = kKaspNoId;
   double bestScore = 0.0;
   int32_t counted = 0;
   int32_t stars = first < recommendations.size() ? recommendations[first]->_rating : 0;
   for (size_t i = first; i < recommendations.size(); ++i) {
      // At least five usable hosts are compared; beyond that the search goes on only while the
      // rating equals that of the first recommendation.
      if (counted >= 5 && best != kKaspNoId && recommendations[i]->_rating != stars) {
         break;
      }
      uint64_t h = HostOfRecommendation(*recommendations[i], vm.GetId());
      const KaspRebalHost *host = FindHost(h);
      // Hosts below this network capacity are passed over and do not count towards the five.
      if (!host || host->GetModelHost()->_netCapacity < 2000) {
         continue;
      }
      ++counted;
      // Capacity per unit of load, the VM's included: 10000 with 100 + 900 scores 10, with 100 +
      // 1900 only 5. The floor of 1 prevents a division by zero on an idle host.
      double score = static_cast<double>(host->GetModelHost()->_netCapacity) /
                     static_cast<double>(std::max(1, vm.GetNet(0) + host->usage0));
      if (best == kKaspNoId || score > bestScore) {
         best = h;
         bestScore = score;
      }
   }
   // If no host had enough network capacity, the first recommendation decides after all.
   if (best == kKaspNoId && first < recommendations.size()) {
      best = HostOfRecommendation(*recommendations[first], vm.GetId());
   }
   if (best != kKaspNoId) {
      AssignToHost(vm, best);
   }
   Brask::Service::LogIfEnabled(KaspLogger(), Brask::Service::kLogVerbose, "VM %1: Returning host Id %2", vm.GetName(),
                                static_cast<int64_t>(best));
   // Erased from the end, so the indexes of the remaining entries do not shift.
   while (recommendations.size() > first + 1) {
      EraseRecommendation(recommendations.size() - 1);
   }
   return best;
}
