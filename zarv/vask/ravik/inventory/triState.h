#pragma once

// Record fields that a change may leave alone, clear or set: TriState (unset, set and null, or set
// with a value) and TriBool (unset, false, true).

#include <cstdint>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/pektra/typeInfo.h"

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
   bool IsSet() const { return set; }
   bool IsNull() const { return set && !notNull; }

   // Null becomes absent.
   Pektra::Optional<T> ToOptional() const {
      if (!set) {
         throw Brask::NotInitializedException("TriStateToOptional: TriState value not set");
      }
      return notNull ? Pektra::Optional<T>(value) : Pektra::Optional<T>();
   }
   // Null equals absent; values compare equal.
   bool operator==(const Pektra::Optional<T> &other) const {
      if (!set) {
         throw Brask::NotInitializedException("TriState value not set");
      }
      if (!notNull || !other.isSet) {
         return !notNull && !other.isSet;
      }
      return value == other.value;
   }
};

// One signed byte: -1 unset, 0 false, 1 true.
class TriBool {
public:
   enum : int8_t { kUnset = -1, kFalse = 0, kTrue = 1 };

   TriBool() = default;
   TriBool(bool value) : _value(value ? kTrue : kFalse) {}

   bool IsSet() const { return _value != kUnset; }
   // False when unset.
   bool IsTrue() const { return _value == kTrue; }
   void Set(bool value) { _value = value ? kTrue : kFalse; }
   void Unset() { _value = kUnset; }
   int8_t Raw() const { return _value; }
   bool operator==(const TriBool &other) const { return _value == other._value; }

private:
   int8_t _value = kUnset;
};

}  // namespace Vask
