#pragma once

// Values the control language sets on a served object ("vm set", "host set", "pool set",
// "network set") over what its getters build: each getter applies the values set under its property
// to what it made, so readers, filters and update streams see them like any other change of the
// object.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tamsk/lib/pektra/propertyProvider.h"

namespace Testing {
namespace HostService {

class PropertyOverrides {
public:
   // Reads text as the value at path ("runtime.connectionState") of the object's type and announces
   // the path. Text that starts with '<' is the value's XML content (the fields of a data object);
   // any other text is the value itself. Throws Brask::InvalidArgumentException for an unknown path
   // or a path through an array, the framework's exceptions for text its reader refuses.
   void Set(Pektra::ManagedObjectImpl &object, const std::string &path, const std::string &text);
   // The top-level property reads as unset (until a value is set again) and is announced.
   void Unset(Pektra::ManagedObjectImpl &object, const std::string &top);

   // The values set under the top-level property, applied to a copy of value (made when missing).
   template <class T>
   void Apply(const std::string &top, Brask::Ref<T> &value) {
      Brask::Ref<Pektra::Any> any(value.GetPtr());
      if (ApplyAny(top, Pektra::GetType<T>(), any)) {
         value = Brask::Ref<T>(dynamic_cast<T *>(any.GetPtr()));
      }
   }

   // A set value of a top-level property of a plain type (a name, a status).
   template <class T>
   void ApplyValue(const std::string &top, T &value) {
      Brask::Ref<Pektra::Any> any(ValueOf(top));
      if (auto *set = dynamic_cast<Pektra::Primitive<T> *>(any.GetPtr())) {
         value = set->GetValue();
      }
   }

private:
   Brask::Ref<Pektra::Any> ValueOf(const std::string &top);
   bool ApplyAny(const std::string &top, const Pektra::Type *type, Brask::Ref<Pektra::Any> &value);

   std::mutex _mutex;
   // In the order set; a later value of a path replaces the earlier one.
   std::vector<std::pair<std::string, Brask::Ref<Pektra::Any>>> _values;
};

}  // namespace HostService
}  // namespace Testing
