#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/object.h"

namespace Brask::System {

constexpr uint32_t kMaxBacktraceFrames = 62;

struct BacktraceFrames {
   uint32_t count = 0;
   uint32_t reserved = 0;
   // The slot after the last captured frame is 0 when fewer than the maximum were captured.
   uint64_t frames[kMaxBacktraceFrames] = {};
};

// Return addresses captured at creation; immutable afterwards, so Format may run on any thread.
class Backtrace : public virtual Object {
public:
   virtual const BacktraceFrames *GetFrames() const = 0;
   // resolveMode: 0 addresses only, 1 resolve symbols, 2 the process-wide setting.
   // style: 1 or 2 the compact one-line form, anything else the block.
   virtual void Format(std::string &out, int32_t resolveMode, int32_t start, int32_t count, int32_t style) const = 0;

protected:
   virtual ~Backtrace() = default;
};

// Process-wide settings filled by the application's start-up; read by exception printing and
// backtrace rendering.
struct BacktraceSettings {
   bool prefetchSymbols = false;
   bool prefetchCoreDumpLibs = false;
   bool resolveSymbols = false;
   int32_t exceptionBacktraceLogSize = 64;
   // The leading frames every exception shares (the capture path itself), left out when printing.
   std::vector<uint64_t> commonFrames;
};

BacktraceSettings &GetBacktraceSettings();

}  // namespace Brask::System
