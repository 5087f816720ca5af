/*
 * Measures the time between a timer's construction and destruction on the monotonic clock and does
 * all its reporting in the destructor: first the sample or error in the builder, if there is one,
 * then the warning about slow work. A disabled timer does neither and never reads the clock.
 */
#include "zarv/common/zarvProfilerTimer.h"

#include "tamsk/lib/brask/main/lwAccumulator.h"
#include "tamsk/lib/brask/system/thread.h"
#include "zarv/common/agentUtil.h"

namespace ZarvProfiler {

Brask::Service::Logger *GetLogger() {
   // Kept through process exit: timers may still end on other threads then.
   static Brask::Service::Logger *logger = Vask::GetLogger("ZarvProfiler").Detach();
   return logger;
}

}  // namespace ZarvProfiler

ZarvProfilerTimer::ZarvProfilerTimer(const char *operationName, const char *counterName,
                                     Brask::PerfCounter::LwStatsBuilder *builder)
    : ZarvProfilerTimer(operationName, counterName, builder, 2000, ZarvProfiler::GetLogger(), true) {}

// Names, builder and logger are kept as bare pointers, so they must outlive the timer.
ZarvProfilerTimer::ZarvProfilerTimer(const char *operationName, const char *counterName,
                                     Brask::PerfCounter::LwStatsBuilder *builder, uint64_t thresholdMs,
                                     Brask::Service::Logger *logger, bool enabled)
    : _operationName(operationName),
      _counterName(counterName),
      _builder(builder),
      _logger(logger),
      _thresholdMs(thresholdMs),
      _enabled(enabled) {
   if (_enabled) {
      _startMicros = static_cast<uint64_t>(Brask::System::GetMonotonicMicros());
   }
}

ZarvProfilerTimer::~ZarvProfilerTimer() {
   using namespace Brask::Service;
   if (!_enabled) {
      return;
   }
   // The division drops the part below a millisecond: 2,000,999 microseconds give 2000 ms, which a
   // threshold of 2000 lets pass without a warning.
   uint64_t ms = (static_cast<uint64_t>(Brask::System::GetMonotonicMicros()) - _startMicros) / 1000;
   try {
      if (_builder != nullptr) {
         if (!failed) {
            static Brask::PerfCounter::Factory<Brask::PerfCounter::LwMeterAccumulator> meter;
            _builder->AddCounter(_counterName, static_cast<int64_t>(ms), meter);
            if (_logger->level >= kLogTrivia) {
               Log(_logger, kLogTrivia, "Ctr: %1 = %2 ms", _counterName, ms);
            }
         } else {
            // Failed timers of one builder add to the same "Error" counter, whatever their own
            // counter name.
            _builder->AddCounter("Error", 1);
            if (_logger->level >= kLogTrivia) {
               Log(_logger, kLogTrivia, "Ctr: %1 = 1", _counterName);
            }
         }
      }
   } catch (...) {
      // A timer ends during unwinding too; losing one sample is better than ending the process.
   }
   // Reached by failed and builderless timers too.
   if (ms > _thresholdMs && _logger->level >= kLogWarning) {
      Log(_logger, kLogWarning, "%1 [%2] took %3 ms", _operationName, _counterName, ms);
   }
}
