#pragma once

// Carries new items from every posting thread, and finished items from the workers, to the pool's
// single fair thread. While the fair thread sleeps, workers account up to 63 completions per sleep
// themselves instead of waking it.

#include <atomic>
#include <cstdint>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/system/mutex.h"
#include "tamsk/lib/brask/system/workQueue.h"

namespace Brask {
namespace System {

class FairInputQueue : public ObjectImpl {
public:
   // Completions a worker accounts itself during one sleep of the fair thread.
   static constexpr uint32_t kMaxRefusedCompletions = 63;

   FairInputQueue();
   // Items still listed are not destroyed.
   ~FairInputQueue() override;

   // Any thread; takes ownership. Items posted after Stop stay listed and are never taken.
   void PostItem(WorkInfo *&item);
   // Workers: true when the item was taken over; false leaves it with the worker, which accounts
   // the completion itself.
   bool PostCompletion(WorkInfo *&item);
   // The fair thread: waits for new or completed items and exchanges both lists with the given
   // empty ones. False once stopped, even when items are waiting.
   bool Take(WorkItemList &newOut, CompletedItemList &completedOut);
   void Stop();
   // Hands over whatever is still listed, stopped or not, so that its owner can destroy it.
   void TakeRemaining(WorkItemList &newOut, CompletedItemList &completedOut);
   // New items plus completed items.
   uint64_t GetSize();
   // Whether the fair thread sleeps in Take right now (diagnostics and tests).
   bool IsFairThreadWaiting();

private:
   WorkItemList _newItems;
   CompletedItemList _completed;
   Mutex _lock;
   MutexCondition _wake;
   uint32_t _refusedWhileWaiting = 0;
   bool _running = true;
   bool _waiting = false;
   bool _spinning = false;  // under _lock; the fair thread polls before it waits
   // Set under _lock whenever there is something to take (or the queue stops); read by the fair
   // thread's spin without the lock.
   std::atomic<bool> _hasInput{false};
};

}  // namespace System
}  // namespace Brask
