/*
 * Keeps the objects of a cluster snapshot in maps by id, checks whether the reservations fit the
 * hosts, and writes the snapshot as text. CheckDomain drives the check: it can refresh VM
 * overheads first, then lets the root group total its reservations, and CheckCapacity compares the
 * total with the summed host capacity and tries stronger and stronger repairs. VMs are indexed
 * both by id and by agent id, and InsertVm and RemoveVm keep the two maps in step.
 */
#include "zarv/lodun/algo/kaspDomain.h"

#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "zarv/lodun/algo/kaspAction.h"
#include "zarv/lodun/algo/kaspDump.h"
#include "zarv/lodun/algo/kaspLog.h"

using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace {

// Returns a borrowed pointer, or null for an unknown key; the map keeps the reference.
template <class Map>
auto *FindIn(const Map &map, const typename Map::key_type &key) {
   auto it = map.find(key);
   return it == map.end() ? nullptr : it->second.GetPtr();
}

template <class Map>
void DumpObjects(FILE *file, const char *label, const Map &map) {
   fprintf(file, "%s\t%zu\n", label, map.size());
   for (const auto &[id, object] : map) {
      object->Dump(file);
   }
}

// The resource argument is an output: CheckCapacity uses it to pick spare VMs that reserve
// something of that resource.
float DemandRatio(const KaspCapacity &capacity, const KaspReservationSum &sum, uint32_t &resource) {
   uint32_t demand[kKaspNumResources];
   for (uint32_t r = 0; r < kKaspNumResources; ++r) {
      demand[r] = static_cast<uint32_t>(sum._effectiveMin[r]);
   }
   return KaspMaxDemandRatio(capacity.amounts, demand, resource);
}

}  // namespace

const char *KaspResourceName(uint32_t resource) {
   static const char *const names[] = {"cpu", "mem", "sio", "reserv_iops", "disk"};
   return resource < kKaspNumResources ? names[resource] : "invalid";
}

void KaspPelvoProfileInfo::Dump(FILE *file) const {
   fprintf(file, "KaspPelvoProfileInfo\t%s\t%d\t%d\t%d\n", KaspDump::StringOrEmpty(_profileId), _values[0], _values[1],
           _values[2]);
}

KaspDomainConfig::KaspDomainConfig(uint64_t snapshotTime, const std::map<uint64_t, Brask::Ref<KaspHost>> &hosts,
                                   const std::map<uint64_t, Brask::Ref<KaspVm>> &vms,
                                   const std::map<uint64_t, Brask::Ref<KaspGroup>> &groups, uint32_t headerValue1,
                                   uint32_t headerValue2)
    : _headerValue1(headerValue1), _headerValue2(headerValue2), _snapshotTime(snapshotTime) {
   // Groups are filed under their own id whatever key the caller used, while hosts keep the
   // caller's key. The root group is not set here, and until it is, CheckDomain looks only at
   // capacity.
   for (const auto &[key, group] : groups) {
      _groups[group->GetId()] = group;
   }
   for (const auto &[key, host] : hosts) {
      _hosts[key] = host;
   }
   for (const auto &[key, vm] : vms) {
      InsertVm(vm);
   }
}

KaspDomainConfig::~KaspDomainConfig() { Clear(); }

// Storage profiles, pending actions and the quarantine sets are left as they are.
void KaspDomainConfig::Clear() {
   _hosts.clear();
   _groups.clear();
   _vms.clear();
   _datastores.clear();
   _rootGroup = nullptr;
   _spareVms.clear();
   _vmsByName.clear();
}

KaspHost *KaspDomainConfig::FindHost(uint64_t id) const { return FindIn(_hosts, id); }
KaspVm *KaspDomainConfig::FindVm(uint64_t id) const { return FindIn(_vms, id); }
KaspGroup *KaspDomainConfig::FindGroupById(uint64_t id) const { return FindIn(_groups, id); }
KaspObject *KaspDomainConfig::FindDatastore(uint64_t id) const { return FindIn(_datastores, id); }
KaspVm *KaspDomainConfig::FindVmByName(const std::string &agentVmId) const { return FindIn(_vmsByName, agentVmId); }

// Links a node to its parent, so the parent group has to be in _groups already. An unknown parent
// id leaves the node's link unchanged.
void KaspDomainConfig::FindGroup(KaspNode *node) {
   if (node->_parentId == kKaspNoId) {
      node->_parent = nullptr;
      return;
   }
   if (KaspGroup *group = FindGroupById(node->_parentId)) {
      group->AddChild(node);
   }
}

// Hosts must be added before their VMs: a current host that is not found is reset to kKaspNoId.
// The constructor calls InsertVm directly and so skips this reset.
void KaspDomainConfig::AddVm(const Brask::Ref<KaspVm> &vm) {
   if (vm->_currentHostId != kKaspNoId && !FindHost(vm->_currentHostId)) {
      vm->_currentHostId = kKaspNoId;
   }
   InsertVm(vm);
}

void KaspDomainConfig::InsertVm(const Brask::Ref<KaspVm> &vm) {
   _vms[vm->GetId()] = vm;
   _vmsByName[vm->_agentVmId] = vm;
}

void KaspDomainConfig::RemoveVm(KaspVm *vm) {
   Brask::Ref<KaspVm> keep(vm);  // the maps may hold the last references
   _vmsByName.erase(vm->_agentVmId);
   auto it = _vms.find(vm->GetId());
   if (it == _vms.end()) {
      return;
   }
   // The parent's child list is updated before the id entry goes, so the group does not keep a VM
   // that the domain no longer knows.
   if (vm->_parent) {
      vm->_parent->RemoveChild(vm);
   }
   _vms.erase(it);
}

void KaspDomainConfig::UpdateVmOverheads() {
   for (const auto &[id, vm] : _vms) {
      if (vm->_state == 1 || vm->_state == 4) {
         KaspAlloc::Block &mem = vm->_vmAlloc.blocks[kKaspMem];
         // An overhead limit below the VM's actual overhead is switched off: a limit of 80 with an
         // overhead of 120 no longer counts.
         if (vm->HasOverheadOverride() && mem.overheadLimit < vm->_overheadMb) {
            mem.overheadLimitSet = false;
         }
         continue;
      }
      if (vm->_state != kKaspVmPoweringOn) {
         continue;
      }
      const KaspPredictedOverheadMap &map = vm->_predictedOverheadMap;
      // The prediction for the host the VM is assigned to comes first; the smallest prediction
      // over all entries is used only if that one is absent, has no value or rounds to 0.
      if (const KaspHost *host = FindHost(vm->_currentHostId); host && host->_moRef) {
         auto entry = map.find(host->_moRef->GetId());
         if (entry != map.end() && entry->second != KaspPredictedOverheadMap::kNoValue) {
            // Rounds bytes up to whole megabytes: 1048576 gives 1 and 1048577 gives 2.
            uint64_t mb = (entry->second + 1048575) >> 20;
            if (mb >= 1) {
               vm->_overheadMb = static_cast<int32_t>(mb);
               continue;
            }
         }
      }
      if (map.empty()) {
         continue;
      }
      uint64_t smallest = UINT64_MAX;
      for (const auto &[key, bytes] : map) {
         smallest = std::min(smallest, bytes);
      }
      uint64_t mb = (smallest + 1048575) >> 20;
      // Tested before mb is used, so the rounded sentinel does not end up as an overhead; 100 MB
      // is assumed in its place.
      if (smallest == KaspPredictedOverheadMap::kNoValue) {
         vm->_overheadMb = 100;
      } else if (mb >= 1) {
         vm->_overheadMb = static_cast<int32_t>(mb);
      }
   }
}

// Only CPU and memory are summed; the other amounts keep their defaults. The signed casts also
// turn a total above 2147483647 into "no capacity".
uint32_t KaspDomainConfig::GetTotalCapacity(KaspCapacity &out) const {
   out = KaspCapacity();
   for (const auto &[id, host] : _hosts) {
      out.amounts[kKaspCpu] += host->_capacity.amounts[kKaspCpu];
      out.amounts[kKaspMem] += host->_capacity.amounts[kKaspMem];
   }
   return static_cast<int32_t>(out.amounts[kKaspCpu]) < 1 || static_cast<int32_t>(out.amounts[kKaspMem]) <= 0
             ? kKaspCheckNoCapacity
             : kKaspCheckOk;
}

uint32_t KaspDomainConfig::CheckDomain(bool updateOverheads, KaspFaultMap &faults) {
   if (updateOverheads) {
      UpdateVmOverheads();
   }
   if (!_rootGroup) {
      KaspCapacity capacity;
      return GetTotalCapacity(capacity);
   }
   KaspReservationSum sum;
   _rootGroup->CheckAndFix(sum, faults);
   uint32_t code = CheckCapacity(sum, faults);
   // Cleared whatever the result was, so the usage gathered for this check does not carry over to
   // the next.
   _rootGroup->_usageById.clear();
   return code;
}

// Returns at the first step that makes the demand fit: as it stands, after dropping VMs that are
// powering on, after shrinking group reservations, or after removing spare VMs. The sum is updated
// on the way, so it describes the reduced demand afterwards.
uint32_t KaspDomainConfig::CheckCapacity(KaspReservationSum &sum, KaspFaultMap &faults) {
   KaspCapacity capacity;
   if (GetTotalCapacity(capacity) == kKaspCheckNoCapacity) {
      return kKaspCheckNoCapacity;
   }
   bool poweringOn = false;
   for (const auto &[id, vm] : _vms) {
      poweringOn |= vm->_state == kKaspVmPoweringOn;
   }
   // The root group is given the whole cluster as its reservation and limit before the fit is
   // tested, so this also takes effect when nothing needs repair.
   for (uint32_t r : {kKaspCpu, kKaspMem}) {
      KaspAlloc::Block &b = _rootGroup->_alloc.blocks[r];
      b.reservation = static_cast<int32_t>(capacity.amounts[r]);
      b.reservationSet = true;
      b.limitSet = capacity.amounts[r] != UINT32_MAX;
      b.limit = b.limitSet ? static_cast<int32_t>(capacity.amounts[r]) : 0;
   }
   auto cpuCapacity = static_cast<int32_t>(capacity.amounts[kKaspCpu]);
   auto memCapacity = static_cast<int32_t>(capacity.amounts[kKaspMem]);
   if (sum._effectiveMin[kKaspMem] <= memCapacity && cpuCapacity >= sum._effectiveMin[kKaspCpu]) {
      return kKaspCheckOk;
   }
   int32_t cap[kKaspNumResources];
   for (uint32_t r = 0; r < kKaspNumResources; ++r) {
      cap[r] = static_cast<int32_t>(capacity.amounts[r]);
   }
   if (_rootGroup->RemovePoweringOnVms(cap, sum, faults)) {
      return kKaspCheckOk;
   }
   auto repair = [&](uint32_t r) {
      Brask::Service::Log(KaspLogger(), kLogWarning,
                          "CheckCapacity: group min sum exceeds capacity, rsc %1, reservations %2, capacity %3",
                          KaspResourceName(r), sum._effectiveMin[r], cap[r]);
      return _rootGroup->RepairRedGroup(r, cap[r], sum);
   };
   // CPU is repaired first, and memory is then tested against the updated sum, since the first
   // repair may have changed it.
   bool repaired = true;
   if (cpuCapacity < sum._effectiveMin[kKaspCpu]) {
      repaired = repair(kKaspCpu);
      if (sum._effectiveMin[kKaspMem] > memCapacity) {
         // The repair stands on the left of && so that memory is repaired even if the CPU repair
         // failed.
         repaired = repair(kKaspMem) && repaired;
      }
   } else {
      repaired = repair(kKaspMem);
   }
   if (repaired) {
      return kKaspCheckOk;
   }
   uint32_t worst = 0;
   for (auto it = _spareVms.begin(); it != _spareVms.end();) {
      if (DemandRatio(capacity, sum, worst) <= 1.0f) {
         return kKaspCheckOk;
      }
      // This copy keeps the VM alive while it is taken out of the domain maps and the spare list.
      Brask::Ref<KaspVm> vm = *it;
      // Removing a VM that reserves nothing of the tightest resource would not relieve it, so such
      // a VM is kept.
      if (vm->GetReservation(worst) <= 0) {
         ++it;
         continue;
      }
      Brask::Service::Log(KaspLogger(), kLogWarning, "CheckCapacity: removing spare VM %1", vm->GetName());
      // Both resources are given back, not just the tight one: with a memory sum of 1100, removing
      // a spare that reserves 200 leaves 900, and its CPU share goes too.
      for (uint32_t r : {kKaspCpu, kKaspMem}) {
         int32_t reservation = vm->GetReservation(r);
         sum._effectiveMin[r] -= reservation;
         sum._vmMin[r] -= reservation;
      }
      RemoveVm(vm.GetPtr());
      it = _spareVms.erase(it);
   }
   // The loop tests the ratio only before a removal, so the effect of the last one is checked
   // here.
   if (DemandRatio(capacity, sum, worst) <= 1.0f) {
      return kKaspCheckOk;
   }
   Brask::Service::LogIfEnabled(
      KaspLogger(), kLogVerbose,
      poweringOn ? "CheckCapacity: demand exceeds capacity" : "CheckCapacity: powered on VMs exceed capacity");
   return kKaspCheckOvercommitted;
}

// Each collection is preceded by its count, and the root group is written as an id only, kKaspNoId
// if there is none. The spare VM list and the agent id index are not written.
void KaspDomainConfig::Dump(FILE *file) const {
   fprintf(file, "KaspDomainConfig\t%d\t%d\t%lu\t%lu\n", static_cast<int>(_headerValue1),
           static_cast<int>(_headerValue2), static_cast<unsigned long>(_rootGroup ? _rootGroup->GetId() : kKaspNoId),
           static_cast<unsigned long>(_snapshotTime));
   DumpObjects(file, "KaspDomainConfig::_hosts", _hosts);
   DumpObjects(file, "KaspDomainConfig::_vms", _vms);
   DumpObjects(file, "KaspDomainConfig::_groups", _groups);
   DumpObjects(file, "KaspDomainConfig::_datastores", _datastores);
   fprintf(file, "KaspDomainConfig::_storageProfiles\t%zu\n", _storageProfiles.size());
   for (const auto &[key, profile] : _storageProfiles) {
      // The trailing 0 or 1 tells whether a profile record follows, so a null profile still keeps
      // its key.
      fprintf(file, "KaspDomainConfig::profile\t%s\t%d\n", KaspDump::StringOrEmpty(key), profile ? 1 : 0);
      if (profile) {
         profile->Dump(file);
      }
   }
   fprintf(file, "KaspDomainConfig::_expandDiskIdMap\t%zu\n", _expandDiskIdMap.size());
   for (const auto &[id, value] : _expandDiskIdMap) {
      fprintf(file, "KaspDomainConfig::expandDiskId\t%lu\t%d\n", static_cast<unsigned long>(id), value);
   }
   fprintf(file, "KaspDomainConfig::PendingActions\t%zu\n", PendingActions.size());
   for (const auto &action : PendingActions) {
      action->Dump(file);
   }
   KaspIdSet::DumpNamed(_inQuarantine, file, "KaspDomainConfig::_inQuarantine");
   KaspIdSet::DumpNamed(_enteringQuarantine, file, "KaspDomainConfig::_enteringQuarantine");
   KaspIdSet::DumpNamed(_exitingQuarantine, file, "KaspDomainConfig::_exitingQuarantine");
   KaspIdSet::DumpNamed(_enteringMaintenanceMode, file, "KaspDomainConfig::_enteringMaintenanceMode");
   KaspIdSet::DumpNamed(_allQuarantinedExceptMaint, file, "KaspDomainConfig::_allQuarantinedExceptMaint");
   fprintf(file, "KaspDomainConfig::_isInfraUpdateHaEnabled\t%d\n", _isInfraUpdateHaEnabled ? 1 : 0);
   fprintf(file, "KaspDomainConfig::_isInfraUpdateHaAuto\t%d\n", _isInfraUpdateHaAuto ? 1 : 0);
   fprintf(file, "KaspDomainConfig::_proactiveLodunEnabled\t%d\n", _proactiveLodunEnabled ? 1 : 0);
   fprintf(file, "KaspDomainConfig::_isSlotsForPctAdmPolicy\t%d\n", _isSlotsForPctAdmPolicy ? 1 : 0);
   fprintf(file, "KaspDomainConfig::_isXlb\t%d\n", _isXlb ? 1 : 0);
}
