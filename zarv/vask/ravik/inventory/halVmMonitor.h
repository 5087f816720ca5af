#pragma once

// Stand-in of the VM monitor until it turns VM updates into VM state changes: it keeps every batch
// the VM proxy hands it, so that the proxy's callers can see what reached the monitor.

#include <mutex>
#include <vector>

#include "zarv/vask/ravik/inventory/halMonitor.h"

namespace Vask {

class HalVmMonitor : public HalMonitor, public Singleton<HalVmMonitor> {
public:
   void Notify(ObjectUpdateArray updates) override;
   // The batches received since the last call, in order.
   std::vector<ObjectUpdateArray> TakeBatches();

private:
   std::mutex _mutex;
   std::vector<ObjectUpdateArray> _batches;
};

}  // namespace Vask
