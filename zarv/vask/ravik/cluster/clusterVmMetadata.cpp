/*
 * Splits a change of VM protection into one list per datastore, and checks, copies and takes in VM
 * metadata. UpdateVmProtectionList turns dictionary indices and removals into a map from path to
 * protected or not, and BuildDatastoreChangeLists groups it by datastore before _clusterLock is
 * taken. Under that lock each list goes to its datastore in _datastores or, if the path is not
 * there, into _protectedVmMap. NewVmMetadata is a separate path: it unpacks, parses and stores a
 * blob, then queues the stored compat matrix with _factory.
 */
#include "zarv/vask/ravik/cluster/clusterVmMetadata.h"

#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"
#include "zarv/vask/ravik/cluster/ravikData.h"

using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;

namespace Vask {
namespace Cluster {

namespace {

Brask::Ref<DovcProtectList> NewList(int64_t version, bool full) {
   Brask::Ref<DovcProtectList> list(new DovcProtectList());
   list->version = version;
   list->full = full;
   return list;
}

// Hands a list to a datastore of the path map, under the cluster lock.
void HandToDatastore(const std::string &path, Brask::Object *datastore, DovcProtectList *list) {
   if (auto *receiver = dynamic_cast<DovcProtectListReceiver *>(datastore)) {
      receiver->NewDovcProtectList(list);
   } else {
      LogCluster(kLogError, "Datastore %1 takes no protect list", path);
   }
}

[[noreturn]] void RefuseVmMetadata(int64_t version, const std::string &reason) {
   LogCluster(kLogError, "Refusing VM metadata version %1: %2", version, reason);
   Brask::Ref<Pektra::Fault::InvalidArgument> fault(new Pektra::Fault::InvalidArgument());
   fault->msg = reason;
   fault->ThrowFault();
}

// Throws at the first repeat: for indices 1, 2, 1 the third insert reports false and the fault
// names index 1. A null array counts as empty, and null entries are passed over.
void CheckUniqueIndices(int64_t version, const Pektra::DataArray<Vask::DictionaryEntry> *entries, const char *kind) {
   if (entries == nullptr) {
      return;
   }
   std::unordered_set<int32_t> seen;
   for (uint32_t i = 0; i < entries->GetLength(); ++i) {
      const Vask::DictionaryEntry *entry = entries->Get(i);
      if (entry != nullptr && !seen.insert(entry->index).second) {
         RefuseVmMetadata(
            version, Brask::FormatToString("The dictionary gives %1 index %2 more than once.", kind, entry->index));
      }
   }
}

}  // namespace

// Repeats are looked for in the incoming dictionary, hosts and VMs apart, so host 0 and VM 0 may
// coexist. The protection list is checked against the merged dictionary instead, so it may name a
// VM that the input itself does not list.
void ClusterManagerImpl::CheckVmMetadataIndices(const Vask::VirtualMachineMetadata &input,
                                                const Vask::VirtualMachineMetadata &merged) {
   if (input.dictionary) {
      CheckUniqueIndices(input.version, input.dictionary->hosts.GetPtr(), "host");
      CheckUniqueIndices(input.version, input.dictionary->vms.GetPtr(), "VM");
   }
   if (!input.protectionList || !input.protectionList->vms) {
      return;
   }
   // Stays empty without a merged dictionary, and then any protected index is refused. With VMs 1,
   // 2 and 3 known, a list of 2 and 4 throws at 4.
   std::unordered_set<int32_t> known;
   const Pektra::DataArray<Vask::DictionaryEntry> *vms = merged.dictionary ? merged.dictionary->vms.GetPtr() : nullptr;
   for (uint32_t i = 0; vms != nullptr && i < vms->GetLength(); ++i) {
      if (const Vask::DictionaryEntry *entry = vms->Get(i)) {
         known.insert(entry->index);
      }
   }
   for (int32_t index : input.protectionList->vms->GetValues()) {
      if (known.count(index) == 0) {
         RefuseVmMetadata(
            input.version,
            Brask::FormatToString("The protection list names VM index %1, which the dictionary lacks.", index));
      }
   }
}

// A partial update changes just the VMs it names, while a full one also resets the datastores it
// leaves out. The list, the removals and the dictionary may each be null; without a list or
// removals the change set is simply empty.
void ClusterManagerImpl::UpdateVmProtectionList(Vask::VmProtectionList *protectionList,
                                                Pektra::DataArray<Vask::DictionaryEntry> *unprotectedVms,
                                                VmMetadataUtils::QuickDictionary *dictionary, int64_t version,
                                                bool fullUpdate) {
   LogCluster(kLogVerbose, "UpdateVmProtectionList version: %1 full update: %2", version, fullUpdate);
   std::map<std::string, bool> changes;
   if (protectionList != nullptr && protectionList->vms) {
      Brask::Ref<VmMetadataUtils::QuickDictionary> empty(new VmMetadataUtils::QuickDictionary(nullptr));
      VmMetadataUtils::QuickDictionary &names = dictionary != nullptr ? *dictionary : *empty;
      for (int32_t index : protectionList->vms->GetValues()) {
         // Taken metadata names no index its dictionary lacks; the lookup is shared, so it is only read.
         auto found = names.vmNames.find(index);
         if (found != names.vmNames.end()) {
            changes[found->second] = true;
         }
      }
   }
   // Must follow the loop over protected indices: the later write wins, so a VM named in both ends
   // up unprotected.
   if (unprotectedVms != nullptr) {
      for (uint32_t i = 0; i < unprotectedVms->GetLength(); ++i) {
         changes[unprotectedVms->Get(i)->name] = false;
      }
   }

   ProtectListMap lists;
   // No changes in a partial update means nothing to do. In a full one it means that no VM is
   // protected, so lists stays empty and the sweeps below reset each datastore.
   if (changes.empty()) {
      if (!fullUpdate) {
         LogCluster(kLogVerbose, "Empty protection changeset received during a partial update. Ignoring.");
         return;
      }
      LogCluster(kLogVerbose,
                 "Empty protection changeset received during a full update. Setting the protection "
                 "state for all vms to unprotected.");
   } else {
      BuildDatastoreChangeLists(changes, version, fullUpdate, lists);
   }

   // Held to the end, so that the hand-over, the pending map and the full-update sweeps work on
   // the same set of datastores.
   ZarvMutexHold hold(_clusterLock.GetPtr());
   for (const auto &[path, list] : lists) {
      auto datastore = _datastores.find(path);
      if (datastore != _datastores.end()) {
         LogCluster(kLogVerbose, "Setting protect list for datastore %1", path);
         HandToDatastore(path, datastore->second.GetPtr(), list.GetPtr());
         continue;
      }
      LogCluster(kLogVerbose, "UpdateVmProtectionList: Didn't find datastore %1", path);
      // A full list replaces what was pending. A partial one has to be merged, or VMs named by
      // earlier updates would be lost.
      if (fullUpdate) {
         _protectedVmMap[path] = list;
      } else {
         UpdateProtectVmMap(path, list.GetPtr());
      }
   }
   if (!fullUpdate) {
      return;
   }
   // A full update that names VMs on ds2 alone still sends a tracked ds1 an empty list marked
   // full, which says that nothing there is protected. The Ref is a temporary, so a receiver that
   // keeps the list needs its own reference.
   for (const auto &[path, datastore] : _datastores) {
      if (lists.count(path) == 0) {
         LogCluster(kLogVerbose, "datastore %1 in path map not in full update", path);
         HandToDatastore(path, datastore.GetPtr(), NewList(version, true).GetPtr());
      }
   }
   // Collected first, because erasing the current element inside the range-for would invalidate
   // the loop's iterator.
   std::vector<std::string> dropped;
   for (const auto &entry : _protectedVmMap) {
      if (lists.count(entry.first) == 0) {
         LogCluster(kLogVerbose, "datastore %1 in _protectedVmMap not in full update", entry.first);
         dropped.push_back(entry.first);
      }
   }
   for (const std::string &path : dropped) {
      _protectedVmMap.erase(path);
   }
}

bool ClusterManagerImpl::BuildDatastoreChangeLists(const std::map<std::string, bool> &changes, int64_t version,
                                                   bool fullUpdate, ProtectListMap &lists) {
   LogCluster(kLogVerbose, "change list has %1 entries", changes.size());
   std::string lastPath;
   DovcProtectList *list = nullptr;
   for (const auto &[vmPath, protect] : changes) {
      // The map is sorted, so VMs below one datastore follow each other and can share one lookup.
      // The slash test keeps similar names apart: after /volumes/ds1, the path
      // /volumes/ds1/a/a.cfg reuses the list, but /volumes/ds10/a/a.cfg has a 0 there and is
      // looked up.
      if (!lastPath.empty() && vmPath.size() > lastPath.size() && vmPath.compare(0, lastPath.size(), lastPath) == 0 &&
          vmPath[lastPath.size()] == '/') {
         LogCluster(kLogVerbose, "reusing %1 for %2", lastPath, vmPath);
      } else {
         std::string datastorePath = vmPath.empty() ? std::string() : Vask::GetDatastorePath(vmPath);
         Brask::Ref<DovcProtectList> &slot = lists[datastorePath];
         if (!slot) {
            LogCluster(kLogVerbose, "new datastore %1", datastorePath);
            slot = NewList(version, fullUpdate);
         }
         list = slot.GetPtr();
         lastPath = datastorePath;
      }
      list->vms[vmPath] = protect;
   }
   return true;
}

// Runs with _clusterLock held by the caller. A new pending list starts empty and marked full,
// although the update is partial, because it stands for the whole protected set gathered so far.
void ClusterManagerImpl::UpdateProtectVmMap(const std::string &datastorePath, DovcProtectList *list) {
   LogCluster(kLogVerbose, "UpdateProtectVmMap: Looking for %1", datastorePath);
   Brask::Ref<DovcProtectList> &pending = _protectedVmMap[datastorePath];
   if (!pending) {
      LogCluster(kLogVerbose, "UpdateProtectVmMap Adding %1", datastorePath);
      pending = NewList(list->version, true);
   }
   MergeDovcProtectList(*pending, *list);
}

// A shallow copy: dictionary, matrix and protection list are shared with full, so a change inside
// one of them shows in both. The first parameter is unused, full must not be null, and out is
// pointed at the new object.
void ClusterManagerImpl::CopyFullVmMetadata(Vask::VirtualMachineMetadata *, Vask::VirtualMachineMetadata *full,
                                            Brask::Ref<Vask::VirtualMachineMetadata> &out) {
   Brask::Ref<Vask::VirtualMachineMetadata> copy(new Vask::VirtualMachineMetadata());
   copy->faultDomainId = full->faultDomainId;
   copy->version = full->version;
   copy->dictionary = full->dictionary;
   copy->compatMatrix = full->compatMatrix;
   copy->protectionList = full->protectionList;
   out = copy;
}

Brask::Ref<Vask::VirtualMachineMetadata> ClusterManagerImpl::DeserializeVmMetadata(const std::string &text) {
   Brask::Ref<Pektra::Any> any = ZarvCommon::DeserializeObject(text, true);
   return Brask::Ref<Vask::VirtualMachineMetadata>(Pektra::NarrowValue<Vask::VirtualMachineMetadata>(any.GetPtr()));
}

// Each failed step logs or returns before the next, so the matrix is queued last. The version
// argument is only logged.
void ClusterManagerImpl::NewVmMetadata(uint32_t, int64_t version, const uint8_t *data, uint32_t length, bool compressed,
                                       uint32_t uncompressedLength) {
   LogCluster(kLogVerbose, "version %1", version);
   if (!compressed) {
      LogCluster(kLogError, "Input vm metadata is expected to be compressed");
      return;
   }
   Brask::Ref<RAVIKData> blob(new RAVIKData(data, length, true, uncompressedLength));
   std::string text;
   if (!UncompressData(*blob, text)) {
      LogCluster(kLogError, "Failed to uncompress vm metadata");
      return;
   }
   try {
      Brask::Ref<Vask::VirtualMachineMetadata> metadata = DeserializeVmMetadata(text);
      if (!metadata) {
         // Text that holds no object has nothing to store.
         LogCluster(kLogError, "Couldn't deserialize: %1", "no VM metadata in the fetched text");
         return;
      }
      if (!UpdatePersistentData<Vask::VirtualMachineMetadata>("vmmetadata", ClusterPersistence::kVmMetadata,
                                                              metadata.GetPtr(), blob, false, _vmMetadata,
                                                              _vmMetadataData)) {
         return;
      }
      Brask::Ref<Vask::HostVmDictionary> dictionary;
      Brask::Ref<Vask::VmCompatMatrix> compatMatrix;
      {
         // Reads the stored metadata rather than the parsed local, and takes references under the
         // lock, so that building the lookup and queueing can run after its release even if
         // _vmMetadata is replaced meanwhile.
         ZarvMutexHold hold(_clusterLock.GetPtr());
         dictionary = _vmMetadata->dictionary;
         compatMatrix = _vmMetadata->compatMatrix;
      }
      Brask::Ref<VmMetadataUtils::QuickDictionary> quick(new VmMetadataUtils::QuickDictionary(dictionary.GetPtr()));
      _factory->QueueVmCompatMatrixChange(compatMatrix, *quick);
   } catch (const Brask::Exception &e) {
      LogCluster(kLogError, "Couldn't deserialize: %1", e.GetMessage());
   }
}

// --- Test hooks ---------------------------------------------------------------------------------

void ClusterManagerImpl::AddDatastoreForTest(const std::string &path, const Brask::Ref<Brask::Object> &datastore) {
   ZarvMutexHold hold(_clusterLock.GetPtr());
   _datastores[path] = datastore;
}

// The returned map is a copy, but its entries refer to the same lists as the manager's own map.
ClusterManagerImpl::ProtectListMap ClusterManagerImpl::GetProtectedVmMap() {
   ZarvMutexHold hold(_clusterLock.GetPtr());
   return _protectedVmMap;
}

}  // namespace Cluster
}  // namespace Vask
