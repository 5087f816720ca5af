#pragma once

// Actions of recommendations: what a balancing run proposes to do, with the objects it touches
// named by model id and, once resolved against a domain, by managed-object reference.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tamsk/lib/pektra/typeInfo.h"
#include "zarv/lodun/algo/kaspAlloc.h"
#include "zarv/lodun/algo/kaspGraph.h"
#include "zarv/lodun/algo/kaspObject.h"

class KaspDomainConfig;

enum KaspActionType : uint32_t {
   kKaspActionGlimov = 0,
   kKaspActionStorageGlimov = 1,
   kKaspActionChangeResourceSettings = 3,
   kKaspActionPower = 4,
   kKaspActionInitPlace = 5,
   kKaspActionPowerTested = 6,  // answered by the host power action's involvement test only
   kKaspActionInitPlaceMapped = 7,
   kKaspActionInitPlaceMapped2 = 8,
   kKaspActionInfraUpdateHa = 9,
};

// Roles of Involves.
enum KaspInvolvement : uint32_t {
   kKaspInvolvesVm = 0,
   kKaspInvolvesSourceHost = 1,
   kKaspInvolvesDestinationHost = 2,
   kKaspInvolvesFirstTarget = 3,
   kKaspInvolvesSecondTarget = 4,
   kKaspInvolvesPowerHost = 5,
   kKaspInvolvesPoweredOnHost = 6,
   kKaspInvolvesPoweredOffHost = 7,
   kKaspInvolvesUpdatedHost = 8,
   kKaspInvolvesAnyVm = 9,
   kKaspInvolvesPlacementHost = 10,
   kKaspInvolvesAdditional = 11,
   kKaspInvolvesGroup = 12,
   kKaspInvolvesNone13 = 13,
   kKaspInvolvesTestedPowerHost = 14,
   kKaspInvolvesAny = 15,
};

// State that keeps an action out of the involvement queries of recommendation lists.
constexpr uint32_t kKaspActionFinished = 4;

class KaspActionBase : public GraphNode {
public:
   using Edges = KaspIdentityEdges<KaspActionBase>;

   ~KaspActionBase() override;

   // The class part, the base part and the graph node.
   virtual void Dump(FILE *file) const = 0;
   // False when the record does not match.
   virtual bool Read(FILE *file) = 0;
   virtual void ResolveReferences(const KaspDomainConfig &domain) = 0;
   virtual bool Involves(uint32_t kind, uint64_t id) const = 0;
   // One-way: false unless other is of this class.
   virtual bool IsEqual(const KaspActionBase &other) const = 0;
   virtual uint64_t GetDestinationHost() const = 0;

   // A copy of the action's own class: unnumbered and without edges; references shared.
   static Brask::Ref<KaspActionBase> Clone(const KaspActionBase &action);
   // The class the dump reader makes for a type code.
   static Brask::Ref<KaspActionBase> CreateForRead(uint32_t typeCode);
   // The reference of a domain object; a VM gives its reference only while it is powered on.
   static Brask::Ref<Pektra::MoRef> FindReference(const KaspDomainConfig &domain, uint64_t id);

   static void AddPrerequisite(KaspActionBase *action, KaspActionBase *prerequisite) {
      Edges::Add(action, prerequisite);
   }
   static void RemovePrerequisite(KaspActionBase *action, KaspActionBase *prerequisite) {
      Edges::Remove(action, prerequisite);
   }

   uint32_t GetTypeCode() const { return _typeCode; }

   Edges _edges;
   uint32_t _state = 0;
   bool _flag = false;
   uint32_t _typeCode;

protected:
   KaspActionBase(uint32_t typeCode, bool flag) : _flag(flag), _typeCode(typeCode) {}
   // Keeps state, flag and type code; no edges.
   KaspActionBase(const KaspActionBase &other)
       : GraphNode(other), _state(other._state), _flag(other._flag), _typeCode(other._typeCode) {}

   virtual Brask::Ref<KaspActionBase> CloneSelf() const = 0;
   void DumpBase(FILE *file) const;
   bool ReadBase(FILE *file);
};

class KaspActionGlimov : public KaspActionBase {
public:
   KaspActionGlimov(uint64_t vmId, uint64_t sourceHostId, uint64_t destinationHostId, bool flag = false);

   void Dump(FILE *file) const override;
   bool Read(FILE *file) override;
   void ResolveReferences(const KaspDomainConfig &domain) override;
   bool Involves(uint32_t kind, uint64_t id) const override;
   bool IsEqual(const KaspActionBase &other) const override;
   uint64_t GetDestinationHost() const override { return _destinationHostId; }

   virtual void SetVmId(uint64_t id) { _vmId = id; }
   virtual uint64_t GetVmId() const { return _vmId; }
   virtual void SetDestinationHostId(uint64_t id) { _destinationHostId = id; }
   virtual uint64_t GetDestinationHostId() const { return _destinationHostId; }
   virtual void SetSourceHostId(uint64_t id) { _sourceHostId = id; }
   virtual uint64_t GetSourceHostId() const { return _sourceHostId; }

   // Working values of the algorithms; a copy starts again from these.
   uint64_t _costValues[5] = {0, 0, 0, 0, 0};
   bool _costFlags[2] = {false, false};
   int32_t _costValue = 5;
   int32_t _costReason = 45;
   int32_t _costValue2 = 0;

   Brask::Ref<Pektra::MoRef> _vmRef;
   Brask::Ref<Pektra::MoRef> _sourceHostRef;
   Brask::Ref<Pektra::MoRef> _destinationHostRef;
   uint64_t _vmId;
   uint64_t _sourceHostId;
   uint64_t _destinationHostId;
   Brask::Ref<Brask::Object> _algoRefs[2];
   uint64_t _algoValue = 0;

protected:
   KaspActionGlimov(const KaspActionGlimov &other);
   KaspActionGlimov(uint32_t typeCode, uint64_t vmId, uint64_t sourceHostId, uint64_t destinationHostId, bool flag);
   Brask::Ref<KaspActionBase> CloneSelf() const override;
   void DumpGlimov(FILE *file) const;
   bool ReadGlimov(FILE *file);
   void ResolveGlimov(const KaspDomainConfig &domain);
   bool SameGlimov(const KaspActionGlimov &other) const;
};

class KaspActionStorageGlimov : public KaspActionGlimov {
public:
   explicit KaspActionStorageGlimov(uint64_t objectId = kKaspNoId, uint32_t typeCode = kKaspActionStorageGlimov);

   void Dump(FILE *file) const override;
   bool Read(FILE *file) override;
   void ResolveReferences(const KaspDomainConfig &domain) override;
   bool IsEqual(const KaspActionBase &other) const override;

   uint64_t _objectId;
   uint64_t _storageValues[4] = {0, 0, 0, 0};
   std::vector<uint32_t> _diskPositions;
   uint32_t _storageValue = 0;
   bool _storageFlag = false;
   std::string _collectionId;
   std::vector<std::string> _sivtraDiskIds;

protected:
   KaspActionStorageGlimov(const KaspActionStorageGlimov &other) = default;
   Brask::Ref<KaspActionBase> CloneSelf() const override;
};

class KaspActionChangeResourceSettings : public KaspActionBase {
public:
   KaspActionChangeResourceSettings(uint64_t firstTargetId, uint64_t secondTargetId,
                                    std::shared_ptr<const KaspResourceConfigSpec> config, bool flag = false);

   void Dump(FILE *file) const override;
   bool Read(FILE *file) override;
   void ResolveReferences(const KaspDomainConfig &domain) override;
   bool Involves(uint32_t kind, uint64_t id) const override;
   bool IsEqual(const KaspActionBase &other) const override;
   uint64_t GetDestinationHost() const override { return kKaspNoId; }

   Brask::Ref<Pektra::MoRef> _firstTargetRef;
   Brask::Ref<Pektra::MoRef> _secondTargetRef;
   std::shared_ptr<const KaspResourceConfigSpec> _config;  // shared by copies
   uint64_t _firstTargetId;
   uint64_t _secondTargetId;
   bool _settingsFlag;
   uint64_t _thirdId = kKaspNoId;
   Brask::Ref<Pektra::MoRef> _thirdRef;
   std::string _targetName;
   int32_t _mode = 2;

protected:
   KaspActionChangeResourceSettings(const KaspActionChangeResourceSettings &other) = default;
   Brask::Ref<KaspActionBase> CloneSelf() const override;
};

// The host is known by its reference only; where an id is needed it is the reference's hash.
class KaspActionPower : public KaspActionBase {
public:
   KaspActionPower(const Brask::Ref<Pektra::MoRef> &host, bool powerOn, bool flag);

   void Dump(FILE *file) const override;
   bool Read(FILE *file) override;
   void ResolveReferences(const KaspDomainConfig &) override {}
   bool Involves(uint32_t kind, uint64_t id) const override;
   bool IsEqual(const KaspActionBase &other) const override;
   uint64_t GetDestinationHost() const override;
   virtual bool IsDifferent(const KaspActionBase &other) const { return !IsEqual(other); }

   Brask::Ref<Pektra::MoRef> _hostRef;
   bool _powerOn;
   bool _secondFlag = false;

protected:
   KaspActionPower(const KaspActionPower &other) = default;
   Brask::Ref<KaspActionBase> CloneSelf() const override;
   // A host without a reference matches no id.
   bool IsHost(uint64_t id) const;
};

class KaspActionInitPlace : public KaspActionBase {
public:
   using Estimate = uint64_t[4];

   // What the reader starts from.
   explicit KaspActionInitPlace(uint32_t typeCode = kKaspActionInitPlace);
   // A placement chosen by the algorithms: the group id stays -1 and the references empty; the
   // model host is kept for the algorithms.
   KaspActionInitPlace(uint64_t vmId, uint64_t hostId, const Brask::Ref<KaspHost> &host, bool flag,
                       const Estimate &estimate, uint32_t code);

   void Dump(FILE *file) const override;
   bool Read(FILE *file) override;
   void ResolveReferences(const KaspDomainConfig &domain) override;
   bool Involves(uint32_t kind, uint64_t id) const override;
   bool IsEqual(const KaspActionBase &other) const override;
   uint64_t GetDestinationHost() const override { return _hostId; }

   Brask::Ref<Pektra::MoRef> _vmRef;
   uint64_t _vmId = kKaspNoId;
   Brask::Ref<Pektra::MoRef> _hostRef;
   uint64_t _hostId = kKaspNoId;
   Brask::Ref<Pektra::MoRef> _additionalRef;
   Brask::Ref<Pektra::MoRef> _groupRef;
   uint64_t _groupId = kKaspNoId;
   uint64_t _estimate[4] = {0, 0, 0, 0};
   std::vector<uint32_t> _values;
   uint32_t _code = 7;
   float _floatValue = 0.0f;
   Brask::Ref<Brask::Object> _algoRefs[4];  // the first holds the model host of a chosen placement

protected:
   // Leaves the group reference and the algorithm references empty: resolving restores the group.
   KaspActionInitPlace(const KaspActionInitPlace &other);
   Brask::Ref<KaspActionBase> CloneSelf() const override;
   bool IsAdditional(uint64_t id) const;
};

class KaspActionInfraUpdateHa : public KaspActionBase {
public:
   explicit KaspActionInfraUpdateHa(uint64_t hostId = kKaspNoId, uint32_t mode = 0,
                                    uint32_t typeCode = kKaspActionInfraUpdateHa);

   void Dump(FILE *file) const override;
   bool Read(FILE *file) override;
   void ResolveReferences(const KaspDomainConfig &domain) override;
   bool Involves(uint32_t kind, uint64_t id) const override;
   bool IsEqual(const KaspActionBase &other) const override;
   uint64_t GetDestinationHost() const override { return kKaspNoId; }

   Brask::Ref<Pektra::MoRef> _hostRef;
   uint64_t _hostId;
   uint32_t _mode;

protected:
   KaspActionInfraUpdateHa(const KaspActionInfraUpdateHa &other) = default;
   Brask::Ref<KaspActionBase> CloneSelf() const override;
};
