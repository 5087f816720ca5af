#include "tamsk/lib/brask/system/backtrace.h"

namespace Brask::System {

BacktraceSettings &GetBacktraceSettings() {
   static BacktraceSettings settings;
   return settings;
}

}  // namespace Brask::System
