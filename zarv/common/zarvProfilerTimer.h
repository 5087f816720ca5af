#pragma once

// A scoped timer of one piece of work: when it ends it records the duration (or, with failed set,
// one error) in a statistics builder and warns on the "ZarvProfiler" logger when the work took
// longer than its threshold.

#include <cstdint>

#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/lwStatsBuilder.h"

namespace ZarvProfiler {

// The "ZarvProfiler" logger, made on first use and kept for the life of the process.
Brask::Service::Logger *GetLogger();

}  // namespace ZarvProfiler

class ZarvProfilerTimer {
public:
   // Threshold 2000 ms on the "ZarvProfiler" logger, enabled.
   ZarvProfilerTimer(const char *operationName, const char *counterName, Brask::PerfCounter::LwStatsBuilder *builder);
   ZarvProfilerTimer(const char *operationName, const char *counterName, Brask::PerfCounter::LwStatsBuilder *builder,
                     uint64_t thresholdMs, Brask::Service::Logger *logger, bool enabled);
   ~ZarvProfilerTimer();
   ZarvProfilerTimer(const ZarvProfilerTimer &) = delete;
   ZarvProfilerTimer &operator=(const ZarvProfilerTimer &) = delete;

   // The owner sets it while the work may still fail; set at the end, an error is counted
   // instead of the duration.
   bool failed = false;

private:
   const char *_operationName;
   const char *_counterName;
   uint64_t _startMicros = 0;
   Brask::PerfCounter::LwStatsBuilder *_builder;
   Brask::Service::Logger *_logger;
   uint64_t _thresholdMs;
   bool _enabled;
};
