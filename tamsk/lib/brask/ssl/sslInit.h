#pragma once

// TLS start-up from the "brask/ssl" settings, the process-wide TLS values, and the per-connection
// verification glue: a verification record goes on a connection before its handshake, the
// library's verification callback judges the peer with it, and afterwards the record becomes the
// peer's binding information or a verification exception.

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/main/ref.h"
#include "tamsk/lib/brask/ssl/sslBindingInfo.h"
#include "tamsk/lib/brask/ssl/sslException.h"

namespace Brask {

// Once per process, from the start-up thread, before the first TLS context; later calls return at
// once. libdir, when not empty, wins over the "libraryPath" setting.
void InitSSL(const std::string &libdir);

namespace Ssl {

// The settings InitSSL reads; a null view has no keys.
struct SSLInitSettings {
   int64_t handshakeTimeoutUs = 20000000;  // negative: no time-out
   std::string libraryPath;
   bool fips = false;
};
SSLInitSettings ReadInitSettings(Service::Config::View *view);

// The settings every new context applies.
struct SSLContextSettings {
   std::string protocolList;
   std::string cipherList;
   std::string curvesList;
   // The library option word: base options and the disabling bits of every protocol the list does
   // not enable, unless "sslOptions" replaces it.
   uint64_t options = 0;
};
SSLContextSettings ReadContextSettings(Service::Config::View *view);

// The protocol list left by BRASK_SSL_DISABLED_PROTOCOLS ("tlsv1", "tlsv1.1", "tlsv1.2" split at
// commas, any case): the names still enabled, in order, joined with ",".
std::string ProtocolListWithout(const std::string &disabledProtocols);

// The view of "brask/ssl" in the application's configuration, null when there is none.
Ref<Service::Config::View> GetSettingsView();

int64_t GetHandshakeTimeoutUs();
// InitSSL sets it from the settings; tests shorten it.
void SetHandshakeTimeoutUs(int64_t timeoutUs);
// Trust-store locations that contexts created afterwards load.
void SetDefaultVerifyLocations(const std::string &caFile, const std::string &caDir);
std::string GetDefaultCAFile();
std::string GetDefaultCAPath();

// Attaches a fresh verification record to a connection and switches peer verification on.
// InvalidArgumentException for a peer name over 511 or a thumbprint over 191 characters.
// unverifiedAction: SSL_VERIFY_ACTION_FAIL or SSL_VERIFY_ACTION_PROCEED (lib/ssl/sslVerify.h).
void SetVerifyParams(SSL *ssl, const std::string &peerName, const std::string &thumbprint, uint32_t unverifiedAction);
// Detach the record (switching verification off) and answer from it: the peer's binding, or the
// verification failure (none when the peer was accepted or no record was attached).
Ref<SSLBindingInfoImpl> TakeBindingInfo(SSL *ssl);
std::shared_ptr<SSLVerifyException> TakeVerifyError(SSL *ssl);
// The library's verification callback that SetVerifyParams installs.
int VerifyCallback(int preverified, X509_STORE_CTX *storeCtx);

}  // namespace Ssl
}  // namespace Brask
