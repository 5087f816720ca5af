// The pingable-address monitors on the simulated clock: their options, the isolation monitor's
// reports as loopback addresses answer and TEST-NET ones stay silent, its retries and the refresh
// that forgets dropped addresses, and the host-access monitor's roles and report text.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tamsk/lib/brask/main/logger.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/tamskTypes.h"
#include "testing/harness/testCluster.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/clusterPingTestSupport.h"
#include "zarv/vask/ravik/cluster/hostAddrInfo.h"
#include "zarv/vask/ravik/monitor/pingableAddressMonitor.h"

namespace {

using namespace Vask::Monitor;
using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;

using ZarvCommon::kSecond;

// What the monitors read and post, as a test sets it.
class Sources {
public:
   MonitorSources Make(const Ref<Vask::Cluster::ClusterPing> &ping) {
      MonitorSources sources;
      sources.ping = ping;
      sources.isolationAddresses = [this](std::set<std::string> &out) {
         std::lock_guard<std::mutex> hold(lock);
         out = isolation;
      };
      sources.hostId = [] { return std::string("host-1"); };
      sources.hostMap = [this](Vask::Cluster::ClusterManager::HostMap &out) {
         std::lock_guard<std::mutex> hold(lock);
         out = hosts;
      };
      sources.post = [this](const Ref<Tamsk::Event::Event> &event) {
         std::lock_guard<std::mutex> hold(lock);
         events.push_back(event);
      };
      return sources;
   }
   void SetIsolation(const std::set<std::string> &addresses) {
      std::lock_guard<std::mutex> hold(lock);
      isolation = addresses;
   }
   void AddHost(const std::string &id, const std::string &name, const std::set<std::string> &addresses) {
      Ref<Vask::HostInfo> info(new Vask::HostInfo());
      info->hostId = id;
      info->hostName = name;
      Ref<Vask::Cluster::ClusterHostInfo> host(new Vask::Cluster::ClusterHostInfo(info));
      host->addresses.clear();
      Vask::Cluster::HostAddrInfo::Resolve(addresses, host->addresses);
      std::lock_guard<std::mutex> hold(lock);
      hosts[id] = host;
   }
   // Each event as "type|detail": the isolation failure's address list or the one argument.
   std::vector<std::string> Events() {
      std::lock_guard<std::mutex> hold(lock);
      std::vector<std::string> out;
      for (const auto &event : events) {
         if (auto *failed = dynamic_cast<Tamsk::Event::HostIsolationIpPingFailedEvent *>(event.GetPtr())) {
            out.push_back("IsolationIpPingFailed|" + failed->isolationIp);
         } else if (auto *named = dynamic_cast<Tamsk::Event::EventEx *>(event.GetPtr())) {
            std::string detail;
            if (named->arguments && named->arguments->GetLength() == 1) {
               auto *argument = named->arguments->Get(0);
               detail = argument->key + "=" +
                        dynamic_cast<Pektra::Primitive<std::string> *>(argument->value.GetPtr())->GetValue();
            }
            out.push_back(named->eventTypeId + "|" + named->severity.value + "|" + detail);
         }
      }
      return out;
   }

   std::mutex lock;
   std::set<std::string> isolation;
   Vask::Cluster::ClusterManager::HostMap hosts;
   std::vector<Ref<Tamsk::Event::Event>> events;
};

class MonitorTest : public ZarvTesting::AppTest {
protected:
   MonitorTest() { Vask::Notifications::StartNotificationsModule(); }
   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(capture_, level, "Monitor"); }
   size_t Count(int level, const std::string &text) {
      std::vector<std::string> lines = Lines(level);
      return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
   }
   // Moves the clock on once the monitor has taken its next step and every address that answers
   // (loopback) has, leaving the silent ones.
   void StepAfter(PingableAddressMonitor &monitor, uint32_t &steps, int64_t micros, size_t silent = 0) {
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return monitor.GetStepCount() > steps; }));
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return monitor.GetPendingReplies() <= silent; }));
      steps = monitor.GetStepCount();
      clock_.Advance(micros);
   }

   ZarvTesting::WatchedClock &clock_ = ZarvTesting::NewClock();
   Brask::System::ScopedClock useClock_{clock_};
   Brask::Service::LogCapture capture_{{"Monitor"}};
   Sources sources_;
};

TEST_F(MonitorTest, OptionsAreClampedAndTheReplyTimeoutFitsThePoll) {
   struct Case {
      const char *key;
      const char *value;
      bool iso;
      uint32_t poll;
      uint32_t reply;
      const char *logged;
   } cases[] = {
      {"ravik.isolationPollInterval", "10", true, 30, 3, "GetValue Invalid value for ravik.isolationPollInterval: 30"},
      {"ravik.hostPollInterval", "100", false, 300, 3, "GetValue Invalid value for ravik.hostPollInterval: 300"},
      {"ravik.isolationPollInterval", "90000", true, 86400, 3,
       "GetValue Invalid value for ravik.isolationPollInterval: 86400"},
      {"ravik.isolationPollInterval", "30", true, 30, 3, "Poll interval: 30 Ping reply timeout: 3"},
      {"ravik.hostHealthPingReplyTimeout", "0", true, 300, 1,
       "GetValue Invalid value for ravik.hostHealthPingReplyTimeout: 1"},
      {"ravik.hostHealthPingReplyTimeout", "45", true, 300, 30,
       "GetValue Invalid value for ravik.hostHealthPingReplyTimeout: 30"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.key) + "=" + c.value);
      ZarvTesting::ScopedSetting setting(c.key, c.value);
      Ref<PingableAddressMonitor> monitor;
      if (c.iso) {
         monitor = Brask::MakeRef<IsoAddressMonitor>(sources_.Make(nullptr));
      } else {
         monitor = Brask::MakeRef<HostAccessMonitor>(sources_.Make(nullptr));
      }
      auto logged = [&] { return Count(kLogError, c.logged) + Count(Brask::Service::kLogVerbose, c.logged); };
      const size_t before = logged();
      monitor->Initialize();
      EXPECT_EQ(logged(), before + 1);
      EXPECT_EQ(monitor->GetPollInterval(), c.poll);
      EXPECT_EQ(monitor->GetReplyTimeout(), c.reply);
      monitor->Shutdown();
   }
}

// Holds on to the reply callback that the monitor hands its pinger, as the pinger does.
class ReplyProbe : public IsoAddressMonitor {
public:
   using IsoAddressMonitor::IsoAddressMonitor;
   Vask::Cluster::HostPinger::Callback Callback() { return _replyCallback; }
   bool TookAReply() { return _unansweredChanged.exchange(false); }
};

// The pinger hands a reply over on its own thread and may do so after it was stopped: such a
// reply reaches no monitor that shut down, nor one that is gone.
TEST_F(MonitorTest, AReplyHandedOverAfterTheShutdownReachesNoMonitor) {
   Ref<ReplyProbe> monitor = Brask::MakeRef<ReplyProbe>(sources_.Make(nullptr));
   monitor->Initialize();
   const Vask::Cluster::HostPinger::Callback callback = monitor->Callback();
   callback(nullptr, "isolationPinger", "127.0.0.1", 0);
   EXPECT_TRUE(monitor->TookAReply());

   monitor->Shutdown();
   callback(nullptr, "isolationPinger", "127.0.0.1", 0);
   EXPECT_FALSE(monitor->TookAReply());
   monitor = nullptr;
   callback(nullptr, "isolationPinger", "127.0.0.1", 0);
}

class PingingMonitorTest : public MonitorTest {
protected:
   void SetUp() override {
      if (!PingTesting::CanOpenIcmp()) {
         GTEST_SKIP() << "ICMP sockets need root or a net.ipv4.ping_group_range that admits this process";
      }
      ping_ = Vask::Cluster::ClusterPing::Create({});
   }
   Ref<Vask::Cluster::ClusterPing> ping_;
};

TEST_F(PingingMonitorTest, IsolationReportsChangesRetriesTheSilentAndForgetsDroppedAddresses) {
   ZarvTesting::ScopedSetting poll("ravik.isolationPollInterval", "30");
   sources_.SetIsolation({"127.0.0.1", "127.0.0.2"});
   Ref<IsoAddressMonitor> monitor = Brask::MakeRef<IsoAddressMonitor>(sources_.Make(ping_));
   monitor->Initialize();
   Vask::Notifications::Notification<Vask::Notifications::ClusterStateChange> slave(
      new Vask::Notifications::ClusterStateChange(2));
   monitor->Handle(&slave);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return sources_.Events().size() == 1; }));
   EXPECT_EQ(sources_.Events(), std::vector<std::string>{"com.velmor.dovc.HA.AllIsoAddrsPingable|info|"});

   // One of the two stops answering (a TEST-NET address never does) from the next full poll on.
   sources_.SetIsolation({"127.0.0.1", "192.0.2.9", "192.0.2.10"});
   Vask::Notifications::Notification<Vask::Notifications::ClusterConfigChange> config(nullptr);
   monitor->Handle(&config);
   uint32_t steps = 0;
   StepAfter(*monitor, steps, 3 * kSecond);  // the first poll's reply check is due
   StepAfter(*monitor, steps, 27 * kSecond);  // the next full poll
   StepAfter(*monitor, steps, 3 * kSecond, 2);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return sources_.Events().size() == 2; }));
   EXPECT_EQ(sources_.Events()[1], "IsolationIpPingFailed|192.0.2.10, 192.0.2.9");
   EXPECT_EQ(Count(kLogInfo, "No ping reply from 192.0.2.9"), 1u);

   // Retries every 5 s ping the silent ones alone and report nothing new.
   for (int i = 0; i < 2; ++i) {
      StepAfter(*monitor, steps, 2 * kSecond, 2);
      EXPECT_EQ(monitor->GetPendingReplies(), 2u);
      StepAfter(*monitor, steps, 3 * kSecond, 2);
   }
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return monitor->GetStepCount() > steps; }));
   EXPECT_EQ(sources_.Events().size(), 2u);
   EXPECT_EQ(Count(kLogInfo, "No ping reply from 192.0.2.9"), 1u);

   // A refresh that drops the silent addresses forgets them: the next poll finds all answering.
   sources_.SetIsolation({"127.0.0.1"});
   monitor->Handle(&config);
   steps = monitor->GetStepCount();
   clock_.Advance(2 * kSecond);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return sources_.Events().size() == 3; }));
   EXPECT_EQ(sources_.Events()[2], "com.velmor.dovc.HA.AllIsoAddrsPingable|info|");
   monitor->Shutdown();
}

TEST_F(PingingMonitorTest, HostAccessRunsOnlyOnASlaveAndNamesTheSilentAddresses) {
   sources_.AddHost("host-1", "hostA", {"127.0.0.1"});
   sources_.AddHost("host-2", "hostB", {"127.0.0.1", "192.0.2.5"});
   sources_.AddHost("host-3", "hostC", {"192.0.2.6"});
   Ref<HostAccessMonitor> monitor = Brask::MakeRef<HostAccessMonitor>(sources_.Make(ping_));
   monitor->Initialize();
   Vask::Notifications::Notification<Vask::Notifications::ClusterStateChange> master(
      new Vask::Notifications::ClusterStateChange(3));
   monitor->Handle(&master);
   EXPECT_FALSE(monitor->IsRunning());
   Vask::Notifications::Notification<Vask::Notifications::ClusterStateChange> slave(
      new Vask::Notifications::ClusterStateChange(2));
   monitor->Handle(&slave);
   EXPECT_TRUE(monitor->IsRunning());
   uint32_t steps = 0;
   StepAfter(*monitor, steps, 3 * kSecond, 2);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return sources_.Events().size() == 1; }));
   EXPECT_EQ(sources_.Events()[0],
             "com.velmor.dovc.HA.NotAllHostAddrsPingable|warning|unpingableAddrs= hostB:192.0.2.5 hostC:192.0.2.6");
   monitor->Handle(&master);
   EXPECT_FALSE(monitor->IsRunning());
   monitor->Shutdown();
}

// Real ICMP in a harness host: the isolation addresses live on a link there, and the
// monitor's pinger opens its sockets in that host, so removing an address silences it exactly as a
// lost address would.
class MonitorNamespaceTest : public MonitorTest {
protected:
   void SetUp() override {
      const std::string reason = Testing::Harness::SkipReason();
      if (!reason.empty()) {
         GTEST_SKIP() << reason;
      }
      cluster_ = std::make_unique<Testing::Harness::TestCluster>(1);
      // A pair of virtual ethernet ends, both in the host: the kernel here may lack dummy links.
      ASSERT_TRUE(Ip({"link", "add", "mon0", "type", "veth", "peer", "name", "mon1"})) << cluster_->Host(1).Logs();
      ASSERT_TRUE(Ip({"link", "set", "mon0", "up"}));
      ASSERT_TRUE(Ip({"link", "set", "mon1", "up"}));
      ASSERT_TRUE(Ip({"addr", "add", "10.214.0.1/32", "dev", "mon0"}));
      ASSERT_TRUE(Ip({"addr", "add", "10.214.0.2/32", "dev", "mon0"}));
      cluster_->Host(1).InNetwork([&] { ping_ = Vask::Cluster::ClusterPing::Create({}); });
   }
   void TearDown() override {
      ping_ = nullptr;
      cluster_.reset();
   }
   // The ip command in the host; true when it succeeded.
   bool Ip(std::vector<std::string> args) {
      args.insert(args.begin(), "ip");
      Testing::Harness::HostProcess process = cluster_->Host(1).Start(args);
      return process.Wait(std::chrono::seconds(30)) == std::optional<int>(0);
   }

   std::unique_ptr<Testing::Harness::TestCluster> cluster_;
   Ref<Vask::Cluster::ClusterPing> ping_;
};

TEST_F(MonitorNamespaceTest, ARemovedAddressFallsSilentAndIsReportedAgainWhenItAnswers) {
   ZarvTesting::ScopedSetting poll("ravik.isolationPollInterval", "30");
   sources_.SetIsolation({"10.214.0.1", "10.214.0.2"});
   Ref<IsoAddressMonitor> monitor = Brask::MakeRef<IsoAddressMonitor>(sources_.Make(ping_));
   monitor->Initialize();
   Vask::Notifications::Notification<Vask::Notifications::ClusterStateChange> slave(
      new Vask::Notifications::ClusterStateChange(2));
   monitor->Handle(&slave);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return sources_.Events().size() == 1; }));
   EXPECT_EQ(sources_.Events()[0], "com.velmor.dovc.HA.AllIsoAddrsPingable|info|");

   ASSERT_TRUE(Ip({"addr", "del", "10.214.0.2/32", "dev", "mon0"}));
   uint32_t steps = 0;
   StepAfter(*monitor, steps, 3 * kSecond);  // the first poll's reply check
   StepAfter(*monitor, steps, 27 * kSecond);  // the next full poll
   StepAfter(*monitor, steps, 3 * kSecond, 1);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return sources_.Events().size() == 2; }));
   EXPECT_EQ(sources_.Events()[1], "IsolationIpPingFailed|10.214.0.2");
   EXPECT_EQ(Count(kLogInfo, "No ping reply from 10.214.0.2"), 1u);
   EXPECT_EQ(Count(kLogInfo, "No ping reply from 10.214.0.1"), 0u);

   // Back on the link: the next retry of the silent address hears it, and the monitor reports once
   // that all answer again.
   ASSERT_TRUE(Ip({"addr", "add", "10.214.0.2/32", "dev", "mon0"}));
   StepAfter(*monitor, steps, 2 * kSecond, 1);
   StepAfter(*monitor, steps, 3 * kSecond);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return sources_.Events().size() == 3; }));
   EXPECT_EQ(sources_.Events()[2], "com.velmor.dovc.HA.AllIsoAddrsPingable|info|");
   ZarvTesting::Briefly();
   EXPECT_EQ(sources_.Events().size(), 3u);
   monitor->Shutdown();
}

}  // namespace
