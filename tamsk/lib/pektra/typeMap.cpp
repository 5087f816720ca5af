// The type registry and the start-up of the type system.

#include <functional>
#include <mutex>
#include <unordered_map>

#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/lib/pektra/typeInfoImpl.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {

namespace {

struct PendingPackage {
   bool versionsRegistered = false;
   bool typesRegistered = false;
   const PackageRecord *record = nullptr;
   std::vector<TypeLoaderFn> loaders;
};
using PendingTable = std::unordered_map<std::string, PendingPackage>;

PendingTable *gPending = nullptr;
std::vector<void (*)()> *gInitCallbacks = nullptr;
bool gVersionsRegistered = false;
std::atomic<bool> gTypesLinked{false};
std::atomic<bool> gInitialized{false};
bool gFssEnabled = false;

bool NoFeature(const std::string &) { return false; }
FeatureQuery gFeatureQuery = &NoFeature;

enum BuiltinIndex {
   kBool,
   kByte,
   kShort,
   kInt,
   kLong,
   kFloat,
   kDouble,
   kString,
   kDateTime,
   kUri,
   kBinary,
   kTypeName,
   kMethodName,
   kPropertyPath,
   kAny,
   kMoRefType,
   kManagedObjectType,
   kDataObjectType,
   kMethodFaultType,
   kRuntimeFaultType,
   kBuiltinCount
};
const Type *gBuiltins[kBuiltinCount];

void ApplyMoRefSetting() { MoRef::StartCache(MoRef::ReadUseFakeServerGuid()); }

}  // namespace

// --- The registry ---------------------------------------------------------------------------

TypeMapImpl::TypeMapImpl() {
   Brask::System::GetSystemFactory()->CreateMutex(&_lock);
   _byName.max_load_factor(1.0f);
   _extra.max_load_factor(1.0f);
}

TypeMapImpl::~TypeMapImpl() = default;

TypeMap *GetTypeMap() {
   static TypeMapImpl registry;
   return &registry;
}

static TypeMapImpl &Registry() { return *static_cast<TypeMapImpl *>(GetTypeMap()); }

const Type *TypeMapImpl::Find(const std::string &name) {
   auto it = _byName.find(name);
   if (it != _byName.end()) {
      return it->second;
   }
   LockGuard guard(_lock.GetPtr());
   auto extra = _extra.find(name);
   return extra == _extra.end() ? nullptr : extra->second;
}

// "X[]" names the array type of X; the whole requested name is the error text.
static const Type *ResolveWith(const std::string &name, const std::function<const Type *(const std::string &)> &find) {
   size_t pos = name.rfind("[]");
   bool array = pos != std::string::npos;
   const Type *type = find(array ? name.substr(0, pos) : name);
   if (!type) {
      throw Brask::TypeMismatchException(name);
   }
   return array ? type->GetArrayType() : type;
}

const Type *TypeMapImpl::GetType(const std::string &name) {
   if (!IsFrozen()) {
      LinkAll();
   }
   return ResolveWith(name, [this](const std::string &n) { return Find(n); });
}

void TypeMapImpl::LinkAll() {
   LockGuard guard(_lock.GetPtr());
   if (!IsFrozen()) {
      LinkAllLocked();
      gTypesLinked = true;
      _frozen.store(1, std::memory_order_release);
   }
}

namespace {
TypeMapImpl *gLinkingRegistry = nullptr;  // set while a registry links its types under its lock
}

void TypeMapImpl::LinkAllLocked() {
   gLinkingRegistry = this;
   try {
      for (auto &entry : _byName) {
         LinkType(entry.second);
      }
   } catch (...) {
      gLinkingRegistry = nullptr;
      throw;
   }
   gLinkingRegistry = nullptr;
}

const Type *TypeMapImpl::FindUnlocked(const std::string &name) const {
   auto it = _byName.find(name);
   if (it != _byName.end()) {
      return it->second;
   }
   auto extra = _extra.find(name);
   return extra == _extra.end() ? nullptr : extra->second;
}

void TypeMapImpl::AddType(const Type *type) {
   LockGuard guard(_lock.GetPtr());
   if (!_byName.emplace(type->GetQualifiedName(), type).second) {
      throw Brask::AlreadyExistsException("Already Exists");
   }
   if (VersionMap *map = GetVersionMap()) {
      map->AddType(type);
   }
}

void TypeMapImpl::GetTypes(Map &out) {
   if (!IsFrozen()) {
      LockGuard guard(_lock.GetPtr());
      _frozen.store(1, std::memory_order_release);
      out = _byName;
      return;
   }
   out = _byName;
}

void TypeMapImpl::AddExtraType(const Type *type) {
   LockGuard guard(_lock.GetPtr());
   const std::string &key = type->GetQualifiedName();
   if (_byName.count(key)) {
      throw Brask::AlreadyExistsException("Already Exists");
   }
   if (!_extra.emplace(key, type).second) {
      return;
   }
   if (VersionMap *map = GetVersionMap()) {
      map->AddType(type);
   }
}

void TypeMapImpl::RemoveExtraType(const Type *type) {
   LockGuard guard(_lock.GetPtr());
   _extra.erase(type->GetQualifiedName());
}

const Type *ResolveTypeName(const std::string &name) {
   if (TypeMapImpl *linking = gLinkingRegistry) {
      // Inside LinkAll the lock is held already; the extra map only changes under it.
      return ResolveWith(name, [linking](const std::string &n) { return linking->FindUnlocked(n); });
   }
   return GetTypeMap()->GetType(name);
}

// --- Linking --------------------------------------------------------------------------------

void LinkType(const Type *type) {
   uint32_t kind = type->GetKind();
   if (kind == kKindManagedObject) {
      if (auto *managed = dynamic_cast<const ManagedObjectTypeImpl *>(type)) {
         const_cast<ManagedObjectTypeImpl *>(managed)->Link();
      }
   } else if (kind == kKindDataObject || kind == kKindFault) {
      if (auto *data = dynamic_cast<const DataObjectTypeImpl *>(type)) {
         const_cast<DataObjectTypeImpl *>(data)->Link();
      }
   }
}

bool TypesLinked() { return gTypesLinked.load(); }

// --- Start-up -------------------------------------------------------------------------------

void RegisterTypeLoader(void *, const PackageRecord *package, TypeLoaderFn loader) {
   if (!gPending) {
      gPending = new PendingTable(1);
      gPending->max_load_factor(1.0f);
   }
   auto it = gPending->find(package->name);
   if (it != gPending->end()) {
      it->second.loaders.push_back(loader);
      return;
   }
   PendingPackage entry;
   entry.record = package;
   entry.loaders.push_back(loader);
   gPending->emplace(package->name, std::move(entry));
}

void RegisterInitCallback(void *, void (*callback)()) {
   if (gInitialized) {
      callback();
      return;
   }
   if (!gInitCallbacks) {
      gInitCallbacks = new std::vector<void (*)()>();
   }
   gInitCallbacks->push_back(callback);
}

bool GetFssEnabled() { return gFssEnabled; }

void SetFssEnabledForTest(bool enabled) { gFssEnabled = enabled; }

bool IsTypeSystemInitialized() { return gInitialized; }

void SetFeatureQuery(FeatureQuery query) { gFeatureQuery = query; }

bool QueryFeature(const std::string &name) {
   if (!gFeatureQuery) {
      throw std::bad_function_call();
   }
   return gFeatureQuery(name);
}

namespace {

// Runs step on entry once, after running it on the packages entry depends on. The flag is set
// first, so a dependency cycle cannot recurse for ever.
template <class Step>
void DependenciesFirst(PendingPackage &entry, bool PendingPackage::*done, Step step) {
   if (entry.*done) {
      return;
   }
   entry.*done = true;
   const PackageRecord &record = *entry.record;
   for (uint32_t i = 0; i < record.dependencyCount; ++i) {
      auto dep = gPending->find(record.dependencies[i]);
      if (dep != gPending->end()) {
         DependenciesFirst(dep->second, done, step);
      }
   }
   step(entry);
}

void RegisterVersions(PendingPackage &entry) {
   const PackageRecord &record = *entry.record;
   VersionMap *map = GetVersionMap();
   uint8_t index = map->AddPackage(record);
   if (record.indexSlot) {
      *record.indexSlot = index;
   }
   const char *previous = nullptr;
   for (uint32_t i = 0; i < record.pairCount; ++i) {
      const VersionPair &pair = record.pairs[i];
      if (!previous || std::string(previous) != pair.version) {
         map->AddCompatible(pair.version, pair.version, false);
      }
      map->AddCompatible(pair.version, pair.compatible, true);
      previous = pair.version;
   }
}

void RegisterTypes(PendingPackage &entry) {
   for (TypeLoaderFn loader : entry.loaders) {
      int32_t count = 0;
      Type **types = loader(&count);
      for (int32_t i = 0; i < count; ++i) {
         GetTypeMap()->AddType(types[i]);
      }
   }
}

}  // namespace

void RunTypeLoaders() {
   if (!gPending) {
      return;
   }
   for (auto &entry : *gPending) {
      DependenciesFirst(entry.second, &PendingPackage::versionsRegistered, &RegisterVersions);
   }
   VersionMap *map = GetVersionMap();
   if (gFssEnabled) {
      map->PruneFeatureVersions();
   }
   map->RegisterVersionKeys();
   if (gFssEnabled) {
      map->BuildCompositeKeys();
   }
   gVersionsRegistered = true;
   for (auto &entry : *gPending) {
      DependenciesFirst(entry.second, &PendingPackage::typesRegistered, &RegisterTypes);
   }
   delete gPending;
   gPending = nullptr;
}

void InitTypeSystem() {
   if (gInitialized) {
      return;
   }
   gFssEnabled = QueryFeature("PEKTL_FSS_PEKTRA");
   SetVersionMap(new VersionMap());
   RunTypeLoaders();

   const TypeRecord *plain[] = {&Builtin::kBoolean,    &Builtin::kByte,         &Builtin::kShort,   &Builtin::kInt,
                                &Builtin::kLong,       &Builtin::kFloat,        &Builtin::kDouble,  &Builtin::kString,
                                &Builtin::kDateTime,   &Builtin::kUri,          &Builtin::kBinary,  &Builtin::kTypeName,
                                &Builtin::kMethodName, &Builtin::kPropertyPath, &Builtin::kAnyType, &Builtin::kMoRef};
   for (size_t i = 0; i < sizeof(plain) / sizeof(plain[0]); ++i) {
      gBuiltins[i] = new PlainType(*plain[i]);
   }
   gBuiltins[kManagedObjectType] = CreateManagedObjectType(Builtin::kManagedObjectRecord);
   gBuiltins[kDataObjectType] = CreateDataObjectType(&Builtin::kDataObjectRecord);
   gBuiltins[kMethodFaultType] = CreateDataObjectType(&Builtin::kMethodFaultRecord);
   gBuiltins[kRuntimeFaultType] = CreateDataObjectType(&Builtin::kRuntimeFaultRecord);
   for (const Type *t : gBuiltins) {
      GetTypeMap()->AddType(t);
   }
   GetVersionMap()->SetLoaded();

   Registry().LinkAll();
   gInitialized = true;

   if (gInitCallbacks) {
      std::vector<void (*)()> callbacks;
      callbacks.swap(*gInitCallbacks);
      delete gInitCallbacks;
      gInitCallbacks = nullptr;
      for (auto callback : callbacks) {
         callback();
      }
   }

   if (Brask::Service::IsAppInitialized()) {
      ApplyMoRefSetting();
   } else {
      Brask::Service::SetAppInitCallback(&ApplyMoRefSetting);
   }
}

// --- Built-in getters -------------------------------------------------------------------------

#define PEKTRA_BUILTIN_GETTER(T, index) \
   template <>                          \
   const Type *GetType<T>() {           \
      return gBuiltins[index];          \
   }
PEKTRA_BUILTIN_GETTER(bool, kBool)
PEKTRA_BUILTIN_GETTER(int8_t, kByte)
PEKTRA_BUILTIN_GETTER(int16_t, kShort)
PEKTRA_BUILTIN_GETTER(int32_t, kInt)
PEKTRA_BUILTIN_GETTER(int64_t, kLong)
PEKTRA_BUILTIN_GETTER(float, kFloat)
PEKTRA_BUILTIN_GETTER(double, kDouble)
PEKTRA_BUILTIN_GETTER(std::string, kString)
PEKTRA_BUILTIN_GETTER(Brask::DateTime, kDateTime)
PEKTRA_BUILTIN_GETTER(Uri, kUri)
PEKTRA_BUILTIN_GETTER(Binary, kBinary)
PEKTRA_BUILTIN_GETTER(TypeName, kTypeName)
PEKTRA_BUILTIN_GETTER(MethodName, kMethodName)
PEKTRA_BUILTIN_GETTER(PropertyPath, kPropertyPath)
PEKTRA_BUILTIN_GETTER(Any, kAny)
PEKTRA_BUILTIN_GETTER(MoRef, kMoRefType)
PEKTRA_BUILTIN_GETTER(DataObject, kDataObjectType)
PEKTRA_BUILTIN_GETTER(MethodFault, kMethodFaultType)
PEKTRA_BUILTIN_GETTER(RuntimeFault, kRuntimeFaultType)
#undef PEKTRA_BUILTIN_GETTER

const Type *GetAnyType() { return gBuiltins[kAny]; }
const Type *GetMoRefType() { return gBuiltins[kMoRefType]; }
const ManagedObjectType *GetManagedObjectType() {
   return static_cast<const ManagedObjectType *>(gBuiltins[kManagedObjectType]);
}
const DataObjectType *GetMethodFaultType() { return static_cast<const DataObjectType *>(gBuiltins[kMethodFaultType]); }
const DataObjectType *GetRuntimeFaultType() {
   return static_cast<const DataObjectType *>(gBuiltins[kRuntimeFaultType]);
}

const ManagedObjectType *ManagedObject::GetManagedType() const { return GetManagedObjectType(); }

}  // namespace Pektra
