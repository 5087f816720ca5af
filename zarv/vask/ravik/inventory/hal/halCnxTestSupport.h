#pragma once

// The host-agent connection's tests against the host-management service double on a real socket:
// real TLS pinned to the agent's test identity, real ticket files, the double's call log for call
// orders.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "lib/file/tempDirTestSupport.h"
#include "lib/ssl/sslLoader.h"
#include "lib/ssl/sslTestCertificates.h"
#include "tamsk/lib/brask/crypto/cryptoTestSupport.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/ssl/sslInit.h"
#include "tamsk/lib/pektra/typeInfo.h"
#include "testing/hostService/agentProcessSupport.h"
#include "testing/hostService/hostServiceDouble.h"
#include "zarv/common/zarvCertificate.h"
#include "zarv/common/zarvMutex.h"
#include "zarv/common/zarvTestSupport.h"
#include "zarv/vask/ravik/inventory/hal/halCnx.h"
#include "zarv/vask/ravik/inventory/hal/halDatastoreSystem.h"
#include "zarv/vask/ravik/inventory/hal/halHost.h"
#include "zarv/vask/ravik/inventory/hal/ravikInvtHost.h"
#include "zarv/vask/ravik/core/ravikClientAdapter.h"

namespace HalCnxTesting {

using Brask::Ref;
using Testing::HostService::HostServiceDouble;
using Testing::HostService::HostServiceOptions;

// "call ServiceInstance.RetrieveServiceContent on ServiceInstance session 52a1 -> ok"
struct Call {
   std::string method;
   std::string session;
   bool ok = false;
};

class HalCnxServiceTest : public ZarvTesting::AppTest {
protected:
   static void SetUpTestSuite() { ASSERT_TRUE(Testing::HostService::PrepareAgentProcess()); }

   void SetUp() override {
      certs_ = RavikTest::GetTestCertificates();
      options_.certPath = certs_->rsaServerPem;
      options_.keyPath = certs_->rsaServerKey;
      options_.port = 0;
      options_.ticketDir = dir_.path();
      options_.datastores = {{"ds1", dir_ / "ds1"}};
   }

   void TearDown() override {
      {
         ZarvMutexHold hold(HalCnx::GetConnectLock());
         HalCnx::Disconnect();
      }
      StopService();
   }

   void StartService() {
      service_ = std::make_unique<HostServiceDouble>(options_);
      ZarvTesting::OnPool([&] { service_->Start(); });
      Command("user add ravik-admin secret-1");
   }
   void StopService() {
      if (service_) {
         ZarvTesting::OnPool([&] { service_->Stop(); });
         service_.reset();
      }
   }
   std::string Command(const std::string &line) {
      std::string answer;
      ZarvTesting::OnPool([&] { answer = service_->Command(line); });
      EXPECT_EQ(answer.rfind("ok", 0), 0u) << line << ": " << answer;
      return answer;
   }
   // Starts the double and logs this host's agent in to it, with the host's datastore system in
   // place as the program's start puts it; for ASSERT_NO_FATAL_FAILURE.
   void ConnectAgentWithDatastoreSystem() {
      StartService();
      AuthenticateToService();
      ASSERT_TRUE(HalCnx::LoginLocal());
      ASSERT_TRUE(HalCnx::RetrieveServiceObjects());
      HalDatastoreSystem::Set(Ref<HalDatastoreSystem>(new HalDatastoreSystem()));
   }
   // Points the connection at the double the way the management server does.
   void AuthenticateToService() {
      bool admin = false;
      ASSERT_TRUE(HalCnx::Authenticate("ravik-admin", "secret-1", static_cast<uint32_t>(service_->Port()), admin));
      ASSERT_TRUE(admin);
      capture_.Clear();
   }

   std::vector<Call> Calls() {
      std::vector<Call> calls;
      static const std::regex line(R"(^call \S+\.(\S+) on \S* session (\S*) -> (ok|fault))");
      for (const auto &record : capture_.Records()) {
         std::smatch m;
         if (record.logger == "HostServiceDouble" && std::regex_search(record.text, m, line)) {
            calls.push_back(Call{m[1].str(), m[2].str(), m[3].str() == "ok"});
         }
      }
      return calls;
   }
   std::vector<std::string> Methods() {
      std::vector<std::string> methods;
      for (const Call &call : Calls()) {
         methods.push_back(call.method);
      }
      return methods;
   }
   std::vector<std::string> Lines(int level) { return ZarvTesting::Texts(capture_, level, "HalCnx"); }
   bool Logged(int level, const std::string &text) {
      for (const std::string &line : Lines(level)) {
         if (line.find(text) != std::string::npos) {
            return true;
         }
      }
      return false;
   }

   // The connection record under the current adapter.
   Ref<Brask::Http::ConnectionSpec> CurrentSpec() {
      Ref<Pektra::StubAdapter> adapter;
      if (!HalCnx::GetStubAdapter(adapter)) {
         return Ref<Brask::Http::ConnectionSpec>();
      }
      auto *client = dynamic_cast<RavikClientAdapter *>(adapter.GetPtr());
      Ref<Pektra::ServiceUserAgent> agent;
      client->GetInner()->GetUserAgent(agent);
      return Ref<Brask::Http::ConnectionSpec>(agent->GetAgent()->GetConnectionSpec());
   }

   // A call on the current adapter.
   void CallHost() {
      Ref<Tamsk::ServiceInstance> instance = HalCnx::GetServiceInstance();
      ASSERT_TRUE(instance);
      Brask::DateTime now;
      instance->CurrentTime(now);
   }

   Brask::Service::LogCapture capture_{{"HostServiceDouble", "HalCnx", "Hal"}};
   const RavikTest::TestCertificates *certs_ = nullptr;
   TempDir dir_;
   HostServiceOptions options_;
   std::unique_ptr<HostServiceDouble> service_;
};

// Tests that bring the connection up through the reconnect monitor: one connection object for the
// process, and for each test a fresh connection state and monitor, the component-health check off.
class HalCnxMonitoredTest : public HalCnxServiceTest {
protected:
   static void SetUpTestSuite() {
      HalCnxServiceTest::SetUpTestSuite();
      static HalCnx *connection = new HalCnx();
      (void)connection;
   }

   void SetUp() override {
      HalCnxServiceTest::SetUp();
      RavikInvtHost::Init();
      HalCnx::CalydMonitor::Init();
      HalCnx::CalydMonitor::SetComponentHealthEnabled(false);
   }

   // Call after unregistering the test's listeners.
   void TearDown() override {
      DropConnection();
      HalCnx::CalydMonitor::Init();
      HalCnxServiceTest::TearDown();
   }

   // Also after a test that drove the update loop by hand, without a connection: the loop's
   // version would otherwise carry over, and the next test's first wait would ask the service only
   // for changes after it, so its listeners would never hear the full state.
   void DropConnection() {
      if (RavikInvtHost::IsConnected()) {
         RavikInvtHost::Disconnect();
      } else {
         HalCnx::Disconnected();
      }
      HalCnx::SetConnected(false);
   }
};

// The FT thumbprints the agent pushes, against the host-management service double on a real
// connection.
class FtThumbprintsTest : public HalCnxTesting::HalCnxMonitoredTest {
protected:
   void SetUp() override {
      HalCnxMonitoredTest::SetUp();
      StartService();
      AuthenticateToService();
      ASSERT_TRUE(RavikInvtHost::SetConnectCallback([](RavikInvtHost::ConnectState) {}));
      ASSERT_TRUE(ZarvTesting::Eventually([] { return RavikInvtHost::IsConnected(); }));
      saved_ = HalHost::Get();
      HalHost::Set(Ref<HalHost>(new HalHost()));
      Brask::Service::SetLoggerLevel("Invt", "trivia", false);
      capture_.Clear();
   }
   void TearDown() override {
      Brask::Service::SetLoggerLevel("Invt", "info", false);
      HalHost::Set(saved_);
      HalCnxMonitoredTest::TearDown();
   }
   std::vector<Testing::HostService::HostSystemImpl::ThumbprintUpdate> Updates() {
      return service_->GetInventory().GetHost().ThumbprintUpdates();
   }

   Ref<HalHost> saved_;
};

}  // namespace HalCnxTesting
