// Which VMs of a batch the local engine tries to place and how they enter the balancing model:
// the per-entry checks, the file access of VMs on distributed storage and the restart-priority
// order with its readiness tiers (steps shared with the placement service), the fault-tolerance
// secondaries built from their primaries, the partners of reserve-failover requests, and the
// cluster's rules as host preferences and VM relations.

#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tamsk/tamskTypes.h"
#include "vask/vaskTypes.h"
#include "zarv/lodun/algo/kaspDomain.h"
#include "zarv/lodun/algo/kaspDomainStats.h"
#include "zarv/lodun/algo/kaspVm.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/interfaces/clusterManager.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"
#include "zarv/vask/ravik/placement/localKaspWrapperPlacementEngine.h"
#include "zarv/vask/ravik/placement/placementDataSource.h"
#include "zarv/vask/ravik/placement/placementManager.h"
#include "zarv/vask/ravik/placement/placementPreparationSteps.h"
#include "zarv/vask/ravik/vmcp/vmcpVmReservationManager.h"

namespace Vask {
namespace Placement {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using VmStatus = Vask::NotPlacedVmInfo::VmStatus;

namespace {

const char kPrepareSecondary[] = "KaspPE::PrepareSecondaryVmObject";
const char kAddToBePlaced[] = "KaspPE::AddToBePlacedVmsToSnapshot";

// For these two types the request names the primary, while the VM that gets placed is its partner.
// AddToBePlacedVmsToSnapshot therefore swaps in a secondary record for them and keeps reporting
// results under the primary's id.
bool IsSecondaryType(const std::string &type) { return type == "FtRestartSecondary" || type == "FtReserveSecondary"; }

// Builds a default fault of the given class and files it with the VM's status and request type,
// for refusals that need no detail beyond the fault class. The local reference keeps the fault
// alive during the call.
template <class Fault>
void Record(const std::string &vmId, VmStatus status, const std::string &type,
            LocalKaspWrapperPlacementEngine::NotPlacedList &notPlaced) {
   Ref<Pektra::MethodFault> fault(new Fault());
   MakeNotPlacedVmInfo(vmId, status, type, fault.GetPtr(), notPlaced);
}

// The compatible hosts of the partner for a live move, less every host it is registered on: an FT
// VM never shares a host with its partner.
void PartnerHosts(LocalKaspWrapperPlacementEngine &engine, const Inventory::Vm &partner,
                  const LocalKaspWrapperPlacementEngine::KaspHostTable &hosts, std::unordered_set<std::string> &out) {
   // The partner is wrapped in a one-element list to reuse the batch query. The const_cast only
   // satisfies the list's element type, since ComputeCompatibleHosts reads nothing but the id.
   LocalKaspWrapperPlacementEngine::CompatibleHostTable compatible;
   engine.ComputeCompatibleHosts({Ref<Inventory::Vm>(const_cast<Inventory::Vm *>(&partner))}, hosts, false, compatible);
   // The whole set is replaced, so whatever the caller held for this VM before is gone. A partner
   // without compatible hosts has no key in the table, and the lookup then yields an empty set.
   out = compatible[partner.id];
   std::unordered_set<std::string> registered;
   partner.GetHostIds(registered);
   for (const std::string &host : registered) {
      out.erase(host);
   }
}

// The ids of a rule's or a group's references.
std::vector<std::string> IdsOf(const Pektra::DataArray<Pektra::MoRef> *vms) {
   // A null array gives an empty list and null elements are skipped, so the result can be shorter
   // than the array and positions need not match.
   std::vector<std::string> ids;
   if (vms != nullptr) {
      for (uint32_t i = 0; i < vms->GetLength(); ++i) {
         if (const Pektra::MoRef *vm = vms->Get(i)) {
            ids.push_back(vm->GetId());
         }
      }
   }
   return ids;
}

}  // namespace

// Sorts the batch's entries into VMs to place and refusals. vms is emptied first, while types and
// notPlaced are only added to. An entry that passes the checks enters vms and types together,
// which lets later steps look up a VM's request type by its id.
void LocalKaspWrapperPlacementEngine::CollectVmsToPlace(KaspSpi &spi, const Batch &batch, bool snapshotValid,
                                                        const VmIdSet &cancelled, NotPlacedList &notPlaced,
                                                        TypeTable &types, VmList &vms) {
   vms.clear();
   std::unordered_map<std::string, bool> accessible;
   // Runs once for the whole batch ahead of the loop, so the per-entry check below is a plain
   // table lookup.
   CheckVmFileAccess(batch, accessible);
   Ref<Vask::Cluster::ClusterManager> cluster = Vask::Cluster::ClusterManager::Get();
   const bool pelvo = cluster && cluster->IsPelvoEnabled();
   std::unordered_set<std::string> seen;
   for (const Ref<Vask::PlacementRequest> &request : batch) {
      if (!request->entries) {
         continue;
      }
      for (uint32_t i = 0; i < request->entries->GetLength(); ++i) {
         const Vask::PlacementRequestEntry *entry = request->entries->Get(i);
         // The first entry for a VM wins and later ones are dropped without a record. If a batch
         // lists A as VmFailover and then as VmReservation, only VmFailover is checked and stored.
         if (entry == nullptr || !seen.insert(entry->vmCfgPath).second) {
            continue;
         }
         const std::string &vmId = entry->vmCfgPath;
         auto access = accessible.find(vmId);
         // An id missing from the access table passes; only an explicit false refuses the VM, and
         // only while the cluster manager exists and reports the feature enabled.
         if (pelvo && access != accessible.end() && !access->second) {
            Log(kLogVerbose, "VM %1 is not currently accessible", vmId);
            Record<Tamsk::Fault::CannotAccessVmConfig>(vmId, VmStatus::VmInaccessible, entry->type, notPlaced);
            continue;
         }
         // Without a usable snapshot nothing can be placed, yet each remaining entry still gets
         // its own record. The test follows the access check so that an inaccessible VM keeps its
         // more specific status.
         if (!snapshotValid) {
            Record<Tamsk::Fault::InvalidState>(vmId, VmStatus::VmCannotPlace, entry->type, notPlaced);
            continue;
         }
         Ref<Pektra::MethodFault> fault;
         Ref<Inventory::Vm> vm;
         if (!CheckVmToPlace(spi, vmId, entry->type, fault, vm)) {
            MakeNotPlacedVmInfo(vmId, VmStatus::InvalidRequest, entry->type, fault.GetPtr(), notPlaced);
            continue;
         }
         vms.push_back(vm);
         types[vmId] = entry->type;
      }
   }
   // Ordering needs the complete type table, so it waits until all requests are read. It also
   // receives notPlaced and can add refusals of its own.
   ProcessRestartPriority(types, cancelled, vms, notPlaced);
}

// Gathers the ids of all requests into a single check, fills the table the caller consults, and
// passes resulting faults to the placement manager when there is one.
void LocalKaspWrapperPlacementEngine::CheckVmFileAccess(const Batch &batch,
                                                        std::unordered_map<std::string, bool> &accessible) {
   std::vector<std::string> vmIds;
   for (const Ref<Vask::PlacementRequest> &request : batch) {
      for (uint32_t i = 0; request->entries && i < request->entries->GetLength(); ++i) {
         if (const Vask::PlacementRequestEntry *entry = request->entries->Get(i)) {
            vmIds.push_back(entry->vmCfgPath);
         }
      }
   }
   // The namespace qualifier is required: inside this member an unqualified call would find the
   // member of the same name and hide the shared function.
   const PreparedFaults faults = Placement::CheckVmFileAccess(vmIds, accessible);
   if (faults.empty()) {
      return;
   }
   Ref<PlacementManager> manager = PlacementManager::GetInstance();
   if (manager) {
      manager->ProcessPlacementFaults(faults);
   }
}

void LocalKaspWrapperPlacementEngine::ProcessRestartPriority(const TypeTable &types, const VmIdSet &cancelled,
                                                             VmList &vms, NotPlacedList &notPlaced) {
   // Ordering and the three readiness calls below all go to the same _ordering object, so
   // readiness state is held there and not in these methods.
   _ordering.Order(*_dataSource, _reservationManager.GetPtr(), types, cancelled, vms, notPlaced);
}

void LocalKaspWrapperPlacementEngine::ApplyReadiness(PriorityTiers &tiers, NotPlacedList &notPlaced) {
   _ordering.ApplyReadiness(*_dataSource, tiers, notPlaced);
}

void LocalKaspWrapperPlacementEngine::UpdateReadiness(const PriorityTiers &tiers) {
   _ordering.UpdateReadiness(*_dataSource, tiers);
}

void LocalKaspWrapperPlacementEngine::AddReadinessEntry(int32_t priority, const std::string &vmId) {
   _ordering.AddReadinessEntry(*_dataSource, priority, vmId);
}

// Asks the data source for all VMs at once, then keeps only hosts present in the given table. A VM
// with no host left gets no key at all, so readers must treat a missing key as an empty set.
void LocalKaspWrapperPlacementEngine::ComputeCompatibleHosts(const VmList &vms, const KaspHostTable &hosts,
                                                             bool restart, CompatibleHostTable &out) {
   out.clear();
   PlacementDataSource::VmSet ids;
   for (const Ref<Inventory::Vm> &vm : vms) {
      ids.insert(vm->id);
   }
   PlacementDataSource::CompatHostSets compatible;
   _dataSource->GetCompatibleHosts(ids, restart, compatible);
   for (const auto &[vmId, list] : compatible) {
      if (!list) {
         continue;
      }
      for (const std::string &host : list->GetValues()) {
         if (hosts.count(host) != 0) {
            out[vmId].insert(host);
         }
      }
   }
}

// Derives the secondary from a copy of the primary, with the pair link turned round. For primary A
// paired with B, the result has id B, points back to A and is powered off; A itself is unchanged.
// On false the refusal is already recorded under the primary's id.
bool LocalKaspWrapperPlacementEngine::PrepareSecondaryVmObject(const std::string &type, const TypeTable &types,
                                                               const KaspHostTable &hosts, const Inventory::Vm &primary,
                                                               NotPlacedList &notPlaced,
                                                               CompatibleHostTable &compatible,
                                                               Ref<Inventory::Vm> &secondary) {
   const std::string secondaryId = primary.ftPairCfg.value;
   // A separate request for the secondary would put the same VM into the model twice, once from
   // each entry, so the request made through the primary is refused.
   if (types.count(secondaryId) != 0) {
      Log(kLogWarning, "[%1] Invalid %2 request for %3 because its secondary has VmFailover request", kPrepareSecondary,
          type, primary.id);
      Record<Tamsk::Fault::InvalidState>(primary.id, VmStatus::InvalidRequest, type, notPlaced);
      return false;
   }
   secondary = primary.Copy();
   secondary->type = Inventory::Vm::kFtSecondary;
   secondary->powerState = Inventory::Vm::kPoweredOff;
   secondary->ftPairCfg = primary.id;
   secondary->id = secondaryId;
   // Stored under the secondary's id because the caller looks hosts up by the id of the VM it
   // finally places, not by the requested one.
   PartnerHosts(*this, primary, hosts, compatible[secondaryId]);
   Log(kLogVerbose, "[%1] Use secondary Vm %2 to create KaspVm to be placed", kPrepareSecondary, secondaryId);
   return true;
}

// Turns the ordered VMs into model VMs, in list order, and adds them to the domain. One refused VM
// does not stop the rest: each refusal skips to the next VM, and out ends up holding just those
// that were added.
void LocalKaspWrapperPlacementEngine::AddToBePlacedVmsToSnapshot(KaspSpi &spi, const VmList &vms,
                                                                 const TypeTable &types, const KaspHostTable &hosts,
                                                                 uint64_t &counter, NotPlacedList &notPlaced,
                                                                 KaspVmList &out) {
   out.clear();
   KaspDomainConfig &domain = *spi.domain;
   CompatibleHostTable compatible;
   // Computed with the restart flag set, for the requested ids. Secondaries and reserve-failover
   // VMs get their entry written later from their partner, using the live-move query instead.
   ComputeCompatibleHosts(vms, hosts, true, compatible);
   const Ref<Vmcp::VmcpVmReservationManagerImpl> &reservations = _reservationManager;
   for (const Ref<Inventory::Vm> &requested : vms) {
      auto typeEntry = types.find(requested->id);
      if (typeEntry == types.end()) {
         continue;
      }
      const std::string &type = typeEntry->second;
      // For all but the secondary types this is the same object as requested, so changes made
      // through toPlace below are visible in the caller's list too.
      Ref<Inventory::Vm> toPlace = requested;
      if (IsSecondaryType(type)) {
         Ref<Inventory::Vm> secondary;
         if (!PrepareSecondaryVmObject(type, types, hosts, *requested, notPlaced, compatible, secondary)) {
            continue;
         }
         toPlace = secondary;
      }
      if (type == "FtReserveFailover") {
         Ref<Inventory::Vm> partner;
         std::unordered_set<std::string> requestedIds;
         for (const auto &entry : types) {
            requestedIds.insert(entry.first);
         }
         if (!reservations) {
            // Nobody could record why, and a VM without a record would stay being placed.
            Record<Tamsk::Fault::InvalidState>(requested->id, VmStatus::VmCannotPlace, type, notPlaced);
            continue;
         }
         // Both a refusal and a missing partner end the work on this VM. No record is added here;
         // notPlaced is handed to the call for that purpose.
         if (!reservations->ProcessFtReserveFailover(requestedIds, *toPlace, notPlaced, partner) || !partner) {
            continue;
         }
         // Replaces the restart hosts computed above with the partner's, less those the partner is
         // registered on, so the two cannot be given the same host.
         PartnerHosts(*this, *partner, hosts, compatible[toPlace->id]);
      }
      if ((type == "VmReservation" || type == "FtReserveFailover") &&
          toPlace->powerState == Inventory::Vm::kPoweredOn) {
         // The record is the batch's own copy; the inventory keeps the VM as it runs.
         toPlace->powerState = Inventory::Vm::kPoweredOff;
      }
      // A secondary reports under its primary's name; without the primary in the model it would
      // report under its own, which the batch never asked about, and its entry would get neither
      // a host nor a record.
      KaspVm *primaryInModel = IsSecondaryType(type) ? domain.FindVmByName(requested->id) : nullptr;
      // Stays null both when a secondary's primary is absent from the model and when creation
      // fails, so a single check below reports either case.
      Ref<KaspVm> vm;
      if (!IsSecondaryType(type) || primaryInModel != nullptr) {
         vm = CreateKaspVm(kVmToPlace, *toPlace, std::string(), counter, hosts, compatible[toPlace->id], kRootPoolId);
      }
      if (!vm) {
         Log(kLogError, "[%1] Cannot create KaspVm for Vm %2, skipped", kAddToBePlaced, requested->id);
         Record<Tamsk::Fault::InvalidState>(requested->id, VmStatus::VmCannotPlace, type, notPlaced);
         continue;
      }
      // Links the new secondary to its primary by model id, which is why the primary had to be
      // found in the domain first.
      if (primaryInModel != nullptr && vm->_ftInfo) {
         vm->_ftInfo->_enabledVmsInGroup.insert(primaryInModel->GetId());
      }
      // Runs before the VM joins the domain, so any name conflict is dealt with while the domain
      // holds only the other VMs.
      if (reservations) {
         reservations->ResolveDuplicateVmNameForReservation(type, *vm, domain);
      }
      domain.AddVm(vm);
      domain.FindGroup(vm.GetPtr());
      out.push_back(vm);
      // Advances only for a VM that was really added; a skipped one leaves the value for the next
      // VM.
      ++counter;
   }
}

// Must follow AddToBePlacedVmsToSnapshot, because rule members are looked up in the domain and
// compared with the list of VMs it produced. Host rules are applied to the VMs directly, while VM
// relations are collected and handed over together at the end.
void LocalKaspWrapperPlacementEngine::AddRulesToSnapshot(KaspDomainConfig &domain, const KaspHostTable &hosts,
                                                         const KaspVmList &vms) {
   Ref<PlacementManager> manager = PlacementManager::GetInstance();
   Ref<Vask::ConfigInfoEx> config = manager ? manager->GetClusterConfig() : nullptr;
   if (!config || !config->rule || config->rule->GetLength() == 0) {
      return;
   }
   const Vask::ClusterOptions options = manager->GetPolicySettings();
   const bool antiAffinity = options.respectVmVmAntiAffinityRules != 0;
   const bool affinity = options.respectVmVmAffinityRules != 0;
   const bool softAffinity = options.respectVmHostSoftAffinityRules != 0;
   const bool softAntiAffinity = options.respectVmHostSoftAntiAffinityRules != 0;
   if (!antiAffinity && !affinity && !softAffinity && !softAntiAffinity) {
      return;
   }
   std::set<std::string> hostNames;
   for (const auto &entry : hosts) {
      hostNames.insert(entry.first);
   }
   std::set<std::string> vmNames;
   for (const Ref<KaspVm> &vm : vms) {
      vmNames.insert(vm->_agentVmId);
   }
   VmVmRules rules;
   for (uint32_t i = 0; i < config->rule->GetLength(); ++i) {
      Tamsk::Cluster::RuleInfo *rule = config->rule->Get(i);
      // A rule whose enabled flag was never set counts as disabled.
      if (rule == nullptr || !rule->enabled.isSet || !rule->enabled.value) {
         continue;
      }
      auto *hostRule = dynamic_cast<Tamsk::Cluster::VmHostRuleInfo *>(rule);
      if ((softAffinity || softAntiAffinity) && hostRule != nullptr) {
         // A copy: the manager's configuration serves every later batch and other threads read it
         // under the manager's lock, so this batch's options must not change it.
         Ref<Tamsk::Cluster::VmHostRuleInfo> effective(new Tamsk::Cluster::VmHostRuleInfo(*hostRule));
         // At least one soft option is on in this branch, so at most one side is cleared. With
         // affinity off and anti-affinity on, a rule naming both host groups keeps just its
         // anti-affine group.
         if (!softAffinity) {
            effective->affineHostGroupName.Reset();
         } else if (!softAntiAffinity) {
            effective->antiAffineHostGroupName.Reset();
         }
         ApplyVmHostRule(domain, *effective, config->group.GetPtr(), hosts, hostNames, vmNames);
         continue;
      }
      const Pektra::DataArray<Pektra::MoRef> *ruleVms = nullptr;
      bool affine = false;
      auto *affinityRule = dynamic_cast<Tamsk::Cluster::AffinityRuleSpec *>(rule);
      auto *antiAffinityRule = dynamic_cast<Tamsk::Cluster::AntiAffinityRuleSpec *>(rule);
      // A rule whose kind is switched off ends in the final else, as does a host rule when both
      // soft options are off.
      if (affinity && affinityRule != nullptr) {
         ruleVms = affinityRule->vm.GetPtr();
         affine = true;
      } else if (antiAffinity && antiAffinityRule != nullptr) {
         ruleVms = antiAffinityRule->vm.GetPtr();
      } else {
         continue;
      }
      KaspVmsById members;
      bool namesVmToPlace = false;
      for (const std::string &vmId : IdsOf(ruleVms)) {
         // Members already in the model count as well, but a rule is kept only if it names a VM of
         // this batch. With A to be placed and B running, a rule on A and B is kept; one on B and
         // C, both running, is not.
         namesVmToPlace = namesVmToPlace || vmNames.count(vmId) != 0;
         KaspVm *vm = domain.FindVmByName(vmId);
         if (vm == nullptr) {
            continue;
         }
         if (vm->_ftInfo) {
            Log(kLogWarning, "Dropping vm-vm rule for FT vm %1", vmId);
            continue;
         }
         members[vm->GetId()] = Ref<KaspVm>(vm);
      }
      if (namesVmToPlace) {
         rules.emplace_back(std::move(members), affine);
      }
   }
   PopulateVmVmRules(rules);
}

// Narrows the preferred hosts of the batch's VMs in the rule's VM group. Mandatory rules are left
// alone here, as are rules without a VM group name or with one that matches no VM group.
void LocalKaspWrapperPlacementEngine::ApplyVmHostRule(KaspDomainConfig &domain, Tamsk::Cluster::RuleInfo &rule,
                                                      Pektra::DataArray<Tamsk::Cluster::GroupInfo> *groups,
                                                      const KaspHostTable &hosts,
                                                      const std::set<std::string> &hostNames,
                                                      const std::set<std::string> &vmNames) {
   auto *hostRule = dynamic_cast<Tamsk::Cluster::VmHostRuleInfo *>(&rule);
   if (hostRule == nullptr || (rule.mandatory.isSet && rule.mandatory.value) || !hostRule->vmGroupName.isSet) {
      return;
   }
   auto *vmGroup = dynamic_cast<Tamsk::Cluster::VmGroup *>(Vask::FindByName(hostRule->vmGroupName.value, groups));
   if (vmGroup == nullptr) {
      return;
   }
   auto hostsOf = [](const Tamsk::Cluster::HostGroup &group) {
      // Group members are translated first because they are compared below with the names that key
      // the host table.
      std::set<std::string> translated;
      TranslateLocalHostIds(IdsOf(group.host.GetPtr()), translated);
      return translated;
   };
   // Starts from all hosts and only removes. With hosts h1, h2, h3, affine group h1, h2 and
   // anti-affine group h2, just h1 remains. A host group that is not found removes nothing.
   std::set<std::string> allowed = hostNames;
   if (hostRule->affineHostGroupName.isSet) {
      if (Tamsk::Cluster::HostGroup *group = FindHostGroup(groups, hostRule->affineHostGroupName.value)) {
         const std::set<std::string> members = hostsOf(*group);
         for (auto it = allowed.begin(); it != allowed.end();) {
            // erase returns the following iterator, so the loop header must not advance it again.
            it = members.count(*it) != 0 ? std::next(it) : allowed.erase(it);
         }
      }
   }
   if (hostRule->antiAffineHostGroupName.isSet) {
      if (Tamsk::Cluster::HostGroup *group = FindHostGroup(groups, hostRule->antiAffineHostGroupName.value)) {
         for (const std::string &host : hostsOf(*group)) {
            allowed.erase(host);
         }
      }
   }
   KaspIdSet ids;
   for (const std::string &host : allowed) {
      // A host without a model id cannot be expressed as a preference and is left out.
      const uint64_t id = GetKaspHostId(host, hosts);
      if (id != kKaspNoId) {
         ids.insert(id);
      }
   }
   for (const std::string &vmId : IdsOf(vmGroup->vm.GetPtr())) {
      if (vmNames.count(vmId) == 0) {
         continue;
      }
      KaspVm *vm = domain.FindVmByName(vmId);
      if (vm == nullptr) {
         continue;
      }
      if (vm->_ftInfo) {
         Log(kLogWarning, "Dropping vm-host rule for FT vm %1", vmId);
         continue;
      }
      // Intersecting with the current set makes several rules add up: hosts 1 and 2 from one rule
      // and 2 and 3 from the next leave 2. The result is built in a separate set because the VM's
      // own set is an input.
      KaspIdSet preferred;
      KaspIdSet::IntersectionInto2(preferred, vm->_preferredHosts, ids);
      vm->_preferredHosts.swap(preferred);
   }
}

}  // namespace Placement
}  // namespace Vask
