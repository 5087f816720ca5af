#pragma once

#include <typeinfo>

#include "tamsk/lib/brask/main/exception.h"

namespace Brask {

// Checked downcast between interfaces of one object: null stays null, an object of another kind
// throws TypeMismatchException naming both types.
template <class To, class From>
To *NarrowToType(From *from) {
   if (from == nullptr) {
      return nullptr;
   }
   To *to = dynamic_cast<To *>(from);
   if (to == nullptr) {
      ThrowTypeMismatchException(typeid(To), typeid(*from));
   }
   return to;
}

}  // namespace Brask
