#pragma once

// API versions and the process-wide version map.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/system/lockableObject.h"
#include "tamsk/lib/pektra/typeRecords.h"

namespace Pektra {

class ManagedMethod;
class Type;
namespace Infra {
class PektlNsImpl;
}

class Version : public Brask::CommonObject {
public:
   ~Version() override;
   virtual const std::string &GetName() const = 0;
   virtual bool IsDisabled() const = 0;
   virtual const std::string &GetVersionId() const = 0;
   virtual bool IsNamespaceDefault() const = 0;
   virtual bool IsCompatible(const Version *other) const = 0;
   // Whether the stored version b (a negotiated one, say) covers the version a: b's IsCompatible(a).
   static bool IsCompatible(const Version *a, const Version *b);
   virtual std::vector<const Version *> GetCompatibleVersions() const = 0;
   // Throws Brask::NotFoundException "Object not found" when no compatible version has it.
   virtual const Type *FindType(const std::string &wsdlName) const = 0;
   virtual ManagedMethod *FindMethod(const std::string &wsdlName) const = 0;
   virtual const Type *GetTaskType() const = 0;
   virtual bool HasFlagBit1() const = 0;
   virtual const PublicVersion *GetPublicVersion() const = 0;
   virtual const InternalVersion *GetInternalVersion() const = 0;
   virtual uint8_t GetPackageIndex() const = 0;
   virtual uint8_t GetKind() const = 0;

   // The wire namespace, or the alternate one when it is empty.
   static const std::string &GetWireNamespace(const Version *version);

   const std::string &GetOwnWireNamespace() const { return _wireNamespace; }
   const std::string &GetAlternateWireNamespace() const { return _alternateWireNamespace; }
   const std::string &GetKey() const { return _key; }
   bool IsNotPublic() const { return _notPublic != 0; }

protected:
   Version(std::string wireNamespace, std::string alternate, const std::string &versionId, uint8_t notPublic);

   std::string _wireNamespace;
   std::string _alternateWireNamespace;
   std::string _key;
   uint8_t _notPublic;
};

class VersionBackend : public Version {
public:
   const std::string &GetVersionId() const override { return _versionId; }
   bool IsCompatible(const Version *other) const override;
   std::vector<const Version *> GetCompatibleVersions() const override { return _compatibleList; }
   const Type *FindType(const std::string &wsdlName) const override;
   ManagedMethod *FindMethod(const std::string &wsdlName) const override;

   // Appends other unless held already.
   void AddCompatibleVersion(const Version *other);
   void RemoveCompatibleVersion(const Version *other);
   const std::vector<const Version *> &CompatibleList() const { return _compatibleList; }
   // The type index by wire name (and the same with its first letter upper-cased).
   void IndexType(const Type *type);
   void IndexMethod(ManagedMethod *method);

protected:
   VersionBackend(std::string wireNamespace, std::string alternate, std::string versionId, uint8_t notPublic);
   ~VersionBackend() override;

private:
   std::unordered_map<std::string, const Type *> _types;
   std::unordered_map<std::string, Brask::Ref<ManagedMethod>> _methods;
   std::vector<const Version *> _compatibleList;
   std::unordered_set<const Version *> _compatibleSet;
   std::string _versionId;
};

class PublicVersion final : public VersionBackend {
public:
   PublicVersion(const std::string &name, const std::string &wireNamespace, const std::string &versionId,
                 const std::string &taskTypeName, const std::string &alternate, uint8_t kind, uint8_t flags);

   const std::string &GetName() const override { return _name; }
   bool IsDisabled() const override { return _kind == kVersionDisabled; }
   bool IsNamespaceDefault() const override { return _flags & kVersionNamespaceDefault; }
   const Type *GetTaskType() const override;
   bool HasFlagBit1() const override { return _flags & kVersionTaskSuffix; }
   const PublicVersion *GetPublicVersion() const override { return this; }
   const InternalVersion *GetInternalVersion() const override { return _internal; }
   uint8_t GetPackageIndex() const override { return _packageIndex; }
   uint8_t GetKind() const override { return _kind; }

   void SetInternalVersion(InternalVersion *internal) { _internal = internal; }
   void SetPackageIndex(uint8_t index) { _packageIndex = index; }

private:
   std::string _name;
   std::string _taskTypeName;
   InternalVersion *_internal = nullptr;
   // Filled on first use; racing first users store the same value.
   mutable std::atomic<const Type *> _taskType{nullptr};
   uint8_t _packageIndex = 255;
   uint8_t _kind;
   uint8_t _flags;
};

class InternalVersion final : public Version {
public:
   explicit InternalVersion(PublicVersion *publicVersion);

   const std::string &GetName() const override { return _public->GetName(); }
   bool IsDisabled() const override { return _public->IsDisabled(); }
   const std::string &GetVersionId() const override { return _public->GetVersionId(); }
   bool IsNamespaceDefault() const override { return _public->IsNamespaceDefault(); }
   bool IsCompatible(const Version *other) const override;
   std::vector<const Version *> GetCompatibleVersions() const override;
   const Type *FindType(const std::string &wsdlName) const override { return _public->FindType(wsdlName); }
   ManagedMethod *FindMethod(const std::string &wsdlName) const override { return _public->FindMethod(wsdlName); }
   const Type *GetTaskType() const override { return _public->GetTaskType(); }
   bool HasFlagBit1() const override { return _public->HasFlagBit1(); }
   const PublicVersion *GetPublicVersion() const override { return _public; }
   const InternalVersion *GetInternalVersion() const override { return this; }
   uint8_t GetPackageIndex() const override { return _public->GetPackageIndex(); }
   uint8_t GetKind() const override { return _public->GetKind(); }

private:
   PublicVersion *_public;
};

// A set of versions of one namespace, named on the wire by a composite identifier (see
// compositeVersion.cpp). Its compatible list is what its members are compatible with, each once,
// in member order, so the first entry is the first member.
class CompositeVersion final : public VersionBackend {
public:
   CompositeVersion(const std::string &wireNamespace, const std::string &wireId,
                    const std::vector<const Version *> &members);

   const std::string &GetName() const override { return GetKey(); }
   bool IsDisabled() const override { return false; }
   bool IsNamespaceDefault() const override { return false; }
   const Type *GetTaskType() const override;
   bool HasFlagBit1() const override;
   // A composite has no single public or internal form; asking for one ends the process.
   const PublicVersion *GetPublicVersion() const override;
   const InternalVersion *GetInternalVersion() const override;
   uint8_t GetPackageIndex() const override;
   uint8_t GetKind() const override { return kVersionComposite; }

private:
   const Version *First() const;
};

// The composite list of a package: its released and feature versions that peers may combine,
// sorted by key, and the fingerprint of that list ("c" and four lower-case hex digits).
struct CompositeKey {
   std::vector<Brask::Ref<Version>> versions;
   std::string fingerprintId;
};

// The identifier of the selected versions (each a member of the key's list, else
// Brask::InvalidArgumentException), in any order.
std::string ComputeWireId(const CompositeKey &key, const std::vector<const Version *> &selected);
// The versions an identifier selects, in list order; Brask::InvalidArgumentException when it is
// not one of the key's.
std::vector<const Version *> Decode(const CompositeKey &key, const std::string &wireId);
// The composite version a SOAP action's version part names ("urn:" + namespace + "/" + id); null
// when its shape names none here. Decoding failures escape.
Brask::Ref<CompositeVersion> ResolveCompositeVersion(const std::string &wireName);

struct PackageEntry {
   PublicVersion **publicVersions = nullptr;
   InternalVersion **internalVersions = nullptr;
   PublicVersion *disabledVersion = nullptr;
   uint32_t versionCount = 0;
   uint32_t currentIndex = 0;
   uint32_t defaultIndex = 0;
   uint32_t thirdIndex = 0;
   uint32_t oldestIndex = 0;
   int32_t extraIndex = -1;
   uint32_t featureBegin = 0;
   uint32_t featureEnd = 0;
   std::string name;
   std::string wireNamespace;
   std::unique_ptr<CompositeKey> compositeKey;  // built only with the feature switch on
   std::string serviceVersionsPath;
   uint32_t namespaceFlags = 0;
};

// The package's composite list before sorting, which is also the version list a client offers
// in negotiation: the served range from the current index towards the oldest (public, then
// internal twin), then the enabled feature versions with their twins; released and feature
// versions only.
void GetCompositeCandidates(const PackageEntry &package, std::vector<const Version *> &out);

class VersionMap final : public Brask::System::LockableObjectImpl {
public:
   VersionMap();
   ~VersionMap() override;

   // Null for an unknown name while the type system loads; Brask::NotFoundException afterwards.
   // The caller holds the lock.
   PublicVersion *_GetPublicVersion(const std::string &name) const;
   PublicVersion *AddVersion(const std::string &name, const std::string &wireNamespace, const std::string &versionId,
                             const std::string &taskTypeName, const std::string &alternate, uint8_t kind,
                             uint8_t flags);
   void AddCompatible(const std::string &a, const std::string &b, bool transitive);
   void AddType(const Type *type);
   // Creates the package's entry and versions from its record; returns the package index.
   uint8_t AddPackage(const PackageRecord &record);
   void RegisterVersionKeys();
   void PruneFeatureVersions();
   void BuildCompositeKeys();

   PackageEntry *GetPackage(uint8_t index) { return _packages[index].get(); }
   uint8_t GetPackageIndex(const PackageEntry *entry) const;
   PackageEntry *FindPackageByWireNamespace(const std::string &wireNamespace) const;
   Brask::Ref<Version> GetCurrentVersion(uint8_t packageIndex, bool internal) const;
   // The composite of these members named (wireNamespace, wireId), from the most-recently-used
   // cache or made and cached.
   Brask::Ref<CompositeVersion> GetOrCreateCompositeVersion(const std::string &wireNamespace, const std::string &wireId,
                                                            const std::vector<const Version *> &members);
   // Creates the namespace-negotiation service and keeps it until the map goes.
   Brask::Ref<Infra::PektlNsImpl> CreateNamespaceService();
   Infra::PektlNsImpl *GetNamespaceService() const { return _namespaceService.GetPtr(); }
   uint8_t GetNegotiationPackageIndex() const { return _negotiationPackage; }
   uint8_t GetMainPackageIndex() const { return _mainPackage; }

   // The lookups behind the process-wide functions; each takes the lock.
   PublicVersion *GetVersionLocked(const std::string &name);
   const Version *FindByUri(const std::string &wireNamespace);
   const Version *FindByKey(const std::string &ns, const std::string &versionId);
   const Version *FindInternalByName(const std::string &name);

   // Set by the type system once every package's types are registered.
   void SetLoaded() { _loaded = true; }

private:
   void RemoveFeatureVersion(PackageEntry &package, uint32_t index, std::vector<const Version *> &removed);

   std::map<std::string, Brask::Ref<PublicVersion>> _byName;
   std::map<std::string, Brask::Ref<InternalVersion>> _internalByName;
   std::map<std::string, Brask::Ref<Version>> _byWireNamespace;
   std::map<std::string, Brask::Ref<Version>> _byKey;
   std::unordered_map<std::string, uint8_t> _packageByName;
   std::unordered_map<std::string, uint8_t> _packageByWireNamespace;
   // Entries are handed out as pointers, so each lives in its own allocation.
   std::vector<std::unique_ptr<PackageEntry>> _packages;
   // Feature versions that pruning took out of the maps stay alive as long as the map.
   std::vector<Brask::Ref<PublicVersion>> _pruned;
   Brask::Ref<Infra::PektlNsImpl> _namespaceService;
   uint8_t _negotiationPackage = 255;
   uint8_t _mainPackage = 255;
   bool _loaded = false;

   static constexpr size_t kCompositeSlots = 64;
   size_t _compositeCount = 0;
   size_t _compositeHashes[kCompositeSlots] = {};
   std::string _compositeKeys[kCompositeSlots];
   Brask::Ref<CompositeVersion> _compositeVersions[kCompositeSlots];
};

VersionMap *GetVersionMap();
// Created by InitTypeSystem; tests may install their own (the map takes a reference and releases
// the one it held).
void SetVersionMap(VersionMap *map);

const PublicVersion *GetVersion(const std::string &name);
const Version *FindVersionByUri(const std::string &wireNamespace);
const Version *FindVersion(const std::string &ns, const std::string &versionId);

}  // namespace Pektra
