/*
 * Keeps the hosts, VMs, groups and datastores of the cluster in maps by numeric id, with a second
 * index of the VMs by name. AddVm and RemoveVm change the set of VMs, and FindGroup ties a node to
 * the group named by its parent id, which builds the tree under _rootGroup. CheckDomain then
 * judges that tree against the hosts' capacity; without a root group only the capacity itself is
 * checked.
 */
#pragma once

// The snapshot of one cluster that a balancing run works on, and the check that makes its
// reservations fit the cluster's capacity before the run.

#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <string>
#include <utility>

#include "zarv/lodun/algo/kaspFault.h"
#include "zarv/lodun/algo/kaspGroup.h"
#include "zarv/lodun/algo/kaspVm.h"

class KaspActionBase;

class KaspPelvoProfileInfo : public Brask::ObjectImpl {
public:
   void Dump(FILE *file) const;

   std::string _profileId;
   int32_t _values[3] = {0, 0, 0};
};

// Check results.
enum KaspCheckResult : uint32_t { kKaspCheckOk = 0, kKaspCheckOvercommitted = 6, kKaspCheckNoCapacity = 7 };

const char *KaspResourceName(uint32_t resource);

class KaspDomainConfig : public Brask::ObjectImpl, public KaspObjectFinder {
public:
   KaspDomainConfig(uint64_t snapshotTime, const std::map<uint64_t, Brask::Ref<KaspHost>> &hosts,
                    const std::map<uint64_t, Brask::Ref<KaspVm>> &vms,
                    const std::map<uint64_t, Brask::Ref<KaspGroup>> &groups, uint32_t headerValue1,
                    uint32_t headerValue2);
   ~KaspDomainConfig() override;

   // Empties the hosts and VMs but leaves _inQuarantine and _storageProfiles as they are. KaspSpi
   // calls it when it is destroyed.
   void Clear();
   KaspHost *FindHost(uint64_t id) const override;
   KaspVm *FindVm(uint64_t id) const override;
   KaspGroup *FindGroupById(uint64_t id) const;
   KaspObject *FindDatastore(uint64_t id) const;
   KaspVm *FindVmByName(const std::string &agentVmId) const;
   // Links node under its parent group; an unknown parent id links nothing and keeps the id.
   void FindGroup(KaspNode *node);
   void AddVm(const Brask::Ref<KaspVm> &vm);
   void InsertVm(const Brask::Ref<KaspVm> &vm);
   // Also unlinks the VM from its parent group and resets its parent id. A VM found only in
   // _vmsByName loses just that entry.
   void RemoveVm(KaspVm *vm);
   void UpdateVmOverheads();
   uint32_t GetTotalCapacity(KaspCapacity &out) const;
   // Can change the snapshot to make it fit: a VM that is powering on may end as
   // kKaspVmCannotPlace with an entry in faults, and a spare VM may be removed.
   uint32_t CheckDomain(bool updateOverheads, KaspFaultMap &faults);
   uint32_t CheckCapacity(KaspReservationSum &sum, KaspFaultMap &faults);
   void Dump(FILE *file) const;

   uint32_t _headerValue1;
   uint32_t _headerValue2;
   uint64_t _snapshotTime;
   std::map<uint64_t, Brask::Ref<KaspHost>> _hosts;
   std::map<uint64_t, Brask::Ref<KaspVm>> _vms;
   std::map<uint64_t, Brask::Ref<KaspGroup>> _groups;
   Brask::Ref<KaspGroup> _rootGroup;
   std::list<Brask::Ref<KaspActionBase>> PendingActions;
   KaspIdSet _inQuarantine;
   KaspIdSet _enteringQuarantine;
   KaspIdSet _exitingQuarantine;
   KaspIdSet _enteringMaintenanceMode;
   KaspIdSet _allQuarantinedExceptMaint;
   bool _isInfraUpdateHaEnabled = false;
   bool _isInfraUpdateHaAuto = false;
   bool _proactiveLodunEnabled = false;
   bool _isSlotsForPctAdmPolicy = false;
   std::list<Brask::Ref<KaspVm>> _spareVms;
   bool _isXlb = false;
   std::map<std::string, Brask::Ref<KaspVm>> _vmsByName;
   std::map<uint64_t, Brask::Ref<KaspObject>> _datastores;
   std::map<uint64_t, std::pair<uint64_t, int32_t>> _vmIdTranslation;
   std::map<std::string, Brask::Ref<KaspPelvoProfileInfo>> _storageProfiles;
   std::map<uint64_t, int32_t> _expandDiskIdMap;
   uint32_t _migrationThreshold = 3;  // 1..5; not part of the record
};
