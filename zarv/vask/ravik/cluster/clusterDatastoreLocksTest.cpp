// The datastore lock's messages as they are on the wire, the lock-change hand-over to the
// inventory, the power-off operations' lookups and the partitioned slaves' power-on lists.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "tamsk/lib/brask/system/clock.h"
#include "testing/mocks/cluster/nullMsgConnection.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"
#include "zarv/common/agentUtil.h"
#include "zarv/common/clusterBytes.h"
#include "zarv/vask/ravik/cluster/clusterDatastore.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterManagerTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterPingTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"
#include "zarv/vask/ravik/msg/msgLib.h"

namespace {

using namespace Vask::Cluster;
using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;

using ZarvCommon::kSecond;
const std::string kDs1 = "/dunmar/volumes/ds1";

// The wire fields of a message built or read as a string, by byte offset.
void PutU32(std::string &bytes, size_t at, uint32_t value) { Vask::Cluster::PutU32(&bytes[at], value); }
void PutU64(std::string &bytes, size_t at, uint64_t value) { Vask::Cluster::PutU64(&bytes[at], value); }
uint32_t U32(const std::string &bytes, size_t at) { return GetU32(bytes.data() + at); }
uint64_t U64(const std::string &bytes, size_t at) { return GetU64(bytes.data() + at); }

// One 696-byte slot record.
std::string Entry(const std::string &vm, const std::string &fdId = "", uint32_t fdLength = UINT32_MAX,
                  bool withMem = false) {
   // The layout is memory flag at 0, memory value at 8, path length at 48, path at 52, id length
   // at 564 and id at 568. The path field is 512 bytes wide (52 + 512 = 564) and the id field 128
   // (568 + 128 = 696). Bytes not written stay zero, so the other flags read as not set.
   std::string e(696, '\0');
   if (withMem) {
      e[0] = 1;
      PutU64(e, 8, 2048);
   }
   PutU32(e, 48, static_cast<uint32_t>(vm.size()));
   e.replace(52, vm.size(), vm);
   // The default UINT32_MAX stands for the true length of the id; any other value is written as
   // given, which lets a test claim a length that does not match the text.
   PutU32(e, 564, fdLength == UINT32_MAX ? static_cast<uint32_t>(fdId.size()) : fdLength);
   e.replace(568, fdId.size(), fdId);
   return e;
}

// A whole message 20, header included; extra bytes are appended after the records.
std::string Reply(uint32_t status, uint64_t version, const std::string &path, const std::vector<std::string> &entries,
                  size_t extra = 0) {
   // The fixed part is 544 bytes: total length at 0, type at 4, status at 8, error at 12 (left
   // zero), version at 16, path at 24, path length at 536 and record count at 540. The records
   // follow it.
   std::string m(544, '\0');
   PutU32(m, 4, 20);
   PutU32(m, 8, status);
   PutU64(m, 16, version);
   m.replace(24, path.size(), path);
   PutU32(m, 536, static_cast<uint32_t>(path.size()));
   PutU32(m, 540, static_cast<uint32_t>(entries.size()));
   for (const std::string &e : entries) {
      m += e;
   }
   m.append(extra, '\0');
   // Written last, when the records and extra bytes are in place. The record count does not
   // include the extra bytes, so with them the length and the count disagree.
   PutU32(m, 0, static_cast<uint32_t>(m.size()));
   return m;
}

Ref<MsgLib::Msg> ToMsg(const std::string &bytes) {
   // The message is created with its body length, so the 8 header bytes are taken off, and the
   // copy then overwrites header and body together. The string must hold at least the header.
   Ref<MsgLib::Msg> msg(new MsgLib::Msg(static_cast<uint32_t>(bytes.size() - 8), U32(bytes, 4)));
   std::memcpy(msg->GetBuffer(), bytes.data(), bytes.size());
   return msg;
}

// Stands in for the other host: keeps a full copy of each message sent, header included, and
// counts the closes without closing anything, so a test can go on delivering through it. The mutex
// is needed because replies can come from the I/O thread while the test reads the list.
class RecordingConnection : public ClusterMocks::NullMsgConnection {
public:
   void SendMsg(MsgLib::Msg *msg) override {
      std::lock_guard<std::mutex> hold(lock);
      sent.emplace_back(msg->GetBuffer(), msg->GetLength());
   }
   void CloseAsync() override { closes.fetch_add(1); }
   std::vector<std::string> Sent() {
      std::lock_guard<std::mutex> hold(lock);
      return sent;
   }
   std::mutex lock;
   std::vector<std::string> sent;
   std::atomic<int> closes{0};
};

// Records what reaches the inventory, in order.
class InventoryRecorder : public ClusterTesting::TestFactory {
public:
   using TestFactory::TestFactory;
   std::vector<std::string> Take() { return TakeCalls(); }
};

// Runs a real manager with recorded surroundings: messages sent land in proxy_, inventory calls in
// factory_, log lines in capture_, and time moves when a test advances clock_.
class DatastoreLocksTest : public ZarvTesting::AppTest {
protected:
   void SetUp() override {
      if (!PingTesting::CanOpenIcmp()) {
         GTEST_SKIP() << PingTesting::kNoIcmpReason;
      }
      ClusterTesting::InitWithoutHosts(*impl_);
      // Created but not registered, so the manager does not find it by its path until a test
      // registers it.
      ds1_ = Brask::MakeRef<ClusterDatastore>(*impl_, kDs1, ClusterDatastore::kNfs, "");
   }
   // The datastore's queued list work reaches the manager and the inventory; it ends before they go.
   void TearDown() override {
      // Without the cache the manager was not initialised, as when SetUp skipped the test, and
      // there is no I/O work to wait for.
      if (impl_->GetRecentLockChanges() == nullptr) {
         return;
      }
      // With a single I/O thread the marker runs after the work queued ahead of it. Repeating it
      // also covers work that was queued by that work in turn.
      for (int round = 0; round < 3; ++round) {
         std::promise<void> done;
         std::future<void> ran = done.get_future();
         impl_->QueueIo(false, kDs1, [&done] { done.set_value(); });
         EXPECT_EQ(ran.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      }
   }
   // A destructor's body runs before the members are destroyed, so the manager and the factory
   // both still exist while the stores finish.
   ~DatastoreLocksTest() override {
      if (factory_) {
         EXPECT_TRUE(factory_->WaitStoresDone());
      }
   }

   // Compares whole lines at exactly this level, so a line with the right text at another level
   // does not count.
   bool Logged(int level, const std::string &text) {
      std::vector<std::string> lines = ZarvTesting::Texts(capture_, level, "Cluster");
      return std::find(lines.begin(), lines.end(), text) != lines.end();
   }
   ClusterManagerImpl::DatastoreLockChanges Take() {
      ClusterManagerImpl::DatastoreLockChanges changes;
      impl_->TakeDatastoreLockChanges(changes);
      return changes;
   }
   void Report(uint32_t state, const std::set<std::string> &a = {}, const std::set<std::string> &b = {}) {
      impl_->ReportDatastoreLockChange(ds1_.GetPtr(), state, a, b);
   }
   // Lets the pool run what the clock made due.
   bool Recent() {
      ZarvTesting::Briefly();
      return impl_->HasRecentLockChange(kDs1);
   }
   void BecomeSlave() {
      // The connection given for the master is proxy_, so whatever Deliver brings in afterwards
      // comes from this host's master and passes the connection check in the acquire handler. The
      // call below then makes the state change take effect.
      impl_->ChangeElectionState(3, ClusterElection::kSlave, Ref<ClusterMaster>(new ClusterMaster(proxy_, "host-2")));
      ClusterManagerImpl::SlaveList dropped;
      impl_->CheckElectionStateChange(dropped);
   }
   void Deliver(const std::string &bytes) {
      Ref<MsgLib::Msg> msg = ToMsg(bytes);
      // Enters where the connection layer hands over a complete message, so the choice of handler
      // by message type is tested as well.
      impl_->ReadComplete(proxy_.GetPtr(), msg.GetPtr());
   }
   Ref<ClusterSlave> MakeSlave(const std::string &hostId) { return MakeSlave(hostId, proxy_); }
   Ref<ClusterSlave> MakeSlave(const std::string &hostId, const Ref<RecordingConnection> &connection) {
      Ref<Vask::HostInfo> info(new Vask::HostInfo());
      info->hostId = hostId;
      // The slave is not added to the manager's table; a test that needs it admitted calls
      // AddSlave.
      return Ref<ClusterSlave>(
         new ClusterSlave(impl_.GetPtr(), 1, connection, Ref<ClusterHostInfo>(new ClusterHostInfo(info)), 1, 0));
   }
   void DeliverFrom(const Ref<RecordingConnection> &connection, const std::string &bytes) {
      Ref<MsgLib::Msg> msg = ToMsg(bytes);
      impl_->ReadComplete(connection.GetPtr(), msg.GetPtr());
   }
   // Until the I/O work queued so far (a list's update pass) has run.
   void Drain() {
      std::promise<void> done;
      std::future<void> ran = done.get_future();
      impl_->QueueIo(false, kDs1, [&done] { done.set_value(); });
      ASSERT_EQ(ran.wait_for(std::chrono::seconds(30)), std::future_status::ready);
   }
   // The master's acquisition of ds1 through the slave on proxy_, as its periodic check starts it.
   void AcquireThroughProxy() {
      // The datastore is not mounted here, so the periodic check has to ask the slave. The request
      // is expected as the first message on proxy_, so nothing may have been recorded there
      // before; the caller then plays the slave and delivers the reply.
      impl_->RegisterDatastore(ds1_);
      slave_ = MakeSlave("host-2");
      ds1_->AddRemoteMountHost(slave_.GetPtr(), true);
      std::set<std::string> a, b, c, d;
      ds1_->CheckMasterDatastore(a, b, c, d);
      ASSERT_EQ(proxy_->Sent().size(), 1u);
      ASSERT_EQ(U32(proxy_->Sent()[0], 4), 19u);
   }

   // One I/O thread, which a test can hold.
   ZarvTesting::ScopedSetting ioThreads_{"ravik.ioThreads", "1"};
   TempDir dir_;
   // Members are built in the order they are declared and destroyed in reverse: the factory needs
   // the directory, and the manager needs the factory and the thread setting above.
   Ref<InventoryRecorder> factory_{Brask::MakeRef<InventoryRecorder>(dir_.path() + "/")};
   Ref<ClusterManagerImpl> impl_{Brask::MakeRef<ClusterManagerImpl>(factory_)};
   Brask::Service::LogCapture capture_{{"Cluster"}};
   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   // Puts the test's clock in place for as long as the fixture lives, so periods of 30 s pass by
   // advancing it and not by waiting.
   Brask::System::ScopedClock useClock_{clock_};
   Ref<RecordingConnection> proxy_{Brask::MakeRef<RecordingConnection>()};
   Ref<ClusterDatastore> ds1_;
   Ref<ClusterSlave> slave_;
};

std::string Acquire(uint32_t instanceId, const std::string &path) {
   // The instance id is at 8, the path starts at 14 and its length is at 528. Bytes 12 and 13 stay
   // zero, so both request flags are off.
   std::string m(532, '\0');
   PutU32(m, 0, 532);
   PutU32(m, 4, 19);
   PutU32(m, 8, instanceId);
   m.replace(14, path.size(), path);
   PutU32(m, 528, static_cast<uint32_t>(path.size()));
   return m;
}

TEST_F(DatastoreLocksTest, AnAcquireIsRefusedByANonSlaveForAnUnknownOrABusyDatastore) {
   impl_->RegisterDatastore(ds1_);
   // Mounted here, so that becoming a slave keeps it in the table.
   ds1_->SetMountedLocally(true, true);
   // The datastore is registered, so the refusal comes from the election state alone.
   Deliver(Acquire(5, kDs1));  // still electing
   EXPECT_TRUE(Logged(kLogError, "ProcessAcquireDatastoreMsg: Non-slave for datastore " + kDs1));
   BecomeSlave();
   Deliver(Acquire(6, "/dunmar/volumes/ds9"));
   EXPECT_TRUE(Logged(kLogWarning, "ProcessAcquireDatastoreMsg: Couldn't find datastore /dunmar/volumes/ds9"));
   // The I/O thread is held, so the first acquisition is still running when the second comes.
   std::promise<void> release;
   // A shared_future can be copied along with the lambda that captures it, which a plain future
   // cannot.
   std::shared_future<void> held = release.get_future().share();
   impl_->QueueIo(false, kDs1, [held] { held.wait(); });
   // The first request occupies the datastore under instance 7. The second must be turned away
   // without putting its own number 8 in place of it.
   Deliver(Acquire(7, kDs1));
   Deliver(Acquire(8, kDs1));
   EXPECT_TRUE(ds1_->IsAcquiring());
   EXPECT_EQ(ds1_->GetInstanceId(), 7u) << "the running acquisition is undisturbed";
   // Taken before the thread is let go; after that the first acquisition's own reply could arrive
   // as a fourth message and upset the count checked below.
   std::vector<std::string> sentWhileHeld = proxy_->Sent();
   release.set_value();
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return proxy_->Sent().size() == 4; }))
      << "the first acquisition ends with its own reply";

   std::vector<std::string> &sent = sentWhileHeld;
   ASSERT_EQ(sent.size(), 3u);
   // In the order sent: 2 for a host that is not a slave, 1 for an unknown datastore, 3 for a
   // datastore that is already acquiring.
   const uint32_t expected[] = {2, 1, 3};
   const std::string paths[] = {kDs1, "/dunmar/volumes/ds9", kDs1};
   for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const std::string &m = sent[i];
      ASSERT_EQ(m.size(), 544u);
      EXPECT_EQ(U32(m, 0), 544u);
      EXPECT_EQ(U32(m, 4), 20u);
      EXPECT_EQ(U32(m, 8), expected[i]);
      EXPECT_EQ(U32(m, 12), 0u);
      EXPECT_EQ(U64(m, 16), 0u);
      EXPECT_EQ(m.substr(24, paths[i].size()), paths[i]);
      // The next byte after the path that is not zero must be the first byte of the length at 536,
      // which also shows that the number is stored low byte first.
      EXPECT_EQ(m.find_first_not_of('\0', 24 + paths[i].size()), 536u) << "the rest of the path field is zero";
      EXPECT_EQ(U32(m, 536), paths[i].size());
      EXPECT_EQ(U32(m, 540), 0u);
   }
   EXPECT_TRUE(Logged(kLogVerbose, "SendFailedAcquire: 3"));
}

TEST_F(DatastoreLocksTest, AReplyWithStatusZeroCarriesItsListAndAnyOtherStatusNone) {
   AcquireThroughProxy();
   Deliver(Reply(0, 42, kDs1, {}));
   Ref<ProtectedListInfo> list = ds1_->GetProtectedListInfo();
   ASSERT_TRUE(list);
   EXPECT_EQ(list->version, 42u);
   EXPECT_TRUE(list->entries.empty());
   EXPECT_TRUE(ds1_->IsLocked());
   EXPECT_EQ(proxy_->closes.load(), 0);

   // A new object takes the place of the locked one under the same path, so the second half starts
   // from a datastore that holds nothing.
   ds1_ = Brask::MakeRef<ClusterDatastore>(*impl_, kDs1, ClusterDatastore::kNfs, "");
   proxy_->sent.clear();
   AcquireThroughProxy();
   // The version is 42 again, as in the successful reply, so the missing list is due to the status
   // and not to different data.
   Deliver(Reply(1, 42, kDs1, {}));
   EXPECT_FALSE(ds1_->GetProtectedListInfo());
   EXPECT_FALSE(ds1_->IsLocked());
   EXPECT_TRUE(Logged(kLogVerbose, "Datastore acquisition failed for " + kDs1 + " at  err 0"));
}

TEST_F(DatastoreLocksTest, TheReplysEntriesFillTheListSlotBySlotAndTheFirstOfAVmWins) {
   AcquireThroughProxy();
   // Slot 1 is free and slot 3 repeats the VM of slot 0 with another id. The list must still have
   // four places, with slots 1 and 3 empty and the first id kept.
   Deliver(Reply(0, 3, kDs1,
                 {Entry("/dunmar/volumes/ds1/vm-1/vm-1.vmx", "fd-1", UINT32_MAX, true), Entry(""),
                  Entry("/dunmar/volumes/ds1/vm-2/vm-2.vmx", std::string(128, 'f')),
                  Entry("/dunmar/volumes/ds1/vm-1/vm-1.vmx", "fd-other")}));
   Ref<ProtectedListInfo> list = ds1_->GetProtectedListInfo();
   ASSERT_TRUE(list);
   ASSERT_EQ(list->entries.size(), 4u);
   ASSERT_TRUE(list->entries[0]);
   EXPECT_EQ(list->entries[0]->vmFdId, "fd-1");
   EXPECT_EQ(list->entries[0]->mem, 2048u);
   EXPECT_EQ(list->entries[0]->memSet, 1);
   EXPECT_EQ(list->entries[0]->cpuSet, 0);
   EXPECT_EQ(list->entries[0]->version, 3);
   EXPECT_TRUE(list->entries[0]->isProtected);
   EXPECT_FALSE(list->entries[1]) << "an empty slot";
   ASSERT_TRUE(list->entries[2]);
   EXPECT_EQ(list->entries[2]->vmFdId.size(), 128u) << "128 is the field's width and still fits";
   EXPECT_FALSE(list->entries[3]);
   EXPECT_EQ(list->pathToIndex.at("/dunmar/volumes/ds1/vm-1/vm-1.vmx"), 0);
   EXPECT_EQ(list->pathToIndex.at("/dunmar/volumes/ds1/vm-2/vm-2.vmx"), 2);
   EXPECT_TRUE(Logged(kLogError, "Duplicate VM /dunmar/volumes/ds1/vm-1/vm-1.vmx in protected list file"));
   EXPECT_TRUE(Logged(kLogVerbose,
                      "AddProtectedListEntry: Protected VM /dunmar/volumes/ds1/vm-1/vm-1.vmx in slot 0: mem=2048 "
                      "cpu=-1 overhead=-1 vmFdId=fd-1"));
}

// Each malformed reply closes the connection and never reaches the datastore.
TEST_F(DatastoreLocksTest, AMalformedReplyClosesTheConnection) {
   AcquireThroughProxy();
   std::string longPath = Reply(0, 1, kDs1, {});
   // The path field holds 512 bytes, so 513 is the smallest length that cannot be right. The VM
   // path below is spoilt in the same way.
   PutU32(longPath, 536, 513);
   std::string longVmPath = Entry("/dunmar/volumes/ds1/vm-1/vm-1.vmx");
   PutU32(longVmPath, 48, 513);
   // In the first case the 8 extra bytes make the payload 536 + 696 + 8 = 1240 where one record
   // calls for 1232. The second claims an id of 129 bytes in a field of 128. In the third the
   // first record is good and the second is not, which must still discard the whole list.
   struct Case {
      std::string bytes;
      std::string line;
   } cases[] = {
      {Reply(0, 1, kDs1, {Entry("/dunmar/volumes/ds1/vm-1/vm-1.vmx")}, 8), "Size mismatch 1240 != 1232"},
      {Reply(0, 1, kDs1, {Entry("/dunmar/volumes/ds1/vm-1/vm-1.vmx", "fd", 129)}), "Bad protectedList entry 0"},
      {Reply(0, 1, kDs1, {Entry("/dunmar/volumes/ds1/vm-1/vm-1.vmx"), longVmPath}), "Bad protectedList entry 1"},
      {longPath, "ProcessAcquireDatastoreReply: Bad hostId, path length or protectedListLength"},
   };
   // Closing is just counted, so all cases run on one connection, and the number must go up by one
   // for each. As no case gets through to the datastore, the next one finds it still acquiring.
   int closes = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.line);
      Deliver(c.bytes);
      EXPECT_EQ(proxy_->closes.load(), ++closes);
      EXPECT_TRUE(Logged(kLogError, c.line));
      EXPECT_TRUE(ds1_->IsAcquiring()) << "the datastore saw no reply";
      EXPECT_FALSE(ds1_->GetProtectedListInfo());
   }
}

TEST_F(DatastoreLocksTest, AReleaseOrLostLockWithAPathTooLongIsDropped) {
   AcquireThroughProxy();
   Deliver(Reply(0, 1, kDs1, {}));
   ASSERT_TRUE(ds1_->IsLocked());
   // Both types share one layout: a number at 8, the path at 12 and its length at 524. The path
   // and the instance id are right and just the length is one too large, so the length alone is
   // the reason for the drop.
   for (uint32_t type : {18u, 23u}) {
      std::string m(528, '\0');
      PutU32(m, 0, 528);
      PutU32(m, 4, type);
      PutU32(m, 8, ds1_->GetInstanceId());
      m.replace(12, kDs1.size(), kDs1);
      PutU32(m, 524, 513);
      Deliver(m);
   }
   EXPECT_TRUE(Logged(kLogVerbose, "ProcessReleasedDatastoreMsg: Bad path"));
   EXPECT_TRUE(Logged(kLogVerbose, "ProcessLostLockMsg: Bad path"));
   EXPECT_TRUE(ds1_->IsLocked());

   LostLockMsg lost;
   lost.path = "/dunmar/volumes/ds9";
   lost.error = 5;
   Ref<MsgLib::Msg> msg = lost.Build();
   std::string bytes(msg->GetBuffer(), msg->GetLength());
   EXPECT_EQ(bytes.size(), 528u);
   EXPECT_EQ(U32(bytes, 8), 5u);
   EXPECT_EQ(U32(bytes, 524), lost.path.size());
   Deliver(bytes);
   EXPECT_TRUE(Logged(kLogWarning, "ProcessLostLockMsg: Couldn't find datastore /dunmar/volumes/ds9"));

   // A release of the current acquisition in the right form unlocks.
   DatastoreReleasedMsg released;
   released.path = kDs1;
   // Taken from the datastore, so that the release names the acquisition it holds now.
   released.instanceId = ds1_->GetInstanceId();
   msg = released.Build();
   Deliver(std::string(msg->GetBuffer(), msg->GetLength()));
   EXPECT_TRUE(Logged(kLogVerbose, "Datastore " + kDs1 + " has been released"));
   EXPECT_TRUE(Logged(kLogVerbose, "Datastore " + kDs1 + " was released by slave"));
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return !ds1_->IsLocked(); })) << "once its list work has ended";

   // Again, and a late reply: nothing is held or awaited any more.
   Deliver(std::string(msg->GetBuffer(), msg->GetLength()));
   EXPECT_TRUE(Logged(kLogVerbose, "Datastore " + kDs1 + " isn't locked"));
   Deliver(Reply(0, 1, kDs1, {}));
   EXPECT_TRUE(Logged(kLogWarning, "SlaveDatastoreAcquireComplete: No slave"));
   EXPECT_FALSE(ds1_->IsLocked());
}

TEST_F(DatastoreLocksTest, ASlaveThatCanNoLongerBeUsedLetsGoOfTheLocksHeldThroughIt) {
   AcquireThroughProxy();
   Deliver(Reply(0, 1, kDs1, {}));
   ASSERT_TRUE(ds1_->IsLocked());
   {
      // The test takes the cluster lock for these calls. The second call must find the slave dealt
      // with already, which the single log line below shows.
      ZarvMutexHold hold(impl_->GetClusterLock());
      impl_->ReleaseSlaveProxies(slave_.GetPtr());
      impl_->ReleaseSlaveProxies(slave_.GetPtr());
   }
   std::vector<std::string> lines = ZarvTesting::Texts(capture_, kLogVerbose, "Cluster");
   EXPECT_EQ(std::count(lines.begin(), lines.end(), "No longer proxying through host-2 for " + kDs1), 1)
      << "once per slave";
   EXPECT_TRUE(slave_->GetProxiesReleased());
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return !ds1_->IsLocked(); })) << "once its list work has ended";
   EXPECT_TRUE(ds1_->GetMountHost("host-2")) << "a mount host still, for when it is back";
}

// However a hold through a slave ends, the master holds the list again within one acquire period,
// through another host that mounts the datastore. The slave that went away, or that lost its master
// and refuses, must not be asked again; one that never answers must not hold the acquire for good.
TEST_F(DatastoreLocksTest, WhateverEndsAHoldThroughASlaveTheMasterHoldsTheListAgainWithinTheAcquirePeriod) {
   enum class End { kUnreachable, kPartitioned, kIsolated, kDead, kReleasedAndRefused, kReleasedAndSilent, kLost };
   const struct {
      const char *name;
      End end;
   } cases[] = {
      {"unreachable", End::kUnreachable},
      {"partitioned", End::kPartitioned},
      {"isolated", End::kIsolated},
      {"dead", End::kDead},
      {"released, then refused by a slave that lost its master", End::kReleasedAndRefused},
      {"released, then the next request unanswered", End::kReleasedAndSilent},
      {"lost lock", End::kLost},
   };
   // Counts the acquire requests, type 19, that a host has been sent; other messages on the
   // connection do not matter here.
   auto acquires = [](const Ref<RecordingConnection> &c) {
      std::vector<std::string> sent = c->Sent();
      return std::count_if(sent.begin(), sent.end(), [](const std::string &m) { return U32(m, 4) == 19; });
   };
   int index = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // A path of its own for each case, ds10 to ds16, keeps what an earlier case left in the
      // manager out of the next one.
      const std::string path = "/dunmar/volumes/ds" + std::to_string(10 + index++);
      const std::string vm = path + "/vm-1/vm-1.vmx";
      Ref<ClusterDatastore> ds(Brask::MakeRef<ClusterDatastore>(*impl_, path, ClusterDatastore::kNfs, ""));
      impl_->RegisterDatastore(ds);
      Ref<RecordingConnection> toA(Brask::MakeRef<RecordingConnection>());
      Ref<RecordingConnection> toB(Brask::MakeRef<RecordingConnection>());
      Ref<ClusterSlave> a = MakeSlave("host-2", toA);
      Ref<ClusterSlave> b = MakeSlave("host-3", toB);
      // Stands for one pass of the master's periodic check. The sets it fills are not looked at.
      auto check = [&] {
         std::set<std::string> s1, s2, s3, s4;
         ds->CheckMasterDatastore(s1, s2, s3, s4);
      };
      auto unreachable = [&] {
         ZarvMutexHold hold(impl_->GetClusterLock());
         a->MarkUnreachableOrDead();
      };
      // Just host-2 is known to mount the datastore at first, so the first acquire must go there.
      // Host-3 is added once the lock is held, which makes it the other choice when the hold ends.
      ds->AddRemoteMountHost(a.GetPtr(), true);
      check();
      ASSERT_EQ(acquires(toA), 1);
      DeliverFrom(toA, Reply(0, 1, path, {Entry(vm)}));
      ASSERT_TRUE(ds->IsLocked());
      // Lets the list work that follows the acquire finish. A release unlocks once that work has
      // ended, and the checks below expect the datastore unlocked right after the message.
      Drain();
      ds->AddRemoteMountHost(b.GetPtr(), true);

      DatastoreReleasedMsg released;
      released.path = path;
      released.instanceId = ds->GetInstanceId();
      Ref<MsgLib::Msg> release = released.Build();
      switch (c.end) {
      case End::kUnreachable:
      case End::kPartitioned:
      case End::kIsolated:
      case End::kDead:
         // Marks the slave as gone first and then sets the exact state, so the four cases differ
         // in nothing but that state.
         unreachable();
         a->SetStateForTest(c.end == End::kPartitioned ? kSlavePartitioned
                            : c.end == End::kIsolated  ? kSlaveIsolated
                            : c.end == End::kDead      ? kSlaveDead
                                                       : kSlaveUnreachable);
         break;
      case End::kReleasedAndRefused:
      case End::kReleasedAndSilent:
         DeliverFrom(toA, std::string(release->GetBuffer(), release->GetLength()));
         ASSERT_FALSE(ds->IsLocked());
         // The next attempt, on the acquire period, still goes to the slave that last served.
         clock_.Advance(30 * kSecond);
         check();
         ASSERT_EQ(acquires(toA), 2);
         // In the silent case nothing is delivered for this second request, so the datastore is
         // left waiting and the loop below has to see it give up by itself.
         if (c.end == End::kReleasedAndRefused) {
            DeliverFrom(toA, Reply(kAcquireNotSlave, 0, path, {}));
            unreachable();
         }
         break;
      case End::kLost: {
         LostLockMsg lost;
         lost.path = path;
         lost.error = EIO;
         Ref<MsgLib::Msg> msg = lost.Build();
         DeliverFrom(toA, std::string(msg->GetBuffer(), msg->GetLength()));
         ASSERT_FALSE(ds->IsLocked());
         break;
      }
      }
      // One or two by now, depending on the case. The number must stay the same from here on,
      // which shows that host-2 is left alone.
      const int askedOfA = static_cast<int>(acquires(toA));
      int waited = 0;
      // Checks once right away and then after each second, for at most 30 s, and stops as soon as
      // host-3 has been asked. A hold that ends so that the next check can ask host-3 at once gets
      // by without any waiting.
      for (check(); acquires(toB) == 0 && waited < 30; ++waited) {
         clock_.Advance(kSecond);
         check();
      }
      // Records the failure and moves on to the next case, where an ASSERT would end the test and
      // hide how the remaining cases do.
      if (acquires(toB) != 1) {
         ADD_FAILURE() << "no request to host-3 within 30 s";
         continue;
      }
      EXPECT_EQ(acquires(toA), askedOfA) << "nothing more asked of host-2";
      DeliverFrom(toB, Reply(0, 2, path, {Entry(vm)}));
      EXPECT_TRUE(ds->IsLocked());
      Drain();
      {
         ZarvMutexHold hold(ds->GetLock());
         // Lets go of the lock won through host-3, so that the case does not end with the
         // datastore held.
         ds->ReleaseDatastoreLocked(true);
      }
   }
}

TEST_F(DatastoreLocksTest, AProtectionChangeForAnUnknownDatastoreIsAnsweredWithThreeZeros) {
   std::ostringstream request;
   Vask::WriteString("/dunmar/volumes/ds9", request);
   // The rest of the request is not read for an unknown datastore, so its content does not affect
   // the answer.
   request << " 1 2 vm";
   std::string m(8, '\0');
   m += request.str();
   PutU32(m, 0, static_cast<uint32_t>(m.size()));
   PutU32(m, 4, 21);
   Deliver(m);
   std::vector<std::string> sent = proxy_->Sent();
   ASSERT_EQ(sent.size(), 1u);
   // The 19 is the number of characters in the path that follows. Then come 0 for refused and the
   // two numbers, both 0.
   const std::string text = "19 /dunmar/volumes/ds9 0 0 0";
   EXPECT_EQ(U32(sent[0], 0), 8 + text.size());
   EXPECT_EQ(U32(sent[0], 4), 22u);
   EXPECT_EQ(sent[0].substr(8), text);
   EXPECT_TRUE(Logged(kLogWarning, "Couldn't find datastore /dunmar/volumes/ds9 so slave rejects the request"));

   // On the master: a reply without a path, and one for a datastore it does not know.
   std::string noPath(8, '\0');
   PutU32(noPath, 0, 8);
   PutU32(noPath, 4, 22);
   Deliver(noPath);
   EXPECT_TRUE(Logged(kLogWarning, "ProcessChangeProtectReply: No datastore path"));
   // Turns the request, type 21, into a reply, type 22, by its low byte. The path stays that of
   // the unknown datastore.
   m[4] = 22;
   Deliver(m);
   EXPECT_TRUE(Logged(kLogWarning, "ProcessChangeProtectReply: Couldn't find datastore /dunmar/volumes/ds9"));

   // A success reply is the stream's text and " 1".
   std::ostringstream ok;
   Vask::WriteString(kDs1, ok);
   // The 7 and 8 must not show up in the text, since a success carries no numbers.
   impl_->SendChangeProtectReply(proxy_.GetPtr(), true, 7, 8, ok);
   EXPECT_EQ(proxy_->Sent().back().substr(8), "19 /dunmar/volumes/ds1 1");
}

TEST_F(DatastoreLocksTest, TheLockCheckAnswersFalseForAnUnknownDatastore) {
   bool called = false;
   // The datastore exists but was not registered, which for the manager is the same as unknown.
   EXPECT_FALSE(
      impl_->CheckIfDatastoreLocked(kDs1, [&](const std::string &, ClusterManager::LockState) { called = true; }));
   EXPECT_TRUE(Logged(kLogVerbose, kDs1 + " not found during datastore lock check"));
   EXPECT_FALSE(called);
}

TEST_F(DatastoreLocksTest, TheInventoryGetsTheStatesThenEachLockedOrUnlockedDatastoresSets) {
   Ref<ClusterDatastore> ds2(
      Brask::MakeRef<ClusterDatastore>(*impl_, "/dunmar/volumes/ds2", ClusterDatastore::kNfs, ""));
   Ref<ClusterDatastore> ds3(
      Brask::MakeRef<ClusterDatastore>(*impl_, "/dunmar/volumes/ds3", ClusterDatastore::kNfs, ""));
   // Reported from ds3 down to ds1, while the inventory is expected to get them in the order of
   // their paths.
   impl_->ReportDatastoreLockChange(ds3.GetPtr(), ClusterManager::kUnlocked, {"vm-a"}, {"vm-b"});
   impl_->ReportDatastoreLockChange(ds2.GetPtr(), ClusterManager::kLockedByOtherHost, {}, {});
   impl_->ReportDatastoreLockChange(ds1_.GetPtr(), ClusterManager::kLockedByThisHost, {}, {});
   EXPECT_TRUE(impl_->IsUnlockStateChangePending("/dunmar/volumes/ds3"));
   EXPECT_FALSE(impl_->IsUnlockStateChangePending(kDs1));
   impl_->ApplyDatastoreLockChanges();
   // The numbers are the states: 1 locked by this host, 2 locked by another, 3 unlocked. ds2 shows
   // up just among the states. ds1 has no protected VMs, yet its three lists are handed over,
   // empty.
   EXPECT_EQ(factory_->Take(), (std::vector<std::string>{
                                  "lockState /dunmar/volumes/ds1 1",
                                  "lockState /dunmar/volumes/ds2 2",
                                  "lockState /dunmar/volumes/ds3 3",
                                  "initialList /dunmar/volumes/ds1 ",
                                  "desired true ",
                                  "desired false ",
                                  "unprotected vm-a",
                                  "desired false vm-b",
                               }));
   EXPECT_TRUE(Logged(kLogVerbose, "Updating inventory manager with 3 datastores"));
   EXPECT_FALSE(impl_->IsUnlockStateChangePending("/dunmar/volumes/ds3"));

   // An acquire released again before the main loop saw it tells the inventory nothing.
   impl_->ReportDatastoreLockChange(ds1_.GetPtr(), ClusterManager::kLockedByThisHost, {}, {});
   // The set with vm-a is dropped along with the record, so no unprotected list reaches the
   // inventory either.
   impl_->ReportDatastoreLockChange(ds1_.GetPtr(), ClusterManager::kUnlocked, {"vm-a"}, {});
   impl_->ApplyDatastoreLockChanges();
   EXPECT_TRUE(factory_->Take().empty());

   // A local unlock goes at once, past the records.
   ds1_->ReleaseDatastoreLocked(false);
   EXPECT_EQ(factory_->Take(), std::vector<std::string>{"notify " + kDs1});
   impl_->ApplyDatastoreLockChanges();
   EXPECT_TRUE(factory_->Take().empty());
}

TEST_F(DatastoreLocksTest, RecordsReplaceEachOtherUntilTheMainLoopTakesThem) {
   // Acquired and released before the main loop ran: nothing left.
   Report(ClusterManager::kLockedByThisHost);
   // What is pending is a lock and not an unlock, so the answer is false although a record exists.
   EXPECT_FALSE(impl_->IsUnlockPending(kDs1));
   Report(ClusterManager::kUnlocked, {"[ds1] vm-1/vm-1.vmx"});
   EXPECT_TRUE(Take().empty());
   EXPECT_TRUE(Recent()) << "the cache keeps the acquire";

   // A lone release keeps its sets.
   Report(ClusterManager::kUnlocked, {"[ds1] vm-1/vm-1.vmx"}, {"[ds1] vm-2/vm-2.vmx"});
   EXPECT_TRUE(impl_->IsUnlockPending(kDs1));
   auto changes = Take();
   ASSERT_EQ(changes.size(), 1u);
   const auto &release = changes.at(kDs1);
   EXPECT_EQ(release->state, 3u);
   EXPECT_EQ(release->datastore.GetPtr(), ds1_.GetPtr());
   EXPECT_EQ(release->protectedVms, std::set<std::string>{"[ds1] vm-1/vm-1.vmx"});
   EXPECT_EQ(release->protectingVms, std::set<std::string>{"[ds1] vm-2/vm-2.vmx"});
   // The first take emptied the map, so a change is not handed over twice.
   EXPECT_TRUE(Take().empty());

   // An acquire then an error: only the error is pending, the path stays recent.
   Report(ClusterManager::kLockedByThisHost);
   // An error does not cancel a waiting acquire as an unlock does; it replaces the record, so one
   // remains with state 4.
   Report(ClusterManager::kLockError);
   changes = Take();
   ASSERT_EQ(changes.size(), 1u);
   EXPECT_EQ(changes.at(kDs1)->state, 4u);
   EXPECT_TRUE(Logged(kLogVerbose, "Pending lock state change for " + kDs1 + ": pending state 1 new state 4"));
   EXPECT_TRUE(Recent());
}

TEST_F(DatastoreLocksTest, OnlyALockByThisHostIsARecentChangeAndEachAddLastsOneLifetime) {
   EXPECT_EQ(impl_->GetRecentLockChanges()->GetLifetime(), 30 * kSecond);
   // Goes through the other states first, while the cache is still empty, so that none of them
   // could pass for an earlier lock by this host.
   for (uint32_t state : {ClusterManager::kLockNone, ClusterManager::kLockedByOtherHost, ClusterManager::kUnlocked,
                          ClusterManager::kLockError}) {
      Report(state);
   }
   EXPECT_FALSE(Recent());
   Report(ClusterManager::kLockedByThisHost);
   // The reports come at 0 s and 20 s. One clock unit before 30 s the path is still recent, and at
   // 30 s it goes, so the report at 20 s did not extend the first.
   clock_.Advance(20 * kSecond);
   Report(ClusterManager::kLockedByThisHost);
   clock_.Advance(10 * kSecond - 1);
   EXPECT_TRUE(Recent());
   clock_.Advance(1);
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return !impl_->HasRecentLockChange(kDs1); }))
      << "30 s after the first report, not the second";
   clock_.Advance(10 * kSecond);
   // The report at 40 s puts the path back. It is expected gone at 50 s, which is 30 s after the
   // report at 20 s and not after this one.
   Report(ClusterManager::kLockedByThisHost);
   EXPECT_TRUE(Recent()) << "at 40 s; the removal the 20 s report scheduled has run";
   clock_.Advance(10 * kSecond - 1);
   EXPECT_TRUE(Recent());
   clock_.Advance(1);
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return !impl_->HasRecentLockChange(kDs1); })) << "gone at 50 s";
}

TEST(DatastoreLocksSettings, AThresholdBelowThirtySecondsIsRaisedToThirty) {
   if (!PingTesting::CanOpenIcmp()) {
      GTEST_SKIP() << PingTesting::kNoIcmpReason;
   }
   ZarvTesting::Settings();
   ZarvTesting::ScopedSetting threshold("ravik.datastoreAcquireThreshold", "10");
   TempDir dir;
   Ref<ClusterTesting::TestFactory> factory(Brask::MakeRef<ClusterTesting::TestFactory>(dir.path() + "/"));
   Ref<ClusterManagerImpl> impl(Brask::MakeRef<ClusterManagerImpl>(factory));
   impl->Init();
   EXPECT_EQ(impl->GetRecentLockChanges()->GetLifetime(), 30 * kSecond);
   ZarvTesting::ScopedSetting longer("ravik.datastoreAcquireThreshold", "45");
   TempDir other;
   // The 45 s are checked on a second manager that is initialised after the setting has changed,
   // with a directory of its own for its files.
   Ref<ClusterManagerImpl> second(
      Brask::MakeRef<ClusterManagerImpl>(Brask::MakeRef<ClusterTesting::TestFactory>(other.path() + "/")));
   second->Init();
   EXPECT_EQ(second->GetRecentLockChanges()->GetLifetime(), 45 * kSecond);
}

TEST_F(DatastoreLocksTest, PowerOffOperationsOnAnUnknownDatastoreDoNothing) {
   const std::string vm = "/dunmar/volumes/ds9/vm-1/vm-1.vmx";
   // The operations that a known datastore takes at the end call back once the case is over: the
   // count outlives it.
   auto calls = std::make_shared<std::atomic<int>>(0);
   auto callback = [calls](const std::string &, ClusterManager::PowerOffFileOpStatus) { ++*calls; };
   EXPECT_FALSE(impl_->CreatePowerOffFile(vm, callback));
   // The value 1 is what an unknown datastore gives here.
   EXPECT_EQ(impl_->CancelStatus(vm), 1u);
   EXPECT_FALSE(impl_->CheckPowerOffFile(vm, callback));
   impl_->RemovePowerOffFile(vm);
   // A removal where no file can be is no failure: a VM found running before the cluster knows its
   // datastores comes here.
   const struct {
      const char *line;
      int level;
   } lines[] = {{"CreatePowerOffFile: Couldn't find datastore %1", kLogError},
                {"CancelStatus: Couldn't find datastore %1", kLogError},
                {"Couldn't find datastore %1 so check is not done", kLogError},
                {"Couldn't find datastore %1 so file not removed", kLogInfo}};
   for (const auto &line : lines) {
      std::string text = line.line;
      text.replace(text.find("%1"), 2, "/dunmar/volumes/ds9");
      EXPECT_TRUE(Logged(line.level, text)) << text;
      // The text must be at the error level exactly when the table says so: the removal's line,
      // expected at the information level, must not appear as an error as well.
      EXPECT_EQ(Logged(kLogError, text), line.level == kLogError) << text;
   }
   // Gives the pool time to run a callback that should not have been queued; without the pause a
   // late one would escape the count. It has to come before the known datastore below takes
   // operations that do call back.
   ZarvTesting::Briefly();
   EXPECT_EQ(calls->load(), 0);

   // A known datastore takes the operations.
   impl_->RegisterDatastore(ds1_);
   EXPECT_TRUE(impl_->CreatePowerOffFile("/dunmar/volumes/ds1/vm-1/vm-1.vmx", callback));
   EXPECT_TRUE(impl_->CheckPowerOffFile("/dunmar/volumes/ds1/vm-1/vm-1.vmx", callback));
}

TEST_F(DatastoreLocksTest, APowerOnListReachesTheInventoryOnlyForAnAdmittedSlaveItCannotHear) {
   Ref<ClusterSlave> live = MakeSlave("host-2");
   Ref<ClusterSlave> partitioned = MakeSlave("host-3");
   // Two slave objects share the id host-4 and just the second is admitted. A change queued by the
   // first must be dropped, although a slave with that id is in the table.
   Ref<ClusterSlave> replaced = MakeSlave("host-4");
   Ref<ClusterSlave> current = MakeSlave("host-4");
   Ref<ClusterSlave> unreachable = MakeSlave("host-5");
   unreachable->SetStateForTest(kSlaveUnreachable);
   partitioned->SetStateForTest(kSlavePartitioned);
   replaced->SetStateForTest(kSlavePartitioned);
   current->SetStateForTest(kSlavePartitioned);
   {
      ZarvMutexHold hold(impl_->GetClusterLock());
      ClusterManagerImpl::SlaveList dropped;
      impl_->AddSlave(live, dropped);
      impl_->AddSlave(partitioned, dropped);
      impl_->AddSlave(current, dropped);
      impl_->AddSlave(unreachable, dropped);
   }
   // The VM name is made from the version, so each line the inventory records shows which queued
   // change it came from.
   auto queue = [&](const Ref<ClusterSlave> &slave, uint64_t version) {
      Ref<ClusterManagerImpl::SlavePowerOnListChange> change(new ClusterManagerImpl::SlavePowerOnListChange());
      change->slave = slave;
      change->version = version;
      change->cfgPaths = {"vm-" + std::to_string(version)};
      impl_->QueuePowerOnListChange(change);
   };
   queue(live, 1);
   queue(replaced, 2);
   queue(partitioned, 3);
   queue(unreachable, 5);
   impl_->ProcessSlavePowerOnListChanges();
   // Of the four changes, those of the partitioned and the unreachable slave get through, in the
   // order queued. The live slave's is left out as well, but without the message about a slave
   // that does not match.
   EXPECT_EQ(factory_->Take(), (std::vector<std::string>{"partitioned host-3 3 vm-3", "partitioned host-5 5 vm-5"}));
   EXPECT_TRUE(Logged(kLogVerbose, "ProcessSlavePowerOnListChanges: Slave host-4 not found or doesn't match"));
   EXPECT_FALSE(Logged(kLogVerbose, "ProcessSlavePowerOnListChanges: Slave host-2 not found or doesn't match"));
   EXPECT_TRUE(
      Logged(kLogVerbose, "ProcessSlavePowerOnListChanges host host-3 listVersion=3 isolated=0 poweredOnVms=1"));
   impl_->ProcessSlavePowerOnListChanges();
   EXPECT_TRUE(factory_->Take().empty()) << "each change is handed on once";
}

}  // namespace
