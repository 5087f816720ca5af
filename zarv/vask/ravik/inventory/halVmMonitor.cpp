#include "zarv/vask/ravik/inventory/halVmMonitor.h"

namespace Vask {

namespace {

// Exists before any proxy does.
[[maybe_unused]] HalVmMonitor &builtAtStart = HalVmMonitor::GetInstance();

}  // namespace

void HalVmMonitor::Notify(ObjectUpdateArray updates) {
   std::lock_guard<std::mutex> hold(_mutex);
   _batches.push_back(std::move(updates));
}

std::vector<ObjectUpdateArray> HalVmMonitor::TakeBatches() {
   std::lock_guard<std::mutex> hold(_mutex);
   return std::exchange(_batches, {});
}

}  // namespace Vask
