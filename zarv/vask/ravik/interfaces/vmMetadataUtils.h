#pragma once

// Lookups over the numbering that VM metadata uses for hosts and VMs, built once per accepted
// update for the consumers of the metadata.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "tamsk/lib/brask/main/object.h"

namespace Vask {
class HostVmDictionary;
}

namespace VmMetadataUtils {

class QuickDictionary : public Brask::ObjectImpl {
public:
   // dictionary may be null: every lookup is then empty. A later entry of an index or name wins.
   explicit QuickDictionary(const Vask::HostVmDictionary *dictionary);
   ~QuickDictionary() override;

   std::unordered_map<int32_t, std::string> hostNames;
   std::unordered_map<int32_t, std::string> vmNames;
   std::unordered_map<std::string, int32_t> vmIndices;
};

}  // namespace VmMetadataUtils
