// The main loop's roles in one process: the election's changes are queued by hand, slaves connect
// through recording connections, and the test drives the passes (or lets the loop run on a
// simulated clock).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tamsk/lib/brask/system/clock.h"
#include "vask/vaskTypes.h"
#include "zarv/common/agentUtil.h"
#include "zarv/common/earlyInit.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/cluster/clusterDatastore.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterMainLoopTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterSettings.h"
#include "zarv/vask/ravik/cluster/clusterSlave.h"
#include "zarv/vask/ravik/cluster/dunmarUtils.h"

namespace {

using namespace Vask::Cluster;
using namespace ClusterTesting;
using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using testing::ElementsAre;
using ZarvTesting::Eventually;
using S = std::vector<std::string>;

constexpr uint32_t kMaster = ClusterElection::kMaster;

TEST_F(MainLoopTest, AMasterAdmitsItsSlavesTellsTheInventoryBeforeEachConfirmAndAnnouncesThem) {
   StartAgent();
   Change(kMaster, 7);
   Pass();
   Ref<RecordingConnection> b = Connect("host-2");
   Ref<RecordingConnection> c = Connect("host-3");
   S callsAtConfirm;
   b->onSend = [&](MsgLib::Msg *) { callsAtConfirm = factory_->Calls(); };
   Pass();
   EXPECT_EQ(1u, Count(kLogInfo, "Am now master"));
   EXPECT_EQ(2u, Slaves().size());
   EXPECT_EQ(1u, Count(kLogInfo, "curState 6 lastState <unset>"));
   EXPECT_THAT(factory_->Calls(), ElementsAre("cluster 3", "slave host-2 0", "slave host-3 0"));
   EXPECT_THAT(callsAtConfirm, ElementsAre("cluster 3", "slave host-2 0")) << "the inventory first, then the confirm";
   EXPECT_THAT(b->SentTypes(), ElementsAre(1u));
   EXPECT_EQ("", b->SentMessages()[0].payload) << "a confirm is its header alone";
   EXPECT_THAT(c->SentTypes(), ElementsAre(1u));
   EXPECT_EQ(2u, Slaves().size());

   ASSERT_TRUE(Settled());
   std::vector<Vask::Notifications::CompleteClusterState> states = states_->States();
   ASSERT_FALSE(states.empty());
   const auto &last = states.back();
   EXPECT_EQ((std::map<std::string, int32_t>{{"host-2", 0}, {"host-3", 0}}), last.slaveStates);
   EXPECT_EQ(3, last.clusterState);
   EXPECT_EQ("host-1", last.masterHostId);
   EXPECT_TRUE(last.quorum);
   EXPECT_TRUE(impl_->HasQuorum());
   Pass();
   EXPECT_TRUE(impl_->AllSlavesLive()) << "both other hosts are live slaves";
   EXPECT_FALSE(impl_->HasPartitionedSlaves());
}

TEST_F(MainLoopTest, ASlaveMessageOfThePreviousElectionIsDroppedAndItsConnectionClosed) {
   StartAgent();
   Change(kMaster, 7);
   Pass();
   Ref<RecordingConnection> late = Connect("host-2");
   Change(kMaster, 8);
   Pass();
   EXPECT_TRUE(Slaves().empty());
   EXPECT_EQ(1, late->closes.load());
   EXPECT_TRUE(late->SentTypes().empty());
   EXPECT_THAT(factory_->Calls(), ElementsAre("cluster 3"));
}

TEST_F(MainLoopTest, ASecondConnectionFromAnAdmittedHostReplacesItsSlave) {
   StartAgent();
   Change(kMaster, 7);
   Pass();
   Ref<RecordingConnection> first = Connect("host-2");
   Pass();
   Ref<RecordingConnection> second = Connect("host-2");
   Pass();
   // A slave that rejoins is no failure.
   EXPECT_EQ(1u, Count(kLogInfo, "Slave host-2 is already registered"));
   EXPECT_EQ(0u, Count(kLogError, "Slave host-2 is already registered"));
   EXPECT_THAT(factory_->Calls(), ElementsAre("cluster 3", "slave host-2 0", "slave host-2 1", "slave host-2 0"));
   EXPECT_GE(first->closes.load(), 1);
   EXPECT_EQ(0, second->closes.load());
   EXPECT_THAT(second->SentTypes(), ElementsAre(1u));
   ClusterManager::SlaveMap slaves = Slaves();
   ASSERT_EQ(1u, slaves.count("host-2"));
   EXPECT_EQ(second.GetPtr(), slaves["host-2"]->GetConnection());
   EXPECT_EQ(kSlaveLive, slaves["host-2"]->GetState());
}

TEST_F(MainLoopTest, AHostDroppedFromTheHostListIsClosedAndReportedLiveWithoutAConfirm) {
   StartAgent();
   Change(kMaster, 7);
   Pass();
   Ref<RecordingConnection> b = Connect("host-2");
   Pass();
   Install({"host-1", "host-3"}, 2);
   Pass();
   EXPECT_EQ(1u, Count(kLogVerbose, "Host host-2 deleted"));
   EXPECT_EQ(1u, Count(kLogVerbose, "Removing slave host-2 with state Live"));
   EXPECT_GE(b->closes.load(), 1);
   EXPECT_THAT(factory_->Calls(), ElementsAre("cluster 3", "slave host-2 0", "slave host-2 0"));
   EXPECT_THAT(b->SentTypes(), ElementsAre(1u)) << "the first confirm only";
   EXPECT_EQ(0u, Slaves().count("host-2"));
}

TEST_F(MainLoopTest, OnlyLeavingCandidateOrMasterDropsTheSlaves) {
   StartAgent();
   Change(kMaster, 7);
   Pass();
   Ref<RecordingConnection> b = Connect("host-2");
   Pass();
   Change(ClusterElection::kCandidate, 7);
   Pass();
   Change(kMaster, 7);
   Pass();
   EXPECT_EQ(1u, Slaves().count("host-2")) << "a master that became candidate keeps its slaves";
   EXPECT_EQ(0, b->closes.load());

   Ref<RecordingConnection> waiting = Connect("host-3");
   Change(ClusterElection::kStartup, 9);
   Pass();
   EXPECT_EQ(1, b->closes.load());
   EXPECT_EQ(1, waiting->closes.load()) << "a slave waiting for admission goes too";
   EXPECT_EQ(1u, Count(kLogVerbose, "Transitioned from election state Master to Startup"));
   Change(kMaster, 9);
   Pass();
   EXPECT_TRUE(Slaves().empty());
}

TEST_F(MainLoopTest, ASlaveReportsItsRoleOnlyOnceTheMasterConfirmed) {
   StartAgent();
   Pass();
   Ref<RecordingConnection> toMaster(new RecordingConnection("127.0.0.2"));
   Change(ClusterElection::kSlave, 5, Ref<ClusterMaster>(new ClusterMaster(toMaster, "host-2")));
   Pass(2);
   EXPECT_EQ(2u, Count(kLogInfo, "curState 4 lastState 0"));
   EXPECT_THAT(factory_->Calls(), ElementsAre("cluster 0"));
   impl_->ReadComplete(toMaster.GetPtr(), Blank(1, 0).GetPtr());
   EXPECT_TRUE(impl_->ReceivedMasterConfirm());
   Pass();
   EXPECT_THAT(factory_->Calls(), ElementsAre("cluster 0", "cluster 2"));
   ASSERT_TRUE(Settled());
   const auto last = states_->States().back();
   EXPECT_EQ(2, last.clusterState);
   EXPECT_EQ("host-2", last.masterHostId);
   EXPECT_FALSE(last.quorum);
   Ref<ClusterMaster> master;
   impl_->GetMaster(master);
   ASSERT_TRUE(master);
   EXPECT_EQ(toMaster.GetPtr(), master->GetConnection());

   // Leaving the slave role closes the master's connection on a task of its own.
   Change(ClusterElection::kStartup, 6);
   Pass();
   EXPECT_TRUE(Eventually([&] { return toMaster->closes.load() == 1; }));
}

// The loop on a thread of its own over a simulated clock.
class MainLoopClockTest : public MainLoopTest {
protected:
   void SetUp() override {
      MainLoopTest::SetUp();
      if (IsSkipped()) {
         return;
      }
      StartAgent();
      ClusterSettings settings = GetClusterSettings();
      settings.clusterPollIntervalMs = 1000;
      SetClusterSettings(settings);
      loop_ = std::thread([this] { impl_->MainLoop(); });
   }
   void TearDown() override {
      if (loop_.joinable()) {
         impl_->StopMainLoopForTest();
         loop_.join();
      }
      MainLoopTest::TearDown();
   }
   // The loop waits, and nothing else of the agent has anything left to do at the present time.
   bool Idle() {
      const bool idle = clock_.WaitIdle();
      EXPECT_TRUE(idle) << Brask::System::SimulatedClock::LastBusyThreads();
      return idle;
   }
   uint64_t AdvanceAndSettle(int64_t micros) {
      clock_.Advance(micros);
      EXPECT_TRUE(Idle());
      return impl_->GetMainLoopPasses();
   }

   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped_{clock_};
   std::thread loop_;
};

TEST_F(MainLoopClockTest, AnIdleLoopWakesOncePerPollIntervalAndAddsSilentHostsAfterTheHostTimeout) {
   Change(kMaster, 7);
   ASSERT_TRUE(Eventually([&] { return Count(kLogInfo, "Am now master") == 1; }));
   ASSERT_TRUE(Idle());
   const uint64_t start = impl_->GetMainLoopPasses();
   EXPECT_EQ(start + 1, AdvanceAndSettle(1000000));
   EXPECT_EQ(start + 1, AdvanceAndSettle(500000)) << "half an interval wakes nobody";
   EXPECT_EQ(start + 2, AdvanceAndSettle(500000));

   EXPECT_EQ(start + 3, AdvanceAndSettle(7000000)) << "9 s after mastership";
   EXPECT_THAT(factory_->Calls(), ElementsAre("cluster 3"));
   EXPECT_EQ(0u, Count(kLogVerbose, "Checking for not-present slave hosts"));

   AdvanceAndSettle(1000000);
   EXPECT_EQ(1u, Count(kLogVerbose, "Checking for not-present slave hosts"));
   EXPECT_EQ(1u, Count(kLogVerbose, "Adding not-present slave host host-2"));
   EXPECT_EQ(1u, Count(kLogVerbose, "Adding not-present slave host host-3"));
   EXPECT_THAT(factory_->Calls(), ElementsAre("cluster 3", "slave host-2 1", "slave host-3 1"));
   ClusterManager::SlaveMap slaves = Slaves();
   ASSERT_EQ(2u, slaves.size());
   EXPECT_EQ(nullptr, slaves["host-2"]->GetConnection());
   EXPECT_EQ(kSlaveUnreachable, slaves["host-3"]->GetState());

   AdvanceAndSettle(1000000);
   EXPECT_EQ(1u, Count(kLogVerbose, "Checking for not-present slave hosts")) << "once per mastership";
}

// The master's agent stopped (SIGSTOP) for 25 s while host-2's agent restarted, its host still up,
// and then resumed: host-2's connection had died and its ICMP phase and datastore checks had begun
// (the test answers the pings in its place), and host-3 answered every heartbeat until the stop.
// The master's passes are driven on a simulated clock, a second apart while it runs.
struct StoppedMasterCase {
   const char *name;
   bool answers;  // host-2's host answers pings after the stop
   bool rejoins;  // host-2's new agent connects 10 s after the stop
};

class MasterOfThreeTest : public MainLoopTest {
protected:
   void SetUp() override {
      MainLoopTest::SetUp();
      if (IsSkipped()) {
         return;
      }
      StartAgent();
      // No real ping reaches host-2's address, so only the test's answers count.
      Ref<Vask::HostInfo> restarting = Host("host-2", kSilent, "T2");
      restarting->GetHeartbeatDatastore()->Append(datastore_);
      Ref<Vask::HostList> list =
         List("fd-1", 2, {Host("host-1", "127.0.0.1", "T1"), restarting, Host("host-3", "127.0.0.3", "T3")});
      impl_->ReplaceHostList(ClusterHostList::Create(list, Xml(list)));
      impl_->AddDatastoreForTest(datastore_,
                                 Brask::MakeRef<ClusterDatastore>(*impl_, datastore_, ClusterDatastore::kNfs, ""));
      MasterPass();
      host2_ = Connect("host-2");
      host3_ = Connect("host-3");
      MasterPass();
      Run(2, true);
   }
   // One pass at the present time; the queued change keeps it from waiting on the clock.
   void MasterPass() {
      Change(kMaster, 7);
      Pass();
      if (host3_) {
         impl_->HandleHeartbeatReply(host3_.GetPtr());
      }
   }
   // The master runs for the seconds, host-2's host answering each ping when it answers.
   void Run(int seconds, bool answers) {
      for (int second = 0; second < seconds; ++second) {
         clock_.Advance(ZarvCommon::kSecond);
         Ref<ClusterSlave> slave = Slaves()["host-2"];
         if (answers && slave->IsIcmpPinging()) {
            impl_->PingReply(slave->GetPinger(), "host-2", kSilent, 0);
         }
         MasterPass();
      }
   }
   bool Reported(const std::string &call) {
      S calls = factory_->Calls();
      return std::find(calls.begin(), calls.end(), call) != calls.end();
   }

   static constexpr const char *kSilent = "198.51.100.1";
   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   Brask::System::ScopedClock scoped_{clock_};
   const std::string datastore_ = dir_.path() + "/ds1";
   Ref<RecordingConnection> host2_;
   Ref<RecordingConnection> host3_;
};

class StoppedMasterTest : public MasterOfThreeTest, public testing::WithParamInterface<StoppedMasterCase> {};

TEST_P(StoppedMasterTest, AResumedMasterDeclaresNoSlaveDeadThatRejoinsWithinFifteenSeconds) {
   impl_->DeadSlaveCnx(host2_.GetPtr());
   MasterPass();
   ASSERT_EQ(kSlaveUnreachable, Slaves()["host-2"]->GetState());
   ASSERT_TRUE(Slaves()["host-2"]->IsDatastoreChecking());
   Run(2, true);

   clock_.Advance(25 * ZarvCommon::kSecond);  // stopped
   MasterPass();
   // Less the tick within which the process may have stopped.
   EXPECT_EQ(1u, Count(kLogWarning, "Slave checks were held up 24500 ms: no slave's time-out counts that time"));
   Run(10, GetParam().answers);
   EXPECT_FALSE(Reported("slave host-2 2")) << "declared dead";
   EXPECT_FALSE(Reported("slave host-3 1")) << "a live slave timed out by the stop";
   EXPECT_EQ(kSlaveLive, Slaves()["host-3"]->GetState());
   if (GetParam().rejoins) {
      Connect("host-2");
      MasterPass();
      EXPECT_EQ(kSlaveLive, Slaves()["host-2"]->GetState());
      EXPECT_FALSE(Reported("slave host-2 2"));
   } else {
      // No datastore read begun since the return ends the wait: it holds a whole wait past the
      // return, 15 s, then dead.
      Run(5, false);
      EXPECT_FALSE(Reported("slave host-2 2"));
      Run(1, false);
      EXPECT_TRUE(Reported("slave host-2 2"));
   }
}

// A master whose loop is now and then late while its process runs (a busy host, a lock held long)
// has its reads going on meanwhile: one pass in five 3.5 s after the one before changes no verdict.
TEST_F(MasterOfThreeTest, LatePassesOfARunningMasterStillDeclareADeadSlaveDead) {
   impl_->DeadSlaveCnx(host2_.GetPtr());
   MasterPass();
   ASSERT_EQ(kSlaveUnreachable, Slaves()["host-2"]->GetState());
   ASSERT_TRUE(Slaves()["host-2"]->IsDatastoreChecking());
   const int64_t start = clock_.MonotonicMicros();
   for (int pass = 1; !Reported("slave host-2 2") && clock_.MonotonicMicros() - start < 40 * ZarvCommon::kSecond;
        ++pass) {
      if (pass % 5 != 0) {
         clock_.Advance(ZarvCommon::kSecond);
      } else {
         // The process runs on, its other threads with it, while the loop is late.
         for (int step = 0; step < 14; ++step) {
            clock_.Advance(250 * ZarvCommon::kMillisecond);
            ASSERT_TRUE(clock_.WaitIdle()) << Brask::System::SimulatedClock::LastBusyThreads();
         }
      }
      MasterPass();
   }
   EXPECT_TRUE(Reported("slave host-2 2"));
   EXPECT_LE(clock_.MonotonicMicros() - start, 20 * ZarvCommon::kSecond);
   EXPECT_EQ(kSlaveLive, Slaves()["host-3"]->GetState());
}

INSTANTIATE_TEST_SUITE_P(Cases, StoppedMasterTest,
                         testing::Values(StoppedMasterCase{"PingsAnsweredTheSlaveRejoins", true, true},
                                         StoppedMasterCase{"PingsUnansweredTheSlaveRejoins", false, true},
                                         StoppedMasterCase{"PingsUnansweredTheSlaveNeverReturns", false, false}),
                         [](const testing::TestParamInfo<StoppedMasterCase> &info) { return info.param.name; });

TEST_F(MainLoopTest, AConnectedHostServiceIsToldEveryThumbprintOfTheHostList) {
   StartAgent();
   using Vask::Notifications::HostAgentCnxChange;
   Ref<HostAgentCnxChange> down(new HostAgentCnxChange());
   impl_->Handle(Ref<Vask::Notifications::Notification<HostAgentCnxChange>>(
                    new Vask::Notifications::Notification<HostAgentCnxChange>(down))
                    .GetPtr());
   Ref<HostAgentCnxChange> up(new HostAgentCnxChange());
   up->state = HostAgentCnxChange::kConnected;
   impl_->Handle(Ref<Vask::Notifications::Notification<HostAgentCnxChange>>(
                    new Vask::Notifications::Notification<HostAgentCnxChange>(up))
                    .GetPtr());
   EXPECT_EQ(2u, Count(kLogVerbose, "Processing host cnx notification"));
   ASSERT_TRUE(Eventually([&] { return factory_->Pushes().size() == 1; })) << "one push, for the connection";
   EXPECT_EQ((std::set<std::string>{"T1", "T2", "T3"}), factory_->Pushes()[0].add);
   EXPECT_TRUE(factory_->Pushes()[0].remove.empty());
}

TEST_F(MainLoopTest, OnTheSimulatorAConnectedHostServiceLoadsNoLibrary) {
   TempDir marker;
   Vask::EarlyInitPaths paths;
   paths.simulatorMarker = marker.Write("marker", "");
   ASSERT_TRUE(Vask::EarlyInit(false, paths));
   ASSERT_TRUE(Vask::EarlyInit(false, Vask::EarlyInitPaths()));
   struct Undo {
      ~Undo() {
         Vask::ClearSimulatorForTest();
         DunmarUtils::UnloadForTest();
      }
   } undo;
   ASSERT_TRUE(Vask::IsSimulator());
   StartAgent();
   factory_->SetHostProduct("7.0.3", "1234");
   using Vask::Notifications::HostAgentCnxChange;
   Ref<HostAgentCnxChange> up(new HostAgentCnxChange());
   up->state = HostAgentCnxChange::kConnected;
   impl_->Handle(Ref<Vask::Notifications::Notification<HostAgentCnxChange>>(
                    new Vask::Notifications::Notification<HostAgentCnxChange>(up))
                    .GetPtr());
   EXPECT_TRUE(DunmarUtils::IsLoaded());
   EXPECT_EQ(1u, Count(kLogInfo, "Pirran simulator: No verify lock ioctl"));
   EXPECT_EQ(0u, Count(kLogVerbose, "Looking up 6 functions\n"));
}

TEST_F(MainLoopTest, TheMasterCleansStaleHeartbeatFilesOncePerInterval) {
   StartAgent();
   Ref<Vask::HostInfo> withDatastore = Host("host-2", "127.0.0.2", "T2");
   withDatastore->GetHeartbeatDatastore()->Append(dir_.path() + "/ds1");
   Ref<Vask::HostList> list = List("fd-1", 2, {Host("host-1", "127.0.0.1", "T1"), withDatastore});
   impl_->ReplaceHostList(ClusterHostList::Create(list, Xml(list)));
   Pass();
   Change(kMaster, 7);
   Pass();
   const std::string line =
      "Access of " + Vask::GetAgentDirectoryPath(dir_.path() + "/ds1", "fd-1") + " failed with error ";
   auto logged = [&] {
      size_t n = 0;
      for (const std::string &text : ZarvTesting::Texts(capture_, kLogVerbose, "Cluster")) {
         n += text.rfind(line, 0) == 0 ? 1 : 0;
      }
      return n;
   };
   ASSERT_TRUE(Eventually([&] { return logged() == 1; })) << "the cleanup runs as a task of its own";
   Pass(3);
   ZarvTesting::Briefly();
   EXPECT_EQ(1u, logged()) << "not again within a day";
}

TEST_F(MainLoopTest, StartRunsTheLoopOnTheProcessPool) {
   ZarvTesting::ScopedSetting port("ravik.tcpPort", "0");
   StartAgent();
   ZarvTesting::OnPool([&] { impl_->Start(); });
   Change(kMaster, 3);
   EXPECT_TRUE(Eventually([&] {
      S calls = factory_->Calls();
      return !calls.empty() && calls.back() == "cluster 3";
   }));
   impl_->StopMainLoopForTest();
   impl_->CloseListener();
}

}  // namespace
