// The SOAP value writer.

#include "tamsk/lib/pektra/soapSerializationVisitor.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/misc/base64.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/xmlDocument.h"
#include "tamsk/lib/public/pektra/version.h"
#include "tamsk/lib/pektra/typeInfoImpl.h"

namespace Pektra {

namespace {

const std::string kEmpty;
const std::string kFaultElement = "fault";
const std::string kLocalizedMethodFault = "LocalizedMethodFault";
constexpr char kSchemaDeclarations[] =
   " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
   " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";
constexpr char kBlanks[] = "                                                            ";

bool IsAnyTyped(const DataField *field) { return field->GetType()->GetKind() == kKindAny; }

// An element of an array that sits where no schema names its element type.
bool InAnyTypedArray(SerializationVisitor::Context context) {
   // An index of -1 marks the field as a whole; other values mark an element of an array.
   return context && context->index != -1 && (!context->field || IsAnyTyped(context->field));
}

// Empty GUIDs and placeholders ("_" and 14 more characters) name no real server.
bool IsRealGuid(const std::string &guid) { return !guid.empty() && !(guid.size() == 15 && guid[0] == '_'); }

std::string NamespaceDeclaration(const std::string &ns) { return Brask::FormatToString(" xmlns:%1=\"urn:%1\"", ns); }

}  // namespace

// A null version leaves the wire and default namespaces empty, and a null rootName becomes "obj".
// Asking for comments without indentation has no effect, since comments stand on lines of their
// own.
SoapSerializationVisitor::SoapSerializationVisitor(Brask::Writer &writer, const Version *version,
                                                   const char *defaultServerGuid, const char *rootName,
                                                   uint32_t options)
    : _writer(&writer),
      _version(version),
      _rootName(rootName ? rootName : "obj"),
      _defaultServerGuid(defaultServerGuid ? defaultServerGuid : ""),
      _wrapFaults(options & kWrapFaults),
      _targetNotPublic(version && version->IsNotPublic()),
      _indented(options & kIndented),
      _comments((options & kIndented) && (options & kComments)) {
   const std::string &wire = version ? Version::GetWireNamespace(version) : kEmpty;
   const std::string &alternate = version ? version->GetAlternateWireNamespace() : kEmpty;
   _wireNamespace = wire;
   // A wire namespace that differs from the alternate one covers the whole document, and
   // ResolvePrefix then adds no prefixes. Otherwise types may bring in namespaces of their own.
   if (!wire.empty() && wire != alternate) {
      _usesWireNamespace = true;
      _defaultNamespace = wire;
      _coreNamespace = wire;
   } else {
      _defaultNamespace = alternate;
      // NamespaceOf reads _targetNotPublic, which the initializer list has already set.
      _coreNamespace = NamespaceOf(GetMoRefType());
      // For a core namespace "c1" that is not the wire namespace, the prefix becomes "c1:" and the
      // declaration binds c1 to urn:c1. Both stay empty otherwise, so SerializeMoRef can insert
      // them unconditionally.
      if (_coreNamespace != wire) {
         _corePrefix = _coreNamespace + ":";
         _coreDeclaration = NamespaceDeclaration(_coreNamespace);
      }
   }
}

// Fixed notation is used if it reads back as the same value; otherwise the shortest general
// notation that does. So 0.5 gives "0.500000", while 1e-7 would print as "0.000000", fails the
// check and comes out as "1e-07".
std::string SoapSerializationVisitor::FloatText(double value, bool single) {
   if (std::isnan(value)) {
      return "NaN";
   }
   if (std::isinf(value)) {
      return value > 0 ? "INF" : "-INF";
   }
   auto readsBack = [&](const char *text) {
      double back = std::strtod(text, nullptr);
      // Singles are compared as float: 0.1f widened to double is not exactly 0.1, yet "0.100000"
      // restores the same float and is accepted.
      return single ? static_cast<float>(back) == static_cast<float>(value) : back == value;
   };
   // The largest double has 309 digits before the point in fixed notation, so with sign, point,
   // six decimals and terminator it still fits.
   char text[400];
   std::snprintf(text, sizeof(text), "%f", value);
   if (readsBack(text)) {
      return text;
   }
   // Seventeen significant digits are enough to restore any double, so the loop ends with a text
   // that reads back.
   for (int precision = 1; precision <= 17; ++precision) {
      std::snprintf(text, sizeof(text), "%.*g", precision, value);
      if (readsBack(text)) {
         break;
      }
   }
   return text;
}

// --- Small pieces ---------------------------------------------------------------------------

void SoapSerializationVisitor::WriteLiteral(const char *text) { Write(text, std::strlen(text)); }

void SoapSerializationVisitor::Indent() {
   if (!_indented) {
      return;
   }
   // Three blanks per level, written in slices of at most the length of kBlanks, so deep nesting
   // takes several passes.
   for (size_t remaining = static_cast<size_t>(_depth) * 3; remaining > 0;) {
      size_t n = std::min(remaining, sizeof(kBlanks) - 1);
      Write(kBlanks, n);
      remaining -= n;
   }
}

void SoapSerializationVisitor::LineEnd() {
   if (_indented) {
      Write("\n", 1);
   }
}

// The text is inserted as it is, so it must not contain two hyphens in a row, which XML forbids
// inside a comment.
void SoapSerializationVisitor::Comment(const char *text) {
   if (!_comments) {
      return;
   }
   Indent();
   Brask::Format(*_writer, "<!-- %1 -->", text);
   Write("\n", 1);
}

void SoapSerializationVisitor::OptionalComment(Context context) {
   // Testing the index marks an optional array once, at its start, and not again at each element.
   if (context && context->field && context->index == -1 && context->field->IsOptional()) {
      Comment("optional");
   }
}

void SoapSerializationVisitor::SchemaDeclarations() { WriteLiteral(kSchemaDeclarations); }

void SoapSerializationVisitor::DefaultNamespaceDeclaration(bool withVersionId) {
   Brask::Format(*_writer, " xmlns=\"urn:%1\"", _wireNamespace);
   if (withVersionId && _version && !_version->GetVersionId().empty()) {
      WriteLiteral(" versionId=\"");
      Write(_version->GetVersionId());
      WriteLiteral("\"");
   }
}

void SoapSerializationVisitor::WritePrefixed(const std::string *prefix, const std::string &name) {
   if (prefix) {
      Write(*prefix);
      Write(":", 1);
   }
   Write(name);
}

// StartTag keeps the address of the name until EndTag, so this returns references to long-lived
// strings and never a temporary. Elements of an any-typed array, or without a field, take the top
// of _names, where BeginArray put the item type's name.
const std::string &SoapSerializationVisitor::ElementName(Context context) const {
   if (!context) {
      return _rootName;
   }
   if (context->field && (context->index == -1 || !IsAnyTyped(context->field))) {
      return context->field->GetName();
   }
   return _names.empty() ? _rootName : *_names.back();
}

// The type attribute is left out only where a reader can infer the type from the schema: a field
// holding exactly its declared type, or an array element of exactly the item type. A root value,
// or one in an any-typed field, carries it.
bool SoapSerializationVisitor::TypeAttributeDue(Context context, const Type *named) const {
   if (!context || InAnyTypedArray(context) || !context->field) {
      return true;
   }
   const Type *declared = context->field->GetType();
   if (context->index == -1) {
      return named != declared;
   }
   auto *arrayType = dynamic_cast<const ArrayType *>(declared);
   return !arrayType || named != arrayType->GetItemType();
}

const Type *SoapSerializationVisitor::Named(const Type *type) const {
   const Type *named = Type::FindAncestor(type, _version);
   return named ? named : type;
}

const std::string &SoapSerializationVisitor::NamespaceOf(const Type *type) const {
   const Version *version = type ? type->GetVersion() : nullptr;
   if (!version) {
      return kEmpty;
   }
   // For a target that is not public, a public type is filed under its internal version's
   // namespace, if it has one.
   if (_targetNotPublic && !version->IsNotPublic() && version->GetInternalVersion()) {
      return version->GetInternalVersion()->GetAlternateWireNamespace();
   }
   return version->GetAlternateWireNamespace();
}

const std::string *SoapSerializationVisitor::ResolvePrefix(const Type *type, const std::string *xsiType,
                                                           const std::string *parent) {
   // Schema types already carry the xsd prefix in their name and need no namespace of their own.
   if (_usesWireNamespace || !type || !xsiType || xsiType->compare(0, 4, "xsd:") == 0) {
      return parent;
   }
   const std::string &ns = NamespaceOf(type);
   if (ns.empty()) {
      return parent;
   }
   if (ns == _wireNamespace) {
      return nullptr;
   }
   // The enclosing element already has this namespace in effect, so nothing is declared again.
   // Inside prefix "a", a type from "b" gets prefix "b" and a declaration; a further "b" type
   // nested in it ends here.
   if (ns == (parent ? *parent : _defaultNamespace)) {
      return parent;
   }
   // StartTag writes this declaration into the tag it is building and then clears it, so it
   // appears once.
   _pending = NamespaceDeclaration(ns);
   return &ns;
}

// --- Tags -----------------------------------------------------------------------------------

void SoapSerializationVisitor::StartTag(const std::string &name, const Type *type, const std::string *xsiType,
                                        bool omitType, bool defaultNamespace, bool schema) {
   const std::string *parent = _prefixes.empty() ? nullptr : _prefixes.back();
   const std::string *prefix = ResolvePrefix(type, xsiType, parent);
   // The pushed prefix applies to the children. The element's own name belongs to the enclosing
   // type and therefore uses parent.
   _prefixes.push_back(prefix);
   Indent();
   Write("<", 1);
   WritePrefixed(parent, name);
   if (schema) {
      SchemaDeclarations();
   }
   if (defaultNamespace) {
      DefaultNamespaceDeclaration(schema);
   }
   if (xsiType && !omitType) {
      WriteLiteral(" xsi:type=\"");
      if (prefix && xsiType->compare(0, 4, "xsd:") != 0) {
         Write(*prefix);
         Write(":", 1);
      }
      Write(*xsiType);
      Write("\"", 1);
   }
   // The declaration may follow the attribute that uses its prefix, because a namespace
   // declaration covers the whole start tag.
   if (!_pending.empty()) {
      Write(_pending);
      _pending.clear();
   }
   Write(">", 1);
   // Only the address is stored, so the string must outlive the element.
   _names.push_back(&name);
}

void SoapSerializationVisitor::EndTag() {
   // Popping first uncovers the parent's prefix, the one StartTag wrote before this name;
   // otherwise the two tags would not match.
   _prefixes.pop_back();
   Write("</", 2);
   WritePrefixed(_prefixes.empty() ? nullptr : _prefixes.back(), *_names.back());
   Write(">", 1);
   LineEnd();
   _names.pop_back();
}

void SoapSerializationVisitor::Primitive(Context context, const Type *type, const char *xsdType,
                                         const std::string &text, TextKind kind) {
   // Having no context means the value is the whole document, so the element also has to declare
   // the namespaces.
   Element(context, !context, TypeAttributeDue(context, type) ? xsdType : nullptr, text, kind);
}

// A leaf is opened and closed in one call and leaves _prefixes and _names untouched, so it needs
// no matching end call.
void SoapSerializationVisitor::Element(Context context, bool rootDeclarations, const char *xsdType,
                                       const std::string &text, TextKind kind) {
   OptionalComment(context);
   Indent();
   const std::string *prefix = _prefixes.empty() ? nullptr : _prefixes.back();
   const std::string &name = ElementName(context);
   Write("<", 1);
   WritePrefixed(prefix, name);
   if (rootDeclarations) {
      SchemaDeclarations();
      DefaultNamespaceDeclaration(true);
   }
   if (xsdType) {
      Brask::Format(*_writer, " xsi:type=\"%1\"", xsdType);
   }
   Write(">", 1);
   if (kind == TextKind::kEscaped) {
      Brask::Xml::EscapeText(*_writer, text);
   } else {
      Write(text);
   }
   Write("</", 2);
   WritePrefixed(prefix, name);
   Write(">", 1);
   LineEnd();
}

// --- The visitor operations -------------------------------------------------------------------

const Version *SoapSerializationVisitor::Begin(Context, const Any *) {
   // A null entry at the bottom means "no prefix" for the outermost element, and lets EndTag and
   // EndFault look at the stack after their own pops.
   _prefixes.push_back(nullptr);
   return _version;
}

void SoapSerializationVisitor::End(Context) { _prefixes.pop_back(); }

void SoapSerializationVisitor::BeginDataObject(Context context, const DataObject *object) {
   OptionalComment(context);
   const Type *named = Named(object->GetType());
   StartTag(ElementName(context), named, &named->GetWsdlName(), !TypeAttributeDue(context, named), !context, !context);
   LineEnd();
   ++_depth;
}

// Also closes array wrappers and faults. The depth drops before indenting so that the end tag
// lines up with its start tag.
void SoapSerializationVisitor::EndDataObject(Context) {
   if (_depth > 0) {
      --_depth;
   }
   Indent();
   EndTag();
}

void SoapSerializationVisitor::BeginArray(Context context, const Any *array) {
   OptionalComment(context);
   Comment("array start");
   // An array in a field with a declared type has no element around it: its items simply repeat
   // the field's name. EndArray must test the exact opposite, or the stacks lose their balance.
   if (context && context->field && !IsAnyTyped(context->field)) {
      return;
   }
   // A null array is written as an empty array of the any type.
   const Type *named = array ? Named(array->GetType()) : GetAnyType()->GetArrayType();
   const std::string &name = context && context->field ? context->field->GetName() : _rootName;
   bool root = !context || !context->field;
   StartTag(name, named, &named->GetWsdlName(), false, root, root);
   LineEnd();
   ++_depth;
   // This extra entry above the wrapper's own name is what ElementName gives to the items.
   // EndArray removes it before EndTag reads the wrapper's name.
   _names.push_back(&static_cast<const ArrayType *>(named)->GetItemType()->GetWsdlName());
}

void SoapSerializationVisitor::EndArray(Context context) {
   if (!context || !context->field || IsAnyTyped(context->field)) {
      _names.pop_back();
      EndDataObject(context);
   }
   Comment("array end");
}

void SoapSerializationVisitor::BeginFault(Context context, const MethodFault *fault) {
   const Type *named = Named(fault->GetType());
   // The bare form is used only if wrapping is off and no element is open; a fault nested in other
   // data is wrapped whatever the option says. _faultWrapped is a stack because faults can contain
   // faults.
   if (!_wrapFaults && _names.empty()) {
      _faultWrapped.push_back(false);
      StartTag(_rootName, named, &named->GetWsdlName(), false, true, false);
      LineEnd();
      ++_depth;
      return;
   }
   _faultWrapped.push_back(true);
   const std::string *name = &_rootName;
   const Type *declared = GetAnyType();
   if (context && context->field) {
      name = &context->field->GetName();
      declared = context->field->GetType();
   } else if (context && !_names.empty()) {
      name = _names.back();
   }
   // The null type makes ResolvePrefix keep the parent's prefix. The type attribute appears only
   // where the declared type is the any type, which is also assumed when there is no field.
   StartTag(*name, nullptr, &kLocalizedMethodFault, declared->GetKind() != kKindAny, !context, !context);
   LineEnd();
   ++_depth;
   StartTag(kFaultElement, named, &named->GetWsdlName(), false, false, false);
   LineEnd();
   ++_depth;
   // The message rides on _names so that EndFault, which gets no fault, can find it. The fault
   // must therefore stay alive until then.
   _names.push_back(&fault->msg);
}

void SoapSerializationVisitor::EndFault(Context context) {
   bool wrapped = _faultWrapped.back();
   _faultWrapped.pop_back();
   if (!wrapped) {
      EndDataObject(context);
      return;
   }
   // The reference is taken before the pop. It stays valid because the stack holds only a pointer
   // to the fault's string.
   const std::string &msg = *_names.back();
   _names.pop_back();
   // Closes the inner fault element first, since the message is its sibling and not its child. The
   // last call closes the outer element.
   EndDataObject(context);
   static const std::string kLocalizedMessage = "localizedMessage";
   const std::string *prefix = _prefixes.back();
   Indent();
   Write("<", 1);
   WritePrefixed(prefix, kLocalizedMessage);
   Write(">", 1);
   Brask::Xml::EscapeText(*_writer, msg);
   Write("</", 2);
   WritePrefixed(prefix, kLocalizedMessage);
   Write(">", 1);
   LineEnd();
   EndDataObject(context);
}

void SoapSerializationVisitor::SerializeBool(Context context, bool value) {
   static const std::string kTrue = "true", kFalse = "false";
   Primitive(context, GetType<bool>(), "xsd:boolean", value ? kTrue : kFalse, TextKind::kRaw);
}

void SoapSerializationVisitor::SerializeByte(Context context, int8_t value) {
   // The byte is promoted to int here, so -5 is written as "-5" and not as a character.
   Primitive(context, GetType<int8_t>(), "xsd:byte", std::to_string(value), TextKind::kRaw);
}

void SoapSerializationVisitor::SerializeShort(Context context, int16_t value) {
   Primitive(context, GetType<int16_t>(), "xsd:short", std::to_string(value), TextKind::kRaw);
}

void SoapSerializationVisitor::SerializeInt(Context context, int32_t value) {
   Primitive(context, GetType<int32_t>(), "xsd:int", std::to_string(value), TextKind::kRaw);
}

void SoapSerializationVisitor::SerializeLong(Context context, int64_t value) {
   Primitive(context, GetType<int64_t>(), "xsd:long", std::to_string(value), TextKind::kRaw);
}

void SoapSerializationVisitor::SerializeFloat(Context context, float value) {
   Primitive(context, GetType<float>(), "xsd:float", FloatText(value, true), TextKind::kRaw);
}

void SoapSerializationVisitor::SerializeDouble(Context context, double value) {
   Primitive(context, GetType<double>(), "xsd:double", FloatText(value, false), TextKind::kRaw);
}

void SoapSerializationVisitor::SerializeString(Context context, const std::string &value) {
   Primitive(context, GetType<std::string>(), "xsd:string", value, TextKind::kEscaped);
}

void SoapSerializationVisitor::SerializeDateTime(Context context, const Brask::DateTime &value) {
   Primitive(context, GetType<Brask::DateTime>(), "xsd:dateTime", Brask::DateTime::ToStringMs(value), TextKind::kRaw);
}

void SoapSerializationVisitor::SerializeUri(Context context, const std::string &value) {
   Primitive(context, GetType<Uri>(), "xsd:anyURI", value, TextKind::kEscaped);
}

void SoapSerializationVisitor::SerializeBinary(Context context, const Binary &value) {
   std::string text;
   if (!value.empty()) {
      text.resize(Base64_EncodedLength(value.data(), value.size()) + 1);
      size_t length = 0;
      // Failure throws before anything has been written for this value, so no half-finished
      // element is left. Empty data skips the encoder and gives an empty element.
      if (!Base64_Encode(value.data(), value.size(), text.data(), text.size(), &length)) {
         throw Brask::InvalidArgumentException("Base64 encoding failed");
      }
      // Trims the text to the length the encoder reports, so spare bytes do not reach the
      // document.
      text.resize(length);
   }
   Primitive(context, GetType<Binary>(), "xsd:base64Binary", text, TextKind::kRaw);
}

void SoapSerializationVisitor::SerializePropertyPath(Context context, const std::string &value) {
   Primitive(context, GetType<PropertyPath>(), "xsd:string", value, TextKind::kEscaped);
}

void SoapSerializationVisitor::SerializeTypeName(Context context, const std::string &value) {
   // Starts from the given name and switches to the WSDL name only if the lookup finds one. An
   // exception from the lookup is swallowed, so an unknown name is written unchanged.
   const std::string *text = &value;
   try {
      const Type *type = GetTypeMap()->GetType(value);
      if (type && !type->GetWsdlName().empty()) {
         text = &type->GetWsdlName();
      }
   } catch (const std::exception &) {
   }
   Primitive(context, GetType<TypeName>(), "xsd:string", *text, TextKind::kEscaped);
}

void SoapSerializationVisitor::SerializeMethodName(Context context, const std::string &value) {
   const std::string *text = &value;
   // Splitting at the last dot keeps dotted type names whole: "a.b.run" looks up method "run" on
   // type "a.b". A name without a dot is written as given.
   size_t dot = value.rfind('.');
   if (dot != std::string::npos) {
      try {
         auto *type = dynamic_cast<const ManagedObjectType *>(GetTypeMap()->GetType(value.substr(0, dot)));
         ManagedMethod *method = type ? type->FindMethod(value.substr(dot + 1)) : nullptr;
         if (method && !method->GetWsdlName().empty()) {
            text = &method->GetWsdlName();
         }
      } catch (const std::exception &) {
      }
   }
   Primitive(context, GetType<MethodName>(), "xsd:string", *text, TextKind::kEscaped);
}

void SoapSerializationVisitor::SerializeLink(Context context, const std::string &key) {
   // Differs from TypeAttributeDue: a context without a field gets no type attribute here.
   bool typed = !context || (context->field && IsAnyTyped(context->field));
   Element(context, false, typed ? "xsd:string" : nullptr, key, TextKind::kEscaped);
}

void SoapSerializationVisitor::SerializeEnum(Context context, const EnumType *type, const std::string &name) {
   OptionalComment(context);
   const Type *named = Named(type);
   // An enum goes through StartTag and not Element because its type may need a namespace prefix,
   // which EndTag drops again. No line break follows the start tag, as it would become part of the
   // value.
   StartTag(ElementName(context), named, &named->GetWsdlName(), !TypeAttributeDue(context, named), !context, !context);
   Write(name);
   EndTag();
}

void SoapSerializationVisitor::SerializeMoRef(Context context, const MoRef *ref) {
   const std::string *name = &_rootName;
   bool typed = true;
   if (context) {
      if (!context->field || (IsAnyTyped(context->field) && context->index != -1)) {
         name = _names.empty() ? &_rootName : _names.back();
      } else {
         name = &context->field->GetName();
         // Any declared managed object type is enough to leave out the type attribute; the exact
         // class is given by the separate "type" attribute.
         typed = context->field->GetType()->GetKind() != kKindManagedObject;
      }
   }
   const Type *objectType = ref->GetObjectType() ? ref->GetObjectType() : GetMoRefType();
   _scratch = Brask::FormatToString("type=\"%1\"", Named(objectType)->GetWsdlName());
   if (_targetNotPublic) {
      const std::string &own = ref->GetServerGuid();
      // The reference's own GUID wins over the default. A placeholder such as "_" plus 14
      // characters counts as none, and if neither is real the attribute is left out.
      const std::string *guid = IsRealGuid(own) ? &own : IsRealGuid(_defaultServerGuid) ? &_defaultServerGuid : nullptr;
      if (guid) {
         Brask::ScratchStringWriter scratch(_scratch);
         scratch.Write(" serverGuid=\"", 13);
         Brask::Xml::EscapeAttributeValue(scratch, *guid);
         scratch.Write("\"", 1);
      }
   }
   OptionalComment(context);
   Indent();
   const std::string *prefix = _prefixes.empty() ? nullptr : _prefixes.back();
   Write("<", 1);
   WritePrefixed(prefix, *name);
   if (typed && !context) {
      if (_version && !_version->GetVersionId().empty()) {
         WriteLiteral(" versionId=\"");
         Write(_version->GetVersionId());
         WriteLiteral("\"");
      }
      Write(" ", 1);
      Write(_scratch);
      // A bare reference is a document of its own: it declares the schema prefix its type
      // attribute uses, so that namespace-aware readers accept it.
      SchemaDeclarations();
      const std::string &outer = prefix ? *prefix : _defaultNamespace;
      // If the surrounding namespace is the core one, declaring it as default lets the type name
      // stand unprefixed; otherwise the core prefix is declared beside it.
      if (outer == _coreNamespace) {
         Brask::Format(*_writer, " xmlns=\"urn:%1\" xsi:type=\"ManagedObjectReference\">", _coreNamespace);
      } else {
         Brask::Format(*_writer, " xmlns=\"urn:%1\"%2 xsi:type=\"%3ManagedObjectReference\">", outer, _coreDeclaration,
                       _corePrefix);
      }
   } else {
      Write(" ", 1);
      Write(_scratch);
      if (typed) {
         // With a core namespace "c1" that needs a prefix, this declares c1 and writes the type as
         // "c1:ManagedObjectReference"; otherwise both insertions are empty.
         Brask::Format(*_writer, "%1 xsi:type=\"%2ManagedObjectReference\">", _coreDeclaration, _corePrefix);
      } else {
         Write(">", 1);
      }
   }
   Brask::Xml::EscapeText(*_writer, ref->GetId());
   Write("</", 2);
   WritePrefixed(prefix, *name);
   Write(">", 1);
   LineEnd();
}

}  // namespace Pektra
