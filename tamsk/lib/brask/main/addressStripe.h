#pragma once

#include <cstddef>
#include <cstdint>

namespace Brask {

// A process-wide pool of striped mutexes that guards single pointer-sized slots by address. Two
// addresses may share a stripe, so a thread must never hold two stripes at once.
struct AddressStripe;

constexpr size_t kAddressStripeCount = 41;

// The stripe that guards an address.
inline size_t AddressStripeIndex(const void *address) noexcept {
   uint64_t h = (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address)) >> 3) * 48271u;
   return static_cast<size_t>(((h & 0xFFFF) ^ (h >> 16)) % kAddressStripeCount);
}

// Creates the pool; runs during static initialisation and is harmless to call again.
void InitAddressStripes();
// Locks the stripe of the address and returns it.
AddressStripe *LockAddressStripe(const void *address);
void UnlockAddressStripe(AddressStripe *stripe);

}  // namespace Brask
