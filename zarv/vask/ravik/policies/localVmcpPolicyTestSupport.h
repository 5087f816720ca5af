/*
 * Gives each test a live policy and manager, ways to feed them and ways to read the outcome.
 * Enabling works through the queue, so it is followed by a drain, while the Process calls run on
 * the test's own thread and can be checked at once. A test normally calls StartVmcp, changes
 * inventory records, and then passes a VM or a change to the policy, since altering a record does
 * not by itself tell the policy anything. Outcomes are read from the manager's table, the policy's
 * maps, the captured log lines and the posted events.
 */
#pragma once

// The component-protection policy's tests: the policy over the fixture's inventory and cache with
// a real component-protection operations manager on the fixture's queue, records of this host's
// VMs and datastores put straight into the inventory, and what the manager and the event stand-in
// saw.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "tamsk/lib/brask/main/writer.h"
#include "zarv/vask/ravik/interfaces/vmMetadataUtils.h"
#include "zarv/vask/ravik/core/eventManagerTestSupport.h"
#include "zarv/vask/ravik/inventory/datastore.h"
#include "zarv/vask/ravik/policies/clusterConfigCacheTestSupport.h"
#include "zarv/vask/ravik/policies/localVmcpPolicy.h"
#include "zarv/vask/ravik/policies/vmOperations/vmOperationsManager.h"
#include "zarv/vask/ravik/core/postEventEx.h"

namespace PolicyTesting {

// The registry lets the policy go only once none of its five listeners is registered.
inline void RemoveVmcpListeners(Vask::Policies::LocalVmcpPolicy *policy) {
   using namespace Vask::Notifications;
   // This list has to match the change types the policy registers for. A type left out would keep
   // the policy registered after its test.
   RemoveListener<ClusterConfigChange>(policy);
   RemoveListener<DsStateChange>(policy);
   RemoveListener<HostAgentCnxChange>(policy);
   RemoveListener<VmStateChange>(policy);
   RemoveListener<CompatListChange>(policy);
}

// The queue, inventory, cache and log capture used here are inherited, so they exist before this
// class's members are built and outlive them.
class VmcpPolicyFixture : public CacheFixture {
protected:
   using Policy = Vask::Policies::LocalVmcpPolicy;
   using ComponentState = Vask::Policies::VmOperations::ComponentState;

   VmcpPolicyFixture() {
      queue_->Start(true);
      // The event store is static, so events left by an earlier test would otherwise show up in
      // this one.
      EventTesting::TakeEvents();
      // Starts with an empty dictionary, in which no VM is desired protected. AddPoweredOnVm and
      // SetDesiredProtected write through this pointer without checking it, so it must be set
      // first.
      CompatInfo().dictionary = Ref<VmMetadataUtils::QuickDictionary>(new VmMetadataUtils::QuickDictionary(nullptr));
   }
   // Drains first, so that queued work still finds a registered policy. If the drain times out,
   // its assertion leaves DrainPolicies alone and the listeners are still removed.
   ~VmcpPolicyFixture() override {
      DrainPolicies();
      RemoveVmcpListeners(policy_.GetPtr());
   }

   // Waits until the queue ran everything posted before.
   void DrainPolicies() {
      // The queue's thread sets the flag and the test's thread polls it, so both take the mutex.
      std::mutex mutex;
      bool done = false;
      // Serves as a marker at the end of the queue. Work that an earlier task posts after this
      // point is not waited for.
      queue_->Enqueue([&] {
         std::lock_guard<std::mutex> hold(mutex);
         done = true;
      });
      ASSERT_TRUE(ZarvTesting::Eventually([&] {
         std::lock_guard<std::mutex> hold(mutex);
         return done;
      }));
   }
   void EnableAndDrain() {
      policy_->Enable();
      DrainPolicies();
   }
   // VMCP on in the configuration, the policy enabled (or updated) and connected.
   void StartVmcp(const std::vector<VmEntry> &vms = {}) {
      // The configuration has to be in the cache before the policy is enabled or updated, as both
      // act on it.
      Apply(Config(Ha(), vms));
      if (policy_->IsPolicyEnabled()) {
         policy_->UpdateClusterConfig();
      } else {
         EnableAndDrain();
      }
      // VM changes are skipped while the host agent is disconnected, so tests begin connected.
      Cnx(Vask::Notifications::HostAgentCnxChange::kConnected);
      capture_.Clear();
   }
   void Cnx(uint32_t state) {
      policy_->OnHostAgentCnxChange(
         {Ref<Vask::Notifications::HostAgentCnxChange>(new Vask::Notifications::HostAgentCnxChange(state))});
   }

   static Pektra::Optional<uint32_t> Power(uint32_t state) { return Pektra::Optional<uint32_t>(state); }
   // Makes a new key object on each call. Finding entries with it relies on the maps comparing the
   // text and not the pointer.
   static Policy::Key Key(const std::string &text) { return std::make_shared<Vask::StringKey>(text); }

   // Accessible to this host without a reason, else inaccessible with it.
   Ref<Vask::Inventory::Datastore> AddDs(const std::string &path, const std::string &moId, const std::string &reason,
                                         uint32_t type = Vask::Inventory::kDsTypeNfs) {
      Ref<Vask::Inventory::Datastore> ds = AddDatastore(path, moId, {}, type);
      SetReason(ds, reason);
      return ds;
   }
   // Keeps two facts in step: this host is in accessibleHosts exactly when there is no reason.
   // "AllPathsDown_Timeout" removes the host and stores the reason, and "" does the reverse.
   void SetReason(const Ref<Vask::Inventory::Datastore> &ds, const std::string &reason) {
      ZarvMutexHold hold(inventory_->GetLock());
      const std::string &local = Vask::Inventory::InventoryManagerImpl::GetLocalHostId();
      if (reason.empty()) {
         ds->accessibleHosts.insert(local);
         ds->inaccessibleReason.reset();
      } else {
         ds->accessibleHosts.erase(local);
         ds->inaccessibleReason = reason;
      }
   }
   void ForgetDatastore(const std::string &path) {
      ZarvMutexHold hold(inventory_->GetLock());
      inventory_->RemoveDatastoreFromHost(path, Vask::Inventory::InventoryManagerImpl::GetLocalHostId());
   }
   // Registered here and powered on; desired protected unless told otherwise.
   Ref<Vask::Inventory::Vm> AddPoweredOnVm(const std::string &vmId, const std::vector<std::string> &datastores,
                                           bool desiredProtected = true) {
      // The counter is raised before use, so the first VM of a test is vm-moid-1.
      Ref<Vask::Inventory::Vm> vm = InventoryFixture::AddVm(
         vmId, Vask::Inventory::InventoryManagerImpl::GetLocalHostId(), "vm-moid-" + std::to_string(++vms_));
      auto inUse = std::make_shared<Vask::Inventory::Vm::DatastoresInUse>();
      for (const std::string &moId : datastores) {
         (*inUse)[Key(moId)] = false;
      }
      {
         ZarvMutexHold hold(inventory_->GetLock());
         // The record says powered on whatever the test is about. A test that needs another power
         // state passes it to ProcessVm.
         vm->powerState = Vask::Inventory::Vm::kPoweredOn;
         vm->localPowerState = Vask::Inventory::Vm::kPoweredOn;
         vm->datastoresInUse = inUse;
      }
      if (desiredProtected) {
         ZarvMutexHold hold(inventory_->GetLock());
         CompatInfo().dictionary->vmIndices[vmId] = static_cast<int32_t>(vms_);
      }
      return vm;
   }
   void SetDesiredProtected(const std::vector<std::string> &vmIds) {
      ZarvMutexHold hold(inventory_->GetLock());
      for (size_t i = 0; i < vmIds.size(); ++i) {
         CompatInfo().dictionary->vmIndices[vmIds[i]] = static_cast<int32_t>(i);
      }
   }
   // Erases the VM from both inventory maps so that they agree. Its dictionary entry and the
   // policy's own maps stay as they are.
   void ForgetVm(const std::string &vmId) {
      ZarvMutexHold hold(inventory_->GetLock());
      Vms().erase(vmId);
      HostToVmMap()[Vask::Inventory::InventoryManagerImpl::GetLocalHostId()].erase(vmId);
   }

   // The reason in the change need not match the record. Where a record exists, the tests set the
   // outcome with SetReason and leave this default alone.
   static Ref<Vask::Notifications::DsStateChange> Inaccessible(const std::string &path, const std::string &moId,
                                                               const std::string &reason = "AllPathsDown_Start") {
      Ref<Vask::Notifications::DsStateChange> change =
         Change(path, Vask::Notifications::DsStateChange::UPDATE, "", moId);
      change->_accessible = 0;
      change->inaccessibleReason = Vask::TriState<std::string>(reason);
      return change;
   }
   static Ref<Vask::Notifications::DsStateChange> Accessible(const std::string &path, const std::string &moId) {
      Ref<Vask::Notifications::DsStateChange> change =
         Change(path, Vask::Notifications::DsStateChange::UPDATE, "", moId);
      change->_accessible = 1;
      change->inaccessibleReason = Vask::TriState<std::string>::Null();
      return change;
   }
   void Deliver(const Ref<Vask::Notifications::DsStateChange> &change) { policy_->ProcessDsStateChanges({change}); }

   // The states the policy asked the manager for, from its lines, in ascending order.
   std::vector<uint32_t> Requested(const std::string &vmId) {
      std::vector<uint32_t> states;
      // Must match the policy's wording exactly, or the list comes back empty. A line ending in
      // "with state 2" yields 2, and because the prefix runs past the id, a VM whose id merely
      // begins the same way is not matched.
      const std::string prefix = "Request monitoring for VM " + vmId + " with state ";
      for (const std::string &line : PolicyLines(Brask::Service::kLogVerbose)) {
         if (line.rfind(prefix, 0) == 0) {
            states.push_back(static_cast<uint32_t>(std::stoul(line.substr(prefix.size()))));
         }
      }
      std::sort(states.begin(), states.end());
      return states;
   }
   // The storage state that the manager's table holds for the VM; none without a component state.
   uint32_t StorageState(const std::string &vmId) {
      // Held until the state has been read, as the table belongs to the manager and its queue can
      // change it.
      ZarvMutexHold hold(vmcp_->GetLock());
      Ref<Vask::Policies::VmOperations::State> state = vmcp_->GetTable()->Find(vmId);
      // The cast gives null both for a VM missing from the table and for one with another kind of
      // state, so ComponentNone does not tell these apart.
      auto *component = dynamic_cast<Vask::Policies::VmOperations::MonitorComponentState *>(state.GetPtr());
      if (component == nullptr) {
         return Vask::Policies::VmOperations::ComponentNone;
      }
      auto found = component->GetComponentStates().find(Vask::Policies::VmOperations::StorageComponent);
      return found == component->GetComponentStates().end() ? Vask::Policies::VmOperations::ComponentNone
                                                            : found->second;
   }
   // The pointer is meant for comparison only. It holds no reference, so nothing keeps the
   // provider alive once the lock is released.
   Vask::Policies::VmOperations::VmcpConfigProvider *ManagerProvider() {
      ZarvMutexHold hold(vmcp_->GetLock());
      return vmcp_->GetTable()->GetVmcpConfigProvider().GetPtr();
   }
   // A missing key and a key with a null set both give an empty result.
   static std::set<std::string> Values(const Policy::KeyMap &map, const std::string &key) {
      std::set<std::string> values;
      auto found = map.Entries().find(Key(key));
      if (found != map.Entries().end() && found->second) {
         for (const auto &value : *found->second) {
            values.insert(value->GetString());
         }
      }
      return values;
   }
   std::set<std::string> DatastoresOf(const std::string &vmId) { return Values(policy_->GetVmToDatastores(), vmId); }
   std::set<std::string> UsersOf(const std::string &moId) { return Values(policy_->GetDatastoreToVms(), moId); }

   static std::vector<Ref<Tamsk::Event::EventEx>> TakeEvents() { return EventTesting::TakeEvents(); }
   // "type value" of each event since the last call, the value that of its one string argument.
   static std::vector<std::string> EventTypes() {
      std::vector<std::string> types;
      for (const Ref<Tamsk::Event::EventEx> &event : TakeEvents()) {
         std::string text = event->eventTypeId;
         // The value is added only for a single argument that is a string. An event with none,
         // several or a different type is listed by its type alone.
         if (event->arguments && event->arguments->GetLength() == 1) {
            auto *value = dynamic_cast<Pektra::Primitive<std::string> *>(event->arguments->Get(0)->value.GetPtr());
            if (value != nullptr) {
               text += " " + value->GetValue();
            }
         }
         types.push_back(text);
      }
      return types;
   }
   // Counts whole lines equal to the text, so a line that merely contains it is not counted.
   int PolicyCount(int level, const std::string &text) {
      std::vector<std::string> lines = PolicyLines(level);
      return static_cast<int>(std::count(lines.begin(), lines.end(), text));
   }
   std::string DumpText(uint32_t reason, uint32_t indent) {
      Ref<Brask::StringWriter> writer = Brask::CreateStringWriter();
      Vask::Notifications::DumpStateChange request(Ref<Brask::Writer>(writer.GetPtr()), reason);
      policy_->Dump(request, indent);
      return writer->GetString();
   }

   // Has to be declared before policy_, whose initialiser takes it. In the other order the policy
   // would be given a manager that is not yet constructed.
   Ref<Vask::Policies::VmOperations::VmOperationsManager> vmcp_{
      Vask::Policies::VmOperations::VmOperationsManager::Create(queue_)};
   Ref<Policy> policy_{new Policy(queue_, vmcp_, cache_)};
   uint32_t vms_ = 0;
};

}  // namespace PolicyTesting
