/*
 * Answers placement queries for a group by asking its members and folding the replies: some flags
 * need one member to agree, others need all of them, and figures are added up. The id sets are
 * cached instead: AddMember merges a member's sets in, and RemoveMember recomputes them only when
 * told to rebuild. A set adds the members of its groups to itself, so groups and members have to
 * be kept in step, which RemoveGroup does. FindOrCreateFor only picks or makes a group; joining it
 * is left to the caller.
 */
#include "zarv/lodun/algo/kaspAffinGroup.h"

#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "zarv/lodun/algo/kaspLog.h"
#include "zarv/lodun/algo/kaspRebalHost.h"
#include "zarv/lodun/algo/kaspVm.h"

namespace {

// GetName returns a reference, so a group without members needs a string that outlives the call.
const std::string kNoName;

// -1 as soon as a host differs from a previous one that was set, else the last host.
template <class Members, class F>
uint64_t CommonHost(const Members &members, F hostOf) {
   // Hosts 5, 5 give 5, and 5, 7 give kKaspNoId. Order matters for unset hosts: unset then 5 gives
   // 5, but 5 then unset counts as a difference.
   uint64_t previous = kKaspNoId;
   uint64_t last = kKaspNoId;
   for (const auto &member : members) {
      uint64_t h = hostOf(*member);
      if (previous != kKaspNoId && h != previous) {
         return kKaspNoId;
      }
      previous = h;
      last = h;
   }
   return last;
}

}  // namespace

// The KaspObject part gets no id of its own; GetId answers from the members.
KaspAffinGroupInfo::KaspAffinGroupInfo() : KaspObject(kKaspNoId, nullptr, std::string()) {}

KaspAffinGroupInfo::~KaspAffinGroupInfo() = default;

// Stops at the first member that matches; false for an empty group.
template <class F>
bool KaspAffinGroupInfo::Any(F f) const {
   for (const auto &member : members) {
      if (f(*member)) {
         return true;
      }
   }
   return false;
}

// True for an empty group, so one without members passes AllowsHost, IsStayPut and
// IsUnplacedInitial.
template <class F>
bool KaspAffinGroupInfo::All(F f) const {
   for (const auto &member : members) {
      if (!f(*member)) {
         return false;
      }
   }
   return true;
}

// Adds modulo 2^32, which lets the signed callers cast the result back: -5 and 3 add up to
// 4294967294, which is -2 as int32_t.
template <class F>
uint32_t KaspAffinGroupInfo::Sum(F f) const {
   uint32_t sum = 0;
   for (const auto &member : members) {
      sum += static_cast<uint32_t>(f(*member));
   }
   return sum;
}

uint64_t KaspAffinGroupInfo::GetHost() const {
   if (members.empty()) {
      return kKaspNoId;
   }
   // Outside a relocation the first member speaks for the group, and the others are not compared
   // with it.
   if (!IsRelocating()) {
      return (*members.begin())->GetHost();
   }
   // During a relocation some members may have no host yet, so the first one that has a host
   // decides.
   for (const auto &member : members) {
      uint64_t h = member->GetHost();
      if (h != kKaspNoId) {
         return h;
      }
   }
   return kKaspNoId;
}

bool KaspAffinGroupInfo::IsModelState3() const {
   return All([](const KaspResourceConsumerInfo &m) { return m.IsModelState3(); });
}
bool KaspAffinGroupInfo::IsPinned() const {
   return Any([](const KaspResourceConsumerInfo &m) { return m.IsPinned(); });
}
// One movable member is enough, unlike IsStayPut, which needs all members to agree.
bool KaspAffinGroupInfo::IsMovable() const {
   return Any([](const KaspResourceConsumerInfo &m) { return m.IsMovable(); });
}
bool KaspAffinGroupInfo::IsRelocating() const {
   return Any([](const KaspResourceConsumerInfo &m) { return m.IsRelocating(); });
}

void KaspAffinGroupInfo::SetTargetHost(uint64_t hostId) {
   for (const auto &member : members) {
      member->SetTargetHost(hostId);
   }
}

// Stricter than GetHost: members on different hosts give kKaspNoId instead of the first member's
// host.
uint64_t KaspAffinGroupInfo::GetCurrentHost() const {
   return CommonHost(members, [](const KaspResourceConsumerInfo &m) { return m.GetCurrentHost(); });
}

bool KaspAffinGroupInfo::CheckPlacement(const KaspRebalHost &host, KaspFaultEntry &fault) const {
   // The leading :: picks the free function, which this method's name would otherwise hide. It
   // works on the group's merged sets; only if it passes is each member asked in turn, and a
   // refusal from AllowsHost writes nothing to fault.
   return ::CheckPlacement(*this, host, compatibleHosts, incompatibleVms, migrationConflicts, IsPinned(), fault) &&
          AllowsHost(host);
}

bool KaspAffinGroupInfo::AllowsHost(const KaspRebalHost &host) const {
   return All([&](const KaspResourceConsumerInfo &m) { return m.AllowsHost(host); });
}

int32_t KaspAffinGroupInfo::GetReservationOnHost(uint32_t resource, const KaspRebalHost &host) const {
   return static_cast<int32_t>(
      Sum([&](const KaspResourceConsumerInfo &m) { return m.GetReservationOnHost(resource, host); }));
}

int32_t KaspAffinGroupInfo::GetAllocation(bool isMemory) const {
   return static_cast<int32_t>(Sum([&](const KaspResourceConsumerInfo &m) { return m.GetAllocation(isMemory); }));
}

bool KaspAffinGroupInfo::IsBeingPlaced() const {
   return Any([](const KaspResourceConsumerInfo &m) { return m.IsBeingPlaced(); });
}
bool KaspAffinGroupInfo::IsFaultTolerant() const {
   return Any([](const KaspResourceConsumerInfo &m) { return m.IsFaultTolerant(); });
}

int32_t KaspAffinGroupInfo::GetEntitlement(bool isMemory) const {
   return static_cast<int32_t>(Sum([&](const KaspResourceConsumerInfo &m) { return m.GetEntitlement(isMemory); }));
}

uint32_t KaspAffinGroupInfo::GetFigureA(uint32_t resource) const {
   return Sum([&](const KaspResourceConsumerInfo &m) { return m.GetFigureA(resource); });
}
uint32_t KaspAffinGroupInfo::GetFigureB(uint32_t resource) const {
   return Sum([&](const KaspResourceConsumerInfo &m) { return m.GetFigureB(resource); });
}
uint32_t KaspAffinGroupInfo::GetResourceFigure(uint32_t resource) const {
   return Sum([&](const KaspResourceConsumerInfo &m) { return m.GetResourceFigure(resource); });
}

// A negative time from one member makes the whole total -1, so that it is not added in as a real
// duration: 4 and -1 give -1, not 3.
float KaspAffinGroupInfo::GetMigrationSecs() const {
   float sum = 0.0f;
   for (const auto &member : members) {
      float secs = member->GetMigrationSecs();
      if (secs < 0.0f) {
         return -1.0f;
      }
      sum += secs;
   }
   return sum;
}

bool KaspAffinGroupInfo::HasId(uint64_t vmId) const {
   return Any([&](const KaspResourceConsumerInfo &m) { return m.HasId(vmId); });
}

uint32_t KaspAffinGroupInfo::GetUsageFigure(bool isMemory) const {
   return Sum([&](const KaspResourceConsumerInfo &m) { return m.GetUsageFigure(isMemory); });
}

void KaspAffinGroupInfo::SetMarked(uint8_t flag) {
   for (const auto &member : members) {
      member->SetMarked(flag);
   }
}

bool KaspAffinGroupInfo::IsMarkedOrPinned() const {
   return Any([](const KaspResourceConsumerInfo &m) { return m.IsMarkedOrPinned(); });
}

// The id is borrowed from the first member, so it can change when members come or go.
uint64_t KaspAffinGroupInfo::GetId() const { return members.empty() ? kKaspNoId : (*members.begin())->GetId(); }

bool KaspAffinGroupInfo::IsStayPut() const {
   return All([](const KaspResourceConsumerInfo &m) { return m.IsStayPut(); });
}

const std::string &KaspAffinGroupInfo::GetName() const {
   return members.empty() ? kNoName : (*members.begin())->GetName();
}

bool KaspAffinGroupInfo::IsUnplacedInitial() const {
   return All([](const KaspResourceConsumerInfo &m) { return m.IsUnplacedInitial(); });
}

// The id must be in memberIds before the merge: MergeMemberSets tells the first member by the size
// of that set and leaves the ids in it out of pendingAffineVms.
void KaspAffinGroupInfo::AddMember(const Brask::Ref<KaspResourceConsumerInfo> &consumer) {
   members.insert(consumer);
   memberIds.insert(consumer->GetId());
   MergeMemberSets(*consumer);
}

void KaspAffinGroupInfo::MergeMemberSets(const KaspResourceConsumerInfo &member) {
   // The first member's host sets are copied, since intersecting with the still empty sets would
   // leave no host. Later members narrow them: {1,2,3} and then {2,3,4} leave {2,3}.
   if (memberIds.size() == 1) {
      compatibleHosts = member.GetCompatibleHosts();
      compatibleHostsNoHardRules = member.GetCompatibleHostsNoHardRules();
   } else {
      KaspIdSet hosts;
      KaspIdSet::IntersectionInto(hosts, compatibleHosts, member.GetCompatibleHosts());
      compatibleHosts.swap(hosts);
      KaspIdSet noHardRules;
      KaspIdSet::IntersectionInto(noHardRules, compatibleHostsNoHardRules, member.GetCompatibleHostsNoHardRules());
      compatibleHostsNoHardRules.swap(noHardRules);
   }
   // Conflicts are united, not intersected: a VM that one member cannot share a host with is a
   // conflict for the whole group.
   incompatibleVms.insert(member.GetIncompatibleVms().begin(), member.GetIncompatibleVms().end());
   // A member without a model VM, such as a nested group, adds no migration conflicts.
   if (const KaspVm *model = member.GetModelVm()) {
      migrationConflicts.insert(model->_migrationConflicts.begin(), model->_migrationConflicts.end());
   }
   const KaspIdSet &affine = member.GetAffineVms();
   // The last member with affine VMs replaces the earlier result. Affine ids {1,2,3} with members
   // {1,2} leave {3} pending.
   if (!affine.empty()) {
      pendingAffineVms.clear();
      KaspIdSet::DifferenceInto(pendingAffineVms, affine, memberIds);
   }
}

void KaspAffinGroupInfo::RemoveMember(const Brask::Ref<KaspResourceConsumerInfo> &consumerRef, bool rebuild) {
   Brask::Ref<KaspResourceConsumerInfo> consumer = consumerRef;  // members may hold the last count
   members.erase(consumer);
   memberIds.erase(consumer->GetId());
   // Without a rebuild the merged sets still reflect the removed member. This suits a run of
   // removals whose last call rebuilds, as in RemoveGroup.
   if (!rebuild) {
      return;
   }
   compatibleHosts.clear();
   incompatibleVms.clear();
   pendingAffineVms.clear();
   // Ids go back in one at a time, so the first merge sees a size of 1 and copies the host sets.
   // With the old ids left in, it would intersect with the cleared compatibleHosts and stay empty.
   memberIds.clear();
   for (const auto &member : members) {
      memberIds.insert(member->GetId());
      MergeMemberSets(*member);
   }
}

// ---------------------------------------------------------------------------------------------

template <class F>
int32_t KaspVmAffinGroupInfo::SumVms(F f) const {
   // Members that are not KaspRebalVm objects fail the cast and are skipped, so they add nothing.
   int32_t sum = 0;
   for (const auto &member : members) {
      if (const auto *vm = dynamic_cast<const KaspRebalVm *>(member.GetPtr())) {
         sum += static_cast<int32_t>(f(*vm));
      }
   }
   return sum;
}

uint32_t KaspVmAffinGroupInfo::GetMemFigure3() const {
   return static_cast<uint32_t>(SumVms([](const KaspRebalVm &vm) { return vm.GetMemFigure3(); }));
}
uint32_t KaspVmAffinGroupInfo::GetMemFigure0() const {
   return static_cast<uint32_t>(SumVms([](const KaspRebalVm &vm) { return vm.GetMemFigure0(); }));
}
uint32_t KaspVmAffinGroupInfo::GetMemFigure8() const {
   return static_cast<uint32_t>(SumVms([](const KaspRebalVm &vm) { return vm.GetMemFigure8(); }));
}
uint32_t KaspVmAffinGroupInfo::GetFtCount() const {
   return static_cast<uint32_t>(SumVms([](const KaspRebalVm &vm) { return vm.GetFtCount(); }));
}
int32_t KaspVmAffinGroupInfo::GetAllocationEntry(uint32_t kind) const {
   return SumVms([&](const KaspRebalVm &vm) { return vm.GetAllocationEntry(kind); });
}
int32_t KaspVmAffinGroupInfo::GetReservationOn(bool isMemory, const KaspHost *modelHost) const {
   return SumVms([&](const KaspRebalVm &vm) { return vm.GetReservationOn(isMemory, modelHost); });
}
int32_t KaspVmAffinGroupInfo::GetVcpuCount() const {
   return SumVms([](const KaspRebalVm &vm) { return vm.GetVcpuCount(); });
}
bool KaspVmAffinGroupInfo::IsAgentVm() const {
   // Counts the agent VMs as 0 or 1 each; one is enough.
   return SumVms([](const KaspRebalVm &vm) { return vm.IsAgentVm() ? 1 : 0; }) != 0;
}
int32_t KaspVmAffinGroupInfo::GetMemOverheadMb() const {
   return SumVms([](const KaspRebalVm &vm) { return vm.GetMemOverheadMb(); });
}
int32_t KaspVmAffinGroupInfo::GetMemReservationMb() const {
   return SumVms([](const KaspRebalVm &vm) { return vm.GetMemReservationMb(); });
}
int32_t KaspVmAffinGroupInfo::GetNet(uint32_t i) const {
   return SumVms([&](const KaspRebalVm &vm) { return vm.GetNet(i); });
}

// As with GetMigrationSecs, one negative value turns the whole result into -1. Members that are
// not VMs are passed over.
float KaspVmAffinGroupInfo::GetDowntimeMs() const {
   float sum = 0.0f;
   for (const auto &member : members) {
      if (const auto *vm = dynamic_cast<const KaspRebalVm *>(member.GetPtr())) {
         float ms = vm->GetDowntimeMs();
         if (ms < 0.0f) {
            return -1.0f;
         }
         sum += ms;
      }
   }
   return sum;
}

// ---------------------------------------------------------------------------------------------

bool KaspAffinSetInfo::BySizeThenId::operator()(const Brask::Ref<KaspAffinGroupInfo> &a,
                                                const Brask::Ref<KaspAffinGroupInfo> &b) const {
   // Smaller groups sort first. The key is read from the group itself, so changing a group's
   // members while it sits in a GroupSet would break the order of that set.
   if (a->members.size() != b->members.size()) {
      return a->members.size() < b->members.size();
   }
   return a->GetId() < b->GetId();
}

// Flattens the groups: each member is also merged into the set's own members and id sets.
KaspAffinSetInfo::KaspAffinSetInfo(const GroupSet &groupSet) : groups(groupSet) {
   for (const auto &group : groups) {
      for (const auto &member : group->members) {
         AddMember(member);
      }
   }
}

// Replaces the group's rule: the members of a set come from several groups, so the first one
// cannot speak for the rest.
uint64_t KaspAffinSetInfo::GetHost() const {
   return CommonHost(members, [](const KaspResourceConsumerInfo &m) { return m.GetHost(); });
}

Brask::Ref<KaspAffinGroupInfo> FindOrCreateFor(const KaspResourceConsumerInfo &consumer,
                                               const std::map<uint64_t, Brask::Ref<KaspRebalVm>> &vms,
                                               uint64_t hostId) {
   std::vector<KaspRebalVm *> memberVms = consumer.MemberVms();
   if (memberVms.empty()) {
      return nullptr;
   }
   // The first member VM stands for the consumer: its group and its affine VMs decide the outcome.
   const KaspRebalVm *first = memberVms.front();
   KaspAffinGroupInfo *own = first->GetAffinGroup();
   if (!own) {
      return nullptr;
   }
   // Reuses the group of an affine VM already on the host. The test against own skips VMs that
   // share the consumer's present group, as joining it would change nothing.
   for (uint64_t id : first->GetAffineVms()) {
      auto it = vms.find(id);
      if (it != vms.end() && it->second->GetHost() == hostId && it->second->GetAffinGroup() != own) {
         return it->second->GetAffinGroup();
      }
   }
   // A VM alone in its group can take that group along, so a new one is needed only when the move
   // splits a larger group.
   if (consumer.GetKind() != kKaspConsumerVm || own->members.size() < 2) {
      return nullptr;
   }
   if (consumer.AsVmConsumer()) {
      return Brask::MakeRef<KaspVmAffinGroupInfo>();
   }
   return Brask::MakeRef<KaspAffinGroupInfo>();
}

void RemoveGroup(KaspAffinSetInfo &set, const Brask::Ref<KaspAffinGroupInfo> &group) {
   Brask::Ref<KaspAffinGroupInfo> keep = group;
   std::vector<Brask::Ref<KaspResourceConsumerInfo>> members(group->members.begin(), group->members.end());
   // All members but one are removed without a rebuild, then the last removal rebuilds the merged
   // sets once for the whole batch.
   for (size_t i = 1; i < members.size(); ++i) {
      set.RemoveMember(members[i], false);
   }
   if (!members.empty()) {
      set.RemoveMember(members[0], true);
   }
   // Compares pointers instead of looking up by key, because two different groups may have equal
   // size and id in the multiset.
   for (auto it = set.groups.begin(); it != set.groups.end();) {
      it = it->GetPtr() == group.GetPtr() ? set.groups.erase(it) : std::next(it);
   }
}

bool FilterNonSpareGroups(KaspAffinSetInfo &set, uint64_t hostId) {
   bool filtered = false;
   for (auto it = set.groups.begin(); it != set.groups.end();) {
      // Holds its own reference, as RemoveGroup erases the entry that it came from.
      Brask::Ref<KaspAffinGroupInfo> g = *it;
      // Steps on before the removal, which would invalidate an iterator to the erased entry.
      ++it;
      bool special = g->IsBeingPlaced() || g->IsMovable() || g->IsMarkedOrPinned();
      // Only groups on another host with none of the three flags are kept.
      if (!special && g->GetHost() != hostId) {
         continue;
      }
      // Read before the removal. Groups dropped for other reasons, such as already being on
      // hostId, do not make the result true.
      bool counts = g->IsMarkedOrPinned() && !g->IsStayPut();
      // The removal erases every entry of g; the next entry must be another group.
      while (it != set.groups.end() && it->GetPtr() == g.GetPtr()) {
         ++it;
      }
      RemoveGroup(set, g);
      if (counts) {
         filtered = true;
         Brask::Service::LogIfEnabled(KaspLogger(), Brask::Service::kLogVerbose,
                                      "Filtered a non-spare AffinityGroup %1 from hostId %2", g->GetName(), hostId);
      }
   }
   return filtered;
}

bool AffineVmsOnHost(const KaspResourceConsumerInfo &consumer, uint64_t hostId,
                     const std::map<uint64_t, Brask::Ref<KaspRebalVm>> &vms) {
   // Ids missing from vms are ignored, so a consumer with no known affine VMs gives true.
   for (uint64_t id : consumer.GetAffineVms()) {
      auto it = vms.find(id);
      if (it != vms.end() && !it->second->IsUnplacedInitial() && it->second->GetHost() != hostId) {
         return false;
      }
   }
   return true;
}
