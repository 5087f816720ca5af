#pragma once

// Typed reads of a parsed element's text: the conversions every reader of element trees shares,
// so that a value means the same whichever reader meets it.

#include <cstdint>
#include <string>

#include "tamsk/lib/brask/main/xmlDocument.h"
#include "tamsk/lib/brask/system/dateTime.h"
#include "tamsk/lib/pektra/typeInfo.h"

namespace Pektra {

// The text of the element's first text child; "" when it has none.
std::string GetElementText(const Brask::Xml::ElementNode &element);
// The same, for the text-valued kinds other than the plain string.
inline std::string ReadElementText(const Brask::Xml::ElementNode &element) { return GetElementText(element); }
// The text of the first child element of that local name, when that child's first node is text;
// "" otherwise (a comment before the text counts as none).
std::string GetChildElementText(const Brask::Xml::ElementNode &element, const std::string &name);

// "true"/"1" and "false"/"0" in any case; anything else raises TypeMismatchException with the
// lower-cased text.
bool GetElementBool(const Brask::Xml::ElementNode &element);
int8_t GetElementInt8(const Brask::Xml::ElementNode &element);
int16_t GetElementInt16(const Brask::Xml::ElementNode &element);
int32_t GetElementInt32(const Brask::Xml::ElementNode &element);
int64_t GetElementInt64(const Brask::Xml::ElementNode &element);
float GetElementFloat(const Brask::Xml::ElementNode &element);
double GetElementDouble(const Brask::Xml::ElementNode &element);
Brask::DateTime GetElementDateTime(const Brask::Xml::ElementNode &element);
// Text that is no Base64 raises InvalidArgumentException naming the element.
Binary GetElementBinary(const Brask::Xml::ElementNode &element);
std::string GetElementUri(const Brask::Xml::ElementNode &element);
std::string GetElementPropertyPath(const Brask::Xml::ElementNode &element);

// The same conversions chosen by value type.
template <class T>
T ReadPrimitive(const Brask::Xml::ElementNode &element);

template <>
inline bool ReadPrimitive<bool>(const Brask::Xml::ElementNode &e) {
   return GetElementBool(e);
}
template <>
inline int8_t ReadPrimitive<int8_t>(const Brask::Xml::ElementNode &e) {
   return GetElementInt8(e);
}
template <>
inline int16_t ReadPrimitive<int16_t>(const Brask::Xml::ElementNode &e) {
   return GetElementInt16(e);
}
template <>
inline int32_t ReadPrimitive<int32_t>(const Brask::Xml::ElementNode &e) {
   return GetElementInt32(e);
}
template <>
inline int64_t ReadPrimitive<int64_t>(const Brask::Xml::ElementNode &e) {
   return GetElementInt64(e);
}
template <>
inline float ReadPrimitive<float>(const Brask::Xml::ElementNode &e) {
   return GetElementFloat(e);
}
template <>
inline double ReadPrimitive<double>(const Brask::Xml::ElementNode &e) {
   return GetElementDouble(e);
}
template <>
inline std::string ReadPrimitive<std::string>(const Brask::Xml::ElementNode &e) {
   return GetElementText(e);
}
template <>
inline Brask::DateTime ReadPrimitive<Brask::DateTime>(const Brask::Xml::ElementNode &e) {
   return GetElementDateTime(e);
}
template <>
inline Binary ReadPrimitive<Binary>(const Brask::Xml::ElementNode &e) {
   return GetElementBinary(e);
}

}  // namespace Pektra
