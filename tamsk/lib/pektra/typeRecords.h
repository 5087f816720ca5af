#pragma once

// The static tables through which generated API packages (and the framework's own built-in
// tables) describe their types, versions, fields and methods. Everything here is plain data with
// static storage: the type system reads it while it loads and keeps pointers into it for the life
// of the process, so nothing is ever copied or freed.

#include <cstdint>
#include <string>
#include <vector>

namespace Brask {
template <class T>
class Ref;
}

namespace Pektra {

class Any;
class DataObject;
class EnumType;
class ManagedMethod;
class ManagedObject;
class MoRef;
class StubAdapter;
class RequestContext;
class Type;
class PublicVersion;
class InternalVersion;

// The header of one type: kind (Type kinds 0 to 19), qualified name, wire name, introducing version.
struct TypeRecord {
   uint32_t kind;
   const char *name;
   const char *wsdlName;
   const char *versionName;
};

// Field flag bits (the low half of FieldRecord::flags is kept by the descriptors).
enum FieldFlag : uint32_t {
   kFieldArray = 0x1,
   kFieldOptional = 0x2,
   kFieldReadOnly = 0x4,
   kFieldLinkable = 0x10,
   kFieldLink = 0x20,
   kFieldFlag0x40 = 0x40,
   kFieldFlag0x80 = 0x80,
   kFieldFlag0x100 = 0x100,
   kFieldSecret = 0x200,
   kFieldFlag0x400 = 0x400,
};

// One field of a data object, one property of a managed type, one parameter or a method result.
// Arrays of records end with a record whose name is null.
struct FieldRecord {
   const TypeRecord *type;  // the declared type; for an array field the element type
   uint64_t flags;
   const char *name;
   const char *privilege;  // may be null
   const char *versionName;
};

// The six field functions of a data type serve only the fields that type declares, by index.
// Stored forms: primitives as their value type (optional ones as Pektra::Optional<T>), enumerations
// as a 32-bit ordinal, object and array fields as counted references.
//  get: writes the value in stored form to *out (objects and arrays as Brask::Ref<Pektra::Any>;
//       an array field without an array first gets an empty one)
//  getPointer: the object itself for object fields (null when unset), the array only when it has
//       elements, the storage of a primitive (null for an unset optional one)
//  set: value points to the stored form; object fields take a "const Pektra::Any *"
//  swap: location points to the stored form; object fields use a Brask::Ref<Pektra::Any>
using FieldGetFn = void (*)(DataObject *object, uint32_t index, void *out);
using FieldGetPointerFn = const void *(*)(const DataObject *object, uint32_t index);
using FieldSetFn = void (*)(DataObject *object, uint32_t index, const void *value);
using FieldSwapFn = void (*)(DataObject *object, uint32_t index, void *location);
using FieldIsSetFn = bool (*)(const DataObject *object, uint32_t index);
using FieldResetFn = void (*)(DataObject *object, uint32_t index);
using InstanceFactoryFn = Any *(*)();

struct DataTypeRecord {
   const TypeRecord *type;
   const TypeRecord *parent;  // null for the root
   const FieldRecord *fields;
   FieldGetFn get;
   FieldGetPointerFn getPointer;
   FieldSetFn set;
   FieldSwapFn swap;
   FieldIsSetFn isSet;
   FieldResetFn reset;
   InstanceFactoryFn newInstance;  // null for a type that cannot be instantiated
   InstanceFactoryFn newArray;
   uint8_t leadingProperty;  // 1 when fields[0] is the leading "dynamicProperty"
};

// The five functions of an enumeration's value class.
using EnumUnboxFn = int32_t (*)(const Any *value);
using EnumBoxFn = Any *(*)(int32_t ordinal);
using EnumToNamesFn = void (*)(const Any *array, const EnumType *type, Brask::Ref<Any> &out);
using EnumFromNamesFn = Any *(*)(const Any *names, const EnumType *type);
using EnumNewArrayFn = Any *(*)();

struct EnumRecord {
   const TypeRecord *type;
   const char *const *valueNames;  // in ordinal order, ended by null
};

struct PrivilegeOverride {
   const char *typeName;  // null ends the array
   const char *privilege;
};

struct MethodRecord {
   const char *name;  // null ends the array
   const char *wsdlName;
   const char *privilege;
   const PrivilegeOverride *privilegeOverrides;
   FieldRecord result;  // result.type null: the method returns nothing
   const FieldRecord *parameters;
   const TypeRecord *const *faults;  // ended by null
   uint8_t taskFlag;
   uint8_t secondFlag;
   const char *versionName;
};

using MethodArgs = std::vector<Brask::Ref<Any>>;

// Returns the index of a property in the type's property list, or a negative number.
using PropertyLookupFn = int32_t (*)(const char *name, uint32_t length);
// Clears the result, narrows the target to the type's interface and calls member `index`.
using DispatchFn = void (*)(ManagedObject *target, uint32_t index, MethodArgs &args, Brask::Ref<Any> &result,
                            const ManagedMethod *method);
using StubFactoryFn = ManagedObject *(*)(MoRef *ref, StubAdapter *adapter, RequestContext *context);

struct ManagedTypeRecord {
   const TypeRecord *type;
   const TypeRecord *base;  // null for a root type
   const FieldRecord *properties;
   const MethodRecord *methods;
   PropertyLookupFn nameLookup;  // may be null
   DispatchFn dispatcher;
   StubFactoryFn stubFactory;  // null until the package has stubs
   ManagedMethod **memberTable;  // filled while the type is built: methods, then fetch methods
};

// Version kinds and flags as the version records carry them.
enum VersionKind : uint8_t {
   kVersionReleased = 0,
   kVersionStable = 1,
   kVersionUnstable = 2,
   kVersionFeature = 3,
   kVersionDisabled = 4,
   kVersionComposite = 5,
};
enum VersionFlag : uint8_t {
   kVersionNamespaceDefault = 0x1,
   kVersionTaskSuffix = 0x2,  // wire-name lookup also finds "X_Task" by "X"
};

struct VersionRecord {
   const char *name;
   const char *wireNamespace;
   const char *versionId;
   const char *taskTypeName;
   const char *alternateWireNamespace;
   uint8_t kind;
   uint8_t flags;
};

struct VersionPair {
   const char *version;  // A
   const char *compatible;  // B, a version that A is compatible with
};

struct PackageRecord {
   const char *name;
   uint8_t *indexSlot;
   const char *const *dependencies;
   const VersionRecord *versions;
   const VersionPair *pairs;
   PublicVersion **publicVersions;  // one slot per version record, filled by the version map
   InternalVersion **internalVersions;  // parallel to publicVersions
   uint32_t dependencyCount;
   uint32_t versionCount;
   uint32_t pairCount;
   uint32_t currentIndex;
   uint32_t defaultIndex;
   uint32_t thirdIndex;
   uint32_t oldestServedIndex;
   int32_t extraServedIndex;  // -1 for none
};

// Makes the package's type objects and returns an array the loader owns; *count gets its length.
using TypeLoaderFn = Type **(*)(int32_t *count);

}  // namespace Pektra
