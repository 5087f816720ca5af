#pragma once

// Helpers of the inventory's tests.

#include <cstdint>
#include <string>

#include "lib/misc/featureState.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "zarv/common/zarvTestSupport.h"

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

// The change records' text tests: what the readers log at error level on "Invt".
class ChangeTextTest : public ZarvTesting::AppTest {
protected:
   bool Logged(const std::string &text) {
      for (const std::string &line : ZarvTesting::Texts(capture_, Brask::Service::kLogError, "Invt")) {
         if (line.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }

   Brask::Service::LogCapture capture_{{"Invt"}};
};

}  // namespace HostChangeTesting
