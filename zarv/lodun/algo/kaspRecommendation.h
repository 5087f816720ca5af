#pragma once

// Recommendations (ordered actions with prerequisite edges, themselves ordered by prerequisite
// edges between recommendations) and the groups of VMs an initial placement is asked to place.

#include <cstdint>
#include <cstdio>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "zarv/lodun/algo/kaspAction.h"
#include "zarv/lodun/algo/kaspIdSet.h"
#include "zarv/lodun/algo/kaspVm.h"

class KaspDomainConfig;

// The second reason of a recommendation that has none: one past the last reason name.
constexpr int32_t kKaspNoSecondReason = 47;

class KaspRecommendation : public GraphNode {
public:
   using ActionList = std::list<Brask::Ref<KaspActionBase>>;
   using Position = ActionList::iterator;

   struct BySequence {
      using is_transparent = void;
      bool operator()(const KaspRecommendation *a, const KaspRecommendation *b) const { return LessBySequence(a, b); }
      bool operator()(const Brask::Ref<KaspRecommendation> &a, const KaspRecommendation *b) const {
         return LessBySequence(a.GetPtr(), b);
      }
      bool operator()(const KaspRecommendation *a, const Brask::Ref<KaspRecommendation> &b) const {
         return LessBySequence(a, b.GetPtr());
      }
      bool operator()(const Brask::Ref<KaspRecommendation> &a, const Brask::Ref<KaspRecommendation> &b) const {
         return LessBySequence(a.GetPtr(), b.GetPtr());
      }
   };

   KaspRecommendation(int32_t rating, int32_t reason);
   // Keeps the sequence number; the actions are copied with their edges among themselves.
   KaspRecommendation(const KaspRecommendation &other);
   KaspRecommendation &operator=(const KaspRecommendation &) = delete;
   ~KaspRecommendation() override;

   virtual void Dump(FILE *file) const;
   // Reads into a recommendation made for it; an action that does not read fails the whole.
   virtual bool Read(FILE *file);
   virtual bool Involves(uint32_t kind, uint64_t id) const;
   virtual void ResolveReferences(const KaspDomainConfig &domain);
   virtual void SetActionFlags(bool flag);

   static void CopyActions(const ActionList &source, ActionList &destination);

   // Inserts before position and links the action to the actions that free or power its
   // destination host; returns the new entry.
   Position InsertAction(Position position, const Brask::Ref<KaspActionBase> &action);
   // The entry already holding an equal action, else the action inserted at the end.
   Position AddActionUnique(const Brask::Ref<KaspActionBase> &action);
   // Later actions moving onto a host the entry's action frees or powers wait for it.
   void LinkLaterActions(Position entry, KaspActionBase *action);
   void RemoveAction(KaspActionBase *action);
   void SwapActionList(ActionList &list) { _actions.swap(list); }
   void CollectActionsOfType(uint32_t typeCode, std::vector<Brask::Ref<KaspActionBase>> &out) const;
   void CollectActionsFor(ActionList::const_iterator end, uint32_t kind, uint64_t id,
                          std::vector<Brask::Ref<KaspActionBase>> &out) const;

   bool IsEquivalent(const KaspRecommendation &other) const;

   static void AddPrerequisite(KaspRecommendation *rec, KaspRecommendation *prerequisite);
   static void RemovePrerequisite(KaspRecommendation *rec, KaspRecommendation *prerequisite);
   static bool DependsOn(const KaspRecommendation *rec, const KaspRecommendation *other);
   // Moves source's actions into destination; equal actions are shared, not repeated.
   static void MergeInto(KaspRecommendation *destination, Position position, Position limit,
                         const KaspRecommendation *source, bool insert);
   static bool LessBySequence(const KaspRecommendation *a, const KaspRecommendation *b) {
      return a->_sequence < b->_sequence;
   }

   ActionList _actions;
   int32_t _rating;
   int32_t _reason;
   int32_t _secondReason = kKaspNoSecondReason;
   std::set<Brask::Ref<KaspRecommendation>, BySequence> _prerequisites;
   std::set<KaspRecommendation *, BySequence> _dependents;
   uint64_t _sequence;
   int32_t _value = 0;
   uint64_t _value64 = UINT64_MAX;
   bool _flags[13] = {};

private:
   void LinkEarlierActions(Position entry, KaspActionBase *action);
};

struct KaspRecommendationList {
   using List = std::vector<Brask::Ref<KaspRecommendation>>;

   static void AssignIndices(const List &list);
   static void CollectActionsOfType(const List &list, uint32_t typeCode, std::vector<Brask::Ref<KaspActionBase>> &out);
   static bool HasInvolvingAction(const List &list, uint32_t kind, uint64_t id, uint32_t excludedState);
   static bool HasInvolvingActionAny(const List &list, uint32_t kind, const KaspIdSet &ids, uint32_t excludedState);
};

class KaspInitPlaceVm : public GraphNode {
public:
   using Edges = KaspIdentityEdges<KaspInitPlaceVm>;

   explicit KaspInitPlaceVm(const Brask::Ref<KaspVm> &vm);
   ~KaspInitPlaceVm() override;

   virtual void Dump(FILE *file) const;
   virtual bool Read(FILE *file);

   uint64_t GetVmId() const { return _vmId; }
   static void AddPrerequisite(KaspInitPlaceVm *vm, KaspInitPlaceVm *prerequisite) { Edges::Add(vm, prerequisite); }
   static void RemovePrerequisite(KaspInitPlaceVm *vm, KaspInitPlaceVm *prerequisite) {
      Edges::Remove(vm, prerequisite);
   }

   Brask::Ref<KaspVm> _vm;
   uint64_t _vmId = kKaspNoId;
   Edges _edges;
   Brask::Ref<KaspActionBase> _action;  // the placement chosen for the VM, once a run links it
};

class KaspInitPlaceGroup : public Brask::ObjectImpl {
public:
   using VmList = std::vector<Brask::Ref<KaspInitPlaceVm>>;

   virtual void AddVm(const Brask::Ref<KaspVm> &vm);
   virtual VmList &GetVms() { return _vms; }
   virtual std::string Describe() const;
   virtual void Dump(FILE *file) const;
   // Appends the VMs read; false when the record does not match.
   virtual bool Read(FILE *file);

   VmList _vms;
};

// A fault-tolerance pair placed together.
class KaspInitPlaceFtGroup : public KaspInitPlaceGroup {
public:
   Brask::Ref<KaspVm> primary;
   Brask::Ref<KaspVm> secondary;
   uint32_t retryMark = 0;  // 0, 1 or 2
};
