// A VM's configuration and fault-tolerance information as the host agent reports them: FT role,
// checkpoint kind and partner, CPUs, memory, reservations and static memory overhead, written into
// the VM change the monitor builds.

#include <optional>
#include <string>

#include "lib/misc/featureState.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/narrowToType.h"
#include "tamsk/lib/pektra/propertyPath.h"
#include "zarv/common/zarvUtil.h"
#include "zarv/vask/ravik/inventory/hal/halVm.h"
#include "zarv/vask/ravik/inventory/halDsMonitor.h"
#include "zarv/vask/ravik/inventory/halVmMonitor.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"

namespace Vask {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Brask::Service::Log;
using Inventory::InvtLogger;
using Notifications::VmStateChange;

namespace {

// Up to, not including, the last "/"; all of the path when it has none.
std::string DirectoryOf(const std::string &path) {
   const size_t slash = path.rfind('/');
   // For "[ds1] vm-42/vm-42.vmx" this is "[ds1] vm-42". The datastore label stays in, so equal
   // folder names on two datastores count as different directories.
   return slash == std::string::npos ? path : path.substr(0, slash);
}

// After the last "/"; all of the path when it has none.
std::string FileNameOf(const std::string &path) {
   const size_t slash = path.rfind('/');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// own is a host path, while the entries are datastore paths such as "[ds1] vm-42/vm-42.vmx". out
// is cleared first, so it is empty whenever this returns false, whatever the caller had in it.
bool HalVmMonitor::ComputeFtPairConfig(const std::string &own, Pektra::Array<std::string> *paths, std::string &out) {
   out.clear();
   if (paths == nullptr || paths->GetLength() != 2) {
      Log(InvtLogger(), kLogWarning, "Invalid configPathArray: less than two elements. Return empty ftPairConfig.");
      return false;
   }
   // Trimming comes before the comparisons, so entries that differ only in surrounding blanks or
   // line ends count as identical.
   const std::string p = ZarvUtil::Trim(paths->GetValues()[0]);
   const std::string q = ZarvUtil::Trim(paths->GetValues()[1]);
   // Two blank entries are caught here as identical; the empty-path error below is left for a pair
   // with just one blank.
   if (p == q) {
      Log(InvtLogger(), kLogError, "Invalid configPathArray: identical path %1. Return empty ftPairConfig", p);
      return false;
   }
   if (p.empty() || q.empty()) {
      Log(InvtLogger(), kLogError, "Invalid configPathArray with empty path: (%1, %2). Return empty ftPairConfig", p,
          q);
      return false;
   }
   if (DirectoryOf(p) != DirectoryOf(q)) {
      // Across directories a swap of file names is not enough, so both entries become host paths
      // and are compared with own. DsPathToFilePath throws on a malformed entry. When neither
      // result equals own, out stays empty and the method returns false without a log line.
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
         // With own "/vmfs/volumes/ds1/vm-42/vm-42.vmx" and the names "vm-42.vmx" and
         // "vm-42-2.vmx", the part before the name is kept and out becomes
         // "/vmfs/volumes/ds1/vm-42/vm-42-2.vmx". The datastore label of the entries plays no
         // part.
         out = own.substr(0, atP) + nameQ;
      } else if (const size_t atQ = own.rfind(nameQ); atQ != std::string::npos) {
         out = own.substr(0, atQ) + nameP;
      } else {
         Log(InvtLogger(), kLogError, "Invalid configPathArray: no match for %1", own);
      }
   }
   return !out.empty();
}

namespace {

std::string TypeText(const VmStateChange &change) {
   return change._type.isSet ? std::to_string(change._type.value) : std::string("<unset>");
}

std::string PairText(const TriState<std::string> &pair) {
   if (!pair.IsSet()) {
      return "unset";
   }
   return pair.IsNull() ? "null" : pair.value;
}

// The directory of an entry as the checkpoint test compares it: untrimmed, ASCII letters lowered.
std::string LowerDirectory(const std::string &path) {
   std::string directory = DirectoryOf(path);
   for (char &c : directory) {
      if (c >= 'A' && c <= 'Z') {
         c = static_cast<char>(c - 'A' + 'a');
      }
   }
   return directory;
}

}  // namespace

// The type and the checkpoint kind are written before the partner is worked out. A false return
// therefore leaves both in change, with _ftPaircfg as it was.
bool HalVmMonitor::ParseFtInfo(const std::string &vmId, Tamsk::Vm::FaultToleranceConfigInfo *info,
                               VmStateChange &change) {
   if (info == nullptr) {
      change._type = Inventory::Vm::kNonFt;
      change._isCptFt.Unset();
      Log(InvtLogger(), kLogWarning, "Missing ftInfo. ftInfo is null for %1", vmId);
      return true;
   }
   // Role 1 is the primary; any other number, 3 as well as 2, gives a secondary.
   change._type = info->role == 1 ? Inventory::Vm::kFtPrimary : Inventory::Vm::kFtSecondary;
   Pektra::Array<std::string> *paths = info->configPaths.GetPtr();
   if (paths == nullptr) {
      Log(InvtLogger(), kLogWarning, "Invalid ftInfo. ftInfo.configPaths is null for %1", vmId);
      change._isCptFt.Unset();
   } else if (paths->GetLength() == 2) {
      // The pair is a checkpoint pair when its directories differ. With " [ds1] vm-42/vm-42.vmx"
      // and "[ds1] vm-42/vm-42.vmx" the leading blank makes this true, although
      // ComputeFtPairConfig then trims both and rejects them as identical.
      change._isCptFt.Set(LowerDirectory(paths->GetValues()[0]) != LowerDirectory(paths->GetValues()[1]));
   } else {
      Log(InvtLogger(), kLogWarning, "Invalid ftInfo. ftInfo.configPaths does not have 2 entries for %1", vmId);
      change._isCptFt.Unset();
   }
   std::string pair;
   // Null or miscounted paths are passed on as they are; ComputeFtPairConfig adds its own warning,
   // so such input logs two.
   if (!ComputeFtPairConfig(vmId, paths, pair)) {
      return false;
   }
   change._ftPaircfg.SetValue(pair);
   return true;
}

// False tells the caller that the change has no usable value. A path that matches none of the
// three, such as another sub-path of ftInfo, returns true and leaves change untouched.
bool HalVmMonitor::HandleFtInfoChange(const std::string &moId, const std::string &vmId, const std::string &path,
                                      Pektra::Any *value, VmStateChange &change) {
   if (Pektra::CompareNoCase(path, "config.ftInfo") == 0) {
      if (value == nullptr) {
         change._type = Inventory::Vm::kNonFt;
         // Null, not unset: leaving FT states that there is no partner, whereas unset would say
         // nothing about it.
         change._ftPaircfg.SetNull();
         change._isCptFt.Unset();
         LogIfEnabled(InvtLogger(), kLogVerbose, "vm %1 with host vmid(%2) become non-ft.", vmId, moId);
         return true;
      }
      // An object of another type gives a null pointer here and is passed over with true. The two
      // sub-paths below use NarrowToType instead, which throws TypeMismatchException.
      auto *info = dynamic_cast<Tamsk::Vm::FaultToleranceConfigInfo *>(value);
      if (info == nullptr) {
         return true;
      }
      if (!ParseFtInfo(vmId, info, change)) {
         Log(InvtLogger(), kLogError, "Invalid ftInfo for vm %1 with host vmid(%2), the change is ignored", vmId, moId);
         return false;
      }
      LogIfEnabled(InvtLogger(), kLogVerbose, "vm %1 with host vmid(%2) become ft vm: type=%3 pairCfg=%4.", vmId, moId,
                   TypeText(change), PairText(change._ftPaircfg));
      return true;
   }
   if (Pektra::CompareNoCase(path, "config.ftInfo.role") == 0) {
      // Nothing defines the role of a change without a value.
      if (value == nullptr) {
         return false;
      }
      change._type = Brask::NarrowToType<Pektra::Primitive<int32_t>>(value)->GetValue() == 1
                        ? Inventory::Vm::kFtPrimary
                        : Inventory::Vm::kFtSecondary;
      return true;
   }
   if (Pektra::CompareNoCase(path, "config.ftInfo.configPaths") == 0) {
      // A null value arrives as null paths, which ComputeFtPairConfig turns into a warning and
      // false.
      auto *paths = Brask::NarrowToType<Pektra::Array<std::string>>(value);
      std::string pair;
      if (!ComputeFtPairConfig(vmId, paths, pair)) {
         Log(InvtLogger(), kLogError, "Invalid ftInfo for vm %1 with host vmid(%2), the change is ignored.", vmId,
             moId);
         return false;
      }
      change._ftPaircfg.SetValue(pair);
      LogIfEnabled(InvtLogger(), kLogVerbose, "vm %1 pairCfg change to %2", vmId, pair);
      return true;
   }
   return true;
}

// Only the path "config" reads value. For a sub-path value is ignored and the whole configuration
// is taken from the proxy's cache, so each field below is refreshed from one consistent object.
bool HalVmMonitor::HandleConfigChange(const std::string &moId, const std::string &vmId, const std::string &path,
                                      Pektra::Any *value, VmStateChange &change) {
   Ref<Tamsk::Vm::ConfigInfo> config;
   if (Pektra::CompareNoCase(path, "config") == 0) {
      if (value == nullptr) {
         return false;
      }
      config = Brask::NarrowToType<Tamsk::Vm::ConfigInfo>(value);
   } else {
      Ref<HalVm> proxy = HalVm::Get();
      if (proxy) {
         Ref<Pektra::MoRef> ref;
         Pektra::MoRef::Get(ref, Pektra::GetManagedType<Tamsk::VirtualMachine>(), moId);
         proxy->GetCachedConfig(ref.GetPtr(), config);
      }
      // Empty when there is no proxy or its cache has no configuration for this VM; change is
      // still untouched then.
      if (!config) {
         return false;
      }
   }
   // An overhead already present in change wins over the one worked out from the configuration.
   if (!change._overhead.isSet) {
      std::optional<int64_t> overhead;
      Inventory::GetStaticMemOverhead(vmId, config.GetPtr(), overhead);
      if (overhead) {
         change._overhead = *overhead;
      }
   }
   Tamsk::Vm::VirtualHardware *hardware = config->hardware.GetPtr();
   // Called even without hardware or devices, so that the network fields of change are set in that
   // case too.
   LoadNetworkBackings(hardware != nullptr ? hardware->device.GetPtr() : nullptr, change);
   if (hardware != nullptr) {
      change._numCpu = hardware->numCPU;
      if (FEATURE_ENABLED(FEATURE_REMOTE_PLACEMENT)) {
         change._configuredMemoryMB = hardware->memoryMB;
      }
   }
   // Here an absent allocation clears the reservation.
   for (auto [allocation, field] : {std::pair{config->cpuAllocation.GetPtr(), &change._cpuRes},
                                    std::pair{config->memoryAllocation.GetPtr(), &change._memRes}}) {
      if (allocation != nullptr && allocation->reservation.isSet) {
         field->SetValue(allocation->reservation.value);
      } else {
         field->SetNull();
      }
   }
   // Without ftInfo the call is skipped, as ParseFtInfo would mark the VM as non-FT; the FT fields
   // stay unset instead. A failure is only logged, so the CPU, memory and network values still
   // reach the caller.
   if (config->ftInfo && !ParseFtInfo(vmId, config->ftInfo.GetPtr(), change)) {
      Log(InvtLogger(), kLogError, "Invalid ftInfo for vm %1 with host vmid (%2)", vmId, moId);
   }
   return true;
}

}  // namespace Vask
