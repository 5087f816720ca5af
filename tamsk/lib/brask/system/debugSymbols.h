#pragma once

namespace Brask::System {

// Loads the unwinder and the symbol lookup into the process while it is healthy, so that a later
// crash does not have to load them.
class DebugSymbols {
public:
   // Runs once; later calls return the first answer: whether symbol texts could be obtained.
   virtual bool Prefetch() = 0;

protected:
   virtual ~DebugSymbols() = default;
};

DebugSymbols *GetDebugSymbols();

}  // namespace Brask::System
