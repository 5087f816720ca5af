// The generic and TCP client and server sockets, made through the system factory and driven over
// loopback.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "lib/file/fullDescriptorTableTestSupport.h"
#include "tamsk/lib/brask/asio/acceptFailureTestSupport.h"
#include "tamsk/lib/brask/asio/streamTestSupport.h"
#include "tamsk/lib/brask/asio/tcpAddressResolver.h"
#include "tamsk/lib/brask/asio/tcpClientSocketAsio.h"
#include "tamsk/lib/brask/asio/tcpServerSocketAsio.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/ssl/errorCodeToException.h"
#include "tamsk/lib/brask/system/systemFactory.h"

namespace Brask::System {
namespace {

using Testing::StreamTestEnvironment;

// A port free on both loopback families: a dual-stack socket holds it while it is chosen.
int FreePort() {
   // The socket is closed again on return, so the port is only picked here, not reserved: the
   // caller binds it itself.
   int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
   // With IPV6_V6ONLY off, one bind to the IPv6 wildcard also claims the port on IPv4, so a port
   // in use on either family is not chosen.
   int off = 0;
   ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
   // Zeroed, this is the wildcard address with port 0, which makes bind pick a port; getsockname
   // then reads back which one.
   sockaddr_in6 address{};
   address.sin6_family = AF_INET6;
   socklen_t length = sizeof address;
   EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
   ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
   ::close(fd);
   return ntohs(address.sin6_port);
}

// Holds both I/O threads of the environment, so that nothing the reactor completes is delivered
// until Release.
class IoBlocker {
public:
   explicit IoBlocker(StreamTestEnvironment &env) : _env(env) {}
   // Waits until the held threads have let go of the blocker.
   ~IoBlocker() {
      // The posted handlers use this object's mutex and condition variable, so it must not go away
      // before they are done with them. If Block was never called, both counts are 0 and the wait
      // ends at once.
      Release();
      std::unique_lock<std::mutex> lock(_mutex);
      _changed.wait(lock, [this] { return _left == _entered; });
   }
   void Block() {
      // One handler per I/O thread. A held handler keeps its thread inside the wait, so the second
      // one has to run on the other thread.
      for (int i = 0; i < 2; ++i) {
         boost::asio::post(_env.GetIoService(), [this] {
            std::unique_lock<std::mutex> lock(_mutex);
            ++_entered;
            _changed.notify_all();
            _changed.wait(lock, [this] { return _released; });
            ++_left;
            // Notifying while the lock is held keeps the destructor from seeing the final count
            // and destroying _changed in the middle of this call.
            _changed.notify_all();
         });
      }
      std::unique_lock<std::mutex> lock(_mutex);
      // Returns only when both threads are held. Calling Block from an I/O thread would therefore
      // hang: that thread could not enter a handler while it waits here.
      _changed.wait(lock, [this] { return _entered == 2; });
   }
   void Release() {
      std::lock_guard<std::mutex> lock(_mutex);
      // Never set back to false, so a blocker serves for one Block. A second Release changes
      // nothing, which lets a test release early and leave the destructor to repeat it.
      _released = true;
      _changed.notify_all();
   }

private:
   StreamTestEnvironment &_env;
   std::mutex _mutex;
   std::condition_variable _changed;
   int _entered = 0;
   int _left = 0;
   bool _released = false;
};

// What a connect or accept completion delivered.
struct Result {
   // Raised after the other fields are written, so a test that has seen the count may read them
   // without a lock.
   std::atomic<int> calls{0};
   std::string error;
   std::string kind;
   Ref<Stream> stream;
   bool keepAlive = false;
};

class TcpSocketsTest : public ::testing::Test {
protected:
   TcpSocketsTest() { GetIoLogger(); }
   // The client keep-alive settings are shared beyond the fixture and one test changes them;
   // restoring the defaults keeps that from reaching later tests.
   ~TcpSocketsTest() override { GetClientKeepAliveSettings() = TcpKeepAliveSettings(); }

   Ref<TCPServerSocket> MakeServer() {
      Ref<TCPServerSocket> server;
      GetSystemFactory()->CreateTCPServerSocket(&server);
      return server;
   }
   Ref<TCPClientSocket> MakeClient() {
      Ref<TCPClientSocket> client;
      GetSystemFactory()->CreateTCPClientSocket(&client);
      return client;
   }

   // The completion refers to the caller's Result, which has to stay alive until the completion
   // has run. The same holds for Connected.
   ServerSocket::AcceptCompletion Accepted(Result &result) {
      return [this, &result](ServerSocket *, Exception *error, Stream *stream) {
         Record(result, error);
         result.stream = stream;
         // The count goes up before Notify, so that a waiter woken by it finds its condition
         // already true.
         result.calls++;
         env.Notify();
      };
   }
   TCPClientSocket::ConnectCompletion Connected(Result &result) {
      return [this, &result](TCPClientSocket *socket, Exception *error) {
         Record(result, error);
         // Read inside the completion, so the value shows that the option was already on when the
         // caller learned of the connection. After an error it stays false.
         if (error == nullptr) {
            result.keepAlive = socket->IsKeepAliveEnabled();
         }
         result.calls++;
         env.Notify();
      };
   }
   bool WaitCalls(Result &result, int calls = 1) {
      // The count is cumulative: a Result that was used before satisfies a wait for one call
      // immediately, so each request needs its own.
      return env.WaitFor([&] { return result.calls.load() >= calls; });
   }
   static void Record(Result &result, Exception *error) {
      // Success leaves both strings empty, which is why the tests compare error with an empty
      // string to check that a request succeeded.
      if (error != nullptr) {
         result.error = error->GetMessage();
         result.kind = Testing::ExceptionKind(*error);
      }
   }
   static int Count(const Service::LogCapture &capture, const std::string &prefix) {
      int n = 0;
      for (const auto &record : capture.Records()) {
         // Searching backwards from position 0 can match only at the start of the text, so this is
         // a prefix test; the bool adds 1 or 0.
         n += record.text.rfind(prefix, 0) == 0;
      }
      return n;
   }
   // A failed assertion here leaves only Echo, not the calling test, which then goes on with
   // nothing written back.
   static void Echo(Stream *stream) {
      char buf[4];
      ASSERT_EQ(stream->Read(buf, sizeof buf), 4);
      stream->Write(buf, 4);
   }

   StreamTestEnvironment env;
};

TEST_F(TcpSocketsTest, LocalhostListensOnLoopbackOnlyAndTheEmptyHostOnBothFamilies) {
   Ref<TCPServerSocket> local = MakeServer();
   local->BindAndListen("localhost", FreePort());
   std::string text = local->ToString();
   EXPECT_NE(text.find("<TCP '127.0.0.1 : "), std::string::npos) << text;
   EXPECT_EQ(text.find("0.0.0.0"), std::string::npos) << text;
   EXPECT_EQ(text.substr(text.size() - 3), ", >");

   Ref<TCPServerSocket> any = MakeServer();
   int port = FreePort();
   any->BindAndListen("", port);
   text = any->ToString();
   EXPECT_NE(text.find("<TCP '0.0.0.0 : " + std::to_string(port) + "'>"), std::string::npos) << text;
   EXPECT_NE(text.find("<TCP ':: : " + std::to_string(port) + "'>"), std::string::npos) << text;
   Ref<TCPBindingInfo> binding;
   any->GetBindingInfo(binding);
   ASSERT_TRUE(binding);
   // Two acceptors are listening, but the binding information describes a single one, here the
   // IPv6 one.
   EXPECT_EQ(binding->GetHost(), "::");
   try {
      any->BindAndListen("", port);
      FAIL();
   } catch (const AlreadyInitializedException &e) {
      EXPECT_EQ(e.GetMessage(), "Already initialized");
   }
}

// A server socket that shares its port lets only the ones that ask to join it share it: a second
// server on the port, shared or not, is refused as before, so two programs never split a port.
TEST_F(TcpSocketsTest, ASharedPortIsJoinedOnlyByThoseThatAskToJoin) {
   // kPlain never calls SetSharedPort, kFirst calls it with false and kJoin with true.
   enum Mode { kPlain, kFirst, kJoin };
   const struct {
      const char *name;
      Mode held;
      Mode second;
      bool bound;
   } cases[] = {
      {"a plain one beside a shared one", kFirst, kPlain, false},
      {"a second first beside a shared one", kFirst, kFirst, false},
      {"a joining one beside a shared one", kFirst, kJoin, true},
      {"a joining one beside a plain one", kPlain, kJoin, false},
   };
   auto make = [&](Mode mode) {
      Ref<TCPServerSocket> server = MakeServer();
      if (mode != kPlain) {
         server->SetSharedPort(mode == kJoin);
      }
      return server;
   };
   // In the third case, for example, the holder calls SetSharedPort(false) and the second server
   // SetSharedPort(true); its bind does not throw, so bound stays true. In the fourth the holder
   // never shared the port, so asking to join does not help.
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      const int port = FreePort();
      Ref<TCPServerSocket> held = make(c.held);
      held->BindAndListen("127.0.0.1", port);
      Ref<TCPServerSocket> second = make(c.second);
      bool bound = true;
      try {
         second->BindAndListen("127.0.0.1", port);
      } catch (const ResourceInUseException &) {
         bound = false;
      }
      EXPECT_EQ(bound, c.bound);
      second->Close();
      held->Close();
   }
}

TEST_F(TcpSocketsTest, UnboundServerRefusesSizesButNotOptions) {
   Ref<TCPServerSocket> server = MakeServer();
   EXPECT_EQ(server->ToString(), "<server >");
   try {
      server->SetReceiveBufferSize(4096);
      FAIL();
   } catch (const InvalidStateException &e) {
      EXPECT_EQ(e.GetMessage(), "TCP server socket not bound");
   }
   int one = 1;
   EXPECT_EQ(server->SetSockOpt(SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one), 0);
   // Starts out non-null, so the check below proves that GetBindingInfo clears the reference when
   // there is nothing to report, rather than leaving it alone.
   Ref<TCPBindingInfo> binding(new TCPBindingInfoAsio({}));
   server->GetBindingInfo(binding);
   EXPECT_FALSE(binding);
}

TEST_F(TcpSocketsTest, AddressInUseLeavesTheServerUnbound) {
   int port = FreePort();
   Ref<TCPServerSocket> first = MakeServer();
   first->BindAndListen("127.0.0.1", port);
   Ref<TCPServerSocket> second = MakeServer();
   try {
      second->BindAndListen("", port);
      ADD_FAILURE() << "bound a port in use";
   } catch (const ResourceInUseException &e) {
      // What the operator is told names the fault, not the socket.
      EXPECT_EQ(ListenFailureReason(e), "Address already in use");
   }
   EXPECT_EQ(ListenFailureReason(IOException("No bound address")), "No bound address");
   EXPECT_EQ(ListenFailureReason(Exception("")), "Brask::Exception");
   // After the failed bind the server describes itself just like one that was never bound, so no
   // acceptor is left over from the attempt.
   EXPECT_EQ(second->ToString(), "<server >");
   first->Close();
   first.Reset();
   // The same object binds once the port is free: a failed bind can be retried, unlike a failed
   // connect, after which a client socket refuses further attempts.
   EXPECT_NO_THROW(second->BindAndListen("", port));
}

// Counts the accepted connections as they are turned into streams.
class CountingServer : public TCPServerSocketAsio {
public:
   explicit CountingServer(StreamTestEnvironment &env) : _env(env) {}
   void CreateStream(StreamSocketObject *socket, WorkQueue *queue, Ref<Stream> &out) override {
      TCPServerSocketAsio::CreateStream(socket, queue, out);
      // Counted after the base call, so a count of 2 means that both streams have been made, not
      // merely begun.
      made++;
      _env.Notify();
   }
   std::atomic<int> made{0};

private:
   StreamTestEnvironment &_env;
};

TEST_F(TcpSocketsTest, ConnectionsOnTwoAcceptorsAreQueuedForTheNextRequest) {
   Service::LogCapture capture({"IO"});
   int port = FreePort();
   Ref<CountingServer> server(new CountingServer(env));
   server->BindAndListen("", port);

   Result first, busy;
   server->AsyncAccept(Accepted(first));
   // A second request while one is waiting is refused with its own error; the first stays in force
   // and gets its connection below.
   server->AsyncAccept(Accepted(busy));
   ASSERT_TRUE(WaitCalls(busy));
   EXPECT_EQ(busy.kind, "InProgress");
   // The first request arms both acceptors, one record each; the refused one adds none.
   EXPECT_EQ(Count(capture, "AsyncAccept;  "), 2);

   Ref<TCPClientSocket> v4 = MakeClient();
   Ref<TCPClientSocket> v6 = MakeClient();
   v4->Connect("127.0.0.1", port);
   v6->Connect("::1", port);
   ASSERT_TRUE(WaitCalls(first));
   EXPECT_EQ(first.error, "");
   ASSERT_TRUE(first.stream);
   // Both accepts have completed once both streams exist and their steps have ended.
   ASSERT_TRUE(env.WaitFor([&] { return server->made.load() == 2; }));
   ASSERT_TRUE(env.Pool().WaitUntilQuiet());

   Result second;
   server->AsyncAccept(Accepted(second));
   ASSERT_TRUE(WaitCalls(second));
   EXPECT_EQ(second.error, "");
   ASSERT_TRUE(second.stream);
   // The queued connection was handed out without arming anything.
   EXPECT_EQ(Count(capture, "AsyncAccept;  "), 2);
   std::vector<std::string> peers;
   for (Stream *stream : {first.stream.GetPtr(), second.stream.GetPtr()}) {
      Ref<BindingInfo> local, peer;
      ASSERT_TRUE(stream->GetBindingInfo(typeid(TCPBindingInfo), &local, &peer));
      peers.push_back(DynamicCast<TCPBindingInfo>(peer)->GetHost());
   }
   // Either connection may be accepted first, so the peers are sorted before comparing.
   std::sort(peers.begin(), peers.end());
   EXPECT_EQ(peers, (std::vector<std::string>{"127.0.0.1", "::1"}));
}

TEST_F(TcpSocketsTest, CloseCancelsTheWaitingRequest) {
   Service::LogCapture capture({"IO"});
   Ref<TCPServerSocket> server = MakeServer();
   server->BindAndListen("127.0.0.1", FreePort());
   Result waiting, late;
   server->AsyncAccept(Accepted(waiting));
   // The waiting request is still completed, with an error and no stream, so its caller is not
   // left hanging.
   server->Close();
   ASSERT_TRUE(WaitCalls(waiting));
   EXPECT_EQ(waiting.error, "Operation was canceled");
   EXPECT_FALSE(waiting.stream);
   EXPECT_EQ(Count(capture, "Close; <acceptor "), 1);
   server->AsyncAccept(Accepted(late));
   ASSERT_TRUE(WaitCalls(late));
   // Closing is final: a later request is told the state is invalid, not that it was canceled.
   EXPECT_EQ(late.error, "Invalid state");
}

// A server whose streams cannot be made.
class BrokenServer : public GenericServerSocket {
public:
   void CreateStream(StreamSocketObject *, WorkQueue *, Ref<Stream> &) override {
      // Thrown after the connection has been accepted, so the server has to turn it into an error
      // for the waiting request and dispose of the socket.
      throw InternalErrorException("no stream today");
   }
};

TEST_F(TcpSocketsTest, AStreamThatCannotBeMadeFailsTheAcceptAndClosesTheConnection) {
   int port = FreePort();
   Ref<BrokenServer> server(new BrokenServer());
   Ref<SocketAddressResolver> resolver(new TCPAddressResolver("127.0.0.1", port, true));
   server->BindAndListen(resolver.GetPtr());
   Result result;
   // Written out because Accepted builds a completion for ServerSocket, whose first parameter has
   // another type.
   server->AsyncAccept([&](GenericServerSocket *, Exception *error, Stream *stream) {
      Record(result, error);
      result.stream = stream;
      result.calls++;
      env.Notify();
   });
   Ref<TCPClientSocket> client = MakeClient();
   client->Connect("127.0.0.1", port);
   ASSERT_TRUE(WaitCalls(result));
   EXPECT_EQ(result.error, "no stream today");
   EXPECT_FALSE(result.stream);
   char buf[4];
   // A read of 0 is an orderly end of stream: the server closed the accepted connection although
   // no stream ever owned it.
   EXPECT_EQ(client->Read(buf, sizeof buf), 0);
   server->Close();
}

// A flood that holds every descriptor makes the accept of the next connection fail (EMFILE): the
// request gets that error, and once descriptors are back the next request takes the connection
// that waited in the backlog.
TEST_F(TcpSocketsTest, AnAcceptWithoutDescriptorsFailsAndTheNextTakesTheWaitingConnection) {
#if defined(__SANITIZE_ADDRESS__)
   // This build carries the undefined-behaviour checker too, which needs descriptors of its own to
   // check a type it has not met before: with every descriptor taken it reports sound objects as
   // bad ones. The next test runs the same path with descriptors to spare on every build.
   GTEST_SKIP() << "the undefined-behaviour checker needs descriptors of its own";
#endif
   Service::LogCapture capture({"Default"});
   int port = FreePort();
   Ref<TCPServerSocket> server = MakeServer();
   server->BindAndListen("127.0.0.1", port);
   // Opened before the descriptor table is filled, since a new socket needs a descriptor while
   // connecting an existing one does not.
   int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   ASSERT_GE(peer, 0);
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   address.sin_port = htons(static_cast<uint16_t>(port));
   Result failed;
   {
      // Lives only for this block, so the descriptors are taken while the first accept runs and
      // free again for the second.
      FullDescriptorTable full;
      ASSERT_TRUE(full.IsFull());
      // Succeeds although nothing has been accepted: the kernel completes the handshake and keeps
      // the connection in the listen backlog.
      ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
      server->AsyncAccept(Accepted(failed));
      ASSERT_TRUE(WaitCalls(failed));
   }
   EXPECT_EQ(failed.kind, "System");
   EXPECT_EQ(failed.error, std::strerror(EMFILE));
   EXPECT_EQ(Count(capture, "Failed to accept connection; "), 1);
   failed.stream.Reset();

   Result accepted;
   server->AsyncAccept(Accepted(accepted));
   ASSERT_TRUE(WaitCalls(accepted));
   EXPECT_EQ(accepted.error, "");
   ASSERT_TRUE(accepted.stream);
   // Writing through the raw socket shows that the stream just accepted belongs to the connection
   // made during the shortage, not to a new one.
   ASSERT_EQ(::write(peer, "ping", 4), 4);
   char buf[4];
   ASSERT_EQ(accepted.stream->Read(buf, sizeof buf), 4);
   EXPECT_EQ(std::string(buf, 4), "ping");
   accepted.stream->Close();
   ::close(peer);
   server->Close();
}

// Accepts that fail with EMFILE again and again (the flood stays): each request gets the error and
// the stream over the socket that was never connected, which its caller may describe and close;
// the connection that waited meanwhile is taken by the first request after the flood.
TEST_F(TcpSocketsTest, RepeatedlyFailedAcceptsLeaveTheServerAccepting) {
   Service::LogCapture capture({"Default"});
   int port = FreePort();
   Ref<TCPServerSocketAsio> server(new TCPServerSocketAsio());
   // The 3 matches the loop below: three requests fail, and the fourth gets the connection.
   Ref<Testing::AcceptFailingResolver> resolver(new Testing::AcceptFailingResolver(port, 3));
   // The casts select the base class whose overload is meant: the bind that takes a resolver here,
   // and the accept that delivers a Stream further down.
   static_cast<GenericServerSocket &>(*server).BindAndListen(resolver.GetPtr());
   Ref<TCPClientSocket> client = MakeClient();
   // Connects before any accept is requested, so this one connection waits through all the
   // failures.
   client->Connect("127.0.0.1", port);
   for (int i = 0; i < 3; ++i) {
      // Made anew in each round, so that the wait cannot be satisfied by the call count of the
      // round before.
      Result failed;
      static_cast<ServerSocket &>(*server).AsyncAccept(Accepted(failed));
      ASSERT_TRUE(WaitCalls(failed)) << i;
      EXPECT_EQ(failed.kind, "System") << i;
      EXPECT_EQ(failed.error, std::strerror(EMFILE)) << i;
      if (failed.stream) {
         EXPECT_NE(failed.stream->ToString(), "") << i;
         failed.stream->Close();
      }
   }
   EXPECT_EQ(Count(capture, "Failed to accept connection; "), 3);

   Result accepted;
   static_cast<ServerSocket &>(*server).AsyncAccept(Accepted(accepted));
   ASSERT_TRUE(WaitCalls(accepted));
   EXPECT_EQ(accepted.error, "");
   ASSERT_TRUE(accepted.stream);
   client->Write("ping", 4);
   Echo(accepted.stream.GetPtr());
   char buf[4];
   ASSERT_EQ(client->Read(buf, sizeof buf), 4);
   EXPECT_EQ(std::string(buf, 4), "ping");
   server->Close();
}

TEST_F(TcpSocketsTest, ClientFallsBackToTheNextAddressWhenTheFirstRefuses) {
   int port = FreePort();
   // With no host the lookup answers both loopback addresses; listen on the second one only.
   Ref<TCPAddressResolver> order(new TCPAddressResolver("", port, false));
   order->Resolve();
   std::vector<std::string> hosts;
   Ref<StreamSocketObject> socket;
   // The order of the addresses is taken from the resolver instead of being assumed, as it depends
   // on the system's lookup. The loop ends when the resolver has no further socket to offer.
   while (order->GetNextSocket(nullptr, socket)) {
      Ref<BindingInfo> local, peer;
      socket->GetBindingInfo(typeid(TCPBindingInfo), &local, &peer);
      hosts.push_back(DynamicCast<TCPBindingInfo>(peer)->GetHost());
   }
   ASSERT_EQ(hosts.size(), 2u);
   Ref<TCPServerSocket> server = MakeServer();
   // Nothing listens on hosts[0] at this port, so the first attempt is refused and only the
   // fallback can succeed.
   server->BindAndListen(hosts[1], port);
   Result accepted, connected;
   server->AsyncAccept(Accepted(accepted));

   Service::LogCapture capture({"Default", "IO"});
   Ref<TCPClientSocket> client = MakeClient();
   client->AsyncConnect("", port, Connected(connected));
   ASSERT_TRUE(WaitCalls(connected));
   EXPECT_EQ(connected.error, "");
   // Exactly one attempt failed, yet the caller saw no error: a refused address is logged and
   // skipped while another remains.
   EXPECT_EQ(Count(capture, "Failed to connect socket; "), 1);
   EXPECT_GE(Count(capture, "Close; <io_obj "), 1);
   ASSERT_TRUE(WaitCalls(accepted));
   client->Write("ping", 4);
   Echo(accepted.stream.GetPtr());
   char buf[4];
   ASSERT_EQ(client->Read(buf, sizeof buf), 4);
   EXPECT_EQ(std::string(buf, 4), "ping");
}

TEST_F(TcpSocketsTest, RefusedConnectFailsAndTheSocketCannotConnectAgain) {
   Ref<TCPClientSocket> client = MakeClient();
   Result refused, again;
   client->AsyncConnect("127.0.0.1", FreePort(), Connected(refused));
   // Issued while the first attempt is under way; it is turned away by itself and does not change
   // how the first one ends.
   client->AsyncConnect("127.0.0.1", 1, Connected(again));
   ASSERT_TRUE(WaitCalls(refused));
   ASSERT_TRUE(WaitCalls(again));
   EXPECT_EQ(again.kind, "InProgress");
   EXPECT_EQ(refused.kind, "System");
   EXPECT_NE(refused.error, "");
   Result late;
   client->AsyncConnect("127.0.0.1", 1, Connected(late));
   ASSERT_TRUE(WaitCalls(late));
   // Once the attempt has failed the error changes from the in-progress one to an invalid state,
   // so a retry needs a new socket.
   EXPECT_EQ(late.error, "Invalid state");
   // The synchronous form throws what the completion got.
   Ref<TCPClientSocket> sync = MakeClient();
   try {
      sync->Connect("127.0.0.1", FreePort());
      FAIL();
   } catch (const SystemException &e) {
      // Comparing with the asynchronous error keeps the platform's wording of a refusal out of the
      // test.
      EXPECT_EQ(e.GetMessage(), refused.error);
   }
}

TEST_F(TcpSocketsTest, CloseWhileResolvingCancelsTheConnect) {
   Service::LogCapture capture;
   Ref<TCPClientSocket> client = MakeClient();
   Result result;
   {
      IoBlocker blocker(env);
      // With both I/O threads held, the result of the lookup cannot be delivered before Close, so
      // the close reliably comes first. Leaving the block releases them; otherwise the wait below
      // would never see the completion.
      blocker.Block();
      client->AsyncConnect("127.0.0.1", FreePort(), Connected(result));
      client->Close();
   }
   ASSERT_TRUE(WaitCalls(result));
   EXPECT_EQ(result.kind, "Canceled");
   EXPECT_EQ(result.error, "Operation was canceled");
   EXPECT_EQ(Count(capture, "Resolve failed for "), 1);
   auto records = capture.Records();
   ASSERT_FALSE(records.empty());
   // The log keeps the reason in its own wording, which differs from the message handed to the
   // caller above.
   EXPECT_NE(records.back().text.find(": Operation has been cancelled ("), std::string::npos) << records.back().text;
}

TEST_F(TcpSocketsTest, CloseWhileConnectingCancelsTheAttempt) {
   int port = FreePort();
   Ref<TCPServerSocket> server = MakeServer();
   server->BindAndListen("127.0.0.1", port);
   Service::LogCapture capture;
   Ref<TCPClientSocket> client = MakeClient();
   Result result;
   IoBlocker blocker(env);
   std::atomic<bool> hooked{false};
   client->AsyncConnect("127.0.0.1", port, Connected(result), [&](int fd) {
      EXPECT_GE(fd, 0);
      // Holding the I/O threads from inside the hook lets the attempt start but keeps its outcome
      // back. A loopback connect finishes almost at once and would otherwise beat the Close.
      blocker.Block();
      hooked = true;
      env.Notify();
      return 0;
   });
   ASSERT_TRUE(env.WaitFor([&] { return hooked.load(); }));
   // The attempt has started once the step that ran the hook has ended.
   ASSERT_TRUE(env.Pool().WaitUntilQuiet());
   client->Close();
   // Must follow Close: released earlier, the threads could deliver a successful connect first.
   blocker.Release();
   ASSERT_TRUE(WaitCalls(result));
   EXPECT_EQ(result.error, "Operation was canceled");
   EXPECT_EQ(Count(capture, "Failed to connect socket; "), 1);
   auto records = capture.Records();
   ASSERT_FALSE(records.empty());
   EXPECT_EQ(records.back().text.rfind("Resolve failed for ", 0), 0u) << records.back().text;
   // The text has to match the logged spelling letter for letter.
   EXPECT_NE(records.back().text.find(": Socked was closed manually ("), std::string::npos) << records.back().text;
}

TEST_F(TcpSocketsTest, HookRefusalEndsTheConnect) {
   Service::LogCapture capture;
   Ref<TCPClientSocket> client = MakeClient();
   Result result;
   int calls = 0;
   client->AsyncConnect("", FreePort(), Connected(result), [&](int) {
      ++calls;
      // The log record checked below carries this value, so the hook reports its reason through
      // errno together with the -1.
      errno = EPERM;
      return -1;
   });
   ASSERT_TRUE(WaitCalls(result));
   EXPECT_NE(result.error, "");
   // A refusal by the hook ends the whole connect: the hook is not called for another address,
   // whereas a refused connection moves on to the next one.
   EXPECT_EQ(calls, 1);
   EXPECT_EQ(Count(capture, "Failed to set socket option. e: " + std::to_string(EPERM)), 1);
}

TEST_F(TcpSocketsTest, KeepAliveAndLocalBindingReachTheConnection) {
   GetClientKeepAliveSettings() = TcpKeepAliveSettings{true, 1500000, 10000000, 5};
   int port = FreePort();
   Ref<TCPServerSocket> server = MakeServer();
   server->BindAndListen("127.0.0.1", port);
   Result accepted, connected;
   server->AsyncAccept(Accepted(accepted));

   Ref<TCPClientSocket> client = MakeClient();
   try {
      // A client binds to a numeric address only; the name that the server's BindAndListen accepts
      // is rejected here.
      client->Bind("localhost", 0);
      FAIL();
   } catch (const InvalidArgumentException &) {
   }
   // Only the low 16 bits of the port count.
   int localPort = FreePort();
   // With local port 40000, for example, this passes 105536, whose low 16 bits are 40000 again.
   // The binding checked after the connect shows the plain port.
   client->Bind("127.0.0.1", localPort + 65536);
   // Before the connect a negative size is a bad argument, while 0 is accepted. The same call
   // after the connect reports an invalid state instead, so the state is checked before the value.
   EXPECT_THROW(client->SetReceiveBufferSize(-1), InvalidArgumentException);
   client->SetReceiveBufferSize(0);
   client->AsyncConnect("127.0.0.1", port, Connected(connected));
   ASSERT_TRUE(WaitCalls(connected));
   ASSERT_EQ(connected.error, "");
   EXPECT_TRUE(connected.keepAlive);
   // The 1500000 set above comes back as 2000000, because the system keeps the idle time in whole
   // seconds. The probe count needs no conversion and comes back as it was.
   EXPECT_EQ(client->GetKeepAliveIdleTime(), 2000000);
   EXPECT_EQ(client->GetKeepAliveProbeCount(), 5);
   Ref<BindingInfo> local, peer;
   ASSERT_TRUE(client->GetBindingInfo(typeid(TCPBindingInfo), &local, &peer));
   EXPECT_EQ(local->ToString(), "<TCP '127.0.0.1 : " + std::to_string(localPort) + "'>");
   try {
      client->SetReceiveBufferSize(-1);
      FAIL();
   } catch (const InvalidStateException &e) {
      EXPECT_EQ(e.GetMessage(), "Invalid state");
   }
   // Accepted streams offer the options too; the server settings are off.
   ASSERT_TRUE(WaitCalls(accepted));
   // The stream interface does not carry these options itself; the cast finds them on the concrete
   // object and gives null if it lacks them.
   auto *options = dynamic_cast<TCPNativeOptions *>(accepted.stream.GetPtr());
   ASSERT_NE(options, nullptr);
   EXPECT_FALSE(options->IsKeepAliveEnabled());
   client->Close();
   char buf[4];
   EXPECT_EQ(accepted.stream->Read(buf, sizeof buf), 0);
}

// A resolver that reports success without any endpoint.
class EmptyResolver : public SocketAddressResolver, public ObjectImpl {
public:
   void Resolve() override {}
   void AsyncResolve(const ResolveCompletion &done) override {
      // Posted rather than called directly, so the caller's completion does not run inside
      // AsyncResolve. The default-constructed argument stands for success.
      GetStreamEnvironment().PostCompletion(nullptr, 0, [done](Exception *, int32_t) { done({}); });
   }
   // False on the first call already means that there is nothing to try, which the sockets have to
   // report as an error of their own.
   bool GetNextSocket(BindingInfo *, Ref<StreamSocketObject> &) override { return false; }
   bool GetNextAcceptor(Ref<SocketAcceptorObject> &, SocketFactory &, int &) override { return false; }
   void Cancel() override {}
   std::string ToString() const override { return "<empty>"; }
};

TEST_F(TcpSocketsTest, NoEndpointsIsAFailure) {
   Ref<GenericClientSocket> client(new GenericClientSocket());
   Ref<EmptyResolver> resolver(new EmptyResolver());
   try {
      client->Connect(resolver.GetPtr());
      FAIL();
   } catch (const InvalidArgumentException &e) {
      EXPECT_EQ(e.GetMessage(), "No endpoints found; <empty>");
   }
   // The lookup itself succeeded, yet the client ends in the failed state, just as after a refused
   // connection.
   EXPECT_EQ(client->GetConnectState(), GenericClientSocket::kFailed);
   Ref<GenericServerSocket> server(new GenericServerSocket());
   try {
      server->BindAndListen(resolver.GetPtr());
      FAIL();
   } catch (const InvalidArgumentException &e) {
      EXPECT_EQ(e.GetMessage(), "No endpoints found; <empty>");
   }
}

TEST_F(TcpSocketsTest, LoopbackEchoOverSixteenConnections) {
   constexpr int kConnections = 16;
   // 100000 / 16 gives 6250 messages per connection, which at 24 bytes each is 150000 bytes each
   // way.
   constexpr int kMessages = 100000 / kConnections;
   constexpr int kSize = 24;
   int port = FreePort();
   Ref<TCPServerSocket> server = MakeServer();
   server->BindAndListen("127.0.0.1", port);

   std::vector<std::thread> threads;
   std::vector<std::thread> echoes;
   std::atomic<int> echoed{0};
   // One request at a time: the accepting thread hands every connection to an echo thread.
   threads.emplace_back([&] {
      for (int i = 0; i < kConnections; ++i) {
         Ref<Stream> stream;
         server->Accept(stream);
         // The stream is captured by value, so each echo thread holds its own reference after the
         // accepting loop has moved on to the next connection.
         echoes.emplace_back([&echoed, stream] {
            std::vector<char> buf(65536);
            // Ends when Read returns 0, which happens once the client has closed its side.
            for (int32_t n; (n = stream->Read(buf.data(), static_cast<int32_t>(buf.size()))) > 0;) {
               stream->Write(buf.data(), n);
               echoed += n;
            }
         });
      }
   });
   std::atomic<int> matched{0};
   for (int i = 0; i < kConnections; ++i) {
      threads.emplace_back([&, i] {
         Ref<TCPClientSocket> client = MakeClient();
         client->Connect("127.0.0.1", port);
         std::string expected;
         for (int m = 0; m < kMessages; ++m) {
            char message[kSize + 1];
            // The format yields 2 + 1 + 20 = 23 characters; with the terminating null that makes
            // the 24 bytes appended below. The connection and message numbers make a mixed-up or
            // lost piece show in the comparison.
            snprintf(message, sizeof message, "%02d:%020d", i, m);
            expected.append(message, kSize);
         }
         // Messages go out in batches, so the test measures the sockets rather than single writes.
         std::thread writer([&] {
            constexpr size_t kBatch = 25 * kSize;
            // A batch is 25 * 24 = 600 bytes, so each connection makes 250 writes; min would
            // shorten a last partial batch.
            for (size_t off = 0; off < expected.size(); off += kBatch) {
               client->Write(expected.data() + off, static_cast<int32_t>(std::min(kBatch, expected.size() - off)));
            }
         });
         std::string got;
         std::vector<char> buf(65536);
         // TCP keeps no message boundaries, so a read may return any part of the data and the loop
         // counts bytes. An early end breaks out and shows up as a mismatch.
         while (got.size() < expected.size()) {
            int32_t n = client->Read(buf.data(), static_cast<int32_t>(buf.size()));
            if (n <= 0) {
               break;
            }
            got.append(buf.data(), n);
         }
         // The writer uses client and expected by reference, so it has to finish before the close
         // and before they go out of scope.
         writer.join();
         matched += got == expected;
         client->Close();
      });
   }
   // The order matters: the accepting thread is in the first group and is the one that fills
   // echoes, so that vector is complete and no longer changing only after the first group has been
   // joined.
   for (auto *group : {&threads, &echoes}) {
      for (std::thread &thread : *group) {
         thread.join();
      }
   }
   EXPECT_EQ(matched.load(), kConnections);
   // 16 * 6250 * 24 = 2400000 bytes. The sum is read after all joins, so no echo thread can still
   // be adding to it.
   EXPECT_EQ(echoed.load(), kConnections * kMessages * kSize);
}

}  // namespace
}  // namespace Brask::System
