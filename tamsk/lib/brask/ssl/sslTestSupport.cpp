/*
 * Builds the fixtures of TLS tests and runs handshakes in memory, without sockets. PEM inputs
 * become a key store, which together with a scratch configuration view initialises a context.
 * Connections made from an SSL_CTX are then driven in turn on one thread until both ends finish or
 * one fails. Environment overrides last as long as the object that made them.
 */
#include "tamsk/lib/brask/ssl/sslTestSupport.h"

#include <stdlib.h>

#include "tamsk/lib/brask/ssl/sslInit.h"

namespace RavikTest {

using namespace Brask;

void SSLTest::SetUpTestSuite() {
   // This static method hides the base's, so the base set-up runs only through this explicit call.
   CryptoTest::SetUpTestSuite();
   InitSSL("");
}

Ref<Crypto::KeyStore> SSLTest::Store(const std::string &certificatePem, const std::string &keyPem,
                                     std::initializer_list<std::string> trustedPems) {
   Ref<Crypto::Certificate> certificate;
   Ref<Crypto::PrivateKey> key;
   if (!certificatePem.empty()) {
      Crypto::LoadCertificate(certificatePem, "", certificate);
   }
   if (!keyPem.empty()) {
      Crypto::LoadPrivateKey(keyPem, "", key);
   }
   Crypto::CertificateList trusted;
   for (const std::string &pem : trustedPems) {
      trusted.push_back(Load(pem));
   }
   Ref<Crypto::KeyStore> store;
   Crypto::CreateKeyStore(key.GetPtr(), certificate.GetPtr(), trusted, store);
   return store;
}

Ref<Ssl::SSLContextImpl> SSLTest::Context(Crypto::KeyStore *store,
                                          std::initializer_list<std::pair<std::string, std::string>> settings) {
   Ref<Ssl::SSLContextImpl> context = MakeRef<Ssl::SSLContextImpl>(false);
   // The temporary Settings keeps its configuration alive until Init returns, and no longer.
   context->Init(store, SettingsView(settings).GetPtr());
   return context;
}

Settings SettingsView(std::initializer_list<std::pair<std::string, std::string>> settings) {
   Settings made;
   Ref<Service::Config> &config = made.config;
   Service::CreateScratchConfig(config);
   Ref<Service::Config::View> root;
   config->GetRootView(root);
   // Written even for an empty list, so the subtree holds a value before GetView asks for it.
   root->SetString("brask/ssl/present", "yes");
   for (const auto &[key, value] : settings) {
      if (key == "sslOptions" || key == "handshakeTimeoutMs") {
         // Parsing as 64 bits lets a mask with bit 31 set through: "2147483648" becomes
         // -2147483648, where std::stoi would throw. Text that is not a number still throws.
         root->SetInt("brask/ssl/" + key, static_cast<int32_t>(std::stoll(value)));
      } else {
         root->SetString("brask/ssl/" + key, value);
      }
   }
   config->GetView("brask/ssl", made.view);
   return made;
}

SslHolder NewConnection(SSL_CTX *ctx) { return SslHolder(SSL_new(ctx), SSL_free); }

bool Handshake(SSL *client, SSL *server) {
   BIO *clientEnd = nullptr;
   BIO *serverEnd = nullptr;
   BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0);
   // Passing one BIO for both directions hands over its single reference, so SSL_free releases it.
   SSL_set_bio(client, clientEnd, clientEnd);
   SSL_set_bio(server, serverEnd, serverEnd);
   bool clientDone = false;
   bool serverDone = false;
   auto step = [](SSL *ssl, int (*drive)(SSL *), bool &done) {
      if (done) {
         return true;
      }
      int rc = drive(ssl);
      if (rc == 1) {
         done = true;
         return true;
      }
      int error = SSL_get_error(ssl, rc);
      // Wanting I/O only means waiting for the peer; any other error ends the handshake.
      return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
   };
   // Each round moves at least one flight; a handshake needs a handful.
   for (int round = 0; round < 100 && !(clientDone && serverDone); round++) {
      // The client goes first so that its hello is already buffered when the server reads.
      if (!step(client, SSL_connect, clientDone) || !step(server, SSL_accept, serverDone)) {
         return false;
      }
   }
   return clientDone && serverDone;
}

std::shared_ptr<SSL_CTX> ClientLimitedTo(int version) {
   std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
   SSL_CTX_set_min_proto_version(ctx.get(), version);
   SSL_CTX_set_max_proto_version(ctx.get(), version);
   SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
   return ctx;
}

ScopedEnv::ScopedEnv(const char *name, const char *value) : _name(name) {
   const char *old = getenv(name);
   _had = old != nullptr;
   // Copied before the change below, which may invalidate the pointer from getenv.
   _old = _had ? old : "";
   if (value != nullptr) {
      setenv(name, value, 1);
   } else {
      unsetenv(name);
   }
}

ScopedEnv::~ScopedEnv() {
   if (_had) {
      setenv(_name.c_str(), _old.c_str(), 1);
   } else {
      unsetenv(_name.c_str());
   }
}

}  // namespace RavikTest
