// The isolation check over the process's real pinger: the isolation address is one that never
// answers, replies are handed to the reply handler by the test, and time is a simulated clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tamsk/lib/brask/main/formatter.h"
#include "tamsk/lib/brask/system/clock.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/cluster/clusterElection.h"
#include "zarv/vask/ravik/cluster/clusterMainLoopTestSupport.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/interfaces/clusterOptions.h"
#include "zarv/vask/ravik/cluster/clusterPing.h"
#include "zarv/vask/ravik/cluster/clusterPingTestSupport.h"

namespace {

using namespace Vask::Cluster;
using namespace ClusterTesting;
using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogVerbose;
using testing::ElementsAre;
using Vask::Notifications::IsolationChange;
using Vask::Notifications::Notification;

class IsolationRecorder : public Vask::Notifications::NotificationHandler<IsolationChange>, public Brask::ObjectImpl {
public:
   void Handle(const Notification<IsolationChange> *notification) override {
      std::lock_guard<std::mutex> hold(_lock);
      for (const auto &change : notification->changes) {
         _announced.push_back(change->isolated);
      }
   }
   std::vector<int> Announced() {
      std::lock_guard<std::mutex> hold(_lock);
      return _announced;
   }

private:
   std::mutex _lock;
   std::vector<int> _announced;
};

using ZarvCommon::kSecond;
// Documentation addresses, silent as long as no network of the test machine uses them: the first
// of 192.0.2.0/24, the usual choice, is the default gateway of some build machines and answers.
constexpr const char *kSilentIpv4 = "198.51.100.1";
constexpr const char *kSilentIpv6 = "2001:db8::1";

class IsolationTest : public MainLoopTest {
protected:
   void SetUp() override {
      MainLoopTest::SetUp();
      if (IsSkipped()) {
         return;
      }
      Vask::Notifications::AddListener<IsolationChange>(recorder_.GetPtr());
   }
   void TearDown() override {
      Vask::Notifications::RemoveListener<IsolationChange>(recorder_.GetPtr());
      MainLoopTest::TearDown();
      scoped_.reset();
   }
   // The agent with one isolation address and its clock simulated from here on; a pass of the
   // election's change runs without waiting.
   void StartWithIsolationAddress(const std::string &address) {
      StartAgent();
      Vask::ClusterOptions options;
      options.isolationAddresses = {address};
      options.useDefaultIsolationAddress = 0;
      impl_->UpdateIsolationAddresses(options);
      impl_->StartIsolationPinger();
      ASSERT_TRUE(impl_->GetIsolationPinger());
      clock_ = KeptClock(Brask::System::GetMonotonicMicros());
      scoped_.emplace(*clock_);
   }
   bool Pinging() { return impl_->GetIsolationPinger()->IsRunning(); }
   // The writers' view of the power-on list: (changed since the last read, isolated).
   std::pair<bool, bool> ReadPowerOnList() {
      bool isolated = false;
      std::set<std::string> paths;
      uint64_t version = 0;
      const bool changed = impl_->GetLocalPoweredOnVms(handedOut_, isolated, paths, version);
      if (changed) {
         handedOut_ = version;
      }
      return {changed, isolated};
   }
   size_t IsolatedLines() { return Count(kLogVerbose, "Waited 5 seconds for isolation icmp ping reply. Isolated"); }
   void ReplyToIsolationPinger() {
      impl_->PingReply(impl_->GetIsolationPinger().GetPtr(), "isolation", kSilentIpv4, 0);
   }
   // A master of three hosts whose slaves are all unreachable, isolated after one ping timeout.
   void BecomeIsolatedMaster() {
      StartWithIsolationAddress(kSilentIpv4);
      Change(ClusterElection::kMaster, 7);
      Pass();
      ASSERT_TRUE(Pinging()) << "the pass with no reachable slave starts the pinger";
      ReadPowerOnList();
      clock_->Advance(6 * kSecond);
      impl_->CheckIsolation(0);
      ASSERT_TRUE(impl_->IsIsolated());
   }

   Ref<IsolationRecorder> recorder_{new IsolationRecorder()};
   // The agent's pool threads are not joined when it stops, so a work item ending after the test may
   // still read the clock it started under: the simulated clocks are kept for the whole process.
   static Brask::System::SimulatedClock *KeptClock(int64_t start) {
      static auto *kept = new std::vector<std::unique_ptr<Brask::System::SimulatedClock>>();
      kept->push_back(std::make_unique<Brask::System::SimulatedClock>(start));
      return kept->back().get();
   }
   Brask::System::SimulatedClock *clock_ = nullptr;
   std::optional<Brask::System::ScopedClock> scoped_;
   uint64_t handedOut_ = 0;
};

TEST_F(IsolationTest, AMasterOfAOneHostClusterNeverPings) {
   StartWithIsolationAddress(kSilentIpv4);
   Install({"host-1"}, 2);
   Change(ClusterElection::kMaster, 7);
   Pass();
   clock_->Advance(60 * kSecond);
   impl_->CheckIsolation(0);
   EXPECT_FALSE(Pinging());
   EXPECT_FALSE(impl_->IsIsolated());
   EXPECT_TRUE(recorder_->Announced().empty());
}

TEST_F(IsolationTest, AMasterWithoutReachableSlavesIsIsolatedOnceAfterTheTimeoutAndKeepsPinging) {
   StartWithIsolationAddress(kSilentIpv4);
   Change(ClusterElection::kMaster, 7);
   Pass();
   ASSERT_TRUE(Pinging());
   EXPECT_EQ(std::make_pair(true, false), ReadPowerOnList());

   clock_->Advance(5 * kSecond);
   impl_->CheckIsolation(0);
   EXPECT_FALSE(impl_->IsIsolated()) << "exactly the timeout is still waiting";
   EXPECT_TRUE(Pinging());

   clock_->Advance(1);
   impl_->CheckIsolation(0);
   EXPECT_TRUE(impl_->IsIsolated());
   EXPECT_FALSE(Pinging());
   EXPECT_EQ(1u, IsolatedLines());
   EXPECT_THAT(recorder_->Announced(), ElementsAre(1));
   EXPECT_EQ(std::make_pair(true, true), ReadPowerOnList()) << "the power-on list's version moved";

   // The next pass pings again, and another silent timeout changes nothing that was announced.
   impl_->CheckIsolation(0);
   EXPECT_TRUE(Pinging());
   clock_->Advance(6 * kSecond);
   impl_->CheckIsolation(0);
   EXPECT_FALSE(Pinging());
   EXPECT_TRUE(impl_->IsIsolated());
   EXPECT_EQ(1u, IsolatedLines());
   EXPECT_THAT(recorder_->Announced(), ElementsAre(1));
   EXPECT_EQ(std::make_pair(false, false), ReadPowerOnList()) << "the flag did not change again";

   impl_->CheckIsolation(0);
   ReplyToIsolationPinger();
   EXPECT_FALSE(impl_->IsIsolated());
   EXPECT_FALSE(Pinging());
   EXPECT_THAT(recorder_->Announced(), ElementsAre(1, 0));
   EXPECT_EQ(std::make_pair(true, false), ReadPowerOnList());
   ReplyToIsolationPinger();
   EXPECT_THAT(recorder_->Announced(), ElementsAre(1, 0)) << "only changes are announced";
}

TEST_F(IsolationTest, AReachableSlaveEndsTheIsolationOfTheMaster) {
   BecomeIsolatedMaster();
   impl_->CheckIsolation(1);
   EXPECT_FALSE(impl_->IsIsolated());
   EXPECT_FALSE(Pinging());
   EXPECT_THAT(recorder_->Announced(), ElementsAre(1, 0));
}

TEST_F(IsolationTest, BecomingSlaveClearsTheIsolationAtOnce) {
   BecomeIsolatedMaster();
   Ref<RecordingConnection> toMaster(new RecordingConnection("127.0.0.2"));
   Change(ClusterElection::kSlave, 8, Ref<ClusterMaster>(new ClusterMaster(toMaster, "host-2")));
   Pass();
   EXPECT_FALSE(impl_->IsIsolated());
   EXPECT_FALSE(Pinging());
   EXPECT_THAT(recorder_->Announced(), ElementsAre(1, 0));
   EXPECT_EQ(std::make_pair(true, false), ReadPowerOnList());
}

TEST_F(IsolationTest, HearingAnotherAgentClearsTheIsolation) {
   BecomeIsolatedMaster();
   impl_->ClearIsolation();
   EXPECT_FALSE(impl_->IsIsolated());
   EXPECT_THAT(recorder_->Announced(), ElementsAre(1, 0));
   impl_->ClearIsolation();
   EXPECT_THAT(recorder_->Announced(), ElementsAre(1, 0));
}

// What the election asks before Startup may end: the check is pending from its first ping until an
// answer, another agent or the declared isolation decides it.
TEST_F(IsolationTest, TheCheckIsPendingOnlyWhilePingsGoUnansweredAndTheHostIsNotYetIsolated) {
   StartWithIsolationAddress(kSilentIpv4);
   EXPECT_FALSE(impl_->IsIsolationPending()) << "nothing pings yet";
   Ref<RecordingConnection> toMaster(new RecordingConnection("127.0.0.2"));
   Change(ClusterElection::kSlave, 8, Ref<ClusterMaster>(new ClusterMaster(toMaster, "host-2")));
   Pass();
   Change(ClusterElection::kStartup, 0);
   Pass();
   ASSERT_TRUE(Pinging());
   EXPECT_TRUE(impl_->IsIsolationPending()) << "the slave that lost its master has heard nothing yet";
   // Each further check is what a Startup pass runs.
   clock_->Advance(5 * kSecond);
   impl_->CheckIsolation(0);
   EXPECT_TRUE(impl_->IsIsolationPending()) << "exactly the timeout is still waiting";
   clock_->Advance(1);
   impl_->CheckIsolation(0);
   ASSERT_TRUE(impl_->IsIsolated());
   EXPECT_FALSE(impl_->IsIsolationPending());
   impl_->CheckIsolation(0);
   ASSERT_TRUE(Pinging()) << "an isolated host keeps asking";
   EXPECT_FALSE(impl_->IsIsolationPending()) << "isolated is a verdict";

   ReplyToIsolationPinger();
   impl_->CheckIsolation(0);
   ASSERT_TRUE(Pinging());
   EXPECT_FALSE(impl_->IsIsolationPending()) << "an answer within the timeout says the network works";
   clock_->Advance(5 * kSecond + 1);
   EXPECT_TRUE(impl_->IsIsolationPending()) << "an answer older than the timeout says nothing";
   impl_->ClearIsolation();
   impl_->CheckIsolation(0);
   ASSERT_TRUE(Pinging());
   EXPECT_FALSE(impl_->IsIsolationPending()) << "hearing another agent says the network works";

   // A slave's term makes the last answer old news: the next Startup is pending at once.
   Change(ClusterElection::kSlave, 9, Ref<ClusterMaster>(new ClusterMaster(toMaster, "host-2")));
   Pass();
   Change(ClusterElection::kStartup, 0);
   Pass();
   EXPECT_TRUE(impl_->IsIsolationPending());
}

TEST_F(IsolationTest, ACheckThatCannotPingIsNeverPending) {
   {
      PingTesting::ScopedSocketRefusal noIpv6(AF_INET6);
      StartWithIsolationAddress(kSilentIpv6);
   }
   Change(ClusterElection::kStartup, 0);
   Pass();
   EXPECT_FALSE(impl_->IsIsolationPending());
}

// An isolated master of three hosts: one slave partitioned, the other (restarted shortly before)
// unanswered by its pings but not yet seen on a datastore. Neither is reachable over the network,
// so the master asks its isolation addresses at once rather than after the datastores' verdict.
TEST_F(IsolationTest, AMasterPingsOnceNoSlaveAnswersEvenBeforeTheDatastoresDecide) {
   StartWithIsolationAddress(kSilentIpv4);
   Change(ClusterElection::kMaster, 7);
   Pass();
   ReplyToIsolationPinger();
   ASSERT_FALSE(Pinging());
   // Slaves at an address that answers no ping.
   auto slaveOf = [&](const std::string &id) {
      Ref<ClusterHostInfo> record(new ClusterHostInfo(Host(id, kSilentIpv4, "T")));
      Ref<ClusterSlave> slave(
         new ClusterSlave(impl_.GetPtr(), 1, Ref<MsgConnection>(new RecordingConnection(kSilentIpv4)), record, 7, 0));
      impl_->AddSlaveForTest(slave);
      return slave;
   };
   slaveOf("host-2")->SetStateForTest(kSlavePartitioned);
   Ref<ClusterSlave> pinged = slaveOf("host-3");
   pinged->MarkUnreachableOrDead();
   ASSERT_TRUE(pinged->IsIcmpPinging());
   // A pass of the loop, which the same state changes nothing of.
   auto masterPass = [&] {
      Change(ClusterElection::kMaster, 7);
      Pass();
   };
   masterPass();
   EXPECT_FALSE(Pinging()) << "a slave in its ICMP phase may still answer";

   // The restarted slave's ICMP phase ended unanswered; no datastore has seen its heartbeat yet.
   Ref<ClusterSlave> unanswered = slaveOf("host-3");
   unanswered->SetStateForTest(kSlaveUnreachable);
   masterPass();
   ASSERT_EQ(kSlaveUnreachable, unanswered->GetState());
   EXPECT_TRUE(Pinging());
   clock_->Advance(6 * kSecond);
   masterPass();
   EXPECT_TRUE(impl_->IsIsolated());
   EXPECT_THAT(recorder_->Announced(), ElementsAre(1));
}

TEST_F(IsolationTest, AReplyOfAnotherPingerWithoutItsSlaveIsLoggedAndChangesNothing) {
   BecomeIsolatedMaster();
   Ref<HostPinger> other;
   impl_->GetPing()->CreatePinger({PingTesting::Address("127.0.0.9")}, "host-9", impl_->GetPingReplyCallback(), other);
   impl_->PingReply(other.GetPtr(), "host-9", "127.0.0.9", 0);
   const std::string expected = Brask::FormatToString(
      "[ClusterPingReplyHandler::PingReply] didn't find host %1 for pinger %2  isolation pinger is %3", "host-9", other,
      impl_->GetIsolationPinger());
   EXPECT_EQ(1u, Count(kLogVerbose, expected));
   EXPECT_TRUE(impl_->IsIsolated());
   EXPECT_THAT(recorder_->Announced(), ElementsAre(1));
}

TEST_F(IsolationTest, APingerThatCannotStartIsReportedOnEveryPass) {
   {
      PingTesting::ScopedSocketRefusal noIpv6(AF_INET6);
      StartWithIsolationAddress(kSilentIpv6);
   }
   Change(ClusterElection::kMaster, 7);
   Pass();
   impl_->CheckIsolation(0);
   clock_->Advance(10 * kSecond);
   impl_->CheckIsolation(0);
   EXPECT_EQ(3u, Count(kLogError, "Failed to create isolation pinger: " + Brask::NotSupportedException().GetMessage() +
                                     ". Not getting isolation detection!"));
   EXPECT_FALSE(impl_->IsIsolated());
   EXPECT_TRUE(recorder_->Announced().empty());
}

TEST_F(IsolationTest, WithoutIsolationAddressesTheHostIsNeverIsolated) {
   StartAgent();
   Change(ClusterElection::kMaster, 7);
   Pass();
   ASSERT_FALSE(impl_->GetIsolationPinger());
   impl_->CheckIsolation(0);
   EXPECT_FALSE(impl_->IsIsolated());
   EXPECT_TRUE(recorder_->Announced().empty());
}

}  // namespace
