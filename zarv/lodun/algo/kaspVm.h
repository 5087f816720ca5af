#pragma once

// VMs of the balancing model with their fault-tolerance information, network entries and
// predicted overheads.

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zarv/lodun/algo/kaspDisk.h"
#include "zarv/lodun/algo/kaspObject.h"

class KaspFaultMap;
struct KaspReservationSum;
class KaspNetVm;

// Placement states the model itself tells apart.
enum KaspVmState : uint32_t { kKaspVmPoweredOn = 1, kKaspVmCannotPlace = 2, kKaspVmPoweringOn = 5 };

// Host key to predicted overhead in bytes. A snapshot gives every model VM an entry for every
// host, mostly the same entries, so copies share them until one of them changes.
class KaspPredictedOverheadMap {
public:
   using Entries = std::map<std::string, uint64_t>;
   using const_iterator = Entries::const_iterator;

   static constexpr uint64_t kNoValue = 1125899906318336ull;  // 0x3FFFFFFF80000
   static constexpr size_t kMaxEntries = 96;

   void Set(const std::string &key, uint64_t value) { Own()[key] = value; }
   void erase(const_iterator entry);
   const_iterator find(const std::string &key) const { return Shared().find(key); }
   uint64_t at(const std::string &key) const { return Shared().at(key); }
   const_iterator begin() const { return Shared().begin(); }
   const_iterator end() const { return Shared().end(); }
   size_t size() const { return Shared().size(); }
   bool empty() const { return Shared().empty(); }
   bool operator==(const KaspPredictedOverheadMap &other) const { return Shared() == other.Shared(); }

   void Dump(FILE *file) const;
   // Fails on more than 96 entries.
   bool Read(FILE *file);

private:
   const Entries &Shared() const;
   Entries &Own();

   std::shared_ptr<Entries> _entries;
};

struct KaspVmNetwork {
   int32_t first = 0;
   std::string firstText;
   std::string secondText;
   int32_t last = 0;
   bool operator==(const KaspVmNetwork &) const = default;
};

class KaspVmFtInfo : public Brask::ObjectImpl {
public:
   virtual void Dump(FILE *file) const;
   virtual bool Read(FILE *file);

   KaspIdSet _enabledVmsInGroup;
   uint64_t _ftValue = UINT64_MAX;
   bool _isPrimary = false;
   bool _forceDisabled = false;
   bool _isRr = false;
   uint32_t _ftWord = 0;
   std::list<KaspIdSet> _islands;
   std::unique_ptr<KaspIdSet> _setToUse;
   bool _useIslands = false;
};

class KaspVm : public KaspNode {
public:
   KaspVm(uint64_t id, const Brask::Ref<Pektra::MoRef> &moRef, const std::string &name, KaspGroup *parent,
          const KaspResourceConfigSpec &config, const std::string &agentVmId, uint32_t state, uint64_t currentHostId);
   ~KaspVm() override;

   uint32_t GetType() const override { return kKaspTypeVm; }
   int32_t GetSize(uint32_t resource) const override;
   int32_t GetReservation(uint32_t resource) const override;
   void Dump(FILE *file) const override;
   bool Read(FILE *file) override;

   uint32_t GetEntitledMin(uint32_t resource) const;
   void SetPlacementState(uint32_t state) { _state = state; }
   void MarkCannotPlace() { _state = kKaspVmCannotPlace; }
   // Cannot be placed, recorded under "powerOnVm" for this VM and no host.
   // Adds the VM's reservations to the check's sum; a powering-on VM without a host is listed.
   void AddToReservationSum(KaspReservationSum &sum);
   void FailPowerOn(const Brask::Ref<Pektra::MethodFault> &fault, KaspFaultMap &faults);
   void SetMemorySize(int32_t mb);
   uint32_t GetOverheadMbOnHost(const KaspHost *host) const;
   uint32_t GetOverheadDeltaOnHost(const KaspHost *host) const;
   uint32_t GetNetworkReservation() const;
   void AddAffineVm(uint64_t id) { _affineVMs.insert(id); }
   void AddIncompatibleVm(uint64_t id) { _incompatibleVMs.insert(id); }
   // The memory overhead limit of the VM's allocation when it is a real bound.
   bool HasOverheadOverride() const;

   std::string _agentVmId;
   int32_t _isToPlace = 3;
   KaspIdSet _affineVMs;
   uint32_t _state;
   int32_t _numVcpus = 1;
   int32_t _memSizeMb = 0;
   int32_t _vmValue7 = 0;
   uint32_t _vmWord7 = 0;
   int32_t _vmValue10 = 0;
   double glimovTimes[3] = {-1.0, 0.0, -1.0};  // intercept, slope, time
   int32_t _overheadMb = 0;
   int32_t _vmValue9 = 0;
   uint32_t _vmWord9 = 21;
   KaspPredictedOverheadMap _predictedOverheadMap;
   uint32_t _vmWordMap = 0;
   Brask::Ref<KaspVmFtInfo> _ftInfo;
   std::vector<Brask::Ref<KaspDisk>> _disks;
   Brask::Ref<KaspNetVm> _netVm;
   std::vector<KaspVmNetwork> _networks;
   std::string _collectionId;
   uint32_t _vmWords[3] = {0, 0, 0};
   bool _vmFlag = false;
   bool _keepsReservation = false;  // an agent VM: its reservation counts while it cannot be placed
   bool _vmFlag12 = false;
   bool _vmFlag13 = false;
   bool _isGorskCollection = false;
   bool _vmFlag14 = false;  // set when the VM is linked into the domain
   bool _vmFlagTrue = true;
   KaspIdSet _incompatibleVMs;
   KaspIdSet _migrationConflicts;
   KaspIdSet _compatibleHosts;
   KaspIdSet _compatibleHostsNoHardRules;
   KaspIdSet _preferredHosts;
   KaspAlloc _vmAlloc;
   uint64_t _nominalHostId = kKaspNoId;
   uint64_t _currentHostId;

   // Read by the algorithms, not part of the record.
   uint64_t _pendingHostId = kKaspNoId;
   uint32_t _balancingMode = 3;
   uint32_t _plimsaReservationMb = 0;
   uint32_t _extraMemMb = 0;
   uint32_t _cpuDemandFigure = 0;
   uint32_t _memDemandFigure = 0;
};
