#pragma once

// The value model and the type descriptors of the managed-object framework: every API value is a
// Pektra::Any, every value has a Pektra::Type, and the generated API packages build their classes
// on the ones declared here. Implementation classes of the descriptors are in typeInfoImpl.h.

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/main/functor.h"
#include "tamsk/lib/brask/main/narrowToType.h"
#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/system/dateTime.h"
#include "tamsk/lib/pektra/typeRecords.h"

namespace Brask::System {
class ScheduledItem;
}

namespace Pektra {

class ArrayType;
class ChangeCollector;
class DataArrayBase;
class DataField;
class DataObjectType;
class DataProperty;
class LocalizableMessage;
class ManagedObjectType;
class ManagedProperty;
class Version;

// Ends the process with "NOT_REACHED %s:%d\n".
[[noreturn]] void NotReached(const char *file, int line);
#define PEKTRA_NOT_REACHED() ::Pektra::NotReached(__FILE__, __LINE__)
// Ends the process with "NOT_IMPLEMENTED %s:%d\n".
[[noreturn]] void NotImplemented(const char *file, int line);

// ---------------------------------------------------------------------------------------------
// Values

class Any {
public:
   Any() = default;
   Any(const Any &) : _refCount(0) {}
   Any &operator=(const Any &) = delete;

   virtual ~Any() = default;
   // The same text for every class: "[%1:0x%2]" with the class name and the address.
   virtual std::string ToString() const;
   virtual const Type *GetType() const = 0;
   // A copy with count 0; primitives and references return themselves.
   virtual Any *Clone() const = 0;
   virtual bool _IsEqual(const Any *other, bool partial) const = 0;
   virtual void _DiffProperties(const Any *other, const std::string &path, ChangeCollector &collector) const = 0;

   void IncRef() const noexcept { _refCount.fetch_add(1, std::memory_order_relaxed); }
   void DecRef() const noexcept {
      if (_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
         delete this;
      }
   }
   static void IncRef(const Any *value) noexcept {
      if (value) {
         value->IncRef();
      }
   }
   static void DecRef(const Any *value) noexcept {
      if (value) {
         value->DecRef();
      }
   }
   uint32_t GetRefCount() const noexcept { return _refCount.load(std::memory_order_acquire); }

private:
   mutable std::atomic<uint32_t> _refCount{0};
};

// Text kinds that travel as strings but are distinct types.
template <uint32_t Kind>
struct TextValue {
   std::string text;
   TextValue() = default;
   TextValue(std::string t) : text(std::move(t)) {}
   TextValue(const char *t) : text(t) {}
   bool operator==(const TextValue &other) const { return text == other.text; }
};
using Uri = TextValue<10>;
using TypeName = TextValue<12>;
using MethodName = TextValue<13>;
using PropertyPath = TextValue<14>;
using Binary = std::vector<unsigned char>;

// An optional primitive field of a data object: the value and whether it is set.
template <class T>
struct Optional {
   T value{};
   bool isSet = false;

   Optional() = default;
   Optional(const T &v) : value(v), isSet(true) {}
   Optional &operator=(const T &v) {
      value = v;
      isSet = true;
      return *this;
   }
   void Reset() {
      value = T{};
      isSet = false;
   }
   bool operator==(const Optional &other) const;
};

bool ValueEquals(const Brask::DateTime &a, const Brask::DateTime &b);
template <class T>
inline bool ValueEquals(const T &a, const T &b) {
   return a == b;
}
template <class T>
bool Optional<T>::operator==(const Optional &other) const {
   return isSet == other.isSet && (!isSet || ValueEquals(value, other.value));
}

// The kind (Type kinds 1 to 15) of a value type; enumerations are kind 15.
template <class T>
struct ValueKind {
   static constexpr uint32_t kind = std::is_enum_v<T> ? 15 : 0;
};
#define PEKTRA_VALUE_KIND(T, K)           \
   template <>                            \
   struct ValueKind<T> {                  \
      static constexpr uint32_t kind = K; \
   };
PEKTRA_VALUE_KIND(bool, 1)
PEKTRA_VALUE_KIND(int8_t, 2)
PEKTRA_VALUE_KIND(int16_t, 3)
PEKTRA_VALUE_KIND(int32_t, 4)
PEKTRA_VALUE_KIND(int64_t, 5)
PEKTRA_VALUE_KIND(float, 6)
PEKTRA_VALUE_KIND(double, 7)
PEKTRA_VALUE_KIND(std::string, 8)
PEKTRA_VALUE_KIND(Brask::DateTime, 9)
PEKTRA_VALUE_KIND(Uri, 10)
PEKTRA_VALUE_KIND(Binary, 11)
PEKTRA_VALUE_KIND(TypeName, 12)
PEKTRA_VALUE_KIND(MethodName, 13)
PEKTRA_VALUE_KIND(PropertyPath, 14)
#undef PEKTRA_VALUE_KIND

// The process-wide type of a value class; specialised for the primitives here and for every
// generated class by its package.
template <class T>
const Type *GetType();

// A boxed primitive or enumeration value; immutable once made.
template <class T>
class Primitive : public Any {
public:
   explicit Primitive(const T &v) : _value(v) {}
   const T &GetValue() const noexcept { return _value; }

   const Type *GetType() const override { return Pektra::GetType<T>(); }
   Any *Clone() const override { return const_cast<Primitive *>(this); }
   bool _IsEqual(const Any *other, bool partial) const override;
   void _DiffProperties(const Any *other, const std::string &path, ChangeCollector &collector) const override;

private:
   T _value;
};

class Collection : public Any {
public:
   virtual uint32_t GetLength() const = 0;
};

// An array of primitive or enumeration values.
template <class T>
class Array : public Collection {
public:
   Array() = default;
   explicit Array(std::vector<T> values) : _values(std::move(values)) {}

   const Type *GetType() const override;
   Any *Clone() const override { return new Array(_values); }
   bool _IsEqual(const Any *other, bool partial) const override;
   void _DiffProperties(const Any *other, const std::string &path, ChangeCollector &collector) const override;
   uint32_t GetLength() const override { return static_cast<uint32_t>(_values.size()); }

   std::vector<T> &GetValues() noexcept { return _values; }
   const std::vector<T> &GetValues() const noexcept { return _values; }
   void Append(const T &v) { _values.push_back(v); }

private:
   std::vector<T> _values;
};

// An array of owning references to values; elements may be null.
class DataArrayBase : public Collection {
public:
   DataArrayBase() = default;
   // Deep copy: every element cloned, nulls kept; a failing Clone releases what was copied.
   DataArrayBase(const DataArrayBase &source);

   bool _IsEqual(const Any *other, bool partial) const override;
   void _DiffProperties(const Any *other, const std::string &path, ChangeCollector &collector) const override;
   uint32_t GetLength() const override { return static_cast<uint32_t>(_items.size()); }
   virtual const Type *GetItemType() const = 0;

   const Any *GetAt(uint32_t i) const { return _items.at(i).GetPtr(); }
   Any *GetAt(uint32_t i) { return _items.at(i).GetPtr(); }
   // Checks the element's class; null passes.
   virtual void AppendAny(Any *value) = 0;
   void Clear() { _items.clear(); }
   const std::vector<Brask::Ref<Any>> &GetItems() const noexcept { return _items; }

protected:
   std::vector<Brask::Ref<Any>> _items;
};

template <class T>
class DataArray : public DataArrayBase {
public:
   DataArray() = default;
   DataArray(const DataArray &source) : DataArrayBase(source) {}

   const Type *GetType() const override;
   Any *Clone() const override { return new DataArray(*this); }
   const Type *GetItemType() const override { return Pektra::GetType<T>(); }
   void AppendAny(Any *value) override;

   void Append(T *value) { _items.emplace_back(value); }
   T *Get(uint32_t i) const { return static_cast<T *>(_items.at(i).GetPtr()); }
};

class DataObject : public Any {
public:
   virtual const DataObjectType *GetDataType() const = 0;
};

// Root class of every data object and fault; has no fields of its own.
class DynamicData : public DataObject {
public:
   const Type *GetType() const override;
   Any *Clone() const override { return new DynamicData(); }
   bool _IsEqual(const Any *, bool) const override { return true; }
   void _DiffProperties(const Any *, const std::string &, ChangeCollector &) const override {}
   const DataObjectType *GetDataType() const override;
};

class MethodFault : public DynamicData {
public:
   class Exception;

   MethodFault();
   MethodFault(const MethodFault &other);
   ~MethodFault() override;

   const Type *GetType() const override;
   Any *Clone() const override { return new MethodFault(*this); }
   bool _IsEqual(const Any *other, bool partial) const override;
   const DataObjectType *GetDataType() const override;
   [[noreturn]] virtual void Throw() const;
   [[noreturn]] void ThrowFault() const;
   virtual Brask::Exception *CreateException() const;

   // Never null: an empty array is made and stored on first use.
   DataArray<LocalizableMessage> *GetFaultMessage();

   std::string msg;
   Brask::Ref<MethodFault> faultCause;
   Brask::Ref<DataArray<LocalizableMessage>> faultMessage;

protected:
   // Copies the fault part of other (cause and messages deeply) into this object.
   void CopyFaultFields(const MethodFault &other);
};

// Carries a fault through the process; "Fault cause: %1\n" with the fault's qualified name.
class MethodFault::Exception : public Brask::Exception {
public:
   explicit Exception(const MethodFault *fault);
   Exception(const Exception &other) = default;
   Brask::Exception *Clone() const override { return new Exception(*this); }
   [[noreturn]] void Throw() const override { throw Exception(*this); }

   MethodFault *GetFault() const noexcept { return _fault.GetPtr(); }

private:
   Brask::Ref<MethodFault> _fault;
};

class RuntimeFault : public MethodFault {
public:
   class Exception;

   const Type *GetType() const override;
   Any *Clone() const override { return new RuntimeFault(*this); }
   const DataObjectType *GetDataType() const override;
   [[noreturn]] void Throw() const override;
   Brask::Exception *CreateException() const override;
};

class RuntimeFault::Exception : public MethodFault::Exception {
public:
   using MethodFault::Exception::Exception;
   Exception(const Exception &other) = default;
   Brask::Exception *Clone() const override { return new Exception(*this); }
   [[noreturn]] void Throw() const override { throw Exception(*this); }
};

// A value as an argument of the positional formatter: "(null)" or its readable text dump with
// secrets hidden (FormatValueArg).
void WriteValueArg(Brask::Writer &writer, const void *value, const char *spec);
inline Brask::FormatArg ValueArg(const Any *value) { return Brask::FormatArg(&WriteValueArg, value); }

// The two shared boxed booleans; they are never freed before the process exits.
Primitive<bool> *GetBoxedBool(bool value);

// A new boxed value with count 0 (booleans: the shared instance).
template <class T>
inline Any *Box(const T &v) {
   if constexpr (std::is_same_v<T, bool>) {
      return GetBoxedBool(v);
   } else {
      return new Primitive<T>(v);
   }
}

// ---------------------------------------------------------------------------------------------
// Types

class Type {
public:
   virtual const std::string &GetName() const = 0;
   virtual const std::string &GetQualifiedName() const = 0;
   virtual const std::string &GetWsdlName() const = 0;
   virtual uint32_t GetKind() const = 0;
   virtual const ArrayType *GetArrayType() const = 0;
   virtual const Version *GetVersion() const = 0;
   virtual bool IsCompatible(const Version *version) const = 0;
   virtual const Type *GetBaseType() const = 0;

   // The nearest of type and its ancestors that version knows; type itself for a null version.
   static const Type *FindAncestor(const Type *type, const Version *version);

protected:
   ~Type() = default;
};

enum TypeKind : uint32_t {
   kKindAny = 0,
   kKindBool = 1,
   kKindByte = 2,
   kKindShort = 3,
   kKindInt = 4,
   kKindLong = 5,
   kKindFloat = 6,
   kKindDouble = 7,
   kKindString = 8,
   kKindDateTime = 9,
   kKindUri = 10,
   kKindBinary = 11,
   kKindTypeName = 12,
   kKindMethodName = 13,
   kKindPropertyPath = 14,
   kKindEnum = 15,
   kKindDataObject = 16,
   kKindFault = 17,
   kKindManagedObject = 18,
   kKindArray = 19,
};

class DataObjectType : public Type {
public:
   virtual const DataProperty *FindProperty(const std::string &name) const = 0;
   virtual void GetProperties(std::vector<const DataProperty *> &out) const = 0;
   virtual const std::vector<const DataProperty *> &GetPropertyList() const = 0;
   virtual void GetOwnProperties(std::vector<const DataProperty *> &out) const = 0;
   virtual void CreateInstance(Brask::Ref<DataObject> &out) const = 0;
   virtual void CreateArrayInstance(Brask::Ref<Any> &out) const = 0;
   virtual bool IsA(const Type *other) const = 0;
   virtual ~DataObjectType() = default;
};

class EnumType : public Type {
public:
   virtual void GetValueNames(std::vector<std::string> &out) const = 0;
   virtual int32_t GetOrdinal(const std::string &name) const = 0;
   virtual bool IsValidName(const std::string &name) const = 0;
   virtual const std::string &GetValueName(int32_t ordinal) const = 0;
   virtual const std::string &GetValueNameOf(const Any *value) const = 0;
   virtual int32_t GetOrdinalOf(const Any *value) const = 0;
   virtual void CreateValue(const std::string &name, Brask::Ref<Any> &out) const = 0;
   virtual void CreateValue(int32_t ordinal, Brask::Ref<Any> &out) const = 0;
   virtual void ToNameArray(const Any *values, Brask::Ref<Any> &out) const = 0;
   virtual void FromNameArray(const Any *names, Brask::Ref<Any> &out) const = 0;
   virtual void CreateArrayInstance(Brask::Ref<Any> &out) const = 0;
   virtual ~EnumType() = default;
};

class ArrayType : public Type {
public:
   virtual ~ArrayType() = default;
   virtual const Type *GetItemType() const = 0;
   virtual void CreateInstance(Brask::Ref<Any> &out) const = 0;
};

// The registry of every type by qualified name.
class TypeMap : public Brask::Object {
public:
   using Map = std::unordered_map<std::string, const Type *>;
   // Throws Brask::TypeMismatchException with the name for an unknown name; "X[]" is X's array type.
   virtual const Type *GetType(const std::string &name) = 0;
   virtual void AddType(const Type *type) = 0;
   virtual void GetTypes(Map &out) = 0;
   virtual void AddExtraType(const Type *type) = 0;
   virtual void RemoveExtraType(const Type *type) = 0;

protected:
   ~TypeMap() = default;
};

TypeMap *GetTypeMap();

const Type *GetAnyType();
const Type *GetMoRefType();
const ManagedObjectType *GetManagedObjectType();
const DataObjectType *GetMethodFaultType();
const DataObjectType *GetRuntimeFaultType();

template <class T>
inline const DataObjectType *GetDataObjectType() {
   return static_cast<const DataObjectType *>(GetType<T>());
}
template <class T>
inline const EnumType *GetEnumType() {
   return static_cast<const EnumType *>(GetType<T>());
}
template <class T>
inline const ManagedObjectType *GetManagedType() {
   return static_cast<const ManagedObjectType *>(GetType<T>());
}

// The records of the built-in types, which generated tables refer to by address.
namespace Builtin {
extern const TypeRecord kAnyType, kBoolean, kByte, kShort, kInt, kLong, kFloat, kDouble, kString, kDateTime, kUri,
   kBinary, kTypeName, kMethodName, kPropertyPath, kMoRef, kManagedObject, kDataObject, kMethodFault, kRuntimeFault;
}

// ---------------------------------------------------------------------------------------------
// Start-up

void RegisterTypeLoader(void *packageObject, const PackageRecord *package, TypeLoaderFn loader);
void RegisterInitCallback(void *context, void (*callback)());
void InitTypeSystem();
void RunTypeLoaders();
bool GetFssEnabled();
bool IsTypeSystemInitialized();

// ---------------------------------------------------------------------------------------------
// Fields

class DataField {
public:
   virtual const Type *GetType() const = 0;
   virtual const std::string &GetName() const = 0;
   virtual const std::string &GetWsdlName() const = 0;
   virtual const std::string &GetPrivilege() const = 0;
   virtual bool IsOptional() const = 0;
   virtual bool IsPrimitive() const = 0;
   virtual bool IsReadOnly() const = 0;
   virtual bool IsLink() const = 0;
   virtual const Type *GetDeclaredType() const = 0;
   virtual bool IsLinkable() const = 0;
   virtual bool IsArray() const = 0;
   virtual bool HasFlag0x40() const = 0;
   virtual bool HasFlag0x80() const = 0;
   virtual bool HasFlag0x100() const = 0;
   virtual const Version *GetVersion() const = 0;
   virtual bool IsCompatible(const Version *version) const = 0;
   virtual bool IsSecret() const = 0;
   virtual bool HasFlag0x400() const = 0;
   virtual ~DataField() = default;

   // The flag word (the low half of the record's).
   virtual uint32_t GetFlags() const = 0;
};

class DataProperty : public DataField {
public:
   virtual bool GetBool(const DataObject *o) const = 0;
   virtual void SetBool(DataObject *o, bool v) const = 0;
   virtual int8_t GetByte(const DataObject *o) const = 0;
   virtual void SetByte(DataObject *o, int8_t v) const = 0;
   virtual int16_t GetShort(const DataObject *o) const = 0;
   virtual void SetShort(DataObject *o, int16_t v) const = 0;
   virtual int32_t GetInt(const DataObject *o) const = 0;
   virtual void SetInt(DataObject *o, int32_t v) const = 0;
   virtual int64_t GetLong(const DataObject *o) const = 0;
   virtual void SetLong(DataObject *o, int64_t v) const = 0;
   virtual float GetFloat(const DataObject *o) const = 0;
   virtual void SetFloat(DataObject *o, float v) const = 0;
   virtual double GetDouble(const DataObject *o) const = 0;
   virtual void SetDouble(DataObject *o, double v) const = 0;
   virtual Brask::DateTime GetDateTime(const DataObject *o) const = 0;
   virtual void SetDateTime(DataObject *o, const Brask::DateTime &v) const = 0;
   virtual Uri GetUri(const DataObject *o) const = 0;
   virtual void SetUri(DataObject *o, const Uri &v) const = 0;
   virtual Binary GetBinary(const DataObject *o) const = 0;
   virtual void SetBinary(DataObject *o, const Binary &v) const = 0;
   virtual std::string GetString(const DataObject *o) const = 0;
   virtual void SetString(DataObject *o, const std::string &v) const = 0;
   virtual std::string GetEnum(const DataObject *o) const = 0;
   virtual void SetEnum(DataObject *o, const std::string &name) const = 0;
   virtual void GetAny(const DataObject *o, Brask::Ref<Any> &out) const = 0;
   virtual void SetAny(DataObject *o, const Any *v) const = 0;

   virtual bool IsSet(const DataObject *o) const = 0;
   virtual void Unset(DataObject *o) const = 0;
   virtual void GetValue(const DataObject *o, Brask::Ref<Any> &out) const = 0;
   virtual void SetValue(DataObject *o, const Any *v) const = 0;
   virtual const void *GetPointer(const DataObject *o) const = 0;
   virtual void Swap(DataObject *o, void *location) const = 0;
};

// ---------------------------------------------------------------------------------------------
// Managed types

// A served or remote managed object; generated interfaces derive from it virtually.
class ManagedObject : public virtual Brask::Object {
public:
   virtual const ManagedObjectType *GetManagedType() const;
   // The object's reference (interned); the object keeps one counted reference to it for its life.
   virtual MoRef *_GetMoRef() = 0;
   // Called by the served-object layer when the object leaves the served set.
   virtual void NotifyDestroyed() {}

protected:
   ~ManagedObject() = default;
};

class ManagedMethod : public virtual Brask::Object {
public:
   virtual const ManagedObjectType *GetDeclaringType() const = 0;
   virtual const std::string &GetName() const = 0;
   virtual const std::string &GetQualifiedName() const = 0;
   virtual const std::string &GetWsdlName() const = 0;
   virtual const std::string &GetPrivilege(const Type *calledType) const = 0;
   virtual const ManagedProperty *GetProperty() const = 0;
   virtual const std::vector<const DataField *> &GetParameters() const = 0;
   virtual const DataField *GetResult() const = 0;
   virtual void GetFaults(std::vector<const DataObjectType *> &out) const = 0;
   virtual bool IsTask() const = 0;
   virtual bool HasSecondFlag() const = 0;
   virtual void Invoke(ManagedObject *target, MethodArgs &args, Brask::Ref<Any> &result) const = 0;
   virtual const Version *GetVersion() const = 0;
   virtual bool IsCompatible(const Version *version) const = 0;
   virtual bool IsAvailableIn(const Version *version) const = 0;
   virtual const Type *GetTaskType() const = 0;
   virtual int32_t GetIndex() const = 0;
   virtual void SetIndex(uint32_t index) = 0;
   virtual void InvokeDirect(ManagedObject *target, MethodArgs &args, Brask::Ref<Any> &result) const = 0;

protected:
   ~ManagedMethod() = default;
};

class ManagedProperty : public DataField {
public:
   virtual const ManagedObjectType *GetDeclaringType() const = 0;
   virtual ManagedMethod *GetGetter() const = 0;
   virtual ManagedMethod *GetSetter() const = 0;
   virtual int32_t GetIndex() const = 0;
   virtual void SetIndex(uint32_t index) = 0;
};

class ManagedObjectType : public Type {
public:
   virtual const ManagedProperty *FindProperty(const std::string &name) const = 0;
   virtual ManagedMethod *FindMethod(const std::string &name) const = 0;
   virtual ManagedMethod *FindMethodByWsdlName(const std::string &name) const = 0;
   virtual void GetProperties(std::vector<const ManagedProperty *> &out) const = 0;
   virtual uint32_t GetPropertyCount() const = 0;
   virtual void GetMethods(std::vector<ManagedMethod *> &out, bool includeInherited) const = 0;
   virtual bool IsA(const Type *other) const = 0;
   virtual void CreateStub(const std::string &id, StubAdapter *adapter, Brask::Ref<ManagedObject> &out) const = 0;
   virtual void CreateStub(const std::string &id, StubAdapter *adapter, RequestContext *context,
                           Brask::Ref<ManagedObject> &out) const = 0;
   virtual void CreateStub(const MoRef *ref, StubAdapter *adapter, RequestContext *context,
                           Brask::Ref<ManagedObject> &out) const = 0;
   virtual ~ManagedObjectType() = default;
};

// Served classes that route calls themselves override _Invoke; the default is the dispatcher.
class InvokeMixin : public virtual ManagedObject {
public:
   virtual void _Invoke(const ManagedMethod *method, MethodArgs &args, Brask::Ref<Any> &result);

protected:
   ~InvokeMixin() = default;
};

using InvocationCallback = Brask::Functor<void, Brask::System::ScheduledItem *, Brask::Exception *, Any *>;

// What a stub needs of the adapter that carries its calls.
class StubAdapter : public virtual Brask::Object {
public:
   // One synchronous call of the method's blocking form on the remote object; the server's
   // fault is thrown as its exception.
   virtual void InvokeMethod(MoRef *moRef, const ManagedMethod *method, MethodArgs &args, RequestContext *context,
                             Brask::Ref<Any> &result) = 0;
   // The same call of the method's task form: a task method keeps its "_Task" name.
   virtual void InvokeMethodAsync(MoRef *moRef, const ManagedMethod *method, MethodArgs &args, RequestContext *context,
                                  Brask::Ref<Any> &result) = 0;
   // The GUID of the server the adapter talks to; empty for the local server.
   virtual std::string GetServerGuid() const = 0;
   // Asynchronous forms of the two calls: the callback runs once on a pool thread with (the
   // pending call, the error or null, the result or null); pending cancels the call. Adapters
   // without them refuse with "Not Supported".
   virtual void InvokeMethodWithCallback(MoRef *moRef, const ManagedMethod *method, MethodArgs &args,
                                         RequestContext *context, const InvocationCallback &callback,
                                         Brask::Ref<Brask::System::ScheduledItem> &pending);
   virtual void InvokeMethodAsyncWithCallback(MoRef *moRef, const ManagedMethod *method, MethodArgs &args,
                                              RequestContext *context, const InvocationCallback &callback,
                                              Brask::Ref<Brask::System::ScheduledItem> &pending);
   // Closes the adapter's connections and fails its pending calls with error; "Not Supported" here.
   virtual void ResetConnection(const Brask::Exception *error);

protected:
   ~StubAdapter() = default;
};

// ---------------------------------------------------------------------------------------------
// Managed-object references (see moRef.cpp)

class MoRefRecord;

class ManagedObjectIterator : public Brask::StackAllocated {
public:
   virtual void Visit(Brask::Object *object) = 0;

protected:
   ~ManagedObjectIterator() = default;
};

class MoRef : public Any {
public:
   ~MoRef() override = default;
   std::string ToString() const override;
   const Type *GetType() const override;
   Any *Clone() const override { return const_cast<MoRef *>(this); }
   bool _IsEqual(const Any *other, bool partial) const override;
   void _DiffProperties(const Any *other, const std::string &path, ChangeCollector &collector) const override;

   static void Get(Brask::Ref<MoRef> &out, const Type *type, const std::string &id);
   static void GetWithServerGuid(Brask::Ref<MoRef> &out, const Type *type, const std::string &id,
                                 const std::string &serverGuid);
   static bool AreEqual(const MoRef *a, const MoRef *b);
   static void FindBoundObject(Brask::Ref<Brask::Object> &out, const std::string &id);
   static void ForEachBoundObject(ManagedObjectIterator &iterator);
   static bool ReadUseFakeServerGuid();
   static void StartCache(bool useFakeServerGuid);
   static bool UseFakeServerGuid();
   // The GUID under which this process's own objects are local; set once by the SOAP adapter.
   static void SetOwnServerGuid(const std::string &guid);

   const Type *GetObjectType() const noexcept { return _type; }
   const std::string &GetId() const noexcept;
   const std::string &GetServerGuid() const noexcept;
   void ToStringWithServerGuid(std::string &out) const;
   int64_t GetHash() const;
   void BindObject(Brask::Object *object, const std::string &key);
   bool UnbindObject();
   void GetBoundObject(Brask::Ref<Brask::Object> &out) const;
   // The name the bound object was registered under; empty when none is bound.
   std::string GetBoundKey() const;

private:
   friend class MoRefStripedHashMap;
   MoRef(const Type *type, MoRefRecord *record) : _type(type), _record(record) {}

   const Type *_type;
   MoRefRecord *_record;
};

// ---------------------------------------------------------------------------------------------
// Equality and difference (equality.cpp)

class ChangeCollector {
public:
   void AddAdded(const std::string &path) { added.push_back(path); }
   void AddRemoved(const std::string &path) { removed.push_back(path); }
   void AddChanged(const std::string &path) { changed.push_back(path); }

   std::deque<std::string> added;
   std::deque<std::string> removed;
   std::deque<std::string> changed;
};

bool AreEqual(const Any *a, const Any *b, uint32_t flags, bool partial);
bool AreEqual2(const Any *a, const Any *b);
bool AreArraysEqual(const DataArrayBase *a, const DataArrayBase *b, uint32_t flags, bool partial);
void DiffField(const Any *a, const Any *b, const std::string &prefix, const char *field, uint32_t flags,
               ChangeCollector &collector);
void DiffValue(const Any *a, const Any *b, const std::string &path, uint32_t flags, ChangeCollector &collector);
void DiffDataArrays(const DataArrayBase *a, const DataArrayBase *b, const std::string &path, uint32_t flags,
                    ChangeCollector &collector);
void DiffLinkArrays(const Collection *a, const Collection *b, const std::string &path, ChangeCollector &collector);
void DiffAny(const DataField *property, const Any *first, const Any *second, std::deque<std::string> &added,
             std::deque<std::string> &removed, std::deque<std::string> &changed);

// ---------------------------------------------------------------------------------------------
// Template bodies

// Type-safe downcast of a value: null stays null, another class raises TypeMismatchException.
template <class T, class U>
inline T *NarrowValue(U *value) {
   return Brask::NarrowToType<T>(value);
}

template <class T>
bool Primitive<T>::_IsEqual(const Any *other, bool) const {
   if (!other) {
      throw std::bad_typeid();
   }
   const Primitive *o = NarrowValue<const Primitive>(other);
   return ValueEquals(_value, o->_value);
}

template <class T>
void Primitive<T>::_DiffProperties(const Any *other, const std::string &path, ChangeCollector &collector) const {
   if (!_IsEqual(other, false)) {
      collector.AddChanged(path);
   }
}

const ArrayType *ArrayTypeOf(const Type *item);

template <class T>
const Type *Array<T>::GetType() const {
   return ArrayTypeOf(Pektra::GetType<T>());
}

template <class T>
bool Array<T>::_IsEqual(const Any *other, bool) const {
   const Array *o = dynamic_cast<const Array *>(other);
   if (!o || o->_values.size() != _values.size()) {
      return false;
   }
   for (size_t i = 0; i < _values.size(); ++i) {
      if (!ValueEquals(_values[i], o->_values[i])) {
         return false;
      }
   }
   return true;
}

template <class T>
void Array<T>::_DiffProperties(const Any *other, const std::string &path, ChangeCollector &collector) const {
   if (!_IsEqual(other, false)) {
      collector.AddChanged(path);
   }
}

template <class T>
const Type *DataArray<T>::GetType() const {
   return ArrayTypeOf(Pektra::GetType<T>());
}

template <class T>
void DataArray<T>::AppendAny(Any *value) {
   _items.emplace_back(NarrowValue<T>(value));
}

template <>
const Type *GetType<bool>();
template <>
const Type *GetType<int8_t>();
template <>
const Type *GetType<int16_t>();
template <>
const Type *GetType<int32_t>();
template <>
const Type *GetType<int64_t>();
template <>
const Type *GetType<float>();
template <>
const Type *GetType<double>();
template <>
const Type *GetType<std::string>();
template <>
const Type *GetType<Brask::DateTime>();
template <>
const Type *GetType<Uri>();
template <>
const Type *GetType<Binary>();
template <>
const Type *GetType<TypeName>();
template <>
const Type *GetType<MethodName>();
template <>
const Type *GetType<PropertyPath>();
template <>
const Type *GetType<Any>();
template <>
const Type *GetType<MoRef>();
template <>
const Type *GetType<DataObject>();
template <>
const Type *GetType<DynamicData>();
template <>
const Type *GetType<MethodFault>();
template <>
const Type *GetType<RuntimeFault>();

// The boxed primitives and their arrays are instantiated once, in typeInfo.cpp.
#define PEKTRA_EXTERN_VALUE(T)         \
   extern template class Primitive<T>; \
   extern template class Array<T>;
PEKTRA_EXTERN_VALUE(bool)
PEKTRA_EXTERN_VALUE(int8_t)
PEKTRA_EXTERN_VALUE(int16_t)
PEKTRA_EXTERN_VALUE(int32_t)
PEKTRA_EXTERN_VALUE(int64_t)
PEKTRA_EXTERN_VALUE(float)
PEKTRA_EXTERN_VALUE(double)
PEKTRA_EXTERN_VALUE(std::string)
PEKTRA_EXTERN_VALUE(Brask::DateTime)
PEKTRA_EXTERN_VALUE(Uri)
PEKTRA_EXTERN_VALUE(Binary)
PEKTRA_EXTERN_VALUE(TypeName)
PEKTRA_EXTERN_VALUE(MethodName)
PEKTRA_EXTERN_VALUE(PropertyPath)
#undef PEKTRA_EXTERN_VALUE
extern template class DataArray<Any>;
extern template class DataArray<MoRef>;
extern template class DataArray<DataObject>;
extern template class DataArray<MethodFault>;
extern template class DataArray<RuntimeFault>;

}  // namespace Pektra
