// The update pass: every pending protection change of a datastore goes down one road (the proxy
// slave that holds the list, the Pelvo metadata, or the master's own open file). On the local road
// each change prepares its VM's slot, writes or clears it, and once the header and a sync have made
// the pass durable the changes complete into the held list. A change that cannot be applied stops
// the pass and stays queued for the next one.

#include <algorithm>

#include "tamsk/lib/brask/system/thread.h"
#include "zarv/vask/ravik/cluster/clusterDatastore.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"
#include "zarv/vask/ravik/cluster/clusterManagerServices.h"

using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace Vask {
namespace Cluster {

namespace {

constexpr size_t kMaxCfgPathLength = 512;

std::optional<uint64_t> Optional(uint8_t set, uint64_t value) {
   return set ? std::optional<uint64_t>(value) : std::nullopt;
}
void Store(const std::optional<uint64_t> &value, uint8_t &set, uint64_t &out) {
   set = value ? 1 : 0;
   out = value.value_or(0);
}

uint64_t Now() { return static_cast<uint64_t>(Brask::System::GetMonotonicMicros()); }

}  // namespace

// --- The pass -------------------------------------------------------------------------------------

void ClusterDatastore::ProcessPendingUpdates() {
   bool verified = true;
   ProtectionChanges changes;
   {
      ZarvMutexHold hold(_datastoreLock.GetPtr());
      verified = !_protectedListInfo || _protectedListInfo->verified;
   }
   if (!verified) {
      VerifyProtectedVms();
   }
   bool proxied = false;
   {
      ZarvMutexHold hold(_datastoreLock.GetPtr());
      for (const auto &entry : _protectUpdateMap) {
         changes.push_back(entry.second);
      }
      proxied = static_cast<bool>(_slave);
   }
   // An over-long path can never be written: left queued it would stop every later pass.
   changes.erase(std::remove_if(changes.begin(), changes.end(),
                                [this](const Brask::Ref<VmProtectionChange> &change) {
                                   if (change->cfgPath.size() <= kMaxCfgPathLength) {
                                      return false;
                                   }
                                   LogCluster(kLogError, "cfgpath too long (%1 > %2)", change->cfgPath.size(),
                                              kMaxCfgPathLength);
                                   ZarvMutexHold hold(_datastoreLock.GetPtr());
                                   auto found = _protectUpdateMap.find(change->cfgPath);
                                   if (found != _protectUpdateMap.end() && found->second == change) {
                                      _protectUpdateMap.erase(found);
                                   }
                                   return true;
                                }),
                 changes.end());
   if (_type == kPelvo) {
      UpdatePelvoProtection(changes);
   } else if (proxied) {
      if (SendProtectionChangesViaSlave(changes)) {
         return;
      }
   } else {
      SyncProtectedList(changes);
   }
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   EndIo();
}

void ClusterDatastore::SyncProtectedList(const ProtectionChanges &changes) {
   ProtectionCompletions completions;
   int64_t maxVersion = 0;
   for (const auto &change : changes) {
      maxVersion = std::max(maxVersion, change->version);
      const bool applied = (change->flags & VmProtectionChange::kProtect) != 0 ? ProtectVm(change, completions)
                                                                               : UnprotectVm(change, completions);
      if (!applied) {
         break;
      }
   }
   if (completions.empty()) {
      return;
   }
   int error = UpdateHeaderVersion(maxVersion);
   if (error == 0) {
      Brask::Ref<ClusterFileIO::File> file;
      {
         ZarvMutexHold hold(_datastoreLock.GetPtr());
         if (_protectedListInfo) {
            file = _protectedListInfo->file;
         }
      }
      error = file ? ClusterFileIO::Fsync(*file) : EBADF;
      if (error != 0) {
         ZarvMutexHold hold(_datastoreLock.GetPtr());
         _releasePending = 1;
         LogCluster(kLogWarning, "Failed to sync protected list for datastore %1 - releasing datastore", _path);
      }
   }
   RecordListIoError(error);
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   if (error == 0) {
      for (const auto &completion : completions) {
         if ((completion->change->flags & VmProtectionChange::kProtect) != 0) {
            CompleteProtect(completion->change, completion->state, completion->index, completion->changed);
         } else {
            CompleteUnprotect(completion->change, completion->index);
         }
      }
   }
   _nextVerifyTime = Now() + static_cast<uint64_t>(_settings.lockVerifyTime);
}

bool ClusterDatastore::ProtectVm(const Brask::Ref<VmProtectionChange> &change, ProtectionCompletions &completions) {
   Brask::Ref<VmProtectionState> state;
   int32_t index = -1;
   bool changed = false;
   bool newSlot = false;
   if (!PrepareProtect(*change, state, index, changed, newSlot)) {
      LogCluster(kLogWarning, "Failed to protect VM %1", change->cfgPath);
      return false;
   }
   if (index != -1) {
      int error = WriteProtectedRecord(change->cfgPath, *state, static_cast<uint32_t>(index));
      RecordListIoError(error);
      if (error != 0) {
         ZarvMutexHold hold(_datastoreLock.GetPtr());
         _releasePending = 1;
         return false;
      }
   }
   Brask::Ref<ProtectionCompletion> completion(new ProtectionCompletion());
   completion->change = change;
   completion->state = state;
   completion->index = index;
   completion->changed = changed;
   completions.push_back(completion);
   return true;
}

bool ClusterDatastore::UnprotectVm(const Brask::Ref<VmProtectionChange> &change, ProtectionCompletions &completions) {
   int32_t index = -1;
   PrepareUnprotect(*change, index);
   if (index != -1) {
      Brask::Ref<ClusterFileIO::File> file;
      {
         ZarvMutexHold hold(_datastoreLock.GetPtr());
         if (_protectedListInfo) {
            file = _protectedListInfo->file;
         }
      }
      int error = file ? ClearProtectedRecord(*file, static_cast<uint32_t>(index)) : EBADF;
      RecordListIoError(error);
      if (error != 0) {
         ZarvMutexHold hold(_datastoreLock.GetPtr());
         _releasePending = 1;
         return false;
      }
      LogCluster(kLogVerbose, "unprotected vm at index %1", index);
   }
   Brask::Ref<ProtectionCompletion> completion(new ProtectionCompletion());
   completion->change = change;
   completion->index = index;
   completions.push_back(completion);
   return true;
}

// --- Preparing one change -----------------------------------------------------------------------

bool ClusterDatastore::PrepareProtect(const VmProtectionChange &change, Brask::Ref<VmProtectionState> &state,
                                      int32_t &index, bool &changed, bool &newSlot) {
   const std::string &path = change.cfgPath;
   if (path.size() > kMaxCfgPathLength) {
      LogCluster(kLogError, "cfgpath too long (%1 > %2)", path.size(), kMaxCfgPathLength);
      return false;
   }
   changed = false;
   newSlot = false;
   std::optional<uint64_t> mem, cpu, overhead;
   std::optional<std::string> vmFdId;
   Brask::Ref<ProtectedListInfo> list;
   Brask::Ref<VmProtectionState> stored;
   int32_t slot = -1;
   {
      ZarvMutexHold hold(_datastoreLock.GetPtr());
      list = _protectedListInfo;
      if (!list) {
         return false;
      }
      auto found = list->pathToIndex.find(path);
      if (found != list->pathToIndex.end() && found->second >= 0 &&
          static_cast<size_t>(found->second) < list->entries.size()) {
         slot = found->second;
         stored = list->entries[static_cast<size_t>(slot)];
      }
   }
   if (stored) {
      const VmProtectionState &s = *stored;
      if ((change.flags & VmProtectionChange::kVerify) != 0) {
         changed = VerifyVmWithInventory(path, s, mem, cpu, overhead, vmFdId);
         LogCluster(kLogVerbose, "Verified vm %1 changed %2", path, changed);
         if (!changed) {
            mem = Optional(s.memSet, s.mem);
            cpu = Optional(s.cpuSet, s.cpu);
            overhead = Optional(s.overheadSet, s.overhead);
            vmFdId = s.vmFdIdSet ? std::optional<std::string>(s.vmFdId) : std::nullopt;
         }
      } else {
         const std::optional<std::string> storedId = s.vmFdIdSet ? std::optional<std::string>(s.vmFdId) : std::nullopt;
         // A change without an overhead clears the stored one.
         const Vask::TriState<uint64_t> overheadRequest = Vask::TriState<uint64_t>::FromOptional(change.overhead);
         const bool memChanged = MergeTriState(Optional(s.memSet, s.mem), change.mem, mem);
         const bool cpuChanged = MergeTriState(Optional(s.cpuSet, s.cpu), change.cpu, cpu);
         const bool overheadChanged = MergeTriState(Optional(s.overheadSet, s.overhead), overheadRequest, overhead);
         const bool idChanged = MergeOptionalString(storedId, change.vmFdId, vmFdId);
         changed = memChanged || cpuChanged || overheadChanged || idChanged;
      }
      if (changed) {
         index = slot;
      } else if (s.isProtected) {
         index = -1;
         state.Reset();
         return true;
      } else {
         LogCluster(kLogVerbose, "vm %1 to be protected marked as !isProtected", path);
         index = slot;
      }
   } else {
      {
         ZarvMutexHold hold(_datastoreLock.GetPtr());
         index = AllocateSlot(*list, path);
      }
      if (index < 0) {
         LogCluster(kLogError, "No empty slots for new protected VM %1. Vms won't be protected until slot opens up",
                    path);
         return false;
      }
      Brask::Ref<Vask::Inventory::Vm> vm(new Vask::Inventory::Vm());
      if (_manager.GetInventoryVm(path, *vm)) {
         mem = vm->memReservation;
         cpu = vm->cpuReservation;
         overhead = vm->memOverhead;
         if (vm->hasFaultDomainId) {
            vmFdId = vm->faultDomainId;
         }
      } else {
         LogCluster(kLogWarning, "vm %1 isn't in inventory - protecting with unset reservation and overhead values",
                    path);
      }
   }
   state = Brask::Ref<VmProtectionState>(new VmProtectionState());
   state->cfgPath = path;
   state->version = change.version;
   state->isProtected = true;
   Store(mem, state->memSet, state->mem);
   Store(cpu, state->cpuSet, state->cpu);
   Store(overhead, state->overheadSet, state->overhead);
   state->vmFdIdSet = vmFdId ? 1 : 0;
   state->vmFdId = vmFdId.value_or(std::string());
   if (!stored) {
      // Taken at once, so that the next allocation of this pass hands out another slot; the VM
      // enters pathToIndex only when it completes.
      ZarvMutexHold hold(_datastoreLock.GetPtr());
      if (static_cast<size_t>(index) >= list->entries.size()) {
         list->entries.resize(static_cast<size_t>(index) + 1);
      }
      list->entries[static_cast<size_t>(index)] = state;
      newSlot = true;
   }
   return true;
}

void ClusterDatastore::PrepareUnprotect(const VmProtectionChange &change, int32_t &index) {
   index = -1;
   {
      ZarvMutexHold hold(_datastoreLock.GetPtr());
      if (_protectedListInfo) {
         auto found = _protectedListInfo->pathToIndex.find(change.cfgPath);
         if (found != _protectedListInfo->pathToIndex.end()) {
            index = found->second;
         }
      }
   }
   if (index != -1) {
      LogCluster(kLogVerbose, "Unprotecting vm %1 @ %2", change.cfgPath, index);
   } else {
      LogCluster(kLogVerbose, "vm %1 isn't protected", change.cfgPath);
   }
}

int32_t ClusterDatastore::AllocateSlot(ProtectedListInfo &list, const std::string &cfgPath) {
   auto found = list.pathToIndex.find(cfgPath);
   if (found != list.pathToIndex.end()) {
      return found->second;
   }
   for (size_t i = 0; i < list.entries.size(); ++i) {
      if (!list.entries[i]) {
         return static_cast<int32_t>(i);
      }
   }
   if (list.entries.size() >= static_cast<size_t>(INT32_MAX)) {
      return -1;
   }
   list.entries.emplace_back();
   return static_cast<int32_t>(list.entries.size() - 1);
}

bool ClusterDatastore::MergeTriState(const std::optional<uint64_t> &current, const Vask::TriState<uint64_t> &request,
                                     std::optional<uint64_t> &out) {
   if (!request.IsSet()) {
      out = current;
      return false;
   }
   if (request.IsNull()) {
      out.reset();
      return current.has_value();
   }
   out = request.GetValue();
   return !current || *current != *out;
}

bool ClusterDatastore::MergeOptionalString(const std::optional<std::string> &current,
                                           const std::optional<std::string> &request, std::optional<std::string> &out) {
   if (!request) {
      out = current;
      return false;
   }
   out = request;
   return !current || *current != *request;
}

// --- Completing one change ----------------------------------------------------------------------

namespace {

// The change leaves the pending map only if no newer one for its VM has replaced it meanwhile.
void ErasePending(std::unordered_map<std::string, Brask::Ref<VmProtectionChange>> &pending,
                  const Brask::Ref<VmProtectionChange> &change) {
   auto found = pending.find(change->cfgPath);
   if (found == pending.end()) {
      return;
   }
   if (found->second == change) {
      pending.erase(found);
   } else {
      LogCluster(kLogVerbose, "vm protection was updated for %1", change->cfgPath);
   }
}

}  // namespace

void ClusterDatastore::CompleteProtect(const Brask::Ref<VmProtectionChange> &change,
                                       const Brask::Ref<VmProtectionState> &state, int32_t index, bool changed) {
   if (index != -1 && _protectedListInfo) {
      ProtectedListInfo &list = *_protectedListInfo;
      if (static_cast<size_t>(index) >= list.entries.size()) {
         list.entries.resize(static_cast<size_t>(index) + 1);
      }
      list.entries[static_cast<size_t>(index)] = state;
      list.pathToIndex[change->cfgPath] = index;
      if (list.trackingProtectionChanges && !changed) {
         list.protectedChangeSet.insert(change->cfgPath);
         list.unprotectedChangeSet.erase(change->cfgPath);
      }
   }
   ErasePending(_protectUpdateMap, change);
}

void ClusterDatastore::CompleteUnprotect(const Brask::Ref<VmProtectionChange> &change, int32_t index) {
   if (index != -1 && _protectedListInfo) {
      ProtectedListInfo &list = *_protectedListInfo;
      list.pathToIndex.erase(change->cfgPath);
      if (index >= 0 && static_cast<size_t>(index) < list.entries.size()) {
         list.entries[static_cast<size_t>(index)].Reset();
      }
      if (list.trackingProtectionChanges) {
         list.unprotectedChangeSet.insert(change->cfgPath);
         list.protectedChangeSet.erase(change->cfgPath);
      }
   }
   ErasePending(_protectUpdateMap, change);
}

void ClusterDatastore::CompleteProtectLocked(const Brask::Ref<VmProtectionChange> &change,
                                             const Brask::Ref<VmProtectionState> &state, int32_t index, bool changed) {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   CompleteProtect(change, state, index, changed);
}

void ClusterDatastore::CompleteUnprotectLocked(const Brask::Ref<VmProtectionChange> &change, int32_t index) {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   CompleteUnprotect(change, index);
}

// --- The inventory's view -----------------------------------------------------------------------

void ClusterDatastore::GetProtectionState(std::vector<Brask::Ref<Vask::Inventory::Vm>> &vms,
                                          std::set<std::string> &protecting, std::set<std::string> &unprotecting) {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   if (!_protectedListInfo) {
      return;
   }
   ProtectedListInfo &list = *_protectedListInfo;
   for (const auto &[cfgPath, index] : list.pathToIndex) {
      if (index < 0 || static_cast<size_t>(index) >= list.entries.size() || !list.entries[static_cast<size_t>(index)]) {
         continue;
      }
      const VmProtectionState &state = *list.entries[static_cast<size_t>(index)];
      if (!state.isProtected) {
         continue;
      }
      Brask::Ref<Vask::Inventory::Vm> vm(new Vask::Inventory::Vm());
      vm->id = cfgPath;
      vm->type = 2;
      vm->powerState = 2;
      vm->actualProtected = true;
      vm->desiredProtected = false;
      vm->memReservation = state.memSet ? state.mem : 0;
      vm->memOverhead = state.overheadSet ? state.overhead : 0;
      vm->cpuReservation = state.cpuSet ? state.cpu : 0;
      vm->hasFaultDomainId = state.vmFdIdSet != 0;
      vm->faultDomainId = state.vmFdIdSet ? state.vmFdId : std::string();
      vms.push_back(vm);
   }
   for (const auto &[cfgPath, change] : _protectUpdateMap) {
      if ((change->flags & VmProtectionChange::kProtect) != 0) {
         protecting.insert(cfgPath);
      } else {
         unprotecting.insert(cfgPath);
      }
   }
   list.trackingProtectionChanges = true;
}

}  // namespace Cluster
}  // namespace Vask
