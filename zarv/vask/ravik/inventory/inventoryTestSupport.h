#pragma once

// The inventory's tests: a fresh process-wide inventory per test (started without the host agent,
// unless the test asks to start it itself), the datastore changes it announces, what its logger
// wrote, and direct access to the inventory's maps and host-agent calls for filling and faking
// them.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/inventory/dsStateChange.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"

namespace InventoryTesting {

using Brask::Ref;
using Vask::Inventory::InventoryManagerImpl;
using Vask::Notifications::DsStateChange;

// Every announced datastore change, one batch per announcement.
class DsRecorder : public Vask::Notifications::NotificationHandler<DsStateChange>, public Brask::ObjectImpl {
public:
   void Handle(const Vask::Notifications::Notification<DsStateChange> *notification) override {
      std::lock_guard<std::mutex> hold(_mutex);
      _batches.push_back(notification->changes);
   }
   std::vector<std::vector<Ref<DsStateChange>>> Batches() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _batches;
   }

private:
   std::mutex _mutex;
   std::vector<std::vector<Ref<DsStateChange>>> _batches;
};

// How often the inventory's logger wrote exactly this text at the level.
inline int CountInvt(const Brask::Service::LogCapture &capture, int level, const std::string &text) {
   int n = 0;
   for (const std::string &line : ZarvTesting::Texts(capture, level, "Invt")) {
      n += line == text ? 1 : 0;
   }
   return n;
}

// Waits until the inventory's update queue has run everything posted before.
inline void DrainUpdates(Vask::Inventory::InventoryManagerImpl *inventory) {
   std::mutex mutex;
   bool done = false;
   inventory->GetUpdateQueue()->Enqueue([&] {
      std::lock_guard<std::mutex> hold(mutex);
      done = true;
   });
   ASSERT_TRUE(ZarvTesting::Eventually([&] {
      std::lock_guard<std::mutex> hold(mutex);
      return done;
   }));
}

class InventoryFixture : public ZarvTesting::AppTest {
public:
   // For fixtures of other bases: the host operation queue of an inventory, to put a narrower one
   // in its place.
   static auto &OperationQueueOf(InventoryManagerImpl *inventory) { return inventory->_opQueue; }

protected:
   explicit InventoryFixture(bool start = true) {
      Vask::Notifications::StartNotificationsModule();
      inventory_ = InventoryManagerImpl::Init();
      Vask::Notifications::AddListener<DsStateChange>(recorder_.GetPtr());
      if (start) {
         StartWithoutHostAgent();
      }
   }
   ~InventoryFixture() override {
      Drain();
      Vask::Notifications::RemoveListener<DsStateChange>(recorder_.GetPtr());
   }

   // Start's work with the host agent's connection left alone.
   void StartWithoutHostAgent() { inventory_->StartInt(false); }

   // The inventory's own maps and calls; the caller holds the lock where the inventory would.
   InventoryManagerImpl::HostAgentCalls &HostAgent() { return inventory_->_hostAgent; }
   auto &Vms() { return inventory_->_vms; }
   auto &HostToVmMap() { return inventory_->_hostToVmMap; }
   auto &Hosts() { return inventory_->_hosts; }
   auto &FtMarks() { return inventory_->_ftMarks; }
   void SetClusterState(uint32_t state) { inventory_->_clusterState = state; }
   auto &Datastores() { return inventory_->_datastores; }
   auto &DatastoresByMoId() { return inventory_->_datastoresByMoId; }
   auto &HostToDsMap() { return inventory_->_hostToDsMap; }
   auto &FtVms() { return inventory_->_ftVms; }
   auto &VmFaultDomains() { return inventory_->_vmFaultDomains; }
   auto &AgentVms() { return inventory_->_agentVms; }
   auto &PoweringOffVms() { return inventory_->_poweringOffVms; }
   auto &RetryCreatePowerOffVms() { return inventory_->_retryCreatePowerOffVms; }
   auto &DisabledDatastores() { return inventory_->_disabledDatastores; }
   auto &DisabledDsTimers() { return inventory_->_disabledDsTimers; }
   auto &SGlimovMarks() { return inventory_->_sGlimovMarks; }
   auto &Neighbours() { return inventory_->_neighbours; }
   auto &CompatInfo() { return *inventory_->_compatInfo; }
   // Where the protection operations hand their batches; empty: the update queue.
   auto &ProtectionBatches() { return inventory_->_queueProtectionChanges; }
   bool FlattenSharesEnabled() { return inventory_->_flattenSharesEnabled.load(); }
   bool MaskCleanShutdown() { return inventory_->_maskCleanShutdownForInaccessibleVms.load(); }
   uint32_t NumRequiredAgentVms() { return inventory_->_numRequiredAgentVms; }
   uint32_t HostAgentCnxState() { return inventory_->_hostAgentCnxState; }
   uint64_t BackupStateDelaySecs() { return inventory_->_backupStateDelaySecs; }
   bool BackupPending() { return inventory_->_backupPending.load(); }
   ZarvScheduledSingleCallback *BackupTimer() { return inventory_->_backupTimer.GetPtr(); }
   bool RpConfigured() { return inventory_->_rpConfigured; }
   void SetParentRpMemoryLimit(int64_t mb) { inventory_->_parentRpMemoryLimit = mb; }
   void ProcessCnx(uint32_t state) {
      inventory_->QueueHostAgentCnxChange(state);
      Drain();
   }

   // Waits until the update queue has run everything posted before.
   void Drain() { DrainUpdates(inventory_.GetPtr()); }

   // Records put straight into the maps, as the appliers would leave them.
   Ref<Vask::Inventory::Vm> AddVm(const std::string &id, const std::string &hostId, const std::string &moId = "") {
      Ref<Vask::Inventory::Vm> vm(new Vask::Inventory::Vm());
      vm->id = id;
      vm->moId = moId;
      ZarvMutexHold hold(inventory_->GetLock());
      Vms()[id] = vm;
      HostToVmMap()[hostId][id] = vm;
      return vm;
   }
   Ref<Vask::Inventory::Host> AddHost(const std::string &id, uint32_t state = 0) {
      Ref<Vask::Inventory::Host> host(new Vask::Inventory::Host(id));
      host->state = state;
      ZarvMutexHold hold(inventory_->GetLock());
      Hosts()[id] = host;
      return host;
   }
   // Mounted by the host; the record the inventory keeps.
   Ref<Vask::Inventory::Datastore> AddDatastore(const std::string &path, const std::string &moId,
                                                const std::vector<std::string> &accessible,
                                                uint32_t type = Vask::Inventory::kDsTypeNfs,
                                                const std::string &hostId = InventoryManagerImpl::GetLocalHostId()) {
      Ref<Vask::Inventory::Datastore> ds(new Vask::Inventory::Datastore(path));
      ds->hostMoId = moId;
      ds->dsType = type;
      ds->hosts.insert(hostId);
      ds->accessibleHosts.insert(accessible.begin(), accessible.end());
      std::vector<Ref<Vask::Inventory::Datastore>> list{ds};
      ZarvMutexHold hold(inventory_->GetLock());
      inventory_->AddDatastoresToHost(list, hostId);
      return list[0];
   }

   static Ref<DsStateChange> Change(const std::string &path, uint32_t changeType, const std::string &hostId = "",
                                    const std::string &moId = "ds-1") {
      Ref<DsStateChange> change(new DsStateChange(path, changeType, 1, std::nullopt));
      change->hostId = hostId;
      if (!moId.empty()) {
         change->calydMoId = moId;
      }
      return change;
   }

   // Applies on the update queue and waits for it.
   void Apply(const std::vector<Ref<DsStateChange>> &changes) {
      inventory_->QueueDsChanges(changes);
      Drain();
   }

   // The VM applier's calls of other groups, and its settings.
   InventoryManagerImpl::VmApplyCalls &VmApply() { return inventory_->_vmApply; }
   void SetLogVmStateChange(bool on) { inventory_->_logVmStateChange = on; }
   void SetMaskCleanShutdown(bool on) { inventory_->_maskCleanShutdownForInaccessibleVms = on; }

   bool Logged(int level, const std::string &text) { return Count(level, text) > 0; }
   int Count(int level, const std::string &text) { return CountInvt(capture_, level, text); }

   Brask::Service::LogCapture capture_{{"Invt"}};
   Ref<InventoryManagerImpl> inventory_;
   Ref<DsRecorder> recorder_{new DsRecorder()};
};

using InventoryTest = InventoryFixture;

}  // namespace InventoryTesting
