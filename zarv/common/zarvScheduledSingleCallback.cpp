#include "zarv/common/zarvScheduledSingleCallback.h"

#include <utility>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/system/mutex.h"
#include "tamsk/lib/brask/system/thread.h"
#include "zarv/common/workItems.h"

namespace {

const char kLockName[] = "ZarvScheduledSingleCallback";
constexpr int32_t kLockRank = -10;

using Hold = Brask::System::LockHolder<ZarvMutex>;

}  // namespace

ZarvScheduledSingleCallback::ZarvScheduledSingleCallback(const Target &target)
    : ZarvScheduledSingleCallback(target, kLockName) {}

ZarvScheduledSingleCallback::ZarvScheduledSingleCallback(const Target &target, const std::string &lockName)
    : _target(target), _lock(Brask::MakeRef<ZarvMutex>(lockName, kLockRank)) {}

ZarvScheduledSingleCallback::~ZarvScheduledSingleCallback() = default;

bool ZarvScheduledSingleCallback::Schedule(int64_t delayMicros, bool respectMinInterval) {
   // Refused the same way whether or not a run is in progress (the pool refuses it when idle).
   if (delayMicros < 0) {
      throw Brask::InvalidArgumentException();
   }
   Hold hold(*_lock);
   // The one read of the clock that the due time is counted from.
   int64_t now = Brask::System::GetMonotonicMicros();
   return ArmAt(now, now + delayMicros, respectMinInterval);
}

bool ZarvScheduledSingleCallback::ScheduleAt(int64_t dueMicros, bool respectMinInterval) {
   Hold hold(*_lock);
   return ArmAt(Brask::System::GetMonotonicMicros(), dueMicros, respectMinInterval);
}

bool ZarvScheduledSingleCallback::ArmAt(int64_t now, int64_t dueMicros, bool respectMinInterval) {
   if (_armed || _cancelled) {
      return false;
   }
   int64_t earliest = _lastRunStart + (respectMinInterval && _hasRun ? _minInterval : 0);
   if (now < earliest) {
      return false;
   }
   if (_running) {
      _dueTime = dueMicros;
   } else {
      ScheduleInt(dueMicros);
   }
   // Only once the run is on its way, so that a failure to hand it over leaves the callback idle.
   _armed = true;
   return true;
}

void ZarvScheduledSingleCallback::Cancel() {
   Brask::Ref<Brask::System::ScheduledItem> pending;
   {
      Hold hold(*_lock);
      _cancelled = true;
      _armed = false;
      pending = std::move(_pending);
   }
   // Outside the lock: withdrawing the item may wait on the pool's own locks.
   if (pending) {
      pending->Cancel();
   }
}

void ZarvScheduledSingleCallback::SetTarget(const Target &target) {
   Hold hold(*_lock);
   _target = target;
}

void ZarvScheduledSingleCallback::SetMinInterval(int64_t micros) {
   Hold hold(*_lock);
   _minInterval = micros;
}

bool ZarvScheduledSingleCallback::IsArmed() const {
   Hold hold(*_lock);
   return _armed;
}

bool ZarvScheduledSingleCallback::IsRunning() const {
   Hold hold(*_lock);
   return _running;
}

void ZarvScheduledSingleCallback::ScheduleInt(int64_t dueMicros) {
   Brask::Ref<ZarvScheduledSingleCallback> self(this);
   ZarvUtil_ScheduleTimerAtWrapper([self] { self->Callback(); }, dueMicros, _pending, false);
}

void ZarvScheduledSingleCallback::Callback() {
   Target target;
   {
      Hold hold(*_lock);
      _pending = nullptr;
      if (_cancelled) {
         return;
      }
      _armed = false;
      _running = true;
      _lastRunStart = Brask::System::GetMonotonicMicros();
      _hasRun = true;
      target = _target;
   }
   try {
      target();
   } catch (...) {
      Reschedule();
      throw;
   }
   Reschedule();
}

void ZarvScheduledSingleCallback::Reschedule() {
   Hold hold(*_lock);
   _running = false;
   if (!_armed || _cancelled) {
      return;
   }
   try {
      // The due time as it was asked for: a delay made from it here would count from this
      // later read of the clock and put the run off by whatever time the run's end took.
      ScheduleInt(_dueTime);
   } catch (...) {
      // The run could not be handed over (the pool is stopping): idle again rather than armed for
      // good.
      _armed = false;
      throw;
   }
}
