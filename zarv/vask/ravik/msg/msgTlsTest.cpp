// Cluster connections over TLS on loopback: both ends in this process, with the test certificates.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ssl/sslTestCertificates.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/ssl/sslBindingInfo.h"
#include "tamsk/lib/brask/ssl/sslInit.h"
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

// Peers that open a TCP connection to the cluster port and never say a word, from one loopback
// address.
class SilentPeers {
public:
   SilentPeers(uint32_t port, int count, const char *from = "127.0.0.1") {
      for (int i = 0; i < count; ++i) {
         Add(port, from);
      }
   }
   ~SilentPeers() { CloseAll(); }
   void Add(uint32_t port, const char *from) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      inet_pton(AF_INET, from, &source.sin_addr);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) == 0 &&
          ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
         _fds.push_back(fd);
      } else if (fd >= 0) {
         ::close(fd);
      }
   }
   void CloseAll() {
      for (int fd : _fds) {
         ::close(fd);
      }
      _fds.clear();
   }
   size_t Connected() const { return _fds.size(); }
   // How many of them the other end has closed; waits up to waitMs for the first.
   size_t ClosedByThePort(int waitMs) const {
      std::vector<pollfd> polls;
      for (int fd : _fds) {
         polls.push_back({fd, POLLIN, 0});
      }
      if (::poll(polls.data(), polls.size(), waitMs) <= 0) {
         return 0;
      }
      size_t closed = 0;
      for (const pollfd &p : polls) {
         char byte;
         closed += (p.revents & (POLLIN | POLLHUP)) != 0 && ::recv(p.fd, &byte, 1, MSG_DONTWAIT) == 0;
      }
      return closed;
   }

private:
   std::vector<int> _fds;
};

size_t HandshakeFailures(const LogCapture &capture) {
   size_t failed = 0;
   for (const std::string &line : ZarvTesting::Texts(capture, kLogError, "Message")) {
      failed += line.find("creating ssl stream or doing handshake") != std::string::npos;
   }
   return failed;
}

TEST_F(MsgTlsTest, ReviewSilentPeersDoNotHoldUpAnotherPeersHandshake) {
   constexpr int64_t kHandshakeTimeoutUs = 4000000;
   Brask::Ssl::SetHandshakeTimeoutUs(kHandshakeTimeoutUs);
   struct Restore {
      ~Restore() { Brask::Ssl::SetHandshakeTimeoutUs(20000000); }
   } restore;
   Listen(true);
   SilentPeers silent(port, 3);
   ASSERT_EQ(silent.Connected(), 3u);
   // The listener takes connections in the order they came: the member's is behind the silent ones.
   const auto start = std::chrono::steady_clock::now();
   Open(thumbprint);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return Results().size() == 1; }));
   const auto took = std::chrono::steady_clock::now() - start;
   EXPECT_TRUE(Results()[0]);
   EXPECT_LT(took, std::chrono::microseconds(kHandshakeTimeoutUs / 2))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return Accepted() == 1; }));
   // The silent peers are still cut off at the handshake time-out.
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return HandshakeFailures(capture) == 3; }));
   EXPECT_EQ(Accepted(), 1u);
}

// A peer address, or all peers together, may have only so many handshakes waiting: one more
// connection is closed at once, a slot is free again once a waiting handshake ends, and a member
// at another address gets in past a peer at its bound.
TEST_F(MsgTlsTest, HandshakesWaitingForTheirPeersAreBounded) {
   const struct {
      const char *setting;
      bool memberGetsIn;
   } cases[] = {
      {"ravik.maxPendingClusterHandshakesPerPeer", true},
      {"ravik.maxPendingClusterHandshakes", false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.setting);
      ZarvTesting::ScopedSetting bound(c.setting, "2");
      // A listener of its own, which reads the bounds when it is made.
      if (acceptor) {
         acceptor->Close();
      }
      port = 0;
      {
         std::lock_guard<std::mutex> hold(mutex);
         results.clear();
      }
      capture.Clear();
      Listen(true);
      const size_t failuresBefore = HandshakeFailures(capture);
      SilentPeers silent(port, 3, "127.0.0.2");
      ASSERT_EQ(silent.Connected(), 3u);
      EXPECT_EQ(silent.ClosedByThePort(10000), 1u);
      EXPECT_EQ(1u, CountLines(capture, Brask::Service::kLogWarning,
                               "Dropping connection from 127.0.0.2: 2 TLS handshakes already waiting (limit 2)"));
      Open(thumbprint);
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return Results().size() == 1; }));
      EXPECT_EQ(Results()[0], c.memberGetsIn);
      // The two waiting handshakes end when their peers leave, and their slots are taken again.
      silent.CloseAll();
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return HandshakeFailures(capture) >= failuresBefore + 2; }));
      SilentPeers again(port, 3, "127.0.0.2");
      EXPECT_EQ(again.ClosedByThePort(10000), 1u);
   }
}

}  // namespace
