#pragma once

// Carries the runnable items that the fair scheduler released to the pool's workers, counts the
// allocated and idle workers, and starts another worker when nearly all of them are busy. Only one
// idle worker at a time waits on the condition; the others wait for the consumer lock, so one
// signal per batch is enough and idle workers do not all wake for one item. Workers that the set
// may retire leave, down to the floor, once a whole retirement time passed in which they were never
// needed: the most workers busy at once over it left them idle (with the spawn rule's spare). Which
// thread takes an item rotates among the idle ones, so a single item a second would otherwise keep
// every one of a burst's extra threads (and what each holds) for good.

#include <atomic>
#include <cstdint>
#include <string>

#include "tamsk/lib/brask/main/functor.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/mutex.h"
#include "tamsk/lib/brask/system/workQueue.h"

namespace Brask {
namespace System {

class WorkerSet {
public:
   struct Stats {
      uint32_t idle = 0;
      uint64_t ready = 0;
      uint32_t allocated = 0;
      uint64_t spawnChecks = 0;
   };

   // spawn starts one more worker thread, which then runs the pool's worker loop.
   WorkerSet(const Ref<Service::Logger> &poolLogger, Functor<void> spawn);
   ~WorkerSet();
   WorkerSet(const WorkerSet &) = delete;
   WorkerSet &operator=(const WorkerSet &) = delete;

   // The maximum only grows: a smaller value throws the invalid-argument exception.
   void SetMaxWorkers(uint32_t n);
   // Workers above floor that waited idle for idleMicros (of the installed clock) retire; 0 keeps
   // every worker until the set stops.
   void SetRetirement(uint32_t floor, int64_t idleMicros);
   // Registers a worker and starts it.
   void AddWorker();
   // Turns the calling thread into a worker that counts as idle until its loop calls LeaveIdle.
   bool RegisterForeignWorker();
   void LeaveIdle();
   // Moves the items, in order, behind the ready ones; items comes back empty.
   void PostItems(WorkItemList &items);
   // Blocks until an item is ready, unless item already holds the worker's next one. False once
   // stopped, or (item empty) when a worker that may retire did: it is no longer counted; an item
   // the caller already held stays with it.
   bool WaitForItem(WorkInfo *&item, bool mayRetire = false);
   void Stop();
   // Hands over the items no worker took, so that their owner can destroy them.
   void TakeReady(WorkItemList &out);
   Stats GetStats();

private:
   // With _lock held; true when the caller must start one more worker (already counted).
   bool ShouldSpawn();
   void Spawned(uint32_t allocated, uint32_t idle);
   // With _lock held, for an idle worker.
   bool MayRetire();
   // With _lock held: starts the next span of the retirement time once the current one is over.
   void EndSpanIfDue();
   // With _lock held and ready empty: waits for items, a stop, or the end of the span.
   void WaitIdle();

   Ref<Service::Logger> _logger;
   Functor<void> _spawn;
   WorkItemList _ready;
   Mutex _lock;
   Mutex _consumerLock;
   MutexCondition _cond;
   bool _running = false;
   bool _waiting = false;
   // Set under _lock while _ready holds items (or the set stops); read by the spinning worker
   // without the lock.
   std::atomic<bool> _hasReady{false};
   std::atomic<uint32_t> _idle{0};
   uint32_t _maxWorkers = 0;
   uint32_t _floor = 0;
   int64_t _idleRetireMicros = 0;
   // The span of the retirement time that runs, on the installed clock (0: none yet), and the most
   // workers busy at once in it and in the one before (none before: nobody retires).
   int64_t _spanEnd = 0;
   int64_t _busyPeak = 0;
   int64_t _lastBusyPeak = INT64_MAX;
   uint32_t _allocated = 0;
   uint64_t _spawnChecks = 0;
};

}  // namespace System
}  // namespace Brask
