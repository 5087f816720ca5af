#include "tamsk/lib/brask/system/posix/debugSymbolsPosix.h"

#include <execinfo.h>

#include <cstdlib>

namespace Brask::System {

bool DebugSymbolsPosix::Prefetch() {
   if (!_done) {
      void *frame[1];
      int count = backtrace(frame, 1);
      char **symbols = backtrace_symbols(frame, count);
      _result = symbols != nullptr;
      std::free(symbols);
      _done = true;
   }
   return _result;
}

DebugSymbols *GetDebugSymbols() {
   static DebugSymbolsPosix symbols;
   return &symbols;
}

}  // namespace Brask::System
