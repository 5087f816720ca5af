#pragma once

// A record field that a change may leave alone, clear or set: unset, set and null, or set with a
// value.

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
   void Unset() {
      set = false;
      notNull = false;
      value = T{};
   }
};

}  // namespace Vask
