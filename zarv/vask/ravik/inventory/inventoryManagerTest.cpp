#include "zarv/vask/ravik/inventory/inventoryManager.h"

#include <gtest/gtest.h>

#include "zarv/vask/ravik/inventory/inventoryTestSupport.h"

namespace {

using namespace InventoryTesting;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Vask::Inventory::Datastore;

Ref<Datastore> Record(const std::string &path, const std::string &moId, const std::string &host) {
   Ref<Datastore> record(new Datastore(path));
   record->hostMoId = moId;
   record->hosts.insert(host);
   return record;
}

using InventoryManagerTest = InventoryTest;

TEST_F(InventoryManagerTest, LocalHostIdAndClusterState) {
   EXPECT_EQ(InventoryManagerImpl::GetLocalHostId(), "__localhost__");
   EXPECT_EQ(inventory_->CurrentClusterState(), InventoryManagerImpl::kUninitialized);
   inventory_->ApplyClusterState(InventoryManagerImpl::kMaster);
   EXPECT_EQ(inventory_->CurrentClusterState(), InventoryManagerImpl::kMaster);
   EXPECT_TRUE(Logged(kLogInfo, "Cluster state changed to 3"));
}

// A second host's record merges into the first one's; the last host's removal takes it out.
TEST_F(InventoryManagerTest, DatastoresOfSeveralHosts) {
   ZarvMutexHold hold(inventory_->GetLock());
   std::vector<Ref<Datastore>> first{Record("/mnt/a", "ds-1", "host-1")};
   inventory_->AddDatastoresToHost(first, "host-1");
   std::vector<Ref<Datastore>> second{Record("/mnt/a", "ds-9", "host-2"), Record("", "ds-2", "host-2"),
                                      Record("/mnt/b", "", "host-2")};
   Datastore *made = second[0].GetPtr();
   inventory_->AddDatastoresToHost(second, "host-2");
   // The record itself is named by its text form.
   const std::vector<std::string> warnings = ZarvTesting::Texts(capture_, kLogWarning, "Invt");
   ASSERT_EQ(warnings.size(), 2u);
   EXPECT_EQ(warnings[0], "Invalid id () or hostMoId (ds-2) for datastore " + second[1]->ToString() + ". Skip");
   EXPECT_EQ(warnings[1], "Invalid id (/mnt/b) or hostMoId () for datastore " + second[2]->ToString() + ". Skip");
   EXPECT_TRUE(Logged(kLogVerbose, "Adding /mnt/a (ds-9) datastore to host host-2"));

   Ref<Datastore> held;
   inventory_->FindDatastore("/mnt/a", held);
   ASSERT_TRUE(held);
   EXPECT_EQ(second[0].GetPtr(), held.GetPtr());
   EXPECT_NE(made, held.GetPtr());
   EXPECT_EQ(held->hosts, (std::unordered_set<std::string>{"host-1", "host-2"}));
   EXPECT_EQ(held->hostMoId, "ds-9");
   Ref<Datastore> none;
   inventory_->FindDatastore("/mnt/b", none);
   EXPECT_FALSE(none);

   held->accessibleHosts = {"host-1", "host-2"};
   EXPECT_FALSE(inventory_->RemoveDatastoreFromHost("/mnt/a", "host-2"));
   EXPECT_TRUE(Logged(kLogVerbose, "Datastore /mnt/a still on 1 hosts"));
   EXPECT_EQ(held->accessibleHosts, (std::unordered_set<std::string>{"host-1"}));
   EXPECT_FALSE(inventory_->RemoveDatastoreFromHost("/mnt/a", "host-2"));
   EXPECT_TRUE(Logged(kLogError, "Could not find host host-2"));
   EXPECT_FALSE(inventory_->RemoveDatastoreFromHost("/mnt/z", "host-1"));
   EXPECT_TRUE(Logged(kLogError, "Could not find datastore /mnt/z for host host-1"));
   EXPECT_TRUE(inventory_->RemoveDatastoreFromHost("/mnt/a", "host-1"));
   EXPECT_TRUE(Logged(kLogVerbose, "Removed /mnt/a from inventory"));
   inventory_->FindDatastore("/mnt/a", none);
   EXPECT_FALSE(none);
}

// One queued list is applied in order and announced as one batch of the kept records.
TEST_F(InventoryManagerTest, QueuedListIsOneAnnouncement) {
   Apply({Change("/mnt/a", DsStateChange::ADD), Change("/mnt/b", DsStateChange::ENABLED),
          Change("/mnt/a", DsStateChange::UPDATE)});
   auto batches = recorder_->Batches();
   ASSERT_EQ(batches.size(), 1u);
   ASSERT_EQ(batches[0].size(), 2u);
   EXPECT_EQ(batches[0][0]->changeType, DsStateChange::ADD);
   EXPECT_EQ(batches[0][1]->changeType, DsStateChange::UPDATE);
   std::vector<Ref<Datastore>> local;
   inventory_->GetDatastoresOnHost(InventoryManagerImpl::GetLocalHostId(), local);
   ASSERT_EQ(local.size(), 1u);
   EXPECT_EQ(local[0]->id, "/mnt/a");
   EXPECT_TRUE(local[0]->localAddNotified);

   Apply({Change("/mnt/b", DsStateChange::ENABLED)});
   EXPECT_EQ(recorder_->Batches().size(), 1u);
}

}  // namespace
