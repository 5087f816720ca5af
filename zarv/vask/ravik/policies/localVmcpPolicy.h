#pragma once

// The host-local half of VM component protection. On every host it follows the accessibility of
// the datastores that the host's powered-on, desired-protected VMs use and reports each VM's
// storage condition (healthy, APD past its timeout, PDL, or no longer watched) to the
// component-protection VM operations manager, whose states turn them into terminations or resets.
// It also posts the failure events, writes the host option that lets the distributed-storage
// product end ghost VMs when VMCP flips, and hands the master's reservation answers for its own
// host straight to the manager.
//
// Everything but Dump and ApplyReservationResults runs on the policy manager's work queue, one
// item at a time, so the maps, sets and flags below take no lock.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "tamsk/lib/brask/main/object.h"
#include "tamsk/lib/brask/main/ref.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/inventory/dsStateChange.h"
#include "zarv/vask/ravik/inventory/inventoryNotifications.h"
#include "zarv/vask/ravik/inventory/inventoryVm.h"
#include "zarv/vask/ravik/inventory/vm.h"
#include "zarv/vask/ravik/policies/policy.h"
#include "zarv/vask/ravik/policies/vmOperations/vmOpConfigProviders.h"
#include "zarv/vask/ravik/policies/vmOperations/vmOpStates.h"
#include "zarv/common/vaskWorkQueue.h"

namespace Vask {

class VmReservationResult;

namespace Inventory {
class Datastore;
}

// A key to the set of values it was inserted with; keys and values order by their text. An entry
// may outlive its last value: callers read an entry without a set, or with an empty one, as
// holding nothing.
template <class K, class V>
class MapOfSets {
public:
   using KeyPtr = std::shared_ptr<K>;
   using ValuePtr = std::shared_ptr<V>;
   using Set = std::set<ValuePtr, typename V::Less>;
   using Map = std::map<KeyPtr, std::shared_ptr<Set>, typename K::Less>;

   virtual ~MapOfSets() = default;

   // True when the value was not in the key's set yet.
   bool Insert(const KeyPtr &key, const ValuePtr &value) {
      std::shared_ptr<Set> &set = _map[key];
      if (!set) {
         set = std::make_shared<Set>();
      }
      return set->insert(value).second;
   }
   typename Map::iterator Find(const KeyPtr &key) { return _map.find(key); }
   typename Map::iterator End() { return _map.end(); }
   void Erase(typename Map::iterator at) { _map.erase(at); }
   const Map &Entries() const { return _map; }

private:
   Map _map;
};

namespace Policies {

class ClusterConfigCache;
namespace VmOperations {
class VmOperationsManager;
}

class LocalVmcpPolicy : public Policy,
                        public Notifications::QueueingListener<Notifications::ClusterConfigChange>,
                        public Notifications::QueueingListener<Notifications::HostAgentCnxChange>,
                        public Notifications::QueueingListener<Notifications::DsStateChange>,
                        public Notifications::QueueingListener<Notifications::VmStateChange>,
                        public Notifications::QueueingListener<Notifications::CompatListChange>,
                        public Brask::ObjectImpl {
public:
   using Key = std::shared_ptr<StringKey>;
   using KeyMap = MapOfSets<StringKey, StringKey>;
   using StateSet = std::unordered_set<uint32_t>;

   // The host option that lets the distributed-storage product end VMs that lost their storage on
   // its own; off while VMCP does it.
   static const char *const kAutoTerminateGhostVmOption;

   // Each may be null.
   LocalVmcpPolicy(const Brask::Ref<Vask::WorkQueue> &workQueue,
                   const Brask::Ref<VmOperations::VmOperationsManager> &vmOpManager,
                   const Brask::Ref<ClusterConfigCache> &clusterConfigCache);
   ~LocalVmcpPolicy() override;

   // A new policy that becomes the process-wide one (an earlier one is released).
   static Brask::Ref<LocalVmcpPolicy> Create(const Brask::Ref<Vask::WorkQueue> &workQueue,
                                             const Brask::Ref<VmOperations::VmOperationsManager> &vmOpManager,
                                             const Brask::Ref<ClusterConfigCache> &clusterConfigCache);
   // The process-wide policy; empty before Create or after Release.
   static Brask::Ref<LocalVmcpPolicy> Get();
   static void Release();

   // Starts listening to cluster configuration changes; once, after Create.
   void Initialize();

   // The master's answers to this host's own requests, applied at once on the caller's thread
   // (the master sends no message to itself).
   void ApplyReservationResults(const Brask::Ref<VmReservationResult> &results);

   void Dump(const Notifications::DumpStateChange &request, uint32_t indent) override;

   // --- The batch handlers, on the work queue. ---
   void ProcessChanges(const std::vector<Brask::Ref<Notifications::ClusterConfigChange>> &) override {
      UpdateClusterConfig();
   }
   void ProcessChanges(const std::vector<Brask::Ref<Notifications::DsStateChange>> &batch) override {
      ProcessDsStateChanges(batch);
   }
   void ProcessChanges(const std::vector<Brask::Ref<Notifications::HostAgentCnxChange>> &batch) override {
      OnHostAgentCnxChange(batch);
   }
   void ProcessChanges(const std::vector<Brask::Ref<Notifications::VmStateChange>> &batch) override {
      ProcessVmStateChanges(batch);
   }
   void ProcessChanges(const std::vector<Brask::Ref<Notifications::CompatListChange>> &) override {
      ProcessCompatListChange();
   }

   void UpdateClusterConfig();
   void ProcessDsStateChanges(const std::vector<Brask::Ref<Notifications::DsStateChange>> &batch);
   void OnHostAgentCnxChange(const std::vector<Brask::Ref<Notifications::HostAgentCnxChange>> &batch);
   void ProcessVmStateChanges(const std::vector<Brask::Ref<Notifications::VmStateChange>> &batch);
   void ProcessCompatListChange();

   // --- The steps, on the work queue. ---
   void InitializeVmcp();
   void StartMonitoringAllVms();
   void StopMonitoringAllVms();
   void ProcessVm(const Pektra::Optional<uint32_t> &localPowerState, const Key &vm);
   void AddVm(const Key &vm);
   void RemoveVm(const Key &vm);
   void EvaluateVmStorageState(const Key &vm, bool &pelvoVm, StateSet &states);
   VmOperations::ComponentState GetDatastoreAccessState(const Inventory::Datastore &datastore);
   void ProcessDatastoreChange(const Notifications::DsStateChange &change);
   void ProcessDatastoreAccessChange(const Key &datastore, VmOperations::ComponentState state);
   void RequestMonitoring(const std::string &vmId, VmOperations::ComponentType type, const StateSet &states);
   void RequestComponentMonitoring(const std::string &vmId, VmOperations::ComponentType type,
                                   VmOperations::ComponentState state);
   // Failures are logged and never retried.
   void UpdateAdvancedOption(const std::string &name, int64_t value);

   // What the work items keep, for tests and the dump.
   bool IsPolicyEnabled() const { return _isPolicyEnabled; }
   bool IsConnected() const { return _isConnected; }
   const KeyMap &GetVmToDatastores() const { return _vmToDatastores; }
   const KeyMap &GetDatastoreToVms() const { return _datastoreToVms; }
   const std::unordered_set<std::string> &GetInaccessibleDatastores() const { return _inaccessibleDs; }
   const std::unordered_set<std::string> &GetUnprotectedVms() const { return _unprotectedVms; }

protected:
   // Only post the work; true at once.
   bool OnEnable() override;
   bool OnDisable() override;

private:
   using ConfigListener = Notifications::QueueingListener<Notifications::ClusterConfigChange>;
   using CnxListener = Notifications::QueueingListener<Notifications::HostAgentCnxChange>;
   using DsListener = Notifications::QueueingListener<Notifications::DsStateChange>;
   using VmListener = Notifications::QueueingListener<Notifications::VmStateChange>;
   using CompatListener = Notifications::QueueingListener<Notifications::CompatListChange>;

   void EnableWork();
   void DisableWork();
   // VMCP as the provider last taken from the cache says; false without one.
   bool IsVmcpEnabled() const;
   // The distributed-storage check of one VM's storage.
   void EvaluatePelvoVm(const std::string &vmId, StateSet &states);

   Brask::Ref<Vask::WorkQueue> _workQueue;
   Brask::Ref<VmOperations::VmOperationsManager> _vmOpManager;
   Brask::Ref<ClusterConfigCache> _clusterConfigCache;
   // Written by the work items, read by the dump and other threads without the policy's lock.
   std::atomic<bool> _isPolicyEnabled{false};
   std::atomic<bool> _isConnected{false};
   Brask::Ref<VmOperations::VmcpConfigProvider> _vmcpConfigProvider;
   // Taken by Dump only.
   Brask::Ref<ZarvMutex> _lock;
   // VM id -> the moIds of the datastores it uses, and the reverse.
   KeyMap _vmToDatastores;
   KeyMap _datastoreToVms;
   // Datastores reported inaccessible while VMCP was on, by moId.
   std::unordered_set<std::string> _inaccessibleDs;
   // Powered-on VMs skipped as not desired protected.
   std::unordered_set<std::string> _unprotectedVms;
};

}  // namespace Policies
}  // namespace Vask
