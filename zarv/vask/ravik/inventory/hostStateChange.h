#pragma once

// One change of a host of the cluster as the inventory applies and announces it. Only the fields
// that the datastores react to are here so far: the host's departure, its new slave state and the
// change of its Pelvo membership.

#include <cstdint>
#include <string>

#include "zarv/vask/public/ravikNotification.h"

namespace Vask {
namespace Notifications {

class HostStateChange : public Change {
public:
   struct OptionalState {
      bool isSet = false;
      int32_t value = 0;
   };

   explicit HostStateChange(const std::string &hostId_ = std::string()) : hostId(hostId_) {}

   std::string hostId;
   // The host left the cluster.
   bool removed = false;
   // The new slave state (0 Live, 1 unreachable, 2 dead, 3 partitioned, 4 isolated).
   OptionalState state;
   // -1 unset; 1: the host's Pelvo membership list or access generation changed.
   int8_t pelvoVmAccessibility = -1;

   // A value and its set flag: an unset field carries no news.
   template <class T>
   struct Optional {
      bool isSet = false;
      T value{};

      void Set(const T &newValue) {
         isSet = true;
         value = newValue;
      }
   };
   // The host's load as the statistics provider reads it while the remote-placement switch is on.
   Optional<int64_t> cpuLoadMHz;
   Optional<int64_t> memLoadMB;
};

}  // namespace Notifications
}  // namespace Vask
