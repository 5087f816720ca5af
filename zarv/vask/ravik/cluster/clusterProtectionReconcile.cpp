// The management server's protection list for one datastore against the list held on it: each VM's
// request is compared with the version stored with the VM, and what is to change is queued in the
// datastore's map of pending changes (one per VM, the newest winning) for the next update pass. The
// latest list is kept so that the next acquire applies it, and the reservation values of protected
// VMs are kept in step with the inventory.

#include <map>
#include <utility>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "zarv/vask/ravik/cluster/clusterDatastore.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"
#include "zarv/vask/ravik/cluster/clusterManagerServices.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;

namespace Vask {
namespace Cluster {

namespace {

// The VM's state in the list read from disk, or null when the file holds no such VM.
VmProtectionState *StateOf(ProtectedListInfo &list, const std::string &vmPath) {
   auto found = list.pathToIndex.find(vmPath);
   if (found == list.pathToIndex.end() || found->second < 0 ||
       static_cast<size_t>(found->second) >= list.entries.size()) {
      return nullptr;
   }
   return list.entries[static_cast<size_t>(found->second)].GetPtr();
}

}  // namespace

// --- What the cluster manager offers ----------------------------------------------------------------

void ClusterManagerImpl::MergeDovcProtectList(DovcProtectList &stored, const DovcProtectList &partial) {
   for (const auto &[vmPath, protect] : partial.vms) {
      if (protect) {
         stored.vms[vmPath] = true;
      } else {
         stored.vms.erase(vmPath);
      }
   }
   stored.version = partial.version;
}

bool ClusterManagerFactory::GetInventoryVm(const std::string &cfgPath, Vask::Inventory::Vm &vm) {
   Brask::Ref<Vask::Inventory::Vm> copy;
   if (!Vask::Inventory::InventoryManagerImpl::GetInstance()->GetVm(cfgPath, copy)) {
      return false;
   }
   copy->CopyTo(vm);
   return true;
}

bool ClusterManagerImpl::GetInventoryVm(const std::string &cfgPath, Vask::Inventory::Vm &vm) {
   return _factory->GetInventoryVm(cfgPath, vm);
}

// --- Taking a list --------------------------------------------------------------------------------

void ClusterDatastore::NewDovcProtectList(DovcProtectList *list) {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   LogCluster(kLogVerbose, "New Dovc protect list for %1 (fullUpdate %2 version %3)", _path, list->full, list->version);
   if (_protectedListInfo) {
      ++_protectedListInfo->reconcilePass;
      ReconcileProtectionList(*list);
      if (list->full) {
         UnprotectMissingVms(list->version, false);
      }
   }
   StoreDovcProtectList(list);
}

void ClusterDatastore::StoreDovcProtectList(DovcProtectList *list) {
   if (list->full) {
      _pendingDovcProtectList = Brask::Ref<DovcProtectList>(list);
      return;
   }
   // The merge goes into a copy: the kept list may be shared with whoever handed it over. Without a
   // kept list the partial one starts an empty one of its version, which stays partial until a full
   // list arrives: naming only some VMs, it must never unprotect the ones it does not name.
   Brask::Ref<DovcProtectList> merged(new DovcProtectList());
   merged->baseVersion = list->version;
   if (_pendingDovcProtectList) {
      const DovcProtectList &kept = *_pendingDovcProtectList;
      merged->vms = kept.vms;
      merged->full = kept.full;
      merged->baseVersion = kept.baseVersion.value_or(kept.version);
      merged->namedAt = kept.namedAt;
   }
   ClusterManagerImpl::MergeDovcProtectList(*merged, *list);
   for (const auto &entry : list->vms) {
      merged->namedAt[entry.first] = list->version;
   }
   _pendingDovcProtectList = merged;
}

void ClusterDatastore::ApplyStoredDovcProtectList() {
   if (!_pendingDovcProtectList || !_protectedListInfo) {
      return;
   }
   const DovcProtectList &stored = *_pendingDovcProtectList;
   ProtectedListInfo &list = *_protectedListInfo;
   if (list.version > stored.version) {
      LogCluster(kLogInfo, "On-disk version %1 > Dovc version %2 - using on-disk version", list.version,
                 stored.version);
      return;
   }
   ++list.reconcilePass;
   if (!stored.baseVersion) {
      ReconcileProtectionList(stored);
      if (stored.full) {
         UnprotectMissingVms(stored.version, true);
      }
      return;
   }
   // A list merged from several holds each VM as the list that last named it decided, at that list's
   // version. Where that is older than the file, the master that wrote the file may have changed the
   // VM since (unprotected it, or protected one this list never knew): the file's state of the VM
   // stands, as it would for the whole list were the list that old.
   std::map<int64_t, Brask::Ref<DovcProtectList>> byVersion;
   for (const auto &[vmPath, protect] : stored.vms) {
      const int64_t version = stored.VersionOf(vmPath);
      if (version >= list.version) {
         Brask::Ref<DovcProtectList> &part = byVersion[version];
         if (!part) {
            part = Brask::Ref<DovcProtectList>(new DovcProtectList());
            part->version = version;
         }
         part->vms[vmPath] = protect;
      } else if (VmProtectionState *state = StateOf(list, vmPath)) {
         state->lastSeenPass = list.reconcilePass;
      }
   }
   for (const auto &entry : byVersion) {
      ReconcileProtectionList(*entry.second);
   }
   if (stored.full) {
      UnprotectMissingVms(stored.version, true, &stored);
   }
}

void ClusterDatastore::ReconcileProtectionList(const DovcProtectList &dovc) {
   ProtectedListInfo &list = *_protectedListInfo;
   const int64_t version = dovc.version;
   LogCluster(kLogVerbose, "Reconciling protection list (Dovc version %1 on disk version %2) for %3", version,
              list.version, _path);
   const Vask::TriState<uint64_t> unset;
   for (const auto &[vmPath, protect] : dovc.vms) {
      VmProtectionState *state = StateOf(list, vmPath);
      const uint32_t reconcileFlags = VmProtectionChange::kVerify | VmProtectionChange::kFromReconcile;
      if (protect) {
         if (state != nullptr) {
            state->lastSeenPass = list.reconcilePass;
            LogCluster(kLogTrivia, "vm %1 still protected", vmPath);
            if (state->isProtected && state->version > version) {
               LogCluster(kLogVerbose,
                          "The version on disk (%1) for VM %2 is greater than version from Dovc (%3).Out of order "
                          "protect request!!",
                          state->version, vmPath, version);
               continue;
            }
            if (state->isProtected) {
               LogCluster(kLogVerbose,
                          "The version on disk (%1) for VM %2 is less than or equal to version from Dovc (%3)",
                          state->version, vmPath, version);
            }
            LogCluster(kLogVerbose, "Processing protect request for protected vm %1", vmPath);
         } else {
            if (_type == kPelvo && list.trackingProtectionChanges && list.protectedChangeSet.erase(vmPath) != 0) {
               list.unprotectedChangeSet.insert(vmPath);
            }
            LogCluster(kLogVerbose, "VM %1 is new or being re-protected", vmPath);
         }
         QueueProtect(vmPath, version, reconcileFlags, unset, unset, std::nullopt, std::nullopt);
         continue;
      }
      if (state != nullptr) {
         if (version < state->version) {
            continue;
         }
         if (version == state->version) {
            LogCluster(kLogError, "Both on-datastore and Dovc protection list version identical for %1: %2", vmPath,
                       version);
         }
         LogCluster(kLogVerbose, "Unprotect existing vm %1", vmPath);
         QueueUnprotect(vmPath, version);
         continue;
      }
      auto pending = _protectUpdateMap.find(vmPath);
      if (pending == _protectUpdateMap.end()) {
         LogCluster(kLogVerbose, "New unprotected vm %1 isn't protected - dropping", vmPath);
      } else if ((pending->second->flags & VmProtectionChange::kProtect) != 0) {
         LogCluster(kLogVerbose, "Replacing pending protect for vm %1 with unprotect", vmPath);
         QueueUnprotect(vmPath, version);
      }
   }
}

void ClusterDatastore::UnprotectMissingVms(int64_t version, bool reset, const DovcProtectList *kept) {
   ProtectedListInfo &list = *_protectedListInfo;
   for (const auto &[vmPath, index] : list.pathToIndex) {
      if (index < 0 || static_cast<size_t>(index) >= list.entries.size() || !list.entries[static_cast<size_t>(index)]) {
         continue;
      }
      VmProtectionState &state = *list.entries[static_cast<size_t>(index)];
      if (state.lastSeenPass == list.reconcilePass) {
         continue;
      }
      // A merged list left the VM out at the version that last named it (or never knew it).
      const int64_t at = kept != nullptr ? kept->VersionOf(vmPath) : version;
      if (kept != nullptr && at < list.version) {
         continue;
      }
      LogCluster(kLogVerbose, "vm %1 doesn't appear in latest DovcProtectList - unprotecting", vmPath);
      QueueUnprotect(vmPath, at);
      if (reset) {
         state.isProtected = false;
      }
   }
}

void ClusterDatastore::QueueProtect(const std::string &cfgPath, int64_t version, uint32_t flags,
                                    const Vask::TriState<uint64_t> &mem, const Vask::TriState<uint64_t> &cpu,
                                    const std::optional<uint64_t> &overhead, const std::optional<std::string> &vmFdId) {
   Brask::Ref<VmProtectionChange> change(new VmProtectionChange());
   change->cfgPath = cfgPath;
   change->version = version;
   change->flags = flags | VmProtectionChange::kProtect;
   change->mem = mem;
   change->cpu = cpu;
   change->overhead = overhead;
   change->vmFdId = vmFdId;
   _protectUpdateMap[cfgPath] = change;
   if (_protectedListInfo && _protectedListInfo->trackingProtectionChanges &&
       (flags & VmProtectionChange::kFromReconcile) != 0) {
      _protectedListInfo->protectRequestSet.insert(cfgPath);
   }
}

void ClusterDatastore::QueueUnprotect(const std::string &cfgPath, int64_t version) {
   Brask::Ref<VmProtectionChange> change(new VmProtectionChange());
   change->cfgPath = cfgPath;
   change->version = version;
   change->flags = VmProtectionChange::kUnprotect;
   _protectUpdateMap[cfgPath] = change;
   if (_protectedListInfo && _protectedListInfo->trackingProtectionChanges) {
      _protectedListInfo->unprotectRequestSet.insert(cfgPath);
   }
}

// --- Values from the inventory ------------------------------------------------------------------

void ClusterDatastore::UpdateVmProtection(const std::string &cfgPath, const Vask::TriState<uint64_t> &mem,
                                          const Vask::TriState<uint64_t> &cpu, const std::optional<uint64_t> &overhead,
                                          const std::optional<std::string> &vmFdId) {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   if (!_protectedListInfo) {
      LogCluster(kLogVerbose, "Dropping change for vm %1 for unlocked datastore %2", cfgPath, _path);
      return;
   }
   int64_t version = 0;
   auto pending = _protectUpdateMap.find(cfgPath);
   if (pending != _protectUpdateMap.end() && (pending->second->flags & VmProtectionChange::kUnprotect) != 0) {
      LogCluster(kLogVerbose, "There is a pending unprotect change for vm %1 datastore %2", cfgPath, _path);
      return;
   }
   if (pending != _protectUpdateMap.end()) {
      version = pending->second->version;
   } else {
      const ProtectedListInfo &list = *_protectedListInfo;
      auto found = list.pathToIndex.find(cfgPath);
      if (found == list.pathToIndex.end() || found->second < 0 ||
          static_cast<size_t>(found->second) >= list.entries.size() ||
          !list.entries[static_cast<size_t>(found->second)]) {
         LogCluster(kLogVerbose, "Dropping change for not found vm %1", cfgPath);
         return;
      }
      version = list.entries[static_cast<size_t>(found->second)]->version;
   }
   QueueProtect(cfgPath, version, 0, mem, cpu, overhead, vmFdId);
}

bool ClusterDatastore::VerifyVmWithInventory(const std::string &cfgPath, const VmProtectionState &state,
                                             std::optional<uint64_t> &mem, std::optional<uint64_t> &cpu,
                                             std::optional<uint64_t> &overhead, std::optional<std::string> &vmFdId) {
   Brask::Ref<Vask::Inventory::Vm> vm(new Vask::Inventory::Vm());
   if (!_manager.GetInventoryVm(cfgPath, *vm)) {
      LogCluster(kLogVerbose, "Inventory manager doesn't know about vm %1", cfgPath);
      return false;
   }
   const bool valuesMatch = state.memSet && state.mem == vm->memReservation && state.cpuSet &&
                            state.cpu == vm->cpuReservation && state.overheadSet && state.overhead == vm->memOverhead;
   const bool idMatches = !state.vmFdIdSet || (vm->hasFaultDomainId && vm->faultDomainId == state.vmFdId);
   if (valuesMatch && idMatches) {
      return false;
   }
   mem = vm->memReservation;
   cpu = vm->cpuReservation;
   overhead = vm->memOverhead;
   if (vm->hasFaultDomainId) {
      vmFdId = vm->faultDomainId;
   } else if (state.vmFdIdSet) {
      vmFdId = state.vmFdId;
   } else {
      vmFdId.reset();
   }
   return true;
}

void ClusterDatastore::VerifyProtectedVms() {
   // The states are copied under the lock; the inventory is asked without it.
   std::vector<std::pair<std::string, Brask::Ref<VmProtectionState>>> states;
   Brask::Ref<ProtectedListInfo> list;
   {
      ZarvMutexHold hold(_datastoreLock.GetPtr());
      list = _protectedListInfo;
      if (!list) {
         return;
      }
      for (const auto &[vmPath, index] : list->pathToIndex) {
         if (index >= 0 && static_cast<size_t>(index) < list->entries.size() &&
             list->entries[static_cast<size_t>(index)]) {
            states.emplace_back(vmPath, list->entries[static_cast<size_t>(index)]);
         }
      }
   }
   std::vector<Brask::Ref<VmProtectionChange>> changes;
   for (const auto &[vmPath, state] : states) {
      LogCluster(kLogVerbose, "Verifying vm %1", vmPath);
      std::optional<uint64_t> mem, cpu, overhead;
      std::optional<std::string> vmFdId;
      if (!VerifyVmWithInventory(vmPath, *state, mem, cpu, overhead, vmFdId)) {
         continue;
      }
      LogCluster(kLogVerbose, "vm %1 has out-of-date info", vmPath);
      Brask::Ref<VmProtectionChange> change(new VmProtectionChange());
      change->cfgPath = vmPath;
      change->version = state->version;
      change->flags = VmProtectionChange::kProtect;
      change->mem = Vask::TriState<uint64_t>::FromOptional(mem);
      change->cpu = Vask::TriState<uint64_t>::FromOptional(cpu);
      change->overhead = overhead;
      change->vmFdId = vmFdId;
      changes.push_back(change);
   }
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   for (const auto &change : changes) {
      if (_protectUpdateMap.count(change->cfgPath) != 0) {
         LogCluster(kLogVerbose, "vm %1 has change already pending", change->cfgPath);
         continue;
      }
      _protectUpdateMap[change->cfgPath] = change;
   }
   list->verified = true;
}

// --- A Pelvo datastore's list ---------------------------------------------------------------------

bool ClusterDatastore::ReadProtectionList() {
   Brask::Ref<ProtectedListInfo> fresh(new ProtectedListInfo(_path, Brask::Ref<ClusterFileIO::File>()));
   {
      ZarvMutexHold hold(_datastoreLock.GetPtr());
      if (_protectedListInfo) {
         const ProtectedListInfo &held = *_protectedListInfo;
         fresh->protectedChangeSet = held.protectedChangeSet;
         fresh->unprotectedChangeSet = held.unprotectedChangeSet;
         fresh->reconcilePass = held.reconcilePass;
         fresh->version = held.version;
         fresh->trackingProtectionChanges = held.trackingProtectionChanges;
         fresh->ioCount = held.ioCount;
         fresh->lastIoTime = held.lastIoTime;
         fresh->entries = held.entries;
         fresh->pathToIndex = held.pathToIndex;
      }
   }
   LogCluster(kLogVerbose, "Reading Protection list for %1", _path);
   bool read = false;
   try {
      int failed = 0;
      ReadProtectedListFromPelvo(fresh.GetPtr(), failed);
      read = failed == 0;
      if (read) {
         LogCluster(kLogVerbose, "Protection list read complete for %1", _path);
      }
   } catch (const Brask::Exception &e) {
      LogCluster(kLogError, "Failed to read protection list: %1 will retry on next pass through CheckDatastore()",
                 e.GetMessage());
      read = false;
   }
   bool acquiring = false;
   {
      ZarvMutexHold hold(_datastoreLock.GetPtr());
      acquiring = _acquiring != 0;
      if (read) {
         _protectedListInfo = fresh;
         if (acquiring) {
            ApplyStoredDovcProtectList();
            return true;
         }
         if (_pendingDovcProtectList) {
            ReconcileProtectionList(*_pendingDovcProtectList);
         } else if (fresh->trackingProtectionChanges) {
            fresh->protectRequestSet = fresh->protectedChangeSet;
         }
         _pelvoRecheck = 0;
      } else if (!acquiring) {
         EndIo();
      }
   }
   if (read && !acquiring) {
      ProcessPendingUpdates();
   }
   return read;
}

// --- Copies ---------------------------------------------------------------------------------------

std::map<std::string, Brask::Ref<VmProtectionChange>> ClusterDatastore::GetPendingProtectionChanges() {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   return std::map<std::string, Brask::Ref<VmProtectionChange>>(_protectUpdateMap.begin(), _protectUpdateMap.end());
}

Brask::Ref<DovcProtectList> ClusterDatastore::GetStoredDovcProtectList() {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   return _pendingDovcProtectList;
}

}  // namespace Cluster
}  // namespace Vask
