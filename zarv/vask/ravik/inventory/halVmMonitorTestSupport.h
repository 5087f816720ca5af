#pragma once

// The VM monitor's tests: the host-agent connection up against the host-management service double
// (vm-42 on datastore ds1), the VM proxy made and, when asked, listening, a fresh inventory whose
// update queue runs, and the inventory's log lines shown in full.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "zarv/vask/ravik/inventory/hal/halCnxTestSupport.h"
#include "zarv/vask/ravik/inventory/hal/halVm.h"
#include "zarv/vask/ravik/inventory/halVmMonitor.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"
#include "zarv/vask/ravik/inventory/inventoryTestSupport.h"

namespace VmMonitorTesting {

using Brask::Ref;

inline Ref<Pektra::MoRef> VmRef(const std::string &id) {
   Ref<Pektra::MoRef> ref;
   Pektra::MoRef::Get(ref, Pektra::GetManagedType<Tamsk::VirtualMachine>(), id);
   return ref;
}

// Takes the VM proxy's batches and does nothing with them: the tests feed the proxy's cache without
// the monitor seeing it.
class IgnoringMonitor : public Vask::HalMonitor {
public:
   void Notify(Vask::ObjectUpdateArray) override {}
};

class VmMonitorFixture : public HalCnxTesting::HalCnxMonitoredTest {
protected:
   void SetUp() override {
      HalCnxMonitoredTest::SetUp();
      Vask::Notifications::StartNotificationsModule();
      inventory_ = Vask::Inventory::InventoryManagerImpl::Init();
      inventory_->GetUpdateQueue()->Start(true);
      Brask::Service::SetLoggerLevel("Invt", "trivia", false);
      Vask::HalVmMonitor::GetInstance().Clear();
      HalVm::Set(vm_);
   }

   void TearDown() override {
      if (listening_) {
         HalCnx::UnregisterListener(vm_.GetPtr());
      }
      // Work of the monitor may still be queued: none may run once the test's objects are gone.
      InventoryTesting::DrainUpdates(inventory_.GetPtr());
      HalVm::Set(Ref<HalVm>());
      Vask::HalVmMonitor::GetInstance().Clear();
      Brask::Service::SetLoggerLevel("Invt", "info", false);
      HalCnxMonitoredTest::TearDown();
   }

   // The double with vm-42 and the connection up; the VM proxy listens when asked.
   void Connect(bool listen = false) {
      if (!service_) {
         StartService();
      }
      vmMoId_ = Command("vm add vm-42").substr(3);
      AuthenticateToService();
      if (listen) {
         Listen();
      }
      ASSERT_TRUE(RavikInvtHost::SetConnectCallback([](RavikInvtHost::ConnectState) {}));
      ASSERT_TRUE(RavikInvtHost::IsConnected());
      capture_.Clear();
   }

   // The proxy that listens and feeds the monitor, in place of the test's own.
   void Listen() {
      vm_ = new HalVm();
      HalVm::Set(vm_);
      HalCnx::RegisterListener(vm_.GetPtr());
      listening_ = true;
   }

   // The VM as the monitor knows it.
   static void Remember(const std::string &moId, const std::string &vmId) {
      Vask::HalVmMonitor &monitor = Vask::HalVmMonitor::GetInstance();
      ZarvMutexHold hold(monitor._lock.GetPtr());
      monitor.moIdToPath[moId] = vmId;
   }

   // The monitor's work on a batch, without posting it.
   void Collect(Pektra::DataArray<Pektra::Core::ObjectUpdate> *updates, Vask::HalVmMonitor::VmChanges &vms,
                Vask::HalVmMonitor::HeartbeatChanges &heartbeats, Vask::HalVmMonitor::AppChanges &apps) {
      Vask::HalVmMonitor::GetInstance().Collect(updates, vms, heartbeats, apps);
   }

   // The base's capture holds every logger's lines; the inventory's shows all of them here.
   std::vector<std::string> Invt(int level) { return ZarvTesting::Texts(capture_, level, "Invt"); }
   int CountInvt(int level, const std::string &text) { return InventoryTesting::CountInvt(capture_, level, text); }

   Ref<Vask::Inventory::InventoryManagerImpl> inventory_;
   IgnoringMonitor ignoring_;
   Ref<HalVm> vm_{new HalVm(&ignoring_)};
   bool listening_ = false;
   std::string vmMoId_;
};

}  // namespace VmMonitorTesting
