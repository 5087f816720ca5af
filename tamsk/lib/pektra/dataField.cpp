// Field descriptors and the typed access to data-object fields.

#include <algorithm>

#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/pektra/typeInfoImpl.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {

// Copies what it needs out of the static record. A null privilege becomes an empty string, because
// std::string must not be built from a null pointer. The type is kept as a record and resolved on
// first use.
template <class X>
FieldImpl<X>::FieldImpl(const FieldRecord &record)
    : _typeRecord(record.type),
      _name(record.name),
      _privilege(record.privilege ? record.privilege : ""),
      _version(LookupVersion(record.versionName)),
      _flags(static_cast<uint32_t>(record.flags)),
      _array(record.flags & kFieldArray) {
   uint32_t kind = record.type ? record.type->kind : 0;
   // Everything from kKindDataObject to kKindArray, and kKindAny, is held as an object; other
   // kinds are primitive, enumerations included. The kind is that of the declared type, so a link
   // to a data object is not primitive although its value is a string.
   _primitive = kind != kKindAny && (kind < kKindDataObject || kind > kKindArray);
}

// A link field holds the key of its target as text, so its value type is string, or string[] for
// an array of links. The declared type still names the target.
template <class X>
const Type *FieldImpl<X>::GetType() const {
   if (_flags & kFieldLink) {
      const Type *s = Pektra::GetType<std::string>();
      return _array ? s->GetArrayType() : s;
   }
   return GetDeclaredType();
}

// Resolves the type by name on first use and caches it without a lock. Several threads may resolve
// at the same time; the first to store its pointer wins.
template <class X>
const Type *FieldImpl<X>::GetDeclaredType() const {
   const Type *cached = _declaredType.load(std::memory_order_acquire);
   if (cached) {
      return cached;
   }
   const Type *type = GetTypeMap()->GetType(_typeRecord->name);
   // The record names the item type; the array flag turns it into the array type.
   if (_array) {
      type = type->GetArrayType();
   }
   if (_declaredType.compare_exchange_strong(cached, type, std::memory_order_acq_rel)) {
      return type;
   }
   // A failed exchange has loaded the winner's pointer into cached, so all callers return the
   // stored one.
   return cached;
}

// The member templates are defined in this source file, so other sources can link against them
// only for the instantiations listed here.
template class FieldImpl<DataField>;
template class FieldImpl<DataProperty>;
template class FieldImpl<ManagedProperty>;

DataField *CreateDataField(const FieldRecord &record) { return new FieldImpl<DataField>(record); }

// The index is the position of the field in the owner's record. Each accessor hands it back to the
// record's functions, so it must match the order of the record's field list.
DataProperty *CreateDataProperty(const DataTypeRecord &owner, const FieldRecord &record, uint32_t index) {
   return new DataPropertyImpl(owner, record, index);
}

DataPropertyImpl::DataPropertyImpl(const DataTypeRecord &owner, const FieldRecord &record, uint32_t index)
    : FieldImpl<DataProperty>(record), _owner(owner), _index(index) {}

// Guards the untyped record functions: they take void pointers, so the kind has to be checked
// before any cast. The exception carries the field's actual type, for example "long" when GetInt
// is called on a long field.
uint32_t DataPropertyImpl::CheckKind(std::initializer_list<uint32_t> kinds) const {
   const Type *type = GetType();
   uint32_t kind = type->GetKind();
   if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) {
      throw Brask::TypeMismatchException(type->GetQualifiedName());
   }
   return kind;
}

// T must be the C++ type that belongs to the listed kinds, since the storage is cast without a
// further check.
template <class T>
T DataPropertyImpl::ReadPrimitive(const DataObject *o, std::initializer_list<uint32_t> kinds) const {
   CheckKind(kinds);
   const void *p = _owner.getPointer(o, _index);
   if (!p) {
      // An unset optional field has no storage to read.
      throw Brask::TypeMismatchException(GetType()->GetQualifiedName());
   }
   return *static_cast<const T *>(p);
}

template <class T>
void DataPropertyImpl::WritePrimitive(DataObject *o, const T &v, std::initializer_list<uint32_t> kinds) const {
   CheckKind(kinds);
   _owner.set(o, _index, &v);
}

// Defines a getter and a setter for one kind. PEKTRA_ARG is expanded where this macro is used, not
// where it is defined, so redefining it between the uses changes how setters take their argument:
// scalars by value, and the class types DateTime, Uri and Binary by const reference.
#define PEKTRA_TYPED_ACCESSORS(Name, T, K)                                                       \
   T DataPropertyImpl::Get##Name(const DataObject *o) const { return ReadPrimitive<T>(o, {K}); } \
   void DataPropertyImpl::Set##Name(DataObject *o, PEKTRA_ARG(T) v) const { WritePrimitive<T>(o, v, {K}); }
#define PEKTRA_ARG(T) T
PEKTRA_TYPED_ACCESSORS(Bool, bool, kKindBool)
PEKTRA_TYPED_ACCESSORS(Byte, int8_t, kKindByte)
PEKTRA_TYPED_ACCESSORS(Short, int16_t, kKindShort)
PEKTRA_TYPED_ACCESSORS(Int, int32_t, kKindInt)
PEKTRA_TYPED_ACCESSORS(Long, int64_t, kKindLong)
PEKTRA_TYPED_ACCESSORS(Float, float, kKindFloat)
PEKTRA_TYPED_ACCESSORS(Double, double, kKindDouble)
#undef PEKTRA_ARG
#define PEKTRA_ARG(T) const T &
PEKTRA_TYPED_ACCESSORS(DateTime, Brask::DateTime, kKindDateTime)
PEKTRA_TYPED_ACCESSORS(Uri, Uri, kKindUri)
PEKTRA_TYPED_ACCESSORS(Binary, Binary, kKindBinary)
#undef PEKTRA_ARG
#undef PEKTRA_TYPED_ACCESSORS

std::string DataPropertyImpl::GetString(const DataObject *o) const {
   // Four kinds read as text, but three of them are stored in structs of their own. The kind
   // returned by the check selects the cast that fits the storage.
   uint32_t kind = CheckKind({kKindString, kKindTypeName, kKindMethodName, kKindPropertyPath});
   const void *p = _owner.getPointer(o, _index);
   if (!p) {
      throw Brask::TypeMismatchException(GetType()->GetQualifiedName());
   }
   switch (kind) {
   case kKindTypeName:
      return static_cast<const TypeName *>(p)->text;
   case kKindMethodName:
      return static_cast<const MethodName *>(p)->text;
   case kKindPropertyPath:
      return static_cast<const PropertyPath *>(p)->text;
   default:
      return *static_cast<const std::string *>(p);
   }
}

// The record's set function expects the address of a value of the field's own C++ type, so the
// text is first wrapped in a local of that type. Passing the plain string for a kKindTypeName
// field would hand over the wrong object.
void DataPropertyImpl::SetString(DataObject *o, const std::string &v) const {
   uint32_t kind = CheckKind({kKindString, kKindTypeName, kKindMethodName, kKindPropertyPath});
   switch (kind) {
   case kKindTypeName: {
      TypeName t(v);
      _owner.set(o, _index, &t);
      return;
   }
   case kKindMethodName: {
      MethodName t(v);
      _owner.set(o, _index, &t);
      return;
   }
   case kKindPropertyPath: {
      PropertyPath t(v);
      _owner.set(o, _index, &t);
      return;
   }
   default:
      _owner.set(o, _index, &v);
   }
}

static const EnumType *AsEnumType(const Type *type) { return NarrowType<EnumType>(type); }

// Works through the ordinal. Narrowing the type to EnumType throws on fields that are not
// enumerations, which takes the place of CheckKind here.
std::string DataPropertyImpl::GetEnum(const DataObject *o) const {
   const EnumType *e = AsEnumType(GetType());
   int32_t ordinal = 0;
   _owner.get(const_cast<DataObject *>(o), _index, &ordinal);
   return e->GetValueName(ordinal);
}

void DataPropertyImpl::SetEnum(DataObject *o, const std::string &name) const {
   // An unknown name throws before the object is touched, so the field keeps its old value.
   int32_t ordinal = AsEnumType(GetType())->GetOrdinal(name);
   _owner.set(o, _index, &ordinal);
}

void DataPropertyImpl::GetAny(const DataObject *o, Brask::Ref<Any> &out) const {
   // These are the kinds held as objects. Link fields are refused, since their type is string.
   CheckKind({kKindAny, kKindDataObject, kKindFault, kKindManagedObject, kKindArray});
   _owner.get(const_cast<DataObject *>(o), _index, &out);
}

void DataPropertyImpl::SetAny(DataObject *o, const Any *v) const {
   CheckKind({kKindAny, kKindDataObject, kKindFault, kKindManagedObject, kKindArray});
   // Passes the address of the pointer, not the object. Only the field's kind is checked at this
   // point; whether the value fits the field's exact type is left to the record's set function.
   _owner.set(o, _index, &v);
}

bool DataPropertyImpl::IsSet(const DataObject *o) const { return _owner.isSet(o, _index); }

// Required fields have no unset state, so the call is refused with the names of the type and the
// field.
void DataPropertyImpl::Unset(DataObject *o) const {
   if (!IsOptional()) {
      throw Brask::TypeMismatchException(Brask::FormatToString("Non-optional data field is unset: %1, %2",
                                                               o->GetType()->GetQualifiedName(), GetName()));
   }
   _owner.reset(o, _index);
}

// Returns the value as an object: object kinds are shared as they are, and primitives are boxed.
// An unset optional field gives null. A link comes back as a boxed string.
void DataPropertyImpl::GetValue(const DataObject *o, Brask::Ref<Any> &out) const {
   const void *p = _owner.getPointer(o, _index);
   if (!p) {
      if (IsArray() && !IsOptional()) {
         // A required array is never reported as null: the record's get function supplies an array
         // and stores it in the object, so this read can change o. That is why the const is cast
         // away.
         _owner.get(const_cast<DataObject *>(o), _index, &out);
      } else {
         out = nullptr;
      }
      return;
   }
   const Type *type = GetType();
   switch (type->GetKind()) {
   case kKindAny:
   case kKindDataObject:
   case kKindFault:
   case kKindManagedObject:
   case kKindArray:
      // For object kinds the pointer is the object itself, so out refers to the same instance as
      // the field and changes through it are visible in o.
      out = const_cast<Any *>(static_cast<const Any *>(p));
      return;
   case kKindBool:
      // Booleans use the shared boxes, so equal values give the same pointer.
      out = GetBoxedBool(*static_cast<const bool *>(p));
      return;
   case kKindByte:
      out = Box(*static_cast<const int8_t *>(p));
      return;
   case kKindShort:
      out = Box(*static_cast<const int16_t *>(p));
      return;
   case kKindInt:
      out = Box(*static_cast<const int32_t *>(p));
      return;
   case kKindLong:
      out = Box(*static_cast<const int64_t *>(p));
      return;
   case kKindFloat:
      out = Box(*static_cast<const float *>(p));
      return;
   case kKindDouble:
      out = Box(*static_cast<const double *>(p));
      return;
   case kKindString:
      out = Box(*static_cast<const std::string *>(p));
      return;
   case kKindDateTime:
      out = Box(*static_cast<const Brask::DateTime *>(p));
      return;
   case kKindUri:
      out = Box(*static_cast<const Uri *>(p));
      return;
   case kKindBinary:
      out = Box(*static_cast<const Binary *>(p));
      return;
   case kKindTypeName:
      out = Box(*static_cast<const TypeName *>(p));
      return;
   case kKindMethodName:
      out = Box(*static_cast<const MethodName *>(p));
      return;
   case kKindPropertyPath:
      out = Box(*static_cast<const PropertyPath *>(p));
      return;
   case kKindEnum:
      AsEnumType(type)->CreateValue(*static_cast<const int32_t *>(p), out);
      return;
   default:
      throw Brask::TypeMismatchException("Type Mismatch");
   }
}

namespace {
// The reference points into the box, so v must outlive its use. Null is rejected first, and a box
// of another type fails in NarrowValue; nothing is converted, so an int box does not fit a long
// field.
template <class T>
const T &Unboxed(const Any *v) {
   if (!v) {
      throw Brask::TypeMismatchException("Type Mismatch");
   }
   return NarrowValue<const Primitive<T>>(v)->GetValue();
}
}  // namespace

// The counterpart of GetValue: null unsets an optional field, and anything else must match the
// field's kind. Null for a required field throws, except for kKindAny, where it is passed on to
// SetAny.
void DataPropertyImpl::SetValue(DataObject *o, const Any *v) const {
   if (!v && IsOptional()) {
      Unset(o);
      return;
   }
   const Type *type = GetType();
   uint32_t kind = type->GetKind();
   switch (kind) {
   case kKindAny:
      SetAny(o, v);
      return;
   case kKindBool:
      SetBool(o, Unboxed<bool>(v));
      return;
   case kKindByte:
      SetByte(o, Unboxed<int8_t>(v));
      return;
   case kKindShort:
      SetShort(o, Unboxed<int16_t>(v));
      return;
   case kKindInt:
      SetInt(o, Unboxed<int32_t>(v));
      return;
   case kKindLong:
      SetLong(o, Unboxed<int64_t>(v));
      return;
   case kKindFloat:
      SetFloat(o, Unboxed<float>(v));
      return;
   case kKindDouble:
      SetDouble(o, Unboxed<double>(v));
      return;
   case kKindString:
      SetString(o, Unboxed<std::string>(v));
      return;
   case kKindDateTime:
      SetDateTime(o, Unboxed<Brask::DateTime>(v));
      return;
   case kKindUri:
      SetUri(o, Unboxed<Uri>(v));
      return;
   case kKindBinary:
      SetBinary(o, Unboxed<Binary>(v));
      return;
   case kKindTypeName:
      SetString(o, Unboxed<TypeName>(v).text);
      return;
   case kKindMethodName:
      SetString(o, Unboxed<MethodName>(v).text);
      return;
   case kKindPropertyPath:
      SetString(o, Unboxed<PropertyPath>(v).text);
      return;
   case kKindEnum: {
      if (!v) {
         throw Brask::TypeMismatchException("Type Mismatch");
      }
      // The value is checked by the enumeration type, which refuses a box that is not of this
      // enumeration.
      int32_t ordinal = AsEnumType(type)->GetOrdinalOf(v);
      _owner.set(o, _index, &ordinal);
      return;
   }
   case kKindDataObject:
   case kKindFault:
   case kKindManagedObject:
   case kKindArray:
      // The kinds must be equal: a data object is refused for a fault field, though both are held
      // as objects. For an array this compares the array kind alone, not the item type.
      if (!v || v->GetType()->GetKind() != kind) {
         throw Brask::TypeMismatchException("Type Mismatch");
      }
      SetAny(o, v);
      return;
   default:
      throw Brask::TypeMismatchException("Type Mismatch");
   }
}

// Null means that the field is unset. Otherwise the caller must cast to the C++ type of the
// field's kind.
const void *DataPropertyImpl::GetPointer(const DataObject *o) const { return _owner.getPointer(o, _index); }

// Exchanges the field with the value at location, which must be of the field's own C++ type.
void DataPropertyImpl::Swap(DataObject *o, void *location) const { _owner.swap(o, _index, location); }

}  // namespace Pektra
