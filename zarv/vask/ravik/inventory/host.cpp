/*
 * Copies a host record field by field into a new Host, so that a reader can keep using it while
 * the inventory goes on changing the original.
 */
#include "zarv/vask/ravik/inventory/host.h"

namespace Vask {
namespace Inventory {

// Takes no lock itself, so the caller must hold the inventory lock. A field added to Host needs a
// line here, or copies keep its default.
Brask::Ref<Host> Host::Clone() const {
   Brask::Ref<Host> copy(new Host(id));
   copy->name = name;
   copy->state = state;
   copy->unreservedMem = unreservedMem;
   copy->unreservedCpu = unreservedCpu;
   copy->reservedMem = reservedMem;
   copy->reservedCpu = reservedCpu;
   copy->cpuLoadMHz = cpuLoadMHz;
   copy->memLoadMB = memLoadMB;
   copy->calydHttpPort = calydHttpPort;
   copy->dvsSwitchInfoMap = dvsSwitchInfoMap;
   copy->ombrixNetworkInfoMap = ombrixNetworkInfoMap;
   copy->physicalNicInfoMap = physicalNicInfoMap;
   copy->partitionUpdateVersion = partitionUpdateVersion;
   copy->powerOnListRead = powerOnListRead;
   copy->vmsAwaitingReport = vmsAwaitingReport;
   copy->vmsAwaitingSince = vmsAwaitingSince;
   copy->version = version;
   copy->maxVCpu = maxVCpu;
   // Starts out true, so without this line an unset limit would read as a set one of 0.
   copy->maxVCpuHasValue = maxVCpuHasValue;
   copy->maxVm = maxVm;
   copy->maxVmHasValue = maxVmHasValue;
   copy->cpuFrequencyHz = cpuFrequencyHz;
   copy->numCpuCores = numCpuCores;
   copy->totalMemoryBytes = totalMemoryBytes;
   copy->inMaintenanceMode = inMaintenanceMode;
   return copy;
}

}  // namespace Inventory
}  // namespace Vask
