#pragma once

// Tests switch one feature on or off for their own scope; the built-in state comes back after.

#include <cstdint>

#include "lib/misc/featureState.h"

class ScopedFeatureSwitch {
public:
   ScopedFeatureSwitch(int index, bool on) : _index(index), _saved(FeatureList[index]) {
      FeatureList[index] = on ? &gFeatureEnabled : &gFeatureDisabled;
   }
   ~ScopedFeatureSwitch() { FeatureList[_index] = _saved; }
   ScopedFeatureSwitch(const ScopedFeatureSwitch &) = delete;
   ScopedFeatureSwitch &operator=(const ScopedFeatureSwitch &) = delete;

private:
   int _index;
   const uint8_t *_saved;
};
