// The cluster manager's own factory hands its inventory calls to the process-wide inventory.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "vask/vaskTypes.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"
#include "zarv/vask/ravik/inventory/hal/halCnxTestSupport.h"
#include "zarv/vask/ravik/inventory/inventoryTestSupport.h"
#include "zarv/vask/ravik/inventory/vm.h"

namespace InventoryTesting {
namespace {

using Vask::Notifications::VmStateChange;

// Drives a real ClusterManagerFactory against the fixture's inventory and checks what arrives
// there. Protection calls are observed through a callback that records each batch as one string of
// ids. Matrix, role and slave state changes are queued, so those tests call Drain before they read
// the inventory. The last test uses another fixture, with a connection to the service double, to
// follow a thumbprint push to its end.
class ClusterInventoryTest : public InventoryFixture {
protected:
   ClusterInventoryTest() {
      // The callback captures this fixture, so it must not outlive it; the destructor takes it out
      // again.
      ProtectionBatches() = [this](const std::vector<Ref<VmStateChange>> &batch) {
         std::string text;
         for (const Ref<VmStateChange> &change : batch) {
            // Ids are joined by single spaces, so vm-1 and vm-2 give "vm-1 vm-2" and a batch
            // without changes gives an empty string.
            text += (text.empty() ? "" : " ") + change->_id;
         }
         // Guards batches_ against a concurrent Batches(); the text is built before the lock is
         // taken.
         std::lock_guard<std::mutex> hold(mutex_);
         batches_.push_back(text);
      };
   }
   // Runs before mutex_ and batches_ are destroyed, so no later batch can reach them through the
   // callback.
   ~ClusterInventoryTest() override { ProtectionBatches() = nullptr; }

   // Returns a copy made under the lock, so the caller compares a stable snapshot.
   std::vector<std::string> Batches() {
      std::lock_guard<std::mutex> hold(mutex_);
      return batches_;
   }

   Ref<Vask::Cluster::ClusterManagerFactory> factory_{new Vask::Cluster::ClusterManagerFactory()};
   std::mutex mutex_;
   std::vector<std::string> batches_;
};

TEST_F(ClusterInventoryTest, ProtectionCallsReachTheInventory) {
   Ref<Vask::Inventory::Vm> vm(new Vask::Inventory::Vm());
   vm->id = "vm-3";
   factory_->QueueInitialProtectedList("ds1", {vm});
   factory_->QueueDesiredProtectionChanges({"vm-1"}, true);
   factory_->QueueProtectedVms({"vm-2", "vm-1"});
   factory_->QueueUnprotectedVms({});
   // One entry per call, in call order. The ids of the third come out sorted because the paths
   // travel in a std::set, and the empty set still produces a batch.
   EXPECT_EQ(Batches(), (std::vector<std::string>{"vm-3", "vm-1", "vm-1 vm-2", ""}));
}

TEST_F(ClusterInventoryTest, TheCompatibilityMatrixIsKeptPastTheCall) {
   Ref<Vask::HostVmDictionary> dictionary(new Vask::HostVmDictionary());
   dictionary->vms = new Pektra::DataArray<Vask::DictionaryEntry>();
   Ref<Vask::DictionaryEntry> entry(new Vask::DictionaryEntry());
   entry->index = 4;
   entry->name = "vm-4";
   dictionary->vms->Append(entry.GetPtr());
   {
      // The last reference to this dictionary goes at the end of the block, before Drain, so the
      // inventory has to resolve index 4 to vm-4 from its own copy.
      Ref<VmMetadataUtils::QuickDictionary> quick(new VmMetadataUtils::QuickDictionary(dictionary.GetPtr()));
      factory_->QueueVmCompatMatrixChange(Ref<Vask::VmCompatMatrix>(new Vask::VmCompatMatrix()), *quick);
   }
   // The change is only queued by the call above; without this the lookups could run before it is
   // applied.
   Drain();
   EXPECT_TRUE(inventory_->GetVmCompatibility("vm-4"));
   EXPECT_FALSE(inventory_->GetVmCompatibility("vm-5"));
}

TEST_F(ClusterInventoryTest, RoleAndSlaveStatesReachTheInventory) {
   // The host starts as live, so finding it isolated below proves that the update arrived.
   AddHost("host-2", Vask::Cluster::kSlaveLive);
   factory_->QueueClusterChange(Vask::Inventory::InventoryManagerImpl::kMaster);
   factory_->UpdateSlaveState("host-2", Vask::Cluster::kSlaveIsolated);
   Drain();
   EXPECT_EQ(inventory_->GetClusterState(), static_cast<uint32_t>(Vask::Inventory::InventoryManagerImpl::kMaster));
   EXPECT_EQ(inventory_->GetHost("host-2")->state, static_cast<uint32_t>(Vask::Cluster::kSlaveIsolated));
}

TEST_F(ClusterInventoryTest, TheClusterManagerReadsTheInventorysVmRecords) {
   Ref<Vask::Inventory::Vm> vm = AddVm("/dunmar/volumes/ds1/vm-1/vm-1.cfg", "host-2");
   vm->memReservation = 512;
   vm->faultDomainId = "fd-1";
   vm->hasFaultDomainId = true;
   // GetInventoryVm fills an object that the caller supplies; for an unknown id it returns false.
   Ref<Vask::Inventory::Vm> out(new Vask::Inventory::Vm());
   EXPECT_FALSE(factory_->GetInventoryVm("vm-none", *out));
   ASSERT_TRUE(factory_->GetInventoryVm("/dunmar/volumes/ds1/vm-1/vm-1.cfg", *out));
   EXPECT_EQ(out->memReservation, 512u);
   EXPECT_EQ(out->faultDomainId, "fd-1");
   EXPECT_TRUE(out->hasFaultDomainId);
}

using HalCnxTesting::FtThumbprintsTest;

// Against the host-management service double on a real connection.
TEST_F(FtThumbprintsTest, TheClusterManagersPushReachesTheHostAgent) {
   Ref<Vask::Cluster::ClusterManagerFactory> factory(new Vask::Cluster::ClusterManagerFactory());
   factory->PushFtThumbprints({"aa:bb"}, {"ee:ff"});
   auto updates = Updates();
   // One push becomes two updates: the first list's thumbprints go out first, then the second
   // list's with the action "remove". Fatal, because both are indexed below.
   ASSERT_EQ(updates.size(), 2u);
   EXPECT_EQ(updates[0].thumbprints, (std::vector<std::string>{"aa:bb"}));
   EXPECT_EQ(updates[1].action, "remove");
   EXPECT_EQ(updates[1].thumbprints, (std::vector<std::string>{"ee:ff"}));
}

}  // namespace
}  // namespace InventoryTesting
