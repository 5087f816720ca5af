/*
 * Tags each value with a type code so that one formatting core can print mixed arguments at
 * numbered places in a format string. Overload resolution picks a FormatArg constructor, which
 * sets the code and puts the value, or only its address, into a union; the code later tells which
 * union member is valid. Format sends the result to a Writer, FormatAppend adds it to a string and
 * FormatToString returns a new string, and all of them end in the functions that take an array of
 * argument pointers.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"

namespace Brask {

class Writer;
// Forward declarations are enough here, because std::is_base_of accepts an incomplete base. The
// pointee class tested against it must be complete where the FormatArg is built.
class Throwable;
struct DateTime;
namespace Xml {
class Node;
}

// One argument of the positional formatter, built at the call site from the value's static type.
// Pointers it holds (strings, objects, exceptions) must outlive the formatting call.
class FormatArg {
public:
   // Each Spec code is its plain code plus one, for example kInt32 3 and kInt32Spec 4.
   enum Code : uint8_t {
      kBool = 0,
      kChar = 1,
      kCharSpec = 2,
      kInt32 = 3,
      kInt32Spec = 4,
      kUint32 = 5,
      kUint32Spec = 6,
      kInt64 = 7,
      kInt64Spec = 8,
      kUint64 = 9,
      kUint64Spec = 10,
      kCString = 11,
      kString = 12,
      kObject = 13,
      kPointer = 14,
      kPointerSpec = 15,
      kFloat = 16,
      kFloatSpec = 17,
      kDouble = 18,
      kDoubleSpec = 19,
      kXmlNode = 20,
      kStdException = 21,
      kThrowable = 22,
      kCallback = 23,
   };

   // Called with the writer, the address of the value field and the printf format.
   using Callback = void (*)(Writer &writer, const void *value, const char *spec);

   FormatArg(bool v) : _type(kBool) { _value.b = v; }
   FormatArg(char v) : _type(kChar) { _value.c = v; }
   // Widened with its sign, so -1 stays -1 in i64. The separate code keeps the original width:
   // EstimateLength gives 11 for an int -1 but 20 for a long -1.
   FormatArg(int v) : _type(kInt32) { _value.i64 = v; }
   FormatArg(unsigned v) : _type(kUint32) { _value.u64 = v; }
   FormatArg(long v) : _type(kInt64) { _value.i64 = v; }
   FormatArg(unsigned long v) : _type(kUint64) { _value.u64 = v; }
   FormatArg(long long v) : _type(kInt64) { _value.i64 = v; }
   FormatArg(unsigned long long v) : _type(kUint64) { _value.u64 = v; }
   FormatArg(float v) : _type(kFloat) { _value.d = v; }
   FormatArg(double v) : _type(kDouble) { _value.d = v; }
   FormatArg(const char *v) : _type(kCString) { _value.p = v; }
   // Without this overload a char * would match the pointer template exactly and print as an
   // address instead of text.
   FormatArg(char *v) : _type(kCString) { _value.p = v; }
   // Keeps the address only. A temporary string is fine inside the formatting call's own
   // expression, but not for a FormatArg variable that is used later.
   FormatArg(const std::string &v) : _type(kString) { _value.p = &v; }
   // A bare nullptr would otherwise be ambiguous between const char * and char *, and the pointer
   // template cannot deduce a type from it.
   FormatArg(std::nullptr_t) : _type(kPointer) { _value.p = nullptr; }

   // Explicit printf formats ("%02d", "%06ld", "%x", ...), applied with bounded printing.
   FormatArg(char v, const char *spec) : _type(kCharSpec), _spec(spec) { _value.c = v; }
   // The spec text is not copied, so it has to live as long as the argument; string literals do.
   FormatArg(int v, const char *spec) : _type(kInt32Spec), _spec(spec) { _value.i64 = v; }
   FormatArg(unsigned v, const char *spec) : _type(kUint32Spec), _spec(spec) { _value.u64 = v; }
   FormatArg(long v, const char *spec) : _type(kInt64Spec), _spec(spec) { _value.i64 = v; }
   FormatArg(unsigned long v, const char *spec) : _type(kUint64Spec), _spec(spec) { _value.u64 = v; }
   FormatArg(long long v, const char *spec) : _type(kInt64Spec), _spec(spec) { _value.i64 = v; }
   FormatArg(unsigned long long v, const char *spec) : _type(kUint64Spec), _spec(spec) { _value.u64 = v; }
   FormatArg(float v, const char *spec) : _type(kFloatSpec), _spec(spec) { _value.d = v; }
   FormatArg(double v, const char *spec) : _type(kDoubleSpec), _spec(spec) { _value.d = v; }
   FormatArg(const void *v, const char *spec) : _type(kPointerSpec), _spec(spec) { _value.p = v; }

   // Pointers are told apart by what they point to: framework exception, XML node, standard
   // exception, counted object, or anything else (printed as an address).
   template <class T>
   FormatArg(T *v) {
      using U = std::remove_cv_t<T>;
      // The order of the tests decides for a type with several of these bases: one that derives
      // from both Throwable and std::exception is tagged kThrowable.
      if constexpr (std::is_base_of_v<Throwable, U>) {
         _type = kThrowable;
         // The cast must come before the type is lost in void *, since a base subobject can lie at
         // another address than the whole object.
         _value.p = static_cast<const Throwable *>(v);
      } else if constexpr (std::is_base_of_v<Xml::Node, U>) {
         _type = kXmlNode;
         _value.p = v;
         // The pointer is stored unconverted, so the callback has to be the instance for this same
         // T, which casts it back to the same type.
         _callback = &WriteXmlNode<T>;
      } else if constexpr (std::is_base_of_v<std::exception, U>) {
         _type = kStdException;
         _value.p = static_cast<const std::exception *>(v);
      } else if constexpr (std::is_base_of_v<Object, U>) {
         _type = kObject;
         _value.p = static_cast<const Object *>(v);
      } else {
         _type = kPointer;
         _value.p = v;
      }
   }

   // Delegates to the pointer constructor, so T picks the code and no reference is taken; the Ref
   // must stay alive until formatting is done.
   template <class T>
   FormatArg(const Ref<T> &v) : FormatArg(v.GetPtr()) {}

   // The date-and-time argument: ISO-8601 text with milliseconds.
   FormatArg(const DateTime &v);

   // A free-form argument: the callback writes whatever it wants.
   FormatArg(Callback callback, const void *value, const char *spec = nullptr)
       : _type(kCallback), _callback(callback), _spec(spec) {
      _value.p = value;
   }

   void Print(Writer &writer) const;
   std::string ToString() const;
   // Replaces what out holds, while AppendTo adds after it: for the value 7, "old" becomes "7"
   // here and then "77" through AppendTo.
   void ToString(std::string &out) const;
   void AppendTo(std::string &out) const;
   // A size guess made without formatting, not an upper limit: a plain pointer counts 8, though
   // its text has 16 hex digits.
   size_t EstimateLength() const;

   uint8_t GetType() const noexcept { return _type; }

private:
   template <class T>
   static void WriteXmlNode(Writer &writer, const void *value, const char *) {
      using U = std::remove_cv_t<T>;
      // value is the address of the union field, not the node, so one dereference comes first.
      const void *node = *static_cast<const void *const *>(value);
      const_cast<U *>(static_cast<const U *>(node))->Write(writer);
   }

   uint8_t _type;
   // Narrow types share the wide members: kInt32 is read from i64, kUint32 from u64 and kFloat
   // from d.
   union {
      bool b;
      char c;
      int64_t i64;
      uint64_t u64;
      double d;
      const void *p;
   } _value{};
   // Set for kXmlNode and kCallback; it stays null for the other types built in this header.
   Callback _callback = nullptr;
   const char *_spec = nullptr;
};

// The core every entry point ends in; callers with their own argument arrays (loggers) use it.
void FormatArgs(Writer &writer, const char *format, const FormatArg *const *args, size_t count);
// A placeholder above count stays in the text: "%1 %2" with one argument gives "1 %2".
void FormatAppendArgs(std::string &out, const char *format, const FormatArg *const *args, size_t count);

using FA = const FormatArg &;

// The implicit constructors let callers pass plain values; the temporary FormatArg objects live
// until the full call expression ends.
void Format(Writer &w, const char *format, FA a1);
void Format(Writer &w, const char *format, FA a1, FA a2);
void Format(Writer &w, const char *format, FA a1, FA a2, FA a3);
void Format(Writer &w, const char *format, FA a1, FA a2, FA a3, FA a4);
void Format(Writer &w, const char *format, FA a1, FA a2, FA a3, FA a4, FA a5);
void Format(Writer &w, const char *format, FA a1, FA a2, FA a3, FA a4, FA a5, FA a6);
void Format(Writer &w, const char *format, FA a1, FA a2, FA a3, FA a4, FA a5, FA a6, FA a7);
void Format(Writer &w, const char *format, FA a1, FA a2, FA a3, FA a4, FA a5, FA a6, FA a7, FA a8);
void Format(Writer &w, const char *format, FA a1, FA a2, FA a3, FA a4, FA a5, FA a6, FA a7, FA a8, FA a9);

void FormatAppend(std::string &out, const char *format, FA a1);
void FormatAppend(std::string &out, const char *format, FA a1, FA a2);
void FormatAppend(std::string &out, const char *format, FA a1, FA a2, FA a3);
void FormatAppend(std::string &out, const char *format, FA a1, FA a2, FA a3, FA a4);
void FormatAppend(std::string &out, const char *format, FA a1, FA a2, FA a3, FA a4, FA a5);

// There is no overload for seven arguments, and FormatAppend stops at five; longer lists can go
// through the array functions.
std::string FormatToString(const char *format, FA a1);
std::string FormatToString(const char *format, FA a1, FA a2);
std::string FormatToString(const char *format, FA a1, FA a2, FA a3);
std::string FormatToString(const char *format, FA a1, FA a2, FA a3, FA a4);
std::string FormatToString(const char *format, FA a1, FA a2, FA a3, FA a4, FA a5);
std::string FormatToString(const char *format, FA a1, FA a2, FA a3, FA a4, FA a5, FA a6);
std::string FormatToString(const char *format, FA a1, FA a2, FA a3, FA a4, FA a5, FA a6, FA a7, FA a8);

}  // namespace Brask
