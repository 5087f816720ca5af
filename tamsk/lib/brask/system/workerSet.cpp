#include "tamsk/lib/brask/system/workerSet.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/system/thread.h"
#include "tamsk/lib/brask/system/spinWait.h"

namespace Brask {
namespace System {

WorkerSet::WorkerSet(const Ref<Service::Logger> &poolLogger, Functor<void> spawn)
    : _logger(poolLogger), _spawn(std::move(spawn)) {}

WorkerSet::~WorkerSet() = default;

// Every lock here is held through a scoped holder: an exception (an allocation, a failed wait)
// must not leave the pool's locks taken for good.

void WorkerSet::SetMaxWorkers(uint32_t n) {
   uint32_t current;
   {
      LockHolder<Mutex> hold(_lock);
      current = _maxWorkers;
      if (n >= current) {
         _maxWorkers = n;
         return;
      }
   }
   throw InvalidArgumentException(
      FormatToString("Thread pool shrinking not supported: requested max threads %1; current: %2", n, current));
}

void WorkerSet::SetRetirement(uint32_t floor, int64_t idleMicros) {
   LockHolder<Mutex> hold(_lock);
   _floor = floor;
   _idleRetireMicros = std::max<int64_t>(idleMicros, 0);
}

bool WorkerSet::RegisterForeignWorker() {
   LockHolder<Mutex> hold(_lock);
   if (_allocated >= _maxWorkers) {
      return false;
   }
   _running = true;
   uint32_t allocated = ++_allocated;
   uint32_t idle = _idle.fetch_add(1) + 1;  // idle until its loop starts
   if (_logger->level >= Service::kLogInfo) {
      Service::Log(_logger, Service::kLogInfo, "Registered foreign worker - allocated: %1, idle: %2", allocated, idle);
   }
   return true;
}

void WorkerSet::AddWorker() {
   if (RegisterForeignWorker()) {
      _spawn();
   }
}

void WorkerSet::LeaveIdle() { _idle.fetch_sub(1); }

namespace {

// Whether a workers with this many busy ones leave enough of them idle: more busy than about seven
// eighths of a (in shifts, 13: 3 + 6 + 1 = 10) asks for one more.
bool SpareEnough(uint32_t a, int64_t busy) { return static_cast<int64_t>((a >> 2) + (a >> 1) + (a >> 3)) >= busy; }

}  // namespace

bool WorkerSet::ShouldSpawn() {
   ++_spawnChecks;
   uint32_t a = _allocated;
   const int64_t busy = static_cast<int64_t>(a) - static_cast<int64_t>(_idle.load());
   // Workers become busy by taking items, so this sees the most of them that were busy at once.
   _busyPeak = std::max(_busyPeak, busy);
   if (a >= _maxWorkers) {
      return false;
   }
   if (SpareEnough(a, busy)) {
      return false;
   }
   ++_allocated;
   _idle.fetch_add(1);  // idle until the new worker starts
   return true;
}

void WorkerSet::Spawned(uint32_t allocated, uint32_t idle) {
   if (_logger->level >= Service::kLogInfo) {
      Service::Log(_logger, Service::kLogInfo, "Spawning additional worker - allocated: %1, idle: %2", allocated, idle);
   }
   _spawn();
}

bool WorkerSet::MayRetire() {
   if (_allocated <= _floor) {
      return false;
   }
   // The workers that stay must cover the most that were busy at once over the last whole span and
   // since, with the spare the spawn rule keeps: the ones beyond were idle all along, whichever
   // threads took the items meanwhile, and the same work again starts none.
   if (!SpareEnough(_allocated - 1, std::max(_lastBusyPeak, _busyPeak))) {
      return false;
   }
   // Another worker is started only when one takes an item, so the workers that stay must keep the
   // idle ones that the spawn rule keeps; busy counts the same without the caller, which is idle.
   return SpareEnough(_allocated - 1, static_cast<int64_t>(_allocated) - static_cast<int64_t>(_idle.load()));
}

void WorkerSet::EndSpanIfDue() {
   const int64_t now = GetMonotonicMicros();
   const bool begun = _spanEnd != 0 && now >= _spanEnd - _idleRetireMicros;
   if (begun && now < _spanEnd) {
      return;
   }
   if (begun) {
      // A span whose end nobody saw at once only ran longer: its peak still bounds what stays.
      _lastBusyPeak = _busyPeak;
      _busyPeak = static_cast<int64_t>(_allocated) - static_cast<int64_t>(_idle.load());
   }
   // Otherwise this is the first span, or the last was read on another clock (a test's): one more
   // goes by before anyone retires.
   _spanEnd = now + _idleRetireMicros;
}

void WorkerSet::WaitIdle() {
   // A move of a simulated clock wakes the waiter, which reads the clock again.
   ClockWait wait(_spanEnd, ClockWait::Wake::kCallback, [this] { _cond.Broadcast(); });
   _waiting = true;
   for (int64_t left = wait.Left(); left > 0 && _ready.empty() && _running; left = wait.Left()) {
      timespec until;
      clock_gettime(CLOCK_MONOTONIC, &until);
      const int64_t end = static_cast<int64_t>(until.tv_sec) * 1000000 + until.tv_nsec / 1000 +
                          std::max<int64_t>(0, wait.RealWaitMicros(left));
      until.tv_sec = static_cast<time_t>(end / 1000000);
      until.tv_nsec = static_cast<long>(end % 1000000) * 1000;
      const int rc = _cond.TimedWait(_lock, until);
      if (rc != 0 && rc != ETIMEDOUT) {
         _waiting = false;
         ThrowSystemException(rc);
      }
   }
   _waiting = false;
}

bool WorkerSet::WaitForItem(WorkInfo *&item, bool mayRetire) {
   bool spawn;
   uint32_t allocated;
   uint32_t idle;
   if (item) {
      // The worker got its next item from the scheduler directly.
      LockHolder<Mutex> hold(_lock);
      if (!_running) {
         return false;
      }
      spawn = ShouldSpawn();
      allocated = _allocated;
      idle = _idle.load();
   } else {
      _idle.fetch_add(1);
      // One worker at a time waits for the next items; it polls briefly before it sleeps.
      LockHolder<Mutex> consumer(_consumerLock);
      SpinUntilSet(_hasReady);
      LockHolder<Mutex> hold(_lock);
      while (_ready.empty()) {
         if (!_running) {
            return false;
         }
         if (_idleRetireMicros > 0 && _allocated > _floor) {
            // Waiting workers see each span end, also where items kept coming all through it.
            EndSpanIfDue();
         }
         if (mayRetire && _idleRetireMicros > 0 && _allocated > _floor) {
            if (MayRetire()) {
               allocated = --_allocated;
               idle = _idle.fetch_sub(1) - 1;
               if (_logger->level >= Service::kLogInfo) {
                  Service::Log(_logger, Service::kLogInfo, "Retiring idle worker - allocated: %1, idle: %2", allocated,
                               idle);
               }
               return false;
            }
            WaitIdle();
            continue;
         }
         _waiting = true;
         int rc = _cond.Wait(_lock);
         _waiting = false;
         if (rc != 0) {
            ThrowSystemException(rc);
         }
      }
      if (!_running) {
         return false;
      }
      item = _ready.front();
      _ready.pop_front();
      _hasReady.store(!_ready.empty(), std::memory_order_relaxed);
      _idle.fetch_sub(1);
      spawn = ShouldSpawn();
      allocated = _allocated;
      idle = _idle.load();
   }
   if (spawn) {
      Spawned(allocated, idle);
   }
   return true;
}

void WorkerSet::PostItems(WorkItemList &items) {
   int rc = 0;
   {
      LockHolder<Mutex> hold(_lock);
      if (_ready.empty()) {
         _ready.swap(items);
      } else {
         for (WorkInfo *item : items) {
            _ready.push_back(item);
         }
         items.clear();
      }
      _hasReady.store(!_ready.empty(), std::memory_order_release);
      if (_waiting) {
         rc = _cond.Signal();
      }
   }
   if (rc != 0) {
      ThrowSystemException(rc);
   }
}

void WorkerSet::Stop() {
   int rc;
   {
      LockHolder<Mutex> hold(_lock);
      _running = false;
      _hasReady.store(true, std::memory_order_release);
      rc = _cond.Broadcast();
   }
   if (rc != 0) {
      ThrowSystemException(rc);
   }
}

void WorkerSet::TakeReady(WorkItemList &out) {
   LockHolder<Mutex> hold(_lock);
   for (WorkInfo *item : _ready) {
      out.push_back(item);
   }
   _ready.clear();
   _hasReady.store(!_running, std::memory_order_relaxed);
}

WorkerSet::Stats WorkerSet::GetStats() {
   LockHolder<Mutex> hold(_lock);
   Stats stats;
   stats.idle = _idle.load();
   stats.ready = _ready.size();
   stats.allocated = _allocated;
   stats.spawnChecks = _spawnChecks;
   return stats;
}

}  // namespace System
}  // namespace Brask
