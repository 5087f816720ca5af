#pragma once

// Record fields that a change may leave alone, clear or set: TriState (unset, set and null, or set
// with a value; reading the value of one that is unset or null throws, so that "leave alone" is
// never taken for a value) and TriBool (unset, false, true).

#include <cstdint>
#include <optional>

#include "tamsk/lib/brask/main/exception.h"

namespace Vask {

template <class T>
struct TriState {
   bool set = false;
   T value{};
   bool notNull = false;

   TriState() = default;
   explicit TriState(const T &newValue) { SetValue(newValue); }
   static TriState Null() {
      TriState state;
      state.SetNull();
      return state;
   }
   // A set state: null for an absent value.
   static TriState FromOptional(const std::optional<T> &from) { return from ? TriState(*from) : Null(); }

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

   bool IsSet() const noexcept { return set; }
   bool IsNull() const noexcept { return set && !notNull; }
   bool HasValue() const noexcept { return set && notNull; }

   // Null converts to absent.
   std::optional<T> ToOptional() const {
      if (!set) {
         throw Brask::NotInitializedException("TriStateToOptional: TriState value not set");
      }
      return notNull ? std::optional<T>(value) : std::nullopt;
   }
   // Null matches absent, a value an equal value.
   bool Equals(const std::optional<T> &other) const {
      if (!set) {
         throw Brask::NotInitializedException("TriState value not set");
      }
      return notNull ? (other && *other == value) : !other;
   }
   bool operator==(const TriState &other) const {
      return set == other.set && notNull == other.notNull && (!HasValue() || value == other.value);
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
