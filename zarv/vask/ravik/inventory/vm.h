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
};

}  // namespace Notifications
}  // namespace Vask
