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
   SoapSerializationVisitor(Brask::Writer &writer, const Version *version,
                            const char *defaultServerGuid, const char *rootName, uint32_t options);

   const Version *Begin(Context context, const Any *value) override;
   void End(Context context) override;
   void BeginDataObject(Context context, const DataObject *object) override;
   void EndDataObject(Context context) override;
   void BeginArray(Context context, const Any *array) override;
   void EndArray(Context context) override;
   void BeginFault(Context context, const MethodFault *fault) override;
   void EndFault(Context context) override;
   void SerializeBool(Context context, bool value) override;
   void SerializeByte(Context context, int8_t value) override;
   void SerializeShort(Context context, int16_t value) override;
   void SerializeInt(Context context, int32_t value) override;
   void SerializeLong(Context context, int64_t value) override;
   void SerializeFloat(Context context, float value) override;
   void SerializeDouble(Context context, double value) override;
   void SerializeString(Context context, const std::string &value) override;
   void SerializeDateTime(Context context, const Brask::DateTime &value) override;
   void SerializeUri(Context context, const std::string &value) override;
   void SerializeBinary(Context context, const Binary &value) override;
   void SerializeMoRef(Context context, const MoRef *ref) override;
   void SerializeLink(Context context, const std::string &key) override;
   void SerializeEnum(Context context, const EnumType *type, const std::string &name) override;
   void SerializePropertyPath(Context context, const std::string &value) override;
   void SerializeTypeName(Context context, const std::string &value) override;
   void SerializeMethodName(Context context, const std::string &value) override;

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
   const std::string *ResolvePrefix(const Type *type, const std::string *xsiType,
                                    const std::string *parent);
   void StartTag(const std::string &name, const Type *type, const std::string *xsiType,
                 bool omitType, bool defaultNamespace, bool schema);
   void EndTag();
   void Primitive(Context context, const Type *type, const char *xsdType, const std::string &text,
                  TextKind kind);
   // One complete element holding text; xsdType null writes no type attribute.
   void Element(Context context, bool rootDeclarations, const char *xsdType, const std::string &text,
                TextKind kind);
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
