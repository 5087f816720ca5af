#pragma once

// Performance statistics of the host-management service in the form the agent works with.

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/tamskTypes.h"

namespace ZarvStatsUtil {

// The metric's samples and series in typed form: sampleInfoCSV holds interval,timestamp pairs,
// each series value comma-separated integers (series without value are left out). A number or
// time that does not parse, or an interval without its timestamp, is logged on "UtilEx" and gives
// a null result. A null metric leaves out untouched.
void ConvertCSVToNormal(Tamsk::PerformanceManager::EntityMetricCSV *metric,
                        Brask::Ref<Tamsk::PerformanceManager::EntityMetric> &out);

}  // namespace ZarvStatsUtil
