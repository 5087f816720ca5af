#pragma once

// A named first-in-first-out queue of work items drained by at most N workers. A worker is a long
// task on the process pool (a fresh operation id each), posted only when there is work and ended as
// soon as it finds the queue empty, so an idle queue holds no thread. With one worker the items run
// strictly one after the other, a backlog as one batch followed by the post-hook; with more, up to
// that many run at once, each taken in order, and no post-hook runs.

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#include "tamsk/lib/brask/main/functor.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/common/zarvMutex.h"

namespace Brask::PerfCounter {
class LwStatsBuilderImpl;
}

class ZarvWorkQueue : public virtual Brask::ObjectImpl {
public:
   ZarvWorkQueue(const std::string &name, uint32_t workers);
   // One worker, and the hook after each batch.
   ZarvWorkQueue(const std::string &name, const Brask::Functor<void> &postHook);
   ~ZarvWorkQueue() override;

   // Never blocks on the item; callable from any thread, also from an item of this queue.
   void Enqueue(const Brask::Functor<void> &item);
   // The first call starts the workers, for the waiting items or (without keepPending) after
   // dropping them unrun; later calls do nothing and return false.
   virtual bool Start(bool keepPending);
   uint32_t GetQueueSize();
   const std::string &GetName() const noexcept { return _name; }

protected:
   struct Item {
      Brask::Functor<void> callable;
      uint64_t enqueued;  // monotonic microseconds
   };

   // With the lock held: posts workers until n more run or the maximum is reached.
   void ScheduleThreads(uint32_t n);
   void WorkerLoop();
   void RunItem(Item &item, Brask::PerfCounter::LwStatsBuilderImpl &builder);

   Brask::Ref<ZarvMutex> _lock;
   std::list<Item> _items;
   Brask::Functor<void> _postHook;
   uint32_t _running = 0;
   const uint32_t _maxWorkers;
   bool _started = false;
   const std::string _name;
   // Read by the workers without the lock.
   std::atomic<bool> _profile{false};
};
