#include "tamsk/lib/brask/main/traceHistory.h"

#include <new>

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
   // The logger is made outside the stripe: making one takes the registry mutex.
   CreateOnce(g_stackTracer, [] { return CreateLogger("StackTracer"); });
}

Ref<Logger> GetStackTracer() { return AtomicSnapshot(g_stackTracer); }

}  // namespace Service
}  // namespace Brask
