/*
 * Runs a chain of one-shot checks that compare a subclass's measurement with two limits. Start
 * schedules the first check, and a check that finds _item still set schedules the next, so
 * clearing _item ends the chain. Check holds the lock while the subclass measures, which is why a
 * measurement that gives up stops the checker through StopLocked. Configure has to come before
 * Start, because the initial period and limits of 0 schedule nothing.
 */
#include "tamsk/lib/brask/system/resourceChecker.h"

#include <cstdio>
#include <cstdlib>

#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/mutex.h"
#include "tamsk/lib/brask/system/panic.h"
#include "tamsk/lib/brask/system/threadPool.h"

namespace Brask {
namespace System {

ResourceChecker::ResourceChecker(std::string name) : _name(std::move(name)), _logger(Service::CreateLogger(_name)) {}

ResourceChecker::~ResourceChecker() { Stop(); }

void ResourceChecker::Log(int level, const std::string &text) {
   if (_logger->level >= level) {
      Service::Log(_logger, level, "%1", text);
   }
}

void ResourceChecker::SetScheduler(Scheduler scheduler) {
   LockHolder<ResourceChecker> hold(*this);
   _scheduler = std::move(scheduler);
}

void ResourceChecker::Configure(int32_t periodSecs, int32_t softLimit, int32_t hardLimit, int32_t systemLimit) {
   LockHolder<ResourceChecker> hold(*this);
   _periodSecs = periodSecs;
   SetSoftLimit(softLimit);
   SetHardLimit(hardLimit);
   // Zero or less leaves the operating system's limit as it is.
   if (systemLimit > 0) {
      Log(Service::kLogInfo, FormatToString("Setting system limit of %1", std::to_string(systemLimit)));
      SetSystemLimit(systemLimit);
   }
}

void ResourceChecker::Start() {
   LockHolder<ResourceChecker> hold(*this);
   Log(Service::kLogInfo,
       FormatToString("Check resources every %1 secs, soft limit %2, hard limit %3.", std::to_string(_periodSecs),
                      std::to_string(GetSoftLimit()), std::to_string(GetHardLimit())));
   if (_periodSecs >= 1 && (GetSoftLimit() > 0 || GetHardLimit() > 0)) {
      ScheduleLocked();
   }
}

void ResourceChecker::Stop() {
   LockHolder<ResourceChecker> hold(*this);
   StopLocked();
}

void ResourceChecker::StopLocked() {
   // Without an item there is nothing to stop, so a repeated Stop neither cancels nor logs.
   if (_item) {
      Log(Service::kLogInfo, "Resource checker stopped.");
      _item->Cancel();
      _item = nullptr;
   }
}

bool ResourceChecker::IsScheduled() {
   LockHolder<ResourceChecker> hold(*this);
   return static_cast<bool>(_item);
}

void ResourceChecker::ScheduleLocked() {
   // The closure holds a reference, so the checker stays alive for as long as the closure does.
   Ref<ResourceChecker> self(this);
   // Widened before multiplying: from 2148 seconds on, the product no longer fits in 32 bits.
   const int64_t delay = static_cast<int64_t>(_periodSecs) * 1000000;
   if (_scheduler) {
      _item = _scheduler([self] { self->Check(); }, delay);
      return;
   }
   Ref<ScheduledItem> item;
   ThreadPool::GetCurrentChecked()->ScheduleLongTask([self] { self->Check(); }, delay, item);
   _item = item;
}

void ResourceChecker::Check() {
   LockHolder<ResourceChecker> hold(*this);
   const int64_t value = GetCurrentValue();
   const int64_t hard = GetHardLimit();
   const int64_t soft = GetSoftLimit();
   // The hard limit is tested first because it ends the process. A value equal to a limit passes,
   // and a limit of 0 or less is off.
   if (hard > 0 && value > hard) {
      Log(Service::kLogError, FormatToString("Current value %1 exceeds hard limit %2. Shutting down process.",
                                             std::to_string(value), std::to_string(hard)));
      PanicAbort("Memory exceeds hard limit. Panic");
   }
   if (soft > 0 && value > soft) {
      Log(Service::kLogWarning,
          FormatToString("Current value %1 exceeds soft limit %2.", std::to_string(value), std::to_string(soft)));
   } else {
      Log(Service::kLogTrivia,
          FormatToString("Current usage is %1. Hardlimit %2", std::to_string(value), std::to_string(hard)));
   }
   // Empty when the measurement stopped the checker or Check was called without Start; scheduling
   // then would revive a stopped checker.
   if (_item) {
      ScheduleLocked();
   }
}

void CreateMemoryChecker(Ref<ResourceChecker> &checker) { checker = MakeRef<MemoryChecker>(); }

void CreateHandleChecker(Ref<ResourceChecker> &checker) { checker = MakeRef<HandleChecker>(); }

}  // namespace System
}  // namespace Brask
