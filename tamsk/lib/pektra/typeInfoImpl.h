#pragma once

// Implementation classes of the type descriptors. Only the framework's own units and tests include
// this; generated code and users go through typeInfo.h.

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tamsk/lib/brask/system/lockable.h"
#include "tamsk/lib/pektra/typeInfo.h"

namespace Pektra {

// Holds a lock of the framework's registries; released on every exit, also when an exception
// passes.
class LockGuard {
public:
   explicit LockGuard(Brask::System::LockableObject *lock) : _lock(lock) { _lock->Lock(); }
   ~LockGuard() { _lock->Unlock(); }
   LockGuard(const LockGuard &) = delete;
   LockGuard &operator=(const LockGuard &) = delete;

private:
   Brask::System::LockableObject *_lock;
};

class ManagedObjectTypeImpl;
class ManagedMethodImpl;

// Type-safe downcast of a type object: another class raises TypeMismatchException naming both.
template <class T>
const T *NarrowType(const Type *type) {
   auto *result = dynamic_cast<const T *>(type);
   if (!result) {
      Brask::ThrowTypeMismatchException(typeid(T), typeid(*type));
   }
   return result;
}

// True when other is type or one of its ancestors.
bool IsTypeOrAncestor(const Type *type, const Type *other);

// Looks a version up by name in the version map; null while the map does not know it yet.
const Version *LookupVersion(const char *name);

template <class X>
class TypeImpl : public X {
public:
   TypeImpl(const TypeRecord &record)
       : _name(record.name),
         _wsdlName(record.wsdlName),
         _kind(record.kind),
         _version(LookupVersion(record.versionName)) {}
   TypeImpl(std::string name, std::string wsdlName, uint32_t kind, const Version *version)
       : _name(std::move(name)), _wsdlName(std::move(wsdlName)), _kind(kind), _version(version) {}

   const std::string &GetName() const override { return _name; }
   const std::string &GetQualifiedName() const override { return _name; }
   const std::string &GetWsdlName() const override { return _wsdlName; }
   uint32_t GetKind() const override { return _kind; }
   const ArrayType *GetArrayType() const override;
   const Version *GetVersion() const override { return _version; }
   bool IsCompatible(const Version *version) const override;
   const Type *GetBaseType() const override { return nullptr; }
   virtual ~TypeImpl();

private:
   std::string _name;
   std::string _wsdlName;
   uint32_t _kind;
   mutable std::atomic<const ArrayType *> _arrayType{nullptr};
   const Version *_version;
};

bool VersionIsCompatible(const Version *version, const Version *other);

template <class X>
bool TypeImpl<X>::IsCompatible(const Version *version) const {
   return VersionIsCompatible(version, _version);
}

// A new array type of item (count-free, owned by the item type).
ArrayType *MakeArrayType(const Type *item);

template <class X>
const ArrayType *TypeImpl<X>::GetArrayType() const {
   const ArrayType *current = _arrayType.load(std::memory_order_acquire);
   if (current) {
      return current;
   }
   ArrayType *made = MakeArrayType(this);
   if (_arrayType.compare_exchange_strong(current, made, std::memory_order_acq_rel)) {
      return made;
   }
   delete made;
   return current;
}

template <class X>
TypeImpl<X>::~TypeImpl() {
   delete _arrayType.load();
}

class PlainType final : public TypeImpl<Type> {
public:
   using TypeImpl<Type>::TypeImpl;
};

class DataObjectTypeImpl final : public TypeImpl<DataObjectType> {
public:
   explicit DataObjectTypeImpl(const DataTypeRecord &record);
   ~DataObjectTypeImpl() override;

   const Type *GetBaseType() const override { return _parent; }
   const DataProperty *FindProperty(const std::string &name) const override;
   void GetProperties(std::vector<const DataProperty *> &out) const override;
   const std::vector<const DataProperty *> &GetPropertyList() const override { return _properties; }
   void GetOwnProperties(std::vector<const DataProperty *> &out) const override;
   void CreateInstance(Brask::Ref<DataObject> &out) const override;
   void CreateArrayInstance(Brask::Ref<Any> &out) const override;
   bool IsA(const Type *other) const override;

   const DataTypeRecord &GetRecord() const { return _record; }
   void Link();
   bool IsLinked() const { return _linked; }

private:
   const DataTypeRecord &_record;
   const DataObjectTypeImpl *_parent = nullptr;
   std::vector<const DataProperty *> _properties;
   uint32_t _ownCount = 0;
   bool _linked = false;
};

class EnumTypeImpl final : public TypeImpl<EnumType> {
public:
   EnumTypeImpl(const EnumRecord &record, EnumUnboxFn unbox, EnumBoxFn box, EnumToNamesFn toNames,
                EnumFromNamesFn fromNames, EnumNewArrayFn newArray);

   void GetValueNames(std::vector<std::string> &out) const override { out = _names; }
   int32_t GetOrdinal(const std::string &name) const override;
   bool IsValidName(const std::string &name) const override { return _byName.count(name) != 0; }
   const std::string &GetValueName(int32_t ordinal) const override;
   const std::string &GetValueNameOf(const Any *value) const override;
   int32_t GetOrdinalOf(const Any *value) const override { return _unbox(value); }
   void CreateValue(const std::string &name, Brask::Ref<Any> &out) const override;
   void CreateValue(int32_t ordinal, Brask::Ref<Any> &out) const override;
   void ToNameArray(const Any *values, Brask::Ref<Any> &out) const override;
   void FromNameArray(const Any *names, Brask::Ref<Any> &out) const override;
   void CreateArrayInstance(Brask::Ref<Any> &out) const override;

private:
   EnumUnboxFn _unbox;
   EnumBoxFn _box;
   EnumToNamesFn _toNames;
   EnumFromNamesFn _fromNames;
   EnumNewArrayFn _newArray;
   std::unordered_map<std::string, int32_t> _byName;
   std::vector<std::string> _names;
};

class ArrayTypeImpl final : public TypeImpl<ArrayType> {
public:
   explicit ArrayTypeImpl(const Type *item);
   const Type *GetItemType() const override { return _item; }
   void CreateInstance(Brask::Ref<Any> &out) const override;

private:
   const Type *_item;
};

// The field part shared by every record-built descriptor.
template <class X>
class FieldImpl : public X {
public:
   explicit FieldImpl(const FieldRecord &record);

   const Type *GetType() const override;
   const std::string &GetName() const override { return _name; }
   const std::string &GetWsdlName() const override { return _name; }
   const std::string &GetPrivilege() const override { return _privilege; }
   bool IsOptional() const override { return _flags & kFieldOptional; }
   bool IsPrimitive() const override { return _primitive; }
   bool IsReadOnly() const override { return _flags & kFieldReadOnly; }
   bool IsLink() const override { return _flags & kFieldLink; }
   const Type *GetDeclaredType() const override;
   bool IsLinkable() const override { return _flags & kFieldLinkable; }
   bool IsArray() const override { return _array; }
   bool HasFlag0x40() const override { return _flags & kFieldFlag0x40; }
   bool HasFlag0x80() const override { return _flags & kFieldFlag0x80; }
   bool HasFlag0x100() const override { return _flags & kFieldFlag0x100; }
   const Version *GetVersion() const override { return _version; }
   bool IsCompatible(const Version *version) const override { return VersionIsCompatible(version, _version); }
   bool IsSecret() const override { return _flags & kFieldSecret; }
   bool HasFlag0x400() const override { return _flags & kFieldFlag0x400; }
   uint32_t GetFlags() const override { return _flags; }

   const TypeRecord *GetTypeRecord() const { return _typeRecord; }

private:
   const TypeRecord *_typeRecord;
   std::string _name;
   std::string _privilege;
   const Version *_version;
   mutable std::atomic<const Type *> _declaredType{nullptr};
   uint32_t _flags;
   bool _array;
   bool _primitive;
};

extern template class FieldImpl<DataField>;
extern template class FieldImpl<DataProperty>;
extern template class FieldImpl<ManagedProperty>;

using DataFieldImpl = FieldImpl<DataField>;

class DataPropertyImpl final : public FieldImpl<DataProperty> {
public:
   DataPropertyImpl(const DataTypeRecord &owner, const FieldRecord &record, uint32_t index);

   bool GetBool(const DataObject *o) const override;
   void SetBool(DataObject *o, bool v) const override;
   int8_t GetByte(const DataObject *o) const override;
   void SetByte(DataObject *o, int8_t v) const override;
   int16_t GetShort(const DataObject *o) const override;
   void SetShort(DataObject *o, int16_t v) const override;
   int32_t GetInt(const DataObject *o) const override;
   void SetInt(DataObject *o, int32_t v) const override;
   int64_t GetLong(const DataObject *o) const override;
   void SetLong(DataObject *o, int64_t v) const override;
   float GetFloat(const DataObject *o) const override;
   void SetFloat(DataObject *o, float v) const override;
   double GetDouble(const DataObject *o) const override;
   void SetDouble(DataObject *o, double v) const override;
   Brask::DateTime GetDateTime(const DataObject *o) const override;
   void SetDateTime(DataObject *o, const Brask::DateTime &v) const override;
   Uri GetUri(const DataObject *o) const override;
   void SetUri(DataObject *o, const Uri &v) const override;
   Binary GetBinary(const DataObject *o) const override;
   void SetBinary(DataObject *o, const Binary &v) const override;
   std::string GetString(const DataObject *o) const override;
   void SetString(DataObject *o, const std::string &v) const override;
   std::string GetEnum(const DataObject *o) const override;
   void SetEnum(DataObject *o, const std::string &name) const override;
   void GetAny(const DataObject *o, Brask::Ref<Any> &out) const override;
   void SetAny(DataObject *o, const Any *v) const override;

   bool IsSet(const DataObject *o) const override;
   void Unset(DataObject *o) const override;
   void GetValue(const DataObject *o, Brask::Ref<Any> &out) const override;
   void SetValue(DataObject *o, const Any *v) const override;
   const void *GetPointer(const DataObject *o) const override;
   void Swap(DataObject *o, void *location) const override;

   uint32_t GetIndex() const { return _index; }

private:
   // The kind of GetType, after checking it is one of the accepted kinds (else the type's name).
   uint32_t CheckKind(std::initializer_list<uint32_t> kinds) const;
   template <class T>
   T ReadPrimitive(const DataObject *o, std::initializer_list<uint32_t> kinds) const;
   template <class T>
   void WritePrimitive(DataObject *o, const T &v, std::initializer_list<uint32_t> kinds) const;

   const DataTypeRecord &_owner;
   uint32_t _index;
};

class CustomDataFieldImpl final : public DataField {
public:
   CustomDataFieldImpl(const std::string &name, const Type *type, const Version *version)
       : _name(name), _type(type), _version(version) {}

   const Type *GetType() const override { return _type; }
   const std::string &GetName() const override { return _name; }
   const std::string &GetWsdlName() const override { return _name; }
   const std::string &GetPrivilege() const override { return _privilege; }
   bool IsOptional() const override { return false; }
   bool IsPrimitive() const override { return false; }
   bool IsReadOnly() const override { return false; }
   bool IsLink() const override { return false; }
   const Type *GetDeclaredType() const override { return _type; }
   bool IsLinkable() const override { return false; }
   bool IsArray() const override { return false; }
   bool HasFlag0x40() const override { return false; }
   bool HasFlag0x80() const override { return true; }
   bool HasFlag0x100() const override { return false; }
   const Version *GetVersion() const override { return _version; }
   bool IsCompatible(const Version *version) const override { return VersionIsCompatible(version, _version); }
   bool IsSecret() const override { return false; }
   bool HasFlag0x400() const override { return false; }
   uint32_t GetFlags() const override { return kFieldFlag0x80; }

private:
   std::string _name;
   std::string _privilege;
   const Type *_type;
   const Version *_version;
};

DataField *CreateDataField(const FieldRecord &record);
DataProperty *CreateDataProperty(const DataTypeRecord &owner, const FieldRecord &record, uint32_t index);
DataObjectType *CreateDataObjectType(const DataTypeRecord *record);
EnumType *CreateEnumType(const EnumRecord *record, EnumUnboxFn unbox, EnumBoxFn box, EnumToNamesFn toNames,
                         EnumFromNamesFn fromNames, EnumNewArrayFn newArray);

class ManagedPropertyImpl final : public FieldImpl<ManagedProperty> {
public:
   ManagedPropertyImpl(const ManagedObjectTypeImpl *declaringType, const FieldRecord &record);

   const ManagedObjectType *GetDeclaringType() const override;
   ManagedMethod *GetGetter() const override;
   ManagedMethod *GetSetter() const override { return nullptr; }
   int32_t GetIndex() const override { return _index; }
   void SetIndex(uint32_t index) override { _index = static_cast<int32_t>(index); }

   void SetGetter(ManagedMethodImpl *getter);

private:
   const ManagedObjectTypeImpl *_declaringType;
   Brask::Ref<ManagedMethodImpl> _getter;
   int32_t _index = -1;
};

class ManagedMethodImpl final : public ManagedMethod, public Brask::ObjectImpl {
public:
   // A method from its record.
   ManagedMethodImpl(const ManagedObjectTypeImpl *declaringType, const MethodRecord &record, DispatchFn dispatcher,
                     uint32_t dispatchIndex);
   // The fetch method of a property.
   ManagedMethodImpl(const ManagedObjectTypeImpl *declaringType, const FieldRecord &property,
                     const ManagedProperty *prop, DispatchFn dispatcher, uint32_t dispatchIndex);
   ~ManagedMethodImpl() override;

   const ManagedObjectType *GetDeclaringType() const override;
   const std::string &GetName() const override { return _name; }
   const std::string &GetQualifiedName() const override { return _qualifiedName; }
   const std::string &GetWsdlName() const override { return _wsdlName; }
   const std::string &GetPrivilege(const Type *calledType) const override;
   const ManagedProperty *GetProperty() const override { return _property; }
   const std::vector<const DataField *> &GetParameters() const override { return _parameters; }
   const DataField *GetResult() const override { return _result.get(); }
   void GetFaults(std::vector<const DataObjectType *> &out) const override;
   bool IsTask() const override { return _task; }
   bool HasSecondFlag() const override { return _secondFlag; }
   void Invoke(ManagedObject *target, MethodArgs &args, Brask::Ref<Any> &result) const override;
   const Version *GetVersion() const override { return _version; }
   bool IsCompatible(const Version *version) const override { return VersionIsCompatible(version, _version); }
   bool IsAvailableIn(const Version *version) const override { return IsCompatible(version); }
   const Type *GetTaskType() const override;
   int32_t GetIndex() const override { return _index; }
   void SetIndex(uint32_t index) override { _index = static_cast<int32_t>(index); }
   void InvokeDirect(ManagedObject *target, MethodArgs &args, Brask::Ref<Any> &result) const override;

   const ManagedObjectTypeImpl *GetDeclaringTypeImpl() const { return _declaringType; }

private:
   const ManagedObjectTypeImpl *_declaringType;
   const ManagedProperty *_property = nullptr;
   std::string _name;
   std::string _wsdlName;
   std::string _privilege;
   bool _task = false;
   bool _secondFlag = false;
   uint32_t _dispatchIndex;
   int32_t _index = -1;
   std::unique_ptr<std::unordered_map<std::string, std::string>> _overrides;
   const TypeRecord *const *_faultList = nullptr;
   std::vector<const DataField *> _parameters;
   std::unique_ptr<DataField> _result;
   mutable std::atomic<std::vector<const DataObjectType *> *> _faults{nullptr};
   DispatchFn _dispatcher;
   std::string _qualifiedName;
   const Version *_version;
};

class ManagedObjectTypeImpl final : public TypeImpl<ManagedObjectType> {
public:
   explicit ManagedObjectTypeImpl(const ManagedTypeRecord &record);
   ~ManagedObjectTypeImpl() override;

   const Type *GetBaseType() const override { return _base; }
   const ManagedProperty *FindProperty(const std::string &name) const override;
   ManagedMethod *FindMethod(const std::string &name) const override;
   ManagedMethod *FindMethodByWsdlName(const std::string &name) const override;
   void GetProperties(std::vector<const ManagedProperty *> &out) const override { out = _properties; }
   uint32_t GetPropertyCount() const override { return static_cast<uint32_t>(_properties.size()); }
   void GetMethods(std::vector<ManagedMethod *> &out, bool includeInherited) const override;
   bool IsA(const Type *other) const override;
   void CreateStub(const std::string &id, StubAdapter *adapter, Brask::Ref<ManagedObject> &out) const override;
   void CreateStub(const std::string &id, StubAdapter *adapter, RequestContext *context,
                   Brask::Ref<ManagedObject> &out) const override;
   void CreateStub(const MoRef *ref, StubAdapter *adapter, RequestContext *context,
                   Brask::Ref<ManagedObject> &out) const override;

   const ManagedTypeRecord &GetRecord() const { return _record; }
   void Link();
   bool IsLinked() const { return _linked; }
   uint32_t GetMethodCount() const { return static_cast<uint32_t>(_members.size() - _properties.size()); }

private:
   void Build();

   const ManagedTypeRecord &_record;
   PropertyLookupFn _nameLookup;
   const ManagedObjectTypeImpl *_base = nullptr;
   std::map<std::string, Brask::Ref<ManagedMethodImpl>> _members;
   std::vector<const ManagedProperty *> _properties;
   std::vector<std::unique_ptr<ManagedPropertyImpl>> _ownProperties;
   bool _linked = false;
};

ManagedObjectType *CreateManagedObjectType(const ManagedTypeRecord &record);
void LinkManagedObjectType(ManagedObjectType *type);

// The registry. One instance per process (GetTypeMap); tests may make their own.
class TypeMapImpl final : public TypeMap {
public:
   TypeMapImpl();
   ~TypeMapImpl();

   void IncRef() override {}
   void DecRef() override {}
   std::string ToString() const override { return "TypeMapImpl"; }
   uint32_t GetRefCount() const override { return 1; }
   const Type *GetType(const std::string &name) override;
   void AddType(const Type *type) override;
   void GetTypes(Map &out) override;
   void AddExtraType(const Type *type) override;
   void RemoveExtraType(const Type *type) override;

   // Links every registered type (under the lock) and freezes the registry.
   void LinkAll();
   bool IsFrozen() const { return _frozen.load(std::memory_order_acquire) != 0; }
   // For the linking that runs while the lock is held.
   const Type *FindUnlocked(const std::string &name) const;

private:
   // The type of base name (not arrays), from the main map, then the extra map; null when absent.
   const Type *Find(const std::string &name);
   void LinkAllLocked();

   std::atomic<uint32_t> _frozen{0};
   Brask::Ref<Brask::System::LockableObject> _lock;
   Map _byName;
   Map _extra;
};

// Links one type of kind 16, 17 or 18 (others need nothing), resolving parents by name.
void LinkType(const Type *type);
// Set once every loaded type is linked (start-up is over).
bool TypesLinked();
// Resolves a qualified name as the registry does ("X[]" arrays), for linking and fault lists.
const Type *ResolveTypeName(const std::string &name);

namespace Builtin {
extern const DataTypeRecord kDataObjectRecord, kMethodFaultRecord, kRuntimeFaultRecord;
extern const ManagedTypeRecord kManagedObjectRecord;
}  // namespace Builtin

// Test seam: the feature-switch query read by InitTypeSystem.
using FeatureQuery = bool (*)(const std::string &name);
void SetFeatureQuery(FeatureQuery query);
bool QueryFeature(const std::string &name);
// Test seam: what GetFssEnabled answers from now on, as if InitTypeSystem had read it.
void SetFssEnabledForTest(bool enabled);

}  // namespace Pektra
