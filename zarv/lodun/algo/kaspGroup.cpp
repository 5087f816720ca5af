/*
 * Makes the reservations of a resource tree fit, from the leaves up. CheckAndFix lets SumChildren
 * collect and repair the children, then holds their summed claims against the group's own
 * reservation and limit. Where they exceed these, VMs still powering on are given up first; if
 * that is not enough, child groups are scaled down or the group's own bounds raised. Sums travel
 * to the parent through the out record, while _usageById keeps the VMs' share per node for the
 * scaling step. The root caps nothing and passes on the totals.
 */
#include "zarv/lodun/algo/kaspGroup.h"

#include <algorithm>
#include <vector>

#include "zarv/lodun/algo/kaspDump.h"
#include "zarv/lodun/algo/kaspFault.h"
#include "zarv/lodun/algo/kaspLog.h"
#include "zarv/lodun/algo/kaspVm.h"

using Brask::Service::kLogError;
using Brask::Service::kLogWarning;

namespace {

const char *ResourceName(uint32_t r) { return r == kKaspCpu ? "cpu" : "mem"; }

}  // namespace

KaspGroup::~KaspGroup() {
   // Children that outlive the group must not point at it.
   for (auto &[id, child] : _children) {
      // A child may have been added to another group since, and that parent link has to stay.
      if (child->_parent == this) {
         child->_parent = nullptr;
      }
   }
}

int32_t KaspGroup::ChildrenReservation(uint32_t resource) const {
   int32_t sum = 0;
   for (const auto &[id, child] : _children) {
      sum += child->GetReservation(resource);
   }
   return sum;
}

int32_t KaspGroup::GetReservation(uint32_t resource) const {
   const KaspAlloc::Block &b = Block(resource);
   int32_t own = b.reservationSet ? b.reservation : 0;
   // An expandable group claims what its children need when that is more than its own figure: own
   // 100 above a VM of 500 gives 500, while a non-expandable group stays at 100.
   return b.expandable != 0 ? std::max(own, ChildrenReservation(resource)) : own;
}

void KaspGroup::AddChild(KaspNode *node) {
   _children.emplace(node->GetId(), Brask::Ref<KaspNode>(node));
   node->SetParent(this);
}

bool KaspGroup::RemoveChild(KaspNode *node) {
   auto it = _children.find(node->GetId());
   if (it == _children.end()) {
      return false;
   }
   // The parent link is cleared first, because the map entry may hold the last reference to the
   // node.
   node->SetParent(nullptr);
   _children.erase(it);
   return true;
}

// What can still be reserved below this group, negative when the children claim more than it has.
// The question climbs to the parent while groups are expandable, or up to the root with
// alwaysIncludeParent.
int32_t KaspGroup::GetAvailableReservation(uint32_t resource, bool alwaysIncludeParent) const {
   const KaspAlloc::Block &b = Block(resource);
   int32_t own = b.reservationSet ? b.reservation : 0;
   int32_t limit = b.limitSet ? b.limit : KaspUnlimited;
   if (b.reservationSet || b.limitSet) {
      own = std::min(own, limit);
   }
   int32_t children = ChildrenReservation(resource);
   int32_t free = own - children;
   if (!_parent || (!alwaysIncludeParent && b.expandable == 0)) {
      return free;
   }
   // A shortfall here counts as zero, since an expandable group's excess is already part of its
   // claim on the parent. Own 100, children 150 and 400 free above give 0 + 400; a limit of 300
   // then leaves 300 - 150 = 150.
   int32_t result = std::max(free, 0) + _parent->GetAvailableReservation(resource, alwaysIncludeParent);
   return std::min(limit - children, result);
}

// Calling this repairs as well as adds up: child groups run their own CheckAndFix, so their
// reservations may have changed on return.
void KaspGroup::SumChildren(KaspReservationSum &acc, KaspFaultMap &faults) {
   for (const auto &[id, child] : _children) {
      KaspReservationSum childSum;
      if (child->GetType() == kKaspTypeVm) {
         static_cast<KaspVm *>(child.GetPtr())->AddToReservationSum(childSum);
      } else {
         static_cast<KaspGroup *>(child.GetPtr())->CheckAndFix(childSum, faults);
      }
      for (uint32_t r : {kKaspCpu, kKaspMem}) {
         acc._effectiveMin[r] += childSum._effectiveMin[r];
         acc._vmMin[r] += childSum._vmMin[r];
      }
      acc._poweringOnVms.splice(acc._poweringOnVms.end(), childSum._poweringOnVms);
   }
}

void KaspGroup::CheckAndFix(KaspReservationSum &out, KaspFaultMap &faults) {
   KaspReservationSum acc;
   SumChildren(acc, faults);
   // Usage is copied upwards only after the children's checks, which fill the child groups' maps
   // and may have given up VMs in them.
   for (const auto &[id, child] : _children) {
      if (child->GetType() == kKaspTypeVm) {
         _usageById[id] = {child->GetReservation(kKaspCpu), child->GetReservation(kKaspMem)};
      } else {
         for (const auto &[nodeId, usage] : static_cast<KaspGroup *>(child.GetPtr())->_usageById) {
            _usageById[nodeId] = usage;
         }
      }
   }
   _usageById[GetId()] = {acc._vmMin[kKaspCpu], acc._vmMin[kKaspMem]};
   if (!_parent) {
      std::copy(std::begin(acc._effectiveMin), std::end(acc._effectiveMin), out._effectiveMin);
      std::copy(std::begin(acc._vmMin), std::end(acc._vmMin), out._vmMin);
      out._poweringOnVms = acc._poweringOnVms;
      return;
   }
   // FixMin can lower a reservation to its limit, so it comes before the blocks are read.
   FixMin();
   // Only CPU and memory are summed, so the zero caps of the other resources meet zero demand.
   int32_t cap[kKaspNumResources] = {KaspUnlimited, KaspUnlimited, 0, 0, 0};
   bool red = false;
   for (uint32_t r : {kKaspCpu, kKaspMem}) {
      const KaspAlloc::Block &b = Block(r);
      int32_t own = b.reservationSet ? b.reservation : 0;
      if (b.expandable == 0 && acc._effectiveMin[r] > own) {
         cap[r] = std::min(cap[r], own);
         KaspLog(kLogError, "CheckAndFix: group min exceeded, group %1 rsc %2, capacity %3 (nonexp), children using %4",
                 GetName(), ResourceName(r), own, acc._effectiveMin[r]);
         red = true;
      }
      if (b.limitSet && b.limit != KaspUnlimited && acc._effectiveMin[r] > b.limit) {
         cap[r] = std::min(cap[r], b.limit);
         KaspLog(kLogError, "CheckAndFix: group children min exceeds max, group %1 rsc %2, max %3, using %4", GetName(),
                 ResourceName(r), b.limit, acc._effectiveMin[r]);
         red = true;
      }
   }
   // False only means that the loop ended without seeing the sums fit. The last VM given up may
   // still have made them fit, so each resource is compared again before a repair.
   if (red && !RemovePoweringOnVms(cap, acc, faults)) {
      for (uint32_t r : {kKaspCpu, kKaspMem}) {
         if (cap[r] < acc._effectiveMin[r]) {
            RepairRedGroup(r, cap[r], acc);
         }
      }
   }
   // The blocks are read afresh because RepairRedGroup may have raised the reservation; a group
   // lifted from 1000 to 1600 must claim 1600 above.
   for (uint32_t r : {kKaspCpu, kKaspMem}) {
      const KaspAlloc::Block &b = Block(r);
      int32_t v = b.reservationSet ? b.reservation : 0;
      if (b.expandable != 0) {
         v = std::max(v, acc._effectiveMin[r]);
      }
      out._effectiveMin[r] += v;
      out._vmMin[r] += acc._vmMin[r];
   }
   out._poweringOnVms.splice(out._poweringOnVms.end(), acc._poweringOnVms);
}

bool KaspGroup::RemovePoweringOnVms(const int32_t cap[kKaspNumResources], KaspReservationSum &sum,
                                    KaspFaultMap &faults) {
   std::vector<Brask::Ref<KaspVm>> removed[kKaspNumResources];
   // A copy, because sum and the list inside it are replaced while the loop runs.
   std::list<Brask::Ref<KaspVm>> candidates = sum._poweringOnVms;
   if (candidates.empty()) {
      return false;
   }
   bool within = false;
   for (const auto &vm : candidates) {
      uint32_t capacity[kKaspNumResources], demand[kKaspNumResources];
      for (uint32_t r = 0; r < kKaspNumResources; ++r) {
         capacity[r] = static_cast<uint32_t>(cap[r]);
         demand[r] = static_cast<uint32_t>(sum._effectiveMin[r]);
      }
      uint32_t worst = 0;
      if (KaspMaxDemandRatio(capacity, demand, worst) <= 1.0f) {
         within = true;
         break;
      }
      int32_t e = vm->GetReservation(worst);
      // Giving up a VM with no reservation in the tightest resource would not lower the claim
      // there.
      if (e == 0) {
         continue;
      }
      // A trial: the state changes first, then the children are summed again to see whether the
      // claim really falls. A non-expandable group in between can hide the VM's share, and then
      // the state is put back. Faults of the nested checks go to a scratch map.
      vm->SetPlacementState(kKaspVmCannotPlace);
      KaspReservationSum fresh;
      KaspFaultMap scratch;
      SumChildren(fresh, scratch);
      if (fresh._effectiveMin[worst] < sum._effectiveMin[worst]) {
         KaspLog(kLogWarning, "RemovePoweringOnVms: removing %1 because its %2 min %3 exceeds available resources %4",
                 vm->GetName(), ResourceName(worst), e, cap[worst] - fresh._effectiveMin[worst]);
         removed[worst].push_back(vm);
         std::pair<int32_t, int32_t> used = _usageById[vm->GetId()];
         // Summing again does not refresh this group's own usage map, so the VM's share is taken
         // off by hand, from the VM's entry up to and including this group's.
         for (const KaspNode *node = vm.GetPtr(); node; node = node == this ? nullptr : node->_parent) {
            auto &entry = _usageById[node->GetId()];
            entry.first -= used.first;
            entry.second -= used.second;
         }
         sum = std::move(fresh);
      } else {
         vm->SetPlacementState(kKaspVmPoweringOn);
      }
   }
   // Faults wait until the loop is over so that they carry the final free amount: a cap of 1000
   // with 800 still claimed reports 200.
   for (uint32_t r = 0; r < kKaspNumResources; ++r) {
      for (const auto &vm : removed[r]) {
         Brask::Ref<Pektra::MethodFault> fault;
         KaspMakeResourceFault(r, cap[r] - sum._effectiveMin[r], static_cast<int32_t>(vm->GetEntitledMin(r)), fault);
         faults.Add(kKaspReasonPowerOnVm, vm->GetId(), kKaspNoId, KaspFaultEntry{fault, nullptr});
      }
   }
   return within;
}

bool KaspGroup::RepairRedGroup(uint32_t resource, int32_t cap, KaspReservationSum &sum) {
   int32_t &effective = sum._effectiveMin[resource];
   int32_t vmMin = sum._vmMin[resource];
   // The VMs' own reservations are kept and just the part above them shrinks. With cap 1000, VMs
   // at 400 and a claim of 1600, the factor is (1000 - 400) / (1600 - 400) = 0.5.
   if (vmMin < cap) {
      if (cap < effective) {
         double factor = static_cast<double>(cap - vmMin) / static_cast<double>(effective - vmMin);
         ScaleChildrenReservations(resource, factor);
         effective = cap;
         KaspLog(kLogWarning, "RepairRedGroup: group %1, rsc %2, scaling reservations by %3", GetName(),
                 ResourceName(resource), factor);
      }
      return true;
   }
   KaspLog(kLogWarning, "RepairRedGroup: group %1, rsc %2, dropping all reservations", GetName(),
           ResourceName(resource));
   // Factor 0 takes the child groups down to what their VMs use, so the claim left is vmMin.
   ScaleChildrenReservations(resource, 0.0);
   effective = vmMin;
   KaspAlloc::Block &b = Block(resource);
   bool result = true;
   int32_t own = b.reservationSet ? b.reservation : 0;
   // An expandable group needs no raise here, since GetReservation already follows its children.
   if (own < vmMin) {
      if (!_parent) {
         result = false;
      } else if (b.expandable == 0) {
         KaspLog(kLogWarning, "RepairRedGroup: increase group min, group %1, rsc %2, old min %3, new min %4", GetName(),
                 ResourceName(resource), own, vmMin);
         b.reservation = vmMin;
         b.reservationSet = true;
      }
   }
   int32_t limit = b.limitSet ? b.limit : KaspUnlimited;
   if (limit < vmMin && _parent) {
      KaspLog(kLogWarning, "RepairRedGroup: increase group max, group %1, rsc %2, old max %3, new max %4", GetName(),
              ResourceName(resource), limit, vmMin);
      b.limitSet = vmMin != -1;
      b.limit = b.limitSet ? vmMin : 0;
   }
   return result;
}

void KaspGroup::ScaleChildrenReservations(uint32_t resource, double factor) {
   for (const auto &[id, child] : _children) {
      if (child->GetType() != kKaspTypeGroup) {
         continue;
      }
      auto *group = static_cast<KaspGroup *>(child.GetPtr());
      int32_t res = group->GetReservation(resource);
      auto &usage = _usageById[id];
      int32_t used = resource == kKaspCpu ? usage.first : usage.second;
      KaspLog(kLogWarning, "ScaleChildrenReservations: group %1, rsc %2, scaling reservations by %3", group->GetName(),
              ResourceName(resource), factor);
      KaspAlloc::Block &b = group->Block(resource);
      // Only the part above the VMs' use is scaled: 900 with 300 used and factor 0.5 becomes 300 +
      // 300 = 600. The cast drops fractions, so rounding cannot push the sum over the cap.
      b.reservation = static_cast<int32_t>((res - used) * factor) + used;
      b.reservationSet = true;
      b.expandable = 1;
      // Nested groups have to shrink too: this one is now expandable, so unscaled children would
      // pull its claim up again.
      group->ScaleChildrenReservations(resource, factor);
   }
}

void KaspGroup::Dump(FILE *file) const {
   fprintf(file, "KaspGroup::_curAllocOnHost\t%zu\n", _curAllocOnHost.size());
   for (const auto &[hostId, entry] : _curAllocOnHost) {
      fprintf(file, "%lu\t%u\t", static_cast<unsigned long>(hostId), entry.flag ? 1u : 0u);
      entry.alloc.Dump(file);
   }
   KaspNode::Dump(file);
}

// Expects the order Dump writes, host entries before the node's part. Entries read before a
// failure stay in the map, so after false the group may be partly filled.
bool KaspGroup::Read(FILE *file) {
   size_t n;
   if (!KaspDump::ScanCount(file, "KaspGroup::_curAllocOnHost\t%d\n", n)) {
      return false;
   }
   for (size_t i = 0; i < n; ++i) {
      uint64_t hostId;
      int32_t flag;
      HostAlloc entry;
      entry.alloc.InitDefaults();
      if (!KaspDump::Scan(file, "%lu\t%d\t", &hostId, &flag) || !entry.alloc.Read(file)) {
         return false;
      }
      entry.flag = flag == 1;
      _curAllocOnHost[hostId] = entry;
   }
   return KaspNode::Read(file);
}
