#pragma once

// The pieces of the change records' text form shared by the host and VM records: tokens separated
// by exactly one blank, booleans and set flags as "0" or "1", strings in the length-prefixed form
// of WriteString. Optional fields are anything with isSet and value.

#include <istream>
#include <sstream>
#include <string>
#include <type_traits>

#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/inventory/triState.h"

namespace Vask {
namespace ChangeText {

class TokenWriter {
public:
   template <class T>
   void Number(const T &value) {
      Separate();
      _out << value;
   }
   // Flags, booleans and the set flags of optional fields.
   void Flag(bool value) { Number(value ? 1 : 0); }
   void String(const std::string &text) {
      Separate();
      Vask::WriteString(text, _out);
   }
   // A string right after the previous token, with no blank between them.
   void Adjacent(const std::string &text) {
      _first = false;
      Vask::WriteString(text, _out);
   }
   // The value as Wire (the field's own type by default) when set.
   template <class Wire = void, class Opt>
   void OptionalNumber(const Opt &field) {
      using Value = std::decay_t<decltype(field.value)>;
      using Written = std::conditional_t<std::is_void_v<Wire>, Value, Wire>;
      Flag(field.isSet);
      if (field.isSet) {
         Number(static_cast<Written>(field.value));
      }
   }
   void Value(bool value) { Flag(value); }
   void Value(const std::string &text) { String(text); }
   template <class T>
   void Value(const T &value) {
      Number(value);
   }
   // Set flag, then null flag, then the value.
   template <class T>
   void Tri(const TriState<T> &field) {
      Flag(field.set);
      if (field.set) {
         Flag(!field.notNull);
         if (field.notNull) {
            Value(field.value);
         }
      }
   }
   void Tri(const TriBool &field) {
      Flag(field.IsSet());
      if (field.IsSet()) {
         Flag(field.IsTrue());
      }
   }
   std::string Text() const { return _out.str(); }

private:
   void Separate() {
      if (!_first) {
         _out << ' ';
      }
      _first = false;
   }

   std::ostringstream _out;
   bool _first = true;
};

// A set flag and, when it is 1, the value read as Wire (the field's own type by default). A flag
// of 0, or a failed stream, leaves the field alone.
template <class Wire = void, class Opt>
void ReadOptional(std::istream &in, Opt &field) {
   using Value = std::decay_t<decltype(field.value)>;
   using Read = std::conditional_t<std::is_void_v<Wire>, Value, Wire>;
   bool isSet = false;
   in >> isSet;
   if (isSet) {
      Read value{};
      in >> value;
      field.isSet = true;
      field.value = static_cast<Value>(value);
   }
}

// Set flag, null flag, value: the form TokenWriter::Tri writes of a number or boolean.
template <class T>
void ReadTri(std::istream &in, TriState<T> &field) {
   bool isSet = false;
   in >> isSet;
   if (!isSet) {
      return;
   }
   bool isNull = false;
   in >> isNull;
   if (isNull) {
      field.SetNull();
      return;
   }
   T value{};
   in >> value;
   field.SetValue(value);
}

inline void ReadTri(std::istream &in, TriBool &field) {
   bool isSet = false;
   in >> isSet;
   if (isSet) {
      bool value = false;
      in >> value;
      field.Set(value);
   }
}

// Blanks before the end count as the end.
inline bool AtEnd(std::istream &in) {
   in >> std::ws;
   return in.eof();
}

}  // namespace ChangeText
}  // namespace Vask
