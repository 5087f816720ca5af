#pragma once

#include "tamsk/lib/brask/system/debugSymbols.h"

namespace Brask::System {

// Called once by the application's start-up, so the two flags need no lock.
class DebugSymbolsPosix : public DebugSymbols {
public:
   bool Prefetch() override;

private:
   bool _result = false;
   bool _done = false;
};

}  // namespace Brask::System
