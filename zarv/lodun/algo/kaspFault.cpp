/*
 * Collects placement faults in a map nested by reason, VM and host, builds the fault objects for
 * resource shortages, and finds the most heavily demanded of five resources. Every write to the
 * map goes through Add, also those of CopyFrom and MergeFrom, so the last entry for a given
 * reason, VM and host wins. Log walks the map in key order, turns codes and ids into names, and
 * leaves the detail line to each entry's argument.
 */
#include "zarv/lodun/algo/kaspFault.h"

#include "tamsk/tamskTypes.h"
#include "zarv/lodun/algo/kaspAlloc.h"
#include "zarv/lodun/algo/kaspLog.h"
#include "zarv/lodun/algo/kaspObject.h"

namespace {

// The position of a name is its reason code, so powerOnVm must stay at 11, checkResource at 12 and
// INVALID at 46 to agree with the header's constants. A name inserted in the middle shifts all
// codes after it.
const char *const kReasonNames[] = {
   "shareSetup",
   "reservationCpu",
   "reservationMem",
   "hostMaint",
   "enterStandby",
   "antiAffin",
   "jointAffin",
   "increaseCapacity",
   "powerSaving",
   "fairnessMemAvg",
   "fairnessCpuAvg",
   "powerOnVm",
   "checkResource",
   "unreservedCapacity",
   "increaseAllocation",
   "balanceDatastoreIOLoad",
   "balanceDatastoreSpaceUsage",
   "balanceDatastoreIOPSReservation",
   "vmHostHardAffinity",
   "vmHostSoftAffinity",
   "storagePlacement",
   "datastoreSpaceOutage",
   "virtualDiskJointAffin",
   "virtualDiskAntiAffin",
   "vmDiskAntiAffin",
   "datastoreMaint",
   "iolbDisabledInternal",
   "bookmarkReason",
   "dedupeBackingCrossed",
   "thinProvBackingShared",
   "xglimovPlacement",
   "additionalStorageMigrationCost",
   "storageProfileMismatch",
   "networkBandwidthReservation",
   "hostInDegradation",
   "hostExitDegradation",
   "maxVmsConstraint",
   "ftConstraints",
   "vmHostAffinityPolicy",
   "vmHostAntiAffinityPolicy",
   "vmAntiAffinityPolicy",
   "vmAffinityPolicy",
   "predictiveLODUN",
   "balanceNetworkBandwidthUsage",
   "balancePelvoUsage",
   "unspecifiedReason",
   "INVALID",
};
// Catches a missing or extra name, which could make KaspReasonName read past the table, but not
// two names that have changed places.
static_assert(sizeof kReasonNames / sizeof kReasonNames[0] == 47);

// A message passes when its level is at most the logger's, so a higher logger level shows more.
bool Shows(int32_t level) { return KaspLogger()->level >= level; }

const char *NameOf(const KaspObject *object) { return object ? object->GetName().c_str() : kKaspNotFoundObject; }

template <class Capacity>
float MaxDemandRatio(const Capacity capacity[5], const uint32_t demand[5], uint32_t &index) {
   // Demand and capacity are unsigned, so no ratio is below 0 and the first resource always beats
   // -1. That is why index is written on every call.
   float best = -1.0f;
   for (uint32_t i = 0; i < 5; ++i) {
      // Avoids dividing by zero: demand on a resource without capacity counts as 2^31, while no
      // demand on no capacity counts as 0. Capacity 0 with demand 5 thus gives 2147483648, and 0
      // with 0 gives 0.
      float ratio = capacity[i] == 0 ? (demand[i] == 0 ? 0.0f : 2147483648.0f)
                                     : static_cast<float>(demand[i]) / static_cast<float>(capacity[i]);
      // The strict comparison keeps the earlier resource when two ratios are equal.
      if (ratio > best) {
         best = ratio;
         index = i;
      }
   }
   return best;
}

}  // namespace

// The extern declaration in the header gives this constant external linkage; a namespace-scope
// const is otherwise private to its source file.
const char *const kKaspNotFoundObject = "NotFoundObject";

// Codes outside the table come only from damaged input; they read as the invalid reason.
const char *KaspReasonName(int32_t code) {
   return code >= 0 && code <= kKaspReasonInvalid ? kReasonNames[code] : kReasonNames[kKaspReasonInvalid];
}

// Writes the type name alone; the rule kind and the two VM ids do not reach the log.
void RuleInfoArgument::Log(int32_t level) const {
   if (Shows(level)) {
      Brask::Service::Log(KaspLogger(), level, "RuleInfoArgument");
   }
}

void ResourceFaultArgument::Log(int32_t level) const {
   if (Shows(level)) {
      Brask::Service::Log(KaspLogger(), level, "ResourceFaultArgument: %1 %2", first, second);
   }
}

void KaspFaultMap::Add(int32_t reason, uint64_t vmId, uint64_t hostId, const KaspFaultEntry &entry) {
   // The subscripts create the reason and VM levels when they are missing, and the assignment
   // replaces both fault and argument, even with null ones.
   _reasons[reason][vmId][hostId] = entry;
}

// Uses find at both levels so that a lookup adds no empty levels. The pointer refers into the map
// itself: later calls to Add leave it valid, but it ends with the map.
const KaspFaultMap::HostMap *KaspFaultMap::Find(int32_t reason, uint64_t vmId) const {
   auto r = _reasons.find(reason);
   if (r == _reasons.end()) {
      return nullptr;
   }
   auto v = r->second.find(vmId);
   return v == r->second.end() ? nullptr : &v->second;
}

// On a miss at any level out is left as it was, so the caller must check the result before reading
// it.
bool KaspFaultMap::Get(int32_t reason, uint64_t vmId, uint64_t hostId, KaspFaultEntry &out) const {
   const HostMap *hosts = Find(reason, vmId);
   if (!hosts) {
      return false;
   }
   auto h = hosts->find(hostId);
   if (h == hosts->end()) {
      return false;
   }
   out = h->second;
   return true;
}

// A key that other lacks leaves this map unchanged, including an entry already held under that
// key.
void KaspFaultMap::CopyFrom(const KaspFaultMap &other, int32_t reason, uint64_t vmId, uint64_t hostId) {
   KaspFaultEntry entry;
   if (other.Get(reason, vmId, hostId, entry)) {
      Add(reason, vmId, hostId, entry);
   }
}

// Where both maps hold the same reason, VM and host, the entry of other replaces the one here; the
// remaining entries are kept.
void KaspFaultMap::MergeFrom(const KaspFaultMap &other) {
   for (const auto &[reason, vms] : other._reasons) {
      for (const auto &[vmId, hosts] : vms) {
         for (const auto &[hostId, entry] : hosts) {
            Add(reason, vmId, hostId, entry);
         }
      }
   }
}

// Counts host entries, not VMs: one VM that failed on three hosts for the same reason adds 3.
uint32_t KaspFaultMap::CountExcept(int32_t reason) const {
   uint32_t count = 0;
   for (const auto &[r, vms] : _reasons) {
      if (r == reason) {
         continue;
      }
      for (const auto &[vmId, hosts] : vms) {
         count += static_cast<uint32_t>(hosts.size());
      }
   }
   return count;
}

void KaspFaultMap::Log(const KaspObjectFinder &domain, int32_t level) const {
   for (const auto &[reason, vms] : _reasons) {
      for (const auto &[vmId, hosts] : vms) {
         for (const auto &[hostId, entry] : hosts) {
            if (Shows(level)) {
               Brask::Service::Log(KaspLogger(), level, "KaspFault: reason %1, vm %2, host %3, fault %4",
                                   KaspReasonName(reason), NameOf(domain.FindVm(vmId)), NameOf(domain.FindHost(hostId)),
                                   Pektra::ValueArg(entry.fault.GetPtr()));
               // The "none" line belongs to the check on the level, so a hidden entry without an
               // argument writes nothing at all.
               if (!entry.argument) {
                  Brask::Service::Log(KaspLogger(), level, "FaultArgument: none");
                  continue;
               }
            }
            if (entry.argument) {
               // Stands outside the level check because each argument's Log makes the same check
               // itself.
               entry.argument->Log(level);
            }
         }
      }
   }
}

// The two amounts go only into CPU and memory faults; for disk and the remaining resources they
// are dropped. The old reference in fault is replaced in every branch.
void KaspMakeResourceFault(uint32_t resource, int64_t unreserved, int32_t requested,
                           Brask::Ref<Pektra::MethodFault> &fault) {
   if (resource == kKaspCpu) {
      auto cpu = Brask::MakeRef<Tamsk::Fault::InsufficientCpuResourcesFault>();
      cpu->unreserved = unreserved;
      cpu->requested = requested;
      fault = cpu;
   } else if (resource == kKaspMem) {
      auto mem = Brask::MakeRef<Tamsk::Fault::InsufficientMemoryResourcesFault>();
      mem->unreserved = unreserved;
      mem->requested = requested;
      fault = mem;
   } else if (resource == kKaspDisk) {
      fault = Brask::MakeRef<Tamsk::Fault::NoDiskSpace>();
   } else {
      fault = Brask::MakeRef<Tamsk::Fault::InsufficientResourcesFault>();
   }
}

float KaspMaxDemandRatio(const uint32_t capacity[5], const uint32_t demand[5], uint32_t &index) {
   return MaxDemandRatio(capacity, demand, index);
}

float KaspMaxDemandRatio(const uint64_t capacity[5], const uint32_t demand[5], uint32_t &index) {
   return MaxDemandRatio(capacity, demand, index);
}
