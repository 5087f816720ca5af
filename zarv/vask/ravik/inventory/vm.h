#pragma once

// The inventory's batch of VM changes, as the cluster manager reads it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zarv/vask/public/ravikNotification.h"

namespace Vask {
namespace Notifications {

class VmStateChange : public Change {
public:
   struct Item {
      std::string cfgPath;
      std::optional<bool> poweredOn;
   };

   std::vector<Item> items;
   // The batch lists every VM of this host.
   uint8_t fullList = 0;

   // One VM's change, as the component-health support reports a VM whose process connection
   // ended in an error.
   enum : uint32_t { kPoweredOn = 0, kPoweredOff = 1 };
   std::string id;
   std::string moId;
   std::optional<uint32_t> powerState;
   std::optional<bool> cleanPowerOff;
};

}  // namespace Notifications
}  // namespace Vask
