#include "tamsk/lib/brask/ssl/sslContextImpl.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include "tamsk/lib/brask/crypto/libraryHolders.h"
#include "tamsk/lib/brask/ssl/sslException.h"
#include "tamsk/lib/brask/ssl/sslInit.h"
#include "tamsk/lib/brask/ssl/sslServerSocketImpl.h"
#include "tamsk/lib/brask/ssl/sslStreamAsio.h"

namespace Brask {
namespace Ssl {

namespace {

using Crypto::Blob;
using Crypto::EvpPkeyHolder;
using Crypto::X509Holder;

[[noreturn]] void ThrowNextLibraryError() { ThrowLibraryError(ERR_get_error()); }

X509 *Decode(const Blob *blob) {
   if (blob == nullptr) {
      return nullptr;
   }
   const unsigned char *cursor = blob->GetData();
   return d2i_X509(nullptr, &cursor, static_cast<long>(blob->GetSize()));
}

// The library of today still honours the disabling options, but protocols it learnt later than the
// option word (and its configuration file's minimum) are only bounded by the version range, so the
// range is set from the same word: from the lowest enabled protocol to the highest.
void BoundProtocolVersions(SSL_CTX *ctx, uint64_t options) {
   static const struct {
      int version;
      uint64_t disabled;
   } kProtocols[] = {{SSL3_VERSION, SSL_OP_NO_SSLv3},
                     {TLS1_VERSION, SSL_OP_NO_TLSv1},
                     {TLS1_1_VERSION, SSL_OP_NO_TLSv1_1},
                     {TLS1_2_VERSION, SSL_OP_NO_TLSv1_2},
                     {TLS1_3_VERSION, SSL_OP_NO_TLSv1_3}};
   int lowest = 0;
   int highest = 0;
   for (const auto &p : kProtocols) {
      if ((options & p.disabled) == 0) {
         lowest = lowest == 0 ? p.version : lowest;
         highest = p.version;
      }
   }
   if (lowest == 0) {
      // Nothing enabled: the options refuse every protocol, and so does this empty range.
      lowest = TLS1_3_VERSION;
      highest = TLS1_2_VERSION;
   }
   SSL_CTX_set_min_proto_version(ctx, lowest);
   SSL_CTX_set_max_proto_version(ctx, highest);
}

}  // namespace

void SSLContextImpl::Init(Crypto::KeyStore *keyStore, Service::Config::View *settings) {
   Ref<Service::Config::View> appSettings;
   if (settings == nullptr) {
      appSettings = GetSettingsView();
      settings = appSettings.GetPtr();
   }
   InitFromConfig(settings);
   ApplyIdentity(keyStore);
}

void SSLContextImpl::InitFromConfig(Service::Config::View *view) {
   if (_configured) {
      return;
   }
   SSLContextSettings settings = ReadContextSettings(view);
   ERR_clear_error();
   SSL_CTX *made = SSL_CTX_new(TLS_method());
   if (made == nullptr) {
      throw boost::system::system_error(
         boost::system::error_code(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category()),
         "context");
   }
   _context = std::shared_ptr<SSL_CTX>(made, SSL_CTX_free);
   SSL_CTX *ctx = _context.get();
   SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
   SSL_CTX_set_options(ctx, settings.options);
   BoundProtocolVersions(ctx, settings.options);
   SSL_CTX_set1_curves_list(ctx, settings.curvesList.c_str());
   (void)SSL_CTX_set_ecdh_auto(ctx, 1);
   SSL_CTX_set_cipher_list(ctx, settings.cipherList.c_str());
   SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
   SSL_CTX_set_quiet_shutdown(ctx, 1);
   std::string caFile = GetDefaultCAFile();
   std::string caPath = GetDefaultCAPath();
   if (!caFile.empty() || !caPath.empty()) {
      SetVerifyLocations(caFile, caPath);
   }
   _configured = true;
}

void SSLContextImpl::ApplyIdentity(Crypto::KeyStore *keyStore) {
   SSL_CTX *ctx = _context.get();
   Crypto::Certificate *certificate = keyStore->GetCertificate();
   if (certificate != nullptr) {
      const Blob *blob = certificate->GetBlob();
      if (blob == nullptr ||
          SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(blob->GetSize()), blob->GetData()) < 1) {
         ThrowNextLibraryError();
      }
      SSL_CTX_clear_extra_chain_certs(ctx);
      for (Crypto::Certificate *next = certificate->GetNext(); next != nullptr; next = next->GetNext()) {
         X509Holder x509(Decode(next->GetBlob()));
         if (!x509 || SSL_CTX_add_extra_chain_cert(ctx, x509.get()) < 1) {
            ThrowNextLibraryError();
         }
         x509.release();  // the context owns it now
      }
   }
   Crypto::PrivateKey *key = keyStore->GetPrivateKey();
   if (key != nullptr) {
      const Blob *blob = key->GetBlob();
      EvpPkeyHolder pkey;
      if (blob != nullptr) {
         for (int type : {EVP_PKEY_RSA, EVP_PKEY_DSA}) {
            const unsigned char *cursor = blob->GetData();
            pkey.reset(d2i_PrivateKey(type, nullptr, &cursor, static_cast<long>(blob->GetSize())));
            if (pkey) {
               // A failed first attempt must not be reported for a later step.
               ERR_clear_error();
               break;
            }
         }
      }
      if (!pkey || SSL_CTX_use_PrivateKey(ctx, pkey.get()) <= 0) {
         ThrowNextLibraryError();
      }
   }
   X509_STORE *store = SSL_CTX_get_cert_store(ctx);
   for (const Ref<Crypto::Certificate> &trusted : keyStore->GetTrustedCertificates()) {
      for (Crypto::Certificate *c = trusted.GetPtr(); c != nullptr; c = c->GetNext()) {
         X509Holder x509(Decode(c->GetBlob()));
         if (!x509 || X509_STORE_add_cert(store, x509.get()) < 1) {
            ThrowNextLibraryError();
         }
      }
   }
   if (key != nullptr && SSL_CTX_check_private_key(ctx) < 1) {
      ThrowNextLibraryError();
   }
   _identityApplied = true;
   _keyStore = keyStore;
}

void SSLContextImpl::CreateStream(System::Stream *inner, Ref<SSLStream> &out) {
   out = Ref<SSLStream>(new SSLStreamAsio(_context, inner, _requestClientCertificate));
}

void SSLContextImpl::CreateServerSocket(System::ServerSocket *inner, Ref<System::ServerSocket> &out) {
   out = Ref<System::ServerSocket>(new SSLServerSocketImpl(inner, this));
}

void SSLContextImpl::SetServerSocketContext(System::ServerSocket *serverSocket) {
   if (serverSocket == nullptr) {
      throw InvalidArgumentException();
   }
   auto *tls = dynamic_cast<SSLServerSocketImpl *>(serverSocket);
   if (tls == nullptr) {
      ThrowTypeMismatchException(typeid(SSLServerSocketImpl), typeid(*serverSocket));
   }
   tls->SetContext(this);
}

void SSLContextImpl::SetVerifyLocations(const std::string &caFile, const std::string &caPath) {
   if (!caFile.empty()) {
      ERR_clear_error();
      if (SSL_CTX_load_verify_locations(_context.get(), caFile.c_str(), nullptr) != 1) {
         if (unsigned long error = ERR_get_error()) {
            ThrowLibraryError(error);
         }
      }
   }
   if (!caPath.empty()) {
      ERR_clear_error();
      if (SSL_CTX_load_verify_locations(_context.get(), nullptr, caPath.c_str()) != 1) {
         if (unsigned long error = ERR_get_error()) {
            ThrowLibraryError(error);
         }
      }
   }
}

void SSLContextImpl::EnableCrlCheck() {
   X509_STORE_set_flags(SSL_CTX_get_cert_store(_context.get()), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
}

void CreateSSLContext(Crypto::KeyStore *keyStore, bool requestClientCertificate, Ref<SSLContext> &out) {
   Ref<SSLContextImpl> context = MakeRef<SSLContextImpl>(requestClientCertificate);
   context->Init(keyStore);
   out = context;
}

}  // namespace Ssl
}  // namespace Brask
