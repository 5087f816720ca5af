// The datastore monitor's batches of datastore updates and its maps between a datastore's name,
// path and managed-object id.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/narrowToType.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/pektra/propertyPath.h"
#include "zarv/common/zarvUtil.h"
#include "zarv/vask/ravik/interfaces/dumpStateChange.h"
#include "zarv/vask/ravik/inventory/hal/halDatastore.h"
#include "zarv/vask/ravik/inventory/halDsMonitor.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Brask::Service::Log;
using Vask::Notifications::DsStateChange;

namespace Vask {

namespace {

Brask::Service::Logger *Invt() { return Inventory::InvtLogger(); }

template <class T>
const T &ValueAs(Pektra::Any *value) {
   return Brask::NarrowToType<Pektra::Primitive<T>>(value)->GetValue();
}

void SetReason(TriState<std::string> &reason, const Tamsk::Host::MountInfo &mount) {
   if (mount.inaccessibleReason.isSet) {
      reason.SetValue(mount.inaccessibleReason.value);
   } else {
      reason.SetNull();
   }
}

std::string ReasonText(const TriState<std::string> &reason) {
   if (!reason.set) {
      return "unset";
   }
   return reason.notNull ? reason.value : std::string("null");
}

}  // namespace

void HalDsMonitor::Notify(ObjectUpdateArray updates) {
   std::map<std::string, Ref<DsStateChange>> batch;
   if (!updates || updates->GetLength() == 0) {
      return;
   }
   for (uint32_t i = 0; i < updates->GetLength(); ++i) {
      Pektra::Core::ObjectUpdate *update = updates->Get(i);
      if (update == nullptr || !update->obj) {
         continue;
      }
      const std::string id = update->obj->GetId();
      if (update->kind == Pektra::Core::ObjectUpdateKind::leave) {
         Ref<DsStateChange> removed;
         if (RemoveDatastore(id, removed)) {
            batch[id] = removed;
         }
         continue;
      }
      std::string path;
      bool known = false;
      {
         ZarvMutexHold hold(_lock.GetPtr());
         auto found = moIdToPath.find(id);
         if (found != moIdToPath.end()) {
            known = true;
            path = found->second;
         }
      }
      if (!known) {
         Ref<DsStateChange> added;
         if (AddDatastore(update->obj.GetPtr(), added)) {
            batch[id] = added;
         }
         continue;
      }
      // The record of this batch for the datastore, made on its first change.
      auto record = [&]() -> DsStateChange & {
         Ref<DsStateChange> &slot = batch[id];
         if (!slot) {
            slot = new DsStateChange();
            slot->path = path;
            slot->changeType = DsStateChange::UPDATE;
            slot->calydMoId = id;
         }
         return *slot;
      };
      for (uint32_t c = 0; update->changeSet && c < update->changeSet->GetLength(); ++c) {
         Pektra::Core::Change *change = update->changeSet->Get(c);
         if (change == nullptr || !change->val) {
            continue;
         }
         const std::string &name = change->name.text;
         if (Pektra::CompareNoCase(name, HalDatastore::kSummaryName) == 0) {
            const std::string &newName = ValueAs<std::string>(change->val.GetPtr());
            ZarvMutexHold hold(_lock.GetPtr());
            auto old = dsPathToName.find(path);
            std::string oldName = old != dsPathToName.end() ? old->second : std::string();
            if (newName != oldName) {
               LogIfEnabled(Invt(), kLogVerbose, "Datastore %1 changed name to %2", path, newName);
               dsPathToName[path] = newName;
               dsNameToPath.erase(oldName);
               dsNameToPath[newName] = path;
            }
         } else if (Pektra::CompareNoCase(name, HalDatastore::kSummaryAccessible) == 0) {
            bool accessible = ValueAs<bool>(change->val.GetPtr());
            record()._accessible = accessible ? 1 : 0;
         } else if (Pektra::CompareNoCase(name, HalDatastore::kHost) == 0) {
            auto *mounts = dynamic_cast<Pektra::DataArray<Tamsk::Datastore::HostMount> *>(change->val.GetPtr());
            if (mounts == nullptr || mounts->GetLength() == 0 || mounts->Get(0) == nullptr ||
                !mounts->Get(0)->mountInfo) {
               continue;
            }
            SetReason(record().inaccessibleReason, *mounts->Get(0)->mountInfo);
         }
      }
   }
   if (batch.empty()) {
      return;
   }
   std::vector<Ref<DsStateChange>> changes;
   changes.reserve(batch.size());
   for (auto &entry : batch) {
      changes.push_back(entry.second);
   }
   Inventory::InventoryManagerImpl::GetInstance()->QueueDsChanges(changes);
}

bool HalDsMonitor::GetDatastoreInfo(Pektra::MoRef *datastore, Ref<Tamsk::Datastore::Info> &out) {
   Ref<Tamsk::Datastore::Info> info;
   if (!HalDatastore::GetInfo(datastore, info) || !info) {
      return false;
   }
   if (info->url.empty()) {
      Log(Invt(), kLogWarning, "Datastore %1 has empty path - ignoring", datastore->GetId());
      return false;
   }
   out = info;
   return true;
}

bool HalDsMonitor::AddDatastore(Pektra::MoRef *datastore, Ref<DsStateChange> &out) {
   const std::string id = datastore->GetId();
   Ref<Tamsk::Datastore::Info> info;
   if (!GetDatastoreInfo(datastore, info)) {
      Log(Invt(), kLogWarning, "Can not retrieve info for entering datastore %1", id);
      return false;
   }
   Ref<Tamsk::Datastore::Summary> summary;
   if (!HalDatastore::GetSummary(datastore, summary) || !summary) {
      Log(Invt(), kLogWarning, "Can not retrieve summary for entering datastore %1", id);
      return false;
   }
   uint32_t kind = 0;
   std::optional<std::string> headPartition;
   if (!IsSupported(info.GetPtr(), summary.GetPtr(), kind, headPartition)) {
      return false;
   }
   const std::string &path = info->url;
   Ref<DsStateChange> record(new DsStateChange(path, DsStateChange::ADD, kind, headPartition));
   record->calydMoId = id;
   out = record;

   // Read again: the datastore may have left while it was classified.
   summary.Reset();
   if (!HalDatastore::GetSummary(datastore, summary) || !summary) {
      Log(Invt(), kLogInfo, "Hal GetSummary failed, Datastore %1 add being dropped (dsPath %2 since removed?)",
          info->name, path);
      return false;
   }
   record->_accessible = summary->accessible ? 1 : 0;
   Ref<Tamsk::Host::MountInfo> mount;
   if (HalDatastore::GetHostMount(datastore, mount) && mount) {
      SetReason(record->inaccessibleReason, *mount);
   } else {
      Log(Invt(), kLogInfo, "Hal GetHostMount failed, Datastore %1 has inaccessibleReason unset", path);
   }
   LogIfEnabled(Invt(), kLogVerbose, "Datastore %1 added: name=%2, path=%3 accessible=%4 inaccessibleReason=%5", id,
                info->name, path,
                record->_accessible < 0 ? std::string("<unset>") : (record->_accessible ? "true" : "false"),
                ReasonText(record->inaccessibleReason));

   ZarvMutexHold hold(_lock.GetPtr());
   moIdToPath.emplace(id, path);
   dsPathToName[path] = info->name;
   dsNameToPath[info->name] = path;
   return true;
}

bool HalDsMonitor::RemoveDatastore(const std::string &moId, Ref<DsStateChange> &out) {
   std::string path;
   std::string name;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      auto found = moIdToPath.find(moId);
      if (found == moIdToPath.end()) {
         Log(Invt(), kLogWarning, "Could not find path for datastore %1", moId);
         return false;
      }
      path = found->second;
      isSupportedCache.erase(path);
      auto named = dsPathToName.find(path);
      if (named != dsPathToName.end()) {
         name = named->second;
         dsPathToName.erase(named);
      }
      dsNameToPath.erase(name);
      moIdToPath.erase(found);
   }
   Ref<DsStateChange> record(new DsStateChange(path, DsStateChange::REMOVE, 0, std::nullopt));
   record->calydMoId = moId;
   out = record;
   LogIfEnabled(Invt(), kLogVerbose, "Datastore removed: name=%1, path=%2", name, path);
   return true;
}

void HalDsMonitor::UpdateDatastoreUrls(Pektra::DataArray<Tamsk::Vm::ConfigInfo::DatastoreUrlPair> *pairs) {
   if (pairs == nullptr || pairs->GetLength() == 0) {
      return;
   }
   ZarvMutexHold hold(_lock.GetPtr());
   for (uint32_t i = 0; i < pairs->GetLength(); ++i) {
      const Tamsk::Vm::ConfigInfo::DatastoreUrlPair *pair = pairs->Get(i);
      if (pair == nullptr) {
         continue;
      }
      const std::string &name = pair->name;
      const std::string url = ZarvUtil::TrimRight(pair->url, "/");
      if (name.empty() || url.empty()) {
         Log(Invt(), kLogError, "Invalid datastore url pair: name=%1, url=%2. Ignoring", name, url);
         continue;
      }
      auto named = dsNameToPath.find(name);
      if (named != dsNameToPath.end()) {
         if (named->second == url) {
            continue;
         }
         LogIfEnabled(Invt(), kLogVerbose, "Removing old datastore name: %1 (%2)", name, named->second);
         dsPathToName.erase(named->second);
         dsNameToPath.erase(named);
      }
      auto pathed = dsPathToName.find(url);
      if (pathed != dsPathToName.end()) {
         LogIfEnabled(Invt(), kLogVerbose, "Removing old datastore url: %1 (%2)", pathed->second, url);
         dsNameToPath.erase(pathed->second);
         dsPathToName.erase(pathed);
      }
      LogIfEnabled(Invt(), kLogVerbose, "Adding datastore: %1 (%2)", name, url);
      dsNameToPath[name] = url;
      dsPathToName[url] = name;
   }
}

std::string HalDsMonitor::DsPathToFilePath(const std::string &dsPath, bool warnWhenMissing) {
   const std::string t = ZarvUtil::Trim(dsPath);
   size_t close = t.find(']');
   if (t.empty() || t[0] != '[' || close == std::string::npos) {
      Log(Invt(), kLogError, "Invalid dsPath: %1", dsPath);
      Ref<Pektra::Fault::InvalidArgument> fault(new Pektra::Fault::InvalidArgument());
      fault->invalidProperty = Pektra::PropertyPath("Invalid datastore path.");
      fault->ThrowFault();
   }
   const std::string name = ZarvUtil::Trim(t.substr(1, close - 1));
   const std::string relative = ZarvUtil::Trim(t.substr(close + 1));
   if (name.empty()) {
      return relative;
   }
   std::string path;
   {
      ZarvMutexHold hold(_lock.GetPtr());
      auto found = dsNameToPath.find(name);
      if (found == dsNameToPath.end()) {
         Log(Invt(), kLogError, "Could not find datastore %1 for dsPath %2", name, dsPath);
         if (warnWhenMissing) {
            Log(Invt(), kLogWarning, "The datastore %1 does not exist on the host", name);
         }
         return std::string();
      }
      path = found->second;
   }
   return path.empty() ? relative : path + "/" + relative;
}

void HalDsMonitor::Dump(const Notifications::DumpStateChange &dump) {
   if (!dump.writer) {
      return;
   }
   Brask::Writer &writer = *dump.writer;
   ZarvMutexHold hold(_lock.GetPtr());
   static const char kTitle[] = "\nHalDsMonitor state\n";
   writer.Write(kTitle, static_cast<int32_t>(sizeof(kTitle) - 1));
   WriteDumpMap(writer, "dsNameToPath", dsNameToPath);
   if (dump.reason == Notifications::DumpStateChange::kUser) {
      WriteDumpMap(writer, "dsPathToName", dsPathToName);
      WriteDumpMap(writer, "moIdToPath", moIdToPath);
   }
}

}  // namespace Vask
