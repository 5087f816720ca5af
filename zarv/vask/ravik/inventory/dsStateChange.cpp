#include "zarv/vask/ravik/inventory/dsStateChange.h"

#include <iterator>
#include <sstream>

#include "tamsk/lib/brask/main/logger.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"

namespace Vask {
namespace Notifications {

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::Log;
using Vask::Inventory::Datastore;
using Vask::Inventory::InventoryManagerImpl;
using Vask::Inventory::InvtLogger;

namespace {

const std::string kUnset = "<unset>";

const std::string &OrUnset(const std::optional<std::string> &value) { return value ? *value : kUnset; }

// Reads an optional string token after its flag; a flag that does not read leaves it absent.
bool ReadOptionalString(std::istream &in, std::optional<std::string> &field, const char *name,
                        const std::string &text) {
   int flag = 0;
   if (!(in >> flag) || flag != 1) {
      return true;
   }
   const std::string previous = OrUnset(field);
   std::string value;
   if (!ReadString(in, value)) {
      Brask::Service::Logger *logger = InvtLogger();
      if (logger->level >= kLogError) {
         const std::string format = std::string("Error deserializing datastore ") + name + ": %1 (%2), ignore update";
         Log(logger, kLogError, format.c_str(), previous, text);
      }
      return false;
   }
   field = value;
   return true;
}

}  // namespace

DsStateChange::DsStateChange(const std::string &path_, uint32_t changeType_, uint32_t dsType_,
                             const std::optional<std::string> &headPartitionPath_)
    : path(path_), headPartitionPath(headPartitionPath_), dsType(dsType_), changeType(changeType_) {}

DsStateChange::~DsStateChange() = default;

void DsStateChange::Serialize(std::ostream &out) const {
   WriteString(path, out);
   out << ' ' << (calydMoId ? 1 : 0);
   if (calydMoId) {
      out << ' ';
      WriteString(*calydMoId, out);
   }
   out << ' ' << changeType;
   out << ' ' << (dsType ? 1 : 0);
   if (dsType) {
      out << ' ' << *dsType;
   }
   out << ' ' << (headPartitionPath ? 1 : 0);
   if (headPartitionPath) {
      out << ' ';
      WriteString(*headPartitionPath, out);
   }
   out << ' ' << (_accessible >= 0 ? 1 : 0);
   if (_accessible >= 0) {
      out << ' ' << (_accessible > 0 ? 1 : 0);
   }
}

void DsStateChange::Serialize(std::string &out) const {
   std::ostringstream stream;
   Serialize(stream);
   out = stream.str();
}

bool DsStateChange::Deserialize(std::istream &in) {
   std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   return Deserialize(text);
}

bool DsStateChange::Deserialize(const std::string &text) {
   Brask::Service::Logger *logger = InvtLogger();
   std::istringstream in(text);
   if (!ReadString(in, path)) {
      if (logger->level >= kLogError) {
         Log(logger, kLogError, "Error deserializing datastore path: %1 (%2)", path, text);
      }
      return false;
   }
   if (!ReadOptionalString(in, calydMoId, "calydMoId", text)) {
      return false;
   }
   in >> changeType;
   // A kind no version of the record has cannot be applied, so it is refused with the text.
   if (in.fail() || in.bad() || changeType > kMaxChangeType) {
      if (logger->level >= kLogError) {
         Log(logger, kLogError, "Invalid input stream: changeType");
      }
      return false;
   }
   int flag = 0;
   if (in >> flag && flag == 1) {
      uint32_t value = 0;
      in >> value;
      dsType = value;
   }
   if (!ReadOptionalString(in, headPartitionPath, "headPartitionPath", text)) {
      return false;
   }
   flag = 0;
   if (in >> flag && flag == 1) {
      int accessible = 0;
      if (in >> accessible) {
         _accessible = accessible != 0 ? 1 : 0;
      }
   }
   return true;
}

std::vector<DsStateChange::Item> DsStateChange::AsItems() const {
   if (!items.empty()) {
      return items;
   }
   Item item;
   item.path = path;
   item.headPartition = headPartitionPath;
   item.type = dsType;
   item.kind = changeType;
   item.mountHost = hostId;
   if (_accessible >= 0) {
      item.accessible = _accessible > 0;
   }
   return {item};
}

const char *DsStateChange::DisplayWord(uint32_t changeType) {
   switch (changeType) {
   case REMOVE_ALL:
   case REMOVE:
      return "remove";
   case ADD:
      return "add";
   case DISABLED:
      return "disable";
   case ENABLED:
      return "enable";
   case LOCKED_REMOTELY:
      return "locked remotely";
   case LOCKED_ERROR:
      return "locked error";
   default:
      return "";
   }
}

bool DsStateChange::Apply() {
   Brask::Service::Logger *logger = InvtLogger();
   Brask::Ref<InventoryManagerImpl> inventory = InventoryManagerImpl::GetInstance();
   const bool local = hostId.empty();
   const std::string &reporter = local ? InventoryManagerImpl::GetLocalHostId() : hostId;
   const bool master = inventory->CurrentClusterState() == InventoryManagerImpl::kMaster;
   bool suppress = false;
   std::string word;

   Brask::Ref<Datastore> datastore;
   inventory->FindDatastore(path, datastore);
   switch (changeType) {
   case REMOVE_ALL:
   case REMOVE:
      if (local) {
         // Without a record its ADD was never announced either, so listeners must not see the
         // removal.
         if (datastore && datastore->localAddNotified) {
            if (logger->level >= kLogVerbose) {
               Log(logger, kLogVerbose, "Resetting localAddNotified flag to false for %1", path);
            }
            datastore->localAddNotified = false;
         } else {
            suppress = true;
            if (logger->level >= kLogInfo) {
               Log(logger, kLogInfo, "Datastore %1 had a suppressed ADD that was not notified, suppressing remove",
                   path);
            }
         }
      }
      if (inventory->RemoveDatastoreFromHost(path, reporter) && master) {
         changeType = REMOVE_ALL;
      }
      datastore = Brask::Ref<Datastore>();
      inventory->FindDatastore(path, datastore);
      word = "remove";
      break;
   case ADD: {
      Brask::Ref<Datastore> added(new Datastore(path));
      added->hostMoId = calydMoId.value_or(std::string());
      added->dsType = dsType.value_or(0);
      added->headPartitionPath = headPartitionPath;
      added->hosts.insert(reporter);
      std::vector<Brask::Ref<Datastore>> list{added};
      inventory->AddDatastoresToHost(list, reporter);
      // Null when the inventory refused the record.
      datastore = Brask::Ref<Datastore>();
      inventory->FindDatastore(path, datastore);
      if (local) {
         if (inventory->IsDatastoreDisabled(path)) {
            suppress = true;
            if (datastore && datastore->localAddNotified) {
               if (logger->level >= kLogError) {
                  Log(logger, kLogError, "Resetting localAddNotified flag to false for %1", path);
               }
               datastore->localAddNotified = false;
            }
         } else if (datastore) {
            if (logger->level >= kLogVerbose) {
               Log(logger, kLogVerbose, "Setting localAddNotified flag to true for %1", path);
            }
            datastore->localAddNotified = true;
         }
      }
      word = "add";
      break;
   }
   case LOCKED:
      if (datastore && master && !datastore->locked) {
         if (logger->level >= kLogVerbose) {
            Log(logger, kLogVerbose, "%1 reported datastore %2 is now locked", reporter, path);
         }
         datastore->locked = true;
      }
      break;
   case UNLOCKED:
      if (datastore && master && datastore->locked) {
         if (logger->level >= kLogVerbose) {
            Log(logger, kLogVerbose, "%1 reported datastore %2 is now unlocked", reporter, path);
         }
         datastore->locked = false;
      }
      break;
   case DISABLED:
      word = "disable";
      break;
   case ENABLED: {
      const std::string &localId = InventoryManagerImpl::GetLocalHostId();
      if (datastore && datastore->hosts.count(localId) != 0) {
         changeType = ADD;
         _accessible = datastore->accessibleHosts.count(localId) != 0 ? 1 : 0;
         calydMoId = datastore->hostMoId;
         if (logger->level >= kLogInfo) {
            Log(logger, kLogInfo, "%1 reported datastore %2 (calydMoId %3) enabled. Treat as ADD ", reporter, path,
                OrUnset(calydMoId));
         }
         datastore->localAddNotified = true;
      } else {
         suppress = true;
         word = "enable";
      }
      break;
   }
   case LOCKED_REMOTELY:
      word = "locked remotely";
      break;
   case LOCKED_ERROR:
      word = "locked error";
      break;
   case UPDATE:
      if (local) {
         suppress = inventory->IsDatastoreDisabled(path);
      }
      break;
   default:
      // Never read from a text; a maker's mistake must not change the inventory.
      if (logger->level >= kLogError) {
         Log(logger, kLogError, "DsStateChange (%1) with unknown type (%2) is ignored", path, changeType);
      }
      return false;
   }

   if (!word.empty() && logger->level >= kLogVerbose) {
      Log(logger, kLogVerbose, "Processing %1 update for %2 (%3) from %4", word, path, OrUnset(calydMoId), reporter);
   }

   bool changed = false;
   if (_accessible >= 0 && datastore) {
      const bool was = datastore->accessibleHosts.count(reporter) != 0;
      const bool accessible = _accessible > 0;
      if (was != accessible) {
         changed = true;
         if (accessible) {
            if (logger->level >= kLogInfo) {
               Log(logger, kLogInfo, "Datastore (%1) is accessible to %2.", path, reporter);
            }
            datastore->accessibleHosts.insert(reporter);
         } else {
            if (logger->level >= kLogInfo) {
               Log(logger, kLogInfo, "Datastore (%1) is inaccessible to %2.", path, reporter);
            }
            datastore->accessibleHosts.erase(reporter);
         }
      }
   }

   if (inaccessibleReason.set && datastore) {
      bool reasonChanged = false;
      if (inaccessibleReason.notNull) {
         if (!datastore->inaccessibleReason || *datastore->inaccessibleReason != inaccessibleReason.value) {
            if (logger->level >= kLogInfo) {
               Log(logger, kLogInfo, "Datastore (%1) has inaccessibleReason %2 for %3.", path, inaccessibleReason.value,
                   reporter);
            }
            datastore->inaccessibleReason = inaccessibleReason.value;
            reasonChanged = true;
         }
      } else if (datastore->inaccessibleReason) {
         if (logger->level >= kLogInfo) {
            Log(logger, kLogInfo, "Datastore (%1) has inaccessibleReason %2 for %3.", path, "null", reporter);
         }
         datastore->inaccessibleReason.reset();
         reasonChanged = true;
      }
      if (reasonChanged) {
         changed = true;
      } else {
         inaccessibleReason.set = false;
      }
   }

   if (!changed && changeType == UPDATE) {
      if (logger->level >= kLogInfo) {
         Log(logger, kLogInfo, "Unset _accessible for datastore (%1).", path);
      }
      _accessible = -1;
   }
   return !suppress;
}

bool NewDsStateChange(const std::string &text, Brask::Ref<DsStateChange> &out) {
   out = Brask::Ref<DsStateChange>(new DsStateChange());
   return out->Deserialize(text);
}

}  // namespace Notifications
}  // namespace Vask
