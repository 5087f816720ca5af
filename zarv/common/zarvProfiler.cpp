#include "zarv/common/zarvProfiler.h"

namespace ZarvProfiler {

Brask::PerfCounter::LwStatsBuilder *GetStatsBuilder() { return &GetThreadStatsBuilder(); }

Brask::PerfCounter::LwStatsBuilderImpl &GetThreadStatsBuilder() {
   thread_local Brask::PerfCounter::LwStatsBuilderImpl builder;
   return builder;
}

}  // namespace ZarvProfiler
