/*
 * Picks allocation records by kind, flattens a consumer into the VMs it stands for, and decides
 * whether a consumer may go onto a host. MemberVms recurses through members until it reaches
 * consumers of the VM kind. CheckPlacement changes neither the consumer nor the host; fault is
 * written on refusal and left as it was on success.
 */
#include "zarv/lodun/algo/kaspResourceConsumer.h"

#include "tamsk/tamskTypes.h"
#include "zarv/lodun/algo/kaspRebalHost.h"
#include "zarv/lodun/algo/kaspRebalVm.h"

KaspAllocRecord &GetAllocationRecord(KaspAllocation &block, uint32_t kind) {
   // Larger kinds share the last record: 42 gives records[10], just as 10 does, so the index stays
   // inside the 11 entries.
   return block.records[kind > 9 ? 10 : kind];
}

const KaspAllocRecord &GetAllocationRecord(const KaspAllocation &block, uint32_t kind) {
   return block.records[kind > 9 ? 10 : kind];
}

std::vector<KaspRebalVm *> KaspResourceConsumerInfo::MemberVms() const {
   std::vector<KaspRebalVm *> out;
   if (GetKind() == kKaspConsumerVm) {
      // A consumer of the VM kind that is not a KaspRebalVm yields an empty list, so a caller must
      // not count on one entry.
      if (auto *self = dynamic_cast<KaspRebalVm *>(const_cast<KaspResourceConsumerInfo *>(this))) {
         out.push_back(self);
      }
      return out;
   }
   for (const auto &member : members) {
      for (KaspRebalVm *vm : member->MemberVms()) {
         out.push_back(vm);
      }
   }
   return out;
}

bool CheckPlacement(const KaspResourceConsumerInfo &consumer, const KaspRebalHost &host,
                    const KaspIdSet &compatibleHosts, const KaspIdSet &incompatibleVms,
                    const KaspIdSet &migrationConflicts, bool pinned, KaspFaultEntry &fault) {
   uint64_t hostId = host.GetId();
   if (pinned && consumer.GetCurrentHost() != hostId) {
      fault = {Brask::MakeRef<Tamsk::Fault::LodunDisabledOnVm>(), nullptr};
      return false;
   }
   if (compatibleHosts.count(hostId) == 0) {
      fault = {Brask::MakeRef<Tamsk::Fault::LodunGlimovIncompatibleFault>(), nullptr};
      return false;
   }
   if (!incompatibleVms.empty()) {
      uint64_t other = host.FirstCommonHost(incompatibleVms);
      if (other != kKaspNoId) {
         // For a group, the fault names the first member, by ascending id, that lists other as
         // incompatible; if no member does, vmId stays kKaspNoId.
         uint64_t vmId = kKaspNoId;
         if (consumer.GetKind() == kKaspConsumerVm) {
            vmId = consumer.GetId();
         } else {
            for (const auto &member : consumer.members) {
               if (member->GetIncompatibleVms().count(other) != 0) {
                  vmId = member->GetId();
                  break;
               }
            }
         }
         fault = {Brask::MakeRef<Tamsk::Fault::RuleViolation>(), Brask::MakeRef<RuleInfoArgument>(1, vmId, other)};
         return false;
      }
   }
   if (!migrationConflicts.empty() && host.FirstCommonHost(migrationConflicts) != kKaspNoId) {
      fault = {Brask::MakeRef<Tamsk::Fault::LodunGlimovIncompatibleFault>(), nullptr};
      return false;
   }
   return true;
}
