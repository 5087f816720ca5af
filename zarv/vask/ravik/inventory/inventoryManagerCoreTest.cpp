/*
 * Tests what a change of the host-agent connection does to the inventory's content and listeners,
 * how the update queue treats posted work, when the system resource pools are configured and when
 * host state is backed up. The shared fixture answers the host agent's calls from member fields,
 * which a test sets before it drives the inventory. A recorder keeps the connection and host
 * notifications in order. The backup tests put a simulated clock in place before the inventory
 * starts, so they move time themselves and poll for work that finishes on its own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/tamskTypes.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/inventory/halDsMonitor.h"
#include "zarv/vask/ravik/inventory/hostStateChange.h"
#include "zarv/vask/ravik/inventory/inventoryNotifications.h"
#include "zarv/vask/ravik/inventory/inventoryTestSupport.h"

namespace InventoryTesting {
namespace {

using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Vask::Notifications::HostAgentCnxChange;
using Vask::Notifications::HostStateChange;
using Vask::Notifications::Notification;

using ZarvCommon::kSecond;

// What the inventory announced about the host-agent connection, in order: "cnx:<state>" and
// "host:<id>".
class CnxRecorder : public Vask::Notifications::NotificationHandler<HostAgentCnxChange>,
                    public Vask::Notifications::NotificationHandler<HostStateChange>,
                    public Brask::ObjectImpl {
public:
   void Handle(const Notification<HostAgentCnxChange> *notification) override {
      // Both handlers and Seen take this mutex, so a test may read the list while a notification
      // is arriving.
      std::lock_guard<std::mutex> hold(_mutex);
      for (const auto &change : notification->changes) {
         _seen.push_back("cnx:" + std::to_string(change->state));
      }
   }
   void Handle(const Notification<HostStateChange> *notification) override {
      std::lock_guard<std::mutex> hold(_mutex);
      for (const auto &change : notification->changes) {
         _seen.push_back("host:" + change->hostId);
      }
   }
   // Returns a copy, so the caller can compare it without holding the mutex.
   std::vector<std::string> Seen() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _seen;
   }

private:
   std::mutex _mutex;
   std::vector<std::string> _seen;
};

class InventoryCoreTest : public InventoryFixture {
protected:
   // With start false, the derived test starts the inventory itself once its clock or settings are
   // in place. The hooks below read the member fields when they are called, so a test can change
   // productLine_ or syncFault_ between calls.
   explicit InventoryCoreTest(bool start = true) : InventoryFixture(start) {
      Vask::Notifications::AddListener<HostAgentCnxChange>(cnx_.GetPtr());
      Vask::Notifications::AddListener<HostStateChange>(cnx_.GetPtr());
      HostAgent().aboutInfo = [this](Ref<Tamsk::AboutInfo> &out) {
         out = new Tamsk::AboutInfo();
         out->productLineId = productLine_;
         out->version = version_;
         out->build = "1000";
      };
      HostAgent().getSystemResources = [this](Ref<Tamsk::Host::SystemResourceInfo> &) {
         // Counted before the throw, so a failed read shows in the count too.
         ++resourceReads_;
         throw Brask::InvalidStateException("no pool tree here");
      };
      HostAgent().syncConfiguration = [this] {
         ++syncs_;
         if (syncFault_ == 1) {
            Ref<Tamsk::Fault::TooManyWrites> fault(new Tamsk::Fault::TooManyWrites());
            fault->ThrowFault();
         }
         if (syncFault_ == 2) {
            throw Brask::InvalidStateException("connection dropped");
         }
      };
   }
   ~InventoryCoreTest() override {
      // The hooks and the recorder use this object's members, so queued work has to finish before
      // the listeners go and the members are destroyed.
      Drain();
      Vask::Notifications::RemoveListener<HostAgentCnxChange>(cnx_.GetPtr());
      Vask::Notifications::RemoveListener<HostStateChange>(cnx_.GetPtr());
   }

   int StartingWith(int level, const std::string &prefix) {
      int n = 0;
      for (const std::string &line : ZarvTesting::Texts(capture_, level, "Invt")) {
         // Comparing just the first prefix.size() characters leaves the variable rest of a message
         // out; a line shorter than the prefix does not match.
         n += line.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
      }
      return n;
   }

   Ref<CnxRecorder> cnx_{new CnxRecorder()};
   std::string productLine_ = "other";
   std::string version_ = "5.0.0";
   std::atomic<int> resourceReads_{0};
   std::atomic<int> syncs_{0};
   std::atomic<int> syncFault_{0};  // 0 success, 1 write quota, 2 other failure
};

TEST_F(InventoryCoreTest, ConnectingAnnouncesTheConnectionThenTheLocalHostOnce) {
   {
      ZarvMutexHold hold(inventory_->GetLock());
      Ref<Vask::Inventory::Host> local = inventory_->FindHost("__localhost__");
      ASSERT_TRUE(local);
      EXPECT_EQ(local->state, 1u) << "unreachable before the host agent connects";
   }
   ProcessCnx(0);
   EXPECT_TRUE(cnx_->Seen().empty()) << "not connected at the start already";
   ProcessCnx(1);
   // The announced number is not the one passed in: 1 is announced as cnx:2, while 0 is announced
   // as cnx:0. The host record follows because the local host goes from state 1 to state 0.
   EXPECT_EQ(cnx_->Seen(), (std::vector<std::string>{"cnx:2", "host:__localhost__"}));
   EXPECT_TRUE(Logged(kLogVerbose, "Connected to Calyd"));
   {
      ZarvMutexHold hold(inventory_->GetLock());
      EXPECT_EQ(inventory_->FindHost("__localhost__")->state, 0u);
   }
   ProcessCnx(1);
   EXPECT_EQ(cnx_->Seen().size(), 2u) << "a repeated state does nothing";
   ProcessCnx(0);
   EXPECT_EQ(cnx_->Seen().back(), "cnx:0");
   EXPECT_TRUE(Logged(kLogVerbose, "Disconnected from Calyd"));
   EXPECT_EQ(HostAgentCnxState(), 0u);
}

// Fills the inventory over a first connection, then drops it and connects again. Losing the
// connection removes nothing; the next connection clears datastores, VMs and all hosts but the
// local one. Disabled datastores and the two VM tables survive.
TEST_F(InventoryCoreTest, ReconnectingEmptiesTheDatastoresAndKeepsTheMarks) {
   ProcessCnx(1);
   {
      ZarvMutexHold hold(inventory_->GetLock());
      inventory_->AddHosts({Ref<Vask::Inventory::Host>(new Vask::Inventory::Host("host-17"))});
   }
   Apply({Change("/dunmar/volumes/ds1", DsStateChange::ADD, "", "ds-1")});
   ASSERT_EQ(Datastores().size(), 1u);
   Ref<Vask::Inventory::Vm> vm(new Vask::Inventory::Vm());
   vm->id = "/dunmar/volumes/ds1/vm-42/vm-42.cfg";
   inventory_->AddVmsToHost({vm}, InventoryManagerImpl::GetLocalHostId());
   // ds2 is not mounted on the local host, so this call returns at once and leaves the mark; for a
   // mounted datastore it would wait for a release.
   inventory_->SetDatastoreDisabled("/dunmar/volumes/ds2");
   AgentVms()["vm-42"] = "agent-1";
   PoweringOffVms().insert("vm-43");
   // What the datastore monitor learned of the previous connection's datastore names.
   Ref<Pektra::DataArray<Tamsk::Vm::ConfigInfo::DatastoreUrlPair>> pairs(
      new Pektra::DataArray<Tamsk::Vm::ConfigInfo::DatastoreUrlPair>());
   Ref<Tamsk::Vm::ConfigInfo::DatastoreUrlPair> pair(new Tamsk::Vm::ConfigInfo::DatastoreUrlPair());
   pair->name = "ds1";
   pair->url = "/dunmar/volumes/ds1";
   pairs->Append(pair.GetPtr());
   Vask::HalDsMonitor::GetInstance().UpdateDatastoreUrls(pairs.GetPtr());
   // Shows that the name is known first; without this the empty answer after the reconnect would
   // prove nothing.
   ASSERT_EQ(Vask::HalDsMonitor::GetInstance().DsPathToFilePath("[ds1] vm-42/vm-42.cfg", false),
             "/dunmar/volumes/ds1/vm-42/vm-42.cfg");
   ProcessCnx(0);
   EXPECT_EQ(Datastores().size(), 1u) << "a lost connection keeps the content";
   ProcessCnx(1);
   EXPECT_TRUE(Datastores().empty());
   EXPECT_TRUE(DatastoresByMoId().empty());
   {
      ZarvMutexHold hold(inventory_->GetLock());
      EXPECT_TRUE(inventory_->FindHost("__localhost__"));
      EXPECT_FALSE(inventory_->FindHost("host-17")) << "other hosts leave";
   }
   EXPECT_TRUE(HostToDsMap().empty());
   std::vector<Ref<Vask::Inventory::Vm>> vms;
   inventory_->GetVmsOnHost(InventoryManagerImpl::GetLocalHostId(), vms);
   EXPECT_TRUE(vms.empty());
   EXPECT_EQ(Vask::HalDsMonitor::GetInstance().DsPathToFilePath("[ds1] vm-42/vm-42.cfg", false), "")
      << "the datastore monitor forgets the previous connection's names";
   EXPECT_TRUE(inventory_->IsDatastoreDisabled("/dunmar/volumes/ds2"));
   EXPECT_EQ(AgentVms().size(), 1u);
   EXPECT_EQ(PoweringOffVms().size(), 1u);
}

TEST_F(InventoryCoreTest, TheOperationProviderAndQueueAreTheInventorysOwn) {
   EXPECT_EQ(inventory_->GetOperationProvider(),
             static_cast<Vask::Inventory::InventoryOperationProvider *>(inventory_.GetPtr()));
   EXPECT_EQ(inventory_->GetOperationQueue(), InventoryFixture::OperationQueueOf(inventory_.GetPtr()).GetPtr());
}

TEST_F(InventoryCoreTest, AnUnknownConnectionStatePanics) {
   // The threadsafe style runs the statement in a freshly started copy of the test program rather
   // than straight after a fork, which matters once the process has threads.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_DEATH(
      {
         ZarvTesting::CopyLogToStandardError();
         inventory_->ProcessHostAgentCnxChange(2);
      },
      "NOT_REACHED .*inventoryManager\\.cpp:[0-9]+");
}

class InventoryUnstartedTest : public InventoryCoreTest {
protected:
   // Leaves the inventory unstarted, so that a test can post work first.
   InventoryUnstartedTest() : InventoryCoreTest(false) {}
};

TEST_F(InventoryUnstartedTest, WorkPostedBeforeStartRunsThenInOrder) {
   std::vector<int> ran;
   std::mutex mutex;
   for (int i = 0; i < 3; ++i) {
      inventory_->GetUpdateQueue()->Enqueue([&, i] {
         std::lock_guard<std::mutex> hold(mutex);
         ran.push_back(i);
      });
   }
   // Queued behind the three tasks, so it too has to wait for the start.
   inventory_->QueueHostAgentCnxChange(1);
   EXPECT_TRUE(cnx_->Seen().empty());
   StartWithoutHostAgent();
   Drain();
   std::lock_guard<std::mutex> hold(mutex);
   EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
   // Looks at the front entry because connecting announces the local host as well.
   EXPECT_EQ(cnx_->Seen().front(), "cnx:2");
}

TEST_F(InventoryCoreTest, ListsHandedToTheQueueAreCopied) {
   std::vector<Ref<DsStateChange>> changes{Change("/dunmar/volumes/ds1", DsStateChange::ADD, "", "ds-1")};
   std::mutex mutex;
   std::unique_lock<std::mutex> blocked(mutex);
   // Keeps the queue busy: this task waits for the mutex the test holds, so the change queued next
   // cannot be processed before the caller's list is cleared.
   inventory_->GetUpdateQueue()->Enqueue([&] { std::lock_guard<std::mutex> wait(mutex); });
   inventory_->QueueDsChanges(changes);
   changes.clear();
   // Has to come before Drain, which would otherwise wait for a task that cannot finish.
   blocked.unlock();
   Drain();
   EXPECT_EQ(Datastores().size(), 1u);
}

// Each case connects once. The line other skips the configuration silently, embeddedPirran with
// 7.0.0 logs that it skips, and embeddedPirran with 5.0.0 reads the pools once and meets the
// hook's exception.
TEST_F(InventoryCoreTest, ResourcePoolOnlyForTheEmbeddedLineOfVersionFive) {
   struct Case {
      const char *line;
      const char *version;
      int reads;
      bool skippedLine;
   } cases[] = {
      {"other", "5.0.0", 0, false},
      {"embeddedPirran", "7.0.0", 0, true},
      {"embeddedPirran", "5.0.0", 1, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.line) + " " + c.version);
      productLine_ = c.line;
      version_ = c.version;
      resourceReads_ = 0;
      ProcessCnx(1);
      // Disconnects again because a repeated state does nothing, and the next case needs a real
      // change to connected.
      ProcessCnx(0);
      EXPECT_EQ(resourceReads_.load(), c.reads);
      // The log is not cleared between cases; the version in the message keeps the 7.0.0 line from
      // matching the 5.0.0 case that follows.
      EXPECT_EQ(
         Logged(kLogVerbose, std::string("Skipping config of ravik resource pool for host version ") + c.version),
         c.skippedLine);
   }
   EXPECT_EQ(StartingWith(kLogError, "Failed to configure system RP settings for ravik: "), 1);
   EXPECT_FALSE(RpConfigured()) << "a failure is tried again at the next connection";
}

// Three connection changes give one read of the pools: after the first success, the second
// connection leaves them alone.
TEST_F(InventoryCoreTest, TheResourcePoolIsSetOncePerProcess) {
   productLine_ = "embeddedPirran";
   std::vector<std::string> applied;
   HostAgent().getSystemResources = [this](Ref<Tamsk::Host::SystemResourceInfo> &out) {
      ++resourceReads_;
      auto pool = [](const std::string &key, int64_t limit) {
         Ref<Tamsk::Host::SystemResourceInfo> made(new Tamsk::Host::SystemResourceInfo());
         made->key = key;
         made->config = Ref<Tamsk::ResourceConfigSpec>(new Tamsk::ResourceConfigSpec());
         made->config->memoryAllocation = Ref<Tamsk::ResourceAllocationInfo>(new Tamsk::ResourceAllocationInfo());
         made->config->memoryAllocation->limit = limit;
         return made;
      };
      // The tree is built from the leaf up, with host at the root and pranc at the bottom, because
      // each pool is appended to its parent.
      Ref<Tamsk::Host::SystemResourceInfo> agent = pool("host/tamsk/hekvar/pranc", 50);
      Ref<Tamsk::Host::SystemResourceInfo> parent = pool("host/tamsk/hekvar", 500);
      parent->GetChild()->Append(agent.GetPtr());
      Ref<Tamsk::Host::SystemResourceInfo> grandparent = pool("host/tamsk", 1000);
      grandparent->GetChild()->Append(parent.GetPtr());
      out = pool("host", -1);
      out->GetChild()->Append(grandparent.GetPtr());
   };
   HostAgent().updateSystemResources = [&](Tamsk::Host::SystemResourceInfo *pool) { applied.push_back(pool->key); };
   ProcessCnx(1);
   ProcessCnx(0);
   ProcessCnx(1);
   EXPECT_EQ(resourceReads_.load(), 1);
   // Parents are updated before their children, and the root pool host gets no update.
   EXPECT_EQ(applied, (std::vector<std::string>{"host/tamsk", "host/tamsk/hekvar", "host/tamsk/hekvar/pranc"}));
   EXPECT_TRUE(RpConfigured());
}

// The state backup on the simulated clock, which starts an hour in.
class InventoryBackupTest : public InventoryCoreTest {
protected:
   // The base is told not to start because the simulated clock is a member of this class and gets
   // installed only after the base constructor. Starting in the body makes the inventory run on
   // that clock.
   InventoryBackupTest() : InventoryCoreTest(false) {
      clock_.Advance(3600 * kSecond);
      StartWithoutHostAgent();
   }
   // Moves the clock and gives a timer run it started the time to finish.
   void Advance(int64_t micros) {
      clock_.Advance(micros);
      Settle();
   }
   void Settle() {
      // The timer may run on real time even though the clock is simulated, so its end is polled
      // for.
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return !BackupTimer()->IsRunning(); }));
   }
   bool WaitSyncs(int n) {
      // Waits for exactly n, so a count that has already gone past n does not pass.
      return ZarvTesting::Eventually([&] { return syncs_.load() == n; });
   }

   // Declared before useClock_, which is built from it; members are initialised in the order of
   // declaration.
   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   Brask::System::ScopedClock useClock_{clock_};
};

TEST_F(InventoryBackupTest, RequestsWithinTheDelayCollapseIntoOneBackup) {
   for (int i = 0; i < 10; ++i) {
      inventory_->RescheduleBackup();
   }
   // One microsecond short of the 30 s delay, so the next step shows the exact moment the backup
   // falls due.
   Advance(30 * kSecond - 1);
   EXPECT_EQ(syncs_.load(), 0);
   clock_.Advance(1);
   EXPECT_TRUE(WaitSyncs(1));
   Settle();
   // 100 s after that backup a new request waits for the end of the 600 s.
   Advance(70 * kSecond);
   inventory_->RescheduleBackup();
   Advance(30 * kSecond);
   EXPECT_TRUE(
      ZarvTesting::Eventually([&] { return Logged(kLogVerbose, "Delaying state backup for 500000000 usec"); }));
   // With the first request at 0 s, the backup ran at 30 s and the second request, made at 100 s,
   // fires at 130 s. That is 100 s after the backup, so 500 s remain and the next backup is due at
   // 630 s.
   Advance(500 * kSecond - 1);
   EXPECT_EQ(syncs_.load(), 1);
   clock_.Advance(1);
   EXPECT_TRUE(WaitSyncs(2));
}

// A run that loses time between reading the clock and arming the delayed backup still backs up at
// the end of the 600 s it read, not that long after the moment it armed.
TEST_F(InventoryBackupTest, ADelayedBackupKeepsTheDueTimeItsRunRead) {
   inventory_->RescheduleBackup();
   Advance(30 * kSecond);
   ASSERT_TRUE(WaitSyncs(1));
   Settle();
   Advance(70 * kSecond);
   clock_.StallAfterMyNextRead(200 * kSecond);
   // Called directly and not through the timer, so the clock read that is stalled happens on the
   // test's own thread.
   inventory_->RunStateBackup();
   EXPECT_TRUE(Logged(kLogVerbose, "Delaying state backup for 530000000 usec"));
   // The backup ran at 30 s, and this run reads 100 s and logs 600 - 70 = 530 s. The stall moves
   // the clock to 300 s, which leaves 330 s to the due time of 630 s; counting 530 s from the
   // arming would give 830 s.
   Advance(330 * kSecond - 1);
   EXPECT_EQ(syncs_.load(), 1);
   clock_.Advance(1);
   EXPECT_TRUE(WaitSyncs(2));
}

class InventoryBackupDelayTest : public InventoryCoreTest, public testing::WithParamInterface<const char *> {
protected:
   InventoryBackupDelayTest() : InventoryCoreTest(false) {}
};

TEST_P(InventoryBackupDelayTest, ADelayBelowOneActsAsThirty) {
   // Set before the inventory starts, which is why this fixture leaves the start to the test.
   ZarvTesting::ScopedSetting delay("ravik.backupStateDelay", GetParam());
   StartWithoutHostAgent();
   EXPECT_EQ(BackupStateDelaySecs(), 30u);
}

INSTANTIATE_TEST_SUITE_P(Delays, InventoryBackupDelayTest, testing::Values("0", "-5"));

TEST_F(InventoryBackupTest, AWriteQuotaRefusalIsRetriedTenMinutesLater) {
   syncFault_ = 1;
   inventory_->RescheduleBackup();
   Advance(30 * kSecond);
   ASSERT_TRUE(WaitSyncs(1));
   Settle();
   EXPECT_EQ(StartingWith(kLogWarning, "State backup request exceeded write quota ("), 1);
   // Each warning of the inventory has to carry both the fault's name and the closing text, not
   // just the counted one.
   for (const std::string &line : ZarvTesting::Texts(capture_, kLogWarning, "Invt")) {
      EXPECT_NE(line.find("TooManyWrites"), std::string::npos) << line;
      EXPECT_NE(line.find("),state will be saved within one hour"), std::string::npos) << line;
   }
   // The refusal happens once; the retry meets a host agent that accepts the request.
   syncFault_ = 0;
   // The retry is due 600 s after the refusal, and again the last microsecond is left out to show
   // the exact moment.
   Advance(600 * kSecond - 1);
   EXPECT_EQ(syncs_.load(), 1);
   clock_.Advance(1);
   EXPECT_TRUE(WaitSyncs(2));
}

// Unlike the write quota refusal, another failure arms no new timer. The backup stays pending, and
// the next connection schedules it with the usual 30 s delay.
TEST_F(InventoryBackupTest, AFailedBackupWaitsForTheNextConnection) {
   syncFault_ = 2;
   inventory_->RescheduleBackup();
   Advance(30 * kSecond);
   ASSERT_TRUE(WaitSyncs(1));
   // Lets the failed run finish first, so that the pending mark is read after the run has dealt
   // with the failure.
   Settle();
   EXPECT_TRUE(BackupPending());
   syncFault_ = 0;
   Advance(3600 * kSecond);
   EXPECT_EQ(syncs_.load(), 1) << "nothing retried without a connection";
   ProcessCnx(1);
   Advance(30 * kSecond);
   EXPECT_TRUE(WaitSyncs(2));
   Settle();
   EXPECT_FALSE(BackupPending());
}

}  // namespace
}  // namespace InventoryTesting
