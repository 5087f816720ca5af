// Protection on a Pelvo datastore. Such a datastore has no protected-list file and no file lock:
// the record of every VM the master protects there is one text entry in the host agent's per-VM
// metadata, under the agent's owner. The master reads all entries into its list when it takes the
// datastore and again when mounts, accessibility or host states change; the update pass turns the
// pending changes into one batch of "Update" and "Remove" operations and completes them from the
// answers. A VM whose metadata timed out is tried again after a delay, one whose metadata could not
// be reached only after the cluster's membership or accessibility changed.

#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/system/thread.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/cluster/clusterDatastore.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterManagerLog.h"
#include "zarv/vask/ravik/cluster/clusterManagerServices.h"
#include "zarv/vask/ravik/cluster/clusterProtectionText.h"
#include "zarv/vask/ravik/inventory/datastore.h"
#include "zarv/vask/ravik/inventory/halDsMonitor.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"
#include "zarv/vask/ravik/inventory/hal/halVmMetadataManager.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Tamsk::Vm::MetadataManager;

namespace Vask {
namespace Cluster {

// --- What the cluster manager offers ----------------------------------------------------------------

bool ClusterManagerFactory::GetInventoryDatastoreMoId(const std::string &datastorePath, std::string &moId) {
   // The lookup runs under the inventory's own lock, and the id is copied into moId before the
   // hold ends, so the caller needs neither the lock nor the datastore object afterwards.
   Brask::Ref<Vask::Inventory::InventoryManagerImpl> inventory = Vask::Inventory::InventoryManagerImpl::GetInstance();
   ZarvMutexHold hold(inventory->GetLock());
   Brask::Ref<Vask::Inventory::Datastore> datastore;
   inventory->FindDatastore(datastorePath, datastore);
   // A datastore the inventory knows but has no host id for counts as not found, because every
   // metadata call names the datastore by that id. moId stays untouched when the result is false.
   if (!datastore || datastore->hostMoId.empty()) {
      return false;
   }
   moId = datastore->hostMoId;
   return true;
}

Brask::Ref<HalVmMetadataManager> ClusterManagerFactory::GetVmMetadataManager() { return HalVmMetadataManager::Get(); }

bool ClusterManagerImpl::GetInventoryDatastoreMoId(const std::string &datastorePath, std::string &moId) {
   return _factory->GetInventoryDatastoreMoId(datastorePath, moId);
}

std::string ClusterManagerImpl::DsPathToFilePath(const std::string &dsPath, bool warn) {
   // Callers must be ready for two kinds of failure: an exception for an id that cannot be parsed,
   // and an empty path. Both loops that convert answered ids handle the two separately and lose
   // one entry, not the whole answer.
   return Vask::HalDsMonitor::GetInstance().DsPathToFilePath(dsPath, warn);
}

Brask::Ref<HalVmMetadataManager> ClusterManagerImpl::GetVmMetadataManager() { return _factory->GetVmMetadataManager(); }

namespace {

// Monotonic microseconds, the unit of _pelvoRetryTime and of the pelvoMetadataRetryDelay setting
// that is added to it. Wall-clock time must not be mixed in here.
uint64_t Now() { return static_cast<uint64_t>(Brask::System::GetMonotonicMicros()); }

using Results = HalVmMetadataManager::Results;
using Inputs = HalVmMetadataManager::Inputs;

// The host agent's manager, or the fault of a host agent that has none.
Brask::Ref<HalVmMetadataManager> RequireMetadataManager(ClusterManagerServices &manager) {
   // The manager is asked for again on each call, so one that has gone away since the last call
   // shows up here as a host communication fault. The callers' catch blocks treat that like a
   // failure of the call itself.
   Brask::Ref<HalVmMetadataManager> metadata = manager.GetVmMetadataManager();
   if (!metadata) {
      HalCnx::ThrowHostCommunication();
   }
   return metadata;
}

// Every entry of the datastore under the agent's owner; raises what the host agent raises.
Brask::Ref<Results> RetrieveEntries(ClusterManagerServices &manager, const std::string &moId) {
   // The reference is built from the bare id, so an id the host agent does not know shows up in
   // the call, not here. The results may come back null, which callers take as no entries.
   Brask::Ref<Pektra::MoRef> datastore;
   Pektra::MoRef::Get(datastore, Pektra::GetManagedType<Tamsk::Datastore>(), moId);
   Brask::Ref<Results> results;
   RequireMetadataManager(manager)->RetrieveAllMetadata(datastore.GetPtr(), results);
   return results;
}

Brask::Ref<MetadataManager::VmMetadataInput> MakeInput(const char *operation, const std::string &vmId,
                                                       const std::string *text) {
   Brask::Ref<MetadataManager::VmMetadataInput> input(new MetadataManager::VmMetadataInput());
   input->operation = operation;
   input->vmMetadata = Brask::Ref<MetadataManager::VmMetadata>(new MetadataManager::VmMetadata());
   input->vmMetadata->vmId = vmId;
   // With a null text the metadata field stays unset, which differs from an empty string. The
   // cleanup of other domains sends its removals that way, while the update pass gives a text with
   // both operations.
   if (text != nullptr) {
      input->vmMetadata->metadata = *text;
   }
   return input;
}

// A fault is told by its exact type: a subtype is another fault.
template <class T>
bool IsFault(const Pektra::MethodFault *fault) {
   // The type objects are compared by identity. A fault derived from Timedout therefore does not
   // count as Timedout, and the update pass puts its VM among the inaccessible ones instead of
   // retrying after the delay.
   return fault != nullptr && fault->GetType() == Pektra::GetType<T>();
}

}  // namespace

// --- The entry text ---------------------------------------------------------------------------------

std::string ClusterDatastore::BuildEntryText(const PelvoVmProtectionRec &record) {
   // Writes the fields in the order ParseEntry reads them. Version 12 in domain dom7 with mem
   // 2048, cpu unset, overhead 300 and id "fdA" gives "1 dom7 12  1 2048 0 1 300 1 3 fdA": each
   // value is a flag followed by the number if the flag is 1. The double space comes from the
   // blank that ends the header meeting the blank that leads the first value.
   std::string text;
   // These three are read back as words split at white space, so the fault-domain id must be one
   // word without blanks.
   Brask::FormatAppend(text, "%1 %2 %3 ", record.formatVersion, record.faultDomainId, record.version);
   AppendProtectionValue(text, record.memSet, record.mem);
   AppendProtectionValue(text, record.cpuSet, record.cpu);
   AppendProtectionValue(text, record.overheadSet, record.overhead);
   Brask::FormatAppend(text, " %1", record.vmFdIdSet ? 1 : 0);
   // The id goes out behind its length, so it may hold blanks or be empty: "a b" becomes "3 a b",
   // and an empty one becomes "0 " after its flag. An unset id ends the entry with the flag 0.
   if (record.vmFdIdSet) {
      std::ostringstream id;
      id << ' ';
      Vask::WriteString(record.vmFdId, id);
      text += id.str();
   }
   return text;
}

void ClusterDatastore::ParseEntryHeader(PelvoVmProtectionRec &record, const std::string &text) {
   // Reports no failure. If the text is too short or does not begin with a number, faultDomainId
   // stays empty in a fresh record, and callers then see a domain that differs from their own.
   std::istringstream in(text);
   in >> record.formatVersion >> record.faultDomainId;
}

// Reads a whole entry and tells whether every field was there. On false the record may be partly
// filled, since fields are stored as they are met, so the caller must drop it. Any run of white
// space separates fields, which makes the double space after the version harmless.
bool ClusterDatastore::ParseEntry(PelvoVmProtectionRec &record, const std::string &text) {
   std::istringstream in(text);
   if (!(in >> record.formatVersion >> record.faultDomainId >> record.version)) {
      return false;
   }
   if (!ReadProtectionValue(in, record.memSet, record.mem) || !ReadProtectionValue(in, record.cpuSet, record.cpu) ||
       !ReadProtectionValue(in, record.overheadSet, record.overhead)) {
      return false;
   }
   if (!(in >> record.vmFdIdSet)) {
      return false;
   }
   // Cleared first so that a record whose flag is 0 does not keep an id from earlier use. With the
   // flag 0 the entry ends here and counts as complete.
   record.vmFdId.clear();
   return !record.vmFdIdSet || Vask::ReadString(in, record.vmFdId);
}

// --- Reading the list ---------------------------------------------------------------------------

void ClusterDatastore::ReadProtectedListFromPelvo(ProtectedListInfo *list, int &failed) {
   // failed concerns the read as a whole: an unknown datastore or a failed call sets it to 1 and
   // leaves the list as it was. Entries that are skipped one by one below do not set it, so a list
   // can be short and still count as read.
   failed = 0;
   std::string moId;
   if (!_manager.GetInventoryDatastoreMoId(_path, moId)) {
      LogCluster(kLogError, "Unable to find %1 in the inventory", _path);
      failed = 1;
      return;
   }
   Brask::Ref<Results> results;
   try {
      results = RetrieveEntries(_manager, moId);
   } catch (const Brask::Exception &e) {
      LogCluster(kLogError, "Error Reading the protection list from local datastore: %1", e.GetMessage());
      failed = 1;
      return;
   }
   const std::string own = _manager.GetFaultDomainId();
   // Zero means that no version has been taken yet. With entries of versions 7, 5 and 9 it goes
   // from 0 to 7, then to 5, and stays 5. With no usable entry it stays 0 and becomes the list's
   // version.
   int64_t minVersion = 0;
   bool foreign = false;
   const uint32_t count = results ? results->GetLength() : 0;
   for (uint32_t i = 0; i < count; ++i) {
      const MetadataManager::VmMetadataResult *result = results->Get(i);
      // Without the metadata record there is no VM id, so there is nothing to name in a log line.
      if (result == nullptr || !result->vmMetadata) {
         continue;
      }
      const std::string &vmId = result->vmMetadata->vmId;
      std::string path;
      try {
         // The conversion comes before the checks of the error and the text, because the log lines
         // for those name the VM by its path.
         path = _manager.DsPathToFilePath(vmId, false);
      } catch (const Brask::Exception &e) {
         LogCluster(kLogError, "Exception parsing returned vmID %1: %2, ignoring", vmId, e.GetMessage());
         continue;
      }
      if (path.empty()) {
         LogCluster(kLogError, "Error parsing returned vmID: %1, ignoring", vmId);
         continue;
      }
      if (result->error) {
         LogCluster(kLogError, "error reading protection info for %1: %2, ignoring", path,
                    Pektra::ValueArg(result->error.GetPtr()));
         continue;
      }
      const Pektra::Optional<std::string> &text = result->vmMetadata->metadata;
      if (!text.isSet) {
         LogCluster(kLogError, "error parsing protection info for %1: %2", path, "<unset>");
         continue;
      }
      // Each entry is read into a record of its own, so that a short one takes nothing of the last.
      Brask::Ref<PelvoVmProtectionRec> record(new PelvoVmProtectionRec());
      // The domain is looked at before the rest is parsed, so an entry of another domain is told
      // as foreign even if what follows its header cannot be read.
      ParseEntryHeader(*record, text.value);
      if (record->faultDomainId != own) {
         LogCluster(kLogError, "Fault domain ID mismatch: %1: %2", record->faultDomainId, own);
         // One flag serves however many foreign entries there are, so a read queues at most one
         // cleanup.
         foreign = true;
         continue;
      }
      // An entry such as "1 dom7 9  1" passes the header check and fails here. It is skipped but
      // not marked foreign, and the cleanup leaves it in place because that compares the domain id
      // alone.
      if (!ParseEntry(*record, text.value)) {
         LogCluster(kLogError, "error parsing protection info for %1: %2", path, text.value);
         continue;
      }
      // An entry's presence is what makes the VM protected, as the text carries no flag for it.
      // The state is built from this entry alone.
      Brask::Ref<VmProtectionState> state(new VmProtectionState());
      state->cfgPath = path;
      state->version = record->version;
      state->isProtected = true;
      state->mem = record->mem;
      state->memSet = record->memSet ? 1 : 0;
      state->cpu = record->cpu;
      state->cpuSet = record->cpuSet ? 1 : 0;
      state->overhead = record->overhead;
      state->overheadSet = record->overheadSet ? 1 : 0;
      state->vmFdId = record->vmFdId;
      state->vmFdIdSet = record->vmFdIdSet ? 1 : 0;
      // The slot is the index into entries, and a negative one means that none was free. Such a VM
      // is left out of the list, and its version does not count towards the list's version either.
      const int32_t slot = AllocateSlot(*list, path);
      if (slot < 0) {
         LogCluster(kLogError, "No empty slots for VM %1, VM won't be protected until slot opens up.", path);
         continue;
      }
      // The entry and the path's index are set together. Code that walks pathToIndex, such as the
      // metadata dump, follows the index to the state without checking for null.
      list->entries[static_cast<size_t>(slot)] = state;
      list->pathToIndex[path] = slot;
      // A path stands in one of the two change sets at a time, so recording it as protected takes
      // it out of the other.
      if (list->trackingProtectionChanges) {
         list->protectedChangeSet.insert(path);
         list->unprotectedChangeSet.erase(path);
      }
      // Each VM keeps its own entry's version; the list's is the oldest of them, all 64 bits.
      if (minVersion == 0 || record->version < minVersion) {
         minVersion = record->version;
      }
      LogCluster(kLogVerbose, "Read protection info for %1", path);
   }
   // Set after the loop, when every entry that got a slot has been counted.
   list->version = minVersion;
   {
      // The operations in flight stay counted when this list replaces the held one.
      ZarvMutexHold hold(_datastoreLock.GetPtr());
      if (_protectedListInfo) {
         list->ioCount = _protectedListInfo->ioCount;
      }
   }
   if (foreign) {
      // The removal is queued as an operation of its own instead of being done here, because it
      // takes the datastore's lock and makes two more calls to the host agent. The list that was
      // just read does not wait for it.
      QueueOp(false, [](ClusterDatastore &ds) { ds.CleanupPreviousDomainInfo(); });
   }
}

// --- The update pass's Pelvo road ------------------------------------------------------------------

void ClusterDatastore::UpdatePelvoProtection(const ProtectionChanges &changes) {
   // One time serves the whole pass, both to hold back retries and to set the next retry time.
   // With a delay of 10 s, a pass at T sets T + 10 s; a flagged change is passed over at T + 3 s
   // and sent at exactly T + 10 s, since the test is now < retryAt.
   const uint64_t now = Now();
   uint64_t retryAt = 0;
   {
      ZarvMutexHold hold(_datastoreLock.GetPtr());
      // Copied out under the lock, as the loop and the call to the host agent below run without
      // holding it.
      retryAt = _pelvoRetryTime;
   }
   const std::string own = _manager.GetFaultDomainId();
   // Takes the lock for each lookup, so it must be called while the pass does not hold it. The set
   // can change between two lookups, because mount and host notifications empty it.
   auto inaccessible = [this](const std::string &cfgPath) {
      ZarvMutexHold hold(_datastoreLock.GetPtr());
      return _pelvoInaccessibleVms.count(cfgPath) != 0;
   };
   // inputs and completions grow together: whatever is appended to the batch has its completion
   // stored under the same path. The answers are matched by path, so their order does not matter.
   Brask::Ref<Inputs> inputs(new Inputs());
   std::unordered_map<std::string, Brask::Ref<ProtectionCompletion>> completions;
   // Protects of VMs new to the list, whose reserved slots go back unless they complete.
   std::unordered_map<std::string, Brask::Ref<ProtectionCompletion>> reserved;
   // Every way out of the pass once the loop is done goes through this. The argument tells whether
   // the caller holds the datastore's lock already; passing false while holding it would lock it a
   // second time.
   auto releaseReserved = [this, &reserved](bool locked) {
      ProtectionCompletions left;
      for (const auto &entry : reserved) {
         left.push_back(entry.second);
      }
      if (locked) {
         ReleaseReservedSlots(left);
      } else {
         ZarvMutexHold hold(_datastoreLock.GetPtr());
         ReleaseReservedSlots(left);
      }
   };
   for (const auto &change : changes) {
      // A VM held back here is neither sent nor completed, so its change stays pending until the
      // set is emptied.
      if (inaccessible(change->cfgPath)) {
         continue;
      }
      const bool protect = (change->flags & VmProtectionChange::kProtect) != 0;
      // The wait applies to changes that carry the retry flag from an earlier timeout. A change
      // without it is sent at once, even while the retry time of others is still running.
      if (now < retryAt && (change->flags & VmProtectionChange::kPelvoRetry) != 0) {
         continue;
      }
      Brask::Ref<ProtectionCompletion> completion(new ProtectionCompletion());
      completion->change = change;
      if (protect) {
         bool newSlot = false;
         // A false result is logged but does not end the handling: the index decides what follows,
         // and -1 leads to completion without a write.
         if (!PrepareProtect(*change, completion->state, completion->index, completion->changed, newSlot)) {
            LogCluster(kLogError, "Failed to protect VM %1 for pelvo", change->cfgPath);
         }
         // Just the slots taken for VMs new to the list are remembered. A VM that was listed
         // before keeps its slot and its old entry when the update fails.
         if (newSlot && completion->index != -1) {
            reserved[change->cfgPath] = completion;
         }
      } else {
         // No state is filled in for an unprotect, so the record below takes its values from the
         // change.
         PrepareUnprotect(*change, completion->index);
      }
      if (completion->index == -1) {
         // Nothing to write: the VM has these values already, is not protected, or cannot be.
         if (protect) {
            // The lock is not held here, so the forms ending in Locked are called. Further down,
            // under the hold, the pass uses CompleteProtect and CompleteUnprotect.
            CompleteProtectLocked(change, completion->state, -1, completion->changed);
         } else {
            CompleteUnprotectLocked(change, -1);
         }
         continue;
      }
      // Asked again because the lock was free while the change was prepared, and the set may have
      // gained this VM. Leaving here is allowed after a slot was reserved: it is in reserved by
      // now and goes back at the end.
      if (inaccessible(change->cfgPath)) {
         continue;
      }
      Brask::Ref<PelvoVmProtectionRec> record(new PelvoVmProtectionRec());
      record->faultDomainId = own;
      // A protect writes the prepared state, not the raw change.
      if (completion->state) {
         const VmProtectionState &state = *completion->state;
         record->version = state.version;
         record->mem = state.mem;
         record->memSet = state.memSet != 0;
         record->cpu = state.cpu;
         record->cpuSet = state.cpuSet != 0;
         record->overhead = state.overhead;
         record->overheadSet = state.overheadSet != 0;
         record->vmFdId = state.vmFdId;
         record->vmFdIdSet = state.vmFdIdSet != 0;
      } else {
         // For an unprotect the text still carries the change's version, and values that are
         // absent become zero flags: version 14 without values gives "1 dom7 14  0 0 0 0". A
         // reservation that is set but null is written as unset as well.
         record->version = change->version;
         record->memSet = change->mem.IsSet() && !change->mem.IsNull();
         record->mem = record->memSet ? change->mem.GetValue() : 0;
         record->cpuSet = change->cpu.IsSet() && !change->cpu.IsNull();
         record->cpu = record->cpuSet ? change->cpu.GetValue() : 0;
         record->overheadSet = change->overhead.has_value();
         record->overhead = change->overhead.value_or(0);
         record->vmFdIdSet = change->vmFdId.has_value();
         record->vmFdId = change->vmFdId.value_or(std::string());
      }
      const std::string text = BuildEntryText(*record);
      // The metadata names a VM by a datastore path, so the prefix turns "/d/a.cfg" into
      // "[]/d/a.cfg". The answers come back under such ids and are converted to plain paths before
      // they are matched.
      inputs->Append(
         MakeInput(protect ? kMetadataUpdate : kMetadataRemove, Vask::MakeArrayPrefix(change->cfgPath), &text)
            .GetPtr());
      completions[change->cfgPath] = completion;
   }
   // Nothing is left to send, so no call is made and the retry time stays as it was. Slots can
   // still be reserved here if their VMs turned up as inaccessible at the second check.
   if (completions.empty()) {
      releaseReserved(false);
      return;
   }
   Brask::Ref<Results> results;
   try {
      // Called without the datastore's lock, so new changes can arrive meanwhile; the handling of
      // faults below allows for that. If the call raises, nothing is completed and no retry flag
      // or time is set, so the next pass sends the same changes without delay.
      RequireMetadataManager(_manager)->UpdateMetadata(inputs.GetPtr(), results);
   } catch (const Brask::Exception &e) {
      LogCluster(kLogVerbose, "Error invoking UpdateMetadata in calyd: %1, will retry next iteration", e.GetMessage());
      releaseReserved(false);
      return;
   }
   // The answers' paths, converted before the lock: an id that is no datastore path is one answer
   // lost, not the end of the pass.
   std::vector<std::pair<std::string, const MetadataManager::VmMetadataResult *>> answers;
   const uint32_t count = results ? results->GetLength() : 0;
   for (uint32_t i = 0; i < count; ++i) {
      // The bare pointer belongs to results, which must outlive answers. Both last until the end
      // of the function.
      const MetadataManager::VmMetadataResult *result = results->Get(i);
      if (result == nullptr || !result->vmMetadata) {
         continue;
      }
      std::string path;
      try {
         path = _manager.DsPathToFilePath(result->vmMetadata->vmId, true);
      } catch (const Brask::Exception &e) {
         LogCluster(kLogError, "Exception parsing returned vmID %1: %2, ignoring", result->vmMetadata->vmId,
                    e.GetMessage());
         continue;
      }
      if (!path.empty()) {
         answers.emplace_back(path, result);
      }
   }
   // Whole seconds for the log line: a delay of 10000000 microseconds gives 10.
   const int64_t delaySeconds = _settings.pelvoMetadataRetryDelay / 1000000;
   // Held from here to the end, so that all answers and the release of the slots are applied as
   // one step.
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   // Moved on just when the old time has passed. If each pass moved it, frequent passes would push
   // it ahead of the waiting changes again and again. A change that first times out at T + 3 s
   // thus shares the time set at T and goes out at T + 10 s, not T + 13 s.
   if (now >= retryAt) {
      _pelvoRetryTime = now + static_cast<uint64_t>(_settings.pelvoMetadataRetryDelay);
   }
   for (const auto &[path, result] : answers) {
      // An answer for a VM that was not in the batch is ignored. As each match is erased, a second
      // answer for the same path is ignored too. VMs left without an answer are not completed, and
      // their changes stay pending.
      auto sent = completions.find(path);
      if (sent == completions.end()) {
         continue;
      }
      const Brask::Ref<ProtectionCompletion> completion = sent->second;
      completions.erase(sent);
      const bool unprotect = (completion->change->flags & VmProtectionChange::kProtect) == 0;
      const Pektra::MethodFault *fault = result->error.GetPtr();
      // No error means the operation was done. Erasing the path from reserved keeps the slot of a
      // newly protected VM out of the release below.
      if (fault == nullptr) {
         if (unprotect) {
            CompleteUnprotect(completion->change, completion->index);
         } else {
            CompleteProtect(completion->change, completion->state, completion->index, completion->changed);
            reserved.erase(path);
         }
         continue;
      }
      const char *doing = unprotect ? "removing" : "updating";
      // The change that is pending now may be another than the one sent, as the lock was free
      // during the call. The retry flag is therefore set or cleared on what the map holds, not on
      // completion->change.
      auto pending = _protectUpdateMap.find(path);
      // NotFound means success for a removal alone. The same fault on an update goes on to the
      // last branch and marks the VM inaccessible.
      if (unprotect && IsFault<Tamsk::Fault::NotFound>(fault)) {
         // The entry is gone already.
         CompleteUnprotect(completion->change, completion->index);
      } else if (pending == _protectUpdateMap.end()) {
         LogCluster(kLogError, "Should have found a matching entry for %1 - wait for new entry", path);
      } else if (IsFault<Tamsk::Fault::Timedout>(fault)) {
         // The flag is what makes later passes compare this change with the retry time. The VM
         // does not enter the inaccessible set, so time alone brings it back.
         pending->second->flags |= VmProtectionChange::kPelvoRetry;
         LogCluster(kLogWarning, "Retry condition (%1) when %2 metadata for %3 - will retry in approx %4 sec",
                    fault->GetType()->GetName(), doing, path, delaySeconds);
      } else {
         // The flag is cleared so that the change is not held back by the retry time as well once
         // the set is emptied. Any fault other than the two above ends here.
         pending->second->flags &= ~VmProtectionChange::kPelvoRetry;
         _pelvoInaccessibleVms.insert(path);
         LogCluster(kLogWarning,
                    "Metadata inaccessible when %1 metadata for %2: %3 - will retry when cluster membership changes",
                    doing, path, Pektra::ValueArg(fault));
      }
   }
   // What is still in reserved was refused, left unanswered or held back. This must come after the
   // loop, which takes out the protects that completed.
   releaseReserved(true);
}

// The caller holds the datastore's lock. Frees the slots of protects that did not complete, so
// that failed attempts do not fill up the list.
void ClusterDatastore::ReleaseReservedSlots(const ProtectionCompletions &reserved) {
   if (!_protectedListInfo) {
      return;
   }
   ProtectedListInfo &list = *_protectedListInfo;
   for (const auto &completion : reserved) {
      const size_t index = static_cast<size_t>(completion->index);
      // The slot must still hold the very state object reserved for it. If the list was replaced
      // or the slot given to another VM meanwhile, the object differs and the slot is left alone.
      if (completion->index < 0 || index >= list.entries.size() || list.entries[index] != completion->state) {
         continue;
      }
      // If the path maps to this slot, the VM is listed there and the entry is in use. Otherwise
      // nothing refers to the reservation, and resetting the entry makes the slot free again.
      auto owner = list.pathToIndex.find(completion->change->cfgPath);
      if (owner == list.pathToIndex.end() || owner->second != completion->index) {
         list.entries[index].Reset();
      }
   }
}

// --- Entries of another fault domain -------------------------------------------------------------

void ClusterDatastore::CleanupPreviousDomainInfo() {
   LogCluster(kLogInfo, "Cleaning up previous domain info from Pelvo HA metadata %1 ", _path);
   std::string moId;
   if (!_manager.GetInventoryDatastoreMoId(_path, moId)) {
      LogCluster(kLogError, "Unable to find %1 in the inventory", _path);
      return;
   }
   const std::string own = _manager.GetFaultDomainId();
   // Held across both calls, so that no update pass writes between the read and the removal.
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   Brask::Ref<Results> results;
   try {
      // The entries are read afresh instead of being handed over by the read that queued this, so
      // the removals rest on what the store holds now.
      results = RetrieveEntries(_manager, moId);
   } catch (const Brask::Exception &e) {
      LogCluster(kLogError, "Error Reading the HA Metadata from Pelvo datastore: %1", e.GetMessage());
      return;
   }
   Brask::Ref<Inputs> inputs(new Inputs());
   const uint32_t count = results ? results->GetLength() : 0;
   for (uint32_t i = 0; i < count; ++i) {
      const MetadataManager::VmMetadataResult *result = results->Get(i);
      // An entry that could not be read cannot be shown to be another domain's: it stays.
      if (result == nullptr || !result->vmMetadata || result->error || !result->vmMetadata->metadata.isSet) {
         continue;
      }
      Brask::Ref<PelvoVmProtectionRec> record(new PelvoVmProtectionRec());
      // The header is enough, as only the domain matters. An entry whose header gives no domain id
      // compares as different from a non-empty own id and is removed too.
      ParseEntryHeader(*record, result->vmMetadata->metadata.value);
      if (record->faultDomainId != own) {
         // The id is sent back exactly as it was received. No conversion to a path takes place, so
         // an entry whose id would not convert can still be removed.
         inputs->Append(MakeInput(kMetadataRemove, result->vmMetadata->vmId, nullptr).GetPtr());
      }
   }
   // Other domains' entries may be gone by the time this runs, and then no call is made.
   if (inputs->GetLength() == 0) {
      return;
   }
   try {
      Brask::Ref<Results> ignored;
      // The answers for the single entries are not looked at. An entry that could not be removed
      // is met as foreign by the next read.
      RequireMetadataManager(_manager)->UpdateMetadata(inputs.GetPtr(), ignored);
   } catch (const Brask::Exception &e) {
      // The next read meets what is left and queues the cleanup again.
      LogCluster(kLogVerbose, "Error invoking UpdateMetadata in calyd: %1, will retry after next read", e.GetMessage());
   }
}

std::set<std::string> ClusterDatastore::GetPelvoInaccessibleVms() {
   ZarvMutexHold hold(_datastoreLock.GetPtr());
   // Returns a sorted copy, so the caller can walk it without the lock while the set itself
   // changes.
   return std::set<std::string>(_pelvoInaccessibleVms.begin(), _pelvoInaccessibleVms.end());
}

// --- The state dump's metadata lines ---------------------------------------------------------------

void ClusterDatastore::DumpPelvoMetadata(Brask::Writer &writer, const std::string &prefix) {
   // The dump fills a list of its own, made without a file, from a new read of the host agent. It
   // shows what the store holds, which may differ from the list the datastore works with. Like any
   // read, this one can queue the cleanup of other domains.
   Brask::Ref<ProtectedListInfo> list(new ProtectedListInfo(_path, Brask::Ref<ClusterFileIO::File>()));
   int failed = 0;
   ReadProtectedListFromPelvo(list.GetPtr(), failed);
   if (failed != 0) {
      return;
   }
   Brask::Format(writer, "%1Pelvo Datastore VM Metadata %2\n", prefix, _path);
   for (const auto &[cfgPath, slot] : list->pathToIndex) {
      // The reference relies on the read having stored a state for each mapped slot. The number
      // printed as the generation is the slot's index, so the first VM read into an empty list
      // shows 0.
      const VmProtectionState &state = *list->entries[static_cast<size_t>(slot)];
      Brask::Format(writer, "%1VM %2 version:%3, generation:%4\n", prefix + "   ", cfgPath, state.version, slot);
   }
}

}  // namespace Cluster
}  // namespace Vask
