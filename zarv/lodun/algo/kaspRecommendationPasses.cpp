// How moves become recommendations of the run's list, the prerequisite edges between them, and the
// checks of a candidate move against what the list has already promised.

#include <algorithm>
#include <cstdint>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zarv/lodun/algo/kaspDomain.h"
#include "zarv/lodun/algo/kaspDomainStats.h"
#include "zarv/lodun/algo/kaspModule.h"
#include "zarv/lodun/algo/kaspRebalanceAlgorithm.h"

namespace {

// Decides by type code alone, so it covers migrations of both codes but no action of another code,
// whatever its class.
bool IsMigration(const KaspActionBase &action) {
   return action.GetTypeCode() == kKaspActionGlimov || action.GetTypeCode() == kKaspActionStorageGlimov;
}

}  // namespace

// Power actions name their host by the hash of its managed object reference, not by the host id
// used in moves, so a host id has to be translated before it is compared with them. A host that is
// unknown or has no reference yields kKaspNoId, and callers must test for that before querying.
uint64_t KaspRebalanceAlgorithm::PowerIdOf(uint64_t hostId) const {
   const KaspRebalHost *host = FindHost(hostId);
   return host && host->_moRef ? static_cast<uint64_t>(host->_moRef->GetHash()) : kKaspNoId;
}

// Adds to out the recommendations in positions first up to but not including end that take
// something off the host or, with alsoPower, act on its power. The range is clamped to the list,
// and out is added to, not cleared, so results for several hosts can be gathered in one set.
void KaspRebalanceAlgorithm::CollectInvolving(size_t first, size_t end, uint64_t hostId, bool alsoPower,
                                              RecSet &out) const {
   uint64_t powerId = alsoPower ? PowerIdOf(hostId) : kKaspNoId;
   for (size_t i = first; i < end && i < recommendations.size(); ++i) {
      const auto &rec = recommendations[i];
      if (rec->Involves(kKaspInvolvesSourceHost, hostId) ||
          (alsoPower && powerId != kKaspNoId && rec->Involves(kKaspInvolvesPowerHost, powerId))) {
         out.insert(rec);
      }
   }
}

// Finds what rec has to wait for: for each distinct destination host of its actions, the listed
// recommendations that free or power that host. Only the given range is searched, so a caller that
// passes rec's own position as end gets earlier entries alone.
void KaspRebalanceAlgorithm::CollectBlockingRecommendations(size_t first, size_t end, const KaspRecommendation &rec,
                                                            RecSet &out) const {
   KaspIdSet handled;
   for (const auto &action : rec._actions) {
      uint64_t h = action->GetDestinationHost();
      // Actions without a destination block on nothing. A host already handled is skipped, so the
      // first action bound for a host settles how that host is searched.
      if (h == kKaspNoId || !handled.insert(h).second) {
         continue;
      }
      bool alsoPower = true;
      // A migration that already waits for a power-on of its destination through its own action
      // edges needs no second wait at recommendation level, so only the source-host search is left
      // for that host.
      if (IsMigration(*action)) {
         uint64_t powerId = PowerIdOf(h);
         for (const auto &p : action->_edges.prerequisites) {
            const auto *power = dynamic_cast<const KaspActionPower *>(p.GetPtr());
            if (power && p->GetTypeCode() == kKaspActionPower && power->_powerOn && powerId != kKaspNoId &&
                power->Involves(kKaspInvolvesPowerHost, powerId)) {
               alsoPower = false;
            }
         }
      }
      CollectInvolving(first, end, h, alsoPower, out);
   }
}

// Puts rec into the list in place of all recommendations that involve a VM of the moved consumer,
// and returns its index. With none involved, rec is appended. Without a rec the list stays as it
// is, and the result is the first involved index, or the list size when there is none.
size_t KaspRebalanceAlgorithm::AddRecommendation(KaspMove &move, const Brask::Ref<KaspRecommendation> &rec) {
   std::vector<KaspRebalVm *> members = move.consumer->MemberVms();
   auto involvesMember = [&](const KaspRecommendation &r) {
      return std::any_of(members.begin(), members.end(),
                         [&](const KaspRebalVm *vm) { return r.Involves(kKaspInvolvesVm, vm->GetId()); });
   };
   std::vector<size_t> involved;
   for (size_t i = 0; i < recommendations.size(); ++i) {
      if (involvesMember(*recommendations[i])) {
         involved.push_back(i);
      }
   }
   if (involved.empty()) {
      if (!rec) {
         return recommendations.size();
      }
      recommendations.push_back(rec);
      CountMoves(*rec, 1);
      return recommendations.size() - 1;
   }
   size_t first = involved.front();
   if (!rec) {
      return first;
   }
   // The replacement keeps the rating and reason of the earliest recommendation it stands for,
   // overwriting the ones it was made with.
   rec->_rating = recommendations[first]->_rating;
   rec->_reason = recommendations[first]->_reason;
   // Edges among the replaced recommendations must not be carried over: they would tie rec to
   // entries about to leave the list. This set tells them apart from edges to the ones that stay.
   std::set<KaspRecommendation *> replaced;
   for (size_t i : involved) {
      replaced.insert(recommendations[i].GetPtr());
   }
   for (size_t i : involved) {
      Brask::Ref<KaspRecommendation> old = recommendations[i];
      // Erasing does not adjust the move counts, so each replaced recommendation is taken out of
      // them here, the first one included; rec is counted once at the end.
      CountMoves(*old, -1);
      for (const auto &p : old->_prerequisites) {
         if (!replaced.count(p.GetPtr())) {
            KaspRecommendation::AddPrerequisite(rec.GetPtr(), p.GetPtr());
         }
      }
      std::vector<KaspRecommendation *> dependents(old->_dependents.begin(), old->_dependents.end());
      for (KaspRecommendation *d : dependents) {
         if (!replaced.count(d)) {
            KaspRecommendation::AddPrerequisite(d, rec.GetPtr());
         }
      }
      // The VM's earlier migration is superseded by the new one; every other action stays.
      for (const auto &action : old->_actions) {
         bool superseded = action->GetTypeCode() == kKaspActionGlimov && involvesMember(*old) &&
                           std::any_of(members.begin(), members.end(), [&](const KaspRebalVm *vm) {
                              return action->Involves(kKaspInvolvesVm, vm->GetId());
                           });
         if (!superseded) {
            // Two replaced recommendations may hold equal actions; adding uniquely keeps a single
            // entry for them in rec.
            rec->AddActionUnique(action);
         }
      }
   }
   // Goes from the back so that the indices still to be erased stay valid. With involved 1, 3 and
   // 4, position 4 goes first, then 3, and 1 is kept as the slot for rec.
   for (auto it = involved.rbegin(); it != involved.rend(); ++it) {
      if (*it != first) {
         EraseRecommendation(*it);
      }
   }
   // The first replaced one gives its place to rec.
   Brask::Ref<KaspRecommendation> old = recommendations[first];
   // Iterates over a copy because RemovePrerequisite shrinks the very set being walked. Both
   // directions are cut so that no remaining recommendation still refers to the one overwritten
   // below.
   for (const auto &p :
        std::vector<Brask::Ref<KaspRecommendation>>(old->_prerequisites.begin(), old->_prerequisites.end())) {
      KaspRecommendation::RemovePrerequisite(old.GetPtr(), p.GetPtr());
   }
   for (KaspRecommendation *d : std::vector<KaspRecommendation *>(old->_dependents.begin(), old->_dependents.end())) {
      KaspRecommendation::RemovePrerequisite(d, old.GetPtr());
   }
   recommendations[first] = rec;
   CountMoves(*rec, 1);
   return first;
}

// Enters a move into the list and applies it to the run's state. Only a consumer already
// relocating to a different host goes through replacement; otherwise rec, if given, is appended.
// The result is the entry's index, or the list size when no entry stands for the move, so callers
// must check it before indexing.
size_t KaspRebalanceAlgorithm::AddMoveRecommendation(KaspMove &move, const Brask::Ref<KaspRecommendation> &rec) {
   KaspResourceConsumerInfo &consumer = *move.consumer;
   size_t node = recommendations.size();
   if (consumer.IsRelocating() && consumer.GetHost() != move.targetHost) {
      node = AddRecommendation(move, rec);
   } else if (rec) {
      recommendations.push_back(rec);
      CountMoves(*rec, 1);
      node = recommendations.size() - 1;
   }
   KaspRecommendation *applied = rec.GetPtr();
   if (node < recommendations.size()) {
      Brask::Ref<KaspRecommendation> it = recommendations[node];
      RecSet blocking;
      // Only entries before node are searched, so the edges added here point backwards in the
      // list. HasConflict turns down moves whose blockers would stand behind the replaced entry.
      CollectBlockingRecommendations(0, node, *it, blocking);
      for (const auto &s : blocking) {
         KaspRecommendation::AddPrerequisite(it.GetPtr(), s.GetPtr());
      }
      // This may be an existing recommendation rather than rec: with a null rec, AddRecommendation
      // hands back the first one that involves the consumer.
      applied = it.GetPtr();
   }
   // A move back to the host the consumer is on now changes no placement, so nothing is applied,
   // though the list has been updated above.
   if (move.targetHost != consumer.GetCurrentHost()) {
      ApplyMove(consumer, FindHost(move.targetHost), applied);
   }
   return node;
}

// Unlinks a recommendation from both sides and removes it. The returned index then names the entry
// that followed it, which lets a caller keep erasing at one position; an index out of range
// changes nothing and returns the list size.
size_t KaspRebalanceAlgorithm::EraseRecommendation(size_t index) {
   if (index >= recommendations.size()) {
      return recommendations.size();
   }
   // This reference keeps the recommendation alive while its dependents, which hold counted
   // references to it, let go one by one.
   Brask::Ref<KaspRecommendation> rec = recommendations[index];
   for (KaspRecommendation *d : std::vector<KaspRecommendation *>(rec->_dependents.begin(), rec->_dependents.end())) {
      KaspRecommendation::RemovePrerequisite(d, rec.GetPtr());
   }
   // Prerequisites know their dependents only as bare pointers, so an edge left here could outlive
   // the recommendation it points to.
   for (const auto &p :
        std::vector<Brask::Ref<KaspRecommendation>>(rec->_prerequisites.begin(), rec->_prerequisites.end())) {
      KaspRecommendation::RemovePrerequisite(rec.GetPtr(), p.GetPtr());
   }
   recommendations.erase(recommendations.begin() + static_cast<std::ptrdiff_t>(index));
   return index;
}

// Removes at most one entry, the first equivalent one; with no match the list is unchanged.
void KaspRebalanceAlgorithm::EraseEquivalent(const KaspRecommendation &bookmark) {
   for (size_t i = 0; i < recommendations.size(); ++i) {
      if (recommendations[i]->IsEquivalent(bookmark)) {
         EraseRecommendation(i);
         return;
      }
   }
}

// Folds every recommendation behind the bookmark into the one for this move, then adds the result
// as a single entry. A null bookmark, or one with no equivalent in the list, leaves start at 0 and
// folds the whole list.
void KaspRebalanceAlgorithm::FoldIntoRecommendation(KaspMove &move, const Brask::Ref<KaspRecommendation> &bookmark) {
   Brask::Ref<KaspRecommendation> rec = MakeRecommendation(move);
   if (!rec) {
      // MakeRecommendation may give nothing for the move; an empty recommendation then serves as
      // the container for the folded actions.
      rec = Brask::MakeRef<KaspRecommendation>(move.stars, static_cast<int32_t>(move.reason));
   }
   size_t start = 0;
   for (size_t i = 0; i < recommendations.size(); ++i) {
      if (bookmark && recommendations[i]->IsEquivalent(*bookmark)) {
         start = i + 1;
         break;
      }
   }
   // start never advances, because each erase shifts the next entry into its place. With five
   // entries and the bookmark at 1, start is 2 and the loop runs three times at index 2.
   while (start < recommendations.size()) {
      KaspRecommendation::MergeInto(rec.GetPtr(), rec->_actions.end(), rec->_actions.end(),
                                    recommendations[start].GetPtr(), false);
      EraseRecommendation(start);
   }
   // With neither own nor folded actions there is nothing to list; AddMoveRecommendation accepts
   // null and can still apply the move.
   if (rec->_actions.empty()) {
      rec = nullptr;
   }
   AddMoveRecommendation(move, rec);
}

// Replaces the whole list by one recommendation holding each distinct action once, in list order.
// A list of fewer than two is left alone, so a single recommendation keeps its own rating and
// reason.
void KaspRebalanceAlgorithm::MergeAllRecommendations(int32_t rating, int32_t reason) {
   if (recommendations.size() < 2) {
      return;
   }
   // The old action edges are dropped first, as some may lead to duplicates that will not be kept.
   // InsertAction then builds new ones from the merged order.
   auto merged = Brask::MakeRef<KaspRecommendation>(rating, reason);
   for (const auto &rec : recommendations) {
      for (const auto &action : rec->_actions) {
         for (const auto &p : std::vector<Brask::Ref<KaspActionBase>>(action->_edges.prerequisites.begin(),
                                                                      action->_edges.prerequisites.end())) {
            KaspActionBase::RemovePrerequisite(action.GetPtr(), p.GetPtr());
         }
         for (KaspActionBase *d :
              std::vector<KaspActionBase *>(action->_edges.dependents.begin(), action->_edges.dependents.end())) {
            KaspActionBase::RemovePrerequisite(d, action.GetPtr());
         }
      }
   }
   // Every action is checked against all the kept ones for an equal; with one placement per VM that
   // grows with the square of the VMs. A kept placement (of exactly that class) equals only a
   // placement of the same VM, so those are looked up by VM; kept actions of other classes are
   // asked in order, and the first equal one in the merged order wins as before.
   std::unordered_map<uint64_t, std::vector<std::pair<size_t, KaspActionBase *>>> placementsByVm;
   // Each kept action is stored with its rank in the merged list, so that matches from the two
   // lookups can be compared by age.
   std::vector<std::pair<size_t, KaspActionBase *>> others;
   size_t kept = 0;
   auto firstEqual = [&](const KaspActionBase &action) -> KaspActionBase * {
      std::pair<size_t, KaspActionBase *> found{SIZE_MAX, nullptr};
      // The cast also accepts subclasses of a placement, whereas only the exact class is filed by
      // VM below; kept subclass instances are therefore found among the others.
      if (const auto *place = dynamic_cast<const KaspActionInitPlace *>(&action)) {
         auto same = placementsByVm.find(place->_vmId);
         if (same != placementsByVm.end()) {
            for (const auto &candidate : same->second) {
               if (candidate.second->IsEqual(action)) {
                  found = candidate;
                  break;
               }
            }
         }
      }
      for (const auto &candidate : others) {
         // A later candidate cannot beat the match in hand. With a placement found at rank 4 and
         // others at 1, 3 and 6, ranks 1 and 3 are still asked and 6 ends the search.
         if (candidate.first > found.first) {
            break;
         }
         if (candidate.second->IsEqual(action)) {
            found = candidate;
            break;
         }
      }
      return found.second;
   };
   for (const auto &rec : recommendations) {
      for (const auto &action : rec->_actions) {
         if (KaspActionBase *equal = firstEqual(*action)) {
            // State 0 wins over any other: if one of two equal actions has it, the kept one takes
            // it.
            if (action->_state == 0) {
               equal->_state = 0;
            }
            continue;
         }
         // None is equal, so adding it uniquely would only search them all again.
         merged->InsertAction(merged->_actions.end(), action);
         const auto &actual = *action;
         if (typeid(actual) == typeid(KaspActionInitPlace)) {
            placementsByVm[static_cast<const KaspActionInitPlace &>(*action)._vmId].emplace_back(kept, action.GetPtr());
         } else {
            others.emplace_back(kept, action.GetPtr());
         }
         ++kept;
      }
   }
   // Erasing one by one cuts the edges between the old recommendations, and from the back it
   // shifts nothing. The kept actions survive because merged refers to them.
   while (!recommendations.empty()) {
      EraseRecommendation(recommendations.size() - 1);
   }
   recommendations.push_back(merged);
}

// Tells how the list already treats the consumer's VMs. Bit 1 is set when some member has no
// migration listed, bit 2 when the involved recommendations also hold other actions. For two
// members of which one is migrated next to a power action, the result is 3. Indices are appended
// to involved in ascending order, and the caller clears it.
uint32_t KaspRebalanceAlgorithm::CheckMoveAgainstRecommendations(const List &list, const KaspMove &move,
                                                                 std::vector<size_t> &involved) const {
   std::vector<KaspRebalVm *> members = move.consumer->MemberVms();
   size_t n = members.size();
   if (list.empty()) {
      return n > 0 ? 1 : 0;
   }
   KaspIdSet moved;
   bool other = false;
   for (size_t i = 0; i < list.size(); ++i) {
      const KaspRecommendation &rec = *list[i];
      bool isInvolved = std::any_of(members.begin(), members.end(),
                                    [&](const KaspRebalVm *vm) { return rec.Involves(kKaspInvolvesVm, vm->GetId()); });
      if (!isInvolved) {
         continue;
      }
      involved.push_back(i);
      for (const auto &action : rec._actions) {
         const auto *glimov = dynamic_cast<const KaspActionGlimov *>(action.GetPtr());
         // The type code is tested besides the cast, and the id must be one of the consumer's own;
         // a migration of a foreign VM counts as another action.
         if (glimov && IsMigration(*action) && move.consumer->HasId(glimov->GetVmId())) {
            moved.insert(glimov->GetVmId());
         } else {
            other = true;
         }
      }
   }
   uint32_t r = 0;
   if (n > moved.size()) {
      r |= 1;
   }
   if (other) {
      r |= 2;
   }
   return r;
}

// Tells whether moving an already relocating consumer to a new target would break the order of the
// list. It matters only if some recommendation frees or powers the target and another involves the
// consumer, since the new move would replace the latter and wait for the former.
bool KaspRebalanceAlgorithm::HasConflict(const KaspMove &move) const {
   if (!move.consumer->IsRelocating()) {
      return false;
   }
   RecSet s;
   CollectInvolving(0, recommendations.size(), move.targetHost, true, s);
   if (s.empty()) {
      return false;
   }
   std::vector<size_t> involved;
   uint32_t r = CheckMoveAgainstRecommendations(recommendations, move, involved);
   if (involved.empty()) {
      return false;
   }
   // Refused when the involved recommendations carry other actions and either leave some member
   // without a migration or are more than one.
   if (r == 3 || (r == 2 && involved.size() > 1)) {
      return true;
   }
   for (const auto &rec : s) {
      for (size_t l : involved) {
         // If what frees the target already waits for a recommendation to be replaced, the
         // replacement would inherit that dependent and also wait for it, closing a cycle.
         if (KaspRecommendation::DependsOn(rec.GetPtr(), recommendations[l].GetPtr())) {
            return true;
         }
      }
   }
   size_t l0 = involved.front();
   if (l0 + 1 >= recommendations.size()) {
      return false;
   }
   // The replacement takes the first involved position and looks for blockers only before it. With
   // the consumer at 1 and the target freed at 3, the needed wait would be missed, so this is a
   // conflict.
   for (size_t i = l0 + 1; i < recommendations.size(); ++i) {
      if (s.count(recommendations[i])) {
         return true;
      }
   }
   return false;
}

// Migrations and initial placements answer to different involvement kinds, so both are asked;
// finished actions no longer count as arriving.
bool KaspRebalanceAlgorithm::HasPendingArrival(const List &list, uint64_t hostId) const {
   for (const auto &rec : list) {
      for (const auto &action : rec->_actions) {
         if (action->_state != kKaspActionFinished && (action->Involves(kKaspInvolvesDestinationHost, hostId) ||
                                                       action->Involves(kKaspInvolvesPlacementHost, hostId))) {
            return true;
         }
      }
   }
   return false;
}

// Asks the two conflict checks about a trial move that is never listed. The reference taken here
// means the consumer must be a counted object, not one on the stack.
bool KaspRebalanceAlgorithm::CanAddMove(KaspResourceConsumerInfo &consumer, uint32_t reason, uint64_t hostId) {
   KaspMove move;
   move.consumer = Brask::Ref<KaspResourceConsumerInfo>(&consumer);
   move.targetHost = hostId;
   move.reason = reason;
   move.stars = -1;
   return !HasConflict(move) && !CheckConflicts(move);
}

bool KaspRebalanceAlgorithm::PassesPlacementChecks(KaspResourceConsumerInfo &consumer, uint32_t reason,
                                                   uint64_t hostId) {
   const KaspRebalHost *host = FindHost(hostId);
   if (!host) {
      return false;
   }
   // CanHost needs somewhere to report a fault; callers here want only yes or no, so it is
   // discarded.
   KaspFaultEntry dropped;
   return host->CanHost(consumer, dropped) && consumer.AllowsHost(*host) && CanAddMove(consumer, reason, hostId);
}

// The first action involving the VM decides, even if its own destination is kKaspNoId, so that
// result does not prove that no action involves the VM.
uint64_t KaspRebalanceAlgorithm::HostOfRecommendation(const KaspRecommendation &rec, uint64_t vmId) const {
   for (const auto &action : rec._actions) {
      if (action->Involves(kKaspInvolvesAnyVm, vmId)) {
         return action->GetDestinationHost();
      }
   }
   return kKaspNoId;
}

// Fills rec with placements of the consumer's VMs on the host and appends it. rec must not be
// null, and it is listed even when the host is unknown or no member qualifies.
void KaspRebalanceAlgorithm::AddInitialPlacement(KaspResourceConsumerInfo &consumer, uint64_t hostId, bool apply,
                                                 const Brask::Ref<KaspRecommendation> &rec) {
   const KaspRebalHost *host = FindHost(hostId);
   if (host) {
      for (KaspRebalVm *vm : consumer.MemberVms()) {
         // Members not waiting to be placed, or already bound for a host, get no action, so a VM
         // is not placed twice.
         if (vm->state != kKaspToPlace || vm->GetPendingHost() != kKaspNoId) {
            continue;
         }
         uint32_t mode = vm->GetBalancingMode();
         KaspPlacementEstimate estimate = GetPlacementEstimate(consumer, hostId);
         auto action = Brask::MakeRef<KaspActionInitPlace>(vm->GetId(), hostId, host->GetModelHost(),
                                                           mode == 0 || mode == 2 || mode == 3, estimate.words,
                                                           GetPlacementCode(consumer));
         rec->AddActionUnique(action);
      }
   }
   RecSet sources;
   // Power recommendations are left out of this search, so only departures from the host are
   // waited for. It runs before rec is appended, so rec cannot find itself.
   CollectInvolving(0, recommendations.size(), hostId, false, sources);
   for (const auto &s : sources) {
      KaspRecommendation::AddPrerequisite(rec.GetPtr(), s.GetPtr());
   }
   recommendations.push_back(rec);
   if (apply && host) {
      AssignToHost(consumer, hostId);
   }
}

// The index is not needed here, and a null result from MakeRecommendation is passed on, as
// AddMoveRecommendation handles it.
void KaspRebalanceAlgorithm::ApplyRecommendation(KaspMove &move) {
   Brask::Ref<KaspRecommendation> rec = MakeRecommendation(move);
   AddMoveRecommendation(move, rec);
}
