// TLS layers over UNIX-domain socket objects.

#include <openssl/ssl.h>

#include <string>

#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include "lib/ssl/sslLoader.h"
#include "lib/ssl/sslTestCertificates.h"
#include "tamsk/lib/brask/asio/localSocketObjectAsio.h"
#include "tamsk/lib/brask/asio/localSocketTestSupport.h"
#include "tamsk/lib/brask/asio/sslStreamObjectImpl.h"
#include "tamsk/lib/brask/asio/tcpSocketTestSupport.h"

namespace Brask::System {
namespace {

namespace ssl = boost::asio::ssl;
using Endpoint = boost::asio::local::stream_protocol::endpoint;
using Testing::Completion;

class LocalSslTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { SSL_Init(nullptr); }

   void SetUp() override {
      const RavikTest::TestCertificates *certs = RavikTest::GetTestCertificates();
      ASSERT_NE(certs, nullptr);
      serverContext.use_certificate_chain_file(certs->serverPem);
      serverContext.use_private_key_file(certs->serverKey, ssl::context::pem);
      SSL_CTX_set_quiet_shutdown(serverContext.native_handle(), 1);
      SSL_CTX_set_quiet_shutdown(clientContext.native_handle(), 1);

      const std::string path = dir.Dir() + "/tls.sock";
      acceptor = new LocalAcceptorObjectAsio(threads.Io(), Endpoint(path), false);
      acceptor->Open();
      acceptor->BindAndListen();
      client = new LocalSocketObjectAsio(threads.Io(), Endpoint(), Endpoint(path));
      server = new LocalSocketObjectAsio(threads.Io());
      Completion accepted;
      Completion connected;
      acceptor->AsyncAccept(server.GetPtr(), accepted.Wait());
      client->AsyncConnect(connected.Wait());
      ASSERT_TRUE(connected.WaitDone() && accepted.WaitDone());
      ASSERT_FALSE(connected.Error() || accepted.Error());
   }

   void TearDown() override {
      if (acceptor) {
         acceptor->Close();
      }
   }

   static Ref<SslStreamObject> Wrap(StreamIoObject *inner, ssl::context &context) {
      Ref<SslStreamObject> out;
      inner->CreateSslStreamObject(context, &out);
      EXPECT_TRUE(out);
      return out;
   }

   static void Handshake(SslStreamObject *clientSide, SslStreamObject *serverSide) {
      Completion clientDone;
      Completion serverDone;
      serverSide->AsyncHandshake(kSslHandshakeServer, serverDone.Wait(serverSide));
      clientSide->AsyncHandshake(kSslHandshakeClient, clientDone.Wait(clientSide));
      ASSERT_TRUE(clientDone.WaitDone());
      ASSERT_TRUE(serverDone.WaitDone());
      ASSERT_FALSE(clientDone.Error()) << clientDone.Error().message();
      ASSERT_FALSE(serverDone.Error()) << serverDone.Error().message();
   }

   static std::string Echo(StreamIoObject *from, StreamIoObject *to, const std::string &text) {
      from->Write(boost::asio::buffer(text));
      std::string received(text.size(), '\0');
      size_t got = 0;
      while (got < text.size()) {
         got += to->Read(boost::asio::buffer(&received[got], text.size() - got));
      }
      return received;
   }

   static uint32_t PeerUidThrough(StreamIoObject *object) {
      Ref<BindingInfo> local;
      Ref<BindingInfo> peer;
      EXPECT_TRUE(object->GetBindingInfo(typeid(NamedPipeBindingInfo), &local, &peer));
      return peer ? dynamic_cast<LocalBindingInfoAsio &>(*peer).GetPeerUid() : 0;
   }

   Testing::IoThreads threads;
   ssl::context serverContext{ssl::context::tls_server};
   ssl::context clientContext{ssl::context::tls_client};
   Testing::SocketDir dir;
   Ref<LocalAcceptorObjectAsio> acceptor;
   Ref<LocalSocketObjectAsio> client;
   Ref<LocalSocketObjectAsio> server;
};

TEST_F(LocalSslTest, OneAndTwoLayersHandshakeAndAnswerForTheSocket) {
   Ref<SslStreamObject> outerClient = Wrap(client.GetPtr(), clientContext);
   Ref<SslStreamObject> outerServer = Wrap(server.GetPtr(), serverContext);
   Handshake(outerClient.GetPtr(), outerServer.GetPtr());
   EXPECT_EQ(Echo(outerClient.GetPtr(), outerServer.GetPtr(), "one layer"), "one layer");
   EXPECT_EQ(outerClient->GetNativeHandle(), client->GetNativeHandle());
   EXPECT_EQ(PeerUidThrough(outerServer.GetPtr()), static_cast<uint32_t>(::geteuid()));

   Ref<SslStreamObject> innerClient = Wrap(outerClient.GetPtr(), clientContext);
   Ref<SslStreamObject> innerServer = Wrap(outerServer.GetPtr(), serverContext);
   Handshake(innerClient.GetPtr(), innerServer.GetPtr());
   const std::string big(100000, 'z');
   EXPECT_EQ(Echo(innerServer.GetPtr(), innerClient.GetPtr(), big), big);
   EXPECT_EQ(innerClient->GetNativeHandle(), client->GetNativeHandle());
   EXPECT_EQ(PeerUidThrough(innerClient.GetPtr()), static_cast<uint32_t>(::geteuid()));
   EXPECT_EQ(innerClient->ToString(), "<SSL(<SSL(" + client->ToString() + ")>)>");

   // The chain runs under the socket object's one lock.
   innerClient->Lock();
   EXPECT_TRUE(client->IsLockedByCurrentThread());
   innerClient->Unlock();

   Ref<SslStreamObject> untouched = outerClient;
   EXPECT_THROW(innerClient->CreateSslStreamObject(clientContext, &untouched), NotSupportedException);
   EXPECT_EQ(untouched.GetPtr(), outerClient.GetPtr());
   EXPECT_FALSE(client->IsLockedByCurrentThread());

   innerClient->Close();
   EXPECT_FALSE(innerClient->IsOpen());
   EXPECT_FALSE(outerClient->IsOpen());
   EXPECT_FALSE(client->IsOpen());
}

TEST_F(LocalSslTest, CloseAfterThePeerHasGoneStillClosesTheSocket) {
   Ref<SslStreamObject> tlsClient = Wrap(client.GetPtr(), clientContext);
   Ref<SslStreamObject> tlsServer = Wrap(server.GetPtr(), serverContext);
   Handshake(tlsClient.GetPtr(), tlsServer.GetPtr());
   tlsServer->Close();
   tlsClient->Close();
   EXPECT_FALSE(client->IsOpen());
}

}  // namespace
}  // namespace Brask::System
