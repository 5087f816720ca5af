#pragma once

#include <cstdint>
#include <functional>

namespace Pektra {

// Runs one sweep of the reference cache (three shards) without scheduling another; the pool's
// scheduled sweep does the same once a second.
void SweepMoRefCacheOnce();

// Where the cache schedules its next sweep: by default the application's thread pool, whose
// delayed work runs on the time seam. A test installs its own to run the sweeps itself; null
// restores the default.
using SweepScheduler = void (*)(const std::function<void()> &sweep, int64_t delayMicros);
void SetMoRefSweepSchedulerForTest(SweepScheduler scheduler);

}  // namespace Pektra
