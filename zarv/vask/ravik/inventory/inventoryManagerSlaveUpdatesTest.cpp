// A slave's state updates as frames on the wire and the master's reading of them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "zarv/vask/ravik/msg/msgLib.h"
#include "zarv/vask/ravik/msg/msgLibTestSupport.h"
#include "zarv/vask/ravik/inventory/hostStateChange.h"
#include "zarv/vask/ravik/inventory/inventoryNotifications.h"
#include "zarv/vask/ravik/inventory/inventoryTestSupport.h"
#include "zarv/vask/ravik/inventory/slaveUpdatesTestSupport.h"
#include "zarv/vask/ravik/inventory/vm.h"

namespace InventoryTesting {
namespace {

using Brask::Service::kLogError;
using testing::_;
using Vask::Inventory::Vm;
using Vask::Notifications::HostStateChange;
using Vask::Notifications::Notification;
using Vask::Notifications::VmReservationRequest;
using Vask::Notifications::VmStateChange;

// Each number takes four bytes, low byte first. For "abc" the total is 12 + 3 = 15 (0x0f), the
// type 11 (0x0b) and the length 3. The explicit sizes 15 and 12 are needed because a string built
// from the bare literal would end at its first zero byte.
TEST(StateUpdateFrame, IsTotalTypeLengthAndText) {
   EXPECT_EQ(Frame(11, "abc"), std::string("\x0f\0\0\0\x0b\0\0\0\x03\0\0\0abc", 15));
   EXPECT_EQ(Frame(28, ""), std::string("\x0c\0\0\0\x1c\0\0\0\0\0\0\0", 12));
}

// Both records go through the queue before the one Drain, so the second is compared with what the
// first has already set.
TEST_F(SlaveUpdatesTest, ASlaveSendsEachChangedHostRecordOnceBeforeAnnouncingIt) {
   Ref<AnnouncementLog<HostStateChange>> announced(new AnnouncementLog<HostStateChange>(toMaster_.GetPtr()));
   Vask::Notifications::AddListener<HostStateChange>(announced.GetPtr());
   SetClusterState(InventoryManagerImpl::kSlave);
   Ref<HostStateChange> change(new HostStateChange("host-3"));
   change->memLoadMB.SetValue(300);
   inventory_->QueueHostChange(change);
   // The same again changes nothing: neither sent nor announced.
   Ref<HostStateChange> again(new HostStateChange("host-3"));
   again->memLoadMB.SetValue(300);
   inventory_->QueueHostChange(again);
   Drain();
   // The listener comes off before the checks, so a failing check cannot leave it registered for
   // later tests.
   Vask::Notifications::RemoveListener<HostStateChange>(announced.GetPtr());

   EXPECT_EQ(Sent(), std::vector<std::string>{Frame(11, TextOf(*change))});
   // One entry means one announcement, and its value 1 means that one frame had already gone out
   // when it was made.
   EXPECT_EQ(announced->SentBefore(), std::vector<size_t>{1});
}

// Covers two separate reasons for silence: the role in the first half, a missing master handle in
// the second.
TEST_F(SlaveUpdatesTest, AMasterAndAnAgentWithoutAMasterSendNothing) {
   SetClusterState(InventoryManagerImpl::kMaster);
   Ref<HostStateChange> change(new HostStateChange("host-3"));
   inventory_->QueueHostChange(change);
   Drain();
   EXPECT_TRUE(Sent().empty());

   NoMaster();
   SetClusterState(InventoryManagerImpl::kSlave);
   // A new host id makes this a real change. Repeating host-3 could be dropped as a duplicate, and
   // the test would pass without reaching the send.
   Ref<HostStateChange> other(new HostStateChange("host-4"));
   inventory_->QueueHostChange(other);
   Drain();
   EXPECT_TRUE(Sent().empty());
   // Having no master to send to is a normal state, so it must not leave an error in the log
   // either.
   EXPECT_TRUE(ZarvTesting::Texts(capture_, kLogError, "Invt").empty());
}

TEST_F(SlaveUpdatesTest, AFailedSendIsLoggedAndTheChangeStillAnnounced) {
   Ref<AnnouncementLog<HostStateChange>> announced(new AnnouncementLog<HostStateChange>(toMaster_.GetPtr()));
   Vask::Notifications::AddListener<HostStateChange>(announced.GetPtr());
   SetClusterState(InventoryManagerImpl::kSlave);
   // From here the connection refuses frames, so SendToMaster takes its catch branch.
   toMaster_->fail = true;
   inventory_->QueueHostChange(Ref<HostStateChange>(new HostStateChange("host-3")));
   Drain();
   Vask::Notifications::RemoveListener<HostStateChange>(announced.GetPtr());
   // Only the number of announcements is checked. How many frames came before it says nothing
   // here, since the send failed.
   EXPECT_EQ(announced->SentBefore().size(), 1u);
   std::vector<std::string> logged = ZarvTesting::Texts(capture_, kLogError, "Invt");
   ASSERT_EQ(logged.size(), 1u);
   EXPECT_THAT(logged[0], testing::StartsWith("[Change::SendToMaster] Failed to send vm state update to master: "));
   EXPECT_THAT(logged[0], testing::HasSubstr("link down"));
}

// The call goes straight to the change and not through the queue. The frame must show up on the
// given connection, while the fixture's own one stays empty.
TEST_F(SlaveUpdatesTest, AGivenMasterHandleIsUsedWithoutAskingTheClusterManager) {
   EXPECT_CALL(*manager_, GetMaster(_)).Times(0);
   Ref<CapturingConnection> other(new CapturingConnection());
   Ref<Vask::Cluster::ClusterMaster> master(new Vask::Cluster::ClusterMaster(other, "host-8"));
   Brask::MakeRef<HostStateChange>("host-3")->SendToMaster(master);
   EXPECT_EQ(other->Frames().size(), 1u);
   EXPECT_TRUE(Sent().empty());
}

// The master's side: host and datastore records and reservation requests carry the sender.
TEST_F(SlaveUpdatesTest, AHostRecordNamingAnotherHostIsAppliedToTheSender) {
   // The text names host-5 but arrives from host-9. ReceiveStateUpdate overwrites hostId before
   // queueing, so the 300 MB land on host-9 and no entry for host-5 appears.
   SetClusterState(InventoryManagerImpl::kMaster);
   Ref<HostStateChange> change(new HostStateChange("host-5"));
   change->memLoadMB.SetValue(300);
   Deliver(11, TextOf(*change));
   Drain();
   ZarvMutexHold hold(inventory_->GetLock());
   // The count is asserted first because operator[] on a map would insert an empty entry for a
   // missing host, and the next line would then go through a null reference.
   ASSERT_EQ(Hosts().count("host-9"), 1u);
   EXPECT_EQ(Hosts()["host-9"]->memLoadMB, 300);
   EXPECT_EQ(Hosts().count("host-5"), 0u);
}

TEST_F(SlaveUpdatesTest, ADatastoreRecordIsReportedByTheSender) {
   SetClusterState(InventoryManagerImpl::kMaster);
   Ref<Vask::Notifications::DsStateChange> change(new Vask::Notifications::DsStateChange(
      "/dunmar/volumes/ds1", Vask::Notifications::DsStateChange::ADD, 1, std::nullopt));
   change->calydMoId = "ds-1";
   Deliver(10, TextOf(*change));
   Drain();
   ZarvMutexHold hold(inventory_->GetLock());
   ASSERT_EQ(Datastores().count("/dunmar/volumes/ds1"), 1u);
   // The datastore is filed under its path, and its host set holds just the id of the connection
   // that delivered the record.
   EXPECT_EQ(Datastores()["/dunmar/volumes/ds1"]->hosts, (std::unordered_set<std::string>{"host-9"}));
}

// One request is followed through both roles with the same listener: first the slave sends it,
// then its own frame is handed to the master.
TEST_F(SlaveUpdatesTest, AReservationRequestRoundTripsInTheSendersName) {
   Ref<AnnouncementLog<VmReservationRequest>> announced(new AnnouncementLog<VmReservationRequest>(toMaster_.GetPtr()));
   Vask::Notifications::AddListener<VmReservationRequest>(announced.GetPtr());
   SetClusterState(InventoryManagerImpl::kSlave);
   Ref<VmReservationRequest> request(new VmReservationRequest("host-5", 42));
   request->_vms["vm-1"] = Vask::PlacementType::VmReservation;
   inventory_->QueueVmReservationRequest(request);
   Drain();
   // The frame still carries host-5, the name the request was made with. The slave does not
   // rewrite it; the master does on receipt.
   ASSERT_EQ(Sent(), std::vector<std::string>{Frame(28, TextOf(*request))});
   EXPECT_EQ(announced->SentBefore(), std::vector<size_t>{1});

   SetClusterState(InventoryManagerImpl::kMaster);
   // ProcessVmReservationRequest calls SendToMaster on a master too. With no handle to be found it
   // returns early, which is why the frame count stays at 1 below.
   NoMaster();
   DeliverFrame(Sent()[0]);
   Drain();
   Vask::Notifications::RemoveListener<VmReservationRequest>(announced.GetPtr());
   std::vector<Ref<VmReservationRequest>> seen = announced->Changes();
   // The first announcement is the slave's own and the second the master's. The second has the
   // sender host-9 in place of host-5, while issue time 42 and the VM entry come through
   // unchanged.
   ASSERT_EQ(seen.size(), 2u);
   EXPECT_EQ(seen[1]->ToString(), "hostId=host-9 issueTime=42 vmId=vm-1 placementType=2");
   // The master forwards nothing.
   EXPECT_EQ(Sent().size(), 1u);
}

// One refused frame: the role it meets, its bytes, and the last error line it must leave. The name
// only labels a failure in the test output.
struct DropCase {
   const char *name;
   uint32_t state;
   std::string frame;
   const char *logged;
};

TEST_F(SlaveUpdatesTest, TheMasterDropsWhatItCannotTakeWithALog) {
   // Eleven bytes hold the 8 bytes of header and 3 of the 4 length bytes. The first field also
   // says 11, so the header agrees with the size and it is the body check that refuses the frame.
   std::string shortFrame("\x0b\0\0\0\x0b\0\0\0\0\0\0", 11);
   std::string longFrame = Frame(11, "abcd");
   // Byte 8 is the low byte of the text length. Changing 4 to 3 makes the reader expect 3 + 4 = 7
   // bytes while the body has 8.
   longFrame[8] = 3;
   std::string shortReservation = shortFrame;
   // Byte 4 is the low byte of the type, so the same bytes now go to the reservation reader.
   shortReservation[4] = 28;
   std::string longReservation = Frame(28, "abcd");
   longReservation[8] = 3;
   const DropCase cases[] = {
      {"slave", InventoryManagerImpl::kSlave, Frame(11, ""),
       "Dropping state message from 10.0.0.9 since I am not a master"},
      {"startup", InventoryManagerImpl::kStartup, Frame(10, ""),
       "Dropping state message from 10.0.0.9 since I am not a master"},
      {"isolated", InventoryManagerImpl::kIsolatedMaster, Frame(11, ""),
       "Dropping state message from 10.0.0.9 since I am not a master"},
      {"short", InventoryManagerImpl::kMaster, shortFrame, "Short RAVIKStateUpdateMsg from 10.0.0.9"},
      {"length off by one", InventoryManagerImpl::kMaster, longFrame, "Expected 7 got 8 from 10.0.0.9"},
      {"vm text", InventoryManagerImpl::kMaster, Frame(7, "x"), "Invalid vm state change data"},
      {"heartbeat text", InventoryManagerImpl::kMaster, Frame(8, "x"), "Invalid Vm heartbeat state change data"},
      {"application text", InventoryManagerImpl::kMaster, Frame(9, "x"), "Invalid Vm App state change data"},
      {"datastore text", InventoryManagerImpl::kMaster, Frame(10, "x"), "Invalid datastore state change data"},
      {"host text", InventoryManagerImpl::kMaster, Frame(11, "x"), "Invalid host state change data"},
      {"reservation, slave", InventoryManagerImpl::kSlave, Frame(28, ""),
       "Dropping VM reservation request message from 10.0.0.9 since I am not a master"},
      {"reservation, short", InventoryManagerImpl::kMaster, shortReservation,
       "Short RAVIKVmReservationRequestMsg from 10.0.0.9. Ignore"},
      {"reservation, length", InventoryManagerImpl::kMaster, longReservation, "Expected 7 got 8 from 10.0.0.9. Ignore"},
      {"reservation text", InventoryManagerImpl::kMaster, Frame(28, "x"),
       "Invalid VM reservation request data. Ignore"},
   };
   for (const DropCase &c : cases) {
      SCOPED_TRACE(c.name);
      // Cleared for each case, so a line left by an earlier case can neither satisfy nor break the
      // checks of this one.
      capture_.Clear();
      SetClusterState(c.state);
      DeliverFrame(c.frame);
      Drain();
      // A record's own reader may say first what it could not read.
      std::vector<std::string> logged = ZarvTesting::Texts(capture_, kLogError, "Invt");
      ASSERT_FALSE(logged.empty());
      EXPECT_EQ(logged.back(), c.logged);
      // At most two lines: one from the record's own reader and the one from the receiver, which
      // comes last.
      EXPECT_LE(logged.size(), 2u);
   }
   ZarvMutexHold hold(inventory_->GetLock());
   // Nothing refused may leave a trace. The one host is there without any of these frames having
   // been applied.
   EXPECT_EQ(Hosts().size(), 1u);
   EXPECT_TRUE(Datastores().empty());
}

// A length of 0 gives 0 + 4 = 4, which equals the body, so the frame is accepted. The refusal must
// then come from the parser, hence no "Short" line and exactly one "Invalid" line.
TEST_F(SlaveUpdatesTest, AnEmptyTextPassesTheFrameChecksAndIsTheRecordsToRead) {
   SetClusterState(InventoryManagerImpl::kMaster);
   DeliverFrame(Frame(10, ""));
   Drain();
   EXPECT_EQ(Count(kLogError, "Short RAVIKStateUpdateMsg from 10.0.0.9"), 0);
   EXPECT_EQ(Count(kLogError, "Invalid datastore state change data"), 1);
}

// The slave's frame crosses a real connection to the master's reader.
TEST_F(SlaveUpdatesTest, AHostRecordCrossesARealConnection) {
   MsgLibTesting::Recorder recorder;
   MsgLibTesting::SocketPairConnection slaveEnd(recorder, false);
   Ref<Vask::Cluster::ClusterMaster> master(new Vask::Cluster::ClusterMaster(slaveEnd.connection, "host-1"));
   Ref<HostStateChange> change(new HostStateChange("host-5"));
   change->cpuLoadMHz.SetValue(1200);
   // Built before the send, since its size tells the loop below how many bytes to wait for.
   const std::string expected = Frame(11, TextOf(*change));
   MsgLibTesting::OnPool([&] { change->SendToMaster(master); });
   std::string bytes(expected.size(), '\0');
   size_t got = 0;
   // A stream may hand over a frame in pieces, so reading goes on until all bytes are there. A
   // result of 0 or less means a closed end or an error, and the assertion stops the test instead
   // of looping forever.
   while (got < bytes.size()) {
      ssize_t n = ::read(slaveEnd.peer, bytes.data() + got, bytes.size() - got);
      ASSERT_GT(n, 0);
      got += static_cast<size_t>(n);
   }
   EXPECT_EQ(bytes, expected);

   SetClusterState(InventoryManagerImpl::kMaster);
   MsgLibTesting::SocketPairConnection masterEnd(recorder);
   // The peer id is set before any bytes are written, because the reader files the record under
   // it. The text itself says host-5.
   masterEnd.connection->SetPeerId("host-9");
   MsgLibTesting::WriteAll(masterEnd.peer, bytes);
   // The record may arrive after any one Drain, so each try drains again before it looks. The
   // count is tested first, which keeps operator[] from adding an empty host while nothing has
   // arrived.
   ASSERT_TRUE(ZarvTesting::Eventually([&] {
      Drain();
      ZarvMutexHold hold(inventory_->GetLock());
      return Hosts().count("host-9") == 1 && Hosts()["host-9"]->cpuLoadMHz == 1200;
   }));
}

// The VM state the slave reports: its VM changes as the master reads them, and snapshots.
class VmStateUpdatesTest : public SlaveUpdatesTest {
protected:
   VmStateUpdatesTest() {
      Vask::Notifications::AddListener<VmStateChange>(announced_.GetPtr());
      SetClusterState(InventoryManagerImpl::kSlave);
   }
   // Draining first lets work still queued run while the listener is in place. The log is a member
   // and outlives this body, so it is still there when it is removed.
   ~VmStateUpdatesTest() override {
      Drain();
      Vask::Notifications::RemoveListener<VmStateChange>(announced_.GetPtr());
   }
   // Runs the request on the update queue and waits for it, so frames and announcements can be
   // checked as soon as this returns.
   void Snapshot(const std::string &vmId) {
      Ref<Vask::Notifications::VmSnapshotRequest> request(new Vask::Notifications::VmSnapshotRequest(vmId));
      inventory_->GetUpdateQueue()->Enqueue([this, request] { inventory_->ProcessVmSnapshotRequest(request); });
      Drain();
   }
   // The one frame sent, as the master reads it.
   Ref<VmStateChange> SentChange() {
      // The first 12 bytes are total, type and length; the rest is the text. A function that
      // returns a value cannot use ASSERT, so an empty list is tested by hand and gives a null
      // reference, which callers must check.
      std::vector<std::string> frames = Sent();
      EXPECT_EQ(frames.size(), 1u);
      Ref<VmStateChange> change;
      if (!frames.empty()) {
         EXPECT_TRUE(Vask::Notifications::NewVmStateChange(frames.back().substr(12), change));
      }
      return change;
   }

   Ref<AnnouncementLog<VmStateChange>> announced_{new AnnouncementLog<VmStateChange>(toMaster_.GetPtr())};
};

// SendToMaster is called directly and announces nothing by itself. The single announcement seen
// below is therefore the master's, made after host-5 was replaced by host-9.
TEST_F(VmStateUpdatesTest, AVmChangeReachesTheMasterInTheSendersName) {
   Ref<VmStateChange> change(new VmStateChange("vm-1"));
   change->_pwrState = VmStateChange::kPoweredOn;
   change->_host = "host-5";
   change->SendToMaster();
   SetClusterState(InventoryManagerImpl::kMaster);
   DeliverFrame(Sent()[0]);
   Drain();
   std::vector<Ref<VmStateChange>> seen = announced_->Changes();
   ASSERT_EQ(seen.size(), 1u);
   EXPECT_EQ(seen[0]->_host, "host-9");
   EXPECT_EQ(seen[0]->_id, "vm-1");
   EXPECT_EQ(seen[0]->_pwrState.value, VmStateChange::kPoweredOn);
}

TEST_F(VmStateUpdatesTest, ASnapshotOfAKnownVmCarriesItsStateAndIsSentBeforeItIsAnnounced) {
   Ref<Vm> vm = AddVm("vm-1", InventoryManagerImpl::GetLocalHostId(), "vm-1-mo");
   // A non-empty hostMoIds is what selects the full state. Without this entry the VM would be
   // reported as removed.
   vm->hostMoIds[InventoryManagerImpl::GetLocalHostId()] = "vm-1-mo";
   vm->powerState = Vm::kPoweredOn;
   vm->localPowerState = Vm::kPoweredOn;
   vm->memReservation = 256;
   vm->ftState = 3;
   Snapshot("vm-1");
   Ref<VmStateChange> sent = SentChange();
   ASSERT_TRUE(sent);
   ASSERT_EQ(announced_->Changes().size(), 1u);
   // Whether it runs here stays on this host: the text does not carry it.
   EXPECT_TRUE(announced_->Changes()[0]->_pwrLocalHost.IsTrue());
   EXPECT_EQ(sent->_memRes.GetValue(), 256);
   EXPECT_EQ(sent->_ftState.value, 3u);
   EXPECT_FALSE(sent->_removed.IsSet());
   EXPECT_EQ(announced_->SentBefore(), std::vector<size_t>{1});
   EXPECT_TRUE(Logged(Brask::Service::kLogVerbose, "Construct VmStatechange with vm snapshot: vm-1"));

   // A VM marked for fault tolerance does not report its not-yet-FT state.
   {
      // The lock is given up before the next Snapshot, whose processing takes a lock to look for
      // the mark.
      ZarvMutexHold hold(inventory_->GetLock());
      // The bare index is enough to insert an entry, as the processing asks only whether the VM
      // has one.
      FtMarks()["vm-1"];
   }
   Snapshot("vm-1");
   ASSERT_EQ(announced_->Changes().size(), 2u);
   // Checked on the announced change because two frames have been sent by now, and SentChange
   // expects exactly one.
   EXPECT_FALSE(announced_->Changes()[1]->_ftState.isSet);
}

TEST_F(VmStateUpdatesTest, ASnapshotOfAVmNoHostHasIsARemoval) {
   // vm-2 is in the inventory but gets no hostMoIds entry, while vm-none is not there at all. Both
   // must end in a removal, told apart only by their log lines.
   AddVm("vm-2", "host-2");
   Snapshot("vm-2");
   Snapshot("vm-none");
   std::vector<std::string> frames = Sent();
   ASSERT_EQ(frames.size(), 2u);
   std::vector<Ref<VmStateChange>> seen = announced_->Changes();
   ASSERT_EQ(seen.size(), 2u);
   for (const Ref<VmStateChange> &change : seen) {
      EXPECT_TRUE(change->_removed.IsTrue());
      // Both checks are needed: the flag must be present and false, not merely missing.
      EXPECT_TRUE(change->_pwrLocalHost.IsSet());
      EXPECT_FALSE(change->_pwrLocalHost.IsTrue());
   }
   EXPECT_EQ(frames[1], Frame(7, TextOf(*seen[1])));
   EXPECT_TRUE(
      Logged(Brask::Service::kLogVerbose, "VM vm-2 is not on any host in the cluster - sending removed notification"));
   EXPECT_TRUE(Logged(Brask::Service::kLogVerbose,
                      "VM vm-none doesn't exist in local inventory - sending removed notification"));
}

TEST_F(VmStateUpdatesTest, OnlyASlaveSendsTheStateOfAValidVm) {
   Ref<Vm> vm = AddVm("vm-1", InventoryManagerImpl::GetLocalHostId(), "vm-1-mo");
   // Each call is drained before the test changes the VM again, so every send sees exactly the
   // state set up just before it.
   auto send = [&](const std::string &vmId) {
      inventory_->GetUpdateQueue()->Enqueue([this, vmId] { inventory_->SendVmStateToMaster(vmId); });
      Drain();
   };
   send("vm-none");
   EXPECT_TRUE(Logged(Brask::Service::kLogWarning, "VM vm-none not in inventory so no info to send to master"));
   send("vm-1");
   EXPECT_EQ(Count(kLogError,
                   "VM config of vm-1 should be present. Master won't get the current values until VM is "
                   "powered on, which may prevent HA from restarting the VM"),
             1);
   // numCpu is still unset here, yet the warning about an invalid VM appears, because the
   // connection state is tested first.
   vm->connectionState = 3u;
   send("vm-1");
   EXPECT_TRUE(Logged(Brask::Service::kLogWarning, "VM vm-1 is invalid so no valid info to send to master"));
   EXPECT_TRUE(Sent().empty());

   vm->connectionState = 0u;
   vm->numCpu = 2;
   // The VM would now pass every check, so the role alone keeps this call from sending.
   SetClusterState(InventoryManagerImpl::kMaster);
   send("vm-1");
   EXPECT_TRUE(Sent().empty());
   SetClusterState(InventoryManagerImpl::kSlave);
   send("vm-1");
   // SentChange expects one frame in all, which also confirms that none of the earlier calls sent
   // anything.
   Ref<VmStateChange> sent = SentChange();
   ASSERT_TRUE(sent);
   EXPECT_EQ(sent->_numCpu.value, 2);
   EXPECT_TRUE(announced_->Changes().empty()) << "the state goes to the master only";
}

// Each VM stands for one rule. A valid local one is reported, and so is an invalid one that is
// powered on and has a CPU count. Without the count, without being powered on, or on another host,
// a VM is left out.
TEST_F(VmStateUpdatesTest, TheFullStateReportsValidLocalVmsDatastoresAndHosts) {
   const std::string &local = InventoryManagerImpl::GetLocalHostId();
   AddVm("vm-ok", local)->localPowerState = Vm::kPoweredOff;
   Ref<Vm> running = AddVm("vm-invalid-on", local);
   running->connectionState = 2u;
   running->localPowerState = Vm::kPoweredOn;
   running->numCpu = 4;
   Ref<Vm> noCpu = AddVm("vm-invalid-nocpu", local);
   noCpu->connectionState = 2u;
   noCpu->localPowerState = Vm::kPoweredOn;
   AddVm("vm-invalid-off", local)->connectionState = 1u;
   AddVm("vm-remote", "host-2");
   AddDatastore("/dunmar/volumes/ds1", "ds-1", {local});
   // No host has this datastore, so it is still reported but with _accessible 0, while ds1, which
   // the local host has, gets 1.
   AddDatastore("/dunmar/volumes/ds2", "ds-2", {});
   Ref<Vask::Inventory::Host> host = AddHost("host-2", 2);
   // A limit without a value must be reported as null, not left out or sent as a number. maxVCpu
   // is left alone and must keep its value.
   host->maxVmHasValue = false;
   host->inMaintenanceMode = false;

   std::vector<Ref<VmStateChange>> vms;
   std::vector<Ref<Vask::Notifications::DsStateChange>> datastores;
   std::vector<Ref<HostStateChange>> hosts;
   {
      // GetAllState is called with the inventory lock held. The three lists belong to the test and
      // are read after the lock is gone.
      ZarvMutexHold hold(inventory_->GetLock());
      inventory_->GetAllState(vms, datastores, hosts);
   }
   std::set<std::string> vmIds;
   for (const auto &change : vms) {
      vmIds.insert(change->_id);
   }
   EXPECT_EQ(vmIds, (std::set<std::string>{"vm-ok", "vm-invalid-on"}));
   EXPECT_TRUE(Logged(Brask::Service::kLogVerbose,
                      "[InventoryManagerImpl::GetAllState] skipping VM vm-invalid-nocpu "
                      "since it is invalid and the cached numCpu property is invalid"));
   EXPECT_TRUE(Logged(Brask::Service::kLogVerbose,
                      "[InventoryManagerImpl::GetAllState] skipping VM vm-invalid-off since it is invalid and is not "
                      "powered on"));

   ASSERT_EQ(datastores.size(), 2u);
   for (const auto &change : datastores) {
      EXPECT_EQ(change->changeType, Vask::Notifications::DsStateChange::ADD);
      EXPECT_EQ(change->dsType, std::optional<uint32_t>(Vask::Inventory::kDsTypeNfs));
      const bool first = change->path == "/dunmar/volumes/ds1";
      EXPECT_EQ(change->calydMoId, std::optional<std::string>(first ? "ds-1" : "ds-2"));
      EXPECT_EQ(change->_accessible, first ? 1 : 0);
   }

   // The second host is one the inventory held before AddHost. The loop passes over it, since only
   // the fields of host-2 were set up here.
   ASSERT_EQ(hosts.size(), 2u);
   for (const auto &change : hosts) {
      if (change->hostId != "host-2") {
         continue;
      }
      EXPECT_EQ(change->state.value, 2);
      EXPECT_TRUE(change->maxVm.IsNull());
      EXPECT_TRUE(change->maxVCpu.HasValue());
      EXPECT_EQ(change->inMaintenanceMode, 0);
      EXPECT_TRUE(change->physicalNicInfoMap.isSet);
   }
}

}  // namespace
}  // namespace InventoryTesting
