#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Brask {
namespace System {

// Where the calling thread stands with its pool.
enum PoolThreadState : uint32_t {
   kPoolThreadNotEnlisted = 0,
   kPoolThreadEnlisting = 1,
   kPoolThreadDelisting = 2,
   kPoolThreadEnlisted = 3,
};

// The pool context of one thread: written by the pool's enlist and delist steps, read by the
// thread's own code. Touched only by its own thread.
struct PoolContext {
   // The pool the thread is enlisted in (a ThreadPool), or null.
   Ref<Object> pool;
   uint32_t enlistCount = 0;
   uint32_t reserved = 0;
   uint32_t state = kPoolThreadNotEnlisted;
};

// Zeroes the calling thread's pool context on its first use; later calls do nothing.
void InitThreadLocals();
// The calling thread's pool context (initialised first).
PoolContext &GetPoolContext();
// Whether the calling thread is enlisted in a pool (state enlisted, not while enlisting).
bool IsEnlistedPoolThread();

using ThreadHook = std::function<void()>;

// Hooks that pool threads run when they join (start) and leave (exit) a pool, one entry per
// registration; either functor of an entry may be empty.
class ThreadHookRegistry {
public:
   void Add(const ThreadHook &start, const ThreadHook &exit) { _hooks.push_back(Entry{start, exit}); }
   // The start hooks in registration order.
   void RunStart() const;
   // The exit hooks in reverse registration order.
   void RunExit() const;

private:
   struct Entry {
      ThreadHook start;
      ThreadHook exit;
   };
   std::vector<Entry> _hooks;
};

// The process's hooks. Registration happens during start-up, before the first pool thread is
// enlisted: the registry has no lock and is only read afterwards.
void AddHookPair(const ThreadHook &start, const ThreadHook &exit);
void RunThreadStartHooks();
void RunThreadExitHooks();

// The process-exit hooks that the abort and quick-exit paths run are SetPreExitHooks of panic.h.

}  // namespace System
}  // namespace Brask
