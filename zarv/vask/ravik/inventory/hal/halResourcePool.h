#pragma once

// The agent's proxy for its host's root resource pool: it watches the pool's reservations for the
// host monitor and gives the inventory the child pools' shares.

#include <cstdint>

#include "pektlQuery/pektlQueryTypes.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/vask/ravik/inventory/hal/ravikHalPropertyListener.h"

class HalResourcePool : public Brask::ObjectImpl, public RavikHalPropertyListener {
public:
   // The watched paths, in the filter's order; the host monitor compares change names against them.
   static const char *const kCpuReservationUsedForVm;
   static const char *const kCpuUnreservedForVm;
   static const char *const kMemoryReservationUsedForVm;
   static const char *const kMemoryUnreservedForVm;

   void ProcessUpdates(Pektra::DataArray<Pektra::Core::ObjectUpdate> *updates) override;
   // HostCommunication when the connection knows no root pool.
   void GetFilterSpec(Brask::Ref<Pektra::Core::FilterSpec> &out) override;
   bool WantsPartialUpdates() override { return false; }

   // The starting totals of the inventory's share computation: the shares of the child pools' CPU
   // and memory allocations, 0 and 0 when there is no root pool or it has no children. Faults of
   // reading the children reach the caller.
   static void GetChildShares(int64_t &cpuShares, int64_t &memoryShares);

   // The process-wide proxy; null before it was made.
   static Brask::Ref<HalResourcePool> Get();
   static void Set(const Brask::Ref<HalResourcePool> &proxy);
};
