/*
 * Holds the parts of the value model that are compiled once: comparing and copying values, the
 * shared booleans, faults with their exceptions, and the static records that describe the built-in
 * types. A fault is raised by wrapping it in an exception that refers to the same object. Its
 * fields can also be reached by index, through the functions listed in kMethodFaultRecord, which
 * take a DataObject and cast it to MethodFault. The field table and the switches in those
 * functions must therefore agree on the order of the fields.
 */
#include "tamsk/lib/pektra/typeInfo.h"

#include <cstdlib>
#include <typeinfo>

#include "pektl/pektlTypes.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/panic.h"
#include "tamsk/lib/pektra/fieldOps.h"
#include "tamsk/lib/pektra/typeInfoImpl.h"
#include "tamsk/lib/pektra/valuePrinter.h"

namespace Pektra {

void NotReached(const char *file, int line) { Panic("NOT_REACHED %s:%d\n", file, line); }

void NotImplemented(const char *file, int line) { Panic("NOT_IMPLEMENTED %s:%d\n", file, line); }

// typeid on the object gives its real class, not Any. If finding or formatting the name throws,
// the fixed text is returned instead.
std::string Any::ToString() const {
   try {
      return Brask::FormatToString("[%1:0x%2]", Brask::RecordedTypeName(typeid(*this)),
                                   static_cast<const void *>(this));
   } catch (...) {
      return "<Unknown Type>";
   }
}

void WriteValueArg(Brask::Writer &writer, const void *value, const char *) {
   FormatValueArg(writer, value, kNoPrintLimit);
}

// Compares the parts as written, not the instant they denote: 12:00 at offset zero and 13:00 at an
// offset of one hour are unequal. Overload resolution picks this function over the template for
// dates, also inside Optional and Array.
bool ValueEquals(const Brask::DateTime &a, const Brask::DateTime &b) {
   return a.century == b.century && a.yearOfCentury == b.yearOfCentury && a.month == b.month && a.day == b.day &&
          a.hour == b.hour && a.minute == b.minute && a.second == b.second && a.milliseconds == b.milliseconds &&
          a.microseconds == b.microseconds && a.zoneOffset == b.zoneOffset;
}

namespace {

// Each keeps one reference for the life of the process.
Primitive<bool> *MakeSharedBool(bool v) {
   auto *p = new Primitive<bool>(v);
   // A new value starts at count 0. Without this reference the first Ref taken and dropped would
   // go 0, 1, 0 and delete the shared object.
   p->IncRef();
   return p;
}
Primitive<bool> *const gTrue = MakeSharedBool(true);
Primitive<bool> *const gFalse = MakeSharedBool(false);
// Gives up the process's references at exit. It uses DecRef and not delete, so a boolean that some
// Ref still holds stays alive until that Ref goes.
struct ReleaseSharedBools {
   ~ReleaseSharedBools() {
      gTrue->DecRef();
      gFalse->DecRef();
   }
} gReleaseSharedBools;

}  // namespace

Primitive<bool> *GetBoxedBool(bool value) { return value ? gTrue : gFalse; }

const ArrayType *ArrayTypeOf(const Type *item) { return item->GetArrayType(); }

// Walks from type towards the root and stops at the first match. For a version that knows
// MethodFault but not RuntimeFault, a search from RuntimeFault gives MethodFault. The result is
// null when no ancestor fits or type itself is null.
const Type *Type::FindAncestor(const Type *type, const Version *version) {
   if (!version) {
      return type;
   }
   for (const Type *t = type; t; t = t->GetBaseType()) {
      if (t->IsCompatible(version)) {
         return t;
      }
   }
   return nullptr;
}

// --- Arrays of values -----------------------------------------------------------------------

DataArrayBase::DataArrayBase(const DataArrayBase &source) : Collection(source) {
   // Reserving first means emplace_back need not allocate, so a fresh clone, which has count 0 and
   // no owner yet, cannot be lost to a failed allocation.
   _items.reserve(source._items.size());
   // A throwing Clone unwinds this constructor, and _items releases what was copied so far.
   for (const Brask::Ref<Any> &item : source._items) {
      _items.emplace_back(item ? item->Clone() : nullptr);
   }
}

// --- Data objects and faults ----------------------------------------------------------------

const Type *DynamicData::GetType() const { return Pektra::GetType<DynamicData>(); }
const DataObjectType *DynamicData::GetDataType() const { return GetDataObjectType<DynamicData>(); }

MethodFault::MethodFault() = default;
MethodFault::MethodFault(const MethodFault &other) : DynamicData(other) { CopyFaultFields(other); }
MethodFault::~MethodFault() = default;

// RuntimeFault declares no copy constructor, so its Clone also arrives here, through the copy
// constructor of MethodFault.
void MethodFault::CopyFaultFields(const MethodFault &other) {
   msg = other.msg;
   faultCause = FieldOps::CloneRef(other.faultCause);
   faultMessage = FieldOps::CloneRef(other.faultMessage);
}

const Type *MethodFault::GetType() const { return GetMethodFaultType(); }
const DataObjectType *MethodFault::GetDataType() const { return GetMethodFaultType(); }

bool MethodFault::_IsEqual(const Any *other, bool partial) const {
   if (!other) {
      return false;
   }
   // Null has been answered with false above. A value that is no MethodFault raises
   // TypeMismatchException here instead of comparing unequal.
   const MethodFault *o = NarrowValue<const MethodFault>(other);
   return DynamicData::_IsEqual(other, partial) && msg == o->msg &&
          AreEqual(faultCause.GetPtr(), o->faultCause.GetPtr(), 0, partial) &&
          AreArraysEqual(faultMessage.GetPtr(), o->faultMessage.GetPtr(), 1, partial);
}

void MethodFault::Throw() const { throw Exception(this); }
// Throw is virtual, so a RuntimeFault raises its own exception class, which handlers for
// MethodFault::Exception catch as well.
void MethodFault::ThrowFault() const {
   Throw();
   // An override of Throw that returns breaks every caller that relies on the throw.
   PEKTRA_NOT_REACHED();
}
Brask::Exception *MethodFault::CreateException() const { return new Exception(this); }

DataArray<LocalizableMessage> *MethodFault::GetFaultMessage() { return FieldOps::InstallArray(faultMessage); }

// The fault must not be null, as its type is read for the message. The exception shares the fault
// by reference count and does not copy it, so the fault must live on the heap: the last release
// deletes it.
MethodFault::Exception::Exception(const MethodFault *fault)
    : Brask::Exception(Brask::FormatToString("Fault cause: %1\n", fault->GetType()->GetQualifiedName())),
      _fault(const_cast<MethodFault *>(fault)) {}

const Type *RuntimeFault::GetType() const { return GetRuntimeFaultType(); }
const DataObjectType *RuntimeFault::GetDataType() const { return GetRuntimeFaultType(); }
void RuntimeFault::Throw() const { throw Exception(this); }
Brask::Exception *RuntimeFault::CreateException() const { return new Exception(this); }

// --- Built-in records ----------------------------------------------------------------------

namespace Builtin {
// A namespace-level const is normally private to its source file. The extern declarations in
// typeInfo.h give these records external linkage, so a new record needs its declaration there too.
#define PEKTRA_BUILTIN(sym, kind, name, wsdl, version) const TypeRecord sym = {kind, name, wsdl, version};
// The numbers are TypeKind values. Neither kind nor WSDL name is unique: kMoRef and kManagedObject
// share 18, and four records use "string".
PEKTRA_BUILTIN(kAnyType, 0, "anyType", "anyType", "pektl.version.version0")
PEKTRA_BUILTIN(kBoolean, 1, "boolean", "boolean", "pektl.version.version0")
PEKTRA_BUILTIN(kByte, 2, "byte", "byte", "pektl.version.version0")
PEKTRA_BUILTIN(kShort, 3, "short", "short", "pektl.version.version0")
PEKTRA_BUILTIN(kInt, 4, "int", "int", "pektl.version.version0")
PEKTRA_BUILTIN(kLong, 5, "long", "long", "pektl.version.version0")
PEKTRA_BUILTIN(kFloat, 6, "float", "float", "pektl.version.version0")
PEKTRA_BUILTIN(kDouble, 7, "double", "double", "pektl.version.version0")
PEKTRA_BUILTIN(kString, 8, "string", "string", "pektl.version.version0")
PEKTRA_BUILTIN(kDateTime, 9, "pektl.DateTime", "dateTime", "pektl.version.version0")
PEKTRA_BUILTIN(kUri, 10, "pektl.URI", "anyURI", "pektl.version.version2")
PEKTRA_BUILTIN(kBinary, 11, "pektl.Binary", "base64Binary", "pektl.version.version2")
PEKTRA_BUILTIN(kTypeName, 12, "pektl.TypeName", "string", "pektl.version.version0")
PEKTRA_BUILTIN(kMethodName, 13, "pektl.MethodName", "string", "pektl.version.version0")
PEKTRA_BUILTIN(kPropertyPath, 14, "pektl.PropertyPath", "string", "pektl.version.version0")
PEKTRA_BUILTIN(kMoRef, 18, "ManagedObjectReference", "ManagedObjectReference", "pektl.version.version0")
PEKTRA_BUILTIN(kManagedObject, 18, "pektl.ManagedObject", "ManagedObject", "pektl.version.version0")
PEKTRA_BUILTIN(kDataObject, 16, "pektl.DataObject", "DataObject", "pektl.version.version0")
PEKTRA_BUILTIN(kMethodFault, 17, "pektl.MethodFault", "MethodFault", "pektl.version.version0")
PEKTRA_BUILTIN(kRuntimeFault, 17, "pektl.RuntimeFault", "RuntimeFault", "pektl.version.version0")
#undef PEKTRA_BUILTIN
}  // namespace Builtin

namespace {

// The fault record's field functions: index 0 faultCause, index 1 faultMessage.
MethodFault *AsFault(DataObject *o) { return static_cast<MethodFault *>(o); }
// The cast is unchecked, so the field functions may only be given objects that are MethodFault or
// derive from it.
const MethodFault *AsFault(const DataObject *o) { return static_cast<const MethodFault *>(o); }

// out must point to a Ref<Any>. Reading index 1 can change the object, because GetFaultMessage
// stores an empty array when there is none. An index other than 0 or 1 ends the process.
void FaultGet(DataObject *o, uint32_t i, void *out) {
   auto &r = *static_cast<Brask::Ref<Any> *>(out);
   switch (i) {
   case 0:
      r = AsFault(o)->faultCause.GetPtr();
      return;
   case 1:
      r = AsFault(o)->GetFaultMessage();
      return;
   }
   PEKTRA_NOT_REACHED();
}

const void *FaultGetPointer(const DataObject *o, uint32_t i) {
   switch (i) {
   case 0:
      // The pointer is converted to Any before it becomes void, so a reader must cast it back to
      // const Any and to no other class.
      return static_cast<const Any *>(AsFault(o)->faultCause.GetPtr());
   case 1:
      return FieldOps::GetPointer(AsFault(o)->faultMessage);
   }
   PEKTRA_NOT_REACHED();
}

// Empties the array in place, so whoever else holds that array sees it empty too. A missing array
// stays missing.
void ClearMessages(MethodFault *f) {
   if (f->faultMessage) {
      f->faultMessage->Clear();
   }
}

void FaultSet(DataObject *o, uint32_t i, const void *value) {
   // value is the address of a pointer to the new value, not the value itself.
   Any *v = const_cast<Any *>(*static_cast<const Any *const *>(value));
   switch (i) {
   case 0:
      // The field takes a reference to the given object, without a copy. Null clears the cause,
      // and a wrong class throws before the field changes.
      AsFault(o)->faultCause = NarrowValue<MethodFault>(v);
      return;
   case 1:
      // Null keeps the array object and drops its elements: after three messages the same array
      // has length 0.
      if (!v) {
         ClearMessages(AsFault(o));
      } else {
         AsFault(o)->faultMessage = NarrowValue<DataArray<LocalizableMessage>>(v);
      }
      return;
   }
   PEKTRA_NOT_REACHED();
}

void FaultSwap(DataObject *o, uint32_t i, void *location) {
   switch (i) {
   case 0:
      return FieldOps::Swap(AsFault(o)->faultCause, location);
   case 1:
      return FieldOps::Swap(AsFault(o)->faultMessage, location);
   }
   PEKTRA_NOT_REACHED();
}

bool FaultIsSet(const DataObject *o, uint32_t i) {
   switch (i) {
   case 0:
      return static_cast<bool>(AsFault(o)->faultCause);
   case 1:
      return FieldOps::IsSet(AsFault(o)->faultMessage);
   }
   PEKTRA_NOT_REACHED();
}

void FaultReset(DataObject *o, uint32_t i) {
   switch (i) {
   case 0:
      AsFault(o)->faultCause = nullptr;
      return;
   case 1:
      ClearMessages(AsFault(o));
      return;
   }
   PEKTRA_NOT_REACHED();
}

// Both field tables here end with an all-null record, so a type without fields still has one
// entry.
const FieldRecord kNoFields[] = {{nullptr, 0, nullptr, nullptr, nullptr}};
// The position in this table is the index the switches above use: faultCause is 0 and faultMessage
// is 1. msg has no entry and cannot be reached by index.
const FieldRecord kFaultFields[] = {
   {&Builtin::kMethodFault, kFieldOptional, "faultCause", nullptr, "pektl.version.version1"},
   {&PektraGen::tr_pektl_LocalizableMessage, kFieldArray | kFieldOptional, "faultMessage", nullptr,
    "pektl.version.version1"},
   {nullptr, 0, nullptr, nullptr, nullptr},
};

// The factories return objects with count 0, so the caller must take a reference to own the
// result.
Any *NewDataObjectArray() { return new DataArray<DataObject>(); }
Any *NewMethodFault() { return new MethodFault(); }
Any *NewMethodFaultArray() { return new DataArray<MethodFault>(); }
Any *NewRuntimeFault() { return new RuntimeFault(); }
Any *NewRuntimeFaultArray() { return new DataArray<RuntimeFault>(); }
// Used by the records whose own field table is empty. It answers true whatever the index.
bool NoFieldIsSet(const DataObject *, uint32_t) { return true; }

}  // namespace

namespace Builtin {
// DataObject is abstract, so the entry for making an instance is null and only its array can be
// created.
const DataTypeRecord kDataObjectRecord = {
   &kDataObject, nullptr, kNoFields,           nullptr, nullptr, nullptr, nullptr, &NoFieldIsSet,
   nullptr,      nullptr, &NewDataObjectArray, 0};
const DataTypeRecord kMethodFaultRecord = {&kMethodFault,        &PektraGen::tr_pektl_DynamicData,
                                           kFaultFields,         &FaultGet,
                                           &FaultGetPointer,     &FaultSet,
                                           &FaultSwap,           &FaultIsSet,
                                           &FaultReset,          &NewMethodFault,
                                           &NewMethodFaultArray, 0};
// The table is empty because both fault fields belong to the base record, kMethodFault. That base
// must match the C++ base class.
const DataTypeRecord kRuntimeFaultRecord = {
   &kRuntimeFault,   &kMethodFault,         kNoFields, nullptr, nullptr, nullptr, nullptr, &NoFieldIsSet, nullptr,
   &NewRuntimeFault, &NewRuntimeFaultArray, 0};
const ManagedTypeRecord kManagedObjectRecord = {&kManagedObject, nullptr, kNoFields, nullptr,
                                                nullptr,         nullptr, nullptr,   nullptr};
}  // namespace Builtin

// --- Instantiations --------------------------------------------------------------------------

#define PEKTRA_VALUE(T)         \
   template class Primitive<T>; \
   template class Array<T>;
// The header declares the same fourteen types as extern templates, so other sources rely on the
// code emitted here. A type added only there can fail to link.
PEKTRA_VALUE(bool)
PEKTRA_VALUE(int8_t)
PEKTRA_VALUE(int16_t)
PEKTRA_VALUE(int32_t)
PEKTRA_VALUE(int64_t)
PEKTRA_VALUE(float)
PEKTRA_VALUE(double)
PEKTRA_VALUE(std::string)
PEKTRA_VALUE(Brask::DateTime)
PEKTRA_VALUE(Uri)
PEKTRA_VALUE(Binary)
PEKTRA_VALUE(TypeName)
PEKTRA_VALUE(MethodName)
PEKTRA_VALUE(PropertyPath)
#undef PEKTRA_VALUE
template class DataArray<Any>;
// Explicit instantiation compiles every member, AppendAny included, so the element class must be
// fully defined at this point.
template class DataArray<MoRef>;
template class DataArray<DataObject>;
template class DataArray<MethodFault>;
template class DataArray<RuntimeFault>;

}  // namespace Pektra
