// Entitlements flow down the pool tree, one allocation kind at a time: records are built per node,
// summed bottom-up, and the root's entitlement is handed out top-down by reservations, limits and
// shares.

#include <algorithm>
#include <queue>
#include <typeinfo>

#include "zarv/lodun/algo/kaspDomain.h"
#include "zarv/lodun/algo/kaspModule.h"
#include "zarv/lodun/algo/kaspRebalanceAlgorithm.h"

namespace {

constexpr int64_t kU = KaspUnlimited;

// Amounts are computed in 64 bits and stored in 32; an out-of-range value saturates here instead
// of wrapping to the other sign.
int32_t Clamp32(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// Turns a percentage into a cost factor: 75 gives 100 / 25 = 4, and 0 gives 0, which switches the
// tax off. The percentage must be below 100 for a finite positive factor.
float Tax(int32_t percent) { return percent != 0 ? 100.0f / static_cast<float>(100 - percent) : 0.0f; }

bool IsCpuKind(uint32_t kind) { return kind < kKaspFirstMemKind; }

float PriorityKey(const KaspAllocRecord &rec, uint32_t kind) {
   // A child with nothing yet gets a very large key, which puts it ahead in practice and avoids
   // dividing by zero.
   if (rec.entitled == 0) {
      return 100000000.0f;
   }
   float e = static_cast<float>(rec.entitled);
   float shares = static_cast<float>(rec.shares);
   if (kind == 0 || kind == 5 || kind == 6 || kind == 8 || kind == 9) {
      float a = rec.active;
      // Entitlement beyond the active amount is made to look larger, which lowers the key of an
      // idle child. With entitled 199, active 99 and a factor of 4 the tax is 100 * 100 * 4 / 100
      // = 400, so 1198 shares give a key of 2 instead of about 6. The + 1 keeps the divisor above
      // zero when active is 0.
      float tax = e > a ? (e - a) * (e - a) * rec.idleTax / (a + 1.0f) : 0.0f;
      return shares / (e + tax);
   }
   return shares / e;
}

struct HeapEntry {
   float key;
   size_t index;
};

// The largest key first; equal keys in child order.
struct HeapOrder {
   bool operator()(const HeapEntry &a, const HeapEntry &b) const {
      if (a.key != b.key) {
         return a.key < b.key;
      }
      // std::priority_queue serves the greatest element, so the lower index must compare as the
      // greater one. This makes the result repeatable when keys tie.
      return a.index > b.index;
   }
};

using Heap = std::priority_queue<HeapEntry, std::vector<HeapEntry>, HeapOrder>;

// Hands rem out to the children in steps, the most under-served for its shares first.
void Pass(Heap heap, std::vector<KaspAllocRecord *> &children, uint32_t kind, bool capped, int64_t &rem) {
   // Each turn either hands out at least one unit or drops a child that has reached its target, so
   // the loop ends. The heap is a copy, which lets the caller run a second pass with every child
   // present again, while rem is shared between the passes.
   while (rem >= 1 && !heap.empty()) {
      int64_t step = KaspEntitlementStep(rem, kind);
      HeapEntry top = heap.top();
      heap.pop();
      KaspAllocRecord &rec = *children[top.index];
      // A capped pass stops at the demand figure, kept in cap for kind 3 and in cap2 otherwise; an
      // uncapped pass goes up to max.
      int64_t target = capped ? (kind == 3 ? rec.cap : rec.cap2) : rec.max;
      int64_t inc = std::min({std::max<int64_t>(target - rec.entitled, 0), step, rem});
      rec.entitled = Clamp32(rec.entitled + inc);
      rem -= inc;
      if (target > rec.entitled) {
         // The key is recomputed from the new entitlement, so a child that was just served moves
         // back behind those that now have less for their shares.
         heap.push({PriorityKey(rec, kind), top.index});
      }
   }
}

}  // namespace

// One hundredth of the remainder, kept within bounds: 3000 gives 30, 100000 gives 50, and 120
// gives 5 for a CPU kind or 2 for a memory kind. The minimum can exceed a small remainder, so Pass
// also limits each grant to rem.
int64_t KaspEntitlementStep(int64_t rem, uint32_t kind) {
   return std::clamp<int64_t>(rem / 100, IsCpuKind(kind) ? 5 : 2, 50);
}

namespace {

// The pool tree's nodes are visited for every allocation kind; a dynamic cast through the VM's
// several bases cost more than the distribution itself. Both classes are final, so comparing the
// exact type answers as the cast would.
template <class T>
T *NodeAs(KaspNode *node) {
   // The null test must come first, because typeid on a dereferenced null pointer throws.
   return node && typeid(*node) == typeid(T) ? static_cast<T *>(node) : nullptr;
}

}  // namespace

// The pointer refers to a member of the node and lives only as long as the node. Other node types
// give null, which callers must skip.
KaspAllocation *KaspAllocationOf(KaspNode &node) {
   if (auto *group = NodeAs<KaspRebalGroup>(&node)) {
      return &group->allocation;
   }
   if (auto *vm = NodeAs<KaspRebalVm>(&node)) {
      return &vm->allocation;
   }
   return nullptr;
}

// The steps build on each other: Aggregate needs the records, SetRootRecord must come after it
// because Aggregate also writes the root's entitlement, and Distribute starts from that value.
// Kinds depend on earlier results too. Kinds 2, 3 and 4 read kind 0, kind 6 reads kind 5, and
// kinds 8, 9 and 10 read kinds 5 and 6. Kinds 4 and 10 are finally compared with 2 and 8, so those
// must have run before.
void KaspRebalanceAlgorithm::DistributeEntitlements(uint32_t kind) {
   if (!rootGroup) {
      return;
   }
   BuildRecords(*rootGroup, kind);
   Aggregate(*rootGroup, kind);
   SetRootRecord(kind);
   Distribute(*rootGroup, kind);
}

void KaspRebalanceAlgorithm::BuildRecords(KaspRebalGroup &group, uint32_t kind) {
   SetGroupRecord(group, kind);
   for (const auto &child : group.children) {
      if (auto *sub = NodeAs<KaspRebalGroup>(child.GetPtr())) {
         BuildRecords(*sub, kind);
      } else if (auto *vm = NodeAs<KaspRebalVm>(child.GetPtr())) {
         SetVmRecord(*vm, kind);
      }
   }
}

void KaspRebalanceAlgorithm::SetGroupRecord(KaspRebalGroup &group, uint32_t kind) {
   const KaspOptions &options = GetOptions();
   float tax = Tax(static_cast<int32_t>(static_cast<float>(options.IntOption(KaspOptions::kIdleTax))));
   bool root = group.IsRoot();
   KaspAllocRecord &rec = GetAllocationRecord(group.allocation, kind);
   // A full reset, so caps and activity from an earlier run do not survive in fields this kind
   // leaves unset.
   rec = KaspAllocRecord();
   // Fills limit, reservation and shares from one resource block. With f false the root's own
   // limit is ignored. The lambda leaves idleTax alone, so a case may set it before or after the
   // call.
   auto base = [&](uint32_t r, bool f) {
      const KaspAlloc::Block &b = group._alloc.blocks[r];
      rec.max = root && !f ? KaspUnlimited : (b.limitSet ? b.limit : KaspUnlimited);
      rec.min = b.reservationSet ? b.reservation : 0;
      rec.entitled = 0;
      rec.shares = static_cast<int32_t>(group._alloc.GetShares(r, static_cast<uint32_t>(group.GetSize(r))));
   };
   switch (kind) {
   case 0:
      base(kKaspCpu, true);
      rec.idleTax = options.BoolOption(KaspOptions::kAllowIdleTaxCpuLimits) ? tax : 0.0f;
      break;
   case 1:
      base(kKaspCpu, false);
      break;
   case 2:
   case 4:
      base(kKaspCpu, true);
      break;
   case 3:
      base(kKaspCpu, true);
      if (root) {
         // Without a minimum the root asks for no more than its children's sum in Aggregate. Kind
         // 9 does the same for memory.
         rec.min = 0;
      }
      break;
   case 5:
      rec.idleTax = tax;
      base(kKaspMem, true);
      if (root) {
         rec.min = rec.entitled = 0;
      } else if (group._alloc.blocks[kKaspMem].expandable == 0) {
         // A pool whose reservation cannot expand is held to it: with reservation 1000 and no
         // limit max becomes 1000, and with limit 800 it stays 800.
         rec.max = std::min(rec.min, rec.max);
      }
      break;
   case 6:
      rec.idleTax = options.BoolOption(KaspOptions::kAllowIdleTaxMemLimits) ? tax : 0.0f;
      base(kKaspMem, true);
      break;
   case 7:
      base(kKaspMem, false);
      break;
   default:  // 8, 9, 10
      rec.idleTax = tax;
      base(kKaspMem, true);
      if (kind == 9 && root) {
         rec.min = rec.entitled = 0;
      }
      break;
   }
}

void KaspRebalanceAlgorithm::SetVmRecord(KaspRebalVm &vm, uint32_t kind) {
   const KaspOptions &options = GetOptions();
   const KaspVm &model = *vm.GetModelVm();
   float tax = Tax(static_cast<int32_t>(static_cast<float>(options.IntOption(KaspOptions::kIdleTax))));
   const KaspAlloc::Block &cpu = model._alloc.blocks[kKaspCpu];
   const KaspAlloc::Block &mem = model._alloc.blocks[kKaspMem];
   int64_t R = cpu.reservationSet ? cpu.reservation : 0;
   int64_t L = cpu.limitSet ? cpu.limit : kU;
   int64_t n = model._numVcpus;
   int64_t P = admission.maxPerCoreMhz;
   int64_t Rm = mem.reservationSet ? mem.reservation : 0;
   int64_t Lm = mem.limitSet ? mem.limit : kU;
   int64_t O = model._overheadMb;
   // An overhead override replaces the model's figure for the reservation and can be smaller or
   // larger than O, which is why both appear in the formulas below.
   int64_t Ostar = model.HasOverheadOverride() ? model._vmAlloc.blocks[kKaspMem].overheadLimit : O;
   int64_t G = vm.memGrowthMb;
   int64_t E = model._extraMemMb;
   int64_t cpuPeak = model._cpuDemandFigure;
   // Results of kinds distributed earlier serve as ceilings and floors for later kinds; they are
   // meaningful only if those kinds have already run in this round.
   int64_t cpuFigure0 = GetAllocationRecord(vm.allocation, 0).entitled;
   int64_t memFigure5 = GetAllocationRecord(vm.allocation, 5).entitled;
   int64_t memFigure6 = GetAllocationRecord(vm.allocation, 6).entitled;
   int64_t memIdleDemand = model._memDemandFigure;
   bool staysPut = vm.state == kKaspStaysPut;

   KaspAllocRecord &rec = GetAllocationRecord(vm.allocation, kind);
   // The record is built aside and stored whole at the end, so a field that a kind does not set
   // gets its default and not a leftover.
   KaspAllocRecord out;
   int64_t mx = 0, mn = 0, ent = 0;
   auto cpuBase = [&]() {
      // The reservation wins over the limit. Four vCPUs at 2500 with limit 6000 give 6000 when R
      // is 1000, but 7000 when R is 7000.
      mx = std::max(R, std::min(n * P, L));
      mn = ent = R;
      out.shares = static_cast<int32_t>(model._alloc.GetShares(kKaspCpu, static_cast<uint32_t>(n)));
   };
   auto memBase = [&]() {
      mn = std::min(Rm + Ostar, kU);
      // The limit covers the VM's memory, and overhead, growth and extra memory come on top. With
      // Rm 1000, Lm 4096, O and Ostar 100, G 50 and E 0, the minimum is 1100 and the maximum 150 +
      // 4096 = 4246.
      int64_t m = std::max(O + G, Ostar) + Lm + E;
      // A sum this large is stored as plain kU, not as a number with the additions still in it.
      if (m > 99999999) {
         mx = kU;
         ent = mn;
      } else {
         mx = m;
         ent = std::min(mn, m);
      }
      out.shares = static_cast<int32_t>(model._alloc.GetShares(kKaspMem, static_cast<uint32_t>(model._memSizeMb)));
   };
   switch (kind) {
   case 0:
      cpuBase();
      if (options.BoolOption(KaspOptions::kAllowUnlimitedCpuLimitForVms)) {
         // With this option the vCPU count no longer bounds the VM. The reservation no longer
         // raises the maximum either, so the starting entitlement is cut to the limit.
         mx = L;
         ent = std::min(R, L);
      }
      out.active = static_cast<float>(std::min<int64_t>(vm.cpuDemand, mx));
      out.idleTax = options.BoolOption(KaspOptions::kAllowIdleTaxCpuLimits) ? tax : 0.0f;
      break;
   case 1:
      cpuBase();
      break;
   case 2:
      cpuBase();
      // Demand caps the maximum even below the reservation: with R 1000, an earlier figure of 3000
      // and demand 400, both max and entitled become 400, and the unused 600 is open to siblings.
      mx = std::min({cpuFigure0, mx, cpuPeak});
      ent = std::min(R, mx);
      break;
   case 3:
      cpuBase();
      mx = std::min(cpuFigure0, mx);
      if (staysPut) {
         // Equal minimum, maximum and entitlement leave no room, so distribution has nothing to
         // add to this VM.
         mx = mn = ent = std::min(mx, R);
         out.cap = Clamp32(std::min(mx, cpuPeak));
      } else {
         if (options.BoolOption(KaspOptions::kCapRpCpuReservationAtDemand) && mx > std::max(R, cpuPeak)) {
            // Trims the maximum to demand but not below the reservation. With an earlier figure of
            // 3000, R 1000 and demand 1500 it becomes 1500; without the option it stays 3000 and
            // 1500 serves only as the cap of the first pass.
            mx = std::max(R, cpuPeak);
         }
         ent = std::min(mx, R);
         out.cap = Clamp32(std::min(mx, cpuPeak));
      }
      break;
   case 4:
      cpuBase();
      mx = std::min({cpuFigure0, mx, std::max<int64_t>(cpuPeak, vm.cpuStandby)});
      ent = std::min(R, mx);
      break;
   case 5:
      out.active = static_cast<float>(vm.memFigure48);
      out.idleTax = tax;
      memBase();
      if (staysPut) {
         mx = mn = ent = std::min<int64_t>(mx, model._memSizeMb);
         break;
      }
      // An override below the real overhead must not push the minimum under reservation plus O.
      mn = std::max(mn, Rm + O);
      {
         uint64_t current = vm.GetCurrentHost();
         uint64_t target = vm.targetHostId;
         KaspHost *from = domain ? domain->FindHost(current) : nullptr;
         KaspHost *to = domain ? domain->FindHost(target) : nullptr;
         // A VM that the model already places on its target is not treated as moving.
         bool sameInModel = model._state == kKaspHasTarget && current == target;
         if (vm.state == kKaspHasTarget && from && to && !sameInModel) {
            // A moving VM may need more on the target than its growth figure suggests, so the
            // larger of the two sets the ceiling. If either host is unknown or there is no domain,
            // the branch below is used.
            int64_t need = module->GetMemoryNeedOnHost(model, from, to, static_cast<int32_t>(G));
            mx = std::min(mx, std::max({Rm + O + G, Rm + need, mn}));
         } else {
            mx = std::min(mx, std::max(Rm + O + G, mn));
         }
      }
      ent = std::min(mx, mn);
      break;
   case 6:
      out.active = static_cast<float>(vm.memDemand + static_cast<int64_t>(vm.memStat));
      out.idleTax = options.BoolOption(KaspOptions::kAllowIdleTaxMemLimits) ? tax : 0.0f;
      memBase();
      // The kind 5 result is the floor here, so memory granted as reservation is not taken back by
      // this kind unless the maximum is lower.
      mn = std::max(mn, memFigure5);
      ent = std::min(mn, mx);
      break;
   case 7:
      memBase();
      break;
   case 9: {
      out.active = static_cast<float>(vm.memDemand);
      out.idleTax = tax;
      memBase();
      int64_t t = O + memIdleDemand + G;
      if (staysPut) {
         // The VM is pinned to its kind 5 amount, and the cap can only be that or less.
         mx = mn = ent = memFigure5;
         out.cap2 = Clamp32(std::min(t, memFigure5));
         break;
      }
      mn = memFigure5;
      mx = std::min(mx, memFigure6);
      if (options.BoolOption(KaspOptions::kCapRpMemReservationAtDemand) && mx > std::max(mn, t)) {
         mx = std::max(mn, t);
      }
      ent = std::min(mn, mx);
      // The cap is demand including overhead and growth. The capped pass fills children to it
      // before any of them goes on towards mx.
      out.cap2 = Clamp32(std::min(t, mx));
      break;
   }
   default: {  // 8 and 10
      int64_t c = kind == 8 ? memIdleDemand : std::max<int64_t>(memIdleDemand, vm.memStandby);
      out.active = static_cast<float>(kind == 8 ? vm.memDemand : c);
      out.idleTax = tax;
      memBase();
      // A VM that stays put gets a maximum of 0 and therefore no entitlement in these kinds. For
      // the others demand replaces the configured limit, with kind 10 taking the larger of demand
      // and standby.
      mx = staysPut ? 0 : std::min(std::max(O + G, Ostar) + c, mx);
      mn = memFigure5;
      mx = std::min(memFigure6, mx);
      ent = std::min(mn, mx);
      break;
   }
   }
   out.max = Clamp32(mx);
   out.min = Clamp32(mn);
   out.entitled = Clamp32(ent);
   rec = out;
}

// Subgroups are summed before their records are read, since their own max and entitled change in
// the process.
void KaspRebalanceAlgorithm::Aggregate(KaspRebalGroup &group, uint32_t kind) {
   int64_t sumMax = 0, sumEnt = 0, sumCap = 0;
   float sumActive = 0.0f;
   for (const auto &child : group.children) {
      if (auto *sub = NodeAs<KaspRebalGroup>(child.GetPtr())) {
         Aggregate(*sub, kind);
      }
      KaspAllocation *block = KaspAllocationOf(*child);
      if (!block) {
         continue;
      }
      const KaspAllocRecord &c = GetAllocationRecord(*block, kind);
      // Saturates at each step, so several unlimited children still add up to exactly kU.
      sumMax = std::min(sumMax + c.max, kU);
      sumEnt += c.entitled;
      sumCap += kind == 3 ? c.cap : c.cap2;
      sumActive += c.active;
   }
   KaspAllocRecord &rec = GetAllocationRecord(group.allocation, kind);
   // Kind 5 keeps the group's own maximum, so a reservation can exceed what the children can take.
   if (kind == 5) {
      rec.entitled = Clamp32(std::min<int64_t>(std::max<int64_t>(rec.min, sumEnt), rec.max));
   } else {
      // A pool can use no more than its children can. With child maxima of 3000, limit 5000,
      // reservation 4000 and child entitlements of 2500, max becomes 3000 and entitled 3000. A
      // pool without children ends at 0.
      rec.max = Clamp32(std::min<int64_t>(sumMax, rec.max));
      rec.entitled = Clamp32(std::min<int64_t>(rec.max, std::max<int64_t>(rec.min, sumEnt)));
   }
   if (kind == 3) {
      rec.cap = Clamp32(std::min<int64_t>(sumCap, rec.max));
   } else if (kind == 9) {
      rec.active = sumActive;
      rec.cap2 = Clamp32(std::min<int64_t>(sumCap, rec.max));
   } else if (kind == 0 || kind == 5 || kind == 6 || kind == 8) {
      rec.active = sumActive;
   }
}

// Kinds 0 and 6 ignore capacity and show what each node would get if only limits and shares
// applied. Kinds 3 and 9 keep the sum from Aggregate, so the root adds nothing beyond it. The
// remaining kinds are bounded by the total capacity.
void KaspRebalanceAlgorithm::SetRootRecord(uint32_t kind) {
   KaspAllocRecord &rec = GetAllocationRecord(rootGroup->allocation, kind);
   if (kind == 0 || kind == 6) {
      rec.entitled = KaspUnlimited;
   } else if (kind != 3 && kind != 9) {
      int64_t capacity = totalCapacity[IsCpuKind(kind) ? kKaspCpu : kKaspMem];
      rec.entitled = Clamp32(std::min<int64_t>(rec.max, capacity));
   }
}

void KaspRebalanceAlgorithm::Distribute(KaspRebalGroup &group, uint32_t kind) {
   // Without the flag these two kinds stop here and keep the values Aggregate left.
   if ((kind == 4 || kind == 10) && !domainFlag) {
      return;
   }
   // The group's entitlement must be final at this point, set by SetRootRecord or by the parent's
   // call. The children still hold their aggregated starting values, and only the difference is
   // handed out.
   const KaspAllocRecord &own = GetAllocationRecord(group.allocation, kind);
   std::vector<KaspAllocRecord *> children;
   for (const auto &child : group.children) {
      if (KaspAllocation *block = KaspAllocationOf(*child)) {
         children.push_back(&GetAllocationRecord(*block, kind));
      }
   }
   if (own.entitled == KaspUnlimited) {
      for (KaspAllocRecord *c : children) {
         c->entitled = c->max;
      }
   } else if (!children.empty()) {
      int64_t sumEnt = 0, room = 0, totalShares = 0;
      for (const KaspAllocRecord *c : children) {
         sumEnt += c->entitled;
         room += static_cast<int64_t>(c->max) - c->entitled;
         totalShares = std::min<int64_t>(totalShares + c->shares, INT32_MAX);
      }
      room = std::min(room, kU);
      int64_t rem = own.entitled - sumEnt;
      if (children.size() == 1) {
         // A lone child needs no ranking. The remainder can be negative when the group's limit is
         // below the child's start: own 800 against a child at 1000 brings it down to 800.
         children[0]->entitled = Clamp32(children[0]->entitled + std::min(room, rem));
      } else if (room <= rem) {
         for (KaspAllocRecord *c : children) {
            c->entitled = c->max;
         }
      } else {
         // These are the kinds whose priority key has no idle tax. Their bulk goes out in
         // proportion to shares, and the heap passes settle what remains.
         bool firstAllotment = kind == 1 || kind == 2 || kind == 3 || kind == 4 || kind == 7 || kind == 10;
         if (firstAllotment) {
            // Shares are taken from the starting amount, so the result does not depend on child
            // order. What a child already has counts towards its share: with 1000 to give, shares
            // 1 to 3 and children at 100 and 0, the targets are 250 and 750, the grants 150 and
            // 750, and 100 is left for the passes.
            int64_t pool = rem;
            for (KaspAllocRecord *c : children) {
               int64_t share = totalShares != 0 ? pool * c->shares / totalShares
                                                : pool / static_cast<int64_t>(children.size());
               int64_t target = std::min<int64_t>(share, kind == 3 ? c->cap : c->max);
               int64_t grant = target - c->entitled;
               if (grant > 0) {
                  c->entitled = Clamp32(target);
                  // The total of shares saturates at INT32_MAX, so proportional parts could add up
                  // to more than the pool; the remainder is kept from going negative.
                  rem = std::max<int64_t>(rem - grant, 0);
               }
            }
         }
         // The heap is filled after the first allotment so that its keys reflect those grants.
         Heap heap;
         for (size_t i = 0; i < children.size(); ++i) {
            heap.push({PriorityKey(*children[i], kind), i});
         }
         if (kind == 3 || kind == 9) {
            // Children are first brought up to their demand caps; the pass below then spends what
            // is left up to their maxima.
            Pass(heap, children, kind, true, rem);
         }
         Pass(heap, children, kind, false, rem);
      }
   }
   // Subgroups come last because each one divides the entitlement it has just received.
   for (const auto &child : group.children) {
      if (auto *sub = NodeAs<KaspRebalGroup>(child.GetPtr())) {
         Distribute(*sub, kind);
      } else if (auto *vm = NodeAs<KaspRebalVm>(child.GetPtr())) {
         if (domainFlag && (kind == 4 || kind == 10)) {
            uint32_t plain = kind == 4 ? 2 : 8;
            const KaspAllocation &block = vm->allocation;
            // If allowing for standby demand left the VM with less than the plain kind, say 1000
            // against 1200, its flag is cleared. This code does not set the flag, so it must hold
            // its starting value before the kinds are run.
            if (GetAllocationRecord(block, plain).entitled > GetAllocationRecord(block, kind).entitled) {
               vm->hasProactiveDemand = false;
            }
         }
      }
   }
}
