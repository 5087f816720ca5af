/*
 * Checks the inventory's whole-state reads against hosts, VMs and datastores that the fixture's
 * helpers put into its maps. Most tests compare pointers as well as values, because handing out
 * copies is part of the contract, and they prefill outputs to show which calls replace, extend or
 * keep them. The access tests run a table of datastore layouts through
 * CanHostAccessVmHomeDatastore and match both the result and the logged reason. Where a tested
 * call takes no lock itself, the test holds the inventory's lock around it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/inventory/inventoryTestSupport.h"

namespace InventoryTesting {
namespace {

using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Vask::Inventory::Datastore;
using Vask::Inventory::Host;
using Vask::Inventory::Vm;

const std::string &Local() { return InventoryManagerImpl::GetLocalHostId(); }

class ReportTest : public InventoryFixture {
protected:
   // Each pair is a datastore's moId and whether it is used for swap only. The map is returned as
   // const, the form in which a VM holds it.
   static std::shared_ptr<const Vm::DatastoresInUse> InUse(const std::vector<std::pair<std::string, bool>> &entries) {
      auto map = std::make_shared<Vm::DatastoresInUse>();
      for (const auto &[moId, swapOnly] : entries) {
         (*map)[std::make_shared<Vask::StringKey>(moId)] = swapOnly;
      }
      return map;
   }
};

// Sorted because the snapshot walks hash maps, whose order is not fixed.
std::vector<std::string> Ids(const std::vector<Ref<Vm>> &vms) {
   std::vector<std::string> ids;
   for (const auto &vm : vms) {
      ids.push_back(vm->id);
   }
   std::sort(ids.begin(), ids.end());
   return ids;
}

TEST_F(ReportTest, PlacementSnapshotHoldsWhatRunsWhere) {
   AddHost("host-2");
   AddHost("host-3");
   AddHost("host-4");
   // AddVm leaves the local power state unset here, which for the local host means the VM is
   // filtered out.
   AddVm("vm-unset", Local());
   AddVm("vm-off", Local())->localPowerState = Pektra::Optional<uint32_t>(Vm::kPoweredOff);
   AddVm("vm-on", Local())->localPowerState = Pektra::Optional<uint32_t>(Vm::kPoweredOn);
   Ref<Vm> invalid = AddVm("vm-invalid", Local());
   // Unknown is not the same as off, so this VM passes the filter; its connection state of 2 then
   // causes the warning.
   invalid->localPowerState = Pektra::Optional<uint32_t>(Vm::kPowerUnknown);
   invalid->connectionState = Pektra::Optional<uint32_t>(2);
   // What another host reports is taken as it is.
   AddVm("vm-remote-unset", "host-2");
   {
      ZarvMutexHold hold(inventory_->GetLock());
      // The subscript alone creates an empty VM list for host-3. host-4 gets none, and the
      // difference must show in the result.
      HostToVmMap()["host-3"];
   }
   AgentVms()["vm-agent"] = "agent-1";

   // The stale entries prove that the call clears its outputs instead of adding to them.
   std::unordered_map<std::string, Ref<Host>> hosts{{"stale", Ref<Host>(new Host("stale"))}};
   std::unordered_map<std::string, std::vector<Ref<Vm>>> vmsByHost;
   std::unordered_map<std::string, std::string> agentVms{{"stale", "x"}};
   inventory_->GetAllState(hosts, vmsByHost, agentVms);

   // The local host, which the fixture already has, and the three added above.
   EXPECT_EQ(hosts.size(), 4u);
   EXPECT_EQ(hosts.count("stale"), 0u);
   EXPECT_NE(hosts[Local()].GetPtr(), Hosts()[Local()].GetPtr());
   EXPECT_EQ(Ids(vmsByHost[Local()]), (std::vector<std::string>{"vm-invalid", "vm-on"}));
   EXPECT_EQ(Ids(vmsByHost["host-2"]), (std::vector<std::string>{"vm-remote-unset"}));
   ASSERT_EQ(vmsByHost.count("host-3"), 1u);
   EXPECT_TRUE(vmsByHost["host-3"].empty());
   EXPECT_EQ(vmsByHost.count("host-4"), 0u);
   EXPECT_EQ(agentVms, (std::unordered_map<std::string, std::string>{{"vm-agent", "agent-1"}}));
   EXPECT_EQ(Count(kLogWarning, "Including invalid powered on vm: vm-invalid"), 1);
   // Looks up the inventory's record by the id of the returned one, as either of the two VMs may
   // come first.
   EXPECT_NE(vmsByHost[Local()][0].GetPtr(), Vms()[vmsByHost[Local()][0]->id].GetPtr());
}

TEST_F(ReportTest, HostAndDatastoreCopiesAreTheCallersOwn) {
   Ref<Host> host = AddHost("host-2");
   host->memLoadMB = 10;
   Ref<Host> held;
   inventory_->GetHost("host-none", held);
   EXPECT_FALSE(held);
   inventory_->GetHost("host-2", held);
   ASSERT_TRUE(held);
   EXPECT_NE(held.GetPtr(), host.GetPtr());
   held->memLoadMB = 20;
   EXPECT_EQ(host->memLoadMB, 10);
   // A second reference to the same copy, to show that the failed lookup leaves held pointing at
   // it.
   Ref<Host> before = held;
   inventory_->GetHost("host-none", held);
   EXPECT_EQ(held.GetPtr(), before.GetPtr());

   // Starts with one element: the expected size of 2, for the local host and host-2, shows that
   // the old content was replaced.
   std::vector<Ref<Host>> hosts{before};
   inventory_->GetHosts(hosts);
   EXPECT_EQ(hosts.size(), 2u);

   Ref<Datastore> ds = AddDatastore("/dunmar/volumes/ds1", "ds-1", {Local()});
   // Reachable from no host, yet it is counted below, because the count follows the local host's
   // list and not the accessibility.
   AddDatastore("/dunmar/volumes/ds2", "ds-2", {});
   Ref<Datastore> copy;
   EXPECT_FALSE(inventory_->GetDatastore("/dunmar/volumes/none", copy));
   EXPECT_FALSE(copy);
   ASSERT_TRUE(inventory_->GetDatastore("/dunmar/volumes/ds1", copy));
   EXPECT_NE(copy.GetPtr(), ds.GetPtr());
   copy->accessibleHosts.clear();
   EXPECT_EQ(ds->accessibleHosts.size(), 1u);
   EXPECT_EQ(inventory_->GetDatastoreCountOfLocalHost(), 2u);

   // Here the calls append: the prefilled copy and the two local datastores make 3, and the
   // unknown host adds nothing.
   std::vector<Ref<Datastore>> list{copy};
   inventory_->GetDatastoresOnLocalHost(list);
   inventory_->GetDatastoresOnHost("host-none", list);
   EXPECT_EQ(list.size(), 3u);

   // FindDatastoreByMoId leaves the locking to its caller and returns the shared record.
   ZarvMutexHold hold(inventory_->GetLock());
   Ref<Datastore> shared;
   EXPECT_TRUE(inventory_->FindDatastoreByMoId("ds-2", shared));
   EXPECT_EQ(shared->id, "/dunmar/volumes/ds2");
   // shared still points at ds-2 from the call before, so this also shows that a miss resets it.
   EXPECT_FALSE(inventory_->FindDatastoreByMoId("ds-none", shared));
   EXPECT_FALSE(shared);
}

TEST_F(ReportTest, PelvoSelectionKeepsOnlyVmsOnPelvoDatastores) {
   AddDatastore("/dunmar/volumes/pelvo", "ds-p", {}, Vask::Inventory::kDsTypePelvo);
   AddDatastore("/dunmar/volumes/marro", "ds-m", {}, Vask::Inventory::kDsTypeMarro);
   AddDatastore("/dunmar/volumes/dunmar", "ds-d", {}, Vask::Inventory::kDsTypeDunmar);
   std::unordered_set<std::string> out;
   // Two VMs on datastores of other types and one whose datastore is unknown; none may be
   // selected.
   inventory_->GetVmsOnPelvoDatastores({"/dunmar/volumes/marro/vm-1/vm-1.cfg", "/dunmar/volumes/dunmar/vm-2/vm-2.cfg",
                                        "/dunmar/volumes/none/vm-3/vm-3.cfg"},
                                       out);
   EXPECT_TRUE(out.empty());
   inventory_->GetVmsOnPelvoDatastores({"/dunmar/volumes/pelvo/vm-4/vm-4.cfg"}, out);
   EXPECT_EQ(out, (std::unordered_set<std::string>{"/dunmar/volumes/pelvo/vm-4/vm-4.cfg"}));
}

// One row of the access table: the setting, which datastores host-2 reaches, what the VM uses, and
// the expected answer.
struct AccessCase {
   const char *name;
   // "true", "false" or empty for the default.
   std::string swapOnlyCheck;
   // Which datastores host-2 reaches: the home one, the one in use (ds-u) and the peer's.
   bool homeAccessible;
   bool usedAccessible;
   std::vector<std::pair<std::string, bool>> inUse;
   bool checkFtPeer;
   bool peerAccessible;
   bool expected;
   // A null pointer means that the row does not check the log.
   const char *logged;
};

TEST_F(ReportTest, HostAccessFollowsHomeUsedAndPeerDatastores) {
   const std::string vmId = "/dunmar/volumes/home/vm-1/vm-1.cfg";
   // Rows differ from a neighbour in few fields, so a failure points at one rule. With the check
   // off, an unreachable home and a reachable ds-u give true, yet the same home with nothing in
   // use gives false.
   const AccessCase cases[] = {
      {"home only", "", true, false, {}, false, false, true, nullptr},
      {"home not reachable",
       "",
       false,
       true,
       {},
       false,
       false,
       false,
       "Host host-2 cannot access VM's home datastore: /dunmar/volumes/home  "},
      {"swap-only entry skipped", "", true, false, {{"ds-u", true}}, false, false, true, nullptr},
      {"used entry checked",
       "true",
       true,
       false,
       {{"ds-u", false}},
       false,
       false,
       false,
       "Datastore /dunmar/volumes/used inaccessible for host host-2"},
      {"unknown MoId",
       "",
       true,
       true,
       {{"ds-none", false}},
       false,
       false,
       false,
       "Can't find datastore with moId ds-none on host host-2 for VM /dunmar/volumes/home/vm-1/vm-1.cfg"},
      {"check off: home not tested", "false", false, true, {{"ds-u", true}}, false, false, true, nullptr},
      {"check off: swap-only entry checked",
       "false",
       true,
       false,
       {{"ds-u", true}},
       false,
       false,
       false,
       "Datastore /dunmar/volumes/used inaccessible for host host-2"},
      {"check off, nothing in use: home tested", "false", false, true, {}, false, false, false, nullptr},
      // Without datastores in use the home datastore decides alone.
      {"nothing in use: peer not asked", "", true, true, {}, true, false, true, nullptr},
      {"peer not asked", "", true, true, {{"ds-u", false}}, false, false, true, nullptr},
      {"peer not reachable",
       "",
       true,
       true,
       {{"ds-u", false}},
       true,
       false,
       false,
       "Unable to access FT peer VM's config /dunmar/volumes/peer/vm-1/vm-1.cfg on host host-2 for VM "
       "/dunmar/volumes/home/vm-1/vm-1.cfg"},
      {"peer reachable", "", true, true, {{"ds-u", false}}, true, true, true, nullptr},
   };
   AddHost("host-2");
   for (const AccessCase &c : cases) {
      SCOPED_TRACE(c.name);
      {
         ZarvMutexHold hold(inventory_->GetLock());
         // The maps are emptied for each row, so that reachability from the previous row cannot
         // leak into this one.
         Datastores().clear();
         DatastoresByMoId().clear();
         HostToDsMap().clear();
      }
      auto reach = [](bool yes) { return yes ? std::vector<std::string>{"host-2"} : std::vector<std::string>{}; };
      AddDatastore("/dunmar/volumes/home", "ds-h", reach(c.homeAccessible));
      AddDatastore("/dunmar/volumes/used", "ds-u", reach(c.usedAccessible));
      AddDatastore("/dunmar/volumes/peer", "ds-f", reach(c.peerAccessible));
      Ref<Vm> vm = AddVm(vmId, "host-2");
      // Rows without datastores in use get a null pointer, so they exercise the missing map and
      // not the empty one.
      vm->datastoresInUse = c.inUse.empty() ? nullptr : InUse(c.inUse);
      // Set for all rows together with the peer's path, so that checkFtPeer is what decides
      // whether the peer is considered.
      vm->isCptFt.Set(true);
      vm->ftPairCfg = Pektra::Optional<std::string>("/dunmar/volumes/peer/vm-1/vm-1.cfg");
      // Stays empty for rows that use the default. It ends with the iteration, so an override does
      // not reach the next row.
      std::optional<ZarvTesting::ScopedSetting> setting;
      if (!c.swapOnlyCheck.empty()) {
         setting.emplace("ravik.enableSwapOnlyCheck", c.swapOnlyCheck);
      }
      // Cleared just before the call, so the count of 1 below refers to this row's messages only.
      capture_.Clear();
      EXPECT_EQ(inventory_->CanHostAccessVmHomeDatastore("host-2", vmId, c.checkFtPeer), c.expected);
      if (c.logged != nullptr) {
         EXPECT_EQ(Count(kLogVerbose, c.logged), 1);
      }
   }
}

TEST_F(ReportTest, HostAccessOfUnknownAndNotLiveHosts) {
   EXPECT_FALSE(inventory_->CanHostAccessVmHomeDatastore("host-none", "vm-1", false));
   EXPECT_TRUE(Logged(kLogWarning, "Host (host-none) doesn't exist. Return false"));
   AddHost("host-2");
   // host-2 is live, so the check goes on to the VM lookup and fails there.
   EXPECT_FALSE(inventory_->CanHostAccessVmHomeDatastore("host-2", "vm-none", false));
   EXPECT_TRUE(Logged(kLogWarning, "VM (vm-none) doesn't exist. Return false"));
   // A host that is not live is left to the master's judgement, even for a VM nobody knows.
   AddHost("host-3", 2);
   // The same unknown VM as above now gives true, because the host's state of 2 ends the check
   // first.
   EXPECT_TRUE(inventory_->CanHostAccessVmHomeDatastore("host-3", "vm-none", true));
   // Callers that hold the lock already call it too.
   ZarvMutexHold hold(inventory_->GetLock());
   // The call sees that this thread holds the lock and does not take it again.
   EXPECT_TRUE(inventory_->CanHostAccessVmHomeDatastore("host-3", "vm-none", true));
}

}  // namespace
}  // namespace InventoryTesting
