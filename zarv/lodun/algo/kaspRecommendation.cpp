/*
 * Keeps recommendations as a graph, in which each one owns an ordered list of actions that form a
 * second graph of their own. At both levels a node holds counted references to its prerequisites
 * and is listed by raw pointer among their dependents, so links have to be added and removed on
 * both sides together. Inserting an action derives its links from list order and the hosts
 * involved. Dump numbers the nodes and Read relinks them by position, for recommendations and for
 * placement groups alike.
 */
#include "zarv/lodun/algo/kaspRecommendation.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <unordered_set>

#include "zarv/lodun/algo/kaspDump.h"

using KaspDump::Scan;

namespace {

// Only the constructor that takes a rating draws a number; a copy and a record read from a file
// bring their own. Being atomic, it gives different numbers to recommendations built on different
// threads.
std::atomic<uint64_t> gNextSequence{1};

const std::set<KaspActionBase *> &ActionDependents(const KaspActionBase &a) { return a._edges.dependents; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

KaspRecommendation::KaspRecommendation(int32_t rating, int32_t reason)
    : _rating(rating), _reason(reason), _sequence(gNextSequence.fetch_add(1)) {}

// The sequence number is taken over, so the copy sorts and compares like its original. The links
// to other recommendations are not: the list names neither _prerequisites nor _dependents, so
// whoever copies a whole list has to link the copies anew.
KaspRecommendation::KaspRecommendation(const KaspRecommendation &other)
    : GraphNode(other),
      _rating(other._rating),
      _reason(other._reason),
      _secondReason(other._secondReason),
      _sequence(other._sequence),
      _value(other._value),
      _value64(other._value64) {
   CopyActions(other._actions, _actions);
}

// Prerequisites know this object by raw pointer and would be left with a dangling one. Dependents
// need no visit: each holds a counted reference to this object, so it can't be destroyed while one
// remains.
KaspRecommendation::~KaspRecommendation() {
   // A copy shares the sequence number: only the link that is this one goes.
   for (const auto &p : _prerequisites) {
      auto it = p->_dependents.find(this);
      if (it != p->_dependents.end() && *it == this) {
         p->_dependents.erase(it);
      }
   }
}

// Appends to destination without clearing it. Links take a second pass because a prerequisite may
// stand later in the list than the action that needs it, and its copy has to exist first.
void KaspRecommendation::CopyActions(const ActionList &source, ActionList &destination) {
   std::map<const KaspActionBase *, KaspActionBase *> copies;
   std::vector<std::pair<const KaspActionBase *, KaspActionBase *>> pairs;
   for (const auto &action : source) {
      Brask::Ref<KaspActionBase> copy = KaspActionBase::Clone(*action);
      copies[action.GetPtr()] = copy.GetPtr();
      pairs.emplace_back(action.GetPtr(), copy.GetPtr());
      destination.push_back(copy);
   }
   for (const auto &[original, copy] : pairs) {
      for (const auto &p : original->_edges.prerequisites) {
         auto it = copies.find(p.GetPtr());
         // A prerequisite outside the source list has no copy and is dropped: if B needs A and an
         // outside X, the copy of B needs only the copy of A.
         if (it != copies.end()) {
            KaspActionBase::AddPrerequisite(copy, it->second);
         }
      }
   }
}

// ---------------------------------------------------------------------------------------------
// Actions

void KaspRecommendation::LinkEarlierActions(Position entry, KaspActionBase *action) {
   // An action bound for a host has to wait for earlier ones that take something off that host or
   // change its power. With "VM 1 leaves host 5" already listed, adding "VM 2 goes to host 5"
   // makes the first a prerequisite of the second.
   uint64_t host = action->GetDestinationHost();
   if (entry == _actions.begin() || host == kKaspNoId) {
      return;
   }
   std::vector<Brask::Ref<KaspActionBase>> earlier;
   CollectActionsFor(entry, kKaspInvolvesSourceHost, host, earlier);
   CollectActionsFor(entry, kKaspInvolvesPowerHost, host, earlier);
   for (const auto &e : earlier) {
      KaspActionBase::AddPrerequisite(action, e.GetPtr());
   }
}

// The mirror of LinkEarlierActions, for an action placed in front of others: later actions bound
// for a host that this one leaves or powers now wait for it.
void KaspRecommendation::LinkLaterActions(Position entry, KaspActionBase *action) {
   // Stepping past the end iterator with std::next would be undefined.
   if (entry == _actions.end()) {
      return;
   }
   for (auto it = std::next(entry); it != _actions.end(); ++it) {
      uint64_t host = (*it)->GetDestinationHost();
      if (host != kKaspNoId &&
          (action->Involves(kKaspInvolvesSourceHost, host) || action->Involves(kKaspInvolvesPowerHost, host))) {
         KaspActionBase::AddPrerequisite(it->GetPtr(), action);
      }
   }
}

KaspRecommendation::Position KaspRecommendation::InsertAction(Position position,
                                                              const Brask::Ref<KaspActionBase> &action) {
   // The action has to be in the list first, as both link methods work from its position. Their
   // links run from a later action to an earlier one, so they can't form a cycle among themselves.
   Position entry = _actions.insert(position, action);
   LinkEarlierActions(entry, action.GetPtr());
   LinkLaterActions(entry, action.GetPtr());
   return entry;
}

// When an equal action is already listed, the answer is its position and the argument is not
// stored, so callers should go on with the returned entry and not with their own object.
KaspRecommendation::Position KaspRecommendation::AddActionUnique(const Brask::Ref<KaspActionBase> &action) {
   for (auto it = _actions.begin(); it != _actions.end(); ++it) {
      if ((*it)->IsEqual(*action)) {
         return it;
      }
   }
   return InsertAction(_actions.end(), action);
}

void KaspRecommendation::RemoveAction(KaspActionBase *action) {
   // The list and the dependents may hold the last references; this one keeps the action alive
   // until the function ends.
   Brask::Ref<KaspActionBase> keep(action);
   // Copied, since RemovePrerequisite changes the very set being walked. Dependents are not joined
   // to the removed action's prerequisites: with C needing B and B needing A, removing B leaves C
   // free of A.
   std::vector<KaspActionBase *> dependents(action->_edges.dependents.begin(), action->_edges.dependents.end());
   for (KaspActionBase *d : dependents) {
      KaspActionBase::RemovePrerequisite(d, action);
   }
   std::vector<Brask::Ref<KaspActionBase>> prerequisites(action->_edges.prerequisites.begin(),
                                                         action->_edges.prerequisites.end());
   for (const auto &p : prerequisites) {
      KaspActionBase::RemovePrerequisite(action, p.GetPtr());
   }
   _actions.remove_if([action](const Brask::Ref<KaspActionBase> &a) { return a.GetPtr() == action; });
}

void KaspRecommendation::CollectActionsOfType(uint32_t typeCode, std::vector<Brask::Ref<KaspActionBase>> &out) const {
   for (const auto &a : _actions) {
      if (a->_typeCode == typeCode) {
         out.push_back(a);
      }
   }
}

void KaspRecommendation::CollectActionsFor(ActionList::const_iterator end, uint32_t kind, uint64_t id,
                                           std::vector<Brask::Ref<KaspActionBase>> &out) const {
   // The action at end is left out, which keeps LinkEarlierActions from finding the new action
   // itself. Matches are appended to whatever out already holds.
   for (auto it = _actions.cbegin(); it != end && it != _actions.cend(); ++it) {
      if ((*it)->Involves(kind, id)) {
         out.push_back(*it);
      }
   }
}

bool KaspRecommendation::Involves(uint32_t kind, uint64_t id) const {
   return std::any_of(_actions.begin(), _actions.end(), [&](const auto &a) { return a->Involves(kind, id); });
}

void KaspRecommendation::ResolveReferences(const KaspDomainConfig &domain) {
   for (const auto &a : _actions) {
      a->ResolveReferences(domain);
   }
}

void KaspRecommendation::SetActionFlags(bool flag) {
   for (const auto &a : _actions) {
      a->_flag = flag;
   }
}

// Since the sequence number has to match, two recommendations built separately are never
// equivalent, even with equal actions; a copy and its original can be. Action order counts, while
// the reasons and _value64 are ignored.
bool KaspRecommendation::IsEquivalent(const KaspRecommendation &other) const {
   if (_rating != other._rating || _actions.size() != other._actions.size() || _sequence != other._sequence ||
       _value != other._value) {
      return false;
   }
   return std::equal(_actions.begin(), _actions.end(), other._actions.begin(),
                     [](const auto &a, const auto &b) { return a->IsEqual(*b); });
}

// ---------------------------------------------------------------------------------------------
// Edges between recommendations

void KaspRecommendation::AddPrerequisite(KaspRecommendation *rec, KaspRecommendation *prerequisite) {
   // Counted in this direction and raw in the other, so a linked pair does not keep itself alive.
   rec->_prerequisites.insert(Brask::Ref<KaspRecommendation>(prerequisite));
   prerequisite->_dependents.insert(rec);
}

void KaspRecommendation::RemovePrerequisite(KaspRecommendation *rec, KaspRecommendation *prerequisite) {
   // The reference erased below may be the last one; this puts off the destruction until the sets
   // are no longer in use.
   Brask::Ref<KaspRecommendation> keep(prerequisite);
   prerequisite->_dependents.erase(rec);
   auto it = rec->_prerequisites.find(prerequisite);
   if (it != rec->_prerequisites.end()) {
      rec->_prerequisites.erase(it);
   }
}

// Follows prerequisites to any depth: if C needs B and B needs A, asking about C and A pushes B,
// finds A among its prerequisites and answers true. The visited set keeps shared prerequisites
// from being walked twice and ends the search even on a cycle.
bool KaspRecommendation::DependsOn(const KaspRecommendation *rec, const KaspRecommendation *other) {
   std::vector<const KaspRecommendation *> stack{rec};
   std::unordered_set<const KaspRecommendation *> visited{rec};
   while (!stack.empty()) {
      const KaspRecommendation *r = stack.back();
      stack.pop_back();
      if (r->_prerequisites.count(other)) {
         return true;
      }
      for (const auto &p : r->_prerequisites) {
         if (visited.insert(p.GetPtr()).second) {
            stack.push_back(p.GetPtr());
         }
      }
   }
   return false;
}

// Source actions are shared with the destination, not copied, and source keeps its own list. The
// position and limit are iterators into the destination's list; they stay valid because std::list
// insertions invalidate none.
void KaspRecommendation::MergeInto(KaspRecommendation *destination, Position position, Position limit,
                                   const KaspRecommendation *source, bool insert) {
   ActionList &list = destination->_actions;
   for (const auto &s : source->_actions) {
      // Searches the growing list, so equal actions within source are folded together as well.
      auto equal = std::find_if(list.begin(), list.end(), [&](const auto &e) { return e->IsEqual(*s); });
      if (equal != list.end()) {
         KaspActionBase *e = equal->GetPtr();
         if (s->_state == 0) {
            e->_state = 0;
         }
         // The listed action stands in for the equal one, so whatever waited for the source's
         // action has to wait for it instead. The set is copied because the loop below empties it.
         std::vector<KaspActionBase *> dependents(s->_edges.dependents.begin(), s->_edges.dependents.end());
         for (KaspActionBase *d : dependents) {
            KaspActionBase::AddPrerequisite(d, e);
            KaspActionBase::RemovePrerequisite(d, s.GetPtr());
         }
      } else if (!insert) {
         if (position != list.end() && position != limit) {
            // The appended action runs after the one at position, a link that list order alone
            // would not give.
            KaspActionBase::AddPrerequisite(s.GetPtr(), position->GetPtr());
         }
         list.push_back(s);
      } else if (position != limit && position != list.end() && (*position)->_typeCode == kKaspActionInfraUpdateHa) {
         // Here the order is reversed: the update action at position has to wait for the new one,
         // though the new one goes to the end of the list.
         KaspActionBase::AddPrerequisite(position->GetPtr(), s.GetPtr());
         list.push_back(s);
      } else {
         // Position itself does not move, so source order is kept: inserting X and then Y before P
         // gives X, Y, P.
         Position entry = list.insert(position, s);
         destination->LinkLaterActions(entry, s.GetPtr());
      }
   }
}

// ---------------------------------------------------------------------------------------------
// Records

void KaspRecommendation::Dump(FILE *file) const {
   fprintf(file, "KaspRecommendation\t%d\t%lu\t%d\t%d\t%d\t%zu\n", _rating, static_cast<unsigned long>(_sequence),
           _value, _reason, _secondReason, _actions.size());
   // Numbering comes before any action is written, so that the records can refer to one another by
   // position.
   KaspNumberList<KaspActionBase>(_actions, ActionDependents);
   for (const auto &a : _actions) {
      // The type code goes first because Read needs it to create the right kind of action before
      // reading the rest.
      fprintf(file, "%d\t", static_cast<int>(a->_typeCode));
      a->Dump(file);
   }
   DumpNode(file);
}

bool KaspRecommendation::Read(FILE *file) {
   int32_t rating, value, reason, secondReason;
   uint64_t sequence;
   size_t count;
   if (!Scan(file, "KaspRecommendation\t%d\t%lu\t%d\t%d\t%d\t", &rating, &sequence, &value, &reason, &secondReason) ||
       !KaspDump::ScanCount(file, "%d\n", count)) {
      return false;
   }
   // Everything is gathered in locals and stored only after the last part was read, so a failed
   // read leaves the existing fields and actions as they were.
   ActionList actions;
   std::vector<KaspActionBase *> nodes;
   for (size_t i = 0; i < count; ++i) {
      int32_t typeCode;
      if (!Scan(file, "%d\t", &typeCode)) {
         return false;
      }
      Brask::Ref<KaspActionBase> action = KaspActionBase::CreateForRead(static_cast<uint32_t>(typeCode));
      if (!action->Read(file)) {
         return false;
      }
      nodes.push_back(action.GetPtr());
      actions.push_back(action);
   }
   // Linking waits until all actions exist, since one may refer to a later position.
   KaspLinkByPositions(nodes, KaspActionBase::AddPrerequisite);
   if (!ReadNode(file)) {
      return false;
   }
   _rating = rating;
   _sequence = sequence;
   _value = value;
   _reason = reason;
   _secondReason = secondReason;
   _actions.splice(_actions.end(), actions);
   return true;
}

void KaspRecommendationList::AssignIndices(const List &list) {
   KaspNumberList<KaspRecommendation>(
      list, [](const KaspRecommendation &r) -> const std::set<KaspRecommendation *, KaspRecommendation::BySequence> & {
         return r._dependents;
      });
}

void KaspRecommendationList::CollectActionsOfType(const List &list, uint32_t typeCode,
                                                  std::vector<Brask::Ref<KaspActionBase>> &out) {
   for (const auto &r : list) {
      r->CollectActionsOfType(typeCode, out);
   }
}

// Finished actions are always passed over. A caller that wants no other state left out can pass
// kKaspActionFinished as excludedState.
bool KaspRecommendationList::HasInvolvingAction(const List &list, uint32_t kind, uint64_t id, uint32_t excludedState) {
   for (const auto &r : list) {
      for (const auto &a : r->_actions) {
         if (a->_state != kKaspActionFinished && a->_state != excludedState && a->Involves(kind, id)) {
            return true;
         }
      }
   }
   return false;
}

bool KaspRecommendationList::HasInvolvingActionAny(const List &list, uint32_t kind, const KaspIdSet &ids,
                                                   uint32_t excludedState) {
   return std::any_of(ids.begin(), ids.end(),
                      [&](uint64_t id) { return HasInvolvingAction(list, kind, id, excludedState); });
}

// ---------------------------------------------------------------------------------------------
// Placement groups

KaspInitPlaceVm::KaspInitPlaceVm(const Brask::Ref<KaspVm> &vm) : _vm(vm), _vmId(vm ? vm->GetId() : kKaspNoId) {}

// Unlinks the entry from its neighbours, which might otherwise still refer to it.
KaspInitPlaceVm::~KaspInitPlaceVm() { _edges.Detach(this); }

void KaspInitPlaceVm::Dump(FILE *file) const {
   fprintf(file, "KaspInitPlaceVm\t%lu\n", static_cast<unsigned long>(_vmId));
   DumpNode(file);
}

bool KaspInitPlaceVm::Read(FILE *file) { return Scan(file, "KaspInitPlaceVm\t%lu\n", &_vmId) && ReadNode(file); }

void KaspInitPlaceGroup::AddVm(const Brask::Ref<KaspVm> &vm) {
   _vms.push_back(Brask::Ref<KaspInitPlaceVm>(new KaspInitPlaceVm(vm)));
}

// Each id is followed by a comma, the last one too: ids 4 and 7 give "[ 4,7,]" and an empty group
// gives "[ ]".
std::string KaspInitPlaceGroup::Describe() const {
   std::string text = "[ ";
   for (const auto &vm : _vms) {
      text += std::to_string(vm->GetVmId()) + ",";
   }
   return text + "]";
}

void KaspInitPlaceGroup::Dump(FILE *file) const {
   fprintf(file, "KaspInitPlaceGroup\t");
   KaspNumberList<KaspInitPlaceVm>(
      _vms, [](const KaspInitPlaceVm &v) -> const std::set<KaspInitPlaceVm *> & { return v._edges.dependents; });
   fprintf(file, "%zu\n", _vms.size());
   for (const auto &vm : _vms) {
      vm->Dump(file);
   }
}

bool KaspInitPlaceGroup::Read(FILE *file) {
   size_t count;
   if (!Scan(file, "KaspInitPlaceGroup\t") || !KaspDump::ScanCount(file, "%d\n", count)) {
      return false;
   }
   VmList vms;
   std::vector<KaspInitPlaceVm *> nodes;
   for (size_t i = 0; i < count; ++i) {
      // Made without a VM: the record supplies only the id, and _vm stays empty.
      Brask::Ref<KaspInitPlaceVm> vm(new KaspInitPlaceVm(nullptr));
      if (!vm->Read(file)) {
         return false;
      }
      nodes.push_back(vm.GetPtr());
      vms.push_back(vm);
   }
   KaspLinkByPositions(nodes, KaspInitPlaceVm::AddPrerequisite);
   // Appends, so VMs already in the group stay in front; a failure above returns before the group
   // is touched.
   _vms.insert(_vms.end(), vms.begin(), vms.end());
   return true;
}
