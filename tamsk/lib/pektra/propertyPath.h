#pragma once

// Property paths: a top-level property name, then ".name" for nested properties and "[key]" for
// one element of an array property, keys quoted ("[\"k\"]", with \" and \\ escapes) or bare.
// Components are addressed by the offset of their first byte; a key component starts just after
// its "[" and its text includes the closing "]".

#include <cstdint>
#include <string>

namespace Pektra {

class MoRef;

// The one order of path-keyed maps and sets: letters and "_" weigh 255 times their byte value,
// so a path is followed by its sub-paths before siblings that continue with a letter.
int32_t ComparePropertyPaths(const std::string &a, const std::string &b);
int32_t ComparePropertyPathToCString(const std::string &a, const char *b);
struct PropertyPathLess {
   bool operator()(const std::string &a, const std::string &b) const { return ComparePropertyPaths(a, b) < 0; }
};
// The smallest key after the path and all of its sub-paths.
std::string PropertyPathUpperBound(const std::string &path);
// The path equals the prefix or continues it with "." or "[".
bool IsPathPrefix(const std::string &path, const std::string &prefix);
// Byte order with ASCII letters folded to lower case: negative, zero (equal) or positive.
int32_t CompareNoCase(const std::string &a, const std::string &b);

// The walking operations raise Pektra::Core::InvalidProperty::Exception naming the whole path for
// a malformed one.
size_t NextPathComponent(const std::string &path, size_t offset);  // npos after the last
size_t LastPathComponentStart(const std::string &path);
std::string GetParentPath(const std::string &path);
std::string GetPathComponent(const std::string &path, size_t offset);
void GetPathComponent(const std::string &path, size_t offset, std::string &out);
std::string GetPathPrefix(const std::string &path, size_t offset);
std::string GetQuotedKey(const std::string &path, size_t quoteOffset);
int32_t GetIntegerKey(const std::string &path, size_t offset);
// The key between double quotes, with a backslash before every quote and backslash.
std::string QuotePathKey(const std::string &key);
[[noreturn]] void ThrowInvalidProperty(const std::string &path);

// A template with empty slots ("event[]") filled one key per slot.
class KeyedPropertyPath {
public:
   explicit KeyedPropertyPath(std::string templatePath) : _template(std::move(templatePath)) {}

   // Brask::InvalidArgumentException "Invalid argument" when no slot is left.
   KeyedPropertyPath &SetKey(const std::string &key);
   KeyedPropertyPath &SetKey(const char *key) { return SetKey(std::string(key)); }
   KeyedPropertyPath &SetKey(int32_t key);
   KeyedPropertyPath &SetKey(const MoRef *ref);

   // The path built so far, or the template before any key.
   const std::string &GetPath() const { return _nextSlot == 0 ? _template : _path; }

private:
   void Begin();
   void Advance();
   KeyedPropertyPath &Fill(const std::string &keyText);

   std::string _template;
   uint64_t _nextSlot = 0;
   std::string _path;
};

}  // namespace Pektra
