#include "tamsk/lib/brask/main/traceHistory.h"

#include <new>

#include "tamsk/lib/brask/main/addressStripe.h"
#include "tamsk/lib/brask/main/logger.h"

namespace Brask {
namespace Service {

namespace {

unsigned char *AllocateSlots(int32_t capacity) {
   if (capacity < 0) {
      throw std::bad_array_new_length();
   }
   return new unsigned char[static_cast<size_t>(capacity) * TraceHistory::kSlotSize]();
}

// Never released, not even at process exit.
Ref<Logger> &g_stackTracer = *new Ref<Logger>();

}  // namespace

TraceHistory::TraceHistory(int32_t capacity) : _entries(AllocateSlots(capacity)), _capacity(capacity) {}

TraceHistory::~TraceHistory() = default;

void InitStackTracer() {
   AddressStripe *stripe = LockAddressStripe(g_stackTracer.GetSlotAddress());
   bool exists = static_cast<bool>(g_stackTracer);
   UnlockAddressStripe(stripe);
   if (exists) {
      return;
   }
   // Created outside the stripe: making a logger takes the registry mutex.
   Ref<Logger> created = CreateLogger("StackTracer");
   stripe = LockAddressStripe(g_stackTracer.GetSlotAddress());
   if (!g_stackTracer) {
      g_stackTracer = created;
   }
   UnlockAddressStripe(stripe);
}

Ref<Logger> GetStackTracer() {
   AddressStripe *stripe = LockAddressStripe(g_stackTracer.GetSlotAddress());
   Ref<Logger> logger = g_stackTracer;
   UnlockAddressStripe(stripe);
   return logger;
}

}  // namespace Service
}  // namespace Brask
