#pragma once

#include <string>

#include "tamsk/lib/brask/system/backtrace.h"

namespace Brask::System {

class BacktraceImpl : public Backtrace, public ObjectImpl {
public:
   enum class Capture {
      kUnwind,  // the exception-unwinding library's stack walk
      kLibc,  // the C library's backtrace
   };

   // Captures up to 62 return addresses of the calling thread, innermost first.
   explicit BacktraceImpl(Capture how);
   // A backtrace over given addresses (at most 62 are kept).
   BacktraceImpl(const uint64_t *frames, uint32_t count);

   const BacktraceFrames *GetFrames() const override { return &_frames; }
   void Format(std::string &out, int32_t resolveMode, int32_t start, int32_t count, int32_t style) const override;
   // The full block with symbols resolved.
   std::string ToString() const override;

private:
   BacktraceFrames _frames;
};

// "<module base name>[0x<offset, %08lX>]", or "(no module)".
void FormatModuleAddress(uint64_t address, std::string &out);

}  // namespace Brask::System
