#pragma once

// Writes a value of the type system as SOAP-encoded XML: one element per value, an xsi:type
// wherever the receiver cannot infer the type from the schema, prefixed namespaces for types of
// another API namespace, and an indented form with comments for people.

#include <cstdint>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/pektra/serializeVisitor.h"

namespace Pektra {

class SoapSerializationVisitor final : public SerializationVisitor {
public:
   enum Option : uint32_t {
      kWrapFaults = 0x1,
      kIndented = 0x2,
      kComments = 0x4,  // only together with kIndented
   };

   // version may be null (no filtering); a null GUID is empty, a null root name is "obj".
   SoapSerializationVisitor(Brask::Writer &writer, const Version *version, const char *defaultServerGuid,
                            const char *rootName, uint32_t options);

   PEKTRA_SERIALIZATION_VISITOR_OVERRIDES

   // The text form of a float or double: six decimals when they read back to the same value,
   // else the shortest text that does (xsd:float and xsd:double spellings for NaN and infinity).
   static std::string FloatText(double value, bool single);

private:
   enum class TextKind { kRaw, kEscaped };

   void Write(const char *text, size_t length) { _writer->Write(text, static_cast<int32_t>(length)); }
   void Write(const std::string &text) { Write(text.data(), text.size()); }
   void WriteLiteral(const char *text);
   void Indent();
   void LineEnd();
   void Comment(const char *text);
   void OptionalComment(Context context);
   void SchemaDeclarations();
   void DefaultNamespaceDeclaration(bool withVersionId);

   const std::string &ElementName(Context context) const;
   bool TypeAttributeDue(Context context, const Type *named) const;
   const Type *Named(const Type *type) const;
   const std::string &NamespaceOf(const Type *type) const;
   const std::string *ResolvePrefix(const Type *type, const std::string *xsiType, const std::string *parent);
   void StartTag(const std::string &name, const Type *type, const std::string *xsiType, bool omitType,
                 bool defaultNamespace, bool schema);
   void EndTag();
   void Primitive(Context context, const Type *type, const char *xsdType, const std::string &text, TextKind kind);
   // One complete element holding text; xsdType null writes no type attribute.
   void Element(Context context, bool rootDeclarations, const char *xsdType, const std::string &text, TextKind kind);
   void WritePrefixed(const std::string *prefix, const std::string &name);

   Brask::Ref<Brask::Writer> _writer;
   const Version *_version;
   std::vector<const std::string *> _names;
   std::vector<const std::string *> _prefixes;
   std::vector<bool> _faultWrapped;
   std::string _scratch;
   std::string _rootName;
   std::string _pending;
   std::string _corePrefix;
   std::string _coreDeclaration;
   std::string _defaultServerGuid;
   std::string _defaultNamespace;
   std::string _coreNamespace;
   std::string _wireNamespace;
   bool _wrapFaults;
   bool _usesWireNamespace = false;
   bool _targetNotPublic;
   bool _indented;
   bool _comments;
   uint32_t _depth = 0;
};

}  // namespace Pektra
