/*
 * Hands out worker slots to queued items under one lock. A batch books completions, routes new
 * items through Submit, then pulls from the best active level until it is refused a slot. Taking
 * and releasing slots moves the counters behind the reserves, and the shared watermark tells which
 * cached reserves must be worked out again. A level reports to the scheduler when its set gains
 * its first queue or loses its last, which keeps _bestLevel at the smallest active number.
 */
#include "tamsk/lib/brask/system/fairScheduler.h"

#include <utility>

#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/system/workQueueImpl.h"

namespace Brask {
namespace System {

bool QueueLoadOrder::operator()(const WorkQueueImpl *a, const WorkQueueImpl *b) const {
   return a->_concurrency < b->_concurrency;
}

PriorityInfo::PriorityInfo(int32_t level, uint32_t reservationRatio, SharedState *shared, PriorityInfo *lower,
                           PriorityInfo *upper, Service::Logger *parentLogger)
    : _level(level),
      _sharedState(shared),
      _quotaMinusOne(static_cast<int32_t>(reservationRatio) - 1),
      _logger(parentLogger
                 ? Service::CreateLogger(Ref<Service::Logger>(parentLogger), FormatToString("PriorityInfo.%1", level))
                 : Service::CreateLogger(FormatToString("PriorityInfo.%1", level))),
      _lower(lower),
      _upper(upper) {
   if (_logger->level >= Service::kLogTrivia) {
      Service::Log(_logger, Service::kLogTrivia, "PriorityInfo created.");
   }
   if (_lower) {
      _lower->_upper = this;
   }
   if (_upper) {
      _upper->_lower = this;
   }
   // A new level raises the reserve of the less urgent ones, so their caches become stale. Level 8
   // alone with 13 items at ratio 9 has reserve 0; once level 2 exists it has 1 block plus 1, that
   // is 2.
   if (level - 1 < _sharedState->watermark) {
      _sharedState->watermark = level - 1;
   }
}

PriorityInfo::~PriorityInfo() = default;

void PriorityInfo::AddQueue(WorkQueueImpl *queue) {
   queue->_levelHandle = _activeQueues.insert(queue);
   if (++_activeCount == 1) {
      _sharedState->scheduler->ActivateLevel(this);
   }
}

void PriorityInfo::RemoveQueue(WorkQueueImpl *queue) {
   // Erasing by handle removes exactly this queue; erasing by value would also drop queues of
   // equal load. The end marker then tells OnItemCompleted that there is nothing to reposition.
   _activeQueues.erase(queue->_levelHandle);
   queue->_levelHandle = _activeQueues.end();
   if (--_activeCount == 0) {
      _sharedState->scheduler->DeactivateLevel(this);
   }
}

void PriorityInfo::RepositionQueue(WorkQueueImpl *queue) { Reposition(queue); }

void PriorityInfo::OnItemCompleted(WorkQueueImpl *queue) {
   ReleaseThread();
   if (queue->_levelHandle != _activeQueues.end()) {
      Reposition(queue);
   }
}

// An entry still between neighbours that fit its new key keeps its place among equal keys; only
// an entry out of order moves, behind every entry whose key is not above its own.
void PriorityInfo::Reposition(WorkQueueImpl *queue) {
   auto it = queue->_levelHandle;
   int32_t key = queue->_concurrency;
   bool inOrder = true;
   if (it != _activeQueues.begin() && (*std::prev(it))->_concurrency > key) {
      inOrder = false;
   }
   auto next = std::next(it);
   if (next != _activeQueues.end() && (*next)->_concurrency < key) {
      inOrder = false;
   }
   // Two idle queues A and B of weight 1 are served A, B, B, A: A at load 1 moves behind B at 0, B
   // at 1 ties and stays in front, then B at 2 moves behind A.
   if (!inOrder) {
      _activeQueues.erase(it);
      queue->_levelHandle = _activeQueues.insert(queue);
   }
}

bool PriorityInfo::TryAcquireThread() {
   SharedState &s = *_sharedState;
   int32_t before = s.running++;
   // With limit 13 and levels 4 and 8 at ratio 9, level 8 reserves 1 until its ninth item and 2
   // from then on, so a twelfth item is refused: 13 <= 11 + 2.
   if (s.limit <= before + static_cast<int32_t>(GetReserve())) {
      --s.running;
      return false;
   }
   // At ratio 9 the counter runs from 0 to 8 and the ninth item wraps it. This level's own cache
   // leaves out its blocks, so the watermark need drop no further than its number.
   if (++_slotCounter > _quotaMinusOne) {
      _slotCounter = 0;
      ++_blocks;
      if (_level < s.watermark) {
         s.watermark = _level;
      }
   }
   return true;
}

void PriorityInfo::ReleaseThread() {
   SharedState &s = *_sharedState;
   --s.running;
   // Mirrors taking a slot: at ratio 9, nine running items stand as block 1, counter 0, and one
   // release makes that block 0, counter 8.
   if (--_slotCounter < 0) {
      _slotCounter = _quotaMinusOne;
      --_blocks;
      if (_level < s.watermark) {
         s.watermark = _level;
      }
   }
}

uint32_t PriorityInfo::GetReserve() {
   if (!_lower) {
      return 0;  // the most urgent level may fill every slot
   }
   SharedState &s = *_sharedState;
   if (s.watermark < _level) {
      // The recursion refreshes stale levels first and stops at a valid cache or at the most
      // urgent level. Idle levels 4, 8 and 16 yield 0, 1 and 2.
      _reserveAbove = _lower->GetReserve() + 1;
      s.watermark = _level;
   }
   return _blocks + _reserveAbove;
}

void PriorityInfo::SubmitItem(WorkInfo *&item) {
   WorkQueueImpl *queue = item->queue.GetPtr();
   if (!queue->_pending.empty()  // posting order is never overtaken
       || (queue->_serial && queue->_concurrency > 0)  // the serial queue's item runs
       || (!_activeQueues.empty() && (*_activeQueues.begin())->_concurrency < queue->_concurrency)) {
      queue->AppendItem(item);
      return;
   }
   if (TryAcquireThread()) {
      queue->_concurrency = static_cast<int32_t>(queue->_itemWeight) + queue->Load();
      return;  // runs now, without entering the set
   }
   queue->AppendItem(item);
}

void PriorityInfo::TakeItem(WorkInfo *&out) {
   out = nullptr;
   if (TryAcquireThread()) {
      (*_activeQueues.begin())->TakeNextItem(out);
   }
}

void PriorityInfo::TakePending(WorkItemList &out) {
   // The loop relies on a queue leaving the set as it is emptied, since nothing here removes it.
   while (!_activeQueues.empty()) {
      (*_activeQueues.begin())->TakePending(out);
   }
}

FairScheduler::FairScheduler(uint32_t reservationRatio)
    : _logger(Service::CreateLogger("FairScheduler")),
      _reservationRatio(reservationRatio),
      _sharedState(new PriorityInfo::SharedState(this)),
      _activeLevels(BitVector_SafeAlloc(kPriorityLevelCount)) {
   if (_logger->level >= Service::kLogTrivia) {
      Service::Log(_logger, Service::kLogTrivia, "Created");
   }
}

FairScheduler::~FairScheduler() {
   BitVector_Free(_activeLevels);
   _sharedState.Reset();
   for (int32_t i = kPriorityLevelCount - 1; i >= 0; --i) {
      _levels[i].Reset();
   }
   _logger.Reset();
}

void FairScheduler::SetThreadLimit(uint32_t n) {
   LockHolder<Mutex> hold(_lock);
   _sharedState->limit = static_cast<int32_t>(n);
}

PriorityInfo *FairScheduler::GetPriorityInfo(int32_t level) {
   LockHolder<Mutex> hold(_lock);
   if (!_levels[level]) {
      return CreatePriorityLevel(level);
   }
   return _levels[level].GetPtr();
}

PriorityInfo *FairScheduler::CreatePriorityLevel(int32_t level) {
   PriorityInfo *lower = nullptr;
   PriorityInfo *upper = nullptr;
   if (level >= _lowestLevel) {
      int32_t n = level - 1;
      // With 4, 8 and 16 present, level 12 scans from 11 down to 8, then takes 16 as its upper
      // neighbour, which must be read before the constructor relinks 8.
      while (!_levels[n]) {
         --n;  // stops at the lowest level at the latest
      }
      lower = _levels[n].GetPtr();
      upper = lower->GetUpper();
   } else {
      if (_lowestLevel < kPriorityLevelCount) {
         upper = _levels[_lowestLevel].GetPtr();
      }
      _lowestLevel = level;
   }
   _levels[level] = new PriorityInfo(level, _reservationRatio, _sharedState.GetPtr(), lower, upper, _logger.GetPtr());
   if (_logger->level >= Service::kLogInfo) {
      Service::Log(_logger, Service::kLogInfo, "Priority level %1 is now active.", level);
   }
   ++_levelCount;
   return _levels[level].GetPtr();
}

void FairScheduler::Submit(WorkInfo *&item) {
   PriorityInfo *level = item->queue->GetPriorityInfo();
   if (!_bestLevel || level->GetLevel() < _bestLevel->GetLevel()) {
      level->SubmitItem(item);
   } else {
      // Even with free slots: the dispatch loop serves it in level and fairness order.
      item->queue->AppendItem(item);
   }
}

void FairScheduler::GetNextItem(WorkInfo *&out) {
   out = nullptr;
   // Asking one level is enough: a less urgent level has a reserve at least one larger, so when
   // the best level is refused, the others would be too.
   if (_bestLevel) {
      _bestLevel->TakeItem(out);
   }
}

void FairScheduler::ProcessBatch(const CompletedItemList &completed, WorkItemList &newItems, WorkItemList &runnable) {
   LockHolder<Mutex> hold(_lock);
   // Completions go first so that the slots they free are available to the new items and to the
   // loop below.
   for (WorkInfo *item : completed) {
      item->queue->CompleteItem();
   }
   while (!newItems.empty()) {
      WorkInfo *item = newItems.front();
      newItems.pop_front();
      Submit(item);
      if (item) {
         runnable.push_back(item);
      }
   }
   for (;;) {
      WorkInfo *next;
      GetNextItem(next);
      if (!next) {
         break;
      }
      runnable.push_back(next);
   }
}

WorkInfo *FairScheduler::CompleteAndGetNext(WorkInfo *completed) {
   LockHolder<Mutex> hold(_lock);
   completed->queue->CompleteItem();
   WorkInfo *next;
   GetNextItem(next);
   return next;
}

void FairScheduler::RunLocked(const Functor<void> &functor) {
   LockHolder<Mutex> hold(_lock);
   functor();
}

uint32_t FairScheduler::GetPriorityCount() {
   LockHolder<Mutex> hold(_lock);
   return _levelCount;
}

void FairScheduler::TakePending(const std::vector<WorkQueueImpl *> &queues, WorkItemList &out) {
   LockHolder<Mutex> hold(_lock);
   for (Ref<PriorityInfo> &level : _levels) {
      if (level) {
         level->TakePending(out);
      }
   }
   for (WorkQueueImpl *queue : queues) {
      queue->TakePending(out);
   }
}

void FairScheduler::ActivateLevel(PriorityInfo *level) {
   BitVector_Set(_activeLevels, static_cast<uint64_t>(level->GetLevel()));
   if (!_bestLevel || level->GetLevel() < _bestLevel->GetLevel()) {
      _bestLevel = level;
   }
}

void FairScheduler::DeactivateLevel(PriorityInfo *level) {
   // The bit is cleared first so that the search cannot find this level again. Searching upwards
   // from its number is enough, because no smaller number was active while this level was best.
   BitVector_Clear(_activeLevels, static_cast<uint64_t>(level->GetLevel()));
   if (level == _bestLevel) {
      uint64_t next;
      _bestLevel = BitVector_NextBit(_activeLevels, static_cast<uint64_t>(level->GetLevel()), true, &next)
                      ? _levels[next].GetPtr()
                      : nullptr;
   }
}

}  // namespace System
}  // namespace Brask
