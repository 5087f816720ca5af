#pragma once

// The inventory's batch of datastore changes, as the cluster manager reads it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zarv/vask/public/ravikNotification.h"

namespace Vask {
namespace Notifications {

class DsStateChange : public Change {
public:
   // What happened to one datastore.
   enum Kind : uint32_t {
      kRemoved0 = 0,
      kRemoved = 1,
      kAdded = 2,
      kLocked = 3,
      kUnlocked = 4,
      kDisabled = 5,
      kEnabled = 6,
      kLockedRemotely = 7,
      kLockedError = 8,
      kAccessibilityChanged = 9,
   };

   struct Item {
      std::string path;
      std::optional<std::string> headPartition;
      std::optional<uint32_t> type;
      uint32_t kind = kAdded;
      // The host id of the host that reported it; empty for this host.
      std::string mountHost;
      std::optional<bool> accessible;
   };

   std::vector<Item> items;
   // The batch names every datastore the sender knows, so the ones it leaves out are stale.
   uint8_t fullList = 0;
};

}  // namespace Notifications
}  // namespace Vask
