#pragma once

// Helpers of the inventory's tests.

#include <cstdint>

#include "lib/misc/featureState.h"

namespace HostChangeTesting {

// The remote-placement switch for one scope.
class ScopedRemotePlacement {
public:
   explicit ScopedRemotePlacement(bool on) : _saved(FeatureList[FEATURE_REMOTE_PLACEMENT]) {
      FeatureList[FEATURE_REMOTE_PLACEMENT] = on ? &gFeatureEnabled : &gFeatureDisabled;
   }
   ~ScopedRemotePlacement() { FeatureList[FEATURE_REMOTE_PLACEMENT] = _saved; }
   ScopedRemotePlacement(const ScopedRemotePlacement &) = delete;
   ScopedRemotePlacement &operator=(const ScopedRemotePlacement &) = delete;

private:
   const uint8_t *_saved;
};

}  // namespace HostChangeTesting
