// Initial placement: the module's entry that places groups of VMs for power-on in repeated passes,
// with admission control before each pass and group-by-group placement with roll-back.

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/tamskTypes.h"
#include "zarv/lodun/algo/kaspDomain.h"
#include "zarv/lodun/algo/kaspDomainStats.h"
#include "zarv/lodun/algo/kaspDump.h"
#include "zarv/lodun/algo/kaspLog.h"
#include "zarv/lodun/algo/kaspModule.h"
#include "zarv/lodun/algo/kaspRebalanceAlgorithm.h"

namespace {

using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Groups = KaspRebalanceModule::Groups;

// Chooses hosts for VMs that are powering on and returns them as recommendations plus a map of
// faults. MapVm orders the VMs and hands over to RunMapVm, which wraps MapVmPasses in an optional
// dump; MapVmPasses calls MapVmPass repeatedly and keeps the result that places the most VMs. A
// pass filters the model VMs through AdmissionControl, builds a fresh algorithm from the domain
// and lets Pass work on it. Model VM states, the groups' retry marks and the correction mode are
// shared between these steps, so a pass puts states and marks back through its finish helper.
enum GroupState : int { kPlaced = 0, kShouldPlace = 1, kCannotPlace = 2, kSkip = 3 };

const char *StateName(int state) {
   switch (state) {
   case kPlaced:
      return "PLACED";
   case kShouldPlace:
      return "SHOULD_PLACE";
   case kCannotPlace:
      return "CANNOT_PLACE";
   default:
      return "SKIP";
   }
}

// Indexes are checked against the five names, so an unknown resource is logged as "invalid"
// instead of reading past the table.
const char *ResourceLogName(uint32_t r) {
   static const char *const kNames[] = {"cpu", "mem", "sio", "reserv_iops", "disk"};
   return r < 5 ? kNames[r] : "invalid";
}

// Guards the direct Log calls for warnings and verbose records, so that names and numbers are not
// gathered for a record the logger's level would drop.
bool Shows(int32_t level) { return KaspLogger()->level >= level; }

// Null for a group of another class; the callers use this result as the test for whether the
// fault-tolerance stages apply.
KaspInitPlaceFtGroup *AsFt(KaspInitPlaceGroup &group) { return dynamic_cast<KaspInitPlaceFtGroup *>(&group); }

// A VM without a parent has no pool to limit it and gets KaspUnlimited.
int32_t UnreservedOf(const KaspVm &vm, uint32_t r) {
   return vm._parent ? vm._parent->GetUnreserved(r, false) : KaspUnlimited;
}

// Narrows the compatible, rule-free compatible and preferred hosts together, so none of the three
// keeps a host outside the given set. For example {1, 2, 3} restricted to {2, 3, 4} becomes {2,
// 3}. Each intersection is built in a separate set and swapped in, because the old set is still
// being read.
void RestrictTo(KaspVm &vm, const KaspIdSet &hosts) {
   for (KaspIdSet *set : {&vm._compatibleHosts, &vm._compatibleHostsNoHardRules, &vm._preferredHosts}) {
      KaspIdSet kept;
      KaspIdSet::IntersectionInto(kept, *set, hosts);
      set->swap(kept);
   }
}

// The working state of one placement pass.
struct Pass {
   KaspRebalanceModule &module;
   KaspRebalanceAlgorithm &algo;
   uint32_t mode;
   // Refers to the fault map of MapVmPass, so faults written here reach its caller whichever way
   // the pass ends.
   KaspFaultMap &faults;
   // The summed allocations of the algorithm's VMs per resource. Entitlements are distributed
   // once, when the algorithm is initialised, and a roll-back restores a clone with the same VMs
   // and allocations, so the sums hold for the whole pass.
   bool demandKnown = false;
   uint32_t allocatedDemand[5] = {};

   void CancelAtomicGroup(KaspRebalanceAlgorithm *withAlgo, KaspInitPlaceGroup &group) {
      CancelAtomicGroupOf(withAlgo, group, faults);
   }

   // Fails the members of a group that have not failed yet. With an algorithm, both its record and
   // the model VM are marked; with null, used before the algorithm exists, only the model is.
   // Members already marked are passed over, so the fault that explains the first failure is not
   // joined by the general atomic-group fault.
   static void CancelAtomicGroupOf(KaspRebalanceAlgorithm *withAlgo, KaspInitPlaceGroup &group, KaspFaultMap &faults) {
      Brask::Ref<Pektra::MethodFault> fault = Brask::MakeRef<Tamsk::Fault::UnableToPlaceAtomicVmGroup>();
      for (const auto &entry : group.GetVms()) {
         if (withAlgo) {
            KaspRebalVm *vm = withAlgo->FindVm(entry->GetVmId());
            if (!vm || vm->state == kKaspNotPlaceable) {
               continue;
            }
            vm->state = kKaspNotPlaceable;
         }
         KaspVm *model = entry->_vm.GetPtr();
         if (model && model->_state != kKaspVmCannotPlace) {
            model->FailPowerOn(fault, faults);
            if (Shows(kLogWarning)) {
               Brask::Service::Log(KaspLogger(), kLogWarning,
                                   "Power-on of %1 is cancelled in %2 because one of its %3 fails to power on",
                                   model->GetName(), withAlgo ? "algorithm" : "domain config", "atomic group members");
            }
         }
      }
   }

   // Failed when true.
   bool PlaceConsumer(KaspRebalVm &consumer, bool apply, KaspFaultMap &vmFaults) {
      // Emptied first, because a failure below may copy these faults as the reason for this
      // consumer alone.
      algo.faults = KaspFaultMap();
      std::vector<KaspRebalVm *> members = consumer.MemberVms();
      std::map<uint64_t, int32_t> votes;
      uint64_t preferredHost = kKaspNoId;
      int32_t most = 0;
      for (KaspRebalVm *m : members) {
         // One member that is not being placed, or that already has a host, fails the whole
         // consumer: each member gets an InvalidState fault and no placement is attempted.
         if (!m->IsBeingPlaced() || m->GetHost() != kKaspNoId) {
            Brask::Service::Log(
               KaspLogger(), kLogError, "Failing VM power-on. %1 is in state poweringOn = %2 with hostId = %3",
               static_cast<int64_t>(m->GetId()), m->IsBeingPlaced(), static_cast<int64_t>(m->GetHost()));
            Brask::Ref<Pektra::MethodFault> fault = Brask::MakeRef<Tamsk::Fault::InvalidState>();
            for (KaspRebalVm *each : members) {
               vmFaults.Add(kKaspReasonPowerOnVm, each->GetId(), kKaspNoId, {fault, nullptr});
            }
            return true;
         }
         uint64_t current = m->GetCurrentHost();
         // The host that most members are currently on becomes the preferred one. The comparison
         // is strict, so on a tie the host that reached the count first wins: current hosts 5, 9,
         // 9, 5 give 9, because it reaches two votes before 5 does.
         if (current != kKaspNoId && ++votes[current] > most) {
            most = votes[current];
            preferredHost = current;
         }
      }
      if (!demandKnown) {
         for (uint32_t r : algo.resources) {
            for (const auto &[id, vm] : algo.vms) {
               // Negative allocations count as zero, since the sum is unsigned and would otherwise
               // wrap.
               allocatedDemand[r] += static_cast<uint32_t>(std::max(0, vm->GetAllocation(r == kKaspMem)));
            }
         }
         demandKnown = true;
      }
      uint32_t demand[5] = {};
      uint32_t capacity[5] = {};
      for (uint32_t r : algo.resources) {
         demand[r] = allocatedDemand[r];
         // Unlike the demand, capacity is summed again for each consumer, and it covers powered-on
         // hosts only.
         capacity[r] = algo.SumCapacity(kKaspHostPoweredOn, r);
      }
      uint32_t worst = 0;
      float ratio = KaspMaxDemandRatio(capacity, demand, worst);
      uint64_t host = kKaspNoId;
      bool second = true;
      // Placement with admission is skipped only for a dry run in mode 1 or higher when demand
      // exceeds capacity. PlaceGroup passes apply as true, so its consumers always get this
      // attempt first.
      if (ratio <= 1.0f || apply || mode < 1) {
         host = algo.PlaceVmWithAdmission(consumer, preferredHost, apply, vmFaults);
         // Mode 0 ends with the first attempt. Higher modes fall back to PlaceWithAffinity, and
         // only when no host was found.
         second = mode >= 1 && host == kKaspNoId;
      }
      if (second) {
         host = algo.PlaceWithAffinity(consumer, mode >= 2);
      }
      if (host != kKaspNoId) {
         // Reasons collected by a failed first attempt are dropped once the second one succeeds.
         vmFaults = KaspFaultMap();
         // The record is looked up again after placement, so the members counted are those the
         // algorithm holds now; the list taken at the start serves only if the record is gone.
         // Counting them in the admission state makes later consumers see this placement.
         KaspRebalVm *record = algo.FindVm(consumer.GetId());
         std::vector<KaspRebalVm *> counted = record ? record->MemberVms() : members;
         for (KaspRebalVm *m : counted) {
            algo.admission.AddVm(*m->GetModelVm());
         }
         return false;
      }
      // Reasons are taken in order of precision: those returned by the placement, then those left
      // in the algorithm, and last a resource fault computed below. A failed consumer therefore
      // does not leave without a reason.
      if (vmFaults.GetReasons().empty()) {
         vmFaults = algo.faults;
      }
      if (vmFaults.GetReasons().empty()) {
         int32_t own = consumer.GetAllocationEntry(worst == kKaspMem ? 9 : 3);
         // The demand already contains the consumer's own amount, so it is added back to get what
         // was left for it. With capacity 1000, demand 1200 and own 300, the fault reports 100
         // available for 300. The 64-bit arithmetic lets the result go below zero.
         int64_t unreserved = static_cast<int64_t>(capacity[worst]) - demand[worst] + own;
         for (KaspRebalVm *m : members) {
            Brask::Ref<Pektra::MethodFault> fault;
            KaspMakeResourceFault(worst, unreserved, own, fault);
            vmFaults.Add(kKaspReasonPowerOnVm, m->GetId(), kKaspNoId, {fault, nullptr});
         }
      }
      return true;
   }

   // Places the group's VMs in list order and stops at the first failure, returning true only if
   // all of them got a host. With cancelOnFailure the members are also marked not placeable;
   // without it they stay eligible for another attempt in the same pass.
   bool PlaceGroup(KaspInitPlaceGroup &group, bool cancelOnFailure) {
      KaspFaultMap saved = faults;
      // A clone is costly and only needed when an earlier member may have to be undone, which
      // cannot happen in a group of one.
      Brask::Ref<KaspRebalanceAlgorithm> snapshot = group.GetVms().size() > 1 ? algo.Clone() : nullptr;
      bool anyPlaced = false;
      std::string name = group.Describe();
      for (const auto &entry : group.GetVms()) {
         KaspRebalVm *vm = algo.FindVm(entry->GetVmId());
         if (!vm) {
            if (anyPlaced && snapshot) {
               algo.Assign(*snapshot);
            }
            return false;
         }
         if (vm->state == kKaspNotPlaceable) {
            CancelAtomicGroup(&algo, group);
            return false;
         }
         KaspFaultMap vmFaults;
         // Holds the record while PlaceConsumer and the fault recording use it, even if the
         // algorithm lets go of its own reference meanwhile.
         Brask::Ref<KaspRebalVm> held(vm);
         if (!PlaceConsumer(*vm, true, vmFaults)) {
            anyPlaced = true;
            if (Shows(kLogVerbose)) {
               Brask::Service::Log(KaspLogger(), kLogVerbose, "Group %1, VM %2 is placed", name,
                                   static_cast<int64_t>(entry->GetVmId()));
            }
            continue;
         }
         if (anyPlaced) {
            faults = saved;
         }
         if (vm->GetBalancingMode() != 0) {
            faults.MergeFrom(vmFaults);
         } else {
            // Faults are recorded before the roll-back, while the algorithm still shows the state
            // in which this VM found no host.
            algo.RecordPowerOnFault(*vm, vmFaults, faults);
         }
         if (anyPlaced && snapshot) {
            algo.Assign(*snapshot);
            // Assign replaces the algorithm's state with that of the clone, so the earlier pointer
            // may no longer be the algorithm's record and is looked up again.
            vm = algo.FindVm(entry->GetVmId());
         }
         if (cancelOnFailure && vm) {
            // This has to follow the roll-back, which would overwrite the mark. It also has to
            // precede the cancellation, which skips records marked this way: the VM that failed
            // keeps its own reason and only the others get the atomic-group fault.
            vm->state = kKaspNotPlaceable;
            CancelAtomicGroup(&algo, group);
         }
         if (Shows(kLogVerbose)) {
            Brask::Service::Log(KaspLogger(), kLogVerbose, "Group %1, VM %2 cannot be placed", name,
                                static_cast<int64_t>(entry->GetVmId()));
         }
         return false;
      }
      return true;
   }

   // Chooses the hosts for a primary and secondary pair from _setToUse, which PlaceGroups prepares
   // between its stages. With no set prepared, a failure does not cancel the members, so a later
   // stage can try again; with one, the attempt is final for the group's members. A group lacking
   // either VM is handled like an ordinary group.
   bool PlaceFtGroup(KaspInitPlaceFtGroup &group) {
      if (!group.primary || !group.secondary) {
         return PlaceGroup(group, true);
      }
      KaspRebalVm *primary = algo.FindVm(group.primary->GetId());
      if (!primary || !group.primary->_ftInfo) {
         return false;
      }
      // Copied, because a roll-back inside PlaceGroup may replace the record it comes from.
      KaspIdSet compatible = primary->GetCompatibleHosts();
      KaspVmFtInfo &ft = *group.primary->_ftInfo;
      if (!ft._setToUse) {
         if (ft._isRr || !ft._useIslands) {
            return PlaceGroup(group, false);
         }
         for (const KaspIdSet &island : ft._islands) {
            KaspIdSet hosts;
            KaspIdSet::IntersectionInto(hosts, compatible, island);
            RestrictTo(*group.primary, hosts);
            RestrictTo(*group.secondary, hosts);
            if (PlaceGroup(group, false)) {
               return true;
            }
         }
         return false;
      }
      KaspIdSet hosts;
      KaspIdSet::IntersectionInto(hosts, compatible, *ft._setToUse);
      RestrictTo(*group.primary, hosts);
      RestrictTo(*group.secondary, hosts);
      return PlaceGroup(group, true);
   }

   // Explains why a secondary has no host, unless a power-on fault for it exists already. Without
   // an island it gets one fault tied to no host. With one, each host of the other islands gets a
   // fault: for islands {1, 2} and {3, 4} with the first chosen, hosts 3 and 4 are reported. A
   // non-null island requires the primary to have _ftInfo.
   void FailFtSecondary(KaspInitPlaceFtGroup &group, const KaspIdSet *island) {
      if (!group.secondary || faults.Find(kKaspReasonPowerOnVm, group.secondary->GetId())) {
         return;
      }
      uint64_t id = group.secondary->GetId();
      if (!island) {
         faults.Add(kKaspReasonPowerOnVm, id, kKaspNoId,
                    {Brask::MakeRef<Tamsk::Fault::UnableToPlacePrerequisiteGroup>(), nullptr});
         return;
      }
      for (const KaspIdSet &other : group.primary->_ftInfo->_islands) {
         // Comparing by value as well as by address also leaves out a second island with the same
         // hosts.
         if (&other == island || other == *island) {
            continue;
         }
         for (uint64_t h : other) {
            faults.Add(kKaspReasonPowerOnVm, id, h,
                       {Brask::MakeRef<Tamsk::Fault::LodunGlimovIncompatibleFault>(), nullptr});
         }
      }
   }

   void LogStates(const Groups &groups, const std::map<KaspInitPlaceGroup *, int> &states) {
      if (!Shows(kLogVerbose)) {
         return;
      }
      Brask::Service::Log(KaspLogger(), kLogVerbose, "------- Dump All Groups ------");
      for (const auto &group : groups) {
         auto it = states.find(group.GetPtr());
         // A group that has no entry in the map is shown as PLACED.
         Brask::Service::LogIfEnabled(KaspLogger(), kLogVerbose, "Group = %1, State = %2", group->Describe(),
                                      StateName(it == states.end() ? kPlaced : it->second));
      }
      Brask::Service::LogIfEnabled(KaspLogger(), kLogVerbose, "------------------------------");
   }

   // Attempts the groups marked kShouldPlace, in list order, and records the outcome in states. A
   // trial discards only the faults it added; its placements and states stay, and the groups that
   // failed are marked for another attempt by stage 2 of PlaceGroups.
   void PlaceShouldPlace(const Groups &groups, bool trial, std::map<KaspInitPlaceGroup *, int> &states) {
      KaspFaultMap saved;
      if (trial) {
         saved = faults;
      }
      LogStates(groups, states);
      for (const auto &group : groups) {
         auto it = states.find(group.GetPtr());
         if (it == states.end() || it->second != kShouldPlace) {
            continue;
         }
         KaspInitPlaceFtGroup *ft = AsFt(*group);
         bool ok = ft ? PlaceFtGroup(*ft) : PlaceGroup(*group, true);
         it->second = ok ? kPlaced : kCannotPlace;
      }
      if (trial) {
         faults = saved;
      }
      LogStates(groups, states);
   }

   // Stage 1 tries the fault-tolerant groups whose primary passed admission, ahead of all ordinary
   // groups. Stage 2 takes the ordinary groups together with the fault-tolerant ones that failed.
   // Stage 3 returns to the fault-tolerant groups placed in stage 2, with their hosts limited to
   // the island of the primary. The retry mark tells the stages apart: 0 for the first, 1 for the
   // second, 2 for the third.
   void PlaceGroups(const Groups &groups) {
      std::map<KaspInitPlaceGroup *, int> states;
      bool any = false;
      for (const auto &group : groups) {
         KaspInitPlaceFtGroup *ft = AsFt(*group);
         if (ft && ft->primary && ft->primary->_state != kKaspVmCannotPlace) {
            states[group.GetPtr()] = kShouldPlace;
            if (ft->primary->_ftInfo) {
               // With no set prepared, PlaceFtGroup goes through the islands by itself.
               ft->primary->_ftInfo->_setToUse.reset();
            }
            ft->retryMark = 0;
            any = true;
         } else {
            states[group.GetPtr()] = kSkip;
         }
      }
      if (any) {
         PlaceShouldPlace(groups, true, states);
      }
      // Stage 2.
      any = false;
      for (const auto &group : groups) {
         KaspInitPlaceFtGroup *ft = AsFt(*group);
         int &state = states[group.GetPtr()];
         // A fault-tolerant group that was skipped in stage 1 stays skipped, as its state is
         // neither placed nor failed.
         if (!ft || state == kCannotPlace) {
            state = kShouldPlace;
            any = true;
            if (ft && ft->primary) {
               ft->retryMark = 1;
               KaspVmFtInfo *info = ft->primary->_ftInfo.GetPtr();
               KaspRebalVm *primary = algo.FindVm(ft->primary->GetId());
               if (info && info->_useIslands && primary) {
                  // The primary's whole compatible set is used instead of a single island, which
                  // makes PlaceFtGroup do one attempt without going through the islands.
                  info->_setToUse = std::make_unique<KaspIdSet>(primary->GetCompatibleHosts());
               } else if (info) {
                  info->_setToUse.reset();
               }
            }
         }
      }
      if (!any) {
         return;
      }
      PlaceShouldPlace(groups, false, states);
      // Stage 3.
      any = false;
      for (const auto &group : groups) {
         KaspInitPlaceFtGroup *ft = AsFt(*group);
         if (!ft || !ft->primary) {
            continue;
         }
         int &state = states[group.GetPtr()];
         KaspVmFtInfo *info = ft->primary->_ftInfo.GetPtr();
         if (state == kPlaced && ft->retryMark == 1) {
            state = kShouldPlace;
            ft->retryMark = 2;
            any = true;
            KaspRebalVm *primary = algo.FindVm(ft->primary->GetId());
            if (info && info->_useIslands && primary) {
               const KaspIdSet *island = nullptr;
               // Finds the island that contains the primary's host: host 3 with islands {1, 2} and
               // {3, 4} gives {3, 4}. The pointer stays valid below because it points into
               // _islands, while _setToUse receives a copy.
               for (const KaspIdSet &candidate : info->_islands) {
                  if (candidate.count(primary->GetHost())) {
                     island = &candidate;
                     break;
                  }
               }
               if (island) {
                  info->_setToUse = std::make_unique<KaspIdSet>(*island);
               } else {
                  info->_setToUse.reset();
               }
               FailFtSecondary(*ft, island);
            }
         } else if (state == kCannotPlace) {
            FailFtSecondary(*ft, nullptr);
         }
      }
      if (!any) {
         return;
      }
      PlaceShouldPlace(groups, false, states);
      for (const auto &group : groups) {
         KaspInitPlaceFtGroup *ft = AsFt(*group);
         if (!ft || ft->retryMark != 2) {
            continue;
         }
         int state = states[group.GetPtr()];
         if (state == kPlaced) {
            ft->retryMark = 0;
         } else if (state == kCannotPlace) {
            ft->retryMark = 1;
         }
      }
   }
};

// For kind 1, checks that each action of the parent has a counterpart in rec. An equal action is
// enough; otherwise a placement is accepted if rec moves the same VM exactly once, and it is then
// changed to the move's destination. If the parent places VM 7 on host 1 and rec moves it to host
// 2, the parent now says host 2. Two moves, or none, return false.
bool CheckUpdateParentRec(int32_t kind, KaspRecommendation *rec, KaspRecommendation *parent) {
   if (!rec || !parent || kind <= 0) {
      return false;
   }
   if (kind != 1) {
      return true;
   }
   for (const auto &p : parent->_actions) {
      bool matched =
         std::any_of(rec->_actions.begin(), rec->_actions.end(), [&](const auto &a) { return a->IsEqual(*p); });
      if (matched) {
         continue;
      }
      auto *placement = dynamic_cast<KaspActionInitPlace *>(p.GetPtr());
      const KaspActionGlimov *only = nullptr;
      int32_t count = 0;
      for (const auto &a : rec->_actions) {
         const auto *g = dynamic_cast<const KaspActionGlimov *>(a.GetPtr());
         if (g && a->GetTypeCode() == kKaspActionGlimov && placement && g->GetVmId() == placement->_vmId) {
            only = g;
            ++count;
         }
      }
      if (count != 1) {
         return false;
      }
      placement->_hostId = only->GetDestinationHostId();
   }
   return true;
}

// Every model VM of the groups' entries, in list order.
template <class F>
void ForEachModelVm(const Groups &groups, F visit) {
   for (const auto &group : groups) {
      for (const auto &entry : group->GetVms()) {
         if (KaspVm *vm = entry->_vm.GetPtr()) {
            visit(*vm);
         }
      }
   }
}

}  // namespace

// Drops VMs whose minimums their pools cannot cover, first those too large on their own, then as
// many from the end of the list as overcommitted pools require. Failed VMs are collected per
// resource, and their faults are added at the end. The return value is always 0; the outcome is in
// anyAdmitted, faults and the VM states. Resource numbers must be below 5.
int32_t KaspRebalanceModule::AdmissionControl(const Groups &groups, KaspFaultMap &faults, bool &anyAdmitted) {
   std::map<const KaspGroup *, std::map<uint32_t, int32_t>> poolAvail;
   std::set<KaspVm *> failed[5];
   ForEachModelVm(groups, [&](KaspVm &vm) {
      for (uint32_t r : resources) {
         auto &byResource = poolAvail[vm._parent];
         auto it = byResource.find(r);
         if (it == byResource.end()) {
            it = byResource.emplace(r, UnreservedOf(vm, r)).first;
         }
         // The pool's unreserved amount already has these VMs' minimums taken off, so adding them
         // back gives what the pool offers the whole batch. With -300 unreserved and minimums of
         // 500 and 200, it offers 400, and the VM needing 500 can never fit.
         it->second += static_cast<int32_t>(vm.GetEntitledMin(r));
      }
   });
   ForEachModelVm(groups, [&](KaspVm &vm) {
      for (uint32_t r : resources) {
         int32_t minimum = static_cast<int32_t>(vm.GetEntitledMin(r));
         int32_t avail = poolAvail[vm._parent][r];
         if (minimum > 0 && minimum > avail) {
            if (Shows(kLogWarning)) {
               Brask::Service::Log(KaspLogger(), kLogWarning,
                                   "VM %1 failed admission because its %2 min %3 exceeds avail %4 of its parent",
                                   vm.GetName(), ResourceLogName(r), minimum, avail);
            }
            failed[r].insert(&vm);
            vm.MarkCannotPlace();
            // One failing resource is enough, so a VM is reported for the first one only.
            break;
         }
      }
   });
   // A pool's unreserved amount sums the reservations of all its children, so asking it once per
   // VM grows with the square of the VMs. It changes only when a VM stops counting (cannot place),
   // and then every pool above it may have changed.
   std::unordered_map<const KaspGroup *, std::array<std::optional<int32_t>, 5>> unreserved;
   auto unreservedOf = [&unreserved](const KaspVm &vm, uint32_t r) {
      // A VM without a parent has no key to cache under, and the array holds only five resources.
      if (!vm._parent || r >= 5) {
         return UnreservedOf(vm, r);
      }
      std::optional<int32_t> &known = unreserved[vm._parent][r];
      if (!known) {
         known = UnreservedOf(vm, r);
      }
      return *known;
   };
   anyAdmitted = false;
   // Going backwards drops the last VMs first, so earlier ones in the list have priority. With
   // -100 unreserved and minimums of 200 for A and 150 for B, B is dropped, the pool rises to 50
   // and A stays.
   for (auto g = groups.rbegin(); g != groups.rend(); ++g) {
      const auto &entries = (*g)->GetVms();
      for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
         KaspVm *vm = (*e)->_vm.GetPtr();
         // VMs that already failed or have a pending host are not judged here and do not count as
         // admitted.
         if (!vm || vm->_state != kKaspVmPoweringOn || vm->_pendingHostId != kKaspNoId) {
            continue;
         }
         if (resources.empty()) {
            anyAdmitted = true;
            continue;
         }
         for (uint32_t r : resources) {
            int32_t minimum = static_cast<int32_t>(vm->GetEntitledMin(r));
            int32_t a = unreservedOf(*vm, r);
            if (a < 0 && minimum > 0) {
               if (Shows(kLogWarning)) {
                  Brask::Service::Log(KaspLogger(), kLogWarning,
                                      "VM %1 failed admission check in sorting pass because its %2 min %3 exceeds "
                                      "avail %4",
                                      vm->GetName(), ResourceLogName(r), minimum, a + minimum);
               }
               failed[r].insert(vm);
               vm->MarkCannotPlace();
               unreserved.clear();
               break;
            }
         }
         if (vm->_state == kKaspVmPoweringOn) {
            anyAdmitted = true;
         }
      }
   }
   for (uint32_t r = 0; r < 5; ++r) {
      for (KaspVm *vm : failed[r]) {
         Brask::Ref<Pektra::MethodFault> fault;
         KaspMakeResourceFault(r, unreservedOf(*vm, r), static_cast<int32_t>(vm->GetEntitledMin(r)), fault);
         faults.Add(kKaspReasonPowerOnVm, vm->GetId(), kKaspNoId, {fault, nullptr});
      }
   }
   return 0;
}

// Numbers the VMs along their dependents once, ahead of the passes; each pass then checks the
// positions before it places anything.
uint32_t KaspRebalanceModule::MapVm(const Groups &groups, uint32_t mode, Recommendations &recommendations,
                                    KaspFaultMap &faults) {
   auto dependentsOf = [](const KaspInitPlaceVm &v) -> const std::set<KaspInitPlaceVm *> & {
      return v._edges.dependents;
   };
   for (const auto &group : groups) {
      KaspNumberList<KaspInitPlaceVm>(group->GetVms(), dependentsOf);
   }
   return RunMapVm(groups, mode, recommendations, faults);
}

uint32_t KaspRebalanceModule::RunMapVm(const Groups &groups, uint32_t mode, Recommendations &recommendations,
                                       KaspFaultMap &faults) {
   std::string path;
   if (spi && spi->domain && spi->stats) {
      path = OpenDump(2, *spi->domain, *spi->stats);
   }
   if (!path.empty()) {
      // The input is written before the passes, because they change the VMs it describes.
      DumpMapVmInput(path, groups, mode);
   }
   uint32_t result = MapVmPasses(groups, mode, recommendations, faults);
   if (!path.empty()) {
      DumpResults(path, result, recommendations);
      KaspEnforceDumpSpace(path, GetOptions());
   }
   return result;
}

namespace {}  // namespace

int32_t KaspRebalanceModule::CountPlacedVms(const Recommendations &list) {
   if (list.empty()) {
      return 0;
   }
   // A list of several recommendations counts as 1 whatever it contains; placements are counted
   // only in a single merged one.
   if (list.size() > 1) {
      return 1;
   }
   std::vector<Brask::Ref<KaspActionBase>> placements;
   list.front()->CollectActionsOfType(kKaspActionInitPlace, placements);
   return static_cast<int32_t>(placements.size());
}

namespace {

// Counts one per host entry, so a VM refused by three hosts adds 3. Entries under
// kKaspReasonInvalid do not count.
uint32_t CountFaults(const KaspFaultMap &faults) {
   uint32_t count = 0;
   for (const auto &[reason, byVm] : faults.GetReasons()) {
      if (reason == kKaspReasonInvalid) {
         continue;
      }
      for (const auto &[vm, byHost] : byVm) {
         count += static_cast<uint32_t>(byHost.size());
      }
   }
   return count;
}

}  // namespace

// Repeats the pass while faults remain and correctionMode, which CorrectConstraints may change in
// each pass, has not reached 3. Outputs are replaced only by a pass that places strictly more VMs.
// If passes place 3, 2 and 4, the third result is adopted; on a tie the earlier one stays.
uint32_t KaspRebalanceModule::MapVmPasses(const Groups &groups, uint32_t mode, Recommendations &recommendations,
                                          KaspFaultMap &faults) {
   // Below any real count, so the first pass is adopted even when it places nothing, and its
   // faults reach the caller.
   int32_t bestPlaced = -1;
   bool improved = false;
   uint32_t savedResult = 0;
   uint8_t correctionMode = 0;
   KaspIdSet softViolators;
   passesRun = 0;
   while (true) {
      ++passesRun;
      // Each pass fills its own outputs, so a worse pass leaves the best result so far untouched.
      Recommendations passRecommendations;
      KaspFaultMap passFaults;
      uint32_t result = MapVmPass(groups, mode, correctionMode, softViolators, passRecommendations, passFaults);
      int32_t placed = CountPlacedVms(passRecommendations);
      if (bestPlaced >= placed) {
         if (improved && correctionMode != 3) {
            continue;
         }
         return savedResult;
      }
      recommendations = passRecommendations;
      faults = passFaults;
      if (CountFaults(faults) == 0 || result == 6 || result == 7) {
         return result;
      }
      if (correctionMode == 3) {
         return result;
      }
      bestPlaced = placed;
      savedResult = result;
      improved = true;
   }
}

// Codes 0 and 7 refresh the statistics from the domain and are returned as they are. Other codes
// become 6 with an InvalidState fault. MapVmPass continues only on 0.
uint32_t KaspRebalanceModule::CheckDomain(KaspFaultMap &faults) {
   uint32_t code = spi->domain->CheckDomain(true, faults);
   if (code == 0 || code == 7) {
      spi->stats->UpdateFromDomain(*spi->domain, GetOptions());
      return code;
   }
   faults.Add(kKaspReasonCheckResource, kKaspNoId, kKaspNoId, {Brask::MakeRef<Tamsk::Fault::InvalidState>(), nullptr});
   return 6;
}

uint32_t KaspRebalanceModule::MapVmPass(const Groups &groups, uint32_t mode, uint8_t &correctionMode,
                                        KaspIdSet &softViolators, Recommendations &recommendations,
                                        KaspFaultMap &faults) {
   Brask::Ref<KaspRebalanceAlgorithm> algo;
   // Clears the retry marks and returns VMs marked as not placeable to powering on, so that
   // admission and placement in the next pass judge them afresh.
   auto finish = [&](uint32_t result) {
      for (const auto &group : groups) {
         if (KaspInitPlaceFtGroup *ft = AsFt(*group)) {
            ft->retryMark = 0;
         }
         const auto &entries = group->GetVms();
         for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
            if ((*e)->_vm && (*e)->_vm->_state == kKaspVmCannotPlace) {
               (*e)->_vm->SetPlacementState(kKaspVmPoweringOn);
            }
         }
      }
      return result;
   };
   // 1: every prerequisite comes before the VM that waits for it.
   for (const auto &group : groups) {
      for (const auto &entry : group->GetVms()) {
         for (const auto &p : entry->_edges.prerequisites) {
            // An equal position fails too, so a VM cannot be its own prerequisite.
            if (p->_position < entry->_position) {
               continue;
            }
            Brask::Service::Log(KaspLogger(), kLogError, "CheckTopologicalOrder on %1 failed", "KaspInitPlaceVm");
            for (const auto &g : groups) {
               for (const auto &e : g->GetVms()) {
                  faults.Add(kKaspReasonPowerOnVm, e->GetVmId(), kKaspNoId,
                             {Brask::MakeRef<Tamsk::Fault::LodunPlacementRequiresVmsInTopologicalOrder>(), nullptr});
               }
            }
            // The order will not change between passes, so 3 keeps MapVmPasses from trying again.
            correctionMode = 3;
            return finish(1);
         }
      }
   }
   KaspDomainConfig &domain = *spi->domain;
   // Overheads are brought up to date before admission reads the VMs' minimums.
   domain.UpdateVmOverheads();
   bool anyAdmitted = false;
   AdmissionControl(groups, faults, anyAdmitted);
   if (!anyAdmitted) {
      Brask::Service::Log(KaspLogger(), kLogError, "MapVm: All VMs failed admission control");
      correctionMode = 3;
      return finish(1);
   }
   uint32_t code = CheckDomain(faults);
   if (code != 0) {
      Brask::Service::Log(KaspLogger(), kLogError, "CheckDomain failed, MapVm not run");
      return finish(code);
   }
   // Spreads admission failures to whole groups before the algorithm is built from the domain, so
   // it starts from the final states.
   for (const auto &group : groups) {
      for (const auto &entry : group->GetVms()) {
         KaspVm *vm = entry->_vm.GetPtr();
         if (!vm || vm->_state == kKaspVmPoweringOn) {
            continue;
         }
         if (!faults.Find(kKaspReasonPowerOnVm, vm->GetId())) {
            faults.Add(kKaspReasonPowerOnVm, vm->GetId(), kKaspNoId,
                       {Brask::MakeRef<Tamsk::Fault::InsufficientResourcesFault>(), nullptr});
         }
         // A secondary that failed admission does not cancel its fault-tolerant group, so the
         // primary can still be placed; a failed primary or ordinary VM does.
         if (!(AsFt(*group) && vm->_ftInfo && !vm->_ftInfo->_isPrimary)) {
            Pass::CancelAtomicGroupOf(nullptr, *group, faults);
         }
      }
   }
   // Without the power option, modes 2 and 3 become 1, so failover capacity is checked but not
   // repaired; mode 0 stays 0.
   if (!GetOptions().BoolOption(KaspOptions::kPower) && mode > 0) {
      mode = 1;
   }
   algo = Brask::MakeRef<KaspRebalanceAlgorithm>(this, &domain, GetOptionsHolder());
   algo->Initialize(false);
   if (networkAware) {
      algo->BuildNetworkTable();
   }
   uint32_t cm = correctionMode;
   algo->CorrectConstraints(cm, softViolators);
   correctionMode = static_cast<uint8_t>(cm);
   algo->MarkIdleHostsStandby(nullptr);

   Brask::Ref<KaspRecommendation> parent;
   // Mode 3 tries to repair failover capacity and keeps the resulting recommendation as parent.
   // Other modes only check it. Missing capacity ends the pass under strict; otherwise the faults
   // are recorded and placement goes on.
   if (mode == 3) {
      if (!algo->FixFailoverCapacity(strict, kKaspReasonPowerOnVm) && strict) {
         algo->RecordFailoverFaults(kKaspReasonPowerOnVm, groups);
         faults.MergeFrom(algo->faults);
         return finish(1);
      }
      faults.MergeFrom(algo->faults);
      algo->MergeAllRecommendations(5, kKaspReasonPowerOnVm);
      if (!algo->recommendations.empty()) {
         parent = algo->recommendations.front();
      }
   } else if (!algo->HasFailoverCapacity()) {
      if (strict) {
         algo->RecordFailoverFault(kKaspReasonPowerOnVm, kKaspNoId);
         algo->RecordFailoverFaults(kKaspReasonPowerOnVm, groups);
         faults.MergeFrom(algo->faults);
         return finish(1);
      }
      algo->RecordStandbyFault(kKaspReasonPowerOnVm);
      faults.MergeFrom(algo->faults);
   }

   Pass pass{*this, *algo, mode, faults};
   pass.PlaceGroups(groups);
   std::vector<Brask::Ref<KaspActionBase>> placements;
   KaspRecommendationList::CollectActionsOfType(algo->recommendations, kKaspActionInitPlace, placements);
   // Recommendations from the failover repair are not returned when no VM was placed.
   if (placements.empty()) {
      return finish(1);
   }
   algo->MergeAllRecommendations(5, kKaspReasonPowerOnVm);
   // The merged recommendation must agree with the parent before the two are joined; the check may
   // first move the parent's placements to newer hosts. An empty list gives a null first, which
   // the check refuses.
   if (strict && parent) {
      KaspRecommendation *first = algo->recommendations.empty() ? nullptr : algo->recommendations.front().GetPtr();
      if (!CheckUpdateParentRec(1, first, parent.GetPtr())) {
         Brask::Service::Log(KaspLogger(), kLogError, "CheckUpdateParentRec detectedbad state");
         return 6;
      }
      KaspRebalanceAlgorithm::AppendRecommendations(5, *first, *parent, false);
   }
   recommendations = algo->recommendations;
   if (recommendations.empty() || recommendations.front()->_actions.empty()) {
      return finish(0);
   }
   const KaspRecommendation &first = *recommendations.front();
   // Each group's VMs are matched with their first action; asking every action for every VM grows
   // with the square of the VMs. A placement (of exactly that class) involves only its own VM, so
   // those are found by VM, and actions of other classes are still asked in order.
   std::unordered_map<uint64_t, std::pair<size_t, KaspActionBase *>> firstPlacement;
   std::vector<std::pair<size_t, KaspActionBase *>> otherActions;
   {
      size_t position = 0;
      for (const auto &action : first._actions) {
         const auto &actual = *action;
         if (typeid(actual) == typeid(KaspActionInitPlace)) {
            // Inserting does not overwrite, so the earliest placement of a VM is the one kept.
            firstPlacement.emplace(static_cast<const KaspActionInitPlace &>(*action)._vmId,
                                   std::make_pair(position, action.GetPtr()));
         } else {
            otherActions.emplace_back(position, action.GetPtr());
         }
         ++position;
      }
   }
   // Returns whichever comes first, the VM's placement or another action that involves it. With
   // the placement at position 4, an involved action at 2 is returned, while one at 6 ends the
   // search. Without a placement the position is SIZE_MAX, so all other actions are asked.
   auto firstActionOf = [&](uint64_t vmId) -> KaspActionBase * {
      std::pair<size_t, KaspActionBase *> found{SIZE_MAX, nullptr};
      auto placed = firstPlacement.find(vmId);
      if (placed != firstPlacement.end()) {
         found = placed->second;
      }
      for (const auto &other : otherActions) {
         if (other.first > found.first) {
            break;
         }
         if (other.second->Involves(kKaspInvolvesAnyVm, vmId)) {
            return other.second;
         }
      }
      return found.second;
   };
   for (const auto &group : groups) {
      if (group->GetVms().empty()) {
         continue;
      }
      KaspRebalVm *lead = algo->FindVm(group->GetVms().front()->GetVmId());
      // The first VM speaks for the group: unless it was to be placed and has a host, no entry of
      // the group gets an action here.
      if (!lead || lead->state != kKaspToPlace) {
         continue;
      }
      if (lead->GetHost() == kKaspNoId) {
         Brask::Service::Log(KaspLogger(), kLogError, "Group %1 first VM %2 could not be placed", group->Describe(),
                             static_cast<int64_t>(lead->GetId()));
         continue;
      }
      for (const auto &entry : group->GetVms()) {
         KaspActionBase *involved = firstActionOf(entry->GetVmId());
         if (!involved) {
            continue;
         }
         entry->_action = involved;
         for (const auto &p : entry->_edges.prerequisites) {
            // A prerequisite without an action has nothing to wait for, so no link is made.
            if (p->_action) {
               KaspActionBase::AddPrerequisite(entry->_action.GetPtr(), p->_action.GetPtr());
            }
         }
      }
   }
   return finish(0);
}
