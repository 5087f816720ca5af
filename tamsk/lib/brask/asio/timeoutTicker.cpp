#include "tamsk/lib/brask/asio/timeoutTicker.h"

#include <atomic>

#include "tamsk/lib/brask/asio/streamBase.h"
#include "tamsk/lib/brask/asio/streamEnvironment.h"
#include "tamsk/lib/brask/system/mutex.h"

namespace Brask {
namespace System {

TimeoutTicker *TimeoutTicker::GetInstance() {
   static std::atomic<TimeoutTicker *> instance{nullptr};
   TimeoutTicker *current = instance.load();
   if (current != nullptr) {
      return current;
   }
   TimeoutTicker *made = new TimeoutTicker;
   made->IncRef();  // never released: the ticker lives as long as the process
   if (instance.compare_exchange_strong(current, made)) {
      return made;
   }
   made->DecRef();
   return current;
}

TimeoutTicker::TimeoutTicker() : _streams(1) { _streams.max_load_factor(1.0f); }

TimeoutTicker::~TimeoutTicker() {
   if (_timer) {
      _timer->Cancel();
   }
   _streams.clear();
}

void TimeoutTicker::ScheduleTick() {
   Ref<TimeoutTicker> self(this);
   GetStreamEnvironment().ScheduleLongTask([self] { self->Tick(); }, StreamBase::kTickMicros, &_timer);
}

void TimeoutTicker::Register(StreamBase *stream) {
   LockHolder<TimeoutTicker> lock(*this);
   bool added = _streams.insert(stream).second;
   if (!_timer) {
      try {
         ScheduleTick();
      } catch (...) {
         // A stream left behind without ticks would never be counted down, and the set must not
         // keep a pointer its owner does not know about.
         if (added) {
            _streams.erase(stream);
         }
         throw;
      }
   }
}

void TimeoutTicker::Unregister(StreamBase *stream) {
   LockHolder<TimeoutTicker> lock(*this);
   if (_streams.erase(stream) != 0 && _streams.empty() && _timer) {
      _timer->Cancel();
      _timer.Reset();
   }
}

void TimeoutTicker::Tick() {
   LockHolder<TimeoutTicker> lock(*this);
   for (auto it = _streams.begin(); it != _streams.end();) {
      if ((*it)->CheckTimeouts()) {
         it = _streams.erase(it);
      } else {
         ++it;
      }
   }
   if (_streams.empty()) {
      _timer.Reset();
      return;
   }
   try {
      ScheduleTick();
   } catch (...) {
      // Without a pool to tick on, the next Register starts the ticks again.
      _timer.Reset();
   }
}

bool TimeoutTicker::IsRegistered(StreamBase *stream) {
   LockHolder<TimeoutTicker> lock(*this);
   return _streams.count(stream) != 0;
}

bool TimeoutTicker::HasPendingTick() {
   LockHolder<TimeoutTicker> lock(*this);
   return static_cast<bool>(_timer);
}

}  // namespace System
}  // namespace Brask
