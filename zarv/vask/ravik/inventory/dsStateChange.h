#pragma once

// One change of a datastore as the inventory applies it, announces it and, on a slave, sends it to
// the master as cluster message type 10 in its text form.
//
// The cluster manager reads the older batch view (items and fullList); a record made from one
// datastore change carries its change in the fields below it.

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/ref.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/inventory/triState.h"

namespace Vask {
namespace Notifications {

class DsStateChange : public Change {
public:
   // What happened to one datastore, as the batch view names the kinds.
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

   // The same codes as the record's change kinds.
   enum ChangeType : uint32_t {
      REMOVE_ALL = 0,
      REMOVE = 1,
      ADD = 2,
      LOCKED = 3,
      UNLOCKED = 4,
      DISABLED = 5,
      ENABLED = 6,
      LOCKED_REMOTELY = 7,
      LOCKED_ERROR = 8,
      UPDATE = 9,
   };
   static constexpr uint32_t kMaxChangeType = UPDATE;

   struct Item {
      std::string path;
      std::optional<std::string> headPartition;
      std::optional<uint32_t> type;
      uint32_t kind = kAdded;
      // The host id of the host that reported it; empty for this host.
      std::string mountHost;
      std::optional<bool> accessible;
   };

   DsStateChange() = default;
   DsStateChange(const std::string &path_, uint32_t changeType_, uint32_t dsType_,
                 const std::optional<std::string> &headPartitionPath_);
   ~DsStateChange() override;

   // The text form.
   void Serialize(std::ostream &out) const override;
   void Serialize(std::string &out) const;
   bool Deserialize(std::istream &in) override;
   bool Deserialize(const std::string &text);
   uint32_t GetType() const override { return 10; }
   // Applies the record to the process-wide inventory, whose lock the caller holds; false when the
   // record is suppressed (neither announced nor sent to the master).
   bool Apply() override;

   // "remove", "add", ... for the kinds that Apply logs; empty for the others.
   static const char *DisplayWord(uint32_t changeType);

   // The batch view.
   std::vector<Item> items;
   // The batch names every datastore the sender knows, so the ones it leaves out are stale.
   uint8_t fullList = 0;

   // The record of one datastore change.
   std::string path;
   std::optional<std::string> headPartitionPath;
   std::optional<uint32_t> dsType;
   uint32_t changeType = UPDATE;
   std::optional<std::string> calydMoId;
   // The reporting host; empty for this host. Not part of the text form.
   std::string hostId;
   // -1 unset, 0 false, 1 true.
   int8_t _accessible = -1;
   // Not part of the text form.
   TriState<std::string> inaccessibleReason;
};

// A new record read from its text form into out; false when the text does not read.
bool NewDsStateChange(const std::string &text, Brask::Ref<DsStateChange> &out);

}  // namespace Notifications
}  // namespace Vask
