// Cluster connections over TLS on loopback: both ends in this process, with the test certificates.

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ssl/sslTestCertificates.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/main/service.h"
#include "tamsk/lib/brask/public/asioInt/threadPoolFair.h"
#include "tamsk/lib/brask/ssl/sslBindingInfo.h"
#include "tamsk/lib/brask/ssl/sslInit.h"
#include "tamsk/lib/brask/ssl/sslTestSupport.h"
#include "tamsk/lib/brask/system/resourceChecker.h"
#include "tamsk/lib/brask/system/systemFactory.h"
#include "tamsk/lib/brask/system/threadPool.h"
#include "tamsk/lib/brask/system/clock.h"
#include "tamsk/lib/brask/asio/tcpClientSocketAsio.h"
#include "tamsk/lib/brask/asio/timeoutTicker.h"
#include "zarv/common/zarvSummedLines.h"
#include "zarv/common/zarvTime.h"
#include "zarv/vask/ravik/msg/msgAcceptor.h"
#include "zarv/vask/ravik/msg/msgLibLog.h"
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
      // First: once closed, the acceptor hands this fixture no more connections.
      if (acceptor) {
         acceptor->Close();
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
   // first, when given, runs on the pool right before the connect is made.
   void Open(const std::string &print, uint32_t to = 0, const std::string &peer = "host-17",
             const std::function<void()> &first = {}) {
      Ref<MsgConnection> c;
      OnPool([&] {
         if (first) {
            first();
         }
         MsgLib::CreateConnection(
            peer, print, "127.0.0.1", to != 0 ? to : port,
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
   // A connect of a member's agent, which the acceptor tells from strangers at the member's address
   // by its privileged source port, and its result once it has ended; nothing when it could not
   // leave from a privileged port. A busy host can have every port below 1024 in use or in
   // TIME_WAIT for a while: one is taken first, while one is free, and given back as the connect is
   // made; and the agent's line tells when the connect found none all the same.
   std::optional<bool> OpenAsMember() {
      const size_t told = Results().size();
      const int spare = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // Taken as the agent's connects take theirs, which has the next of them that finds none
      // free say so again.
      if (spare < 0 || !MsgLib::BindPrivilegedSourcePort(spare)) {
         if (spare >= 0) {
            ::close(spare);
         }
         return std::nullopt;
      }
      const size_t said = OrdinaryPortLines();
      Open(thumbprint, 0, "host-17", [spare] { ::close(spare); });
      if (!ZarvTesting::Eventually([&] { return Results().size() == told + 1; })) {
         ADD_FAILURE() << "the member's connect never ended";
         return false;
      }
      if (OrdinaryPortLines() != said) {
         return std::nullopt;
      }
      return Results().back();
   }
   size_t OrdinaryPortLines() {
      size_t n = 0;
      for (const std::string &line : ZarvTesting::Texts(capture, kLogError, "Message")) {
         n += line.rfind("Cluster connections leave from unprivileged ports", 0) == 0;
      }
      return n;
   }
   size_t Accepted() {
      std::lock_guard<std::mutex> hold(mutex);
      return accepted.size();
   }
   // The first TLS record of a member's handshake, as the agent's own connect sends it.
   std::string MembersClientHello();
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

// The acceptor's owner may go once Close returns: a connection handed to the owner's callback when
// Close begins is handed over before Close returns, and none is handed over after it.
TEST_F(MsgTlsTest, CloseReturnsOnceTheCallbackItMetHasEnded) {
   std::mutex gate;
   std::condition_variable changed;
   bool inside = false;
   bool release = false;
   std::atomic<int> calls{0};
   std::atomic<bool> callbackDone{false};
   OnPool([&] {
      MsgLib::CreateAcceptor(
         "127.0.0.1", port,
         [&](MsgLib::Acceptor *, MsgConnection *c, MsgLib::DeadConnectionCallback &) {
            ++calls;
            std::unique_lock<std::mutex> hold(gate);
            inside = true;
            changed.notify_all();
            changed.wait_for(hold, std::chrono::seconds(10), [&] { return release; });
            {
               std::lock_guard<std::mutex> keep(mutex);
               accepted.emplace_back(c);
            }
            callbackDone = true;
         },
         acceptor);
   });
   Open(thumbprint);
   {
      std::unique_lock<std::mutex> hold(gate);
      ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(10), [&] { return inside; }));
   }
   std::atomic<bool> closed{false};
   bool doneWhenClosed = false;
   std::thread closer([&] {
      acceptor->Close();
      doneWhenClosed = callbackDone.load();
      closed = true;
   });
   std::this_thread::sleep_for(std::chrono::milliseconds(200));
   const bool closedWhileInside = closed.load();
   {
      std::lock_guard<std::mutex> hold(gate);
      release = true;
   }
   changed.notify_all();
   closer.join();
   EXPECT_FALSE(closedWhileInside) << "Close returned while the callback ran";
   EXPECT_TRUE(doneWhenClosed);
   EXPECT_EQ(calls.load(), 1);
}

// A connection to 127.0.0.1:port from the given loopback address, or -1.
int ConnectFrom(const std::string &from, uint32_t port) {
   sockaddr_in source{};
   source.sin_family = AF_INET;
   inet_pton(AF_INET, from.c_str(), &source.sin_addr);
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_port = htons(static_cast<uint16_t>(port));
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&source), sizeof source) == 0 &&
       ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
      return fd;
   }
   if (fd >= 0) {
      ::close(fd);
   }
   return -1;
}

// Peers that open a TCP connection to the cluster port and never say a word, from one loopback
// address; or, given something to say, say it and then nothing more (a handshake that stalls).
class SilentPeers {
public:
   SilentPeers(uint32_t port, int count, const std::string &from = "127.0.0.1", std::string say = "")
       : _port(port), _say(std::move(say)) {
      for (int i = 0; i < count; ++i) {
         Add(from);
      }
   }
   ~SilentPeers() {
      StopRenewing();
      CloseAll();
   }
   void Add(const std::string &from) {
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
   // the first. What the other end sent (a handshake's answer) is read and dropped.
   std::vector<size_t> ClosedByThePort(int waitMs) {
      std::lock_guard<std::mutex> hold(_mutex);
      std::vector<size_t> closed;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
      do {
         std::vector<pollfd> polls;
         for (const Peer &p : _peers) {
            polls.push_back({p.fd, POLLIN, 0});
         }
         const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
         if (::poll(polls.data(), polls.size(), static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) {
            return closed;
         }
         for (size_t i = 0; i < polls.size(); ++i) {
            if ((polls[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
               continue;
            }
            char buf[4096];
            ssize_t n;
            while ((n = ::recv(polls[i].fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
               closed.push_back(i);
            }
         }
      } while (closed.empty() && std::chrono::steady_clock::now() < deadline);
      return closed;
   }
   // Forgets the connections the other end has closed; how many.
   size_t Reap() {
      std::vector<size_t> closed = ClosedByThePort(0);
      std::lock_guard<std::mutex> hold(_mutex);
      for (auto i = closed.rbegin(); i != closed.rend(); ++i) {
         ::close(_peers[*i].fd);
         _peers.erase(_peers.begin() + static_cast<std::ptrdiff_t>(*i));
      }
      return closed.size();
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
      std::string from;
   };
   int Connect(const std::string &from) {
      int fd = ConnectFrom(from, _port);
      if (fd >= 0 &&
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

// A listening socket on 127.0.0.1 of the test's own; its port is filled in.
int ListenRaw(uint32_t &port) {
   int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t size = sizeof address;
   if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
       ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
      ADD_FAILURE() << "no listening socket";
      return -1;
   }
   port = ntohs(address.sin_port);
   return fd;
}

// Reads exactly n bytes, waiting up to 30 s in all.
bool ReadExactly(int fd, char *buf, size_t n) {
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
   size_t done = 0;
   while (done < n && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
         continue;
      }
      const ssize_t got = ::recv(fd, buf + done, n - done, 0);
      if (got <= 0) {
         return false;
      }
      done += static_cast<size_t>(got);
   }
   return done == n;
}

// Whether the other end closed the connection within waitMs.
bool ClosedWithin(int fd, int waitMs) {
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
   do {
      pollfd p{fd, POLLIN, 0};
      char byte;
      if (::poll(&p, 1, 20) > 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) {
         return true;
      }
   } while (std::chrono::steady_clock::now() < deadline);
   return false;
}

// A relay between a member and the cluster port that holds each chunk for a while each way, as a
// slow network would. Its connections to the port come from the given address.
class Relay {
public:
   Relay(uint32_t target, std::string from, std::chrono::milliseconds delay)
       : _target(target), _from(std::move(from)), _delay(delay) {
      _listener = ListenRaw(_port);
      _accepting = std::thread([this] { Accept(); });
   }
   ~Relay() {
      _stop.store(true);
      _accepting.join();
      for (std::thread &t : _threads) {
         t.join();
      }
      for (int fd : _fds) {
         ::close(fd);
      }
      ::close(_listener);
   }
   uint32_t Port() const { return _port; }

private:
   struct Chunk {
      std::chrono::steady_clock::time_point due;
      std::string bytes;  // empty: the sender has shut its side
   };
   struct Direction {
      std::mutex mutex;
      std::condition_variable more;
      std::deque<Chunk> chunks;
   };

   void Accept() {
      while (!_stop.load()) {
         pollfd p{_listener, POLLIN, 0};
         if (::poll(&p, 1, 20) <= 0) {
            continue;
         }
         const int member = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
         const int port = ConnectFrom(_from, _target);
         if (member < 0 || port < 0) {
            ADD_FAILURE() << "relay could not connect";
            continue;
         }
         _fds.push_back(member);
         _fds.push_back(port);
         Pump(member, port);
         Pump(port, member);
      }
   }
   // Carries what arrives on in to out, each chunk after the delay.
   void Pump(int in, int out) {
      auto direction = std::make_shared<Direction>();
      _threads.emplace_back([this, in, direction] {
         char buf[65536];
         for (bool open = true; open;) {
            pollfd p{in, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
               open = !_stop.load();
               if (open) {
                  continue;
               }
            }
            const ssize_t n = open ? ::recv(in, buf, sizeof buf, 0) : 0;
            open = n > 0;
            std::lock_guard<std::mutex> hold(direction->mutex);
            direction->chunks.push_back(
               {std::chrono::steady_clock::now() + _delay, std::string(buf, n > 0 ? static_cast<size_t>(n) : 0)});
            direction->more.notify_one();
         }
      });
      _threads.emplace_back([out, direction] {
         for (;;) {
            Chunk chunk;
            {
               std::unique_lock<std::mutex> hold(direction->mutex);
               direction->more.wait(hold, [&] { return !direction->chunks.empty(); });
               chunk = std::move(direction->chunks.front());
               direction->chunks.pop_front();
            }
            std::this_thread::sleep_until(chunk.due);
            if (chunk.bytes.empty()) {
               ::shutdown(out, SHUT_WR);
               return;
            }
            if (::send(out, chunk.bytes.data(), chunk.bytes.size(), MSG_NOSIGNAL) < 0) {
               return;
            }
         }
      });
   }

   const uint32_t _target;
   const std::string _from;
   const std::chrono::milliseconds _delay;
   uint32_t _port = 0;
   int _listener = -1;
   std::atomic<bool> _stop{false};
   std::thread _accepting;
   // Only the accepting thread adds to these until the destructor has joined it.
   std::vector<int> _fds;
   std::vector<std::thread> _threads;
};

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

// Both figures within 10 MiB of what they were.
void ExpectMemoryBackWhereItWas(int64_t figure, int64_t resident) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
   // The sanitizers have allocators of their own, and keep freed memory in quarantine.
   EXPECT_LE(Kib(false), figure + 10 * 1024) << Kib(false) - figure << " KiB more";
   EXPECT_LE(Kib(true), resident + 10 * 1024) << Kib(true) - resident << " KiB more";
#else
   (void)figure;
   (void)resident;
#endif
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
   ExpectMemoryBackWhereItWas(figure, resident);
}

std::string MsgTlsTest::MembersClientHello() {
   uint32_t at = 0;
   const int listener = ListenRaw(at);
   Ref<MsgConnection> member;
   OnPool([&] {
      MsgLib::CreateConnection(
         "host-17", thumbprint, "127.0.0.1", at, [](MsgConnection *, bool) {}, [](MsgConnection *) {}, member);
   });
   std::string record(5, '\0');
   pollfd p{listener, POLLIN, 0};
   const int fd = ::poll(&p, 1, 30000) > 0 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
   if (fd < 0 || !ReadExactly(fd, record.data(), 5)) {
      ADD_FAILURE() << "no hello";
      record.clear();
   } else {
      const size_t length = size_t{static_cast<unsigned char>(record[3])} << 8 | static_cast<unsigned char>(record[4]);
      record.resize(5 + length);
      if (!ReadExactly(fd, record.data() + 5, length)) {
         ADD_FAILURE() << "no whole hello";
      }
   }
   if (fd >= 0) {
      ::close(fd);
   }
   ::close(listener);
   CloseAndSettle(member.GetPtr());
   return record;
}

// A connection waits for its first TLS record, holding only its descriptor, until the record is
// whole: parts of one, however many, get no TLS object and are closed at the hello time-out; what
// cannot begin a handshake is closed at once.
TEST_F(MsgTlsTest, AFirstRecordThatIsNotYetWholeGetsNoTlsObject) {
   const std::string hello = MembersClientHello();
   ASSERT_GT(hello.size(), 50u);
   {
      ZarvTesting::ScopedSetting helloTime("ravik.clusterHelloTimeoutMs", "60000");
      Listen(true);
      // Parts of a member's first record, each from its own peers.
      const std::vector<std::string> parts = {hello.substr(0, 1), hello.substr(0, 5),
                                              hello.substr(0, hello.size() - 1)};
      std::vector<std::unique_ptr<SilentPeers>> partial;
      for (const std::string &part : parts) {
         partial.push_back(std::make_unique<SilentPeers>(port, 4, "127.0.0.2", part));
         ASSERT_EQ(partial.back()->Connected(), 4u);
      }
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return Waiting(true) == 12; })) << Waiting(true);
      EXPECT_EQ(Waiting(false), 0u);
      // The rest of a record that came in pieces: then its handshake starts.
      const int fd = ConnectFrom("127.0.0.3", port);
      ASSERT_GE(fd, 0);
      WriteAll(fd, hello.substr(0, 5));
      WriteAll(fd, hello.substr(5, 20));
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return Waiting(true) == 13; }));
      EXPECT_EQ(Waiting(false), 0u);
      WriteAll(fd, hello.substr(25));
      EXPECT_TRUE(ZarvTesting::Eventually([&] { return Waiting(false) == 1; }));
      EXPECT_EQ(Waiting(true), 12u);
      ::close(fd);
      // No handshake record, or a length no record has: closed at once, without TLS work.
      const std::string notHandshake[] = {
         "GET / HTTP/1.1\r\n\r\n",
         std::string("\x16\x03\x01\x00\x00", 5),
         std::string("\x16\x03\x01\x48\x01", 5),
         std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'x'),
         std::string("\x80\x2e\x01\x03\x01", 5),
      };
      for (const std::string &bytes : notHandshake) {
         SCOPED_TRACE(bytes.substr(0, 3));
         SilentPeers stranger(port, 1, "127.0.0.4", bytes);
         EXPECT_EQ(stranger.ClosedByThePort(10000), std::vector<size_t>{0});
      }
      // The handshake of the peer that left fails, and says so after it has given up its place:
      // its line is waited for, or it could come among the next part's lines.
      EXPECT_TRUE(ZarvTesting::Eventually([&] { return Waiting(false) == 0 && HandshakeFailures(capture) == 1; }))
         << HandshakeFailures(capture) << " handshake failures";
      EXPECT_EQ(Waiting(true), 12u);
      EXPECT_EQ(CountLines(capture, Brask::Service::kLogWarning,
                           "Closing connection from 127.0.0.4: its first bytes are no TLS handshake record"),
                1u);
      acceptor->Close();
      acceptor = Ref<MsgLib::Acceptor>();
      port = 0;
   }
   // Parts are closed at the hello time-out, as silence is.
   ZarvTesting::ScopedSetting helloTime("ravik.clusterHelloTimeoutMs", "500");
   capture.Clear();
   Listen(true);
   SilentPeers header(port, 3, "127.0.0.2", hello.substr(0, 5));
   SilentPeers most(port, 3, "127.0.0.2", hello.substr(0, hello.size() - 1));
   ASSERT_EQ(header.Connected() + most.Connected(), 6u);
   // Only the port closes them.
   EXPECT_TRUE(ZarvTesting::Eventually([&] {
      header.Reap();
      most.Reap();
      return header.Connected() + most.Connected() == 0;
   }));
   EXPECT_EQ(Waiting(true), 0u);
   EXPECT_EQ(Waiting(false), 0u);
   EXPECT_EQ(HandshakeFailures(capture), 0u);
   EXPECT_EQ(CountLines(capture, Brask::Service::kLogWarning,
                        "Closing connection from 127.0.0.2: no whole TLS record within 500 ms"),
             1u);
}

// A member that connects through a slow relay gets in every time while strangers, from its own
// address or from many others, hold every place they can and renew each connection the port
// closes; and the port's closes never run in a chain with their renewals.
TEST_F(MsgTlsTest, AMemberThroughASlowRelayGetsInWhileStrangersRenewStalledHandshakes) {
   ZarvTesting::ScopedSetting helloTime("ravik.clusterHelloTimeoutMs", "1500");
   const std::string hello = MembersClientHello();
   ASSERT_GT(hello.size(), 50u);
   std::vector<std::string> others;
   for (int i = 1; i <= 128; ++i) {
      others.push_back("127.0.1." + std::to_string(i));
   }
   const struct {
      const char *name;
      std::vector<std::string> from;
      int each;
      std::string say;
   } cases[] = {
      {"8 stalled hellos from the member's address", {"127.0.0.1"}, 8, hello},
      {"8 stalled record headers from the member's address", {"127.0.0.1"}, 8, hello.substr(0, 5)},
      {"a stalled hello from each of 128 other addresses", others, 1, hello},
      {"a stalled record header from each of 128 other addresses", others, 1, hello.substr(0, 5)},
   };
   Listen(true);
   Relay relay(port, "127.0.0.1", std::chrono::milliseconds(10));
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      SilentPeers strangers(port, 0, "127.0.0.1", c.say);
      // In turn, each once the port has it.
      for (const std::string &from : c.from) {
         for (int i = 0; i < c.each; ++i) {
            strangers.Add(from);
         }
      }
      ASSERT_EQ(strangers.Connected(), c.from.size() * c.each);
      strangers.Renew();
      {
         std::lock_guard<std::mutex> hold(mutex);
         results.clear();
      }
      const size_t before = Accepted();
      const auto start = std::chrono::steady_clock::now();
      for (size_t attempt = 1; attempt <= 10; ++attempt) {
         Open(thumbprint, relay.Port());
         ASSERT_TRUE(ZarvTesting::Eventually([&] { return Results().size() == attempt; }));
         EXPECT_TRUE(Results().back()) << "attempt " << attempt;
         EXPECT_TRUE(ZarvTesting::Eventually([&] { return Accepted() == before + attempt; }))
            << "attempt " << attempt << ": " << Accepted() - before << " accepted";
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      strangers.StopRenewing();
      // A place is given up once it has grown old, not for every renewal.
      EXPECT_LT(static_cast<double>(strangers.Renewed()), 20 + 300 * seconds)
         << strangers.Renewed() << " renewals in " << seconds << " s";
   }
}

// Whether this process may bind a port below 1024, as the agent's connects do.
bool MayBindPrivilegedPorts() {
   const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   const bool bound = fd >= 0 && MsgLib::BindPrivilegedSourcePort(fd);
   if (fd >= 0) {
      ::close(fd);
   }
   return bound;
}

constexpr const char *kNotPrivileged = "needs a privileged port to connect from, as the agent has (run as root)";
constexpr const char *kNoPrivilegedPortFree =
   "every privileged port of this host was in use or in TIME_WAIT: the member's connect left from an ordinary "
   "port, as a stranger";

// A host of the cluster has places of its own: strangers from other addresses that fill every
// shared place of both stages, all of them young, keep a listed host's handshakes out no more, and
// an address that is not listed is kept out (which shows that they fill them).
TEST_F(MsgTlsTest, AHostOfTheClusterGetsInWhateverStrangersFromOtherAddressesHold) {
   if (!MayBindPrivilegedPorts()) {
      GTEST_SKIP() << kNotPrivileged;
   }
   const std::string hello = MembersClientHello();
   ASSERT_GT(hello.size(), 50u);
   // Every place stays young (a third of this) for the whole test.
   ZarvTesting::ScopedSetting helloTime("ravik.clusterHelloTimeoutMs", "60000");
   ZarvTesting::ScopedSetting bound("ravik.maxPendingClusterHandshakes", "2");
   const struct {
      const char *name;
      std::string say;
      bool listed;
   } cases[] = {
      {"silent strangers, the host listed", "", true},
      {"stalled hellos, the host listed", hello, true},
      {"silent strangers, the host not listed", "", false},
      {"stalled hellos, the host not listed", hello, false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      if (acceptor) {
         acceptor->Close();
      }
      port = 0;
      Listen(true);
      acceptor->SetMemberAddresses(c.listed ? std::set<std::string>{"127.0.0.1"} : std::set<std::string>{"127.0.0.9"});
      // Two handshake places and eight first-stage places, all of them shared.
      SilentPeers strangers(port, 0, "127.0.0.1", c.say);
      const bool hellos = !c.say.empty();
      for (uint32_t i = 1; i <= 10; ++i) {
         strangers.Add("127.0.1." + std::to_string(i));
         // Each in its place before the next comes: the first stage, full of young places, refuses
         // one that comes while those before it still wait there for a handshake place they will
         // have, and the places would then never all be taken.
         const uint32_t handshaking = hellos ? std::min(i, 2u) : 0u;
         const uint32_t first = hellos ? i - handshaking : std::min(i, 8u);
         ASSERT_TRUE(ZarvTesting::Eventually([&] { return Waiting(true) == first && Waiting(false) == handshaking; }))
            << "stranger " << i << ": " << Waiting(true) << " waiting, " << Waiting(false) << " handshaking";
      }
      strangers.Renew();
      {
         std::lock_guard<std::mutex> hold(mutex);
         results.clear();
      }
      const size_t before = Accepted();
      for (size_t attempt = 1; attempt <= 3; ++attempt) {
         // A listed host's place is its agent's, at a privileged port; from any other port it is a
         // stranger, and would be dropped with them.
         const std::optional<bool> ok = OpenAsMember();
         if (!ok) {
            GTEST_SKIP() << kNoPrivilegedPortFree;
         }
         EXPECT_EQ(*ok, c.listed) << "attempt " << attempt;
      }
      // The client's side of a handshake can end before the acceptor's side has handed it over.
      EXPECT_TRUE(ZarvTesting::Eventually([&] { return Accepted() - before == (c.listed ? 3u : 0u); }))
         << Accepted() - before << " accepted";
      strangers.StopRenewing();
   }
}

// A process on a member's own host, unprivileged: it opens connections from the member's address
// at a given rate, says the same few bytes on each, and resets each after a while, so that every
// place it holds stays young.
class RenewingPeers {
public:
   RenewingPeers(uint32_t port, int perSecond, std::string say, std::chrono::milliseconds least,
                 std::chrono::milliseconds most)
       : _port(port), _say(std::move(say)), _least(least), _most(most), _perSecond(perSecond) {
      for (int i = 0; i < kThreads; ++i) {
         _threads.emplace_back([this, i] { Run(i); });
      }
   }
   ~RenewingPeers() {
      _stop.store(true);
      for (std::thread &t : _threads) {
         t.join();
      }
   }
   uint64_t Opened() const { return _opened.load(); }

private:
   static constexpr int kThreads = 4;
   void Run(int seed) {
      std::minstd_rand random(static_cast<unsigned>(seed + 1));
      std::uniform_int_distribution<int64_t> hold(_least.count(), _most.count());
      std::deque<std::pair<std::chrono::steady_clock::time_point, int>> open;
      const auto every = std::chrono::microseconds(1000000 * kThreads / _perSecond);
      auto next = std::chrono::steady_clock::now();
      while (!_stop.load()) {
         const auto now = std::chrono::steady_clock::now();
         while (!open.empty() && open.front().first <= now) {
            Reset(open.front().second);
            open.pop_front();
         }
         if (now >= next) {
            next += every;
            const int fd = ConnectFrom("127.0.0.1", _port);
            if (fd >= 0) {
               if (!_say.empty()) {
                  (void)::send(fd, _say.data(), _say.size(), MSG_NOSIGNAL);
               }
               ++_opened;
               // Held in the order they were opened: each is reset within its range, give or take
               // those ahead of it.
               open.emplace_back(now + std::chrono::milliseconds(hold(random)), fd);
            }
         } else {
            std::this_thread::sleep_until(std::min(next, open.empty() ? next : open.front().first));
         }
      }
      for (auto &[due, fd] : open) {
         Reset(fd);
      }
   }
   static void Reset(int fd) {
      linger now{1, 0};
      (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
      ::close(fd);
   }

   const uint32_t _port;
   const std::string _say;
   const std::chrono::milliseconds _least;
   const std::chrono::milliseconds _most;
   const int _perSecond;
   std::atomic<bool> _stop{false};
   std::atomic<uint64_t> _opened{0};
   std::vector<std::thread> _threads;
};

// Raises the soft descriptor limit to the hard one for the test's time, as the agent does at start.
struct ScopedDescriptorLimit {
   ScopedDescriptorLimit() {
      ::getrlimit(RLIMIT_NOFILE, &saved);
      rlimit raised = saved;
      raised.rlim_cur = raised.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &raised);
   }
   ~ScopedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
   rlimit saved{};
};

// Any process of a member's host shares the member's address, but not its privileged source port:
// a flood from the member's own address, 3,000 connections a second, each reset while its place is
// young, keeps no handshake of the member's out and fails none.
TEST_F(MsgTlsTest, AProcessOnAMembersHostDoesNotKeepTheMemberOut) {
   if (!MayBindPrivilegedPorts()) {
      GTEST_SKIP() << kNotPrivileged;
   }
   ScopedDescriptorLimit descriptors;
   const std::string hello = MembersClientHello();
   ASSERT_GT(hello.size(), 50u);
   const struct {
      const char *name;
      std::string say;
   } cases[] = {
      {"silent", ""},
      {"a record header", hello.substr(0, 5)},
      {"a whole hello", hello},
   };
   Listen(true);
   acceptor->SetMemberAddresses({"127.0.0.1"});
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      RenewingPeers attacker(port, 3000, c.say, std::chrono::milliseconds(500), std::chrono::milliseconds(900));
      // Until every shared place it can take is its own, and young.
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return attacker.Opened() > 3000; }));
      {
         std::lock_guard<std::mutex> hold(mutex);
         results.clear();
      }
      const size_t before = Accepted();
      for (size_t attempt = 1; attempt <= 10; ++attempt) {
         const auto start = std::chrono::steady_clock::now();
         const std::optional<bool> ok = OpenAsMember();
         if (!ok) {
            GTEST_SKIP() << kNoPrivilegedPortFree;
         }
         const auto took = std::chrono::steady_clock::now() - start;
         EXPECT_TRUE(*ok) << "attempt " << attempt;
         EXPECT_LT(took, std::chrono::seconds(3))
            << "attempt " << attempt << ": " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms";
      }
      EXPECT_TRUE(ZarvTesting::Eventually([&] { return Accepted() - before == 10; }))
         << Accepted() - before << " accepted";
   }
}

// Peers that connect, send a whole hello and close, as fast as they can, from the member's own
// address and from 200 others: each costs the port a TLS handshake's work, and the member's
// handshakes still come first.
TEST_F(MsgTlsTest, AFloodOfWholeHellosDoesNotSlowAMembersHandshake) {
   if (!MayBindPrivilegedPorts()) {
      GTEST_SKIP() << kNotPrivileged;
   }
   const std::string hello = MembersClientHello();
   ASSERT_GT(hello.size(), 50u);
   Listen(true);
   acceptor->SetMemberAddresses({"127.0.0.1"});
   const struct {
      const char *name;
      bool awaitAnswer;
   } cases[] = {
      {"each closed after its hello", false},
      {"each closed once the port has answered its hello", true},
   };
   bool skip = false;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      {
         std::lock_guard<std::mutex> hold(mutex);
         results.clear();
      }
      std::atomic<bool> stop{false};
      std::atomic<uint64_t> sent{0};
      std::vector<std::thread> flood;
      for (int t = 0; t < 32; ++t) {
         flood.emplace_back([&, t] {
            for (int n = 0; !stop.load(); ++n) {
               const std::string from = t < 16 ? "127.0.0.1" : "127.0.4." + std::to_string(1 + (n * 16 + t) % 200);
               const int fd = ConnectFrom(from, port);
               if (fd >= 0) {
                  (void)::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
                  if (c.awaitAnswer) {
                     pollfd p{fd, POLLIN, 0};
                     (void)::poll(&p, 1, 1000);
                  }
                  ::close(fd);
                  ++sent;
               }
            }
         });
      }
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return sent.load() > 5000; }));
      std::vector<int64_t> took;
      for (size_t attempt = 1; attempt <= 10; ++attempt) {
         const auto start = std::chrono::steady_clock::now();
         const std::optional<bool> ok = OpenAsMember();
         if (!ok) {
            skip = true;
            break;
         }
         took.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
         EXPECT_TRUE(*ok) << "attempt " << attempt;
      }
      stop.store(true);
      for (std::thread &t : flood) {
         t.join();
      }
      if (skip) {
         GTEST_SKIP() << kNoPrivilegedPortFree;
      }
      std::string all;
      for (int64_t ms : took) {
         all += " " + std::to_string(ms);
      }
      printf("member handshakes (ms):%s; %llu hellos sent\n", all.c_str(),
             static_cast<unsigned long long>(sent.load()));
      for (int64_t ms : took) {
         EXPECT_LT(ms, 1000) << all;
      }
   }
}

// The process's CPU time so far (user and system), in clock ticks.
int64_t CpuTicks() {
   long long user = 0;
   long long system = 0;
   if (FILE *f = std::fopen("/proc/self/stat", "r")) {
      // Fields 14 and 15, after the name in parentheses, which may hold blanks.
      char line[4096];
      if (std::fgets(line, sizeof line, f) != nullptr) {
         if (const char *end = std::strrchr(line, ')')) {
            if (std::sscanf(end + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld", &user, &system) != 2) {
               user = system = 0;
            }
         }
      }
      std::fclose(f);
   }
   return user + system;
}

// The connections the system holds for the listeners on the port that nobody has accepted yet.
// A busy process accepts the last of a flood some time after its peers have gone.
int64_t AcceptQueue(uint16_t port) {
   int64_t queued = 0;
   if (FILE *f = std::fopen("/proc/net/tcp", "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, f) != nullptr) {
         unsigned local = 0;
         unsigned state = 0;
         unsigned long rx = 0;
         // "sl: local:port remote:port st tx:rx", all in hex; a listener's rx is its accept queue.
         if (std::sscanf(line, " %*d: %*x:%x %*x:%*x %x %*x:%lx", &local, &state, &rx) == 3 && state == 0x0A &&
             local == port) {
            queued += static_cast<int64_t>(rx);
         }
      }
      std::fclose(f);
   }
   return queued;
}

// A peer that leaves (or resets) before its first record is whole is closed as soon as it has
// gone, not at the hello time-out, and costs nothing once it has.
TEST_F(MsgTlsTest, APeerThatLeavesBeforeItsFirstRecordIsWholeIsClosedAtOnce) {
   const std::string hello = MembersClientHello();
   ASSERT_GT(hello.size(), 50u);
   ZarvTesting::ScopedSetting helloTime("ravik.clusterHelloTimeoutMs", "60000");
   Listen(true);
   const struct {
      const char *name;
      std::string say;
      bool reset;
   } cases[] = {
      {"nothing, then its end", "", false},
      {"a record header, then its end", hello.substr(0, 5), false},
      {"most of a hello, then its end", hello.substr(0, hello.size() - 1), false},
      {"most of a hello, then a reset", hello.substr(0, hello.size() - 1), true},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      const int fd = ConnectFrom("127.0.0.2", port);
      ASSERT_GE(fd, 0);
      WriteAll(fd, c.say);
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return Waiting(true) == 1; }));
      // Whatever it sent has been looked at before it leaves.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const auto left = std::chrono::steady_clock::now();
      if (c.reset) {
         linger now{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
      }
      ::close(fd);
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return Waiting(true) == 0; }));
      EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::milliseconds(100));
   }
   // A thousand of them, then nothing: the port is idle.
   std::vector<int> fds;
   for (int i = 0; i < 1000; ++i) {
      const int fd = ConnectFrom("127.0.3." + std::to_string(1 + i % 200), port);
      ASSERT_GE(fd, 0);
      WriteAll(fd, hello.substr(0, 1 + i % (hello.size() - 1)));
      fds.push_back(fd);
      if (fds.size() == 100) {
         for (int f : fds) {
            ::close(f);
         }
         fds.clear();
      }
   }
   const auto last = std::chrono::steady_clock::now();
   EXPECT_TRUE(ZarvTesting::Eventually([&] {
      return AcceptQueue(static_cast<uint16_t>(port)) == 0 && Waiting(true) == 0 && Waiting(false) == 0;
   })) << Waiting(true)
       << " waiting, " << AcceptQueue(static_cast<uint16_t>(port)) << " not accepted yet";
   // Idle within a second of the last one's end: at most a few ticks (10 ms each) in the next.
   std::this_thread::sleep_until(last + std::chrono::seconds(1));
   const int64_t before = CpuTicks();
   std::this_thread::sleep_for(std::chrono::seconds(1));
   EXPECT_LE(CpuTicks() - before, 3) << "ticks in a second with nothing connected";
}

// A full stage gives up only a place that has grown old: a newcomer that finds every place young
// waits for one (with its record whole) or is closed at once (in the first stage).
TEST_F(MsgTlsTest, AFullStageGivesUpOnlyPlacesThatHaveGrownOld) {
   const std::string hello = MembersClientHello();
   ASSERT_GT(hello.size(), 50u);
   // Places are young for a third of it.
   constexpr int kHelloMs = 3000;
   ZarvTesting::ScopedSetting helloTime("ravik.clusterHelloTimeoutMs", std::to_string(kHelloMs));
   ZarvTesting::ScopedSetting bound("ravik.maxPendingClusterHandshakes", "2");
   const struct {
      const char *name;
      bool silent;
      const char *line;
   } cases[] = {
      {"silent", true,
       "Dropping connection from 127.0.0.2: 8 connections already waiting for their first bytes (limit 8)"},
      {"stalled hellos", false, "Dropping connection from 127.0.0.2: 2 TLS handshakes already waiting (limit 2)"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      if (acceptor) {
         acceptor->Close();
      }
      port = 0;
      capture.Clear();
      Listen(true);
      const int places = c.silent ? 8 : 2;
      const std::string say = c.silent ? "" : hello;
      const auto start = std::chrono::steady_clock::now();
      SilentPeers first(port, 0, "127.0.0.2", say);
      for (uint32_t k = 1; k <= static_cast<uint32_t>(places); ++k) {
         first.Add("127.0.0.2");
         ASSERT_TRUE(ZarvTesting::Eventually([&] { return Waiting(c.silent) == k; }));
      }
      // From another address, while every place is young.
      SilentPeers second(port, 1, "127.0.0.3", say);
      if (c.silent) {
         EXPECT_EQ(second.ClosedByThePort(10000), std::vector<size_t>{0});
      } else {
         // It waits, with its record whole, where it costs only its descriptor.
         ASSERT_TRUE(ZarvTesting::Eventually([&] { return Waiting(true) == 1; }));
         EXPECT_TRUE(second.ClosedByThePort(0).empty());
      }
      ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kHelloMs / 3))
         << "too slow to test young places";
      EXPECT_TRUE(first.ClosedByThePort(0).empty());
      // Once the oldest has grown old, the newcomer takes its place; no other place is given up.
      std::this_thread::sleep_until(start + std::chrono::milliseconds(kHelloMs / 3 + 100));
      SilentPeers third(port, c.silent ? 1 : 0, "127.0.0.3", say);
      EXPECT_EQ(first.ClosedByThePort(10000), std::vector<size_t>{0});
      EXPECT_TRUE(
         ZarvTesting::Eventually([&] { return CountLines(capture, Brask::Service::kLogWarning, c.line) == 1; }));
      EXPECT_TRUE(ZarvTesting::Eventually([&] { return Waiting(c.silent) == static_cast<uint32_t>(places); }));
      EXPECT_TRUE(second.ClosedByThePort(0).empty() || c.silent);
      EXPECT_TRUE(third.ClosedByThePort(0).empty());
      if (!c.silent) {
         EXPECT_EQ(Waiting(true), 0u);
      }
   }
}

// What the port says of the strangers it drops is summed up: one line in full, then how many
// more and from which addresses.
TEST_F(MsgTlsTest, LinesAboutDroppedStrangersAreSummedUp) {
   ZarvTesting::ScopedSetting helloTime("ravik.clusterHelloTimeoutMs", "60000");
   ZarvTesting::ScopedSetting bound("ravik.maxPendingClusterHandshakes", "1");
   Listen(true);
   SilentPeers holding(port, 0, "127.0.0.2");
   for (uint32_t k = 1; k <= 4; ++k) {
      holding.Add("127.0.0.2");
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return Waiting(true) == k; }));
   }
   const struct {
      const char *from;
      int count;
   } newcomers[] = {{"127.0.0.3", 40}, {"127.0.0.4", 10}};
   for (const auto &n : newcomers) {
      for (int i = 0; i < n.count; ++i) {
         SilentPeers newcomer(port, 1, n.from);
         ASSERT_EQ(newcomer.ClosedByThePort(10000), std::vector<size_t>{0});
      }
   }
   EXPECT_TRUE(holding.ClosedByThePort(0).empty());
   acceptor->Close();
   EXPECT_EQ(CountLines(capture, Brask::Service::kLogWarning, "Dropping connection from ", true), 1u);
   EXPECT_EQ(CountLines(capture, Brask::Service::kLogWarning,
                        "Dropping connection from 127.0.0.3: 4 connections already waiting for their first bytes "
                        "(limit 4)"),
             1u);
   size_t summaries = 0;
   for (const std::string &line : ZarvTesting::Texts(capture, Brask::Service::kLogWarning, "Message")) {
      if (line.rfind("In the last ", 0) == 0 &&
          line.find(" s, 49 more connections were dropped on arrival, every place of connections waiting for their "
                    "first bytes being young, from 127.0.0.3 (39), 127.0.0.4 (10)") != std::string::npos) {
         ++summaries;
      }
   }
   EXPECT_EQ(summaries, 1u);
}

// A connection whose accept completes just as the listener closes is closed, not left holding its
// descriptor until its peer speaks.
TEST_F(MsgTlsTest, AConnectionAcceptedAsTheListenerClosesIsClosed) {
   ZarvTesting::ScopedSetting helloTime("ravik.clusterHelloTimeoutMs", "300");
   Listen(true);
   Ref<Brask::System::TCPServerSocket> other;
   uint32_t otherPort = 0;
   std::mutex acceptedMutex;
   Ref<Brask::System::Stream> stream;
   OnPool([&] {
      Brask::System::GetSystemFactory()->CreateTCPServerSocket(&other);
      other->BindAndListen("127.0.0.1", 0);
      Ref<Brask::System::TCPBindingInfo> binding;
      other->GetBindingInfo(binding);
      otherPort = static_cast<uint32_t>(binding->GetPort());
      other->AsyncAccept([&](Brask::System::ServerSocket *, Brask::Exception *, Brask::System::Stream *s) {
         std::lock_guard<std::mutex> hold(acceptedMutex);
         stream = s;
      });
   });
   const int fd = ConnectFrom("127.0.0.2", otherPort);
   ASSERT_GE(fd, 0);
   ASSERT_TRUE(ZarvTesting::Eventually([&] {
      std::lock_guard<std::mutex> hold(acceptedMutex);
      return static_cast<bool>(stream);
   }));
   acceptor->Close();
   OnPool([&] { static_cast<AcceptorImpl *>(acceptor.GetPtr())->AcceptComplete(nullptr, stream.GetPtr()); });
   EXPECT_TRUE(ClosedWithin(fd, 5000));
   EXPECT_EQ(Waiting(true), 0u);
   ::close(fd);
   other->Close();
}

// The client handshakes wait on the reactor: listeners that take connections and never answer,
// more of them than there are pool threads to spare, hold up no other connect, and each of them
// ends at its handshake time-out as a time-out (neither a refusal nor a peer that ended it).
TEST_F(MsgTlsTest, ListenersThatNeverAnswerHoldUpNoOtherClientHandshake) {
   // Whole ticks of the streams' watchdog, which then ends none of them before their own deadline.
   constexpr int64_t kHandshakeTimeoutUs = 5000000;
   Brask::Ssl::SetHandshakeTimeoutUs(kHandshakeTimeoutUs);
   struct Restore {
      ~Restore() { Brask::Ssl::SetHandshakeTimeoutUs(20000000); }
   } restore;
   constexpr size_t kSilent = 8;
   SilentListener silent;
   const auto start = std::chrono::steady_clock::now();
   for (size_t i = 0; i < kSilent; ++i) {
      Open(thumbprint, silent.Port());
   }
   // Each is connected, and its handshake begins (not waiting for every hello: handshakes that
   // wait their turn would have sent none yet).
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return silent.Peers().size() == kSilent; }));
   Listen(true);
   const auto asked = std::chrono::steady_clock::now();
   Open(thumbprint);
   const auto succeeded = [&] {
      std::vector<bool> told = Results();
      return std::count(told.begin(), told.end(), true);
   };
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return succeeded() == 1; }));
   EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::microseconds(kHandshakeTimeoutUs / 2));
   // All of them were under way meanwhile.
   ASSERT_TRUE(ZarvTesting::Eventually([&] {
      for (size_t i = 0; i < kSilent; ++i) {
         if (silent.BytesFrom(i) == 0) {
            return false;
         }
      }
      return true;
   }));
   EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::microseconds(kHandshakeTimeoutUs));

   ASSERT_TRUE(ZarvTesting::Eventually([&] { return Results().size() == kSilent + 1; }));
   const auto ended = std::chrono::steady_clock::now() - start;
   EXPECT_GE(ended, std::chrono::microseconds(kHandshakeTimeoutUs));
   EXPECT_LT(ended, std::chrono::microseconds(kHandshakeTimeoutUs * 3 / 2));
   EXPECT_EQ(1, succeeded());
   for (size_t i = 0; i < kSilent; ++i) {
      EXPECT_EQ(nullptr, Brask::DynamicCast<MsgConnectionImpl>(opened[i])->GetHandshakeError());
   }
   // The first time-out is said in full, the others counted.
   MsgLib::FlushSummedLines();
   size_t timedOut = 0;
   size_t summed = 0;
   for (const std::string &line : ZarvTesting::Texts(capture, kLogError, "Message")) {
      timedOut += line.rfind("Error ", 0) == 0 && line.find("(Operation timed out)") != std::string::npos &&
                  line.find(" on handshake") != std::string::npos;
      summed += line.rfind("In the last ", 0) == 0 &&
                line.find(" s, " + std::to_string(kSilent - 1) + " more client handshakes failed, from 127.0.0.1 (" +
                          std::to_string(kSilent - 1) + ")") != std::string::npos;
   }
   EXPECT_EQ(1u, timedOut);
   EXPECT_EQ(1u, summed);
}

// A handshake time-out of none, or of a few milliseconds as a value meant in seconds gives, ends
// every try against listeners that take the connection and never answer, whichever comes first,
// the deadline or the handshake's start: each try is told failed, reset (it leaves no TIME_WAIT),
// and said in full or counted for the summaries.
TEST_F(MsgTlsTest, EveryTryEndsAtAHandshakeTimeOutOfNoneOrAFewUnits) {
   struct Restore {
      ~Restore() { Brask::Ssl::SetHandshakeTimeoutUs(20000000); }
   } restore;
   constexpr size_t kTries = 400;
   // Tries under way at once: each holds a privileged port of the host while it lasts.
   constexpr size_t kAtOnce = 50;
   constexpr size_t kListeners = 4;
   const std::string counted = " more client handshakes failed, from 127.0.0.1 (";
   for (const int64_t timeoutUs : {0LL, 1000LL, 20000LL, -1000LL}) {
      SCOPED_TRACE("handshake time-out " + std::to_string(timeoutUs) + " us");
      Brask::Ssl::SetHandshakeTimeoutUs(timeoutUs);
      std::vector<std::unique_ptr<SilentListener>> silent;
      std::vector<std::vector<uint32_t>> before;
      for (size_t i = 0; i < kListeners; ++i) {
         silent.push_back(std::make_unique<SilentListener>());
         // Another process's connection to an earlier listener at the port may still wait out
         // its TIME_WAIT: only what this row's tries leave counts.
         before.push_back(TcpPortsTo(silent.back()->Port(), ""));
      }
      {
         std::lock_guard<std::mutex> hold(mutex);
         results.clear();
      }
      MsgLib::FlushSummedLines();
      capture.Clear();
      for (size_t done = 0; done < kTries; done += kAtOnce) {
         for (size_t i = 0; i < kAtOnce; ++i) {
            Open(thumbprint, silent[(done + i) % kListeners]->Port());
         }
         ASSERT_TRUE(ZarvTesting::Eventually([&] { return Results().size() == done + kAtOnce; }))
            << done + kAtOnce - Results().size() << " of tries " << done + 1 << " to " << done + kAtOnce
            << " never ended";
      }
      const std::vector<bool> told = Results();
      EXPECT_EQ(0, std::count(told.begin(), told.end(), true));
      size_t closed = 0;
      ASSERT_TRUE(ZarvTesting::Eventually([&] {
         closed = 0;
         for (const auto &listener : silent) {
            closed += listener->Closed();
         }
         return closed == kTries;
      })) << closed
          << " of " << kTries << " closed";
      for (size_t i = 0; i < kListeners; ++i) {
         for (uint32_t from : TcpPortsTo(silent[i]->Port(), "")) {
            EXPECT_NE(std::find(before[i].begin(), before[i].end(), from), before[i].end())
               << "left from port " << from << ": " << ::testing::PrintToString(TcpStates(from, silent[i]->Port()));
         }
      }
      // Every try is said once, in full or in a count.
      MsgLib::FlushSummedLines();
      size_t said = 0;
      size_t summed = 0;
      for (const std::string &line : ZarvTesting::Texts(capture, kLogError, "Message")) {
         said += line.rfind("Error ", 0) == 0 && line.find(" on handshake") != std::string::npos;
         const size_t at = line.find(counted);
         if (line.rfind("In the last ", 0) == 0 && at != std::string::npos) {
            summed += std::stoul(line.substr(at + counted.size()));
         }
      }
      EXPECT_EQ(kTries, said + summed) << said << " said, " << summed << " counted";
      EXPECT_LE(said, 10u);
      for (const Ref<MsgConnection> &c : opened) {
         c->Abort();
      }
      opened.clear();
   }
}

// What a connection leaves on this host once it is let go of. One that worked, closed by this side,
// keeps its source port in TIME_WAIT after the peer closed its end too; aborted, it is reset and
// leaves nothing. One that never worked carried no message: however its handshake ended (the peer
// answered junk, an alert, a certificate that is not the one expected or half a handshake, or it
// met the deadline, or it could not begin), and whether its owner closed or aborted it meanwhile or
// after, it is reset and leaves nothing, whenever the peer closes its end. A connect still under
// way, in SYN_SENT, leaves no TIME_WAIT whatever ends it: those rows see that it is ended at once,
// no socket left trying.
TEST_F(MsgTlsTest, OnlyAConnectionThatWorkedLeavesATimeWaitAndOnlyWhenClosedInOrder) {
   enum Stage { kConnecting, kHandshaking, kFailed, kConnected };
   enum Print { kOwn, kOthers, kNone };
   const std::string junk = "HTTP/1.1 400 Bad Request\r\n\r\n";
   const std::string alert("\x15\x03\x03\x00\x02\x02\x28", 7);  // fatal: handshake failure
   const std::string half("\x16\x03\x03\x00\x40\x02\x00\x00\x3c\x03\x03", 11);  // a server hello cut short
   const struct {
      const char *name;
      Stage stage;
      std::string answer;
      Print print;
      bool abort;
      bool deadline;  // the handshake ends at its deadline
   } cases[] = {
      {"abort while connecting", kConnecting, "", kOwn, true, false},
      {"close while connecting", kConnecting, "", kOwn, false, false},
      {"abort during the handshake", kHandshaking, "", kOwn, true, false},
      {"close during the handshake", kHandshaking, "", kOwn, false, false},
      {"abort after junk", kFailed, junk, kOwn, true, false},
      {"abort after an alert", kFailed, alert, kOwn, true, false},
      {"abort after another certificate", kFailed, "", kOthers, true, false},
      {"close after another certificate", kFailed, "", kOthers, false, false},
      {"abort after half a handshake", kFailed, half, kOwn, true, true},
      {"abort after the deadline", kFailed, "", kOwn, true, true},
      {"abort after a handshake that could not begin", kFailed, "", kNone, true, false},
      {"abort once connected", kConnected, "", kOwn, true, false},
      {"close once connected", kConnected, "", kOwn, false, false},
   };
   struct Restore {
      ~Restore() { Brask::Ssl::SetHandshakeTimeoutUs(20000000); }
   } restore;
   // Far shorter than the deadline of the rows that do not wait for it.
   constexpr auto kAtOnce = std::chrono::seconds(5);
   const std::string others = RavikTest::OpensslFingerprint(certs_->caPem, "sha1");
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      Brask::Ssl::SetHandshakeTimeoutUs(c.deadline ? 1000000 : 20000000);
      // Every row has a destination of its own: what is left to it is this row's.
      SilentListener silent(c.stage == kConnecting ? SilentListener::kFull : SilentListener::kAccepting, c.answer);
      KeepingAcceptor member;
      // The member's port ends a refused handshake at once, before this end hears of it; a
      // stranger's listener leaves the end to this one, as the relay's delay does.
      std::optional<Relay> relay;
      if (c.print == kOthers) {
         relay.emplace(member.Port(), "127.0.0.1", std::chrono::milliseconds(300));
      }
      const uint32_t to = relay ? relay->Port() : c.stage == kConnected ? member.Port() : silent.Port();
      const std::vector<uint32_t> before = TcpPortsTo(to, "");
      const std::vector<uint32_t> taken = TcpPeersAt(to);
      // Checked at once once the peer has closed its end: a TIME_WAIT is gone a minute later.
      const auto peerEnded = [&] {
         for (uint32_t from : TcpPeersAt(to)) {
            if (std::find(taken.begin(), taken.end(), from) == taken.end()) {
               return false;
            }
         }
         return true;
      };
      const auto left = [&] {
         std::vector<std::string> states;
         for (uint32_t from : TcpPortsTo(to, "")) {
            if (std::find(before.begin(), before.end(), from) == before.end()) {
               for (const std::string &state : TcpStates(from, to)) {
                  states.push_back(state);
               }
            }
         }
         return states;
      };
      const size_t told = Results().size();
      Open(c.print == kOthers ? others : c.print == kNone ? "" : thumbprint, to, c.print == kNone ? "" : "host-17");
      Ref<MsgConnection> connection = opened.back();
      if (c.stage == kConnecting) {
         ASSERT_TRUE(ZarvTesting::Eventually([&] { return left() == std::vector<std::string>{"02"}; }));
      } else if (c.stage == kHandshaking) {
         ASSERT_TRUE(ZarvTesting::Eventually([&] { return silent.BytesFrom(0) > 0; }));
      } else if (c.stage == kFailed) {
         ASSERT_TRUE(ZarvTesting::Eventually([&] { return Results().size() == told + 1; }));
         EXPECT_FALSE(Results().back());
      } else {
         ASSERT_TRUE(
            ZarvTesting::Eventually([&] { return Results().size() == told + 1 && member.AcceptedCount() == 1; }));
         ASSERT_TRUE(Results().back());
      }
      const auto ending = std::chrono::steady_clock::now();
      if (c.abort) {
         connection->Abort();
      } else {
         connection->CloseAsync();
      }
      if (c.stage == kConnecting || c.stage == kHandshaking) {
         ASSERT_TRUE(ZarvTesting::Eventually([&] { return Results().size() == told + 1; }));
         EXPECT_FALSE(Results().back());
         EXPECT_LT(std::chrono::steady_clock::now() - ending, kAtOnce);
         EXPECT_EQ(nullptr, Brask::DynamicCast<MsgConnectionImpl>(connection)->GetHandshakeError())
            << "this side ended it";
      }
      // The peer closes its end once it sees this one's.
      ASSERT_TRUE(ZarvTesting::Eventually(peerEnded));
      if (c.stage == kConnected && !c.abort) {
         EXPECT_TRUE(ZarvTesting::Eventually([&] { return left() == std::vector<std::string>{"06"}; }))
            << ::testing::PrintToString(left());
      } else {
         EXPECT_EQ(std::vector<std::string>{}, left());
      }
   }
}

// A close that comes as the connect completes, before the handshake is under way, finds the socket
// whose connection the TLS stream is taking over: that connection is reset all the same.
TEST_F(MsgTlsTest, AConnectionClosedBeforeItsHandshakeBeganLeavesNoTimeWait) {
   SilentListener silent;
   Ref<Brask::System::TCPClientSocket> socket;
   OnPool([&] {
      Brask::System::GetSystemFactory()->CreateTCPClientSocket(&socket);
      socket->Connect("127.0.0.1", static_cast<int>(silent.Port()));
   });
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return silent.Peers().size() == 1; }));
   const uint32_t from = silent.Peers()[0];
   Ref<MsgConnectionImpl> connection(
      new MsgConnectionImpl("host-17", thumbprint, nullptr, clientSide.Dead(), [this](MsgConnection *, bool ok) {
         std::lock_guard<std::mutex> hold(mutex);
         results.push_back(ok);
      }));
   opened.emplace_back(connection.GetPtr());
   connection->Abort();
   OnPool([&] { connection->AsyncConnectComplete(socket.GetPtr(), nullptr); });
   EXPECT_EQ(Results(), std::vector<bool>{false});
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return silent.Closed() == 1; }));
   EXPECT_EQ(std::vector<std::string>{}, TcpStates(from, silent.Port()));
}

// Listeners that fail every handshake, at ports that anyone may name to this agent, are tried as
// often as datagrams name them: a thousand tries that fail within a second, each aborted by its
// owner, leave a few lines (the first try's at once, each layer's line of it; then one that counts
// the others) and no port in TIME_WAIT.
TEST_F(MsgTlsTest, AThousandTriesThatAListenerFailsWithinASecondLeaveAFewLines) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock useClock(clock);
   MsgLib::Init(true);  // the lines' interval on this clock
   SilentListener junk(SilentListener::kAccepting, "HTTP/1.1 400 Bad Request\r\n\r\n");
   // Another process's connection to an earlier listener at this port may still wait out its
   // TIME_WAIT: only what this test's tries leave counts.
   const std::vector<uint32_t> before = TcpPortsTo(junk.Port(), "");
   const auto left = [&](const std::string &state) {
      size_t n = 0;
      for (uint32_t from : TcpPortsTo(junk.Port(), state)) {
         n += std::find(before.begin(), before.end(), from) == before.end();
      }
      return n;
   };
   const auto said = [&](const std::string &prefix) {
      std::vector<std::string> found;
      for (const auto &r : capture.Records()) {
         if (r.level <= kLogInfo && (r.logger == "Message" || r.logger == "IO") && r.text.rfind(prefix, 0) == 0) {
            found.push_back(r.text);
         }
      }
      return found;
   };
   const auto failedHandshakes = [&] {
      size_t n = 0;
      for (const std::string &line : said("Error ")) {
         n += line.find(" on handshake") != std::string::npos;
      }
      return n;
   };
   constexpr size_t kTries = 1000;
   constexpr size_t kAtOnce = 50;
   for (size_t done = 0; done < kTries; done += kAtOnce) {
      for (size_t i = 0; i < kAtOnce; ++i) {
         Open(thumbprint, junk.Port());
      }
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return Results().size() == done + kAtOnce; }));
      if (done == 0) {
         EXPECT_EQ(1u, failedHandshakes());
         EXPECT_EQ(1u, said("HandshakeCb; ").size());
      }
      for (const Ref<MsgConnection> &c : opened) {
         c->Abort();
      }
      opened.clear();
      clock.Advance(ZarvCommon::kSecond * kAtOnce / kTries);
   }
   const std::vector<bool> told = Results();
   EXPECT_EQ(0, std::count(told.begin(), told.end(), true));
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return junk.Closed() == kTries; }));
   EXPECT_EQ(0u, left("")) << left("06") << " in TIME_WAIT";
   clock.Advance(ZarvSummedLines::kDefaultIntervalMicros);
   const std::string counted = " more client handshakes failed, from 127.0.0.1 (" + std::to_string(kTries - 1) + ")";
   EXPECT_TRUE(ZarvTesting::Eventually([&] {
      const std::vector<std::string> summaries = said("In the last ");
      return std::count_if(summaries.begin(), summaries.end(),
                           [&](const std::string &line) { return line.find(counted) != std::string::npos; }) == 1;
   })) << ::testing::PrintToString(said("In the last "));
   EXPECT_EQ(1u, failedHandshakes());
   EXPECT_EQ(1u, said("HandshakeCb; ").size());
   EXPECT_LE(said("").size(), 6u) << ::testing::PrintToString(said(""));
}

// Anyone can open a handshake at the port and let it stall until the stream's time-out ends it: the
// time-out's line is said for the first of an interval and counted for the others, by address.
TEST_F(MsgTlsTest, AThousandHandshakesThatTimeOutLeaveAFewLines) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock useClock(clock);
   MsgLib::Init(true);  // the lines' interval on this clock
   constexpr size_t kAtOnce = 50;
   ZarvTesting::ScopedSetting places("ravik.maxPendingClusterHandshakes", std::to_string(kAtOnce));
   ZarvTesting::ScopedSetting perPeer("ravik.maxPendingClusterHandshakesPerPeer", std::to_string(kAtOnce));
   // One tick of the stream ticker ends each; the ticks are driven here, not waited for.
   Brask::Ssl::SetHandshakeTimeoutUs(1000);
   struct Restore {
      ~Restore() { Brask::Ssl::SetHandshakeTimeoutUs(20000000); }
   } restore;
   Listen(true);
   const std::string hello = MembersClientHello();
   const auto said = [&](const std::string &part) {
      std::vector<std::string> found;
      for (const auto &r : capture.Records()) {
         // (The pool's lines are its own: it grows as it is busy, by a bounded number of threads.)
         if (r.level <= kLogInfo && r.logger != "ThreadPool" && r.text.find(part) != std::string::npos) {
            found.push_back(r.logger + ": " + r.text);
         }
      }
      return found;
   };
   const std::string timeoutLine = "SSL Async Handshake Timeout : Read timeout after approximately 5000ms. Closing";
   constexpr size_t kHandshakes = 1000;
   capture.Clear();
   for (size_t done = 0; done < kHandshakes; done += kAtOnce) {
      SilentPeers stalled(port, static_cast<int>(kAtOnce), "127.0.0.2", hello);
      ASSERT_EQ(stalled.Connected(), kAtOnce);
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return Waiting(false) == kAtOnce; })) << Waiting(false);
      // Ticked until all have gone: a place is taken a moment before its handshake's time-out is armed.
      ASSERT_TRUE(ZarvTesting::Eventually([&] {
         Brask::System::TimeoutTicker::GetInstance()->Tick();
         return Waiting(false) == 0;
      })) << Waiting(false);
      if (done == 0) {
         EXPECT_EQ(said(timeoutLine).size(), 1u) << ::testing::PrintToString(said(""));
      }
   }
   clock.Advance(ZarvSummedLines::kDefaultIntervalMicros);
   const std::string counted =
      " more accepted streams timed out, from 127.0.0.2 (" + std::to_string(kHandshakes - 1) + ")";
   EXPECT_TRUE(ZarvTesting::Eventually([&] { return said(counted).size() == 1; }))
      << ::testing::PrintToString(said("In the last "));
   EXPECT_EQ(said(timeoutLine).size(), 1u);
   EXPECT_LE(said("").size(), 6u) << ::testing::PrintToString(said(""));
}

// A port that anyone's datagrams name refuses as often as it is tried: a thousand refused connects
// within a second leave the first one's line at once and one that counts the others.
TEST_F(MsgTlsTest, AThousandRefusedConnectsWithinASecondLeaveTwoLines) {
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock useClock(clock);
   MsgLib::Init(true);  // the lines' interval on this clock
   uint32_t closed = 0;
   {
      // A port that nothing listens on once this listener is gone.
      SilentListener gone;
      closed = gone.Port();
   }
   const auto refused = [&] {
      std::vector<std::string> found;
      for (const auto &r : capture.Records()) {
         if (r.level <= kLogInfo && r.text.rfind("Failed to connect socket; ", 0) == 0) {
            found.push_back(r.text);
         }
      }
      return found;
   };
   constexpr size_t kTries = 1000;
   constexpr size_t kAtOnce = 50;
   for (size_t done = 0; done < kTries; done += kAtOnce) {
      for (size_t i = 0; i < kAtOnce; ++i) {
         Open(thumbprint, closed);
      }
      ASSERT_TRUE(ZarvTesting::Eventually([&] { return Results().size() == done + kAtOnce; }));
      EXPECT_EQ(1u, refused().size());
      opened.clear();
      clock.Advance(ZarvCommon::kSecond * kAtOnce / kTries);
   }
   const std::vector<bool> told = Results();
   EXPECT_EQ(0, std::count(told.begin(), told.end(), true));
   clock.Advance(ZarvSummedLines::kDefaultIntervalMicros);
   const std::string counted = " more connects failed, from 127.0.0.1 (" + std::to_string(kTries - 1) + ")";
   EXPECT_TRUE(ZarvTesting::Eventually([&] {
      for (const auto &r : capture.Records()) {
         if (r.level == Brask::Service::kLogWarning && r.text.rfind("In the last ", 0) == 0 &&
             r.text.find(counted) != std::string::npos) {
            return true;
         }
      }
      return false;
   }));
   EXPECT_EQ(1u, refused().size());
}

// A close may come at any moment of a handshake, also while it completes: the owner is told once
// whenever it came, and no TLS stream outlives its connection, so the peer sees the end of every
// connection it took (long before its wait for a first message would end it).
TEST_F(MsgTlsTest, AConnectionClosedWhileItsHandshakeEndsKeepsNoStream) {
   Listen(true);
   const auto first = std::chrono::steady_clock::now();
   Open(thumbprint);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return Results().size() == 1; }));
   const auto handshake = std::chrono::steady_clock::now() - first;
   constexpr int kConnections = 40;
   for (int i = 0; i < kConnections; ++i) {
      Open(thumbprint);
      // The closes are spread from before the first byte to after the handshake's end.
      std::this_thread::sleep_for(handshake * i * 3 / (2 * kConnections));
      opened.back()->CloseAsync();
   }
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return Results().size() == kConnections + 1; }));
   const auto ended = [&] {
      // The first connection stays open.
      return Waiting(true) == 0 && Waiting(false) == 0 && serverSide.DeadCount() + 1 == static_cast<int>(Accepted());
   };
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
   while (!ended() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   EXPECT_TRUE(ended()) << serverSide.DeadCount() << " of " << Accepted() - 1 << " ended";
   ZarvTesting::Briefly();
   EXPECT_EQ(kConnections + 1u, Results().size()) << "each owner told once";
}

// Peers that start a handshake and then leave 150 ms later or stall until the port closes them,
// 15,000 in all, from 8 addresses: they cost nothing that stays, neither memory nor what the memory
// checker counts, nor threads beyond the pool's maximum.
class MsgTlsMemoryTest : public MsgTlsTest {
protected:
   void Churn(bool wholeHello) {
      ZarvTesting::ScopedSetting helloTime("ravik.clusterHelloTimeoutMs", "600");
      Brask::Ssl::SetHandshakeTimeoutUs(3000000);
      struct Restore {
         ~Restore() { Brask::Ssl::SetHandshakeTimeoutUs(20000000); }
      } restore;
      const std::string hello = MembersClientHello();
      ASSERT_GT(hello.size(), 50u);
      const std::string say = wholeHello ? hello : hello.substr(0, 5);
      Listen(true);
      // Only what the capture keeps would grow otherwise; it is emptied as it goes.
      Brask::Service::SetLoggerLevel("Message", "warning", false);
      constexpr int kAddresses = 8;
      // Two peers from each address every 150 / 8 ms: one that leaves 150 ms later, one that stays
      // until the port closes it.
      auto churn = [&](int each) {
         std::vector<std::thread> peers;
         for (int i = 0; i < kAddresses; ++i) {
            peers.emplace_back([&, i] {
               const std::string from = "127.0.2." + std::to_string(i + 1);
               std::this_thread::sleep_for(std::chrono::microseconds(150000 / 8 / kAddresses * i));
               std::vector<std::unique_ptr<SilentPeers>> ring(8);
               SilentPeers stalled(port, 0, from, say);
               auto next = std::chrono::steady_clock::now();
               for (int n = 0; n < each; ++n) {
                  ring[n % 8] = std::make_unique<SilentPeers>(port, 1, from, say);
                  stalled.Add(from);
                  stalled.Reap();
                  if (i == 0 && n % 64 == 0) {
                     capture.Clear();
                  }
                  next += std::chrono::microseconds(150000 / 8);
                  std::this_thread::sleep_until(next);
               }
            });
         }
         for (std::thread &t : peers) {
            t.join();
         }
         EXPECT_TRUE(ZarvTesting::Eventually([&] { return Waiting(true) == 0 && Waiting(false) == 0; }))
            << Waiting(true) << " waiting, " << Waiting(false) << " handshaking";
         capture.Clear();
      };
      // The pool's workers at most, its I/O threads and the thread of its fair queues.
      auto *pool = dynamic_cast<Brask::System::ThreadPoolFair *>(Brask::Service::GetApp()->GetThreadPool());
      ASSERT_NE(pool, nullptr);
      const auto most = static_cast<uint32_t>(pool->GetMaxWorkers()) + pool->GetIoThreadCount() + 1;
      // The pool grows to what this load needs first.
      churn(40);
      const int64_t figure = Kib(false);
      const int64_t resident = Kib(true);
      const auto heap = static_cast<long long>(mallinfo2().uordblks / 1024);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
      constexpr int kPeers = 15000;
#else
      // The sanitizers check what happens to each, not what the memory figure does: a quarter will do.
      constexpr int kPeers = 15000 / 4;
#endif
      churn(kPeers / 2 / kAddresses);
      printf("figure %+lld KiB, resident %+lld KiB, heap in use %+lld KiB, pool threads %u (at most %u)\n",
             static_cast<long long>(Kib(false) - figure), static_cast<long long>(Kib(true) - resident),
             static_cast<long long>(mallinfo2().uordblks / 1024) - heap,
             Brask::System::ThreadPoolFair::GetLiveThreadCount(), most);
      ExpectMemoryBackWhereItWas(figure, resident);
      EXPECT_LE(Brask::System::ThreadPoolFair::GetLiveThreadCount(), most);
   }
};

TEST_F(MsgTlsMemoryTest, HandshakesStartedWithARecordHeaderLeaveMemoryFlat) { Churn(false); }

TEST_F(MsgTlsMemoryTest, HandshakesStartedWithAWholeHelloLeaveMemoryFlat) { Churn(true); }

}  // namespace
