#include "zarv/vask/ravik/inventory/dsStateChange.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zarv/vask/ravik/inventory/inventoryTestSupport.h"

namespace {

using namespace InventoryTesting;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Vask::Inventory::Datastore;

// --- Text form ---

TEST(DsStateChangeText, NothingSetIsPathAndFlags) {
   DsStateChange change("/mnt/a", DsStateChange::UPDATE, 0, std::nullopt);
   change.dsType.reset();
   std::string text;
   change.Serialize(text);
   EXPECT_EQ(text, "6 /mnt/a 0 9 0 0 0");
   EXPECT_EQ(change.GetType(), 10u);
}

TEST(DsStateChangeText, RoundTripKeepsBlanksAndLongStrings) {
   ZarvTesting::Settings();
   const std::string longest(2048, 'x');
   struct Case {
      std::string path;
      std::optional<std::string> moId;
      std::optional<uint32_t> dsType;
      std::optional<std::string> head;
      int8_t accessible;
   };
   const std::vector<Case> cases = {
      {"/dunmar/volumes/my ds", std::string("ds 1"), 3u, std::string("/dunmar/devices/disks/naa.1:3"), 1},
      {longest, longest, std::nullopt, longest, 0},
      {"/mnt/b", std::string(), 5u, std::string(), -1},
   };
   for (const Case &c : cases) {
      DsStateChange change(c.path, DsStateChange::ADD, 0, c.head);
      change.calydMoId = c.moId;
      change.dsType = c.dsType;
      change._accessible = c.accessible;
      change.hostId = "host-2";
      change.inaccessibleReason.SetValue("AllPathsDown");
      std::string text;
      change.Serialize(text);
      Ref<DsStateChange> read;
      ASSERT_TRUE(Vask::Notifications::NewDsStateChange(text, read)) << text.substr(0, 80);
      EXPECT_EQ(read->path, c.path);
      EXPECT_EQ(read->calydMoId, c.moId);
      EXPECT_EQ(read->changeType, DsStateChange::ADD);
      EXPECT_EQ(read->dsType, c.dsType);
      EXPECT_EQ(read->headPartitionPath, c.head);
      EXPECT_EQ(read->_accessible, c.accessible);
      // Neither travels.
      EXPECT_EQ(read->hostId, "");
      EXPECT_FALSE(read->inaccessibleReason.set);
   }
}

TEST(DsStateChangeText, BadTextsFailWithTheirMessage) {
   ZarvTesting::Settings();
   struct Case {
      std::string text;
      std::string message;
   };
   const std::string tooLong = "2049 " + std::string(2049, 'x') + " 0 2 0 0 0";
   const std::vector<Case> cases = {
      {"", "Error deserializing datastore path:  ()"},
      {tooLong, "Error deserializing datastore path:  (" + tooLong + ")"},
      {"6 /mnt/a 1 9 ab", "Error deserializing datastore calydMoId: <unset> (6 /mnt/a 1 9 ab), ignore update"},
      {"6 /mnt/a 0 x", "Invalid input stream: changeType"},
      {"6 /mnt/a 0 10 0 0 0", "Invalid input stream: changeType"},
      {"6 /mnt/a 0 2 0 1 5 ab",
       "Error deserializing datastore headPartitionPath: <unset> (6 /mnt/a 0 2 0 1 5 ab), "
       "ignore update"},
   };
   for (const Case &c : cases) {
      Brask::Service::LogCapture capture({"Invt"});
      Ref<DsStateChange> read;
      EXPECT_FALSE(Vask::Notifications::NewDsStateChange(c.text, read)) << c.text.substr(0, 40);
      std::vector<std::string> errors = ZarvTesting::Texts(capture, kLogError, "Invt");
      EXPECT_EQ(errors, std::vector<std::string>{c.message}) << c.text.substr(0, 40);
   }
   // Flags and numbers that do not read leave their fields at the default.
   Ref<DsStateChange> read;
   ASSERT_TRUE(Vask::Notifications::NewDsStateChange("6 /mnt/a 0 4", read));
   EXPECT_EQ(read->changeType, DsStateChange::UNLOCKED);
   EXPECT_FALSE(read->dsType);
   EXPECT_EQ(read->_accessible, -1);
}

TEST(DsStateChangeText, OneRecordAsTheBatchView) {
   DsStateChange change("/mnt/a", DsStateChange::UPDATE, 4, std::string("/dev/p1"));
   change.hostId = "host-2";
   change._accessible = 0;
   std::vector<DsStateChange::Item> items = change.AsItems();
   ASSERT_EQ(items.size(), 1u);
   EXPECT_EQ(items[0].path, "/mnt/a");
   EXPECT_EQ(items[0].kind, DsStateChange::kAccessibilityChanged);
   EXPECT_EQ(items[0].type, std::optional<uint32_t>(4));
   EXPECT_EQ(items[0].headPartition, std::optional<std::string>("/dev/p1"));
   EXPECT_EQ(items[0].mountHost, "host-2");
   EXPECT_EQ(items[0].accessible, std::optional<bool>(false));
   change._accessible = -1;
   EXPECT_FALSE(change.AsItems()[0].accessible);
   // A batch keeps its own items.
   change.items.resize(2);
   EXPECT_EQ(change.AsItems().size(), 2u);
}

// --- Apply on the inventory ---

class DsStateChangeApplyTest : public InventoryTest {
public:
   // For the table's steps.
   using InventoryTest::Apply;
   using InventoryTest::Count;
   using InventoryTest::inventory_;
   using InventoryTest::Logged;

   Ref<Datastore> Held(const std::string &path) {
      ZarvMutexHold hold(inventory_->GetLock());
      Ref<Datastore> found;
      inventory_->FindDatastore(path, found);
      return found;
   }
   // The last announced record, or null.
   Ref<DsStateChange> LastAnnounced() {
      auto batches = recorder_->Batches();
      return batches.empty() ? Ref<DsStateChange>() : batches.back().back();
   }
   size_t Announced() {
      size_t n = 0;
      for (const auto &batch : recorder_->Batches()) {
         n += batch.size();
      }
      return n;
   }
};

// A datastore mounted on this host and host-2, accessible to both, with a reason stored.
TEST_F(DsStateChangeApplyTest, Table) {
   const std::string local = InventoryManagerImpl::GetLocalHostId();
   struct Case {
      const char *name;
      uint32_t clusterState;
      std::function<void(DsStateChangeApplyTest &)> before;
      std::function<Ref<DsStateChange>()> make;
      bool announced;
      std::function<void(DsStateChangeApplyTest &, DsStateChange &)> check;
   };
   auto accessibleUpdate = [](const std::string &host, int8_t accessible) {
      Ref<DsStateChange> change = Change("/mnt/a", DsStateChange::UPDATE, host);
      change->_accessible = accessible;
      return change;
   };
   const std::vector<Case> cases = {
      {"local REMOVE after a suppressed ADD", InventoryManagerImpl::kSlave,
       [](DsStateChangeApplyTest &t) {
          t.inventory_->SetDatastoreDisabled("/mnt/a");
          t.Apply({Change("/mnt/a", DsStateChange::ADD), Change("/mnt/a", DsStateChange::ADD, "host-2")});
       },
       [] { return Change("/mnt/a", DsStateChange::REMOVE); }, false,
       [&](DsStateChangeApplyTest &t, DsStateChange &) {
          EXPECT_TRUE(
             t.Logged(kLogInfo, "Datastore /mnt/a had a suppressed ADD that was not notified, suppressing remove"));
          EXPECT_TRUE(t.Logged(kLogInfo, "DsStateChange (/mnt/a) with type (1) is suppressed"));
          ASSERT_TRUE(t.Held("/mnt/a"));
          EXPECT_EQ(t.Held("/mnt/a")->hosts, (std::unordered_set<std::string>{"host-2"}));
       }},
      {"master, remote REMOVE of the last host", InventoryManagerImpl::kMaster,
       [](DsStateChangeApplyTest &t) { t.Apply({Change("/mnt/a", DsStateChange::ADD, "host-2")}); },
       [] { return Change("/mnt/a", DsStateChange::REMOVE, "host-2"); }, true,
       [](DsStateChangeApplyTest &t, DsStateChange &c) {
          EXPECT_EQ(c.changeType, DsStateChange::REMOVE_ALL);
          EXPECT_FALSE(t.Held("/mnt/a"));
          EXPECT_TRUE(t.Logged(kLogVerbose, "Processing remove update for /mnt/a (ds-1) from host-2"));
       }},
      {"slave, remote REMOVE of the last host", InventoryManagerImpl::kSlave,
       [](DsStateChangeApplyTest &t) { t.Apply({Change("/mnt/a", DsStateChange::ADD, "host-2")}); },
       [] { return Change("/mnt/a", DsStateChange::REMOVE, "host-2"); }, true,
       [](DsStateChangeApplyTest &t, DsStateChange &c) {
          EXPECT_EQ(c.changeType, DsStateChange::REMOVE);
          EXPECT_FALSE(t.Held("/mnt/a"));
       }},
      {"UPDATE that changes nothing", InventoryManagerImpl::kMaster,
       [&](DsStateChangeApplyTest &t) {
          Ref<DsStateChange> first = accessibleUpdate("host-2", 1);
          first->inaccessibleReason.SetValue("AllPathsDown");
          t.Apply({Change("/mnt/a", DsStateChange::ADD, "host-2"), first});
       },
       [&] {
          Ref<DsStateChange> change = accessibleUpdate("host-2", 1);
          change->inaccessibleReason.SetValue("AllPathsDown");
          return change;
       },
       true,
       [](DsStateChangeApplyTest &t, DsStateChange &c) {
          EXPECT_EQ(c._accessible, -1);
          EXPECT_FALSE(c.inaccessibleReason.set);
          EXPECT_TRUE(t.Logged(kLogInfo, "Unset _accessible for datastore (/mnt/a)."));
       }},
      {"same reason, new accessibility", InventoryManagerImpl::kMaster,
       [&](DsStateChangeApplyTest &t) {
          Ref<DsStateChange> first = accessibleUpdate("host-2", 1);
          first->inaccessibleReason.SetValue("AllPathsDown");
          t.Apply({Change("/mnt/a", DsStateChange::ADD, "host-2"), first});
       },
       [&] {
          Ref<DsStateChange> change = accessibleUpdate("host-2", 0);
          change->inaccessibleReason.SetValue("AllPathsDown");
          return change;
       },
       true,
       [](DsStateChangeApplyTest &t, DsStateChange &c) {
          EXPECT_EQ(c._accessible, 0);
          EXPECT_FALSE(c.inaccessibleReason.set);
          EXPECT_TRUE(t.Logged(kLogInfo, "Datastore (/mnt/a) is inaccessible to host-2."));
          EXPECT_TRUE(t.Held("/mnt/a")->accessibleHosts.empty());
          EXPECT_EQ(t.Held("/mnt/a")->inaccessibleReason, std::optional<std::string>("AllPathsDown"));
       }},
      {"reason cleared", InventoryManagerImpl::kMaster,
       [&](DsStateChangeApplyTest &t) {
          Ref<DsStateChange> first = accessibleUpdate("host-2", 0);
          first->inaccessibleReason.SetValue("AllPathsDown");
          t.Apply({Change("/mnt/a", DsStateChange::ADD, "host-2"), first});
       },
       [&] {
          Ref<DsStateChange> change = accessibleUpdate("host-2", 0);
          change->inaccessibleReason.SetNull();
          return change;
       },
       true,
       [](DsStateChangeApplyTest &t, DsStateChange &c) {
          EXPECT_TRUE(c.inaccessibleReason.set);
          EXPECT_EQ(c._accessible, 0);
          EXPECT_TRUE(t.Logged(kLogInfo, "Datastore (/mnt/a) has inaccessibleReason null for host-2."));
          EXPECT_FALSE(t.Held("/mnt/a")->inaccessibleReason);
       }},
      {"LOCKED twice on the master", InventoryManagerImpl::kMaster,
       [](DsStateChangeApplyTest &t) {
          t.Apply({Change("/mnt/a", DsStateChange::ADD, "host-2"), Change("/mnt/a", DsStateChange::LOCKED)});
       },
       [] { return Change("/mnt/a", DsStateChange::LOCKED); }, true,
       [](DsStateChangeApplyTest &t, DsStateChange &) {
          EXPECT_EQ(t.Count(kLogVerbose, "__localhost__ reported datastore /mnt/a is now locked"), 1);
          EXPECT_TRUE(t.Held("/mnt/a")->locked);
       }},
      {"LOCKED on a slave", InventoryManagerImpl::kSlave,
       [](DsStateChangeApplyTest &t) { t.Apply({Change("/mnt/a", DsStateChange::ADD, "host-2")}); },
       [] { return Change("/mnt/a", DsStateChange::LOCKED); }, true,
       [](DsStateChangeApplyTest &t, DsStateChange &) { EXPECT_FALSE(t.Held("/mnt/a")->locked); }},
      {"ENABLED on a mounted datastore", InventoryManagerImpl::kSlave,
       [&](DsStateChangeApplyTest &t) {
          Ref<DsStateChange> add = Change("/mnt/a", DsStateChange::ADD, "", "ds-7");
          add->_accessible = 1;
          t.Apply({add});
       },
       [] { return Change("/mnt/a", DsStateChange::ENABLED, "", ""); }, true,
       [](DsStateChangeApplyTest &t, DsStateChange &c) {
          EXPECT_EQ(c.changeType, DsStateChange::ADD);
          EXPECT_EQ(c.calydMoId, std::optional<std::string>("ds-7"));
          EXPECT_EQ(c._accessible, 1);
          EXPECT_TRUE(
             t.Logged(kLogInfo, "__localhost__ reported datastore /mnt/a (calydMoId ds-7) enabled. Treat as ADD "));
          EXPECT_TRUE(t.Held("/mnt/a")->localAddNotified);
       }},
      {"local ADD of a disabled datastore", InventoryManagerImpl::kSlave,
       [](DsStateChangeApplyTest &t) { t.inventory_->SetDatastoreDisabled("/mnt/a"); },
       [] { return Change("/mnt/a", DsStateChange::ADD); }, false,
       [](DsStateChangeApplyTest &t, DsStateChange &) {
          EXPECT_TRUE(t.Logged(kLogInfo, "DsStateChange (/mnt/a) with type (2) is suppressed"));
          ASSERT_TRUE(t.Held("/mnt/a"));
          EXPECT_FALSE(t.Held("/mnt/a")->localAddNotified);
       }},
      {"local REMOVE of an unknown path", InventoryManagerImpl::kSlave, [](DsStateChangeApplyTest &) {},
       [] { return Change("/mnt/z", DsStateChange::REMOVE); }, false,
       [](DsStateChangeApplyTest &t, DsStateChange &) {
          EXPECT_TRUE(t.Logged(kLogError, "Could not find host __localhost__"));
       }},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      inventory_ = InventoryManagerImpl::Init();
      StartWithoutHostAgent();
      capture_.Clear();
      inventory_->ApplyClusterState(c.clusterState);
      c.before(*this);
      Drain();
      const size_t before = Announced();
      Ref<DsStateChange> change = c.make();
      Apply({change});
      EXPECT_EQ(Announced() - before, c.announced ? 1u : 0u);
      if (c.announced) {
         EXPECT_EQ(LastAnnounced().GetPtr(), change.GetPtr());
      }
      c.check(*this, *change);
   }
}

}  // namespace
