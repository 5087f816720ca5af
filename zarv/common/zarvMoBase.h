#pragma once

// The base of the agent's served objects: a property provider whose changes are journaled, and
// counted in the calling thread's statistics ("InventoryStats/PropertyStats/<operation>"), only
// once the agent's SOAP layer runs; and the process-wide switch that says whether the agent's
// objects cache their property values.

#include <atomic>
#include <cstdint>
#include <string>

#include "tamsk/lib/brask/system/rwLockableNotifiedObject.h"
#include "tamsk/lib/pektra/propertyProvider.h"

class ZarvMoBase : public Pektra::PropertyProviderMixin,
                   public Pektra::InvokeMixin,
                   public Brask::System::RWLockableNotifiedObjectImpl {
public:
   // Read once from "zarvd/enablePropCache" (default true); a value that is no boolean throws, and
   // the next call reads again.
   static bool IsPropCacheEnabled();
   // Tests only: the next IsPropCacheEnabled reads the configuration again.
   static void ResetPropCacheForTest();

   // op 0 add, 1 remove, 2 assign; any other code is a fatal internal error.
   void RecordOp(int32_t op, const Pektra::KeyedPropertyPath &path) override;
   // The path as statistics count it: every key selector emptied (a["x"].b[3] is a[].b[]).
   static std::string StatsPath(const std::string &path);
   void OnWriteUnlock() override;
   bool DefersNotifications() override { return true; }
   std::string ToString() const override;
   // The managed entity the object stands for; none unless the object has one.
   virtual void GetEntity(Brask::Ref<Pektra::MoRef> &out) { out = nullptr; }

   // Set once the agent's SOAP layer serves the object.
   bool IsRegistered() const { return _registered.load(); }
   void SetRegistered(bool registered) { _registered.store(registered); }

protected:
   explicit ZarvMoBase(std::string moId) : Pektra::PropertyProviderMixin(std::move(moId)) {}
   ~ZarvMoBase() override;

private:
   std::atomic<bool> _registered{false};
};
