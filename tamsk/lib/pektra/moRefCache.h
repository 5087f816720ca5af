#pragma once

namespace Pektra {

// Runs one sweep of the reference cache (three shards) without scheduling another; the pool's
// scheduled sweep does the same once a second.
void SweepMoRefCacheOnce();

}  // namespace Pektra
