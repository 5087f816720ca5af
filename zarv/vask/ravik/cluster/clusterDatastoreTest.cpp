// The cluster datastore's lock: the messages' bytes, local acquires over a real directory (against
// another process that holds the file), releases that race an acquire, the slave's and the
// master's sides of a remote acquire, the choice of the host that opens the list, the lock-state
// query and the state dump.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "platform/hostfs/hostfs.h"
#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/writer.h"
#include "tamsk/lib/brask/system/clock.h"
#include "testing/mocks/cluster/fakeClusterManager.h"
#include "testing/mocks/cluster/nullMsgConnection.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"
#include "zarv/common/clusterBytes.h"
#include "zarv/vask/ravik/cluster/clusterDatastore.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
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

uint32_t U32(const std::string &bytes, size_t at) { return GetU32(bytes.data() + at); }

std::string Bytes(MsgLib::Msg &msg) { return std::string(msg.GetBuffer(), msg.GetLength()); }

// Keeps a copy of every message it is sent.
class RecordingConnection : public ClusterMocks::NullMsgConnection {
public:
   void SendMsg(MsgLib::Msg *msg) override {
      std::lock_guard<std::mutex> hold(lock);
      if (failSends) {
         throw Brask::IOException("connection reset");
      }
      sent.push_back(Bytes(*msg));
   }
   std::vector<std::string> Sent() {
      std::lock_guard<std::mutex> hold(lock);
      return sent;
   }
   std::mutex lock;
   std::vector<std::string> sent;
   bool failSends = false;
};

Ref<ClusterSlave> Slave(ClusterManagerServices *manager, const std::string &hostId, const Ref<MsgConnection> &c) {
   Ref<Vask::HostInfo> info(new Vask::HostInfo());
   info->hostId = hostId;
   return Ref<ClusterSlave>(new ClusterSlave(manager, 1, c, Ref<ClusterHostInfo>(new ClusterHostInfo(info)), 1, 0));
}

// Another process that holds the file as the host's file system does: an exclusive flock.
class OtherHolder {
public:
   explicit OtherHolder(const std::string &path) {
      int ready[2];
      if (::pipe(ready) != 0) {
         return;
      }
      _pid = ::fork();
      if (_pid == 0) {
         // Only async-signal-safe calls in the child of a threaded process.
         int fd = ::open(path.c_str(), O_RDWR);
         char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? '1' : '0';
         (void)!::write(ready[1], &ok, 1);
         for (;;) {
            ::pause();
         }
      }
      ::close(ready[1]);
      char ok = '0';
      _holding = ::read(ready[0], &ok, 1) == 1 && ok == '1';
      ::close(ready[0]);
   }
   ~OtherHolder() { Kill(); }
   bool Holding() const { return _holding; }
   void Kill() {
      if (_pid > 0) {
         ::kill(_pid, SIGKILL);
         ::waitpid(_pid, nullptr, 0);
         _pid = -1;
      }
   }

private:
   pid_t _pid = -1;
   bool _holding = false;
};

class ClusterDatastoreTest : public ZarvTesting::AppTest {
protected:
   ClusterDatastoreTest() {
      ds_ = Brask::MakeRef<ClusterDatastore>(*manager_, dir_.path(), ClusterDatastore::kNfs, "");
   }
   ~ClusterDatastoreTest() override { EXPECT_TRUE(manager_->WaitIdle()); }

   std::string AgentDirectory() { return dir_.path() + "/.Tolvar-HA/RAVIK-fd-1"; }
   std::string ListPath() { return AgentDirectory() + "/protectedlist"; }
   void MakeListFile() {
      ::mkdir((dir_.path() + "/.Tolvar-HA").c_str(), 0700);
      ::mkdir(AgentDirectory().c_str(), 0700);
      // An empty list, as a first acquire leaves it.
      char header[ClusterDatastore::kListBlockSize];
      ClusterDatastore::BuildProtectedListHeader(header, 0, 0);
      std::ofstream(ListPath(), std::ios::binary).write(header, sizeof(header));
   }
   // A list that protects these VMs, one slot each.
   void MakeListFile(const std::vector<std::string> &vms) {
      ::mkdir((dir_.path() + "/.Tolvar-HA").c_str(), 0700);
      ::mkdir(AgentDirectory().c_str(), 0700);
      std::vector<char> bytes(ClusterDatastore::kListBlockSize * (vms.size() + 1));
      ClusterDatastore::BuildProtectedListHeader(bytes.data(), 1, static_cast<uint32_t>(vms.size()));
      for (size_t i = 0; i < vms.size(); ++i) {
         VmProtectionState state;
         state.cfgPath = vms[i];
         state.isProtected = true;
         ClusterDatastore::BuildSlotRecord(bytes.data() + ClusterDatastore::kListBlockSize * (i + 1), &vms[i], &state);
      }
      std::ofstream(ListPath(), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
   }
   void Check() {
      std::set<std::string> a, b, c, d;
      ds_->CheckMasterDatastore(a, b, c, d);
   }
   std::vector<uint32_t> States() {
      std::vector<uint32_t> states;
      for (const auto &change : manager_->Copy(manager_->lockChanges)) {
         states.push_back(change.state);
      }
      return states;
   }
   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(capture_, level, "Cluster"); }
   bool Logged(int level, const std::string &text) {
      std::vector<std::string> lines = Lines(level);
      return std::find(lines.begin(), lines.end(), text) != lines.end();
   }
   size_t Count(int level, const std::string &text) {
      std::vector<std::string> lines = Lines(level);
      return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
   }
   uint32_t LockState() {
      std::atomic<uint32_t> state{99};
      ds_->CheckIfLocked([&](const std::string &, ClusterManager::LockState s) { state.store(s); });
      EXPECT_TRUE(manager_->WaitIdle());
      return state.load();
   }
   void Release(bool notifyPeer) {
      ZarvMutexHold hold(ds_->GetLock());
      ds_->ReleaseDatastoreLocked(notifyPeer);
   }

   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   Brask::System::ScopedClock useClock_{clock_};
   TempDir dir_;
   Ref<ClusterMocks::FakeClusterManager> manager_{Brask::MakeRef<ClusterMocks::FakeClusterManager>()};
   Ref<ClusterDatastore> ds_;
   Brask::Service::LogCapture capture_{{"Cluster"}};
};

// --- Messages ---------------------------------------------------------------------------------

TEST_F(ClusterDatastoreTest, MessagesHaveTheirFixedLayouts) {
   const std::string path = "/dunmar/volumes/ds1";
   AcquireDatastoreMsg acquire;
   acquire.instanceId = 0x01020304;
   acquire.onlyIfProtectedList = true;
   acquire.retry = true;
   acquire.path = path;
   std::string b19 = Bytes(*acquire.Build());
   ASSERT_EQ(b19.size(), 532u);
   EXPECT_EQ(U32(b19, 0), 532u);
   EXPECT_EQ(U32(b19, 4), 19u);
   EXPECT_EQ(U32(b19, 8), 0x01020304u);
   EXPECT_EQ(b19[12], 1);
   EXPECT_EQ(b19[13], 1);
   EXPECT_EQ(b19.substr(14, path.size()), path);
   EXPECT_EQ(b19[14 + path.size()], 0) << "no terminating byte beyond the path, only zeros";
   EXPECT_EQ(U32(b19, 528), path.size());

   DatastoreReleasedMsg released;
   released.instanceId = 7;
   released.path = path;
   std::string b18 = Bytes(*released.Build());
   ASSERT_EQ(b18.size(), 528u);
   EXPECT_EQ(U32(b18, 4), 18u);
   EXPECT_EQ(U32(b18, 8), 7u);
   EXPECT_EQ(b18.substr(12, path.size()), path);
   EXPECT_EQ(U32(b18, 524), path.size());

   AcquireDatastoreReply reply;
   reply.status = kAcquireBusy;
   reply.error = 16;
   reply.version = 0x1122334455667788ULL;
   reply.path = path;
   std::string b20 = Bytes(*reply.Build());
   ASSERT_EQ(b20.size(), 544u);
   EXPECT_EQ(U32(b20, 4), 20u);
   EXPECT_EQ(U32(b20, 8), 3u);
   EXPECT_EQ(U32(b20, 12), 16u);
   EXPECT_EQ(U32(b20, 16), 0x55667788u);
   EXPECT_EQ(U32(b20, 20), 0x11223344u);
   EXPECT_EQ(b20.substr(24, path.size()), path);
   EXPECT_EQ(U32(b20, 536), path.size());
   EXPECT_EQ(U32(b20, 540), 0u);

   // Read back, and refused with a path length over 512 or a body of the wrong size.
   Ref<MsgLib::Msg> msg = acquire.Build();
   AcquireDatastoreMsg parsed;
   ASSERT_TRUE(parsed.Parse(msg->GetBody(), msg->GetBodyLength()));
   EXPECT_EQ(parsed.instanceId, 0x01020304u);
   EXPECT_TRUE(parsed.onlyIfProtectedList && parsed.retry);
   EXPECT_EQ(parsed.path, path);
   uint32_t tooLong = htole32(513);
   std::memcpy(msg->GetBuffer() + 528, &tooLong, 4);
   EXPECT_FALSE(parsed.Parse(msg->GetBody(), msg->GetBodyLength()));

   Ref<MsgLib::Msg> replyMsg = reply.Build();
   AcquireDatastoreReply parsedReply;
   ASSERT_TRUE(parsedReply.Parse(replyMsg->GetBody(), replyMsg->GetBodyLength()));
   EXPECT_EQ(parsedReply.version, reply.version);
   uint32_t oneSlot = htole32(1);
   std::memcpy(replyMsg->GetBuffer() + 540, &oneSlot, 4);
   EXPECT_FALSE(parsedReply.Parse(replyMsg->GetBody(), replyMsg->GetBodyLength()));
   EXPECT_TRUE(Logged(kLogError, "Size mismatch 536 != 1232"));
}

// --- Local acquires -------------------------------------------------------------------------------

TEST_F(ClusterDatastoreTest, AnotherProcessHoldingTheListKeepsTheLockUntilItDies) {
   ZarvTesting::ScopedSetting create("ravik.acquireOnlyIfProtectedList", "false");
   MakeListFile();
   OtherHolder other(ListPath());
   ASSERT_TRUE(other.Holding());
   EXPECT_EQ(LockState(), ClusterManager::kLockedByOtherHost);

   ds_->SetMountedLocally(true, true);
   Check();
   ASSERT_TRUE(manager_->WaitIdle());
   EXPECT_EQ(States(), std::vector<uint32_t>{ClusterManager::kLockedByOtherHost});
   // Another host holding the list is told, but it is no failure of this one.
   EXPECT_TRUE(Logged(kLogWarning, "open(" + ListPath() + ") failed: " + Brask::SystemErrorText(EBUSY)));
   EXPECT_FALSE(Logged(kLogError, "open(" + ListPath() + ") failed: " + Brask::SystemErrorText(EBUSY)));
   EXPECT_FALSE(ds_->IsLocked());

   other.Kill();
   clock_.Advance(30 * kSecond - 1);
   Check();
   ASSERT_TRUE(manager_->WaitIdle());
   EXPECT_EQ(States().size(), 1u) << "no attempt before the retry time";
   clock_.Advance(1);
   Check();
   ASSERT_TRUE(manager_->WaitIdle());
   EXPECT_EQ(States(), (std::vector<uint32_t>{ClusterManager::kLockedByOtherHost, ClusterManager::kLockedByThisHost}));
   EXPECT_TRUE(Logged(kLogVerbose, "Acquired datastore " + ListPath()));
   EXPECT_TRUE(ds_->IsLocked());
   EXPECT_EQ(LockState(), ClusterManager::kLockedByThisHost);

   // The update pass found the list empty: the next check gives the lock up and closes the file.
   Check();
   ASSERT_TRUE(manager_->WaitIdle());
   EXPECT_TRUE(
      Logged(kLogVerbose, "Unlocking datastore " + dir_.path() + " since no remaining or pending protected vms"));
   EXPECT_FALSE(ds_->IsLocked());
   EXPECT_EQ(States().back(), ClusterManager::kUnlocked);
   EXPECT_EQ(LockState(), ClusterManager::kUnlocked);
   // The failed attempt and the release each told the inventory.
   EXPECT_EQ(manager_->Copy(manager_->unlockedLocally), (std::vector<std::string>{dir_.path(), dir_.path()}));
}

TEST_F(ClusterDatastoreTest, WithoutAnAgentDirectoryOnlyAPendingListStartsAnotherAttempt) {
   ds_->SetMountedLocally(true, true);
   Check();
   ASSERT_TRUE(manager_->WaitIdle());
   EXPECT_EQ(States(), std::vector<uint32_t>{ClusterManager::kLockNone});
   EXPECT_TRUE(ds_->IsUnlockRequested());
   struct stat record;
   EXPECT_NE(::stat((dir_.path() + "/.Tolvar-HA").c_str(), &record), 0) << "nothing is made";

   clock_.Advance(600 * kSecond);
   Check();
   ASSERT_TRUE(manager_->WaitIdle());
   EXPECT_EQ(States().size(), 1u) << "no timed retry";

   Ref<DovcProtectList> empty(new DovcProtectList());
   ds_->NewDovcProtectList(empty.GetPtr());
   Check();
   ASSERT_TRUE(manager_->WaitIdle());
   EXPECT_EQ(States().size(), 1u) << "a list that names no VM starts nothing";

   Ref<DovcProtectList> wanted(new DovcProtectList());
   wanted->vms["[ds1] vm-42/vm-42.vmx"] = true;
   ds_->NewDovcProtectList(wanted.GetPtr());
   Check();
   ASSERT_TRUE(manager_->WaitIdle());
   EXPECT_EQ(States(), (std::vector<uint32_t>{ClusterManager::kLockNone, ClusterManager::kLockedByThisHost}));
   EXPECT_EQ(::stat(ListPath().c_str(), &record), 0) << "the list is created for the wanted VMs";
   Release(true);
}

TEST_F(ClusterDatastoreTest, AReleaseDuringALocalAcquireEndsItWithStatusSevenAndDropsTheList) {
   ZarvTesting::ScopedSetting create("ravik.acquireOnlyIfProtectedList", "false");
   ds_->SetMountedLocally(true, true);
   manager_->Hold(true);
   Check();
   ASSERT_EQ(manager_->HeldCount(), 1u);
   Release(true);
   EXPECT_TRUE(Logged(kLogInfo, "Deferring release of " + dir_.path() + " while acquire in progress"));
   EXPECT_TRUE(ds_->IsReleasePending());
   manager_->Hold(false);
   EXPECT_GE(manager_->RunHeld(), 1);
   ASSERT_TRUE(manager_->WaitIdle());
   EXPECT_EQ(States(), std::vector<uint32_t>{ClusterManager::kLockError});
   EXPECT_FALSE(ds_->IsLocked());
   EXPECT_FALSE(ds_->IsReleasePending());
   EXPECT_FALSE(ds_->IsAcquiring());
   EXPECT_EQ(LockState(), ClusterManager::kUnlocked) << "the file was closed";
}

TEST_F(ClusterDatastoreTest, TheLockStateQueryTellsWhoHoldsTheFile) {
   EXPECT_EQ(LockState(), ClusterManager::kUnlocked) << "no list file yet";
   EXPECT_TRUE(Logged(kLogVerbose, "Checking if datastore " + dir_.path() + " lock state is 3"));
   MakeListFile();
   EXPECT_EQ(LockState(), ClusterManager::kUnlocked);
   {
      OtherHolder other(ListPath());
      ASSERT_TRUE(other.Holding());
      EXPECT_EQ(LockState(), ClusterManager::kLockedByOtherHost);
   }
   EXPECT_EQ(LockState(), ClusterManager::kUnlocked);

   // A datastore path that is a file: its agent directory cannot be made.
   std::ofstream(dir_.path() + "/file").put('x');
   ds_ = Brask::MakeRef<ClusterDatastore>(*manager_, dir_.path() + "/file", ClusterDatastore::kNfs, "");
   EXPECT_EQ(LockState(), ClusterManager::kLockError);
}

// --- Remote acquires, slave side ---------------------------------------------------------------------

TEST_F(ClusterDatastoreTest, TheSlaveAcquiresForTheMasterAndAnswersTwiceOnlyWithBusy) {
   ZarvTesting::ScopedSetting create("ravik.acquireOnlyIfProtectedList", "false");
   Ref<RecordingConnection> master(Brask::MakeRef<RecordingConnection>());
   master->SetPeerId("host-9");
   manager_->Hold(true);
   std::string path;
   EXPECT_EQ(ds_->BeginRemoteAcquire(41, false, false, master.GetPtr(), path), 0u);
   EXPECT_EQ(ds_->BeginRemoteAcquire(42, false, false, master.GetPtr(), path), 3u) << "already acquiring";
   EXPECT_EQ(path, dir_.path());
   manager_->Hold(false);
   manager_->RunHeld();
   ASSERT_TRUE(manager_->WaitIdle());
   ASSERT_TRUE(ds_->IsLocked());
   EXPECT_EQ(ds_->BeginRemoteAcquire(43, false, false, master.GetPtr(), path), 3u) << "holding";
   std::vector<std::string> sent = master->Sent();
   ASSERT_EQ(sent.size(), 1u);
   EXPECT_EQ(U32(sent[0], 4), 20u);
   EXPECT_EQ(U32(sent[0], 8), 0u) << "acquired";
   EXPECT_TRUE(States().empty()) << "a slave reports to its master, not to its own records";

   // A stale release is ignored; the current one closes the file without answering.
   ds_->ReleasedByPeer(40);
   EXPECT_TRUE(Logged(kLogVerbose, "Instance id mismatch (41 != 40) for datastore " + dir_.path()));
   EXPECT_TRUE(ds_->IsLocked());
   ds_->ReleasedByPeer(41);
   EXPECT_TRUE(Logged(kLogVerbose, "Datastore " + dir_.path() + " was released by the master"));
   EXPECT_FALSE(ds_->IsLocked());
   ASSERT_TRUE(manager_->WaitIdle());
   EXPECT_EQ(master->Sent().size(), 1u);
   EXPECT_EQ(LockState(), ClusterManager::kUnlocked);
}

TEST_F(ClusterDatastoreTest, AReleaseFromTheMasterWhileTheSlaveAcquiresIsDeferred) {
   ZarvTesting::ScopedSetting create("ravik.acquireOnlyIfProtectedList", "false");
   Ref<RecordingConnection> master(Brask::MakeRef<RecordingConnection>());
   manager_->Hold(true);
   std::string path;
   ASSERT_EQ(ds_->BeginRemoteAcquire(5, false, false, master.GetPtr(), path), 0u);
   ds_->ReleasedByPeer(5);
   EXPECT_TRUE(Logged(kLogVerbose, "Datastore " + dir_.path() + " isn't locked"));
   EXPECT_TRUE(Logged(kLogVerbose,
                      "Master released datastore " + dir_.path() + " that we are still acquiring - deferring release"));
   EXPECT_TRUE(ds_->IsReleasePending());
   manager_->Hold(false);
   manager_->RunHeld();
   ASSERT_TRUE(manager_->WaitIdle());
   auto failed = manager_->Copy(manager_->failedAcquires);
   ASSERT_EQ(failed.size(), 1u);
   EXPECT_EQ(failed[0].status, static_cast<uint32_t>(kAcquireReleased));
   EXPECT_EQ(failed[0].master, master.GetPtr());
   EXPECT_FALSE(ds_->IsLocked());
   EXPECT_TRUE(master->Sent().empty());
}

// --- Remote acquires, master side -----------------------------------------------------------------------

class ClusterDatastoreMasterTest : public ClusterDatastoreTest {
protected:
   ClusterDatastoreMasterTest() {
      connectionA_->SetPeerId("host-2");
      connectionB_->SetPeerId("host-3");
   }

   // A datastore of its own mount whose list, naming vm-41, this master wants and has locked.
   // cleared: the lines said before the list file is made are dropped.
   void LockListOfVm41(Ref<DovcProtectList> &wanted, bool cleared = false) {
      ds_ = Brask::MakeRef<ClusterDatastore>(*manager_, dir_.path(), ClusterDatastore::kNfs, "");
      if (cleared) {
         capture_.Clear();
      }
      MakeListFile({"[ds1] vm-41/vm-41.vmx"});
      ds_->SetMountedLocally(true, true);
      wanted = Ref<DovcProtectList>(new DovcProtectList());
      wanted->vms["[ds1] vm-41/vm-41.vmx"] = true;
      ds_->NewDovcProtectList(wanted.GetPtr());
      Check();
      ASSERT_TRUE(manager_->WaitIdle());
      Check();
      ASSERT_TRUE(manager_->WaitIdle());
      ASSERT_TRUE(ds_->IsLocked());
   }
   ~ClusterDatastoreMasterTest() override {
      ds_.Reset();
      slaveA_.Reset();
      slaveB_.Reset();
   }
   bool Select(Ref<ClusterDatastore::RemoteMountHost> &out) {
      ZarvMutexHold hold(ds_->GetLock());
      return ds_->SelectMountHost(out, false);
   }
   void Record(uint32_t error, const Ref<ClusterDatastore::RemoteMountHost> &entry) {
      ZarvMutexHold hold(ds_->GetLock());
      ds_->RecordMountHostIoResult(error, entry.GetPtr());
   }
   // The mount as a cut one shows the datastore: empty, and refusing every create there (until
   // HostFs_ClearErrors).
   void CutMount() { HostFs_InjectError((dir_.path() + "/.Tolvar-HA").c_str(), HOSTFS_CALL_MKDIR, EROFS, -1); }
   std::string Selected() {
      Ref<ClusterDatastore::RemoteMountHost> out;
      if (!Select(out)) {
         return "none";
      }
      return out->slave ? out->slave->GetHostId() : "local";
   }

   Ref<RecordingConnection> connectionA_{Brask::MakeRef<RecordingConnection>()};
   Ref<RecordingConnection> connectionB_{Brask::MakeRef<RecordingConnection>()};
   Ref<ClusterSlave> slaveA_{Slave(manager_.GetPtr(), "host-2", connectionA_)};
   Ref<ClusterSlave> slaveB_{Slave(manager_.GetPtr(), "host-3", connectionB_)};
};

TEST_F(ClusterDatastoreMasterTest, AfterALocalErrorTheLastGoodSlaveOpensTheListUntilTheErrorIsOld) {
   ds_->SetMountedLocally(true, true);
   ds_->AddRemoteMountHost(slaveA_.GetPtr(), true);
   ds_->AddRemoteMountHost(slaveB_.GetPtr(), true);
   EXPECT_EQ(Selected(), "local");
   Record(EIO, ds_->GetMountHost("host-1"));
   // Whichever slave last succeeded is preferred over the mount hosts' order.
   for (const char *id : {"host-2", "host-3", "host-2"}) {
      Record(0, ds_->GetMountHost(id));
      EXPECT_EQ(Selected(), id);
   }
   clock_.Advance(600 * kSecond);
   EXPECT_EQ(Selected(), "host-2") << "not yet older than the time-out";
   clock_.Advance(1);
   EXPECT_EQ(Selected(), "local");
   EXPECT_TRUE(Logged(kLogInfo, "Timing out I/O error on local datastore " + dir_.path()));
}

TEST_F(ClusterDatastoreMasterTest, WithoutAMountHostTheAttemptFailsQuietlyOncePerSeries) {
   Check();
   clock_.Advance(30 * kSecond);
   Check();
   EXPECT_EQ(Count(kLogVerbose, "Didn't find a host - will continue trying for " + dir_.path()), 1u);
   EXPECT_FALSE(ds_->IsAcquiring());
   EXPECT_EQ(manager_->ioItems.load(), 0);

   // An unmounted Pelvo datastore is never reached through a slave.
   ds_ = Brask::MakeRef<ClusterDatastore>(*manager_, dir_.path(), ClusterDatastore::kPelvo, "");
   ds_->AddRemoteMountHost(slaveA_.GetPtr(), true);
   Check();
   EXPECT_TRUE(Logged(kLogInfo, "Pelvo datastore not mounted - no proxy. Awaiting remount"));
   EXPECT_TRUE(connectionA_->Sent().empty());
   EXPECT_EQ(manager_->ioItems.load(), 0);
}

// A new master stands before its slaves have said what they mount: the try that found no host is
// followed by one at the next check once a host that reaches the datastore is known, not an acquire
// period later; one that is known already, or cannot reach it, changes nothing.
TEST_F(ClusterDatastoreMasterTest, ATryThatFoundNoHostIsMadeAgainOnceAHostReachesTheDatastore) {
   Check();
   ASSERT_FALSE(ds_->IsAcquiring());
   clock_.Advance(2 * kSecond);
   ds_->AddRemoteMountHost(slaveB_.GetPtr(), false);
   Check();
   EXPECT_TRUE(connectionB_->Sent().empty()) << "a host that cannot reach it";
   ds_->AddRemoteMountHost(slaveA_.GetPtr(), true);
   Check();
   std::vector<std::string> sent = connectionA_->Sent();
   ASSERT_EQ(sent.size(), 1u) << "asked at the next check";
   EXPECT_EQ(U32(sent[0], 4), 19u);
   ASSERT_TRUE(manager_->WaitIdle());

   // The slave answers that it found nothing: its report again is no reason to try sooner.
   Ref<ProtectedListInfo> none;
   ds_->SlaveDatastoreAcquireComplete(connectionA_.GetPtr(), Vask::Cluster::kAcquireNoList, 0, dir_.path(),
                                      none.GetPtr());
   ds_->AddRemoteMountHost(slaveA_.GetPtr(), true);
   clock_.Advance(2 * kSecond);
   Check();
   EXPECT_EQ(connectionA_->Sent().size(), 1u);
}

TEST_F(ClusterDatastoreMasterTest, ASlaveLocksForTheMasterWhichDumpsTheProxy) {
   ds_->AddRemoteMountHost(slaveA_.GetPtr(), true);
   ds_->SetInstanceIdForTest(0xFFFFFFFFu);
   Check();
   std::vector<std::string> sent = connectionA_->Sent();
   ASSERT_EQ(sent.size(), 1u);
   EXPECT_EQ(U32(sent[0], 4), 19u);
   EXPECT_EQ(U32(sent[0], 8), 0u) << "the instance id wraps";
   EXPECT_EQ(sent[0][12], 1) << "only if a list exists";
   EXPECT_TRUE(ds_->IsAcquiring());

   // A reply from another connection is ignored.
   Ref<ProtectedListInfo> list(new ProtectedListInfo(dir_.path(), Ref<ClusterFileIO::File>()));
   EXPECT_EQ(ds_->SlaveDatastoreAcquireComplete(connectionB_.GetPtr(), 0, 0, dir_.path(), list.GetPtr()), 1u);
   EXPECT_TRUE(Logged(kLogVerbose, "Slave mismatch"));
   EXPECT_EQ(ds_->SlaveDatastoreAcquireComplete(connectionA_.GetPtr(), 0, 0, dir_.path(), list.GetPtr()), 0u);
   EXPECT_EQ(States(), std::vector<uint32_t>{ClusterManager::kLockedByThisHost});
   ASSERT_TRUE(manager_->WaitIdle());

   Ref<Brask::StringWriter> writer = Brask::CreateStringWriter();
   ds_->Dump(*writer, "", true);
   EXPECT_EQ(writer->GetString(), "Datastore @ path " + dir_.path() +
                                     "\n"
                                     "   locked=1 acquiring=0 release=0 lastAcquireTryTime=1000000\n"
                                     "    _ioFailSlave= _ioSuccessSlave=host-2\n"
                                     "   protected list @ " +
                                     dir_.path() +
                                     ":\n"
                                     "      ioCount=0 trackingProtectionChanges=0\n"
                                     "      Proxying datastore through slave host-2\n");

   // A stale release from the slave is ignored; the check releases and tells the slave.
   ds_->ReleasedByPeer(7);
   EXPECT_TRUE(Logged(kLogVerbose, "Instance id mismatch (0 != 7) for datastore " + dir_.path()));
   Check();
   EXPECT_FALSE(ds_->IsLocked());
   sent = connectionA_->Sent();
   ASSERT_EQ(sent.size(), 2u);
   EXPECT_EQ(U32(sent[1], 4), 18u);
   EXPECT_EQ(U32(sent[1], 8), 0u);
   EXPECT_EQ(States().back(), ClusterManager::kUnlocked);
}

TEST_F(ClusterDatastoreMasterTest, AFailedSendOrReplyCountsAsAnAttempt) {
   ds_->AddRemoteMountHost(slaveA_.GetPtr(), true);
   connectionA_->failSends = true;
   Check();
   EXPECT_FALSE(ds_->IsAcquiring());
   bool logged = false;
   for (const std::string &line : Lines(Brask::Service::kLogWarning)) {
      logged = logged || line.rfind("AcquireViaSlave: Exception sending to host-2: ", 0) == 0;
   }
   EXPECT_TRUE(logged);
   connectionA_->failSends = false;
   Check();
   EXPECT_TRUE(connectionA_->Sent().empty()) << "the retry waits";
   clock_.Advance(30 * kSecond);
   Check();
   ASSERT_EQ(connectionA_->Sent().size(), 1u);
   Ref<ProtectedListInfo> none;
   EXPECT_EQ(
      ds_->SlaveDatastoreAcquireComplete(connectionA_.GetPtr(), kAcquireOpenFailed, EBUSY, dir_.path(), none.GetPtr()),
      static_cast<uint32_t>(kAcquireOpenFailed));
   EXPECT_EQ(States(), std::vector<uint32_t>{ClusterManager::kLockedByOtherHost});
   EXPECT_FALSE(ds_->IsAcquiring());
   // The list is held elsewhere, which the slave reached: no failure of the slave's.
   EXPECT_EQ(ds_->GetMountHost("host-2")->ioErr, 0u);
}

// A master of one side of a partition found the list held by the other side's master; after the
// heal it stays master, and once the other host lets the list go it takes it itself at its next
// try, not through a slave that joined it (which could go away with the list). That it holds none
// meanwhile is said once.
TEST_F(ClusterDatastoreMasterTest, AfterAnotherHostHeldTheListTheMasterTakesItItselfOnceItIsLetGo) {
   ZarvTesting::ScopedSetting create("ravik.acquireOnlyIfProtectedList", "false");
   MakeListFile();
   OtherHolder other(ListPath());
   ASSERT_TRUE(other.Holding());
   ds_->SetMountedLocally(true, true);
   const std::string refused = "open(" + ListPath() + ") failed: " + Brask::SystemErrorText(EBUSY);
   const std::string lapse =
      "No lock of datastore " + dir_.path() + " is held: its VMs stay unprotected until it is acquired";
   for (int attempt = 0; attempt < 2; ++attempt) {
      Check();
      ASSERT_TRUE(manager_->WaitIdle());
      clock_.Advance(30 * kSecond);
   }
   EXPECT_EQ(States(), (std::vector<uint32_t>{ClusterManager::kLockedByOtherHost, ClusterManager::kLockedByOtherHost}));
   EXPECT_EQ(Count(kLogWarning, lapse), 1u);
   EXPECT_EQ(Count(kLogWarning, refused), 1u) << "the repeats are traced only";
   EXPECT_EQ(Count(kLogVerbose, refused), 1u);

   ds_->AddRemoteMountHost(slaveA_.GetPtr(), true);
   other.Kill();
   Check();
   ASSERT_TRUE(manager_->WaitIdle());
   EXPECT_TRUE(connectionA_->Sent().empty()) << "not through the slave";
   EXPECT_TRUE(ds_->IsLocked());
   EXPECT_EQ(LockState(), ClusterManager::kLockedByThisHost);
   EXPECT_TRUE(Logged(kLogInfo, "Datastore " + dir_.path() + " is locked again"));
   EXPECT_EQ(Count(kLogWarning, lapse), 1u);
   Release(true);
}

// The master's own lock proved lost (the list's I/O fails as the file system fails a lapsed holder's)
// says nothing of the datastore: once the lock is free again the master holds the list on the
// acquire period, not after the rest of a failing disk; it says at once that it holds none.
TEST_F(ClusterDatastoreMasterTest, AfterItsLockIsLostTheMasterTakesTheListAgainOnTheAcquirePeriod) {
   MakeListFile();
   ds_->SetMountedLocally(true, true);
   Ref<DovcProtectList> wanted(new DovcProtectList());
   wanted->vms["[ds1] vm-42/vm-42.vmx"] = true;
   ds_->NewDovcProtectList(wanted.GetPtr());
   Check();
   ASSERT_TRUE(manager_->WaitIdle());
   ASSERT_TRUE(ds_->IsLocked());
   const std::string lapse =
      "No lock of datastore " + dir_.path() + " is held: its VMs stay unprotected until it is acquired";

   HostFs_InjectError(ListPath().c_str(), HOSTFS_CALL_IO, EIO, -1);
   clock_.Advance(30 * kSecond);
   Check();
   ASSERT_TRUE(manager_->WaitIdle());
   HostFs_ClearErrors();
   EXPECT_TRUE(Logged(kLogVerbose, "Couldn't verify lock for " + dir_.path()));
   EXPECT_FALSE(ds_->IsLocked());
   EXPECT_EQ(Count(kLogWarning, lapse), 1u);

   clock_.Advance(29 * kSecond);
   Check();
   ASSERT_TRUE(manager_->WaitIdle());
   EXPECT_FALSE(ds_->IsLocked()) << "the next attempt waits the acquire period";
   clock_.Advance(1 * kSecond);
   Check();
   ASSERT_TRUE(manager_->WaitIdle());
   EXPECT_TRUE(ds_->IsLocked());
   EXPECT_EQ(LockState(), ClusterManager::kLockedByThisHost);
   EXPECT_TRUE(Logged(kLogInfo, "Datastore " + dir_.path() + " is locked again"));
   EXPECT_EQ(Count(kLogWarning, lapse), 1u);
   Release(true);
}

// The master lost its lock while it was stopped; the host that took the list meanwhile steps down
// for it and lets the list go only once it follows it, saying so (message 18 of instance 0): the
// master takes the list at once, not an acquire period after its failed I/O, when a cut-off host's
// periodic try would find it free. The same word from a host while this one is no master, or a
// disk that fails, changes nothing.
TEST_F(ClusterDatastoreMasterTest, AMasterThatLostItsLockTakesTheListAtOnceWhenTheHostHoldingItLetsItGo) {
   struct Case {
      const char *name;
      bool lockLost;  // else one call fails on a disk that goes on working
      bool atMaster;
      bool takenAtOnce;
      bool heardFirst = false;  // the word comes before this master's I/O meets the lost lock
   } cases[] = {
      {"lost lock, at the master", true, true, true},
      {"lost lock, not master", true, false, false},
      {"failing disk, at the master", false, true, false},
      {"lost lock, heard before it is found", true, true, true, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Ref<DovcProtectList> wanted;
      ASSERT_NO_FATAL_FAILURE(LockListOfVm41(wanted));

      if (c.lockLost) {
         // The verification meets it, as at a resume.
         HostFs_InjectError(ListPath().c_str(), HOSTFS_CALL_IO, EIO, -1);
         clock_.Advance(30 * kSecond);
         if (c.heardFirst) {
            EXPECT_FALSE(ds_->ReleasedByPeer(0, connectionA_.GetPtr(), c.atMaster)) << "nothing to try for yet";
            EXPECT_TRUE(ds_->IsLocked()) << "held until its own I/O fails";
         }
      } else {
         // The sync of a protect fails once; the lock still stands.
         Ref<DovcProtectList> more(new DovcProtectList());
         more->vms = wanted->vms;
         more->vms["[ds1] vm-42/vm-42.vmx"] = true;
         ds_->NewDovcProtectList(more.GetPtr());
         HostFs_InjectErrorAfter(ListPath().c_str(), HOSTFS_CALL_IO, EIO, 1, 4);
      }
      Check();
      ASSERT_TRUE(manager_->WaitIdle());
      HostFs_ClearErrors();
      ASSERT_FALSE(ds_->IsLocked());
      if (!c.heardFirst) {
         // Another host holds the list meanwhile, as the master the others followed did.
         OtherHolder other(ListPath());
         ASSERT_TRUE(other.Holding());
         ds_->AddRemoteMountHost(slaveA_.GetPtr(), true);
         clock_.Advance(5 * kSecond);
         Check();
         ASSERT_TRUE(manager_->WaitIdle());
         EXPECT_FALSE(ds_->IsLocked());
      }
      if (!c.heardFirst) {
         // The master's datastores are checked at once on that word, not at the next check.
         EXPECT_EQ(ds_->ReleasedByPeer(0, connectionA_.GetPtr(), c.atMaster), c.atMaster);
      }
      clock_.Advance(1 * kSecond);
      Check();
      ASSERT_TRUE(manager_->WaitIdle());
      EXPECT_EQ(ds_->IsLocked(), c.takenAtOnce);
      EXPECT_TRUE(connectionA_->Sent().empty()) << "opened at the own mount";
      if (c.takenAtOnce) {
         EXPECT_TRUE(Logged(kLogInfo, "Host host-2 let datastore " + dir_.path() +
                                         " go for this master - acquiring it " +
                                         (c.heardFirst ? "again once its own lock is found lost" : "now")));
         Release(true);
      }
      ASSERT_TRUE(manager_->WaitIdle());
      clock_.Advance(600 * kSecond);
   }
}

// A master that steps down keeps its list open, the lock with it, until it follows the new master:
// then it closes the file and only after that tells the master. Master again instead, it takes the
// list from the kept file; neither, it lets the list go after a lock I/O time-out.
TEST_F(ClusterDatastoreMasterTest, AMasterSteppingDownKeepsItsListUntilItFollowsTheNewMaster) {
   enum class Then { kFollows, kMasterAgain, kNeither };
   for (const Then then : {Then::kFollows, Then::kMasterAgain, Then::kNeither}) {
      SCOPED_TRACE(static_cast<int>(then));
      ds_ = Brask::MakeRef<ClusterDatastore>(*manager_, dir_.path(), ClusterDatastore::kNfs, "");
      const size_t sentBefore = connectionA_->Sent().size();
      capture_.Clear();
      MakeListFile({"[ds1] vm-41/vm-41.vmx"});
      ds_->SetMountedLocally(true, true);
      Ref<DovcProtectList> wanted(new DovcProtectList());
      wanted->vms["[ds1] vm-41/vm-41.vmx"] = true;
      ds_->NewDovcProtectList(wanted.GetPtr());
      Check();
      ASSERT_TRUE(manager_->WaitIdle());
      ASSERT_TRUE(ds_->IsLocked());

      ds_->ResetMountHosts(true);
      ASSERT_TRUE(manager_->WaitIdle());
      EXPECT_FALSE(ds_->IsLocked());
      EXPECT_TRUE(ds_->HasParkedListForTest());
      EXPECT_FALSE(OtherHolder(ListPath()).Holding()) << "the lock stays with this host";
      switch (then) {
      case Then::kFollows: {
         ds_->ResetMountHosts(false, connectionA_);
         ASSERT_TRUE(manager_->WaitIdle());
         EXPECT_FALSE(ds_->HasParkedListForTest());
         EXPECT_TRUE(OtherHolder(ListPath()).Holding());
         const std::vector<std::string> sent = connectionA_->Sent();
         ASSERT_EQ(sent.size(), sentBefore + 1);
         EXPECT_EQ(U32(sent.back(), 4), 18u);
         EXPECT_EQ(U32(sent.back(), 8), 0u) << "the instance of a list let go for the new master";
         EXPECT_EQ(sent.back().substr(12, dir_.path().size()), dir_.path());
         break;
      }
      case Then::kMasterAgain:
         ds_->ResetMountHosts();  // on to candidate, then master
         Check();
         ASSERT_TRUE(manager_->WaitIdle());
         EXPECT_TRUE(ds_->IsLocked());
         EXPECT_FALSE(ds_->HasParkedListForTest());
         EXPECT_TRUE(Logged(kLogVerbose,
                            "Taking the list of datastore " + dir_.path() + " kept open since this host stepped down"));
         Release(true);
         break;
      case Then::kNeither:
         clock_.Advance(9 * kSecond);
         ds_->CheckNonMasterDatastore();
         ASSERT_TRUE(manager_->WaitIdle());
         EXPECT_TRUE(ds_->HasParkedListForTest());
         clock_.Advance(1 * kSecond);
         ds_->CheckNonMasterDatastore();
         ASSERT_TRUE(manager_->WaitIdle());
         EXPECT_FALSE(ds_->HasParkedListForTest());
         EXPECT_TRUE(OtherHolder(ListPath()).Holding());
         EXPECT_EQ(connectionA_->Sent().size(), sentBefore);
         break;
      }
      ASSERT_TRUE(manager_->WaitIdle());
      clock_.Advance(600 * kSecond);
   }
}

// Whichever call on the list's descriptor meets the lost lock first, the lock is what failed, not
// the disk: the list comes back on the acquire period, and the master says that it holds none when
// it lets the list go. A disk that fails one call while the lock holds still rests the I/O time.
TEST_F(ClusterDatastoreMasterTest, ALostLockMetFirstByTheUpdatePassRestsOnlyTheAcquirePeriod) {
   const std::string lapse =
      "No lock of datastore " + dir_.path() + " is held: its VMs stay unprotected until it is acquired";
   struct Case {
      const char *name;
      int skip;  // the calls of the pass that pass before the first failing one
      bool lockLost;  // every later call fails too, as the file system fails a lapsed holder
      std::string line;  // what the pass says of the failing call
      int level;
      int64_t rest;
   } cases[] = {
      {"slot seek", 0, true,
       "Failed to seek to 2048 on protectedList file @ " + dir_.path() + ": " + Brask::SystemErrorText(EIO), kLogError,
       30},
      {"header write", 3, true, "Failed to write header for datastore " + dir_.path() + " - releasing datastore",
       kLogWarning, 30},
      {"fsync", 4, true, "Failed to sync protected list for datastore " + dir_.path() + " - releasing datastore",
       kLogWarning, 30},
      {"fsync of a failing disk", 4, false,
       "Failed to sync protected list for datastore " + dir_.path() + " - releasing datastore", kLogWarning, 60},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Ref<DovcProtectList> wanted;
      ASSERT_NO_FATAL_FAILURE(LockListOfVm41(wanted, true));

      // A protect of a VM new to the list: a slot write (seek, write), the header (seek, write), a sync.
      Ref<DovcProtectList> more(new DovcProtectList());
      more->vms = wanted->vms;
      more->vms["[ds1] vm-42/vm-42.vmx"] = true;
      ds_->NewDovcProtectList(more.GetPtr());
      HostFs_InjectErrorAfter(ListPath().c_str(), HOSTFS_CALL_IO, EIO, c.lockLost ? -1 : 1, c.skip);
      Check();
      ASSERT_TRUE(manager_->WaitIdle());
      HostFs_ClearErrors();
      EXPECT_TRUE(Logged(c.level, c.line));
      EXPECT_FALSE(ds_->IsLocked());
      EXPECT_EQ(Count(kLogWarning, lapse), c.lockLost ? 1u : 0u) << "said at the release";

      clock_.Advance(c.rest * kSecond - 1);
      Check();
      ASSERT_TRUE(manager_->WaitIdle());
      EXPECT_FALSE(ds_->IsLocked()) << "the next attempt waits " << c.rest << " s";
      clock_.Advance(1);
      Check();
      ASSERT_TRUE(manager_->WaitIdle());
      EXPECT_TRUE(ds_->IsLocked());
      EXPECT_LE(Count(kLogWarning, lapse), 1u);
      Release(true);
      ASSERT_TRUE(manager_->WaitIdle());
      clock_.Advance(600 * kSecond);
   }
}

// A new master stands and its slaves say what they mount before it first looks at a fresh
// datastore, which holds no list yet (the heartbeats may have made the agent directory): its own
// mount lets the list be made, so it holds the list itself once a VM there is protected and asks no
// slave, which could go away with it. Only a mount that refuses the create sends it to a slave.
TEST_F(ClusterDatastoreMasterTest, AFreshDatastoreIsHeldAtTheOwnMountWhereItLetsTheListBeMade) {
   const std::string asking = "No list of datastore " + dir_.path() + " shows at the local mount - asking host host-2";
   struct Case {
      const char *name;
      bool agentDirectory;  // made beforehand, as a host's heartbeat file makes it
      const char *refused;  // the path whose create the mount refuses (EROFS), or none
      bool held;
   } cases[] = {
      {"no agent directory yet", false, nullptr, true},
      {"agent directory without a list", true, nullptr, true},
      {"the agent directory refused", false, "/.Tolvar-HA", false},
      {"the list's file refused", true, "/.Tolvar-HA/RAVIK-fd-1/protectedlist_probe-host-1", false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      ds_ = Brask::MakeRef<ClusterDatastore>(*manager_, dir_.path(), ClusterDatastore::kNfs, "");
      capture_.Clear();
      {
         std::lock_guard<std::mutex> hold(connectionA_->lock);
         connectionA_->sent.clear();
      }
      std::filesystem::remove_all(dir_.path() + "/.Tolvar-HA");
      if (c.agentDirectory) {
         std::filesystem::create_directories(AgentDirectory());
      }
      if (c.refused != nullptr) {
         HostFs_InjectError((dir_.path() + c.refused).c_str(), HOSTFS_CALL_MKDIR | HOSTFS_CALL_OPEN, EROFS, -1);
      }
      ds_->SetMountedLocally(true, true);
      ds_->AddRemoteMountHost(slaveA_.GetPtr(), true);
      Check();
      ASSERT_TRUE(manager_->WaitIdle());
      EXPECT_EQ(Logged(kLogInfo, asking), !c.held);
      EXPECT_EQ(ds_->IsUnlockRequested(), c.held) << "a fresh datastore waits for a VM to protect";
      struct stat record;
      EXPECT_NE(::stat(ListPath().c_str(), &record), 0) << "no list before a VM is protected";

      Ref<DovcProtectList> wanted(new DovcProtectList());
      wanted->vms["[ds1] vm-42/vm-42.vmx"] = true;
      ds_->NewDovcProtectList(wanted.GetPtr());
      Check();
      ASSERT_TRUE(manager_->WaitIdle());
      std::vector<std::string> sent = connectionA_->Sent();
      if (c.held) {
         EXPECT_TRUE(sent.empty()) << "no slave is asked";
         EXPECT_TRUE(ds_->IsLocked());
         EXPECT_EQ(LockState(), ClusterManager::kLockedByThisHost) << "the file is open here";
         EXPECT_EQ(::stat(ListPath().c_str(), &record), 0);
         EXPECT_NE(::stat((ListPath() + "_probe-host-1").c_str(), &record), 0) << "the create's trial leaves nothing";
         Release(true);
      } else {
         ASSERT_EQ(sent.size(), 1u) << "the slave is asked";
         EXPECT_EQ(U32(sent[0], 4), 19u);
         EXPECT_FALSE(ds_->IsLocked());
      }
      HostFs_ClearErrors();
      ASSERT_TRUE(manager_->WaitIdle());
   }
}

// A new master whose own mount shows no agent directory and refuses its create (cut or read-only)
// takes the list through a slave that mounts the datastore, and at its own mount once the
// directory is back.
TEST_F(ClusterDatastoreMasterTest, ANewMasterWhoseMountShowsNothingTakesTheListThroughASlave) {
   ds_->SetMountedLocally(true, true);
   ds_->AddRemoteMountHost(slaveA_.GetPtr(), true);
   CutMount();
   Check();
   ASSERT_TRUE(manager_->WaitIdle());
   EXPECT_FALSE(ds_->IsUnlockRequested());
   EXPECT_TRUE(
      Logged(kLogInfo, "No list of datastore " + dir_.path() + " shows at the local mount - asking host host-2"));
   Check();
   std::vector<std::string> sent = connectionA_->Sent();
   ASSERT_EQ(sent.size(), 1u) << "asked at once";
   EXPECT_EQ(U32(sent[0], 4), 19u);
   EXPECT_EQ(sent[0][12], 1) << "only if a list exists";

   Ref<ProtectedListInfo> list(new ProtectedListInfo(dir_.path(), Ref<ClusterFileIO::File>()));
   const std::string vm = "[ds1] vm-42/vm-42.vmx";
   Ref<VmProtectionState> state(new VmProtectionState());
   state->cfgPath = vm;
   state->isProtected = true;
   list->entries.push_back(state);
   list->pathToIndex[vm] = 0;
   EXPECT_EQ(ds_->SlaveDatastoreAcquireComplete(connectionA_.GetPtr(), 0, 0, dir_.path(), list.GetPtr()), 0u);
   ASSERT_TRUE(manager_->WaitIdle());
   EXPECT_TRUE(ds_->IsLocked());
   EXPECT_EQ(States().back(), ClusterManager::kLockedByThisHost);

   // While the own mount still shows nothing, the slave keeps the list.
   clock_.Advance(30 * kSecond);
   Check();
   ASSERT_TRUE(manager_->WaitIdle());
   EXPECT_EQ(connectionA_->Sent().size(), 1u);
   EXPECT_TRUE(ds_->IsLocked());

   // The directory is back: within one acquire period the list is held at the own mount.
   HostFs_ClearErrors();
   MakeListFile({vm});
   clock_.Advance(30 * kSecond);
   Check();
   ASSERT_TRUE(manager_->WaitIdle());
   sent = connectionA_->Sent();
   ASSERT_EQ(sent.size(), 2u);
   EXPECT_EQ(U32(sent[1], 4), 18u) << "the slave lets the file go";
   Check();
   ASSERT_TRUE(manager_->WaitIdle());
   ASSERT_TRUE(ds_->IsLocked());
   EXPECT_EQ(LockState(), ClusterManager::kLockedByThisHost) << "the file is open here";
   EXPECT_EQ(ds_->GetProtectedListInfo()->pathToIndex.count(vm), 1u);
   Release(true);
}

// A mount that showed no list still shows the heartbeat files: the slaves' heartbeats are read there,
// never through a slave, which may be the very one that stopped answering.
TEST_F(ClusterDatastoreMasterTest, AMountThatShowedNoListStillReadsTheSlavesHeartbeats) {
   ds_->SetMountedLocally(true, true);
   ds_->AddRemoteMountHost(slaveA_.GetPtr(), true);
   CutMount();
   Check();
   ASSERT_TRUE(manager_->WaitIdle());
   ASSERT_TRUE(
      Logged(kLogInfo, "No list of datastore " + dir_.path() + " shows at the local mount - asking host host-2"));
   const size_t asked = connectionA_->Sent().size();
   ds_->StartHBDatastoreChecking(slaveA_.GetPtr());
   ds_->CheckSlaveHeartbeats(static_cast<uint64_t>(Brask::System::GetMonotonicMicros()));
   ASSERT_TRUE(manager_->WaitIdle());
   EXPECT_TRUE(Logged(kLogVerbose, "Checking heartbeat datastore " + dir_.path() + " on localhost"));
   EXPECT_EQ(connectionA_->Sent().size(), asked) << "no read through host-2";
   ds_->StopHBDatastoreChecking(slaveA_.GetPtr());
   HostFs_ClearErrors();
}

// A master that held protected VMs on a datastore whose mount then shows nothing, with no other host
// that mounts it, looks again on the acquire period and takes the list once the directory is back.
TEST_F(ClusterDatastoreMasterTest, AMasterThatHeldProtectedVmsLooksAgainWhileItsMountShowsNothing) {
   const std::string vm = "[ds1] vm-42/vm-42.vmx";
   const std::string lapse =
      "No lock of datastore " + dir_.path() + " is held: its VMs stay unprotected until it is acquired";
   MakeListFile({vm});
   ds_->SetMountedLocally(true, true);
   Check();
   ASSERT_TRUE(manager_->WaitIdle());
   ASSERT_TRUE(ds_->IsLocked());

   // The lock goes with the mount; the mount shows nothing from then on.
   HostFs_InjectError(ListPath().c_str(), HOSTFS_CALL_IO, EIO, -1);
   clock_.Advance(30 * kSecond);
   Check();
   ASSERT_TRUE(manager_->WaitIdle());
   HostFs_ClearErrors();
   ASSERT_FALSE(ds_->IsLocked());
   const std::string aside = dir_.path() + "/aside";
   ASSERT_EQ(::rename((dir_.path() + "/.Tolvar-HA").c_str(), aside.c_str()), 0);
   for (int period = 0; period < 3; ++period) {
      clock_.Advance(30 * kSecond);
      Check();
      ASSERT_TRUE(manager_->WaitIdle());
      EXPECT_FALSE(ds_->IsLocked());
      EXPECT_FALSE(ds_->IsUnlockRequested());
   }
   EXPECT_EQ(Count(kLogInfo, "No protectedList for datastore " + dir_.path()), 3u) << "looked at each period";
   EXPECT_EQ(Count(kLogWarning, lapse), 1u);

   ASSERT_EQ(::rename(aside.c_str(), (dir_.path() + "/.Tolvar-HA").c_str()), 0);
   clock_.Advance(30 * kSecond);
   Check();
   ASSERT_TRUE(manager_->WaitIdle());
   EXPECT_TRUE(ds_->IsLocked());
   EXPECT_TRUE(Logged(kLogInfo, "Datastore " + dir_.path() + " is locked again"));
   Release(true);
}

}  // namespace
