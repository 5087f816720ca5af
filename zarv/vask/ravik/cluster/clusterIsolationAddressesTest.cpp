// The isolation addresses of an agent connected to the host-management service double: the host's
// default gateways as the connection reads them, and the configured addresses in the order the agent
// starts in (the service up first, the stored configuration applied after the connection).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "zarv/vask/public/ravikNotification.h"
#include "zarv/vask/ravik/cluster/clusterHostList.h"
#include "zarv/vask/ravik/cluster/clusterManagerImpl.h"
#include "zarv/vask/ravik/cluster/clusterManagerTestSupport.h"
#include "zarv/vask/ravik/interfaces/clusterNotifications.h"
#include "zarv/vask/ravik/cluster/clusterPing.h"
#include "zarv/vask/ravik/cluster/clusterPingTestSupport.h"
#include "zarv/vask/ravik/cluster/hostAddrInfo.h"
#include "zarv/vask/ravik/inventory/hal/halCnxTestSupport.h"
#include "zarv/vask/ravik/inventory/hal/halHost.h"
#include "zarv/vask/ravik/inventory/inventoryNotifications.h"

namespace {

using namespace Vask::Cluster;
using Brask::Ref;
using Vask::Notifications::ClusterConfigChange;
using Vask::Notifications::HostAgentCnxChange;
using Vask::Notifications::Notification;
using S = std::set<std::string>;

using ClusterTesting::Config;

// The cluster manager with the real host-agent calls of its factory; the connection goes up through
// the reconnect monitor and is announced to the manager as the inventory announces it. The isolation
// pinger holds the addresses that the isolation check probes once it suspects isolation.
class IsolationAddressTest : public HalCnxTesting::HalCnxMonitoredTest {
protected:
   void SetUp() override {
      HalCnxMonitoredTest::SetUp();
      if (!PingTesting::CanOpenIcmp()) {
         GTEST_SKIP() << PingTesting::kNoIcmpReason;
      }
      Vask::Notifications::StartNotificationsModule();
      ClusterTesting::InitWithoutHosts(*impl_);
      Vask::Notifications::AddListener<ClusterConfigChange>(impl_.GetPtr());
      HalHost::Set(Ref<HalHost>(new HalHost()));
   }
   void TearDown() override {
      Vask::Notifications::RemoveListener<ClusterConfigChange>(impl_.GetPtr());
      HalHost::Set(Ref<HalHost>());
      EXPECT_TRUE(factory_->WaitStoresDone());
      HalCnxMonitoredTest::TearDown();
      // The connection's callback stays installed for the process: a later test's connection must
      // not reach this fixture once it is gone.
      std::lock_guard<std::mutex> hold(target_->mutex);
      target_->test = nullptr;
   }

   // The double's network system reports this IPv4 default gateway and no other, whatever routes
   // this machine has.
   void SetGateway(const std::string &address) {
      Command("network set ipRouteConfig=<defaultGateway>" + address + "</defaultGateway>");
   }
   void Connect() {
      AuthenticateToService();
      ASSERT_TRUE(RavikInvtHost::SetConnectCallback([target = target_](RavikInvtHost::ConnectState state) {
         std::lock_guard<std::mutex> hold(target->mutex);
         if (target->test == nullptr) {
            return;
         }
         target->test->connects_ += state == RavikInvtHost::Connected ? 1 : 0;
         Ref<HostAgentCnxChange> change(new HostAgentCnxChange());
         change->state = state == RavikInvtHost::Connected ? HostAgentCnxChange::kConnected
                                                           : HostAgentCnxChange::kDisconnected;
         target->test->impl_->Handle(
            Ref<Notification<HostAgentCnxChange>>(new Notification<HostAgentCnxChange>(change)).GetPtr());
      }));
      ASSERT_TRUE(RavikInvtHost::IsConnected());
   }
   // The addresses the isolation pinger probes.
   S Pinged() {
      S targets;
      if (Ref<HostPinger> pinger = impl_->GetIsolationPinger()) {
         for (const Ref<HostAddrInfo> &target : pinger->GetTargets()) {
            targets.insert(target->GetText());
         }
      }
      return targets;
   }
   std::vector<std::string> Gateways() {
      std::vector<std::string> gateways;
      factory_->ClusterManagerFactory::GetDefaultGateways(gateways);
      return gateways;
   }

   // What the connection's callback reaches: this fixture until its tear-down.
   struct CallbackTarget {
      std::mutex mutex;
      IsolationAddressTest *test = nullptr;
   };

   std::atomic<int> connects_{0};
   std::shared_ptr<CallbackTarget> target_{[this] {
      auto target = std::make_shared<CallbackTarget>();
      target->test = this;
      return target;
   }()};
   Ref<ClusterTesting::TestFactory> factory_{Brask::MakeRef<ClusterTesting::TestFactory>(dir_.path() + "/")};
   Ref<ClusterManagerImpl> impl_{Brask::MakeRef<ClusterManagerImpl>(factory_)};
};

TEST_F(IsolationAddressTest, TheGatewaysAreReadFromTheConnectedHostsRouteConfiguration) {
   StartService();
   EXPECT_FALSE(factory_->IsHostAgentConnected());
   EXPECT_THROW(Gateways(), Brask::Exception) << "no connection";
   ASSERT_NO_FATAL_FAILURE(Connect());
   EXPECT_TRUE(factory_->IsHostAgentConnected());

   Command("network set ipRouteConfig.defaultGateway=192.0.2.254 ipRouteConfig.ipV6DefaultGateway=2001:db8::1");
   EXPECT_THAT(Gateways(), testing::ElementsAre("192.0.2.254", "2001:db8::1"));
   Command("network set ipRouteConfig=<gatewayDevice>vmk0</gatewayDevice>");
   EXPECT_THAT(Gateways(), testing::IsEmpty()) << "a host without default routes";

   HalHost::Set(Ref<HalHost>());
   EXPECT_THROW(Gateways(), Pektra::Fault::NotSupported::Exception) << "no host object";
}

// The service is up before the agent, and the stored configuration is applied once the connection
// stands: the configured address is probed from the start, beside the double's gateway while the
// option to use it is left alone; a new configuration changes the probes on the same connection.
TEST_F(IsolationAddressTest, TheConfiguredAddressIsProbedFromTheStartAndFollowsEachConfiguration) {
   StartService();
   SetGateway("127.0.0.9");
   ASSERT_NO_FATAL_FAILURE(Connect());
   EXPECT_EQ(S{"127.0.0.9"}, Pinged()) << "no configuration yet: the gateway alone";

   impl_->ApplyClusterConfig(Config(2, {{"tesk.isolationAddress1", "127.0.0.5"}}));
   EXPECT_EQ((S{"127.0.0.5", "127.0.0.9"}), Pinged());

   impl_->ApplyClusterConfig(Config(3, {{"tesk.isolationAddress1", "127.0.0.6"},
                                        {"tesk.isolationAddress2", "127.0.0.7"},
                                        {"tesk.useDefaultIsolationAddress", "false"}}));
   EXPECT_EQ((S{"127.0.0.6", "127.0.0.7"}), Pinged());
   EXPECT_TRUE(RavikInvtHost::IsConnected());
   EXPECT_EQ(1, connects_.load()) << "no new connection";
}

// A configuration applied before the connection is cached and probed once the connection stands.
TEST_F(IsolationAddressTest, AConfigurationAppliedBeforeTheConnectionIsProbedOnceItStands) {
   StartService();
   SetGateway("127.0.0.9");
   impl_->ApplyClusterConfig(Config(2, {{"tesk.isolationAddress1", "127.0.0.5"}}));
   EXPECT_TRUE(Pinged().empty());
   ASSERT_NO_FATAL_FAILURE(Connect());
   EXPECT_EQ((S{"127.0.0.5", "127.0.0.9"}), Pinged());
}

}  // namespace
