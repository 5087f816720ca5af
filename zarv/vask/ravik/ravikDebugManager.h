#pragma once

// The debug manager served through the agent's API: callers switch named tags on and off and attach
// a data object to a tag. The agent's own code does not consult the tags; the object only keeps them.

#include <string>
#include <unordered_map>

#include "tamsk/lib/brask/main/ref.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/vask/ravik/core/ravikManagedObject.h"

class RavikDebugManager : public Vask::DebugManager, public RavikManagedObject {
public:
   explicit RavikDebugManager(const std::string &moId);

   // Replaces the data of a tag that is on already; without data the tag is on and has none.
   void EnableTag(const std::string &tag, Vask::DebugData *additionalData) override;
   void DisableTag(const std::string &tag) override;
   bool IsTagEnabled(const std::string &tag) override;
   // Empty when the tag is off or has no data; otherwise the stored object itself.
   void GetTagData(const std::string &tag, Brask::Ref<Vask::DebugData> &result) override;
   void Reset() override;

   // The module start: makes the process's debug manager ("ravikDebugManager") in place of any
   // earlier one and serves it. Always true.
   static bool Init();
   // The process's debug manager; empty before Init.
   static Brask::Ref<RavikDebugManager> Get();

protected:
   ~RavikDebugManager() override;

private:
   const Brask::Ref<ZarvMutex> _mutex = Brask::MakeRef<ZarvMutex>("ravikDebugManagerMutex", -10);
   std::unordered_map<std::string, Brask::Ref<Vask::DebugData>> _tags;  // under _mutex
};
