#include "zarv/vask/ravik/inventory/halDsMonitor.h"

#include "tamsk/lib/brask/main/logger.h"
#include "zarv/common/earlyInit.h"
#include "zarv/vask/ravik/inventory/datastore.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"

namespace Vask {

using Brask::Ref;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Brask::Service::Log;
using Inventory::InvtLogger;

namespace {

// Exists before any proxy does.
[[maybe_unused]] HalDsMonitor &builtAtStart = HalDsMonitor::GetInstance();

}  // namespace

HalDsMonitor::HalDsMonitor() : _lock(new ZarvMutex("HalDsMonitor", 6)) {}

HalDsMonitor::~HalDsMonitor() = default;

void HalDsMonitor::Reset() {
   ZarvMutexHold hold(_lock.GetPtr());
   isSupportedCache.clear();
   dsNameToPath.clear();
   dsPathToName.clear();
   moIdToPath.clear();
}

bool HalDsMonitor::IsSupported(Tamsk::Datastore::Info *info, Tamsk::Datastore::Summary *summary, uint32_t &kind,
                               std::optional<std::string> &headPartition) {
   Brask::Service::Logger *logger = InvtLogger();
   if (logger->level >= kLogVerbose) {
      Log(logger, kLogVerbose, "Checking datastore %1", info->name);
   }
   const std::string &url = info->url;
   if (url.empty()) {
      if (logger->level >= kLogWarning) {
         Log(logger, kLogWarning, "Url for datastore %1 is empty - reporting as not supported", info->name);
      }
      return false;
   }

   ZarvMutexHold hold(_lock.GetPtr());
   auto cached = isSupportedCache.find(url);
   if (cached != isSupportedCache.end()) {
      if (!cached->second->supported) {
         return false;
      }
      kind = cached->second->kind;
      if (!cached->second->headPartition.empty()) {
         headPartition = cached->second->headPartition;
      }
      return true;
   }

   auto remember = [&](bool supported, uint32_t found, const std::string &partition) {
      isSupportedCache[url] = Ref<IsSupportedInfo>(new IsSupportedInfo(supported, found, partition));
      if (supported) {
         kind = found;
         if (!partition.empty()) {
            headPartition = partition;
         }
      }
      return supported;
   };

   const bool marro = dynamic_cast<Tamsk::Host::MarroDatastoreInfo *>(info) != nullptr;
   if (marro || dynamic_cast<Tamsk::Host::NasDatastoreInfo *>(info) != nullptr || IsSimulator()) {
      const uint32_t found = marro ? Inventory::kDsTypeMarro : Inventory::kDsTypeNfs;
      if (logger->level >= kLogVerbose) {
         Log(logger, kLogVerbose, "%1 datastore: %2", marro ? "MARRO" : "NFS", info->name);
      }
      return remember(true, found, std::string());
   }

   const std::string type = summary != nullptr ? summary->type : std::string();
   if (type == "pelvo") {
      if (logger->level >= kLogVerbose) {
         Log(logger, kLogVerbose, "Found a PELVO datastore (path: '%1')", url);
      }
      return remember(true, Inventory::kDsTypePelvo, std::string());
   }
   if (type == "PMEM") {
      if (logger->level >= kLogVerbose) {
         Log(logger, kLogVerbose, "Found a PMEM datastore (path: '%1')", url);
      }
      return remember(true, Inventory::kDsTypePmem, std::string());
   }
   if (type == "other") {
      if (logger->level >= kLogWarning) {
         Log(logger, kLogWarning, "Datastore (path: '%1') of type 'other' is not supported", url);
      }
      return remember(false, Inventory::kDsTypeNone, std::string());
   }
   auto *dunmar = dynamic_cast<Tamsk::Host::DunmarDatastoreInfo *>(info);
   // Without an extent there is no head partition to watch, so the volume is refused.
   if (dunmar != nullptr && dunmar->dunmar && dunmar->dunmar->extent && dunmar->dunmar->extent->GetLength() != 0 &&
       dunmar->dunmar->extent->Get(0) != nullptr) {
      const Tamsk::Host::ScsiDisk::Partition *extent = dunmar->dunmar->extent->Get(0);
      if (logger->level >= kLogVerbose) {
         Log(logger, kLogVerbose, "Checking backing of disk %1", extent->diskName);
      }
      const std::string partition =
         "/dunmar/devices/disks/" + extent->diskName + ":" + std::to_string(extent->partition);
      if (logger->level >= kLogVerbose) {
         Log(logger, kLogVerbose, "Head partition = %1", partition);
      }
      return remember(true, Inventory::kDsTypeDunmar, partition);
   }
   if (logger->level >= kLogVerbose) {
      Log(logger, kLogVerbose, "%1 not a dunmar datastore", url);
   }
   return remember(false, Inventory::kDsTypeNone, std::string());
}

}  // namespace Vask
