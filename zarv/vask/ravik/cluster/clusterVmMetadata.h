#pragma once

// The per-datastore protect list that the cluster manager hands to the datastore holding the VMs,
// and what an object of its datastore map offers to take one.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Pektra {
template <class T>
class DataArray;
}
namespace Vask {
class DictionaryEntry;
class VmCompatMatrix;
class VmProtectionList;
}  // namespace Vask

namespace Vask {
namespace Cluster {

// One datastore's change of protection, keyed by the VMs' configuration-file paths: true protects,
// false unprotects. A full update describes the datastore's whole protected set.
class DovcProtectList : public Brask::ObjectImpl {
public:
   // The version a VM's entry (or its removal) was last named at: a kept list grows by merges, and a
   // VM it names only through an older list was decided at that older version.
   int64_t VersionOf(const std::string &vmPath) const {
      auto found = namedAt.find(vmPath);
      return found == namedAt.end() ? baseVersion.value_or(version) : found->second;
   }

   std::map<std::string, bool> vms;
   int64_t version = 0;
   bool full = false;
   // Set once a partial list was merged in: the version of the list it was merged into; and the
   // version of every VM a merged partial list named since.
   std::optional<int64_t> baseVersion;
   std::map<std::string, int64_t> namedAt;
};

// What an object of the cluster manager's datastore map offers to take a protect list; the cluster
// datastore implements it.
class DovcProtectListReceiver : public virtual Brask::Object {
public:
   virtual void NewDovcProtectList(DovcProtectList *list) = 0;
};

}  // namespace Cluster
}  // namespace Vask
