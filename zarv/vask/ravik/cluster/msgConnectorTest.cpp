/*
 * Drives the connector and acceptor of the message library over real loopback sockets: accepting,
 * connecting through a list of bind names, running out of time, and the failures of each. A test
 * usually calls Listen, which fills in port, then Open, which connects to that port. The callbacks
 * write what they were told into Outcomes under its mutex, and the tests poll those records and
 * the captured log lines until the expected state shows. Timeout tests replace the clock and move
 * it by hand. The fixture's destructor closes whatever connections and acceptor are left.
 */
#include "zarv/vask/ravik/msg/msgConnector.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "tamsk/lib/brask/main/exception.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/system/clock.h"
#include "testing/mocks/cluster/mockMsgConnection.h"
#include "zarv/vask/ravik/cluster/hostAddrInfo.h"
#include "zarv/vask/ravik/msg/msgLibTestSupport.h"

namespace {

using namespace MsgLibTesting;
using Brask::Ref;
using Brask::Service::kLogError;
using Brask::Service::kLogInfo;
using Brask::Service::kLogVerbose;
using Brask::Service::kLogWarning;
using Brask::Service::LogCapture;
using ZarvTesting::Texts;

// What the owners of the connections were told.
struct Outcomes {
   // Guards the records below, which callbacks fill while the test thread polls them. The
   // accessors therefore return counts or copies, not references.
   std::mutex mutex;
   std::vector<Ref<MsgConnection>> accepted;
   std::vector<bool> connected;
   // When false, the accept callback leaves the dead-connection callback empty, which is how an
   // owner declines a connection.
   bool takeAccepted = true;
   int listenerGone = 0;

   // The returned callback keeps pointers to this object and to the recorder, so both must outlive
   // the acceptor. A null connection means that the listening socket itself is gone; it is counted
   // apart from the accepted ones.
   MsgLib::AcceptCallback Accept(Recorder &recorder) {
      return [this, &recorder](MsgLib::Acceptor *, MsgConnection *c, MsgLib::DeadConnectionCallback &dead) {
         std::lock_guard<std::mutex> hold(mutex);
         if (c == nullptr) {
            ++listenerGone;
            return;
         }
         accepted.emplace_back(c);
         if (takeAccepted) {
            dead = recorder.Dead();
         }
      };
   }
   MsgLib::ConnectCompletion Completion() {
      return [this](MsgConnection *, bool ok) {
         std::lock_guard<std::mutex> hold(mutex);
         connected.push_back(ok);
      };
   }
   size_t Accepted() {
      std::lock_guard<std::mutex> hold(mutex);
      return accepted.size();
   }
   std::vector<bool> Connected() {
      std::lock_guard<std::mutex> hold(mutex);
      return connected;
   }
   int ListenerGone() {
      std::lock_guard<std::mutex> hold(mutex);
      return listenerGone;
   }
};

class MsgConnectorTest : public ZarvTesting::AppTest {
protected:
   MsgConnectorTest() {
      // The library's settings are shared by all tests in the process, so they are reset here and
      // again in the destructor; a bind list left by one test would change the connect attempts of
      // the next.
      MsgLib::Init(false);
      MsgLib::SetLocalPelvoSkarnics({});
   }
   ~MsgConnectorTest() override {
      std::vector<Ref<MsgConnection>> accepted;
      {
         std::lock_guard<std::mutex> hold(outcomes.mutex);
         // The references are moved out under the lock but closed after it is released, since the
         // callbacks take the same mutex.
         accepted.swap(outcomes.accepted);
      }
      for (const Ref<MsgConnection> &c : accepted) {
         CloseAndSettle(c.GetPtr());
      }
      for (const Ref<MsgConnection> &c : opened) {
         CloseAndSettle(c.GetPtr());
      }
      CloseAcceptor();
      MsgLib::SetLocalPelvoSkarnics({});
      MsgLib::Init(false);
   }
   void Listen() {
      // The port goes in as 0, so the system picks a free one, and comes back as the number
      // actually bound.
      OnPool([&] { MsgLib::CreateAcceptor("127.0.0.1", port, outcomes.Accept(serverSide), acceptor); });
   }
   // Waits for the pending accept's end, so that its line does not reach the next test.
   void CloseAcceptor() {
      if (!acceptor || acceptorClosed) {
         return;
      }
      // The count is taken before Close because a test may already have logged such warnings, as
      // the one that runs out of descriptors does. With 2 lines before, the wait ends at 3.
      size_t before = CountPrefix(kLogWarning, "Failed to accept connection: ");
      acceptor->Close();
      acceptorClosed = true;
      EXPECT_TRUE(ZarvTesting::Eventually(
         [&] { return CountPrefix(kLogWarning, "Failed to accept connection: ") == before + 1; }));
   }
   Ref<MsgConnection> Open() {
      Ref<MsgConnection> c;
      OnPool([&] {
         // The call hands back the connection before its outcome is known; success or failure
         // arrives later through Completion. Keeping it in opened lets the destructor close it
         // even if the test drops its own reference.
         MsgLib::CreateConnection("host-17", "", "127.0.0.1", port, outcomes.Completion(), clientSide.Dead(), c);
      });
      opened.push_back(c);
      return c;
   }
   size_t Count(int level, const std::string &text) { return CountLines(capture, level, text); }
   size_t CountPrefix(int level, const std::string &prefix) { return CountLines(capture, level, prefix, true); }
   std::string At() { return "127.0.0.1:" + std::to_string(port); }

   // Declared first, so it is destroyed last and still captures lines logged while the other
   // members go away.
   LogCapture capture{{"Message", "Cluster"}};
   Recorder serverSide;
   Recorder clientSide;
   ScopedListeners listeners;
   Outcomes outcomes;
   uint32_t port = 0;
   Ref<MsgLib::Acceptor> acceptor;
   bool acceptorClosed = false;
   std::vector<Ref<MsgConnection>> opened;
};

// A port on loopback that nobody listens on.
uint32_t ClosedPort() {
   int fd = socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t length = sizeof(address);
   // Port 0 in the zeroed address makes the system choose a free port, which getsockname then
   // reads back. Closing the socket leaves the number with no listener.
   EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)));
   EXPECT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length));
   close(fd);
   return ntohs(address.sin_port);
}

TEST_F(MsgConnectorTest, AcceptedAndOpenedConnectionsCarryMessagesBothWays) {
   listeners.Register(15, serverSide.Listener());
   listeners.Register(16, clientSide.Listener());
   serverSide.onMessage = EchoAs(16);
   Listen();
   EXPECT_NE(0u, port);
   EXPECT_EQ(port, acceptor->GetPort());
   EXPECT_EQ(1u, Count(kLogInfo, "Binding to 127.0.0.1:0"));
   Ref<MsgConnection> c = Open();
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return outcomes.Connected().size() == 1; }));
   EXPECT_TRUE(outcomes.Connected()[0]);
   EXPECT_EQ(1u, Count(kLogVerbose, "AsyncConnect to " + At() + " without binding to a skarnic."));
   // The opening side must start reading itself, or the echo would not reach its listener.
   OnPool([&] { c->StartRead(); });
   Ref<MsgLib::Msg> ping(new MsgLib::Msg(3, 15));
   memcpy(ping->GetBody(), "abc", 3);
   c->SendMsg(ping.GetPtr());
   ASSERT_TRUE(clientSide.WaitForDeliveries(1));
   EXPECT_EQ("abc", clientSide.Deliveries()[0].body);
   EXPECT_EQ(1u, serverSide.Deliveries().size());
   std::string address;
   uint32_t peerPort = 0;
   c->GetPeerAddress(address, peerPort);
   EXPECT_EQ("127.0.0.1", address);
   EXPECT_EQ(port, peerPort);
}

TEST_F(MsgConnectorTest, AnAcceptedConnectionWithoutDeadCallbackIsNeverStarted) {
   outcomes.takeAccepted = false;
   listeners.Register(15, serverSide.Listener());
   Listen();
   Ref<MsgConnection> c = Open();
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return outcomes.Accepted() == 1; }));
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return Count(kLogInfo, "Null functor") == 1; }));
   Ref<MsgLib::Msg> ping(new MsgLib::Msg(0, 15));
   c->SendMsg(ping.GetPtr());
   // Nothing signals that a message was not delivered, so the test gives a wrong delivery time to
   // show up before checking.
   ZarvTesting::Briefly();
   EXPECT_TRUE(serverSide.Deliveries().empty());
   size_t destroyed = Count(kLogInfo, "Destroying connection");
   {
      std::lock_guard<std::mutex> hold(outcomes.mutex);
      // This drops the last reference to the accepted connection, so its destruction is logged at
      // once and the count below needs no polling.
      outcomes.accepted.clear();
   }
   EXPECT_EQ(destroyed + 1, Count(kLogInfo, "Destroying connection"));
}

TEST_F(MsgConnectorTest, ClosingTheAcceptorEndsAccepting) {
   Listen();
   CloseAcceptor();
   Open();
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return outcomes.Connected().size() == 1; }));
   EXPECT_FALSE(outcomes.Connected()[0]);
   EXPECT_EQ(0u, outcomes.Accepted());
   EXPECT_EQ(1u, CountPrefix(kLogWarning, "Failed to accept connection: "));
}

// The listening socket of the port, found among the process's descriptors.
int ListeningFd(uint32_t port) {
   for (int fd = 0; fd < 4096; ++fd) {
      sockaddr_in address{};
      socklen_t length = sizeof(address);
      int listening = 0;
      socklen_t size = sizeof(listening);
      // For a closed descriptor or one that is no socket, getsockname fails and the scan moves on.
      // SO_ACCEPTCONN is needed because accepted connections share the listener's local port.
      if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0 && address.sin_family == AF_INET &&
          ntohs(address.sin_port) == port && getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
          listening != 0) {
         return fd;
      }
   }
   return -1;
}

TEST_F(MsgConnectorTest, AnAcceptThatRanOutOfDescriptorsIsTriedAgainAndTheNextPeerAccepted) {
#if defined(__SANITIZE_ADDRESS__)
   // This build carries the undefined-behaviour checker too, which opens a pipe to check a type
   // it has not met before: with every descriptor taken it reports sound objects of whichever path
   // runs as bad ones. The release and thread-sanitizer builds run this test.
   GTEST_SKIP() << "the undefined-behaviour checker needs descriptors of its own";
#endif
   Listen();
   // The peer's socket is made first; then the process may open no more descriptors, so the
   // accept of its connection fails with EMFILE.
   int peer = socket(AF_INET, SOCK_STREAM, 0);
   ASSERT_GE(peer, 0);
   rlimit saved{};
   ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
   rlimit lowered = saved;
   lowered.rlim_cur = 0;
   for (int fd = 0; fd < 4096; ++fd) {
      if (fcntl(fd, F_GETFD) != -1) {
         // Ends up one above the highest open descriptor: if that is 57, the limit becomes 58.
         // Only gaps below it remain, which the dup loop fills until dup fails.
         lowered.rlim_cur = static_cast<rlim_t>(fd + 1);
      }
   }
   ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lowered));
   std::vector<int> fillers;
   for (int fd = dup(peer); fd >= 0; fd = dup(peer)) {
      fillers.push_back(fd);
   }
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   address.sin_port = htons(static_cast<uint16_t>(port));
   // The kernel completes this connection from the listen queue, so connect succeeds although the
   // process cannot accept it yet.
   const int connected = connect(peer, reinterpret_cast<sockaddr *>(&address), sizeof(address));
   const bool refused = ZarvTesting::Eventually([&] {
      for (const std::string &line : Texts(capture, kLogWarning, "Message")) {
         if (line.find("Failed to accept connection: ") == 0 && line.find(strerror(EMFILE)) != std::string::npos) {
            return true;
         }
      }
      return false;
   });
   // Descriptors and limit are restored before the results are asserted, because a failing ASSERT
   // leaves the test at once and later tests would run without descriptors.
   for (int fd : fillers) {
      close(fd);
   }
   ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
   ASSERT_EQ(0, connected);
   ASSERT_TRUE(refused) << "the accept met the lowered limit";
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return outcomes.Accepted() == 1; })) << "the waiting peer is taken";
   Open();
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return outcomes.Accepted() == 2; })) << "and so is the next one";
   EXPECT_EQ(0, outcomes.ListenerGone());
   close(peer);
}

TEST_F(MsgConnectorTest, AListeningSocketThatFailsForGoodIsReportedToItsOwnerOnce) {
   Listen();
   const int fd = ListeningFd(port);
   ASSERT_GE(fd, 0);
   // A listening socket shut down wakes its accept with EINVAL, which no pause mends.
   ASSERT_EQ(0, shutdown(fd, SHUT_RDWR));
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return outcomes.ListenerGone() == 1; }));
   EXPECT_TRUE(ZarvTesting::Eventually(
      [&] { return CountPrefix(kLogError, "Listening socket 127.0.0.1:" + std::to_string(port)) == 1; }));
   // Set by hand so that the destructor does not wait for a warning from an accept that is no
   // longer pending.
   acceptorClosed = true;  // the accept has ended already
   acceptor->Close();
   ZarvTesting::Briefly();
   EXPECT_EQ(1, outcomes.ListenerGone());
   EXPECT_EQ(0u, outcomes.Accepted());
}

TEST_F(MsgConnectorTest, BoundAttemptsWalkTheBindListInOrder) {
   Listen();
   // The second name has 17 characters, more than the 15 a Linux interface name can hold, and is
   // passed over without an attempt. The other three are tried in turn, which gives the 3 "from"
   // lines counted at the end; "lo" succeeds, so no unbound attempt follows.
   MsgLib::SetLocalPelvoSkarnics({"nosuch0", "abcdefghijklmnopq", "nosuch1", "lo"});
   Open();
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return outcomes.Connected().size() == 1; }));
   EXPECT_TRUE(outcomes.Connected()[0]);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return outcomes.Accepted() == 1; }));
   for (const char *name : {"nosuch0", "nosuch1"}) {
      EXPECT_EQ(1u, CountPrefix(kLogVerbose,
                                "Failed to connect address " + At() + " from skarn:(" + name + ") with error: '"));
   }
   EXPECT_EQ(1u, Count(kLogVerbose, "AsyncConnect to " + At() + " from lo"));
   EXPECT_EQ(0u, CountPrefix(kLogVerbose, "AsyncConnect to " + At() + " from abcdefghijklmnopq"));
   EXPECT_EQ(0u, CountPrefix(kLogVerbose, "AsyncConnect to " + At() + " without binding"));
   EXPECT_EQ(3u, CountPrefix(kLogVerbose, "AsyncConnect to " + At() + " from "));
}

TEST_F(MsgConnectorTest, WhenEveryInterfaceFailsOneUnboundAttemptFollows) {
   Listen();
   MsgLib::SetLocalPelvoSkarnics({"nosuch0", "nosuch1"});
   Open();
   // The owner hears one outcome for the whole series: two failed bound attempts and the unbound
   // success give a single entry, true.
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return outcomes.Connected().size() == 1; }));
   EXPECT_TRUE(outcomes.Connected()[0]);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return outcomes.Accepted() == 1; }));
   EXPECT_EQ(2u, CountPrefix(kLogVerbose, "Failed to connect address " + At()));
   EXPECT_EQ(1u, Count(kLogVerbose, "AsyncConnect to " + At() + " without binding to a skarnic."));
}

TEST_F(MsgConnectorTest, ConnectWaitsItsTimeForEachInterface) {
   // The listener takes no connection, so none becomes usable.
   SilentListener full(SilentListener::kFull);
   port = full.Port();
   // Two names at 90000 ms each make Connect wait 180 seconds in all. The clock stops at 179
   // first, where it must still be waiting, and one more second ends it.
   MsgLib::SetLocalPelvoSkarnics({"lo", "lo"});
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock useClock(clock);
   std::atomic<bool> done{false};
   std::string error;
   std::thread connecting([&] {
      OnPool([&] {
         clock.WatchMe();
         Ref<MsgConnection> c;
         try {
            MsgLib::Connect("host-17", "", "127.0.0.1", port, {}, 90000, {}, c);
         } catch (const Brask::TimeoutException &e) {
            error = e.what();
         }
      });
      done = true;
   });
   // The clock may move only once Connect has begun its wait; a start time read after the advance
   // would put the end beyond 180 seconds.
   ASSERT_TRUE(clock.WaitForReads(3));
   clock.Advance(179 * 1000000LL);
   ZarvTesting::Briefly();
   EXPECT_FALSE(done.load());
   clock.Advance(1000000);
   ASSERT_TRUE(ZarvTesting::Eventually([&] { return done.load(); }));
   connecting.join();
   EXPECT_EQ("Operation timed out", error);
   EXPECT_EQ(1u, Count(kLogError, "AsyncConnect failed"));
   EXPECT_EQ(1u, Count(kLogVerbose, "Attempting AsyncConnect to master host host-17:" + std::to_string(port)));
}

TEST_F(MsgConnectorTest, ConnectThatFailsAtOnceThrowsAtOnce) {
   port = ClosedPort();
   ZarvTesting::WatchedClock &clock = ZarvTesting::NewClock();
   Brask::System::ScopedClock useClock(clock);
   std::string error;
   // The clock is not advanced here, so Connect has to return because of the refused connection
   // and not because its 90 seconds ran out. The caller still gets the same timeout exception.
   OnPool([&] {
      Ref<MsgConnection> c;
      try {
         MsgLib::Connect("host-17", "", "127.0.0.1", port, {}, 90000, {}, c);
      } catch (const Brask::TimeoutException &e) {
         error = e.what();
      }
   });
   EXPECT_EQ("Operation timed out", error);
}

TEST_F(MsgConnectorTest, AConnectionCompletingAfterConnectGaveUpIsClosed) {
   Ref<Connector> connector(new Connector);
   // A zero wait with no completion gives up at once. A connection that succeeds afterwards has no
   // one to take it, so the connector must close it; one that failed, below, is not closed by the
   // connector.
   EXPECT_FALSE(connector->WaitForCompletion(0));
   Ref<ClusterMocks::MockMsgConnection> late(new ClusterMocks::MockMsgConnection);
   EXPECT_CALL(*late, CloseAsync()).Times(1);
   connector->ConnectComplete(late.GetPtr(), true);

   Ref<Connector> failed(new Connector);
   EXPECT_FALSE(failed->WaitForCompletion(0));
   Ref<ClusterMocks::MockMsgConnection> unusable(new ClusterMocks::MockMsgConnection);
   EXPECT_CALL(*unusable, CloseAsync()).Times(0);
   failed->ConnectComplete(unusable.GetPtr(), false);

   Ref<Connector> early(new Connector);
   Ref<ClusterMocks::MockMsgConnection> ready(new ClusterMocks::MockMsgConnection);
   EXPECT_CALL(*ready, CloseAsync()).Times(0);
   early->ConnectComplete(ready.GetPtr(), true);
   EXPECT_TRUE(early->WaitForCompletion(0)) << "a completion before the wait ends it at once";
}

TEST_F(MsgConnectorTest, BindingChecksTheHostsAddressFamily) {
   int v4 = socket(AF_INET, SOCK_STREAM, 0);
   EXPECT_EQ(0, MsgLib::BindSocketToSkarnic("127.0.0.1", "lo", v4));
   // An unknown name gives a negative result, whereas a host that is not a numeric address, at the
   // end of this test, throws.
   EXPECT_GT(0, MsgLib::BindSocketToSkarnic("127.0.0.1", "nosuch0", v4));
   close(v4);
   int v6 = socket(AF_INET6, SOCK_STREAM, 0);
   EXPECT_EQ(0, MsgLib::BindSocketToSkarnic("fe80::1%lo", "lo", v6));
   EXPECT_EQ(-1, MsgLib::BindSocketToSkarnic("::1", "nosuch0", v6));
   close(v6);
   EXPECT_THROW(MsgLib::BindSocketToSkarnic("host-17.example", "lo", v4), Brask::SystemException);
}

TEST_F(MsgConnectorTest, ResolveTakesNumericAddressesOnly) {
   std::vector<Ref<Vask::Cluster::HostAddrInfo>> out;
   // The set sorts its texts by character, '1' before ':' before 'h', so the results have fixed
   // positions: IPv4 first, then IPv6.
   Vask::Cluster::HostAddrInfo::Resolve({"127.0.0.1", "::1", "host-17.example"}, out);
   ASSERT_EQ(2u, out.size());
   EXPECT_EQ("127.0.0.1", out[0]->GetText());
   EXPECT_EQ(AF_INET, out[0]->GetFamily());
   EXPECT_EQ(sizeof(sockaddr_in), out[0]->GetLength());
   EXPECT_EQ("::1", out[1]->GetText());
   EXPECT_EQ(AF_INET6, out[1]->GetFamily());
   std::vector<std::string> errors = Texts(capture, kLogError, "Cluster");
   ASSERT_EQ(1u, errors.size());
   // Searching backwards from position 0 can only match at the start, so this checks the prefix.
   EXPECT_EQ(0u, errors[0].rfind("Getaddrinfo failed: ", 0));
   EXPECT_NE(std::string::npos, errors[0].find(". IP address host-17.example skipped"));
}

}  // namespace
