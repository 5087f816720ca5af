#pragma once

// A reported value in three states: not reported at all (unset: no instruction), reported as empty
// (null: clear the value), or reported with a value. Changes use it to tell "leave alone" from
// "clear" without a second flag beside every field.

#include <optional>

#include "tamsk/lib/brask/main/exception.h"

namespace Vask {

template <class T>
class TriState {
public:
   TriState() = default;
   explicit TriState(const T &value) : _isSet(true), _notNull(true), _value(value) {}

   static TriState Null() {
      TriState state;
      state._isSet = true;
      return state;
   }
   // A set state: null for an absent value.
   static TriState FromOptional(const std::optional<T> &value) { return value ? TriState(*value) : Null(); }

   bool IsSet() const noexcept { return _isSet; }
   bool IsNull() const noexcept { return _isSet && !_notNull; }
   bool HasValue() const noexcept { return _isSet && _notNull; }

   void Set(const T &value) {
      _isSet = true;
      _notNull = true;
      _value = value;
   }
   void SetNull() {
      _isSet = true;
      _notNull = false;
      _value = T();
   }
   void Unset() {
      _isSet = false;
      _notNull = false;
      _value = T();
   }

   const T &GetValue() const {
      if (!_isSet) {
         throw Brask::NotInitializedException("GetValue: TriState value not set");
      }
      if (!_notNull) {
         throw Brask::NotInitializedException("TriState value is NULL");
      }
      return _value;
   }

   // Null converts to absent.
   std::optional<T> ToOptional() const {
      if (!_isSet) {
         throw Brask::NotInitializedException("TriStateToOptional: TriState value not set");
      }
      return _notNull ? std::optional<T>(_value) : std::nullopt;
   }

   // Null matches absent, a value an equal value.
   bool Equals(const std::optional<T> &other) const {
      if (!_isSet) {
         throw Brask::NotInitializedException("TriState value not set");
      }
      return _notNull ? (other && *other == _value) : !other;
   }

   bool operator==(const TriState &other) const {
      return _isSet == other._isSet && _notNull == other._notNull && (!HasValue() || _value == other._value);
   }

private:
   bool _isSet = false;
   bool _notNull = false;
   T _value = T();
};

}  // namespace Vask
