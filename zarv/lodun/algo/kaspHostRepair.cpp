// The best-host search for one consumer, the joining of VMs bound by affinity rules onto one host,
// and the repair passes that move VMs off a host breaking an anti-affinity rule or its reservations.

#include <algorithm>
#include <cmath>

#include "tamsk/tamskTypes.h"
#include "zarv/lodun/algo/kaspDomain.h"
#include "zarv/lodun/algo/kaspRebalanceAlgorithm.h"

namespace {

constexpr uint32_t kReasonAntiAffinity = 5;
constexpr uint32_t kReasonJointAffinity = 6;
constexpr int32_t kReasonBookmark = 27;

// Maps a resource index to the reason code of a repair move, so index 3 gives 17. An index of 5 or
// more falls back to 21 instead of reading past the table.
uint32_t RepairReason(uint32_t resource) {
   static const uint32_t kReasons[] = {1, 2, 15, 17, 21};
   return resource < 5 ? kReasons[resource] : 21;
}

KaspMove NewMove(const Brask::Ref<KaspResourceConsumerInfo> &consumer, uint64_t hostId, uint32_t reason,
                 int32_t stars) {
   KaspMove move;
   move.consumer = consumer;
   move.targetHost = hostId;
   move.reason = reason;
   move.stars = stars;
   return move;
}

// Stay-put VMs first, then those whose model state is 3, then by id.
std::vector<Brask::Ref<KaspRebalVm>> RepairOrder(const KaspRebalHost &host) {
   // The copied references let a caller move VMs while it walks the order, without iterating over
   // host.vms as it changes. The final comparison by id makes the order repeatable.
   std::vector<Brask::Ref<KaspRebalVm>> order;
   for (const auto &[id, vm] : host.vms) {
      order.push_back(vm);
   }
   std::stable_sort(order.begin(), order.end(), [](const auto &a, const auto &b) {
      if (a->IsStayPut() != b->IsStayPut()) {
         return a->IsStayPut();
      }
      if (a->IsModelState3() != b->IsModelState3()) {
         return a->IsModelState3();
      }
      return a->GetId() < b->GetId();
   });
   return order;
}

}  // namespace

// Keeps in best the candidate with the highest goodness; a tie keeps the earlier one. The caller
// may pass a best that already holds a move, which is then replaced only by a better one. The
// caller's faults change only when best still has no target at the end, or when a pinned consumer
// is turned away.
void KaspRebalanceAlgorithm::SearchBestHost(uint32_t reason, KaspResourceConsumerInfo &consumer,
                                            const KaspIdSet &hostIds, KaspMove &best, KaspFaultMap &faults) {
   if (consumer.IsMovable() || (consumer.IsBeingPlaced() && !consumer.IsUnplacedInitial())) {
      return;
   }
   // A marked but unpinned consumer is dropped without a fault. A pinned one is searched for only
   // while it is an unplaced initial placement; otherwise its faults are recorded.
   if (consumer.IsMarkedOrPinned()) {
      if (!consumer.IsPinned()) {
         return;
      }
      if (!consumer.IsUnplacedInitial()) {
         RecordGroupFaults(reason, consumer, faults);
         return;
      }
   }
   // Starts from the faults already known, so assigning it back at the end adds to them and loses
   // none.
   KaspFaultMap found = faults;
   // With no entitlement in any resource, the search stops at the first host that passes the
   // checks. An empty resource list counts as zero demand too.
   bool zeroDemand = std::all_of(resources.begin(), resources.end(),
                                 [&](uint32_t r) { return consumer.GetEntitlement(r == kKaspMem) <= 0; });
   Brask::Ref<KaspResourceConsumerInfo> self(&consumer);
   for (uint64_t h : hostIds) {
      KaspRebalHost *host = FindHost(h);
      if (!host || h == consumer.GetHost()) {
         continue;
      }
      KaspFaultEntry fault;
      // The placement check runs only if the reservations fit, so a host that fails both is
      // recorded once, with the reservation fault.
      if (!host->CheckReservations(consumer, fault, lastRecursionLevel) || !consumer.CheckPlacement(*host, fault)) {
         found.Add(static_cast<int32_t>(reason), consumer.GetId(), h, fault);
         continue;
      }
      KaspMove move = NewMove(self, h, reason, -1);
      // A host skipped for a conflict leaves no fault entry, unlike one that fails the checks
      // above.
      if (HasConflict(move) || CheckConflicts(move)) {
         continue;
      }
      float g = EvaluateCandidate(move);
      if (!best.consumer || best.targetHost == kKaspNoId || g > best.goodness) {
         best = move;
      }
      LogMove(move, "Forced", "consumer", move.targetHost == best.targetHost, nullptr);
      if (zeroDemand) {
         break;
      }
   }
   if (!(best.consumer && best.targetHost != kKaspNoId)) {
      faults = found;
   }
}

// Explains why a pinned consumer stays put. In a group or set, pinned members get the disabled
// fault, while the others get a rule violation because it is the group that holds them. Other
// kinds of consumer record nothing.
void KaspRebalanceAlgorithm::RecordGroupFaults(uint32_t reason, const KaspResourceConsumerInfo &consumer,
                                               KaspFaultMap &faults) const {
   int32_t code = static_cast<int32_t>(reason);
   uint32_t kind = consumer.GetKind();
   if (kind == kKaspConsumerVm) {
      faults.Add(code, consumer.GetId(), kKaspNoId, {Brask::MakeRef<Tamsk::Fault::LodunDisabledOnVm>(), nullptr});
      return;
   }
   if (kind != kKaspConsumerAffinGroup && kind != kKaspConsumerAffinSet) {
      return;
   }
   for (const auto &member : consumer.members) {
      if (member->IsPinned()) {
         faults.Add(code, member->GetId(), kKaspNoId, {Brask::MakeRef<Tamsk::Fault::LodunDisabledOnVm>(), nullptr});
      } else {
         faults.Add(code, member->GetId(), kKaspNoId,
                    {Brask::MakeRef<Tamsk::Fault::RuleViolation>(),
                     Brask::MakeRef<RuleInfoArgument>(0, member->GetId(), kKaspNoId)});
      }
   }
}

// If the current host is compatible, the faults already gathered for it are copied over. Otherwise
// one fault is made, which depends on whether the VM has some other compatible host or none at
// all.
void KaspRebalanceAlgorithm::RecordPowerOnFault(const KaspRebalVm &vm, const KaspFaultMap &from,
                                                KaspFaultMap &to) const {
   uint64_t h = vm.GetCurrentHost();
   const KaspIdSet &compatible = vm.GetCompatibleHosts();
   if (compatible.count(h)) {
      to.CopyFrom(from, kKaspReasonPowerOnVm, vm.GetId(), h);
      return;
   }
   Brask::Ref<Pektra::MethodFault> fault;
   if (!compatible.empty()) {
      fault = Brask::MakeRef<Tamsk::Fault::LodunDisabledOnVm>();
   } else {
      fault = Brask::MakeRef<Tamsk::Fault::NoCompatibleHost>();
   }
   to.Add(kKaspReasonPowerOnVm, vm.GetId(), h, {fault, nullptr});
}

// Sets best only if the host passes every check, and otherwise leaves it untouched. Callers start
// with an empty best and test best.consumer after each try, so the first host accepted wins and
// goodness is not compared. Host faults are recorded before the consumer's own state is looked at;
// later refusals record nothing.
void KaspRebalanceAlgorithm::TryAffinityMove(KaspResourceConsumerInfo &consumer, uint64_t hostId, KaspMove &best,
                                             KaspFaultMap &faults) {
   KaspRebalHost *host = FindHost(hostId);
   KaspFaultEntry fault;
   if (!host || !host->CheckReservations(consumer, fault, lastRecursionLevel) ||
       !consumer.CheckPlacement(*host, fault)) {
      faults.Add(static_cast<int32_t>(kReasonJointAffinity), consumer.GetId(), hostId, fault);
      return;
   }
   KaspMove move = NewMove(Brask::Ref<KaspResourceConsumerInfo>(&consumer), hostId, kReasonJointAffinity, 5);
   if (consumer.IsMarkedOrPinned() || consumer.IsMovable() || consumer.IsBeingPlaced()) {
      return;
   }
   if (HasConflict(move) || CheckConflicts(move)) {
      return;
   }
   best = move;
   LogMove(move, "Affinity", "group", true, nullptr);
}

// Builds a new set from the groups the VMs belong to now, found through their ids, rather than
// reusing the groups held by the consumer, which earlier moves may have outdated. Ids without a VM
// or a group are left out.
Brask::Ref<KaspAffinSetInfo> KaspRebalanceAlgorithm::RebuildAffinitySet(
   const KaspResourceConsumerInfo &consumer) const {
   KaspAffinSetInfo::GroupSet groupSet;
   std::set<KaspAffinGroupInfo *> seen;
   KaspIdSet ids;
   if (const auto *group = dynamic_cast<const KaspAffinGroupInfo *>(&consumer)) {
      ids = group->GetMemberIds();
   } else {
      ids.insert(consumer.GetId());
   }
   for (uint64_t id : ids) {
      const KaspRebalVm *vm = FindVm(id);
      KaspAffinGroupInfo *group = vm ? vm->GetAffinGroup() : nullptr;
      if (group && seen.insert(group).second) {
         groupSet.insert(Brask::Ref<KaspAffinGroupInfo>(group));
      }
   }
   return Brask::MakeRef<KaspAffinSetInfo>(groupSet);
}

// Gathers the group of this VM and those of its placed affine VMs into one set, and inserts it
// into the sorted list. If VMs 7 and 8 share a group and 9 is in another, the set holds two
// groups; if all three share one, there is nothing to join and no set is added.
void KaspRebalanceAlgorithm::CollectAffinitySetsOfVm(const KaspRebalVm &vm, SetList &sets, KaspIdSet &seenIds) const {
   if (seenIds.count(vm.GetId()) || vm.GetAffineVms().empty() || !vm.GetAffinGroup()) {
      return;
   }
   KaspAffinSetInfo::GroupSet groupSet;
   std::set<KaspAffinGroupInfo *> seen{vm.GetAffinGroup()};
   groupSet.insert(Brask::Ref<KaspAffinGroupInfo>(vm.GetAffinGroup()));
   for (uint64_t a : vm.GetAffineVms()) {
      // Marked even if the affine VM has no host, so that a later call for it does not collect the
      // same set from its side.
      seenIds.insert(a);
      const KaspRebalVm *affine = FindVm(a);
      if (affine && affine->GetHost() != kKaspNoId && affine->GetAffinGroup() &&
          seen.insert(affine->GetAffinGroup()).second) {
         groupSet.insert(Brask::Ref<KaspAffinGroupInfo>(affine->GetAffinGroup()));
      }
   }
   if (groupSet.size() < 2) {
      return;
   }
   float weights[5] = {1, 1, 1, 1, 1};
   KaspConsumerOrder order(weights, resources);
   Brask::Ref<KaspResourceConsumerInfo> set = Brask::MakeRef<KaspAffinSetInfo>(groupSet);
   // upper_bound keeps the list sorted and puts a set after those that rank equal to it, so ties
   // stay in order of collection.
   auto at = std::upper_bound(sets.begin(), sets.end(), set, [&](const auto &a, const auto &b) {
      return order(a, Brask::Ref<KaspResourceConsumerInfo>(b.GetPtr()));
   });
   sets.insert(at, Brask::Ref<KaspAffinSetInfo>(static_cast<KaspAffinSetInfo *>(set.GetPtr())));
}

// Tries the cheapest way first: move the other groups to a host where one already runs, then move
// the whole set to any candidate, and last make room on a host. A set with one group is already
// joined and succeeds at once. madeRoom becomes true only in the last case.
bool KaspRebalanceAlgorithm::PlaceAffinitySet(KaspAffinSetInfo &set, bool flag, const KaspIdSet &candidates,
                                              int32_t depth, bool &madeRoom) {
   madeRoom = false;
   if (set.IsModelState3() != flag) {
      return false;
   }
   if (set.groups.size() == 1) {
      return true;
   }
   KaspMove best;
   KaspFaultMap found;
   // With groups on hosts 1 and 2, one try sends the second group to host 1 and the other sends
   // the first to host 2. The group is removed from a new set, because the whole set is still
   // needed for the tries below.
   for (const auto &group : set.groups) {
      if (!candidates.count(group->GetHost())) {
         continue;
      }
      auto rest = Brask::MakeRef<KaspAffinSetInfo>(set.groups);
      RemoveGroup(*rest, group);
      TryAffinityMove(*rest, group->GetHost(), best, found);
      if (best.consumer) {
         break;
      }
   }
   if (!best.consumer) {
      Brask::Ref<KaspResourceConsumerInfo> self(&set);
      for (uint64_t h : candidates) {
         TryAffinityMove(set, h, best, found);
         if (best.consumer) {
            break;
         }
      }
   }
   if (best.consumer) {
      ApplyRecommendation(best);
      auto *moved = dynamic_cast<KaspAffinSetInfo *>(best.consumer.GetPtr());
      return !(moved && FilterNonSpareGroups(*moved, best.targetHost));
   }
   // The bookmark goes into the list before MakeRoom runs, to hold the place of the joint move
   // that is folded into it afterwards. It has to be cleared on failure as well as on success.
   auto bookmark = Brask::MakeRef<KaspRecommendation>(0, kReasonBookmark);
   recommendations.push_back(bookmark);
   Brask::Ref<KaspAffinSetInfo> made;
   uint64_t madeOn = kKaspNoId;
   for (uint64_t h : candidates) {
      auto trial = Brask::MakeRef<KaspAffinSetInfo>(set.groups);
      FilterNonSpareGroups(*trial, h);
      if (!trial->groups.empty() && MakeRoom(h, kReasonJointAffinity, *trial, candidates, false, false, depth)) {
         made = trial;
         madeOn = h;
         break;
      }
   }
   // Faults from the failed tries reach the shared map only here, when every way has failed; any
   // success drops them.
   if (!made) {
      EraseEquivalent(*bookmark);
      faults.MergeFrom(found);
      return false;
   }
   madeRoom = true;
   // The set is rebuilt because MakeRoom has run since the trial was put together.
   KaspMove move = NewMove(RebuildAffinitySet(*made), madeOn, kReasonJointAffinity, 5);
   FoldIntoRecommendation(move, bookmark);
   EraseEquivalent(*bookmark);
   return true;
}

// Returns true only when room was made for a set, so that the caller collects the sets afresh
// after the extra moves. A set joined without making room just lets the loop go on to the next.
bool KaspRebalanceAlgorithm::TryAffinitySets(const SetList &sets, bool flag, const KaspIdSet &candidates, int32_t depth,
                                             KaspIdSet &tried, bool &madeRoom) {
   for (const auto &g : sets) {
      // The flag is tested before the id is entered in tried, so a set skipped in this pass is
      // still open to the pass with the other flag.
      if (g->IsModelState3() != flag || !tried.insert(g->GetId()).second) {
         continue;
      }
      Brask::Ref<KaspAffinSetInfo> g2 = RebuildAffinitySet(*g);
      if (candidates.empty()) {
         faults.Add(static_cast<int32_t>(kReasonJointAffinity), g2->GetId(), kKaspNoId,
                    {Brask::MakeRef<Tamsk::Fault::NoActiveHostInCluster>(), nullptr});
         madeRoom = false;
         continue;
      }
      if (!KaspIdSet::Intersects(g2->GetCompatibleHosts(), candidates)) {
         Brask::Ref<Pektra::MethodFault> fault;
         MakeNoCompatibleHostFault(g2->GetCompatibleHostsNoHardRules().empty(), g2->GetName(), fault);
         faults.Add(static_cast<int32_t>(kReasonJointAffinity), g2->GetId(), g2->GetCurrentHost(), {fault, nullptr});
         madeRoom = false;
         continue;
      }
      bool m = false;
      bool r = PlaceAffinitySet(*g2, flag, candidates, depth, m);
      if (r && m) {
         madeRoom = true;
         return true;
      }
      if (!r) {
         madeRoom = false;
      }
   }
   return false;
}

// Joins the sets found on one host, or among all VMs when host is null. Each time room is made it
// starts again with newly collected sets, and it ends when neither pass makes room. tried outlives
// the rounds, so a set id is not attempted twice. With nothing to join the result is true.
bool KaspRebalanceAlgorithm::JoinAffinityGroups(KaspRebalHost *host, const KaspIdSet &candidates, int32_t depth) {
   bool madeRoom = true;
   KaspIdSet tried;
   while (true) {
      SetList sets;
      KaspIdSet seen;
      std::vector<Brask::Ref<KaspRebalVm>> placed;
      if (host) {
         for (const auto &[id, vm] : host->vms) {
            placed.push_back(vm);
         }
      } else {
         for (const auto &[id, vm] : vms) {
            placed.push_back(vm);
         }
      }
      for (const auto &vm : placed) {
         CollectAffinitySetsOfVm(*vm, sets, seen);
      }
      bool ok = TryAffinitySets(sets, false, candidates, depth, tried, madeRoom);
      if (!ok) {
         ok = TryAffinitySets(sets, true, candidates, depth, tried, madeRoom);
      }
      if (!ok) {
         return madeRoom;
      }
   }
}

// False once the VM has left hostId, so callers can ask again after each move.
bool KaspRebalanceAlgorithm::ViolatesAntiAffinity(const KaspRebalVm &vm, uint64_t hostId) const {
   const KaspRebalHost *host = FindHost(hostId);
   return host && vm.GetHost() == hostId && !vm.GetIncompatibleVms().empty() &&
          host->FirstCommonHost(vm.GetIncompatibleVms()) != kKaspNoId;
}

// Moves violating VMs off one by one, testing each just before its turn because an earlier move
// may have cleared it. If VMs 3 and 4 exclude each other and 3 cannot move but 4 can, the first
// loop notes a failure, yet the second finds no violation left; the faults are then restored and
// the result is true.
bool KaspRebalanceAlgorithm::FixAntiAffinityOnHost(KaspRebalHost &host, const KaspIdSet &candidates, int32_t depth) {
   KaspFaultMap saved = faults;
   std::vector<Brask::Ref<KaspRebalVm>> order = RepairOrder(host);
   bool ok = true;
   for (const auto &entry : order) {
      KaspRebalVm *v = FindVm(entry->GetId());
      if (v && ViolatesAntiAffinity(*v, host.GetId()) &&
          MandatoryMove(kReasonAntiAffinity, 5, *v, candidates, depth) == kKaspNoId) {
         ok = false;
      }
   }
   if (ok) {
      return true;
   }
   for (const auto &entry : order) {
      KaspRebalVm *v = FindVm(entry->GetId());
      if (v && ViolatesAntiAffinity(*v, host.GetId())) {
         return false;
      }
   }
   faults = saved;
   return true;
}

// Moves VMs away until the host is no longer over-reserved, and returns false if the VMs run out
// or the migration threshold stops it. Earlier faults are restored only if at least one move was
// needed and the repair succeeded.
bool KaspRebalanceAlgorithm::FixOverReservedHost(KaspRebalHost &host, const KaspIdSet &candidates, bool severe,
                                                 int32_t depth) {
   float ratios[5] = {};
   if (!host.IsOverReserved(ratios)) {
      return true;
   }
   KaspFaultMap saved = faults;
   std::vector<Brask::Ref<KaspRebalVm>> order = RepairOrder(host);
   uint64_t hostId = host.GetId();
   for (const auto &entry : order) {
      KaspRebalVm *v = FindVm(entry->GetId());
      auto allocates = [&](uint32_t r) { return v->GetAllocation(r == kKaspMem) > 0; };
      if (!v || v->GetHost() != hostId || std::none_of(resources.begin(), resources.end(), allocates)) {
         continue;
      }
      // Picks the resource with the highest ratio for the reason code. The choice is made anew for
      // each VM, since IsOverReserved refills ratios after a successful move.
      uint32_t rw = resources.empty() ? 0 : resources[0];
      for (uint32_t r : resources) {
         if (ratios[r] > ratios[rw]) {
            rw = r;
         }
      }
      int32_t stars = 5;
      // A severe repair or a violated host reservation keeps 5 stars. Otherwise each tenth above a
      // ratio of 1 counts as one star: 1.25 gives 2.5, cut to 2, while 1.05 is raised to 1 and
      // 1.75 is held to 4.
      if (!severe && !host.IsHostReservationViolated()) {
         // A zero capacity gives an infinite or undefined ratio: held to 1..4 before the conversion.
         double quotient = (static_cast<double>(ratios[rw]) - 1.0) / 0.1;
         // NaN needs its own branch because converting it to an integer is undefined; an infinite
         // quotient is clamped to 4.
         if (std::isnan(quotient)) {
            stars = 1;
         } else {
            stars = static_cast<int32_t>(std::clamp(quotient, 1.0, 4.0));
         }
      }
      // With a threshold of 3, a 2-star repair ends the whole pass here, not just the turn of this
      // VM.
      if (static_cast<int32_t>(domain->_migrationThreshold) > stars) {
         return false;
      }
      if (MandatoryMove(RepairReason(rw), stars, *v, candidates, depth) == kKaspNoId) {
         continue;
      }
      if (!host.IsOverReserved(ratios)) {
         faults = saved;
         return true;
      }
   }
   return false;
}

// Runs the three repairs in a fixed order and ignores their results, so a failed step does not
// hold back the next. Reservations come last and so take account of the moves made by the first
// two.
void KaspRebalanceAlgorithm::EvacuateHost(KaspRebalHost &host, const KaspIdSet &candidates, int32_t depth) {
   FixAntiAffinityOnHost(host, candidates, depth);
   JoinAffinityGroups(&host, candidates, depth);
   FixOverReservedHost(host, candidates, true, depth);
}

// Returns 0 when no affine VM holds a host, 1 when none of their hosts is a candidate, and
// otherwise the result of PlaceOnBestHost on the shared hosts.
int64_t KaspRebalanceAlgorithm::PlaceNextToAffineVms(KaspRebalVm &vm, KaspIdSet &candidates, uint64_t currentHostId,
                                                     bool apply, KaspFaultMap &placementFaults) {
   if (vm.GetAffineVms().empty()) {
      return 0;
   }
   KaspIdSet affineHosts;
   for (uint64_t id : vm.GetAffineVms()) {
      const KaspRebalVm *affine = FindVm(id);
      if (affine && (affine->state == kKaspRunning || affine->state == kKaspToPlace) &&
          affine->GetHost() != kKaspNoId) {
         affineHosts.insert(affine->GetHost());
      }
   }
   if (affineHosts.empty()) {
      return 0;
   }
   KaspIdSet common;
   KaspIdSet::IntersectionInto(common, candidates, affineHosts);
   if (common.empty()) {
      placementFaults.Add(
         kKaspReasonPowerOnVm, vm.GetId(), kKaspNoId,
         {Brask::MakeRef<Tamsk::Fault::RuleViolation>(), Brask::MakeRef<RuleInfoArgument>(0, vm.GetId(), kKaspNoId)});
      return 1;
   }
   // Leaves the caller only the hosts without an affine VM: candidates 1, 2, 3 with affine hosts
   // 2, 5 try host 2 here and keep 1 and 3.
   for (uint64_t h : common) {
      candidates.erase(h);
   }
   // The size before placement marks where new recommendations begin, so only those added by this
   // call get rating 5.
   size_t n = recommendations.size();
   uint64_t result = PlaceOnBestHost(vm, common, currentHostId, apply, placementFaults);
   for (size_t i = n; i < recommendations.size(); ++i) {
      recommendations[i]->_rating = 5;
   }
   return static_cast<int64_t>(result);
}
