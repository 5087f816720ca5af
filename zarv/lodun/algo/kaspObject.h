#pragma once

// Hosts, VMs and resource-pool groups of the balancing model, with their dump records.

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "zarv/lodun/algo/kaspAlloc.h"
#include "zarv/lodun/algo/kaspIdSet.h"

constexpr uint64_t kKaspNoId = UINT64_MAX;

enum KaspObjectType : uint32_t { kKaspTypeGroup = 1, kKaspTypeVm = 2, kKaspTypeHost = 3 };

class KaspGroup;
class KaspNetHost;

class KaspObject : public Brask::ObjectImpl {
public:
   KaspObject(uint64_t id, const Brask::Ref<Pektra::MoRef> &moRef, const std::string &name)
       : _id(id), _moRef(moRef), _name(name) {}
   // A copy is a new object with its own reference count and every field of the original, so that
   // the copies of derived objects copy all of theirs.
   KaspObject(const KaspObject &other)
       : Brask::ObjectImpl(), _id(other._id), _moRef(other._moRef), _name(other._name) {}

   virtual uint64_t GetId() const { return _id; }
   virtual uint32_t GetType() const = 0;
   virtual void Dump(FILE *file) const;
   // False when the record does not match; the object is then only partly read.
   virtual bool Read(FILE *file);
   virtual const std::string &GetName() const { return _name; }

   uint64_t _id;
   Brask::Ref<Pektra::MoRef> _moRef;
   std::string _name;
};

class KaspNode : public KaspObject {
public:
   KaspNode(uint64_t id, const Brask::Ref<Pektra::MoRef> &moRef, const std::string &name, KaspGroup *parent,
            const KaspResourceConfigSpec &config);

   virtual int32_t GetSize(uint32_t resource) const = 0;
   virtual int32_t GetReservation(uint32_t resource) const = 0;

   void SetParent(KaspGroup *group);
   // Lowers a CPU or memory reservation above the node's limit to the limit.
   void FixMin();

   void Dump(FILE *file) const override;
   bool Read(FILE *file) override;

   KaspGroup *_parent = nullptr;
   uint64_t _parentId = kKaspNoId;
   KaspAlloc _alloc;
};

struct KaspCapacity {
   uint32_t amounts[kKaspNumResources] = {0, 0, 0, 0, 0};

   void Dump(FILE *file) const;
   bool Read(FILE *file);
   bool operator==(const KaspCapacity &) const = default;
};

class KaspHost : public KaspObject {
public:
   KaspHost(const Brask::Ref<Pektra::MoRef> &moRef, uint64_t id, const std::string &name, uint32_t version,
            uint32_t powerState, int32_t cpuCountA, int32_t cpuCountB, int32_t cpuUnitMhz, uint32_t reservableCpuMhz,
            uint32_t reservableMemMb, int32_t rawCpuMhz, int32_t rawMemMb, bool hostFlag, int32_t value15, bool flag16,
            bool flag17, int64_t value10, bool flag18);
   ~KaspHost() override;

   uint32_t GetType() const override { return kKaspTypeHost; }
   virtual uint32_t GetPowerState() const { return _powerState; }
   virtual void SetPowerState(uint32_t state) { _powerState = state; }

   void Dump(FILE *file) const override;
   bool Read(FILE *file) override;

   uint32_t _powerState;
   bool _hostFlag;
   int32_t _hostIndex = -1;
   int32_t _cpuCountA;
   int32_t _cpuCountB;
   int32_t _cpuUnitMhz;
   int32_t _hostValue7 = 0;
   int32_t _hostUnnamed = 0;
   int32_t _hostValue8 = 0;
   int32_t _hostValue9 = 0;
   int64_t _hostValue10;
   uint32_t _version;
   int32_t _rawCapacity[kKaspNumResources] = {0, 0, 0, 0, 0};
   int32_t _uncappedRawCapacity[kKaspNumResources] = {0, 0, 0, 0, 0};
   KaspCapacity _capacity;
   KaspCapacity _capacityCopy;
   int32_t _hostValue15;
   bool _hostFlag16;
   bool _hostFlag17;
   bool _hostFlag18;
   std::map<std::string, std::string> _network2Switch;
   KaspIdSet _connectedDatastores;
   int32_t _hostPairA[2] = {0, 0};
   int32_t _hostPairB[2] = {-1, -1};  // vCPU and VM limits
   Brask::Ref<KaspNetHost> _netHost;
   uint32_t _hostValue25 = 0;
   uint32_t _hostValue26 = 0;
   std::string _hostText;

   // Read by the algorithms, not part of the record.
   uint32_t _powerFlag = 1;
   bool _notAccepting = false;
   bool _isFailoverHost = false;
   uint32_t _netCapacity = 0;
   uint32_t _migrationNetFigure = 0;
   uint32_t _plimsaCapacityMb = 0;
   uint32_t _committedMemMb = 0;
};
