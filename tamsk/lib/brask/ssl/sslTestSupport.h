#pragma once

// Helpers of the TLS tests: key stores from the test certificates, "brask/ssl" settings views and
// handshakes between two library connections over an in-memory BIO pair.

#include <openssl/ssl.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "tamsk/lib/brask/crypto/cryptoTestSupport.h"
#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/ssl/sslContextImpl.h"

namespace RavikTest {

// Binds the library and runs InitSSL once.
class SSLTest : public CryptoTest {
protected:
   static void SetUpTestSuite();

   // A key store of a PEM certificate (chain) and key; empty paths leave them out.
   Brask::Ref<Brask::Crypto::KeyStore> Store(const std::string &certificatePem, const std::string &keyPem,
                                             std::initializer_list<std::string> trustedPems = {});
   // A context made with the given settings ("key", "value" pairs; "sslOptions" and
   // "handshakeTimeoutMs" are set as numbers).
   Brask::Ref<Brask::Ssl::SSLContextImpl> Context(
      Brask::Crypto::KeyStore *store, std::initializer_list<std::pair<std::string, std::string>> settings = {});
};

// The "brask/ssl" view of a scratch configuration holding the settings; the view answers only while
// its configuration lives.
struct Settings {
   Brask::Ref<Brask::Service::Config> config;
   Brask::Ref<Brask::Service::Config::View> view;
   Brask::Service::Config::View *GetPtr() const { return view.GetPtr(); }
};
Settings SettingsView(std::initializer_list<std::pair<std::string, std::string>> settings);

using SslHolder = std::unique_ptr<SSL, decltype(&SSL_free)>;
SslHolder NewConnection(SSL_CTX *ctx);

// Drives both ends until both finished or one failed; true when both finished.
bool Handshake(SSL *client, SSL *server);

// A client that accepts any certificate and speaks only the one protocol version.
std::shared_ptr<SSL_CTX> ClientLimitedTo(int version);

// Sets or removes an environment variable for one scope.
class ScopedEnv {
public:
   ScopedEnv(const char *name, const char *value);
   ~ScopedEnv();

private:
   std::string _name;
   bool _had;
   std::string _old;
};

}  // namespace RavikTest
