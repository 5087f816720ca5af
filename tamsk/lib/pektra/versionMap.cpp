// Versions and the process-wide version map.

#include <algorithm>
#include <cctype>

#include <utility>

#include "tamsk/lib/pektra/namespaceService.h"
#include "tamsk/lib/pektra/typeInfoImpl.h"
#include "tamsk/lib/public/pektra/version.h"

namespace Pektra {

namespace {

VersionMap *gVersionMap = nullptr;

struct KnownNamespace {
   const char *package;
   const char *serviceVersionsPath;
   uint32_t flags;
};
const KnownNamespace kKnownNamespaces[] = {
   {"tamsk", "/sdk/tamskServiceVersions.xml", 0x13}, {"lorp", "/sdk/lorpServiceVersions.xml", 0x2},
   {"zarv", "/sdk/zarvServiceVersions.xml", 0x6},    {"zarvapi", "/sdk/zarvapiServiceVersions.xml", 0x4},
   {"pelvo", "/sdk/pelvoServiceVersions.xml", 0x0},  {"pektl.infra", "", 0x8},
};

std::string UpperFirst(const std::string &s) {
   std::string r = s;
   if (!r.empty()) {
      r[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(r[0])));
   }
   return r;
}

}  // namespace

VersionMap *GetVersionMap() { return gVersionMap; }

void SetVersionMap(VersionMap *map) {
   if (map) {
      map->IncRef();
   }
   VersionMap *old = std::exchange(gVersionMap, map);
   if (old) {
      old->DecRef();
   }
}

const Version *LookupVersion(const char *name) {
   VersionMap *map = GetVersionMap();
   if (!map || !name) {
      return nullptr;
   }
   return map->GetVersionLocked(name);
}

bool VersionIsCompatible(const Version *version, const Version *other) {
   return version && version->IsCompatible(other);
}

// --- Versions -------------------------------------------------------------------------------

Version::Version(std::string wireNamespace, std::string alternate, const std::string &versionId, uint8_t notPublic)
    : _wireNamespace(std::move(wireNamespace)),
      _alternateWireNamespace(std::move(alternate)),
      _key(_wireNamespace + "/" + versionId),
      _notPublic(notPublic) {}

Version::~Version() = default;

const std::string &Version::GetWireNamespace(const Version *version) {
   return version->_wireNamespace.empty() ? version->_alternateWireNamespace : version->_wireNamespace;
}

VersionBackend::VersionBackend(std::string wireNamespace, std::string alternate, std::string versionId,
                               uint8_t notPublic)
    : Version(std::move(wireNamespace), std::move(alternate), versionId, notPublic), _versionId(std::move(versionId)) {}

VersionBackend::~VersionBackend() = default;

bool VersionBackend::IsCompatible(const Version *other) const {
   return other == this || _compatibleSet.count(other) != 0;
}

void VersionBackend::AddCompatibleVersion(const Version *other) {
   if (_compatibleSet.insert(other).second) {
      _compatibleList.push_back(other);
   }
}

void VersionBackend::RemoveCompatibleVersion(const Version *other) {
   if (_compatibleSet.erase(other)) {
      _compatibleList.erase(std::remove(_compatibleList.begin(), _compatibleList.end(), other), _compatibleList.end());
   }
}

void VersionBackend::IndexType(const Type *type) {
   const std::string &wsdl = type->GetWsdlName();
   if (_types.emplace(wsdl, type).second) {
      _types[UpperFirst(wsdl)] = type;
   }
}

void VersionBackend::IndexMethod(ManagedMethod *method) {
   if (!_methods.emplace(method->GetWsdlName(), Brask::Ref<ManagedMethod>(method)).second) {
      throw Brask::AlreadyExistsException("Already Exists");
   }
}

const Type *VersionBackend::FindType(const std::string &wsdlName) const {
   bool array = wsdlName.compare(0, 7, "ArrayOf") == 0;
   std::string name = array ? wsdlName.substr(7) : wsdlName;
   for (const Version *v : _compatibleList) {
      auto *backend = static_cast<const VersionBackend *>(v->GetPublicVersion());
      auto it = backend->_types.find(name);
      if (it != backend->_types.end()) {
         return array ? it->second->GetArrayType() : it->second;
      }
   }
   throw Brask::NotFoundException("Object not found");
}

ManagedMethod *VersionBackend::FindMethod(const std::string &wsdlName) const {
   for (const Version *v : _compatibleList) {
      auto *backend = static_cast<const VersionBackend *>(v->GetPublicVersion());
      auto it = backend->_methods.find(wsdlName);
      if (it != backend->_methods.end()) {
         return it->second.GetPtr();
      }
   }
   throw Brask::NotFoundException("Object not found");
}

PublicVersion::PublicVersion(const std::string &name, const std::string &wireNamespace, const std::string &versionId,
                             const std::string &taskTypeName, const std::string &alternate, uint8_t kind, uint8_t flags)
    : VersionBackend(wireNamespace, alternate, versionId, 0),
      _name(name),
      _taskTypeName(taskTypeName),
      _kind(kind),
      _flags(flags) {}

const Type *PublicVersion::GetTaskType() const {
   const Type *cached = _taskType.load(std::memory_order_acquire);
   if (!cached && !_taskTypeName.empty()) {
      cached = GetTypeMap()->GetType(_taskTypeName);
      _taskType.store(cached, std::memory_order_release);
   }
   return cached;
}

static std::string InternalName(const std::string &ns) { return ns.empty() ? std::string() : "internal" + ns; }

InternalVersion::InternalVersion(PublicVersion *publicVersion)
    : Version(InternalName(publicVersion->GetOwnWireNamespace()),
              "internal" + publicVersion->GetAlternateWireNamespace(), publicVersion->GetVersionId(), 1),
      _public(publicVersion) {}

bool InternalVersion::IsCompatible(const Version *other) const {
   if (other && other->IsNotPublic()) {
      if (other->GetKind() == kVersionComposite) {
         return false;
      }
      other = other->GetPublicVersion();
   }
   return _public->IsCompatible(other);
}

std::vector<const Version *> InternalVersion::GetCompatibleVersions() const {
   std::vector<const Version *> result;
   for (const Version *v : _public->CompatibleList()) {
      result.push_back(v->GetInternalVersion());
   }
   return result;
}

// --- The map --------------------------------------------------------------------------------

VersionMap::VersionMap() {
   _packages.reserve(16);
   PublicVersion *v0 = AddVersion("pektl.version.version0", "", "", "", "tamsk25", kVersionReleased, 0);
   v0->AddCompatibleVersion(v0);
}

VersionMap::~VersionMap() = default;

PublicVersion *VersionMap::_GetPublicVersion(const std::string &name) const {
   auto it = _byName.find(name);
   if (it != _byName.end()) {
      return it->second.GetPtr();
   }
   if (_loaded) {
      throw Brask::NotFoundException("_GetPublicVersion: versionName = " + name);
   }
   return nullptr;
}

PublicVersion *VersionMap::GetVersionLocked(const std::string &name) {
   LockGuard guard(this);
   return _GetPublicVersion(name);
}

PublicVersion *VersionMap::AddVersion(const std::string &name, const std::string &wireNamespace,
                                      const std::string &versionId, const std::string &taskTypeName,
                                      const std::string &alternate, uint8_t kind, uint8_t flags) {
   LockGuard guard(this);
   if (PublicVersion *existing = _GetPublicVersion(name)) {
      return existing;
   }
   Brask::Ref<PublicVersion> version(
      new PublicVersion(name, wireNamespace, versionId, taskTypeName, alternate, kind, flags));
   Brask::Ref<InternalVersion> internal(new InternalVersion(version.GetPtr()));
   version->SetInternalVersion(internal.GetPtr());
   _byName[name] = version;
   _internalByName[name] = internal;
   bool isDefault = flags & kVersionNamespaceDefault;
   if (!versionId.empty() && !isDefault) {
      return version.GetPtr();
   }
   const std::string &w = Version::GetWireNamespace(version.GetPtr());
   auto it = _byWireNamespace.find(w);
   if (it == _byWireNamespace.end()) {
      _byWireNamespace[w] = version.GetPtr();
      _byWireNamespace["internal" + w] = internal.GetPtr();
   } else if (!versionId.empty()) {
      if (it->second->IsNamespaceDefault()) {
         throw Brask::AlreadyExistsException("Already Exists");
      }
      it->second = version.GetPtr();
      _byWireNamespace["internal" + w] = internal.GetPtr();
   }
   return version.GetPtr();
}

void VersionMap::AddCompatible(const std::string &a, const std::string &b, bool transitive) {
   LockGuard guard(this);
   PublicVersion *va = _GetPublicVersion(a);
   PublicVersion *vb = _GetPublicVersion(b);
   if (!va || !vb) {
      return;
   }
   va->AddCompatibleVersion(vb);
   if (transitive) {
      std::vector<const Version *> list = vb->CompatibleList();
      for (const Version *v : list) {
         va->AddCompatibleVersion(v);
      }
   }
}

void VersionMap::AddType(const Type *type) {
   const Version *version = type->GetVersion();
   if (!version) {
      return;
   }
   auto *p = const_cast<VersionBackend *>(static_cast<const VersionBackend *>(version->GetPublicVersion()));
   p->IndexType(type);
   if (auto *managed = dynamic_cast<const ManagedObjectType *>(type)) {
      std::vector<ManagedMethod *> methods;
      managed->GetMethods(methods, false);
      for (ManagedMethod *m : methods) {
         if (!m || !m->GetVersion()) {
            continue;
         }
         auto *mv =
            const_cast<VersionBackend *>(static_cast<const VersionBackend *>(m->GetVersion()->GetPublicVersion()));
         mv->IndexMethod(m);
      }
   }
}

uint8_t VersionMap::AddPackage(const PackageRecord &record) {
   auto entry = std::make_unique<PackageEntry>();
   uint8_t index = static_cast<uint8_t>(_packages.size());
   entry->name = record.name;
   entry->publicVersions = record.publicVersions;
   entry->internalVersions = record.internalVersions;
   entry->currentIndex = record.currentIndex;
   entry->defaultIndex = record.defaultIndex;
   entry->thirdIndex = record.thirdIndex;
   entry->oldestIndex = record.oldestServedIndex;
   entry->extraIndex = record.extraServedIndex;
   // Storage order: released, stable and unstable versions, then the feature region.
   uint32_t stored = 0;
   for (int pass = 0; pass < 2; ++pass) {
      if (pass == 1) {
         entry->featureBegin = stored;
      }
      for (uint32_t i = 0; i < record.versionCount; ++i) {
         const VersionRecord &v = record.versions[i];
         if (v.kind > kVersionDisabled) {
            PEKTRA_NOT_REACHED();
         }
         bool feature = v.kind == kVersionFeature;
         if (v.kind == kVersionDisabled || feature != (pass == 1)) {
            continue;
         }
         PublicVersion *pv =
            AddVersion(v.name, v.wireNamespace, v.versionId, v.taskTypeName, v.alternateWireNamespace, v.kind, v.flags);
         pv->SetPackageIndex(index);
         record.publicVersions[stored] = pv;
         record.internalVersions[stored] = const_cast<InternalVersion *>(pv->GetInternalVersion());
         ++stored;
      }
   }
   entry->featureEnd = stored;
   entry->versionCount = stored;
   for (uint32_t i = 0; i < record.versionCount; ++i) {
      const VersionRecord &v = record.versions[i];
      if (v.kind == kVersionDisabled) {
         PublicVersion *pv =
            AddVersion(v.name, v.wireNamespace, v.versionId, v.taskTypeName, v.alternateWireNamespace, v.kind, v.flags);
         pv->SetPackageIndex(index);
         entry->disabledVersion = pv;
      }
   }
   if (stored > 0) {
      entry->wireNamespace = record.publicVersions[0]->GetOwnWireNamespace();
   }
   for (const KnownNamespace &known : kKnownNamespaces) {
      if (entry->name == known.package) {
         entry->serviceVersionsPath = known.serviceVersionsPath;
         entry->namespaceFlags = known.flags;
      }
   }
   if (entry->namespaceFlags & 0x8) {
      _negotiationPackage = index;
   } else if (entry->namespaceFlags & 0x10) {
      _mainPackage = index;
   }
   _packageByName[entry->name] = index;
   _packageByWireNamespace[entry->wireNamespace] = index;
   _packageByWireNamespace["internal" + entry->wireNamespace] = index;
   _packages.push_back(std::move(entry));
   return index;
}

void VersionMap::RegisterVersionKeys() {
   for (auto &entry : _byName) {
      PublicVersion *v = entry.second.GetPtr();
      if (v->IsDisabled() || v->GetVersionId().empty() || entry.first != v->GetName()) {
         continue;
      }
      std::string key = Version::GetWireNamespace(v) + "/" + v->GetVersionId();
      if (_byKey.count(key) || _byKey.count("internal" + key)) {
         throw Brask::AlreadyExistsException("Already Exists");
      }
      _byKey[key] = v;
      _byKey["internal" + key] = const_cast<InternalVersion *>(v->GetInternalVersion());
   }
}

void VersionMap::RemoveFeatureVersion(PackageEntry &package, uint32_t index, std::vector<const Version *> &removed) {
   PublicVersion *v = package.publicVersions[index];
   PublicVersion *disabled = package.disabledVersion;
   for (const Version *c : v->CompatibleList()) {
      disabled->AddCompatibleVersion(c);
   }
   uint32_t last = package.featureEnd - 1;
   package.publicVersions[index] = package.publicVersions[last];
   package.internalVersions[index] = package.internalVersions[last];
   --package.featureEnd;
   _byName[v->GetName()] = disabled;
   _internalByName[v->GetName()] = const_cast<InternalVersion *>(disabled->GetInternalVersion());
   removed.push_back(v);
}

void VersionMap::PruneFeatureVersions() {
   std::vector<const Version *> removed;
   std::vector<Brask::Ref<PublicVersion>> keep;  // the removed versions stay alive with the map
   for (auto &package : _packages) {
      if (!package->disabledVersion) {
         continue;
      }
      for (uint32_t i = package->featureEnd; i-- > package->featureBegin;) {
         PublicVersion *v = package->publicVersions[i];
         const std::string &name = v->GetName();
         size_t dot = name.rfind('.');
         if (!QueryFeature(dot == std::string::npos ? name : name.substr(dot + 1))) {
            keep.emplace_back(v);
            RemoveFeatureVersion(*package, i, removed);
         }
      }
   }
   for (bool changed = true; changed;) {
      changed = false;
      for (auto &package : _packages) {
         if (!package->disabledVersion) {
            continue;
         }
         for (uint32_t i = package->featureBegin; i < package->featureEnd;) {
            PublicVersion *v = package->publicVersions[i];
            bool lost = false;
            for (const Version *r : removed) {
               if (v->IsCompatible(r) && r != v) {
                  v->RemoveCompatibleVersion(r);
                  lost = true;
               }
            }
            if (lost) {
               keep.emplace_back(v);
               RemoveFeatureVersion(*package, i, removed);
               changed = true;
            } else {
               ++i;
            }
         }
      }
   }
   for (auto &entry : _byName) {
      for (const Version *r : removed) {
         entry.second->RemoveCompatibleVersion(r);
      }
   }
   _pruned.insert(_pruned.end(), keep.begin(), keep.end());
}

uint8_t VersionMap::GetPackageIndex(const PackageEntry *entry) const {
   for (size_t i = 0; i < _packages.size(); ++i) {
      if (_packages[i].get() == entry) {
         return static_cast<uint8_t>(i);
      }
   }
   return 255;
}

PackageEntry *VersionMap::FindPackageByWireNamespace(const std::string &wireNamespace) const {
   auto it = _packageByWireNamespace.find(wireNamespace);
   return it == _packageByWireNamespace.end() ? nullptr : _packages[it->second].get();
}

Brask::Ref<Version> VersionMap::GetCurrentVersion(uint8_t packageIndex, bool internal) const {
   const PackageEntry &p = *_packages[packageIndex];
   if (internal) {
      return Brask::Ref<Version>(p.internalVersions[p.currentIndex]);
   }
   return Brask::Ref<Version>(p.publicVersions[p.currentIndex]);
}

const Version *VersionMap::FindByUri(const std::string &wireNamespace) {
   LockGuard guard(this);
   auto it = _byWireNamespace.find(wireNamespace);
   return it == _byWireNamespace.end() ? nullptr : it->second.GetPtr();
}

const Version *VersionMap::FindByKey(const std::string &ns, const std::string &versionId) {
   LockGuard guard(this);
   auto it = _byKey.find(ns + "/" + versionId);
   return it == _byKey.end() ? nullptr : it->second.GetPtr();
}

const Version *VersionMap::FindInternalByName(const std::string &name) {
   LockGuard guard(this);
   auto it = _internalByName.find(name);
   return it == _internalByName.end() ? nullptr : it->second.GetPtr();
}

const PublicVersion *GetVersion(const std::string &name) { return GetVersionMap()->GetVersionLocked(name); }

const Version *FindVersionByUri(const std::string &wireNamespace) { return GetVersionMap()->FindByUri(wireNamespace); }

const Version *FindVersion(const std::string &ns, const std::string &versionId) {
   return GetVersionMap()->FindByKey(ns, versionId);
}

}  // namespace Pektra
