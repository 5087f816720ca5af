/*
 * Turns the character data of an XML element into a typed value and hands it on, either boxed or
 * through a field's typed setter. Chunks gather in _text, EndContext runs Convert over the whole
 * of it, and only after that do GetValue and SetField have a parsed value to give. In array mode
 * one handler repeats that cycle per element and appends to _array. A Convert that refuses its
 * text appends a reason to messages and returns false; AbortContext adds which type was being
 * read.
 */
#include "tamsk/lib/pektra/soapParse/TypedContextHandler.h"

#include "lib/misc/base64.h"
#include "tamsk/lib/brask/main/conversions.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/xmlUriCheck.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {
namespace SoapParse {

// Appends rather than assigns, so a reason already in messages stays in front of this line. For an
// array place _type is the element type, so a bad item is reported under the element's type name,
// not the array's.
void TypedContextHandler::AbortContext(std::string &messages) {
   Brask::FormatAppend(messages, "\nwhile parsing serialized value of type %1", _type->GetName());
}

// Goes through the virtual GetValue, so a derived handler only has to supply its value.
bool TypedContextHandler::StoreAsAny(DataObject *object, const DataProperty *field) {
   Brask::Ref<Any> value;
   GetValue(value);
   field->SetAny(object, value.GetPtr());
   return true;
}

// Converts into a local first, so a refused text leaves _value and the array as they were.
template <class T>
bool PrimitiveContextHandler<T>::EndContext(std::string &messages) {
   T value{};
   if (!Convert(_text, value, messages)) {
      return false;
   }
   _value = std::move(value);
   if (_isArray) {
      _array->Append(_value);
      // The next repeated element uses this same handler. Without the clear, the items "1" and "2"
      // would be read as 1 and then 12.
      _text.clear();
   }
   return true;
}

template <class T>
void PrimitiveContextHandler<T>::GetValue(Brask::Ref<Any> &out) {
   // The array exists from construction, so before the first element this gives an empty array,
   // not null.
   if (_isArray) {
      out = _array.GetPtr();
   } else {
      out = Box(_value);
   }
}

template <class T>
bool PrimitiveContextHandler<T>::SetField(DataObject *object, const DataProperty *field) {
   if (_isArray) {
      field->SetAny(object, _array.GetPtr());
      return true;
   }
   // The branch is picked at compile time and the others are discarded, so each instantiation
   // needs only its own setter to accept T. Adding a T with its own setter means adding a branch
   // here, or it falls into the last one.
   if constexpr (std::is_same_v<T, bool>) {
      field->SetBool(object, _value);
   } else if constexpr (std::is_same_v<T, int8_t>) {
      field->SetByte(object, _value);
   } else if constexpr (std::is_same_v<T, int16_t>) {
      field->SetShort(object, _value);
   } else if constexpr (std::is_same_v<T, int32_t>) {
      field->SetInt(object, _value);
   } else if constexpr (std::is_same_v<T, int64_t>) {
      field->SetLong(object, _value);
   } else if constexpr (std::is_same_v<T, float>) {
      field->SetFloat(object, _value);
   } else if constexpr (std::is_same_v<T, double>) {
      field->SetDouble(object, _value);
   } else if constexpr (std::is_same_v<T, std::string>) {
      field->SetString(object, _value);
   } else if constexpr (std::is_same_v<T, Brask::DateTime>) {
      field->SetDateTime(object, _value);
   } else if constexpr (std::is_same_v<T, Uri>) {
      field->SetUri(object, _value);
   } else if constexpr (std::is_same_v<T, Binary>) {
      field->SetBinary(object, _value);
   } else {
      // Reached by TypeName, MethodName and PropertyPath, which are stored as their plain text.
      // Any other T without a text member fails to compile here.
      field->SetString(object, _value.text);
   }
   return true;
}

// The member bodies above are visible only in this source, so each T used by a handler needs its
// line here or linking fails. EnumContextHandler shares the std::string instantiation.
template class PrimitiveContextHandler<bool>;
template class PrimitiveContextHandler<int8_t>;
template class PrimitiveContextHandler<int16_t>;
template class PrimitiveContextHandler<int32_t>;
template class PrimitiveContextHandler<int64_t>;
template class PrimitiveContextHandler<float>;
template class PrimitiveContextHandler<double>;
template class PrimitiveContextHandler<std::string>;
template class PrimitiveContextHandler<Brask::DateTime>;
template class PrimitiveContextHandler<Uri>;
template class PrimitiveContextHandler<Binary>;
template class PrimitiveContextHandler<TypeName>;
template class PrimitiveContextHandler<MethodName>;
template class PrimitiveContextHandler<PropertyPath>;

namespace {

// Runs a conversion of the core runtime; any exception of it becomes the handler's own message.
template <class T, class Fn>
bool Converted(const std::string &text, T &out, std::string &messages, const char *message, Fn fn) {
   try {
      // The assignment happens only if fn returns, so out keeps its previous value on failure.
      out = fn(text);
      return true;
   } catch (...) {
      Brask::FormatAppend(messages, message, text);
      return false;
   }
}

}  // namespace

// --- Booleans ---------------------------------------------------------------------------------

bool BoolContextHandler::OnCharacters(const char *characters, int32_t length, std::string &messages) {
   // Five is the length of "false", the longest accepted word. The test comes before the append,
   // so _text never exceeds five characters: with "fal" held, "sey" makes 6 and is refused, and
   // the message joins both parts into "falsey". In array mode EndContext empties _text, so the
   // limit applies per element.
   if (_text.size() + static_cast<size_t>(length) > 5) {
      std::string chunk(characters, static_cast<size_t>(length));
      Brask::FormatAppend(messages, "\nCannot parse \"%1%2\" as a bool value", _text, chunk);
      return false;
   }
   _text.append(characters, static_cast<size_t>(length));
   return true;
}

// Letter case is ignored but nothing is trimmed: " true" has five characters, passes OnCharacters
// and is refused here. The empty text is refused too.
bool BoolContextHandler::Convert(const std::string &text, bool &out, std::string &messages) {
   if (text == "1" || text == "0") {
      out = text == "1";
      return true;
   }
   std::string lower = Brask::ToLower(text);
   if (lower == "true" || lower == "false") {
      out = lower == "true";
      return true;
   }
   Brask::FormatAppend(messages, "\nCannot parse \"%1%2\" as a bool value", text, "");
   return false;
}

// --- Numbers ----------------------------------------------------------------------------------

bool ByteContextHandler::Convert(const std::string &text, int8_t &out, std::string &messages) {
   return Converted(text, out, messages, "\nCannot parse \"%1\" as a byte value",
                    [](const std::string &t) { return Brask::StringToInt8(t); });
}

bool ShortContextHandler::Convert(const std::string &text, int16_t &out, std::string &messages) {
   return Converted(text, out, messages, "\nCannot parse \"%1\" as a short value",
                    [](const std::string &t) { return Brask::StringToInt16(t); });
}

bool IntContextHandler::Convert(const std::string &text, int32_t &out, std::string &messages) {
   return Converted(text, out, messages, "\nCannot parse \"%1\" as an int value",
                    [](const std::string &t) { return Brask::StringToInt32(t); });
}

namespace {

// Optional sign and decimal digits only; the empty text and a lone sign are 0. Values outside
// the signed 64-bit range are refused rather than wrapped.
bool ParseStrictLong(const std::string &text, int64_t &out) {
   size_t i = 0;
   bool negative = false;
   if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
      negative = text[0] == '-';
      i = 1;
   }
   // Largest magnitude allowed: the negative side reaches one further, 9223372036854775808 against
   // 9223372036854775807.
   const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
   uint64_t v = 0;
   for (; i < text.size(); ++i) {
      char c = text[i];
      if (c < '0' || c > '9') {
         return false;
      }
      uint64_t digit = static_cast<uint64_t>(c - '0');
      // Tests v * 10 + digit > limit without computing it, as the product could wrap. For a
      // positive text ending in ...5807, (limit - 7) / 10 is 922337203685477580, equal to v, so it
      // passes; with a last digit of 8 the quotient is one less than v and the text is refused.
      if (v > (limit - digit) / 10) {
         return false;
      }
      v = v * 10 + digit;
   }
   // Negation is done unsigned because the magnitude 2^63 has no positive int64_t; 0 - 2^63 wraps
   // to the bit pattern of INT64_MIN.
   out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
   return true;
}

}  // namespace

// Stricter than the int handler about blanks: " 5" is refused here, while " 42\n" reads as the int
// 42.
bool LongContextHandler::Convert(const std::string &text, int64_t &out, std::string &messages) {
   if (ParseStrictLong(text, out)) {
      return true;
   }
   Brask::FormatAppend(messages, "\nCannot parse \"%1\" as a long value", text);
   return false;
}

bool FloatContextHandler::Convert(const std::string &text, float &out, std::string &messages) {
   return Converted(text, out, messages, "\nCannot parse \"%1\" as a float value",
                    [](const std::string &t) { return Brask::StringToFloat(t); });
}

bool DoubleContextHandler::Convert(const std::string &text, double &out, std::string &messages) {
   return Converted(text, out, messages, "\nCannot parse \"%1\" as a double value",
                    [](const std::string &t) { return Brask::StringToDouble(t); });
}

// --- Texts ------------------------------------------------------------------------------------

bool StringContextHandler::Convert(const std::string &text, std::string &out, std::string &) {
   // Blanks and line ends are part of the value, so nothing is trimmed.
   out = text;
   return true;
}

bool DateTimeContextHandler::Convert(const std::string &text, Brask::DateTime &out, std::string &messages) {
   return Converted(text, out, messages, "\nCannot parse \"%1\" as a DateTime value",
                    [](const std::string &t) { return Brask::DateTime::Parse(t); });
}

bool UriContextHandler::Convert(const std::string &text, Uri &out, std::string &messages) {
   return Converted(text, out, messages, "\nCannot parse \"%1\" as a Uri value", [](const std::string &t) {
      Brask::Xml::NoOp(t);
      return Uri(t);
   });
}

bool BinaryContextHandler::Convert(const std::string &text, Binary &out, std::string &messages) {
   // A text too short for one whole group allows no bytes and is not decoded at all.
   if (Base64_DecodedLength(text.c_str(), text.size()) == 0) {
      out.clear();
      return true;
   }
   // Only a format error becomes a message; other exceptions leave this method, unlike in
   // Converted.
   try {
      Brask::Base64Decode(text, out);
      return true;
   } catch (const Brask::Base64FormatException &) {
      Brask::FormatAppend(messages, "\nCannot parse \"%1\" as a Binary value", text);
      return false;
   }
}

bool TypeNameContextHandler::Convert(const std::string &text, TypeName &out, std::string &) {
   // Set first as the fallback: if the lookup throws, or there is no version, this is the result.
   // A known name is replaced by the one its type reports, such as "Widget" by "demo.Widget".
   out = TypeName(text);
   if (_version) {
      try {
         out = TypeName(_version->FindType(text)->GetName());
      } catch (const Brask::NotFoundException &) {
         // A name the version does not know stays as written.
      }
   }
   return true;
}

bool MethodNameContextHandler::Convert(const std::string &text, MethodName &out, std::string &) {
   // Same fallback as for type names; a known method gives its own name, so "Rename_Task" becomes
   // "rename".
   out = MethodName(text);
   if (_version) {
      try {
         out = MethodName(_version->FindMethod(text)->GetName());
      } catch (...) {
         // Any failed lookup leaves the name as written.
      }
   }
   return true;
}

bool PropertyPathContextHandler::Convert(const std::string &text, PropertyPath &out, std::string &) {
   out = PropertyPath(text);
   return true;
}

// --- Enumerations -----------------------------------------------------------------------------

bool EnumContextHandler::Convert(const std::string &text, std::string &out, std::string &messages) {
   bool valid = false;
   try {
      // The cast is unchecked, so this handler must be created with an EnumType. A lookup that
      // throws counts as an unknown name.
      valid = static_cast<const EnumType *>(_type)->IsValidName(text);
   } catch (...) {
      valid = false;
   }
   if (!valid) {
      Brask::FormatAppend(messages, "\nError parsing string %1 as enum type %2", text, _type->GetWsdlName());
      return false;
   }
   out = text;
   return true;
}

// Overrides the base because _value and _array hold strings here; the base version would hand out
// names instead of enumeration values.
void EnumContextHandler::GetValue(Brask::Ref<Any> &out) {
   auto *type = static_cast<const EnumType *>(_type);
   if (_isArray) {
      type->FromNameArray(_array.GetPtr(), out);
   } else {
      type->CreateValue(_value, out);
   }
}

bool EnumContextHandler::SetField(DataObject *object, const DataProperty *field) {
   if (_isArray) {
      // The stored array is a list of names, so it must pass through GetValue before it reaches
      // the field. A single name goes to SetEnum as it is.
      Brask::Ref<Any> values;
      GetValue(values);
      field->SetAny(object, values.GetPtr());
   } else {
      field->SetEnum(object, _value);
   }
   return true;
}

}  // namespace SoapParse
}  // namespace Pektra
