#pragma once

// A short, bounded poll before a thread blocks on a condition. When work is handed to it right
// away (the next item of a burst, a completion coming back), the thread takes it without the
// sleep and wake-up of a condition wait, and the poster skips the wake-up call. The bound is a
// number of polls, not a time: a simulated clock would never end a timed spin.

#include <atomic>

namespace Brask {
namespace System {

constexpr int kSpinPolls = 2048;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
   __builtin_ia32_pause();
#elif defined(__aarch64__)
   asm volatile("yield" ::: "memory");
#endif
}

// Whether the flag was seen set within the bound.
inline bool SpinUntilSet(const std::atomic<bool> &flag) {
   for (int i = 0; i < kSpinPolls; ++i) {
      if (flag.load(std::memory_order_acquire)) {
         return true;
      }
      CpuRelax();
   }
   return flag.load(std::memory_order_acquire);
}

}  // namespace System
}  // namespace Brask
