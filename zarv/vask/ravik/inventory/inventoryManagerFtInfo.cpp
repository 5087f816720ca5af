// A VM's configuration and fault-tolerance information as the host agent reports them: FT role,
// checkpoint kind and partner, CPUs, memory, reservations and static memory overhead, written into
// the VM change the monitor builds.

#include <string>

#include "tamsk/lib/brask/main/logger.h"
#include "zarv/common/zarvUtil.h"
#include "zarv/vask/ravik/inventory/halDsMonitor.h"
#include "zarv/vask/ravik/inventory/halVmMonitor.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"

namespace Vask {

using Brask::Service::kLogError;
using Brask::Service::kLogWarning;
using Brask::Service::Log;
using Inventory::InvtLogger;

namespace {

// Up to, not including, the last "/"; all of the path when it has none.
std::string DirectoryOf(const std::string &path) {
   const size_t slash = path.rfind('/');
   return slash == std::string::npos ? path : path.substr(0, slash);
}

// After the last "/"; all of the path when it has none.
std::string FileNameOf(const std::string &path) {
   const size_t slash = path.rfind('/');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool HalVmMonitor::ComputeFtPairConfig(const std::string &own, Pektra::Array<std::string> *paths, std::string &out) {
   out.clear();
   if (paths == nullptr || paths->GetLength() != 2) {
      Log(InvtLogger(), kLogWarning, "Invalid configPathArray: less than two elements. Return empty ftPairConfig.");
      return false;
   }
   const std::string p = ZarvUtil::Trim(paths->GetValues()[0]);
   const std::string q = ZarvUtil::Trim(paths->GetValues()[1]);
   if (p == q) {
      Log(InvtLogger(), kLogError, "Invalid configPathArray: identical path %1. Return empty ftPairConfig", p);
      return false;
   }
   if (p.empty() || q.empty()) {
      Log(InvtLogger(), kLogError, "Invalid configPathArray with empty path: (%1, %2). Return empty ftPairConfig", p, q);
      return false;
   }
   if (DirectoryOf(p) != DirectoryOf(q)) {
      try {
         HalDsMonitor &datastores = HalDsMonitor::GetInstance();
         const std::string absP = datastores.DsPathToFilePath(p, false);
         const std::string absQ = datastores.DsPathToFilePath(q, false);
         if (absP == own) {
            out = absQ;
         } else if (absQ == own) {
            out = absP;
         }
      } catch (const Brask::Exception &) {
         Log(InvtLogger(), kLogError, "Exception parsing configPathArray for VM %1. Return empty ftPairConfig.", own);
         return false;
      }
   } else {
      // One directory: the two files differ by name only, and own ends with one of them.
      const std::string nameP = FileNameOf(p);
      const std::string nameQ = FileNameOf(q);
      const size_t atP = own.rfind(nameP);
      if (atP != std::string::npos) {
         out = own.substr(0, atP) + nameQ;
      } else if (const size_t atQ = own.rfind(nameQ); atQ != std::string::npos) {
         out = own.substr(0, atQ) + nameP;
      } else {
         Log(InvtLogger(), kLogError, "Invalid configPathArray: no match for %1", own);
      }
   }
   return !out.empty();
}

}  // namespace Vask
