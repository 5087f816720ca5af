// asio's TLS layer, compiled against the 3.0 headers, running over our wrappers: this executable
// links neither libssl nor libcrypto (a CTest check runs ldd on it), so every library function that
// asio calls must be one we define.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>

#include "lib/ssl/sslLoader.h"
#include "lib/ssl/sslTestCertificates.h"

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

struct HandshakeOutcome {
   boost::system::error_code server;
   boost::system::error_code client;
   std::string echoed;
};

// One handshake over loopback and, when it succeeds, one echoed message.
HandshakeOutcome Exchange(ssl::context &serverCtx, ssl::context &clientCtx, const char *verifyName) {
   asio::io_context io;
   tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
   ssl::stream<tcp::socket> server(io, serverCtx);
   ssl::stream<tcp::socket> client(io, clientCtx);
   client.set_verify_mode(ssl::verify_peer);
   client.set_verify_callback(ssl::host_name_verification(verifyName));

   HandshakeOutcome outcome;
   char received[4] = {};
   char back[4] = {};
   acceptor.async_accept(server.next_layer(), [&](boost::system::error_code ec) {
      if (ec) {
         outcome.server = ec;
         return;
      }
      server.async_handshake(ssl::stream_base::server, [&](boost::system::error_code ec) {
         outcome.server = ec;
         if (ec) return;
         asio::async_read(server, asio::buffer(received, 4), [&](boost::system::error_code ec, size_t) {
            outcome.server = ec;
            if (!ec) asio::async_write(server, asio::buffer(received, 4), [](boost::system::error_code, size_t) {});
         });
      });
   });
   client.next_layer().async_connect(acceptor.local_endpoint(), [&](boost::system::error_code ec) {
      if (ec) {
         outcome.client = ec;
         return;
      }
      client.async_handshake(ssl::stream_base::client, [&](boost::system::error_code ec) {
         outcome.client = ec;
         if (ec) {
            client.next_layer().close();
            return;
         }
         asio::async_write(client, asio::buffer("ping", 4), [&](boost::system::error_code ec, size_t) {
            if (ec) {
               outcome.client = ec;
               return;
            }
            asio::async_read(client, asio::buffer(back, 4), [&](boost::system::error_code ec, size_t n) {
               outcome.client = ec;
               outcome.echoed.assign(back, n);
            });
         });
      });
   });
   // Everything is on loopback in one thread; the bound only keeps a broken exchange from hanging.
   io.run_for(std::chrono::seconds(60));
   return outcome;
}

class SSLAsioTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { SSL_Init(nullptr); }

   void SetUp() override {
      certs_ = RavikTest::GetTestCertificates();
      ASSERT_NE(certs_, nullptr);
      serverCtx_.use_certificate_chain_file(certs_->serverPem);
      serverCtx_.use_private_key_file(certs_->serverKey, ssl::context::pem);
      serverCtx_.set_options(ssl::context::default_workarounds | ssl::context::no_tlsv1);
      clientCtx_.load_verify_file(certs_->caPem);
   }

   const RavikTest::TestCertificates *certs_ = nullptr;
   ssl::context serverCtx_{ssl::context::tls_server};
   ssl::context clientCtx_{ssl::context::tls_client};
};

TEST_F(SSLAsioTest, HandshakeAndEchoOverLoopback) {
   HandshakeOutcome outcome = Exchange(serverCtx_, clientCtx_, "good.host");
   EXPECT_FALSE(outcome.client) << outcome.client.message();
   EXPECT_FALSE(outcome.server) << outcome.server.message();
   EXPECT_EQ(outcome.echoed, "ping");
}

TEST_F(SSLAsioTest, WrongHostNameFailsTheHandshake) {
   HandshakeOutcome outcome = Exchange(serverCtx_, clientCtx_, "other.host");
   EXPECT_TRUE(outcome.client);
   EXPECT_EQ(outcome.client.category(), asio::error::get_ssl_category()) << outcome.client.message();
   EXPECT_TRUE(outcome.echoed.empty());
}

}  // namespace
