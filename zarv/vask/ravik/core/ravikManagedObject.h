#pragma once

// The base of the agent's own served objects: the common served-object base with one re-entrant
// object lock of the object's rank, named after its type and id.

#include <cstdint>
#include <string>
#include <utility>

#include "zarv/common/zarvMoMutexed.h"

class RavikManagedObject : public ZarvMoMutexed {
public:
   // The version of the object's property journal.
   int64_t GetJournalVersion() { return GetJournal()->GetVersion(); }
   // Whether values of the path may be cached; every path may, unless the object says otherwise.
   virtual bool IsPropertyCacheable(const std::string& /*path*/) { return true; }

protected:
   RavikManagedObject(std::string moId, int32_t rank) : ZarvMoMutexed(std::move(moId), rank) {}
   ~RavikManagedObject() override = default;
};
