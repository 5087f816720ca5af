#pragma once

// Where the agent's light-weight statistics of the calling thread go.

#include "tamsk/lib/brask/main/lwStatsBuilder.h"

namespace ZarvProfiler {

// The statistics builder of the calling thread: for now always the thread's own builder, since no
// thread runs a long-running operation with a builder of its own yet.
Brask::PerfCounter::LwStatsBuilder *GetStatsBuilder();

// The calling thread's own builder, made on first use and kept until the thread ends.
Brask::PerfCounter::LwStatsBuilderImpl &GetThreadStatsBuilder();

}  // namespace ZarvProfiler
