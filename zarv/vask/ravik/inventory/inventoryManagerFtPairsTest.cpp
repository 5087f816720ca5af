#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tamsk/tamskTypes.h"
#include "testing/mocks/cluster/mockClusterManager.h"
#include "vask/vaskTypes.h"
#include "zarv/vask/ravik/inventory/hal/halCnxTestSupport.h"
#include "zarv/vask/ravik/inventory/hal/halHost.h"
#include "zarv/vask/ravik/inventory/hostStateChangeTestSupport.h"
#include "zarv/vask/ravik/inventory/inventoryTestSupport.h"

namespace {

using namespace InventoryTesting;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using HostChangeTesting::ScopedRemotePlacement;
using testing::_;
using testing::NiceMock;
using Vask::PlacementType;
using Vask::Inventory::Vm;

using HostList = std::vector<std::string>;

class FtPairsTest : public InventoryTest {
protected:
   FtPairsTest() {
      ON_CALL(*manager_, GetHostId(_)).WillByDefault([](std::string &id) { id = "host-17"; });
      Vask::Cluster::ClusterManager::PublishForTest(manager_);
      Neighbours().canHostAccessVmHomeDatastore = [this](const std::string &host, const std::string &vm, bool peer) {
         std::lock_guard<std::mutex> hold(accessMutex_);
         checks_.emplace_back(host, vm, peer);
         return denied_.count({host, vm, peer}) == 0;
      };
   }
   ~FtPairsTest() override {
      Drain();
      Vask::Cluster::ClusterManager::PublishForTest({});
   }

   Ref<Vm> AddFtVm(const std::string &id, uint32_t type, bool desired, const std::string &pair = "",
                   const std::string &host = "host-18") {
      Ref<Vm> vm = AddVm(id, host);
      ZarvMutexHold hold(inventory_->GetLock());
      vm->type = type;
      vm->desiredProtected = desired;
      if (!pair.empty()) {
         vm->ftPairCfg = pair;
      }
      vm->hostMoIds[host] = "vm-moid";
      return vm;
   }

   // Dictionary: VM ids to indices, host indices to ids; bit sets of the restart and live-migration
   // maps by VM index.
   void SetCompat(const std::map<std::string, int32_t> &vms, const std::map<int32_t, std::string> &hosts,
                  const std::map<int32_t, std::vector<uint8_t>> &restart,
                  const std::map<int32_t, std::vector<uint8_t>> &glimov) {
      Ref<VmMetadataUtils::QuickDictionary> dictionary(new VmMetadataUtils::QuickDictionary(nullptr));
      dictionary->vmIndices.insert(vms.begin(), vms.end());
      dictionary->hostNames.insert(hosts.begin(), hosts.end());
      ZarvMutexHold hold(inventory_->GetLock());
      CompatInfo().dictionary = dictionary;
      CompatInfo().restart.insert(restart.begin(), restart.end());
      CompatInfo().glimov.insert(glimov.begin(), glimov.end());
   }
   // host-17 is this host as the cluster names it; index 3 has no name.
   void SetStandardCompat() {
      SetCompat({{"vm-1", 0}, {"vm-2", 1}, {"vm-3", 2}, {"vm-p", 3}, {"vm-neg", -1}, {"vm-nomap", 9}},
                {{0, "host-17"}, {1, "host-18"}, {2, "host-19"}}, {{0, {0x07}}, {1, {0x07}}, {2, {0x0a}}, {3, {0x07}}},
                {{0, {0x06}}, {1, {0x07}}, {2, {0x0a}}, {3, {0x07}}});
   }
   void Deny(const std::string &host, const std::string &vm, bool peer) { denied_.insert({host, vm, peer}); }
   std::vector<std::tuple<std::string, std::string, bool>> Checks() {
      std::lock_guard<std::mutex> hold(accessMutex_);
      return checks_;
   }
   static HostList HostsOf(const InventoryManagerImpl::CompatHostSets &sets, const std::string &vmId) {
      auto found = sets.find(vmId);
      return found == sets.end() || !found->second ? HostList{"<absent>"} : found->second->GetValues();
   }
   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(capture_, level, "Invt"); }

   Ref<NiceMock<ClusterMocks::MockClusterManager>> manager_{new NiceMock<ClusterMocks::MockClusterManager>()};
   std::mutex accessMutex_;
   std::set<std::tuple<std::string, std::string, bool>> denied_;
   std::vector<std::tuple<std::string, std::string, bool>> checks_;
};

// --- Which VMs of a placement list may be placed ---

TEST_F(FtPairsTest, APlacementListKeepsProtectedVmsAndUnprotectedFtPartnersOfProtectedOnes) {
   AddFtVm("vm-1", Vm::kNonFt, true);
   AddFtVm("vm-2", Vm::kFtSecondary, true, "vm-2");
   AddFtVm("vm-3", Vm::kFtSecondary, false, "vm-4");
   AddFtVm("vm-4", Vm::kFtPrimary, true, "vm-3");
   AddFtVm("vm-5", Vm::kFtPrimary, false, "vm-5");
   AddFtVm("vm-6", Vm::kFtSecondary, false);
   AddFtVm("vm-7", Vm::kFtUnknown, false);
   AddFtVm("vm-8", Vm::kFtPrimary, true, "vm-7");
   AddFtVm("vm-9", Vm::kNonFt, false, "vm-8");
   AddFtVm("vm-10", Vm::kFtSecondary, false, "vm-11");
   AddFtVm("vm-11", Vm::kFtPrimary, false, "vm-10");
   AddFtVm("vm-12", Vm::kFtPrimary, false, "vm-missing");

   struct Case {
      std::string vmId;
      PlacementType type;
      bool kept;
      std::vector<std::string> warnings;
   };
   const std::vector<Case> cases = {
      // To be protected: kept with its type, whatever its role or pair.
      {"vm-1", PlacementType::FtReserveFailover, true, {}},
      {"vm-2", PlacementType::FtRestartSecondary, true, {}},
      {"vm-3",
       PlacementType::FtReserveSecondary,
       true,
       {"VM ID vm-3: not protected, but its FT pair vm-4 is protected. Assuming VM is protected"}},
      {"vm-5",
       PlacementType::VmFailover,
       false,
       {"VM ID vm-5 is an FT VM but it has an invalid ftPairConfig: vm-5",
        "VM ID vm-5: not protected, dropping 0 from list"}},
      {"vm-6",
       PlacementType::VmReservation,
       false,
       {"VM ID vm-6 is an FT VM but it has an invalid ftPairConfig: ",
        "VM ID vm-6: not protected, dropping 2 from list"}},
      // Not FT: one warning, even when a protected VM names it as its partner or it names one.
      {"vm-7", PlacementType::FtRestartSecondary, false, {"VM ID vm-7: not protected, dropping 1 from list"}},
      {"vm-9", PlacementType::VmFailover, false, {"VM ID vm-9: not protected, dropping 0 from list"}},
      {"vm-10", PlacementType::VmFailover, false, {"VM ID vm-10: not protected, dropping 0 from list"}},
      {"vm-12", PlacementType::FtReserveFailover, false, {"VM ID vm-12: not protected, dropping 4 from list"}},
      {"vm-unknown",
       PlacementType::FtReserveSecondary,
       false,
       {"VM ID vm-unknown: not in inventory, dropping 3 from list"}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.vmId);
      capture_.Clear();
      InventoryManagerImpl::PlacementList out;
      inventory_->FilterPlaceableVms({{c.vmId, c.type}}, out);
      if (c.kept) {
         EXPECT_EQ(out, (InventoryManagerImpl::PlacementList{{c.vmId, c.type}}));
      } else {
         EXPECT_TRUE(out.empty());
      }
      EXPECT_EQ(Lines(kLogWarning), c.warnings);
   }
}

TEST_F(FtPairsTest, APlacementListOverwritesTheTypeOfAnEntryTheOutputHasAndKeepsTheOthers) {
   AddFtVm("vm-1", Vm::kNonFt, true);
   AddFtVm("vm-2", Vm::kNonFt, false);
   InventoryManagerImpl::PlacementList out{{"vm-1", PlacementType::VmFailover}, {"vm-0", PlacementType::VmReservation}};
   inventory_->FilterPlaceableVms({{"vm-1", PlacementType::FtReserveFailover}, {"vm-2", PlacementType::VmFailover}},
                                  out);
   EXPECT_EQ(out, (InventoryManagerImpl::PlacementList{{"vm-0", PlacementType::VmReservation},
                                                       {"vm-1", PlacementType::FtReserveFailover}}));
}

// --- FT VMs and their partners ---

TEST_F(FtPairsTest, FtPairsNameEachFtVmsPartnerOrNullAndKeepEntriesTheCallerHas) {
   ScopedRemotePlacement on(true);
   AddHost("host-18", 0);
   Ref<Vm> primary = AddFtVm("vm-1", Vm::kFtPrimary, true, "vm-2");
   Ref<Vm> secondary = AddFtVm("vm-2", Vm::kFtSecondary, true, "vm-1", "host-19");  // host-19 unknown
   Ref<Vm> lonely = AddFtVm("vm-3", Vm::kFtPrimary, true, "vm-gone");
   Ref<Vm> kept = AddFtVm("vm-4", Vm::kFtSecondary, true, "vm-3");
   {
      ZarvMutexHold hold(inventory_->GetLock());
      FtVms()["vm-1"] = primary;
      FtVms()["vm-2"] = secondary;
      FtVms()["vm-3"] = lonely;
      FtVms()["vm-4"] = kept;
      FtVms()["vm-5"] = Ref<Vm>();
   }
   InventoryManagerImpl::FtVmPairs out;
   out["vm-4"] = {kept, Ref<Vm>()};
   inventory_->GetFtVmPairs(out);

   ASSERT_EQ(out.size(), 4u);
   EXPECT_EQ(out["vm-1"].first.GetPtr(), primary.GetPtr());
   EXPECT_EQ(out["vm-1"].second.GetPtr(), secondary.GetPtr());
   EXPECT_EQ(out["vm-2"].second.GetPtr(), primary.GetPtr());
   EXPECT_EQ(out["vm-3"].first.GetPtr(), lonely.GetPtr());
   EXPECT_FALSE(out["vm-3"].second);
   // The caller's entry stays as it was, yet the VM is counted.
   EXPECT_FALSE(out["vm-4"].second);
   EXPECT_EQ(out.count("vm-5"), 0u);
   EXPECT_TRUE(Logged(kLogVerbose, "Skipping FT VM (vm-5) with empty VM ref."));
   EXPECT_TRUE(Logged(kLogVerbose, "Inserted vm-3 FT VM and pair vm-gone into the map"));
   EXPECT_TRUE(Logged(kLogVerbose, "Inserted 4 FT VMs into the map"));
   // A VM on a host that is not known to be live is not healthy for placement.
   EXPECT_TRUE(primary->componentHealthStatus);
   EXPECT_FALSE(secondary->componentHealthStatus);
}

TEST_F(FtPairsTest, FtPairsWithTheRemotePlacementSwitchOffLeaveTheOutputAlone) {
   ScopedRemotePlacement off(false);
   Ref<Vm> primary = AddFtVm("vm-1", Vm::kFtPrimary, true, "vm-2", "host-19");
   {
      ZarvMutexHold hold(inventory_->GetLock());
      FtVms()["vm-1"] = primary;
   }
   InventoryManagerImpl::FtVmPairs out;
   out["vm-9"] = {primary, Ref<Vm>()};
   inventory_->GetFtVmPairs(out);
   ASSERT_EQ(out.size(), 1u);
   EXPECT_EQ(out.count("vm-9"), 1u);
   EXPECT_TRUE(primary->componentHealthStatus);
}

// --- Compatible hosts ---

TEST_F(FtPairsTest, CompatibleHostsBeforeAnyCompatibilityDataAreEmpty) {
   InventoryManagerImpl::CompatHostSets out;
   out["vm-1"] = new Pektra::Array<std::string>();
   inventory_->GetVmRestartCompatHosts({"vm-1"}, out);
   EXPECT_TRUE(out.empty());
   EXPECT_TRUE(Logged(kLogVerbose, "Dictionary is null. Wait for compatInfo to be updated"));
}

TEST_F(FtPairsTest, EqualBitSetsShareOneArrayUnlessTheFilterTakesHostsAway) {
   SetStandardCompat();
   InventoryManagerImpl::CompatHostSets out;
   inventory_->GetVmRestartCompatHosts({"vm-1", "vm-2", "vm-3"}, out);
   // This host is listed by the inventory's own name; bit 3 names host-18 and host-19 for vm-3.
   EXPECT_EQ(HostsOf(out, "vm-1"), (HostList{"__localhost__", "host-18", "host-19"}));
   EXPECT_EQ(out["vm-1"].GetPtr(), out["vm-2"].GetPtr());
   EXPECT_EQ(HostsOf(out, "vm-3"), (HostList{"host-18", ""}));
   EXPECT_TRUE(Logged(kLogVerbose, "Compat list for vm-1: __localhost__, host-18, host-19"));

   Deny("host-18", "vm-2", true);
   inventory_->GetVmRestartCompatHosts({"vm-1", "vm-2"}, out);
   EXPECT_EQ(HostsOf(out, "vm-1"), (HostList{"__localhost__", "host-18", "host-19"}));
   EXPECT_EQ(HostsOf(out, "vm-2"), (HostList{"__localhost__", "host-19"}));
   EXPECT_NE(out["vm-1"].GetPtr(), out["vm-2"].GetPtr());
   EXPECT_TRUE(Logged(kLogInfo, "1 hosts excluded due to component failures"));
}

TEST_F(FtPairsTest, VmsThatTheDictionaryOrTheMapDoNotKnowGetNoEntry) {
   SetStandardCompat();
   InventoryManagerImpl::CompatHostSets out;
   inventory_->GetVmGlimovCompatHosts({"vm-neg", "vm-unknown", "vm-nomap", "vm-2"}, out);
   EXPECT_EQ(out.size(), 1u);
   EXPECT_EQ(HostsOf(out, "vm-2"), (HostList{"__localhost__", "host-18", "host-19"}));
   EXPECT_TRUE(Logged(kLogWarning, "VM vm-neg isn't in compat dictionary, return empty compat set"));
   EXPECT_TRUE(Logged(kLogWarning, "VM vm-unknown isn't in compat dictionary, return empty compat set"));
   EXPECT_TRUE(Logged(kLogError, "VM vm-nomap isn't in compat map, return empty compat set"));
}

TEST_F(FtPairsTest, TheHostFilterChecksTheRightVmAndRetriesWithoutThePeerCheckOnlyForFtPartners) {
   struct Case {
      std::string name;
      uint32_t type;
      int8_t cptFt;  // -1 unset
      std::string pair;
      bool glimov;
      std::vector<std::pair<std::string, bool>> denied;  // host, peer check
      HostList hosts;
      std::vector<std::tuple<std::string, std::string, bool>> checks;
      int excluded;  // -1: none logged
   };
   const std::vector<Case> cases = {
      // A checkpoint-FT primary without its secondary cannot move at all; restarting it checks itself.
      {"cpt primary without pair, glimov", Vm::kFtPrimary, -1, "", true, {}, {}, {}, 3},
      {"cpt primary without pair, restart",
       Vm::kFtPrimary,
       -1,
       "",
       false,
       {},
       {"__localhost__", "host-18", "host-19"},
       {{"__localhost__", "vm-p", true}, {"host-18", "vm-p", true}, {"host-19", "vm-p", true}},
       -1},
      // It moves where its secondary's files are reachable.
      {"cpt primary, glimov",
       Vm::kFtPrimary,
       1,
       "vm-s",
       true,
       {{"host-18", true}},
       {"__localhost__", "host-19"},
       {{"__localhost__", "vm-s", true}, {"host-18", "vm-s", true}, {"host-19", "vm-s", true}},
       1},
      {"legacy primary, glimov",
       Vm::kFtPrimary,
       0,
       "vm-s",
       true,
       {},
       {"__localhost__", "host-18", "host-19"},
       {{"__localhost__", "vm-p", true}, {"host-18", "vm-p", true}, {"host-19", "vm-p", true}},
       -1},
      // Every host fails the peer check: a VM with a partner is filtered once more without it.
      {"peer check fails everywhere",
       Vm::kFtSecondary,
       -1,
       "vm-s",
       false,
       {{"__localhost__", true}, {"host-18", true}, {"host-19", true}, {"host-19", false}},
       {"__localhost__", "host-18"},
       {{"__localhost__", "vm-p", true},
        {"host-18", "vm-p", true},
        {"host-19", "vm-p", true},
        {"__localhost__", "vm-p", false},
        {"host-18", "vm-p", false},
        {"host-19", "vm-p", false}},
       1},
      {"no partner, filtered once",
       Vm::kNonFt,
       -1,
       "",
       false,
       {{"__localhost__", true}, {"host-18", true}, {"host-19", true}},
       {},
       {{"__localhost__", "vm-p", true}, {"host-18", "vm-p", true}, {"host-19", "vm-p", true}},
       3},
   };
   SetStandardCompat();
   Ref<Vm> vm = AddFtVm("vm-p", Vm::kNonFt, true);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      {
         ZarvMutexHold hold(inventory_->GetLock());
         vm->type = c.type;
         vm->isCptFt = Vask::TriBool();
         if (c.cptFt >= 0) {
            vm->isCptFt = c.cptFt == 1;
         }
         vm->ftPairCfg.Reset();
         if (!c.pair.empty()) {
            vm->ftPairCfg = c.pair;
         }
      }
      {
         std::lock_guard<std::mutex> hold(accessMutex_);
         denied_.clear();
         checks_.clear();
         for (const auto &[host, peer] : c.denied) {
            denied_.insert({host, c.glimov && !c.pair.empty() && c.cptFt != 0 ? c.pair : "vm-p", peer});
         }
      }
      capture_.Clear();
      InventoryManagerImpl::CompatHostSets out;
      if (c.glimov) {
         inventory_->GetVmGlimovCompatHosts({"vm-p"}, out);
      } else {
         inventory_->GetVmRestartCompatHosts({"vm-p"}, out);
      }
      EXPECT_EQ(HostsOf(out, "vm-p"), c.hosts);
      EXPECT_EQ(Checks(), c.checks);
      if (c.excluded >= 0) {
         EXPECT_EQ(Lines(kLogInfo), (std::vector<std::string>{std::to_string(c.excluded) +
                                                              " hosts excluded due to component failures"}));
      } else {
         EXPECT_TRUE(Lines(kLogInfo).empty());
      }
   }
}

TEST_F(FtPairsTest, ACheckpointPrimaryWithoutItsSecondaryIsLoggedAndItsSecondaryNamedOtherwise) {
   SetStandardCompat();
   Ref<Vm> vm = AddFtVm("vm-p", Vm::kFtPrimary, true);
   InventoryManagerImpl::CompatHostSets out;
   inventory_->GetVmGlimovCompatHosts({"vm-p"}, out);
   EXPECT_TRUE(
      Logged(kLogError, "SMP-FT primary VM vm-p has no ftPairConfig. Empty Glimov compat set will be returned"));
   EXPECT_TRUE(Logged(kLogVerbose, "Compat list for vm-p: "));
   {
      ZarvMutexHold hold(inventory_->GetLock());
      vm->ftPairCfg = std::string("vm-s");
   }
   inventory_->GetVmGlimovCompatHosts({"vm-p"}, out);
   EXPECT_TRUE(
      Logged(kLogVerbose, "Get the secondary VM (vm-s) for SMP-FT primary VM which is queried for Glimov compat set"));
}

// --- FT thumbprints ---

TEST_F(FtPairsTest, ThumbprintsWithoutAHostAgentConnectionAreNotSent) {
   inventory_->PushFtThumbprints({"aa:bb"}, {"cc:dd"});
   EXPECT_TRUE(Logged(kLogWarning,
                      "Connection to Calyd is not ready yet, it will be retried once the connection is established"));
   EXPECT_FALSE(Logged(kLogVerbose, "Push thumbprints using add(1)/remove(1) semantic"));
}

using HalCnxTesting::FtThumbprintsTest;

void Push(const std::unordered_set<std::string> &add, const std::unordered_set<std::string> &remove) {
   InventoryManagerImpl::GetInstance()->PushFtThumbprints(add, remove);
}

TEST_F(FtThumbprintsTest, AdditionsThenRemovalsReachTheHostAgentUnderTheFtOwner) {
   Push({"aa:bb", "cc:dd"}, {"ee:ff"});
   auto updates = Updates();
   ASSERT_EQ(updates.size(), 2u);
   EXPECT_EQ(updates[0].action, "add");
   EXPECT_EQ(updates[0].principal, "zarvuser");
   EXPECT_EQ(updates[0].ownerTag, "Velmor.Tesk.Ft");
   EXPECT_EQ(std::set<std::string>(updates[0].thumbprints.begin(), updates[0].thumbprints.end()),
             (std::set<std::string>{"aa:bb", "cc:dd"}));
   EXPECT_EQ(updates[1].action, "remove");
   EXPECT_EQ(updates[1].ownerTag, "Velmor.Tesk.Ft");
   EXPECT_EQ(updates[1].thumbprints, (std::vector<std::string>{"ee:ff"}));
   EXPECT_EQ(CountInvt(capture_, kLogVerbose, "Push thumbprints using add(2)/remove(1) semantic"), 1);

   // Empty sets send nothing, but the push is still logged.
   Push({}, {});
   EXPECT_EQ(Updates().size(), 2u);
   EXPECT_EQ(CountInvt(capture_, kLogVerbose, "Push thumbprints using add(0)/remove(0) semantic"), 1);
   Push({}, {"aa:bb"});
   ASSERT_EQ(Updates().size(), 3u);
   EXPECT_EQ(Updates()[2].action, "remove");
}

TEST_F(FtThumbprintsTest, AFailingAdditionReachesTheCallerAndSkipsTheRemoval) {
   Command("fail UpdateSslThumbprintInfo");
   EXPECT_THROW(Push({"aa:bb"}, {"ee:ff"}), Brask::Exception);
   EXPECT_TRUE(Updates().empty());
   // A failing removal reaches the caller after the addition went through.
   Push({"aa:bb"}, {});
   Command("fail UpdateSslThumbprintInfo");
   EXPECT_THROW(Push({}, {"ee:ff"}), Brask::Exception);
   ASSERT_EQ(Updates().size(), 1u);
   EXPECT_EQ(Updates()[0].action, "add");
}

}  // namespace
