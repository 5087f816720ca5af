// The cluster manager's VM metadata updates (whole or as deltas, merged, stored and handed on) and
// its table of datastores.

#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "tamsk/lib/public/pektra/version.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/vask/ravik/cluster/clusterDatastore.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"
#include "zarv/vask/ravik/msg/msgConnection.h"
#include "zarv/vask/ravik/cluster/ravikData.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

namespace Vask {
namespace Cluster {

namespace {

const char kVmMetadataName[] = "vmmetadata";

std::string EntryValue(const Vask::DictionaryEntry &entry) { return entry.name; }

// Renders the mask as two hex digits per byte for the merge log: index 3 with bytes 0x0a and 0xff
// gives "index=3 compatMask=0aff". The buffer holds two digits and the terminator, and the
// unsigned loop variable keeps 0xff from being sign-extended into a longer number.
std::string EntryValue(const Vask::VmCompatibility &entry) {
   std::string text = "index=" + std::to_string(entry.index) + " compatMask=";
   char digits[3];
   for (unsigned char byte : entry.compatMask) {
      std::snprintf(digits, sizeof(digits), "%02x", byte);
      text += digits;
   }
   return text;
}

// The pointer only selects the overload by its type and is never dereferenced, so UpdateEntryArray
// can pass a null one.
const char *EntryTypeName(const Vask::DictionaryEntry *) { return "DictionaryEntry"; }
const char *EntryTypeName(const Vask::VmCompatibility *) { return "VmCompatibility"; }

// Callers rely on this not returning: in SetVmMetadata the code after the catch block runs only
// when the update was stored.
[[noreturn]] void ThrowSystemError(const std::string &reason) {
   Brask::Ref<Pektra::Fault::SystemError> fault(new Pektra::Fault::SystemError());
   fault->reason = reason;
   fault->ThrowFault();
}

}  // namespace

// --- VM metadata --------------------------------------------------------------------------------

void ClusterManagerImpl::SetVmMetadataConsumers(const VmMetadataConsumers &consumers) {
   // The consumers have a mutex of their own, apart from the cluster lock. SetVmMetadata copies
   // them under it and calls the copy, so a change made here applies from the next copy on.
   std::lock_guard<std::mutex> hold(_vmMetadataConsumersMutex);
   _vmMetadataConsumers = consumers;
}

// Merges by index in three steps: current entries, minus deletions, plus updates. With current
// {1:a, 2:b}, deletions {1} and update {1:c, 3:d} the result is {1:c, 2:b, 3:d}. Each input may be
// null and null elements are skipped. Neither input array is changed.
template <class E>
void ClusterManagerImpl::UpdateEntryArray(const Pektra::DataArray<E> *current, const Pektra::DataArray<E> *update,
                                          const DictionaryEntries *deletions, Brask::Ref<Pektra::DataArray<E>> &out) {
   std::unordered_map<int32_t, Brask::Ref<E>> entries;
   if (current != nullptr) {
      for (uint32_t i = 0; i < current->GetLength(); ++i) {
         if (E *entry = current->Get(i)) {
            entries[entry->index] = Brask::Ref<E>(entry);
         }
      }
   }
   // Deletions must come before updates: an index named in both then ends up present with its new
   // value, which lets one delta reuse the index of a deleted entry.
   if (deletions != nullptr) {
      for (uint32_t i = 0; i < deletions->GetLength(); ++i) {
         if (const Vask::DictionaryEntry *deleted = deletions->Get(i)) {
            entries.erase(deleted->index);
         }
      }
   }
   if (update != nullptr) {
      for (uint32_t i = 0; i < update->GetLength(); ++i) {
         E *entry = update->Get(i);
         if (entry == nullptr) {
            continue;
         }
         auto found = entries.find(entry->index);
         if (found != entries.end()) {
            LogCluster(kLogTrivia, "Updating existing entry at %1 from '%2' to '%3'.", entry->index,
                       EntryValue(*found->second), EntryValue(*entry));
         } else {
            LogCluster(kLogTrivia, "Adding entry at %1 with value '%2'.", entry->index, EntryValue(*entry));
         }
         // When the update names an index twice, the later entry wins.
         entries[entry->index] = Brask::Ref<E>(entry);
      }
   }
   // out always receives a new array, empty if nothing remains. The map is unordered, so the
   // position of an entry in the array says nothing; readers must go by its index field.
   out = Brask::Ref<Pektra::DataArray<E>>(new Pektra::DataArray<E>());
   for (const auto &[index, entry] : entries) {
      out->Append(entry.GetPtr());
   }
   LogCluster(kLogVerbose, "Updated array of %1 now has size %2.", EntryTypeName(static_cast<E *>(nullptr)),
              out->GetLength());
}

// The template's body is in this source file, so other translation units can link only against the
// two element types instantiated here. A third type needs its own line.
template void ClusterManagerImpl::UpdateEntryArray<Vask::DictionaryEntry>(
   const Pektra::DataArray<Vask::DictionaryEntry> *, const Pektra::DataArray<Vask::DictionaryEntry> *,
   const DictionaryEntries *, Brask::Ref<Pektra::DataArray<Vask::DictionaryEntry>> &);
template void ClusterManagerImpl::UpdateEntryArray<Vask::VmCompatibility>(
   const Pektra::DataArray<Vask::VmCompatibility> *, const Pektra::DataArray<Vask::VmCompatibility> *,
   const DictionaryEntries *, Brask::Ref<Pektra::DataArray<Vask::VmCompatibility>> &);

// The current object is shared with readers, so it is only read here: its arrays are taken as
// they are (unset ones as empty) and every merged part is new.
void ClusterManagerImpl::ApplyVmMetadataUpdate(Vask::VirtualMachineMetadata *current,
                                               Vask::VirtualMachineMetadataUpdate *delta,
                                               Brask::Ref<Vask::VirtualMachineMetadata> &merged) {
   // A delta needs a base to merge into, and version 0 counts as having none. SetVmMetadata makes
   // this call outside its try block, so the InvalidArgument fault is not turned into a
   // SystemError there.
   if (current == nullptr || current->version == 0) {
      Brask::Ref<Pektra::Fault::InvalidArgument> fault(new Pektra::Fault::InvalidArgument());
      fault->msg = "The first update of the VM metadata must be a full update.";
      fault->ThrowFault();
   }
   const Vask::HostVmDictionary *currentDictionary = current->dictionary.GetPtr();
   const Vask::HostVmDictionary *deltaDictionary = delta->dictionary.GetPtr();
   Brask::Ref<Vask::HostVmDictionary> dictionary(new Vask::HostVmDictionary());
   UpdateEntryArray<Vask::DictionaryEntry>(currentDictionary ? currentDictionary->hosts.GetPtr() : nullptr,
                                           deltaDictionary ? deltaDictionary->hosts.GetPtr() : nullptr,
                                           delta->deletedHosts.GetPtr(), dictionary->hosts);
   UpdateEntryArray<Vask::DictionaryEntry>(currentDictionary ? currentDictionary->vms.GetPtr() : nullptr,
                                           deltaDictionary ? deltaDictionary->vms.GetPtr() : nullptr,
                                           delta->deletedVms.GetPtr(), dictionary->vms);

   const Vask::VmCompatMatrix *currentMatrix = current->compatMatrix.GetPtr();
   const Vask::VmCompatMatrix *deltaMatrix = delta->compatMatrix.GetPtr();
   Brask::Ref<Vask::VmCompatMatrix> matrix(new Vask::VmCompatMatrix());
   // Compatibility entries are keyed by VM index, so the deleted VMs that were removed from the
   // dictionary are removed from both matrices as well. Without that, a matrix would keep rows for
   // VMs the dictionary no longer knows.
   UpdateEntryArray<Vask::VmCompatibility>(currentMatrix ? currentMatrix->restartCompat.GetPtr() : nullptr,
                                           deltaMatrix ? deltaMatrix->restartCompat.GetPtr() : nullptr,
                                           delta->deletedVms.GetPtr(), matrix->restartCompat);
   UpdateEntryArray<Vask::VmCompatibility>(currentMatrix ? currentMatrix->glimovCompat.GetPtr() : nullptr,
                                           deltaMatrix ? deltaMatrix->glimovCompat.GetPtr() : nullptr,
                                           delta->deletedVms.GetPtr(), matrix->glimovCompat);

   // The protected VMs are merged as a set, again with deletions before additions: {1, 2, 3} with
   // VM 2 deleted and a delta list of {2, 5} becomes {1, 2, 3, 5}. A delta's list only adds;
   // within this merge a VM leaves the set only through deletedVms.
   std::unordered_set<int32_t> protectedVms;
   if (current->protectionList && current->protectionList->vms) {
      const auto &values = current->protectionList->vms->GetValues();
      protectedVms.insert(values.begin(), values.end());
   }
   if (delta->deletedVms) {
      for (uint32_t i = 0; i < delta->deletedVms->GetLength(); ++i) {
         if (const Vask::DictionaryEntry *deleted = delta->deletedVms->Get(i)) {
            protectedVms.erase(deleted->index);
         }
      }
   }
   if (delta->protectionList && delta->protectionList->vms) {
      const auto &values = delta->protectionList->vms->GetValues();
      protectedVms.insert(values.begin(), values.end());
   }
   Brask::Ref<Vask::VmProtectionList> protection(new Vask::VmProtectionList());
   protection->vms = Brask::Ref<Pektra::Array<int32_t>>(
      new Pektra::Array<int32_t>(std::vector<int32_t>(protectedVms.begin(), protectedVms.end())));

   merged = Brask::Ref<Vask::VirtualMachineMetadata>(new Vask::VirtualMachineMetadata());
   // Fault domain and version are the delta's, not the current object's, so the merged result
   // stands as the full metadata of the new version.
   merged->faultDomainId = delta->faultDomainId;
   merged->version = delta->version;
   merged->dictionary = dictionary;
   merged->compatMatrix = matrix;
   merged->protectionList = protection;
}

void ClusterManagerImpl::SetVmMetadata(Vask::VirtualMachineMetadata *metadata, bool) {
   if (metadata == nullptr) {
      return;
   }
   // Holds a reference for the whole call, since the metadata and its delta parts are used down to
   // the last line.
   Brask::Ref<Vask::VirtualMachineMetadata> input(metadata);
   // The object's dynamic type decides between merging and replacing; the unnamed bool parameter
   // has no influence.
   auto *delta = dynamic_cast<Vask::VirtualMachineMetadataUpdate *>(metadata);
   LogCluster(kLogVerbose, "SetVmMetadata version: %1 isUpdate: %2", metadata->version, delta != nullptr);

   Brask::Ref<Vask::VirtualMachineMetadata> merged;
   {
      // The current metadata is read and merged under the cluster lock. The lock is released
      // before the slower serialising and compressing.
      ZarvMutexHold hold(_clusterLock.GetPtr());
      if (delta != nullptr) {
         ApplyVmMetadataUpdate(_vmMetadata.GetPtr(), delta, merged);
      } else {
         CopyFullVmMetadata(_vmMetadata.GetPtr(), metadata, merged);
      }
   }
   // Before anything is stored or handed on: refused metadata leaves every VM as protected as it was.
   CheckVmMetadataIndices(*metadata, *merged);

   // A failure to serialise, compress or store leaves the caller believing the agents share
   // metadata that none of them holds, so it is raised to the caller after its log line.
   try {
      // The stored and fetched metadata carry no protection list.
      Brask::Ref<Vask::VmProtectionList> detached = std::move(merged->protectionList);
      // Leaves the member empty whatever the move left in it, so the serialiser finds no list.
      merged->protectionList.Reset();
      std::string text;
      try {
         text = ZarvCommon::SerializeObject(merged.GetPtr(), Pektra::GetVersion("vask.version.version1"));
      } catch (...) {
         // The list goes back before the exception travels on. A Brask::Exception then reaches the
         // outer handler and becomes a SystemError; other types pass that handler by.
         merged->protectionList = detached;
         throw;
      }
      // The list must be back before UpdatePersistentData: the object given to it for memory
      // carries the protection list, while the compressed data made from the text does not.
      // Further down, the list is read from _vmMetadata again.
      merged->protectionList = detached;
      Brask::Ref<RAVIKData> data;
      if (!CompressData(text, data)) {
         throw Brask::Exception("compression of the VM metadata failed");
      }
      if (!UpdatePersistentData<Vask::VirtualMachineMetadata>(kVmMetadataName, ClusterPersistence::kVmMetadata,
                                                              merged.GetPtr(), data, true, _vmMetadata,
                                                              _vmMetadataData)) {
         // The management server sends a version again when it did not see the answer: the agent
         // holds that version already, and the caller's success is true. Anything else refused
         // (an older version, a foreign fault domain) leaves the caller believing in metadata
         // that nobody holds.
         int64_t held = 0;
         {
            ZarvMutexHold hold(_clusterLock.GetPtr());
            held = _vmMetadata ? _vmMetadata->version : 0;
         }
         // With version 5 held, a repeated version 5 ends here, and the consumers are not handed
         // it a second time. The test for 0 matters because held is also 0 when there is no
         // metadata, and the two would compare equal.
         if (merged->version != 0 && merged->version == held) {
            LogCluster(kLogInfo, "vm metadata version %1 is held already: nothing to persist", merged->version);
         } else {
            LogCluster(kLogError, "persisting vm metadata failed");
         }
         return;
      }
   } catch (const Brask::Exception &e) {
      LogCluster(kLogError, "SetVmMetadata serialize failed with %1", e.GetMessage());
      ThrowSystemError(e.GetMessage());
   }

   Brask::Ref<Vask::HostVmDictionary> dictionary;
   Brask::Ref<Vask::VmCompatMatrix> matrix;
   Brask::Ref<Vask::VmProtectionList> protection;
   {
      // All three references are taken under one hold, so dictionary, matrix and protection list
      // belong to the same metadata object. The work below then needs no cluster lock.
      ZarvMutexHold hold(_clusterLock.GetPtr());
      dictionary = _vmMetadata->dictionary;
      matrix = _vmMetadata->compatMatrix;
      protection = _vmMetadata->protectionList;
   }
   // Built from the whole merged dictionary, also for a delta, so entries that the delta itself
   // does not mention can be looked up too.
   Brask::Ref<VmMetadataUtils::QuickDictionary> quick(new VmMetadataUtils::QuickDictionary(dictionary.GetPtr()));
   VmMetadataConsumers consumers;
   {
      std::lock_guard<std::mutex> hold(_vmMetadataConsumersMutex);
      // Calling a copy keeps the mutex free during the callback, so a consumer may itself call
      // SetVmMetadataConsumers.
      consumers = _vmMetadataConsumers;
   }
   // A delta passes on just its changes, and a registered compatMatrixDelta consumer takes the
   // place of the factory's queue. Parts the delta left unset are handed over as null. Full
   // metadata goes to the factory whole, whether or not a consumer is registered.
   if (delta != nullptr) {
      if (consumers.compatMatrixDelta) {
         consumers.compatMatrixDelta(delta->compatMatrix, delta->deletedVms, delta->deletedHosts, *quick);
      } else {
         _factory->QueueVmCompatMatrixUpdate(delta->compatMatrix, delta->deletedVms, delta->deletedHosts, *quick);
      }
      UpdateVmProtectionList(delta->protectionList.GetPtr(), delta->deletedVms.GetPtr(), quick.GetPtr(), delta->version,
                             false);
   } else {
      _factory->QueueVmCompatMatrixChange(matrix, *quick);
      // Full metadata deletes nothing by name, so an empty array is passed as the deletions. The
      // last argument tells the two cases apart: true for a full list, false for a delta.
      Brask::Ref<DictionaryEntries> none(new DictionaryEntries());
      UpdateVmProtectionList(protection.GetPtr(), none.GetPtr(), quick.GetPtr(), metadata->version, true);
   }
}

// The inventory's key of this host. (Called under a datastore's lock, so it takes none of the
// cluster manager's outer locks, nor the inventory's.)
std::string ClusterManagerImpl::GetLocalHostId() { return Vask::Inventory::InventoryManagerImpl::GetLocalHostId(); }

// --- The datastore table -----------------------------------------------------------------------------

Brask::Ref<ClusterDatastore> ClusterManagerImpl::FindDatastore(const std::string &path) {
   ZarvMutexHold hold(_clusterLock.GetPtr());
   // Uses find because operator[] would add an empty entry for an unknown path.
   auto found = _datastores.find(path);
   if (found == _datastores.end()) {
      return Brask::Ref<ClusterDatastore>();
   }
   // The table holds plain objects, so the type is checked on the way out: an entry that is not a
   // ClusterDatastore gives an empty reference, the same answer as an unknown path.
   return Brask::Ref<ClusterDatastore>(dynamic_cast<ClusterDatastore *>(found->second.GetPtr()));
}

// Registering a path again replaces the earlier entry. References already handed out by
// FindDatastore or CopyDatastores still point to the earlier datastore.
void ClusterManagerImpl::RegisterDatastore(const Brask::Ref<ClusterDatastore> &datastore) {
   ZarvMutexHold hold(_clusterLock.GetPtr());
   _datastores[datastore->GetPath()] = Brask::Ref<Brask::Object>(datastore.GetPtr());
}

// Takes a snapshot in path order whose references keep the datastores alive after the lock is
// released. The table must be one that the cluster lock guards: it is passed by reference and
// first read once the lock is held.
std::vector<Brask::Ref<ClusterDatastore>> ClusterManagerImpl::CopyDatastores(
   const std::map<std::string, Brask::Ref<Brask::Object>> &table) {
   std::vector<Brask::Ref<ClusterDatastore>> datastores;
   ZarvMutexHold hold(_clusterLock.GetPtr());
   for (const auto &[path, object] : table) {
      if (auto *datastore = dynamic_cast<ClusterDatastore *>(object.GetPtr())) {
         datastores.emplace_back(datastore);
      }
   }
   return datastores;
}

// The master's pass over every datastore, outside the cluster lock (each takes its own).
void ClusterManagerImpl::CheckMasterDatastores(std::vector<MasterDatastoreCheck> &checks) {
   // Works on the snapshot, so datastores may be registered during the pass; those are first seen
   // by the next one. Results are appended to checks, one per datastore, and what the caller
   // already had in it stays.
   for (const auto &datastore : CopyDatastores(_datastores)) {
      MasterDatastoreCheck check;
      datastore->CheckMasterDatastore(check.protect, check.unprotect, check.third, check.fourth);
      checks.push_back(std::move(check));
   }
}

}  // namespace Cluster
}  // namespace Vask
