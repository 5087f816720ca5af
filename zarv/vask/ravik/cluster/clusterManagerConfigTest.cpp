// The cluster manager's cluster configuration (its updates, application and announcement) and its
// isolation addresses with the isolation pinger.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "platform/kelmark/kelmarkc.h"
#include "tamsk/lib/public/pektra/version.h"
#include "tamsk/tamskTypes.h"
#include "vask/vaskTypes.h"
#include "zarv/common/zarvCommon.h"
#include "zarv/common/zarvConfig.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterManagerTestSupport.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/cluster/clusterPing.h"
#include "zarv/vask/ravik/cluster/clusterPingTestSupport.h"
#include "zarv/vask/ravik/cluster/clusterSettings.h"
#include "zarv/vask/ravik/cluster/ravikData.h"
#include "zarv/vask/ravik/core/kelmarkLink.h"

namespace {

using namespace Vask::Cluster;
using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogWarning;
using Vask::Notifications::ClusterConfigChange;
using Vask::Notifications::Notification;

// The gateway source and the connection state are the test's.
class ConfigFactory : public ClusterTesting::TestFactory {
public:
   using TestFactory::TestFactory;
   bool IsHostAgentConnected() override { return connected; }
   void GetDefaultGateways(std::vector<std::string> &out) override {
      // Counted before the failure check, so a read that throws counts as well.
      ++gatewayReads;
      if (failGateways) {
         throw Brask::Exception("no route configuration");
      }
      // Appends to what the caller passed instead of replacing it.
      out.insert(out.end(), gateways.begin(), gateways.end());
   }
   // True by default, so that an announced configuration leads straight to a refresh of the
   // isolation addresses.
   bool connected = true;
   bool failGateways = false;
   int gatewayReads = 0;
   std::vector<std::string> gateways;
};

// Keeps the announced changes for the tests to look at. Its lock guards the vector between Handle
// and the fixture's Announced and Last.
class ChangeRecorder : public Vask::Notifications::NotificationHandler<ClusterConfigChange>, public Brask::ObjectImpl {
public:
   void Handle(const Notification<ClusterConfigChange> *n) override {
      std::lock_guard<std::mutex> hold(lock);
      changes.insert(changes.end(), n->changes.begin(), n->changes.end());
   }
   std::mutex lock;
   std::vector<Ref<ClusterConfigChange>> changes;
};

using ClusterTesting::Config;

// Runs a real manager on a test factory, with the manager and a recorder both listening for
// configuration changes. A test applies a configuration and then looks at the recorder, the
// manager's getters, the settings and the captured log.
class ClusterConfigTest : public ZarvTesting::AppTest {
protected:
   // Started in the constructor because SetUp already adds listeners.
   ClusterConfigTest() { Vask::Notifications::StartNotificationsModule(); }
   void SetUp() override {
      if (!PingTesting::CanOpenIcmp()) {
         // Skipping in SetUp keeps the test body from running, but the destructor still runs, then
         // without any listener added.
         GTEST_SKIP() << PingTesting::kNoIcmpReason;
      }
      impl_->Init();
      // As the module start subscribes it.
      Vask::Notifications::AddListener<ClusterConfigChange>(impl_.GetPtr());
      Vask::Notifications::AddListener<ClusterConfigChange>(recorder_.GetPtr());
      // Tests start with a fault domain because a configuration from the master is not heard
      // without one.
      SetFaultDomain("fd-1");
   }
   ~ClusterConfigTest() override {
      // The listeners go while the objects behind them still live: members are destroyed after
      // this body. Waiting for the stores then lets pending asynchronous writes finish before the
      // directory goes.
      Vask::Notifications::RemoveListener<ClusterConfigChange>(recorder_.GetPtr());
      Vask::Notifications::RemoveListener<ClusterConfigChange>(impl_.GetPtr());
      EXPECT_TRUE(factory_->WaitStoresDone());
   }
   void SetFaultDomain(const std::string &faultDomainId) {
      Ref<Vask::HostList> list(new Vask::HostList());
      list->faultDomainId = faultDomainId;
      list->version = 1;
      // Installs the list directly, past the version check, the storing and the announcement, so
      // version 1 can be set again and again.
      impl_->ReplaceHostList(ClusterHostList::Create(list, ""));
   }
   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(capture_, level, "Cluster"); }
   bool Logged(int level, const std::string &text) {
      std::vector<std::string> lines = Lines(level);
      // Compares whole texts; a line that merely contains the text does not count.
      return std::find(lines.begin(), lines.end(), text) != lines.end();
   }
   size_t Announced() {
      std::lock_guard<std::mutex> hold(recorder_->lock);
      return recorder_->changes.size();
   }
   Ref<ClusterConfigChange> Last() {
      std::lock_guard<std::mutex> hold(recorder_->lock);
      // Needs at least one recorded change, as back() on an empty vector is undefined; the tests
      // assert the count first.
      return recorder_->changes.back();
   }

   // Declared first and so destroyed last, after the factory that was given its path. The factory
   // in turn precedes the manager, whose initializer uses it.
   TempDir dir_;
   Ref<ConfigFactory> factory_{Brask::MakeRef<ConfigFactory>(dir_.path() + "/")};
   Ref<ClusterManagerImpl> impl_{Brask::MakeRef<ClusterManagerImpl>(factory_)};
   Ref<ChangeRecorder> recorder_{Brask::MakeRef<ChangeRecorder>()};
   Brask::Service::LogCapture capture_{{"Cluster"}};
};

TEST_F(ClusterConfigTest, ANewerConfigurationIsStoredAppliedAndAnnouncedOnce) {
   // Expects exactly one store, of kind 1 and version 5; the content and the callback are left
   // open.
   EXPECT_CALL(*factory_->persistence, StoreDataAsync(1, "clusterconfig", 5, testing::_, testing::_));
   impl_->SetClusterConfig(Config(5, {{"tesk.heartbeatDsPerHost", "3"}}).GetPtr());
   ASSERT_EQ(Announced(), 1u);
   EXPECT_EQ(Last()->config->version, 5);
   EXPECT_EQ(Last()->options.heartbeatDsPerHost, 3);
   EXPECT_EQ(impl_->GetClusterOptions().heartbeatDsPerHost, 3) << "the manager listens to its own change";
   EXPECT_EQ(impl_->GetClusterConfigVersion(), 5u);
   // Checks the store and drops the expectation. Were it kept, a later store with another version
   // would not match the 5 and would fail the test.
   testing::Mock::VerifyAndClearExpectations(factory_->persistence.GetPtr());

   // The same version once more: not taken, so the count of announcements stays at 1.
   impl_->SetClusterConfig(Config(5).GetPtr());
   EXPECT_EQ(Announced(), 1u);
   // Version 0 from the API replaces a higher one.
   impl_->SetClusterConfig(Config(0, {}, false).GetPtr());
   ASSERT_EQ(Announced(), 2u);
   EXPECT_EQ(impl_->GetClusterConfigVersion(), 0u);
   EXPECT_EQ(Last()->options.heartbeatDsPerHost, 2) << "no advanced options: the defaults";
}

TEST_F(ClusterConfigTest, AReceivedConfigurationIsHeardOnlyWithAFaultDomainAndWhenItDecompresses) {
   // Builds the blob as SetClusterConfig does, serialized at the same version and then compressed,
   // so that it can stand for a master's message.
   std::string text = ZarvCommon::SerializeObject(Config(4).GetPtr(), Pektra::GetVersion("vask.version.version1"));
   Ref<RAVIKData> blob;
   ASSERT_TRUE(impl_->CompressData(text, blob));
   // First condition: with an empty fault domain even a sound blob is ignored.
   SetFaultDomain("");
   impl_->NewClusterConfig(1, 4, blob->data, blob->size, true, blob->uncompressedSize);
   EXPECT_EQ(Announced(), 0u);
   SetFaultDomain("fd-1");
   std::string garbage = "not a zlib stream";
   // Second condition: 17 bytes that claim to unpack to 100. The log line and the version still at
   // 0 show that the message ended at decompression.
   impl_->NewClusterConfig(1, 4, reinterpret_cast<const uint8_t *>(garbage.data()),
                           static_cast<uint32_t>(garbage.size()), true, 100);
   EXPECT_TRUE(Logged(kLogError, "Failed to uncompress cluster config"));
   EXPECT_EQ(impl_->GetClusterConfigVersion(), 0u);
   // The very blob ignored at first is now taken, which leaves the fault domain as the reason for
   // the earlier refusal.
   impl_->NewClusterConfig(1, 4, blob->data, blob->size, true, blob->uncompressedSize);
   EXPECT_EQ(impl_->GetClusterConfigVersion(), 4u);
   EXPECT_EQ(Announced(), 1u);
   EXPECT_TRUE(Logged(kLogInfo, "NewClusterConfig version 4"));
}

TEST_F(ClusterConfigTest, ParametersAndFragmentsReachTheAgentsConfiguration) {
   ZarvTesting::ScopedSetting goodness("ravik.nodeGoodness", "0");
   ZarvTesting::ScopedSetting timeout("ravik.icmpPingTimeout", "5");
   // The unclosed elements make the fragment fail to load, while the two parameters beside it must
   // still arrive.
   impl_->ApplyClusterConfig(Config(1, {{"tesk.xmlConfig", "<ConfigRoot><ravik><broken></ConfigRoot>"},
                                        {"tesk.config.ravik.nodeGoodness", "5"},
                                        {"tesk.config.ravik.icmpPingTimeout", "7"}}));
   EXPECT_EQ(ZarvConfig::GetLong(0, "ravik.nodeGoodness"), 5);
   // The 7 written just above is visible already, in microseconds, which shows that the timings
   // are read after the parameters are written.
   EXPECT_EQ(GetClusterSettings().icmpPingTimeout, 7000000);
   std::vector<std::string> errors = Lines(kLogError);
   EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string &line) {
      // A test for the start of the line, since the parser's own message follows the prefix.
      return line.rfind("Failed to load tesk.xmlConfig: ", 0) == 0;
   }));
   ZarvTesting::ScopedSetting fromFragment("ravik.stateLogInterval", "600");
   impl_->ApplyClusterConfig(Config(
      2, {{"tesk.xmlConfig", "<ConfigRoot><ravik><stateLogInterval>30</stateLogInterval></ravik></ConfigRoot>"}}));
   // The merged value reaches the tree as 30 and the settings as 30000000.
   EXPECT_EQ(ZarvConfig::GetLong(0, "ravik.stateLogInterval"), 30);
   EXPECT_EQ(GetClusterSettings().stateLogInterval, 30000000);
}

// Other threads read settings all the time; tsan sees a write outside the configuration's lock.
TEST_F(ClusterConfigTest, ParametersAreWrittenWhileOtherThreadsReadTheConfiguration) {
   ZarvTesting::ScopedSetting goodness("ravik.nodeGoodness", "0");
   ZarvTesting::ScopedSetting fromFragment("ravik.stateLogInterval", "600");
   std::atomic<bool> stop{false};
   std::vector<std::thread> readers;
   for (int i = 0; i < 2; ++i) {
      readers.emplace_back([&stop] {
         while (!stop.load()) {
            // The default -1 lies outside the range checked, so a read that finds the key missing
            // during a write or merge fails too. Values from 0 to 4 are the start value and the
            // four written ones.
            int64_t value = ZarvConfig::GetLong(-1, "ravik.nodeGoodness");
            EXPECT_GE(value, 0);
            EXPECT_LE(value, 4);
         }
      });
   }
   // Each round writes both ways, a single parameter and a merged fragment: the last leaves
   // nodeGoodness at 4 and stateLogInterval at 30 * 4 = 120.
   for (int64_t version = 1; version <= 4; ++version) {
      impl_->ApplyClusterConfig(
         Config(version, {{"tesk.config.ravik.nodeGoodness", std::to_string(version)},
                          {"tesk.xmlConfig", "<ConfigRoot><ravik><stateLogInterval>" + std::to_string(30 * version) +
                                                "</stateLogInterval></ravik></ConfigRoot>"}}));
   }
   stop = true;
   // Joined before the final checks, and before the flag and the scoped settings that the readers
   // depend on go out of scope.
   for (std::thread &reader : readers) {
      reader.join();
   }
   EXPECT_EQ(ZarvConfig::GetLong(0, "ravik.nodeGoodness"), 4);
   EXPECT_EQ(ZarvConfig::GetLong(0, "ravik.stateLogInterval"), 120);
}

TEST_F(ClusterConfigTest, WithTheStoreOnAStorePropertyGoesToTheStore) {
   TempDir store;
   // The store file lies in a directory of its own, and the variable naming it is set before the
   // link is loaded.
   std::string storeFile = store / "store";
   ::setenv(KELMARK_STORE_FILE_VARIABLE, storeFile.c_str(), 1);
   std::unique_ptr<Vask::KelmarkLink> link = Vask::KelmarkLink::Load(RAVIK_TEST_KELMARK, true);
   ASSERT_TRUE(link->IsEnabled());
   // A second factory and manager, because the fixture's were made without a link. The link is
   // declared before both and so outlives them.
   Ref<ConfigFactory> factory = Brask::MakeRef<ConfigFactory>(dir_.path() + "/", link.get());
   Ref<ClusterManagerImpl> impl = Brask::MakeRef<ClusterManagerImpl>(factory);
   impl->Init();
   ZarvTesting::ScopedSetting goodness("ravik.nodeGoodness", "0");
   impl->ApplyClusterConfig(Config(1, {{"tesk.config.ravik.nodeGoodness", "5"}}));
   EXPECT_EQ(link->GetLong(0, "ravik.nodeGoodness"), 5);
   EXPECT_EQ(ZarvConfig::GetLong(0, "ravik.nodeGoodness"), 0) << "the tree is untouched";
   ::unsetenv(KELMARK_STORE_FILE_VARIABLE);
}

TEST_F(ClusterConfigTest, IsolationAddressesComeFromTheOptionsAndTheGateways) {
   factory_->gateways = {"192.0.2.254", "2001:db8::1"};
   // One row for each rule: defaults switched off, defaults on beside configured addresses, and
   // nothing configured, where the gateways are read although the option says false.
   struct Case {
      std::vector<std::pair<std::string, std::string>> options;
      std::set<std::string> expected;
      int gatewayReads;
   } cases[] = {
      {{{"tesk.isolationAddress1", "10.0.0.1"},
        {"tesk.isolationAddress2", "10.0.0.2"},
        {"tesk.useDefaultIsolationAddress", "false"}},
       {"10.0.0.1", "10.0.0.2"},
       0},
      {{{"tesk.isolationAddress1", "10.0.0.1"}, {"tesk.isolationAddress2", "10.0.0.2"}},
       {"10.0.0.1", "10.0.0.2", "192.0.2.254", "2001:db8::1"},
       1},
      {{{"tesk.useDefaultIsolationAddress", "false"}}, {"192.0.2.254", "2001:db8::1"}, 1},
   };
   for (const Case &c : cases) {
      factory_->gatewayReads = 0;
      // Called directly, past the version check, so version 1 can be applied for every case. The
      // manager hears its own announcement and refreshes the addresses.
      impl_->ApplyClusterConfig(Config(1, c.options));
      std::set<std::string> addresses;
      impl_->GetIsolationAddresses(addresses);
      EXPECT_EQ(addresses, c.expected);
      EXPECT_EQ(factory_->gatewayReads, c.gatewayReads);
      Ref<HostPinger> pinger = impl_->GetIsolationPinger();
      ASSERT_TRUE(pinger);
      EXPECT_EQ(pinger->GetName(), "isolationAddress");
      EXPECT_EQ(pinger->GetTargets().size(), c.expected.size());
   }
   // Ten configured and a gateway: the first ten in sorted order.
   std::vector<std::pair<std::string, std::string>> ten;
   for (int i = 0; i < 10; ++i) {
      ten.push_back({"tesk.isolationAddress" + std::to_string(i), "10.0.0." + std::to_string(10 + i)});
   }
   factory_->gateways = {"10.0.0.1"};
   impl_->ApplyClusterConfig(Config(1, ten));
   std::set<std::string> addresses;
   impl_->GetIsolationAddresses(addresses);
   EXPECT_EQ(addresses.size(), 10u);
   EXPECT_EQ(addresses.count("10.0.0.1"), 1u);
   EXPECT_EQ(addresses.count("10.0.0.19"), 0u);

   // A failing gateway read leaves the set empty and the pinger dropped.
   factory_->failGateways = true;
   impl_->ApplyClusterConfig(Config(1, {{"tesk.isolationAddress1", "10.0.0.1"}}));
   impl_->GetIsolationAddresses(addresses);
   EXPECT_TRUE(addresses.empty());
   EXPECT_TRUE(Logged(kLogWarning, "Exception getting default isolation address: no route configuration"));
   EXPECT_TRUE(Logged(kLogWarning, "No isolation addresses! Isolation detection disabled"));
   EXPECT_FALSE(impl_->GetIsolationPinger());

   // Not connected: the set is left as it is.
   factory_->failGateways = false;
   factory_->connected = false;
   impl_->ApplyClusterConfig(Config(1, {{"tesk.isolationAddress1", "10.0.0.1"}}));
   impl_->GetIsolationAddresses(addresses);
   EXPECT_TRUE(addresses.empty());
}

}  // namespace
