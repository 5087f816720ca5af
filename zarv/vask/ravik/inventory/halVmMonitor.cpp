#include "zarv/vask/ravik/inventory/halVmMonitor.h"

namespace Vask {

namespace {

// Exists before any proxy does.
[[maybe_unused]] HalVmMonitor &builtAtStart = HalVmMonitor::GetInstance();

}  // namespace

HalVmMonitor::HalVmMonitor() : _lock(new ZarvMutex("HalVmMonitor", 6)) {}

HalVmMonitor::~HalVmMonitor() = default;

void HalVmMonitor::Notify(ObjectUpdateArray) {}

void HalVmMonitor::Collect(Pektra::DataArray<Pektra::Core::ObjectUpdate> *, VmChanges &, HeartbeatChanges &,
                           AppChanges &) {}

void HalVmMonitor::Clear() {
   ZarvMutexHold hold(_lock.GetPtr());
   moIdToPath.clear();
}

bool HalVmMonitor::FindVmId(const std::string &moId, std::string &vmId) {
   ZarvMutexHold hold(_lock.GetPtr());
   auto found = moIdToPath.find(moId);
   if (found == moIdToPath.end()) {
      return false;
   }
   vmId = found->second;
   return true;
}

}  // namespace Vask
