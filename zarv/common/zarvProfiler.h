#pragma once

// Where the agent's light-weight statistics of the calling thread go.

#include "tamsk/lib/brask/main/lwStatsBuilder.h"

namespace ZarvProfiler {

// Makes the "ZarvProfiler" logger that the timers warn on; the common start-up calls it before any
// timer is made (a timer made earlier makes it itself).
void InitLogger();

// The statistics builder of the calling thread: the builder of the long-running operation whose
// step the thread runs, else the thread's own builder.
Brask::PerfCounter::LwStatsBuilder *GetStatsBuilder();

// The calling thread's own builder, made on first use and kept until the thread ends.
Brask::PerfCounter::LwStatsBuilderImpl &GetThreadStatsBuilder();

}  // namespace ZarvProfiler
