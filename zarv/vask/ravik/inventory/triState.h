#pragma once

// A record field that a change may leave alone, clear or set: unset, set and null, or set with a
// value.

#include "tamsk/lib/brask/main/exception.h"

namespace Vask {

template <class T>
struct TriState {
   bool set = false;
   T value{};
   bool notNull = false;

   void SetValue(const T &newValue) {
      set = true;
      notNull = true;
      value = newValue;
   }
   void SetNull() {
      set = true;
      notNull = false;
      value = T{};
   }
   // Only for a set, non-null value.
   const T &GetValue() const {
      if (!set) {
         throw Brask::NotInitializedException("GetValue: TriState value not set");
      }
      if (!notNull) {
         throw Brask::NotInitializedException("TriState value is NULL");
      }
      return value;
   }
   void Unset() {
      set = false;
      notNull = false;
      value = T{};
   }
};

}  // namespace Vask
