#pragma once

// For tests of the file-access check of VMs on distributed storage: the host-management service
// double answers the host's datastore system over the host-agent connection, and a real inventory
// knows one distributed-storage datastore and one other. Three VMs: two on distributed storage (the
// second always accessible), one elsewhere.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/inventory/datastore.h"
#include "zarv/vask/ravik/inventory/hal/halCnxTestSupport.h"
#include "zarv/vask/ravik/inventory/hal/halDatastoreSystem.h"
#include "zarv/vask/ravik/inventory/inventoryManager.h"

namespace FileAccessTesting {

using Brask::Ref;

// Gives this host a datastore of the type (kDsType...) at the path.
inline void AddLocalDatastore(Vask::Inventory::InventoryManagerImpl &inventory, const std::string &path,
                              uint32_t type) {
   Ref<Vask::Inventory::Datastore> ds(new Vask::Inventory::Datastore(path));
   ds->dsType = type;
   ds->hostMoId = "ds-" + std::to_string(type);
   const std::string host = Vask::Inventory::InventoryManagerImpl::GetLocalHostId();
   ds->hosts.insert(host);
   std::vector<Ref<Vask::Inventory::Datastore>> list{ds};
   ZarvMutexHold hold(inventory.GetLock());
   inventory.AddDatastoresToHost(list, host);
}

class FileAccessTest : public HalCnxTesting::HalCnxServiceTest {
protected:
   static constexpr const char *kPelvoVm = "/dunmar/volumes/pelvo:1/vm-1/vm-1.vmx";
   static constexpr const char *kOtherPelvoVm = "/dunmar/volumes/pelvo:1/vm-2/vm-2.vmx";
   static constexpr const char *kNfsVm = "/dunmar/volumes/nfs-1/vm-3/vm-3.vmx";

   void SetUp() override {
      HalCnxServiceTest::SetUp();
      ASSERT_NO_FATAL_FAILURE(ConnectAgentWithDatastoreSystem());
      ASSERT_NE(HalCnx::GetDatastoreSystem(), nullptr);

      Vask::Notifications::StartNotificationsModule();
      inventory_ = Vask::Inventory::InventoryManagerImpl::Init();
      AddInventoryDatastore("/dunmar/volumes/pelvo:1", Vask::Inventory::kDsTypePelvo);
      AddInventoryDatastore("/dunmar/volumes/nfs-1", Vask::Inventory::kDsTypeNfs);
      ASSERT_EQ(Vask::Inventory::InventoryManagerImpl::GetInstance(), inventory_);
      ASSERT_TRUE(inventory_->IsPelvoDatastore(kPelvoVm));
      ASSERT_FALSE(inventory_->IsPelvoDatastore(kNfsVm));
      Command("vmfile " + File(kOtherPelvoVm) + " accessible");
   }
   void TearDown() override {
      HalDatastoreSystem::Set(nullptr);
      HalCnxServiceTest::TearDown();
   }

   // The name under which the host is asked about the VM's file.
   static std::string File(const std::string &vm) { return "[]" + vm; }

   void AddInventoryDatastore(const std::string &path, uint32_t type) { AddLocalDatastore(*inventory_, path, type); }
   // Whether the host was asked about file access.
   bool Asked() {
      for (const std::string &method : Methods()) {
         if (method == "checkVmFileAccessibility") {
            return true;
         }
      }
      return false;
   }
   // Drops the host-agent connection, so that the host cannot be asked.
   static void Disconnect() {
      ZarvMutexHold hold(HalCnx::GetConnectLock());
      HalCnx::Disconnect();
   }

   Ref<Vask::Inventory::InventoryManagerImpl> inventory_;
};

}  // namespace FileAccessTesting
