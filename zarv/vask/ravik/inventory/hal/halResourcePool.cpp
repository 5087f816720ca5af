// The root resource pool's proxy: its filter and the child pools' shares.

#include "zarv/vask/ravik/inventory/hal/halResourcePool.h"

#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/tamskTypes.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"
#include "zarv/vask/ravik/inventory/hal/halHostPaths.h"
#include "zarv/vask/ravik/inventory/hal/halInit.h"
#include "zarv/vask/ravik/inventory/hal/halPropertyRead.h"
#include "zarv/vask/ravik/inventory/halHostMonitor.h"

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using Brask::Service::Log;

// The host monitor reads the pool's updates against the same strings.
const char *const HalResourcePool::kCpuReservationUsedForVm = HalHostPaths::kCpuReservationUsed;
const char *const HalResourcePool::kCpuUnreservedForVm = HalHostPaths::kCpuUnreserved;
const char *const HalResourcePool::kMemoryReservationUsedForVm = HalHostPaths::kMemoryReservationUsed;
const char *const HalResourcePool::kMemoryUnreservedForVm = HalHostPaths::kMemoryUnreserved;

namespace {

// A null allocation, or one without shares, counts as 0, so GetChildShares can add up child pools
// that have only some of their allocations set.
int64_t SharesOf(const Tamsk::ResourceAllocationInfo *allocation) {
   if (allocation == nullptr || !allocation->shares) {
      return 0;
   }
   return allocation->shares->shares;
}

}  // namespace

// The spec is put together in locals and out is assigned only at the end, so a throw for a missing
// root pool leaves the caller's reference as it was.
void HalResourcePool::GetFilterSpec(Ref<Pektra::Core::FilterSpec> &out) {
   Ref<Tamsk::ResourcePool> pool = HalCnx::GetResourcePool();
   if (!pool) {
      HalCnx::ThrowHostCommunication();
   }
   Ref<Pektra::Core::ObjectSpec> object(new Pektra::Core::ObjectSpec());
   object->obj = pool->_GetMoRef();
   // The pool itself is the object to report. No select set is added, so the filter does not go on
   // to the child pools.
   object->skip = false;

   Ref<Pektra::Core::PropertySpec> property(new Pektra::Core::PropertySpec());
   property->type = Pektra::TypeName(Pektra::GetType<Tamsk::ResourcePool>()->GetName());
   property->all = false;
   for (const char *path :
        {kCpuReservationUsedForVm, kCpuUnreservedForVm, kMemoryReservationUsedForVm, kMemoryUnreservedForVm}) {
      property->GetPathSet()->Append(Pektra::PropertyPath(path));
   }

   out = new Pektra::Core::FilterSpec();
   out->GetPropSet()->Append(property.GetPtr());
   out->GetObjectSet()->Append(object.GetPtr());
}

// Each call reads the children from the service again; nothing is kept between calls.
void HalResourcePool::GetChildShares(int64_t &cpuShares, int64_t &memoryShares) {
   // Zeroed before anything can return or throw, so the caller never sees its old values, not even
   // after a fault of the read.
   cpuShares = 0;
   memoryShares = 0;
   Ref<Tamsk::ResourcePool> pool = HalCnx::GetResourcePool();
   if (!pool) {
      // Unlike GetFilterSpec, which throws here, a missing root pool is only logged, and the
      // totals stay 0.
      Log(Hal::Logger(), kLogError, "Could not find the root resource pool.");
      return;
   }
   Ref<Pektra::DataArray<Tamsk::ResourceConfigSpec>> children;
   Hal::ReadProperty(pool->_GetMoRef(), "childConfiguration", children);
   if (!children || children->GetLength() == 0) {
      LogIfEnabled(Hal::Logger(), kLogVerbose, "The root resource pool has no children.");
      return;
   }
   // CPU and memory are summed separately, in 64 bits: children with 1000 and 4000 CPU shares give
   // 5000. A null entry is passed over.
   for (uint32_t i = 0; i < children->GetLength(); ++i) {
      const Tamsk::ResourceConfigSpec *child = children->Get(i);
      if (child != nullptr) {
         cpuShares += SharesOf(child->cpuAllocation.GetPtr());
         memoryShares += SharesOf(child->memoryAllocation.GetPtr());
      }
   }
}

// The host monitor turns the pool's reservations into the local host's record, with the host's
// own properties; the proxy passes the batch on unchanged.
void HalResourcePool::ProcessUpdates(Pektra::DataArray<Pektra::Core::ObjectUpdate> *updates) {
   // The Ref made here holds the batch for the length of the call.
   Vask::HalHostMonitor::GetInstance().Notify(Ref<Pektra::DataArray<Pektra::Core::ObjectUpdate>>(updates));
}
