/*
 * Runs queued functors on pool threads, with one mutex guarding the item list, the worker count
 * and the started flag. Enqueue and Start add workers through ScheduleThreads; a worker takes
 * items under the lock, runs them without it and leaves when it finds the list empty. Items added
 * before Start only wait. A throwing item ends its worker, which first returns the rest of its
 * batch and posts a replacement if work remains.
 */
#include "zarv/common/zarvWorkQueue.h"

#include <algorithm>
#include <utility>

#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/lwAccumulator.h"
#include "tamsk/lib/brask/main/lwStatsBuilder.h"
#include "tamsk/lib/brask/system/thread.h"
#include "pektl/pektlTypes.h"
#include "zarv/common/workItems.h"

namespace {

using namespace Brask;

uint64_t Now() { return static_cast<uint64_t>(System::GetMonotonicMicros()); }

}  // namespace

ZarvWorkQueue::ZarvWorkQueue(const std::string &name, uint32_t workers)
    : _lock(MakeRef<ZarvMutex>("ZarvWorkQueue-" + name, 1)), _maxWorkers(workers), _name(name) {}

ZarvWorkQueue::ZarvWorkQueue(const std::string &name, const Functor<void> &postHook)
    : _lock(MakeRef<ZarvMutex>("ZarvWorkQueue-" + name, 1)), _postHook(postHook), _maxWorkers(1), _name(name) {}

ZarvWorkQueue::~ZarvWorkQueue() = default;

void ZarvWorkQueue::Enqueue(const Functor<void> &item) {
   ZarvMutexHold hold(_lock.GetPtr());
   _items.push_back({item, Now()});
   if (_started) {
      ScheduleThreads(1);
   }
}

bool ZarvWorkQueue::Start(bool keepPending) {
   ZarvMutexHold hold(_lock.GetPtr());
   if (_started) {
      return false;
   }
   uint32_t count = 0;
   if (keepPending) {
      count = static_cast<uint32_t>(_items.size());
   } else {
      _items.clear();
   }
   ScheduleThreads(count);
   _started = true;
   return true;
}

uint32_t ZarvWorkQueue::GetQueueSize() {
   ZarvMutexHold hold(_lock.GetPtr());
   // Counts waiting items only, not those already moved into a worker's batch.
   return static_cast<uint32_t>(_items.size());
}

void ZarvWorkQueue::ScheduleThreads(uint32_t n) {
   // Summed in 64 bits so that it can't wrap before the cap. With 3 running, a maximum of 4 and n
   // = 2, the target is min(5, 4) = 4 and one worker is posted.
   uint32_t target = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{_running} + n, _maxWorkers));
   while (_running < target) {
      // The worker keeps the queue alive for as long as it runs.
      Ref<ZarvWorkQueue> self(this);
      ZarvUtil_ScheduleWorkItem([self] { self->WorkerLoop(); });
      _running += 1;
   }
}

void ZarvWorkQueue::WorkerLoop() {
   // What this pass took out but has not run yet: given back to the queue when an item throws.
   std::list<Item> batch;
   try {
      for (;;) {
         PerfCounter::LwStatsBuilderImpl builder;
         builder.PushName("ZarvWorkQueue");
         builder.PushName(_name);
         bool profile = _profile.load(std::memory_order_relaxed);
         {
            ZarvMutexHold hold(_lock.GetPtr());
            if (_items.empty()) {
               // Done under the same lock as the empty check: an Enqueue either comes first and
               // its item is seen here, or comes later, finds the smaller count and posts a new
               // worker.
               _running -= 1;
               if (_running == 0) {
                  _lock->Signal();
               }
               return;
            }
            if (profile) {
               builder.AddCounter("QueueSize", static_cast<int64_t>(_items.size()));
            }
            if (_maxWorkers > 1) {
               // Several workers take one item each, so a slow item doesn't hold back the rest. A
               // single worker takes the whole list, and items added meanwhile form the next
               // batch.
               batch.splice(batch.end(), _items, _items.begin());
            } else {
               batch.splice(batch.end(), _items);
            }
         }
         while (!batch.empty()) {
            RunItem(batch.front(), builder);
            batch.pop_front();
         }
         if (_maxWorkers == 1 && _postHook) {
            uint64_t start = profile ? Now() : 0;
            _postHook();
            if (profile) {
               builder.AddCounter("PostHookTime", static_cast<int64_t>((Now() - start) / 1000));
            }
         }
         if (profile) {
            try {
               PerfCounter::GetPublishedAccumulatorMap()->MergeCounters(builder);
            } catch (const Exception &e) {
               Service::Logger *logger = Service::GetDefaultLogger();
               if (logger->level >= Service::kLogError) {
                  Service::Log(logger, Service::kLogError, "While merging %1: %2", _name, &e);
               }
            }
         }
      }
   } catch (...) {
      // The worker leaves through the exception (the pool's worker reports it); the queue must not
      // go on counting it, nor lose the items of its batch that did not run.
      ZarvMutexHold hold(_lock.GetPtr());
      if (!batch.empty()) {
         // An item leaves the batch only after it ran, so the front is the one that threw and is
         // not retried. The others go ahead of newer items to keep the order. When the post-hook
         // threw, the batch is already empty.
         batch.pop_front();
         _items.splice(_items.begin(), batch);
      }
      // Has to come before ScheduleThreads: with a maximum of 1 the leaving worker would still
      // fill the only place and no replacement would be posted.
      _running -= 1;
      if (!_items.empty()) {
         ScheduleThreads(1);
      } else if (_running == 0) {
         _lock->Signal();
      }
      throw;
   }
}

void ZarvWorkQueue::RunItem(Item &item, PerfCounter::LwStatsBuilderImpl &builder) {
   bool profile = _profile.load(std::memory_order_relaxed);
   uint64_t start = 0;
   uint64_t queueTime = 0;
   if (profile) {
      start = Now();
      // Microseconds to whole milliseconds: 2500 gives 2.
      queueTime = (start - item.enqueued) / 1000;
   }
   try {
      item.callable();
   } catch (const Pektra::Fault::ManagedObjectNotFound::Exception &) {
      // The object went away while the item waited: nothing is left to do for it.
   }
   if (profile) {
      builder.AddCounter("QueueTime", static_cast<int64_t>(queueTime));
      builder.AddCounter("WorkTime", static_cast<int64_t>((Now() - start) / 1000));
   }
}
