// Property paths: their order, their components and keyed path templates.

#include "tamsk/lib/pektra/propertyPath.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "pektlQuery/pektlQueryTypes.h"
#include "tamsk/lib/brask/main/conversions.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/pektra/typeInfo.h"

namespace Pektra {

namespace {

// The lowest letter weight is 'A' at 65 * 255 = 16575, above any non-letter, which keeps its byte
// value of at most 255. No two bytes share a weight, so Compare gives zero for equal strings only.
const std::array<uint32_t, 256> kWeights = [] {
   std::array<uint32_t, 256> weights{};
   for (uint32_t c = 0; c < 256; ++c) {
      bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
      weights[c] = letter ? c * 255 : c;
   }
   return weights;
}();

int32_t Compare(const char *a, size_t aLength, const char *b, size_t bLength) {
   size_t common = aLength < bLength ? aLength : bLength;
   for (size_t i = 0; i < common; ++i) {
      if (a[i] != b[i]) {
         return static_cast<int32_t>(kWeights[static_cast<unsigned char>(a[i])]) -
                static_cast<int32_t>(kWeights[static_cast<unsigned char>(b[i])]);
      }
   }
   return static_cast<int32_t>(aLength) - static_cast<int32_t>(bLength);
}

}  // namespace

std::string QuotePathKey(const std::string &key) {
   std::string out = "\"";
   for (char c : key) {
      if (c == '"' || c == '\\') {
         out += '\\';
      }
      out += c;
   }
   out += '"';
   return out;
}

int32_t ComparePropertyPaths(const std::string &a, const std::string &b) {
   return Compare(a.data(), a.size(), b.data(), b.size());
}

int32_t ComparePropertyPathToCString(const std::string &a, const char *b) {
   return Compare(a.data(), a.size(), b, std::strlen(b));
}

// 'A' has the lowest letter weight, so "configA" sorts after "config.name" and "config[1]". It
// sorts after "config2" too, so a range that ends here takes in siblings that go on with a digit;
// IsPathPrefix tells those apart.
std::string PropertyPathUpperBound(const std::string &path) { return path + "A"; }

bool IsPathPrefix(const std::string &path, const std::string &prefix) {
   if (path.compare(0, prefix.size(), prefix) != 0) {
      return false;
   }
   // The index stays within the path, because a path shorter than the prefix has already failed
   // the compare.
   return path.size() == prefix.size() || path[prefix.size()] == '.' || path[prefix.size()] == '[';
}

int32_t CompareNoCase(const std::string &a, const std::string &b) {
   auto fold = [](char c) {
      unsigned char u = static_cast<unsigned char>(c);
      // Only A to Z are folded, so '[' (91) and '{' (123) stay different although they are 32
      // apart, just as 'A' and 'a' are.
      return u >= 'A' && u <= 'Z' ? u - 'A' + 'a' : u;
   };
   const size_t common = std::min(a.size(), b.size());
   for (size_t i = 0; i < common; ++i) {
      int32_t diff = static_cast<int32_t>(fold(a[i])) - static_cast<int32_t>(fold(b[i]));
      if (diff != 0) {
         return diff;
      }
   }
   return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

void ThrowInvalidProperty(const std::string &path) {
   Brask::Ref<Core::InvalidProperty> fault(new Core::InvalidProperty());
   fault->name = PropertyPath(path);
   fault->ThrowFault();
}

size_t NextPathComponent(const std::string &path, size_t offset) {
   if (offset == std::string::npos || path.empty() || offset > path.size()) {
      ThrowInvalidProperty(path);
   }
   size_t separator;
   bool key = false;
   // Offset 0 or one after '.' starts a name, one after '[' starts a key, and any other offset is
   // refused.
   if (offset == 0 || path[offset - 1] == '.') {
      separator = path.find_first_of(".[", offset);
      if (separator == std::string::npos) {
         return std::string::npos;
      }
   } else {
      if (path[offset - 1] != '[') {
         ThrowInvalidProperty(path);
      }
      key = true;
      if (offset < path.size() && path[offset] == '"') {
         size_t i = offset + 1;
         while (i < path.size() && path[i] != '"') {
            // A backslash is skipped together with the character it escapes, so an escaped quote
            // does not end the key. This can carry i past the end of the path, which the check
            // after the loop catches.
            i += path[i] == '\\' ? 2 : 1;
         }
         if (i + 1 >= path.size() || path[i + 1] != ']') {
            ThrowInvalidProperty(path);
         }
         // In x["k.1"].y the key starts at 2 and its closing quote is at 6, so separator is 8 and
         // the result is 9. The dot inside the quotes is not taken for a separator.
         separator = i + 2;
      } else {
         size_t close = path.find(']', offset);
         if (close == std::string::npos) {
            ThrowInvalidProperty(path);
         }
         separator = close + 1;
      }
   }
   if (key && separator == path.size()) {
      return std::string::npos;
   }
   // A separator must have something after it, so an offset returned from here is below
   // path.size() and callers can read the byte there.
   if ((path[separator] != '.' && path[separator] != '[') || separator + 1 == path.size()) {
      ThrowInvalidProperty(path);
   }
   return separator + 1;
}

size_t LastPathComponentStart(const std::string &path) {
   size_t start = 0;
   for (size_t next = NextPathComponent(path, 0); next != std::string::npos; next = NextPathComponent(path, next)) {
      start = next;
   }
   return start;
}

std::string GetParentPath(const std::string &path) {
   size_t last = LastPathComponentStart(path);
   if (last == 0) {
      ThrowInvalidProperty(path);
   }
   // The separator at last - 1 is dropped as well: for a.b["k"] last is 4, which leaves a.b.
   return path.substr(0, last - 1);
}

void GetPathComponent(const std::string &path, size_t offset, std::string &out) {
   if (offset > path.size()) {
      throw std::out_of_range("GetPathComponent: offset beyond the path");
   }
   size_t next = NextPathComponent(path, offset);
   out = next == std::string::npos ? path.substr(offset) : path.substr(offset, next - 1 - offset);
}

std::string GetPathComponent(const std::string &path, size_t offset) {
   std::string out;
   GetPathComponent(path, offset, out);
   return out;
}

std::string GetPathPrefix(const std::string &path, size_t offset) {
   size_t next = NextPathComponent(path, offset);
   return next == std::string::npos ? path : path.substr(0, next - 1);
}

std::string GetQuotedKey(const std::string &path, size_t quoteOffset) {
   std::string key;
   for (size_t i = quoteOffset + 1; i < path.size(); ++i) {
      if (path[i] == '"') {
         return key;
      }
      if (path[i] == '\\') {
         // A backslash at the very end escapes nothing; the path is then reported like one whose
         // quote is not closed.
         if (++i == path.size()) {
            break;
         }
      }
      key += path[i];
   }
   ThrowInvalidProperty(path);
}

int32_t GetIntegerKey(const std::string &path, size_t offset) {
   size_t close = offset < path.size() ? path.find(']', offset) : std::string::npos;
   if (close == std::string::npos || close == offset) {
      ThrowInvalidProperty(path);
   }
   try {
      // Text that is not a number and a number outside int32_t both end in the InvalidProperty
      // below, so callers see one kind of failure.
      return Brask::StringToInt32(path.substr(offset, close - offset));
   } catch (const Brask::NumberFormatException &) {  // range errors derive from it
   }
   ThrowInvalidProperty(path);
}

void KeyedPropertyPath::Begin() {
   // Zero marks a template not yet started, so the text before the first slot is copied once, by
   // the first Fill.
   if (_nextSlot != 0) {
      return;
   }
   _nextSlot = _template.find('[');
   _path.reserve(2 * _template.size());
   _path.assign(_template, 0, _nextSlot == std::string::npos ? _template.size() : _nextSlot);
}

void KeyedPropertyPath::Advance() {
   // A slot is taken to be exactly the two bytes "[]". In slave[].vm[].state the first is at 5, so
   // after is 7, the next slot is at 10 and the three bytes ".vm" are appended.
   size_t after = _nextSlot + 2;
   if (after >= _template.size()) {
      _nextSlot = std::string::npos;
      return;
   }
   _nextSlot = _template.find('[', after);
   _path.append(_template, after, _nextSlot == std::string::npos ? std::string::npos : _nextSlot - after);
}

KeyedPropertyPath &KeyedPropertyPath::Fill(const std::string &keyText) {
   Begin();
   if (_nextSlot == std::string::npos) {
      throw Brask::InvalidArgumentException("Invalid argument");
   }
   _path += keyText;
   Advance();
   return *this;
}

KeyedPropertyPath &KeyedPropertyPath::SetKey(const std::string &key) {
   std::string text = "[";
   text += QuotePathKey(key);
   text += ']';
   return Fill(text);
}

KeyedPropertyPath &KeyedPropertyPath::SetKey(int32_t key) { return Fill(Brask::FormatToString("[%1]", key)); }

// The pointer must not be null. The id goes in quoted, like any other string key.
KeyedPropertyPath &KeyedPropertyPath::SetKey(const MoRef *ref) { return SetKey(ref->GetId()); }

}  // namespace Pektra
