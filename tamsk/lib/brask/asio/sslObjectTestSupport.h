#pragma once

// For tests of TLS I/O objects: the TLS library bound, a server context with the test certificate
// and a client context (neither waits for the peer's close alert), and the handshake and echo
// steps both ends share.

#include <openssl/ssl.h>

#include <cstdint>
#include <string>

#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include "lib/ssl/sslLoader.h"
#include "lib/ssl/sslTestCertificates.h"
#include "tamsk/lib/brask/asio/sslStreamObjectImpl.h"
#include "tamsk/lib/brask/asio/tcpSocketTestSupport.h"

namespace Brask {
namespace System {
namespace Testing {

class SslObjectTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { SSL_Init(nullptr); }

   void SetUp() override {
      const RavikTest::TestCertificates *certs = RavikTest::GetTestCertificates();
      ASSERT_NE(certs, nullptr);
      serverContext.use_certificate_chain_file(certs->serverPem);
      serverContext.use_private_key_file(certs->serverKey, boost::asio::ssl::context::pem);
      // Our contexts never wait for the peer's close alert.
      SSL_CTX_set_quiet_shutdown(serverContext.native_handle(), 1);
      SSL_CTX_set_quiet_shutdown(clientContext.native_handle(), 1);
   }

   static Ref<SslStreamObject> Wrap(StreamIoObject *inner, boost::asio::ssl::context &context) {
      Ref<SslStreamObject> out;
      inner->CreateSslStreamObject(context, &out);
      EXPECT_TRUE(out);
      return out;
   }

   // Runs both handshakes (server kind given) and fails the test when one fails.
   static void Handshake(SslStreamObject *client, SslStreamObject *server, uint32_t serverKind = kSslHandshakeServer) {
      Completion clientDone;
      Completion serverDone;
      server->AsyncHandshake(serverKind, serverDone.Wait(server));
      client->AsyncHandshake(kSslHandshakeClient, clientDone.Wait(client));
      ASSERT_TRUE(clientDone.WaitDone());
      ASSERT_TRUE(serverDone.WaitDone());
      ASSERT_FALSE(clientDone.Error()) << clientDone.Error().message();
      ASSERT_FALSE(serverDone.Error()) << serverDone.Error().message();
      EXPECT_FALSE(clientDone.LockedInside());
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

   IoThreads threads;
   boost::asio::ssl::context serverContext{boost::asio::ssl::context::tls_server};
   boost::asio::ssl::context clientContext{boost::asio::ssl::context::tls_client};
};

}  // namespace Testing
}  // namespace System
}  // namespace Brask
