// The failover capacity a cluster must keep powered on, the standby hosts proposed for power-on when
// it is short, and the faults recorded when no capacity can be found.

#include <algorithm>

#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/tamskTypes.h"
#include "zarv/lodun/algo/kaspDomain.h"
#include "zarv/lodun/algo/kaspDomainStats.h"
#include "zarv/lodun/algo/kaspLog.h"
#include "zarv/lodun/algo/kaspModule.h"
#include "zarv/lodun/algo/kaspRebalanceAlgorithm.h"

namespace {

constexpr int32_t kReasonEnterStandby = 4;
constexpr int32_t kReasonIncreaseCapacity = 7;
constexpr int32_t kReasonPowerSaving = 8;

// Flag 3 sets the action's flag in both directions and flag 2 only for a power-on; any other value
// leaves it false.
bool PowerActionFlag(uint32_t powerFlag, bool powerOn) { return powerFlag == 3 || (powerFlag == 2 && powerOn); }

}  // namespace

// Each resource is clamped at zero on its own, so spare memory cannot hide missing CPU. The
// subtraction is signed because a surplus goes negative first: 8000 required with 6000 powered on
// gives 2000, while 6000 required with 8000 powered on gives -2000 and so 0.
void KaspRebalanceAlgorithm::GetFailoverShortfall(int64_t shortfall[2]) const {
   uint32_t required[2];
   module->GetRequiredFailoverCapacity(required);
   for (uint32_t r = 0; r < 2; ++r) {
      shortfall[r] = std::max<int64_t>(0, static_cast<int64_t>(required[r]) - poweredOnCapacity[r]);
   }
}

bool KaspRebalanceAlgorithm::HasFailoverCapacity() const {
   int64_t s[2];
   GetFailoverShortfall(s);
   return s[0] == 0 && s[1] == 0;
}

// Tries the state on the real host and puts the old one back before returning. The shortfall is
// worked out from poweredOnCapacity, not from host states, so the trial depends on SetHostState
// keeping the two in step. An unknown id answers false.
bool KaspRebalanceAlgorithm::WouldCoverShortfall(uint64_t hostId, uint32_t state) {
   KaspRebalHost *host = FindHost(hostId);
   if (!host) {
      return false;
   }
   uint32_t old = host->state;
   SetHostState(*host, state);
   bool covers = HasFailoverCapacity();
   SetHostState(*host, old);
   return covers;
}

// Hosts with power flag 0 stay in ids but are not appended to out, so the result is false when
// standby hosts exist but none of them may be used.
bool KaspRebalanceAlgorithm::CollectStandbyHosts(KaspIdSet &ids, std::vector<KaspRebalHost *> &out) const {
   CollectHosts(kKaspHostStandby, ids);
   bool any = false;
   for (uint64_t id : ids) {
      KaspRebalHost *host = FindHost(id);
      if (host && host->GetPowerFlag() != 0) {
         out.push_back(host);
         any = true;
      }
   }
   return any;
}

// Switches on the whole usable standby pool at once and then undoes it. The list is gathered
// before any state changes and holds standby hosts alone, which is why they can be restored
// without saving their old states.
bool KaspRebalanceAlgorithm::CanStandbyCoverShortfall() {
   KaspIdSet ids;
   std::vector<KaspRebalHost *> standby;
   CollectStandbyHosts(ids, standby);
   for (KaspRebalHost *host : standby) {
      SetHostState(*host, kKaspHostPoweredOn);
   }
   bool covers = HasFailoverCapacity();
   for (KaspRebalHost *host : standby) {
      SetHostState(*host, kKaspHostStandby);
   }
   return covers;
}

// Greedy: while no single host closes the gap, the greatest candidate is proposed and the
// shortfall is measured again; once one host can close it, a smaller one that also can is
// preferred and the loop ends. The reason is used only for faults, not for the recommendations.
bool KaspRebalanceAlgorithm::ProposePowerOns(uint32_t reason, bool oneRecommendation, bool &attempted) {
   KaspIdSet ids;
   std::vector<KaspRebalHost *> candidates;
   if (!CollectStandbyHosts(ids, candidates)) {
      // Tells the caller that there was no candidate at all, as opposed to candidates that did not
      // suffice.
      attempted = false;
      RecordStandbyFault(reason);
      return false;
   }
   double pct = GetOptions().IntOption(KaspOptions::kRawCapDiffPercent) * 0.01;
   Brask::Ref<KaspRecommendation> current;
   int previousKey = -1;
   while (!candidates.empty()) {
      int64_t s[2];
      GetFailoverShortfall(s);
      // The resource with the larger shortfall leads the ranking, and a tie goes to CPU.
      int key = s[kKaspMem] > s[kKaspCpu] ? kKaspMem : kKaspCpu;
      // Taking a host out keeps the rest in order, so a new sort is needed only when the leading
      // resource changes.
      if (key != previousKey) {
         auto ranksAbove = [&](const KaspRebalHost *x, const KaspRebalHost *y) {
            // Hosts with flag 1 rank below the others whatever their capacity, so they are taken
            // last.
            if ((x->GetPowerFlag() == 1) != (y->GetPowerFlag() == 1)) {
               return x->GetPowerFlag() != 1;
            }
            for (int r : {key, 1 - key}) {
               double a = x->rawCapacity[r], b = y->rawCapacity[r];
               double larger = std::max(a, b), smaller = std::min(a, b);
               if (larger > 0 && (larger - smaller) / larger >= pct) {
                  return a > b;
               }
            }
            return false;
         };
         // Ascending: the greatest last.
         auto below = [&](const KaspRebalHost *x, const KaspRebalHost *y) { return ranksAbove(y, x); };
         std::make_heap(candidates.begin(), candidates.end(), below);
         std::sort_heap(candidates.begin(), candidates.end(), below);
         previousKey = key;
      }
      size_t taken = candidates.size() - 1;
      bool covers = WouldCoverShortfall(candidates[taken]->GetId(), kKaspHostPoweredOn);
      if (covers) {
         uint32_t flag = candidates[taken]->GetPowerFlag();
         // Scans from the lowest rank for the first host that is enough, within the same power
         // flag. With 3000 missing and hosts of 2000, 4000 and 8000, the 8000 host covers it, but
         // the 4000 host is taken. The scan ends at the greatest host at the latest, as that one
         // is known to cover.
         for (size_t i = 0; i < candidates.size(); ++i) {
            if (candidates[i]->GetPowerFlag() == flag &&
                WouldCoverShortfall(candidates[i]->GetId(), kKaspHostPoweredOn)) {
               taken = i;
               break;
            }
         }
      }
      KaspRebalHost *host = candidates[taken];
      // With oneRecommendation the first host creates the recommendation and later hosts join it
      // as further actions; otherwise each host gets its own.
      if (oneRecommendation && current) {
         auto action = Brask::MakeRef<KaspActionPower>(host->_moRef, true, PowerActionFlag(host->GetPowerFlag(), true));
         current->AddActionUnique(action);
         SetHostState(*host, kKaspHostPowerOnProposed);
      } else {
         current = SetHostStateAndRecommend(*host, kKaspHostPowerOnProposed, 5);
      }
      Brask::Service::LogIfEnabled(KaspLogger(), Brask::Service::kLogVerbose,
                                   "Power prop: stars %1, host-rec, powerOnHost %2", 5, host->GetName());
      candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(taken));
      if (covers) {
         break;
      }
   }
   attempted = true;
   // The candidates ran out with capacity still missing. The proposals already made are kept, and
   // the fault describes what remains.
   if (!HasFailoverCapacity()) {
      RecordStandbyFault(reason);
   }
   return HasFailoverCapacity();
}

// A strict call gives up as soon as the spare check fails. Otherwise that failure is carried in
// the result while the capacity check still runs.
bool KaspRebalanceAlgorithm::FixFailoverCapacity(bool strict, uint32_t reason) {
   bool ok = FixHostAdmissionViosSpares();
   if (strict && !ok) {
      return false;
   }
   if (HasFailoverCapacity()) {
      return ok;
   }
   // Power-ons are proposed only if the usable standby pool as a whole can close the gap, so a
   // hopeless case ends in a fault and not in partial proposals.
   if (!CanStandbyCoverShortfall()) {
      ok = false;
      if (strict) {
         RecordFailoverFault(reason, kKaspNoId);
      } else {
         RecordStandbyFault(reason);
      }
      return ok;
   }
   bool attempted = false;
   ProposePowerOns(reason, false, attempted);
   return ok;
}

void KaspRebalanceAlgorithm::MarkIdleHostsStandby(KaspIdSet *out) {
   // Without an spi there are no pending recommendations to consult, and only VMs still to be
   // placed can keep a host busy.
   const List *pending = module->spi ? &module->spi->pendingRecommendations : nullptr;
   for (const auto &[id, host] : hosts) {
      if (host->state != kKaspHostPoweredOff) {
         continue;
      }
      bool busy = false;
      if (pending) {
         // Power actions are looked up under a separate id. A host without one yields kKaspNoId,
         // which must not be used as a search key.
         uint64_t powerId = PowerIdOf(id);
         for (const auto &rec : *pending) {
            if (rec->Involves(kKaspInvolvesSourceHost, id) || rec->Involves(kKaspInvolvesDestinationHost, id) ||
                rec->Involves(kKaspInvolvesPlacementHost, id) ||
                (powerId != kKaspNoId && rec->Involves(kKaspInvolvesPowerHost, powerId))) {
               busy = true;
            }
         }
      }
      for (const auto &[vmId, vm] : host->vms) {
         bool pendingMove =
            pending && KaspRecommendationList::HasInvolvingAction(*pending, kKaspInvolvesVm, vmId, kKaspActionFinished);
         if (vm->state == kKaspToPlace || pendingMove) {
            busy = true;
         }
      }
      if (!busy) {
         SetHostState(*host, kKaspHostStandby);
         if (out) {
            out->insert(id);
         }
      }
   }
}

// A standby host moves to kKaspHostPowerOnProposed as a side effect, so a second call for the same
// host returns an action marked by _secondFlag. An unknown host or one in another state gives
// null.
Brask::Ref<KaspActionPower> KaspRebalanceAlgorithm::MakePowerOnAction(uint64_t hostId) {
   KaspRebalHost *host = FindHost(hostId);
   if (!host) {
      return nullptr;
   }
   if (host->state == kKaspHostStandby) {
      auto action = Brask::MakeRef<KaspActionPower>(host->_moRef, true, PowerActionFlag(host->GetPowerFlag(), true));
      SetHostState(*host, kKaspHostPowerOnProposed);
      return action;
   }
   if (host->state == kKaspHostPowerOnProposed) {
      auto action = Brask::MakeRef<KaspActionPower>(host->_moRef, true, PowerActionFlag(host->GetPowerFlag(), true));
      action->_secondFlag = true;  // already proposed
      return action;
   }
   return nullptr;
}

Brask::Ref<KaspRecommendation> KaspRebalanceAlgorithm::MakePowerRecommendation(uint64_t hostId, bool powerOn,
                                                                               int32_t stars) {
   KaspRebalHost *host = FindHost(hostId);
   if (!host) {
      return nullptr;
   }
   auto rec = Brask::MakeRef<KaspRecommendation>(stars, powerOn ? kReasonIncreaseCapacity : kReasonPowerSaving);
   rec->_actions.push_back(
      Brask::MakeRef<KaspActionPower>(host->_moRef, powerOn, PowerActionFlag(host->GetPowerFlag(), powerOn)));
   // A power-off has to wait for the recommendations that involve this host, so they become its
   // prerequisites. They are collected before rec is appended, otherwise rec could find itself
   // among them.
   if (!powerOn) {
      RecSet involving;
      CollectInvolving(0, recommendations.size(), hostId, true, involving);
      for (size_t i = 0; i < recommendations.size(); ++i) {
         if (recommendations[i]->Involves(kKaspInvolvesPlacementHost, hostId)) {
            involving.insert(recommendations[i]);
         }
      }
      for (const auto &p : involving) {
         KaspRecommendation::AddPrerequisite(rec.GetPtr(), p.GetPtr());
      }
   }
   recommendations.push_back(rec);
   return rec;
}

// The recommendation is for a power-on whatever state is passed in.
Brask::Ref<KaspRecommendation> KaspRebalanceAlgorithm::SetHostStateAndRecommend(KaspRebalHost &host, uint32_t state,
                                                                                int32_t stars) {
   SetHostState(host, state);
   return MakePowerRecommendation(host.GetId(), true, stars);
}

void KaspRebalanceAlgorithm::RecordStandbyFault(uint32_t reason) {
   if (faults.Find(kReasonEnterStandby, kKaspNoId)) {
      return;
   }
   int64_t s[2];
   GetFailoverShortfall(s);
   int64_t c[2] = {poweredOnCapacity[kKaspCpu], poweredOnCapacity[kKaspMem]};
   if (s[0] == 0 && s[1] == 0) {
      return;
   }
   // Shortfall relative to what is powered on; with nothing powered on, the huge value makes that
   // resource count as the scarcer one.
   auto ratio = [&](int r) { return c[r] > 0 ? static_cast<double>(s[r]) / static_cast<double>(c[r]) : 1e300; };
   Brask::Ref<Pektra::MethodFault> fault;
   // Only one resource is reported. CPU short by 1000 of 10000 is 0.1 and memory short by 2000 of
   // 8000 is 0.25, so memory is named; equal ratios also name memory.
   bool memory = (s[1] > 0 && s[0] == 0) || (s[0] > 0 && s[1] > 0 && ratio(1) >= ratio(0));
   if (memory) {
      auto f = Brask::MakeRef<Tamsk::Fault::InsufficientStandbyMemoryResource>();
      f->unreserved = c[1];
      f->requested = s[1];
      fault = f;
   } else {
      auto f = Brask::MakeRef<Tamsk::Fault::InsufficientStandbyCpuResource>();
      f->unreserved = c[0];
      f->requested = s[0];
      fault = f;
   }
   faults.Add(static_cast<int32_t>(reason), kKaspNoId, kKaspNoId, {fault, nullptr});
}

void KaspRebalanceAlgorithm::RecordFailoverFault(uint32_t reason, uint64_t vmId) {
   faults.Add(static_cast<int32_t>(reason), vmId, kKaspNoId,
              {Brask::MakeRef<Tamsk::Fault::InsufficientFailoverResourcesFault>(), nullptr});
}

void KaspRebalanceAlgorithm::RecordFailoverFaults(uint32_t reason,
                                                  const std::vector<Brask::Ref<KaspInitPlaceGroup>> &groups) {
   for (const auto &group : groups) {
      for (const auto &vm : group->GetVms()) {
         // Keeps a VM that already has a fault for this reason from getting another.
         if (!faults.Find(static_cast<int32_t>(reason), vm->GetVmId())) {
            RecordFailoverFault(reason, vm->GetVmId());
         }
      }
   }
}
