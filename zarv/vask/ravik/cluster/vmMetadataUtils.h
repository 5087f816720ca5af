#pragma once

// The VM metadata numbers hosts and VMs once, in its dictionary, and refers to them by number
// elsewhere (the compatibility matrix, the protection list). The quick dictionary resolves those
// numbers both ways without walking the arrays.

#include <cstdint>
#include <map>
#include <string>

namespace Vask {
class HostVmDictionary;
}

namespace Vask {
namespace Cluster {
namespace VmMetadataUtils {

struct QuickDictionary {
   std::map<int32_t, std::string> hostIds;  // host index to host id
   std::map<int32_t, std::string> vmPaths;  // VM index to VM path
   std::map<std::string, int32_t> vmIndexes;  // VM path to VM index
};

// An absent dictionary gives an empty one.
QuickDictionary BuildQuickDictionary(const Vask::HostVmDictionary *dictionary);

}  // namespace VmMetadataUtils
}  // namespace Cluster
}  // namespace Vask
