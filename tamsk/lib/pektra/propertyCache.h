#pragma once

// The client side of a remote property collector: the current whole value of every property the
// client has been told about, per remote object. Each batch of object updates is applied to the
// copies and edited in place, so that the caller sees only the changes that change something;
// partial (property-path) changes edit the cached whole values, and whole changes may be turned
// into the partial changes they amount to ("coarse conversion").

#include <functional>
#include <string>
#include <vector>

#include "pektlQuery/pektlQueryTypes.h"
#include "tamsk/lib/brask/main/logIfEnabled.h"
#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/pektra/typeInfo.h"

namespace Pektra {

using ObjectUpdateArray = DataArray<Core::ObjectUpdate>;

// The "PropertyCache" logger of the cache and its path edits, and a line on it that is formatted
// only when the logger's level lets it through.
Brask::Service::Logger *PropertyCacheLogger();
template <class... A>
void LogPropertyCache(int32_t level, const char *format, const A &...args) {
   Brask::Service::LogIfEnabled(PropertyCacheLogger(), level, format, args...);
}

class PropertyCache : public virtual Brask::Object {
public:
   // Called with a property's value before a whole change is compared and stored, and with the
   // edited whole value after a partial change; it may adjust the value.
   using UpdateHook = std::function<void(Any *)>;

   // A property whose cached value an update could not bring up to date.
   struct StaleProperty {
      Brask::Ref<MoRef> obj;
      std::string name;
   };

   // Applies one filter update's object updates in order and removes from their change sets what
   // changes nothing. A partial change that cannot be applied (its property is not held, its path
   // is one the types do not allow, or its target is not there even after the rest of the
   // object's changes) is logged and stays in its change set, and its top-level property becomes
   // stale: one bad change never fails the batch.
   virtual void ApplyUpdateSet(const Brask::Ref<ObjectUpdateArray> &updates) = 0;
   // A copy of the cached whole value of a top-level property, or null.
   virtual void GetProperty(const std::string &id, const std::string &name, Brask::Ref<Any> &out) = 0;
   virtual void AddUpdateHook(const UpdateHook &hook) = 0;
   // Moves the properties that became stale since the last call into out, each once, in the order
   // they became stale. The holder reads them again and applies what it read as whole changes; a
   // stale property keeps the value it had until then.
   virtual void TakeStaleProperties(std::vector<StaleProperty> &out) = 0;

protected:
   ~PropertyCache() = default;
};

void CreatePropertyCache(bool coarseConversion, Brask::Ref<PropertyCache> &out);

// Applies one add, remove or assign change to root, the cached whole value of the change's first
// path component, in place. An unset value on the path is built, empty, when the change sets
// something below it, and left unset when the change carries no value. False, with detail set
// and root untouched, when the keyed element is not there or a field write has the wrong type;
// changed tells whether root was modified. A path that the types do not allow raises
// InvalidProperty for the whole path, a value of the wrong kind the type-mismatch exception; root
// is then untouched too.
bool ApplyPropertyPath(Any *root, const Core::Change &change, bool &changed, std::string &detail);

// Removes, or replaces by value, element index of a data-object array. False, after an error line,
// when value is no data object or fault.
bool ModifyArray(Any *value, DataArrayBase *array, uint32_t index, Core::PropertyChangeOp op, bool &changed);

}  // namespace Pektra
