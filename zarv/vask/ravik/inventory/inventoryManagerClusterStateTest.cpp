// A new role of the agent applied to the inventory: what it drops and clears, what a slave sends
// its master, and what is announced in which order.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamsk/tamskTypes.h"
#include "vask/vaskTypes.h"
#include "zarv/vask/ravik/core/eventManagerTestSupport.h"
#include "zarv/vask/ravik/inventory/hostChangesTestSupport.h"

namespace InventoryTesting {
namespace {

using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using testing::_;
using testing::DoAll;
using testing::Return;
using testing::SetArgReferee;
using Vask::Inventory::Vm;

// Set once, outside the fixtures, and used in every expected host list, so the local host id has
// to stay the same for the whole run.
const std::string kLocal = InventoryManagerImpl::GetLocalHostId();

// Applies a role change through the inventory's queue and then compares three outlets: the
// announcements to local listeners, the messages sent to the master, and the posted events. The
// default setup has a master, host-1, that the host list knows; single tests take one or the other
// away.
class ClusterStateTest : public HostChangesTest {
protected:
   ClusterStateTest() {
      Ref<Vask::HostInfo> master(new Vask::HostInfo());
      master->hostId = "host-1";
      master->hostName = "host-1.example";
      // PostConnectedToMaster takes the host name for its event from this answer, so without it no
      // event would be posted.
      ON_CALL(*manager_, GetHostInfo("host-1", _)).WillByDefault(DoAll(SetArgReferee<1>(master), Return(true)));
      // The result is dropped on purpose: events posted before this point must not count in the
      // test.
      EventTesting::TakeEvents();
   }

   // Three hosts, VMs on this host, on this and another, on another only and on none, a datastore
   // of this host and one of another, both locked by the master.
   void Populate() {
      AddHost(kLocal);
      AddHost("host-8");
      // Carries no VM and no datastore, so it shows that a host is dropped for not being the local
      // one, whatever it holds.
      AddHost("host-9", 2);
      // The VMs go in protected. A master must keep that and a slave must clear it, so an
      // unprotected VM would prove nothing.
      AddVmOn("vm-local", {kLocal}, true);
      AddVmOn("vm-both", {kLocal, "host-8"}, true);
      AddVmOn("vm-remote", {"host-8"}, true);
      AddVmOn("vm-none", {}, true);
      AddDatastore("/ds/local", "ds-1", {kLocal})->locked = true;
      AddDatastore("/ds/remote", "ds-2", {"host-8"}, Vask::Inventory::kDsTypeNfs, "host-8")->locked = true;
   }
   // Only enqueues the change; the drain makes sure that it has been applied, sent and announced
   // before the test looks.
   void Change(uint32_t state) {
      inventory_->QueueClusterChange(state);
      Drain();
   }
   std::vector<std::string> SortedVms() {
      std::vector<std::string> ids;
      // The ids are copied under the inventory lock and sorted, so that a comparison does not
      // depend on the order of the map.
      ZarvMutexHold hold(inventory_->GetLock());
      for (const auto &entry : Vms()) {
         ids.push_back(entry.first);
      }
      std::sort(ids.begin(), ids.end());
      return ids;
   }
   std::vector<std::string> SortedHosts() {
      std::vector<std::string> ids;
      ZarvMutexHold hold(inventory_->GetLock());
      for (const auto &entry : Hosts()) {
         ids.push_back(entry.first);
      }
      std::sort(ids.begin(), ids.end());
      return ids;
   }
};

TEST_F(ClusterStateTest, TheSameStateDoesNothingAtAll) {
   Populate();
   SetClusterState(InventoryManagerImpl::kSlave);
   // Clears what the setup logged, so that the empty log below speaks for the role change alone.
   capture_.Clear();
   Change(InventoryManagerImpl::kSlave);
   EXPECT_TRUE(announced_->Entries().empty());
   EXPECT_TRUE(Sent().empty());
   EXPECT_TRUE(ZarvTesting::Texts(capture_, Brask::Service::kLogTrivia, "Invt").empty());
   // A slave entering its role would have dropped host-8 and host-9. The unchanged role returns
   // before that step, so they stay.
   EXPECT_EQ(SortedHosts(), (std::vector<std::string>{kLocal, "host-8", "host-9"}));
}

TEST_F(ClusterStateTest, MasterKeepsEverythingAndAnnouncesTheFullState) {
   Populate();
   // Starts from kStartup and not from kUninitialized, since leaving the latter gives a full
   // announcement by itself and would hide whether the master role does.
   SetClusterState(InventoryManagerImpl::kStartup);
   Change(InventoryManagerImpl::kMaster);
   EXPECT_TRUE(Logged(kLogInfo, "Cluster state changed to Master"));
   EXPECT_EQ(SortedHosts(), (std::vector<std::string>{kLocal, "host-8", "host-9"}));
   EXPECT_EQ(SortedVms(), (std::vector<std::string>{"vm-both", "vm-local", "vm-none", "vm-remote"}));
   Ref<Vm> vm;
   inventory_->GetVm("vm-remote", vm);
   ASSERT_TRUE(vm);
   EXPECT_TRUE(vm->actualProtected);
   {
      ZarvMutexHold hold(inventory_->GetLock());
      EXPECT_TRUE(Datastores()["/ds/remote"]->locked);
   }
   // The report is this host's: its datastores and VMs; the hosts are not announced.
   EXPECT_EQ(announced_->Kinds(), (std::vector<std::string>{"cluster", "ds*", "vm*"}));
   // The announced id of a role is its numeric value, here that of kMaster. The star in the kinds
   // above marks a batch announced as the full state.
   EXPECT_EQ(announced_->Ids("cluster"), std::vector<std::string>{"3"});
   EXPECT_EQ(announced_->Ids("ds"), std::vector<std::string>{"/ds/local"});
   std::vector<std::string> vms = announced_->Ids("vm");
   std::sort(vms.begin(), vms.end());
   // vm-remote and vm-none stay in the inventory but are not reported, as neither is on this host.
   EXPECT_EQ(vms, (std::vector<std::string>{"vm-both", "vm-local"}));
   EXPECT_TRUE(Sent().empty());
   EXPECT_TRUE(EventTesting::TakeEvents().empty());
}

TEST_F(ClusterStateTest, SlaveDropsTheOtherHostsSendsItsStateAndPostsTheEvent) {
   // Each item answers a different question: vm-both must lose one host but stay, vm-remote must
   // go with its only host, and vm-none must survive because it was never tied to a removed host.
   Populate();
   SetClusterState(InventoryManagerImpl::kStartup);
   Change(InventoryManagerImpl::kSlave);
   EXPECT_TRUE(Logged(kLogInfo, "Cluster state changed to Slave"));
   EXPECT_EQ(SortedHosts(), std::vector<std::string>{kLocal});
   // A VM only the other hosts carried is gone; one without any host stays.
   EXPECT_EQ(SortedVms(), (std::vector<std::string>{"vm-both", "vm-local", "vm-none"}));
   {
      ZarvMutexHold hold(inventory_->GetLock());
      for (const auto &[id, vm] : Vms()) {
         EXPECT_FALSE(vm->actualProtected) << id;
         EXPECT_FALSE(vm->desiredProtected) << id;
      }
      // Only host-8 was taken from the VM; the local host remains as its single entry.
      EXPECT_EQ(Vms()["vm-both"]->hostMoIds.size(), 1u);
      EXPECT_EQ(HostToVmMap().count("host-8"), 0u);
      EXPECT_EQ(Datastores().size(), 1u);
      EXPECT_FALSE(Datastores()["/ds/local"]->locked);
      EXPECT_EQ(HostToDsMap().count("host-8"), 0u);
   }
   EXPECT_EQ(announced_->Kinds(), (std::vector<std::string>{"cluster", "ds*", "vm*"}));
   EXPECT_EQ(announced_->Ids("cluster"), std::vector<std::string>{"2"});

   // Taken before the sent types are read, because the last message in that list belongs to the
   // event. The five are one datastore, the two VMs on this host, the one host left, and the
   // event.
   auto events = EventTesting::TakeEvents();
   // Datastores, then VMs, then hosts, all sent before the first announcement; the event of the
   // connection to the master follows them on its own queue.
   EXPECT_EQ(SentTypes(), (std::vector<uint32_t>{10, 7, 7, 11, 17}));
   ASSERT_EQ(events.size(), 1u);
   EXPECT_EQ(events[0]->eventTypeId, "com.velmor.dovc.HA.ConnectedToMaster");
   ASSERT_TRUE(events[0]->severity.isSet);
   EXPECT_EQ(events[0]->severity.value, "info");
   ASSERT_TRUE(events[0]->arguments);
   ASSERT_EQ(events[0]->arguments->GetLength(), 1u);
   Pektra::KeyAnyValue *argument = events[0]->arguments->Get(0);
   EXPECT_EQ(argument->key, "masterHostName");
   // The argument is held through a general type, so the cast checks that it really is a string; a
   // null result fails the test before it is used.
   auto *name = dynamic_cast<Pektra::Primitive<std::string> *>(argument->value.GetPtr());
   ASSERT_NE(name, nullptr);
   EXPECT_EQ(name->GetValue(), "host-1.example");
}

TEST_F(ClusterStateTest, ASlaveWithoutMasterSendsNothingButAnnounces) {
   Populate();
   // With no master there is nobody to send to and no name for the event, but the local listeners
   // must still hear of the role and the full state.
   NoMaster();
   SetClusterState(InventoryManagerImpl::kStartup);
   Change(InventoryManagerImpl::kSlave);
   EXPECT_TRUE(Logged(kLogError, "There is no master"));
   EXPECT_TRUE(Sent().empty());
   EXPECT_EQ(announced_->Kinds(), (std::vector<std::string>{"cluster", "ds*", "vm*"}));
   EXPECT_TRUE(EventTesting::TakeEvents().empty());
}

TEST_F(ClusterStateTest, AMasterMissingFromTheHostListGivesNoEvent) {
   // Overrides the fixture's default, as the latest matching ON_CALL wins. The master itself is
   // still there, so only the lookup of its name fails.
   ON_CALL(*manager_, GetHostInfo("host-1", _)).WillByDefault(Return(false));
   SetClusterState(InventoryManagerImpl::kStartup);
   Change(InventoryManagerImpl::kSlave);
   EXPECT_TRUE(Logged(kLogVerbose, "Master host host-1 not in hostlist"));
   EXPECT_TRUE(EventTesting::TakeEvents().empty());
}

// Which changes of role re-announce the whole inventory, and what the others leave of it.
TEST_F(ClusterStateTest, OnlyMasterSlaveOrALeaveOfUninitializedIsAFullState) {
   // The field full tells whether the datastore and VM batches must follow the role; hosts lists
   // what must be left afterwards.
   struct Case {
      const char *name;
      uint32_t from;
      uint32_t to;
      bool full;
      std::vector<std::string> hosts;
   };
   // No row keeps the same role, since that would return early and announce nothing. An isolated
   // master is not kMaster here: it drops the other hosts. Going to kUninitialized gives no full
   // state; only leaving it does.
   const std::vector<Case> cases = {
      {"startup after slave", InventoryManagerImpl::kSlave, InventoryManagerImpl::kStartup, false, {kLocal}},
      {"isolated master after master",
       InventoryManagerImpl::kMaster,
       InventoryManagerImpl::kIsolatedMaster,
       false,
       {kLocal}},
      {"uninitialized after master",
       InventoryManagerImpl::kMaster,
       InventoryManagerImpl::kUninitialized,
       false,
       {kLocal}},
      {"startup after uninitialized",
       InventoryManagerImpl::kUninitialized,
       InventoryManagerImpl::kStartup,
       true,
       {kLocal}},
      {"isolated master after uninitialized",
       InventoryManagerImpl::kUninitialized,
       InventoryManagerImpl::kIsolatedMaster,
       true,
       {kLocal}},
      {"master after uninitialized",
       InventoryManagerImpl::kUninitialized,
       InventoryManagerImpl::kMaster,
       true,
       {kLocal, "host-8", "host-9"}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // Each round needs a new start, since the row before has already dropped hosts and left
      // announcements that would be counted again.
      Renew(c.from);
      Populate();
      Change(c.to);
      EXPECT_EQ(SortedHosts(), c.hosts);
      const std::vector<std::string> kinds = c.full ? std::vector<std::string>{"cluster", "ds*", "vm*"}
                                                    : std::vector<std::string>{"cluster"};
      EXPECT_EQ(announced_->Kinds(), kinds);
      EXPECT_EQ(announced_->Ids("cluster"), std::vector<std::string>{std::to_string(c.to)});
   }
   // No row ends as a slave, the one role that sends its state to the master.
   EXPECT_TRUE(Sent().empty());
}

TEST_F(ClusterStateTest, AnEmptyFullStateIsStillAnnounced) {
   // Nothing was added, so both batches are empty. They must be announced all the same, or a
   // listener could not tell an empty full state from none.
   Change(InventoryManagerImpl::kMaster);
   const std::vector<Announcements::Entry> entries = announced_->Entries();
   // Has to be an ASSERT, because the next lines index into entries and rely on there being three.
   ASSERT_EQ(announced_->Kinds(), (std::vector<std::string>{"cluster", "ds*", "vm*"}));
   EXPECT_TRUE(entries[1].ids.empty());
   EXPECT_TRUE(entries[2].ids.empty());
}

}  // namespace
}  // namespace InventoryTesting
