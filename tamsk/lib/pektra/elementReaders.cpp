/*
 * Turns the text of a parsed XML element into typed values. The typed readers take their text from
 * GetElementText and hand it to a conversion, so a change in how text is found reaches them all.
 * GetChildElementText stands apart, since it finds the child and checks its first node by itself.
 */
#include "tamsk/lib/pektra/elementReaders.h"

#include "tamsk/lib/brask/main/conversions.h"
#include "tamsk/lib/brask/main/exception.h"

namespace Pektra {

std::string GetElementText(const Brask::Xml::ElementNode &element) {
   for (Brask::Xml::Node *child = element.GetFirstChild(); child; child = child->GetNextSibling()) {
      // The search stops at the first text node. If a comment splits the content into "12" and
      // "34", only "12" is returned.
      if (child->GetType() == Brask::Xml::NodeType::Text) {
         return dynamic_cast<const Brask::Xml::TextNode &>(*child).GetText();
      }
   }
   return std::string();
}

std::string GetChildElementText(const Brask::Xml::ElementNode &element, const std::string &name) {
   Brask::Xml::ElementNode *child = element.FindChildElement(name);
   // A missing child and a child without content both end up as a null first node, so callers get
   // "" for either.
   Brask::Xml::Node *first = child ? child->GetFirstChild() : nullptr;
   if (first && first->GetType() == Brask::Xml::NodeType::Text) {
      return dynamic_cast<const Brask::Xml::TextNode &>(*first).GetText();
   }
   return std::string();
}

bool GetElementBool(const Brask::Xml::ElementNode &element) {
   std::string text = GetElementText(element);
   // Folds ASCII letters only, independent of locale, so "TRUE" becomes "true". Blanks are not
   // trimmed, so " true" ends in the exception.
   for (char &c : text) {
      if (c >= 'A' && c <= 'Z') {
         c = static_cast<char>(c - 'A' + 'a');
      }
   }
   if (text == "true" || text == "1") {
      return true;
   }
   if (text == "false" || text == "0") {
      return false;
   }
   throw Brask::TypeMismatchException(text);
}

int8_t GetElementInt8(const Brask::Xml::ElementNode &e) { return Brask::StringToInt8(GetElementText(e)); }
int16_t GetElementInt16(const Brask::Xml::ElementNode &e) { return Brask::StringToInt16(GetElementText(e)); }
int32_t GetElementInt32(const Brask::Xml::ElementNode &e) { return Brask::StringToInt32(GetElementText(e)); }
int64_t GetElementInt64(const Brask::Xml::ElementNode &e) {
   std::string text = GetElementText(e);
   // Empty text gives 0 without reaching StringToInt64.
   return text.empty() ? 0 : Brask::StringToInt64(text);
}
float GetElementFloat(const Brask::Xml::ElementNode &e) { return Brask::StringToFloat(GetElementText(e)); }
double GetElementDouble(const Brask::Xml::ElementNode &e) { return Brask::StringToDouble(GetElementText(e)); }

Brask::DateTime GetElementDateTime(const Brask::Xml::ElementNode &e) {
   return Brask::DateTime::Parse(GetElementText(e));
}

Binary GetElementBinary(const Brask::Xml::ElementNode &element) {
   Binary out;
   try {
      Brask::Base64Decode(GetElementText(element), out);
   } catch (const Brask::Base64FormatException &) {
      throw Brask::InvalidArgumentException(element.GetQualifiedName());
   }
   return out;
}

std::string GetElementUri(const Brask::Xml::ElementNode &e) { return GetElementText(e); }
std::string GetElementPropertyPath(const Brask::Xml::ElementNode &e) { return GetElementText(e); }

}  // namespace Pektra
