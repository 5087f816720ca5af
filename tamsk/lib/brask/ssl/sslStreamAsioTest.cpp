// TLS streams and TLS server sockets over loopback TCP, against each other and against the openssl
// command's client and server.

#include "tamsk/lib/brask/ssl/sslStreamAsio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "tamsk/lib/brask/asio/localBindingInfoAsio.h"
#include "tamsk/lib/brask/asio/localSocketTestSupport.h"
#include "tamsk/lib/brask/asio/localSocketsAsio.h"
#include "tamsk/lib/brask/asio/streamTestSupport.h"
#include "tamsk/lib/brask/asio/tcpClientSocketAsio.h"
#include "tamsk/lib/brask/asio/tcpServerSocketAsio.h"
#include "tamsk/lib/brask/main/logCaptureTestSupport.h"
#include "tamsk/lib/brask/ssl/sslInit.h"
#include "tamsk/lib/brask/ssl/sslServerSocketImpl.h"
#include "tamsk/lib/brask/ssl/sslTestSupport.h"
#include "tamsk/lib/brask/system/resourceChecker.h"
#include "tamsk/lib/brask/system/systemFactory.h"

namespace Brask::Ssl {
namespace {

using System::ServerSocket;
using System::Stream;

// One handshake or accept completion, waited on by the test thread.
struct Outcome {
   std::mutex mutex;
   std::condition_variable changed;
   bool done = false;
   std::shared_ptr<Exception> error;
   Ref<Stream> stream;

   void Set(Exception *e, Stream *s) {
      std::lock_guard<std::mutex> lock(mutex);
      error.reset(e ? e->Clone() : nullptr);
      stream = s;
      done = true;
      changed.notify_all();
   }
   HandshakeCompletion Handshake() {
      return [this](Exception *e) { Set(e, nullptr); };
   }
   ServerSocket::AcceptCompletion Accept() {
      return [this](ServerSocket *, Exception *e, Stream *s) { Set(e, s); };
   }
   bool Wait() {
      std::unique_lock<std::mutex> lock(mutex);
      return changed.wait_for(lock, std::chrono::seconds(30), [this] { return done; });
   }
   bool IsDone() {
      std::lock_guard<std::mutex> lock(mutex);
      return done;
   }
   std::string Message() { return error ? error->GetMessage() : ""; }
};

// A loopback port that nothing listens on right now (the listeners take numbered ports only).
int UnusedLoopbackPort() {
   boost::asio::io_context io;
   boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
   return probe.local_endpoint().port();
}

std::string ReadLine(Stream *stream) {
   std::string line;
   char c = 0;
   while (line.empty() || line.back() != '\n') {
      if (stream->Read(&c, 1) != 1) {
         break;
      }
      line += c;
   }
   return line;
}

class SSLStreamAsioTest : public RavikTest::SSLTest {
protected:
   void SetUp() override {
      SSLTest::SetUp();
      server = Context(Store(certs_->rsaServerPem, certs_->rsaServerKey).GetPtr());
      client = Context(Store("", "", {certs_->caPem}).GetPtr());
      thumbprint = RavikTest::OpensslFingerprint(certs_->rsaServerPem, "sha1");
      System::GetSystemFactory()->CreateTCPServerSocket(&listener);
      port = UnusedLoopbackPort();
      listener->BindAndListen("127.0.0.1", port);
   }
   void TearDown() override { SetHandshakeTimeoutUs(20000000); }

   Ref<Stream> Dial() {
      Ref<System::TCPClientSocket> socket;
      System::GetSystemFactory()->CreateTCPClientSocket(&socket);
      socket->Connect("127.0.0.1", port);
      return socket;
   }
   // A connected pair of plain streams: the client end and the accepted end.
   std::pair<Ref<Stream>, Ref<Stream>> Connect() {
      Ref<Stream> dialled = Dial();
      Ref<Stream> accepted;
      listener->Accept(accepted);
      return {dialled, accepted};
   }
   static Ref<SSLStream> Wrap(SSLContext *context, Stream *inner) {
      Ref<SSLStream> out;
      context->CreateStream(inner, out);
      return out;
   }
   // Both ends wrapped and handshaken, the client pinning the server's thumbprint.
   std::pair<Ref<SSLStream>, Ref<SSLStream>> Secure(SSLContext *clientContext = nullptr,
                                                    SSLContext *serverContext = nullptr) {
      auto [dialled, accepted] = Connect();
      Ref<SSLStream> c = Wrap(clientContext ? clientContext : client.GetPtr(), dialled.GetPtr());
      Ref<SSLStream> s = Wrap(serverContext ? serverContext : server.GetPtr(), accepted.GetPtr());
      Outcome served;
      s->AsyncServerHandshake(served.Handshake());
      c->ClientHandshake("", thumbprint);
      EXPECT_TRUE(served.Wait());
      EXPECT_FALSE(served.error) << served.Message();
      return {c, s};
   }
   // Runs the streams' watchdog tick by tick until the outcome arrives; a tiny time-out needs one.
   bool TickUntil(Outcome &outcome) {
      if (!env.WaitFor([&] { return env.ScheduledCount() > 0; })) {
         return false;
      }
      for (int i = 0; i < 10 && !outcome.IsDone(); ++i) {
         env.RunPendingTask();
         env.WaitFor([&] { return outcome.IsDone(); });
      }
      return outcome.Wait();
   }
   static std::string PeerThumbprint(Stream *stream) {
      Ref<System::BindingInfo> local;
      Ref<System::BindingInfo> peer;
      if (!stream->GetBindingInfo(typeid(System::SSLBindingInfo), &local, &peer) || !peer) {
         return "";
      }
      return DynamicCast<System::SSLBindingInfo>(peer)->GetThumbprint();
   }
   // A self-signed RSA identity of its own, for a second server context.
   Ref<SSLContextImpl> OtherServer(std::string *otherThumbprint) {
      const std::string base = certs_->dir + "/other-" + std::to_string(getpid());
      const std::string made =
         RavikTest::Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=other.host -keyout " + base +
                          ".key -out " + base + ".pem 2>/dev/null");
      EXPECT_EQ(made.rfind("FAILED", 0), std::string::npos) << made;
      *otherThumbprint = RavikTest::OpensslFingerprint(base + ".pem", "sha1");
      return Context(Store(base + ".pem", base + ".key").GetPtr());
   }

   System::Testing::StreamTestEnvironment env;
   Ref<SSLContextImpl> server;
   Ref<SSLContextImpl> client;
   std::string thumbprint;
   Ref<System::TCPServerSocket> listener;
   int port = 0;
};

TEST_F(SSLStreamAsioTest, PinnedThumbprintHandshakeThenDataAndBindings) {
   auto [c, s] = Secure();
   c->Write("ping\n", 5);
   EXPECT_EQ(ReadLine(s.GetPtr()), "ping\n");
   const std::string big(100000, 'x');
   s->Write(big.data(), static_cast<int32_t>(big.size()));
   std::string got(big.size(), '\0');
   for (size_t at = 0; at < got.size();) {
      int32_t n = c->Read(&got[at], static_cast<int32_t>(got.size() - at));
      ASSERT_GT(n, 0);
      at += static_cast<size_t>(n);
   }
   EXPECT_EQ(got, big);

   EXPECT_EQ(PeerThumbprint(c.GetPtr()), thumbprint);
   Ref<System::BindingInfo> local;
   Ref<System::BindingInfo> peer;
   ASSERT_TRUE(s->GetBindingInfo(typeid(System::SSLBindingInfo), &local, &peer));
   EXPECT_TRUE(local);
   EXPECT_FALSE(peer) << "no client certificate was asked for";
   // The plain ends are still there below.
   EXPECT_TRUE(c->GetBindingInfo(typeid(System::TCPBindingInfo), &local, &peer));
   EXPECT_EQ(DynamicCast<System::TCPBindingInfo>(peer)->GetPort(), port);
}

TEST_F(SSLStreamAsioTest, OverAUnixSocketTheSocketBindingShowsThroughTheTls) {
   System::Testing::SocketDir dir;
   const std::string path = dir.Dir() + "/tls.sock";
   Ref<System::NamedPipeServer> local;
   System::GetSystemFactory()->CreateNamedPipeServer(path, 0, &local);
   Ref<System::NamedPipeClientStream> dialled;
   System::GetSystemFactory()->CreateNamedPipeClientStream(path, 0, &dialled);
   dialled->Connect();
   Ref<Stream> accepted;
   local->Accept(accepted);

   Ref<SSLStream> c = Wrap(client.GetPtr(), dialled.GetPtr());
   Ref<SSLStream> s = Wrap(server.GetPtr(), accepted.GetPtr());
   Outcome served;
   s->AsyncServerHandshake(served.Handshake());
   c->ClientHandshake("", thumbprint);
   ASSERT_TRUE(served.Wait());
   ASSERT_FALSE(served.error) << served.Message();
   c->Write("ping\n", 5);
   EXPECT_EQ(ReadLine(s.GetPtr()), "ping\n");
   EXPECT_EQ(PeerThumbprint(c.GetPtr()), thumbprint);

   Ref<System::BindingInfo> near;
   Ref<System::BindingInfo> far;
   ASSERT_TRUE(s->GetBindingInfo(typeid(System::NamedPipeBindingInfo), &near, &far));
   EXPECT_EQ(DynamicCast<System::LocalBindingInfoAsio>(far)->GetPeerUid(), static_cast<uint32_t>(::geteuid()));
   EXPECT_NE(c->ToString().find("<SSL(<io_obj "), std::string::npos) << c->ToString();
   EXPECT_NE(c->ToString().find("<UNIX '" + path + "'>>)>"), std::string::npos) << c->ToString();
   c->Close();
   EXPECT_EQ(ReadLine(s.GetPtr()), "");
}

TEST_F(SSLStreamAsioTest, RejectedServersGiveTheVerificationFailure) {
   const std::string wrong = "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33";
   struct Case {
      const char *what;
      std::string name;
      std::string thumbprint;
      bool async;
   } cases[] = {
      {"wrong thumbprint", "", wrong, false},
      {"wrong name and thumbprint, asynchronous", "other.host", wrong, true},
      {"nothing to check, asynchronous", "", "", true},
   };
   for (const Case &k : cases) {
      SCOPED_TRACE(k.what);
      auto [dialled, accepted] = Connect();
      Ref<SSLStream> c = Wrap(client.GetPtr(), dialled.GetPtr());
      Ref<SSLStream> s = Wrap(server.GetPtr(), accepted.GetPtr());
      Outcome served;
      s->AsyncServerHandshake(served.Handshake());
      std::shared_ptr<Exception> failure;
      if (k.async) {
         Outcome done;
         c->AsyncClientHandshake(k.name, k.thumbprint, done.Handshake());
         ASSERT_TRUE(done.Wait());
         failure = done.error;
      } else {
         try {
            c->ClientHandshake(k.name, k.thumbprint);
         } catch (const Exception &e) {
            failure.reset(e.Clone());
         }
      }
      auto *verify = dynamic_cast<SSLVerifyException *>(failure.get());
      ASSERT_NE(verify, nullptr) << (failure ? failure->GetMessage() : "no failure");
      EXPECT_EQ(verify->GetPeerThumbprint(), thumbprint);
      EXPECT_EQ(
         verify->GetMessage().rfind("SSL Exception: Verification parameters:\nPeerThumbprint: " + thumbprint +
                                       "\nExpectedThumbprint: " + k.thumbprint + "\nExpectedPeerName: " + k.name + "\n",
                                    0),
         0u)
         << verify->GetMessage();
      EXPECT_EQ(PeerThumbprint(c.GetPtr()), "");
      // The server sees the client's refusal as a failed handshake.
      ASSERT_TRUE(served.Wait());
      EXPECT_TRUE(served.error);
   }
}

TEST_F(SSLStreamAsioTest, ClientHandshakeWithoutNameOrThumbprintIsRefusedBeforeAnyTraffic) {
   auto [dialled, accepted] = Connect();
   Ref<SSLStream> c = Wrap(client.GetPtr(), dialled.GetPtr());
   try {
      c->ClientHandshake("", "");
      FAIL() << "no refusal";
   } catch (const InvalidArgumentException &e) {
      EXPECT_STREQ(e.what(), "SSL client handshake: missing peerName or thumbprint");
   }
   // Nothing was sent: the peer has no byte to read.
   Ref<System::StreamIoObject> io = DynamicCast<System::GenericStream>(accepted)->GetIoObject();
   char byte = 0;
   EXPECT_EQ(::recv(io->GetNativeHandle(), &byte, 1, MSG_DONTWAIT), -1);
   EXPECT_EQ(errno, EAGAIN);
}

TEST_F(SSLStreamAsioTest, WrappingTakesTheConnectionAndRefusesOtherStreams) {
   auto [dialled, accepted] = Connect();
   Ref<SSLStream> c = Wrap(client.GetPtr(), dialled.GetPtr());
   char byte = 0;
   EXPECT_THROW(dialled->Read(&byte, 1), InvalidStateException);
   dialled->Close();  // the TLS stream's connection is not the inner stream's any more
   Ref<SSLStream> s = Wrap(server.GetPtr(), accepted.GetPtr());
   Outcome served;
   s->AsyncServerHandshake(served.Handshake());
   EXPECT_NO_THROW(c->ClientHandshake("", thumbprint));
   ASSERT_TRUE(served.Wait());

   Ref<SSLStream> twice;
   EXPECT_THROW(server->CreateStream(accepted.GetPtr(), twice), InvalidStateException);
}

TEST_F(SSLStreamAsioTest, SilentServerTimesTheHandshakeOut) {
   // Asynchronous: the stream's watchdog ends it; one tick of it is enough for a tiny time-out.
   {
      SetHandshakeTimeoutUs(1);
      auto [dialled, accepted] = Connect();
      Ref<SSLStream> c = Wrap(client.GetPtr(), dialled.GetPtr());
      Outcome done;
      c->AsyncClientHandshake("", thumbprint, done.Handshake());
      ASSERT_TRUE(TickUntil(done));
      EXPECT_NE(dynamic_cast<SSLHandshakeTimeoutException *>(done.error.get()), nullptr) << done.Message();
      EXPECT_EQ(done.Message().rfind("SSL Exception: ", 0), 0u) << done.Message();
   }
   // Synchronous: its own wait runs out first when the watchdog does not tick.
   {
      SetHandshakeTimeoutUs(50000);
      auto [dialled, accepted] = Connect();
      Ref<SSLStream> c = Wrap(client.GetPtr(), dialled.GetPtr());
      try {
         c->ClientHandshake("", thumbprint);
         FAIL() << "the handshake ended";
      } catch (const TimeoutException &e) {
         EXPECT_STREQ(e.what(), "Operation timed out");
      }
   }
}

// A client that gives up its own handshake (a connection pool closing a connection it no longer
// needs does) has no failure to report; a handshake that times out still has one.
TEST_F(SSLStreamAsioTest, AClientClosingItsOwnHandshakeLogsNoError) {
   Service::LogCapture capture({"IO"});
   auto errors = [&] {
      std::vector<std::string> texts;
      for (const auto &record : capture.Records()) {
         if (record.level <= Service::kLogError && record.logger == "IO") {
            texts.push_back(record.text);
         }
      }
      return texts;
   };
   // Closed while it runs, or before it started (a close that wins the race with the start):
   // the completion says canceled, or that the descriptor is gone.
   for (bool closeFirst : {false, true}) {
      SCOPED_TRACE(closeFirst ? "closed before" : "closed during");
      auto [dialled, accepted] = Connect();
      Ref<SSLStream> c = Wrap(client.GetPtr(), dialled.GetPtr());
      Outcome done;
      if (closeFirst) {
         c->Close();
      }
      c->AsyncClientHandshake("", thumbprint, done.Handshake());
      if (!closeFirst) {
         c->Close();
      }
      ASSERT_TRUE(done.Wait());
      EXPECT_TRUE(done.error) << "the handshake ended well";
      EXPECT_EQ(errors(), std::vector<std::string>{});
   }
   // The server goes away during the handshake: a failure of the client's connection.
   {
      auto [dialled, accepted] = Connect();
      Ref<SSLStream> c = Wrap(client.GetPtr(), dialled.GetPtr());
      Outcome done;
      c->AsyncClientHandshake("", thumbprint, done.Handshake());
      accepted->Close();
      ASSERT_TRUE(done.Wait());
      std::vector<std::string> told = errors();
      ASSERT_EQ(told.size(), 1u) << ::testing::PrintToString(told);
      EXPECT_EQ(told[0].rfind("HandshakeCb; ", 0), 0u) << told[0];
   }
   // A time-out ends in a close of this side too, and is a failure all the same.
   SetHandshakeTimeoutUs(1);
   auto [dialled, accepted] = Connect();
   Ref<SSLStream> c = Wrap(client.GetPtr(), dialled.GetPtr());
   Outcome done;
   c->AsyncClientHandshake("", thumbprint, done.Handshake());
   ASSERT_TRUE(TickUntil(done));
   ASSERT_NE(dynamic_cast<SSLHandshakeTimeoutException *>(done.error.get()), nullptr) << done.Message();
   std::vector<std::string> told = errors();
   ASSERT_EQ(told.size(), 2u) << ::testing::PrintToString(told);
   EXPECT_EQ(told[1].rfind("HandshakeCb; ", 0), 0u) << told[1];
   EXPECT_TRUE(capture.Dumps().empty()) << capture.Dumps()[0].text;
}

TEST_F(SSLStreamAsioTest, PeerClosingWithoutCloseNotifyIsTheEndOfTheStream) {
   auto [c, s] = Secure();
   c->Write("last\n", 5);
   // Below TLS: the transport goes without any alert.
   Ref<System::StreamIoObject> io = DynamicCast<System::GenericStream>(c)->GetIoObject();
   ASSERT_EQ(::shutdown(io->GetNativeHandle(), SHUT_RDWR), 0);
   EXPECT_EQ(ReadLine(s.GetPtr()), "last\n");
   char byte = 0;
   EXPECT_EQ(s->Read(&byte, 1), 0);

   // The same for an asynchronous read.
   auto [c2, s2] = Secure();
   Ref<System::StreamIoObject> io2 = DynamicCast<System::GenericStream>(c2)->GetIoObject();
   ASSERT_EQ(::shutdown(io2->GetNativeHandle(), SHUT_RDWR), 0);
   std::mutex mutex;
   std::condition_variable changed;
   bool done = false;
   std::string error = "none";
   int32_t count = -1;
   s2->AsyncRead(&byte, 1, [&](Stream *, Exception *e, int32_t n) {
      std::lock_guard<std::mutex> lock(mutex);
      error = e ? e->GetMessage() : "";
      count = n;
      done = true;
      changed.notify_all();
   });
   std::unique_lock<std::mutex> lock(mutex);
   ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return done; }));
   EXPECT_EQ(error, "");
   EXPECT_EQ(count, 0);
}

// A server that asks for client certificates takes what comes and records it.
TEST_F(SSLStreamAsioTest, RequestedClientCertificatesAreRecordedNotEnforced) {
   Ref<SSLContextImpl> asking = MakeRef<SSLContextImpl>(true);
   asking->Init(Store(certs_->rsaServerPem, certs_->rsaServerKey).GetPtr(), RavikTest::SettingsView({}).GetPtr());
   Ref<SSLContextImpl> identified =
      Context(Store(certs_->rsaServerPem, certs_->rsaServerKey, {certs_->caPem}).GetPtr());
   for (SSLContextImpl *clientContext : {client.GetPtr(), identified.GetPtr()}) {
      const bool presents = clientContext == identified.GetPtr();
      SCOPED_TRACE(presents ? "with a client certificate" : "without one");
      auto [c, s] = Secure(clientContext, asking.GetPtr());
      Ref<SSLBindingInfoImpl> peer = DynamicCast<SSLStreamAsio>(s)->GetPeerBinding();
      if (presents) {
         ASSERT_TRUE(peer);
         EXPECT_EQ(peer->GetThumbprint(), thumbprint);
         EXPECT_FALSE(peer->IsTrusted()) << "the server trusts no authority";
         EXPECT_NE(peer->GetVerifyProblems(), "");
      } else {
         EXPECT_FALSE(peer && peer->GetPeerCertificate());
      }
   }
}

TEST_F(SSLStreamAsioTest, RenegotiationAsksForTheClientCertificate) {
   Ref<SSLContextImpl> identified =
      Context(Store(certs_->rsaServerPem, certs_->rsaServerKey, {certs_->caPem}).GetPtr());
   auto [c, s] = Secure(identified.GetPtr());
   ASSERT_FALSE(DynamicCast<SSLStreamAsio>(s)->GetPeerBinding());

   Outcome ready;
   Outcome renegotiated;
   s->AsyncRenegotiate(certs_->caPem, ready.Handshake(), renegotiated.Handshake());
   ASSERT_TRUE(ready.Wait());
   ASSERT_FALSE(ready.error) << ready.Message();
   // The new handshake runs inside the reads of both ends.
   char fromServer = 0;
   char fromClient = 0;
   Outcome clientRead;
   Outcome serverRead;
   c->AsyncRead(&fromServer, 1, [&](Stream *, Exception *e, int32_t) { clientRead.Set(e, nullptr); });
   s->AsyncRead(&fromClient, 1, [&](Stream *, Exception *e, int32_t) { serverRead.Set(e, nullptr); });
   ASSERT_TRUE(renegotiated.Wait());
   EXPECT_FALSE(renegotiated.error) << renegotiated.Message();
   Ref<SSLBindingInfoImpl> peer = DynamicCast<SSLStreamAsio>(s)->GetPeerBinding();
   ASSERT_TRUE(peer);
   EXPECT_EQ(peer->GetThumbprint(), thumbprint);
   EXPECT_EQ(PeerThumbprint(s.GetPtr()), thumbprint);

   s->Write("s", 1);
   c->Write("c", 1);
   ASSERT_TRUE(clientRead.Wait());
   ASSERT_TRUE(serverRead.Wait());
   EXPECT_FALSE(clientRead.error) << clientRead.Message();
   EXPECT_FALSE(serverRead.error) << serverRead.Message();
   EXPECT_EQ(fromServer, 's');
   EXPECT_EQ(fromClient, 'c');
}

// The waiting renegotiation holds the stream; closing lets it go.
TEST_F(SSLStreamAsioTest, CloseGivesUpARenegotiationTheClientIgnores) {
   auto [c, s] = Secure();
   Outcome ready;
   Outcome renegotiated;
   s->AsyncRenegotiate("", ready.Handshake(), renegotiated.Handshake());
   ASSERT_TRUE(ready.Wait());
   ASSERT_FALSE(ready.error) << ready.Message();
   s->Close();
   EXPECT_TRUE(env.WaitFor([&s = s] { return s->GetRefCount() == 1; })) << s->GetRefCount();
   EXPECT_FALSE(renegotiated.IsDone());
}

TEST_F(SSLStreamAsioTest, ServerSocketContextSwapAppliesToTheNextAcceptOnly) {
   Ref<ServerSocket> tls;
   server->CreateServerSocket(listener.GetPtr(), tls);
   std::string otherThumbprint;
   Ref<SSLContextImpl> other = OtherServer(&otherThumbprint);
   ASSERT_NE(otherThumbprint, thumbprint);

   // First connection, asynchronously, with the first identity.
   Outcome first;
   tls->AsyncAccept(first.Accept());
   Ref<SSLStream> c1 = Wrap(client.GetPtr(), Dial().GetPtr());
   c1->ClientHandshake("", thumbprint);
   ASSERT_TRUE(first.Wait());
   ASSERT_FALSE(first.error) << first.Message();
   ASSERT_TRUE(first.stream);

   other->SetServerSocketContext(tls.GetPtr());

   // Second connection, synchronously: the new identity; a client pinning the old one is refused.
   for (const auto &[pinned, accepted] : {std::pair<std::string, bool>{thumbprint, false}, {otherThumbprint, true}}) {
      SCOPED_TRACE(pinned);
      Ref<Stream> served;
      std::string acceptError;
      std::thread acceptor([&, &served = served, &acceptError = acceptError] {
         try {
            tls->Accept(served);
         } catch (const Exception &e) {
            acceptError = e.GetMessage();
         }
      });
      Ref<SSLStream> c = Wrap(client.GetPtr(), Dial().GetPtr());
      bool ok = true;
      try {
         c->ClientHandshake("", pinned);
      } catch (const SSLVerifyException &) {
         ok = false;
      }
      acceptor.join();
      EXPECT_EQ(ok, accepted);
      EXPECT_EQ(static_cast<bool>(served), accepted) << acceptError;
      if (accepted) {
         EXPECT_EQ(PeerThumbprint(c.GetPtr()), otherThumbprint);
      }
   }

   // The first connection goes on with what it began with.
   c1->Write("still\n", 6);
   EXPECT_EQ(ReadLine(first.stream.GetPtr()), "still\n");
   EXPECT_EQ(PeerThumbprint(c1.GetPtr()), thumbprint);

   EXPECT_THROW(other->SetServerSocketContext(nullptr), InvalidArgumentException);
   EXPECT_THROW(other->SetServerSocketContext(listener.GetPtr()), TypeMismatchException);

   // Closing the TLS socket closes the listener below it.
   tls->Close();
   Ref<System::TCPClientSocket> late;
   System::GetSystemFactory()->CreateTCPClientSocket(&late);
   EXPECT_THROW(late->Connect("127.0.0.1", port), Exception);
}

TEST_F(SSLStreamAsioTest, SilentClientGivesTheAcceptTheHandshakeTimeout) {
   SetHandshakeTimeoutUs(1);
   Ref<ServerSocket> tls;
   server->CreateServerSocket(listener.GetPtr(), tls);
   Outcome accepted;
   tls->AsyncAccept(accepted.Accept());
   Ref<Stream> silent = Dial();
   ASSERT_TRUE(TickUntil(accepted));
   EXPECT_NE(dynamic_cast<SSLHandshakeTimeoutException *>(accepted.error.get()), nullptr) << accepted.Message();
   EXPECT_FALSE(accepted.stream);
}

// The openssl command on the other end, both ways.
TEST_F(SSLStreamAsioTest, InteroperatesWithTheOpensslCommand) {
   // Its server: answers each line reversed.
   {
      const int serverPort = port;
      listener->Close();
      FILE *out = popen(
         ("exec timeout 60 openssl s_server -quiet -rev -naccept 1 -accept 127.0.0.1:" + std::to_string(serverPort) +
          " -cert " + certs_->rsaServerPem + " -key " + certs_->rsaServerKey + " 2>&1")
            .c_str(),
         "r");
      ASSERT_NE(out, nullptr);
      Ref<System::TCPClientSocket> socket;
      // It listens once it has started; until then the connect is refused.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (;;) {
         System::GetSystemFactory()->CreateTCPClientSocket(&socket);
         try {
            socket->Connect("127.0.0.1", serverPort);
            break;
         } catch (const Exception &) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "openssl s_server did not listen";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
         }
      }
      Ref<SSLStream> c = Wrap(client.GetPtr(), socket.GetPtr());
      c->ClientHandshake("", thumbprint);
      c->Write("hello\n", 6);
      EXPECT_EQ(ReadLine(c.GetPtr()), "olleh\n");
      c->Close();
      pclose(out);
   }
   // Its client: sends one line, prints what comes back and ends when we close.
   {
      Ref<System::TCPServerSocket> plain;
      System::GetSystemFactory()->CreateTCPServerSocket(&plain);
      const int clientPort = UnusedLoopbackPort();
      plain->BindAndListen("127.0.0.1", clientPort);
      Ref<ServerSocket> tls;
      server->CreateServerSocket(plain.GetPtr(), tls);
      std::string printed;
      std::thread peer([&printed, clientPort] {
         printed = RavikTest::Shell("printf 'hello\\n' | timeout 60 openssl s_client -quiet -connect 127.0.0.1:" +
                                    std::to_string(clientPort) + " 2>/dev/null");
      });
      Ref<Stream> s;
      tls->Accept(s);
      EXPECT_EQ(ReadLine(s.GetPtr()), "hello\n");
      s->Write("world\n", 6);
      s->Close();
      peer.join();
      EXPECT_NE(printed.find("world"), std::string::npos) << printed;
   }
}

// What the memory checker counts (KiB), or the process's resident size (KiB: the second number of
// the statm file, in pages).
int64_t MemoryKib(bool resident) {
   if (!resident) {
      return Ref<System::MemoryChecker>(new System::MemoryChecker())->GetCurrentValue();
   }
   std::ifstream statm("/proc/self/statm");
   int64_t pages = 0;
   statm >> pages >> pages;
   return statm ? pages * ::sysconf(_SC_PAGESIZE) / 1024 : 0;
}

// A stranger's connection from a loopback address of its own that says the first bytes of a TLS
// record (a header whose body never comes) and then waits.
int StrangerSaying(int port, const std::string &from, const std::string &bytes) {
   const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in local{};
   local.sin_family = AF_INET;
   ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
   sockaddr_in remote{};
   remote.sin_family = AF_INET;
   remote.sin_port = htons(static_cast<uint16_t>(port));
   ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
   if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
       ::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0 ||
       ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
      if (fd >= 0) {
         ::close(fd);
      }
      return -1;
   }
   return fd;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers have allocators of their own and keep freed memory in quarantine: the handshakes'
// ends are checked, not what the process holds.
constexpr bool kOwnAllocator = false;
#else
constexpr bool kOwnAllocator = true;
#endif

// Bytes of the heap in use (the allocator's own count).
int64_t HeapInUse() {
   const struct mallinfo2 info = mallinfo2();
   return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

// Handshakes that strangers start with a few bytes and then leave, or that stall until the server
// drops them (as it drops one to make room), hold little while they wait and give back all they
// held: the memory checker's figure and the resident size end where they began.
TEST_F(SSLStreamAsioTest, AbandonedHandshakesHoldLittleAndGiveItBack) {
   struct Served {
      std::mutex mutex;
      std::condition_variable changed;
      std::vector<Ref<SSLStream>> waiting;
      size_t ended = 0;
   } served;
   // Each accepted connection gets its TLS stream and handshake on the pool, as a server's would.
   std::function<void()> acceptNext;
   acceptNext = [&] {
      listener->AsyncAccept([&](ServerSocket *, Exception *error, Stream *stream) {
         if (error || !stream) {
            return;  // the listener closed
         }
         Ref<SSLStream> tls = Wrap(server.GetPtr(), stream);
         tls->AsyncServerHandshake([&](Exception *) {
            std::lock_guard<std::mutex> lock(served.mutex);
            ++served.ended;
            served.changed.notify_all();
         });
         {
            std::lock_guard<std::mutex> lock(served.mutex);
            served.waiting.push_back(tls);
         }
         served.changed.notify_all();
         acceptNext();
      });
   };
   acceptNext();
   // A record header whose body never comes, and the same with part of the body.
   const std::string header("\x16\x03\x01\x02\x00", 5);
   const std::string partial = header + std::string(40, '\x01');
   constexpr size_t kAtOnce = 64;
   size_t started = 0;
   int64_t heldEach = 0;
   auto rounds = [&](int count, bool measure) {
      for (int r = 0; r < count; ++r) {
         const int64_t heapBefore = HeapInUse();
         std::vector<int> peers;
         for (size_t i = 0; i < kAtOnce; ++i) {
            const std::string from = "127.0.0." + std::to_string(2 + (r + i) % 8);
            peers.push_back(StrangerSaying(port, from, i % 4 == 3 ? partial : header));
            ASSERT_GE(peers.back(), 0) << std::strerror(errno);
         }
         started += peers.size();
         std::vector<Ref<SSLStream>> waiting;
         {
            std::unique_lock<std::mutex> lock(served.mutex);
            ASSERT_TRUE(served.changed.wait_for(lock, std::chrono::seconds(30),
                                                [&] { return served.waiting.size() == peers.size(); }));
            waiting.swap(served.waiting);
         }
         if (measure && r == 0) {
            // Every handshake has begun; whether its first bytes were read yet (the library's read
            // buffer) changes the count by less than the margin.
            heldEach = (HeapInUse() - heapBefore) / static_cast<int64_t>(kAtOnce);
         }
         // Half leave; the server drops the other half.
         for (size_t i = 0; i < peers.size(); ++i) {
            if (i % 2 == 0) {
               ::close(peers[i]);
            } else {
               waiting[i]->Close();
            }
         }
         waiting.clear();
         {
            std::unique_lock<std::mutex> lock(served.mutex);
            ASSERT_TRUE(
               served.changed.wait_for(lock, std::chrono::seconds(30), [&] { return served.ended == started; }))
               << served.ended << " of " << started << " handshakes ended";
         }
         for (size_t i = 1; i < peers.size(); i += 2) {
            ::close(peers[i]);
         }
      }
   };
   // What the first rounds make for good (caches of the pool and the library) is not counted.
   rounds(4, false);
   const int64_t figure = MemoryKib(false);
   const int64_t resident = MemoryKib(true);
   rounds(kOwnAllocator ? 200 : 20, true);
   listener->Close();
   if (kOwnAllocator) {
      EXPECT_LE(heldEach, 112 * 1024) << "bytes held by each waiting handshake";
      EXPECT_LE(MemoryKib(false), figure + 4 * 1024) << MemoryKib(false) - figure << " KiB more counted";
      EXPECT_LE(MemoryKib(true), resident + 4 * 1024) << MemoryKib(true) - resident << " KiB more resident";
   }
}

}  // namespace
}  // namespace Brask::Ssl
