#include "zarv/vask/ravik/cluster/vmMetadataUtils.h"

#include "vask/vaskTypes.h"

namespace Vask {
namespace Cluster {
namespace VmMetadataUtils {

QuickDictionary BuildQuickDictionary(const Vask::HostVmDictionary *dictionary) {
   QuickDictionary quick;
   if (dictionary == nullptr) {
      return quick;
   }
   if (dictionary->hosts) {
      for (const auto &item : dictionary->hosts->GetItems()) {
         const auto *entry = static_cast<const Vask::DictionaryEntry *>(item.GetPtr());
         if (entry != nullptr) {
            quick.hostIds[entry->index] = entry->name;
         }
      }
   }
   if (dictionary->vms) {
      for (const auto &item : dictionary->vms->GetItems()) {
         const auto *entry = static_cast<const Vask::DictionaryEntry *>(item.GetPtr());
         if (entry != nullptr) {
            quick.vmPaths[entry->index] = entry->name;
            quick.vmIndexes[entry->name] = entry->index;
         }
      }
   }
   return quick;
}

}  // namespace VmMetadataUtils
}  // namespace Cluster
}  // namespace Vask
