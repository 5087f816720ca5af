#include "zarv/vask/ravik/interfaces/vmMetadataUtils.h"

#include "vask/vaskTypes.h"

namespace VmMetadataUtils {

QuickDictionary::QuickDictionary(const Vask::HostVmDictionary *dictionary) {
   if (dictionary == nullptr) {
      return;
   }
   if (dictionary->hosts) {
      for (uint32_t i = 0; i < dictionary->hosts->GetLength(); ++i) {
         const Vask::DictionaryEntry *entry = dictionary->hosts->Get(i);
         if (entry != nullptr) {
            hostNames[entry->index] = entry->name;
         }
      }
   }
   if (dictionary->vms) {
      for (uint32_t i = 0; i < dictionary->vms->GetLength(); ++i) {
         const Vask::DictionaryEntry *entry = dictionary->vms->Get(i);
         if (entry != nullptr) {
            vmNames[entry->index] = entry->name;
            vmIndices[entry->name] = entry->index;
         }
      }
   }
}

QuickDictionary::~QuickDictionary() = default;

}  // namespace VmMetadataUtils
