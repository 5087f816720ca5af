/*
 * Turns the optional CPU and memory settings of a resource config into plain blocks with set
 * flags, works out shares from them, and writes and reads them as tab-separated text. The
 * constructor sends each half of the config through ConvertBlock, and GetShares later combines the
 * stored level with a number of units. Dump and Read depend on the same lines in the same order,
 * so a change to one needs the same change in the other. The process-wide switch for scaling
 * shares is read during construction, so flipping it later leaves existing objects as they are.
 */
#include "zarv/lodun/algo/kaspAlloc.h"

#include <atomic>

#include "tamsk/lib/brask/main/panic.h"
#include "zarv/lodun/algo/kaspDump.h"

namespace {

std::atomic<bool> gScaleDescendantsShares{false};

// Two empty values are equal. The values are compared only when both are present, so an empty
// optional is never dereferenced.
bool SameOptional(const auto &a, const auto &b) { return a.has_value() == b.has_value() && (!a || *a == *b); }

bool SameAllocation(const KaspResourceAllocationSpec &a, const KaspResourceAllocationSpec &b) {
   // Missing shares compare equal to an explicit 0 at the normal level, which matches ConvertBlock
   // storing the normal level when none are given.
   KaspSharesSpec none{0, kKaspSharesNormal};
   const KaspSharesSpec &sa = a.shares ? *a.shares : none;
   const KaspSharesSpec &sb = b.shares ? *b.shares : none;
   return SameOptional(a.reservation, b.reservation) && a.expandableReservation == b.expandableReservation &&
          SameOptional(a.limit, b.limit) && SameOptional(a.overheadLimit, b.overheadLimit) && sa == sb;
}

// Writes just the settings that are present, so the others keep the block's initial values and
// their flags stay off.
void ConvertBlock(const KaspResourceAllocationSpec &spec, KaspAlloc::Block &block) {
   if (spec.reservation) {
      block.reservationSet = true;
      block.reservation = static_cast<int32_t>(*spec.reservation);
   }
   if (spec.expandableReservation) {
      block.expandable = *spec.expandableReservation ? 1 : 0;
   }
   // A narrowed -1 is the API's way of saying unlimited.
   if (spec.limit && static_cast<int32_t>(*spec.limit) != -1) {
      block.limitSet = true;
      block.limit = static_cast<int32_t>(*spec.limit);
   }
   if (spec.overheadLimit && static_cast<int32_t>(*spec.overheadLimit) != -1) {
      block.overheadLimitSet = true;
      block.overheadLimit = static_cast<int32_t>(*spec.overheadLimit);
   }
   if (spec.shares) {
      block.shares = spec.shares->shares;
      block.sharesLevel = spec.shares->level;
   } else {
      block.sharesLevel = kKaspSharesNormal;
   }
}

void DumpBlock(const KaspAlloc::Block &b, FILE *file) {
   // Expandable has three states: 0, 1 and anything else for unset. Unset fields are written as a
   // 0 flag and a 0 value, so the line always has eight numbers.
   bool expandableSet = b.expandable == 0 || b.expandable == 1;
   fprintf(file, "ResourceAllocationInfo\t%u\t%d\t%u\t%u\t%u\t%d\t%u\t%d\n", b.reservationSet ? 1u : 0u,
           b.reservationSet ? b.reservation : 0, expandableSet ? 1u : 0u,
           expandableSet ? static_cast<unsigned>(b.expandable) : 0u, b.limitSet ? 1u : 0u, b.limitSet ? b.limit : 0,
           b.overheadLimitSet ? 1u : 0u, b.overheadLimitSet ? b.overheadLimit : 0);
   fprintf(file, "SharesInfo\t%d\t%d\n", b.shares, b.sharesLevel);
}

bool ReadBlock(KaspAlloc::Block &b, FILE *file) {
   int32_t v[8];
   int32_t shares, level;
   // Everything is parsed into locals first, so b is untouched on failure. The level is checked
   // here because GetShares panics on one it does not know.
   if (!KaspDump::Scan(file, "ResourceAllocationInfo\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\n", &v[0], &v[1], &v[2], &v[3],
                       &v[4], &v[5], &v[6], &v[7]) ||
       !KaspDump::Scan(file, "SharesInfo\t%d\t%d\n", &shares, &level) || level < kKaspSharesLow ||
       level > kKaspSharesCustom) {
      return false;
   }
   b.reservationSet = v[0] != 0;
   b.reservation = b.reservationSet ? v[1] : 0;
   // Restores the third state: a flag of 0 becomes -1, which DumpBlock writes as unset again.
   b.expandable = v[2] == 0 ? -1 : (v[3] != 0 ? 1 : 0);
   b.limitSet = v[4] != 0;
   b.limit = b.limitSet ? v[5] : 0;
   b.overheadLimitSet = v[6] != 0;
   b.overheadLimit = b.overheadLimitSet ? v[7] : 0;
   b.shares = shares;
   b.sharesLevel = level;
   return true;
}

}  // namespace

bool KaspResourceConfigSpec::Equals(const KaspResourceConfigSpec &a, const KaspResourceConfigSpec &b) {
   return SameAllocation(a.cpuAllocation, b.cpuAllocation) && SameAllocation(a.memoryAllocation, b.memoryAllocation);
}

void KaspSetScaleDescendantsSharesEnabled(bool enabled) { gScaleDescendantsShares = enabled; }

// Needs both the switch and the exact text in the config. A missing text counts as no.
bool KaspShouldScaleDescendantsShares(const KaspResourceConfigSpec &config) {
   return gScaleDescendantsShares && config.scaleDescendantsShares &&
          *config.scaleDescendantsShares == "scaleCpuAndMemoryShares";
}

KaspAlloc::KaspAlloc(const KaspResourceConfigSpec &config, bool isEmpty, uint64_t changeVersion)
    : empty(isEmpty), version(changeVersion) {
   ConvertBlock(config.cpuAllocation, blocks[kKaspCpu]);
   ConvertBlock(config.memoryAllocation, blocks[kKaspMem]);
   bool scale = KaspShouldScaleDescendantsShares(config);
   blocks[kKaspCpu].scaleDescendantsShares = scale;
   blocks[kKaspMem].scaleDescendantsShares = scale;
}

void KaspAlloc::InitDefaults() {
   empty = false;
   version = UINT64_MAX;
   for (Block &b : blocks) {
      // Resets the whole block first, so no earlier limit or flag survives.
      b = Block();
      b.reservationSet = true;
      b.expandable = 1;
   }
   blocks[kKaspCpu].shares = 4000;
   blocks[kKaspMem].shares = 163840;
}

// Any resource other than CPU is treated as memory. Custom shares ignore units, while the other
// levels multiply: 2 units of CPU give 1000, 2000 or 4000 at low, normal and high, and 1024 units
// of memory give 10240 at normal.
uint32_t KaspAlloc::GetShares(uint32_t resource, uint32_t units) const {
   const Block &b = blocks[resource == kKaspCpu ? kKaspCpu : kKaspMem];
   uint32_t perUnit = resource == kKaspCpu ? 1000 : 10;
   switch (b.sharesLevel) {
   case kKaspSharesCustom:
      return static_cast<uint32_t>(b.shares);
   case kKaspSharesLow:
      return perUnit / 2 * units;
   case kKaspSharesNormal:
      return perUnit * units;
   case kKaspSharesHigh:
      return perUnit * 2 * units;
   default:
      Panic("NOT_REACHED %s:%d\n", "lodun/algo/kaspAlloc", __LINE__);
   }
}

void KaspAlloc::Dump(FILE *file) const {
   fprintf(file, "KaspAlloc\n");
   fprintf(file, "ResourceConfigSpec\n");
   DumpBlock(blocks[kKaspCpu], file);
   DumpBlock(blocks[kKaspMem], file);
   fprintf(file, "empty\t%d\t%lu\n", empty ? 1 : 0, static_cast<unsigned long>(version));
}

bool KaspAlloc::Read(FILE *file) {
   int32_t emptyNumber;
   uint64_t changeVersion;
   // Works on copies, so a failure in a later line leaves both blocks unchanged. Starting from the
   // current blocks also keeps scaleDescendantsShares, which is not part of the text.
   Block cpu = blocks[kKaspCpu], mem = blocks[kKaspMem];
   if (!KaspDump::Scan(file, "KaspAlloc\n") || !KaspDump::Scan(file, "ResourceConfigSpec\n") || !ReadBlock(cpu, file) ||
       !ReadBlock(mem, file) || !KaspDump::Scan(file, "empty\t%d\t%lu\n", &emptyNumber, &changeVersion)) {
      return false;
   }
   blocks[kKaspCpu] = cpu;
   blocks[kKaspMem] = mem;
   if (emptyNumber != 0) {
      empty = true;
   }
   version = changeVersion;
   return true;
}
