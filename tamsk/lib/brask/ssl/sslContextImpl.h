#pragma once

#include <openssl/types.h>

#include <memory>

#include "tamsk/lib/brask/main/config.h"
#include "tamsk/lib/brask/ssl/sslContext.h"
#include "tamsk/lib/brask/system/lockableObject.h"

namespace Brask {
namespace Ssl {

class SSLContextImpl : public SSLContext, public System::LockableObjectImpl {
public:
   explicit SSLContextImpl(bool requestClientCertificate) : _requestClientCertificate(requestClientCertificate) {}

   // The settings come from the view given (the application's "brask/ssl" when null), then the
   // identity from the key store.
   void Init(Crypto::KeyStore *keyStore, Service::Config::View *settings = nullptr);

   void CreateStream(System::Stream *inner, Ref<SSLStream> &out) override;
   void CreateServerSocket(System::ServerSocket *inner, Ref<System::ServerSocket> &out) override;
   void SetServerSocketContext(System::ServerSocket *serverSocket) override;
   int32_t GetKind() override { return 3; }
   Crypto::KeyStore *GetKeyStore() override { return _keyStore.GetPtr(); }
   void SetVerifyLocations(const std::string &caFile, const std::string &caPath) override;
   void EnableCrlCheck() override;

   // What the TLS streams are built over.
   std::shared_ptr<SSL_CTX> GetLibraryContext() const { return _context; }
   bool GetRequestClientCertificate() const { return _requestClientCertificate; }

private:
   void InitFromConfig(Service::Config::View *settings);
   void ApplyIdentity(Crypto::KeyStore *keyStore);

   std::shared_ptr<SSL_CTX> _context;
   bool _configured = false;
   bool _identityApplied = false;
   bool _requestClientCertificate;
   Ref<Crypto::KeyStore> _keyStore;
};

}  // namespace Ssl
}  // namespace Brask
