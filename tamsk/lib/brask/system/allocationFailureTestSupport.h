#pragma once

// For tests: makes one allocation of the calling thread fail, so that code which must survive an
// exception thrown while it holds a lock can be driven down that path.

#include <functional>

namespace Brask::System::Testing {

// While it lives, the calling thread's next allocation through operator new throws std::bad_alloc.
class FailNextAllocation {
public:
   FailNextAllocation();
   ~FailNextAllocation();
   FailNextAllocation(const FailNextAllocation &) = delete;
   FailNextAllocation &operator=(const FailNextAllocation &) = delete;

   // Whether an allocation has failed since construction.
   bool Failed() const;
};

// Runs fn on a thread of its own and tells whether it returned within a generous deadline. A call
// that never returns (a lock left held) is abandoned with its thread, so the test fails, not hangs.
bool ReturnsOnAnotherThread(std::function<void()> fn);

}  // namespace Brask::System::Testing
