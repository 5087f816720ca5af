// Which soft rules a run enforces (VM-host "should" rules, the quarantine mode), the repair of
// over-reserved hosts that run pinned VMs, the conflict test against recommendations of earlier
// runs, and the bounded recursive attempt that makes room on a host.

#include <algorithm>

#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/tamskTypes.h"
#include "zarv/lodun/algo/kaspDomain.h"
#include "zarv/lodun/algo/kaspDomainStats.h"
#include "zarv/lodun/algo/kaspLog.h"
#include "zarv/lodun/algo/kaspModule.h"
#include "zarv/lodun/algo/kaspRebalanceAlgorithm.h"

namespace {

using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

constexpr uint32_t kReasonSoftAffinity = 19;
constexpr uint32_t kReasonDegradation = 34;

// A move whose reason is in this set skips the last test in CheckConflicts, the one on other
// arrivals at the same host. Both constants above belong to it: 19 is listed by itself and 34
// falls in the range 33 to 37.
bool IsPlacementReason(uint32_t reason) {
   return (reason >= 1 && reason <= 6) || reason == 11 || reason == 18 || reason == 19 ||
          (reason >= 21 && reason <= 24) || (reason >= 33 && reason <= 37);
}

void AddFault(KaspFaultMap &faults, uint32_t reason, uint64_t vmId, uint64_t hostId,
              const Brask::Ref<Pektra::MethodFault> &fault) {
   faults.Add(static_cast<int32_t>(reason), vmId, hostId, {fault, nullptr});
}

}  // namespace

// Returns true when there is nothing to enforce, that is when both sets are empty at the end. The
// sets are only added to, so the caller has to pass them in empty for the result to describe this
// run.
bool KaspRebalanceAlgorithm::FindSoftViolators(KaspIdSet &soft, KaspIdSet &quarantine) const {
   bool quarantineMode = module->spi && module->spi->quarantine;
   for (const auto &[id, vm] : vms) {
      const KaspIdSet &preferred = vm->GetPreferredHosts();
      // Only the sizes are compared, not where the VM runs: with 5 compatible and 3 preferred
      // hosts it is listed even if it already sits on a preferred one. CorrectSoftRules tests the
      // current host later.
      if (vm->GetCompatibleHosts().size() > preferred.size()) {
         soft.insert(id);
      }
      if (quarantineMode && vm->nonQuarantinedPreferred.size() < preferred.size()) {
         quarantine.insert(id);
      }
   }
   return soft.empty() && quarantine.empty();
}

// True means that no soft rule is to be enforced, either because no VM was found or because the
// rules are dropped. In the second case the sets may still hold ids, so a caller must look at the
// result before using them.
bool KaspRebalanceAlgorithm::DropSoftRulesIfOverutilized(KaspIdSet &soft, KaspIdSet &quarantine) const {
   bool none = FindSoftViolators(soft, quarantine);
   if (GetOptions().BoolOption(KaspOptions::kDropSoftVmHostRulesOverutilized)) {
      for (uint32_t r : {kKaspCpu, kKaspMem}) {
         // One overcommitted resource is enough: demand above capacity for CPU alone drops the
         // rules for memory as well.
         if (clusterDemand[3][r] > totalCapacity[r]) {
            Brask::Service::LogIfEnabled(
               KaspLogger(), kLogVerbose,
               "Dropping soft VM/host rules and quarantine mode rules because cluster is overutilized");
            return true;
         }
      }
   }
   return none;
}

// The mode is both input and output, and repeated calls step it towards 3, where no soft rule is
// enforced and the call does nothing. The softViolators argument is read only for modes 1 and 2;
// mode 0 searches for the violators itself.
void KaspRebalanceAlgorithm::CorrectConstraints(uint32_t &mode, const KaspIdSet &softViolators) {
   if (mode >= 3) {
      return;
   }
   KaspIdSet soft;
   KaspIdSet quarantine;
   bool drop = false;
   if (mode == 0) {
      drop = DropSoftRulesIfOverutilized(soft, quarantine);
   } else {
      soft = softViolators;
   }
   // With mode 0 and VMs in both sets the decision is 1, soft rules plus quarantine. Calling again
   // with 1 and a non-empty soft set gives 2, soft rules only, and calling with 2 gives 3. The
   // quarantine set is filled only in mode 0, so decision 1 cannot come from a later mode.
   uint32_t decision;
   if (mode == 0 && drop) {
      decision = 3;
   } else if (!quarantine.empty()) {
      decision = 1;
   } else if (soft.empty() || mode == 2) {
      decision = 3;
   } else {
      decision = 2;
   }
   mode = decision;
   if (decision == 3) {
      return;
   }
   std::vector<uint64_t> corrected;
   CorrectSoftRules(decision == 1, soft, corrected);
   for (uint64_t id : corrected) {
      toCorrect.emplace_back(id, kReasonSoftAffinity);
   }
   // This has to follow CorrectSoftRules, which has already set useNonQuarantined on the VMs of
   // the soft set; CorrectQuarantine relies on that flag to leave their host sets as they are.
   if (decision == 1) {
      corrected.clear();
      CorrectQuarantine(quarantine, corrected);
      for (uint64_t id : corrected) {
         toCorrect.emplace_back(id, kReasonDegradation);
      }
   }
}

void KaspRebalanceAlgorithm::CorrectSoftRules(bool alsoQuarantine, const KaspIdSet &set, std::vector<uint64_t> &out) {
   for (uint64_t id : set) {
      KaspRebalVm *vm = FindVm(id);
      if (!vm) {
         continue;
      }
      uint64_t h = vm->GetCurrentHost();
      // Stays kKaspNoId unless the VM has to remain on its current host, in which case that host
      // is added to the allowed ones below.
      uint64_t host = kKaspNoId;
      // A VM on a host that is not even compatible is neither queued nor reported here, but its
      // rules are still enforced below.
      if (!vm->GetPreferredHosts().count(h) && vm->GetCompatibleHosts().count(h)) {
         // Below 5 the VM is queued for a corrective move. From 5 on no move is queued: a fault is
         // recorded and the current host is let in as an exception.
         if (domain->_migrationThreshold < 5) {
            out.push_back(id);
         } else {
            Brask::Ref<Pektra::MethodFault> fault;
            // With preferred hosts present the VM could be corrected but the threshold forbids it;
            // with none there is nowhere to correct it to, which is a different fault.
            if (!vm->GetPreferredHosts().empty()) {
               auto f = Brask::MakeRef<Tamsk::Fault::SoftRuleVioCorrectionDisallowed>();
               f->vmName = vm->GetName();
               fault = f;
            } else {
               auto f = Brask::MakeRef<Tamsk::Fault::NoCompatibleSoftAffinityHost>();
               f->vmName = vm->GetName();
               fault = f;
            }
            AddFault(faults, kReasonSoftAffinity, id, h, fault);
            host = h;
         }
      }
      if (alsoQuarantine) {
         EnforceNonQuarantinedHost(*vm, host);
      } else {
         EnforceSoftRuleHost(*vm, host);
      }
      UpdateGroupHostSet(*vm);
   }
}

void KaspRebalanceAlgorithm::CorrectQuarantine(const KaspIdSet &set, std::vector<uint64_t> &out) {
   for (uint64_t id : set) {
      KaspRebalVm *vm = FindVm(id);
      if (!vm) {
         continue;
      }
      uint64_t h = vm->GetCurrentHost();
      bool onPreferred = vm->GetPreferredHosts().count(h) != 0;
      // This branch takes the VMs that need no fault: the current host is exempt or not preferred,
      // or the threshold allows a correction.
      if (vm->quarantineExempt.count(h) || !onPreferred || domain->_migrationThreshold < 5) {
         // Given the outer condition, this holds only when the threshold is below 5, so only VMs
         // that may be moved are queued.
         if (onPreferred && !vm->quarantineExempt.count(h)) {
            out.push_back(id);
            vm->quarantineCorrected = true;
         }
         if (!vm->useNonQuarantined) {
            EnforceNonQuarantinedHost(*vm, kKaspNoId);
            UpdateGroupHostSet(*vm);
         }
         continue;
      }
      // Reached only by a VM on a preferred, non-exempt host with a threshold of 5 or more: it
      // stays there, and the fault tells whether a non-quarantined preferred host existed at all.
      auto fault = Brask::MakeRef<Tamsk::Fault::QuarantineModeFault>();
      fault->vmName = vm->GetName();
      fault->faultType = vm->nonQuarantinedPreferred.empty() ? "NoCompatibleNonQuarantinedHost"
                                                             : "CorrectionDisallowed";
      AddFault(faults, kReasonDegradation, id, h, fault);
      if (!vm->useNonQuarantined) {
         EnforceNonQuarantinedHost(*vm, h);
         UpdateGroupHostSet(*vm);
      }
   }
}

// Without a host id only the flag is set. With one, the override set becomes the preferred hosts
// plus that host, so preferred hosts 3 and 4 with host 7 give 3, 4 and 7.
void KaspRebalanceAlgorithm::EnforceSoftRuleHost(KaspRebalVm &vm, uint64_t hostId) {
   vm.softRulesEnforced = true;
   if (hostId != kKaspNoId) {
      vm.overrideHosts = vm.GetPreferredHosts();
      vm.overrideHosts.insert(hostId);
   }
}

// Counterpart of EnforceSoftRuleHost for quarantine: a given host is added to the non-quarantined
// preferred set itself and not to an override set.
void KaspRebalanceAlgorithm::EnforceNonQuarantinedHost(KaspRebalVm &vm, uint64_t hostId) {
   vm.useNonQuarantined = true;
   if (hostId != kKaspNoId) {
      vm.nonQuarantinedPreferred.insert(hostId);
   }
}

// The group's set only grows here; hosts that the VM no longer accepts are not taken out. A VM
// without a group changes nothing.
void KaspRebalanceAlgorithm::UpdateGroupHostSet(KaspRebalVm &vm) {
   if (KaspAffinGroupInfo *group = vm.GetAffinGroup()) {
      const KaspIdSet &own = vm.GetCompatibleHosts();
      group->compatibleHosts.insert(own.begin(), own.end());
   }
}

bool KaspRebalanceAlgorithm::FixHostAdmissionViosSpares() {
   bool savedFixing = fixingSpares;
   fixingSpares = true;
   // Comes before the candidates are collected, so that hosts proposed for power-on already have
   // their new state by then.
   PowerOnHostsOfPinnedVms();
   KaspIdSet candidates;
   CollectActiveHosts(candidates);
   bool ok = true;
   // The references are copied so that the loop below does not depend on iterators into hosts
   // while FixOverReservedHost changes the model.
   std::vector<Brask::Ref<KaspRebalHost>> all;
   for (const auto &[id, host] : hosts) {
      all.push_back(host);
   }
   for (const auto &host : all) {
      float ratios[5] = {};
      if (!host->IsOverReserved(ratios)) {
         continue;
      }
      bool runsPinned = std::any_of(host->vms.begin(), host->vms.end(),
                                    [](const auto &entry) { return entry.second->state == kKaspStaysPut; });
      // Over-reserved hosts without a VM that stays put are passed over and do not affect the
      // result.
      if (!runsPinned) {
         continue;
      }
      // A host that cannot be repaired makes the result false, but the remaining hosts are still
      // tried.
      if (!FixOverReservedHost(*host, candidates, false, 0)) {
         Brask::Service::Log(KaspLogger(), kLogWarning, "FixHostAdmissionViosSpares: host admission violated: %1",
                             host->GetName());
         ok = false;
      }
   }
   fixingSpares = savedFixing;
   return ok;
}

void KaspRebalanceAlgorithm::PowerOnHostsOfPinnedVms() {
   KaspIdSet done;
   for (const auto &[id, vm] : vms) {
      if (vm->state != kKaspStaysPut) {
         continue;
      }
      KaspRebalHost *host = FindHost(vm->GetHost());
      // The insertion into done comes last in the condition, so only standby hosts are recorded
      // and a host with several pinned VMs gets one power-on recommendation.
      if (host && host->state == kKaspHostStandby && done.insert(host->GetId()).second) {
         SetHostStateAndRecommend(*host, kKaspHostPowerOnProposed, 5);
      }
   }
}

// Runs up to three tests against the pending recommendations, each only if the earlier ones found
// nothing: the VMs being moved, a power action on the target host, and other arrivals at that
// host. True means the move must not be made.
bool KaspRebalanceAlgorithm::CheckConflicts(const KaspMove &move) {
   if (!module->spi || module->spi->pendingRecommendations.empty()) {
      return false;
   }
   const List &pending = module->spi->pendingRecommendations;
   KaspIdSet vmIds;
   for (const KaspRebalVm *vm : move.consumer->MemberVms()) {
      vmIds.insert(vm->GetId());
   }
   bool conflict =
      KaspRecommendationList::HasInvolvingActionAny(pending, kKaspInvolvesAnyVm, vmIds, kKaspActionFinished);
   const KaspRebalHost *target = FindHost(move.targetHost);
   uint64_t powerId = PowerIdOf(move.targetHost);
   if (!conflict && target && powerId != kKaspNoId &&
       KaspRecommendationList::HasInvolvingAction(pending, kKaspInvolvesPowerHost, powerId, kKaspActionFinished)) {
      conflict = target->state == kKaspHostPoweredOn || target->state == kKaspHostPoweredOff ||
                 target->GetPowerFlag() == 0;
   }
   if (!conflict && !IsPlacementReason(move.reason)) {
      conflict =
         KaspRecommendationList::HasInvolvingAction(pending, kKaspInvolvesDestinationHost, move.targetHost, 3) ||
         HasPendingArrival(pending, move.targetHost);
   }
   if (conflict) {
      LogMove(move, KaspReasonName(static_cast<int32_t>(move.reason)), "conflict", false, nullptr);
   }
   return conflict;
}

// Tries the move on a clone, evacuates other load from the host there and takes the clone's state
// over only if the host ends up admissible and conflict-free. Each return before Assign drops the
// clone, so a failed attempt leaves no moves behind.
bool KaspRebalanceAlgorithm::MakeRoom(uint64_t hostId, uint32_t reason, KaspResourceConsumerInfo &consumer,
                                      const KaspIdSet &candidates, bool applyDirectly, bool fixing, int32_t depth) {
   int32_t maxDepth = GetOptions().IntOption(KaspOptions::kMaxRecursionDepth);
   // With a maximum depth of 2, calls at depth 0 and 1 go ahead and one at depth 2 is refused.
   if (!recursionAllowed || depth >= maxDepth) {
      return false;
   }
   KaspRebalHost *host = FindHost(hostId);
   if (!host || (host->state != kKaspHostPoweredOn && host->state != kKaspHostPowerOnProposed)) {
      return false;
   }
   uint32_t savedState = host->state;
   // A host only proposed for power-on is checked as if it were running. The real state is put
   // back before the result is looked at, so both outcomes restore it.
   host->state = kKaspHostPoweredOn;
   bool passes = PassesPlacementChecks(consumer, reason, hostId);
   host->state = savedState;
   if (!passes) {
      return false;
   }

   Brask::Ref<KaspRebalanceAlgorithm> clone = Clone();
   bool savedRecursion = clone->inRecursion;
   bool savedLast = clone->lastRecursionLevel;
   if (depth == 0) {
      clone->inRecursion = true;
   }
   // The consumer belongs to this object's model, so its counterpart in the clone is looked up or
   // rebuilt; moving the original would mix the two models.
   Brask::Ref<KaspResourceConsumerInfo> own;
   if (consumer.GetKind() == kKaspConsumerVm) {
      own = Brask::Ref<KaspResourceConsumerInfo>(clone->FindVm(consumer.GetId()));
   } else {
      own = clone->RebuildAffinitySet(consumer);
   }
   KaspRebalHost *cloneHost = clone->FindHost(hostId);
   if (!own || !cloneHost) {
      return false;
   }
   if (applyDirectly) {
      if (own->IsUnplacedInitial()) {
         clone->AssignToHost(*own, hostId);
      } else {
         clone->ApplyMove(*own, cloneHost, nullptr);
      }
   } else {
      KaspMove move;
      move.consumer = own;
      move.targetHost = hostId;
      move.reason = reason;
      move.stars = reason == kReasonSoftAffinity || reason == kReasonDegradation ? 4 : 5;
      Brask::Ref<KaspRecommendation> rec = clone->MakeRecommendation(move);
      if (rec) {
         clone->recommendations.push_back(rec);
      }
      clone->ApplyMove(*own, cloneHost, rec.GetPtr());
   }
   clone->fixingSpares = fixing;
   // True for the evacuation that cannot recurse any further: with a maximum of 3, depth 2 gives 3
   // >= 3.
   clone->lastRecursionLevel = depth + 1 >= maxDepth;
   clone->EvacuateHost(*cloneHost, candidates, depth + 1);
   // The flags served only the evacuation and must be restored before Assign, which would
   // otherwise carry them into this object.
   clone->inRecursion = savedRecursion;
   clone->lastRecursionLevel = savedLast;
   clone->fixingSpares = fixingSpares;

   // Admission is judged after the evacuation, since the host may be overfull between the arrival
   // and the departures.
   if (!cloneHost->IsAdmissible(GetOptions().BoolOption(KaspOptions::kForceAffinePoweron))) {
      return false;
   }
   KaspMove check;
   check.consumer = own;
   check.targetHost = hostId;
   check.reason = reason;
   if (clone->HasConflict(check) || clone->CheckConflicts(check)) {
      return false;
   }
   clone->RecomputeAllocatedTotals();
   Assign(*clone);
   return true;
}
