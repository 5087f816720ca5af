#include "tamsk/lib/brask/main/addressStripe.h"

#include <cstring>
#include <new>

#include "tamsk/lib/brask/system/mutex.h"

namespace Brask {

// One cache line per stripe, so that two stripes never share one. The mutex records its holder.
struct alignas(64) AddressStripe {
   System::Mutex mutex;
};
static_assert(sizeof(AddressStripe) == 64, "a stripe fills exactly one cache line");

namespace {

AddressStripe *CreatePool() {
   // One zero-filled, aligned block, never freed.
   void *block = ::operator new (sizeof(AddressStripe) * kAddressStripeCount, std::align_val_t{64});
   std::memset(block, 0, sizeof(AddressStripe) * kAddressStripeCount);
   AddressStripe *stripes = static_cast<AddressStripe *>(block);
   for (size_t i = 0; i < kAddressStripeCount; ++i) {
      new (&stripes[i]) AddressStripe();
   }
   return stripes;
}

AddressStripe *Pool() {
   static AddressStripe *const pool = CreatePool();
   return pool;
}

// Built before main, while the process has one thread.
[[maybe_unused]] const bool g_stripesReady = (InitAddressStripes(), true);

}  // namespace

void InitAddressStripes() { (void)Pool(); }

AddressStripe *LockAddressStripe(const void *address) {
   AddressStripe *stripe = &Pool()[AddressStripeIndex(address)];
   stripe->mutex.Lock();
   return stripe;
}

void UnlockAddressStripe(AddressStripe *stripe) { stripe->mutex.Unlock(); }

}  // namespace Brask
