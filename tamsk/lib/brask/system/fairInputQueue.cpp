#include "tamsk/lib/brask/system/fairInputQueue.h"

#include <utility>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/spinWait.h"

namespace Brask {
namespace System {

FairInputQueue::FairInputQueue() { _completed.reserve(256); }

FairInputQueue::~FairInputQueue() = default;

// The lock is held through a scoped holder: an allocation or a failed wait that throws must not
// leave it taken for good.

void FairInputQueue::PostItem(WorkInfo *&item) {
   int rc = 0;
   {
      LockHolder<Mutex> hold(_lock);
      _newItems.push_back(item);
      item = nullptr;
      _hasInput.store(true, std::memory_order_release);
      if (_waiting) {
         rc = _wake.Signal();
      }
   }
   if (rc != 0) {
      ThrowSystemException(rc);
   }
}

bool FairInputQueue::PostCompletion(WorkInfo *&item) {
   int rc = 0;
   {
      LockHolder<Mutex> hold(_lock);
      if ((_waiting || _spinning) && ++_refusedWhileWaiting <= kMaxRefusedCompletions) {
         return false;
      }
      _completed.push_back(item);
      item = nullptr;
      _hasInput.store(true, std::memory_order_release);
      if (_waiting) {
         rc = _wake.Signal();
      }
   }
   if (rc != 0) {
      ThrowSystemException(rc);
   }
   return true;
}

bool FairInputQueue::Take(WorkItemList &newOut, CompletedItemList &completedOut) {
   LockHolder<Mutex> hold(_lock);
   bool spun = false;
   while (_newItems.empty() && _completed.empty()) {
      if (!_running) {
         return false;
      }
      if (!spun) {
         // Polls briefly before it sleeps: an item posted meanwhile is taken without a wake-up.
         // Completions are refused as while it sleeps, so that workers keep taking their next
         // items directly.
         spun = true;
         _spinning = true;
         _lock.Unlock();
         SpinUntilSet(_hasInput);
         _lock.Lock();
         _spinning = false;
         continue;
      }
      _waiting = true;
      int rc = _wake.Wait(_lock);
      _waiting = false;
      if (rc != 0) {
         ThrowSystemException(rc);
      }
   }
   if (!_running) {
      return false;
   }
   // Exchanged, not copied: the completed list keeps its reserved room across batches.
   _newItems.swap(newOut);
   _completed.swap(completedOut);
   _refusedWhileWaiting = 0;
   _hasInput.store(false, std::memory_order_relaxed);
   return true;
}

void FairInputQueue::Stop() {
   int rc;
   {
      LockHolder<Mutex> hold(_lock);
      _running = false;
      _hasInput.store(true, std::memory_order_release);
      rc = _wake.Broadcast();
   }
   if (rc != 0) {
      ThrowSystemException(rc);
   }
}

void FairInputQueue::TakeRemaining(WorkItemList &newOut, CompletedItemList &completedOut) {
   LockHolder<Mutex> hold(_lock);
   for (WorkInfo *item : _newItems) {
      newOut.push_back(item);
   }
   _newItems.clear();
   completedOut.insert(completedOut.end(), _completed.begin(), _completed.end());
   _completed.clear();
}

uint64_t FairInputQueue::GetSize() {
   LockHolder<Mutex> hold(_lock);
   return _newItems.size() + _completed.size();
}

bool FairInputQueue::IsFairThreadWaiting() {
   LockHolder<Mutex> hold(_lock);
   return _waiting;
}

}  // namespace System
}  // namespace Brask
