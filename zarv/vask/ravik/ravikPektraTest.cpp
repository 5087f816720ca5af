// The agent's SOAP layer in this process: the ports it reads, the endpoints the reverse proxy is
// given, and the object browser beside the SOAP port. The API over the wire is tested on the
// program (ravikProgramTest.cpp).

#include "zarv/vask/ravik/ravikPektra.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tamsk/lib/brask/main/logger.h"
#include "zarv/common/zarvPektra.h"
#include "zarv/common/zarvPektraTestSupport.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/interfaces/agentEndpoints.h"

namespace {

using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using testing::Contains;
using ZarvTesting::ScopedSetting;

// The layer's ports and endpoints, and the browser, without a host.
class LayerPortsTest : public ZarvTesting::AppTest {
protected:
   LayerPortsTest() { Pektra::InitTypeSystem(); }
   ~LayerPortsTest() override {
      ZarvTesting::OnPool([] { ZarvPektra::StopLayer(); });
      ZarvPektra::SetWebServiceStartedForTest(false);
      ZarvPektra::ReadPorts();
   }
   // The layer started on a free SOAP port and the browser port; the SOAP port.
   int Start(int browserPort) {
      int port = ZarvTesting::FreeLoopbackPort();
      ScopedSetting soap("ravik.soapAdapterPort", std::to_string(port));
      ScopedSetting mob("ravik.mobPort", std::to_string(browserPort));
      EXPECT_TRUE(ZarvPektra::InitLayer());
      EXPECT_TRUE(ZarvPektra::ReadPorts());
      bool started = false;
      ZarvTesting::OnPool([&] { started = ZarvPektra::StartLayer(); });
      EXPECT_TRUE(started);
      return port;
   }
   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(capture_, level, "Default"); }

   Brask::Service::LogCapture capture_{{"Default"}};
};

TEST_F(LayerPortsTest, PortsAndEndpointsFollowTheSettings) {
   struct Case {
      const char *soapPort;  // null: unset
      const char *useSsl;
      int32_t port;
      const char *access;
   } cases[] = {
      {nullptr, nullptr, 9089, "httpsOnly"},
      {"9300", "true", 9300, "httpsOnly"},
      {"9300", "false", 9300, "httpAndHttps"},
      {"not-a-port", nullptr, 9089, "httpsOnly"},
   };
   for (const Case &c : cases) {
      std::optional<ScopedSetting> port;
      std::optional<ScopedSetting> ssl;
      if (c.soapPort != nullptr) {
         port.emplace("ravik.soapAdapterPort", c.soapPort);
      }
      if (c.useSsl != nullptr) {
         ssl.emplace("ravik.useSsl", c.useSsl);
      }
      ASSERT_TRUE(ZarvPektra::ReadPorts());
      Ref<Tamsk::ProxyService::LocalServiceSpec> spec;
      ZarvPektra::MakeSoapAdapterServiceSpec(spec);
      EXPECT_EQ(spec->port, c.port) << (c.soapPort ? c.soapPort : "(unset)");
      EXPECT_EQ(spec->accessMode, c.access);
      EXPECT_EQ(spec->serverNamespace, "/ravik");
   }
   Ref<Tamsk::ProxyService::LocalServiceSpec> browser;
   ZarvPektra::MakeDebugBrowserServiceSpec(browser);
   EXPECT_EQ(browser->port, 9090);
   EXPECT_EQ(browser->accessMode, "httpsWithRedirect");
   EXPECT_EQ(browser->serverNamespace, "/mobravik");
}

// The host connection points the reverse proxy at what the layer's start publishes.
TEST_F(LayerPortsTest, TheLayersStartPublishesItsEndpointsForTheHostConnection) {
   Vask::AgentEndpoints::Publish({});
   ScopedSetting ssl("ravik.useSsl", "false");
   int soap = Start(ZarvTesting::FreeLoopbackPort());
   Ref<Vask::AgentEndpoints> published = Vask::AgentEndpoints::GetInstance();
   ASSERT_TRUE(published);
   Ref<Tamsk::ProxyService::LocalServiceSpec> spec;
   published->MakeSoapAdapterServiceSpec(spec);
   EXPECT_EQ(spec->port, soap);
   EXPECT_EQ(spec->accessMode, "httpAndHttps");
   published->MakeDebugBrowserServiceSpec(spec);
   EXPECT_EQ(spec->serverNamespace, "/mobravik");
}

TEST_F(LayerPortsTest, TheBrowserListensOnlyWhenAskedAndItsFailureLeavesSoapServing) {
   int browserPort = ZarvTesting::FreeLoopbackPort();
   int soap = Start(browserPort);
   EXPECT_FALSE(ZarvTesting::ConnectsTo("127.0.0.1", browserPort));
   EXPECT_FALSE(ZarvPektra::IsDebugBrowserStarted());
   EXPECT_TRUE(ZarvTesting::ConnectsTo("127.0.0.1", soap));
   ZarvTesting::OnPool([] { ZarvPektra::StopLayer(); });

   ScopedSetting enabled("ravik.enableDebugBrowse", "true");
   soap = Start(browserPort);
   EXPECT_TRUE(ZarvPektra::IsDebugBrowserStarted());
   EXPECT_TRUE(ZarvTesting::ConnectsTo("127.0.0.1", browserPort));
   EXPECT_THAT(Lines(kLogInfo), Contains("[RavikPektra] MOB started on port " + std::to_string(browserPort)));
   ZarvTesting::OnPool([] { ZarvPektra::StopLayer(); });

   ZarvTesting::TakenLoopbackPort taken;
   ASSERT_GT(taken.port, 0);
   capture_.Clear();
   soap = Start(taken.port);
   EXPECT_FALSE(ZarvPektra::IsDebugBrowserStarted());
   std::vector<std::string> errors = Lines(kLogError);
   ASSERT_EQ(errors.size(), 1u);
   EXPECT_EQ(errors[0].rfind("[RavikPektra] Failed to start debug browsing service: ", 0), 0u) << errors[0];
   EXPECT_TRUE(ZarvTesting::ConnectsTo("127.0.0.1", soap));
}

}  // namespace
