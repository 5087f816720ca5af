// Cluster connections over TLS on loopback: both ends in this process, with the test certificates.

#include <mutex>

#include <gtest/gtest.h>

#include "lib/ssl/sslTestCertificates.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/ssl/sslBindingInfo.h"
#include "tamsk/lib/brask/ssl/sslTestSupport.h"
#include "zarv/vask/ravik/msg/msgLibTestSupport.h"

namespace {

using namespace MsgLibTesting;
using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::LogCapture;

class MsgTlsTest : public RavikTest::SSLTest {
protected:
   void SetUp() override {
      SSLTest::SetUp();
      ZarvTesting::Settings();
      // The agent's own server context: both ends present the certificate, the accepting end asks
      // for it.
      ZarvTesting::InstallTlsIdentity(certs_->rsaServerPem, certs_->rsaServerKey);
      thumbprint = RavikTest::OpensslFingerprint(certs_->rsaServerPem, "sha1");
      ASSERT_FALSE(thumbprint.empty());
      MsgLib::Init(true);
      MsgLib::Start();
      MsgLib::SetLocalPelvoSkarnics({});
   }
   void TearDown() override {
      if (HasFailure()) {
         for (const auto &r : capture.Records()) {
            printf("LOG %s: %.300s\n", r.logger.c_str(), r.text.c_str());
         }
      }
      std::vector<Ref<MsgConnection>> all;
      {
         std::lock_guard<std::mutex> hold(mutex);
         all.swap(accepted);
      }
      all.insert(all.end(), opened.begin(), opened.end());
      opened.clear();
      for (const Ref<MsgConnection> &c : all) {
         CloseAndSettle(c.GetPtr());
      }
      if (acceptor) {
         acceptor->Close();
      }
      MsgLib::Init(false);
   }
   void Listen(bool take) {
      OnPool([&] {
         MsgLib::CreateAcceptor(
            "127.0.0.1", port,
            [this, take](MsgLib::Acceptor *, MsgConnection *c, MsgLib::DeadConnectionCallback &dead) {
               std::lock_guard<std::mutex> hold(mutex);
               accepted.emplace_back(c);
               if (take) {
                  dead = serverSide.Dead();
               }
            },
            acceptor);
      });
   }
   void Open(const std::string &print) {
      Ref<MsgConnection> c;
      OnPool([&] {
         MsgLib::CreateConnection(
            "host-17", print, "127.0.0.1", port,
            [this](MsgConnection *, bool ok) {
               std::lock_guard<std::mutex> hold(mutex);
               results.push_back(ok);
            },
            clientSide.Dead(), c);
      });
      opened.push_back(c);
   }
   std::vector<bool> Results() {
      std::lock_guard<std::mutex> hold(mutex);
      return results;
   }
   size_t Accepted() {
      std::lock_guard<std::mutex> hold(mutex);
      return accepted.size();
   }

   LogCapture capture{{"Message"}};
   std::string thumbprint;
   Recorder serverSide;
   Recorder clientSide;
   ScopedListeners listeners;
   std::mutex mutex;
   std::vector<Ref<MsgConnection>> accepted;
   std::vector<bool> results;
   std::vector<Ref<MsgConnection>> opened;
   uint32_t port = 0;
   Ref<MsgLib::Acceptor> acceptor;
};

TEST_F(MsgTlsTest, MessagesTravelBothWaysAfterTheHandshakes) {
   listeners.Register(15, serverSide.Listener());
   listeners.Register(16, clientSide.Listener());
   serverSide.onMessage = EchoAs(16);
   Listen(true);
   Open(thumbprint);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return Results().size() == 1; }));
   ASSERT_TRUE(Results()[0]);
   Ref<Brask::System::BindingInfo> binding;
   opened[0]->GetPeerBinding(binding);
   ASSERT_TRUE(binding);
   EXPECT_NE(nullptr, dynamic_cast<Brask::System::SSLBindingInfo *>(binding.GetPtr()));
   OnPool([&] { opened[0]->StartRead(); });
   for (uint8_t i = 0; i < 3; ++i) {
      Ref<MsgLib::Msg> ping(new MsgLib::Msg(20000, 15));
      memset(ping->GetBody(), 'a' + i, 20000);
      opened[0]->SendMsg(ping.GetPtr());
   }
   ASSERT_TRUE(clientSide.WaitForDeliveries(3)) << [&] {
      std::string all;
      for (auto &r : capture.Records()) all += r.logger + ": " + r.text + "\n";
      return all;
   }();
   for (uint8_t i = 0; i < 3; ++i) {
      EXPECT_EQ(std::string(20000, static_cast<char>('a' + i)), clientSide.Deliveries()[i].body);
   }
   ASSERT_EQ(1u, Accepted());
   Ref<Brask::System::BindingInfo> serverBinding;
   accepted[0]->GetPeerBinding(serverBinding);
   EXPECT_TRUE(serverBinding);
}

TEST_F(MsgTlsTest, AWrongThumbprintFailsTheClientHandshake) {
   Listen(true);
   Open(RavikTest::OpensslFingerprint(certs_->caPem, "sha1"));
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return Results().size() == 1; }));
   EXPECT_FALSE(Results()[0]);
   bool logged = false;
   for (const std::string &line : ZarvTesting::Texts(capture, kLogError, "Message")) {
      logged = logged || (line.rfind("Error ", 0) == 0 && line.find(" on handshake") != std::string::npos);
   }
   EXPECT_TRUE(logged);
}

TEST_F(MsgTlsTest, AnAcceptedPeerWithoutDeadCallbackIsDropped) {
   Listen(false);
   Open(thumbprint);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return CountLines(capture, kLogInfo, "Null functor") == 1; }));
   size_t destroyed = CountLines(capture, kLogInfo, "Destroying connection");
   {
      std::lock_guard<std::mutex> hold(mutex);
      accepted.clear();
   }
   EXPECT_EQ(destroyed + 1, CountLines(capture, kLogInfo, "Destroying connection"));
}

}  // namespace
