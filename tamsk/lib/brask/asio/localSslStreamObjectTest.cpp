// TLS layers over UNIX-domain socket objects.

#include <openssl/ssl.h>

#include <string>

#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include "tamsk/lib/brask/asio/localSocketObjectAsio.h"
#include "tamsk/lib/brask/asio/localSocketTestSupport.h"
#include "tamsk/lib/brask/asio/sslObjectTestSupport.h"
#include "tamsk/lib/brask/asio/tcpSocketTestSupport.h"

namespace Brask::System {
namespace {

namespace ssl = boost::asio::ssl;
using Endpoint = boost::asio::local::stream_protocol::endpoint;
using Testing::Completion;

// Fixture that gives each test a connected client and server socket object over a UNIX-domain
// socket in its own directory, so the test bodies only stack TLS layers on top.
class LocalSslTest : public Testing::SslObjectTest {
protected:
   void SetUp() override {
      SslObjectTest::SetUp();
      // A fatal assertion in the base SetUp only returns from that function, so the failure has to
      // be checked before going on here.
      if (HasFatalFailure()) {
         return;
      }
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
      // TearDown also runs when SetUp stopped early, in which case there is no acceptor yet.
      if (acceptor) {
         acceptor->Close();
      }
   }

   // Asks the given layer, not the socket, for its binding info, so a uid comes back only if the
   // query passes down the chain. A peer of another type makes the reference cast throw.
   static uint32_t PeerUidThrough(StreamIoObject *object) {
      Ref<BindingInfo> local;
      Ref<BindingInfo> peer;
      EXPECT_TRUE(object->GetBindingInfo(typeid(NamedPipeBindingInfo), &local, &peer));
      return peer ? dynamic_cast<LocalBindingInfoAsio &>(*peer).GetPeerUid() : 0;
   }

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

   // The second session runs inside the first: its records travel as application data of the outer
   // layer, which must have finished its handshake by now.
   Ref<SslStreamObject> innerClient = Wrap(outerClient.GetPtr(), clientContext);
   Ref<SslStreamObject> innerServer = Wrap(outerServer.GetPtr(), serverContext);
   Handshake(innerClient.GetPtr(), innerServer.GetPtr());
   // A TLS record carries at most 16384 bytes of plaintext, so 100000 bytes need at least seven
   // records and many partial transfers.
   const std::string big(100000, 'z');
   EXPECT_EQ(Echo(innerServer.GetPtr(), innerClient.GetPtr(), big), big);
   EXPECT_EQ(innerClient->GetNativeHandle(), client->GetNativeHandle());
   EXPECT_EQ(PeerUidThrough(innerClient.GetPtr()), static_cast<uint32_t>(::geteuid()));
   EXPECT_EQ(innerClient->ToString(), "<SSL(<SSL(" + client->ToString() + ")>)>");

   // The chain runs under the socket object's one lock.
   innerClient->Lock();
   EXPECT_TRUE(client->IsLockedByCurrentThread());
   innerClient->Unlock();

   // Starts out non-null so that the check after the throw can tell an untouched output from a
   // cleared one.
   Ref<SslStreamObject> untouched = outerClient;
   EXPECT_THROW(innerClient->CreateSslStreamObject(clientContext, &untouched), NotSupportedException);
   EXPECT_EQ(untouched.GetPtr(), outerClient.GetPtr());
   // The failed call must not leave this thread holding the shared lock.
   EXPECT_FALSE(client->IsLockedByCurrentThread());

   // Closing the top layer alone must close each layer below it, down to the socket.
   innerClient->Close();
   EXPECT_FALSE(innerClient->IsOpen());
   EXPECT_FALSE(outerClient->IsOpen());
   EXPECT_FALSE(client->IsOpen());
}

TEST_F(LocalSslTest, CloseAfterThePeerHasGoneStillClosesTheSocket) {
   Ref<SslStreamObject> tlsClient = Wrap(client.GetPtr(), clientContext);
   Ref<SslStreamObject> tlsServer = Wrap(server.GetPtr(), serverContext);
   Handshake(tlsClient.GetPtr(), tlsServer.GetPtr());
   // The server goes first, so the client closes against a peer that no longer answers.
   tlsServer->Close();
   tlsClient->Close();
   EXPECT_FALSE(client->IsOpen());
}

}  // namespace
}  // namespace Brask::System
