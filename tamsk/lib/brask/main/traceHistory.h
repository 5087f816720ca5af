#pragma once

// A fixed table of history slots that every log output owns and hands out, and the process-wide
// "StackTracer" logger that the application creates when asked to.

#include <cstdint>
#include <memory>

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/lockableObject.h"

namespace Brask {
namespace Service {

class Logger;

class TraceHistory : public System::LockableObjectImpl {
public:
   static constexpr size_t kSlotSize = 16;

   // A negative capacity fails with the standard allocation error before any slot exists.
   explicit TraceHistory(int32_t capacity);
   ~TraceHistory() override;

   int32_t GetCapacity() const noexcept { return _capacity; }
   uint32_t GetNext() const noexcept { return _next; }
   // Slot i (0 <= i < capacity), kSlotSize bytes; all zero while empty. Guarded by the object's lock.
   const unsigned char *GetSlot(int32_t index) const noexcept { return _entries.get() + index * kSlotSize; }

private:
   std::unique_ptr<unsigned char[]> _entries;
   int32_t _capacity;
   uint32_t _next = 0;
};

// Makes sure the "StackTracer" logger exists (one instance even when called from several threads).
void InitStackTracer();
// The stack-tracer logger, or null before InitStackTracer.
Ref<Logger> GetStackTracer();

}  // namespace Service
}  // namespace Brask
