// Cluster connections over TLS on loopback: both ends in this process, with the test certificates.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ssl/sslTestCertificates.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/ssl/sslBindingInfo.h"
#include "tamsk/lib/brask/ssl/sslInit.h"
#include "tamsk/lib/brask/ssl/sslTestSupport.h"
#include "tamsk/lib/brask/system/resourceChecker.h"
#include "zarv/vask/ravik/msg/msgAcceptor.h"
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
   // The connections the acceptor holds waiting for their first bytes, or for their handshake.
   uint32_t Waiting(bool silent) {
      uint32_t silentOnes = 0;
      uint32_t handshaking = 0;
      static_cast<AcceptorImpl *>(acceptor.GetPtr())->GetWaiting(silentOnes, handshaking);
      return silent ? silentOnes : handshaking;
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
// address; or, given something to say, say it and then nothing more (a handshake that stalls).
class SilentPeers {
public:
   SilentPeers(uint32_t port, int count, const char *from = "127.0.0.1", std::string say = "")
       : _port(port), _say(std::move(say)) {
      for (int i = 0; i < count; ++i) {
         Add(from);
      }
   }
   ~SilentPeers() {
      StopRenewing();
      CloseAll();
   }
   void Add(const char *from) {
      std::lock_guard<std::mutex> hold(_mutex);
      _peers.push_back({Connect(from), from});
   }
   void CloseAll() {
      std::lock_guard<std::mutex> hold(_mutex);
      for (Peer &p : _peers) {
         if (p.fd >= 0) {
            ::close(p.fd);
         }
      }
      _peers.clear();
   }
   size_t Connected() {
      std::lock_guard<std::mutex> hold(_mutex);
      size_t connected = 0;
      for (const Peer &p : _peers) {
         connected += p.fd >= 0;
      }
      return connected;
   }
   // Which of them (by the order they were added) the other end has closed; waits up to waitMs for
   // the first.
   std::vector<size_t> ClosedByThePort(int waitMs) {
      std::lock_guard<std::mutex> hold(_mutex);
      std::vector<pollfd> polls;
      for (const Peer &p : _peers) {
         polls.push_back({p.fd, POLLIN, 0});
      }
      std::vector<size_t> closed;
      if (::poll(polls.data(), polls.size(), waitMs) <= 0) {
         return closed;
      }
      for (size_t i = 0; i < polls.size(); ++i) {
         char byte;
         if ((polls[i].revents & (POLLIN | POLLHUP)) != 0 && ::recv(polls[i].fd, &byte, 1, MSG_DONTWAIT) == 0) {
            closed.push_back(i);
         }
      }
      return closed;
   }
   // From now on, a connection that the port closes is opened again at once, as an attacker who
   // wants to keep his places would.
   void Renew() {
      _renewer = std::thread([this] {
         while (!_stop.load()) {
            std::vector<size_t> closed = ClosedByThePort(20);
            std::lock_guard<std::mutex> hold(_mutex);
            for (size_t i : closed) {
               ::close(_peers[i].fd);
               _peers[i].fd = Connect(_peers[i].from);
               ++_renewed;
            }
         }
      });
   }
   void StopRenewing() {
      _stop.store(true);
      if (_renewer.joinable()) {
         _renewer.join();
      }
   }
   size_t Renewed() {
      std::lock_guard<std::mutex> hold(_mutex);
      return _renewed;
   }

private:
   struct Peer {
      int fd;
      const char *from;
   };
   int Connect(const char *from) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      inet_pton(AF_INET, from, &source.sin_addr);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(_port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) == 0 &&
          ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
          (_say.empty() || ::send(fd, _say.data(), _say.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(_say.size()))) {
         return fd;
      }
      if (fd >= 0) {
         ::close(fd);
      }
      return -1;
   }

   const uint32_t _port;
   const std::string _say;
   std::mutex _mutex;
   std::vector<Peer> _peers;
   size_t _renewed = 0;
   std::atomic<bool> _stop{false};
   std::thread _renewer;
};

// The first bytes of a TLS record that carries a handshake message, and then nothing.
const std::string kStalledHello("\x16\x03\x01", 3);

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
   // The silent peers are still cut off, before the handshake time-out.
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return silent.ClosedByThePort(100).size() == 3; }));
   EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::microseconds(kHandshakeTimeoutUs));
   EXPECT_EQ(Accepted(), 1u);
}

// Strangers keep every place they can, from the member's own address or from many others, and
// open a new connection as soon as one of theirs is closed: a member still gets in, at once.
TEST_F(MsgTlsTest, StrangersHoldingEveryPlaceDoNotKeepAMemberOut) {
   ZarvTesting::ScopedSetting hello("ravik.clusterHelloTimeoutMs", "300");
   // Handshakes that stall after their first bytes are a flood of their own: from other addresses,
   // however fast it comes back, it takes none of the member's places.
   const struct {
      const char *name;
      std::vector<const char *> from;
      bool stall;
   } cases[] = {
      {"eight from the member's address", {"127.0.0.1"}, false},
      {"eight from each of eight other addresses",
       {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"},
       true},
   };
   Listen(true);
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      {
         std::lock_guard<std::mutex> hold(mutex);
         results.clear();
      }
      SilentPeers silent(port, 0);
      SilentPeers stalled(port, 0, "127.0.0.1", kStalledHello);
      for (const char *from : c.from) {
         for (int i = 0; i < 8; ++i) {
            silent.Add(from);
            if (c.stall) {
               stalled.Add(from);
            }
         }
      }
      ASSERT_EQ(silent.Connected(), 8 * c.from.size());
      ASSERT_EQ(stalled.Connected(), c.stall ? 8 * c.from.size() : 0);
      silent.Renew();
      stalled.Renew();
      // Until every silent place has been renewed at least once, after its hello time-out.
      for (int attempt = 0; attempt < 3 || silent.Renewed() < silent.Connected(); ++attempt) {
         ASSERT_LT(attempt, 100);
         const size_t before = Results().size();
         const auto start = std::chrono::steady_clock::now();
         Open(thumbprint);
         ASSERT_TRUE(ZarvTesting::Eventually([&] { return Results().size() == before + 1; }));
         const auto took = std::chrono::steady_clock::now() - start;
         EXPECT_TRUE(Results().back());
         EXPECT_LT(took, std::chrono::seconds(2))
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
   }
}

// Each stage has its bounds, per peer address and in all; a connection that finds its stage full
// takes the place of the one that has waited there longest (of its own address, when that address
// is the one at its bound), and a connection that says nothing is closed long before the handshake
// time-out.
TEST_F(MsgTlsTest, AConnectionThatFindsItsStageFullTakesTheLongestWaitingPlace) {
   ZarvTesting::ScopedSetting hello("ravik.clusterHelloTimeoutMs", "60000");
   const struct {
      const char *setting;
      const char *firstFrom;
      const char *secondFrom;
      bool silent;
      const char *line;
   } cases[] = {
      {"ravik.maxPendingClusterHandshakesPerPeer", "127.0.0.2", "127.0.0.2", false,
       "Dropping connection from 127.0.0.2: 2 TLS handshakes already waiting (limit 2)"},
      {"ravik.maxPendingClusterHandshakes", "127.0.0.2", "127.0.0.3", false,
       "Dropping connection from 127.0.0.2: 2 TLS handshakes already waiting (limit 2)"},
      {"ravik.maxPendingClusterHandshakesPerPeer", "127.0.0.2", "127.0.0.2", true,
       "Dropping connection from 127.0.0.2: 8 connections already waiting for their first bytes (limit 8)"},
      {"ravik.maxPendingClusterHandshakes", "127.0.0.2", "127.0.0.3", true,
       "Dropping connection from 127.0.0.2: 8 connections already waiting for their first bytes (limit 8)"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.setting) + (c.silent ? ", silent" : ", stalled"));
      ZarvTesting::ScopedSetting bound(c.setting, "2");
      // A listener of its own, which reads the bounds when it is made.
      if (acceptor) {
         acceptor->Close();
      }
      port = 0;
      capture.Clear();
      Listen(true);
      // A silent connection may wait in four times the places of a handshake.
      const int places = c.silent ? 8 : 2;
      // One at a time, so that they wait in the order they came.
      SilentPeers first(port, 0, c.firstFrom, c.silent ? "" : kStalledHello);
      for (uint32_t k = 1; k <= static_cast<uint32_t>(places); ++k) {
         first.Add(c.firstFrom);
         ASSERT_TRUE(ZarvTesting::Eventually([&] { return Waiting(c.silent) == k; }));
      }
      EXPECT_TRUE(first.ClosedByThePort(0).empty());
      SilentPeers second(port, 1, c.secondFrom, c.silent ? "" : kStalledHello);
      // The one that waited longest makes room, and says so.
      EXPECT_EQ(first.ClosedByThePort(10000), std::vector<size_t>{0});
      EXPECT_TRUE(second.ClosedByThePort(0).empty());
      EXPECT_TRUE(
         ZarvTesting::Eventually([&] { return CountLines(capture, Brask::Service::kLogWarning, c.line) == 1; }));
      EXPECT_EQ(Waiting(c.silent), static_cast<uint32_t>(places));
   }
}

TEST_F(MsgTlsTest, APeerThatSaysNothingIsClosedLongBeforeTheHandshakeTimeOut) {
   ZarvTesting::ScopedSetting hello("ravik.clusterHelloTimeoutMs", "300");
   Listen(true);
   const auto start = std::chrono::steady_clock::now();
   SilentPeers silent(port, 1, "127.0.0.2");
   EXPECT_EQ(silent.ClosedByThePort(10000), std::vector<size_t>{0});
   EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
   EXPECT_TRUE(ZarvTesting::Eventually([&] {
      return CountLines(capture, Brask::Service::kLogWarning,
                        "Closing connection from 127.0.0.2: nothing received within 300 ms") == 1;
   }));
   // No TLS work was done for it.
   EXPECT_EQ(HandshakeFailures(capture), 0u);
}

// What the agent's memory checker counts (KiB), or the process's resident bytes (KiB).
int64_t Kib(bool resident) {
   if (!resident) {
      Ref<Brask::System::MemoryChecker> checker(new Brask::System::MemoryChecker());
      return checker->GetCurrentValue();
   }
   long size = 0;
   long inMemory = 0;
   if (FILE *f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld %ld", &size, &inMemory) != 2) {
         inMemory = 0;
      }
      std::fclose(f);
   }
   return int64_t{inMemory} * ::sysconf(_SC_PAGESIZE) / 1024;
}

// Peers that connect and leave 150 ms later without a word, again and again, 9,600 of them: the
// acceptor does no TLS work for them, and they cost nothing that stays, neither memory nor what the
// memory checker counts.
TEST_F(MsgTlsTest, AbandonedConnectionsLeaveMemoryFlat) {
   Listen(true);
   // Only what the capture keeps would grow otherwise; it is counted and emptied as it goes.
   Brask::Service::SetLoggerLevel("Message", "warning", false);
   std::atomic<size_t> failures{0};
   std::string firstFailure;  // of the churn's first thread only
   auto count = [&] {
      for (const std::string &line : ZarvTesting::Texts(capture, kLogError, "Message")) {
         if (line.find("creating ssl stream or doing handshake") != std::string::npos) {
            ++failures;
            if (firstFailure.empty()) {
               firstFailure = line;
            }
         }
      }
      capture.Clear();
   };
   const char *from[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                         "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"};
   // Eight peers from each address at a time, each gone 150 ms after it came and replaced by a new
   // one: one address's peers come and go every 150 / 8 ms, the addresses in turn.
   auto churn = [&](int each) {
      std::vector<std::thread> peers;
      for (size_t i = 0; i < std::size(from); ++i) {
         peers.emplace_back([&, i] {
            std::this_thread::sleep_for(std::chrono::microseconds(150000 / 64 * i));
            std::vector<std::unique_ptr<SilentPeers>> ring(8);
            auto next = std::chrono::steady_clock::now();
            for (int n = 0; n < each; ++n) {
               ring[n % 8] = std::make_unique<SilentPeers>(port, 1, from[i]);
               if (i == 0 && n % 64 == 0) {
                  count();
               }
               next += std::chrono::microseconds(150000 / 8);
               std::this_thread::sleep_until(next);
            }
         });
      }
      for (std::thread &t : peers) {
         t.join();
      }
   };
   // The pool grows to what this load needs first.
   churn(80);
   const int64_t figure = Kib(false);
   const int64_t resident = Kib(true);
   churn(1200);
   uint32_t silent = 0;
   uint32_t handshaking = 0;
   EXPECT_TRUE(ZarvTesting::Eventually([&] {
      static_cast<AcceptorImpl *>(acceptor.GetPtr())->GetWaiting(silent, handshaking);
      return silent == 0 && handshaking == 0;
   }));
   count();
   EXPECT_EQ(failures.load(), 0u) << firstFailure;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
   // The sanitizers have allocators of their own, and keep freed memory in quarantine.
   EXPECT_LE(Kib(false), figure + 10 * 1024) << Kib(false) - figure << " KiB more";
   EXPECT_LE(Kib(true), resident + 10 * 1024) << Kib(true) - resident << " KiB more";
#else
   (void)figure;
   (void)resident;
#endif
}

}  // namespace
