// Host changes, partitioned hosts' power-on lists, host removal and the datastores of hosts, as the
// inventory applies them on its update queue.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zarv/vask/ravik/interfaces/clusterSlaveState.h"
#include "zarv/vask/ravik/inventory/hostChangesTestSupport.h"

namespace InventoryTesting {
namespace {

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogTrivia;
using Brask::Service::kLogVerbose;
using testing::_;
using testing::SetArgReferee;
using Vask::Inventory::Datastore;
using Vask::Inventory::Vm;
using Vask::Notifications::HostStateChange;
using Vask::Notifications::VmStateChange;

// The key of the local host's entry, logged as __localhost__; the cluster manager's id for the
// same host is mapped to it before a change is applied.
const std::string kLocal = InventoryManagerImpl::GetLocalHostId();
// This host's id as the cluster manager knows it.
const char *const kClusterHostId = "host-7";

// Runs the inventory as a master whose cluster manager calls this host host-7, while host-9
// usually plays the slave. Changes go in through the update queue or a direct call, and the
// helpers then read the inventory's maps under its lock.
class HostsTest : public HostChangesTest {
protected:
   HostsTest() {
      // A default answer rather than an expectation, as one host change asks for the id more than
      // once; a test can still override it.
      ON_CALL(*manager_, GetHostId(_)).WillByDefault(SetArgReferee<0>(std::string(kClusterHostId)));
      SetClusterState(InventoryManagerImpl::kMaster);
   }

   // host-9 in the state with a protected and an unprotected VM, a datastore of its own and one it
   // shares with this host.
   void Populate(uint32_t state) {
      AddHost("host-9", state);
      AddVmOn("vm-p", {"host-9"}, true);
      AddVmOn("vm-u", {"host-9"}, false);
      // The shared path is added twice, the second time on behalf of host-9, so that both hosts
      // see one datastore. /ds/nine has host-9 alone and leaves the inventory with it.
      AddDatastore("/ds/shared", "ds-1", {kLocal, "host-9"});
      AddDatastore("/ds/shared", "ds-1", {}, Vask::Inventory::kDsTypeNfs, "host-9");
      AddDatastore("/ds/nine", "ds-9", {"host-9"}, Vask::Inventory::kDsTypeNfs, "host-9");
   }
   Ref<HostStateChange> SlaveState(const std::string &hostId, uint32_t state) {
      Ref<HostStateChange> change(new HostStateChange(hostId));
      change->state.SetValue(static_cast<int32_t>(state));
      return change;
   }
   // Queueing just stores the work; the drain runs it, so its effects are in place on return.
   void ApplyQueued(const Ref<HostStateChange> &change) {
      inventory_->QueueHostChange(change);
      Drain();
   }
   // A VM's power state and hosts, or "none".
   std::string View(const std::string &vmId) {
      ZarvMutexHold hold(inventory_->GetLock());
      auto found = Vms().find(vmId);
      if (found == Vms().end()) {
         return "none";
      }
      std::string text = "power=" + std::to_string(found->second->powerState);
      // Hosts come in the container's order. The views compared in these tests name one host at
      // most, so that order does not matter.
      for (const auto &entry : found->second->hostMoIds) {
         text += " " + entry.first;
      }
      return text;
   }
   bool Health(const std::string &vmId) {
      ZarvMutexHold hold(inventory_->GetLock());
      // Throws for a VM that is not in the inventory, so it suits just those that stay, unlike
      // View.
      return Vms().at(vmId)->componentHealthStatus;
   }
   bool HasDatastore(const std::string &path) {
      ZarvMutexHold hold(inventory_->GetLock());
      return Datastores().count(path) > 0;
   }
   bool HostSees(const std::string &hostId, const std::string &path) {
      ZarvMutexHold hold(inventory_->GetLock());
      // Looked up with find, because indexing the map would create an empty set for a host that
      // has none.
      auto host = HostToDsMap().find(hostId);
      return host != HostToDsMap().end() && host->second.count(path) > 0;
   }
   // The VMs of a host are walked in the order of an unordered map, so the ids are sorted before
   // they are compared.
   std::vector<std::string> SortedIds(const std::string &type) {
      std::vector<std::string> ids = announced_->Ids(type);
      std::sort(ids.begin(), ids.end());
      return ids;
   }
};

// What each kind of host change does to the host's VMs and datastores before the change itself.
TEST_F(HostsTest, AHostChangeActsOnTheHostsVmsAsItsStateSays) {
   struct Case {
      const char *name;
      bool removed;
      int state;  // -1: none
      // Differs from the new state wherever there is one, since a repeated state would announce no
      // host change. Live therefore starts from 2, dead, and the others from 0, live.
      uint32_t before;  // host-9's state before
      const char *logLine;  // verbose
      std::vector<std::string> vmChanges;
      const char *protectedView;
      const char *unprotectedView;
      bool healthy;
      bool ownDatastore;  // host-9 still sees /ds/nine
      bool sharedDatastore;
      bool hostKept;
   };
   // Removed, live and dead put a change on each VM: the protected one stays with unknown power,
   // 2, and no host, and the unprotected one leaves the inventory. The other states keep VMs and
   // power as they were. Unreachable is the one state that also takes the host's datastores away.
   // Live returns before the component health step, so health stays true there.
   const std::vector<Case> cases = {
      {"removed",
       true,
       -1,
       0,
       "Get 2 vms on removed host host-9",
       {"vm-p", "vm-u"},
       "power=2",
       "none",
       true,
       false,
       false,
       false},
      {"live", false, 0, 2, nullptr, {"vm-p", "vm-u"}, "power=2", "none", true, true, true, true},
      {"dead",
       false,
       2,
       0,
       "Get 2 VMs on host host-9 in 2 state",
       {"vm-p", "vm-u"},
       "power=2",
       "none",
       false,
       true,
       true,
       true},
      {"unreachable",
       false,
       1,
       0,
       "Get 2 VMs on host host-9 in 1 state",
       {},
       "power=0 host-9",
       "power=0 host-9",
       false,
       false,
       false,
       true},
      {"partitioned",
       false,
       3,
       0,
       "Get 2 VMs on host host-9 in 3 state",
       {},
       "power=0 host-9",
       "power=0 host-9",
       false,
       true,
       true,
       true},
      {"isolated",
       false,
       4,
       0,
       "Get 2 VMs on host host-9 in 4 state",
       {},
       "power=0 host-9",
       "power=0 host-9",
       false,
       true,
       true,
       true},
      {"neither", false, -1, 0, nullptr, {}, "power=0 host-9", "power=0 host-9", true, true, true, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // Every case changes the inventory and adds to the log and the announcements, so each begins
      // with a new one.
      Renew(InventoryManagerImpl::kMaster);
      Populate(c.before);
      Ref<Vm> protectedVm;
      {
         ZarvMutexHold hold(inventory_->GetLock());
         protectedVm = Vms()["vm-p"];
      }

      Ref<HostStateChange> change(new HostStateChange("host-9"));
      change->removed = c.removed;
      if (c.state >= 0) {
         change->state.SetValue(c.state);
      } else if (!c.removed) {
         // A record with neither a state nor a removal leaves the VMs alone. The port gives it
         // something to change, so that the host change itself is still announced.
         change->calydHttpPort.SetValue(8080);
      }
      ApplyQueued(change);

      if (c.logLine != nullptr) {
         EXPECT_TRUE(Logged(kLogVerbose, c.logLine));
      }
      // The line belongs to records with a state: a removal returns before it, and so does a
      // record without either.
      EXPECT_EQ(Logged(kLogTrivia, std::string("Slave state of host-9 changed to ") +
                                      (c.state >= 0 ? Vask::Cluster::SlaveStateToString(c.state) : "")),
                c.state >= 0);
      EXPECT_EQ(SortedIds("vm"), c.vmChanges);
      // The host change first, the VM changes after it.
      const std::vector<std::string> kinds = c.vmChanges.empty() ? std::vector<std::string>{"host"}
                                                                 : std::vector<std::string>{"host", "vm"};
      // ApplyHostChange applies the VM changes first yet announces the hosts first. The two VM
      // changes share one announcement, hence a single "vm".
      EXPECT_EQ(announced_->Kinds(), kinds);
      EXPECT_EQ(View("vm-p"), c.protectedView);
      EXPECT_EQ(View("vm-u"), c.unprotectedView);
      // When a host is dead, the unknown power state has already taken the VM off it before health
      // is cleared. The flag still reaches the VM because that step walks a copy of the host's set
      // made beforehand.
      EXPECT_EQ(protectedVm->componentHealthStatus, c.healthy);
      EXPECT_EQ(HostSees("host-9", "/ds/nine"), c.ownDatastore);
      EXPECT_EQ(HasDatastore("/ds/nine"), c.ownDatastore);
      EXPECT_EQ(HostSees("host-9", "/ds/shared"), c.sharedDatastore);
      // Whatever happens to host-9, this host keeps the shared datastore; just the other host's
      // part in it can go.
      EXPECT_TRUE(HostSees(kLocal, "/ds/shared"));
      EXPECT_EQ(HasHost("host-9"), c.hostKept);
   }
   EXPECT_TRUE(Sent().empty()) << "a master sends nothing";
}

// This host's cluster id names the local host's entry, and its VM changes carry the local id.
TEST_F(HostsTest, ThisHostsIdActsOnTheLocalEntry) {
   AddVmOn("vm-l", {kLocal}, true);
   ApplyQueued(SlaveState(kClusterHostId, Vask::Cluster::kSlaveLive));
   EXPECT_TRUE(Logged(kLogTrivia, "Slave state of __localhost__ changed to Live"));
   // The state went to the __localhost__ entry, and no second entry appeared under the cluster id.
   EXPECT_FALSE(HasHost(kClusterHostId));
   ApplyQueued(SlaveState(kClusterHostId, Vask::Cluster::kSlavePartitioned));
   // The count of 1 shows that vm-l is still in the local host's set after the live change,
   // whereas the VMs of host-9 leave their host on the same change.
   EXPECT_TRUE(Logged(kLogVerbose, "Get 1 VMs on host __localhost__ in 3 state"));
   EXPECT_TRUE(Logged(kLogVerbose, "Set vm-l VM's Component health status to false"));
   EXPECT_FALSE(Health("vm-l"));
   // The key is translated for the lookup, but the change record keeps the id it came with, and
   // listeners see that one.
   EXPECT_EQ(announced_->Ids("host"), (std::vector<std::string>{kClusterHostId, kClusterHostId}));
}

// A change for a host without VMs leaves it an empty VM set; a repeated state announces nothing.
TEST_F(HostsTest, AHostWithoutVmsGetsAnEmptySetAndARepeatIsSilent) {
   AddHost("host-8", Vask::Cluster::kSlaveLive);
   ApplyQueued(SlaveState("host-8", Vask::Cluster::kSlaveDead));
   {
      ZarvMutexHold hold(inventory_->GetLock());
      // Checked with count before the map is indexed, as indexing would itself create the entry.
      // The set exists because ApplyHostChangeToVms indexes the map by the host's key.
      ASSERT_EQ(HostToVmMap().count("host-8"), 1u);
      EXPECT_TRUE(HostToVmMap()["host-8"].empty());
   }
   EXPECT_EQ(announced_->Kinds(), std::vector<std::string>{"host"});
   // The host is already dead and has no VMs, so both lists stay empty and the announcements are
   // the same as before.
   ApplyQueued(SlaveState("host-8", Vask::Cluster::kSlaveDead));
   EXPECT_EQ(announced_->Kinds(), std::vector<std::string>{"host"});
}

TEST_F(HostsTest, ASlaveSendsTheHostChangesThatChangedSomething) {
   SetClusterState(InventoryManagerImpl::kSlave);
   Ref<HostStateChange> change(new HostStateChange(kLocal));
   change->calydHttpPort.SetValue(8080);
   ApplyQueued(change);
   // The same record again finds the port already stored, so its Apply returns false and it is not
   // sent: one frame for two changes.
   ApplyQueued(change);
   EXPECT_EQ(SentTypes(), std::vector<uint32_t>{HostStateChange::kType});
}

// The master's report of a slave's state: a state, or the slave's removal without one.
TEST_F(HostsTest, UpdateSlaveStateQueuesAStateOrARemoval) {
   Populate(Vask::Cluster::kSlaveLive);
   inventory_->UpdateSlaveState("host-9", Vask::Cluster::kSlaveIsolated);
   Drain();
   EXPECT_EQ(inventory_->GetHost("host-9")->state, static_cast<uint32_t>(Vask::Cluster::kSlaveIsolated));
   // No state stands for removal: the queued record has its removed flag set instead of a state.
   inventory_->UpdateSlaveState("host-9", std::nullopt);
   Drain();
   EXPECT_FALSE(HasHost("host-9"));
   // Both VMs are still counted, because the isolated state before it cleared their health but
   // left them on the host.
   EXPECT_TRUE(Logged(kLogVerbose, "Get 2 vms on removed host host-9"));
}

// What was applied before a failure under the lock is announced; the failure goes on to the
// queue's caller.
TEST_F(HostsTest, AFailureAfterTheVmChangesStillAnnouncesThem) {
   Populate(Vask::Cluster::kSlaveLive);
   // The host change's own apply asks for this host's id again, under the lock.
   EXPECT_CALL(*manager_, GetHostId(_))
      .WillOnce(SetArgReferee<0>(std::string(kClusterHostId)))
      .WillRepeatedly(testing::Throw(Brask::Exception("cluster manager gone")));
   // Called directly, not through the queue, so the rethrown exception reaches the test. The first
   // id request comes before the lock and succeeds; the next one, after the VM changes, throws.
   EXPECT_THROW(inventory_->ApplyHostChange(SlaveState("host-9", Vask::Cluster::kSlaveDead)), Brask::Exception);
   // The host change joins its list once its Apply has returned, so after the throw that list is
   // empty and just the VM batch is announced.
   EXPECT_EQ(announced_->Kinds(), std::vector<std::string>{"vm"});
   EXPECT_EQ(SortedIds("vm"), (std::vector<std::string>{"vm-p", "vm-u"}));
   EXPECT_EQ(inventory_->GetHost("host-9")->state, static_cast<uint32_t>(Vask::Cluster::kSlaveLive));
   // The lock was released.
   EXPECT_EQ(View("vm-p"), "power=2");
}

// The locking form takes the hosts out with their datastores; their VMs leave them, and a VM left
// on no host leaves the inventory even when protected.
TEST_F(HostsTest, RemoveHostsTakesTheirVmsAndDatastores) {
   Populate(Vask::Cluster::kSlaveLive);
   // Also on host-8, so losing host-9 leaves it in the inventory with its power state untouched.
   AddVmOn("vm-two", {"host-9", "host-8"}, true);
   inventory_->RemoveHosts({"host-9"});
   EXPECT_FALSE(HasHost("host-9"));
   // This differs from a removal record, which leaves a protected VM behind with unknown power:
   // here RemoveVmFromHost is called for each VM and no VM change is applied.
   EXPECT_EQ(View("vm-p"), "none");
   EXPECT_EQ(View("vm-u"), "none");
   EXPECT_EQ(View("vm-two"), "power=0 host-8");
   EXPECT_FALSE(HasDatastore("/ds/nine"));
   EXPECT_TRUE(HasDatastore("/ds/shared"));
   // The checks from here on read the maps directly and so need the lock; the helpers above take
   // it for themselves.
   ZarvMutexHold hold(inventory_->GetLock());
   // The host's entry is erased, not left behind as an empty set.
   EXPECT_EQ(HostToVmMap().count("host-9"), 0u);
   EXPECT_EQ(HostToDsMap().count("host-9"), 0u);
   EXPECT_EQ(Datastores()["/ds/shared"]->hosts, std::unordered_set<std::string>{kLocal});
}

// --- Partitioned hosts ---

TEST_F(HostsTest, APartitionedHostsPowerOnListUpdatesItsStateAndVms) {
   struct Case {
      const char *name;
      std::string hostId;
      uint32_t hostState;
      // A list is processed when its version is higher than this one: with 5 recorded, 5 and 4 are
      // skipped and 6 goes through.
      uint64_t recorded;  // version already processed
      uint64_t version;
      bool isolated;
      const char *errorLine;
      std::vector<std::string> announced;  // kinds
      uint32_t stateAfter;
   };
   const uint32_t partitioned = Vask::Cluster::kSlavePartitioned;
   const uint32_t isolated = Vask::Cluster::kSlaveIsolated;
   // The first four cases are turned away: this host's own list, a host not in the inventory, and
   // two versions that are not newer. In the other three the VMs are always reconciled, while a
   // host change is announced just where the isolated flag disagrees with the host's state.
   const std::vector<Case> cases = {
      {"own host",
       kClusterHostId,
       partitioned,
       0,
       1,
       false,
       "Process partition for master's host host-7. Skipping update",
       {},
       partitioned},
      {"unknown host",
       "host-5",
       partitioned,
       0,
       1,
       false,
       "Host host-5 should be in the inventory. Skipping update",
       {},
       partitioned},
      {"same version", "host-9", partitioned, 5, 5, true, nullptr, {}, partitioned},
      {"older version", "host-9", partitioned, 5, 4, true, nullptr, {}, partitioned},
      {"becomes isolated", "host-9", partitioned, 5, 6, true, nullptr, {"host", "vm"}, isolated},
      {"isolated flag matches", "host-9", isolated, 5, 6, true, nullptr, {"vm"}, isolated},
      {"no longer isolated", "host-9", isolated, 0, 1, false, nullptr, {"host", "vm"}, partitioned},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Renew(InventoryManagerImpl::kMaster);
      AddHost("host-9", c.hostState)->partitionUpdateVersion = c.recorded;
      AddVmOn("vm-on", {"host-9"}, true);
      // With vm-on this gives one VM the list leaves out and one it names; vm-new below is named
      // but not yet known.
      AddVmOn("vm-listed", {"host-9"}, true);

      Ref<Vask::Cluster::PartitionedHostStateChange> change(new Vask::Cluster::PartitionedHostStateChange());
      change->hostId = c.hostId;
      change->isolated = c.isolated ? 1 : 0;
      change->version = c.version;
      change->cfgPaths = {"vm-listed", "vm-new"};
      inventory_->QueuePartitionedHostChange(change);
      Drain();

      const std::vector<std::string> errors = ZarvTesting::Texts(capture_, kLogError, "Invt");
      // Compared as a whole list, so a case without an expected line must log no error at all.
      EXPECT_EQ(errors, c.errorLine ? std::vector<std::string>{c.errorLine} : std::vector<std::string>{});
      EXPECT_EQ(announced_->Kinds(), c.announced);
      EXPECT_EQ(inventory_->GetHost("host-9")->state, c.stateAfter);
      // Each processed list here changes at least the VMs, so an empty expectation means the
      // update was skipped.
      const bool processed = !c.announced.empty();
      EXPECT_EQ(Logged(kLogVerbose, "Processing version " + std::to_string(c.version) + " for host host-9"), processed);
      if (processed) {
         // The listed VM new to the host is on there; the unlisted one that was on may have failed.
         EXPECT_EQ(SortedIds("vm"), (std::vector<std::string>{"vm-new", "vm-on"}));
         EXPECT_EQ(View("vm-new"), "power=0 host-9");
         // Missing from the list, it loses its host and its power becomes unknown; it is protected
         // and so stays in the inventory.
         EXPECT_EQ(View("vm-on"), "power=2");
         // Listed and already on, so there is nothing to change and it is not among the announced
         // ids.
         EXPECT_EQ(View("vm-listed"), "power=0 host-9");
      } else {
         EXPECT_EQ(View("vm-on"), "power=0 host-9");
         EXPECT_EQ(View("vm-new"), "none");
         // A skipped update must leave the recorded version alone, since later lists are measured
         // against it.
         EXPECT_EQ(inventory_->GetHost("host-9")->partitionUpdateVersion, c.recorded);
      }
   }
   EXPECT_TRUE(Sent().empty());
}

// An unreachable host's list, even one its host wrote isolated, changes neither its state nor
// anything this master saw there: it only adds the VMs it names.
TEST_F(HostsTest, AnUnreachableHostsPowerOnListOnlyAddsItsVms) {
   Renew(InventoryManagerImpl::kMaster);
   AddHost("host-9", Vask::Cluster::kSlaveUnreachable);
   AddVmOn("vm-on", {"host-9"}, true);
   Ref<Vask::Cluster::PartitionedHostStateChange> change(new Vask::Cluster::PartitionedHostStateChange());
   change->hostId = "host-9";
   // On a partitioned host this flag would switch the state to isolated. For an unreachable one
   // that step is passed over, whatever the flag says.
   change->isolated = 1;
   change->version = 3;
   change->cfgPaths = {"vm-new"};
   inventory_->QueuePartitionedHostChange(change);
   Drain();
   EXPECT_EQ(inventory_->GetHost("host-9")->state, Vask::Cluster::kSlaveUnreachable);
   // The list still counts as read, although the host's state did not move.
   EXPECT_TRUE(inventory_->GetHost("host-9")->powerOnListRead);
   EXPECT_EQ(View("vm-new"), "power=0 host-9");
   // Not on the list, yet it keeps its host and power: ReconcileHostVms is told that the host is
   // unreachable, so absence does not count as a stop.
   EXPECT_EQ(View("vm-on"), "power=0 host-9");
   EXPECT_EQ(announced_->Kinds(), std::vector<std::string>{"vm"});
}

// --- Datastores of hosts ---

TEST_F(HostsTest, ASecondHostsDatastoreJoinsTheHeldRecord) {
   Ref<Datastore> first = AddDatastore("/ds/a", "ds-1", {kLocal});
   Ref<Datastore> second(new Datastore("/ds/a"));
   // Another MoId for the same path, to show which parts of the held record follow the newcomer.
   second->hostMoId = "ds-77";
   second->hosts.insert("host-9");
   std::vector<Ref<Datastore>> list{second};
   {
      ZarvMutexHold hold(inventory_->GetLock());
      // Needs the lock held, and takes the list by reference: the new record is replaced in it by
      // the one the inventory already holds.
      inventory_->AddDatastoresToHost(list, "host-9");
      EXPECT_EQ(list[0].GetPtr(), first.GetPtr()) << "the caller gets the inventory's record";
      EXPECT_EQ(first->hosts, (std::unordered_set<std::string>{kLocal, "host-9"}));
      EXPECT_EQ(first->hostMoId, "ds-77");
      // The MoId entry stays where the record came in.
      ASSERT_EQ(DatastoresByMoId().size(), 1u);
      // The record's own MoId is now ds-77, but the map still finds it under ds-1, so the two may
      // differ.
      EXPECT_EQ(DatastoresByMoId()["ds-1"].GetPtr(), first.GetPtr());
      EXPECT_EQ(HostToDsMap()["host-9"]["/ds/a"].GetPtr(), first.GetPtr());
   }
   EXPECT_TRUE(Logged(kLogVerbose, "Adding /ds/a (ds-77) datastore to host host-9"));
}

TEST_F(HostsTest, RemovingALastHostTakesTheDatastoreOutAndAnyOtherTrimsIt) {
   Ref<Datastore> ds = AddDatastore("/ds/a", "ds-1", {kLocal, "host-9"});
   AddDatastore("/ds/a", "ds-1", {}, Vask::Inventory::kDsTypeNfs, "host-9");
   AddDatastore("/ds/b", "ds-2", {"host-9"}, Vask::Inventory::kDsTypeNfs, "host-9");
   ZarvMutexHold hold(inventory_->GetLock());
   // host-9 leaves both paths: /ds/a still has this host and is trimmed, while /ds/b had no other
   // and goes out of the path and MoId maps.
   inventory_->RemoveDatastoresFromHost({"/ds/a", "/ds/b"}, "host-9");
   EXPECT_TRUE(Logged(kLogVerbose, "Datastore /ds/a still on 1 hosts"));
   EXPECT_TRUE(Logged(kLogVerbose, "Removed /ds/b from inventory"));
   EXPECT_EQ(ds->accessibleHosts, std::unordered_set<std::string>{kLocal});
   // With its last datastore gone the host's own entry goes too, rather than staying as an empty
   // set.
   EXPECT_EQ(HostToDsMap().count("host-9"), 0u);
   EXPECT_EQ(Datastores().count("/ds/b"), 0u);
   EXPECT_EQ(DatastoresByMoId().count("ds-2"), 0u);
   // Now this host is the last one on /ds/a, so the same call that trimmed before empties both
   // maps.
   EXPECT_TRUE(inventory_->RemoveDatastoreFromHost("/ds/a", kLocal));
   EXPECT_TRUE(Datastores().empty());
   EXPECT_TRUE(DatastoresByMoId().empty());
}

// A record naming a host whose set lacks it still loses that host, and the inventory the record.
TEST_F(HostsTest, ADatastoreMissingFromTheHostsSetStillLeaves) {
   Ref<Datastore> ds = AddDatastore("/ds/a", "ds-1", {});
   AddDatastore("/ds/b", "ds-2", {}, Vask::Inventory::kDsTypeNfs, "host-9");
   ZarvMutexHold hold(inventory_->GetLock());
   // Set by hand to make the two sides disagree: the record names host-9, while the set of host-9
   // holds /ds/b alone.
   ds->hosts = {"host-9"};
   EXPECT_TRUE(inventory_->RemoveDatastoreFromHost("/ds/a", "host-9"));
   // The mismatch is logged as an error but does not stop the removal, which goes on to the record
   // and the inventory.
   EXPECT_TRUE(Logged(kLogError, "Unable to find /ds/a in hostDatastoreSet"));
   EXPECT_EQ(Datastores().count("/ds/a"), 0u);
   // /ds/b is untouched, so the failed lookup took nothing else out of the host's set.
   EXPECT_EQ(HostToDsMap()["host-9"].size(), 1u);
}

// Of a list, a change that changes nothing is logged and neither sent nor announced.
TEST_F(HostsTest, ASuppressedDatastoreChangeIsNeitherSentNorAnnounced) {
   SetClusterState(InventoryManagerImpl::kSlave);
   // The middle change removes a path the inventory does not hold, so it has no effect; the
   // changes on either side must still go through, in their order.
   Apply({Change("/ds/a", DsStateChange::ADD, "", "ds-1"), Change("/ds/unknown", DsStateChange::REMOVE),
          Change("/ds/b", DsStateChange::ADD, "", "ds-2")});
   EXPECT_TRUE(Logged(kLogInfo, "DsStateChange (/ds/unknown) with type (1) is suppressed"));
   EXPECT_EQ(announced_->Ids("ds"), (std::vector<std::string>{"/ds/a", "/ds/b"}));
   // One frame for each effective change, while the suppressed one leaves no trace in what was
   // sent.
   EXPECT_EQ(Sent().size(), 2u);
   for (const std::string &frame : Sent()) {
      EXPECT_NE(frame.find("/ds/"), std::string::npos);
      EXPECT_EQ(frame.find("/ds/unknown"), std::string::npos);
   }
}

}  // namespace
}  // namespace InventoryTesting
