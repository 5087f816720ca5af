#include "tamsk/lib/brask/asio/sslStreamObjectImpl.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include "tamsk/lib/brask/asio/sslObjectTestSupport.h"
#include "tamsk/lib/brask/asio/tcpSocketTestSupport.h"

namespace Brask::System {
namespace {

namespace ssl = boost::asio::ssl;
using Testing::Completion;

using TestBinding = Ssl::SSLBindingInfoImpl;

// Total renegotiations the connection has seen.
long Renegotiations(SSL *handle) { return SSL_ctrl(handle, SSL_CTRL_GET_TOTAL_RENEGOTIATIONS, 0, nullptr); }

// Writes raw bytes into the socket until the kernel takes not one more byte, so that the next
// write on it stays in flight until the peer reads. Returns the count.
size_t FillChannel(int fd) {
   const std::string chunk(65536, 'f');
   size_t filled = 0;
   for (;;) {
      size_t round = 0;
      // Smaller and smaller sends, since a small one may still fit where a large one did not.
      for (size_t size : {chunk.size(), size_t(4096), size_t(1)}) {
         ssize_t sent;
         while ((sent = ::send(fd, chunk.data(), size, MSG_DONTWAIT)) > 0) {
            round += static_cast<size_t>(sent);
         }
         EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
      }
      filled += round;
      if (round == 0) {
         return filled;
      }
      // Bytes still on their way to the peer may free some space once acknowledged.
      pollfd writable{fd, POLLOUT, 0};
      ::poll(&writable, 1, 20);
   }
}

// Reads and discards exactly count raw bytes.
void DrainChannel(int fd, size_t count) {
   char sink[65536];
   while (count > 0) {
      pollfd readable{fd, POLLIN, 0};
      ASSERT_EQ(::poll(&readable, 1, 30000), 1);
      const ssize_t got = ::recv(fd, sink, std::min(sizeof sink, count), MSG_DONTWAIT);
      ASSERT_GT(got, 0) << errno;
      count -= static_cast<size_t>(got);
   }
}

class SslStreamObjectTest : public Testing::SslObjectTest {
protected:
   void SetUp() override {
      SslObjectTest::SetUp();
      if (!HasFatalFailure()) {
         pair = Testing::ConnectLoopback(threads.Io());
      }
   }

   void LimitTo(long version) {
      for (ssl::context *context : {&serverContext, &clientContext}) {
         SSL_CTX_ctrl(context->native_handle(), SSL_CTRL_SET_MAX_PROTO_VERSION, version, nullptr);
      }
   }

   Testing::TcpPair pair;
};

TEST_F(SslStreamObjectTest, HandshakeThenDataBindingsAndText) {
   Ref<SslStreamObject> client = Wrap(pair.client.GetPtr(), clientContext);
   Ref<SslStreamObject> server = Wrap(pair.server.GetPtr(), serverContext);
   Handshake(client.GetPtr(), server.GetPtr(), 7);  // any unknown kind is a server handshake
   EXPECT_EQ(Echo(client.GetPtr(), server.GetPtr(), "hello"), "hello");
   const std::string big(200000, 'x');  // several TLS records and whole-buffer write steps
   EXPECT_EQ(Echo(server.GetPtr(), client.GetPtr(), big), big);

   // One lock for the chain.
   client->Lock();
   EXPECT_TRUE(pair.client->IsLockedByCurrentThread());
   client->Unlock();

   Ref<BindingInfo> local;
   Ref<BindingInfo> peer;
   ASSERT_TRUE(client->GetBindingInfo(typeid(SSLBindingInfo), &local, &peer));
   EXPECT_FALSE(local);
   EXPECT_FALSE(peer);
   Ref<TestBinding> mine(new TestBinding);
   Ref<TestBinding> theirs(new TestBinding);
   client->SetSslBindingInfo(mine.GetPtr(), theirs.GetPtr());
   ASSERT_TRUE(client->GetBindingInfo(typeid(SSLBindingInfo), &local, &peer));
   EXPECT_EQ(local.GetPtr(), static_cast<BindingInfo *>(mine.GetPtr()));
   EXPECT_EQ(peer.GetPtr(), static_cast<BindingInfo *>(theirs.GetPtr()));
   client->SetSslBindingInfo(nullptr, nullptr);
   ASSERT_TRUE(client->GetBindingInfo(typeid(SSLBindingInfo), &local, &peer));
   EXPECT_FALSE(local);
   EXPECT_FALSE(peer);

   // Other kinds are the channel's; a kind no layer has leaves the outputs alone.
   ASSERT_TRUE(client->GetBindingInfo(typeid(TCPBindingInfo), &local, &peer));
   EXPECT_EQ(peer->ToString(), TCPBindingInfoAsio(pair.acceptor->Bound()).ToString());
   EXPECT_FALSE(client->GetBindingInfo(typeid(AnonPipeBindingInfo), &local, &peer));
   EXPECT_EQ(peer->ToString(), TCPBindingInfoAsio(pair.acceptor->Bound()).ToString());

   EXPECT_EQ(client->GetNativeHandle(), pair.client->GetNativeHandle());
   client->Close();
   EXPECT_FALSE(pair.client->IsOpen());
   EXPECT_FALSE(client->IsOpen());
   const std::string text = client->ToString();
   EXPECT_EQ(text, "<SSL(" + pair.client->ToString() + ")>");
   EXPECT_NE(text.find(" FD Closed>)>"), std::string::npos) << text;
}

TEST_F(SslStreamObjectTest, TlsOverTlsAndNoThirdLayer) {
   Ref<SslStreamObject> client = Wrap(pair.client.GetPtr(), clientContext);
   Ref<SslStreamObject> server = Wrap(pair.server.GetPtr(), serverContext);
   Handshake(client.GetPtr(), server.GetPtr());
   Ref<SslStreamObject> innerClient = Wrap(client.GetPtr(), clientContext);
   Ref<SslStreamObject> innerServer = Wrap(server.GetPtr(), serverContext);
   Handshake(innerClient.GetPtr(), innerServer.GetPtr());
   EXPECT_EQ(Echo(innerClient.GetPtr(), innerServer.GetPtr(), "nested"), "nested");
   EXPECT_NE(innerClient->GetSsl(), client->GetSsl());
   EXPECT_EQ(innerClient->ToString(), "<SSL(<SSL(" + pair.client->ToString() + ")>)>");

   Ref<SslStreamObject> third;
   try {
      innerClient->CreateSslStreamObject(clientContext, &third);
      ADD_FAILURE() << "a third layer was made";
   } catch (const NotSupportedException &e) {
      EXPECT_STREQ(e.what(), "Not Supported");
   }
   EXPECT_FALSE(third);
   EXPECT_FALSE(innerClient->IsLockedByCurrentThread());

   // Closing the outer layer closes every layer down to the channel; the peer's pending read ends.
   Completion serverRead;
   char buffer[16];
   innerServer->AsyncRead(boost::asio::buffer(buffer), serverRead.Io(innerServer.GetPtr()));
   innerClient->Close();
   EXPECT_FALSE(pair.client->IsOpen());
   ASSERT_TRUE(serverRead.WaitDone());
   EXPECT_TRUE(serverRead.Error());
   EXPECT_EQ(serverRead.Count(), 0u);
   EXPECT_FALSE(serverRead.LockedInside());
}

TEST_F(SslStreamObjectTest, RenegotiationWorksOnTls12AndIsRefusedOnTls13) {
   // The server side accepts a renegotiation that the client asks for.
   SSL_CTX_set_options(serverContext.native_handle(), SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
   for (long version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      SCOPED_TRACE(version);
      LimitTo(version);
      Testing::TcpPair fresh = Testing::ConnectLoopback(threads.Io());
      Ref<SslStreamObject> client = Wrap(fresh.client.GetPtr(), clientContext);
      Ref<SslStreamObject> server = Wrap(fresh.server.GetPtr(), serverContext);
      Handshake(client.GetPtr(), server.GetPtr());
      ASSERT_EQ(SSL_version(client->GetSsl()), version);

      // The server is reading while the client renegotiates, as a peer in the middle of a session.
      char buffer[8] = {};
      Completion serverRead;
      server->AsyncRead(boost::asio::buffer(buffer), serverRead.Io());
      Completion renegotiated;
      client->AsyncHandshake(kSslHandshakeRenegotiate, renegotiated.Wait());
      ASSERT_TRUE(renegotiated.WaitDone());
      if (version == TLS1_2_VERSION) {
         EXPECT_FALSE(renegotiated.Error()) << renegotiated.Error().message();
      } else {
         EXPECT_EQ(renegotiated.Error().category(), boost::asio::error::get_ssl_category());
      }
      client->Write(boost::asio::buffer("abc", 3));
      ASSERT_TRUE(serverRead.WaitDone());
      ASSERT_FALSE(serverRead.Error()) << serverRead.Error().message();
      EXPECT_EQ(std::string(buffer, serverRead.Count()), "abc");
      // The session goes on, and a renegotiation happened exactly once where one was possible.
      EXPECT_EQ(Echo(server.GetPtr(), client.GetPtr(), "more"), "more");
      EXPECT_EQ(Echo(client.GetPtr(), server.GetPtr(), "again"), "again");
      EXPECT_EQ(Renegotiations(client->GetSsl()), version == TLS1_2_VERSION ? 1 : 0);
      client->Close();
      server->Close();
   }
}

// An operation whose TLS output is ready while another operation of the stream is still writing
// waits for that write and then sends its own; here a write that follows the server's
// renegotiation request while the request is stuck behind a full channel.
TEST_F(SslStreamObjectTest, OutputMadeWhileAnotherWriteIsInFlightIsSentAfterIt) {
   LimitTo(TLS1_2_VERSION);
   Ref<SslStreamObject> client = Wrap(pair.client.GetPtr(), clientContext);
   Ref<SslStreamObject> server = Wrap(pair.server.GetPtr(), serverContext);
   Handshake(client.GetPtr(), server.GetPtr());

   const size_t filler = FillChannel(server->GetNativeHandle());
   Completion requested;
   server->AsyncHandshake(kSslHandshakeRenegotiate, requested.Wait());
   Completion wrote;
   server->AsyncWrite(boost::asio::buffer("s", 1), wrote.Io());
   DrainChannel(client->GetNativeHandle(), filler);
   ASSERT_TRUE(requested.WaitDone());
   ASSERT_TRUE(wrote.WaitDone());
   ASSERT_FALSE(requested.Error()) << requested.Error().message();
   ASSERT_FALSE(wrote.Error()) << wrote.Error().message();
   EXPECT_EQ(wrote.Count(), 1u);

   // The client gets the request and the byte; the renegotiation then runs inside the reads.
   char byte = 0;
   Completion clientRead;
   client->AsyncRead(boost::asio::buffer(&byte, 1), clientRead.Io());
   ASSERT_TRUE(clientRead.WaitDone());
   ASSERT_FALSE(clientRead.Error()) << clientRead.Error().message();
   EXPECT_EQ(byte, 's');
   char fromClient = 0;
   Completion serverRead;
   server->AsyncRead(boost::asio::buffer(&fromClient, 1), serverRead.Io());
   client->Write(boost::asio::buffer("c", 1));
   ASSERT_TRUE(serverRead.WaitDone());
   ASSERT_FALSE(serverRead.Error()) << serverRead.Error().message();
   EXPECT_EQ(fromClient, 'c');
   EXPECT_EQ(Renegotiations(client->GetSsl()), 1);
   client->Close();
   server->Close();
}

TEST_F(SslStreamObjectTest, CloseAgainstASilentPeerReturnsAndSendsNothing) {
   Ref<SslStreamObject> client = Wrap(pair.client.GetPtr(), clientContext);
   Ref<SslStreamObject> server = Wrap(pair.server.GetPtr(), serverContext);
   Handshake(client.GetPtr(), server.GetPtr());
   // The server never reads nor answers. A shutdown that waited for its alert would hang here.
   std::future<void> closed = std::async(std::launch::async, [&] { client->Close(); });
   const bool returned = closed.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
   if (!returned) {
      pair.server->Close();  // lets the stuck close end before the test fails
   }
   ASSERT_TRUE(returned);
   EXPECT_FALSE(pair.client->IsOpen());
   // No close alert went out: the raw channel ends without a byte.
   char byte;
   try {
      pair.server->Read(boost::asio::buffer(&byte, 1));
      ADD_FAILURE() << "the close sent data";
   } catch (const boost::system::system_error &e) {
      EXPECT_EQ(e.code(), boost::asio::error::eof);
   }
}

TEST_F(SslStreamObjectTest, BindingsReplacedWhileOthersQuery) {
   Ref<SslStreamObject> client = Wrap(pair.client.GetPtr(), clientContext);
   std::atomic<bool> stop{false};
   std::thread reader([&] {
      while (!stop) {
         Ref<BindingInfo> local;
         Ref<BindingInfo> peer;
         client->GetBindingInfo(typeid(SSLBindingInfo), &local, &peer);
         if (peer) {
            peer->GetRefCount();
         }
      }
   });
   for (int i = 0; i < 5000; ++i) {
      client->SetSslBindingInfo(new TestBinding, new TestBinding);
   }
   stop = true;
   reader.join();
}

}  // namespace
}  // namespace Brask::System
