/*
 * Picks where a thread's samples go: the current operation's builder when there is one, otherwise
 * a thread-local builder, so two threads never share the fallback.
 */
#include "zarv/common/zarvProfiler.h"

#include "zarv/common/zarvLro.h"
#include "zarv/common/zarvProfilerTimer.h"

namespace ZarvProfiler {

void InitLogger() { GetLogger(); }

Brask::PerfCounter::LwStatsBuilder *GetStatsBuilder() {
   if (ZarvLRO *lro = ZarvLRO::GetCurrent()) {
      return &lro->GetStats();
   }
   return &GetThreadStatsBuilder();
}

Brask::PerfCounter::LwStatsBuilderImpl &GetThreadStatsBuilder() {
   thread_local Brask::PerfCounter::LwStatsBuilderImpl builder;
   return builder;
}

}  // namespace ZarvProfiler
