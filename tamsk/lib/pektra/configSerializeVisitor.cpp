/*
 * Turns typed object trees into path-named keys of a configuration view and rebuilds them from
 * those keys. ConfigSerializeVisitor handles the keys: it keeps a stack of paths, its Begin
 * operations push one and the matching End operations pop it, so calls must nest. ConfigRun drives
 * the reading: starting from the root type, ReadValue picks a reader by type kind, and the readers
 * for objects, arrays and dynamic values call back into it. DeserializeConfig chooses the API
 * version and builds the visitor, and Deserialize performs the run. During a run ConfigRun also
 * collects the linkable objects met so far and the required properties the version lacks, which go
 * to the filter at the end.
 */
#include "tamsk/lib/pektra/configSerializeVisitor.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/conversions.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/xmlParser.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {

// The extern declaration in the header gives this constant external linkage; a namespace-scope
// const would otherwise be local to this translation unit. The key is looked up without the
// object's prefix.
const char kConfigSerializeVersionKey[] = "_pektra_config_serialize_version";

namespace {

using FieldName = SerializeVisitor::FieldName;

// The path component for a name: element 3 becomes "e[3]", a field becomes its own name, and an
// unnamed value becomes the empty string, which PushPath takes as "stay at the same path".
std::string Component(const FieldName *name) {
   if (name == nullptr || name->kind == 0) {
      return {};
   }
   if (name->kind == 1) {
      return "e[" + std::to_string(name->index) + "]";
   }
   return name->name;
}

// The last key component of a value that has no keys of its own below it. An unnamed value still
// needs a leaf, so under the path "/cfg/x" it is stored at "/cfg/x/_value", while element 0 is
// stored at "/cfg/x/e[0]".
std::string Leaf(const FieldName *name) {
   if (name == nullptr || name->kind == 0) {
      return "_value";
   }
   return Component(name);
}

// The shortest text that reads back to the same value of its own type: "%g" would turn 1234567.0
// into 1.23457e+06 and lose digits.
template <class T>
std::string ShortestText(T value) {
   // The shortest form of a float or double, with sign, point and exponent, fits well within this
   // buffer, so the error code of to_chars is not looked at.
   char buffer[64];
   std::to_chars_result written = std::to_chars(buffer, buffer + sizeof buffer, value);
   std::string text(buffer, written.ptr);
   // Shortest text is only guaranteed to read back when parsed directly as the same type. Parsing
   // a float's text as double and then narrowing rounds twice, which can land on a neighbouring
   // float. NaN is unequal to itself, so the value == value test keeps it out of the longer form.
   if constexpr (std::is_same_v<T, float>) {
      // The reader goes through double: keep every digit a float needs when that rounds elsewhere.
      if (static_cast<float>(std::strtod(text.c_str(), nullptr)) != value && value == value) {
         written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 9);
         text.assign(buffer, written.ptr);
      }
   }
   return text;
}

// Two lower-case hex digits per byte, a space after every fourth byte but the last.
std::string HexBytes(const Binary &bytes) {
   std::string text;
   text.reserve(bytes.size() * 2 + bytes.size() / 4);
   // Two hex digits and the terminating zero.
   char pair[3];
   for (size_t i = 0; i < bytes.size(); ++i) {
      std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
      text += pair;
      // Five bytes 01 02 03 04 05 give "01020304 05", while four bytes give "01020304" with no
      // trailing space, because the second condition asks for a byte still to come.
      if (i % 4 == 3 && i + 1 < bytes.size()) {
         text += ' ';
      }
   }
   return text;
}

}  // namespace

ConfigSerializeVisitor::ConfigSerializeVisitor(bool serializing, Brask::Service::Config::View *view,
                                               const std::string &prefix, bool includeServerGuid)
    : _serializing(serializing), _view(view), _prefix(prefix), _includeServerGuid(includeServerGuid) {
   Reset();
}

ConfigSerializeVisitor::~ConfigSerializeVisitor() = default;

// Seeds the stack with the prefix, so Key can use the top entry without a check. Going through
// PushPath normalizes the prefix: "cfg" becomes "/cfg", "/cfg" stays as it is, and an empty prefix
// gives an empty root whose type key is "/_type".
void ConfigSerializeVisitor::Reset() {
   _paths.clear();
   PushPath(_prefix);
}

// Entries are full paths, not single components, so the top alone is enough to build a key. An
// empty component pushes a copy of the top: unnamed values add nothing to the path, yet the pop
// that follows stays balanced.
void ConfigSerializeVisitor::PushPath(const std::string &component) {
   std::string top = _paths.empty() ? std::string() : _paths.back();
   if (component.empty() || component[0] == '/') {
      _paths.push_back(top + component);
   } else {
      _paths.push_back(top + "/" + component);
   }
}

// The bottom entry, the prefix, is never removed, which keeps _paths.back() valid in Key. An
// exception thrown between a push and its pop leaves the deeper path on the stack.
void ConfigSerializeVisitor::PopPath() {
   if (_paths.size() > 1) {
      _paths.pop_back();
   }
}

std::string ConfigSerializeVisitor::Key(const std::string &leaf) const { return _paths.back() + "/" + leaf; }

bool ConfigSerializeVisitor::ReadText(const std::string &leaf, std::string &out) {
   return _view->GetString(Key(leaf), out);
}

void ConfigSerializeVisitor::WriteText(const std::string &leaf, const std::string &text) {
   _view->SetString(Key(leaf), text);
}

void ConfigSerializeVisitor::WriteTypeName(const Type *type) { WriteText("_type", type->GetQualifiedName()); }

// Pushes no path: the root's type sits directly under the prefix. A root object is then begun with
// an unnamed field, so BeginDataObject reads the same "_type" key a second time.
void ConfigSerializeVisitor::BeginSerialize(const FieldName *, const Type **type, bool *present) {
   TypeAtPath(type, present);
}

// When reading, an absent "_type" leaves *type as the caller set it, so callers must look at
// *present before using it.
void ConfigSerializeVisitor::TypeAtPath(const Type **type, bool *present) {
   if (_serializing) {
      if (*present) {
         WriteTypeName(*type);
      }
      return;
   }
   std::string text;
   *present = ReadText("_type", text);
   if (*present) {
      *type = GetTypeMap()->GetType(text);
   }
}

void ConfigSerializeVisitor::EndSerialize(const FieldName *, const Type *) {}

// On entry *type is the expected type and, when reading, becomes the stored type if that is the
// same or derived. The path is pushed before any return, so EndDataObject has to be called for an
// absent object as well.
void ConfigSerializeVisitor::BeginDataObject(const FieldName *name, const Type **type, bool *present) {
   PushPath(Component(name));
   if (_serializing) {
      if (*present) {
         WriteTypeName(*type);
      }
      return;
   }
   std::string text;
   ReadText("_type", text);
   // A missing "_type" and an empty one both mean that there is no object here.
   if (text.empty()) {
      *present = false;
      return;
   }
   const DataObjectType *found = Brask::NarrowToType<const DataObjectType>(GetTypeMap()->GetType(text));
   // The stored type may be more derived than the expected one but not unrelated to it; otherwise
   // the properties read later would belong to a different class than the field can hold.
   if (!found->IsA(*type)) {
      throw Brask::TypeMismatchException(found->GetQualifiedName());
   }
   *type = found;
   *present = true;
}

void ConfigSerializeVisitor::EndDataObject(const FieldName *, const Type *) { PopPath(); }

// The path is pushed even when no array is stored, so EndArray must follow in that case too. The
// type text is the item type's name with "[]" appended, and reading compares it exactly: an array
// stored under a derived item type's name is refused.
void ConfigSerializeVisitor::BeginArray(const FieldName *name, const Type *itemType, int32_t *length) {
   PushPath(Component(name));
   std::string arrayName = itemType->GetQualifiedName() + "[]";
   if (_serializing) {
      WriteText("_type", arrayName);
      _view->SetInt(Key("_length"), *length);
      return;
   }
   // A missing "_length" reads as length 0 and skips the type check, so the form does not tell an
   // absent array from an empty one.
   if (!_view->GetInt(Key("_length"), *length)) {
      *length = 0;
      return;
   }
   std::string text;
   ReadText("_type", text);
   if (text != arrayName) {
      throw Brask::TypeMismatchException(arrayName);
   }
}

void ConfigSerializeVisitor::EndArray(const FieldName *, const Type *) { PopPath(); }

// Pushes the field's path and reads the dynamic type there. The value itself is then visited
// without a name: a number in field "x" under "/cfg" has its type at "/cfg/x/_type" and its text
// at "/cfg/x/_value".
void ConfigSerializeVisitor::BeginAny(const FieldName *name, const Type **type, bool *present) {
   PushPath(Component(name));
   TypeAtPath(type, present);
}

void ConfigSerializeVisitor::EndAny(const FieldName *, const Type *) { PopPath(); }

void ConfigSerializeVisitor::VisitBool(const FieldName *name, bool *value, bool *present) {
   if (_serializing) {
      if (*present) {
         _view->SetBool(Key(Leaf(name)), *value);
      }
      return;
   }
   *present = _view->GetBool(Key(Leaf(name)), *value);
}

template <class T>
void ConfigSerializeVisitor::VisitNarrowInt(const FieldName *name, T *value, bool *present) {
   // Works in 32 bits because the view is accessed through its 32-bit calls. For an int8_t, a
   // stored 127 is accepted and a stored 300 throws instead of turning into 44.
   int32_t wide = *value;
   if (_serializing) {
      if (*present) {
         _view->SetInt(Key(Leaf(name)), wide);
      }
      return;
   }
   *present = _view->GetInt(Key(Leaf(name)), wide);
   // The range check must not run for an absent value, and *value keeps what the caller put there.
   if (!*present) {
      return;
   }
   // A value the field cannot hold is refused rather than cut to its low bits.
   if (wide < std::numeric_limits<T>::min() || wide > std::numeric_limits<T>::max()) {
      throw Brask::NumberRangeException();
   }
   *value = static_cast<T>(wide);
}

void ConfigSerializeVisitor::VisitByte(const FieldName *name, int8_t *value, bool *present) {
   VisitNarrowInt(name, value, present);
}

void ConfigSerializeVisitor::VisitShort(const FieldName *name, int16_t *value, bool *present) {
   VisitNarrowInt(name, value, present);
}

void ConfigSerializeVisitor::VisitInt(const FieldName *name, int32_t *value, bool *present) {
   if (_serializing) {
      if (*present) {
         _view->SetInt(Key(Leaf(name)), *value);
      }
      return;
   }
   *present = _view->GetInt(Key(Leaf(name)), *value);
}

void ConfigSerializeVisitor::VisitLong(const FieldName *name, int64_t *value, bool *present) {
   if (_serializing) {
      if (*present) {
         _view->SetLong(Key(Leaf(name)), *value);
      }
      return;
   }
   *present = _view->GetLong(Key(Leaf(name)), *value);
}

// Written as text so that ShortestText controls the digits, but read through the view's double
// access.
void ConfigSerializeVisitor::VisitFloat(const FieldName *name, float *value, bool *present) {
   if (_serializing) {
      if (*present) {
         _view->SetString(Key(Leaf(name)), ShortestText(*value));
      }
      return;
   }
   // Starts from the current value because the assignment back to *value runs whether or not the
   // leaf was found.
   double wide = *value;
   *present = _view->GetDouble(Key(Leaf(name)), wide);
   *value = static_cast<float>(wide);
}

void ConfigSerializeVisitor::VisitDouble(const FieldName *name, double *value, bool *present) {
   if (_serializing) {
      if (*present) {
         _view->SetString(Key(Leaf(name)), ShortestText(*value));
      }
      return;
   }
   *present = _view->GetDouble(Key(Leaf(name)), *value);
}

void ConfigSerializeVisitor::VisitString(const FieldName *name, std::string *value, bool *present) {
   if (_serializing) {
      if (*present) {
         WriteText(Leaf(name), *value);
      }
      return;
   }
   *present = ReadText(Leaf(name), *value);
}

void ConfigSerializeVisitor::VisitText(const FieldName *name, std::string *value, bool *present) {
   VisitString(name, value, present);
}

void ConfigSerializeVisitor::VisitDateTime(const FieldName *name, Brask::DateTime *value, bool *present) {
   if (_serializing) {
      if (*present) {
         WriteText(Leaf(name), Brask::DateTime::ToStringMs(*value));
      }
      return;
   }
   std::string text;
   *present = ReadText(Leaf(name), text);
   // Parsing is limited to a leaf that was found, so an absent date leaves *value alone and no
   // empty text reaches Parse.
   if (*present) {
      *value = Brask::DateTime::Parse(text);
   }
}

void ConfigSerializeVisitor::VisitUri(const FieldName *name, std::string *value, bool *present) {
   if (_serializing) {
      if (*present) {
         WriteText(Leaf(name), *value);
      }
      return;
   }
   std::string text;
   *present = ReadText(Leaf(name), text);
   *value = text;
}

void ConfigSerializeVisitor::VisitBinary(const FieldName *name, Binary *value, bool *present) {
   if (_serializing) {
      if (*present) {
         WriteText(Leaf(name), HexBytes(*value));
      }
      return;
   }
   std::string text;
   *present = ReadText(Leaf(name), text);
   Brask::HexDecode(text, *value);
}

// A reference has no Begin and End pair: this operation pushes and pops its own path, and both
// directions must reach a PopPath. Called without a name, it reads at the path that BeginAny
// pushed, where "_type" already names the managed type.
void ConfigSerializeVisitor::VisitMoRef(const FieldName *name, std::string *typeName, std::string *id,
                                        std::string *serverGuid, bool *present) {
   PushPath(Component(name));
   if (_serializing) {
      if (*present) {
         WriteText("_type", *typeName);
         WriteText("moid", *id);
         if (_includeServerGuid) {
            WriteText("serverGuid", *serverGuid);
         }
      }
      PopPath();
      return;
   }
   *present = ReadText("_type", *typeName);
   if (*present) {
      *present = ReadText("moid", *id);
      // The type and "moid" are both needed for a reference to count as present. A missing
      // "serverGuid" does not make it absent; ReadMoRef can fall back to a default identity.
      if (*present && _includeServerGuid) {
         ReadText("serverGuid", *serverGuid);
      }
   }
   // Clears a half-read reference, such as a type without "moid", so the caller does not see a
   // type name next to a false flag.
   if (!*present) {
      typeName->clear();
      id->clear();
      if (_includeServerGuid) {
         serverGuid->clear();
      }
   }
   PopPath();
}

// Works like VisitMoRef, with the linked object's key in place of the identifier: both keys must
// exist, and both outputs are cleared when either is missing.
void ConfigSerializeVisitor::VisitLink(const FieldName *name, std::string *typeName, std::string *key, bool *present) {
   PushPath(Component(name));
   if (_serializing) {
      if (*present) {
         WriteText("_type", *typeName);
         WriteText("_key", *key);
      }
      PopPath();
      return;
   }
   *present = ReadText("_type", *typeName);
   if (*present) {
      *present = ReadText("_key", *key);
   }
   if (!*present) {
      typeName->clear();
      key->clear();
   }
   PopPath();
}

// ---------------------------------------------------------------------------------------------
// The reading walk

namespace {

[[noreturn]] void ThrowInvalidType(const std::string &name) {
   Brask::Ref<Fault::InvalidType> fault(new Fault::InvalidType());
   fault->argument = name;
   fault->ThrowFault();
}

// More elements than this cannot come from a document the configuration parser accepts, each
// element being at least one node of it; a larger count is a damaged form.
int32_t MaxArrayLength() { return static_cast<int32_t>(Brask::Xml::XMLDocLimits().maxNodes); }

FieldName Named(const std::string &name) { return FieldName{2, name, -1}; }
FieldName Element(int32_t index) { return FieldName{1, std::string(), index}; }
// Used for the root and for a value inside a dynamic field. It adds no path component and gives a
// primitive the leaf "_value".
const FieldName kUnnamed{0, std::string(), -1};

// The field name for error messages; elements and unnamed values yield an empty string.
std::string NameText(const FieldName *name) { return name != nullptr && name->kind == 2 ? name->name : std::string(); }

// The visitor operation of each value class.
void VisitOf(SerializeVisitor *v, const FieldName *n, bool &x, bool &p) { v->VisitBool(n, &x, &p); }
// Parameters are non-const references, so overload resolution cannot convert between number types:
// an int8_t binds to this overload and not to the int32_t one. A new value class needs an overload
// here and one of SetOf.
void VisitOf(SerializeVisitor *v, const FieldName *n, int8_t &x, bool &p) { v->VisitByte(n, &x, &p); }
void VisitOf(SerializeVisitor *v, const FieldName *n, int16_t &x, bool &p) { v->VisitShort(n, &x, &p); }
void VisitOf(SerializeVisitor *v, const FieldName *n, int32_t &x, bool &p) { v->VisitInt(n, &x, &p); }
void VisitOf(SerializeVisitor *v, const FieldName *n, int64_t &x, bool &p) { v->VisitLong(n, &x, &p); }
void VisitOf(SerializeVisitor *v, const FieldName *n, float &x, bool &p) { v->VisitFloat(n, &x, &p); }
void VisitOf(SerializeVisitor *v, const FieldName *n, double &x, bool &p) { v->VisitDouble(n, &x, &p); }
void VisitOf(SerializeVisitor *v, const FieldName *n, std::string &x, bool &p) { v->VisitString(n, &x, &p); }
void VisitOf(SerializeVisitor *v, const FieldName *n, Brask::DateTime &x, bool &p) { v->VisitDateTime(n, &x, &p); }
void VisitOf(SerializeVisitor *v, const FieldName *n, Uri &x, bool &p) { v->VisitUri(n, &x.text, &p); }
void VisitOf(SerializeVisitor *v, const FieldName *n, Binary &x, bool &p) { v->VisitBinary(n, &x, &p); }
template <uint32_t K>
void VisitOf(SerializeVisitor *v, const FieldName *n, TextValue<K> &x, bool &p) {
   v->VisitString(n, &x.text, &p);
}

// The property setter of each value class.
void SetOf(const DataProperty *f, DataObject *o, bool x) { f->SetBool(o, x); }
void SetOf(const DataProperty *f, DataObject *o, int8_t x) { f->SetByte(o, x); }
void SetOf(const DataProperty *f, DataObject *o, int16_t x) { f->SetShort(o, x); }
void SetOf(const DataProperty *f, DataObject *o, int32_t x) { f->SetInt(o, x); }
void SetOf(const DataProperty *f, DataObject *o, int64_t x) { f->SetLong(o, x); }
void SetOf(const DataProperty *f, DataObject *o, float x) { f->SetFloat(o, x); }
void SetOf(const DataProperty *f, DataObject *o, double x) { f->SetDouble(o, x); }
void SetOf(const DataProperty *f, DataObject *o, const std::string &x) { f->SetString(o, x); }
void SetOf(const DataProperty *f, DataObject *o, const Brask::DateTime &x) { f->SetDateTime(o, x); }
void SetOf(const DataProperty *f, DataObject *o, const Uri &x) { f->SetUri(o, x); }
void SetOf(const DataProperty *f, DataObject *o, const Binary &x) { f->SetBinary(o, x); }
template <uint32_t K>
void SetOf(const DataProperty *f, DataObject *o, const TextValue<K> &x) {
   f->SetString(o, x.text);
}

// Calls fn with the value class of a primitive kind (1 to 14); false for every other kind.
template <class Fn>
bool WithValueClass(uint32_t kind, Fn &&fn) {
   // The argument given to fn carries a type and no data. Callers pass a generic lambda and
   // recover the class with decltype(type)::type. The result says that the kind was handled, not
   // that a value was found.
   switch (kind) {
   case kKindBool:
      fn(std::type_identity<bool>{});
      return true;
   case kKindByte:
      fn(std::type_identity<int8_t>{});
      return true;
   case kKindShort:
      fn(std::type_identity<int16_t>{});
      return true;
   case kKindInt:
      fn(std::type_identity<int32_t>{});
      return true;
   case kKindLong:
      fn(std::type_identity<int64_t>{});
      return true;
   case kKindFloat:
      fn(std::type_identity<float>{});
      return true;
   case kKindDouble:
      fn(std::type_identity<double>{});
      return true;
   case kKindString:
      fn(std::type_identity<std::string>{});
      return true;
   case kKindDateTime:
      fn(std::type_identity<Brask::DateTime>{});
      return true;
   case kKindUri:
      fn(std::type_identity<Uri>{});
      return true;
   case kKindBinary:
      fn(std::type_identity<Binary>{});
      return true;
   case kKindTypeName:
      fn(std::type_identity<TypeName>{});
      return true;
   case kKindMethodName:
      fn(std::type_identity<MethodName>{});
      return true;
   case kKindPropertyPath:
      fn(std::type_identity<PropertyPath>{});
      return true;
   default:
      return false;
   }
}

// One reading run. It asks the visitor for values in the order the types dictate and holds no path
// itself, so each reader must close what it opened on the visitor before returning normally. Its
// state belongs to a single document and must not be carried into another run.
class ConfigRun {
public:
   ConfigRun(SerializeVisitor *visitor, const Version *version, const std::string *defaultServerGuid)
       : _visitor(visitor), _version(version), _defaultServerGuid(defaultServerGuid) {}

   MissingFieldList &Missing() { return _missing; }

   void ReadValue(const FieldName *name, const Type *declared, Brask::Ref<Any> &result);

private:
   void ReadAny(const FieldName *name, bool referenceOnly, Brask::Ref<Any> &result);
   const Type *TypeInVersion(const Type *type) const;
   void ReadDataObject(const FieldName *name, const DataObjectType *declared, bool linkable, Brask::Ref<Any> &result);
   void ReadProperties(const FieldName *name, const DataObjectType *type, DataObject *object, bool linkable,
                       const std::string &key);
   void ReadProperty(const FieldName *name, DataObject *object, const DataProperty *property, bool linkable,
                     const std::string &key);
   template <class T>
   bool ReadRequiredField(const DataProperty *property, const std::string &fieldName, T &value);
   void ReadArray(const FieldName *name, const Type *item, Brask::Ref<Any> &result);
   void ReadLinkArray(const FieldName *name, const Type *item, Brask::Ref<Any> &result);
   void ReadLinkableArray(const FieldName *name, const Type *item, Brask::Ref<Any> &result);
   void ReadMoRef(const FieldName *name, Brask::Ref<Any> &result);
   bool ReadLink(const FieldName *name, const DataObjectType *linked, std::string &key);
   int32_t BeginArray(const FieldName *name, const Type *item);
   template <class T>
   void ReadTypedArray(const FieldName *name, const Type *item, Brask::Ref<Any> &result);
   template <class Element>
   void ReadObjectArray(const FieldName *name, const Type *item, Brask::Ref<Any> array, Element readElement,
                        Brask::Ref<Any> &result);

   SerializeVisitor *_visitor;
   // Linkable objects by type name and key: a type "T" with key "k1" is stored as "T:k1". The type
   // is part of the entry because two types may use the same key.
   std::map<std::string, Brask::Ref<DataObject>> _linkables;
   // Null switches off both the lowering of types and the skipping of properties.
   const Version *_version;
   const std::string *_defaultServerGuid;
   // Required properties that were skipped because the version lacks them, each with a counted
   // reference to its object. Deserialize hands the list to the filter after the walk.
   MissingFieldList _missing;
};

// Replaces a type by the ancestor that FindAncestor finds for the version; without one, the value
// cannot be expressed in that version and the run stops.
const Type *ConfigRun::TypeInVersion(const Type *type) const {
   if (_version == nullptr) {
      return type;
   }
   const Type *found = Type::FindAncestor(type, _version);
   if (found == nullptr) {
      throw Brask::TypeMismatchException(type->GetQualifiedName());
   }
   return found;
}

// Reads one primitive field and returns whether it was there. It throws only when a property is
// given and is not optional, so false means an absent optional field, or an absent field read with
// a null property.
template <class T>
bool ConfigRun::ReadRequiredField(const DataProperty *property, const std::string &fieldName, T &value) {
   FieldName name = Named(fieldName);
   bool present = false;
   VisitOf(_visitor, &name, value, present);
   if (!present && property != nullptr && !property->IsOptional()) {
      throw Brask::NotInitializedException(
         "Not initialized: " + property->GetType()->GetQualifiedName() + " " + fieldName,
         property->GetType()->GetQualifiedName(), fieldName);
   }
   return present;
}

// Reads a value of any kind as a boxed object. An absent primitive sets result to null, whereas an
// absent enumeration or dynamic value leaves it untouched, so callers should pass a fresh, empty
// reference.
void ConfigRun::ReadValue(const FieldName *name, const Type *declared, Brask::Ref<Any> &result) {
   const Type *t = TypeInVersion(declared);
   uint32_t kind = t->GetKind();
   if (WithValueClass(kind, [&](auto type) {
          using T = typename decltype(type)::type;
          T value{};
          bool present = false;
          VisitOf(_visitor, name, value, present);
          result = present ? Box<T>(value) : nullptr;
       })) {
      return;
   }
   switch (kind) {
   case kKindEnum: {
      const EnumType *e = Brask::NarrowToType<const EnumType>(t);
      std::string text;
      bool present = false;
      _visitor->VisitString(name, &text, &present);
      if (!present) {
         return;
      }
      // The conversion error is replaced by one that names the enumeration and the field, for
      // example "Color.shade" for type Color in field shade. For an array element the part after
      // the dot is empty.
      try {
         e->CreateValue(text, result);
      } catch (const Brask::InvalidArgumentException &) {
         throw Brask::InvalidArgumentException(e->GetQualifiedName() + "." + NameText(name));
      }
      return;
   }
   case kKindDataObject:
   case kKindFault:
      return ReadDataObject(name, Brask::NarrowToType<const DataObjectType>(t), false, result);
   case kKindManagedObject: {
      Brask::Ref<Any> ref;
      ReadMoRef(name, ref);
      result = ref;
      return;
   }
   case kKindArray:
      return ReadArray(name, Brask::NarrowToType<const ArrayType>(t)->GetItemType(), result);
   case kKindAny:
      return ReadAny(name, false, result);
   default:
      PEKTRA_NOT_REACHED();
   }
}

// Reads a value whose type is stored beside it. An absent value leaves result untouched, and
// EndAny is still called so that the pushed path is removed.
void ConfigRun::ReadAny(const FieldName *name, bool referenceOnly, Brask::Ref<Any> &result) {
   const Type *dynamic = nullptr;
   bool present = false;
   _visitor->BeginAny(name, &dynamic, &present);
   if (present) {
      // A reference field whose form names a data type would otherwise read a whole object into it.
      if (referenceOnly && dynamic->GetKind() != kKindManagedObject) {
         ThrowInvalidType(dynamic->GetQualifiedName());
      }
      // The path already includes the field's name from BeginAny, so passing the name again would
      // add it twice.
      ReadValue(&kUnnamed, dynamic, result);
   }
   _visitor->EndAny(name, dynamic);
}

void ConfigRun::ReadDataObject(const FieldName *name, const DataObjectType *declared, bool linkable,
                               Brask::Ref<Any> &result) {
   // The lowered type serves as the expected type and as the fallback when nothing is stored. The
   // stored "_type" decides the class that is created, and ReadProperties leaves out the
   // properties the version does not have.
   const DataObjectType *inVersion = Brask::NarrowToType<const DataObjectType>(TypeInVersion(declared));
   const Type *found = inVersion;
   bool present = false;
   _visitor->BeginDataObject(name, &found, &present);
   const DataObjectType *actual = Brask::NarrowToType<const DataObjectType>(found);
   if (!actual->IsA(declared)) {
      throw Brask::TypeMismatchException(declared->GetQualifiedName());
   }
   if (!present) {
      result = nullptr;
      // The object's path was pushed although nothing was found, so it has to be closed here as
      // well.
      _visitor->EndDataObject(name, actual);
      return;
   }
   std::string key;
   std::string tableKey;
   Brask::Ref<DataObject> object;
   if (linkable) {
      // The key has to be known before an object is created, since it decides whether an existing
      // one is reused. An empty key is refused: it would make all keyless objects of a type share
      // one table entry.
      bool hasKey = ReadRequiredField(actual->FindProperty("key"), "key", key);
      if (!hasKey || key.empty()) {
         throw Brask::NotInitializedException("Not initialized: string key", "string", "key");
      }
      tableKey = actual->GetQualifiedName() + ":" + key;
      auto shared = _linkables.find(tableKey);
      // A second occurrence of the same type and key yields the same object, not a copy. Its
      // properties are read again below and overwrite those from the first occurrence.
      if (shared != _linkables.end()) {
         object = shared->second;
      }
   }
   if (!object) {
      actual->CreateInstance(object);
      // Registered before its properties are read, so a nested occurrence of the same type and key
      // finds this object instead of creating another.
      if (linkable) {
         _linkables[tableKey] = object;
      }
   }
   // Set before the properties are read, so the caller keeps the partly filled object if one of
   // them throws.
   result = object.GetPtr();
   ReadProperties(name, actual, object.GetPtr(), linkable, key);
   _visitor->EndDataObject(name, actual);
}

void ConfigRun::ReadProperties(const FieldName *name, const DataObjectType *type, DataObject *object, bool linkable,
                               const std::string &key) {
   for (const DataProperty *p : type->GetPropertyList()) {
      // A property unknown to the version is not read even if the view has a key for it. An
      // optional one is dropped silently; a required one is recorded so that the filter learns
      // which object has the gap.
      if (_version != nullptr && !p->IsCompatible(_version)) {
         if (!p->IsOptional()) {
            _missing.push_back({p, Brask::Ref<DataObject>(object)});
         }
         continue;
      }
      ReadProperty(name, object, p, linkable, key);
   }
   // A fault's message is read apart from its property list. The null property makes it optional:
   // without a stored "msg" the message becomes empty.
   if (type->GetKind() == kKindFault) {
      std::string message;
      ReadRequiredField(nullptr, "msg", message);
      Brask::NarrowToType<MethodFault>(object)->msg = message;
   }
}

// Reads one property and stores it in the object. Strings, enumerations and other primitives are
// handled in their cases and return; links and linkable values also store and return there. The
// remaining kinds break out to the common check for a missing value after the switch.
void ConfigRun::ReadProperty(const FieldName *owner, DataObject *o, const DataProperty *p, bool linkable,
                             const std::string &key) {
   const std::string &n = p->GetName();
   FieldName name = Named(n);
   uint32_t kind = p->GetType()->GetKind();
   Brask::Ref<Any> value;
   switch (kind) {
   case kKindString:
      // A link property is held as a string, the key, while its declared type is the linked
      // object's type; that is why GetDeclaredType is used here. An absent link leaves the
      // property unset, without an exception even if it is required.
      if (p->IsLink()) {
         std::string linked;
         if (ReadLink(&name, Brask::NarrowToType<const DataObjectType>(p->GetDeclaredType()), linked)) {
            p->SetString(o, linked);
         }
      } else if (linkable && n == "key") {
         p->SetString(o, key);
      } else {
         std::string text;
         if (ReadRequiredField(p, n, text)) {
            p->SetString(o, text);
         }
      }
      return;
   case kKindEnum: {
      std::string text;
      if (ReadRequiredField(p, n, text)) {
         p->SetEnum(o, text);
      }
      return;
   }
   case kKindDataObject:
      // A linkable object goes straight to ReadDataObject, because ReadValue would read it as an
      // ordinary object and bypass the shared table. A null result is stored as null.
      if (p->IsLinkable()) {
         ReadDataObject(&name, Brask::NarrowToType<const DataObjectType>(p->GetType()), true, value);
         p->SetAny(o, value.GetPtr());
         return;
      }
      ReadValue(&name, p->GetType(), value);
      break;
   // Each array reader produces an array object even when nothing is stored, so an absent array
   // property ends up as an empty array and not as null.
   case kKindArray:
      if (p->IsLink()) {
         ReadLinkArray(&name, Brask::NarrowToType<const ArrayType>(p->GetDeclaredType())->GetItemType(), value);
         p->SetAny(o, value.GetPtr());
         return;
      }
      if (p->IsLinkable()) {
         ReadLinkableArray(&name, Brask::NarrowToType<const ArrayType>(p->GetType())->GetItemType(), value);
         p->SetAny(o, value.GetPtr());
         return;
      }
      ReadValue(&name, p->GetType(), value);
      break;
   case kKindAny:
   case kKindFault:
   case kKindManagedObject:
      // The value's own type comes from its "_type"; a reference keeps its managed type there.
      ReadAny(&name, kind == kKindManagedObject, value);
      break;
   default:
      if (!WithValueClass(kind, [&](auto type) {
             using T = typename decltype(type)::type;
             T read{};
             if (ReadRequiredField(p, n, read)) {
                SetOf(p, o, read);
             }
          })) {
         PEKTRA_NOT_REACHED();
      }
      return;
   }
   // Here a null value means that nothing was stored: an optional property is set to null
   // explicitly, and a required one ends the run.
   if (value) {
      p->SetAny(o, value.GetPtr());
   } else if (p->IsOptional()) {
      p->SetAny(o, nullptr);
   } else {
      const std::string &typeName = p->GetType()->GetQualifiedName();
      std::string where = NameText(owner);
      throw Brask::NotInitializedException("Not initialized: " + typeName + " " + where, typeName, where);
   }
}

// The length comes from stored text, so it is checked before any loop uses it: -1 or a count above
// MaxArrayLength throws. The visitor's path is already pushed when that happens.
int32_t ConfigRun::BeginArray(const FieldName *name, const Type *item) {
   int32_t length = 0;
   _visitor->BeginArray(name, item, &length);
   if (length < 0 || length > MaxArrayLength()) {
      throw Brask::NumberRangeException();
   }
   return length;
}

template <class T>
void ConfigRun::ReadTypedArray(const FieldName *name, const Type *item, Brask::Ref<Any> &result) {
   int32_t length = BeginArray(name, item);
   // Room grows with what is read: a length alone never decides how much memory is taken.
   Brask::Ref<Array<T>> array(new Array<T>());
   for (int32_t e = 0; e < length; ++e) {
      // A missing element is appended with its default value, so later elements keep their
      // positions: with length 3 and no "e[1]", strings "a" and "c" give "a", "" and "c".
      T value{};
      bool present = false;
      FieldName element = Element(e);
      VisitOf(_visitor, &element, value, present);
      array->Append(value);
   }
   result = array.GetPtr();
   _visitor->EndArray(name, item);
}

// The shared loop for arrays whose elements are objects. The caller supplies the array instance,
// which fixes its element class, and the function that reads one element.
template <class ReadElement>
void ConfigRun::ReadObjectArray(const FieldName *name, const Type *item, Brask::Ref<Any> array, ReadElement readElement,
                                Brask::Ref<Any> &result) {
   int32_t length = BeginArray(name, item);
   DataArrayBase *items = Brask::NarrowToType<DataArrayBase>(array.GetPtr());
   for (int32_t e = 0; e < length; ++e) {
      FieldName element = Element(e);
      // Must be a new reference for each element. ReadValue may leave it untouched when an element
      // is absent, and a reference kept across rounds would then repeat the previous element.
      Brask::Ref<Any> value;
      readElement(&element, value);
      items->AppendAny(value.GetPtr());
   }
   result = array;
   _visitor->EndArray(name, item);
}

// Reads an array in one of three ways: primitives directly, enumerations through their names, and
// the rest element by element through ReadValue.
void ConfigRun::ReadArray(const FieldName *name, const Type *declaredItem, Brask::Ref<Any> &result) {
   const Type *item = TypeInVersion(declaredItem);
   uint32_t kind = item->GetKind();
   if (WithValueClass(kind, [&](auto type) { ReadTypedArray<typename decltype(type)::type>(name, item, result); })) {
      return;
   }
   if (kind == kKindEnum) {
      const EnumType *e = Brask::NarrowToType<const EnumType>(item);
      Brask::Ref<Any> names;
      // Values are read as strings, but item is still the enumeration, so the stored array type is
      // compared with the enumeration's name plus "[]". The names are then converted in a single
      // step.
      ReadTypedArray<std::string>(name, item, names);
      try {
         e->FromNameArray(names.GetPtr(), result);
      } catch (const Brask::InvalidArgumentException &) {
         throw Brask::InvalidArgumentException(e->GetQualifiedName() + "." + NameText(name));
      }
      return;
   }
   Brask::Ref<Any> array;
   if (kind == kKindAny) {
      array = new DataArray<Any>();
   } else if (kind == kKindManagedObject) {
      array = new DataArray<MoRef>();
   } else {
      // The item type creates its own array, so the array's class matches the declared items even
      // when some elements are of derived types.
      Brask::NarrowToType<const DataObjectType>(item)->CreateArrayInstance(array);
   }
   ReadObjectArray(
      name, item, array, [&](const FieldName *element, Brask::Ref<Any> &value) { ReadValue(element, item, value); },
      result);
}

// Collects the keys of the linked objects into a string array; the type names are checked by
// ReadLink and then dropped.
void ConfigRun::ReadLinkArray(const FieldName *name, const Type *declaredItem, Brask::Ref<Any> &result) {
   const Type *item = TypeInVersion(declaredItem);
   const DataObjectType *linked = Brask::NarrowToType<const DataObjectType>(item);
   int32_t length = BeginArray(name, item);
   Brask::Ref<Array<std::string>> keys(new Array<std::string>());
   for (int32_t e = 0; e < length; ++e) {
      FieldName element = Element(e);
      std::string key;
      // The return value is not needed: an absent link leaves key empty, and appending it keeps
      // the other keys at their indexes.
      ReadLink(&element, linked, key);
      keys->Append(key);
   }
   result = keys.GetPtr();
   _visitor->EndArray(name, item);
}

// Elements pass through the table of linkable objects, so an object that appears in two such
// arrays with the same type and key is one shared instance.
void ConfigRun::ReadLinkableArray(const FieldName *name, const Type *item, Brask::Ref<Any> &result) {
   const DataObjectType *type = Brask::NarrowToType<const DataObjectType>(item);
   Brask::Ref<Any> array;
   type->CreateArrayInstance(array);
   ReadObjectArray(
      name, item, array,
      [&](const FieldName *element, Brask::Ref<Any> &value) { ReadDataObject(element, type, true, value); }, result);
}

void ConfigRun::ReadMoRef(const FieldName *name, Brask::Ref<Any> &result) {
   std::string typeName, id, serverGuid;
   bool present = false;
   _visitor->VisitMoRef(name, &typeName, &id, &serverGuid, &present);
   // A reference whose type and identifier are both empty counts as null, like one that was not
   // stored.
   if (!present || (typeName.empty() && id.empty())) {
      result = nullptr;
      return;
   }
   const Type *type = GetTypeMap()->GetType(typeName);
   // The type name comes from the stored form and could name a data type; it is refused before a
   // reference is built on it.
   if (type->GetKind() != kKindManagedObject || dynamic_cast<const ManagedObjectType *>(type) == nullptr) {
      ThrowInvalidType(typeName);
   }
   // An identity stored with the reference wins over the default: "g2" stays "g2", while an empty
   // one becomes the default "g1" if that was given. When the visitor does not read "serverGuid",
   // the string stays empty and the default applies.
   const std::string &guid = !serverGuid.empty() || _defaultServerGuid == nullptr ? serverGuid : *_defaultServerGuid;
   Brask::Ref<MoRef> ref;
   MoRef::GetWithServerGuid(ref, type, id, guid);
   result = ref.GetPtr();
}

// Returns true when a link is stored and its type fits. The linked object is neither looked up nor
// required to exist: only its type name is checked here, and key passes through as read.
bool ConfigRun::ReadLink(const FieldName *name, const DataObjectType *linked, std::string &key) {
   std::string typeName;
   bool present = false;
   _visitor->VisitLink(name, &typeName, &key, &present);
   if (!present) {
      return false;
   }
   if (typeName.empty() && key.empty()) {
      return false;
   }
   const Type *type = GetTypeMap()->GetType(typeName);
   if (type->GetKind() != kKindDataObject && type->GetKind() != kKindFault) {
      ThrowInvalidType(typeName);
   }
   // The named type may be derived from the declared link type, so a link declared for a base type
   // can point to an object of any derived one.
   if (!Brask::NarrowToType<const DataObjectType>(type)->IsA(linked)) {
      throw Brask::TypeMismatchException(typeName);
   }
   return true;
}

}  // namespace

void Deserialize(Brask::Ref<Any> &result, SerializeVisitor *visitor, ResultFilter *filter, const Version *version,
                 const std::string *defaultServerGuid) {
   ConfigRun run(visitor, version, defaultServerGuid);
   const Type *rootType = nullptr;
   bool present = false;
   visitor->BeginSerialize(nullptr, &rootType, &present);
   // Without a root type nothing is read and result keeps the caller's value.
   if (present) {
      run.ReadValue(&kUnnamed, rootType, result);
   }
   visitor->EndSerialize(nullptr, rootType);
   // The filter runs once, after the complete walk, and only if something is missing. A run that
   // ends in an exception never reaches it.
   if (filter != nullptr && !run.Missing().empty()) {
      filter->Filter(nullptr, nullptr, &run.Missing(), nullptr);
   }
}

void DeserializeConfig(Brask::Ref<Any> &result, Brask::Service::Config::View *view, const std::string &prefix,
                       bool includeServerGuid, ResultFilter *filter, const Version *defaultVersion,
                       const std::string &defaultServerGuid) {
   const Version *version = defaultVersion;
   std::string versionName;
   // A version named in the view takes precedence over defaultVersion, because it decides which
   // types and properties the stored form is read with.
   if (view->GetString(kConfigSerializeVersionKey, versionName)) {
      version = GetVersion(versionName);
   }
   // The first argument selects reading. The visitor lives on the stack for this one call, so the
   // path stack starts at the prefix for each object read.
   ConfigSerializeVisitor visitor(false, view, prefix, includeServerGuid);
   Deserialize(result, &visitor, filter, version, &defaultServerGuid);
}

}  // namespace Pektra
