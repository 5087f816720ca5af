/*
 * Keeps one pool context per thread and one process-wide list of thread hooks. The context is
 * initialised on first access and then left alone, so what the pool's enlist and delist steps
 * write survives later calls.
 */
#include "tamsk/lib/brask/system/threadContext.h"

namespace Brask {
namespace System {

namespace {

struct ThreadContext {
   PoolContext pool;
   bool poolInitialised = false;
};

thread_local ThreadContext t_context;

ThreadHookRegistry &Hooks() {
   // Never destroyed: pool threads may still leave their pools while the process exits.
   static ThreadHookRegistry *hooks = new ThreadHookRegistry;
   return *hooks;
}

}  // namespace

void InitThreadLocals() {
   ThreadContext &context = t_context;
   if (!context.poolInitialised) {
      context.pool = PoolContext{};
      context.poolInitialised = true;
   }
}

PoolContext &GetPoolContext() {
   InitThreadLocals();
   return t_context.pool;
}

// False while enlisting and delisting too, so hooks that run in those phases are not yet, or no
// longer, on a pool thread.
bool IsEnlistedPoolThread() { return GetPoolContext().state == kPoolThreadEnlisted; }

void ThreadHookRegistry::RunStart() const {
   for (const Entry &entry : _hooks) {
      if (entry.start) {
         entry.start();
      }
   }
}

void ThreadHookRegistry::RunExit() const {
   for (auto it = _hooks.rbegin(); it != _hooks.rend(); ++it) {
      if (it->exit) {
         it->exit();
      }
   }
}

void AddHookPair(const ThreadHook &start, const ThreadHook &exit) { Hooks().Add(start, exit); }

void RunThreadStartHooks() { Hooks().RunStart(); }

void RunThreadExitHooks() { Hooks().RunExit(); }

}  // namespace System
}  // namespace Brask
