#pragma once

// Decides which posted item runs next and whether a worker may be given to it: strict priority
// between the 26 levels (0 the most urgent), a reserve of slots that every level leaves free for
// the levels above it, and within a level the least loaded queue first. One lock guards the
// scheduling state of every queue of the pool.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "lib/misc/bitVector.h"
#include "tamsk/lib/brask/main/functor.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/mutex.h"
#include "tamsk/lib/brask/system/workQueue.h"

namespace Brask {
namespace System {

class FairScheduler;

constexpr int32_t kPriorityLevelCount = 26;

// Orders a level's active queues by their current concurrency, read from the queue itself. Every
// change of a queue's concurrency is followed by a repositioning, so the set is in order whenever
// it is searched.
struct QueueLoadOrder {
   bool operator()(const WorkQueueImpl *a, const WorkQueueImpl *b) const;
};
// Equal keys keep their insertion order: insertion goes after every entry with a key not above it.
using ActiveQueueSet = std::multiset<WorkQueueImpl *, QueueLoadOrder>;

// One priority level. Every operation runs with the scheduler's lock held.
class PriorityInfo : public ObjectImpl {
public:
   // Counters shared by all levels of one scheduler.
   class SharedState : public ObjectImpl {
   public:
      explicit SharedState(FairScheduler *owner) : scheduler(owner) {}

      int32_t watermark = 0;  // cached reserves are valid for every level at or below this number
      int32_t running = 0;  // items holding a slot, over all levels
      int32_t limit = 0;  // the pool's maximum worker count
      FairScheduler *scheduler;
   };

   // Links itself between its neighbours and invalidates the cached reserves below it. The logger
   // "PriorityInfo.<level>" is a child of the parent, or of the default logger without one.
   PriorityInfo(int32_t level, uint32_t reservationRatio, SharedState *shared, PriorityInfo *lower, PriorityInfo *upper,
                Service::Logger *parentLogger);
   ~PriorityInfo() override;

   int32_t GetLevel() const noexcept { return _level; }
   PriorityInfo *GetLower() const noexcept { return _lower; }
   PriorityInfo *GetUpper() const noexcept { return _upper; }
   uint64_t GetActiveCount() const noexcept { return _activeCount; }
   // The handle of a queue that is not in the set.
   ActiveQueueSet::iterator EndMarker() noexcept { return _activeQueues.end(); }

   void AddQueue(WorkQueueImpl *queue);
   void RemoveQueue(WorkQueueImpl *queue);
   // After the queue's concurrency rose.
   void RepositionQueue(WorkQueueImpl *queue);
   // Gives the item's slot back and repositions the queue if it is in the set.
   void OnItemCompleted(WorkQueueImpl *queue);

   bool TryAcquireThread();
   void ReleaseThread();
   uint32_t GetReserve();

   // Runs the item at once (the pointer stays set) when its queue is idle and a slot is free,
   // otherwise appends it to its queue (the pointer is cleared).
   void SubmitItem(WorkInfo *&item);
   // The front item of the least loaded queue, or none when no slot is free.
   void TakeItem(WorkInfo *&out);
   // Empties every queue of the level's set into out; the level ends inactive.
   void TakePending(WorkItemList &out);

private:
   void Reposition(WorkQueueImpl *queue);

   int32_t _level;
   Ref<SharedState> _sharedState;
   int32_t _quotaMinusOne;
   int32_t _slotCounter = 0;  // items running here, modulo the ratio
   uint32_t _blocks = 0;  // items running here, divided by the ratio
   uint32_t _reserveAbove = 0;  // cached: reserve of the next more urgent level plus 1
   Ref<Service::Logger> _logger;
   ActiveQueueSet _activeQueues;
   uint64_t _activeCount = 0;
   PriorityInfo *_lower = nullptr;  // the created level with the next smaller number
   PriorityInfo *_upper = nullptr;
};

class FairScheduler : public ObjectImpl {
public:
   explicit FairScheduler(uint32_t reservationRatio);
   ~FairScheduler() override;

   // The pool's maximum worker count; until it is set no slot can be taken.
   void SetThreadLimit(uint32_t n);
   // The level object, created on first use. The caller guarantees 0 <= level <= 25.
   PriorityInfo *GetPriorityInfo(int32_t level);
   // One step of the fair thread: accounts the completed items (they stay with the caller), routes
   // the new items (newItems comes back empty) and appends every item that may run now to runnable.
   void ProcessBatch(const CompletedItemList &completed, WorkItemList &newItems, WorkItemList &runnable);
   // A worker's shortcut while the fair thread sleeps; the caller keeps the completed item.
   WorkInfo *CompleteAndGetNext(WorkInfo *completed);
   // A functor that throws leaves the lock released.
   void RunLocked(const Functor<void> &functor);
   uint32_t GetPriorityCount();
   // When the pool dies: moves every item still waiting in a queue into out, so that the caller
   // can destroy it. The items hold their queues, so a queue would otherwise keep itself and its
   // items alive for good. Queues with waiting items outside every level's set (a serial queue
   // whose item was handed out) are reached only through `queues`.
   void TakePending(const std::vector<WorkQueueImpl *> &queues, WorkItemList &out);

   // The operations below run with the lock held (RunLocked, or from the operations above).
   // The pointer stays set when the item may run at once.
   void Submit(WorkInfo *&item);
   void GetNextItem(WorkInfo *&out);
   void ActivateLevel(PriorityInfo *level);
   void DeactivateLevel(PriorityInfo *level);
   bool IsLockedByCurrentThread() const noexcept { return _lock.IsLockedByCurrentThread(); }

private:
   PriorityInfo *CreatePriorityLevel(int32_t level);

   Ref<Service::Logger> _logger;
   Ref<PriorityInfo> _levels[kPriorityLevelCount];
   int32_t _lowestLevel = kPriorityLevelCount;
   uint32_t _levelCount = 0;
   uint32_t _reservationRatio;
   Ref<PriorityInfo::SharedState> _sharedState;
   BitVector *_activeLevels;
   PriorityInfo *_bestLevel = nullptr;
   Mutex _lock;
};

}  // namespace System
}  // namespace Brask
