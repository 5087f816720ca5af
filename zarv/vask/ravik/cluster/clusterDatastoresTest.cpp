// The datastore table fed by the inventory's changes, the accessible datastore count, the agent
// directory, the heartbeat datastores following the host list, the local power-on list and the
// read-heartbeat exchange's failure replies.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>

#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "testing/harness/testCluster.h"
#include "testing/mocks/cluster/fakeClusterManager.h"
#include "testing/mocks/hal/fakeVmMetadataManager.h"
#include "vask/vaskTypes.h"
#include "zarv/common/agentUtil.h"
#include "zarv/vask/ravik/cluster/clusterDatastore.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/clusterMainLoopTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterSettings.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"
#include "zarv/vask/ravik/inventory/hostStateChange.h"

using namespace Vask::Cluster;
using namespace ClusterTesting;
using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Vask::Notifications::DsStateChange;
using Vask::Notifications::Notification;
using Vask::Notifications::VmStateChange;
using S = std::vector<std::string>;

namespace {

DsStateChange::Item Ds(const std::string &path, uint32_t kind, std::optional<bool> accessible = true,
                       const std::string &mountHost = "") {
   DsStateChange::Item item;
   item.path = path;
   item.kind = kind;
   item.accessible = accessible;
   item.mountHost = mountHost;
   item.type = 1;
   return item;
}

Ref<DsStateChange> Batch(const std::vector<DsStateChange::Item> &items, bool full = false) {
   Ref<DsStateChange> change(new DsStateChange());
   change->items = items;
   change->fullList = full ? 1 : 0;
   return change;
}

// One change per VM, its power on this host known.
Ref<Notification<VmStateChange>> Vms(const std::vector<std::pair<std::string, bool>> &vms, bool full = false) {
   std::vector<Ref<VmStateChange>> changes;
   for (const auto &[path, on] : vms) {
      changes.push_back(Brask::MakeRef<VmStateChange>(path));
      changes.back()->_pwrLocalHost.Set(on);
   }
   Ref<Notification<VmStateChange>> batch(new Notification<VmStateChange>(changes.cbegin(), changes.cend()));
   batch->reserved = full ? 1 : 0;
   return batch;
}

// Advances the simulated clock whenever a datastore turns accessible, so that each add of one
// costs a known time.
class CostlyCompatListener : public Vask::Notifications::NotificationHandler<Vask::Notifications::CompatListChange>,
                             public Brask::ObjectImpl {
public:
   explicit CostlyCompatListener(Brask::System::SimulatedClock &clock) : _clock(clock) {}
   void Handle(const Notification<Vask::Notifications::CompatListChange> *) override { _clock.Advance(200000); }

private:
   Brask::System::SimulatedClock &_clock;
};

}  // namespace

class ClusterDatastoresTest : public MainLoopTest {
protected:
   void Start() {
      StartAgent();
      ds1_ = dir_.path() + "/ds1";
      ds2_ = dir_.path() + "/ds2";
   }
   void Apply(const Ref<DsStateChange> &change) {
      Notification<DsStateChange> notification(change);
      impl_->Handle(&notification);
      impl_->ProcessDsVmNotifications();
   }
   void Apply(const Ref<Notification<VmStateChange>> &batch) {
      impl_->Handle(batch.GetPtr());
      impl_->ProcessDsVmNotifications();
   }
   // host-1's record lists these heartbeat datastores (or none, or host-1 is left out).
   void InstallHeartbeatDatastores(const std::optional<S> &datastores, bool withHost1 = true) {
      std::vector<Ref<Vask::HostInfo>> hosts;
      for (const std::string id : {"host-1", "host-2"}) {
         if (id == std::string("host-1") && !withHost1) {
            continue;
         }
         const std::string n = id.substr(id.find('-') + 1);
         Ref<Vask::HostInfo> host = Host(id, "127.0.0." + n, "T" + n);
         if (id == std::string("host-1") && datastores) {
            host->heartbeatDatastore = Ref<Pektra::Array<std::string>>(new Pektra::Array<std::string>(*datastores));
         }
         hosts.push_back(host);
      }
      Ref<Vask::HostList> list = List("fd-1", ++version_, hosts);
      impl_->ReplaceHostList(ClusterHostList::Create(list, Xml(list)));
      impl_->UpdateLocalHeartbeatInfo();
   }

   // Every I/O work item queued so far has ended.
   void DrainIo() {
      std::promise<void> done;
      std::future<void> ran = done.get_future();
      impl_->QueueIo(false, ds1_, [&done] { done.set_value(); });
      ASSERT_EQ(ran.wait_for(std::chrono::seconds(30)), std::future_status::ready);
   }
   // This host master with host-2 admitted and Live.
   Ref<ClusterSlave> MasterWithSlave() {
      Change(ClusterElection::kMaster, 7);
      Pass();
      slaveConnection_ = Connect("host-2");
      Pass();
      ClusterManager::SlaveMap slaves = Slaves();
      EXPECT_EQ(1u, slaves.count("host-2"));
      return slaves.count("host-2") ? slaves["host-2"] : Ref<ClusterSlave>();
   }

   std::string ds1_;
   // This host a slave of host-2 that checks its locks at every pass and gives one up as soon as
   // its proof is pending at all; returns the connection to the master.
   Ref<RecordingConnection> EagerSlave() {
      ClusterSettings settings = GetClusterSettings();
      settings.datastoreLockVerifyTime = 0;
      settings.datastoreLockIOTimeout = 0;
      settings.datastoreCheckTime = 0;
      SetClusterSettings(settings);
      Ref<RecordingConnection> toMaster(new RecordingConnection("127.0.0.2"));
      Change(ClusterElection::kSlave, 5, Ref<ClusterMaster>(new ClusterMaster(toMaster, "host-2")));
      Pass();
      return toMaster;
   }
   // Takes the datastore's lock for the master (one I/O thread, so that the drain is one).
   void LockForMaster(const Ref<ClusterDatastore> &datastore, const Ref<RecordingConnection> &toMaster) {
      ASSERT_TRUE(datastore);
      ZarvTesting::ScopedSetting create("ravik.acquireOnlyIfProtectedList", "false");
      std::string path;
      ASSERT_EQ(0u, datastore->BeginRemoteAcquire(5, false, false, toMaster.GetPtr(), path));
      DrainIo();
      ASSERT_TRUE(datastore->IsLocked()) << datastore->GetPath();
   }
   // A lock proof is queued and has not ended.
   bool Pending(const Ref<ClusterDatastore> &datastore) {
      Ref<ProtectedListInfo> list = datastore->GetProtectedListInfo();
      ZarvMutexHold hold(datastore->GetLock());
      return list && list->ioCount > 0;
   }
   std::string Released(const std::string &path) {
      return "io to datastore " + path + " still pending after 0 seconds - releasing the datastore";
   }

   std::string ds2_;
   int64_t version_ = 10;
   Ref<RecordingConnection> slaveConnection_;
};

// --- The datastore table and the accessible datastore count ---

TEST_F(ClusterDatastoresTest, AFullListDeletesTheDatastoresItDoesNotName) {
   Start();
   Apply(Batch({Ds(ds1_, DsStateChange::kAdded), Ds(ds2_, DsStateChange::kAdded)}, true));
   ASSERT_TRUE(impl_->FindDatastore(ds2_));
   EXPECT_EQ(2, impl_->GetAccessibleDatastoreCount());

   Apply(Batch({Ds(ds1_, DsStateChange::kAdded)}, true));
   EXPECT_TRUE(impl_->FindDatastore(ds1_));
   EXPECT_FALSE(impl_->FindDatastore(ds2_));
   EXPECT_EQ(1u, Count(kLogVerbose, "Deleting old datastore " + ds2_));
   EXPECT_EQ(0u, Count(kLogVerbose, "Deleting old datastore " + ds1_));
}

TEST_F(ClusterDatastoresTest, AnAddWithoutAccessibilityCountsAsInaccessible) {
   Start();
   Apply(Batch({Ds(ds1_, DsStateChange::kAdded, std::nullopt)}));
   Ref<ClusterDatastore> datastore = impl_->FindDatastore(ds1_);
   ASSERT_TRUE(datastore);
   EXPECT_TRUE(datastore->IsMountedLocally());
   EXPECT_FALSE(datastore->IsAccessibleLocally());
   EXPECT_EQ(0, impl_->GetAccessibleDatastoreCount());
   EXPECT_EQ(1u, Count(kLogWarning, "Add datastore change for " + ds1_ +
                                       " doesn't have accessibility property set - defaulting to inaccessible"));
}

TEST_F(ClusterDatastoresTest, TwoAddsOfOneLocalAccessibleDatastoreCountOnce) {
   Start();
   // Each local change tells the election, which reads the count as this host's goodness.
   EXPECT_CALL(*factory_->election, UpdateDatastoreCount()).Times(2);
   Apply(Batch({Ds(ds1_, DsStateChange::kAdded)}));
   Apply(Batch({Ds(ds1_, DsStateChange::kAdded)}));
   EXPECT_EQ(1, impl_->GetAccessibleDatastoreCount());
}

TEST_F(ClusterDatastoresTest, AccessibilityChangesCountAndSwitchTheHeartbeatDatastore) {
   Start();
   InstallHeartbeatDatastores(S{ds1_});
   Apply(Batch({Ds(ds1_, DsStateChange::kAdded, false)}));
   EXPECT_EQ(0, impl_->GetAccessibleDatastoreCount());
   EXPECT_FALSE(impl_->IsHBDatastoreEnabledForTest(ds1_));

   Apply(Batch({Ds(ds1_, DsStateChange::kAccessibilityChanged, true)}));
   EXPECT_EQ(1, impl_->GetAccessibleDatastoreCount());
   EXPECT_TRUE(impl_->IsHBDatastoreEnabledForTest(ds1_));

   // A lock report that repeats the accessibility changes nothing.
   Apply(Batch({Ds(ds1_, DsStateChange::kLocked, true)}));
   EXPECT_EQ(1, impl_->GetAccessibleDatastoreCount());

   Apply(Batch({Ds(ds1_, DsStateChange::kAccessibilityChanged, false)}));
   EXPECT_EQ(0, impl_->GetAccessibleDatastoreCount());
   EXPECT_FALSE(impl_->IsHBDatastoreEnabledForTest(ds1_));
   EXPECT_TRUE(impl_->IsHeartbeatDatastore(ds1_));

   // Without the property the item is skipped; an unknown path is logged.
   Apply(Batch({Ds(ds1_, DsStateChange::kAccessibilityChanged, std::nullopt),
                Ds(ds2_, DsStateChange::kAccessibilityChanged, true)}));
   EXPECT_EQ(0, impl_->GetAccessibleDatastoreCount());
   EXPECT_EQ(1u, Count(kLogVerbose, "Couldn't find datastore " + ds2_ + " for property change"));
}

// The inventory also announces one change as a record of its own, with no items.
TEST_F(ClusterDatastoresTest, ASingleRecordIsAppliedLikeABatchOfOne) {
   Start();
   auto record = [](const std::string &path, uint32_t changeType, int8_t accessible) {
      Ref<DsStateChange> change(new DsStateChange(path, changeType, 1, std::nullopt));
      change->_accessible = accessible;
      return change;
   };
   Apply(record(ds1_, DsStateChange::ADD, 1));
   ASSERT_TRUE(impl_->FindDatastore(ds1_));
   EXPECT_EQ(1, impl_->GetAccessibleDatastoreCount());

   Apply(record(ds1_, DsStateChange::UPDATE, 0));
   EXPECT_EQ(0, impl_->GetAccessibleDatastoreCount());
   EXPECT_FALSE(impl_->FindDatastore(ds1_)->IsAccessibleLocally());

   Apply(record(ds1_, DsStateChange::REMOVE, -1));
   EXPECT_FALSE(impl_->FindDatastore(ds1_));
}

TEST_F(ClusterDatastoresTest, ADecrementAtZeroStaysAtZero) {
   Start();
   impl_->DecrementAccessibleDatastoreCount();
   EXPECT_EQ(0, impl_->GetAccessibleDatastoreCount());
   EXPECT_EQ(1u, Count(kLogError, "Accessible datastore count < 0!"));
}

TEST_F(ClusterDatastoresTest, RemovalsAndRemoteAdds) {
   Start();
   // A remote datastore matters only to the master.
   Apply(Batch({Ds(ds2_, DsStateChange::kAdded, true, "host-2")}));
   EXPECT_FALSE(impl_->FindDatastore(ds2_));
   EXPECT_EQ(1u, Count(kLogVerbose, "Ignoring remote datastore when !master"));

   Apply(Batch({Ds(ds1_, DsStateChange::kAdded)}));
   Apply(Batch({Ds(ds1_, DsStateChange::kRemoved)}));
   EXPECT_FALSE(impl_->FindDatastore(ds1_));
   EXPECT_EQ(0, impl_->GetAccessibleDatastoreCount());

   Apply(Batch({Ds(ds2_, DsStateChange::kDisabled)}));
   EXPECT_EQ(1u,
             Count(Brask::Service::kLogInfo, "Invoke DatastoreUnlockedLocally for removal notification path=" + ds2_));
}

TEST_F(ClusterDatastoresTest, ARemovedLocalDatastoreStaysWhileItsLockIsBeingTaken) {
   ZarvTesting::ScopedSetting oneThread("ravik.ioThreads", "1");
   ZarvTesting::ScopedSetting create("ravik.acquireOnlyIfProtectedList", "false");
   Start();
   Apply(Batch({Ds(ds1_, DsStateChange::kAdded)}));
   Ref<ClusterDatastore> datastore = impl_->FindDatastore(ds1_);
   ASSERT_TRUE(datastore);
   // The only I/O thread is held, so the acquisition cannot end yet.
   std::promise<void> release;
   std::shared_future<void> held = release.get_future().share();
   impl_->QueueIo(false, ds1_, [held] { held.wait(); });
   std::set<std::string> a, b, c, d;
   datastore->CheckMasterDatastore(a, b, c, d);
   ASSERT_TRUE(datastore->IsAcquiring());

   Apply(Batch({Ds(ds1_, DsStateChange::kRemoved)}));
   EXPECT_EQ(datastore, impl_->FindDatastore(ds1_)) << "kept while its lock is being taken";
   EXPECT_FALSE(datastore->IsMountedLocally());
   EXPECT_EQ(0, impl_->GetAccessibleDatastoreCount());
   EXPECT_EQ(1u, Count(Brask::Service::kLogInfo, "Deferring release of " + ds1_ + " while acquire in progress"));

   // The release waited for the acquisition; it ends unlocked, and a full list then drops it.
   release.set_value();
   DrainIo();
   DrainIo();
   EXPECT_FALSE(datastore->IsLocked());
   Apply(Batch({}, true));
   EXPECT_FALSE(impl_->FindDatastore(ds1_));
}

TEST_F(ClusterDatastoresTest, ARemoteRemovalStopsUsingTheSlaveAndADeletionEndsItsChecks) {
   Start();
   Ref<ClusterSlave> slave = MasterWithSlave();
   ASSERT_TRUE(slave);
   Apply(Batch({Ds(ds2_, DsStateChange::kAdded, true, "host-2"), Ds(ds1_, DsStateChange::kAdded, true, "host-2")}));
   Ref<ClusterDatastore> two = impl_->FindDatastore(ds2_);
   Ref<ClusterDatastore> one = impl_->FindDatastore(ds1_);
   ASSERT_TRUE(two && one);
   ASSERT_TRUE(two->GetMountHost("host-2"));
   {
      ZarvMutexHold hold(impl_->GetClusterLock());
      EXPECT_TRUE(impl_->StartHBDatastoreChecking(ds2_, slave.GetPtr()));
      EXPECT_TRUE(impl_->StartHBDatastoreChecking(ds1_, slave.GetPtr()));
   }
   EXPECT_EQ(1u, two->GetHeartbeatSlaveCount());
   EXPECT_TRUE(impl_->IsHeartbeatCheckedForTest(ds2_));

   // The slave no longer mounts ds2: it is no mount host of it any more, and the unused object goes
   // with its checks.
   Apply(Batch({Ds(ds2_, DsStateChange::kRemoved, std::nullopt, "host-2")}));
   EXPECT_EQ(1u, Count(kLogVerbose, "RemoveMountHost for path=" + ds2_));
   EXPECT_FALSE(two->GetMountHost("host-2"));
   EXPECT_FALSE(impl_->FindDatastore(ds2_));
   EXPECT_EQ(0u, two->GetHeartbeatSlaveCount());
   EXPECT_FALSE(impl_->IsHeartbeatCheckedForTest(ds2_));

   // A full list without ds1 deletes it: the slave stops checking on it and it forgets its mount
   // hosts.
   Apply(Batch({}, true));
   EXPECT_FALSE(impl_->FindDatastore(ds1_));
   EXPECT_EQ(0u, one->GetHeartbeatSlaveCount());
   EXPECT_FALSE(one->GetMountHost("host-2"));
   EXPECT_FALSE(impl_->IsHeartbeatCheckedForTest(ds1_));
   EXPECT_TRUE(slave->GetHeartbeatDatastores().empty());
}

TEST_F(ClusterDatastoresTest, APelvoDatastoreHearsHostStatesUntilItIsDeleted) {
   Start();
   DsStateChange::Item item = Ds(ds1_, DsStateChange::kAdded);
   item.type = ClusterDatastore::kPelvo;
   Apply(Batch({item}));
   Ref<ClusterDatastore> datastore = impl_->FindDatastore(ds1_);
   ASSERT_TRUE(datastore);
   auto hostLeaves = [] {
      Ref<Vask::Notifications::HostStateChange> change(new Vask::Notifications::HostStateChange("host-3"));
      change->removed = true;
      Notification<Vask::Notifications::HostStateChange> notification(change);
      Vask::Notifications::Notify(&notification);
   };
   datastore->ClearPelvoRecheckForTest();
   hostLeaves();
   EXPECT_TRUE(datastore->IsPelvoRecheckSet());

   Apply(Batch({}, true));
   ASSERT_FALSE(impl_->FindDatastore(ds1_));
   datastore->ClearPelvoRecheckForTest();
   hostLeaves();
   EXPECT_FALSE(datastore->IsPelvoRecheckSet());
}

TEST_F(ClusterDatastoresTest, APendingProtectionListIsHandedOverOnAdd) {
   Start();
   Ref<DovcProtectList> list(new DovcProtectList());
   list->vms[ds1_ + "/vm-42/vm-42.cfg"] = true;
   list->version = 7;
   {
      ZarvMutexHold hold(impl_->GetClusterLock());
      impl_->UpdateProtectVmMap(ds1_, list.GetPtr());
   }
   ASSERT_EQ(1u, impl_->GetProtectedVmMap().size());
   Apply(Batch({Ds(ds1_, DsStateChange::kAdded)}));
   EXPECT_TRUE(impl_->GetProtectedVmMap().empty());
   Ref<DovcProtectList> handed;
   impl_->FindDatastore(ds1_)->TakePendingDovcProtectList(handed);
   ASSERT_TRUE(handed);
   EXPECT_EQ(1u, handed->vms.count(ds1_ + "/vm-42/vm-42.cfg"));
}

TEST_F(ClusterDatastoresTest, TheMasterHandsAVmsProtectedValuesToItsDatastore) {
   Start();
   const std::string unknownVm = "/dunmar/volumes/ds8/vm-2/vm-2.cfg";
   const std::string missing = "Couldn't find datastore /dunmar/volumes/ds8 for VM " + unknownVm;
   auto apply = [this](const std::string &vm, const std::function<void(VmStateChange &)> &set) {
      Ref<VmStateChange> item = Brask::MakeRef<VmStateChange>(vm);
      set(*item);
      std::vector<Ref<VmStateChange>> items = {item};
      Apply(Ref<Notification<VmStateChange>>(new Notification<VmStateChange>(items.cbegin(), items.cend())));
   };
   apply(unknownVm, [](VmStateChange &item) { item._cpuRes.SetValue(5); });
   EXPECT_EQ(Count(kLogVerbose, missing), 0u) << "only the master looks";
   Change(ClusterElection::kMaster, 7);
   Pass();

   // A locked Pelvo datastore that protects vm-1 at version 3, over services of its own.
   const std::string path = "/dunmar/volumes/ds9";
   const std::string vm = path + "/vm-1/vm-1.cfg";
   Ref<ClusterMocks::FakeClusterManager> services(Brask::MakeRef<ClusterMocks::FakeClusterManager>());
   Ref<HalMocks::FakeVmMetadataManager> metadata(Brask::MakeRef<HalMocks::FakeVmMetadataManager>());
   metadata->Put("[]" + vm, "1 fd-1 3  1 100 1 0 1 30 0");
   services->SetDatastoreMoId(path, "datastore-9");
   services->SetVmMetadata(metadata);
   Ref<ClusterDatastore> datastore = Brask::MakeRef<ClusterDatastore>(*services, path, ClusterDatastore::kPelvo, "");
   datastore->SetMountedLocally(true, true);
   std::set<std::string> a, b, c, d;
   datastore->CheckMasterDatastore(a, b, c, d);
   ASSERT_TRUE(services->WaitIdle());
   ASSERT_TRUE(datastore->IsLocked());
   impl_->RegisterDatastore(datastore);

   apply(vm, [](VmStateChange &item) { item._pwrLocalHost.Set(true); });
   EXPECT_TRUE(datastore->GetPendingProtectionChanges().empty()) << "no protected-list value in the change";
   apply(vm, [](VmStateChange &item) {
      item._memRes.SetValue(512);
      item._cpuRes.SetNull();
      item._overhead = int64_t{40};
      item._vmFaultDomainId = std::string("fdB");
   });
   auto pending = datastore->GetPendingProtectionChanges();
   ASSERT_EQ(pending.count(vm), 1u);
   const VmProtectionChange &change = *pending[vm];
   EXPECT_EQ(change.version, 3) << "the stored protection's version";
   EXPECT_EQ(change.mem.GetValue(), 512u);
   EXPECT_TRUE(change.cpu.IsNull());
   EXPECT_EQ(change.overhead, std::optional<uint64_t>(40));
   EXPECT_EQ(change.vmFdId, std::optional<std::string>("fdB"));
   apply(unknownVm, [](VmStateChange &item) { item._pwrLocalHost.Set(false); });
   EXPECT_EQ(Count(kLogVerbose, missing), 0u) << "nothing to hand over";
   apply(unknownVm, [](VmStateChange &item) { item._vmFaultDomainId = std::string("fdC"); });
   EXPECT_EQ(Count(kLogVerbose, missing), 1u);

   ZarvMutexHold hold(impl_->GetClusterLock());
   impl_->DeleteDatastore(datastore);
   EXPECT_TRUE(services->WaitIdle());
}

TEST_F(ClusterDatastoresTest, ABurstOverTheBudgetIsAppliedInOrderOverPasses) {
   Brask::System::SimulatedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped(clock);
   Start();
   Ref<CostlyCompatListener> costly(new CostlyCompatListener(clock));
   Vask::Notifications::AddListener<Vask::Notifications::CompatListChange>(costly.GetPtr());
   // Each add costs 200 ms of the 250 ms budget, so a pass applies two of them.
   std::vector<Ref<DsStateChange>> changes;
   for (int i = 0; i < 3; ++i) {
      changes.push_back(Batch({Ds(dir_.path() + "/ds" + std::to_string(i), DsStateChange::kAdded)}));
      Notification<DsStateChange> notification(changes.back());
      impl_->Handle(&notification);
   }
   impl_->ProcessDsVmNotifications();
   EXPECT_EQ(2, impl_->GetAccessibleDatastoreCount());
   EXPECT_EQ(1u, Count(kLogVerbose, "Spent 400000 microseconds processing DsVm notifications - deferring 1 more"));

   // A newer change arrives before the next pass: it comes after the deferred one.
   const std::string ds0 = dir_.path() + "/ds0";
   Notification<DsStateChange> removal(Batch({Ds(dir_.path() + "/ds2", DsStateChange::kRemoved)}));
   impl_->Handle(&removal);
   impl_->ProcessDsVmNotifications();
   Vask::Notifications::RemoveListener<Vask::Notifications::CompatListChange>(costly.GetPtr());
   EXPECT_TRUE(impl_->FindDatastore(ds0));
   EXPECT_FALSE(impl_->FindDatastore(dir_.path() + "/ds2"));
   EXPECT_EQ(2, impl_->GetAccessibleDatastoreCount());
}

// --- The agent directory ---

TEST_F(ClusterDatastoresTest, TheAgentDirectoryIsMadeOnceAndAFailureIsRetried) {
   Start();
   const std::string datastore = dir_.path() + "/late";
   const std::string directory = Vask::GetAgentDirectoryPath(datastore, "fd-1");
   EXPECT_EQ(directory, impl_->BuildAgentDirectoryPath(datastore));
   std::string cached;
   // The datastore is not there yet: the folder's mkdir fails and nothing is cached.
   EXPECT_EQ(ENOENT, impl_->GetAgentDirectory(datastore, true, cached));
   EXPECT_EQ("", cached);
   EXPECT_EQ(1u, Count(kLogError, "mkdir(" + Vask::GetAgentFolderPath(datastore) + ") failed with " +
                                     Brask::SystemErrorText(ENOENT)));

   ASSERT_EQ(0, ::mkdir(datastore.c_str(), 0755));
   EXPECT_EQ(ENOENT, impl_->GetAgentDirectory(datastore, false, cached));
   EXPECT_EQ(0, impl_->GetAgentDirectory(datastore, true, cached));
   EXPECT_EQ(directory, cached);
   struct stat made {};
   ASSERT_EQ(0, ::stat(directory.c_str(), &made));
   EXPECT_EQ(0700u, made.st_mode & 0777);

   // The same path again answers from the cache, without looking.
   ASSERT_EQ(0, ::rmdir(directory.c_str()));
   EXPECT_EQ(0, impl_->GetAgentDirectory(datastore, false, cached));
}

// --- Heartbeat datastores ---

TEST_F(ClusterDatastoresTest, HeartbeatDatastoresFollowThisHostsRecord) {
   Start();
   Apply(Batch({Ds(ds1_, DsStateChange::kAdded)}));
   // ds2 is not mounted: its object is made, disabled.
   InstallHeartbeatDatastores(S{ds1_, ds2_});
   EXPECT_EQ(S({ds1_, ds2_}), impl_->GetHBDatastorePaths());
   EXPECT_TRUE(impl_->IsHBDatastoreEnabledForTest(ds1_));
   EXPECT_FALSE(impl_->IsHBDatastoreEnabledForTest(ds2_));
   uint32_t total = 0;
   uint32_t active = 0;
   impl_->GetHeartbeatDatastoreCounts(total, active);
   EXPECT_EQ(2u, total);
   EXPECT_EQ(0u, active);

   // Accessible later: enabled then.
   Apply(Batch({Ds(ds2_, DsStateChange::kAdded)}));
   EXPECT_TRUE(impl_->IsHBDatastoreEnabledForTest(ds2_));

   InstallHeartbeatDatastores(S{ds2_});
   EXPECT_EQ(S({ds2_}), impl_->GetHBDatastorePaths());
   EXPECT_EQ(1u, Count(kLogVerbose, "UpdateLocalHeartbeatInfo: Removing hb datastore " + ds1_));
   EXPECT_FALSE(impl_->IsHeartbeatDatastore(ds1_));

   // A record without a list counts as an empty list.
   InstallHeartbeatDatastores(std::nullopt);
   EXPECT_TRUE(impl_->GetHBDatastorePaths().empty());

   InstallHeartbeatDatastores(S{ds1_});
   InstallHeartbeatDatastores(S{ds1_}, false);
   EXPECT_TRUE(impl_->GetHBDatastorePaths().empty());
   EXPECT_EQ(1u, Count(kLogVerbose, "UpdateLocalHeartbeatInfo: local host host-1 not in cluster list"));
}

TEST_F(ClusterDatastoresTest, ADeletedDatastoreDisablesItsHeartbeatDatastore) {
   Start();
   InstallHeartbeatDatastores(S{ds1_});
   Apply(Batch({Ds(ds1_, DsStateChange::kAdded)}));
   ASSERT_TRUE(impl_->IsHBDatastoreEnabledForTest(ds1_));
   Apply(Batch({}, true));
   EXPECT_FALSE(impl_->FindDatastore(ds1_));
   EXPECT_FALSE(impl_->IsHBDatastoreEnabledForTest(ds1_));
   EXPECT_TRUE(impl_->IsHeartbeatDatastore(ds1_));
}

// --- The local power-on list ---

TEST_F(ClusterDatastoresTest, ThePowerOnListVersionRisesOncePerWriterRead) {
   Start();
   uint64_t version = impl_->GetLocalPoweredOnVersion();
   bool isolated = true;
   std::set<std::string> paths;
   uint64_t taken = 0;
   ASSERT_TRUE(impl_->GetLocalPoweredOnVms(0, isolated, paths, taken));
   EXPECT_EQ(version, taken);
   EXPECT_FALSE(impl_->GetLocalPoweredOnVms(taken, isolated, paths, taken));

   // Two changes between two reads: one step.
   Apply(Vms({{"/vmfs/a/vm-1.cfg", true}}));
   Apply(Vms({{"/vmfs/a/vm-2.cfg", true}, {"/vmfs/a/vm-1.cfg", false}}));
   EXPECT_EQ(version + 1, impl_->GetLocalPoweredOnVersion());
   EXPECT_EQ(std::set<std::string>({"/vmfs/a/vm-2.cfg"}), impl_->GetLocalPoweredOnSet());
   paths.clear();
   ASSERT_TRUE(impl_->GetLocalPoweredOnVms(taken, isolated, paths, taken));
   EXPECT_EQ(std::set<std::string>({"/vmfs/a/vm-2.cfg"}), paths);
   EXPECT_FALSE(isolated);

   // A change that changes nothing keeps the version; a full list bumps it even when empty.
   Apply(Vms({{"/vmfs/a/vm-9.cfg", false}}));
   EXPECT_EQ(version + 1, impl_->GetLocalPoweredOnVersion());
   Apply(Vms({}, true));
   EXPECT_EQ(version + 2, impl_->GetLocalPoweredOnVersion());
   EXPECT_TRUE(impl_->GetLocalPoweredOnSet().empty());
}

TEST_F(ClusterDatastoresTest, OnlyChangesThatKnowTheLocalPowerMoveThePowerOnList) {
   Start();
   Apply(Vms({{"/vmfs/a/vm-1.cfg", true}}));
   // A change that says nothing of the power on this host (here a protection change of a VM that
   // another host reports powered off) leaves the list.
   Ref<VmStateChange> protection = Brask::MakeRef<VmStateChange>("/vmfs/a/vm-1.cfg");
   protection->_protected.Set(true);
   protection->_pwrState = VmStateChange::kPoweredOff;
   Apply(Ref<Notification<VmStateChange>>(new Notification<VmStateChange>(protection)));
   EXPECT_EQ(std::set<std::string>({"/vmfs/a/vm-1.cfg"}), impl_->GetLocalPoweredOnSet());
   // A full list names every VM powered on here: the others leave.
   Apply(Vms({{"/vmfs/a/vm-2.cfg", true}, {"/vmfs/a/vm-3.cfg", false}}, true));
   EXPECT_EQ(std::set<std::string>({"/vmfs/a/vm-2.cfg"}), impl_->GetLocalPoweredOnSet());
}

// --- The read-heartbeat exchange ---

TEST_F(ClusterDatastoresTest, AReadHeartbeatRequestThatCannotBeServedGetsAFailureReply) {
   Start();
   Apply(Batch({Ds(ds1_, DsStateChange::kAdded)}));
   auto request = [](const std::string &path) {
      std::ostringstream text;
      Vask::WriteString(path, text);
      text << " 0 0 0";
      return text.str();
   };
   auto expectFailure = [](RecordingConnection &connection, const std::string &path) {
      std::vector<RecordingConnection::Sent> sent = connection.SentMessages();
      ASSERT_EQ(1u, sent.size());
      EXPECT_EQ(25u, sent[0].type);
      std::ostringstream body;
      Vask::WriteString(path, body);
      std::string expected(12, '\0');
      expected[8] = static_cast<char>(body.str().size());
      EXPECT_EQ(expected + body.str(), sent[0].payload);
   };
   Ref<RecordingConnection> unknown(new RecordingConnection());
   impl_->ProcessReadHBMsg(unknown.GetPtr(), request(ds2_));
   expectFailure(*unknown, ds2_);

   // A known datastore, but the request did not come from this host's master.
   Ref<RecordingConnection> stranger(new RecordingConnection());
   impl_->ProcessReadHBMsg(stranger.GetPtr(), request(ds1_));
   expectFailure(*stranger, ds1_);
   EXPECT_EQ(1u, Count(kLogWarning, "ProcessReadHBMsg: Master cnx mismatch"));
}

TEST_F(ClusterDatastoresTest, AReplyWithoutPathOrForAnUnknownDatastoreIsDropped) {
   Start();
   auto reply = [](const std::string &body) {
      std::string payload(12, '\0');
      payload[8] = static_cast<char>(body.size());
      return payload + body;
   };
   Ref<RecordingConnection> connection(new RecordingConnection());
   std::string empty = reply("");
   impl_->ProcessReadHBReply(connection.GetPtr(), empty.data(), static_cast<uint32_t>(empty.size()));
   EXPECT_EQ(1u, Count(kLogWarning, "ProcessReadHBReply: No datastore path"));
   std::ostringstream body;
   Vask::WriteString(ds1_, body);
   std::string unknown = reply(body.str() + " 0 0");
   impl_->ProcessReadHBReply(connection.GetPtr(), unknown.data(), static_cast<uint32_t>(unknown.size()));
   EXPECT_EQ(1u, Count(kLogWarning, "ProcessReadHBReply: Couldn't find datastore " + ds1_));
   EXPECT_TRUE(connection->SentMessages().empty());
}

// The master's pass starts the due heartbeat check of every datastore a slave is watched on: here
// through host-2, the datastore's only mount host, with the type-24 read request.
TEST_F(ClusterDatastoresTest, AMasterPassChecksTheHeartbeatsOfEveryWatchedDatastore) {
   Start();
   Ref<ClusterSlave> slave = MasterWithSlave();
   ASSERT_TRUE(slave);
   Apply(Batch({Ds(ds1_, DsStateChange::kAdded, true, "host-2"), Ds(ds2_, DsStateChange::kAdded, true, "host-2")}));
   {
      ZarvMutexHold hold(impl_->GetClusterLock());
      ASSERT_TRUE(impl_->StartHBDatastoreChecking(ds2_, slave.GetPtr()));
   }
   auto requests = [&] {
      std::vector<std::string> paths;
      for (const RecordingConnection::Sent &sent : slaveConnection_->SentMessages()) {
         if (sent.type == 24) {
            std::istringstream text(sent.payload);
            std::string path;
            Vask::ReadString(text, path);
            paths.push_back(path);
         }
      }
      return paths;
   };
   Pass();
   EXPECT_EQ(S{ds2_}, requests()) << "ds1 is watched for nobody";
   Pass();
   EXPECT_EQ(S{ds2_}, requests()) << "the next check is due only after the interval";
   {
      ZarvMutexHold hold(impl_->GetClusterLock());
      impl_->StopHBDatastoreChecking(ds2_, slave.GetPtr());
   }
}

// --- The slave's datastore checks ---

// A slave proves the locks it holds for the master on every datastore, once per check interval, on
// the I/O queue: here the only I/O thread hangs, and once the lock I/O time-out has passed every
// datastore gives its lock up and tells the master, the first one not keeping the second from it.
TEST_F(ClusterDatastoresTest, ASlavePassChecksEveryLockedDatastoreOncePerIntervalAndReleasesOnHungIo) {
   ZarvTesting::ScopedSetting oneThread("ravik.ioThreads", "1");
   Start();
   Ref<RecordingConnection> toMaster = EagerSlave();
   ClusterSettings settings = GetClusterSettings();
   ASSERT_EQ(0, ::mkdir(ds1_.c_str(), 0755));
   ASSERT_EQ(0, ::mkdir(ds2_.c_str(), 0755));
   Apply(Batch({Ds(ds1_, DsStateChange::kAdded), Ds(ds2_, DsStateChange::kAdded)}));
   std::vector<Ref<ClusterDatastore>> datastores{impl_->FindDatastore(ds1_), impl_->FindDatastore(ds2_)};
   for (const Ref<ClusterDatastore> &datastore : datastores) {
      LockForMaster(datastore, toMaster);
   }
   auto pending = [&] {
      return std::count_if(datastores.begin(), datastores.end(), [&](const auto &d) { return Pending(d); });
   };
   auto released = [&](const std::string &path) { return Count(kLogWarning, Released(path)); };

   std::promise<void> unblock;
   std::shared_future<void> hung = unblock.get_future().share();
   impl_->QueueIo(false, ds1_, [hung] { hung.wait(); });
   Pass();
   EXPECT_EQ(2, pending()) << "each datastore queued its verification";
   settings.datastoreCheckTime = 3600LL * 1000000;
   SetClusterSettings(settings);
   Pass(2);
   EXPECT_EQ(0u, released(ds1_) + released(ds2_)) << "the next check is due only after the interval";

   settings.datastoreCheckTime = 0;
   SetClusterSettings(settings);
   Pass();
   EXPECT_EQ(1u, released(ds1_));
   EXPECT_EQ(1u, released(ds2_));
   unblock.set_value();
   DrainIo();
   DrainIo();
   for (const Ref<ClusterDatastore> &datastore : datastores) {
      EXPECT_FALSE(datastore->IsLocked()) << datastore->GetPath();
   }
   const std::vector<uint32_t> types = toMaster->SentTypes();
   EXPECT_EQ(2, std::count(types.begin(), types.end(), kDatastoreReleasedMsg)) << "the master hears of both releases";
}

// A datastore of a harness host that can be made to hang or be lost, reached from this process
// (where the agent runs) through a process that lives in the host's mount namespace.
class HostedDatastore {
public:
   static std::string SkipReason() {
      if (!Testing::Harness::SkipReason().empty()) {
         return Testing::Harness::SkipReason();
      }
      return ::access("/dev/fuse", R_OK | W_OK) == 0 ? "" : "a hangable datastore needs /dev/fuse";
   }
   HostedDatastore()
       : _store(_cluster.AddHangableDatastore("ds1")), _anchor(_cluster.Host(1).Spawn([this] {
            _inside.Open();
            for (;;) {
               ::pause();
            }
            return 0;
         })) {
      _inside.Wait();
   }
   std::string Path() const { return "/proc/" + std::to_string(_anchor.Pid()) + "/root" + _store; }
   void Hang() { _cluster.HangDatastore("ds1", "h1"); }
   void Cut() { _cluster.CutDatastore("ds1", "h1"); }
   void Restore() { _cluster.RestoreDatastore("ds1", "h1"); }

private:
   Testing::Harness::TestCluster _cluster{1};
   std::string _store;
   Testing::Harness::Gate _inside;
   Testing::Harness::HostProcess _anchor;
};

// This host a slave holding, for the master, the lock of a hosted datastore.
class ClusterHostedDatastoreTest : public ClusterDatastoresTest {
protected:
   void SetUp() override {
      ClusterDatastoresTest::SetUp();
      if (!HostedDatastore::SkipReason().empty()) {
         GTEST_SKIP() << HostedDatastore::SkipReason();
      }
      hosted = std::make_unique<HostedDatastore>();
      ds = hosted->Path();
      oneThread.emplace("ravik.ioThreads", "1");
      Start();
      toMaster = EagerSlave();
      Apply(Batch({Ds(ds, DsStateChange::kAdded)}));
      datastore = impl_->FindDatastore(ds);
      LockForMaster(datastore, toMaster);
   }
   void TearDown() override {
      // Gone first: I/O still waiting on the storage then fails, and the agent can stop.
      hosted.reset();
      ClusterDatastoresTest::TearDown();
   }

   std::unique_ptr<HostedDatastore> hosted;
   std::string ds;
   std::optional<ZarvTesting::ScopedSetting> oneThread;
   Ref<RecordingConnection> toMaster;
   Ref<ClusterDatastore> datastore;
};

// The same over storage that really stops answering: the proof blocks in the kernel on the file
// opened while the storage still answered, the next check gives the lock up and tells the master
// while the storage still hangs, and once it answers again the blocked I/O ends and the lock is
// gone.
TEST_F(ClusterHostedDatastoreTest, ASlaveGivesUpTheLockOfStorageThatStopsAnsweringAndTellsTheMaster) {
   auto releases = [&] {
      const std::vector<uint32_t> types = toMaster->SentTypes();
      return std::count(types.begin(), types.end(), kDatastoreReleasedMsg);
   };

   // While the storage answers, every check's proof ends before the next one.
   for (int i = 0; i < 3; ++i) {
      Pass();
      DrainIo();
   }
   EXPECT_EQ(0u, Count(kLogWarning, Released(ds)));
   EXPECT_TRUE(datastore->IsLocked());

   hosted->Hang();
   Pass();
   EXPECT_TRUE(Pending(datastore)) << "the proof waits on the storage";
   Pass();
   EXPECT_EQ(1u, Count(kLogWarning, Released(ds)));
   EXPECT_EQ(1, releases()) << "the master hears of the release while the storage still hangs";

   hosted->Restore();
   DrainIo();
   DrainIo();
   EXPECT_FALSE(datastore->IsLocked());
   EXPECT_FALSE(Pending(datastore));
   EXPECT_EQ(1, releases());
}

// Storage that is lost fails the proof on the open file: the slave tells the master it lost the
// lock (with the error) and gives it up.
TEST_F(ClusterHostedDatastoreTest, ASlaveWhoseStorageIsLostTellsTheMasterItLostTheLock) {
   Pass();
   DrainIo();

   hosted->Cut();
   Pass();
   DrainIo();
   std::vector<RecordingConnection::Sent> lost;
   for (const RecordingConnection::Sent &sent : toMaster->SentMessages()) {
      if (sent.type == kLostLockMsg) {
         lost.push_back(sent);
      }
   }
   ASSERT_EQ(1u, lost.size());
   LostLockMsg parsed;
   ASSERT_TRUE(parsed.Parse(lost[0].payload.data(), static_cast<uint32_t>(lost[0].payload.size())));
   EXPECT_EQ(ds, parsed.path);
   EXPECT_NE(0u, parsed.error);
   Pass();
   DrainIo();
   EXPECT_FALSE(datastore->IsLocked());
}
